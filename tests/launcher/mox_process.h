// The mox program run from a test as a process of its own: in the
// foreground (its status and output) or in the background in its own process
// group, so that a test can watch the archive grow and stop the launcher, its
// worker or both at a point of its choosing. Output goes to files; standard
// input is /dev/null. The helpers for files and entries are cli_fixture.h's.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/archive/lock.h"
#include "tests/launcher/cli_fixture.h"

namespace mox::launch {
namespace {

// Bytes that do not squeeze, seeded.
inline std::string noise(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 23);
    }
    return s;
}

// A scratch directory, removed with the record: under /dev/shm where it is a
// file system with room (syncs cost nothing there), else under TMPDIR.
class Scratch {
   public:
    explicit Scratch(const char* tag) {
        std::string base = "/tmp";
        if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != 0) base = t;
        struct statvfs vfs;
        if (::statvfs("/dev/shm", &vfs) == 0 &&
            static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize > (512ull << 20)) {
            base = "/dev/shm";
        }
        std::string tmpl = base + "/mox-" + tag + "-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        root_ = tmpl;
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }

   private:
    fs::path root_;
};

inline std::string mox_path() {
    return std::string(MOX_BIN_DIR) + "/mox";
}

class MoxProcess {
   public:
    // Starts mox ARGS in `cwd`; stdout and stderr go to `log`.out and .err.
    MoxProcess(const fs::path& cwd, const std::vector<std::string>& args, const fs::path& log)
        : out_(log.string() + ".out"), err_(log.string() + ".err") {
        std::vector<std::string> argv{mox_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (std::string& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            int in = ::open("/dev/null", O_RDONLY);
            int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execv(cargv[0], cargv.data());
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);  // also from here, so that it holds before the first kill
    }
    MoxProcess(const MoxProcess&) = delete;
    MoxProcess& operator=(const MoxProcess&) = delete;
    ~MoxProcess() {
        if (status_ < 0 && pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            wait();
        }
    }

    pid_t pid() const { return pid_; }
    // The exit status; 128 + the signal when a signal ended it.
    int wait() {
        if (status_ >= 0) return status_;
        int w = 0;
        while (::waitpid(pid_, &w, 0) < 0 && errno == EINTR) {
        }
        status_ = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
        return status_;
    }
    bool running() {
        if (status_ >= 0) return false;
        int w = 0;
        pid_t r = ::waitpid(pid_, &w, WNOHANG);
        if (r != pid_) return true;
        status_ = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
        return false;
    }
    // The worker it runs now, 0 when none.
    // The worker mox runs now: a child that has become mox1 or mox2 (not
    // one that is still mox before its exec, nor another helper process,
    // such as the leak checker's of a sanitizer build at its exit).
    pid_t worker() const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                        "/children");
        for (long child = 0; f >> child;) {
            std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
            std::string name;
            if (std::getline(comm, name) && (name == "mox1" || name == "mox2")) {
                return static_cast<pid_t>(child);
            }
        }
        return 0;
    }
    std::string out() const { return slurp(out_); }
    std::string err() const { return slurp(err_); }

   private:
    std::string out_, err_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// Runs mox ARGS in `cwd` to its end.
inline Outcome run_mox(const fs::path& cwd, const std::vector<std::string>& args,
                       const fs::path& log) {
    MoxProcess p(cwd, args, log);
    Outcome o;
    o.status = p.wait();
    o.out = p.out();
    o.err = p.err();
    return o;
}

// True while another process holds the exclusive lock of `path`.
inline bool held_by_writer(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = try_shared_lock(fd) == LockResult::in_use;
    ::close(fd);
    return held;
}

}  // namespace
}  // namespace mox::launch

// Starting a worker on a freshly laid out memory image and collecting what it
// leaves behind.
#include "launcher/lib/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "launcher/lib/host_report.h"
#include "launcher/lib/image.h"

// Runs one worker process from start to end. The image lives in an anonymous memory file that is
// mapped shared, so parent and worker see the same bytes; the worker inherits the descriptors and
// learns their numbers from its environment. One loop in run_worker then waits for the exit while
// it collects stderr, answers callback requests and calls the tick hook. Results are read only
// after the worker has been reaped. Small owner classes close, unmap or kill on every way out,
// exceptions included.
extern char** environ;

#ifndef MOX_WORKER_FROM_BIN
#error "MOX_WORKER_FROM_BIN is set by the build: the workers' directory relative to mox's"
#endif

namespace mox::launch {

SelItem sel_item(const std::string& name, uint8_t flags) {
    SelItem item;
    item.flags = flags;
    // A longer name is cut to the field, and one that fills it gets no terminating NUL.
    std::memcpy(item.name, name.data(), std::min<size_t>(name.size(), sizeof item.name));
    return item;
}

namespace {

// Directory of the running program ("." when /proc does not say).
std::string program_dir() {
    std::string exe(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    if (n <= 0) return ".";
    // readlink adds no terminator and returns the length, so the string is cut to that.
    exe.resize(static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    if (slash == std::string::npos) return ".";
    // A program directly under the root has its only slash at position 0; cutting there would
    // leave an empty path.
    if (slash == 0) return "/";
    return exe.substr(0, slash);
}

}  // namespace

// Looks in three places in order: the directory from the environment, which is taken without a
// check, then beside the program, then the installed directory. If neither of the last two holds
// an executable, the path beside the program is returned all the same, so the failure shows when
// the worker is started.
std::string worker_path(const std::string& name) {
    if (const char* dir = std::getenv("MOX_WORKER_DIR"); dir != nullptr && *dir != '\0') {
        return std::string(dir) + "/" + name;
    }
    const std::string beside = program_dir() + "/" + name;
    if (::access(beside.c_str(), X_OK) == 0) return beside;
    const std::string installed = program_dir() + "/" + MOX_WORKER_FROM_BIN + "/" + name;
    if (::access(installed.c_str(), X_OK) == 0) return installed;
    return beside;
}

uint32_t RunResult::video_base() const {
    if (image.size() < MEM_SIZE) return 0;
    uint8_t mode = image[BDA_VIDEO_MODE];
    // The mask keeps the page in 0..7, so the base stays inside video memory whatever the worker
    // left there. Page 2 in a colour mode gives 0xB8000 + 2 * 4096 = 0xBA000.
    uint8_t page = image[BDA_ACTIVE_PAGE] & 7;
    return (mode == 7 ? VIDEO_MONO : VIDEO_COLOUR) + page * 4096u;
}

uint8_t RunResult::ch(int row, int col) const {
    if (image.size() < MEM_SIZE || row < 0 || row >= 25 || col < 0 || col >= 80) return 0;
    // A cell is two bytes, character then attribute, so row 1 column 0 lies 160 bytes after the
    // base.
    return image[video_base() + static_cast<uint32_t>(row * 80 + col) * 2];
}

uint8_t RunResult::attr(int row, int col) const {
    if (image.size() < MEM_SIZE || row < 0 || row >= 25 || col < 0 || col >= 80) return 0;
    return image[video_base() + static_cast<uint32_t>(row * 80 + col) * 2 + 1];
}

// The result is 80 characters long in every case; ch gives 0 for a row off the screen or an image
// that was not kept, so such text consists of NULs, not blanks.
std::string RunResult::row_text(int row) const {
    std::string text(80, ' ');
    for (int col = 0; col < 80; ++col)
        text[static_cast<size_t>(col)] = static_cast<char>(ch(row, col));
    return text;
}

namespace {

// Sole owner of a descriptor; -1 means it holds none. Copying is off because two owners would
// close the same number twice, and the second close could hit a descriptor opened in between.
class Fd {
   public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

   private:
    int fd_ = -1;
};

// Maps the image for the object's lifetime. MAP_SHARED is what makes the worker's writes visible
// here; a private mapping would keep showing the parent's own bytes.
class Mapping {
   public:
    explicit Mapping(int fd) {
        void* p = ::mmap(nullptr, MEM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) throw std::runtime_error("cannot map the memory image");
        base_ = static_cast<uint8_t*>(p);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() { ::munmap(base_, MEM_SIZE); }
    uint8_t* get() const { return base_; }

   private:
    uint8_t* base_ = nullptr;
};

// Kills and reaps the worker unless it was reaped normally.
class ChildGuard {
   public:
    explicit ChildGuard(pid_t pid) : pid_(pid) {}
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    ~ChildGuard() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    // To be called as soon as waitpid has returned the pid: from then on the system may give that
    // number to another process, which the destructor would kill.
    void reaped() { pid_ = -1; }

   private:
    pid_t pid_;
};

// Reads errno, so it has to be called directly after the call that failed.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// drain_stderr reads until nothing is left; on a blocking pipe that last read would stall the
// whole loop.
void set_nonblocking(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

bool has_prefix(const char* entry, std::string_view name) {
    // The '=' test makes the whole name match, so MOX_MEMORY does not catch MOX_MEMORY_X=1. The
    // index is within the entry, because strncmp has already found that many equal characters.
    return std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=';
}

// Inherited copies of the run's own variables are dropped first, so a mox started inside another
// run does not pass on stale descriptor numbers. MOX_DOS_FREE is replaced only when the spec sets
// it; otherwise the inherited value goes through.
std::vector<std::string> build_env(int memory_fd, int callback_fd, const RunSpec& spec) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (has_prefix(*e, "MOX_MEMORY") || has_prefix(*e, "MOX_CALLBACK_FD") ||
            has_prefix(*e, "MOX_HOST_REPORT")) {
            continue;
        }
        if (spec.dos_free && has_prefix(*e, "MOX_DOS_FREE")) continue;
        env.emplace_back(*e);
    }
    if (spec.pass_memory) env.push_back("MOX_MEMORY=/dev/fd/" + std::to_string(memory_fd));
    if (callback_fd >= 0) env.push_back("MOX_CALLBACK_FD=" + std::to_string(callback_fd));
    if (spec.report != nullptr) {
        env.push_back("MOX_HOST_REPORT=/dev/fd/" + std::to_string(spec.report->fd()));
    }
    if (spec.dos_free) env.push_back("MOX_DOS_FREE=" + std::to_string(*spec.dos_free));
    return env;
}

// The pointers refer into `v`, which must outlive the result and stay unchanged. The closing null
// is what execve expects.
std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void child_exec(const RunSpec& spec, char** argv, char** envp, int memory_fd,
                             int callback_fd, int stderr_fd) {
    ::dup2(stderr_fd, 2);
    // The descriptors made in run_worker are close-on-exec; the flag is lifted only for those the
    // worker needs. Absent ones are -1 and skipped.
    int keep[] = {memory_fd, callback_fd, spec.archive_fd,
                  spec.report != nullptr ? spec.report->fd() : -1};
    for (int fd : keep) {
        if (fd >= 0) {
            int fl = ::fcntl(fd, F_GETFD);
            if (fl >= 0) ::fcntl(fd, F_SETFD, fl & ~FD_CLOEXEC);
        }
    }
    // Done before exec, so a relative worker path is resolved against the new directory.
    if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) ::_exit(127);
    if (spec.fsize_limit != 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim;
        // Both limits are set, so an unprivileged worker cannot raise its own again. With SIGXFSZ
        // ignored, which survives exec, a write beyond the limit fails with an error and does not
        // end the worker.
        lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(spec.fsize_limit);
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(127);
    }
    ::execve(argv[0], argv, envp);
    ::_exit(127);
}

using Clock = std::chrono::steady_clock;

}  // namespace

RunResult run_worker(const RunSpec& spec) {
    Fd memory(::memfd_create("mox-memory", MFD_CLOEXEC));
    if (memory.get() < 0) fail("memfd_create");
    // A new memory file is empty. Growing it supplies the zeroed bytes that lay_out_image relies
    // on, and touching the mapping without it would raise SIGBUS.
    if (::ftruncate(memory.get(), MEM_SIZE) != 0) fail("ftruncate of the memory image");
    Mapping map(memory.get());
    uint8_t* image = map.get();

    Layout layout = lay_out_image(image, spec);
    // Runs between layout and fork, so the worker starts on the altered image.
    if (spec.tamper) spec.tamper(image);
    if (spec.report != nullptr) spec.report->clear();

    // Without a callback both stay -1, which leaves MOX_CALLBACK_FD out of the environment and the
    // socket out of the loop.
    Fd parent_sock, child_sock;
    if (spec.ask) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fail("socketpair");
        parent_sock.reset(sv[0]);
        child_sock.reset(sv[1]);
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe");
    Fd err_read(pipe_fds[0]), err_write(pipe_fds[1]);

    std::vector<std::string> args{spec.worker};
    if (spec.args) {
        args.insert(args.end(), spec.args->begin(), spec.args->end());
    } else {
        // The default arguments hand over the block's far address in decimal.
        args.emplace_back("MOXRUN");
        args.push_back(std::to_string(spec.block_far));
    }
    std::vector<std::string> env = build_env(memory.get(), child_sock.get(), spec);
    // Everything that allocates is done before the fork, since the child may not allocate. `args`
    // and `env` own the text and have to live until then.
    std::vector<char*> argv = c_strings(args);
    std::vector<char*> envp = c_strings(env);

    pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        child_exec(spec, argv.data(), envp.data(), memory.get(), child_sock.get(), err_write.get());
    }
    ChildGuard guard(pid);
    // The parent gives up its copies of the worker's ends; while it held them, neither the pipe
    // nor the socket could report end of file.
    child_sock.reset();
    err_write.reset();
    set_nonblocking(err_read.get());
    // The worker's end wakes the loop at once through a process descriptor
    // (where the kernel has them); otherwise the 10 ms poll notices it.
    Fd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    RunResult result;
    uint8_t request[4];
    size_t request_fill = 0;
    bool sock_open = parent_sock.get() >= 0;
    bool err_open = true;
    int wstatus = 0;
    auto last_tick = Clock::now();
    // Reads until the pipe is empty or closed. At end of file err_open goes false, because a
    // closed pipe is ready at once in every poll and the loop would spin.
    auto drain_stderr = [&]() {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(err_read.get(), buf, sizeof buf);
            if (n > 0) {
                result.stderr_text.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) err_open = false;
            if (n < 0 && errno == EINTR) continue;
            return;
        }
    };

    for (;;) {
        pid_t w = ::waitpid(pid, &wstatus, WNOHANG);
        if (w == pid) {
            guard.reaped();
            break;
        }
        if (w < 0 && errno != EINTR) fail("waitpid");

        pollfd fds[3];
        // Only live descriptors are listed, so positions vary from round to round; an index of -1
        // means that one was not polled.
        nfds_t nfds = 0;
        int err_index = -1, sock_index = -1;
        if (exit_fd.get() >= 0) fds[nfds++] = {exit_fd.get(), POLLIN, 0};
        if (err_open) {
            err_index = static_cast<int>(nfds);
            fds[nfds++] = {err_read.get(), POLLIN, 0};
        }
        if (sock_open) {
            sock_index = static_cast<int>(nfds);
            fds[nfds++] = {parent_sock.get(), POLLIN, 0};
        }
        // The timeout also bounds how late a tick can be when nothing else happens.
        int ready = ::poll(fds, nfds, 10);
        if (ready < 0 && errno != EINTR) fail("poll");
        if (ready > 0 && err_index >= 0 && fds[err_index].revents != 0) drain_stderr();
        if (ready > 0 && sock_index >= 0 && fds[sock_index].revents != 0) {
            // A stream may split a request, say 3 bytes and then 1, so only the missing part is
            // asked for and the fill count carries over to the next round.
            ssize_t n = ::read(parent_sock.get(), request + request_fill, 4 - request_fill);
            if (n > 0) {
                request_fill += static_cast<size_t>(n);
                if (request_fill == 4) {
                    request_fill = 0;
                    ++result.ask_calls;
                    int16_t answer = spec.ask(image);
                    // The answer goes back low byte first: -2 is sent as FE FF.
                    uint8_t reply[2] = {static_cast<uint8_t>(static_cast<uint16_t>(answer)),
                                        static_cast<uint8_t>(static_cast<uint16_t>(answer) >> 8)};
                    // A worker that has died gives an error here; without MSG_NOSIGNAL it would
                    // raise SIGPIPE in this process.
                    if (::send(parent_sock.get(), reply, 2, MSG_NOSIGNAL) != 2) sock_open = false;
                }
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                sock_open = false;
            }
        }
        if (spec.on_tick && Clock::now() - last_tick >= std::chrono::milliseconds(10)) {
            last_tick = Clock::now();
            spec.on_tick(image);
        }
    }
    // Output written just before the exit may still be in the pipe after the loop has left.
    drain_stderr();

    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        // The shell's convention: death by signal 9 gives 137. The manager takes a status above
        // 128 as a sign to quit.
        result.status = 128 + WTERMSIG(wstatus);
    }
    collect_result(image, layout, spec, result);
    return result;
}

}  // namespace mox::launch

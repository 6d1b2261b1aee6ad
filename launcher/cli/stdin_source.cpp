// Standard input spooled into a private file for an add.
#include "launcher/cli/stdin_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "launcher/say/say.h"

namespace mox::launch {

namespace {

// While standard input is read (it may never end), a signal that ends mox
// removes the file and its folders first. The paths are copied here, since a
// handler may touch nothing else; folders are removed innermost first.
constexpr int CLEANED_ON[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t MAX_HELD = 64;
char g_held[MAX_HELD][4096];
volatile sig_atomic_t g_held_count = 0;
struct sigaction g_before_spool[std::size(CLEANED_ON)];

void on_signal_while_spooling(int sig) {
    for (sig_atomic_t i = g_held_count; i > 0; --i) {
        if (::unlink(g_held[i - 1]) != 0) ::rmdir(g_held[i - 1]);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Installs the handler for the life of the record (leaving ignored signals
// ignored); `held` lists the paths to remove, outermost first.
class CleanOnSignal {
   public:
    explicit CleanOnSignal(const std::vector<std::string>& held) {
        g_held_count = 0;
        for (const std::string& p : held) {
            if (static_cast<size_t>(g_held_count) == MAX_HELD || p.size() >= sizeof g_held[0])
                break;
            std::memcpy(g_held[g_held_count], p.c_str(), p.size() + 1);
            g_held_count = g_held_count + 1;
        }
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_signal_while_spooling;
        sigemptyset(&sa.sa_mask);
        for (size_t i = 0; i < std::size(CLEANED_ON); ++i) {
            installed_[i] = false;
            if (::sigaction(CLEANED_ON[i], nullptr, &g_before_spool[i]) != 0) continue;
            if (g_before_spool[i].sa_handler == SIG_IGN) continue;
            installed_[i] = ::sigaction(CLEANED_ON[i], &sa, nullptr) == 0;
        }
    }
    CleanOnSignal(const CleanOnSignal&) = delete;
    CleanOnSignal& operator=(const CleanOnSignal&) = delete;
    ~CleanOnSignal() {
        for (size_t i = 0; i < std::size(CLEANED_ON); ++i) {
            if (installed_[i]) ::sigaction(CLEANED_ON[i], &g_before_spool[i], nullptr);
        }
        g_held_count = 0;
    }

   private:
    bool installed_[std::size(CLEANED_ON)] = {};
};

enum class Copied { all, failed, too_long };

// Copies `in` to `out`, refusing once `limit` bytes have come.
Copied copy_bounded(int in, int out, int64_t limit) {
    char buf[1 << 16];
    int64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Copied::failed;
        if (n == 0) return Copied::all;
        total += n;
        if (total >= limit) return Copied::too_long;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return Copied::failed;
            done += w;
        }
    }
}

// Copies `in` into the new file `fd` (at most `limit` - 1 bytes), gives it
// the mode a new file gets and closes it. False, said, when the copy fails,
// is too long or cannot be given its mode.
bool fill_copy(int in, int fd, int64_t limit) {
    const Copied copied = copy_bounded(in, fd, limit);
    const int saved = errno;
    // The entry keeps the mode a new file gets; the private folder keeps it
    // from everyone else meanwhile.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const bool moded = copied == Copied::all && ::fchmod(fd, 0666 & ~mask) == 0;
    const int chmod_errno = errno;
    ::close(fd);
    if (copied == Copied::too_long) {
        constexpr int64_t GIB = int64_t{1} << 30;
        const std::string size = limit % GIB == 0 ? std::to_string(limit / GIB) + " GiB"
                                                  : std::to_string(limit) + " bytes";
        say("-",
            "standard input is " + size + " or more: the archive cannot hold it; nothing added");
    } else if (copied == Copied::failed) {
        say("-", std::string("cannot copy standard input: ") + std::strerror(saved));
    } else if (!moded) {
        say("-", std::string("cannot set the mode of standard input's copy: ") +
                     std::strerror(chmod_errno));
    }
    return moded;
}

}  // namespace

StdinSource::~StdinSource() {
    remove_all();
}

void StdinSource::remove_all() {
    if (!file_.empty()) ::unlink(file_.c_str());
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
    file_.clear();
    made_.clear();
    dir_.clear();
}

bool StdinSource::make_folders(const std::string& path) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mox-stdin-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
        say(shown_path(templ.substr(0, templ.rfind('/'))),
            std::string("cannot make a folder for standard input: ") + std::strerror(errno));
        return false;
    }
    dir_ = templ;
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string folder = dir_ + "/" + path.substr(0, slash);
        if (::mkdir(folder.c_str(), 0700) != 0) {
            say("-",
                std::string("cannot make a folder for standard input: ") + std::strerror(errno));
            remove_all();
            return false;
        }
        made_.push_back(folder);
    }
    return true;
}

bool StdinSource::spool(int in, const std::string& path, int64_t limit) {
    // The folders on the way, then the file, each made here and new.
    if (!make_folders(path)) return false;
    const std::string file = dir_ + "/" + path;
    std::vector<std::string> held{dir_};
    held.insert(held.end(), made_.begin(), made_.end());
    held.push_back(file);
    CleanOnSignal clean(held);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        say("-", std::string("cannot make a file for standard input: ") + std::strerror(errno));
        remove_all();
        return false;
    }
    file_ = file;
    if (!fill_copy(in, fd, limit)) {
        remove_all();
        return false;
    }
    return true;
}

}  // namespace mox::launch

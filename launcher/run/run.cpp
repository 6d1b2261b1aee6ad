// Starting a worker on a freshly laid out memory image and collecting what it
// leaves behind.
#include "launcher/run/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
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

#include "launcher/run/host_report.h"
#include "launcher/run/image.h"
#include "launcher/run/shared_memory.h"

extern char** environ;

#ifndef MOX_WORKER_FROM_BIN
#error "MOX_WORKER_FROM_BIN is set by the build: the workers' directory relative to mox's"
#endif

namespace mox::launch {

SelItem sel_item(const std::string& name, uint8_t flags) {
    SelItem item;
    item.flags = flags;
    std::memcpy(item.name, name.data(), std::min<size_t>(name.size(), sizeof item.name));
    return item;
}

namespace {

// Directory of the running program ("." when /proc does not say).
std::string program_dir() {
    std::string exe(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    if (n <= 0) return ".";
    exe.resize(static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return exe.substr(0, slash);
}

}  // namespace

std::vector<WorkerPlace> worker_places(const std::string& name) {
    if (const char* dir = std::getenv("MOX_WORKER_DIR"); dir != nullptr && *dir != '\0') {
        return {{std::string(dir) + "/" + name, "MOX_WORKER_DIR"}};
    }
    return {{program_dir() + "/" + name, "beside mox"},
            {program_dir() + "/" + MOX_WORKER_FROM_BIN + "/" + name, "the installed place"}};
}

std::string worker_path(const std::string& name) {
    const std::vector<WorkerPlace> places = worker_places(name);
    for (const WorkerPlace& p : places) {
        if (::access(p.path.c_str(), X_OK) == 0) return p.path;
    }
    return places.front().path;
}

uint8_t* ImageCopy::fresh() {
    // Anonymous pages read as zero and take memory only once written.
    void* p = ::mmap(nullptr, MEM_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("cannot map a copy of the memory image");
    bytes_.reset(static_cast<uint8_t*>(p), [](uint8_t* b) { ::munmap(b, MEM_SIZE); });
    return static_cast<uint8_t*>(p);
}

void ImageCopy::keep_image(const uint8_t* image) {
    std::memcpy(fresh(), image, MEM_SIZE);
}

void ImageCopy::keep_screen(const uint8_t* image) {
    uint8_t* copy = fresh();
    std::memcpy(copy + BDA_BASE, image + BDA_BASE, 0x100);
    // The whole text buffer of the mode: every page the worker may paint.
    // A 4 KiB piece of it that holds only zeros reads so in the copy as it
    // is: it is not written, so that it takes no memory (a worker paints one
    // page of the eight).
    const uint32_t buffer = video_buffer(image[BDA_VIDEO_MODE]);
    constexpr uint32_t PIECE = 4096;
    for (uint32_t at = buffer; at < buffer + VIDEO_REGION_SIZE; at += PIECE) {
        const uint8_t* piece = image + at;
        if (std::all_of(piece, piece + PIECE, [](uint8_t b) { return b == 0; })) continue;
        std::memcpy(copy + at, piece, PIECE);
    }
}

uint32_t RunResult::video_base() const {
    if (image.size() < MEM_SIZE) return 0;
    uint8_t mode = image[BDA_VIDEO_MODE];
    uint8_t page = image[BDA_ACTIVE_PAGE] & 7;
    return (mode == 7 ? VIDEO_MONO : VIDEO_COLOUR) + page * 4096u;
}

uint8_t RunResult::ch(int row, int col) const {
    if (image.size() < MEM_SIZE || row < 0 || row >= 25 || col < 0 || col >= 80) return 0;
    return image[video_base() + static_cast<uint32_t>(row * 80 + col) * 2];
}

uint8_t RunResult::attr(int row, int col) const {
    if (image.size() < MEM_SIZE || row < 0 || row >= 25 || col < 0 || col >= 80) return 0;
    return image[video_base() + static_cast<uint32_t>(row * 80 + col) * 2 + 1];
}

std::string RunResult::row_text(int row) const {
    std::string text(80, ' ');
    for (int col = 0; col < 80; ++col)
        text[static_cast<size_t>(col)] = static_cast<char>(ch(row, col));
    return text;
}

namespace {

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
    void reaped() { pid_ = -1; }

   private:
    pid_t pid_;
};

// The signals passed on to the worker.
constexpr int FORWARDED[] = {SIGINT, SIGTERM, SIGHUP};

// Shared with the handler.
volatile sig_atomic_t g_first_signal = 0;  // the first one that arrived
volatile sig_atomic_t g_signal_count = 0;  // how many arrived
struct sigaction g_before[std::size(FORWARDED)];

size_t forwarded_index(int sig) {
    for (size_t i = 0; i < std::size(FORWARDED); ++i) {
        if (FORWARDED[i] == sig) return i;
    }
    return 0;
}

void on_forwarded_signal(int sig, siginfo_t* info, void* context) {
    if (g_first_signal == 0) g_first_signal = sig;
    g_signal_count = g_signal_count + 1;
    const struct sigaction& before = g_before[forwarded_index(sig)];
    if ((before.sa_flags & SA_SIGINFO) != 0) {
        if (before.sa_sigaction != nullptr) before.sa_sigaction(sig, info, context);
    } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN &&
               before.sa_handler != nullptr) {
        before.sa_handler(sig);
    }
}

sigset_t forwarded_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : FORWARDED) sigaddset(&set, sig);
    return set;
}

// Installs the forwarding handler for the run (leaving ignored signals
// ignored) and puts the handlers before it back at the end.
class ForwardSignals {
   public:
    ForwardSignals() {
        g_first_signal = 0;
        g_signal_count = 0;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = on_forwarded_signal;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        for (size_t i = 0; i < std::size(FORWARDED); ++i) {
            installed_[i] = false;
            if (::sigaction(FORWARDED[i], nullptr, &g_before[i]) != 0) continue;
            if ((g_before[i].sa_flags & SA_SIGINFO) == 0 && g_before[i].sa_handler == SIG_IGN)
                continue;
            installed_[i] = ::sigaction(FORWARDED[i], &sa, nullptr) == 0;
        }
    }
    ForwardSignals(const ForwardSignals&) = delete;
    ForwardSignals& operator=(const ForwardSignals&) = delete;
    ~ForwardSignals() {
        for (size_t i = 0; i < std::size(FORWARDED); ++i) {
            if (installed_[i]) ::sigaction(FORWARDED[i], &g_before[i], nullptr);
        }
    }

   private:
    bool installed_[std::size(FORWARDED)] = {};
};

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void set_nonblocking(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

bool has_prefix(const char* entry, std::string_view name) {
    return std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=';
}

std::vector<std::string> build_env(int memory_fd, int callback_fd, const RunSpec& spec) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (has_prefix(*e, "MOX_MEMORY") || has_prefix(*e, "MOX_CALLBACK_FD") ||
            has_prefix(*e, "MOX_HOST_REPORT") || has_prefix(*e, "MOX_HOLD_CLOSED") ||
            has_prefix(*e, "MOX_NAME_VIEW")) {
            continue;
        }
        if (spec.test.dos_free && has_prefix(*e, "MOX_DOS_FREE")) continue;
        env.emplace_back(*e);
    }
    if (spec.test.pass_memory) env.push_back("MOX_MEMORY=/dev/fd/" + std::to_string(memory_fd));
    if (callback_fd >= 0) env.push_back("MOX_CALLBACK_FD=" + std::to_string(callback_fd));
    if (spec.report != nullptr) {
        env.push_back("MOX_HOST_REPORT=/dev/fd/" + std::to_string(spec.report->fd()));
    }
    if (spec.test.dos_free) env.push_back("MOX_DOS_FREE=" + std::to_string(*spec.test.dos_free));
    if (spec.hold_closed) env.push_back("MOX_HOLD_CLOSED=" + std::to_string(::getpid()));
    if (spec.name_view_fd >= 0) {
        env.push_back("MOX_NAME_VIEW=/dev/fd/" + std::to_string(spec.name_view_fd));
    }
    return env;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// What the child needs, laid out before the start: it shares the launcher's
// memory until its exec, so it only reads these and makes system calls.
struct ChildArgs {
    char** argv = nullptr;
    char** envp = nullptr;
    int stderr_fd = -1;
    int keep[5] = {-1, -1, -1, -1, -1};  // descriptors it inherits beside 0, 1 and 2
    const char* cwd = nullptr;           // nullptr: ours
    uint64_t fsize_limit = 0;
    pid_t launcher = 0;
    sigset_t mask;  // the launcher's signal mask before the start
};

// Runs in the child, on a stack of its own, in the launcher's memory while
// the launcher waits for its exec (CLONE_VM | CLONE_VFORK): nothing here
// allocates, takes a lock or writes any memory but its own stack. Every
// signal arrives blocked (see start_child); each handler of the launcher's
// goes back to the default action before the mask is the launcher's again,
// so that no handler of the launcher runs in the child, and one of the
// forwarded signals sent meanwhile ends the child. The sanitizers'
// bookkeeping would touch the launcher's memory: none here.
__attribute__((no_sanitize("address", "undefined"))) int child_main(void* arg) {
    const ChildArgs& a = *static_cast<const ChildArgs*>(arg);
    // The kernel ends the worker when the launcher dies; a launcher that died
    // before this call was made is seen by the parent's change.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != a.launcher) ::_exit(127);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa;
        if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &sa) != 0) continue;
        const bool caught = (sa.sa_flags & SA_SIGINFO) != 0
                                ? sa.sa_sigaction != nullptr
                                : sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
        if (!caught) continue;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = SIG_DFL;
        ::sigaction(sig, &sa, nullptr);
    }
    if (a.fsize_limit != 0) {
        struct sigaction ignore;
        std::memset(&ignore, 0, sizeof ignore);
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &a.mask, nullptr);
    ::dup2(a.stderr_fd, 2);
    for (int fd : a.keep) {
        if (fd >= 0) {
            int fl = ::fcntl(fd, F_GETFD);
            if (fl >= 0) ::fcntl(fd, F_SETFD, fl & ~FD_CLOEXEC);
        }
    }
    if (a.cwd != nullptr && ::chdir(a.cwd) != 0) ::_exit(127);
    if (a.fsize_limit != 0) {
        struct rlimit lim;
        lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(a.fsize_limit);
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(127);
    }
    ::execve(a.argv[0], a.argv, a.envp);
    ::_exit(127);
}

// The child's stack: its own mapping, freed once the child has gone to its
// exec (or its end), when the launcher runs again.
constexpr size_t CHILD_STACK_SIZE = 64 * 1024;

// Starts the child without copying the launcher's page tables, whatever the
// launcher's size: the child runs in the launcher's memory until its exec.
// Every signal is blocked across the start. Returns the child's process id,
// or -1 with errno set.
pid_t start_child(ChildArgs& a) {
    void* stack = ::mmap(nullptr, CHILD_STACK_SIZE, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return -1;
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &a.mask);
    // The stack grows down on every machine this runs on.
    const pid_t pid = ::clone(child_main, static_cast<char*>(stack) + CHILD_STACK_SIZE,
                              CLONE_VM | CLONE_VFORK | SIGCHLD, &a);
    const int saved = errno;
    ::sigprocmask(SIG_SETMASK, &a.mask, nullptr);
    ::munmap(stack, CHILD_STACK_SIZE);
    errno = saved;
    return pid;
}

using Clock = std::chrono::steady_clock;

// The launcher's ends of what joins it to a running worker: the question
// socket (when the run answers questions) and the worker's standard error.
struct Channels {
    Fd parent_sock, child_sock;
    Fd err_read, err_write;
};

void open_channels(const RunSpec& spec, Channels& c) {
    if (spec.ask) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fail("socketpair");
        c.parent_sock.reset(sv[0]);
        c.child_sock.reset(sv[1]);
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe");
    c.err_read.reset(pipe_fds[0]);
    c.err_write.reset(pipe_fds[1]);
}

std::vector<std::string> worker_args(const RunSpec& spec) {
    std::vector<std::string> args{spec.worker};
    if (spec.test.args) {
        args.insert(args.end(), spec.test.args->begin(), spec.test.args->end());
    } else {
        args.emplace_back("MOXRUN");
        args.push_back(std::to_string(spec.test.block_far));
    }
    return args;
}

// Starts the worker with the image, the channels, the archive and the report
// page as its descriptors. Throws when it cannot be started.
pid_t start_worker(const RunSpec& spec, int memory_fd, const Channels& c) {
    std::vector<std::string> args = worker_args(spec);
    std::vector<std::string> env = build_env(memory_fd, c.child_sock.get(), spec);
    std::vector<char*> argv = c_strings(args);
    std::vector<char*> envp = c_strings(env);
    ChildArgs child;
    child.argv = argv.data();
    child.envp = envp.data();
    child.stderr_fd = c.err_write.get();
    child.keep[0] = memory_fd;
    child.keep[1] = c.child_sock.get();
    child.keep[2] = spec.archive_fd;
    child.keep[3] = spec.report != nullptr ? spec.report->fd() : -1;
    child.keep[4] = spec.name_view_fd;
    child.cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();
    child.fsize_limit = spec.test.fsize_limit;
    child.launcher = ::getpid();
    const pid_t pid = start_child(child);
    if (pid < 0) fail("starting the worker");
    return pid;
}

// The launcher's side of a running worker, from its start to its end.
struct Watch {
    const RunSpec& spec;
    uint8_t* image;
    pid_t pid;
    Channels& c;
    RunResult& result;
    Fd exit_fd;  // a process descriptor of the worker, where the kernel has them
    int signals_passed = 0;
    uint8_t request[4] = {};
    size_t request_fill = 0;
    bool sock_open = false;
    bool err_open = true;
    Clock::time_point last_tick = Clock::now();
    Clock::time_point last_writeback = last_tick;
};

void drain_stderr(Watch& w) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(w.c.err_read.get(), buf, sizeof buf);
        if (n > 0) {
            w.result.stderr_text.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) w.err_open = false;
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

// A signal to the launcher goes on to the worker, whose end is then awaited
// as any other; a second one ends it at once.
void pass_signals(Watch& w) {
    const int arrived = g_signal_count;
    if (arrived > w.signals_passed) {
        ::kill(w.pid, w.signals_passed == 0 ? static_cast<int>(g_first_signal) : SIGKILL);
        w.signals_passed = arrived;
    }
}

// Reads what the question socket holds; a whole request (4 bytes) is
// answered with the run's answer as a little-endian word.
void answer_request(Watch& w) {
    const int sock = w.c.parent_sock.get();
    ssize_t n = ::read(sock, w.request + w.request_fill, 4 - w.request_fill);
    if (n > 0) {
        w.request_fill += static_cast<size_t>(n);
        if (w.request_fill == 4) {
            w.request_fill = 0;
            ++w.result.ask_calls;
            int16_t answer = w.spec.ask(w.image);
            uint8_t reply[2] = {static_cast<uint8_t>(static_cast<uint16_t>(answer)),
                                static_cast<uint8_t>(static_cast<uint16_t>(answer) >> 8)};
            if (::send(sock, reply, 2, MSG_NOSIGNAL) != 2) w.sock_open = false;
        }
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        w.sock_open = false;
    }
}

// Waits up to 10 ms for the worker's end, its standard error or a question,
// and serves what came.
void serve(Watch& w) {
    pollfd fds[3];
    nfds_t nfds = 0;
    int err_index = -1, sock_index = -1;
    if (w.exit_fd.get() >= 0) fds[nfds++] = {w.exit_fd.get(), POLLIN, 0};
    if (w.err_open) {
        err_index = static_cast<int>(nfds);
        fds[nfds++] = {w.c.err_read.get(), POLLIN, 0};
    }
    if (w.sock_open) {
        sock_index = static_cast<int>(nfds);
        fds[nfds++] = {w.c.parent_sock.get(), POLLIN, 0};
    }
    int ready = ::poll(fds, nfds, 10);
    if (ready < 0 && errno != EINTR) fail("poll");
    if (ready > 0 && err_index >= 0 && fds[err_index].revents != 0) drain_stderr(w);
    if (ready > 0 && sock_index >= 0 && fds[sock_index].revents != 0) answer_request(w);
}

// About every 10 ms: the run's tick, and write-back of the archive's dirty
// pages started without waiting for it.
void tick(Watch& w) {
    const RunSpec& spec = w.spec;
    if (spec.on_tick && Clock::now() - w.last_tick >= std::chrono::milliseconds(10)) {
        w.last_tick = Clock::now();
        spec.on_tick(w.image);
    }
    if (spec.writeback_fd >= 0 &&
        Clock::now() - w.last_writeback >= std::chrono::milliseconds(10)) {
        w.last_writeback = Clock::now();
        ::sync_file_range(spec.writeback_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
}

// Serves the worker until it ends; its wait status.
int watch_worker(Watch& w, ChildGuard& guard) {
    int wstatus = 0;
    for (;;) {
        pass_signals(w);
        pid_t done = ::waitpid(w.pid, &wstatus, WNOHANG);
        if (done == w.pid) {
            guard.reaped();
            break;
        }
        if (done < 0 && errno != EINTR) fail("waitpid");
        serve(w);
        tick(w);
    }
    drain_stderr(w);
    return wstatus;
}

}  // namespace

RunResult run_worker(const RunSpec& spec) {
    Fd memory(make_shared_memory("the memory image", MEM_SIZE));
    Mapping map(memory.get());
    uint8_t* image = map.get();

    Layout layout = lay_out_image(image, spec);
    if (spec.tamper) spec.tamper(image);
    if (spec.report != nullptr) spec.report->clear();

    Channels channels;
    open_channels(spec, channels);
    ForwardSignals signals;
    const pid_t pid = start_worker(spec, memory.get(), channels);
    ChildGuard guard(pid);
    channels.child_sock.reset();
    channels.err_write.reset();
    set_nonblocking(channels.err_read.get());

    RunResult result;
    result.pid = pid;
    // The worker's end wakes the loop at once through a process descriptor
    // (where the kernel has them); otherwise the 10 ms poll notices it.
    Watch w{spec,     image,  pid,
            channels, result, Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))};
    w.sock_open = channels.parent_sock.get() >= 0;
    const int wstatus = watch_worker(w, guard);
    result.signal = g_first_signal;

    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.status = 128 + WTERMSIG(wstatus);
    }
    collect_result(image, layout, spec, result);
    return result;
}

namespace {

// One run of run_workers, from its start to its end.
struct Slot {
    explicit Slot(const RunSpec& s) : spec(s) {}
    RunSpec spec;  // a copy, for RunHooks::before_start to fill in
    Fd memory;
    std::unique_ptr<Mapping> map;
    Layout layout;
    Channels channels;
    RunResult result;
    std::unique_ptr<ChildGuard> guard;
    std::unique_ptr<Watch> watch;
    bool running = false;
};

void start_slot(Slot& s) {
    s.memory.reset(make_shared_memory("the memory image", MEM_SIZE));
    s.map = std::make_unique<Mapping>(s.memory.get());
    s.layout = lay_out_image(s.map->get(), s.spec);
    if (s.spec.tamper) s.spec.tamper(s.map->get());
    if (s.spec.report != nullptr) s.spec.report->clear();
    open_channels(s.spec, s.channels);
    const pid_t pid = start_worker(s.spec, s.memory.get(), s.channels);
    s.guard = std::make_unique<ChildGuard>(pid);
    s.channels.child_sock.reset();
    s.channels.err_write.reset();
    set_nonblocking(s.channels.err_read.get());
    s.result.pid = pid;
    s.watch.reset(new Watch{s.spec, s.map->get(), pid, s.channels, s.result,
                            Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))});
    s.watch->sock_open = false;  // no questions: every call answers -1
    s.running = true;
}

// The worker of `s` ended with `wstatus`: its result kept, its image let go.
void end_slot(Slot& s, int wstatus) {
    s.guard->reaped();
    drain_stderr(*s.watch);
    s.result.signal = g_first_signal;
    if (WIFEXITED(wstatus)) {
        s.result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        s.result.status = 128 + WTERMSIG(wstatus);
    }
    collect_result(s.map->get(), s.layout, s.spec, s.result);
    // Its lists are in the result now: only the runs in work hold theirs.
    s.spec.dir_list = std::vector<SelItem>();
    s.spec.archive_list = std::vector<SelItem>();
    s.spec.offsets = std::vector<int32_t>();
    s.watch.reset();
    s.map.reset();
    s.memory.reset();
    s.spec = RunSpec();  // its lists: of many runs, each would hold them to the end
    s.running = false;
}

}  // namespace

namespace {

// The view's tick over the runs of run_workers: the images of those running.
WorkersStep view_tick(const RunHooks& hooks, const std::vector<std::unique_ptr<Slot>>& slots) {
    if (!hooks.on_tick) return WORKERS_GO_ON;
    std::vector<uint8_t*> images;
    images.reserve(slots.size());
    for (const auto& s : slots) images.push_back(s->running ? s->map->get() : nullptr);
    return hooks.on_tick(images);
}

// The slots of one run_workers call: those before `next` were started,
// `running` of them still run, and `starting` holds until a hook says no
// more.
struct Pool {
    std::vector<std::unique_ptr<Slot>> slots;
    size_t next = 0, running = 0;
    bool starting = true;
};

// Starts slots in order while fewer than `at_once` run and no signal came;
// before_start may stop the starts.
void start_more(Pool& p, unsigned at_once, const RunHooks& hooks) {
    while (p.starting && p.running < std::max(at_once, 1u) && p.next < p.slots.size() &&
           g_signal_count == 0) {
        Slot& s = *p.slots[p.next];
        if (hooks.before_start && !hooks.before_start(p.next, s.spec)) {
            p.starting = false;
            return;
        }
        ++p.next;
        start_slot(s);
        ++p.running;
    }
}

// Passes the signals on to each running worker and ends the slots of those
// that ended (on_end may stop the starts); the descriptors of the others,
// to poll.
std::vector<pollfd> reap_ended(Pool& p, const RunHooks& hooks) {
    std::vector<pollfd> fds;
    for (size_t i = 0; i < p.next; ++i) {
        Slot* s = p.slots[i].get();
        if (!s->running) continue;
        Watch& w = *s->watch;
        pass_signals(w);
        int wstatus = 0;
        const pid_t done = ::waitpid(w.pid, &wstatus, WNOHANG);
        if (done == w.pid) {
            end_slot(*s, wstatus);
            --p.running;
            if (hooks.on_end && !hooks.on_end(i, s->result)) p.starting = false;
            continue;
        }
        if (done < 0 && errno != EINTR) fail("waitpid");
        if (w.exit_fd.get() >= 0) fds.push_back({w.exit_fd.get(), POLLIN, 0});
        if (w.err_open) fds.push_back({w.c.err_read.get(), POLLIN, 0});
    }
    return fds;
}

// Every 10 ms at most, the view's tick: it may stop the starts, or kill
// every worker still running.
void view_step(Pool& p, const RunHooks& hooks, Clock::time_point& last_tick) {
    if (Clock::now() - last_tick < std::chrono::milliseconds(10)) return;
    last_tick = Clock::now();
    const WorkersStep step = view_tick(hooks, p.slots);
    p.starting = p.starting && step == WORKERS_GO_ON;
    if (step != WORKERS_KILL) return;
    for (const auto& s : p.slots) {
        if (s->running) ::kill(s->watch->pid, SIGKILL);
    }
}

}  // namespace

std::vector<RunResult> run_workers(const std::vector<RunSpec>& specs, unsigned at_once,
                                   const RunHooks& hooks) {
    Pool p;
    for (const RunSpec& spec : specs) p.slots.push_back(std::make_unique<Slot>(spec));
    ForwardSignals signals;
    Clock::time_point last_tick = Clock::now() - std::chrono::milliseconds(10);
    while (p.next < p.slots.size() || p.running > 0) {
        start_more(p, at_once, hooks);
        if (p.running == 0) break;  // a signal came: nothing more starts
        std::vector<pollfd> fds = reap_ended(p, hooks);
        if (p.running == 0) continue;
        if (::poll(fds.data(), fds.size(), 10) < 0 && errno != EINTR) fail("poll");
        for (const auto& s : p.slots) {
            if (!s->running) continue;
            drain_stderr(*s->watch);
            tick(*s->watch);
        }
        view_step(p, hooks, last_tick);
    }
    std::vector<RunResult> results;
    for (const auto& s : p.slots) {
        if (s->result.pid == 0) s->result.signal = g_first_signal;
        results.push_back(std::move(s->result));
    }
    return results;
}

SignalsHeld::SignalsHeld() {
    const sigset_t held = forwarded_set();
    ::sigprocmask(SIG_BLOCK, &held, &saved_);
}

SignalsHeld::~SignalsHeld() {
    ::sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace mox::launch

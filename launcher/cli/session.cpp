// The shared parts of the commands and the one path that runs a worker under
// the live view.
#include "launcher/cli/session.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>

#include "launcher/archive/durable.h"
#include "launcher/archive/lock.h"
#include "launcher/archive/outside_files.h"
#include "launcher/archive/replace_record.h"
#include "launcher/archive/tree_index.h"
#include "launcher/cli/status.h"
#include "launcher/names/index_paths.h"
#include "launcher/names/name_map.h"
#include "launcher/run/failure.h"
#include "launcher/view/output.h"
#include "launcher/view/plain.h"
#include "launcher/view/status_path.h"
#include "launcher/view/view_ops.h"
#include "platform/layout.h"
#include "platform/platform.h"

namespace mox::launch {

namespace {

int16_t answer_of(Existing e) {
    switch (e) {
        case Existing::replace:
            // Replace every name, asked once: as replace-all, so that the
            // worker beeps and asks at the first name only.
            return ANSWER_REPLACE_ALL;
        case Existing::skip:
            return ANSWER_SKIP;
        case Existing::replace_all:
            return ANSWER_REPLACE_ALL;
        default:
            return ANSWER_ABORT;
    }
}

// Thrown from a tick when SIGQUIT interrupted the live view; run_worker then
// kills the worker. SIGINT, SIGTERM and SIGHUP are passed on to the worker by
// run_worker itself, which waits for its end.
struct Interrupted {};

// The disk-full message of both workers, on row 24 of their screen.
constexpr const char* DISK_FULL_TEXT =
    "Fatal Write Error, specified disk is full, press any key to continue.";

void read_report(const HostReport& report, ViewedRun& run) {
    run.reported = report.attached();
    if (run.reported) {
        run.failures = report.failures();
        run.first_failure = report.first_failure();
        run.last_failure = report.last_failure();
        run.slots = report.slots();
    }
    run.disk_full_shown = run.result.row_text(24).rfind(DISK_FULL_TEXT, 0) == 0;
}

}  // namespace

bool open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lower numbers are open by now, so the open takes this one.
        // Read-only: what is written to a closed standard output still
        // fails (EBADF), and finish_standard_output says so.
        int got = ::open("/dev/null", O_RDONLY);
        if (got < 0) return false;
        if (got != fd) {
            ::dup2(got, fd);
            ::close(got);
        }
    }
    return true;
}

bool enough_open_files() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= OPEN_FILES_NEEDED) return true;
    const rlim_t had = limit.rlim_cur;
    if (limit.rlim_max >= OPEN_FILES_NEEDED) {
        limit.rlim_cur = OPEN_FILES_NEEDED;
        if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) return true;
    }
    say("open files", "the limit is " + std::to_string(static_cast<unsigned long long>(had)) +
                          " (ulimit -n); mox needs " + std::to_string(OPEN_FILES_NEEDED));
    return false;
}

int finish_standard_output(int status) {
    errno = 0;
    const bool earlier = std::ferror(stdout) != 0;  // a write that failed already
    int error = errno;
    if (std::fflush(stdout) != 0) error = errno;
    if (std::fclose(stdout) != 0 && error == 0) error = errno;
    if (!earlier && error == 0) return status;
    if (error == EPIPE) return status;
    say("standard output",
        std::string("cannot write") + (error != 0 ? std::string(": ") + std::strerror(error) : ""));
    return status == EXIT_DONE || status == EXIT_PARTIAL ? EXIT_FAILED : status;
}

OpenArchive::~OpenArchive() {
    if (fd >= 0) ::close(fd);
}

std::string damage_text(const std::string& path, const ArchiveScan& s) {
    if (s.foreign) {
        const auto* start = reinterpret_cast<const uint8_t*>(s.start.data());
        return shown_path(path) + ": not a MOX archive (it starts " +
               shown_bytes(start, s.start.size()) + ")";
    }
    return shown_path(path) + ": " + stop_text(s);
}

namespace {

// A reader after some paths, under the shared lock: through the index
// alone, unless a replace record is there to be said (say_replace_record).
bool open_by_index(const std::string& path, const std::vector<std::string>& paths,
                   OpenArchive& out) {
    struct stat st, rec;
    if (::fstat(out.fd, &st) != 0) return false;
    if (::lstat(replace_record_path(path, st).c_str(), &rec) == 0 || errno != ENOENT) return false;
    out.by_index = choose_through_index(out.fd, paths, out.scan, out.tree);
    return out.by_index;
}

}  // namespace

int open_archive(const std::string& path, Access access, bool no_wait, OpenArchive& out,
                 bool give_back, const std::vector<std::string>* paths) {
    for (;;) {
        // O_NONBLOCK: a FIFO in the archive's place cannot hold the open.
        out.fd = ::open(path.c_str(),
                        (access == Access::write ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
        if (out.fd < 0) {
            say(shown_path(path), std::string("cannot open: ") + std::strerror(errno));
            return EXIT_FAILED;
        }
        struct stat st {};
        if (::fstat(out.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            say(shown_path(path), "not a regular file: " + special_file_text(st.st_mode));
            return EXIT_FAILED;
        }
        ::fcntl(out.fd, F_SETFL, ::fcntl(out.fd, F_GETFL) & ~O_NONBLOCK);
        if (int status = lock_for(path, access, no_wait, out); status != EXIT_DONE) return status;
        // mox compact puts a new file in the archive's place: a writer that
        // waited for the lock of the old one opens the name again.
        struct stat now;
        if (access == Access::write && ::stat(path.c_str(), &now) == 0 &&
            (now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
            ::close(out.fd);
            out.fd = -1;
            continue;
        }
        break;
    }
    if (paths != nullptr && access == Access::read && !out.writer_active &&
        open_by_index(path, *paths, out)) {
        return EXIT_DONE;
    }
    out.scan = scan_archive(out.fd);
    if (access == Access::write) {
        if (give_back && !recover_replace(path, out.fd, out.scan)) return EXIT_FAILED;
        // Two live tree indexes: a writer was stopped between the new one
        // and the removal of the old; the older go now.
        if (give_back && retire_older_indexes(out.fd, out.scan) < 0) {
            say(shown_path(path),
                std::string("cannot remove its older tree index: ") + std::strerror(errno));
            return EXIT_FAILED;
        }
    } else if (!out.writer_active) {
        say_replace_record(path, out.fd, out.scan);
    } else {
        show_replaced_as_old(path, out);
    }
    return EXIT_DONE;
}

namespace {

// Whether two scans show the same complete entries, each with the same
// method, and stop at the same offset (the tail being written may grow).
bool same_entries(const ArchiveScan& a, const ArchiveScan& b) {
    if (a.stop != b.stop || a.entries.size() != b.entries.size()) return false;
    for (size_t i = 0; i < a.entries.size(); ++i) {
        if (a.entries[i].offset != b.entries[i].offset ||
            a.entries[i].method != b.entries[i].method) {
            return false;
        }
    }
    return true;
}

// How often a reader reads the archive again when the writer changed it
// between the scan and the record.
constexpr int READ_AGAIN = 8;

}  // namespace

void show_replaced_as_old(const std::string& path, OpenArchive& arc) {
    // The record is read after the scan: a writer that went on meanwhile
    // (marked an entry, finished its entry and removed the record) would
    // leave the two out of step, so the scan is taken again until it shows
    // what it showed before the record was read.
    std::vector<ArchiveEntry> old;
    for (int round = 0; round < READ_AGAIN; ++round) {
        old = replace_record_gives_back(path, arc.fd, arc.scan.entries);
        ArchiveScan again = scan_archive(arc.fd);
        const bool same = same_entries(again, arc.scan);
        arc.scan = std::move(again);
        if (same) break;
        old.clear();
    }
    for (const ArchiveEntry& o : old) {
        for (ArchiveEntry& e : arc.scan.entries) {
            if (e.offset != o.offset || !e.removed()) continue;
            e.method = o.method;
            arc.being_replaced.insert(e.offset);
        }
    }
}

int lock_for(const std::string& path, Access access, bool no_wait, OpenArchive& arc) {
    LockResult r;
    if (access == Access::write) {
        r = lock_archive(arc.fd, LockMode::exclusive, !no_wait,
                         [&] { say("waiting for " + shown_path(path), "in use by another mox"); });
    } else {
        r = try_shared_lock(arc.fd);
        if (r == LockResult::in_use) {
            arc.writer_active = true;
            return EXIT_DONE;
        }
    }
    if (r == LockResult::in_use) {
        say(shown_path(path), "in use by another mox");
        return EXIT_IN_USE;
    }
    if (r == LockResult::failed) {
        say(shown_path(path), std::string("cannot lock: ") + std::strerror(errno));
        return EXIT_FAILED;
    }
    return EXIT_DONE;
}

int report_stop(const std::string& path, const OpenArchive& arc, const std::string& extra) {
    const ArchiveScan& s = arc.scan;
    if (s.intact()) return EXIT_DONE;
    if (s.torn() && arc.writer_active) {
        say(shown_path(path), "the entries from offset " + std::to_string(s.stop) +
                                  " on are being written by another mox, passed over");
        return EXIT_DONE;
    }
    const char* hint = s.foreign     ? ""
                       : s.damaged() ? " (mox repair --salvage OUT copies every complete entry)"
                                     : " (mox repair, or the next mox add, removes it)";
    say(damage_text(path, s) + extra + hint);
    return EXIT_FAILED;
}

bool is_directory(const std::string& dir) {
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool load_map_for(const std::string& file, std::map<std::string, std::string>& map,
                  const std::string& done, const std::string& target) {
    std::vector<std::string> errors;
    if (load_target_map(file, map, errors, target)) return true;
    for (const std::string& e : errors) say(shown_path(file), e);
    say(shown_path(file), "map refused, nothing " + done);
    return false;
}

AskPolicy ask_policy(std::optional<Existing> chosen, bool live) {
    AskPolicy p;
    Existing e = chosen.value_or(live ? Existing::ask : Existing::skip);
    if (e == Existing::ask && !live) {
        say("nobody to ask (no terminal, or --batch): names that exist already are skipped");
        e = Existing::skip;
    }
    p.interactive = e == Existing::ask;
    p.fixed = answer_of(e);
    return p;
}

Existing existing_answer(std::optional<Existing> chosen, bool batch) {
    if (chosen) return *chosen;
    return !batch && live_fits() ? Existing::ask : Existing::skip;
}

int interrupted_status() {
    return EXIT_SIGNAL_BASE + live_signal();
}

std::vector<ReportFailure> carried_failures(const ViewedRun& run) {
    std::vector<ReportFailure> out;
    if (run.first_failure && ignored_by_worker(run.first_failure->op)) {
        out.push_back(*run.first_failure);
    }
    if (run.failures > 1 && run.last_failure && ignored_by_worker(run.last_failure->op)) {
        out.push_back(*run.last_failure);
    }
    return out;
}

int run_status(const ViewedRun& run, bool failed, bool partial) {
    if (run.interrupted) return run.result.status;
    if (!run.started || failed) return EXIT_FAILED;
    // The worker ends with 255 after the Quit answer, as after a failure.
    if (run.quit || run.escaped) return EXIT_STOPPED;
    if (run.result.status != 0) return EXIT_FAILED;
    return partial ? EXIT_PARTIAL : EXIT_DONE;
}

namespace {

// The worker's own lines on standard error ("mox1: ...", "mox: ...") in the
// program's shape, "mox: COMMAND: ... (the add worker)"; anything else (a
// sanitizer's report) as it came.
void pass_on_worker_lines(const std::string& text, const std::string& what) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        bool ours = false;
        for (const char* lead : {"mox: ", "mox1: ", "mox2: "}) {
            if (line.rfind(lead, 0) == 0) {
                line.erase(0, std::strlen(lead));
                ours = true;
                break;
            }
        }
        if (ours) {
            say(line + " (the " + what + " worker)");
        } else {
            say_raw(line + "\n");
        }
    }
}

bool colour_wanted(ColourChoice choice) {
    if (choice != ColourChoice::automatic) return choice == ColourChoice::always;
    const char* no_colour = std::getenv("NO_COLOR");
    return no_colour == nullptr || *no_colour == '\0';
}

}  // namespace

RunView::RunView(std::optional<Existing> existing, bool batch, std::string what,
                 uint64_t total_bytes)
    : existing_(existing), batch_(batch), what_(std::move(what)), total_bytes_(total_bytes) {}

RunView::~RunView() {
    if (ops_ != nullptr) ops_->stop(last_);
}

// The view comes up with the first run of the command, and with it the
// answer policy (asking needs the live screen).
void bring_up(RunView& view, const OutputChoice& out) {
    ViewStart how;
    how.colour = colour_wanted(out.colour);
    how.title = "mox " + view.what_;
    how.progress = ::isatty(STDOUT_FILENO) != 0 && out.verbosity != Verbosity::quiet;
    how.status_texts = out.verbosity == Verbosity::verbose;
    view.ops_ = &start_view(view.batch_, how);
    view.policy_ = ask_policy(view.existing_, view.ops_->live);
}

// The worker's questions answered by the view's policy: a fixed answer, or
// the question on the live screen. An abort is noted with the name it was
// about.
void answer_questions(RunView& view, RunSpec& spec, const RunWatch& watch, ViewedRun& run) {
    const uint8_t highlight = spec.highlight_colour;
    spec.ask = [&view, highlight, &run,
                asked_path = watch.asked_path](const uint8_t* image) -> int16_t {
        const AskPolicy& policy = view.policy_;
        int16_t answer = policy.fixed;
        if (policy.interactive) {
            const std::string name = highlighted_name(image, highlight);
            answer = live_ask(image, name, asked_path ? asked_path(name) : std::string());
        }
        if (answer == ANSWER_ABORT && !run.answered_abort) {
            run.answered_abort = true;
            run.quit = policy.interactive;
            run.abort_name = highlighted_name(image, highlight);
        }
        // The worker asks no more once told to replace all; nor do the
        // command's later runs.
        if (answer == ANSWER_REPLACE_ALL) view.policy_ = AskPolicy{false, ANSWER_REPLACE_ALL};
        return answer;
    };
}

// Each tick: the walk's progress from the host report, the files the worker
// went past said in plain lines (and not -q), then the view's own tick.
void watch_ticks(RunView& view, RunSpec& spec, const RunWatch& watch,
                 const std::shared_ptr<WalkProgress>& walk, const RunView::Whole& whole,
                 const std::shared_ptr<size_t>& said) {
    const HostReport* report = spec.report;
    const ViewOps* ops = view.ops_;
    const bool quiet = output_choice().verbosity == Verbosity::quiet;
    auto passed = ops->live || quiet ? nullptr : watch.passed;
    spec.on_tick = [walk, report, said, passed, whole, ops](uint8_t* image) {
        walk->update(report->slots());
        for (; passed && *said < walk->passed(); ++*said) passed(*said, *report);
        if (ops->tick(image, whole())) throw Interrupted{};
    };
}

// After the run (RunWatch::passed_at_end): the files the worker went past
// that no tick said, from the host report as the worker left it.
void passed_at_end(const RunWatch& watch, bool live, WalkProgress& walk, const HostReport& report,
                   size_t& said) {
    if (!watch.passed_at_end || !watch.passed || live ||
        output_choice().verbosity == Verbosity::quiet) {
        return;
    }
    walk.update(report.slots());
    for (; said < walk.passed(); ++said) watch.passed(said, report);
}

// A run's end as the view saw it: interrupted by a signal (passed on to the
// worker, or caught by the view first), or stopped with Esc; the walk
// finished when it ran to its end; the progress carried on to the next run.
void end_of_run(RunView& view, ViewedRun& run, WalkProgress& walk, const RunView::Whole& whole) {
    if (!run.interrupted && run.result.signal != 0) {
        run.interrupted = true;
        run.result.status = EXIT_SIGNAL_BASE + run.result.signal;
    }
    // Status 0 after the whole walk, unless the user stopped it with Esc.
    const bool escaped = view.ops_->ran(run.result.image);
    run.escaped = escaped && !run.interrupted && run.result.status == 0;
    if (!run.interrupted && !live_interrupted() && run.result.status == 0 && !escaped) {
        walk.finish();
    }
    view.last_ = whole();
    view.done_before_ = view.last_.run_done;
    // The signal may have reached the worker first (it shares the terminal's
    // process group) and ended it before a tick saw the view interrupted.
    if (!run.interrupted && live_interrupted()) {
        run.interrupted = true;
        run.result.status = interrupted_status();
    }
    if (run.interrupted || escaped || run.answered_abort || run.result.status != 0) {
        view.stopped_ = true;
    }
}

namespace {

// What is said after a run: that it was interrupted, the worker's own lines,
// a worker killed by a signal.
void say_run_end(const ViewedRun& run, const std::string& what) {
    if (run.interrupted) say("interrupted");
    pass_on_worker_lines(run.result.stderr_text, what);
    const int status = run.result.status;
    if (!run.interrupted && status > EXIT_SIGNAL_BASE && status < 255) {
        say("the " + what + " worker was killed by signal " +
            std::to_string(status - EXIT_SIGNAL_BASE) + worker_status_text(status));
    }
}

}  // namespace

namespace {

// While it lives, the worker's status line names each file that reaches the
// worker through a stage folder by its own path (`path_of`, unset: nothing
// changes). `cwd` is the worker's folder, as its DOS paths start.
class PageFilterHeld {
   public:
    PageFilterHeld(const std::string& cwd,
                   const std::function<std::string(const std::string&)>& path_of) {
        if (!path_of) return;
        char real[PATH_MAX];
        const std::string dir =
            ::realpath(cwd.empty() ? "." : cwd.c_str(), real) != nullptr ? std::string(real) : cwd;
        auto filter = [text = dos_folder_text(dir), path_of](uint8_t* page) {
            show_own_path(page, text, path_of);
        };
        live_page_filter(filter);
        plain_page_filter(filter);
    }
    ~PageFilterHeld() {
        live_page_filter(nullptr);
        plain_page_filter(nullptr);
    }
    PageFilterHeld(const PageFilterHeld&) = delete;
    PageFilterHeld& operator=(const PageFilterHeld&) = delete;
};

}  // namespace

ViewedRun run_with_view(RunView& view, RunSpec spec, RunWatch watch) {
    const std::string& what = view.what_;
    ViewedRun run;
    // The host report outlives the run: the progress reads it on each tick,
    // the failures after the end.
    std::unique_ptr<HostReport> host_report;
    try {
        host_report = std::make_unique<HostReport>();
    } catch (const std::exception& ex) {
        say("cannot run the " + what + " worker: " + ex.what());
        run.started = false;
        return run;
    }
    spec.report = host_report.get();
    if (view.ops_ == nullptr) bring_up(view, output_choice());
    answer_questions(view, spec, watch, run);
    spec.keep_image = false;
    spec.keep_screen = true;  // the screen tells what the worker was at
    auto walk = std::make_shared<WalkProgress>(std::move(watch.files), watch.kind);
    // The progress over the command's runs: this run's counted after those before.
    const uint64_t before = view.done_before_;
    const uint64_t total = view.total_bytes_;
    const RunView::Whole whole = [walk, before, total] {
        Progress p = walk->progress();
        p.run_done += before;
        p.run_total = std::max(p.run_total + before, total);
        p.finished = p.finished && p.run_done >= p.run_total;
        return p;
    };
    view.ops_->prepare(spec);
    const auto said = std::make_shared<size_t>(0);  // files the ticks said
    watch_ticks(view, spec, watch, walk, whole, said);
    // Files that reach the worker through a stage folder are shown by
    // their own paths on its status line.
    const PageFilterHeld own_paths(spec.cwd,
                                   watch.shown_path ? watch.shown_path : watch.asked_path);
    try {
        run.result = run_worker(spec);
        read_report(*host_report, run);
    } catch (const Interrupted&) {
        run.interrupted = true;
        run.result.status = interrupted_status();
    } catch (const std::exception& ex) {
        say("cannot run the " + what + " worker: " + ex.what());
        run.started = false;
        view.stopped_ = true;
        return run;
    }
    end_of_run(view, run, *walk, whole);
    passed_at_end(watch, view.ops_->live, *walk, *host_report, *said);
    say_run_end(run, what);
    return run;
}

ViewedRun viewed_side_run(RunResult result, const HostReport& report, const std::string& what) {
    ViewedRun run;
    run.result = std::move(result);
    read_report(report, run);
    if (run.result.signal != 0) {
        run.interrupted = true;
        run.result.status = EXIT_SIGNAL_BASE + run.result.signal;
    }
    say_run_end(run, what);
    return run;
}

ViewedRun run_with_view(RunSpec spec, std::optional<Existing> existing, bool batch, RunWatch watch,
                        const std::string& what) {
    RunView view(existing, batch, what);
    return run_with_view(view, std::move(spec), std::move(watch));
}

}  // namespace mox::launch

// What the commands share: problems on standard error, opening an archive
// and scanning it, the policy for names that exist already, and the one path
// that runs a worker, with the live view on a terminal.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "launcher/archive/archive.h"
#include "launcher/archive/tree_index.h"
#include "launcher/cli/commands.h"
#include "launcher/run/host_report.h"
#include "launcher/run/run.h"
#include "launcher/say/say.h"
#include "launcher/view/live.h"
#include "launcher/view/output.h"
#include "launcher/view/progress.h"
#include "launcher/view/view_ops.h"

namespace mox::launch {

// Makes sure descriptors 0, 1 and 2 are open, on /dev/null (read-only, so
// that writes to a closed standard output still fail) where they were
// closed, so that nothing opened later takes their numbers (a memory image
// on descriptor 2 would be overwritten by a worker's standard error). The
// first thing main does; false when /dev/null cannot be opened.
bool open_standard_descriptors();
// What one command keeps open at most at once: the archive, the memory
// image, the report, the worker's pipes and socket, a record, a map, the
// folders on a path being placed.
inline constexpr unsigned OPEN_FILES_NEEDED = 32;
// Raises the soft limit of open files to OPEN_FILES_NEEDED where it is
// lower; false, said ("open files: the limit is 4 (ulimit -n); mox needs
// 32"), when the hard limit does not allow it. So that a low limit is one
// clear message before anything is done, not a failure halfway.
bool enough_open_files();
// Flushes and closes standard output. A failed write or close (other than
// EPIPE: the reader went away) is said and makes the status EXIT_FAILED, as
// the standard tools do; returns the status to exit with.
int finish_standard_output(int status);

// An archive opened for a command and scanned from offset 0; the descriptor
// is closed with the record, and with it any lock taken on it
// (launcher/archive/lock.h).
struct OpenArchive {
    int fd = -1;
    ArchiveScan scan;
    // Opened to read while a writer held the archive: no lock is held, and a
    // torn tail is the entry that writer is at.
    bool writer_active = false;
    // While that writer replaces entries, the old entries it has marked
    // removed and not yet followed with their new ones, by offset: their
    // bodies are whole, and `scan` shows them live with the method they had
    // (the replace record tells which they are). The new entries are in the
    // tail being written.
    std::set<int64_t> being_replaced;
    // Read through the tree index alone (open_archive's `paths`): `scan`
    // holds only the entries the paths choose and the index, and `tree` the
    // index as read_tree_view gives it (names/index_paths.h).
    bool by_index = false;
    TreeView tree;
    OpenArchive() = default;
    OpenArchive(const OpenArchive&) = delete;
    OpenArchive& operator=(const OpenArchive&) = delete;
    ~OpenArchive();
};

// "PATH: torn tail at offset N: NAME: WHAT" or "PATH: damaged at offset N:
// ..." (archive.h stop_text), or for a file that does not start like an
// archive "PATH: not a MOX archive (it starts "...")"; PATH and the bytes
// shown escaped.
std::string damage_text(const std::string& path, const ArchiveScan& scan);

// How a command uses the archive. write: it changes it (add, extract
// --move, repair): opened read-write under the exclusive lock, waited for
// unless `no_wait`. read: opened read-only under the shared lock when that
// is free at once, else without a lock while the writer works
// (writer_active); the reader keeps the lock to its end.
enum class Access { read, write };

// Opens an existing archive with close-on-exec, takes its lock and scans it.
// EXIT_DONE; else, with the problem said, EXIT_FAILED when it cannot be
// opened, is not a regular file or cannot be locked, EXIT_IN_USE when
// another mox holds it and `no_wait` is set. A wait is said first: "mox:
// COMMAND: waiting for PATH: in use by another mox". With write access, the
// entries that an add stopped with nobody left to put it right had marked
// removed are given back first (launcher/archive/replace_record.h
// recover_replace; EXIT_FAILED when it says to stop); a reader says them.
// `give_back` false: a writer that leaves the archive as it is (repair
// --salvage) takes the lock without giving back. `paths` (a reader after
// these paths and patterns alone): when the shared lock is held, no
// replace record stands beside the archive and the tree index tells,
// the entries they choose are read through the index alone (by_index),
// else the archive is scanned as ever.
int open_archive(const std::string& path, Access access, bool no_wait, OpenArchive& out,
                 bool give_back = true, const std::vector<std::string>* paths = nullptr);

// A reader that opened the archive while a writer holds it: the old entries
// that writer is replacing (the replace record names them, and trusts it)
// are shown live with the method they had, and kept in `being_replaced`, so
// that the reader sees each entry old or new and none neither.
void show_replaced_as_old(const std::string& path, OpenArchive& arc);

// The locking step of open_archive on `arc.fd` (for an archive the command
// has just created). The same results.
int lock_for(const std::string& path, Access access, bool no_wait, OpenArchive& arc);
// Says where the scan stopped, in one line: damage_text, `extra`, and a hint
// of the command that mends it; EXIT_FAILED. A torn tail that another mox is
// writing is said as such ("the entries from offset N on are being written
// by another mox, passed over") and gives EXIT_DONE, as does an intact
// archive (nothing said).
int report_stop(const std::string& path, const OpenArchive& arc, const std::string& extra = "");
bool is_directory(const std::string& dir);
// The name map of --map FILE for a command that puts files back by it under
// the folder `target` (load_target_map), or, when it is refused, each of its
// errors said and "map refused, nothing DONE" ("compared", "extracted"):
// false.
bool load_map_for(const std::string& file, std::map<std::string, std::string>& map,
                  const std::string& done, const std::string& target);

// The answer to give the worker when a name exists: a fixed one, or the
// question on the live view.
struct AskPolicy {
    bool interactive = false;
    int16_t fixed = ANSWER_SKIP;
};
// An explicit choice, else ask on a terminal with a live view, else skip
// (asking without a live view is said and becomes skip).
AskPolicy ask_policy(std::optional<Existing> chosen, bool live);

// The answer a command settles names that exist already with: the choice,
// else ask when the live view will come up (not `batch`, and the screen fits
// the terminal), else skip. With skip the command leaves those names out
// before the worker starts.
Existing existing_answer(std::optional<Existing> chosen, bool batch);

// What run_with_view shows of a run: the files of the walk in the worker's
// order with the bytes it reads (add, SLOT_KIND_READ) or writes (extract,
// SLOT_KIND_CREATED) for each, from which the progress comes (progress.h).
struct RunWatch {
    std::vector<WatchedFile> files;
    uint16_t kind = SLOT_KIND_READ;
    // In plain lines (and not -q), called in order for each file of `files`
    // that the worker has gone past while it runs: the command says what
    // became of it (plain_line) and leaves that out of its report. The run's
    // host report says whether a call on that file failed meanwhile.
    std::function<void(size_t index, const HostReport& report)> passed;
    // `passed` is also called once the run has ended, for each file the
    // worker went past by then that no tick saw it go past (with the walk
    // run to its end, every file, its last too): what a run says then does
    // not hang on when its ticks fell, and comes before the next run's.
    bool passed_at_end = false;
    // The host path that a question about the worker's name (code page 437
    // bytes) is to name, where the file it asks about is not the name in the
    // run's directory (an extract through a stage folder); unset or "": the
    // name.
    std::function<std::string(const std::string& name)> asked_path;
    // What the worker's status line is to name in place of the worker's
    // name in a stage folder (status_path.h); unset: asked_path.
    std::function<std::string(const std::string& name)> shown_path;
};

struct ViewedRun {
    RunResult result;
    bool interrupted = false;  // the user interrupted the live view
    bool started = true;       // false: the worker could not be started or watched
    // What the worker's host layer reported (launcher/run/host_report.h).
    bool reported = false;  // the worker attached to the report page
    uint32_t failures = 0;  // failed host calls
    std::optional<ReportFailure> first_failure, last_failure;
    std::vector<ReportSlot> slots;
    // A question was answered -1 (--existing=abort, or Quit on the live
    // view), about the name then highlighted.
    bool answered_abort = false;
    std::string abort_name;
    // The worker's screen at its end showed the disk-full message.
    bool disk_full_shown = false;
    // The user stopped the walk with Esc (the worker ended it between
    // entries), or answered Quit at the question on the live screen.
    bool escaped = false;
    bool quit = false;
};

// One showing for the worker runs of one command. The live view (or the
// plain lines) comes up with the first run and goes with the record; the
// progress counts the bytes of every run (`total_bytes`, known before the
// first run); an answer given to a question holds on into the later runs
// where the worker would have kept it (replace all, abort); and once a run
// ended the walk early (Esc, abort, a signal) the command starts no other.
class RunView {
   public:
    RunView(std::optional<Existing> existing, bool batch, std::string what,
            uint64_t total_bytes = 0);
    RunView(const RunView&) = delete;
    RunView& operator=(const RunView&) = delete;
    ~RunView();  // the last progress shown, the terminal given back

    // True once a run ended the walk early: no later run should start.
    bool stopped() const { return stopped_; }
    // The run that stopped failed at one entry, and the command goes on with
    // the entries after it in a run of their own.
    void go_on() { stopped_ = false; }
    // True while the live view is up (lines on standard output must wait).
    bool live() const { return ops_ != nullptr && ops_->live; }

    // The progress over all runs, as a run in work gives it.
    using Whole = std::function<Progress()>;

   private:
    friend ViewedRun run_with_view(RunView& view, RunSpec spec, RunWatch watch);
    friend class SideView;  // workers side by side (side_view.h)
    friend void bring_up(RunView& view, const OutputChoice& out);
    friend void answer_questions(RunView& view, RunSpec& spec, const RunWatch& watch,
                                 ViewedRun& run);
    friend void watch_ticks(RunView& view, RunSpec& spec, const RunWatch& watch,
                            const std::shared_ptr<WalkProgress>& walk, const Whole& whole,
                            const std::shared_ptr<size_t>& said);
    friend void end_of_run(RunView& view, ViewedRun& run, WalkProgress& walk, const Whole& whole);
    std::optional<Existing> existing_;
    bool batch_;
    std::string what_;
    uint64_t total_bytes_;
    const ViewOps* ops_ = nullptr;  // the view, once the first run brought it up
    AskPolicy policy_;
    uint64_t done_before_ = 0;  // bytes of the runs before the one in work
    Progress last_;
    bool stopped_ = false;
};

// Runs the worker of `spec` with the live view when standard input and
// output are terminals that the screen fits and not `batch`: answers its
// questions by `existing`, shows the progress of `watch` (on the row under
// the screen or in the title line), and ends the worker when the user
// interrupts the view. Without the live view the run is shown in plain
// lines (plain.h): `watch.passed` says each file as it is done, a progress
// line stands on a terminal, and nothing can wait for a key: the keyboard
// ring is kept holding a space, which the workers ignore between entries
// and which ends a disk-full wait at once. The worker's standard error is
// passed on. `what` names the worker in a problem ("add", "extract"). The
// host report is passed and read back, the screen kept (RunResult::image),
// so that the command can say why a run failed; a worker killed by a signal
// is said here. The first form is the one path that runs a worker: a
// command of several runs gives each to the same view; the second is a
// command of one run.
ViewedRun run_with_view(RunView& view, RunSpec spec, RunWatch watch);
ViewedRun run_with_view(RunSpec spec, std::optional<Existing> existing, bool batch, RunWatch watch,
                        const std::string& what);

// A run that a command ran outside the view, side by side with others
// (run_workers: plain, no question served), as run_with_view would have
// seen it: its host report read, a signal that reached it taken as an
// interruption, the screen judged, and its end said (the worker's own lines
// of standard error, a worker killed by a signal).
ViewedRun viewed_side_run(RunResult result, const HostReport& report, const std::string& what);

// The failed calls of the run that the worker carried on after (closing,
// deleting, setting a date; launcher/run/failure.h): the first and the last
// failed call as the report keeps them, each once.
std::vector<ReportFailure> carried_failures(const ViewedRun& run);

// Status of a run the user interrupted: 128 + the signal.
int interrupted_status();

// The program's exit status after a worker run (launcher/cli/status.h): 128 +
// the signal when the user interrupted the run; EXIT_FAILED when `failed`;
// EXIT_STOPPED when the user stopped it with Esc or Quit; EXIT_FAILED when
// the worker did not end with 0; else EXIT_PARTIAL when `partial` (names
// passed over); else EXIT_DONE.
int run_status(const ViewedRun& run, bool failed, bool partial);

}  // namespace mox::launch

// mox extract: the archive's live entries are selected here, the extract
// worker writes them out, and the report tells written files from the rest.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "launcher/archive/compact.h"
#include "launcher/archive/durable.h"
#include "launcher/archive/partial_files.h"
#include "launcher/archive/replace_record.h"
#include "launcher/cli/add_room.h"
#include "launcher/cli/commands.h"
#include "launcher/cli/content.h"
#include "launcher/cli/held_files.h"
#include "launcher/cli/job.h"
#include "launcher/cli/session.h"
#include "launcher/cli/side_runs.h"
#include "launcher/cli/side_view.h"
#include "launcher/cli/status.h"
#include "launcher/cli/stops.h"
#include "launcher/cli/worker_missing.h"
#include "launcher/names/dos_names.h"
#include "launcher/names/path_runs.h"
#include "launcher/names/run_plan.h"
#include "launcher/names/select.h"
#include "launcher/names/stage.h"
#include "launcher/names/target_probe.h"
#include "launcher/names/tree_place.h"
#include "launcher/names/tree_select.h"
#include "launcher/run/failure.h"
#include "launcher/view/output.h"
#include "launcher/view/plain.h"
#include "launcher/view/report.h"
#include "launcher/view/tree_listing.h"

namespace mox::launch {

namespace {

// What a file of the output directory looked like before the run.
struct FileMark {
    bool present = false;
    ino_t ino = 0;
    struct timespec ctime {};
    int64_t size = 0;
};

FileMark mark_of(const std::string& path) {
    FileMark m;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        m.present = true;
        m.ino = st.st_ino;
        m.ctime = st.st_ctim;
        m.size = st.st_size;
    }
    return m;
}

// The marks of the files of a run that were there before it (a file not
// there has none), by the file's index in the run, rising.
using RunMarks = std::vector<std::pair<size_t, FileMark>>;

// The mark of file `i` of a run before it: none when it was not there.
FileMark mark_before(const RunMarks& marks, size_t i) {
    const auto it = std::lower_bound(
        marks.begin(), marks.end(), i,
        [](const std::pair<size_t, FileMark>& m, size_t at) { return m.first < at; });
    return it != marks.end() && it->first == i ? it->second : FileMark{};
}

// The entries of a run, where they stand: ExtractJob::entries at the
// indexes of `picked`, in run order (no copy of them is held).
struct RunEntries {
    const std::vector<ArchiveEntry>* all = nullptr;
    std::span<const size_t> picked;
    size_t size() const { return picked.size(); }
    const ArchiveEntry& operator[](size_t k) const { return (*all)[picked[k]]; }
};

bool touched(const FileMark& before, const FileMark& now) {
    if (!now.present) return false;
    if (!before.present) return true;
    return now.ino != before.ino || now.ctime.tv_sec != before.ctime.tv_sec ||
           now.ctime.tv_nsec != before.ctime.tv_nsec;
}

// What the run did with one selected entry.
struct EntryState {
    bool candidate = false;  // to be written: not encrypted, not skipped
    bool touched = false;    // its file was written in this run
    bool complete = false;   // ... whole, and nothing failed on it
    bool held = false;       // ... under its held name (else under its own)
    int64_t size = 0;        // its file's size after the run
    // What became of a file that is not whole: where its bytes are kept, or
    // that they are removed ("" when nothing was written).
    std::string fragment;
};

// True when the report holds a failed close of the file `name` (the first
// or the last failed call, as the report keeps them).
bool close_failed(const HostReport& report, const std::string& name) {
    for (const std::optional<ReportFailure>& f : {report.first_failure(), report.last_failure()}) {
        if (f && f->op == HOST_OP_CLOSE && !on_archive(*f) && f->name == name) return true;
    }
    return false;
}

// The held file of entry `e` in `dir` as it stands: its size, or -1 when it
// is not there.
int64_t held_size(const std::string& dir, const ArchiveEntry& e) {
    struct stat st;
    if (::lstat(held_path(dir, e.name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}

// True when the call that stopped the run would fail every file after it
// too: the folder takes no file (no permission, read-only) or the disk is
// full. Anything else (a directory or a link of the entry's name in the way,
// a body that is corrupt) concerns that entry alone.
bool fails_every_file(const ViewedRun& run) {
    if (run.disk_full_shown) return true;
    const std::optional<ReportFailure> cause =
        stopping_failure(run.first_failure, run.last_failure);
    if (!cause || on_archive(*cause)) return false;
    switch (cause->error) {
        case EACCES:
        case EPERM:
        case EROFS:
        case ENOSPC:
        case EDQUOT:
            return true;
        default:
            return false;
    }
}

// A worker that does not hold its files (one of the host contract alone)
// writes each under its own name in the stage it is given (docs/host.md),
// the files there before the run being placeholders: each file it wrote is
// judged as a held file is (judge_held), and one that is not whole is kept
// as a fragment beside its path, or removed when the run was cut off while
// it was written.
void settle_own_names(int fd, const std::string& cwd, const std::string& out_dir,
                      const ViewedRun& run, const std::vector<const ArchiveEntry*>& walk,
                      const std::vector<size_t>& index, int last, std::vector<EntryState>& states) {
    const int status = run.result.status;
    for (size_t k = 0; k < walk.size(); ++k) {
        EntryState& st = states[index[k]];
        const ArchiveEntry& e = *walk[k];
        if (!st.touched || st.held) continue;
        const std::string path = cwd + "/" + e.name;
        const bool is_last = static_cast<int>(k) == last;
        if (st.complete && is_last && status != 0) {
            st.complete = status == 255 && holds_entry(fd, e, path);
        }
        if (st.complete) continue;
        if (status != 0 && status != 255 && is_last) {
            ::unlink(path.c_str());
            say(shown_name(e.name),
                "not extracted: the run stopped while it was written (its file is removed)");
            st.touched = false;
        } else {
            st.fragment = keep_fragment_from(path, e.name, out_dir, st.size);
        }
    }
}

// One run's walk as settle_held_files settles it.
struct HeldWalk {
    std::vector<const ArchiveEntry*> walk;  // the files to be written, in walk order
    std::vector<size_t> index;              // of each walk entry in the run's entries
    std::vector<HeldEntry> held;            // each one's held file (judge_held)
    int last = -1;                          // the last file of the walk that was written
};

// The run's candidates (not encrypted, selected in its list) marked in
// `states`, in walk order, with each one's held file in `cwd` as it stands.
HeldWalk walk_of(int fd, const std::string& cwd, const RunResult& result, const RunEntries& entries,
                 std::vector<EntryState>& states) {
    HeldWalk w;
    for (size_t i = 0; i < entries.size(); ++i) {
        states[i].candidate =
            entries[i].encrypted == 0 && (result.archive_flags[i] & SEL_SELECTED) != 0;
        if (!states[i].candidate) continue;
        w.walk.push_back(&entries[i]);
        w.index.push_back(i);
    }
    w.held = judge_held(fd, cwd, w.walk, result.status);
    return w;
}

// Each file of the walk judged: written in this run, held or under its own
// name, its size, and whole (its length, and no failed close of it); the
// last one written noted in w.last. Where the folder takes no new name the
// file was written in place (docs/host.md): it is judged by its size, as
// the worker left it.
void judge_walk(const std::string& cwd, bool own_names, const ViewedRun& run, const RunMarks& marks,
                HeldWalk& w, std::vector<EntryState>& states) {
    std::set<std::string> unsafe;  // files whose close failed
    for (const ReportFailure& f : carried_failures(run)) {
        if (f.op == HOST_OP_CLOSE && !on_archive(f)) unsafe.insert(f.name);
    }
    for (size_t k = 0; k < w.walk.size(); ++k) {
        EntryState& st = states[w.index[k]];
        const ArchiveEntry& e = *w.walk[k];
        const HeldEntry& held = w.held[k];
        const FileMark now = held.held ? FileMark{} : mark_of(cwd + "/" + e.name);
        const bool in_place = !held.held && touched(mark_before(marks, w.index[k]), now);
        st.touched = held.held || in_place;
        st.held = held.held;
        st.size = held.held ? held.size : now.size;
        st.complete =
            (held.whole || (in_place && now.size == e.unpacked_size)) && unsafe.count(e.name) == 0;
        if (st.touched) w.last = static_cast<int>(k);
        if (in_place && !st.complete && !own_names) {
            st.fragment =
                "the file is kept, incomplete (written in place: the folder takes no new name)";
        }
    }
}

// Each held file of the walk settled: a whole one given its name (unless
// `leave_whole`; one that cannot take it is removed, said, and sets
// `failed`), the one the run was cut off while writing removed, any other
// kept as a fragment in `out_dir`.
void name_held_files(const std::string& cwd, const std::string& out_dir, bool sync,
                     bool leave_whole, const RunResult& result, const HeldWalk& w,
                     std::vector<EntryState>& states, bool& failed) {
    const bool cut_off = result.status != 0 && result.status != 255;
    for (size_t k = 0; k < w.walk.size(); ++k) {
        EntryState& st = states[w.index[k]];
        const std::string& name = w.walk[k]->name;
        if (!w.held[k].held) continue;
        if (st.complete) {
            if (leave_whole || place_held(cwd, name, cwd + "/" + name, sync)) continue;
            say(shown_name(name),
                std::string("not extracted: it cannot take its name: ") + std::strerror(errno));
            ::unlink(held_path(cwd, name).c_str());
            st.complete = false;
            st.touched = false;
            failed = true;
        } else if (cut_off && static_cast<int>(k) == w.last) {
            ::unlink(held_path(cwd, name).c_str());
            say(shown_name(name),
                "not extracted: the run stopped while it was written (its partial file is "
                "removed)");
            st.touched = false;
        } else {
            st.fragment = keep_fragment(cwd, name, out_dir, w.held[k].size);
        }
    }
}

// The index in the run's entries of the entry at which a failed walk
// stopped, or -1 (the walk was done, or stopped by an answer or a signal).
// The worker makes no file after one that failed: the walk stopped at the
// last file written when that is not whole, else at the entry after it.
int walk_stopped_at(const ViewedRun& run, const HeldWalk& w,
                    const std::vector<EntryState>& states) {
    if (run.result.status != 255 || run.answered_abort) return -1;
    if (w.last >= 0 && !states[w.index[static_cast<size_t>(w.last)]].complete) {
        return static_cast<int>(w.index[static_cast<size_t>(w.last)]);
    }
    const size_t next = static_cast<size_t>(w.last + 1);
    return next < w.walk.size() ? static_cast<int>(w.index[next]) : -1;
}

// After a run: what became of each entry of the run (`states`), each whole
// held file given its name in `cwd` (synced first with `sync`), each file
// that is not whole kept as a fragment in `out_dir`, or removed where the
// run was cut off while it was written. With `leave_whole` the whole files
// stay under their held names instead, for the caller to move straight to
// their places (a stage's files). With `own_names` the worker does not hold
// its files, and wrote them under their own names in the stage
// (settle_own_names). Returns the index in `entries` of
// the entry at which a failed walk stopped, or -1 (the walk was done, or
// stopped by an answer or a signal).
int settle_held_files(int fd, const std::string& cwd, const std::string& out_dir, bool sync,
                      bool leave_whole, bool own_names, const ViewedRun& run,
                      const RunEntries& entries, const RunMarks& marks,
                      std::vector<EntryState>& states, bool& failed) {
    HeldWalk w = walk_of(fd, cwd, run.result, entries, states);
    judge_walk(cwd, own_names, run, marks, w, states);
    if (own_names) {
        settle_own_names(fd, cwd, out_dir, run, w.walk, w.index, w.last, states);
    }
    name_held_files(cwd, out_dir, sync, leave_whole, run.result, w, states, failed);
    return walk_stopped_at(run, w, states);
}

// Why the walk stopped at entry `e` (its state `st`) when no abort answer
// and no failed call on another file says it: the call that stopped it
// (`cause`, when `cause_stops`), a full disk, or what its body is.
std::string stopped_entry_text(const ViewedRun& run, const std::optional<ReportFailure>& cause,
                               bool cause_stops, const std::string& arc, const ArchiveEntry& e,
                               const EntryState& st) {
    if (cause_stops) return call_failure_text(RunKind::extract, *cause, arc);
    if (run.disk_full_shown) return "not extracted: " + write_failure_text(0, "");
    if (st.touched && e.method == METHOD_SQUEEZED) {
        return "not extracted: its squeezed body is corrupt (" + std::to_string(st.size) + " of " +
               std::to_string(e.unpacked_size) + " bytes decoded)";
    }
    if (st.touched) {
        return "not extracted: its body is cut short (" + std::to_string(st.size) + " of " +
               std::to_string(e.unpacked_size) + " bytes)";
    }
    return "not extracted: the extract worker stopped at it";
}

// Says why the worker ended with 255, once: the abort answer, the failed
// call on a file, the removal marks of --move (every file is whole), or
// what stopped the walk at entry `stopped_at`; for a file that is not
// whole, where its bytes went. `arc` is the archive as shown.
void say_why_stopped(const ViewedRun& run, const std::string& arc, const RunEntries& entries,
                     const std::vector<EntryState>& states, int stopped_at) {
    const std::optional<ReportFailure> cause =
        stopping_failure(run.first_failure, run.last_failure);
    const bool cause_stops = cause && !ignored_by_worker(cause->op);
    std::string subject;
    std::string what;
    const ArchiveEntry* e = nullptr;
    if (stopped_at >= 0) e = &entries[static_cast<size_t>(stopped_at)];
    if (run.answered_abort) {
        subject = shown_name(run.abort_name.empty() && e ? e->name : run.abort_name);
        what = "not extracted: the file exists, and the answer was abort";
    } else if (cause_stops && !on_archive(*cause) && !cause->name.empty()) {
        subject = shown_name(cause->name);
        what = call_failure_text(RunKind::extract, *cause, arc);
    } else if (e == nullptr) {
        subject = arc;
        what = "the extracted entries are not all marked removed" +
               (cause_stops ? ": " + call_problem_text(*cause, arc) : std::string());
    } else {
        subject = shown_name(e->name);
        what = stopped_entry_text(run, cause, cause_stops, arc, *e,
                                  states[static_cast<size_t>(stopped_at)]);
    }
    // A file that is not whole never takes its name: where its bytes went.
    if (e != nullptr && !run.answered_abort &&
        !states[static_cast<size_t>(stopped_at)].fragment.empty() &&
        subject == shown_name(e->name)) {
        what += "; " + states[static_cast<size_t>(stopped_at)].fragment;
    }
    say(subject, what + worker_status_text(run.result.status));
}

// Says each file the worker finished that does not hold the entry's length
// (a body that decodes too long or too short), but the entry the walk
// stopped at when the worker ended with 255 (said by say_why_stopped).
// True when any was said.
bool say_wrong_lengths(int status, const RunEntries& entries, const std::vector<EntryState>& states,
                       int stopped_at) {
    bool said = false;
    for (size_t i = 0; i < entries.size(); ++i) {
        const EntryState& st = states[i];
        if (static_cast<int>(i) == stopped_at && status == 255) continue;
        if (!st.candidate || !st.touched || st.size == entries[i].unpacked_size) continue;
        say(shown_name(entries[i].name), "not extracted: the file holds " +
                                             std::to_string(st.size) + " bytes, the entry " +
                                             std::to_string(entries[i].unpacked_size) +
                                             (st.fragment.empty() ? "" : "; " + st.fragment));
        said = true;
    }
    return said;
}

// Says each failed call on a file that the worker carried on after (not
// those on its copy of the archive handle). True when any was said.
bool say_carried_failures(const ViewedRun& run) {
    bool said = false;
    for (const ReportFailure& f : carried_failures(run)) {
        if (on_archive(f)) continue;
        say(shown_name(f.name), ignored_failure_text(RunKind::extract, f));
        said = true;
    }
    return said;
}

// Says why the run stopped when the worker ended with 255, what is wrong
// with files written but not whole, and each failed call the worker carried
// on after. The walk goes in list order and stops at the entry that failed:
// the first entry to be written that is not whole. True when anything
// failed.
bool say_extract_failures(const ViewedRun& run, const std::string& archive,
                          const RunEntries& entries, const std::vector<EntryState>& states,
                          int stopped_at, bool stop_explained) {
    const int status = run.result.status;
    bool said = false;
    if (status == 255 && !stop_explained) {
        say_why_stopped(run, shown_path(archive), entries, states, stopped_at);
        said = true;
    }
    said = say_wrong_lengths(status, entries, states, stopped_at) || said;
    said = say_carried_failures(run) || said;
    return said;
}

// The partial files that interrupted extracts left in `dir` are removed,
// each one said.
void remove_stale_partials(const std::string& dir) {
    for (const PartialFile& f : partial_files(dir)) {
        if (!partial_is_stale(dir, f) || !remove_partial(dir, f)) continue;
        say(shown_path(dir == "." ? f.host_name : dir + "/" + f.host_name),
            "removed the partial file of " + shown_name(f.final_name) + " (" +
                std::to_string(f.size) + " bytes) that an interrupted extract left");
    }
}

// The run in work: its entries (of ExtractJob::entries, `picked`), what their
// files looked like before it, and which were said while it went on.
struct ExtractRun {
    std::span<const size_t> picked;
    RunEntries entries;
    RunMarks marks;
    std::vector<size_t> walk;  // index in `entries` of each file of the walk
    std::vector<bool> said;
};

// No file record (ExtractJob::file_index).
constexpr uint32_t NO_FILE = UINT32_MAX;

struct ExtractJob {
    explicit ExtractJob(const ExtractArgs& a) : args(a) {}
    ExtractJob(const ExtractJob&) = delete;
    ExtractJob& operator=(const ExtractJob&) = delete;
    ~ExtractJob() {
        if (stage_fd >= 0) ::close(stage_fd);
    }
    const ExtractArgs& args;
    // The archive's tree index, unless a map or --flat says where the files
    // go: each entry to its path, with its mode and time, its folders and
    // links made too (the files moved from the stage by the placer, the
    // folders made first and the links last).
    TreeView tree;
    bool indexed = false;
    // The index's file records (paths, modes, times), and each entry's of
    // them (NO_FILE: none). Its index entries are never extracted as files
    // but with --flat.
    TreeFiles files;
    std::vector<uint32_t> file_index;
    std::vector<const TreeRecord*> others;  // the folders and links chosen
    TreePlacer placer;
    int stage_fd = -1;
    bool make_dir = false;  // the directory is made once there is something for it
    bool staged = false;    // with a name map: through a stage folder
    // The worker holds its files for the launcher (MOX_HOLD_CLOSED); one
    // that does not is given a stage folder to write in.
    bool holds = true;
    std::map<std::string, std::string> map;
    std::vector<ArchiveEntry> entries;  // the live entries that lie below 2 GiB
    Selection sel;
    std::vector<bool> in_run;            // chosen, and not skipped before the runs
    std::map<size_t, int> looked_again;  // entries found changed by another mox, how often
    std::string worker;
    std::vector<std::vector<size_t>> runs;
    size_t next = 0;  // the run to start next
    PlaceStage stage;
    std::string cwd;              // the worker's directory: the stage, or the target
    std::vector<size_t> to_mark;  // --move: entries whose files are placed whole
    bool marked = true;           // ... and all of them are marked removed
    ReportStyle style;
    // What became of each entry, in archive order, and whether it was said
    // while its run went on.
    std::vector<int8_t> outcome_of;  // an ExtractOutcome::What, or NO_OUTCOME
    std::vector<bool> said_of;
    bool changed = false;  // a run marked entries removed
    ExtractRun run;
    bool side_tried = false;  // the runs side by side (-j) were tried

    // Where entry `i`'s file goes under the directory: its path in the map,
    // else its own name.
    std::string_view rel_of(size_t i) const {
        if (i < file_index.size() && file_index[i] != NO_FILE) {
            return files.path(files.files[file_index[i]]);
        }
        auto it = map.find(entries[i].name);
        return it == map.end() ? std::string_view(entries[i].name) : std::string_view(it->second);
    }
    std::string target_of(size_t i) const {
        std::string target = args.dir + "/";
        target.append(rel_of(i));
        return target;
    }
    // The path the report gives entry `i` beside its name: "" when it is
    // its name.
    std::string_view report_path(size_t i) const {
        const std::string_view rel = rel_of(i);
        return rel == entries[i].name ? std::string_view() : rel;
    }
};

// No outcome yet (ExtractJob::outcome_of).
constexpr int8_t NO_OUTCOME = -1;

ExtractJob& own_of(Job& job) {
    return *static_cast<ExtractJob*>(job.own);
}

// What the placer could not do, said: status 2 for what is unsafe, 1 for
// what this system cannot keep. True when it was done.
bool settle_placed(Job& job, const std::string& subject, const Placed& p) {
    if (p.kind == Placed::done) return true;
    say(subject, "not extracted: " + p.why);
    (p.kind == Placed::refused ? job.failed : job.partial) = true;
    return false;
}

// With a tree index: the entries, folders and links whose paths (or the
// folders they lie in, or their 8.3 names) the patterns choose; a path that
// is no sound relative path is never made.
void choose_by_paths(Job& job) {
    ExtractJob& x = own_of(job);
    std::vector<bool> used(x.args.patterns.size(), false);
    for (size_t i = 0; i < x.entries.size(); ++i) {
        x.sel.chosen.push_back(path_chosen(x.rel_of(i), x.entries[i].name, x.args.patterns, used));
    }
    for (const TreeRecord& r : x.tree.records) {
        if (r.kind != TreeKind::file && path_chosen(r.path, "", x.args.patterns, used)) {
            x.others.push_back(&r);
        }
    }
    for (size_t k = 0; k < x.args.patterns.size(); ++k) {
        if (!used[k]) x.sel.unmatched.push_back(x.args.patterns[k]);
    }
    for (size_t i = 0; i < x.entries.size(); ++i) {
        const TreeFiles::File* f = x.files.file_at(x.entries[i].offset);
        if (!x.sel.chosen[i] || f == nullptr) continue;
        const std::string path(x.files.path(*f));
        if (tree_path_problem(path).empty()) continue;
        say(shown_name(x.entries[i].name) + " (" + shown_path(path) + ")",
            "not extracted: its path " + tree_path_problem(path));
        x.sel.chosen[i] = false;
        job.failed = true;
    }
}

// An entry that another mox is replacing while this extract runs: its old
// entry is marked removed, its new one not yet whole.
constexpr const char* BEING_REPLACED =
    "not extracted: another mox is replacing it right now (mox extract again once it is done)";

// How often one entry is looked for again after another mox changed it.
constexpr int LOOKS_AGAIN = 3;

// The walk stopped at entry `i` (of ExtractJob::entries) before it made its
// file. When another mox changed the entry since the scan (its method byte
// is no longer the one read: removed, or being replaced), that is why: the
// archive is read again, and an entry of that name that now stands whole
// after it takes its place, for the next run (at most LOOKS_AGAIN times);
// else the entry is said as removed, or as being replaced. True when the
// stop is explained so; `again` then tells whether the entry runs again.
bool met_a_change(Job& job, size_t i, bool& again) {
    ExtractJob& x = own_of(job);
    ArchiveEntry& e = x.entries[i];
    uint8_t method = 0;
    again = false;
    if (::pread(job.arc.fd, &method, 1, static_cast<off_t>(e.method_pos())) != 1 ||
        method == e.method) {
        return false;
    }
    const ArchiveScan now = scan_archive(job.arc.fd);
    const ArchiveEntry* newer = nullptr;
    for (const ArchiveEntry& n : now.entries) {
        if (!n.removed() && n.name == e.name && n.offset > e.offset && n.end() <= ARCHIVE_POS_MAX) {
            newer = &n;
        }
    }
    job.partial = true;
    if (newer != nullptr && ++x.looked_again[i] <= LOOKS_AGAIN) {
        e = *newer;
        again = true;
        return true;
    }
    bool replacing = false;
    for (const ArchiveEntry& old :
         replace_record_gives_back(job.archive, job.arc.fd, now.entries)) {
        replacing = replacing || old.offset == e.offset;
    }
    say(shown_name(e.name), replacing ? BEING_REPLACED
                            : newer   ? "not extracted: another mox replaced it again and again "
                                        "while this extract ran"
                                      : "not extracted: another mox removed it while this "
                                        "extract ran");
    return true;
}

// While another mox writes (it holds the lock), the live entries after the
// tree index that no record names are its run's: it writes their records in
// a new index only after them, and until then their paths are not known
// (an entry it replaced has left the old index pointing at a removed one).
// They are said and left out, as the tail it is writing is, rather than put
// under their 8.3 names where the tree has no such file.
void leave_out_writers_run(Job& job) {
    ExtractJob& x = own_of(job);
    if (!job.arc.writer_active || !x.tree.sound) return;
    for (size_t i = 0; i < x.entries.size(); ++i) {
        if (!x.sel.chosen[i] || x.file_index[i] != NO_FILE || x.entries[i].offset < x.tree.offset) {
            continue;
        }
        say(shown_name(x.entries[i].name),
            "not extracted: another mox is adding it right now (mox extract again once it is "
            "done)");
        x.sel.chosen[i] = false;
        job.partial = true;
    }
}

// Entry `i` left out before the runs, said with `why`.
void leave_out(Job& job, size_t i, const std::string& subject, const std::string& why) {
    say(subject, "not extracted: " + why);
    own_of(job).sel.chosen[i] = false;
    job.failed = true;
}

// Names the host contract refuses (a control character, a path) would fail
// the worker's run at that entry; an entry of the archive's own name in the
// directory it lies in would be created over the archive, truncating it
// while it is read (the archive is known by device and inode, so a hard link
// to it counts too); the worker would write through a symbolic link of that
// name, to a file outside the directory. Such entries are left out. What
// stands at each path is looked at through `probe`.
void leave_out_unsafe(Job& job, TargetProbe& probe) {
    ExtractJob& x = own_of(job);
    // The worker reads the method byte again, and another mox has marked
    // these removed while it replaces them: they are said, not failed.
    for (size_t i = 0; i < x.entries.size(); ++i) {
        if (!x.sel.chosen[i] || job.arc.being_replaced.count(x.entries[i].offset) == 0) continue;
        say(shown_name(x.entries[i].name), BEING_REPLACED);
        x.sel.chosen[i] = false;
        job.partial = true;
    }
    for (size_t i = 0; i < x.entries.size(); ++i) {
        if (!x.sel.chosen[i]) continue;
        const std::string why = entry_name_problem(x.entries[i].raw_name);
        if (!why.empty()) leave_out(job, i, shown_name(x.entries[i].name), why);
    }
    struct stat arc_st;
    if (::fstat(job.arc.fd, &arc_st) == 0) {
        for (size_t i = 0; i < x.entries.size(); ++i) {
            struct stat st;
            if (!x.sel.chosen[i] || !probe.lstat(x.rel_of(i), st)) continue;
            if (st.st_dev != arc_st.st_dev || st.st_ino != arc_st.st_ino) continue;
            leave_out(job, i, shown_name(x.entries[i].name),
                      "it would be written over the archive");
        }
    }
    for (size_t i = 0; i < x.entries.size(); ++i) {
        struct stat lst;
        if (x.sel.chosen[i] && probe.lstat(x.rel_of(i), lst) && S_ISLNK(lst.st_mode)) {
            leave_out(job, i, shown_name(x.entries[i].name),
                      "a symbolic link of that name is in the way");
        }
    }
}

// A map's path is taken one folder at a time and never through a link;
// what stands in its way is said.
void leave_out_blocked_paths(Job& job, TargetProbe& probe) {
    ExtractJob& x = own_of(job);
    for (size_t i = 0; x.staged && !x.make_dir && i < x.entries.size(); ++i) {
        if (!x.sel.chosen[i]) continue;
        const char* why = nullptr;
        switch (probe.kind(x.rel_of(i))) {
            case TargetKind::blocked:
                why = "a folder on its way is a symbolic link or no folder";
                break;
            case TargetKind::directory:
                why = "a folder of that name is in the way";
                break;
            case TargetKind::other:
                why = "something that is no file has that name";
                break;
            default:
                break;
        }
        if (why == nullptr) continue;
        leave_out(job, i, shown_name(x.entries[i].name) + " (" + shown_path(x.rel_of(i)) + ")",
                  why);
    }
}

// The live entries below 2 GiB (but the tree index itself) taken out of the
// scan into x.entries, each with its file record of the index; each one
// beyond the limit said and the job failed. The entries are moved out of
// the scan where they stand (nothing looks at its entries again): no copy
// of them is held.
void take_live_entries(Job& job) {
    ExtractJob& x = own_of(job);
    std::vector<ArchiveEntry>& scanned = job.arc.scan.entries;
    size_t kept = 0;
    for (size_t k = 0; k < scanned.size(); ++k) {
        const ArchiveEntry& e = scanned[k];
        if (e.removed()) continue;
        if (x.indexed && is_tree_index_name(e.name)) continue;  // the index itself
        if (e.end() > ARCHIVE_POS_MAX) {
            say(shown_name(e.name), beyond_limit_text(e) + "; not extracted");
            job.failed = true;
            continue;
        }
        if (kept != k) scanned[kept] = std::move(scanned[k]);
        ++kept;
    }
    scanned.resize(kept);
    x.entries = std::move(scanned);
    scanned = {};
    x.file_index.reserve(x.entries.size());
    for (const ArchiveEntry& e : x.entries) {
        const TreeFiles::File* f = x.files.file_at(e.offset);
        x.file_index.push_back(f == nullptr ? NO_FILE
                                            : static_cast<uint32_t>(f - x.files.files.data()));
    }
}

// --exclude leaves out what it matches of the chosen entries, folders and
// links, unsaid.
void leave_out_excluded(ExtractJob& x) {
    if (x.args.excludes.empty()) return;
    std::vector<bool> used;
    for (size_t i = 0; i < x.entries.size(); ++i) {
        if (x.sel.chosen[i] && path_chosen(x.rel_of(i), x.entries[i].name, x.args.excludes, used)) {
            x.sel.chosen[i] = false;
        }
    }
    std::erase_if(x.others, [&](const TreeRecord* r) {
        return path_chosen(r->path, "", x.args.excludes, used);
    });
}

// The live entries below 2 GiB, the selection of the patterns, and the
// entries that cannot be written safely left out. The number chosen.
int choose_entries(Job& job) {
    ExtractJob& x = own_of(job);
    take_live_entries(job);
    if (x.tree.sound) {
        choose_by_paths(job);
    } else {
        std::vector<std::string> names;
        names.reserve(x.entries.size());
        for (const ArchiveEntry& e : x.entries) names.push_back(e.name);
        x.sel = select_names(names, x.args.patterns);
    }
    for (const std::string& p : x.sel.unmatched) say(shown_path(p), "no entry matches");
    leave_out_excluded(x);
    job.partial = job.partial || !x.sel.unmatched.empty();
    TargetProbe probe(x.args.dir);
    leave_out_writers_run(job);
    leave_out_unsafe(job, probe);
    leave_out_blocked_paths(job, probe);
    int chosen = static_cast<int>(x.others.size());
    for (size_t i = 0; i < x.entries.size(); ++i) chosen += x.sel.chosen[i] ? 1 : 0;
    return chosen;
}

// The directory made when it is not there yet, and the worker found. False,
// said, when either fails.
bool ready_to_run(ExtractJob& x) {
    if (x.make_dir) {
        std::error_code error;
        std::filesystem::create_directories(x.args.dir, error);
        if (error) {
            say(shown_path(x.args.dir), "cannot create the directory: " + error.message());
            return false;
        }
        if (output_choice().verbosity != Verbosity::quiet) {
            std::printf("created the directory %s\n", shown_path(x.args.dir).c_str());
        }
    }
    x.worker = worker_path("mox2");
    if (::access(x.worker.c_str(), X_OK) != 0) {
        say("cannot run the extract worker: " + worker_missing("mox2"));
        return false;
    }
    // A worker of the host contract alone writes each file under its final
    // name as it goes: in a stage, so that a file that does not come out
    // whole never stands in the place of the file of its name.
    x.holds = worker_holds_files(x.worker);
    x.staged = x.staged || !x.holds;
    return true;
}

// Whether a worker that does not hold its files writes them in place after
// all, the stage not made with `error`: a folder that takes no new name, in
// a flat extract. There it writes in place as this project's worker does.
bool writes_in_place(ExtractJob& x, int error) {
    if (x.holds || x.tree.sound || !x.args.map.empty()) return false;
    if (error != EACCES && error != EPERM) return false;
    x.staged = false;
    return true;
}

// The runs of the chosen entries, in archive order: a list's worth at most,
// each name once, and with the paths of a tree index each path once.
std::vector<std::vector<size_t>> extract_runs_of(const ExtractJob& x,
                                                 const std::vector<size_t>& chosen) {
    std::vector<std::vector<size_t>> runs =
        plan_extract_runs(x.entries, chosen, true, extract_run_limit(x.args.archive.size()));
    if (x.tree.sound) cut_at_repeated_paths(runs, [&x](size_t i) { return x.rel_of(i); });
    return runs;
}

// The worker's list holds at most 32,767 entries: the entries to write go to
// as many runs as they need, in archive order, under one lock, one view and
// one report. The worker's files are held under their partial names and
// given their names by the launcher once they are whole, so a run holds each
// name once. With a map the worker writes into a stage folder inside the
// directory, each file under its entry's name, and each file is then moved
// to its path. The removal marks of --move are the launcher's, once the
// files are in place and on disk.
bool plan_runs(Job& job) {
    ExtractJob& x = own_of(job);
    std::vector<size_t> to_run;
    for (size_t i = 0; i < x.entries.size(); ++i) {
        if (!x.in_run[i]) continue;
        to_run.push_back(i);
        if (x.entries[i].encrypted == 0) {
            job.total_bytes += static_cast<uint64_t>(std::max(x.entries[i].unpacked_size, 0));
        }
    }
    x.runs = extract_runs_of(x, to_run);
    if (x.staged) {
        std::string error;
        if (!x.stage.open(x.args.dir, error) && !writes_in_place(x, errno)) {
            say(shown_path(x.args.dir), error);
            return false;
        }
    }
    x.cwd = x.staged ? x.stage.dir() : x.args.dir;
    if (x.tree.sound) {
        std::string error;
        x.stage_fd = ::open(x.cwd.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (x.stage_fd < 0 || !x.placer.open(x.args.dir, error)) {
            say(shown_path(x.args.dir), error.empty() ? std::strerror(errno) : error);
            return false;
        }
        struct stat arc_st;
        if (::fstat(job.arc.fd, &arc_st) == 0) x.placer.avoid(arc_st.st_dev, arc_st.st_ino);
        x.placer.drop_set_id(::geteuid() == 0);
        const Existing existing = existing_answer(x.args.existing, x.args.batch);
        x.placer.replace_files(existing == Existing::replace || existing == Existing::replace_all);
        for (const TreeRecord* r : x.others) {
            settle_placed(
                job, shown_path(r->path),
                r->kind == TreeKind::folder ? x.placer.folder(*r) : x.placer.link_later(*r));
        }
        x.placer.links_given();
        // The placer holds what it needs of the folders and links: the
        // view's records go (the file records stay in `files`).
        x.others = std::vector<const TreeRecord*>();
        x.tree.records = std::vector<TreeRecord>();
    }
    x.style.files = output_choice().verbosity != Verbosity::quiet;
    x.outcome_of.assign(x.entries.size(), NO_OUTCOME);
    x.said_of.assign(x.entries.size(), false);
    return true;
}

// --to-stdout: the chosen entries' contents, in archive order, decoded in
// process onto standard output; no file is written and no worker runs.
int extract_to_stdout(Job& job) {
    ExtractJob& x = own_of(job);
    ContentTables tables;
    for (size_t i = 0; i < x.entries.size(); ++i) {
        if (!x.sel.chosen[i]) continue;
        const ArchiveEntry& e = x.entries[i];
        const std::string subject =
            shown_name(e.name) +
            (x.rel_of(i) == e.name ? std::string() : " (" + shown_path(x.rel_of(i)) + ")");
        if (e.encrypted != 0) {
            say(subject, "encrypted: not extracted");
            job.partial = true;
            continue;
        }
        int64_t size = 0;
        const std::string why =
            read_content(job.arc.fd, e, tables, [&](const uint8_t* d, size_t n) {
                size += static_cast<int64_t>(std::fwrite(d, 1, n, stdout));
            });
        if (!why.empty() || size != e.unpacked_size) {
            say(subject, "not extracted whole: " +
                             (why.empty() ? std::to_string(size) + " of " +
                                                std::to_string(e.unpacked_size) + " bytes"
                                          : why));
            job.failed = true;
        }
    }
    if (std::fflush(stdout) != 0) job.failed = true;
    if (report_stop(job.archive, job.arc, "; the entries before it were extracted") != EXIT_DONE) {
        job.failed = true;
    }
    return job.failed ? EXIT_FAILED : job.partial ? EXIT_PARTIAL : EXIT_DONE;
}

// The archive's tree index read (or taken from the open, when it found the
// entry by it), an unsound one said; x.indexed when it is sound. It gives
// the paths (x.tree, x.files, its file records held compactly, apart from
// the view) unless a map does.
void read_tree(Job& job) {
    ExtractJob& x = own_of(job);
    TreeFiles files;
    TreeView tree;
    if (job.arc.by_index) {
        tree = std::move(job.arc.tree);
        take_tree_files(tree, files);
    } else {
        tree = read_tree_view(job.arc.fd, job.arc.scan, files);
    }
    if (tree.present && !tree.sound) say_unsound_index(job.archive, tree);
    x.indexed = tree.sound;
    if (x.args.map.empty()) {
        x.tree = std::move(tree);
        x.files = std::move(files);
    }
}

// The entries the worker is given (x.in_run): the chosen ones, but with
// skip those whose names exist in the directory already, left out here so
// that the worker neither asks nor beeps; the report says each one.
void leave_out_existing(ExtractJob& x) {
    x.in_run = x.sel.chosen;
    if (existing_answer(x.args.existing, x.args.batch) != Existing::skip) return;
    TargetProbe probe(x.args.dir);
    for (size_t i = 0; i < x.entries.size(); ++i) {
        struct stat lst;
        if (x.in_run[i] && probe.lstat(x.rel_of(i), lst)) x.in_run[i] = false;
    }
}

int check_extract(Job& job) {
    ExtractJob& x = own_of(job);
    // A torn tail or damage is said once everything sound is extracted.
    if (job.arc.scan.live().empty() && report_stop(job.archive, job.arc) != EXIT_DONE) {
        return EXIT_FAILED;
    }
    remove_stale_partials(x.args.dir);
    if (!x.args.flat) read_tree(job);
    x.staged = x.staged || x.tree.sound;
    if (x.staged && !x.make_dir) {
        for (const std::string& stage : remove_stale_stages(x.args.dir)) {
            say(shown_path(x.args.dir + "/" + stage),
                "removed the stage folder that an interrupted extract left");
        }
    }
    if (choose_entries(job) == 0) {
        say(shown_path(job.archive), "nothing to extract");
        if (report_stop(job.archive, job.arc) != EXIT_DONE) job.failed = true;
        return job.failed ? EXIT_FAILED : EXIT_PARTIAL;
    }
    if (x.args.to_stdout) return extract_to_stdout(job);
    leave_out_existing(x);
    if (!ready_to_run(x) || !plan_runs(job)) return EXIT_FAILED;
    ::malloc_trim(0);
    return JOB_GO_ON;
}

int extract_side_by_side(Job& job);

// Room for a run of `n` entries in its lists, so that none grows past them.
// The selection list's item of entry `e`: selected, and marked encrypted
// where it is.
SelItem selection_item(const ArchiveEntry& e) {
    SelItem item;
    item.flags = static_cast<uint8_t>(SEL_SELECTED | (e.encrypted != 0 ? SEL_ENCRYPTED : 0));
    std::memcpy(item.name, e.raw_name, sizeof item.name);
    return item;
}

// The path that the entry of `picked` named `name` goes to; "" when none
// of them is so named.
std::string path_named(const ExtractJob& x, std::span<const size_t> picked,
                       const std::string& name) {
    for (size_t i : picked) {
        if (x.entries[i].name == name) return std::string(x.rel_of(i));
    }
    return std::string();
}

void reserve_run(size_t n, RunSpec& spec, RunWatch& watch, ExtractRun& r) {
    spec.archive_list.reserve(n);
    spec.offsets.reserve(n);
    watch.files.reserve(n);
    r.walk.reserve(n);
}

// The `k`th entry of the run (x.run) laid out in the worker's lists and
// watched where the worker makes its file; what stands at its path marked
// (RunMarks), or stood for by a placeholder in the stage so that the
// worker asks about it. False, said, when the placeholder cannot be made.
bool list_run_entry(ExtractJob& x, TargetProbe& probe, size_t k, RunSpec& spec, RunWatch& watch) {
    ExtractRun& r = x.run;
    const size_t i = r.picked[k];
    const ArchiveEntry& e = x.entries[i];
    // The worker passes over an encrypted entry without creating its file.
    if (e.encrypted == 0) {
        watch.files.push_back({e.name, static_cast<uint64_t>(std::max(e.unpacked_size, 0))});
        r.walk.push_back(k);
    }
    spec.archive_list.push_back(selection_item(e));
    spec.offsets.push_back(static_cast<int32_t>(e.method_pos()));
    struct stat lst;
    std::string error;
    const bool stood_for = x.staged && probe.lstat(x.rel_of(i), lst);
    if (stood_for && !x.stage.placeholder(e.name, error)) {
        say(shown_path(x.args.dir), error);
        return false;
    }
    // The stage holds nothing of the run's names but its placeholders.
    if (x.staged && !stood_for) return true;
    if (const FileMark m = mark_of(x.cwd + "/" + e.name); m.present) r.marks.emplace_back(k, m);
    return true;
}

// What the run's watch says while it goes. Each file the worker has gone
// past is said when it was written in this run with the entry's size and
// its close did not fail (the worker goes on after a failed close;
// settle_held_files does not place such a file); a staged file is said
// once it is in place instead. The question about a staged name names the
// file at its path.
void watch_extract_run(ExtractJob& x, RunWatch& watch) {
    watch.passed_at_end = true;
    watch.passed = [&x](size_t k, const HostReport& report) {
        ExtractRun& run = x.run;
        if (x.staged) return;
        const size_t i = run.walk[k];
        if (held_size(x.cwd, run.entries[i]) != run.entries[i].unpacked_size) return;
        if (close_failed(report, run.entries[i].name)) return;
        run.said[i] = true;
        plain_line(extracted_line(run.entries[i]));
    };
    if (x.staged) {
        watch.asked_path = [&x](const std::string& name) {
            return path_named(x, x.run.picked, name);
        };
    }
}

int next_extract_run(Job& job, RunSpec& spec, RunWatch& watch) {
    ExtractJob& x = own_of(job);
    if (!x.side_tried) {
        x.side_tried = true;
        if (int step = extract_side_by_side(job); step != JOB_GO_ON) return step;
    }
    if (x.next == x.runs.size()) return JOB_FINISH;
    const std::vector<size_t>& picked = x.runs[x.next++];
    ExtractRun& r = x.run;
    r = ExtractRun{};
    r.picked = picked;
    r.entries = {&x.entries, picked};
    spec.worker = x.worker;
    spec.hold_closed = x.holds;
    watch.kind = SLOT_KIND_CREATED;
    TargetProbe probe(x.args.dir);
    reserve_run(picked.size(), spec, watch, r);
    for (size_t k = 0; k < picked.size(); ++k) {
        if (!list_run_entry(x, probe, k, spec, watch)) return EXIT_FAILED;
    }
    spec.archive_name = job.archive;
    spec.archive_fd = job.arc.fd;
    spec.cwd = x.cwd;
    r.said.assign(r.entries.size(), false);
    watch_extract_run(x, watch);
    return JOB_GO_ON;
}

// What became of each entry of the run (settle_held_files, which gives the
// whole files their names): a file is extracted only when it was written in
// this run, is whole at the entry's size and no failed call concerns it.
void judge_run(ExtractJob& x, const std::vector<EntryState>& states) {
    const ExtractRun& r = x.run;
    const std::span<const size_t> picked = r.picked;
    for (size_t i = 0; i < r.entries.size(); ++i) {
        const EntryState& st = states[i];
        ExtractOutcome::What what = ExtractOutcome::not_reached;
        x.said_of[picked[i]] = r.said[i];
        if (r.entries[i].encrypted != 0) {
            what = ExtractOutcome::encrypted;
        } else if (!st.candidate) {
            what = ExtractOutcome::skipped;
        } else if (st.complete) {
            what = ExtractOutcome::written;
        } else if (st.touched) {
            what = ExtractOutcome::incomplete;
        }
        x.outcome_of[picked[i]] = static_cast<int8_t>(what);
    }
}

// Whether the file `name` in `dir` is on disk (synced); errno set when not.
bool synced_in(const std::string& dir, const std::string& name) {
    const int fd = ::open((dir + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = sync_file(fd);
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

// With --move, a whole file of entry `name` that could not be put on disk
// (`error`) keeps its entry: said, and the job failed.
void not_marked(Job& job, const std::string& name, int error) {
    ExtractJob& x = own_of(job);
    say(shown_name(name), "extracted, but not marked removed: cannot write it to disk: " +
                              std::string(std::strerror(error)));
    job.failed = true;
    x.marked = false;
}

// Entry `i` of the run, whole in the stage as `from`, moved to its path:
// by the placer to the path, mode and time of its file record in the index
// (`record` is filled with it), else by the stage to its path in the map.
// False, said, when it is not placed: its file is discarded, and the entry
// is not reached.
bool place_staged_file(Job& job, size_t i, const std::string& from, TreeRecord& record) {
    ExtractJob& x = own_of(job);
    const size_t entry = x.run.picked[i];
    const std::string& name = x.run.entries[i].name;
    std::string error;
    if (const TreeFiles::File* f = x.files.file_at(x.run.entries[i].offset)) {
        record.path.assign(x.files.path(*f));
        record.mode = f->mode;
        record.mtime_sec = f->mtime_sec;
        record.mtime_nsec = f->mtime_nsec;
        // The file's subject is made only for what is said of it.
        const Placed p = x.placer.file(x.stage_fd, from, record);
        if (p.kind != Placed::done &&
            !settle_placed(job, shown_name(name) + " (" + shown_path(record.path) + ")", p)) {
            x.stage.discard(from);
            x.outcome_of[entry] = ExtractOutcome::not_reached;
            return false;
        }
    } else if (const std::string rel(x.rel_of(entry)); !x.stage.place(from, rel, error)) {
        // A flat extract through a stage has no path beside the name.
        say(rel == name ? shown_name(name) : shown_name(name) + " (" + shown_path(rel) + ")",
            "not extracted: " + error);
        x.stage.discard(from);
        x.outcome_of[entry] = ExtractOutcome::not_reached;
        job.failed = true;
        return false;
    }
    return true;
}

// Entry `i` of the run placed: when it is written, said (but on the live
// view, with -q or --json) and, with --move, to lose its entry unless its
// file could not be put on disk (`sync_error`).
void placed_whole(Job& job, size_t i, int sync_error) {
    ExtractJob& x = own_of(job);
    const size_t entry = x.run.picked[i];
    if (x.outcome_of[entry] != ExtractOutcome::written) return;
    if (!job.view->live() && output_choice().verbosity != Verbosity::quiet && !x.args.json) {
        plain_line(extracted_line(x.run.entries[i], std::string(x.report_path(entry))));
        x.said_of[entry] = true;
    }
    if (x.args.move && sync_error == 0) {
        x.to_mark.push_back(entry);
    } else if (x.args.move) {
        not_marked(job, x.run.entries[i].name, sync_error);
    }
}

// The stage's whole files, still under their held names (or their own, from
// a worker that does not hold them), straight to their paths; a placeholder
// the worker left as it was goes. With --move each file is on disk before
// it goes: its entry is marked removed once the folders are too.
void place_staged(Job& job, const std::vector<EntryState>& states) {
    ExtractJob& x = own_of(job);
    const ExtractRun& r = x.run;
    const std::string prefix = held_name("");
    std::string held = prefix;
    TreeRecord record;  // the file record of each file placed
    for (size_t i = 0; i < r.entries.size(); ++i) {
        const std::string& name = r.entries[i].name;
        if (!states[i].complete) {
            x.stage.discard(name);
            continue;
        }
        if (states[i].held) x.stage.drop_placeholder(name);
        held.resize(prefix.size());
        held += name;
        const std::string& from = states[i].held ? held : name;
        int sync_error = 0;  // --move: the file could not be put on disk
        if (x.args.move && !synced_in(x.cwd, from)) sync_error = errno != 0 ? errno : EIO;
        if (place_staged_file(job, i, from, record)) placed_whole(job, i, sync_error);
    }
}

// The names of the run's whole files that wait in the stage under their held
// names (none without a stage), sorted.
std::vector<std::string_view> waiting_to_place(const ExtractJob& x,
                                               const std::vector<EntryState>& states) {
    std::vector<std::string_view> out;
    for (size_t i = 0; x.staged && i < states.size(); ++i) {
        if (states[i].complete) out.push_back(x.run.entries[i].name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Anything else the run left under a partial name of ours in x.cwd goes,
// each said (but the whole files of a stage, which go to their places from
// there).
void remove_left_partials(const ExtractJob& x, const std::vector<EntryState>& states) {
    const std::vector<std::string_view> waiting = waiting_to_place(x, states);
    for (const PartialFile& f : partial_files(x.cwd, ::getpid(), waiting)) {
        if (remove_partial(x.cwd, f)) {
            say(shown_name(f.final_name),
                "not extracted: the run stopped while it was written (its partial file is "
                "removed)");
        }
    }
}

// With --move and no stage, the run's whole files lose their entries once
// they are on disk (a held file is synced as it takes its name, one
// written in place here).
void mark_whole_files(Job& job, const std::vector<EntryState>& states) {
    ExtractJob& x = own_of(job);
    const ExtractRun& r = x.run;
    for (size_t i = 0; !x.staged && i < r.entries.size(); ++i) {
        if (!states[i].complete || !x.args.move) continue;
        if (!states[i].held && !synced_in(x.cwd, r.entries[i].name)) {
            not_marked(job, r.entries[i].name, errno);
            continue;
        }
        x.to_mark.push_back(r.picked[i]);
    }
}

// The walk failed at entry `stopped_at` of the run, on that entry alone
// (fails_every_file): the entries after it (from it, `again`) get a run of
// their own, next.
void run_rest_again(Job& job, const ViewedRun& run, int stopped_at, bool again) {
    ExtractJob& x = own_of(job);
    const ExtractRun& r = x.run;
    if (stopped_at < 0 || fails_every_file(run)) return;
    std::vector<size_t> rest(r.picked.begin() + stopped_at + (again ? 0 : 1), r.picked.end());
    if (rest.empty()) return;
    x.runs.insert(x.runs.begin() + static_cast<std::ptrdiff_t>(x.next), std::move(rest));
    job.view->go_on();
}

// The run of x.run settled: its files judged, named or placed, kept as
// fragments or removed, what failed said, --move's entries noted, and the
// entries after a failed one run again. JOB_FINISH when the run was
// interrupted, else JOB_GO_ON.
int settle_extract_run(Job& job, const ViewedRun& run) {
    ExtractJob& x = own_of(job);
    const ExtractRun& r = x.run;
    std::vector<EntryState> states(r.entries.size());
    const int stopped_at =
        settle_held_files(job.arc.fd, x.cwd, x.args.dir, x.args.move && !x.staged, x.staged,
                          x.staged && !x.holds, run, r.entries, r.marks, states, job.failed);
    remove_left_partials(x, states);
    judge_run(x, states);
    bool again = false;
    const bool changed = stopped_at >= 0 && !states[static_cast<size_t>(stopped_at)].touched &&
                         met_a_change(job, r.picked[static_cast<size_t>(stopped_at)], again);
    // A stop by the user or a signal is said once, by the report; what the
    // run made whole before it is kept.
    const bool stopped = run.interrupted || run.quit;
    if (!stopped &&
        say_extract_failures(run, job.archive, r.entries, states, stopped_at, changed)) {
        job.failed = true;
    }
    mark_whole_files(job, states);
    if (x.staged) place_staged(job, states);
    x.changed = x.changed || run.result.changed != 0;
    if (run.interrupted) return JOB_FINISH;
    run_rest_again(job, run, stopped_at, again);
    return JOB_GO_ON;
}

// Extract side by side (-j N): the entries cut into slices, each extracted by
// a worker of its own into a stage folder of its own (so that no two
// workers' partial names meet), through a descriptor of the archive of its
// own (the worker seeks on it), up to N workers at once. Then each slice is
// settled in archive order as a run of its own is: its whole files placed,
// each said, the rest kept as fragments. No question can be served there, so
// only entries whose paths are free go so, up to the first that is taken or
// that the tree index gives no path. The job's view shows them all
// (side_view.h). From the first slice that did not end cleanly (a status, a
// failed call) on, the entries run one worker at a time, as they would have
// anyway; what those slices wrote goes with their stages.
struct ExtractSlice {
    // Of ExtractJob::entries, in archive order: a part of one of its runs
    // (ExtractJob::runs, which stay as they are while the slices go).
    std::span<const size_t> picked;
    PlaceStage stage;
    int stage_fd = -1;
    int archive_fd = -1;
    std::unique_ptr<HostReport> report;
    ExtractSlice() = default;
    ExtractSlice(const ExtractSlice&) = delete;
    ExtractSlice& operator=(const ExtractSlice&) = delete;
    ~ExtractSlice() {
        if (stage_fd >= 0) ::close(stage_fd);
        if (archive_fd >= 0) ::close(archive_fd);
    }
};

// At most this many slices: each holds a stage, a descriptor of the archive
// and a report page until it is settled.
constexpr size_t SIDE_SLICES_MAX = 64;

// The first of `seq` (of ExtractJob::entries) whose path one before it
// takes; seq.size() when none does. The paths are looked up by their views
// (rel_of) in a table of positions, 4 bytes a slot.
size_t taken_again(const ExtractJob& x, const std::vector<size_t>& seq) {
    size_t slots = 16;
    while (slots < seq.size() * 2) slots <<= 1;
    constexpr uint32_t FREE = UINT32_MAX;
    std::vector<uint32_t> table(slots, FREE);
    const std::hash<std::string_view> hash;
    for (size_t k = 0; k < seq.size(); ++k) {
        const std::string_view path = x.rel_of(seq[k]);
        for (size_t h = hash(path) & (slots - 1);; h = (h + 1) & (slots - 1)) {
            if (table[h] == FREE) {
                table[h] = static_cast<uint32_t>(k);
                break;
            }
            if (x.rel_of(seq[table[h]]) == path) return k;
        }
    }
    return seq.size();
}

// The planned runs' entries that can go side by side, cut into slices of
// about a third of an Nth of their bytes (at least 1 MiB; a file counts 4
// KiB more for what its placing costs), so that workers that start together
// end near each other; a slice never spans two runs (each holds a name
// once). The slices end before the first entry whose path is taken or that
// has no path in the tree index.
std::vector<std::span<const size_t>> side_slices(const ExtractJob& x) {
    constexpr uint64_t PER_FILE = 4096;
    std::vector<size_t> side;  // the runs' entries, one run after another
    for (const std::vector<size_t>& run : x.runs) side.insert(side.end(), run.begin(), run.end());
    // A second entry of one path (an old entry a replace in progress keeps
    // live, and its new one) must come after the first, as one worker after
    // another gives it; the full target is made only to look at what stands
    // there.
    const size_t again = taken_again(x, side);
    size_t stop = 0;
    for (; stop < again; ++stop) {
        const size_t i = side[stop];
        struct stat lst;
        if (x.files.file_at(x.entries[i].offset) == nullptr ||
            (!x.make_dir && ::lstat(x.target_of(i).c_str(), &lst) == 0)) {
            break;
        }
    }
    uint64_t total = 0;
    for (size_t k = 0; k < stop; ++k) {
        total += static_cast<uint64_t>(std::max(x.entries[side[k]].unpacked_size, 0)) + PER_FILE;
    }
    const uint64_t pieces = std::min<uint64_t>(uint64_t{x.args.jobs} * 3, SIDE_SLICES_MAX);
    const uint64_t target = std::max(total / pieces + 1, uint64_t{1} << 20);
    // Each slice a part of one run, where the run holds it.
    std::vector<std::span<const size_t>> slices;
    size_t left = stop;  // of the runs' entries that go side by side
    for (const std::vector<size_t>& run : x.runs) {
        const size_t n = std::min(left, run.size());
        left -= n;
        size_t from = 0;
        uint64_t bytes = 0;
        for (size_t k = 0; k < n; ++k) {
            bytes += static_cast<uint64_t>(std::max(x.entries[run[k]].unpacked_size, 0)) + PER_FILE;
            if (bytes < target && k + 1 < n) continue;
            slices.emplace_back(run.data() + from, k + 1 - from);
            from = k + 1;
            bytes = 0;
        }
    }
    return slices;
}

// The slice's stage, its descriptor of the archive (the archive's file
// opened again, read-only, and known by device and inode) and its report.
// False when any cannot be had.
bool open_slice(const Job& job, const struct stat& arc_st, ExtractSlice& s) {
    ExtractJob& x = *static_cast<ExtractJob*>(job.own);
    std::string error;
    if (!s.stage.open(x.args.dir, error)) return false;
    s.stage_fd = ::open(s.stage.dir().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    s.archive_fd = ::open(job.archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (s.stage_fd < 0 || s.archive_fd < 0 || ::fstat(s.archive_fd, &st) != 0 ||
        st.st_dev != arc_st.st_dev || st.st_ino != arc_st.st_ino) {
        return false;
    }
    try {
        s.report = std::make_unique<HostReport>();
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// The worker run of a slice, its lists aside (slice_lists): the stage is
// fresh, so no file of the slice is there before the run.
RunSpec slice_spec(const Job& job, ExtractSlice& s) {
    const ExtractJob& x = *static_cast<const ExtractJob*>(job.own);
    RunSpec spec;
    spec.worker = x.worker;
    spec.hold_closed = x.holds;
    spec.archive_name = job.archive;
    spec.archive_fd = s.archive_fd;
    spec.cwd = s.stage.dir();
    spec.keep_image = false;
    spec.keep_screen = true;  // the screen tells what the worker was at
    spec.keys.push_back(SIDE_RUN_KEY);
    spec.on_tick = keep_a_key;
    spec.report = s.report.get();
    return spec;
}

// Slice `k` readied to start: its lists, as next_extract_run lays them out,
// and the files of its walk given to the view, made only now so that only
// the slices in work hold them.
void start_slice(const ExtractJob& x, SideView& view, size_t k, const ExtractSlice& s,
                 RunSpec& spec) {
    view.prepare(spec);
    std::vector<WatchedFile> watched;
    spec.archive_list.reserve(s.picked.size());
    spec.offsets.reserve(s.picked.size());
    for (size_t i : s.picked) {
        const ArchiveEntry& e = x.entries[i];
        if (e.encrypted == 0) {
            watched.push_back({e.name, static_cast<uint64_t>(std::max(e.unpacked_size, 0))});
        }
        spec.archive_list.push_back(selection_item(e));
        spec.offsets.push_back(static_cast<int32_t>(e.method_pos()));
    }
    // Its status line names each file by the path it goes to, as a run of
    // one worker through a stage does, not by the stage's.
    auto path_of = [&x, &s](const std::string& name) { return path_named(x, s.picked, name); };
    view.watch_run(k, {std::move(watched), SLOT_KIND_CREATED, s.report.get(), spec.cwd, path_of});
}

// The slice's run as settle_extract_run takes it, made once the worker
// ended: no file of it was in the fresh stage before.
ExtractRun slice_run(const ExtractJob& x, const ExtractSlice& s) {
    ExtractRun r;
    r.picked = s.picked;
    r.entries = {&x.entries, s.picked};
    for (size_t k = 0; k < s.picked.size(); ++k) {
        if (x.entries[s.picked[k]].encrypted == 0) r.walk.push_back(k);
    }
    r.said.assign(r.entries.size(), false);
    return r;
}

// A slice's run settled as a run of one worker at a time is
// (settle_extract_run), in the slice's stage.
int settle_slice(Job& job, ExtractSlice& s, const ViewedRun& run) {
    ExtractJob& x = own_of(job);
    x.stage.swap(s.stage);
    std::swap(x.stage_fd, s.stage_fd);
    const std::string cwd = x.cwd;
    x.cwd = x.stage.dir();
    x.run = slice_run(x, s);
    const int step = settle_extract_run(job, run);
    x.run = ExtractRun{};
    ::malloc_trim(0);
    x.cwd = cwd;
    std::swap(x.stage_fd, s.stage_fd);
    x.stage.swap(s.stage);
    return step;
}

// The slices of one side-by-side extract while their workers go: what each
// is, how it ended, and how far they are settled in archive order.
struct SideRun {
    std::vector<std::unique_ptr<ExtractSlice>> slices;
    std::vector<RunSpec> specs;
    std::vector<std::optional<RunResult>> ended;
    size_t next = 0;    // the slice to settle next
    size_t done = 0;    // entries of the slices settled
    bool over = false;  // no more slices are settled
    int step = JOB_GO_ON;
    int stop = 0;  // the signal that stopped the extract
};

// Every slice of `pieces` opened with its run (open_slice, slice_spec).
// False when one cannot be: then the entries go one worker at a time.
bool open_slices(const Job& job, const std::vector<std::span<const size_t>>& pieces,
                 SideRun& side) {
    struct stat arc_st;
    if (::fstat(job.arc.fd, &arc_st) != 0) return false;
    for (const std::span<const size_t> picked : pieces) {
        auto s = std::make_unique<ExtractSlice>();
        s->picked = picked;
        if (!open_slice(job, arc_st, *s)) return false;
        side.specs.push_back(slice_spec(job, *s));
        side.slices.push_back(std::move(s));
    }
    side.ended.resize(side.slices.size());
    return true;
}

// Every file of the slice's walk written (an outcome other than not
// reached).
bool slice_whole(const ExtractJob& x, const ExtractSlice& s) {
    bool whole = true;
    for (size_t i : s.picked) {
        whole = whole && x.outcome_of[i] != NO_OUTCOME &&
                x.outcome_of[i] != ExtractOutcome::not_reached;
    }
    return whole;
}

// Each slice is settled once it and every slice before it have ended,
// while the later ones go on; the signals are held meanwhile, and one that
// came (taken from the pending ones with `take`) stops the extract at the
// next slice (it then goes on to the workers still running), as it would
// between runs. Esc on the live view stops every worker at its next entry:
// the first slice it cut short is settled as a run stopped so is, and none
// after it. A slice not started (a signal or Esc came first) or not ended
// clean sets side.over: from it on, one worker at a time.
void settle_ready(Job& job, SideView& view, SideRun& side, bool take) {
    ExtractJob& x = own_of(job);
    const SignalsHeld held;
    for (; !side.over && side.next < side.slices.size() && side.ended[side.next]; ++side.next) {
        ExtractSlice& s = *side.slices[side.next];
        RunResult& result = *side.ended[side.next];
        const bool clean = result.status == 0 && s.report->attached() && s.report->failures() == 0;
        // A worker the view ended (SIGQUIT) counts as stopped by that
        // signal.
        if (result.signal == 0 && !clean) result.signal = view.signal();
        if (result.pid == 0 || (result.signal == 0 && !clean)) {
            side.over = true;
            break;
        }
        const ViewedRun run = viewed_side_run(std::move(result), *s.report, job.what);
        side.step = settle_slice(job, s, run);
        ++job.runs;
        job.last = run;
        side.done += s.picked.size();
        side.stop = signal_waiting(take);
        side.over =
            side.step != JOB_GO_ON || side.stop != 0 || (view.escaped() && !slice_whole(x, s));
    }
}

// The slices' workers run, up to -j at once, each slice settled as soon as
// it can be (settle_ready), the rest once all have ended. A failure to run
// them leaves what was settled; the rest goes one worker at a time.
void run_slices(Job& job, SideView& view, SideRun& side) {
    ExtractJob& x = own_of(job);
    RunHooks hooks;
    hooks.before_start = [&](size_t k, RunSpec& spec) {
        start_slice(x, view, k, *side.slices[k], spec);
        return true;
    };
    hooks.on_end = [&](size_t k, const RunResult& result) {
        view.run_ended(k, result);  // before its report is read again
        side.ended[k] = result;
        settle_ready(job, view, side, false);
        return !side.over;
    };
    hooks.on_tick = view.hooks().on_tick;
    std::vector<RunResult> results;
    try {
        results = run_workers(side.specs, x.args.jobs, hooks);
    } catch (const std::exception& ex) {
        say("cannot run the extract workers side by side: " + std::string(ex.what()) +
            "; one at a time");
        side.over = true;
    }
    for (size_t k = 0; k < results.size(); ++k) {
        if (side.ended[k]) continue;
        side.ended[k] = std::move(results[k]);
        view.run_ended(k, *side.ended[k]);
    }
    settle_ready(job, view, side, true);
    view.ended(side.next);
}

// The runs left to one worker at a time: the planned runs' entries after
// the first `done` (those of the slices settled), cut into runs again.
void rest_one_at_a_time(ExtractJob& x, size_t done) {
    std::vector<size_t> rest;
    size_t seen = 0;
    for (const std::vector<size_t>& run : x.runs) {
        for (size_t i : run) {
            if (seen++ >= done) rest.push_back(i);
        }
    }
    x.runs = extract_runs_of(x, rest);
    x.next = 0;
}

// How the job goes on once the slices are settled: a settling that ended
// it (said as the run ended), Esc (the slices after the one it stopped are
// not reached) or a signal finish it; else the entries after the slices
// settled go on one worker at a time.
int after_slices(Job& job, const SideView& view, SideRun& side) {
    if (side.step != JOB_GO_ON) return side.step;
    if (side_stop_step(job, view, side.stop) == JOB_FINISH) return JOB_FINISH;
    rest_one_at_a_time(own_of(job), side.done);
    return JOB_GO_ON;
}

int extract_side_by_side(Job& job) {
    ExtractJob& x = own_of(job);
    // Side by side, a run is judged by its report: a worker that publishes
    // none runs one at a time.
    if (x.args.jobs < 2 || !x.tree.sound || !worker_reports(x.worker)) return JOB_GO_ON;
    const std::vector<std::span<const size_t>> pieces = side_slices(x);
    SideRun side;
    if (pieces.size() < 2 || !open_slices(job, pieces, side)) return JOB_GO_ON;
    SideView view(*job.view, side.slices.size());
    if (output_choice().verbosity == Verbosity::verbose) {
        plain_line("extracting in " + std::to_string(side.specs.size()) + " slices, up to " +
                   std::to_string(x.args.jobs) + " workers at once");
    }
    run_slices(job, view, side);
    return after_slices(job, view, side);
}

// The placed files on disk, then the removal marks of --move for them.
void mark_placed(Job& job) {
    ExtractJob& x = own_of(job);
    std::string error;
    if (x.tree.sound) {
        for (const PlacedPath& p : x.placer.finish()) {
            settle_placed(job, shown_path(p.path), p.outcome);
        }
        if (!x.placer.sync(error)) {
            say(shown_path(x.args.dir), error);
            job.failed = true;
            x.marked = false;
            x.to_mark.clear();
        }
    }
    if (x.staged && !x.stage.sync(error)) {
        say(shown_path(x.args.dir), error);
        job.failed = true;
        x.marked = false;
        x.to_mark.clear();  // what is not on disk stays in the archive
    }
    if (!x.staged && x.args.move && !x.to_mark.empty() && !sync_directory(x.args.dir)) {
        say(shown_path(x.args.dir),
            std::string("cannot write the folder to disk: ") + std::strerror(errno));
        job.failed = true;
        x.marked = false;
        x.to_mark.clear();
    }
    for (size_t i : x.to_mark) {
        if (!x.args.move) break;
        if (!mark_removed(job.arc.fd, x.entries[i])) {
            say(shown_name(x.entries[i].name), "extracted, but not marked removed: cannot write " +
                                                   shown_path(job.archive) + ": " +
                                                   std::strerror(errno));
            job.failed = true;
            x.marked = false;
            break;
        }
        x.changed = true;
    }
}

// Entries of runs that did not start (an earlier run failed or was stopped)
// are not reached; entries passed over before the runs are skipped (their
// files exist).
std::vector<ExtractOutcome> outcomes_of(ExtractJob& x) {
    std::vector<ExtractOutcome> outcomes;
    outcomes.reserve(
        static_cast<size_t>(std::count(x.sel.chosen.begin(), x.sel.chosen.end(), true)));
    for (size_t i = 0; i < x.entries.size(); ++i) {
        if (!x.sel.chosen[i]) continue;
        if (x.said_of[i]) x.style.said.insert(static_cast<int64_t>(outcomes.size()));
        ExtractOutcome o;
        o.entry = &x.entries[i];
        o.path = x.report_path(i);
        if (i < x.outcome_of.size() && x.outcome_of[i] != NO_OUTCOME) {
            o.what = static_cast<ExtractOutcome::What>(x.outcome_of[i]);
        } else {
            o.what = x.entries[i].encrypted != 0 ? ExtractOutcome::encrypted
                     : x.in_run[i]               ? ExtractOutcome::not_reached
                                                 : ExtractOutcome::skipped;
        }
        outcomes.push_back(o);
    }
    return outcomes;
}

int finish_extract(Job& job) {
    ExtractJob& x = own_of(job);
    const ExtractArgs& args = x.args;
    x.runs = std::vector<std::vector<size_t>>();  // done: their room goes to the report
    mark_placed(job);
    const std::vector<ExtractOutcome> outcomes = outcomes_of(x);
    // The removal marks of --move are on disk before they are reported.
    if (args.move && x.changed && !sync_file(job.arc.fd)) {
        say(shown_path(args.archive),
            std::string("cannot write it to disk: ") + std::strerror(errno));
        job.failed = true;
    }
    const bool moved = args.move && x.marked;
    if (count_not_extracted(outcomes) > 0) job.partial = true;
    x.style.stopped = stop_line(job.last);
    if (job.last.quit) x.style.quit_at = job.last.abort_name;
    if (!args.json) print_extract_report(stdout, outcomes, moved, x.style);
    // Everything sound is extracted; then one line on where the archive stops.
    if (report_stop(args.archive, job.arc, "; the entries before it were extracted") != EXIT_DONE) {
        job.failed = true;
    }
    // A run that ended with 255 is said as failed (job.failed), or it met an
    // entry that another mox changed, which is said as passed over.
    ViewedRun last = job.last;
    if (last.result.status == 255) last.result.status = 0;
    const int status = run_status(last, job.failed, job.partial);
    if (args.json) {
        RunEnd end;
        if (job.runs > 0) end.worker_status = job.last.result.status;  // a worker ran
        end.status = status;
        end.problems = said_lines();
        end.stopped = stop_name(job.last);
        print_extract_json(stdout, args.archive, outcomes, moved, end);
    }
    return status;
}

}  // namespace

int cmd_extract(const ExtractArgs& args) {
    static const JobSteps steps{check_extract, next_extract_run, settle_extract_run,
                                finish_extract};
    Job job;
    ExtractJob own(args);  // after job: its stage goes before the archive is closed
    // A directory that is not there yet is made, with its parents, once
    // there is something to extract into it.
    struct stat dst;
    own.make_dir = ::stat(args.dir.c_str(), &dst) != 0 && errno == ENOENT;
    if (!own.make_dir && !is_directory(args.dir)) {
        say(shown_path(args.dir), "not a directory");
        return EXIT_FAILED;
    }
    // With a name map each file goes to its path under the directory; a map
    // that would lead out of it is refused whole, before anything is done.
    if (!args.map.empty() && !load_map_for(args.map, own.map, "extracted", args.dir))
        return EXIT_FAILED;
    own.staged = !args.map.empty();
    job.archive = args.archive;
    job.what = "extract";
    job.access = args.move ? Access::write : Access::read;
    job.no_wait = args.no_wait;
    job.existing = args.existing;
    job.batch = args.batch;
    job.own = &own;
    // Paths alone, each file to its path in the index: the index may choose them.
    if (!args.patterns.empty() && !args.flat && args.map.empty() && !args.move) {
        job.paths = &args.patterns;
    }
    return run_job(steps, job);
}

}  // namespace mox::launch

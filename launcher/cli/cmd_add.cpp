// mox add: the working directory's files are listed and selected here, the
// add worker appends them, and the archive's end is put right afterwards.
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "launcher/archive/durable.h"
#include "launcher/archive/replace_record.h"
#include "launcher/archive/segment.h"
#include "launcher/cli/add_room.h"
#include "launcher/cli/commands.h"
#include "launcher/cli/job.h"
#include "launcher/cli/session.h"
#include "launcher/cli/side_runs.h"
#include "launcher/cli/side_view.h"
#include "launcher/cli/status.h"
#include "launcher/cli/stops.h"
#include "launcher/cli/worker_missing.h"
#include "launcher/names/add_runs.h"
#include "launcher/names/deep_paths.h"
#include "launcher/names/name_map.h"
#include "launcher/names/run_plan.h"
#include "launcher/names/select.h"
#include "launcher/names/stage.h"
#include "launcher/names/tree_records.h"
#include "launcher/names/walk.h"
#include "launcher/run/failure.h"
#include "launcher/run/image.h"
#include "launcher/view/output.h"
#include "launcher/view/plain.h"
#include "launcher/view/report.h"
#include "launcher/view/status_path.h"
#include "platform/layout.h"
#include "platform/platform.h"

namespace mox::launch {

namespace {

// The entry at `offset` of the archive as its marker, method and header
// stand now; false when there is none (no marker there, or cut short).
bool entry_at(int fd, int64_t offset, ArchiveEntry& e) {
    uint8_t head[2 + HEADER_SIZE];
    if (::pread(fd, head, sizeof head, static_cast<off_t>(offset)) !=
            static_cast<ssize_t>(sizeof head) ||
        head[0] != ENTRY_MARKER) {
        return false;
    }
    e.offset = offset;
    e.method = head[1];
    decode_header(head + 2, e);
    return true;
}

// The entry at `offset` of a scan (whose entries are in file order), or null.
const ArchiveEntry* entry_at_offset(const ArchiveScan& scan, int64_t offset) {
    // Of two at one offset, the later.
    auto it = std::upper_bound(scan.entries.begin(), scan.entries.end(), offset,
                               [](int64_t o, const ArchiveEntry& e) { return o < e.offset; });
    return it == scan.entries.begin() || (it - 1)->offset != offset ? nullptr : &*(it - 1);
}

// The last component of a DOS path as the host report names a file
// ("C:\\WORK\\A.TXT" gives "A.TXT").
std::string dos_base(const std::string& name) {
    size_t slash = name.find_last_of('\\');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Says why the run stopped when the worker ended with 255 (the entry in work
// is the one under the highlight, which the add worker leaves on it), and
// each failed call the worker carried on after. `size_of` gives a file's
// length as listed by its name (-1: none of the run). True when anything
// failed.
bool say_add_failures(const ViewedRun& run, const std::string& archive, uint8_t highlight,
                      const std::function<int64_t(const std::string&)>& size_of) {
    const std::string arc = shown_path(archive);
    const int status = run.result.status;
    const std::optional<ReportFailure> cause =
        stopping_failure(run.first_failure, run.last_failure);
    bool said = false;
    if (status == 255) {
        std::string in_work = run.result.image.empty()
                                  ? std::string()
                                  : highlighted_name(run.result.image.data(), highlight);
        if (in_work.empty() && cause && !cause->name.empty()) in_work = dos_base(cause->name);
        std::string what;
        if (run.answered_abort) {
            in_work = run.abort_name.empty() ? in_work : run.abort_name;
            what = "not added: it is in the archive already, and the answer was abort";
        } else if (cause && !ignored_by_worker(cause->op)) {
            what = call_failure_text(RunKind::add, *cause, arc);
        } else if (run.disk_full_shown) {
            what = "not added: " + write_failure_text(0, arc);
        } else if (!in_work.empty()) {
            what = "not added: the add worker stopped at it";
            const int64_t size = size_of(in_work);
            for (const ReportSlot& slot : run.slots) {
                if (slot.kind != SLOT_KIND_READ || slot.name != in_work || size < 0) continue;
                if (slot.read < static_cast<uint64_t>(size)) {
                    what = "not added: it became shorter while it was read (" +
                           std::to_string(slot.read) + " of " + std::to_string(size) + " bytes)";
                }
            }
        }
        if (in_work.empty()) {
            say(arc, "the add worker stopped before its first file" + worker_status_text(status));
        } else {
            say(shown_name(in_work), what + worker_status_text(status));
        }
        said = true;
    }
    // Failed calls the worker carried on after, each once (a file of --move
    // that stayed is said with the report).
    for (const ReportFailure& f : carried_failures(run)) {
        if (f.op == HOST_OP_REMOVE || f.op == HOST_OP_COMMIT) continue;
        const std::string subject = f.name.empty() ? arc : shown_name(dos_base(f.name));
        say(subject, ignored_failure_text(RunKind::add, f));
        said = true;
    }
    return said;
}

// The archive after the run, put right: the tail of an entry the worker
// stopped inside cut back, old entries whose replacement did not come to be
// given back, the end mark in place. `before` holds the entries as they
// stood before the run (with the methods they had then), also those that an
// earlier run of the command wrote: a replacement is a live entry of the
// name behind the old one. `start` is where the command's entries begin
// (damage before it is not the run's); `expected` about the number of
// entries it holds now. `failed` is set when that fails.
ArchiveScan put_right(const std::string& path, int fd, int64_t start,
                      const std::function<std::vector<ArchiveEntry>(const ArchiveScan&)>& before_of,
                      size_t expected, bool& failed) {
    const std::string arc = shown_path(path);
    ArchiveScan after = scan_archive(fd, expected);
    if (!after.intact()) {
        if (after.stop < start) {
            // Not this run's doing: left for repair to judge.
            say(damage_text(path, after));
            failed = true;
            return after;
        }
        if (repair_tail(fd, after)) {
            say(arc, "the run stopped inside an entry at offset " + std::to_string(after.stop) +
                         (after.stop_name.empty() ? "" : " (" + shown_name(after.stop_name) + ")") +
                         "; the archive now ends after the last complete entry");
        } else {
            say(arc, std::string("cannot repair the archive's end: ") + std::strerror(errno));
            failed = true;
        }
        after = scan_archive(fd);
    } else if (after.how == ArchiveStop::end_of_file) {
        if (!write_end_mark(fd, after.stop)) {
            say(arc, std::string("cannot write the end mark: ") + std::strerror(errno));
            failed = true;
        }
    }
    // The worker marks the old entry of a name removed before it writes the
    // new one: when the new one did not come to be, the old one stays (of a
    // name replaced twice, the newer; replace_record.h).
    bool restored = false;
    for (const ArchiveEntry& old : entries_to_give_back(after, before_of(after))) {
        if (restore_method(fd, old)) {
            say(shown_name(old.name), "the old entry is kept, since its replacement was not added");
            restored = true;
        } else {
            say(shown_name(old.name),
                std::string("the old entry stays removed: ") + std::strerror(errno));
            failed = true;
        }
    }
    if (restored) return scan_archive(fd);
    return after;
}

// What a tree cannot keep, each said once: the owners of the files (mox
// keeps none), and times before 1980, which an entry's DOS date cannot
// hold (the index keeps them). Sets `partial` when there is any.
void tree_notes(const WalkResult& walked, bool& partial) {
    const uid_t me = ::geteuid();
    size_t others = walked.files_owned_by_others, early = 0;
    constexpr int64_t DOS_EPOCH = 315532800;  // 1980-01-01 00:00:00 UTC
    for (const WalkedFile& f : walked.files) early += f.mtime < DOS_EPOCH ? 1 : 0;
    for (const WalkedOther& o : walked.others) others += o.uid != me ? 1 : 0;
    if (others > 0) {
        say(std::to_string(others) + (others == 1 ? " file" : " files"),
            "owned by another user: the archive keeps no owner");
        partial = true;
    }
    if (early > 0) {
        say(std::to_string(early) + (early == 1 ? " file" : " files"),
            "dated before 1980: the entry's DOS date says 1980-01-01, the tree index keeps the "
            "true time");
        partial = true;
    }
}

// --update: a file whose archived copy is as new as it (by the index's
// time to the nanosecond, else by the entry's DOS date and time) is passed
// over, unsaid.
template <typename Planned>
void keep_newer(Planned& x) {
    std::map<std::string, const TreeRecord*> by_path;
    for (const auto& [offset, i] : x.old_tree.file_of) {
        by_path[x.old_tree.records[i].path] = &x.old_tree.records[i];
    }
    std::map<std::string, const ArchiveEntry*> by_name;
    for (const ArchiveEntry& e : x.before) by_name[e.name] = &e;
    for (PlannedFile& p : x.plan) {
        if (p.archive_name.empty()) continue;
        bool newer = true;
        auto r = by_path.find(map_path_of(p.file.path()));
        if (r != by_path.end()) {
            newer =
                p.file.mtime > r->second->mtime_sec ||
                (p.file.mtime == r->second->mtime_sec && p.file.mtime_nsec > r->second->mtime_nsec);
        } else if (auto e = by_name.find(p.archive_name); e != by_name.end()) {
            uint16_t date = 0, time = 0;
            dos_pack_time(p.file.mtime, &date, &time);
            newer = (static_cast<uint32_t>(date) << 16 | time) >
                    (static_cast<uint32_t>(e->second->date) << 16 | e->second->time);
        }
        if (!newer) p.archive_name.clear();
    }
}

// A file may not take the name of the tree index.
void refuse_index_name(std::vector<PlannedFile>& plan) {
    for (PlannedFile& p : plan) {
        if (!is_tree_index_name(p.archive_name)) continue;
        p.archive_name.clear();
        p.refusal = "not added: its name is the archive's tree index";
    }
}

// The pages of the heap that its freed blocks hold go back to the system
// (glibc only): a tree add's steps each free many small blocks (the walk's,
// the names'), which would otherwise stay resident to the end.
void give_back_free_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// add_once's result when another mox created the archive between the check
// and the create: the command starts again, on the archive it made.
constexpr int ADD_RETRY = -3;

// How often the command starts again because the archive came to be between
// the check and the create: another mox wins that race once, not forever.
constexpr int ADD_RETRIES = 8;

// The create of a new archive never follows a symbolic link (O_EXCL): a link
// of the archive's name that leads to no file (dangling, or a loop) is in
// the way, and is said, where any other name that exists is an archive that
// another mox made meanwhile. "" when no such link is there.
std::string link_in_the_way(const std::string& path) {
    struct stat lst, st;
    if (::lstat(path.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return "";
    if (::stat(path.c_str(), &st) == 0) return "";
    return std::string("a symbolic link that leads to no file (") + std::strerror(errno) +
           "): a new archive is not created through it";
}

// An archive this command created: removed again when the command ends
// before any entry went into it (the worker could not be started, or failed
// at its first file), so that a failed add leaves no empty archive behind.
// It is removed only while it is still the file made, holding at most an end
// mark.
class CreatedArchive {
   public:
    CreatedArchive() = default;
    CreatedArchive(const CreatedArchive&) = delete;
    CreatedArchive& operator=(const CreatedArchive&) = delete;
    ~CreatedArchive() {
        if (path_.empty()) return;
        struct stat made, now;
        if (::fstat(fd_, &made) != 0 || ::lstat(path_.c_str(), &now) != 0) return;
        if (made.st_dev != now.st_dev || made.st_ino != now.st_ino) return;
        if (now.st_size > static_cast<off_t>(END_MARK_SIZE)) return;
        ::unlink(path_.c_str());
    }
    void made(const std::string& path, int fd) {
        path_ = path;
        fd_ = fd;
    }
    // An entry went in: the archive stays.
    void keep() { path_.clear(); }

   private:
    std::string path_;
    int fd_ = -1;
};

// The run in work: its files, the links it sees them through, and what the
// view says of it as it goes.
struct AddRunState {
    AddRun files;
    LinkStage links;
    std::string real_dir;            // the directory of the run's (first) files
    std::string cwd;                 // the worker's: real_dir, or the links
    std::vector<std::string> names;  // the archive names of files.files, in turn
    std::vector<uint32_t> by_name;   // positions in `names`, by name
    uint8_t highlight = 0;
    std::vector<std::string> walk;  // the names of the walk, in order
    int64_t said_to = 0;            // the entries before it are said
    // The run's last file when it fits only if it squeezes well (add_room.h),
    // and the room left where its entry begins.
    std::string trial;
    int64_t trial_room = 0;

    // The index in to_add of the run's file of archive name `name` (of two,
    // the later), or SIZE_MAX.
    size_t file_index(const std::string& name) const {
        auto it =
            std::upper_bound(by_name.begin(), by_name.end(), name,
                             [this](const std::string& n, uint32_t k) { return n < names[k]; });
        if (it == by_name.begin() || names[*(it - 1)] != name) return SIZE_MAX;
        return files.files[*(it - 1)];
    }
    // Sorts the positions of `names` for file_index.
    void index_names() {
        by_name.resize(names.size());
        for (size_t k = 0; k < names.size(); ++k) by_name[k] = static_cast<uint32_t>(k);
        std::stable_sort(by_name.begin(), by_name.end(),
                         [this](uint32_t a, uint32_t b) { return names[a] < names[b]; });
    }
};

// The files that go to the workers, in plan order: file k of them is
// plan[index[k]], held once, in the plan.
struct AddFiles {
    const std::vector<PlannedFile>* plan = nullptr;
    const std::vector<size_t>* index = nullptr;
    const PlannedFile& operator[](size_t k) const { return (*plan)[(*index)[k]]; }
    size_t size() const { return index->size(); }
    bool empty() const { return index->empty(); }
    struct Iterator {
        const AddFiles* files;
        size_t k;
        const PlannedFile& operator*() const { return (*files)[k]; }
        Iterator& operator++() {
            ++k;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return k != other.k; }
    };
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, size()}; }
};

struct AddJob {
    explicit AddJob(const AddArgs& a) : args(a) {}
    const AddArgs& args;
    bool exists = false;     // the archive was there at the start
    CreatedArchive created;  // one made here: removed again if nothing went in
    std::vector<PlannedFile> plan;
    AddNaming naming;
    std::vector<ArchiveEntry> before;  // the live entries before the command
    std::vector<bool> in_archive;      // the name is held when its turn comes
    std::vector<bool> in_run;
    int64_t start = 0;  // where the command's entries begin
    std::string worker;
    bool worker_views = false;       // the worker follows names through a view
    std::vector<size_t> plan_index;  // to_add's files in `plan`
    AddFiles to_add{&plan, &plan_index};
    std::deque<AddRun> runs;
    ReportStyle style;
    std::vector<ArchiveEntry> entries;  // the live entries as the runs go
    NameIndex by_name;
    // The command's new entries are those of `entries` from before.size()
    // on; each one's method as written.
    std::vector<uint8_t> written_methods;
    int64_t run_start = 0;                          // where the run in work began
    int64_t next = 0;                               // where the next new entry starts
    std::vector<std::pair<size_t, int64_t>> added;  // plan index, offset of its entry
    std::vector<size_t> staged_moves;  // plan indices whose originals mox deletes itself
    // The entries of the archive that the runs so far may have replaced
    // (replace_record.h).
    std::vector<ArchiveEntry> recorded;
    bool record_written = false;
    bool record_warned = false;
    std::optional<AddRunState> run;
    bool side_tried = false;  // the runs were offered to add_side_by_side
    // After the runs: the archive as it stands, and the entry each file of
    // the command went to.
    ArchiveScan after;
    // (entry offset, plan index), by offset; plan index -> offset of its
    // entry (-1: none).
    std::vector<std::pair<int64_t, size_t>> source_of;
    std::vector<int64_t> entry_of;
    std::vector<NotAdded> not_added;
    // A tree (-r, or an archive that has an index): paths, links, folders,
    // modes and times go into the tree index, names are given where needed.
    TreeView old_tree;
    bool tree = false;
    std::vector<WalkedOther> others;  // the walk's folders and links
    std::set<size_t> changed;         // plan indices of files that changed while read

    // Short paths for files deeper than a whole path (the links outlive the
    // worker runs: a moved file is deleted through them after all runs).
    mutable DeepPaths deep;

    // The host path of file `i` of the plan, short enough for the system
    // (when even that cannot be made, the whole path, which then fails).
    std::string host_path(size_t i) const {
        const WalkedFile& f = plan[i].file;
        const std::string whole = f.dir.empty()          ? args.dir + "/" + f.name
                                  : f.dir.front() == '/' ? f.path()
                                                         : args.dir + "/" + f.path();
        std::string error;
        const std::string path = deep.reach(whole, error);
        return path.empty() ? whole : path;
    }

    // Whether file `i` of the plan went into the archive (its entry may be
    // removed since, by a later file of its name).
    bool went_in(size_t i) const {
        return i < entry_of.size() && entry_of[i] >= 0 && after_at(entry_of[i]) != nullptr;
    }

    // The entry at `offset` of the archive as it stands now, or null.
    const ArchiveEntry* after_at(int64_t offset) const { return entry_at_offset(after, offset); }

    // The path the entry at `offset` came from, where that is not its name
    // in the working directory; "" otherwise.
    std::string source_path(int64_t offset) const {
        auto it = std::lower_bound(
            source_of.begin(), source_of.end(), offset,
            [](const std::pair<int64_t, size_t>& s, int64_t o) { return s.first < o; });
        if (it == source_of.end() || it->first != offset) return "";
        const PlannedFile& p = plan[it->second];
        std::string path = p.file.path();
        return path != p.archive_name ? path : std::string();
    }
};

AddJob& own_of(Job& job) {
    return *static_cast<AddJob*>(job.own);
}

// An archive that is there: opened under the lock, and judged. A damaged one
// takes nothing; a torn tail is cut first.
int open_existing(Job& job) {
    const AddArgs& args = own_of(job).args;
    if (int status = open_archive(args.archive, Access::write, args.no_wait, job.arc);
        status != EXIT_DONE) {
        return status;
    }
    if (job.arc.scan.damaged()) {
        say(damage_text(args.archive, job.arc.scan) + "; nothing added" +
            (job.arc.scan.foreign ? ""
                                  : " (mox repair --salvage OUT copies every complete entry)"));
        return EXIT_FAILED;
    }
    // A writer stopped inside its last entry: cut back before adding.
    if (job.arc.scan.torn() && !cut_torn_tail(job)) return EXIT_FAILED;
    if (job.arc.scan.stop > ARCHIVE_POS_MAX - static_cast<int64_t>(END_MARK_SIZE)) {
        say(shown_path(args.archive), "archive of 2 GiB or more; nothing added");
        return EXIT_FAILED;
    }
    return JOB_GO_ON;
}

// The files the arguments name, each once, the archive and the name map left
// out.
WalkResult walk_files(Job& job) {
    const AddArgs& args = own_of(job).args;
    WalkRequest walk_request;
    walk_request.base = args.dir;
    walk_request.args = args.patterns;
    walk_request.recursive = args.recursive;
    walk_request.tree = own_of(job).tree;
    walk_request.excludes = args.excludes;
    struct stat own;
    if (own_of(job).exists && ::fstat(job.arc.fd, &own) == 0)
        walk_request.exclude.push_back({own.st_dev, own.st_ino});
    if (!args.map.empty() && ::stat(args.map.c_str(), &own) == 0) {
        walk_request.exclude.push_back({own.st_dev, own.st_ino});
    }
    WalkResult walked = walk_paths(walk_request);
    for (const LeftOut& n : walked.notes) {
        say(shown_path(n.name), n.reason + ", left out");
        job.partial = job.partial || !args.patterns.empty();
    }
    for (const LeftOut& n : walked.refused) {
        say(shown_path(n.name), n.reason + "; not added");
        job.failed = true;
    }
    for (const std::string& p : walked.unmatched) say(shown_path(p), "no file matches");
    job.partial = job.partial || !walked.unmatched.empty();
    if (own_of(job).tree) tree_notes(walked, job.partial);
    own_of(job).others = std::move(walked.others);
    return walked;
}

// The name map the archive has, when one is asked for: files of the paths it
// knows get their names again, and it is written anew after the run. False,
// said, when it cannot be read or kept.
bool read_known_map(const AddArgs& args, std::map<std::string, std::string>& known) {
    if (args.map.empty() || ::access(args.map.c_str(), F_OK) != 0) return true;
    MapParse parse;
    std::string error;
    if (!read_map_file(args.map, parse, error)) {
        say(shown_path(args.map), "cannot read it: " + error + "; nothing added");
        return false;
    }
    if (!parse.errors.empty()) {
        for (const std::string& e : parse.errors) say(shown_path(args.map), e);
        say(shown_path(args.map), "not a name map mox can keep; nothing added");
        return false;
    }
    for (const MapLine& l : parse.lines) known[l.archive_name] = l.path;
    return true;
}

// The archive name of each file, refusals said. The number of files named.
size_t plan_files(Job& job, WalkResult&& walked, const std::map<std::string, std::string>& known) {
    AddJob& x = own_of(job);
    x.before = job.arc.scan.live();
    x.naming.dos_names = x.args.dos_names || x.tree;
    for (const auto& [name, path] : known) {
        for (const ArchiveEntry& e : x.before) {
            if (e.name == name) x.naming.known[name] = path;
        }
    }
    // A path the index knows gets its entry's name again.
    for (const auto& [offset, i] : x.old_tree.file_of) {
        x.naming.known.emplace(x.old_tree.records[i].dos_name, x.old_tree.records[i].path);
    }
    x.plan = plan_names(std::move(walked.files), x.before, x.naming);
    refuse_index_name(x.plan);
    if (x.args.update) keep_newer(x);
    for (const PlannedFile& p : x.plan) {
        if (p.refusal.empty()) continue;
        say(shown_path(p.file.path()), p.refusal.str());
        job.partial = job.partial || !x.args.patterns.empty();
    }
    size_t chosen = 0;
    for (const PlannedFile& p : x.plan) chosen += p.archive_name.empty() ? 0 : 1;
    return chosen;
}

// One flat namespace: a file whose name the archive holds, or an earlier
// file of this command takes, meets the name policy. With skip it is left
// out here, so that the worker neither asks nor beeps; the report says each
// one.
void meet_held_names(AddJob& x) {
    std::unordered_set<std::string_view> held;  // views of names the plan and `before` keep
    held.reserve(x.before.size() + x.plan.size());
    for (const ArchiveEntry& e : x.before) held.insert(e.name);
    x.in_archive.assign(x.plan.size(), false);
    x.in_run.assign(x.plan.size(), false);
    const bool skip = existing_answer(x.args.existing, x.args.batch) == Existing::skip;
    for (size_t i = 0; i < x.plan.size(); ++i) {
        if (x.plan[i].archive_name.empty()) continue;
        x.in_archive[i] = !held.insert(x.plan[i].archive_name).second;
        x.in_run[i] = !(skip && x.in_archive[i]);
    }
}

// A new archive, created only now that there is something for it, and
// locked: another mox that opened it meanwhile may hold it, and write in it.
int create_archive(Job& job) {
    const AddArgs& args = own_of(job).args;
    OpenArchive& arc = job.arc;
    arc.fd = ::open(args.archive.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (arc.fd < 0 && errno == EEXIST) {
        if (const std::string why = link_in_the_way(args.archive); !why.empty()) {
            say(shown_path(args.archive), why);
            return EXIT_FAILED;
        }
        return ADD_RETRY;
    }
    if (arc.fd < 0) {
        say(shown_path(args.archive), std::string("cannot create: ") + std::strerror(errno));
        return EXIT_FAILED;
    }
    own_of(job).created.made(args.archive, arc.fd);
    if (int status = lock_for(args.archive, Access::write, args.no_wait, arc);
        status != EXIT_DONE) {
        return status;
    }
    arc.scan = scan_archive(arc.fd);
    if (!arc.scan.intact()) {
        say(damage_text(args.archive, arc.scan) + "; nothing added");
        return EXIT_FAILED;
    }
    // A replace record left by an archive of this name that is gone
    // belongs to no entry of the new one (whose inode may be the old one's).
    if (arc.scan.entries.empty()) remove_replace_record(args.archive, arc.fd);
    return JOB_GO_ON;
}

// The worker sees one directory, and its list holds 32,767 names: runs of
// as many files as fit, across folders, each with the archive's entries its
// names can meet, under one lock, one view and one report. A run of files of
// several folders or of new names is shown to the worker through a folder of
// links of those names.
void plan_add(Job& job) {
    AddJob& x = own_of(job);
    x.plan_index.reserve(static_cast<size_t>(std::count(x.in_run.begin(), x.in_run.end(), true)));
    for (size_t i = 0; i < x.plan.size(); ++i) {
        if (!x.in_run[i]) continue;
        x.plan_index.push_back(i);
        // The worker passes over a bracketed name unless .ARK files are asked for.
        if (x.args.ark_files || !is_ark_name(x.plan[i].archive_name)) {
            job.total_bytes += static_cast<uint64_t>(x.plan[i].file.size);
        }
    }
    for (AddRun& r : plan_add_runs_across(x.plan, x.plan_index)) {
        // With --move every run goes through a folder of links: the worker
        // then deletes nothing, and mox deletes each file after the archive
        // is on disk, only when it is still what was read.
        r.staged = r.staged || x.args.move;
        // A folder deeper than a whole path cannot be the worker's working
        // folder: its files reach the worker through links (deep_paths.h).
        const std::string whole = r.dir.empty()          ? x.args.dir
                                  : r.dir.front() == '/' ? r.dir
                                                         : x.args.dir + "/" + r.dir;
        r.staged = r.staged || whole.size() >= PATH_MAX;
        x.runs.push_back(std::move(r));
    }
    x.style.files = output_choice().verbosity != Verbosity::quiet;
    // Room for every entry the runs may write, taken once.
    x.entries.reserve(x.before.size() + x.to_add.size());
    x.entries = x.before;
    x.by_name = index_by_name(x.entries);
    x.by_name.reserve(x.entries, x.before.size() + x.to_add.size());
    x.added.reserve(x.to_add.size());
    x.written_methods.reserve(x.to_add.size());
    x.run_start = x.start;
    x.next = x.start;
}

int add_side_by_side(Job& job);

int check_add(Job& job) {
    AddJob& x = own_of(job);
    const AddArgs& args = x.args;
    struct stat ast;
    x.exists = ::stat(args.archive.c_str(), &ast) == 0;
    if (x.exists) {
        if (int step = open_existing(job); step != JOB_GO_ON) return step;
        x.old_tree = read_tree_view(job.arc.fd, job.arc.scan);
        if (x.old_tree.present && !x.old_tree.sound) {
            say(shown_path(args.archive), "its tree index is not sound (" + x.old_tree.problem +
                                              "); the paths of its entries are lost");
        }
    } else if (errno != ENOENT) {
        say(shown_path(args.archive), std::string("cannot open: ") + std::strerror(errno));
        return EXIT_FAILED;
    }
    x.tree = args.recursive || x.old_tree.present;
    WalkResult walked = walk_files(job);
    std::map<std::string, std::string> known;
    if (!read_known_map(args, known)) return EXIT_FAILED;
    if (plan_files(job, std::move(walked), known) == 0) {
        if (args.update && !job.partial && !job.failed) {
            std::printf("%s: nothing newer than the archive's copies\n",
                        shown_path(args.archive).c_str());
            return EXIT_DONE;
        }
        say(shown_path(args.archive), "nothing to add");
        return EXIT_PARTIAL;
    }
    meet_held_names(x);
    if (!x.exists) {
        if (int step = create_archive(job); step != JOB_GO_ON) return step;
    }
    x.start = job.arc.scan.stop;
    x.worker = worker_path("mox1");
    if (::access(x.worker.c_str(), X_OK) != 0) {
        say("cannot run the add worker: " + worker_missing("mox1"));
        return EXIT_FAILED;
    }
    x.worker_views = worker_follows_view(x.worker);
    plan_add(job);
    give_back_free_memory();
    return JOB_GO_ON;
}

// Both lists and the offsets table lie in conventional memory: a run whose
// names meet many entries takes fewer files, the rest go on in a run of
// their own, next.
void fit_run(AddJob& x, AddRun& r) {
    size_t fit = 0, met = 0;
    while (fit < r.files.size()) {
        // The file meets the first live entry of its name.
        const size_t more =
            x.by_name.first_live(x.entries, x.to_add[r.files[fit]].archive_name) != SIZE_MAX ? 1
                                                                                             : 0;
        if (!records_fit(fit + 1, met + more, x.args.archive.size())) break;
        met += more;
        ++fit;
    }
    fit = std::max<size_t>(fit, 1);  // a name too long to fit fails the run, said
    if (fit < r.files.size()) {
        AddRun rest;
        rest.dir = r.dir;
        rest.staged = r.staged;
        rest.files.assign(r.files.begin() + static_cast<std::ptrdiff_t>(fit), r.files.end());
        r.files.resize(fit);
        x.runs.push_front(std::move(rest));
    }
}

// The archive's room below 2 GiB (add_room.h), from where the run begins:
// a file whose entry cannot fit, stored or squeezed, is said and left out;
// one that would fit only squeezed goes alone at the end of its run (its
// entry's length is known only once it is written); files after a file
// that may take less than its stored size go on in a run of their own,
// which begins where the entries then end. The trial file's name, or "",
// and the room left for it in `trial_room`.
std::string fit_room(Job& job, AddRun& r, int64_t& trial_room) {
    AddJob& x = own_of(job);
    const AddArgs& args = x.args;
    int64_t at = x.next;  // exact while no file before may take less than it says
    bool exact = true;
    std::vector<size_t> kept;
    for (size_t n = 0; n < r.files.size(); ++n) {
        const PlannedFile& p = x.to_add[r.files[n]];
        if (is_ark_name(p.archive_name) && !args.ark_files) {
            kept.push_back(r.files[n]);  // passed over by the worker: takes nothing
            continue;
        }
        const int64_t take = entry_take(p.file.size);
        const bool squeezes =
            goes_to_encoder(p.archive_name, p.file.size, args.store, args.ark_files);
        if (take <= archive_room(at)) {
            kept.push_back(r.files[n]);
            at += take;
            exact = exact && !squeezes;
            continue;
        }
        if (!exact || (squeezes && archive_room(at) > static_cast<int64_t>(ENTRY_OVERHEAD))) {
            // From here on in a run of its own: this file first, or last.
            const bool trial = exact;
            if (trial) kept.push_back(r.files[n]);
            trial_room = archive_room(at);
            AddRun rest;
            rest.dir = r.dir;
            rest.staged = r.staged;
            rest.files.assign(r.files.begin() + static_cast<std::ptrdiff_t>(n + (trial ? 1 : 0)),
                              r.files.end());
            if (!rest.files.empty()) x.runs.push_front(std::move(rest));
            r.files = std::move(kept);
            return trial ? p.archive_name : std::string();
        }
        say(shown_path(p.file.path()), no_room_text(take, archive_room(at), false));
        job.partial = true;
    }
    r.files = std::move(kept);
    return "";
}

// A trial file (fit_room) that the worker failed for want of room: it read
// the whole file and stopped at it, with no failed call and no full disk.
// Said as a file left out; true then.
bool trial_found_no_room(Job& job, const ViewedRun& run) {
    AddJob& x = own_of(job);
    const AddRunState& r = *x.run;
    if (r.trial.empty() || run.result.status != 255 || run.interrupted || run.answered_abort ||
        run.disk_full_shown || stopping_failure(run.first_failure, run.last_failure)) {
        return false;
    }
    const size_t trial = r.file_index(r.trial);
    bool read_whole = false;
    for (const ReportSlot& slot : run.slots) {
        if (slot.kind == SLOT_KIND_READ && slot.name == r.trial && trial != SIZE_MAX &&
            slot.read >= static_cast<uint64_t>(x.to_add[trial].file.size)) {
            read_whole = true;
        }
    }
    // The trial file is the run's last: the worker read it whole and then
    // ended with 255, so its entry was cut back (a file before it that
    // failed would have ended the run before the trial file was opened).
    if (!read_whole) return false;
    const PlannedFile& p = x.to_add[trial];
    say(shown_path(p.file.path()), no_room_text(entry_take(p.file.size), r.trial_room, true));
    return true;
}

// The run's files in the worker's list, and what the view watches of them.
void list_run_files(const AddJob& x, AddRunState& r, RunSpec& spec, RunWatch& watch) {
    watch.kind = SLOT_KIND_READ;
    // Each list at its size: of many slices side by side, some are held
    // at once.
    spec.dir_list.reserve(r.files.files.size());
    r.names.reserve(r.files.files.size());
    watch.files.reserve(r.files.files.size());
    for (size_t k : r.files.files) {
        const PlannedFile& p = x.to_add[k];
        const bool bracketed = is_ark_name(p.archive_name);
        spec.dir_list.push_back(sel_item(
            p.archive_name, static_cast<uint8_t>(SEL_SELECTED | (bracketed ? SEL_BRACKETED : 0))));
        r.names.push_back(p.archive_name);
        if (x.args.ark_files || !bracketed) {
            watch.files.push_back({p.archive_name, static_cast<uint64_t>(p.file.size)});
        }
    }
    r.index_names();
}

// The entries the run's names meet in the worker's list; those it may
// replace are on disk in the replace record before the worker can mark any
// of them removed.
void list_met_entries(Job& job, RunSpec& spec) {
    AddJob& x = own_of(job);
    ReplaceRun replace;
    for (size_t j : entries_met(x.entries, x.by_name, x.run->names)) {
        const ArchiveEntry& e = x.entries[j];
        SelItem item;
        item.flags = e.encrypted != 0 ? SEL_ENCRYPTED : 0;
        std::memcpy(item.name, e.raw_name, sizeof item.name);
        spec.archive_list.push_back(item);
        spec.offsets.push_back(static_cast<int32_t>(e.method_pos()));
        if (!e.removed()) replace.entries.push_back(e);
    }
    replace.end = x.next;
    replace.names = x.run->names;
    // Without a record (a folder mox may not write in, a name too long) the
    // run goes on as it did before there were records: said once.
    switch (write_run_record(x.args.archive, job.arc.fd, x.entries, replace, x.recorded)) {
        case RunRecord::none:
            break;
        case RunRecord::written:
            x.record_written = true;
            break;
        case RunRecord::failed:
            if (!x.record_warned) {
                say(shown_path(x.args.archive),
                    std::string("cannot write the replace record: ") + std::strerror(errno) +
                        "; should mox and its worker be killed together while they replace an "
                        "entry, its old entry is lost");
            }
            x.record_warned = true;
            break;
    }
}

// The run's directory: the files' own, or an empty folder of its own with a
// name view in which each archive name leads to its file, as a link of that
// name in the folder would (no link is made on the disk; a --move run has
// the links). False with `error` (what to say) when the view or the links
// cannot be made.
// Reads only what the plan holds, and may run on a thread of its own.
bool stage_run(const AddJob& x, AddRunState& r, std::string& error) {
    const std::string& dir = r.files.dir;
    r.real_dir = dir.empty() ? x.args.dir : dir.front() == '/' ? dir : x.args.dir + "/" + dir;
    r.cwd = r.real_dir;
    if (!r.files.staged) return true;
    std::string why;
    bool ok = r.links.open(why);
    // A --move run, whose files mox deletes afterwards, keeps the links on
    // the disk: the worker's folder then holds each file under its archive
    // name, as it did before there was a view. So does a worker that knows
    // no view (stage.h).
    const bool view = !x.args.move && x.worker_views;
    for (size_t k = 0; ok && k < r.files.files.size(); ++k) {
        const PlannedFile& p = x.to_add[r.files.files[k]];
        const std::string path = x.deep.reach(host_path_of(x.args.dir, p.file), why);
        ok = !path.empty() && (view ? r.links.view(p.archive_name, path, why)
                                    : r.links.link(p.archive_name, path, why));
    }
    ok = ok && (!view || r.links.seal_view(why));
    if (!ok) {
        error = shown_path(dir.empty() ? "." : dir) + ": " + why + "; not added";
        return false;
    }
    r.cwd = r.links.dir();
    return true;
}

// As above; false, said, when the links cannot be made.
bool stage_run(AddJob& x, AddRunState& r) {
    std::string error;
    if (stage_run(x, r, error)) return true;
    say(error);
    return false;
}

// Whether every file of run `r` is in the run's folder under its own name
// (a staged run whose names are all the files' own): the worker's paths
// then name the files as they are.
bool in_own_folder(const AddJob& x, const AddRunState& r) {
    for (size_t k : r.files.files) {
        const PlannedFile& p = x.to_add[k];
        if (p.renamed || p.file.dir != r.files.dir || p.archive_name != p.file.name) return false;
    }
    return true;
}

// The files of a run in its own folder (in_own_folder) named on the status
// line as a worker in that folder names them; none when the folder's real
// path cannot be had.
std::function<std::string(const std::string&)> own_folder_paths(const AddRunState& r) {
    char real[PATH_MAX];
    if (::realpath(r.real_dir.c_str(), real) == nullptr) return nullptr;
    return [dos = dos_folder_text(real)](const std::string& name) {
        return worker_status_text(dos, name);
    };
}

// A run through the folder of links shows each file on the worker's status
// line by its own path, not the links folder's: a run of one folder's files
// under their own names (a --move run) as a run in that folder shows them,
// any other (files of several folders, or renamed) by the path each was
// named by; standard input as "-".
void show_run_folder(AddJob& x, RunWatch& watch) {
    const AddRunState& r = *x.run;
    if (x.args.standard_input) {
        // Standard input, whose copy lives in a private folder: "-".
        watch.shown_path = [](const std::string&) { return std::string("-"); };
        return;
    }
    if (!r.files.staged) return;
    if (!in_own_folder(x, r)) {
        // The run's file of the name, while the run is in work.
        watch.shown_path = [&x](const std::string& name) {
            const size_t k = x.run ? x.run->file_index(name) : SIZE_MAX;
            return k == SIZE_MAX ? std::string() : x.to_add[k].file.path();
        };
        return;
    }
    watch.shown_path = own_folder_paths(r);
}

// What the status line of a slice's worker is to name its files by, as
// show_run_folder has it for a run of one worker: the slice's own state
// (`r`, which lives as long as the slice) in place of the run in work.
std::function<std::string(const std::string&)> slice_paths(const AddJob& x, const AddRunState& r) {
    if (!r.files.staged) return nullptr;
    if (!in_own_folder(x, r)) {
        return [&x, &r](const std::string& name) {
            const size_t k = r.file_index(name);
            return k == SIZE_MAX ? std::string() : x.to_add[k].file.path();
        };
    }
    return own_folder_paths(r);
}

// Takes the next of x.runs, fitted to what one worker run and the room
// left can hold, as x.run. False, with x.run unset, when nothing of it is
// left to add.
bool take_next_run(Job& job) {
    AddJob& x = own_of(job);
    AddRun files = std::move(x.runs.front());
    x.runs.pop_front();
    fit_run(x, files);
    int64_t trial_room = 0;
    std::string trial = fit_room(job, files, trial_room);
    if (files.files.empty()) return false;
    AddRunState& r = x.run.emplace();
    r.files = std::move(files);
    r.trial = std::move(trial);
    r.trial_room = trial_room;
    return true;
}

// Fills `spec` and `watch` for the staged x.run: its worker, options,
// lists, folder and archive, which is left at x.next for the worker. False
// when the seek on the archive fails: said, the job failed, x.run unset.
bool spec_add_run(Job& job, RunSpec& spec, RunWatch& watch) {
    AddJob& x = own_of(job);
    const AddArgs& args = x.args;
    AddRunState& r = *x.run;
    spec.worker = x.worker;
    // A moved file is deleted by mox, by its own path, once the archive is
    // on disk (every run of --move is staged): the worker deletes none.
    spec.options = static_cast<uint16_t>((args.store ? 0 : OPT_SQUEEZE) |
                                         (args.ark_files ? OPT_ARK_FILES : 0));
    list_run_files(x, r, spec, watch);
    show_run_folder(x, watch);
    list_met_entries(job, spec);
    spec.archive_name = args.archive;
    spec.archive_fd = job.arc.fd;
    spec.writeback_fd = job.arc.fd;  // the sync before the report then has little to wait for
    spec.cwd = r.cwd;
    spec.name_view_fd = r.links.view_fd();
    if (::lseek(job.arc.fd, static_cast<off_t>(x.next), SEEK_SET) < 0) {
        say(shown_path(args.archive), std::string("cannot seek: ") + std::strerror(errno));
        job.failed = true;
        x.run.reset();
        return false;
    }
    r.highlight = spec.highlight_colour;
    return true;
}

// Has `watch` say each file the worker of x.run has gone past with its new
// entry, which is complete by then, read from the archive open on `fd`; a
// file passed over has none, and says nothing.
void say_passed_files(AddJob& x, int fd, RunWatch& watch) {
    AddRunState& r = *x.run;
    x.run_start = x.next;
    r.walk.reserve(watch.files.size());
    for (const WatchedFile& f : watch.files) r.walk.push_back(f.name);
    r.said_to = x.next;
    watch.passed_at_end = true;
    watch.passed = [&x, fd](size_t index, const HostReport&) {
        AddRunState& state = *x.run;
        ArchiveEntry e;
        if (!entry_at(fd, state.said_to, e) || e.name != state.walk[index]) return;
        state.said_to = e.end();
        x.style.said.insert(e.offset);
        const PlannedFile& p = x.to_add[state.file_index(e.name)];
        plain_line(added_line(e, p.file.path() == e.name ? "" : p.file.path()));
    };
}

int next_add_run(Job& job, RunSpec& spec, RunWatch& watch) {
    AddJob& x = own_of(job);
    x.run.reset();
    // The first runs go side by side where they can, under the job's view.
    if (!x.side_tried) {
        x.side_tried = true;
        if (int step = add_side_by_side(job); step != JOB_GO_ON) return step;
    }
    if (x.runs.empty()) return JOB_FINISH;
    if (!take_next_run(job)) return next_add_run(job, spec, watch);
    if (!stage_run(x, *x.run)) {
        job.failed = true;
        x.run.reset();
        return JOB_FINISH;
    }
    if (!spec_add_run(job, spec, watch)) return JOB_FINISH;
    say_passed_files(x, job.arc.fd, watch);
    return JOB_GO_ON;
}

// The run's entries, as far as they are whole; the entries it met may be
// marked removed now.
void take_new_entries(Job& job, const AddRunState& r) {
    AddJob& x = own_of(job);
    const int fd = job.arc.fd;
    for (size_t j : entries_met(x.entries, x.by_name, r.names)) {
        uint8_t method = 0;
        if (::pread(fd, &method, 1, static_cast<off_t>(x.entries[j].method_pos())) == 1) {
            x.entries[j].method = method;
        }
    }
    struct stat now;
    const int64_t size = ::fstat(fd, &now) == 0 ? static_cast<int64_t>(now.st_size) : 0;
    for (ArchiveEntry e; entry_at(fd, x.next, e);) {
        const size_t k = r.file_index(e.name);
        if (k == SIZE_MAX || e.end() > size ||
            (e.method != METHOD_STORED && e.method != METHOD_SQUEEZED)) {
            break;  // the end, or the entry the worker stopped inside
        }
        x.added.push_back({x.plan_index[k], e.offset});
        x.created.keep();
        if (r.files.staged && x.args.move) x.staged_moves.push_back(x.plan_index[k]);
        x.by_name.add(x.entries, e.name, x.entries.size());
        x.entries.push_back(e);
        x.written_methods.push_back(e.method);
        x.next = e.end();
    }
}

// A file that is gone since the walk (deleted, or renamed away, while the
// command ran) fails its entry alone: the run's files after it go on in a
// run of their own, next. The walk stopped at it when the worker failed to
// open it for want of the file. False when the run did not stop so.
bool go_on_after_vanished(Job& job, const ViewedRun& run) {
    AddJob& x = own_of(job);
    const AddRunState& r = *x.run;
    if (run.result.status != 255 || run.interrupted || run.answered_abort) return false;
    const std::optional<ReportFailure> cause =
        stopping_failure(run.first_failure, run.last_failure);
    if (!cause || cause->op != HOST_OP_OPEN_READ || cause->error != ENOENT) return false;
    const auto it = std::find(r.names.begin(), r.names.end(), dos_base(cause->name));
    if (it == r.names.end()) return false;
    AddRun rest;
    rest.dir = r.files.dir;
    rest.staged = r.files.staged;
    rest.files.assign(r.files.files.begin() + (it - r.names.begin()) + 1, r.files.files.end());
    if (rest.files.empty()) return false;
    x.runs.push_front(std::move(rest));
    job.view->go_on();
    return true;
}

int settle_add_run(Job& job, const ViewedRun& run) {
    AddJob& x = own_of(job);
    const AddArgs& args = x.args;
    const AddRunState& r = *x.run;
    if (trial_found_no_room(job, run)) {
        job.partial = true;
        job.run_passed_over = true;
        job.view->go_on();
    } else if (!run.interrupted && !run.quit &&  // a stop is said once, by the report
               say_add_failures(run, args.archive, r.highlight, [&x, &r](const std::string& name) {
                   const size_t k = r.file_index(name);
                   return k == SIZE_MAX ? int64_t{-1} : x.to_add[k].file.size;
               })) {
        job.failed = true;
    }
    take_new_entries(job, *x.run);
    go_on_after_vanished(job, run);
    x.run.reset();
    return run.interrupted ? JOB_FINISH : JOB_GO_ON;
}

// Side by side (-j N). A worker's entries do not depend on where they go
// while its files meet no name (no entry of the archive, no earlier file of
// the command: nothing to ask, replace or record), none is moved, and all
// the command's entries fit below 2 GiB whatever they squeeze to (no run is
// cut by the room). Such an add is cut into slices of its runs, each added
// by a worker of its own into a segment (segment.h), up to N at once, and
// the segments are joined into the archive in order: its bytes are those
// of one worker after another. The job's view shows them (side_view.h):
// the live screen one worker's, and Esc stops them all. Every slice from
// the first that did not end cleanly (a status, a failed call, entries
// other than its files') keeps to one worker at a time: its segment is
// dropped, and it and the slices after it run on the archive as they would
// have anyway.
bool goes_side_by_side(Job& job) {
    AddJob& x = own_of(job);
    const AddArgs& args = x.args;
    if (args.jobs < 2 || args.move || x.to_add.size() < 2) return false;
    // A slice is judged by its worker's report: a worker that publishes none
    // (one of the host contract alone) adds one run after another.
    if (!worker_reports(x.worker)) return false;
    for (size_t i = 0; i < x.plan.size(); ++i) {
        if (x.in_run[i] && x.in_archive[i]) return false;
    }
    int64_t take = 0;
    for (const PlannedFile& p : x.to_add) take += entry_take(p.file.size);
    return take <= archive_room(x.start);
}

// The runs cut into slices of about an Nth of a Nth of the bytes (at least
// 1 MiB and a 256th), so that workers that start together end near each
// other.
std::vector<AddRun> slices_of(AddJob& x, uint64_t total) {
    const uint64_t jobs = x.args.jobs;
    // At most about 256 slices: each holds a segment and a report page open
    // until the joins.
    const uint64_t target = std::max({total / (jobs * jobs), total / 256, uint64_t{1} << 20});
    std::vector<AddRun> slices;
    std::deque<AddRun> runs = x.runs;
    std::swap(runs, x.runs);
    while (!x.runs.empty()) {
        AddRun r = std::move(x.runs.front());
        x.runs.pop_front();
        fit_run(x, r);  // no name is met: only the list's own limits cut
        AddRun slice;
        uint64_t bytes = 0;
        for (size_t k : r.files) {
            slice.files.push_back(k);
            bytes += static_cast<uint64_t>(x.to_add[k].file.size) + ENTRY_OVERHEAD;
            if (bytes < target) continue;
            slice.dir = r.dir;
            slice.staged = r.staged;
            slices.push_back(std::move(slice));
            slice = AddRun();
            bytes = 0;
        }
        if (slice.files.empty()) continue;
        slice.dir = r.dir;
        slice.staged = r.staged;
        slices.push_back(std::move(slice));
    }
    std::swap(runs, x.runs);
    return slices;
}

// One slice of a side-by-side add: its files, its segment, its report. The
// segment, the report, the folder of links and the spec are made a little
// before its worker starts and let go once it is joined.
struct SideRun {
    AddRunState state;
    AddRun files;
    int segment = -1;
    std::unique_ptr<HostReport> report;
    std::vector<std::string> walk;     // the names the worker is to add, in order
    std::vector<WatchedFile> watched;  // and their bytes, for the progress
    RunSpec spec;                      // what its worker starts with
    SideRun() = default;
    SideRun(const SideRun&) = delete;
    SideRun& operator=(const SideRun&) = delete;
    ~SideRun() { let_go(); }
    void let_go() {
        if (segment >= 0) ::close(segment);
        segment = -1;
        report.reset();
        state.links.remove();
    }
    // Once joined, its lists are not read again: of some hundred slices,
    // each would hold its names to the end.
    void let_go_of_lists() {
        std::vector<size_t>().swap(files.files);
        std::vector<size_t>().swap(state.files.files);
        std::vector<std::string>().swap(state.names);
        std::vector<uint32_t>().swap(state.by_name);
        std::vector<std::string>().swap(state.walk);
        std::vector<std::string>().swap(walk);
    }
};

// What became of the making of a slice's start.
enum class SideMade {
    ready,
    no_room,   // no segment or report page: the slices from it go one at a time
    no_links,  // its folder of links could not be made (the error to say)
};

// Makes each slice ready to start (its segment, report page, folder of
// links and spec) a few slices ahead of its start, and lets go of each one
// joined, on threads of its own: the launcher's thread keeps to starting,
// watching and joining. What it reads of the add is the plan, which no one
// changes meanwhile; a slice is the thread's from the time it is asked for
// until it is made, and again once it is handed back.
class SideMaker {
   public:
    SideMaker(const AddJob& x, std::vector<std::unique_ptr<SideRun>>& sides, size_t ahead,
              size_t threads)
        : x_(x),
          sides_(sides),
          made_(sides.size(), SideMade::ready),
          ready_(sides.size(), false),
          ahead_(ahead) {
        // The stopping signals stay with the launcher's thread, which holds
        // them while it joins.
        const SignalsHeld held;
        for (size_t t = 0; t < std::max<size_t>(threads, 1); ++t) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                if (threads_.empty()) throw;
                break;
            }
        }
    }
    SideMaker(const SideMaker&) = delete;
    SideMaker& operator=(const SideMaker&) = delete;
    ~SideMaker() {
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    // Slice `i` made (waiting for it), and the making of those after it
    // asked for; `error` is what to say when its links could not be made.
    SideMade made(size_t i, std::string& error) {
        std::unique_lock<std::mutex> hold(mutex_);
        wanted_ = std::max(wanted_, std::min(i + 1 + ahead_, sides_.size()));
        wake_.notify_all();
        done_.wait(hold, [&] { return ready_[i]; });
        error = errors_[i];
        return made_[i];
    }
    // Slice `i` let go of (its links, segment and report) on the thread.
    void let_go(size_t i) {
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            gone_.push_back(i);
        }
        wake_.notify_all();
    }

   private:
    void work() {
        std::unique_lock<std::mutex> hold(mutex_);
        for (;;) {
            wake_.wait(hold, [&] { return quit_ || next_ < wanted_ || !gone_.empty(); });
            if (quit_) return;
            if (next_ < wanted_) {
                const size_t i = next_++;
                hold.unlock();
                std::string error;
                SideMade made = SideMade::no_room;
                try {
                    made = make(*sides_[i], error);
                } catch (const std::exception&) {
                    // Nothing of it runs side by side: it goes one at a time.
                }
                hold.lock();
                made_[i] = made;
                errors_[i] = std::move(error);
                ready_[i] = true;
                done_.notify_all();
            } else {
                const size_t i = gone_.front();
                gone_.pop_front();
                hold.unlock();
                sides_[i]->let_go();
                hold.lock();
            }
        }
    }

    SideMade make(SideRun& s, std::string& error) {
        const AddArgs& args = x_.args;
        s.segment = open_segment(args.archive);
        try {
            s.report = std::make_unique<HostReport>();
        } catch (const std::exception&) {
            s.report.reset();
        }
        if (s.segment < 0 || !s.report) return SideMade::no_room;
        if (!stage_run(x_, s.state, error)) return SideMade::no_links;
        RunSpec& spec = s.spec;
        RunWatch watch;
        spec.worker = x_.worker;
        spec.options = static_cast<uint16_t>((args.store ? 0 : OPT_SQUEEZE) |
                                             (args.ark_files ? OPT_ARK_FILES : 0));
        list_run_files(x_, s.state, spec, watch);
        s.walk.reserve(watch.files.size());
        for (const WatchedFile& f : watch.files) s.walk.push_back(f.name);
        s.watched = std::move(watch.files);
        spec.archive_name = args.archive;
        spec.archive_fd = s.segment;
        spec.cwd = s.state.cwd;
        spec.name_view_fd = s.state.links.view_fd();
        spec.keep_image = false;
        spec.keys.push_back(SIDE_RUN_KEY);
        spec.on_tick = keep_a_key;
        spec.report = s.report.get();
        return SideMade::ready;
    }

    const AddJob& x_;
    std::vector<std::unique_ptr<SideRun>>& sides_;
    std::vector<SideMade> made_;
    std::vector<bool> ready_;  // made_ says how it went
    std::vector<std::string> errors_ = std::vector<std::string>(sides_.size());
    const size_t ahead_;
    std::mutex mutex_;
    std::condition_variable wake_;  // work for the thread
    std::condition_variable done_;  // a slice made
    size_t next_ = 0;               // the slices before it are taken in hand
    size_t wanted_ = 0;             // the slices before it are asked for
    std::deque<size_t> gone_;       // joined slices to let go of
    bool quit_ = false;
    std::vector<std::thread> threads_;
};

// The whole entries of the slice's segment that are its files', in order:
// the end of the last (0: none). `all` is set when every file has its own.
int64_t whole_entries(const SideRun& s, bool& all) {
    const ArchiveScan scan = scan_archive(s.segment);
    int64_t end = 0;
    size_t k = 0;
    for (; k < scan.entries.size() && k < s.walk.size(); ++k) {
        const ArchiveEntry& e = scan.entries[k];
        if (e.name != s.walk[k] || (e.method != METHOD_STORED && e.method != METHOD_SQUEEZED) ||
            e.end() > scan.stop) {
            break;
        }
        end = e.end();
    }
    all = scan.intact() && k == s.walk.size() && k == scan.entries.size();
    return end;
}

// Where a side-by-side add stands while its slices run: each slice is
// joined into the archive as soon as it and every slice before it have
// ended, while the later ones still run.
struct SideBySide {
    std::vector<std::unique_ptr<SideRun>> sides;
    std::vector<RunResult> results;
    std::vector<bool> ended;
    size_t joined = 0;     // the slices before it are in the archive
    bool done = false;     // nothing more is joined
    bool again = false;    // the slices from `joined` go again, one worker at a time
    int stop = 0;          // the signal that stopped the add
    bool escaped = false;  // Esc stopped the add after the slice joined last
    SideView* view = nullptr;
};

// Whether slice `s`, the next to join, ended with `result` so that it is
// joined: false, with the joining done and sb.again saying whether the
// slices from it go again one worker at a time, when it did not start or
// failed, or Esc stopped it inside an entry. On true, `end` is where its
// whole entries end in its segment and `stop` the signal that stopped it
// (0 for none); a slice stopped by a signal, or by Esc between entries,
// keeps the entries its worker finished.
bool side_joins(const Job& job, SideBySide& sb, SideRun& s, const RunResult& result, bool escaped,
                int64_t& end, int& stop) {
    if (result.pid == 0) {
        // Not started: a signal came first, or Esc, or its links could
        // not be made (said), or it had no segment (it goes again).
        sb.stop = result.signal;
        sb.again = sb.stop == 0 && !job.failed && !escaped;
        sb.escaped = escaped;
        sb.done = true;
        return false;
    }
    bool all = false;
    end = whole_entries(s, all);
    // A slice stopped by a signal (or by the view's SIGQUIT, which
    // killed its worker) keeps the entries its worker finished, as does
    // one that Esc stopped between entries; one that failed goes again
    // on the archive, with those after it, unless Esc stopped the add.
    stop = result.signal != 0 ? result.signal : sb.view->signal();
    const bool sound = result.status == 0 && s.report->attached() && s.report->failures() == 0;
    if (stop == 0 && !(sound && all)) {
        sb.escaped = escaped;
        if (!escaped || !sound) {
            sb.again = !escaped;
            sb.done = true;
            return false;
        }
    }
    return true;
}

// Copies slice `s`'s whole entries (its segment up to `end`) to the
// archive at x.next and starts them to the disk. False, with the joining
// done, when the copy fails: what was copied is cut back; on a full disk
// or at the file size limit the slices from this one go again, otherwise
// the error is said and the job fails.
bool copy_side(Job& job, SideBySide& sb, const SideRun& s, int64_t end) {
    AddJob& x = own_of(job);
    if (!join_segment(job.arc.fd, x.next, s.segment, 0, end)) {
        // What of the slice was copied is cut back, so that the archive
        // holds only entries that are taken (and said, and indexed).
        const int err = errno;
        if (::ftruncate(job.arc.fd, static_cast<off_t>(x.next)) == 0 &&
            (err == ENOSPC || err == EDQUOT || err == EFBIG)) {
            // The segments took room that one worker at a time does not
            // need, or the archive reached the file size limit: the
            // segments go (with the sides), and this slice and those
            // after it run on the archive, as with -j 1, whose worker
            // then says which file did not fit.
            sb.again = true;
            sb.done = true;
            return false;
        }
        say(shown_path(x.args.archive), std::string("cannot write: ") + std::strerror(err));
        job.failed = true;
        sb.done = true;
        return false;
    }
    // On its way to the disk while the other slices run: the sync
    // before the report has less left to wait for.
    ::sync_file_range(job.arc.fd, x.next, end, SYNC_FILE_RANGE_WRITE);
    return true;
}

// Takes the entries of slice `s`, copied to the archive: lets go of its
// side (by `maker` when there is one), adds its entries to the job and,
// with `lines`, says each one added.
void take_side(Job& job, SideBySide& sb, SideRun& s, SideMaker* maker, bool lines) {
    AddJob& x = own_of(job);
    if (maker != nullptr) {
        maker->let_go(sb.joined);
    } else {
        s.let_go();
    }
    const size_t first_new = x.entries.size();
    take_new_entries(job, s.state);
    for (size_t k = first_new; lines && k < x.entries.size(); ++k) {
        const ArchiveEntry& e = x.entries[k];
        x.style.said.insert(e.offset);
        const PlannedFile& p = x.to_add[s.state.file_index(e.name)];
        plain_line(added_line(e, p.file.path() == e.name ? "" : p.file.path()));
    }
    s.let_go_of_lists();  // the thread's let_go touches none of them
}

// Joins the slices that can be, in order: each one that ended, after every
// one before it, then let go of by `maker` (here when there is none).
// `take` as signal_waiting has it: a signal that came meanwhile stops the
// add at the next slice.
void join_sides(Job& job, SideBySide& sb, SideMaker* maker, bool take) {
    // The added lines wait for the report while the live screen is up.
    const bool lines = output_choice().verbosity != Verbosity::quiet && !job.view->live();
    const bool escaped = sb.view->escaped();
    while (!sb.done && sb.joined < sb.sides.size() && sb.ended[sb.joined]) {
        SideRun& s = *sb.sides[sb.joined];
        const RunResult& result = sb.results[sb.joined];
        int64_t end = 0;
        int stop = 0;
        if (!side_joins(job, sb, s, result, escaped, end, stop)) break;
        if (!copy_side(job, sb, s, end)) break;
        take_side(job, sb, s, maker, lines);
        ++job.runs;
        job.last.result = result;
        ++sb.joined;
        sb.stop = stop != 0 ? stop : signal_waiting(take);
        sb.done = sb.stop != 0 || sb.escaped;
    }
}

// Gives `sb` one side per slice; each keeps its files twice, in `files`
// to go again one worker at a time and in its state for its own run.
void set_out_sides(SideBySide& sb, std::vector<AddRun>& slices) {
    for (AddRun& slice : slices) {
        auto s = std::make_unique<SideRun>();
        s->files = slice;
        s->state.files = std::move(slice);
        sb.sides.push_back(std::move(s));
    }
    sb.results.resize(sb.sides.size());
    sb.ended.assign(sb.sides.size(), false);
}

// The hooks of the side-by-side runs: a slice starts once `maker` has made
// its folder (one whose links could not be made is said, fails the job and
// does not start), and each slice that ends is joined with those before it.
// Every reference is held until run_workers returns.
RunHooks side_hooks(Job& job, SideBySide& sb, SideMaker& maker, SideView& view) {
    AddJob& x = own_of(job);
    RunHooks hooks;
    hooks.before_start = [&](size_t i, RunSpec& spec) {
        std::string error;
        const SideMade made = maker.made(i, error);
        if (made == SideMade::no_links) {
            const SignalsHeld held;  // said and failed in one piece
            say(error);
            job.failed = true;
        }
        if (made != SideMade::ready) return false;
        SideRun& s = *sb.sides[i];
        spec = std::move(s.spec);
        view.prepare(spec);
        view.watch_run(i, {std::move(s.watched), SLOT_KIND_READ, s.report.get(), s.state.cwd,
                           slice_paths(x, s.state)});
        return true;
    };
    hooks.on_end = [&](size_t i, const RunResult& result) {
        // A slice is joined whole or not at all; a signal meanwhile waits,
        // then goes on to the workers still running.
        const SignalsHeld held;
        sb.results[i] = result;
        sb.ended[i] = true;
        view.run_ended(i, result);  // before its report may go
        join_sides(job, sb, &maker, false);
        return !sb.done;
    };
    hooks.on_tick = view.hooks().on_tick;
    return hooks;
}

// After the side-by-side runs: takes the results of the slices whose end
// no hook saw, joins what can be and says how the add goes on. JOB_FINISH
// after Esc or a signal (the slices not joined are not reached) or when
// nothing goes again; JOB_GO_ON with the slices not joined back in
// `x.runs`, to go one worker at a time.
int settle_sides(Job& job, SideBySide& sb, SideView& view, std::vector<RunResult>& results) {
    AddJob& x = own_of(job);
    // A signal now stops the add at the next slice, as it would between runs.
    const SignalsHeld held;
    for (size_t k = 0; k < results.size(); ++k) {
        if (!sb.ended[k]) {
            sb.results[k] = std::move(results[k]);
            view.run_ended(k, sb.results[k]);
        }
        sb.ended[k] = true;
    }
    join_sides(job, sb, nullptr, true);
    view.ended(sb.joined);
    x.runs.clear();
    // Esc or a signal: the slices not joined are not reached.
    if (side_stop_step(job, view, sb.stop) == JOB_FINISH) return JOB_FINISH;
    if (!sb.again) return JOB_FINISH;
    for (size_t k = sb.joined; k < sb.sides.size(); ++k) {
        x.runs.push_back(std::move(sb.sides[k]->files));
    }
    return x.runs.empty() ? JOB_FINISH : JOB_GO_ON;
}

int add_side_by_side(Job& job) {
    AddJob& x = own_of(job);
    const AddArgs& args = x.args;
    if (!goes_side_by_side(job)) return JOB_GO_ON;
    std::vector<AddRun> slices = slices_of(x, job.total_bytes);
    if (slices.size() < 2) return JOB_GO_ON;
    SideBySide sb;
    set_out_sides(sb, slices);
    SideView view(*job.view, sb.sides.size());
    sb.view = &view;
    if (output_choice().verbosity == Verbosity::verbose) {
        plain_line("adding in " + std::to_string(sb.sides.size()) + " slices, up to " +
                   std::to_string(args.jobs) + " workers at once");
    }
    std::optional<SideMaker> maker;
    try {
        maker.emplace(x, sb.sides, args.jobs, std::min<size_t>(args.jobs / 4 + 1, 4));
    } catch (const std::system_error&) {
        return JOB_GO_ON;  // one worker at a time, as without -j
    }
    const RunHooks hooks = side_hooks(job, sb, *maker, view);
    std::vector<RunResult> results;
    try {
        results = run_workers(std::vector<RunSpec>(sb.sides.size()), args.jobs, hooks);
    } catch (const std::exception& ex) {
        say("cannot run the add workers side by side: " + std::string(ex.what()) +
            "; one at a time");
        if (sb.joined == 0 && !job.failed) return JOB_GO_ON;
        sb.again = !job.failed;
        sb.done = true;
    }
    maker.reset();            // every slice is this thread's again
    give_back_free_memory();  // the threads' room for the slices' lists
    return settle_sides(job, sb, view, results);
}

// The entries known before the command and those its runs wrote, each with
// its method before the runs, of which the archive open on `fd` may show
// the method byte removed now: those whose byte reads as removed, and those
// whose byte cannot be read (the scan judges them). In archive order.
std::vector<ArchiveEntry> removed_on_disk(int fd, const AddJob& x) {
    std::vector<ArchiveEntry> out;
    auto may_be_removed = [fd](const ArchiveEntry& e) {
        uint8_t method = 0;
        return ::pread(fd, &method, 1, static_cast<off_t>(e.method_pos())) != 1 ||
               method == METHOD_REMOVED;
    };
    for (const ArchiveEntry& e : x.before) {
        if (may_be_removed(e)) out.push_back(e);
    }
    for (size_t k = 0; k < x.written_methods.size(); ++k) {
        const ArchiveEntry& e = x.entries[x.before.size() + k];
        if (!may_be_removed(e)) continue;
        out.push_back(e);
        out.back().method = x.written_methods[k];
    }
    return out;
}

// The archive put right after the runs (x.after its entries now), given
// back only the runs' entries that are removed on disk now; what only the
// runs needed goes.
void put_archive_right(Job& job) {
    AddJob& x = own_of(job);
    x.by_name = NameIndex();
    // The archive's entries are about those the runs knew (and the removed
    // ones, which they did not list).
    const size_t expected = job.arc.scan.entries.size() - x.before.size() + x.entries.size();
    // The runs' entries go before the archive is scanned again, all but
    // those whose method byte says removed: only an entry that is removed
    // then can be given back, and nothing writes a method byte in between.
    const std::vector<ArchiveEntry> removable = removed_on_disk(job.arc.fd, x);
    std::vector<ArchiveEntry>().swap(x.entries);
    // Only an entry that is removed now can be given back: the list holds
    // those alone.
    auto restorable = [&removable](const ArchiveScan& now) {
        std::vector<ArchiveEntry> back;
        for (const ArchiveEntry& e : removable) {
            const ArchiveEntry* at = entry_at_offset(now, e.offset);
            if (at != nullptr && at->removed()) back.push_back(e);
        }
        return back;
    };
    x.after = put_right(x.args.archive, job.arc.fd, x.start, restorable, expected, job.failed);
    // What only the runs needed.
    std::vector<size_t>().swap(x.plan_index);  // to_add is empty from here on
    std::vector<uint8_t>().swap(x.written_methods);
    std::vector<ArchiveEntry>().swap(x.recorded);
}

// The archive on disk (with its folder, when the command made it), then
// its replace record removed. False when the archive could not be written
// to disk; either failure is said and fails the job.
bool archive_to_disk(Job& job) {
    const AddJob& x = own_of(job);
    const AddArgs& args = x.args;
    bool synced = sync_file(job.arc.fd);
    if (synced && !x.exists) synced = sync_directory(parent_directory(args.archive));
    if (!synced) {
        say(shown_path(args.archive), std::string("cannot write it to disk: ") +
                                          std::strerror(errno) + "; what was added may be lost");
        job.failed = true;
    }
    if (synced && x.record_written && !remove_replace_record(args.archive, job.arc.fd)) {
        say(shown_path(args.archive),
            std::string("cannot remove its replace record: ") + std::strerror(errno));
        job.failed = true;
    }
    return synced;
}

// x.entry_of and x.source_of from the files the runs added: the offset of
// each plan's file, and the plan's file of each offset, in offset order.
void index_added(AddJob& x) {
    x.entry_of.assign(x.plan.size(), -1);
    x.source_of.reserve(x.added.size());
    for (const auto& [i, offset] : x.added) {
        x.source_of.emplace_back(offset, i);
        x.entry_of[i] = offset;
    }
    // Of one offset, the last (as a map assigned in turn keeps). The runs
    // add in offset order: sorted already, but for a run that went again.
    auto by_offset = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (!std::is_sorted(x.source_of.begin(), x.source_of.end(), by_offset)) {
        std::stable_sort(x.source_of.begin(), x.source_of.end(), by_offset);
    }
    size_t kept = 0;
    for (size_t k = 0; k < x.source_of.size(); ++k) {
        if (k + 1 < x.source_of.size() && x.source_of[k + 1].first == x.source_of[k].first)
            continue;
        x.source_of[kept++] = x.source_of[k];
    }
    x.source_of.resize(kept);
}

// The archive put right and on disk (nothing is said to be added before it
// is), and the replace record gone, which has nothing left to give back.
// False when the archive could not be written to disk.
bool settle_archive(Job& job) {
    put_archive_right(job);
    const bool synced = archive_to_disk(job);
    index_added(own_of(job));
    return synced;
}

// The originals of the files of --move, which the worker saw through links:
// deleted by mox once their entries are on disk, each only while it is the
// file that was read (device and inode), with its length and modification
// time as listed. One that changed holds more than its entry (or other
// bytes) and is kept, said as a file that changed while it was read. A
// symbolic link named as the file is deleted itself, as the name moved, when
// what it leads to is unchanged.
void delete_staged_moves(Job& job) {
    AddJob& x = own_of(job);
    for (size_t i : x.staged_moves) {
        if (x.changed.count(i) != 0 || !x.went_in(i)) continue;  // said kept, or not added
        const WalkedFile& f = x.plan[i].file;
        const std::string path = x.host_path(i);
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;  // gone already
        if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) st = {};
        if (st.st_dev != f.dev || st.st_ino != f.ino) {
            say(shown_path(f.path()), "added, but not deleted: it is another file now");
            job.failed = true;
            continue;
        }
        if (!same_as_listed(f, st)) {
            const ArchiveEntry* at = x.after_at(x.entry_of[i]);
            say(shown_path(f.path()),
                changed_while_read(f, st, static_cast<int64_t>(at->unpacked_size)) +
                    "; it is not deleted");
            x.changed.insert(i);
            job.partial = true;
            continue;
        }
        if (::unlink(path.c_str()) != 0) {
            say(shown_path(f.path()),
                std::string("added, but not deleted: ") + std::strerror(errno));
            job.failed = true;
        }
    }
}

// What became of each file the command named, for the report.
void judge_files(Job& job) {
    AddJob& x = own_of(job);
    for (size_t i = 0; i < x.plan.size(); ++i) {
        if (x.plan[i].archive_name.empty()) continue;
        // A file that went in is in no line of the report: only the others
        // are kept for it.
        if (x.went_in(i)) continue;
        NotAdded n;
        n.name = x.plan[i].archive_name;
        if (x.plan[i].file.path() != n.name) n.path = x.plan[i].file.path();
        n.bracketed = is_ark_name(n.name) && !x.args.ark_files;
        n.in_archive = x.in_archive[i];
        n.added = false;
        n.decided = true;
        x.not_added.push_back(n);
    }
    x.style.source_of = [&x](int64_t offset) { return x.source_path(offset); };
    if (count_not_added(x.after, x.start, x.not_added) > 0) job.partial = true;
}

// Where a line of the name map comes from.
struct MapSource {
    const std::string* name;
    const std::string* known_path;  // a line the map had; null: the plan's file `file`
    size_t file;
    uint32_t turn;  // of two of a name, the later holds
    bool none;      // the file is its name in the working directory: no line
};

// The sources of the name map's lines, sorted by name and, of one name, in
// turn: the lines the map had whose names are still live, then each new
// live entry in archive order.
std::vector<MapSource> map_sources(const AddJob& x) {
    std::vector<MapSource> sources;
    uint32_t turn = 0;
    if (!x.naming.known.empty()) {
        auto by_text = [](const std::string* a, const std::string* b) { return *a < *b; };
        std::vector<const std::string*> live;  // the live entries' names, sorted
        for (const ArchiveEntry& e : x.after.entries) {
            if (!e.removed()) live.push_back(&e.name);
        }
        std::sort(live.begin(), live.end(), by_text);
        for (const auto& [name, path] : x.naming.known) {
            if (std::binary_search(live.begin(), live.end(), &name, by_text)) {
                sources.push_back({&name, &path, 0, turn++, false});
            }
        }
    }
    sources.reserve(sources.size() + x.source_of.size());
    for (const auto& [offset, i] : x.source_of) {
        const ArchiveEntry* e = x.after_at(offset);
        if (e == nullptr || e->removed()) continue;
        sources.push_back(
            {&e->name, nullptr, i, turn++, map_path_of(x.plan[i].file.path()) == e->name});
    }
    std::sort(sources.begin(), sources.end(), [](const MapSource& a, const MapSource& b) {
        const int c = a.name->compare(*b.name);
        return c != 0 ? c < 0 : a.turn < b.turn;
    });
    return sources;
}

// Whether sources[k] gives a line, with its path in `path`: none when a
// later source has its name, or when its file is its name in the working
// directory.
bool map_line_of(const AddJob& x, const std::vector<MapSource>& sources, size_t k,
                 std::string& path) {
    const MapSource& s = sources[k];
    if (k + 1 < sources.size() && *sources[k + 1].name == *s.name) return false;
    if (s.none) return false;
    path = s.known_path != nullptr ? *s.known_path : map_path_of(x.plan[s.file].file.path());
    return true;
}

// The name map's text from its sorted sources, made at its size: each
// line's length first.
std::string name_map_text(const AddJob& x, const std::vector<MapSource>& sources) {
    std::string text = map_text_head();
    size_t size = text.size();
    std::string path;
    for (size_t k = 0; k < sources.size(); ++k) {
        if (map_line_of(x, sources, k, path)) {
            size += sources[k].name->size() + escape_map_path(path).size() + 2;
        }
    }
    text.reserve(size);
    for (size_t k = 0; k < sources.size(); ++k) {
        if (map_line_of(x, sources, k, path)) add_map_line(text, *sources[k].name, path);
    }
    return text;
}

// The name map: the archive's names of files that came from elsewhere than
// their name in the working directory, written with --map. The lines the
// map had whose names are still live, then each new entry in archive order
// (a later one of a name in place of an earlier, one that is its file's
// own name in place of none), sorted by name. Made from a list of where
// each line comes from (32 bytes a line) into the map's text, where maps
// of the names and paths took ten times as much.
void write_name_map(Job& job) {
    AddJob& x = own_of(job);
    const AddArgs& args = x.args;
    if (args.map.empty()) return;
    std::vector<MapSource> sources = map_sources(x);
    const std::string text = name_map_text(x, sources);
    std::vector<MapSource>().swap(sources);
    std::string error;
    if (!write_map_text(args.map, text, error)) {
        say(shown_path(args.map), "cannot write the name map: " + error);
        job.failed = true;
    }
}

// The report: as JSON, or as text with the names given this run (as --map
// writes them).
void report_add(Job& job, int status) {
    AddJob& x = own_of(job);
    const AddArgs& args = x.args;
    x.style.stopped = stop_line(job.last);
    if (args.json) {
        RunEnd end;
        end.stopped = stop_name(job.last);
        if (job.runs > 0) end.worker_status = job.last.result.status;
        end.status = status;
        end.problems = said_lines();
        print_add_json(stdout, args.archive, x.before, x.after, x.start, x.not_added, end,
                       x.style.source_of);
        return;
    }
    print_add_report(stdout, x.before, x.after, x.start, x.not_added, x.style);
    if (!x.style.files || !args.dos_names) return;
    bool heading = false;
    for (const auto& [offset, i] : x.source_of) {
        if (!x.plan[i].renamed || x.after_at(offset) == nullptr) continue;
        if (!heading) std::printf("names given (archive name, path):\n");
        heading = true;
        std::printf("  %s  %s\n", padded(shown_name(x.plan[i].archive_name), 12).c_str(),
                    shown_path(map_path_of(x.plan[i].file.path())).c_str());
    }
}

// The tree index after the new entries, the old one then marked removed.
void keep_tree_index(Job& job) {
    AddJob& x = own_of(job);
    if (!x.tree || !x.after.intact()) return;
    give_back_free_memory();  // the runs' lists are gone
    AddedFiles files;         // the plan's, as the runs took them
    files.count = x.added.size();
    files.file = [&x](size_t k) -> const WalkedFile& { return x.plan[x.added[k].first].file; };
    files.offset = [&x](size_t k) { return x.added[k].second; };
    uint16_t date = 0, time = 0;
    dos_time_now(date, time);
    if (!write_tree_index_after_add(x.args.archive, job.arc.fd, x.after, x.old_tree, files,
                                    x.others, date, time)) {
        job.failed = true;
    }
}

// fn(0) .. fn(n - 1) on `threads` threads (this one among them), each
// taking the next of them in turn; the stopping signals are held on the
// others. fn must be safe to call side by side.
void on_threads(size_t n, size_t threads, const std::function<void(size_t)>& fn) {
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < n;) fn(k);
    };
    std::vector<std::thread> others;
    {
        const SignalsHeld held;  // the threads start with them held
        for (size_t t = 1; t < threads; ++t) {
            try {
                others.emplace_back(work);
            } catch (const std::system_error&) {
                break;  // fewer threads, the same work
            }
        }
    }
    work();
    for (std::thread& t : others) t.join();
}

// Each file that went in and has changed since it was listed (its length or
// its modification time): its entry holds what was read, which the file no
// longer is. Said, and the command's status is 1.
void say_changed_sources(Job& job) {
    AddJob& x = own_of(job);
    // A look at every file: on several threads for a tree of many (what is
    // said, in order, after). Few have changed: a pointer's room each.
    std::vector<std::unique_ptr<std::string>> whys(x.added.size());
    const size_t threads = x.added.size() < 1024 ? 1 : std::min<size_t>(x.args.jobs, 8);
    on_threads(x.added.size(), threads, [&](size_t k) {
        const auto& [i, offset] = x.added[k];
        const ArchiveEntry* at = x.after_at(offset);
        if (!x.went_in(i) || at == nullptr) return;
        std::string why = changed_while_read(x.plan[i].file, x.host_path(i),
                                             static_cast<int64_t>(at->unpacked_size));
        if (!why.empty()) whys[k] = std::make_unique<std::string>(std::move(why));
    });
    for (size_t k = 0; k < x.added.size(); ++k) {
        const size_t i = x.added[k].first;
        if (!whys[k]) continue;
        const std::string& why = *whys[k];
        const bool kept =
            std::find(x.staged_moves.begin(), x.staged_moves.end(), i) != x.staged_moves.end();
        say(shown_path(x.plan[i].file.path()), why + (kept ? "; it is not deleted" : ""));
        x.changed.insert(i);
        job.partial = true;
    }
}

int finish_add(Job& job) {
    give_back_free_memory();  // the runs' room, before the archive is scanned again
    const bool synced = settle_archive(job);
    say_changed_sources(job);
    if (synced) {
        delete_staged_moves(job);
        keep_tree_index(job);
    }
    judge_files(job);
    write_name_map(job);
    const int status = run_status(job.last, job.failed, job.partial);
    report_add(job, status);
    return status;
}

// One attempt at the command; ADD_RETRY when another mox created the
// archive between the check and the create.
int add_once(const AddArgs& args) {
    // Signals wait while the archive is put right after the runs: a signal
    // then would leave it half put right.
    static const JobSteps steps{check_add, next_add_run, settle_add_run, finish_add, true};
    Job job;
    AddJob own(args);  // after job: a created archive is looked at before it is closed
    job.archive = args.archive;
    job.what = "add";
    job.open_first = false;
    job.no_wait = args.no_wait;
    job.existing = args.existing;
    job.batch = args.batch;
    job.own = &own;
    return run_job(steps, job);
}

}  // namespace

int cmd_add(const AddArgs& args) {
#ifdef __GLIBC__
    // A tree add's lists are many and large, each for one step: from 128
    // KiB (below the program's own limit) each one is a mapping of its own,
    // given back whole when it goes (at -j 15 on a kernel tree the peak is
    // 5 MB lower than with 256 KiB).
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
    if (!is_directory(args.dir)) {
        say(shown_path(args.dir), "not a directory");
        return EXIT_FAILED;
    }
    for (int round = 0; round < ADD_RETRIES; ++round) {
        const int status = add_once(args);
        if (status != ADD_RETRY) return status;
    }
    say(shown_path(args.archive), "it keeps coming and going while mox opens it; nothing added");
    return EXIT_FAILED;
}

}  // namespace mox::launch

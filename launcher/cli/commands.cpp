// The add, list and extract commands: the archive is opened and read here,
// the worker is started through run_worker, and the archive's end is put
// right afterwards.
#include "launcher/cli/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

#include "launcher/cli/live.h"
#include "launcher/lib/archive.h"
#include "launcher/lib/report.h"
#include "launcher/lib/run.h"
#include "launcher/lib/select.h"

namespace mox::launch {

namespace {

// Runs the add, list and extract commands on an archive that is opened and scanned first. Add and
// extract share one course: choose names, fill a RunSpec with the lists, flags and offsets, start
// the live view, let run_worker do the work, stop the view and report. While the worker runs, the
// spec's callbacks answer its questions and draw progress, and a tick may throw Interrupted to end
// the run. Afterwards add scans the archive again and puts its end right, while extract compares
// each file with its state before the run.
constexpr uint8_t F_SELECTED = 0x80;
constexpr uint8_t F_BRACKETED = 0x40;
constexpr uint8_t F_ENCRYPTED = 0x10;
constexpr uint16_t O_ARK_FILES = 0x10;
constexpr uint16_t O_SQUEEZE = 0x80;
constexpr uint16_t O_MOVE = 0x100;
// The limit for each list handed to a worker. The messages about names left out have the number in
// their text, so both must change together.
constexpr int MAX_LIST = 32767;

void problem(const std::string& text) {
    std::fprintf(stderr, "mox: %s\n", text.c_str());
}

// Gives the number handed to the worker as the answer to a name that exists already. Values
// without a case of their own give -1; for ask this number is not used, because AskPolicy is
// interactive then.
int16_t answer_of(Existing e) {
    switch (e) {
        case Existing::replace:
            return 0;
        case Existing::skip:
            return 1;
        case Existing::replace_all:
            return 2;
        default:
            return -1;
    }
}

// The live view, when standard output is a terminal and the view is built.
bool live_begin() {
#ifdef MOX_HAVE_LIVE
    // The view is not started unless standard output is a terminal. A false result also leaves the
    // progress callback unset and turns ask into skip.
    return ::isatty(STDOUT_FILENO) && live_start();
#else
    return false;
#endif
}
void live_show(uint8_t* image, const Progress& p) {
#ifdef MOX_HAVE_LIVE
    live_tick(image, p);
#else
    (void)image;
    (void)p;
#endif
}
// Asks about the name under the panel highlight.
int16_t live_question(const uint8_t* image, uint8_t highlight) {
#ifdef MOX_HAVE_LIVE
    return live_ask(image, highlighted_name(image, highlight));
#else
    (void)image;
    (void)highlight;
    return -1;
#endif
}
// The name under the panel highlight, "" when there is none.
std::string panel_name(const uint8_t* image, uint8_t highlight) {
#ifdef MOX_HAVE_LIVE
    return highlighted_name(image, highlight);
#else
    (void)image;
    (void)highlight;
    return "";
#endif
}
// Thrown from a tick when the user interrupted the live view; run_worker
// then ends the worker.
struct Interrupted {};
// Called at the end of a tick, so the exception passes out through run_worker to the handler of
// the command.
void live_check_interrupt() {
#ifdef MOX_HAVE_LIVE
    if (live_interrupted()) throw Interrupted{};
#endif
}
int interrupted_status() {
#ifdef MOX_HAVE_LIVE
    // Follows the shell's convention of 128 plus the signal number; SIGINT, which is 2, gives 130,
    // the value of the build without the view.
    return 128 + live_signal();
#else
    return 130;
#endif
}
void live_end() {
#ifdef MOX_HAVE_LIVE
    live_stop();
#endif
}

// The policy for names that exist already: an explicit choice, else ask on a
// terminal with a live view, else skip.
struct AskPolicy {
    bool interactive = false;
    // The default, 1, is the answer for skip.
    int16_t fixed = 1;
};

// Needs the result of live_begin, so the view has to be started first. The message about a missing
// terminal appears for an explicit ask alone; with no choice made, skip is taken silently.
AskPolicy ask_policy(std::optional<Existing> chosen, bool live) {
    AskPolicy p;
    Existing e = chosen.value_or(live ? Existing::ask : Existing::skip);
    if (e == Existing::ask && !live) {
        problem("no terminal to ask on: names that exist already are skipped");
        e = Existing::skip;
    }
    p.interactive = e == Existing::ask;
    p.fixed = answer_of(e);
    return p;
}

// Owns the descriptor and closes it on every way out of a command. Pass it by reference: a copy
// would close the same descriptor a second time.
struct OpenArchive {
    int fd = -1;
    ArchiveScan scan;
    ~OpenArchive() {
        if (fd >= 0) ::close(fd);
    }
};

// Success means that the file could be opened and scanned, not that it is whole: the caller has to
// look at scan.damaged(). On failure after the open, the descriptor stays in out and is closed by
// its destructor.
bool open_existing(const std::string& path, int flags, OpenArchive& out) {
    out.fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (out.fd < 0) {
        problem("cannot open " + path + ": " + std::strerror(errno));
        return false;
    }
    struct stat st;
    // Asks the open descriptor, not the path, so the answer concerns the very file that is scanned
    // next.
    if (::fstat(out.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        problem(path + ": not a regular file");
        return false;
    }
    out.scan = scan_archive(out.fd);
    return true;
}

std::string damage_text(const std::string& path, const ArchiveScan& s) {
    return path + ": damaged archive at offset " + std::to_string(s.stop) + ": " + s.problem;
}

// Follows symbolic links, so a link to a directory is accepted.
bool is_directory(const std::string& dir) {
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void forward_worker_stderr(const RunResult& r) {
    if (!r.stderr_text.empty()) std::fputs(r.stderr_text.c_str(), stderr);
}

// A failed fstat counts as size 0, which the add progress turns into a growth of 0.
int64_t file_size(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace

// Returns 1 for failures found before the worker does its work, otherwise the worker's status or,
// after an interruption, 128 plus the signal.
int cmd_add(const AddArgs& args) {
    if (!is_directory(args.dir)) {
        problem(args.dir + ": not a directory");
        return 1;
    }
    OpenArchive arc;
    struct stat ast;
    bool exists = ::stat(args.archive.c_str(), &ast) == 0;
    if (exists) {
        if (!open_existing(args.archive, O_RDWR, arc)) return 1;
        if (arc.scan.damaged()) {
            problem(damage_text(args.archive, arc.scan) + " (nothing added)");
            return 1;
        }
        // The worker gets its offsets as signed 32-bit numbers, so an archive whose entries end
        // beyond 2147483645 is refused.
        if (arc.scan.stop > INT32_MAX - 2) {
            problem(args.archive + ": archive of 2 GiB or more");
            return 1;
        }
    } else if (errno != ENOENT) {
        problem("cannot open " + args.archive + ": " + std::strerror(errno));
        return 1;
    }

    // The device and inode identify the archive whatever path it was named by; 0 and 0 are passed
    // when there is none yet.
    DirListing listing = list_directory(args.dir, exists ? ast.st_dev : 0, exists ? ast.st_ino : 0);
    for (const LeftOut& n : listing.notes) {
        // A file left out is mentioned only when the user's patterns name it.
        if (named_by(n.name, args.patterns)) problem(n.name + ": " + n.reason + ", left out");
    }
    // Cut before the selection, so a pattern can no longer match a file beyond the limit.
    if (listing.files.size() > static_cast<size_t>(MAX_LIST)) {
        problem("more than 32767 files: the rest are left out");
        listing.files.resize(MAX_LIST);
    }
    // From here on names, listing.files and sel.chosen share one index.
    std::vector<std::string> names;
    for (const DirFile& f : listing.files) names.push_back(f.name);
    Selection sel = select_names(names, args.patterns);
    for (const std::string& p : sel.unmatched) problem("no file matches " + p);
    uint64_t run_total = 0;
    int chosen = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        if (!sel.chosen[i]) continue;
        ++chosen;
        // Progress counts archive growth: each entry adds its marker, method
        // byte and header to the file's bytes (a stored entry ends exactly there).
        run_total += static_cast<uint64_t>(listing.files[i].size) + ARC_ENTRY_OVERHEAD;
    }
    if (chosen == 0) {
        problem("nothing to add");
        return 1;
    }
    // Created only now, so a run that finds nothing to add leaves no empty archive behind. O_EXCL
    // makes the open fail if a file of that name has appeared since the check above.
    if (!exists) {
        arc.fd = ::open(args.archive.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (arc.fd < 0) {
            problem("cannot create " + args.archive + ": " + std::strerror(errno));
            return 1;
        }
        arc.scan = scan_archive(arc.fd);
    }

    // The entries as they were before the run, kept for the report; the worker's work shows up
    // only in the second scan.
    const std::vector<ArchiveEntry> before = arc.scan.live();
    const int64_t start = arc.scan.stop;
    RunSpec spec;
    spec.worker = worker_dir() + "/mox1";
    // Checked beforehand so that a missing worker gets a message with its path, before the live
    // view takes over the terminal.
    if (::access(spec.worker.c_str(), X_OK) != 0) {
        problem("cannot run the add worker " + spec.worker + ": " + std::strerror(errno));
        return 1;
    }
    // Squeezing is on unless store is asked for: no options give 0x80, move makes it 0x180, and
    // store with ark_files gives 0x10.
    spec.options = static_cast<uint16_t>((args.store ? 0 : O_SQUEEZE) | (args.move ? O_MOVE : 0) |
                                         (args.ark_files ? O_ARK_FILES : 0));
    // The list holds files that were not chosen too; the flag tells them apart. A chosen name
    // ending in .ARK gets 0x80 and 0x40, together 0xC0.
    for (size_t i = 0; i < names.size(); ++i) {
        uint8_t flags = static_cast<uint8_t>((sel.chosen[i] ? F_SELECTED : 0) |
                                             (is_ark_name(names[i]) ? F_BRACKETED : 0));
        spec.dir_list.push_back(sel_item(names[i], flags));
    }
    for (const ArchiveEntry& e : before) {
        if (spec.archive_list.size() >= static_cast<size_t>(MAX_LIST)) break;
        SelItem item;
        item.flags = e.encrypted != 0 ? F_ENCRYPTED : 0;
        // Copies the name bytes as the archive holds them, not the text form in e.name that is
        // used for messages and matching.
        std::memcpy(item.name, e.raw_name, sizeof item.name);
        spec.archive_list.push_back(item);
        // Pushed together with the item, so an offset and its entry have the same index. The cast
        // fits because the end of the scan was limited above.
        spec.offsets.push_back(static_cast<int32_t>(e.method_pos()));
    }
    spec.archive_name = args.archive;
    spec.archive_fd = arc.fd;
    spec.cwd = args.dir;
    spec.keep_image = false;  // only the status and the flags are read afterwards
    // Puts the descriptor at the offset where the scan stopped, the same one from which growth is
    // counted.
    if (::lseek(arc.fd, static_cast<off_t>(start), SEEK_SET) < 0) {
        problem("cannot seek in " + args.archive + ": " + std::strerror(errno));
        return 1;
    }

    // From here until live_end the view may hold the terminal, so each way out stops it before a
    // message is printed.
    bool live = live_begin();
    AskPolicy policy = ask_policy(args.existing, live);
    const uint8_t highlight = spec.highlight_colour;
    spec.ask = [policy, highlight](const uint8_t* image) -> int16_t {
        if (!policy.interactive) return policy.fixed;
        return live_question(image, highlight);
    };
    if (live) {
        const int fd = arc.fd;
        // Bytes done: the archive's growth; the file in work is the one under
        // the highlight, its bytes done the growth since it came up.
        std::map<std::string, int64_t> sizes;
        for (const DirFile& f : listing.files) sizes[f.name] = f.size;
        // Holds the name last seen and the growth at that moment. A lambda that is not mutable
        // cannot change what it captured by value, so the state lies behind a shared pointer and
        // lasts from tick to tick.
        auto current = std::make_shared<std::pair<std::string, int64_t>>();
        spec.on_tick = [fd, start, run_total, sizes, current, highlight](uint8_t* image) {
            Progress p;
            // Never below 0, as a negative number would become a huge one in the unsigned field.
            int64_t grown = std::max<int64_t>(file_size(fd) - start, 0);
            p.run_done = static_cast<uint64_t>(grown);
            p.run_total = run_total;
            std::string name = panel_name(image, highlight);
            // A new name moves the starting point: if B.TXT comes up at a growth of 5000, then at
            // 5600 its bytes done are 600.
            if (name != current->first) *current = {name, grown};
            p.file = name;
            auto it = sizes.find(name);
            // With no highlighted name, or one that is not in the listing, the total is 0.
            p.file_total =
                it == sizes.end() ? 0 : static_cast<uint64_t>(it->second) + ARC_ENTRY_OVERHEAD;
            p.file_done = static_cast<uint64_t>(grown - current->second);
            live_show(image, p);
            live_check_interrupt();
        };
    }

    RunResult result;
    bool interrupted = false;
    try {
        result = run_worker(spec);
    } catch (const Interrupted&) {
        // Unlike extract, add goes on after an interruption, because the archive may end inside an
        // entry and has to be put right below.
        interrupted = true;
        result.status = interrupted_status();
    } catch (const std::exception& ex) {
        live_end();
        problem(std::string("cannot run the add worker: ") + ex.what());
        return 1;
    }
    live_end();
    if (interrupted) problem("interrupted");
    forward_worker_stderr(result);

    // The worker may have stopped anywhere, so the state of the archive is read from the file
    // again and not inferred from the status.
    ArchiveScan after = scan_archive(arc.fd);
    if (after.damaged()) {
        if (repair_tail(arc.fd, after)) {
            problem(args.archive + ": the run stopped inside an entry at offset " +
                    std::to_string(after.stop) +
                    "; the archive now ends after the last complete entry");
        } else {
            problem(args.archive + ": cannot repair the archive's end: " + std::strerror(errno));
        }
        // Scanned once more so that the report is based on the repaired file.
        after = scan_archive(arc.fd);
    } else if (after.how == ArchiveStop::end_of_file) {
        if (!write_end_mark(arc.fd, after.stop)) {
            problem(args.archive + ": cannot write the end mark: " + std::strerror(errno));
        }
    }
    // Receives every chosen file, also those that were added. What became of each has to be told
    // from before and after, which go to the report along with it.
    std::vector<NotAdded> not_added;
    for (size_t i = 0; i < names.size(); ++i) {
        if (!sel.chosen[i]) continue;
        NotAdded n;
        n.name = names[i];
        n.bracketed = is_ark_name(names[i]) && !args.ark_files;
        for (const ArchiveEntry& e : before) n.in_archive = n.in_archive || e.name == names[i];
        not_added.push_back(n);
    }
    print_add_report(stdout, before, after, start, not_added);
    return result.status;
}

int cmd_list(const std::string& archive, bool json) {
    OpenArchive arc;
    if (!open_existing(archive, O_RDONLY, arc)) return 1;
    if (json) {
        print_listing_json(stdout, archive, arc.scan);
    } else {
        print_listing(stdout, arc.scan);
    }
    // The entries up to the damage are printed first; the damage then goes to standard error and
    // makes the status 1, so JSON on standard output is not mixed with the message.
    if (arc.scan.damaged()) {
        problem(damage_text(archive, arc.scan));
        return 1;
    }
    return 0;
}

namespace {

// What a file of the output directory looked like before the run.
struct FileMark {
    bool present = false;
    ino_t ino = 0;
    // The time of the last status change, which the system sets itself. The modification time
    // would not do, since an extracted file is given the date recorded in the archive.
    struct timespec ctime {};
    int64_t size = 0;
};

FileMark mark_of(const std::string& path) {
    FileMark m;
    struct stat st;
    // lstat looks at a symbolic link itself, not at its target. Any failure counts as no file.
    if (::lstat(path.c_str(), &st) == 0) {
        m.present = true;
        m.ino = st.st_ino;
        m.ctime = st.st_ctim;
        m.size = st.st_size;
    }
    return m;
}

// A file overwritten in place keeps its inode but gets a new ctime, and one that was deleted and
// made anew differs in its inode or ctime. A file that is gone now counts as not touched. The size
// is not compared; it serves the progress display.
bool touched(const FileMark& before, const FileMark& now) {
    if (!now.present) return false;
    if (!before.present) return true;
    return now.ino != before.ino || now.ctime.tv_sec != before.ctime.tv_sec ||
           now.ctime.tv_nsec != before.ctime.tv_nsec;
}

}  // namespace

int cmd_extract(const ExtractArgs& args) {
    if (!is_directory(args.dir)) {
        problem(args.dir + ": not a directory");
        return 1;
    }
    OpenArchive arc;
    // Writing is needed only to mark entries as removed, so without --move an archive that may
    // merely be read will do.
    if (!open_existing(args.archive, args.move ? O_RDWR : O_RDONLY, arc)) return 1;
    if (arc.scan.damaged()) {
        problem(damage_text(args.archive, arc.scan) + "; the entries before it are extracted");
    }
    std::vector<ArchiveEntry> entries;
    for (const ArchiveEntry& e : arc.scan.live()) {
        // Offsets go to the worker as signed 32-bit numbers. Where add refuses such an archive,
        // extract leaves out just the entries that reach beyond the limit.
        if (e.end() > INT32_MAX) {
            problem(e.name + ": lies beyond 2 GiB in the archive, left out");
            continue;
        }
        if (entries.size() == static_cast<size_t>(MAX_LIST)) {
            problem("more than 32767 entries: the rest are left out");
            break;
        }
        entries.push_back(e);
    }
    // From here on entries, names, sel.chosen, marks, the worker's list and its returned flags are
    // matched by index, so none of them may be filtered or sorted alone.
    std::vector<std::string> names;
    for (const ArchiveEntry& e : entries) names.push_back(e.name);
    Selection sel = select_names(names, args.patterns);
    for (const std::string& p : sel.unmatched) problem("no entry matches " + p);
    // The worker would write through a symbolic link of that name, to a file
    // outside the directory: such entries are left out.
    for (size_t i = 0; i < entries.size(); ++i) {
        struct stat lst;
        std::string target = args.dir + "/" + entries[i].name;
        if (sel.chosen[i] && ::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
            problem(entries[i].name + ": a symbolic link of that name exists, not extracted");
            sel.chosen[i] = false;
        }
    }
    int chosen = 0;
    uint64_t run_total = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!sel.chosen[i]) continue;
        ++chosen;
        // A negative size in a header counts as 0 and cannot lower the total or wrap it round.
        run_total += static_cast<uint64_t>(std::max(entries[i].unpacked_size, 0));
    }
    if (chosen == 0) {
        problem("nothing to extract");
        return 1;
    }

    RunSpec spec;
    spec.worker = worker_dir() + "/mox2";
    if (::access(spec.worker.c_str(), X_OK) != 0) {
        problem("cannot run the extract worker " + spec.worker + ": " + std::strerror(errno));
        return 1;
    }
    spec.options = args.move ? O_MOVE : 0;
    // Taken for each entry before the worker starts, as the comparison afterwards means nothing
    // without the earlier state.
    std::vector<FileMark> marks;
    for (size_t i = 0; i < entries.size(); ++i) {
        const ArchiveEntry& e = entries[i];
        SelItem item;
        // Both bits may be set: a chosen encrypted entry gets 0x90.
        item.flags = static_cast<uint8_t>((sel.chosen[i] ? F_SELECTED : 0) |
                                          (e.encrypted != 0 ? F_ENCRYPTED : 0));
        std::memcpy(item.name, e.raw_name, sizeof item.name);
        spec.archive_list.push_back(item);
        spec.offsets.push_back(static_cast<int32_t>(e.method_pos()));
        marks.push_back(mark_of(args.dir + "/" + e.name));
    }
    spec.archive_name = args.archive;
    spec.archive_fd = arc.fd;
    spec.cwd = args.dir;
    spec.keep_image = false;  // only the status and the flags are read afterwards

    bool live = live_begin();
    AskPolicy policy = ask_policy(args.existing, live);
    const uint8_t highlight = spec.highlight_colour;
    spec.ask = [policy, highlight](const uint8_t* image) -> int16_t {
        if (!policy.interactive) return policy.fixed;
        return live_question(image, highlight);
    };
    if (live) {
        // Bytes done: the entries whose files were written in this run, the
        // last of them counted by its size so far.
        spec.on_tick = [&entries, &sel, &marks, &args, run_total](uint8_t* image) {
            Progress p;
            p.run_total = run_total;
            uint64_t done = 0;
            for (size_t i = 0; i < entries.size(); ++i) {
                if (!sel.chosen[i]) continue;
                FileMark now = mark_of(args.dir + "/" + entries[i].name);
                if (!touched(marks[i], now)) continue;
                // Adds the size of the touched file before this one, so the latest stays out of
                // done until the end. Files of 1000 and 500 bytes and a third with 200 so far
                // leave done at 1500, and the run stands at 1700.
                done += p.file_done;
                p.file = entries[i].name;
                p.file_total = static_cast<uint64_t>(std::max(entries[i].unpacked_size, 0));
                p.file_done = static_cast<uint64_t>(std::max<int64_t>(now.size, 0));
            }
            p.run_done = done + p.file_done;
            live_show(image, p);
            live_check_interrupt();
        };
    }

    RunResult result;
    try {
        result = run_worker(spec);
    } catch (const Interrupted&) {
        // Returns without a report; the files written up to then stay where they are.
        live_end();
        problem("interrupted");
        return interrupted_status();
    } catch (const std::exception& ex) {
        live_end();
        problem(std::string("cannot run the extract worker: ") + ex.what());
        return 1;
    }
    live_end();
    forward_worker_stderr(result);

    std::vector<ExtractOutcome> outcomes;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!sel.chosen[i]) continue;
        ExtractOutcome o;
        o.name = entries[i].name;
        // The order of the tests matters: encryption is settled first, then a cleared selection
        // bit in the returned flags means skipped. With the bit still set, the file on disk
        // decides between written and not reached.
        if (entries[i].encrypted != 0) {
            o.what = ExtractOutcome::encrypted;
        } else if ((result.archive_flags[i] & F_SELECTED) == 0) {
            o.what = ExtractOutcome::skipped;
        } else if (touched(marks[i], mark_of(args.dir + "/" + entries[i].name))) {
            o.what = ExtractOutcome::written;
        } else {
            o.what = ExtractOutcome::not_reached;
        }
        outcomes.push_back(o);
    }
    // The report is told of a move only when the worker ended with status 0.
    print_extract_report(stdout, outcomes, args.move && result.status == 0);
    if (arc.scan.damaged()) {
        problem(args.archive + ": stopped at the damage at offset " +
                std::to_string(arc.scan.stop));
    }
    return result.status;
}

}  // namespace mox::launch

// mox add: the working directory's files are listed and selected here, the
// add worker appends them, and the archive's end is put right afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "launcher/cli/commands.h"
#include "launcher/cli/output.h"
#include "launcher/cli/plain.h"
#include "launcher/cli/session.h"
#include "launcher/cli/status.h"
#include "launcher/lib/durable.h"
#include "launcher/lib/failure.h"
#include "launcher/lib/report.h"
#include "launcher/lib/select.h"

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

// The last component of a DOS path as the host report names a file
// ("C:\\WORK\\A.TXT" gives "A.TXT").
std::string dos_base(const std::string& name) {
    size_t slash = name.find_last_of('\\');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Says why the run stopped when the worker ended with 255 (the entry in work
// is the one under the highlight, which the add worker leaves on it), and
// each failed call the worker carried on after. `sizes` are the files'
// lengths as listed. True when anything failed.
bool say_add_failures(const ViewedRun& run, const std::string& archive, uint8_t highlight,
                      const std::map<std::string, int64_t>& sizes) {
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
            auto size = sizes.find(in_work);
            for (const ReportSlot& slot : run.slots) {
                if (slot.kind != SLOT_KIND_READ || slot.name != in_work || size == sizes.end())
                    continue;
                if (slot.read < static_cast<uint64_t>(size->second)) {
                    what = "not added: it became shorter while it was read (" +
                           std::to_string(slot.read) + " of " + std::to_string(size->second) +
                           " bytes)";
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

// With --move, each file added is deleted once its entry is on disk; one
// that is still there is said, with the failed delete or sync that kept it.
// True when there was one.
bool say_not_deleted(const ViewedRun& run, const std::string& dir, const ArchiveScan& after,
                     int64_t start) {
    std::optional<ReportFailure> why;
    for (const ReportFailure& f : carried_failures(run)) {
        if (f.op == HOST_OP_REMOVE || f.op == HOST_OP_COMMIT) why = f;
    }
    bool said = false;
    for (const ArchiveEntry& e : after.entries) {
        struct stat st;
        if (e.offset < start || e.removed()) continue;
        if (::lstat((dir + "/" + e.name).c_str(), &st) != 0) continue;
        say(shown_name(e.name), why ? ignored_failure_text(RunKind::add, *why)
                                    : std::string("added, but not deleted: it is still there"));
        said = true;
    }
    return said;
}

// The archive after the run, put right: the tail of an entry the worker
// stopped inside cut back, old entries whose replacement did not come to be
// given back, the end mark in place. `failed` is set when that fails.
ArchiveScan put_right(const std::string& path, int fd, int64_t start,
                      const std::vector<ArchiveEntry>& before, bool& failed) {
    const std::string arc = shown_path(path);
    ArchiveScan after = scan_archive(fd);
    if (!after.intact()) {
        if (after.stop < start) {
            // Not this run's doing: left for repair to judge.
            problem(damage_text(path, after));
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
    // new one: when the new one did not come to be, the old one stays.
    bool restored = false;
    for (const ArchiveEntry& old : before) {
        bool now_removed = false;
        for (const ArchiveEntry& e : after.entries) {
            if (e.offset == old.offset) now_removed = e.removed();
        }
        if (!now_removed) continue;
        bool replaced = false;
        for (const ArchiveEntry& e : after.entries) {
            replaced = replaced || (e.offset >= start && !e.removed() && e.name == old.name);
        }
        if (replaced) continue;
        if (restore_method(fd, old)) {
            say(shown_name(old.name), "the old entry is kept, since its replacement was not added");
            restored = true;
        } else {
            say(shown_name(old.name),
                std::string("the old entry stays removed: ") + std::strerror(errno));
            failed = true;
        }
    }
    return restored ? scan_archive(fd) : after;
}

// add_once's result when another mox created the archive between the check
// and the create: the command starts again, on the archive it made.
constexpr int ADD_RETRY = -1;

int add_once(const AddArgs& args) {
    OpenArchive arc;
    struct stat ast;
    bool exists = ::stat(args.archive.c_str(), &ast) == 0;
    if (exists) {
        if (int status = open_archive(args.archive, Access::write, args.no_wait, arc);
            status != EXIT_DONE) {
            return status;
        }
        if (arc.scan.damaged()) {
            problem(damage_text(args.archive, arc.scan) + "; nothing added" +
                    (arc.scan.foreign ? ""
                                      : " (mox repair --salvage OUT copies every complete entry)"));
            return EXIT_FAILED;
        }
        if (arc.scan.torn()) {
            // A writer stopped inside its last entry: cut back before adding.
            const ArchiveScan torn = arc.scan;
            if (!repair_tail(arc.fd, torn) || !sync_file(arc.fd)) {
                say(shown_path(args.archive),
                    std::string("cannot remove the torn tail: ") + std::strerror(errno));
                return EXIT_FAILED;
            }
            say(shown_path(args.archive),
                "removed the torn tail at offset " + std::to_string(torn.stop) + " (" +
                    (torn.stop_name.empty() ? "" : shown_name(torn.stop_name) + ", ") +
                    std::to_string(torn.file_size - torn.stop) + " bytes: " + torn.problem + ")");
            arc.scan = scan_archive(arc.fd);
        }
        if (arc.scan.stop > ARCHIVE_POS_MAX - static_cast<int64_t>(END_MARK_SIZE)) {
            say(shown_path(args.archive), "archive of 2 GiB or more; nothing added");
            return EXIT_FAILED;
        }
    } else if (errno != ENOENT) {
        say(shown_path(args.archive), std::string("cannot open: ") + std::strerror(errno));
        return EXIT_FAILED;
    }

    // Names passed over: left out by the launcher when the arguments named
    // them, patterns that matched nothing, names the run did not add.
    bool partial = false;
    bool failed = false;
    DirListing listing = list_directory(args.dir, exists ? ast.st_dev : 0, exists ? ast.st_ino : 0);
    for (const LeftOut& n : listing.notes) {
        if (!named_by(n.name, args.patterns)) continue;
        say(shown_path(n.name), n.reason + ", left out");
        partial = partial || !args.patterns.empty();
    }
    if (listing.files.size() > static_cast<size_t>(SEL_COUNT_MAX)) {
        say(shown_path(args.dir), "more than 32767 files: the rest are left out");
        listing.files.resize(SEL_COUNT_MAX);
    }
    std::vector<std::string> names;
    for (const DirFile& f : listing.files) names.push_back(f.name);
    Selection sel = select_names(names, args.patterns);
    for (const std::string& p : sel.unmatched) say(shown_path(p), "no file matches");
    partial = partial || !sel.unmatched.empty();
    int chosen = 0;
    for (size_t i = 0; i < names.size(); ++i) chosen += sel.chosen[i] ? 1 : 0;
    if (chosen == 0) {
        say(shown_path(args.archive), "nothing to add");
        return EXIT_PARTIAL;
    }
    // The files the worker is given: with skip, the names the archive holds
    // already are left out here, so that the worker neither asks nor beeps;
    // the report says each one.
    std::vector<bool> in_run = sel.chosen;
    if (existing_answer(args.existing, args.batch) == Existing::skip) {
        std::set<std::string> held;
        for (const ArchiveEntry& e : arc.scan.live()) held.insert(e.name);
        for (size_t i = 0; i < names.size(); ++i) {
            if (in_run[i] && held.count(names[i]) != 0) in_run[i] = false;
        }
    }
    if (!exists) {
        arc.fd = ::open(args.archive.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (arc.fd < 0 && errno == EEXIST) return ADD_RETRY;
        if (arc.fd < 0) {
            say(shown_path(args.archive), std::string("cannot create: ") + std::strerror(errno));
            return EXIT_FAILED;
        }
        // Another mox that opened it meanwhile may hold it, and write in it.
        if (int status = lock_for(args.archive, Access::write, args.no_wait, arc);
            status != EXIT_DONE) {
            return status;
        }
        arc.scan = scan_archive(arc.fd);
        if (!arc.scan.intact()) {
            problem(damage_text(args.archive, arc.scan) + "; nothing added");
            return EXIT_FAILED;
        }
    }

    const std::vector<ArchiveEntry> before = arc.scan.live();
    const int64_t start = arc.scan.stop;
    RunSpec spec;
    spec.worker = worker_path("mox1");
    if (::access(spec.worker.c_str(), X_OK) != 0) {
        say(shown_path(spec.worker),
            std::string("cannot run the add worker: ") + std::strerror(errno));
        return EXIT_FAILED;
    }
    spec.options =
        static_cast<uint16_t>((args.store ? 0 : OPT_SQUEEZE) | (args.move ? OPT_MOVE : 0) |
                              (args.ark_files ? OPT_ARK_FILES : 0));
    RunWatch watch;
    watch.kind = SLOT_KIND_READ;
    for (size_t i = 0; i < names.size(); ++i) {
        uint8_t flags = static_cast<uint8_t>((in_run[i] ? SEL_SELECTED : 0) |
                                             (is_ark_name(names[i]) ? SEL_BRACKETED : 0));
        spec.dir_list.push_back(sel_item(names[i], flags));
        // The worker passes over a bracketed name unless .ARK files are asked for.
        if (in_run[i] && (args.ark_files || !is_ark_name(names[i]))) {
            watch.files.push_back({names[i], static_cast<uint64_t>(listing.files[i].size)});
        }
    }
    for (const ArchiveEntry& e : before) {
        if (spec.archive_list.size() >= static_cast<size_t>(SEL_COUNT_MAX)) break;
        SelItem item;
        item.flags = e.encrypted != 0 ? SEL_ENCRYPTED : 0;
        std::memcpy(item.name, e.raw_name, sizeof item.name);
        spec.archive_list.push_back(item);
        spec.offsets.push_back(static_cast<int32_t>(e.method_pos()));
    }
    spec.archive_name = args.archive;
    spec.archive_fd = arc.fd;
    spec.writeback_fd = arc.fd;  // the sync before the report then has little to wait for
    spec.cwd = args.dir;
    if (::lseek(arc.fd, static_cast<off_t>(start), SEEK_SET) < 0) {
        say(shown_path(args.archive), std::string("cannot seek: ") + std::strerror(errno));
        return EXIT_FAILED;
    }

    const uint8_t highlight = spec.highlight_colour;
    // Each file the worker has gone past is said with its new entry, which
    // is complete by then; a file passed over has none.
    ReportStyle style;
    style.files = output_choice().verbosity != Verbosity::quiet;
    int64_t next = start;
    std::vector<std::string> walk;
    for (const WalkFile& f : watch.files) walk.push_back(f.name);
    watch.passed = [&](size_t index) {
        ArchiveEntry e;
        if (!entry_at(arc.fd, next, e) || e.name != walk[index]) return;
        next = e.end();
        style.said.insert(e.offset);
        plain_line(added_line(e));
    };
    const bool any = std::find(in_run.begin(), in_run.end(), true) != in_run.end();
    ViewedRun run;
    run.result.status = 0;  // no run: every name is in the archive already
    if (any) {
        run = run_with_view(std::move(spec), args.existing, args.batch, std::move(watch), "add");
        if (!run.started) return EXIT_FAILED;
    }
    if (any && !run.interrupted) {
        std::map<std::string, int64_t> sizes;
        for (const DirFile& f : listing.files) sizes[f.name] = f.size;
        if (say_add_failures(run, args.archive, highlight, sizes)) failed = true;
    }

    // Nothing is said to be added before it is on disk, and a signal now
    // would leave the archive half put right: both wait until the end.
    SignalsHeld hold;
    ArchiveScan after = put_right(args.archive, arc.fd, start, before, failed);
    bool synced = sync_file(arc.fd);
    if (synced && !exists) synced = sync_directory(parent_directory(args.archive));
    if (!synced) {
        say(shown_path(args.archive), std::string("cannot write it to disk: ") +
                                          std::strerror(errno) + "; what was added may be lost");
        failed = true;
    }
    if (args.move && say_not_deleted(run, args.dir, after, start)) failed = true;
    std::vector<NotAdded> not_added;
    for (size_t i = 0; i < names.size(); ++i) {
        if (!sel.chosen[i]) continue;
        NotAdded n;
        n.name = names[i];
        n.bracketed = is_ark_name(names[i]) && !args.ark_files;
        for (const ArchiveEntry& e : before) n.in_archive = n.in_archive || e.name == names[i];
        not_added.push_back(n);
    }
    if (count_not_added(after, start, not_added) > 0) partial = true;
    const int status = run_status(run, failed, partial);
    if (args.json) {
        RunEnd end;
        if (any) end.worker_status = run.result.status;
        end.status = status;
        end.problems = said_lines();
        print_add_json(stdout, args.archive, before, after, start, not_added, end);
    } else {
        print_add_report(stdout, before, after, start, not_added, style);
    }
    return status;
}

}  // namespace

int cmd_add(const AddArgs& args) {
    if (!is_directory(args.dir)) {
        say(shown_path(args.dir), "not a directory");
        return EXIT_FAILED;
    }
    for (;;) {
        const int status = add_once(args);
        if (status != ADD_RETRY) return status;
    }
}

}  // namespace mox::launch

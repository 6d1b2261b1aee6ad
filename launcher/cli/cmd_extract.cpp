// mox extract: the archive's live entries are selected here, the extract
// worker writes them out, and the report tells written files from the rest.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "launcher/cli/commands.h"
#include "launcher/cli/session.h"
#include "launcher/cli/status.h"
#include "launcher/lib/report.h"
#include "launcher/lib/select.h"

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

bool touched(const FileMark& before, const FileMark& now) {
    if (!now.present) return false;
    if (!before.present) return true;
    return now.ino != before.ino || now.ctime.tv_sec != before.ctime.tv_sec ||
           now.ctime.tv_nsec != before.ctime.tv_nsec;
}

}  // namespace

int cmd_extract(const ExtractArgs& args) {
    if (!is_directory(args.dir)) {
        say(shown_path(args.dir), "not a directory");
        return EXIT_FAILED;
    }
    OpenArchive arc;
    if (!open_existing(args.archive, args.move ? O_RDWR : O_RDONLY, arc)) return EXIT_FAILED;
    // Entries passed over (partial) or that cannot be written (failed).
    bool partial = false;
    bool failed = arc.scan.damaged();
    if (arc.scan.damaged()) {
        if (arc.scan.live().empty()) {
            problem(damage_text(args.archive, arc.scan));
            return EXIT_FAILED;
        }
        problem(damage_text(args.archive, arc.scan) + "; only the entries before it are extracted");
    }
    std::vector<ArchiveEntry> entries;
    for (const ArchiveEntry& e : arc.scan.live()) {
        if (e.end() > ARCHIVE_POS_MAX) {
            say(shown_name(e.name), "lies beyond 2 GiB in the archive, not extracted");
            failed = true;
            continue;
        }
        if (entries.size() == static_cast<size_t>(SEL_COUNT_MAX)) {
            say(shown_path(args.archive), "more than 32767 entries: the rest are not extracted");
            failed = true;
            break;
        }
        entries.push_back(e);
    }
    std::vector<std::string> names;
    for (const ArchiveEntry& e : entries) names.push_back(e.name);
    Selection sel = select_names(names, args.patterns);
    for (const std::string& p : sel.unmatched) say(shown_path(p), "no entry matches");
    partial = partial || !sel.unmatched.empty();
    // Names the host contract refuses (a control character, a path) would
    // fail the worker's run at that entry: they are left out, each said.
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!sel.chosen[i]) continue;
        const std::string why = entry_name_problem(entries[i].raw_name);
        if (why.empty()) continue;
        say(shown_name(entries[i].name), "not extracted: " + why);
        sel.chosen[i] = false;
        failed = true;
    }
    // The worker would write through a symbolic link of that name, to a file
    // outside the directory: such entries are left out.
    for (size_t i = 0; i < entries.size(); ++i) {
        struct stat lst;
        std::string target = args.dir + "/" + entries[i].name;
        if (sel.chosen[i] && ::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
            say(shown_name(entries[i].name),
                "not extracted: a symbolic link of that name is in the way");
            sel.chosen[i] = false;
            failed = true;
        }
    }
    int chosen = 0;
    uint64_t run_total = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!sel.chosen[i]) continue;
        ++chosen;
        run_total += static_cast<uint64_t>(std::max(entries[i].unpacked_size, 0));
    }
    if (chosen == 0) {
        say(shown_path(args.archive), "nothing to extract");
        return failed ? EXIT_FAILED : EXIT_PARTIAL;
    }

    RunSpec spec;
    spec.worker = worker_path("mox2");
    if (::access(spec.worker.c_str(), X_OK) != 0) {
        say(shown_path(spec.worker),
            std::string("cannot run the extract worker: ") + std::strerror(errno));
        return EXIT_FAILED;
    }
    spec.options = args.move ? OPT_MOVE : 0;
    std::vector<FileMark> marks;
    for (size_t i = 0; i < entries.size(); ++i) {
        const ArchiveEntry& e = entries[i];
        SelItem item;
        item.flags = static_cast<uint8_t>((sel.chosen[i] ? SEL_SELECTED : 0) |
                                          (e.encrypted != 0 ? SEL_ENCRYPTED : 0));
        std::memcpy(item.name, e.raw_name, sizeof item.name);
        spec.archive_list.push_back(item);
        spec.offsets.push_back(static_cast<int32_t>(e.method_pos()));
        marks.push_back(mark_of(args.dir + "/" + e.name));
    }
    spec.archive_name = args.archive;
    spec.archive_fd = arc.fd;
    spec.cwd = args.dir;
    spec.keep_image = false;  // only the status and the flags are read afterwards

    // Bytes done: the entries whose files were written in this run, the last
    // of them counted by its size so far.
    ProgressFn progress = [&entries, &sel, &marks, &args, run_total](const uint8_t*) {
        Progress p;
        p.run_total = run_total;
        uint64_t done = 0;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (!sel.chosen[i]) continue;
            FileMark now = mark_of(args.dir + "/" + entries[i].name);
            if (!touched(marks[i], now)) continue;
            done += p.file_done;
            p.file = entries[i].name;
            p.file_total = static_cast<uint64_t>(std::max(entries[i].unpacked_size, 0));
            p.file_done = static_cast<uint64_t>(std::max<int64_t>(now.size, 0));
        }
        p.run_done = done + p.file_done;
        return p;
    };
    ViewedRun run = run_with_view(std::move(spec), args.existing, args.batch, progress, "extract");
    if (!run.started) return EXIT_FAILED;
    if (run.interrupted) return run.result.status;
    const RunResult& result = run.result;

    std::vector<ExtractOutcome> outcomes;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!sel.chosen[i]) continue;
        ExtractOutcome o;
        o.name = entries[i].name;
        if (entries[i].encrypted != 0) {
            o.what = ExtractOutcome::encrypted;
        } else if ((result.archive_flags[i] & SEL_SELECTED) == 0) {
            o.what = ExtractOutcome::skipped;
        } else if (touched(marks[i], mark_of(args.dir + "/" + entries[i].name))) {
            o.what = ExtractOutcome::written;
        } else {
            o.what = ExtractOutcome::not_reached;
        }
        outcomes.push_back(o);
    }
    if (print_extract_report(stdout, outcomes, args.move && result.status == 0) > 0) {
        partial = true;
    }
    return run_status(run, failed, partial);
}

}  // namespace mox::launch

// mox delete: entries marked removed, as the workers mark one, under the
// archive's exclusive lock; mox compact reclaims their space later.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "launcher/archive/compact.h"
#include "launcher/archive/durable.h"
#include "launcher/cli/commands.h"
#include "launcher/cli/job.h"
#include "launcher/cli/session.h"
#include "launcher/cli/status.h"
#include "launcher/names/select.h"
#include "launcher/names/tree_records.h"
#include "launcher/names/tree_select.h"
#include "launcher/view/json_report.h"
#include "launcher/view/output.h"
#include "launcher/view/tree_listing.h"

namespace mox::launch {

namespace {

int check_delete(Job& job) {
    if (job.arc.scan.foreign) return report_stop(job.archive, job.arc, "; nothing removed");
    return JOB_FINISH;
}

// With a tree index the patterns choose paths (a folder what it holds); the
// folders and links chosen go into `gone_paths`.
Selection choose_by_tree(const TreeView& tree, const std::vector<ArchiveEntry>& live,
                         const std::vector<std::string>& patterns,
                         std::set<std::string>& gone_paths) {
    Selection sel;
    std::vector<bool> used(patterns.size(), false);
    for (const ArchiveEntry& e : live) {
        const TreeRecord* r = tree.record_of(e.offset);
        sel.chosen.push_back(!is_tree_index_name(e.name) &&
                             path_chosen(r ? r->path : e.name, e.name, patterns, used));
    }
    for (const TreeRecord& r : tree.records) {
        if (r.kind != TreeKind::file && path_chosen(r.path, "", patterns, used)) {
            gone_paths.insert(r.path);
        }
    }
    for (size_t k = 0; k < patterns.size(); ++k) {
        if (!used[k]) sel.unmatched.push_back(patterns[k]);
    }
    return sel;
}

// The chosen entries marked removed (an encrypted one passed over); the
// names removed, their bytes added to `bytes`. Stops at the first mark that
// cannot be written.
std::vector<std::string> mark_chosen(Job& job, const std::vector<ArchiveEntry>& live,
                                     const Selection& sel, int64_t& bytes) {
    std::vector<std::string> removed;
    for (size_t i = 0; i < live.size() && !job.failed; ++i) {
        if (!sel.chosen[i]) continue;
        const ArchiveEntry& e = live[i];
        if (e.encrypted != 0) {
            say(shown_name(e.name), "encrypted: not removed");
            job.partial = true;
            continue;
        }
        if (!mark_removed(job.arc.fd, e)) {
            say(shown_name(e.name), "not removed: cannot write " + shown_path(job.archive) + ": " +
                                        std::strerror(errno));
            job.failed = true;
            continue;
        }
        removed.push_back(e.name);
        bytes += e.end() - e.offset;
    }
    return removed;
}

// The tree index written anew without what went: the records of removed
// entries, the folders and links chosen, and hard links whose file went.
void rewrite_tree_index(Job& job, const TreeView& tree, const std::set<std::string>& gone_paths) {
    const ArchiveScan after = scan_archive(job.arc.fd);
    std::vector<TreeRecord> records;
    for (const TreeRecord& r : tree.records) {
        if (r.kind == TreeKind::file ? tree.record_of(r.offset) != &r
                                     : gone_paths.count(r.path) != 0) {
            continue;
        }
        if (r.kind == TreeKind::file) {
            bool kept = false;
            for (const ArchiveEntry& e : after.entries) {
                kept = kept || (e.offset == r.offset && !e.removed());
            }
            if (!kept) continue;
        }
        records.push_back(r);
    }
    // A hard link whose file went goes with it.
    std::set<std::string> files;
    for (const TreeRecord& r : records) {
        if (r.kind == TreeKind::file) files.insert(r.path);
    }
    std::erase_if(records, [&](const TreeRecord& r) {
        return r.kind == TreeKind::hardlink && files.count(r.target) == 0;
    });
    // A torn tail is left as it is: the old index then stays, and its
    // records of the removed entries are not used.
    if (after.intact() && !write_tree_index(job.archive, job.arc.fd, after, records)) {
        job.failed = true;
    }
}

// The chosen entries marked removed and the marks synced, then the report.
int finish_delete(Job& job) {
    const DeleteArgs& args = *static_cast<const DeleteArgs*>(job.args);
    const OpenArchive& arc = job.arc;
    const std::vector<ArchiveEntry> live = arc.scan.live();
    std::vector<std::string> names;
    for (const ArchiveEntry& e : live) names.push_back(e.name);
    const TreeView tree = read_tree_view(arc.fd, arc.scan);
    if (tree.present && !tree.sound) say_unsound_index(args.archive, tree);
    std::set<std::string> gone_paths;  // folders and links chosen
    const Selection sel = tree.sound ? choose_by_tree(tree, live, args.patterns, gone_paths)
                                     : select_names(names, args.patterns);
    for (const std::string& p : sel.unmatched) {
        say(shown_path(p), "no entry matches");
        job.partial = true;
    }
    int64_t bytes = 0;
    const std::vector<std::string> removed = mark_chosen(job, live, sel, bytes);
    // Reported removed only once the marks are on disk.
    if (!removed.empty() && !sync_file(arc.fd)) {
        say(shown_path(args.archive), std::string("cannot sync: ") + std::strerror(errno));
        return EXIT_FAILED;
    }
    if (tree.sound && !job.failed && (!removed.empty() || !gone_paths.empty())) {
        rewrite_tree_index(job, tree, gone_paths);
    }
    const size_t n = removed.size();
    if (output_choice().json) {
        report_field("removed", names_json(removed));
        report_field("removed_bytes", std::to_string(bytes));
    } else {
        // -q: the summary alone.
        for (size_t k = 0; output_choice().verbosity != Verbosity::quiet && k < n; ++k) {
            std::printf("removed %s\n", shown_name(removed[k]).c_str());
        }
        std::printf("%zu %s marked removed, %lld bytes%s\n", n, n == 1 ? "entry" : "entries",
                    static_cast<long long>(bytes), n > 0 ? " (mox compact reclaims them)" : "");
    }
    const int stop = report_stop(args.archive, arc);
    if (job.failed || stop != EXIT_DONE) return EXIT_FAILED;
    return job.partial || n == 0 ? EXIT_PARTIAL : EXIT_DONE;
}

}  // namespace

int cmd_delete(const DeleteArgs& args) {
    static const JobSteps steps{check_delete, nullptr, nullptr, finish_delete};
    Job job;
    job.archive = args.archive;
    job.no_wait = args.no_wait;
    job.args = &args;
    return run_job(steps, job);
}

}  // namespace mox::launch

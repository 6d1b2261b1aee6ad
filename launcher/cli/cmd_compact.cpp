// mox compact: the archive rewritten without its removed entries and torn
// tail, by a new file renamed over it, under the archive's exclusive lock.
#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/archive/compact.h"
#include "launcher/archive/tree_index.h"
#include "launcher/cli/commands.h"
#include "launcher/cli/job.h"
#include "launcher/cli/session.h"
#include "launcher/cli/status.h"
#include "launcher/view/json_report.h"
#include "launcher/view/output.h"
#include "launcher/view/tree_listing.h"

namespace mox::launch {

namespace {

// Only a count of exactly 1 takes the singular, so 0 reads "0 entries".
std::string count_text(int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The real path of the archive and what compacting it gives.
struct CompactJob {
    char real[PATH_MAX];
    CompactPlan plan;
};

// The fields of the JSON report: whether the archive was rewritten, what it
// keeps and what it lost.
void report_compact(const CompactPlan& plan, bool compacted) {
    report_field("compacted", compacted ? "true" : "false");
    report_field("kept", std::to_string(plan.keep.size()));
    report_field("removed_entries", std::to_string(plan.removed));
    report_field("removed_bytes", std::to_string(plan.removed_bytes));
    report_field("tail_bytes", std::to_string(plan.tail_bytes));
    report_field("old_size", std::to_string(plan.old_size));
    report_field("new_size", std::to_string(compacted ? plan.new_size : plan.old_size));
}

// The archive must be whole up to its end (a torn tail is dropped), and its
// name must still lead to it: the new file takes the place of the archive
// itself, not of a link to it. Stale compactions go; nothing to reclaim is
// said and ends the job.
int check_compact(Job& job) {
    const std::string& archive = job.archive;
    CompactJob& own = *static_cast<CompactJob*>(job.own);
    const ArchiveScan& scan = job.arc.scan;
    if (!scan.intact() && !scan.torn()) {
        return report_stop(archive, job.arc,
                           scan.foreign
                               ? "; nothing compacted"
                               : "; nothing compacted: the entries after it would be lost");
    }
    char* real = own.real;
    struct stat named, open;
    if (::realpath(archive.c_str(), real) == nullptr || ::stat(real, &named) != 0 ||
        ::fstat(job.arc.fd, &open) != 0 || named.st_dev != open.st_dev ||
        named.st_ino != open.st_ino) {
        say(shown_path(archive), "not compacted: the name no longer leads to the archive");
        return EXIT_FAILED;
    }
    for (const std::string& stale : remove_stale_compactions(real)) {
        say(shown_path(stale), "left by a compaction that was stopped: removed");
    }
    own.plan = plan_compact(scan);
    // The tree index goes after the kept entries, its records at their new
    // offsets.
    const TreeView tree = read_tree_view(job.arc.fd, scan);
    if (tree.present && !tree.sound) say_unsound_index(archive, tree);
    carry_tree_index(tree, own.plan);
    const CompactPlan& plan = own.plan;
    if (!plan.worth_it()) {
        if (output_choice().json) {
            report_compact(plan, false);
            return EXIT_DONE;
        }
        const std::string kept =
            count_text(static_cast<int64_t>(plan.keep.size()), "entry", "entries");
        std::printf("%s: nothing to reclaim (%s, %s)\n", shown_path(archive).c_str(), kept.c_str(),
                    count_text(plan.old_size, "byte", "bytes").c_str());
        return EXIT_DONE;
    }
    return JOB_FINISH;
}

int finish_compact(Job& job) {
    const std::string& archive = job.archive;
    const CompactJob& own = *static_cast<const CompactJob*>(job.own);
    const CompactPlan& plan = own.plan;
    std::string error;
    if (!compact_archive(job.arc.fd, own.real, plan, error)) {
        say(shown_path(archive), "not compacted: " + error);
        return EXIT_FAILED;
    }
    if (output_choice().json) {
        report_compact(plan, true);
        return EXIT_DONE;
    }
    const std::string kept = count_text(static_cast<int64_t>(plan.keep.size()), "entry", "entries");
    std::string dropped = count_text(plan.removed, "removed entry", "removed entries") + " (" +
                          count_text(plan.removed_bytes, "byte", "bytes") + ")";
    if (plan.tail_bytes > 0) {
        dropped += " and a torn tail at offset " + std::to_string(job.arc.scan.good_end) + " (" +
                   count_text(plan.tail_bytes, "byte", "bytes") + ")";
    }
    std::printf("compacted %s: %s kept, %s dropped; %lld -> %lld bytes, %lld reclaimed\n",
                shown_path(archive).c_str(), kept.c_str(), dropped.c_str(),
                static_cast<long long>(plan.old_size), static_cast<long long>(plan.new_size),
                static_cast<long long>(plan.old_size - plan.new_size));
    return EXIT_DONE;
}

}  // namespace

int cmd_compact(const CompactArgs& args) {
    static const JobSteps steps{check_compact, nullptr, nullptr, finish_compact};
    Job job;
    CompactJob own;
    job.archive = args.archive;
    job.no_wait = args.no_wait;
    job.own = &own;
    return run_job(steps, job);
}

}  // namespace mox::launch

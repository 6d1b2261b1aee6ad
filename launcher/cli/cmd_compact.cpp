// mox compact: the archive rewritten without its removed entries and torn
// tail, by a new file renamed over it, under the archive's exclusive lock.
#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/archive/compact.h"
#include "launcher/cli/commands.h"
#include "launcher/cli/session.h"
#include "launcher/cli/status.h"

namespace mox::launch {

namespace {

std::string count_text(int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

int cmd_compact(const CompactArgs& args) {
    OpenArchive arc;
    if (int status = open_archive(args.archive, Access::write, args.no_wait, arc);
        status != EXIT_DONE) {
        return status;
    }
    const ArchiveScan& scan = arc.scan;
    if (!scan.intact() && !scan.torn()) {
        return report_stop(args.archive, arc,
                           scan.foreign
                               ? "; nothing compacted"
                               : "; nothing compacted: the entries after it would be lost");
    }
    // The new file takes the place of the archive itself, not of a link to it.
    char real[PATH_MAX];
    struct stat named, open;
    if (::realpath(args.archive.c_str(), real) == nullptr || ::stat(real, &named) != 0 ||
        ::fstat(arc.fd, &open) != 0 || named.st_dev != open.st_dev || named.st_ino != open.st_ino) {
        say(shown_path(args.archive), "not compacted: the name no longer leads to the archive");
        return EXIT_FAILED;
    }
    for (const std::string& stale : remove_stale_compactions(real)) {
        say(shown_path(stale), "left by a compaction that was stopped: removed");
    }
    const CompactPlan plan = plan_compact(scan);
    const std::string kept = count_text(static_cast<int64_t>(plan.keep.size()), "entry", "entries");
    if (!plan.worth_it()) {
        std::printf("%s: nothing to reclaim (%s, %s)\n", shown_path(args.archive).c_str(),
                    kept.c_str(), count_text(plan.old_size, "byte", "bytes").c_str());
        return EXIT_DONE;
    }
    std::string error;
    if (!compact_archive(arc.fd, real, plan, error)) {
        say(shown_path(args.archive), "not compacted: " + error);
        return EXIT_FAILED;
    }
    std::string dropped = count_text(plan.removed, "removed entry", "removed entries") + " (" +
                          count_text(plan.removed_bytes, "byte", "bytes") + ")";
    if (plan.tail_bytes > 0) {
        dropped += " and a torn tail at offset " + std::to_string(scan.good_end) + " (" +
                   count_text(plan.tail_bytes, "byte", "bytes") + ")";
    }
    std::printf("compacted %s: %s kept, %s dropped; %lld -> %lld bytes, %lld reclaimed\n",
                shown_path(args.archive).c_str(), kept.c_str(), dropped.c_str(),
                static_cast<long long>(plan.old_size), static_cast<long long>(plan.new_size),
                static_cast<long long>(plan.old_size - plan.new_size));
    return EXIT_DONE;
}

}  // namespace mox::launch

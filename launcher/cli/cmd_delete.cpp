// mox delete: entries marked removed, as the workers mark one, under the
// archive's exclusive lock; mox compact reclaims their space later.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "launcher/archive/compact.h"
#include "launcher/archive/durable.h"
#include "launcher/cli/commands.h"
#include "launcher/cli/job.h"
#include "launcher/cli/session.h"
#include "launcher/cli/status.h"
#include "launcher/names/select.h"
#include "launcher/view/json_report.h"
#include "launcher/view/output.h"

namespace mox::launch {

namespace {

int check_delete(Job& job) {
    if (job.arc.scan.foreign) return report_stop(job.archive, job.arc, "; nothing removed");
    return JOB_FINISH;
}

// The chosen entries marked removed and the marks synced, then the report.
int finish_delete(Job& job) {
    const DeleteArgs& args = *static_cast<const DeleteArgs*>(job.args);
    const OpenArchive& arc = job.arc;
    const std::vector<ArchiveEntry> live = arc.scan.live();
    std::vector<std::string> names;
    for (const ArchiveEntry& e : live) names.push_back(e.name);
    const Selection sel = select_names(names, args.patterns);
    bool partial = false;
    for (const std::string& p : sel.unmatched) {
        say(shown_path(p), "no entry matches");
        partial = true;
    }
    std::vector<std::string> removed;
    int64_t bytes = 0;
    bool failed = false;
    for (size_t i = 0; i < live.size() && !failed; ++i) {
        if (!sel.chosen[i]) continue;
        const ArchiveEntry& e = live[i];
        if (e.encrypted != 0) {
            say(shown_name(e.name), "encrypted: not removed");
            partial = true;
            continue;
        }
        if (!mark_removed(arc.fd, e)) {
            say(shown_name(e.name), "not removed: cannot write " + shown_path(args.archive) + ": " +
                                        std::strerror(errno));
            failed = true;
            continue;
        }
        removed.push_back(e.name);
        bytes += e.end() - e.offset;
    }
    // Reported removed only once the marks are on disk.
    if (!removed.empty() && !sync_file(arc.fd)) {
        say(shown_path(args.archive), std::string("cannot sync: ") + std::strerror(errno));
        return EXIT_FAILED;
    }
    const size_t n = removed.size();
    if (output_choice().json) {
        report_field("removed", names_json(removed));
        report_field("removed_bytes", std::to_string(bytes));
    } else {
        for (const std::string& name : removed) {
            std::printf("removed %s\n", shown_name(name).c_str());
        }
        std::printf("%zu %s marked removed, %lld bytes%s\n", n, n == 1 ? "entry" : "entries",
                    static_cast<long long>(bytes), n > 0 ? " (mox compact reclaims them)" : "");
    }
    const int stop = report_stop(args.archive, arc);
    if (failed || stop != EXIT_DONE) return EXIT_FAILED;
    return partial || n == 0 ? EXIT_PARTIAL : EXIT_DONE;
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

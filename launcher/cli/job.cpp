// The job driver (job.h).
#include "launcher/cli/job.h"

#include <cerrno>
#include <cstring>

#include "launcher/archive/durable.h"
#include "launcher/cli/status.h"

namespace mox::launch {

namespace {

// A step's result that ends the job: an exit status, or a code of the
// command's own that run_job hands back to it.
bool ends(int step) {
    return step != JOB_GO_ON && step != JOB_FINISH;
}

// The runs of a job under one view, the view gone at the end. JOB_FINISH when
// the job goes on to finish, else the status to end with.
int run_all(const JobSteps& steps, Job& job) {
    RunView view(job.existing, job.batch, job.what, job.total_bytes);
    job.view = &view;
    bool ended = false;  // a run failed or was interrupted
    int step = JOB_GO_ON;
    while (step == JOB_GO_ON && !view.stopped()) {
        RunSpec spec;
        RunWatch watch;
        step = steps.next_run(job, spec, watch);
        if (step != JOB_GO_ON) break;
        ViewedRun run = run_with_view(view, std::move(spec), std::move(watch));
        if (!run.started) {
            step = EXIT_FAILED;
            break;
        }
        ++job.runs;
        step = steps.settle(job, run);
        if (ends(step)) break;
        if (job.run_passed_over) {
            job.run_passed_over = false;
            continue;
        }
        if (!ended) job.last = run;
        ended = ended || run.result.status != 0 || run.interrupted;
    }
    job.view = nullptr;
    return step == JOB_GO_ON ? JOB_FINISH : step;
}

}  // namespace

int run_job(const JobSteps& steps, Job& job) {
    job.last.result.status = 0;  // no run: nothing was left for one
    if (job.open_first) {
        if (int status = open_archive(job.archive, job.access, job.no_wait, job.arc, job.give_back,
                                      job.paths);
            status != EXIT_DONE) {
            return status;
        }
    }
    const int checked = steps.check(job);
    if (ends(checked)) return checked;
    if (checked == JOB_GO_ON && steps.next_run != nullptr) {
        if (int step = run_all(steps, job); step != JOB_FINISH) return step;
    }
    std::optional<SignalsHeld> hold;
    if (steps.hold_signals) hold.emplace();
    return steps.finish(job);
}

bool cut_torn_tail(Job& job) {
    const ArchiveScan torn = job.arc.scan;
    if (!repair_tail(job.arc.fd, torn) || !sync_file(job.arc.fd)) {
        say(shown_path(job.archive),
            std::string("cannot remove the torn tail: ") + std::strerror(errno));
        return false;
    }
    say(shown_path(job.archive),
        "removed the torn tail at offset " + std::to_string(torn.stop) + " (" +
            (torn.stop_name.empty() ? "" : shown_name(torn.stop_name) + ", ") +
            std::to_string(torn.file_size - torn.stop) + " bytes: " + torn.problem + ")");
    job.arc.scan = scan_archive(job.arc.fd);
    return true;
}

}  // namespace mox::launch

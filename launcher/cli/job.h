// The job driver: the one path of every command that writes an archive (add,
// extract, delete, compact, repair). A job is a table of the command's own
// steps; run_job does what every command does around them, in this order:
//   open     the archive under its lock (read or write access), with the
//            entries a stopped replace left removed given back (open_archive);
//   check    the command's step: what the archive holds is judged, and what
//            the runs are to do is planned (a torn tail is cut by
//            cut_torn_tail where the command writes after it);
//   runs     while the command plans one more (next_run) and no earlier run
//            ended the walk: the worker runs under one view for all runs
//            (RunView: live screen or plain lines, one progress over all
//            runs), and the command settles what that run did (settle);
//   finish   the command's step, after the view is gone: the archive put
//            right and on disk, then the report; with hold_signals the
//            signals that end mox wait until it is done.
// A step returns JOB_GO_ON to go on, JOB_FINISH to run no (more) workers and
// finish, or an exit status to end the job at once with (any other value is
// the command's own, handed back by run_job as it is).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "launcher/cli/commands.h"
#include "launcher/cli/session.h"
#include "launcher/run/run.h"

namespace mox::launch {

inline constexpr int JOB_GO_ON = -1;
inline constexpr int JOB_FINISH = -2;

// What the driver and the steps of one job share.
struct Job {
    // Set by the command before run_job.
    std::string archive;
    const char* what = "";  // the worker's part in problems and the view ("add")
    Access access = Access::write;
    bool no_wait = false;
    bool open_first = true;  // false: the check step opens (or creates) the archive
    bool give_back = true;   // false: the archive stays as it is, record and all
    // A reader after these paths alone: open_archive may read them through
    // the tree index (OpenArchive::by_index).
    const std::vector<std::string>* paths = nullptr;
    std::optional<Existing> existing;
    bool batch = false;
    const void* args = nullptr;  // the command's arguments, for its steps
    void* own = nullptr;         // the command's state, for its steps
    // Set by the steps.
    OpenArchive arc;
    uint64_t total_bytes = 0;  // bytes of all runs, for the progress (check)
    bool partial = false;      // names passed over
    bool failed = false;       // something the job was asked for failed
    // Set by settle: the run stopped at a name it passed over, said as such;
    // its status does not decide the job's.
    bool run_passed_over = false;
    // Set by the driver.
    RunView* view = nullptr;  // while the runs go on
    // The run whose end decides the status: the first that failed or was
    // interrupted, else the last (status 0 when there was none).
    ViewedRun last;
    size_t runs = 0;  // worker runs started
};

struct JobSteps {
    int (*check)(Job& job);
    // Fills the next run's spec (its worker, lists, archive and directory)
    // and what the view watches of it. Unset: the job runs no worker.
    int (*next_run)(Job& job, RunSpec& spec, RunWatch& watch);
    int (*settle)(Job& job, const ViewedRun& run);
    int (*finish)(Job& job);
    bool hold_signals = false;  // finish with SIGINT, SIGTERM and SIGHUP held back
};

int run_job(const JobSteps& steps, Job& job);

// A writer's step before it appends: a torn tail (a writer stopped inside
// its last entry) is cut back and synced, said as "removed the torn tail at
// offset N (NAME, SIZE bytes: WHAT)", and the archive scanned again. False,
// with the problem said, when it cannot be cut.
bool cut_torn_tail(Job& job);

}  // namespace mox::launch

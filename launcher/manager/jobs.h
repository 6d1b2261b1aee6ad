// The manager's jobs: each is the command line's own command run in process
// (cmd_add, cmd_extract, ...: the same selection, the same worker runs, the
// same putting right and the same report), its standard output and standard
// error caught for the report box. This is the one place where the manager
// meets the commands.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace mox::launch {

struct JobReport {
    int status = 0;                  // the command's exit status
    std::vector<std::string> lines;  // what it wrote to standard output and standard error
};

// Runs `command` with descriptors 1 and 2 on a file of their own, and gives
// back its status and what it wrote, line by line. The terminal's own
// stream (terminal.h) is another descriptor and is not touched.
JobReport run_captured(const std::function<int()>& command);

enum class JobKind { add, extract, remove, test, compare, compact };

struct JobRequest {
    JobKind kind = JobKind::test;
    std::string archive;
    std::string folder;              // the folder shown: where add takes and extract puts files
    std::vector<std::string> names;  // the files (add) or entries (extract, delete) chosen
    bool squeeze = true;
    bool move = false;
    bool ark_files = false;
    bool recursive = false;  // add: a folder among the names, taken with its whole tree
};

// True for the jobs that start a worker (add, extract): they show its screen.
bool job_runs_worker(JobKind kind);
// The command that the job is, as `mox` runs it: its status and report.
JobReport run_job_command(const JobRequest& job);
// "add", "extract", ... as the command line names them.
std::string job_title(JobKind kind);

}  // namespace mox::launch

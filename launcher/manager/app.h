// The manager as a state and its keys: what is shown (the lists, a box, the
// viewer, a prompt on row 1), what each key does to it, and the jobs it
// starts through a function the caller gives, so that tests drive it key by
// key in process and read its screen from the grid.
#pragma once

#include <functional>
#include <string>

#include "launcher/manager/grid.h"
#include "launcher/manager/jobs.h"
#include "launcher/manager/screen.h"

namespace mox::launch {

enum class AppMode { lists, box, viewer, prompt };
enum class PromptKind { tag, untag, find, new_archive, confirm_delete };

struct App {
    ManagerState s;
    AppMode mode = AppMode::lists;
    TextBox box;  // the help or a job's report
    Viewer viewer;
    PromptKind prompt = PromptKind::find;
    std::string typed;                 // what the prompt holds
    std::vector<std::string> pending;  // the entries a delete asks about
    bool quit = false;
    // Runs a job (run_job_command, with the terminal lent to its view).
    std::function<JobReport(const JobRequest&)> run_job;
    // The job's report asked the manager to end (a signal stopped it): the
    // status to exit with.
    int exit_status = 0;
};

// The manager on `folder` (an absolute path) with `archive` open ("" none),
// the archive's list shown when one is given.
void app_open(App& app, const std::string& folder, const std::string& archive);
// Both lists read again (after a job, or when asked).
void app_refresh(App& app);
// One key.
void app_key(App& app, int key);
void app_draw(const App& app, Grid& g);

// The help box's lines: every key and what it does.
std::vector<std::string> help_lines();

}  // namespace mox::launch

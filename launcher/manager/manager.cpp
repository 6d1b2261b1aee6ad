// The manager's loop: the terminal taken, keys read and handed to the app,
// the grid drawn, each job run with the terminal lent to its live view over
// the manager's own screen, and the terminal given back on the way out.
#include "launcher/manager/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "launcher/cli/status.h"
#include "launcher/manager/app.h"
#include "launcher/manager/keys.h"
#include "launcher/manager/terminal.h"
#include "launcher/say/say.h"
#include "launcher/view/live.h"

namespace mox::launch {

namespace {

bool colour_wanted() {
    const char* no_colour = std::getenv("NO_COLOR");
    return no_colour == nullptr || *no_colour == '\0';
}

std::string working_directory() {
    std::string dir;
    char buffer[4096];
    if (::getcwd(buffer, sizeof buffer) != nullptr) dir = buffer;
    return dir;
}

// A job with the terminal: a worker's job lends it to the live view, which
// draws the worker's screen where the manager's lies; the worker starts on
// the manager's screen as it was (its panel over the list).
JobReport run_on_terminal(const App& app, const JobRequest& job) {
    Grid before;
    app_draw(app, before);
    if (!job_runs_worker(job.kind)) {
        App working = app;
        working.s.line = "Working: mox " + job_title(job.kind) + " ...";
        Grid g;
        app_draw(working, g);
        term_draw(g);
        return run_job_command(job);
    }
    live_leave_screen([before](uint8_t* page) { grid_to_page(before, page); });
    term_lend();
    live_place(term_stream(), term_top(), term_left());
    JobReport report = run_job_command(job);
    live_place(nullptr, 0, 0);
    live_leave_screen(nullptr);
    if (!term_resume() && report.status <= EXIT_SIGNAL_BASE) report.status = EXIT_FAILED;
    if (live_interrupted() && report.status <= EXIT_SIGNAL_BASE) {
        report.status = EXIT_SIGNAL_BASE + live_signal();
    }
    return report;
}

}  // namespace

int run_manager(const std::string& archive) {
    std::string folder = working_directory();
    if (folder.empty()) {
        say("the working directory", std::string("cannot be read: ") + std::strerror(errno));
        return EXIT_FAILED;
    }
    std::string open = archive;
    struct stat st;
    if (!archive.empty() && ::stat(archive.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        char real[4096];
        if (::realpath(archive.c_str(), real) != nullptr) folder = real;
        open.clear();
    } else if (!archive.empty() && archive.front() != '/') {
        open = folder + "/" + archive;
    }
    std::string why;
    if (!term_start(colour_wanted(), why)) {
        say(why);
        return EXIT_FAILED;
    }
    App app;
    app_open(app, folder, open);
    app.run_job = [&app](const JobRequest& job) { return run_on_terminal(app, job); };
    Grid g;
    int status = EXIT_DONE;
    while (!app.quit && term_active()) {
        if (term_signal() != 0) {
            status = EXIT_SIGNAL_BASE + term_signal();
            break;
        }
        app_draw(app, g);
        term_draw(g);
        const int key = term_key(100);
        if (key == MKEY_NONE || key == MKEY_RESIZED) continue;
        app_key(app, key);
    }
    if (app.exit_status != 0) status = app.exit_status;
    term_stop();
    return status;
}

}  // namespace mox::launch

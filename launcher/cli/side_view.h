// Workers side by side (run_workers) under the view of a command's runs
// (RunView): the progress sums every worker's; the live screen shows one
// worker's screen, the earliest running (when it ends, the next), says
// which in the progress line ("worker 3 of 8") and the others' progress on
// the rows under it where the terminal has them; Esc stops every worker at
// its next entry and no other starts; a view that is interrupted (SIGQUIT)
// ends them all.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "launcher/cli/session.h"
#include "launcher/run/host_report.h"
#include "launcher/run/run.h"
#include "launcher/view/progress.h"

namespace mox::launch {

// One run side by side as the view counts it: the files of its walk and
// their bytes (RunWatch::files), and the host report it publishes in
// (RunSpec::report), which outlives the runs.
struct SideWatch {
    std::vector<WatchedFile> files;
    uint16_t kind = SLOT_KIND_READ;
    const HostReport* report = nullptr;
    // The worker's folder, and what its status line is to name each file
    // by while its screen is shown, where the files reach it through a
    // folder of links (RunWatch::shown_path); unset: the line as painted.
    std::string cwd{};
    std::function<std::string(const std::string& name)> shown_path{};
};

class SideView {
   public:
    // `runs` runs, in the order of the specs given to run_workers, under
    // `view`, which comes up here when no run brought it up before.
    SideView(RunView& view, size_t runs);
    SideView(const SideView&) = delete;
    SideView& operator=(const SideView&) = delete;
    ~SideView();

    // Readies a run's spec for the view (the screen a lending program left,
    // on the live view; the plain view's key is the one the caller keeps).
    void prepare(RunSpec& spec) const;
    // What run `i` is, given before it starts (RunHooks::before_start).
    void watch_run(size_t i, SideWatch watch);
    // The hooks run_workers is to call (RunHooks::on_tick).
    RunHooks hooks();
    // The tick itself: the images of the runs (nullptr where one is not
    // running).
    WorkersStep tick(const std::vector<uint8_t*>& images);
    // Run `i` ended with `result` (RunHooks::on_end, before its report is
    // let go; its report is not read again): with 0, and the walk not
    // stopped, it went through its whole walk.
    void run_ended(size_t i, const RunResult& result);
    // After run_workers and the joins: the bytes of the first `counted`
    // runs (those in the archive) are carried on into the view's later
    // runs (the others run again, or not at all); once the walk was
    // stopped (Esc, a signal), the view starts no other run.
    void ended(size_t counted);

    // The progress of all the runs as it stands.
    Progress progress() const;
    // Which run's screen is shown (its index), runs() when none runs.
    size_t shown() const { return shown_; }
    size_t runs() const { return walks_.size(); }
    // True once Esc was typed while the runs went.
    bool escaped() const { return escaped_; }
    // The signal the view was interrupted by (it then killed the workers),
    // 0 when none.
    int signal() const { return signal_; }

   private:
    RunView& view_;
    std::vector<const HostReport*> reports_;  // nullptr once a run ended
    std::vector<std::unique_ptr<WalkProgress>> walks_;
    std::vector<bool> running_;
    std::vector<bool> escape_sent_;  // Esc put in that worker's ring
    // What each run's status line names its files by (live_page_filter),
    // and the run whose filter is in force (runs() when none).
    std::vector<std::function<void(uint8_t* page)>> filters_;
    size_t filtered_;
    size_t shown_;
    uint64_t before_;  // bytes of the view's runs before these
    bool escaped_ = false;
    int signal_ = 0;
    bool signalled_ = false;  // a run ended by a signal to the launcher
};

}  // namespace mox::launch

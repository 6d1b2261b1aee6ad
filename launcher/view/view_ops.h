// How the runs of a command are shown: one table of operations, chosen once
// when the first run starts (the live screen where it can come up, else
// plain lines), that the one path running a worker (run_with_view) calls.
// With --json the view is the plain one, kept quiet: the report is all that
// standard output holds.
#pragma once

#include <cstdint>
#include <string>

#include "launcher/run/run.h"
#include "launcher/view/live.h"

namespace mox::launch {

// What a view is asked to be when it comes up.
struct ViewStart {
    bool colour = true;         // the live screen in colour
    std::string title;          // leads the progress in a title line ("mox add")
    bool progress = false;      // plain: a progress line kept up to date
    bool status_texts = false;  // plain: the worker's status line texts (-v)
};

struct ViewOps {
    bool live;  // the view owns the terminal: lines on standard error wait
    // Brings the view up before the first run. False when it cannot come up.
    bool (*start)(const ViewStart& how);
    // Readies a run for the view before it starts.
    void (*prepare)(RunSpec& spec);
    // Each tick of a run (about every 10 ms): the screen and the progress.
    // True when the user ended the run by SIGQUIT (the worker is then killed).
    bool (*tick)(uint8_t* image, const Progress& progress);
    // After a run, with the screen it left (RunResult::image, may be empty).
    // True when the user stopped the walk with Esc.
    bool (*ran)(const ImageCopy& image);
    // Takes the view down after the last run, showing its last progress.
    void (*stop)(const Progress& last);
    // True once the user stopped the walk with Esc since the view came up
    // (what `ran` says, asked while runs go on: workers side by side).
    bool (*escaped)();
    // The tick of workers side by side (about every 10 ms), given the image
    // of the one whose screen is shown and the progress of them all: as
    // `tick`, but the plain lines sample no status line (the workers' own
    // order is not the archive's) and keep no key in the ring (the caller
    // keeps one in every worker's).
    bool (*side_tick)(uint8_t* image, const Progress& progress);
};

// The live screen (live.h) and the plain lines (plain.h).
extern const ViewOps LIVE_VIEW;
extern const ViewOps PLAIN_VIEW;

// LIVE_VIEW when it comes up (not `batch`, and live_start succeeds), else
// PLAIN_VIEW, started.
const ViewOps& start_view(bool batch, const ViewStart& how);

}  // namespace mox::launch

// The live terminal view of a running worker: its 80 x 25 text screen drawn
// from the shared video memory with ncursesw (code page 437 as Unicode, PC
// attributes as colours), the cursor, the progress (under the 25 rows, or in
// the title line), keys
// typed going into the keyboard ring, the bell on each speaker turn-on, and the
// Replace/Skip/All/Quit question for ask_existing.
//
// Interrupts: while the view is up, SIGINT (Ctrl-C, which also reaches the
// worker: it shares the terminal's process group), SIGTERM, SIGHUP and SIGQUIT
// are caught. The handler gives the terminal its modes and normal screen back
// at once (or, when it lands inside a curses call, the next live_* call does)
// and records the signal. The caller then ends the worker and exits with
// 128 + live_signal(): from RunSpec::on_tick, when live_interrupted() is true,
// throw (run_worker kills and reaps the worker on the way out) or kill it.
// live_ask answers -1 once interrupted. The terminal is also restored at
// exit() and on std::terminate.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace mox::launch {

// How far one of several workers side by side is through its own run, for
// the rows under the screen of the one shown.
struct OtherWorker {
    std::string label;  // which it is ("worker 5 of 8")
    std::string file;   // name in work, shown escaped ("" when none yet)
    uint64_t run_done = 0;
    uint64_t run_total = 0;
};

struct Progress {
    std::string file;        // name in work, shown escaped ("" when none)
    uint64_t file_done = 0;  // bytes done for that file
    uint64_t file_total = 0;
    uint64_t run_done = 0;  // bytes done for the whole run
    uint64_t run_total = 0;
    bool finished = false;  // the worker went through the whole run
    bool stopping = false;  // Esc was typed: the run stops after the file in work
    // Workers side by side: which one's screen is shown ("worker 3 of 8",
    // leading the progress line; "" for one worker), its file being `file`,
    // and the others running, in order, shown under it where the terminal
    // has rows for them. The run's counts are the sum of all the workers'.
    std::string shown{};
    std::vector<OtherWorker> others{};
};

struct LiveOptions {
    // false: the monochrome screen (every attribute drawn as on a
    // monochrome adapter: normal, bold, underlined, reverse, blinking, or
    // invisible), and no colour is ever sent.
    bool colour = true;
    // Leads the progress in the terminal's title line ("mox add").
    std::string title = "mox";
};

// Where the view draws while another full screen of this program lends it
// the terminal for a run (the manager): on `terminal`, the terminal's output
// stream, in place of standard output, with the screen's top-left cell at
// (top, left) of the terminal and the progress and the question on the rows
// under it. nullptr, 0, 0 (the default): standard output, from the corner.
// Set while the view is down.
void live_place(FILE* terminal, int top, int left);
// The screen the lending program leaves for the workers to paint on: before
// each run of the live view, `fill` is given the image's text page (80 x 25
// cells of character and attribute, B8000h) to set, so that a worker starts
// on what the user was looking at (the manager's lists). Unset (the
// default): the page as the image is laid out.
void live_leave_screen(std::function<void(uint8_t* page)> fill);
const std::function<void(uint8_t* page)>& live_screen_left();

// Called on each copy of the worker's page before it is drawn (80 x 25 cells
// of character and attribute), to change what is shown, not what the worker
// painted; unset: the page as it is. Set between runs.
void live_page_filter(std::function<void(uint8_t* page)> filter);

// True when standard input and output are terminals on which the 80 x 25
// screen fits: TERM is set and not "dumb", and the terminal (as the kernel
// gives its size) has at least 80 columns and 25 rows. Nothing is written.
bool live_fits();
// Takes over the terminal. false when live_fits() is not true, TERM names no
// terminal with cursor addressing or smaller than 80 x 25, or the view is
// already up (the caller then runs without a live view).
//
// Progress: on a terminal of more than 25 rows, on the row under the screen;
// on one of 25 rows, in the terminal's title line (terminfo's tsl and fsl,
// or for terminals of the xterm family, which take it without saying so,
// OSC 2), the title before it saved and given back at the end where the
// terminal keeps a stack of titles; on one of 25 rows without a title line
// (the Linux console), on row 22 while the worker's page leaves that row
// blank (the workers never paint it: their panel ends on row 16, their
// status line starts on row 23).
bool live_start(const LiveOptions& options = {});
// True between a successful live_start and live_stop.
bool live_active();
// Redraws the changed cells of the active page, the cursor and the progress
// line (at most about 60 times a second; the caller ticks every ~10 ms);
// moves typed keys into the keyboard ring (dropped while it holds 15); rings
// the bell once for each new speaker turn-on (at most 3 bells a tick). Does nothing when the view
// is not up; after a signal it takes the view down.
void live_tick(uint8_t* image, const Progress& progress);
// Shows `progress` once more, where the view shows it (the row under the
// screen or the title), without the screen: the last word of a run that
// ended, before live_stop.
void live_finish(const Progress& progress);
// Draws the screen, then asks about `name` (code page 437 bytes, as
// highlighted_name gives it; "" asks about "the existing file"), or about
// the host path `path` when it is not empty (the file the worker's name
// stands for, shown as shown_path shows it), on the line
// under the progress line and waits for the answer: R Replace 0, S Skip 1, A replace All 2,
// Q or Esc -1. Other keys are ignored. -1 at once when the view is not up,
// and -1 on a signal (Ctrl-C).
int16_t live_ask(const uint8_t* image, const std::string& name, const std::string& path = {});
// Gives the terminal back (normal screen, modes, cursor) and the previous
// signal handlers. Safe to call more than once, and after a signal. Not for
// use inside a signal handler: the view's own handlers do that part.
void live_stop();

// True once Esc was typed into the keyboard ring since live_start (the
// workers stop their walk at it).
bool live_escape_typed();

// True once one of the caught signals arrived while the view was up; stays
// true after live_stop.
bool live_interrupted();
// The signal that arrived (SIGINT, SIGTERM, SIGHUP or SIGQUIT), 0 when none.
int live_signal();

// The name in the highlighted slot of the selection panel on the active page
// of `image` (mode at 449h, page at 462h): panel rows 3-16, name columns 24,
// 38, 52 and 66, a slot of 14 cells from the column left of the name. A slot
// is highlighted when all 14 cells carry `highlight_colour`. The name is the
// up to 12 character bytes (code page 437, as the worker's list holds them)
// from the name column, trailing blanks and NULs cut, and a trailing ")" cut
// when the mark column holds the "(" of a bracketed name. "" when no slot or
// more than one slot is highlighted (nothing tells them apart).
std::string highlighted_name(const uint8_t* image, uint8_t highlight_colour);

}  // namespace mox::launch

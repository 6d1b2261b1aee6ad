// The terminal under the manager: ncursesw on a copy of standard output's
// descriptor (so that a job's report, written to standard output, can be
// caught while the screen stays), the 80 x 25 grid drawn centred with code
// page 437 as Unicode and the attributes as the live view draws them, keys
// read as keys.h numbers (MKEY_...), and the terminal given back on every way out:
// Esc and F10 through term_stop, SIGINT, SIGTERM, SIGHUP and SIGQUIT by
// their flag (term_signal) and then term_stop, exit() and std::terminate by
// handlers of their own.
#pragma once

#include <cstdio>
#include <string>

#include "launcher/manager/grid.h"

namespace mox::launch {

// The screen fits where standard input and output are terminals, TERM names
// one that can place the cursor, and it has 80 columns and 25 rows at least;
// else `why` says what is missing and nothing is written.
bool term_fits(std::string& why);
// Takes the terminal: false (with `why`) when it does not fit.
bool term_start(bool colour, std::string& why);
void term_stop();
bool term_active();

// Draws the cells of `g` that changed since the last draw, at the centre.
void term_draw(const Grid& g);
// The next key, waiting at most `wait_ms` (-1: MKEY_NONE when none came).
int term_key(int wait_ms);

// Lends the terminal to a job's live view: the screen is put away with the
// terminal's modes as they were before the manager; term_resume takes it
// back and draws everything again (false when the terminal cannot be taken
// again: it is then given back for good). The stream and the place of the
// screen are for live_place.
void term_lend();
bool term_resume();
FILE* term_stream();
int term_top();
int term_left();

// The signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) that arrived while the
// manager held the terminal; 0 when none.
int term_signal();

}  // namespace mox::launch

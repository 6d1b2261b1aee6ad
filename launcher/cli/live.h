// The live terminal view of a running worker: its 80 x 25 text screen drawn
// from the shared video memory with ncursesw (code page 437 as Unicode, PC
// attributes as colours), the cursor, a progress line under the 25 rows, keys
// typed going into the keyboard ring, the bell on each speaker turn-on, and the
// Replace/Skip/All/Quit question for ask_existing.
#pragma once

#include <cstdint>
#include <string>

namespace mox::launch {

struct Progress {
    std::string file;       // name in work ("" when none)
    uint64_t file_done = 0; // bytes done for that file
    uint64_t file_total = 0;
    uint64_t run_done = 0;  // bytes done for the whole run
    uint64_t run_total = 0;
};

// Takes over the terminal. false when standard output is not a terminal or
// curses cannot start (the caller then runs without a live view).
bool live_start();
// Redraws the changed cells of the active page, the cursor and the progress
// line; moves typed keys into the ring; rings the bell for new speaker turns.
void live_tick(uint8_t* image, const Progress& progress);
// Asks about `name`: Replace, Skip, replace All or Quit -> 0, 1, 2 or -1.
int16_t live_ask(const uint8_t* image, const std::string& name);
// Gives the terminal back. Safe to call more than once and from a signal path.
void live_stop();

}  // namespace mox::launch

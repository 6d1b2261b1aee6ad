// Plain lines: how mox shows a run where its screen does not fit (no
// terminal on standard output, TERM=dumb, a terminal smaller than 80 x 25,
// batch mode). Nothing is painted and no control sequence is sent: one line
// per file as it is done, then the summary (the commands' reports), and on a
// terminal a progress line kept up to date in place with carriage returns.
// With -v also the texts of the worker's status line as they change.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "launcher/view/live.h"

namespace mox::launch {

// Begins a run's plain view: `progress` shows the progress line (standard
// output is a terminal and -q was not given), `status_texts` the worker's
// status line texts (-v).
void plain_begin(bool progress, bool status_texts);
// The progress line, redrawn at most about four times a second (always when
// `now` is true).
void plain_progress(const Progress& progress, bool now = false);
// The texts of rows 23 and 24 of the worker's active page that changed since
// the last call, one line each (code page 437 shown as Unicode in a UTF-8
// locale, else as ASCII look-alikes; never a control character).
void plain_status_texts(const uint8_t* image);
// Changes what plain_status_texts reads of the page (the 80 x 25 cells of
// character and attribute, a copy) before it reads it; unset: nothing.
void plain_page_filter(std::function<void(uint8_t* page)> filter);
// `line` and a newline on standard output, the progress line put back under it.
void plain_line(const std::string& line);
// Takes the progress line away; the run's plain view ends.
void plain_end();

// The text of row `row` of the active page as plain_status_texts shows it,
// trailing blanks cut.
std::string screen_row_text(const uint8_t* image, int row, bool utf8);

}  // namespace mox::launch

// The pure part of the live view: PC text attributes as terminal styles,
// typed keys as PC key words, the active page in the image, the progress line
// and its byte rate. Nothing here touches the terminal.
#pragma once

#include <cstdint>
#include <string>

#include "launcher/view/live.h"

namespace mox::launch {

// How one cell is drawn. fg and bg are curses colour numbers (COLOR_BLACK 0,
// RED 1, GREEN 2, YELLOW 3, BLUE 4, MAGENTA 5, CYAN 6, WHITE 7, and 8-15 the
// bright ones on a 16-colour terminal). An invisible cell is drawn as a blank
// in bg (its fg is then WHITE, so that its colour pair is never pair 0).
struct CellStyle {
    int16_t fg = 7;
    int16_t bg = 0;
    bool bold = false;
    bool blink = false;
    bool underline = false;
    bool reverse = false;
    bool invisible = false;
};

// Colour text modes: foreground bits 0-2 and the bright bit 3, background
// bits 4-6, blink bit 7. PC colour order (black, blue, green, cyan, red,
// magenta, brown, light grey) maps onto the curses order; brown is yellow.
// With `colours` >= 16 the bright bit picks colours 8-15, otherwise it is
// drawn bold. A foreground equal to the background (bright bit clear) is
// invisible, as on the PC.
CellStyle colour_style(uint8_t attr, int colours);

// Monochrome mode 7, kept to the rules a user sees (white on black):
//   foreground 0 on background 0 (00h 08h 80h 88h)  invisible
//   foreground 0 on background 7 (70h 78h F0h F8h)  reverse video
//   foreground 1 on background 0 (01h 09h 81h 89h)  underlined
//   anything else                                   normal
// Bit 3 draws bold, bit 7 blinks (both also with reverse and underline).
CellStyle mono_style(uint8_t attr);

// The colour pair of a style: fg + bg * colours (colours 8 or 16). Pair 0 is
// only reached by a bright black on black cell on an 8-colour terminal; the
// view makes pair 0 black on black for it.
int16_t colour_pair(const CellStyle& style, int colours);

// A key from get_wch as the PC keyboard word (scan code * 256 + ASCII), as
// the BIOS keeps it in its ring; 0 when the key has no PC word.
// `function_key`: get_wch returned KEY_CODE_YES and `code` is a KEY_* value.
// ASCII and control characters carry the scan code of their key on a US
// keyboard (a 1E61h, A 1E41h, Ctrl-A 1E01h, Enter 1C0Dh, Esc 011Bh, Tab 0F09h,
// Backspace and DEL 0E08h, space 3920h); F1-F10 3B00h-4400h, F11 8500h,
// F12 8600h; the grey cursor keys with E0h in the low byte as the BIOS stores
// them (Up 48E0h, Down 50E0h, Left 4BE0h, Right 4DE0h, Home 47E0h, End 4FE0h,
// PgUp 49E0h, PgDn 51E0h, Ins 52E0h, Del 53E0h); any other character of code
// page 437 as its byte with scan code 0.
uint16_t pc_key_word(uint32_t code, bool function_key);

// Linear address of the active page where the workers paint it: B8000h, or
// B0000h in mode 7, plus the 16-bit offset 4096 * page (page 16 lands on page
// 0 again); -1 when the page does not lie inside the 32 KB text buffer (pages
// 8-15 and their 16-bit repeats), where nothing is ever painted.
int64_t active_page_base(const uint8_t* image);

// Byte rate over windows of about half a second, from explicit clock samples,
// smoothed: each full window moves the rate 3/10 of the way to its own, so
// that the time left drifts as the rate does rather than jumping with each
// window (a window twice as fast moves the rate by 30%, not 100%).
struct RateMeter {
    bool started = false;
    uint64_t window_ms = 0;
    uint64_t window_bytes = 0;
    uint64_t rate = 0;   // bytes per second, the smoothed rate of the full windows
    bool rated = false;  // a full window was seen since the start
};
// Feeds one sample: the clock in ms and the bytes done so far. A count that
// goes back (a new run) starts over with rate 0.
void rate_sample(RateMeter& meter, uint64_t now_ms, uint64_t bytes);

// 1234567 -> "1,234,567".
std::string group_digits(uint64_t n);
// "512 B/s", "12.5 KB/s", "3.2 MB/s" (1 KB = 1024 bytes).
std::string rate_text(uint64_t bytes_per_second);
// The whole percentage of the run done: done * 100 / total rounded down, so
// that 100% means every byte; a run of 0 bytes is 100% once finished, else 0.
unsigned run_percent(const Progress& progress);
// Seconds as "0:07", "12:34" or "1:02:03".
std::string clock_text(uint64_t seconds);
// Seconds until the run is done at `rate` bytes per second; 0 when done or
// when the rate is 0.
uint64_t seconds_left(const Progress& progress, uint64_t rate);
// The progress line in `width` bytes: "NAME  done/total  all P% done/total
// rate  M:SS left"; the file part is left out when there is no file, the
// rate and the time left when the rate is 0, the time left when the run is
// done. Where it does not fit, the file's counts go, then the run's, then
// the rate, then the name ("all P%  M:SS left" at the least), and what is
// still too long is cut (never inside a UTF-8 sequence). Once Esc was typed
// (`stopping`), the stopping text instead. Workers side by side: led by
// which one is shown (Progress::shown) and two blanks, whatever is cut.
std::string progress_line(const Progress& progress, uint64_t rate, size_t width);
// The row of another worker side by side: "worker 5 of 8  NAME  P%
// done/total" (its own run), in `width` bytes as progress_line cuts; once
// Esc was typed (`stopping`), "worker 5 of 8  stopping after NAME...".
std::string other_worker_line(const OtherWorker& other, bool stopping, size_t width);
// "stopping after NAME..." (or "stopping before the next file..." when no
// file is in work): what the progress says once Esc was typed.
std::string stopping_text(const Progress& progress);
// The same for a terminal's title line, led by what runs ("mox add"):
// "mox add: P% NAME rate M:SS left".
std::string progress_title(const std::string& what, const Progress& progress, uint64_t rate);

}  // namespace mox::launch

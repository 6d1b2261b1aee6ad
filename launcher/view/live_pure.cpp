// Attribute styles, key words, the active page, the highlighted panel name
// and the progress line of the live view.
#define NCURSES_WIDECHAR 1
#include "launcher/view/live_pure.h"

#include <curses.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "launcher/view/cp437.h"
#include "platform/layout.h"

namespace mox::launch {
namespace {

// PC colour index (black, blue, green, cyan, red, magenta, brown, grey) to
// the curses colour number.
constexpr std::array<int16_t, 8> PC_TO_CURSES = {COLOR_BLACK,  COLOR_BLUE, COLOR_GREEN,
                                                 COLOR_CYAN,   COLOR_RED,  COLOR_MAGENTA,
                                                 COLOR_YELLOW, COLOR_WHITE};

// Scan codes of the ASCII characters on a US keyboard (0: none).
constexpr std::array<uint8_t, 128> ascii_scan_codes() {
    // Built at compile time. Each string in the rows below runs along neighbouring keys, so a
    // key's scan code is the row's first code plus its index: "e" is at index 2 of the row
    // starting at 0x10 and gets 0x12.
    std::array<uint8_t, 128> t{};
    struct Row {
        const char* plain;
        const char* shifted;
        uint8_t first;
    };
    const Row rows[] = {
        {"1234567890-=", "!@#$%^&*()_+", 0x02},
        {"qwertyuiop[]", "QWERTYUIOP{}", 0x10},
        {"asdfghjkl;'`", "ASDFGHJKL:\"~", 0x1E},
        {"\\zxcvbnm,./", "|ZXCVBNM<>?", 0x2B},
    };
    for (const Row& r : rows) {
        // The plain string alone ends the loop, so the shifted one must be as long, in the same
        // key order. Both characters of a key share its scan code.
        for (int i = 0; r.plain[i] != 0; ++i) {
            t[static_cast<uint8_t>(r.plain[i])] = static_cast<uint8_t>(r.first + i);
            t[static_cast<uint8_t>(r.shifted[i])] = static_cast<uint8_t>(r.first + i);
        }
    }
    t[' '] = 0x39;
    // Control characters: the key of their letter, or their own key.
    for (int c = 1; c <= 26; ++c) t[c] = t['a' + c - 1];
    t[0x00] = 0x03;  // Ctrl-@ (Ctrl-2)
    // This and the other named keys must come after the letter loop: 0x08, 0x09, 0x0A and 0x0D are
    // also Ctrl-H, Ctrl-I, Ctrl-J and Ctrl-M, and the last write wins.
    t[0x08] = 0x0E;  // Backspace
    t[0x09] = 0x0F;  // Tab
    t[0x0A] = 0x1C;  // Ctrl-Enter
    t[0x0D] = 0x1C;  // Enter
    t[0x1B] = 0x01;  // Esc
    t[0x1C] = 0x2B;  // Ctrl-backslash
    t[0x1D] = 0x1B;  // Ctrl-]
    t[0x1E] = 0x07;  // Ctrl-^ (Ctrl-6)
    t[0x1F] = 0x0C;  // Ctrl-_ (Ctrl-minus)
    return t;
}
constexpr std::array<uint8_t, 128> ASCII_SCAN = ascii_scan_codes();

// Scan code in the high byte, character in the low one: "a" gives 0x1E61.
uint16_t word(uint8_t scan, uint8_t ascii) {
    return static_cast<uint16_t>(scan << 8 | ascii);
}

}  // namespace

// The low four bits are the foreground, bits 4 to 6 the background and bit 7 blinking. 0x1E is
// background 1 (blue) and foreground 14, which is 6 (COLOR_YELLOW) made bright.
CellStyle colour_style(uint8_t attr, int colours) {
    const int fg_pc = attr & 0x0F;
    const int bg_pc = (attr >> 4) & 0x07;
    CellStyle s;
    s.blink = (attr & 0x80) != 0;
    s.bg = PC_TO_CURSES[bg_pc];
    // The full four-bit foreground is compared, so 0x11 is invisible while 0x19, bright blue on
    // blue, still shows. The background is kept, since a hidden character's cell still has its
    // colour.
    if (fg_pc == bg_pc) {
        s.invisible = true;
        s.fg = COLOR_WHITE;
        return s;
    }
    s.fg = PC_TO_CURSES[fg_pc & 7];
    if ((fg_pc & 8) != 0) {
        // With 16 colours the bright ones are numbers 8 to 15; with fewer, bold stands in for
        // brightness.
        if (colours >= 16) {
            s.fg = static_cast<int16_t>(s.fg + 8);
        } else {
            s.bold = true;
        }
    }
    return s;
}

CellStyle mono_style(uint8_t attr) {
    const int fg = attr & 0x07;
    const int bg = (attr >> 4) & 0x07;
    CellStyle s;
    s.fg = COLOR_WHITE;
    s.bg = COLOR_BLACK;
    // The intensity and blink bits are not looked at here, so 0x08 and 0x80 are invisible too, and
    // return before bold or blink is set.
    if (fg == 0 && bg == 0) {
        s.invisible = true;
        return s;
    }
    s.bold = (attr & 0x08) != 0;
    s.blink = (attr & 0x80) != 0;
    // Only these two combinations are special. Others, such as 0x17, are drawn white on black with
    // just bold and blink applied.
    if (fg == 0 && bg == 7) s.reverse = true;
    if (fg == 1 && bg == 0) s.underline = true;
    return s;
}

// Numbers a pair as foreground plus background times the row length. For 0x1E that is 3 + 4 * 8 =
// 35 with 8 colours and 11 + 4 * 16 = 75 with 16. `colours` must be the value given to
// colour_style, or a bright foreground would run into the next background's numbers.
int16_t colour_pair(const CellStyle& style, int colours) {
    return static_cast<int16_t>(style.fg + style.bg * (colours >= 16 ? 16 : 8));
}

// `function_key` tells a curses KEY_ code from a typed character; the two ranges overlap, so the
// number alone cannot decide. 0 means the key has no word and nothing should be typed.
uint16_t pc_key_word(uint32_t code, bool function_key) {
    if (function_key) {
        const int k = static_cast<int>(code);
        // F1 to F10 have consecutive scan codes, 0x3B to 0x44. F11 and F12 do not follow on from
        // them and are listed below.
        if (k >= KEY_F(1) && k <= KEY_F(10))
            return word(static_cast<uint8_t>(0x3A + k - KEY_F0), 0);
        switch (k) {
            case KEY_F(11):
                return 0x8500;
            case KEY_F(12):
                return 0x8600;
            case KEY_UP:
                return 0x48E0;
            case KEY_DOWN:
                return 0x50E0;
            case KEY_LEFT:
                return 0x4BE0;
            case KEY_RIGHT:
                return 0x4DE0;
            case KEY_HOME:
                return 0x47E0;
            case KEY_END:
                return 0x4FE0;
            case KEY_PPAGE:
                return 0x49E0;
            case KEY_NPAGE:
                return 0x51E0;
            case KEY_IC:
                return 0x52E0;
            case KEY_DC:
                return 0x53E0;
            case KEY_ENTER:
                return 0x1C0D;
            case KEY_BACKSPACE:
                return 0x0E08;
            case KEY_BTAB:
                return 0x0F00;
            default:
                return 0;
        }
    }
    // Many terminals send DEL for the Backspace key. It has no entry in the scan table, so without
    // this line it would be dropped.
    if (code == 0x7F) return 0x0E08;
    if (code < 0x80) {
        const uint8_t scan = ASCII_SCAN[code];
        if (scan == 0) return 0;
        return word(scan, static_cast<uint8_t>(code));
    }
    const int b = cp437_from_unicode(static_cast<char32_t>(code));
    if (b < 0x80) return 0;  // not in the code page (or a control glyph)
    // No scan code goes with these characters, so the high byte is 0: U+00E9 becomes 0x0082.
    return word(0, static_cast<uint8_t>(b));
}

// The result is an offset into `image`, not a pointer. Callers must test for -1 before reading
// cells.
int64_t active_page_base(const uint8_t* image) {
    const uint8_t mode = image[BDA_VIDEO_MODE];
    const uint8_t page = image[BDA_ACTIVE_PAGE];
    const auto offset = static_cast<uint16_t>(page * VIDEO_PAGE_SIZE);
    // The page number comes from the worker's memory and may be anything. The whole screen has to
    // fit, not just its first cell, so that later reads stay within the video region.
    if (offset + SCREEN_ROWS * SCREEN_ROW_BYTES > VIDEO_REGION_SIZE) return -1;
    return video_buffer(mode) + static_cast<int64_t>(offset);
}

std::string highlighted_name(const uint8_t* image, uint8_t highlight_colour) {
    const int64_t base = active_page_base(image);
    if (base < 0) return "";
    // 160 bytes a row and two a cell, character first and attribute second: row 3, column 24 is
    // 528 bytes past the base.
    auto cell = [&](int row, int col) { return image + base + row * 160 + col * 2; };
    int found = 0;
    std::string name;
    for (int row = 3; row <= 16; ++row) {
        for (int name_col = 24; name_col <= 66; name_col += 14) {
            bool lit = true;
            // The slot runs from the mark column to 12 columns past the start of the name, so the
            // first covers columns 23 to 36 and the next starts at 37. Neighbouring slots never
            // share a cell.
            for (int col = name_col - 1; col < name_col + 13 && lit; ++col) {
                lit = cell(row, col)[1] == highlight_colour;
            }
            if (!lit) continue;
            if (++found > 1) return "";
            name.clear();
            for (int col = name_col; col < name_col + 12; ++col) {
                name.push_back(static_cast<char>(cell(row, col)[0]));
            }
            while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.pop_back();
            // Has to follow the trimming, which brings the ")" to the end. A name that merely ends
            // in ")" keeps it, as its mark column holds no "(".
            if (!name.empty() && name.back() == ')' && cell(row, name_col - 1)[0] == '(') {
                name.pop_back();
            }
        }
    }
    return name;
}

void rate_sample(RateMeter& meter, uint64_t now_ms, uint64_t bytes) {
    // A byte count or clock that went backwards would make the unsigned subtractions below wrap,
    // so the meter starts afresh with no rate.
    if (!meter.started || bytes < meter.window_bytes || now_ms < meter.window_ms) {
        meter = RateMeter{true, now_ms, bytes, 0, false};
        return;
    }
    const uint64_t elapsed = now_ms - meter.window_ms;
    // Too short a window gives a jumpy rate. The window stays open, and its bytes count in a later
    // sample.
    if (elapsed < 500) return;
    const uint64_t window = (bytes - meter.window_bytes) * 1000 / elapsed;
    // The first window is taken as it is, so the rate need not climb from 0. After that a new
    // window weighs three tenths: 400,000 followed by 500,000 gives 430,000.
    meter.rate = meter.rated ? (meter.rate * 7 + window * 3) / 10 : window;
    meter.rated = true;
    meter.window_ms = now_ms;
    meter.window_bytes = bytes;
}

std::string group_digits(uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits still to come are a multiple of three: 1234567 gets
        // them at i = 1 and i = 4. The test on i prevents a leading one in 123456.
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

std::string rate_text(uint64_t bytes_per_second) {
    char buf[32];
    if (bytes_per_second < 1024) {
        std::snprintf(buf, sizeof buf, "%llu B/s",
                      static_cast<unsigned long long>(bytes_per_second));
    } else if (bytes_per_second < 1024 * 1024) {
        std::snprintf(buf, sizeof buf, "%.1f KB/s", static_cast<double>(bytes_per_second) / 1024.0);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f MB/s",
                      static_cast<double>(bytes_per_second) / (1024.0 * 1024.0));
    }
    return buf;
}

unsigned run_percent(const Progress& progress) {
    if (progress.run_total == 0) return progress.finished ? 100 : 0;
    // The cap keeps the result at 100 or below. The division rounds down, so 999 of 1000 is 99 and
    // 100 appears only when all bytes are done.
    const uint64_t done = std::min(progress.run_done, progress.run_total);
    return static_cast<unsigned>(done * 100 / progress.run_total);
}

std::string clock_text(uint64_t seconds) {
    char buf[32];
    // Minutes are padded only after an hour: 65 gives "1:05", 3725 gives "1:02:05".
    if (seconds >= 3600) {
        std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu",
                      static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned long long>(seconds / 60 % 60),
                      static_cast<unsigned long long>(seconds % 60));
    } else {
        std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60));
    }
    return buf;
}

uint64_t seconds_left(const Progress& progress, uint64_t rate) {
    if (rate == 0 || progress.finished || progress.run_done >= progress.run_total) return 0;
    const uint64_t left = progress.run_total - progress.run_done;
    // Rounds up, so 1001 bytes at 1000 a second take 2 seconds, and 0 is left to mean that there
    // is no time to show.
    return (left + rate - 1) / rate;
}

namespace {

// "  rate  M:SS left", or less (see progress_line).
std::string rate_and_time(const Progress& progress, uint64_t rate, const char* gap) {
    if (rate == 0) return "";
    std::string text = gap + rate_text(rate);
    if (!progress.finished && progress.run_done < progress.run_total) {
        text += gap + clock_text(seconds_left(progress, rate)) + " left";
    }
    return text;
}

}  // namespace

std::string stopping_text(const Progress& progress) {
    if (progress.file.empty()) return "stopping before the next file...";
    return "stopping after " + progress.file + "...";
}

// `line` cut to `width` bytes, never inside a UTF-8 sequence.
std::string cut_to(std::string line, size_t width) {
    if (line.size() <= width) return line;
    // The line is longer than `width` here, so line[cut] exists. Backing up over continuation
    // bytes drops a split character whole: with a two-byte one at bytes 4 and 5 and a width of 5,
    // the cut moves to 4.
    size_t cut = width;
    while (cut > 0 && (static_cast<uint8_t>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
    return line;
}

std::string progress_line(const Progress& progress, uint64_t rate, size_t width) {
    if (!progress.shown.empty()) {
        // The label stays whole and first: the rest goes in what is left.
        Progress rest = progress;
        // With `shown` empty the call below cannot recurse again.
        rest.shown.clear();
        const std::string label = progress.shown + "  ";
        // Also keeps width - label.size() from wrapping below zero.
        if (label.size() >= width) return cut_to(progress.shown, width);
        return label + progress_line(rest, rate, width - label.size());
    }
    if (progress.stopping && !progress.finished) return cut_to(stopping_text(progress), width);
    const std::string name = progress.file.empty() ? "" : progress.file + "  ";
    const std::string file_counts =
        progress.file.empty()
            ? ""
            : group_digits(progress.file_done) + "/" + group_digits(progress.file_total) + "  ";
    const std::string all = "all " + std::to_string(run_percent(progress)) + "%";
    const std::string run_counts =
        " " + group_digits(progress.run_done) + "/" + group_digits(progress.run_total);
    const std::string rate_time = rate_and_time(progress, rate, "  ");
    const uint64_t left = seconds_left(progress, rate);
    const std::string time = left == 0 ? "" : "  " + clock_text(left) + " left";
    // The whole line where it fits, else the same with less: the file's
    // counts go first, then the run's, then the rate, then the name; the
    // percentage and the time left stay to the last.
    const std::string lines[] = {
        name + file_counts + all + run_counts + rate_time,
        name + all + run_counts + rate_time,
        name + all + rate_time,
        name + all + time,
        all + time,
    };
    for (const std::string& line : lines) {
        // Widths are in bytes, so a name with multi-byte characters may lose parts sooner than its
        // columns require.
        if (line.size() <= width) return line;
    }
    return cut_to(lines[std::size(lines) - 1], width);
}

std::string other_worker_line(const OtherWorker& other, bool stopping, size_t width) {
    const std::string label = other.label + "  ";
    if (stopping) {
        // Carries only the file name to stopping_text.
        Progress p;
        p.file = other.file;
        return cut_to(label + stopping_text(p), width);
    }
    Progress p;
    p.run_done = other.run_done;
    p.run_total = other.run_total;
    const std::string name = other.file.empty() ? "" : other.file + "  ";
    const std::string percent = std::to_string(run_percent(p)) + "%";
    const std::string counts = " " + group_digits(p.run_done) + "/" + group_digits(p.run_total);
    const std::string whole = label + name + percent + counts;
    // The counts go first when space is short; the label and name lead, so a further cut takes the
    // percentage before them.
    if (whole.size() <= width) return whole;
    return cut_to(label + name + percent, width);
}

std::string progress_title(const std::string& what, const Progress& progress, uint64_t rate) {
    std::string title = what + ": " + std::to_string(run_percent(progress)) + "%";
    // Tested before `stopping`, so a run that ended reads as done even if Esc was typed. The
    // stopping text then replaces the percentage altogether.
    if (progress.finished) return title + " done";
    if (progress.stopping) return what + ": " + stopping_text(progress);
    if (!progress.file.empty()) title += " " + progress.file;
    return title + rate_and_time(progress, rate, " ");
}

}  // namespace mox::launch

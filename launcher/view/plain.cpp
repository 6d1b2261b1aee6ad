// Plain lines and the in-place progress line of runs without the screen.
#include "launcher/view/plain.h"

#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "launcher/view/cp437.h"
#include "launcher/view/live_pure.h"
#include "platform/layout.h"

namespace mox::launch {

namespace {

constexpr auto PROGRESS_EVERY = std::chrono::milliseconds(250);
constexpr int STATUS_TOP = 23;  // the workers' status line: rows 23 and 24

struct PlainState {
    bool progress = false;
    bool status_texts = false;
    bool utf8 = false;
    std::string shown;  // the progress line on the terminal now ("" when none)
    Progress last;
    RateMeter meter;
    std::chrono::steady_clock::time_point drawn_at{};
    std::string rows[2];
    // What a run changes in the status texts of its page (plain_page_filter).
    std::function<void(uint8_t* page)> filter;
};
PlainState g_plain;

size_t terminal_width() {
    struct winsize size {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) {
        return size.ws_col - 1u;  // never the last column: no wrap
    }
    return 79;
}

void put(const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

// Blanks over the progress line, the cursor back at its start.
void clear_progress() {
    if (g_plain.shown.empty()) return;
    put("\r" + std::string(g_plain.shown.size(), ' ') + "\r");
    g_plain.shown.clear();
}

void draw_progress() {
    const std::string text = progress_line(g_plain.last, g_plain.meter.rate, terminal_width());
    if (text == g_plain.shown) return;
    std::string out = "\r" + text;
    if (text.size() < g_plain.shown.size()) {
        out += std::string(g_plain.shown.size() - text.size(), ' ') + "\r" + text;
    }
    put(out);
    std::fflush(stdout);
    g_plain.shown = text;
}

}  // namespace

void plain_begin(bool progress, bool status_texts) {
    g_plain = PlainState{};
    g_plain.progress = progress;
    g_plain.status_texts = status_texts;
    std::setlocale(LC_CTYPE, "");
    g_plain.utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
}

void plain_progress(const Progress& progress, bool now) {
    if (!g_plain.progress) return;
    const auto t = std::chrono::steady_clock::now();
    const auto ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
    rate_sample(g_plain.meter, ms, progress.run_done);
    g_plain.last = progress;
    if (!now && t - g_plain.drawn_at < PROGRESS_EVERY) return;
    g_plain.drawn_at = t;
    draw_progress();
}

namespace {

// The text of row `row` of the 80 x 25 cells at `page`, as screen_row_text.
std::string page_row_text(const uint8_t* page, int row, bool utf8) {
    std::string text;
    for (int col = 0; col < SCREEN_COLUMNS; ++col) {
        const uint8_t ch = page[row * SCREEN_ROW_BYTES + col * 2];
        if (!utf8) {
            text += cp437_ascii(ch);
            continue;
        }
        const char32_t c = cp437_unicode(ch);
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else if (c < 0x800) {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            text += static_cast<char>(0xE0 | (c >> 12));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace

std::string screen_row_text(const uint8_t* image, int row, bool utf8) {
    const int64_t base = active_page_base(image);
    if (base < 0) return "";
    return page_row_text(image + base, row, utf8);
}

void plain_page_filter(std::function<void(uint8_t* page)> filter) {
    g_plain.filter = std::move(filter);
}

void plain_status_texts(const uint8_t* image) {
    if (!g_plain.status_texts) return;
    const int64_t base = active_page_base(image);
    if (base < 0) return;
    // The page as the run shows it: a copy, so the worker's cells stay as
    // it painted them.
    std::vector<uint8_t> page(image + base, image + base + SCREEN_ROWS * SCREEN_ROW_BYTES);
    if (g_plain.filter) g_plain.filter(page.data());
    for (int i = 0; i < 2; ++i) {
        std::string text = page_row_text(page.data(), STATUS_TOP + i, g_plain.utf8);
        if (text == g_plain.rows[i]) continue;
        g_plain.rows[i] = text;
        if (!text.empty()) plain_line(text);
    }
}

void plain_line(const std::string& line) {
    clear_progress();
    put(line + "\n");
    if (g_plain.progress) draw_progress();
    std::fflush(stdout);
}

void plain_end() {
    clear_progress();
    std::fflush(stdout);
    g_plain.progress = false;
}

}  // namespace mox::launch

// The live terminal view: ncursesw over the worker's text page, the keyboard
// ring, the speaker count and the name question. One view per process.
#define NCURSES_WIDECHAR 1
#include "launcher/view/live.h"

#include <curses.h>
#include <langinfo.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "launcher/run/image.h"
#include "launcher/say/say.h"
#include "launcher/view/cp437.h"
#include "launcher/view/exit_paths.h"
#include "launcher/view/live_pure.h"
#include "platform/platform.h"

namespace mox::launch {
namespace {

constexpr int ROWS = 25;
constexpr int COLUMNS = 80;
constexpr int PROGRESS_ROW = 25;
constexpr int QUESTION_ROW = 26;
constexpr auto FRAME = std::chrono::milliseconds(16);
constexpr uint32_t NOT_DRAWN = 0xFFFFFFFFu;
constexpr int CAUGHT[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Where the progress goes: the row under the screen, or (25 rows) row 22 of
// the screen while the worker leaves it blank, as both workers do: their
// panel ends on row 16, their status line starts on row 23, and the rows
// between are never painted. Only a page that paints row 22 sends the
// progress to the terminal's title line, where it has one (and a screen
// that another screen of mox lends, whose rows are its own).
enum class ProgressPlace { row, overlay };
constexpr int OVERLAY_ROW = 22;

struct LiveState {
    bool active = false;
    SCREEN* screen = nullptr;
    int colours = 0;    // 16, 8, or 0 for a terminal without colours
    bool mono = false;  // every cell drawn in the monochrome styles
    bool utf8 = false;
    ProgressPlace place = ProgressPlace::row;
    std::string title_what;
    std::string title_start, title_end;  // what goes around a title
    std::string title_drawn;
    bool title_stack = false;  // the title was pushed and is popped at the end
    bool escape_typed = false;
    bool overlay_shown = false;  // row 22 holds the progress (the page's is blank)
    std::array<uint32_t, ROWS * COLUMNS> drawn{};  // char | attr << 8 | mono << 16
    std::string progress_drawn;
    bool progress_valid = false;
    std::vector<std::string> others_drawn;  // the rows under the progress row, as drawn
    Progress progress;
    RateMeter meter;
    uint16_t speaker_seen = 0;
    int cursor_visibility = -1;
    std::chrono::steady_clock::time_point last_frame{};
    struct sigaction previous[std::size(CAUGHT)] = {};
    bool handlers_installed = false;
};
LiveState g;
// What a run changes in what is shown of its page (live_page_filter).
std::function<void(uint8_t* page)> g_page_filter;

// The terminal the view draws on and where its screen lies (live_place).
FILE* g_terminal = nullptr;
int g_top = 0;
int g_left = 0;

// The page a worker starts on (live_leave_screen).
std::function<void(uint8_t* page)> g_screen_left;

FILE* terminal_file() {
    return g_terminal != nullptr ? g_terminal : stdout;
}

// Shared with the signal handler.
volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_view_up = 0;
volatile sig_atomic_t g_in_curses = 0;
volatile sig_atomic_t g_restored = 0;
// What the handler writes and sets to give the terminal back.
struct termios g_shell_modes;
bool g_have_shell_modes = false;
volatile sig_atomic_t g_terminal_fd = STDOUT_FILENO;
char g_restore_seq[512];
size_t g_restore_len = 0;

void restore_now() {
    if (g_restore_len > 0) {
        ssize_t ignored = ::write(g_terminal_fd, g_restore_seq, g_restore_len);
        (void)ignored;
    }
    if (g_have_shell_modes) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_shell_modes);
    // What was typed during the run is the run's, not the shell's.
    ::tcflush(STDIN_FILENO, TCIFLUSH);
}

void on_signal(int sig) {
    if (g_signal == 0) g_signal = sig;
    if (g_view_up != 0 && g_in_curses == 0 && g_restored == 0) {
        g_restored = 1;
        restore_now();
    }
}

// Marks a stretch of curses calls: a signal inside it leaves the restore to
// the end of the stretch.
struct CursesSection {
    CursesSection() { g_in_curses = 1; }
    ~CursesSection() { g_in_curses = 0; }
    CursesSection(const CursesSection&) = delete;
    CursesSection& operator=(const CursesSection&) = delete;
};

void append_bytes(const char* s) {
    const size_t n = std::strlen(s);
    if (g_restore_len + n > sizeof g_restore_seq) return;
    std::memcpy(g_restore_seq + g_restore_len, s, n);
    g_restore_len += n;
}

void append_capability(const char* name) {
    char cap[16];
    std::snprintf(cap, sizeof cap, "%s", name);
    const char* s = tigetstr(cap);
    if (s == nullptr || s == reinterpret_cast<const char*>(-1)) return;
    append_bytes(s);
}

void install_handlers() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(CAUGHT); ++i) sigaction(CAUGHT[i], &sa, &g.previous[i]);
    g.handlers_installed = true;
}

void remove_handlers() {
    if (!g.handlers_installed) return;
    for (size_t i = 0; i < std::size(CAUGHT); ++i) sigaction(CAUGHT[i], &g.previous[i], nullptr);
    g.handlers_installed = false;
}

void invalidate() {
    g.drawn.fill(NOT_DRAWN);
    g.progress_valid = false;
    g.others_drawn.clear();
    g.cursor_visibility = -1;
    clearok(stdscr, TRUE);
}

void set_cursor_visibility(int v) {
    if (v == g.cursor_visibility) return;
    curs_set(v);
    g.cursor_visibility = v;
}

// The pair for the launcher's own lines: grey on black.
attr_t own_line_attr() {
    return g.colours == 0 ? A_NORMAL : COLOR_PAIR(COLOR_WHITE);
}

// The terminal's title line: terminfo's status line capabilities where it
// has them; terminals of the xterm family take OSC 2 without saying so in
// terminfo, and xterm keeps a stack of titles (CSI 22 t saves one, CSI 23 t
// gives it back). Without either the title stays empty (no title line).
void choose_title(const char* term) {
    const char* tsl = tigetstr(const_cast<char*>("tsl"));
    const char* fsl = tigetstr(const_cast<char*>("fsl"));
    auto usable = [](const char* cap) {
        return cap != nullptr && cap != reinterpret_cast<const char*>(-1);
    };
    const std::string_view t(term);
    if (tigetflag(const_cast<char*>("hs")) > 0 && usable(tsl) && usable(fsl)) {
        g.title_start = tsl;
        g.title_end = fsl;
    } else {
        static const char* const xterm_like[] = {"xterm",     "rxvt",    "screen", "tmux",
                                                 "alacritty", "foot",    "kitty",  "vte",
                                                 "gnome",     "konsole", "wezterm"};
        bool known = false;
        for (const char* prefix : xterm_like) known = known || t.rfind(prefix, 0) == 0;
        if (!known) return;
        g.title_start = "\033]2;";
        g.title_end = "\007";
    }
    g.title_stack = t.rfind("xterm", 0) == 0;
}

// The row under the screen when the terminal has one, else row 22.
void update_place() {
    g.place = LINES > g_top + PROGRESS_ROW ? ProgressPlace::row : ProgressPlace::overlay;
}

void write_all(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::write(g_terminal_fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

// Sets the title, after curses has written out what it holds (refresh), so
// that the bytes go out in order.
void draw_title(const std::string& text) {
    if (text == g.title_drawn) return;
    g.title_drawn = text;
    // The text is the launcher's own and escaped names: no control bytes.
    write_all(g.title_start + text + g.title_end);
}

// The other workers side by side, one a row under the progress row, as
// many as the terminal has rows for; where some are left out, the last row
// says how many. Rows no longer needed are cleared.
void draw_others() {
    const int first = g_top + PROGRESS_ROW + 1;
    const size_t rows = LINES > first ? static_cast<size_t>(LINES - first) : 0;
    const std::vector<OtherWorker>& others = g.progress.others;
    const auto width = static_cast<size_t>(COLS - g_left);
    std::vector<std::string> rows_text;
    for (size_t i = 0; i < others.size() && rows_text.size() < rows; ++i) {
        if (rows_text.size() + 1 == rows && i + 1 < others.size()) {
            rows_text.push_back("and " + std::to_string(others.size() - i) + " other workers");
            break;
        }
        rows_text.push_back(other_worker_line(others[i], g.progress.stopping, width));
    }
    const size_t drawn = g.others_drawn.size();
    for (size_t i = 0; i < std::max(rows_text.size(), drawn); ++i) {
        const std::string text = i < rows_text.size() ? rows_text[i] : std::string();
        if (i < drawn && g.others_drawn[i] == text) continue;
        attrset(own_line_attr());
        mvaddstr(first + static_cast<int>(i), g_left, text.c_str());
        clrtoeol();
        attrset(A_NORMAL);
    }
    g.others_drawn = std::move(rows_text);
}

// The progress line or title for the progress as it stands.
void draw_progress() {
    if (g.place == ProgressPlace::overlay) {
        if (!g.overlay_shown) return;
        attrset(own_line_attr());
        mvaddstr(g_top + OVERLAY_ROW, g_left,
                 progress_line(g.progress, g.meter.rate, static_cast<size_t>(COLUMNS)).c_str());
        clrtoeol();
        attrset(A_NORMAL);
        return;
    }
    if (g.place == ProgressPlace::row) {
        std::string text =
            progress_line(g.progress, g.meter.rate, static_cast<size_t>(COLS - g_left));
        if (!g.progress_valid || text != g.progress_drawn) {
            attrset(own_line_attr());
            mvaddstr(g_top + PROGRESS_ROW, g_left, text.c_str());
            clrtoeol();
            attrset(A_NORMAL);
            g.progress_drawn = std::move(text);
            g.progress_valid = true;
        }
        draw_others();
    }
}

void draw_progress_title() {
    if (g.place == ProgressPlace::overlay && !g.overlay_shown && !g.title_start.empty()) {
        draw_title(progress_title(g.title_what, g.progress, g.meter.rate));
    }
}

void put_cell(int row, int col, uint8_t ch, uint8_t attr, bool mono) {
    CellStyle s;
    if (mono) {
        s = mono_style(attr);
    } else {
        s = colour_style(attr, g.colours >= 16 ? 16 : 8);
        if (g.colours == 0) s.reverse = !s.invisible && s.bg != COLOR_BLACK;
    }
    attr_t a = A_NORMAL;
    if (s.bold) a |= A_BOLD;
    if (s.blink) a |= A_BLINK;
    if (s.underline) a |= A_UNDERLINE;
    if (s.reverse) a |= A_REVERSE;
    const short pair = g.colours == 0 ? 0 : colour_pair(s, g.colours);
    wchar_t text[2] = {L' ', 0};
    if (!s.invisible) {
        text[0] = g.utf8 ? static_cast<wchar_t>(cp437_unicode(ch))
                         : static_cast<wchar_t>(cp437_ascii(ch));
    }
    cchar_t cc;
    setcchar(&cc, text, a, pair, nullptr);
    mvadd_wch(g_top + row, g_left + col, &cc);
}

void draw_screen(const uint8_t* image) {
    const int64_t base = active_page_base(image);
    const bool mono = g.mono || image[BDA_VIDEO_MODE] == VIDEO_MODE_MONO;
    std::array<uint8_t, ROWS * COLUMNS * 2> page{};
    if (base >= 0) std::memcpy(page.data(), image + base, page.size());
    if (base >= 0 && g_page_filter) g_page_filter(page.data());
    update_place();
    // Row 22 carries the progress only while the page leaves it blank, and
    // not on a screen that another screen of mox lends (its rows are that
    // screen's) when the terminal has a title line for it.
    g.overlay_shown =
        g.place == ProgressPlace::overlay && !(g_terminal != nullptr && !g.title_start.empty());
    for (int col = 0; col < COLUMNS && g.overlay_shown; ++col) {
        const uint8_t ch = page[2 * static_cast<size_t>(OVERLAY_ROW * COLUMNS + col)];
        g.overlay_shown = ch == 0x00 || ch == 0x20;
    }
    for (int row = 0; row < ROWS; ++row) {
        for (int col = 0; col < COLUMNS; ++col) {
            const size_t i = static_cast<size_t>(row * COLUMNS + col);
            if (g.overlay_shown && row == OVERLAY_ROW) {
                g.drawn[i] = NOT_DRAWN;
                continue;
            }
            const uint8_t ch = page[2 * i];
            const uint8_t attr = page[2 * i + 1];
            const uint32_t key = ch | attr << 8 | (mono ? 1u : 0u) << 16;
            if (g.drawn[i] == key) continue;
            put_cell(row, col, ch, attr, mono);
            g.drawn[i] = key;
        }
    }
    draw_progress();
    const uint8_t page_no = image[BDA_ACTIVE_PAGE];
    bool shown = false;
    if (page_no < 8) {
        const int col = image[0x450 + 2 * page_no];
        const int row = image[0x451 + 2 * page_no];
        if (row < ROWS && col < COLUMNS) {
            move(g_top + row, g_left + col);
            shown = true;
        }
    }
    set_cursor_visibility(shown ? 1 : 0);
    refresh();
    draw_progress_title();
}

void ring_bell(const uint8_t* image) {
    const uint16_t count = image_rd16(image, BDA_SPEAKER_COUNT);
    const uint16_t delta = static_cast<uint16_t>(count - g.speaker_seen);
    g.speaker_seen = count;
    if (delta == 0 || delta >= 0x8000) return;  // none, or a new run's image
    for (uint16_t i = 0; i < delta && i < 3; ++i) beep();
}

// A host path as the terminal shows it: escaped by shown_path, so that what
// is left is ASCII and whole UTF-8 sequences of printable characters; those
// become their characters on a UTF-8 terminal and "?" on any other.
std::wstring path_text(const std::string& path) {
    const std::string shown = shown_path(path);
    std::wstring text;
    for (size_t i = 0; i < shown.size();) {
        const auto lead = static_cast<uint8_t>(shown[i]);
        if (lead < 0x80) {
            text += static_cast<wchar_t>(lead);
            i += 1;
            continue;
        }
        const size_t len = std::max<size_t>(utf8_printable(shown, i), 1);
        uint32_t cp = lead & (0xFFu >> (len + 1));
        for (size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<uint8_t>(shown[i + k]) & 0x3Fu);
        text += g.utf8 ? static_cast<wchar_t>(cp) : L'?';
        i += len;
    }
    return text;
}

// The question about `name` (code page 437 bytes), or about the host path
// `path` when there is one, as the terminal shows it.
std::wstring question_text(const std::string& name, const std::string& path) {
    std::wstring text = L"Replace ";
    if (!path.empty()) {
        text += L'"' + path_text(path) + L'"';
    } else if (name.empty()) {
        text += L"the existing file";
    } else {
        text += L'"';
        for (char c : name) {
            const auto b = static_cast<uint8_t>(c);
            text += g.utf8 ? static_cast<wchar_t>(cp437_unicode(b))
                           : static_cast<wchar_t>(cp437_ascii(b));
        }
        text += L'"';
    }
    return text + L"? [R]eplace [S]kip replace [A]ll [Q]uit ";
}

int question_row() {
    if (LINES > g_top + QUESTION_ROW) return g_top + QUESTION_ROW;
    return LINES > g_top + PROGRESS_ROW ? g_top + PROGRESS_ROW : LINES - 1;
}

void draw_question(const std::wstring& text) {
    const int row = question_row();
    attrset(own_line_attr() | A_BOLD);
    mvaddnwstr(row, g_left, text.c_str(), COLS - g_left);
    clrtoeol();
    attrset(A_NORMAL);
    g.progress_valid = g.progress_valid && row != g_top + PROGRESS_ROW;
    const int len = g_left + static_cast<int>(text.size());
    move(row, len < COLS ? len : COLS - 1);
    set_cursor_visibility(1);
    refresh();
}

int16_t answer_of(wint_t ch) {
    switch (ch) {
        case 'r':
        case 'R':
            return 0;
        case 's':
        case 'S':
            return 1;
        case 'a':
        case 'A':
            return 2;
        case 'q':
        case 'Q':
        case 0x1B:
        case 0x03:
            return -1;
        default:
            return -2;
    }
}

// A curses screen on the terminal, made the current one, when the terminal
// can place the cursor and holds the screen at its place; else nullptr.
// Nothing is written before the first refresh, so a terminal that cannot is
// left as it was.
SCREEN* open_screen() {
    SCREEN* screen = newterm(nullptr, terminal_file(), stdin);
    if (screen == nullptr) return nullptr;
    set_term(screen);
    const char* cup = tigetstr(const_cast<char*>("cup"));
    if (cup == nullptr || cup == reinterpret_cast<const char*>(-1) || LINES < g_top + ROWS ||
        COLS < g_left + COLUMNS) {
        delscreen(screen);
        return nullptr;
    }
    return screen;
}

// Keys one by one, unechoed and without waiting; Esc alone after 25 ms.
void set_input_modes() {
    cbreak();
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    set_escdelay(25);
}

// g.colours: 16 or 8 when colour is wanted and the terminal has enough
// colours and pairs, each pair fg + bg * g.colours set up; else 0 (mono).
void set_up_colours(bool wanted) {
    if (wanted && has_colors() && start_color() == OK) {
        if (COLORS >= 16 && COLOR_PAIRS >= 128) {
            g.colours = 16;
        } else if (COLORS >= 8 && COLOR_PAIRS >= 64) {
            g.colours = 8;
        }
    }
    if (g.colours == 0) return;
    assume_default_colors(COLOR_BLACK, COLOR_BLACK);
    for (int bg = 0; bg < 8; ++bg) {
        for (int fg = 0; fg < g.colours; ++fg) {
            const int pair = fg + bg * g.colours;
            if (pair != 0)
                init_pair(static_cast<short>(pair), static_cast<short>(fg), static_cast<short>(bg));
        }
    }
}

// The bytes restore_now writes to give the terminal back, made beforehand:
// a signal handler cannot look the terminfo strings up.
void make_restore_sequence() {
    g_restore_len = 0;
    append_capability("sgr0");
    append_capability("cnorm");
    append_capability("rmkx");
    append_capability("rmcup");
    if (g.title_stack) append_bytes("\033[23;0t");
}

}  // namespace

void live_page_filter(std::function<void(uint8_t* page)> filter) {
    g_page_filter = std::move(filter);
}

void live_place(FILE* terminal, int top, int left) {
    if (g.active) return;
    g_terminal = terminal;
    g_terminal_fd = ::fileno(terminal_file());
    g_top = top < 0 ? 0 : top;
    g_left = left < 0 ? 0 : left;
}

void live_leave_screen(std::function<void(uint8_t* page)> fill) {
    g_screen_left = std::move(fill);
}

const std::function<void(uint8_t* page)>& live_screen_left() {
    return g_screen_left;
}

bool live_fits() {
    const int out = ::fileno(terminal_file());
    if (::isatty(STDIN_FILENO) == 0 || ::isatty(out) == 0) return false;
    const char* term = std::getenv("TERM");
    if (term == nullptr || *term == 0 || std::strcmp(term, "dumb") == 0) return false;
    struct winsize size {};
    if (::ioctl(out, TIOCGWINSZ, &size) == 0 && size.ws_row != 0 && size.ws_col != 0) {
        return size.ws_col >= g_left + COLUMNS && size.ws_row >= g_top + ROWS;
    }
    return true;  // the kernel does not say: terminfo decides in live_start
}

bool live_start(const LiveOptions& options) {
    if (g.active) return false;
    if (!live_fits()) return false;
    const char* term = std::getenv("TERM");
    std::setlocale(LC_CTYPE, "");
    std::fflush(terminal_file());

    g = LiveState{};
    g_have_shell_modes = ::tcgetattr(STDIN_FILENO, &g_shell_modes) == 0;
    install_handlers();
    SCREEN* screen = open_screen();
    if (screen == nullptr) {
        remove_handlers();
        return false;
    }
    g.screen = screen;
    g.mono = !options.colour;
    g.title_what = options.title;
    choose_title(term);
    update_place();
    g.utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    set_input_modes();
    set_up_colours(options.colour);
    make_restore_sequence();

    invalidate();
    erase();
    refresh();
    if (g.title_stack) write_all("\033[22;0t");
    restore_on_exit(live_stop);
    g.last_frame = std::chrono::steady_clock::now() - FRAME;
    g_restored = 0;
    g.active = true;
    g_view_up = 1;
    return true;
}

bool live_active() {
    return g.active;
}

void live_tick(uint8_t* image, const Progress& progress) {
    if (!g.active) return;
    if (g_signal != 0) {
        live_stop();
        return;
    }
    {
        CursesSection section;
        for (int n = 0; n < 64; ++n) {
            wint_t ch = 0;
            const int rc = get_wch(&ch);
            if (rc == ERR) break;
            if (rc == KEY_CODE_YES && ch == KEY_RESIZE) {
                invalidate();
                continue;
            }
            const uint16_t key = pc_key_word(static_cast<uint32_t>(ch), rc == KEY_CODE_YES);
            if (key != 0) bios_key_store(image, key);
            if ((key & 0xFF) == 0x1B && !g.escape_typed) {
                g.escape_typed = true;
                g.last_frame = {};  // said at once: "stopping after ..."
            }
        }
        ring_bell(image);
        const auto now = std::chrono::steady_clock::now();
        const auto now_ms = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
        rate_sample(g.meter, now_ms, progress.run_done);
        g.progress = progress;
        g.progress.stopping = g.escape_typed;
        if (now - g.last_frame >= FRAME) {
            g.last_frame = now;
            draw_screen(image);
        }
    }
    if (g_signal != 0) live_stop();
}

int16_t live_ask(const uint8_t* image, const std::string& name, const std::string& path) {
    if (!g.active) return -1;
    if (g_signal != 0) {
        live_stop();
        return -1;
    }
    int16_t answer = -1;
    {
        CursesSection section;
        ring_bell(image);
        draw_screen(image);
        const std::wstring text = question_text(name, path);
        draw_question(text);
        timeout(50);
        for (;;) {
            if (g_signal != 0) break;
            wint_t ch = 0;
            const int rc = get_wch(&ch);
            if (rc == ERR) continue;
            if (rc == KEY_CODE_YES) {
                if (ch == KEY_RESIZE) {
                    invalidate();
                    draw_screen(image);
                    draw_question(text);
                }
                continue;
            }
            const int16_t a = answer_of(ch);
            if (a != -2) {
                answer = a;
                break;
            }
        }
        nodelay(stdscr, TRUE);
        if (g_signal == 0) {
            move(question_row(), 0);
            clrtoeol();
            g.progress_valid = false;
            g.cursor_visibility = -1;
            draw_screen(image);
        }
    }
    if (g_signal != 0) {
        live_stop();
        return -1;
    }
    return answer;
}

void live_finish(const Progress& progress) {
    if (!g.active || g_signal != 0) return;
    CursesSection section;
    g.progress = progress;
    g.progress.stopping = g.escape_typed;
    draw_progress();
    refresh();
    draw_progress_title();
}

void live_stop() {
    if (!g.active) return;
    g.active = false;
    {
        CursesSection section;
        endwin();
        delscreen(g.screen);
        g.screen = nullptr;
        if (g.title_stack) write_all("\033[23;0t");
        // Keys typed during the run that the view did not take are dropped,
        // not left for the shell.
        ::tcflush(STDIN_FILENO, TCIFLUSH);
    }
    g_view_up = 0;
    std::fflush(terminal_file());
    remove_handlers();
}

bool live_escape_typed() {
    return g.escape_typed;
}

bool live_interrupted() {
    return g_signal != 0;
}

int live_signal() {
    return g_signal;
}

}  // namespace mox::launch

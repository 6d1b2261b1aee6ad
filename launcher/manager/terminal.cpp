// ncursesw under the manager: one SCREEN on a copy of standard output, the
// grid drawn cell by cell where it changed, keys read as numbers.
#define NCURSES_WIDECHAR 1
#include "launcher/manager/terminal.h"

#include <curses.h>
#include <fcntl.h>
#include <langinfo.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "launcher/manager/keys.h"
#include "launcher/view/cp437.h"
#include "launcher/view/exit_paths.h"
#include "launcher/view/live_pure.h"

namespace mox::launch {

namespace {

constexpr int CAUGHT[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// A character byte and an attribute byte give a key of at most 0xFFFF, so this value equals no
// real key and the cell is drawn.
constexpr uint32_t NOT_DRAWN = 0xFFFFFFFFu;

// Two flags give three states: not active; active with a screen; active and lent, when `screen` is
// null while the stream, the saved modes and the signal handlers stay held.
struct TermState {
    bool active = false;
    bool lent = false;
    SCREEN* screen = nullptr;
    FILE* stream = nullptr;
    bool colour = true;  // colour asked for
    int colours = 0;
    bool utf8 = false;
    int top = 0, left = 0;
    // Zero forces a new placing: term_draw compares these with LINES and COLS and recomputes `top`
    // and `left` when they differ.
    int placed_rows = 0, placed_cols = 0;  // the size the grid was placed for
    std::array<uint32_t, GRID_ROWS * GRID_COLUMNS> drawn{};
    // Indexed like CAUGHT, so remove_handlers can put each action back by position.
    struct sigaction previous[std::size(CAUGHT)] = {};
    struct termios shell_modes {};
    bool have_modes = false;
};
TermState t;

// Written from a signal handler, hence the type. The first signal is kept and later ones do not
// replace it.
volatile sig_atomic_t g_signal = 0;

void on_signal(int sig) {
    if (g_signal == 0) g_signal = sig;
}

void install_handlers() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // a wait for a key ends at the signal
    for (size_t i = 0; i < std::size(CAUGHT); ++i) {
        struct sigaction old;
        sigaction(CAUGHT[i], nullptr, &old);
        // Saved even for a signal that is ignored and left alone, since remove_handlers puts back
        // all entries without asking which were changed.
        t.previous[i] = old;
        // A signal ignored when mox started stays ignored.
        if (old.sa_handler != SIG_IGN) sigaction(CAUGHT[i], &sa, nullptr);
    }
}

void remove_handlers() {
    for (size_t i = 0; i < std::size(CAUGHT); ++i) sigaction(CAUGHT[i], &t.previous[i], nullptr);
}

// Forgets the screen on both sides: `drawn` so that term_draw sends every cell again, and curses'
// own picture so that the next refresh repaints the whole terminal. Filling `drawn` alone would
// not do, as curses leaves out cells it believes are there already.
void invalidate() {
    t.drawn.fill(NOT_DRAWN);
    erase();
    clearok(curscr, TRUE);
}

// Changes only the curses window; nothing reaches the terminal until term_draw calls refresh.
// `row` and `col` count from the grid's corner, and `top` and `left` move them to the centred
// place.
void put_cell(int row, int col, uint8_t ch, uint8_t attr) {
    CellStyle s = colour_style(attr, t.colours >= 16 ? 16 : 8);
    if (t.colours == 0) s = mono_style(attr);
    attr_t a = A_NORMAL;
    if (s.bold) a |= A_BOLD;
    if (s.blink) a |= A_BLINK;
    if (s.underline) a |= A_UNDERLINE;
    if (s.reverse) a |= A_REVERSE;
    const short pair = t.colours == 0 ? 0 : colour_pair(s, t.colours);
    wchar_t text[2] = {L' ', 0};
    // An invisible cell is written as a blank with its colours kept, so its background still
    // shows.
    if (!s.invisible) {
        text[0] = t.utf8 ? static_cast<wchar_t>(cp437_unicode(ch))
                         : static_cast<wchar_t>(cp437_ascii(ch));
    }
    cchar_t cc;
    setcchar(&cc, text, a, pair, nullptr);
    mvadd_wch(t.top + row, t.left + col, &cc);
}

// `rc` must be looked at before `ch`: KEY_CODE_YES says that `ch` is a curses key code, and the
// same number without it is a typed character.
int key_of(int rc, wint_t ch) {
    if (rc == ERR) return MKEY_NONE;
    if (rc == KEY_CODE_YES) {
        switch (ch) {
            case KEY_UP:
                return MKEY_GO_UP;
            case KEY_DOWN:
                return MKEY_GO_DOWN;
            case KEY_LEFT:
                return MKEY_GO_LEFT;
            case KEY_RIGHT:
                return MKEY_GO_RIGHT;
            case KEY_PPAGE:
                return MKEY_PAGE_UP;
            case KEY_NPAGE:
                return MKEY_PAGE_DOWN;
            case KEY_HOME:
                return MKEY_GO_HOME;
            case KEY_END:
                return MKEY_GO_END;
            case KEY_IC:
                return MKEY_INSERT;
            case KEY_ENTER:
                return MKEY_RETURN;
            case KEY_BACKSPACE:
                return MKEY_BACK;
            case KEY_BTAB:
                return MKEY_BACK_TAB;
            case KEY_RESIZE:
                return MKEY_RESIZED;
            default:
                if (ch == static_cast<wint_t>(KEY_F(1))) return MKEY_HELP;
                if (ch == static_cast<wint_t>(KEY_F(10))) return MKEY_QUIT;
                // A function key without a meaning here looks to the caller like a wait that ended
                // with no key.
                return MKEY_NONE;
        }
    }
    // With nonl() the Return key arrives as '\r'; '\n' is taken as well.
    if (ch == '\n' || ch == '\r') return MKEY_RETURN;
    // Backspace may come as this byte or as KEY_BACKSPACE, depending on the terminal and its
    // description.
    if (ch == 0x7F) return MKEY_BACK;
    return static_cast<int>(ch);
}

bool open_screen(std::string& why);

}  // namespace

bool term_fits(std::string& why) {
    if (::isatty(STDIN_FILENO) == 0 || ::isatty(STDOUT_FILENO) == 0) {
        why =
            "the manager needs a terminal (standard input and output); `mox help` tells the "
            "commands";
        return false;
    }
    const char* term = std::getenv("TERM");
    if (term == nullptr || *term == 0 || std::strcmp(term, "dumb") == 0) {
        why = "the manager needs a terminal that can place the cursor (TERM is " +
              std::string(term == nullptr || *term == 0 ? "not set" : term) +
              "); `mox help` tells the commands";
        return false;
    }
    struct winsize size {};
    // A size that cannot be read, or is reported as 0, does not refuse the terminal here;
    // open_screen checks again with the size curses settles on. A window of 100 x 24 is refused
    // for its rows.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row != 0 && size.ws_col != 0 &&
        (size.ws_col < GRID_COLUMNS || size.ws_row < GRID_ROWS)) {
        why = "the manager needs a terminal of 80 x 25 at least, this one is " +
              std::to_string(size.ws_col) + " x " + std::to_string(size.ws_row);
        return false;
    }
    return true;
}

bool term_start(bool colour, std::string& why) {
    if (t.active) return true;
    if (!term_fits(why)) return false;
    // Must come before newterm and nl_langinfo: both go by the locale set here, and without it the
    // character set would be that of the "C" locale.
    std::setlocale(LC_CTYPE, "");
    // Text still buffered for standard output goes out now, before the screen is drawn through
    // another stream.
    std::fflush(stdout);
    // Takes the lowest free descriptor from 3 up, so the copy never lands on a standard one, and
    // it is closed in programs started by exec.
    const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    FILE* stream = fd < 0 ? nullptr : ::fdopen(fd, "w");
    if (stream == nullptr) {
        if (fd >= 0) ::close(fd);
        why = std::string("cannot take the terminal: ") + std::strerror(errno);
        return false;
    }
    t = TermState{};
    // Read before newterm, which changes the modes; term_stop puts these back.
    t.have_modes = ::tcgetattr(STDIN_FILENO, &t.shell_modes) == 0;
    t.stream = stream;
    t.colour = colour;
    // In place before curses touches the terminal, so a signal that arrives meanwhile sets the
    // flag and does not end the process with the modes changed.
    install_handlers();
    if (!open_screen(why)) {
        remove_handlers();
        std::fclose(stream);
        return false;
    }
    // term_stop returns at once when nothing is active, so it does no harm if it runs at exit
    // after an ordinary stop.
    restore_on_exit(term_stop);
    t.active = true;
    invalidate();
    return true;
}

namespace {

// Shared by term_start and term_resume. `t.screen` is set only once the checks have passed, so
// after a failure it is still null and term_stop does not touch a deleted screen.
bool open_screen(std::string& why) {
    SCREEN* screen = newterm(nullptr, t.stream, stdin);
    if (screen == nullptr) {
        const char* term = std::getenv("TERM");
        why = "the manager cannot use this terminal (TERM=" +
              std::string(term == nullptr ? "" : term) + ")";
        return false;
    }
    set_term(screen);
    // tigetstr gives null when the terminal lacks the capability and -1 when the name is no string
    // capability; both are refused below.
    const char* cup = tigetstr(const_cast<char*>("cup"));
    if (cup == nullptr || cup == reinterpret_cast<const char*>(-1) || LINES < GRID_ROWS ||
        COLS < GRID_COLUMNS) {
        delscreen(screen);
        why = cup == nullptr || cup == reinterpret_cast<const char*>(-1)
                  ? "the manager needs a terminal that can place the cursor"
                  : "the manager needs a terminal of 80 x 25 at least, this one is " +
                        std::to_string(COLS) + " x " + std::to_string(LINES);
        return false;
    }
    t.screen = screen;
    t.utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    // Keys come one at a time without waiting for Return, while the interrupt and quit keys still
    // raise their signals.
    cbreak();
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    keypad(stdscr, TRUE);
    // With keypad on, curses waits after an Esc byte to see whether an arrow or function key
    // follows; 25 ms keeps a lone Esc quick.
    set_escdelay(25);
    curs_set(0);
    t.colours = 0;
    if (t.colour && has_colors() && start_color() == OK) {
        // Every foreground is paired with 8 backgrounds: 16 x 8 needs 128 pairs, 8 x 8 needs 64.
        // With fewer, `colours` stays 0 and put_cell uses the mono style.
        if (COLORS >= 16 && COLOR_PAIRS >= 128) {
            t.colours = 16;
        } else if (COLORS >= 8 && COLOR_PAIRS >= 64) {
            t.colours = 8;
        }
    }
    if (t.colours != 0) {
        // init_pair cannot set pair 0, so black on black, which the formula below numbers 0, is
        // made the default colours.
        assume_default_colors(COLOR_BLACK, COLOR_BLACK);
        for (int bg = 0; bg < 8; ++bg) {
            for (int fg = 0; fg < t.colours; ++fg) {
                // Foreground 7 on background 1 is pair 23 with 16 colours and 15 with 8; the
                // highest is 15 + 7 * 16 = 127.
                const int pair = fg + bg * t.colours;
                if (pair != 0) {
                    init_pair(static_cast<short>(pair), static_cast<short>(fg),
                              static_cast<short>(bg));
                }
            }
        }
    }
    return true;
}

}  // namespace

bool term_active() {
    return t.active;
}

void term_stop() {
    if (!t.active) return;
    // Cleared first, so a second call, such as the one at exit, does nothing.
    t.active = false;
    // Null while the terminal is lent: term_lend has already ended that screen.
    if (t.screen != nullptr) {
        endwin();
        delscreen(t.screen);
        t.screen = nullptr;
    }
    std::fflush(t.stream);
    if (t.have_modes) ::tcsetattr(STDIN_FILENO, TCSANOW, &t.shell_modes);
    std::fclose(t.stream);
    t.stream = nullptr;
    // Last, so a signal during the steps above is only noted and cannot cut the restoring short.
    remove_handlers();
}

void term_draw(const Grid& g) {
    if (!t.active || t.lent) return;
    if (LINES < GRID_ROWS || COLS < GRID_COLUMNS) {
        // Made smaller while the manager runs: said until it is large again.
        if (LINES != t.placed_rows || COLS != t.placed_cols) {
            t.placed_rows = LINES;
            t.placed_cols = COLS;
            invalidate();
            attrset(A_NORMAL);
            mvaddnstr(0, 0, "The terminal is smaller than 80 x 25: make it larger, or Esc", COLS);
            refresh();
        }
        return;
    }
    if (LINES != t.placed_rows || COLS != t.placed_cols) {
        t.placed_rows = LINES;
        t.placed_cols = COLS;
        // On a terminal of 100 x 30 the grid starts at row 2, column 10.
        t.top = LINES > GRID_ROWS ? (LINES - GRID_ROWS) / 2 : 0;
        t.left = COLS > GRID_COLUMNS ? (COLS - GRID_COLUMNS) / 2 : 0;
        invalidate();
    }
    for (int row = 0; row < GRID_ROWS; ++row) {
        for (int col = 0; col < GRID_COLUMNS; ++col) {
            const size_t i = static_cast<size_t>(row * GRID_COLUMNS + col);
            const GridCell& c = g.cells[i];
            // Character 0x41 with attribute 0x1F gives 0x1F41; a change in either one redraws the
            // cell.
            const uint32_t key = c.ch | c.attr << 8;
            if (t.drawn[i] == key) continue;
            put_cell(row, col, c.ch, c.attr);
            t.drawn[i] = key;
        }
    }
    // Parks the cursor in the grid's last cell, for terminals that cannot hide it.
    move(t.top + GRID_ROWS - 1, t.left + GRID_COLUMNS - 1);
    refresh();
}

int term_key(int wait_ms) {
    if (!t.active || t.lent) return MKEY_NONE;
    // Set on every call, since curses keeps the last value; a negative one waits until a key
    // comes. A wait that runs out ends as MKEY_NONE.
    timeout(wait_ms);
    wint_t ch = 0;
    const int rc = get_wch(&ch);
    return key_of(rc, ch);
}

// The screen is deleted while lent, not kept: curses frees every window it
// knows when the live view deletes its own screen, this one's too.
void term_lend() {
    if (!t.active || t.lent) return;
    endwin();
    delscreen(t.screen);
    t.screen = nullptr;
    std::fflush(t.stream);
    t.lent = true;
}

// Also true when there was nothing to take back, so false means only that the screen could not be
// opened again.
bool term_resume() {
    if (!t.active || !t.lent) return true;
    std::string why;
    if (!open_screen(why)) {
        // The flag `lent` is still set and `screen` is null, so this restores the modes, the
        // stream and the handlers without calling endwin again.
        term_stop();
        return false;
    }
    t.lent = false;
    t.placed_rows = 0;  // placed and drawn again by the next term_draw
    invalidate();
    return true;
}

// Null before term_start and after term_stop; it stays open while the terminal is lent.
FILE* term_stream() {
    return t.stream;
}

int term_top() {
    return t.top;
}

int term_left() {
    return t.left;
}

int term_signal() {
    return g_signal;
}

}  // namespace mox::launch

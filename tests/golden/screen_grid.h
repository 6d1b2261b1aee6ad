// A terminal screen as text: what tmux's capture-pane -e -N gives (the
// characters of every cell, with select graphic renditions where the
// attributes change) read into a grid of cells, and written back as three
// grids a reviewer can read and diff: the characters, the terminal's colour
// numbers in hex (background then foreground) and the other attributes.
#pragma once

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace mox::golden {

struct Cell {
    std::string ch = " ";  // one character, UTF-8
    int fg = -1;           // colour index 0-255, -1 the terminal's default
    int bg = -1;
    unsigned flags = 0;  // FLAG_* summed
};

constexpr unsigned FLAG_BOLD = 1;
constexpr unsigned FLAG_UNDERLINE = 2;
constexpr unsigned FLAG_BLINK = 4;
constexpr unsigned FLAG_REVERSE = 8;

struct Grid {
    int cols = 0;
    int rows = 0;
    std::vector<std::vector<Cell>> cells;
    // Renditions the reader does not know (their parameters as text): a grid
    // that holds any is not to be trusted.
    std::set<std::string> unknown;
};

namespace detail {

struct Pen {
    int fg = -1;
    int bg = -1;
    unsigned flags = 0;
};

// Applies one rendition's parameters ("97;44", "" for a reset) to `pen`.
inline void apply_sgr(const std::string& params, Pen& pen, std::set<std::string>& unknown) {
    std::vector<int> p;
    for (size_t at = 0; at <= params.size();) {
        size_t semi = params.find(';', at);
        if (semi == std::string::npos) semi = params.size();
        p.push_back(semi == at ? 0 : std::atoi(params.substr(at, semi - at).c_str()));
        at = semi + 1;
    }
    for (size_t i = 0; i < p.size(); ++i) {
        const int v = p[i];
        if (v == 0) {
            pen = Pen{};
        } else if (v == 1) {
            pen.flags |= FLAG_BOLD;
        } else if (v == 4) {
            pen.flags |= FLAG_UNDERLINE;
        } else if (v == 5) {
            pen.flags |= FLAG_BLINK;
        } else if (v == 7) {
            pen.flags |= FLAG_REVERSE;
        } else if (v == 22) {
            pen.flags &= ~FLAG_BOLD;
        } else if (v == 24) {
            pen.flags &= ~FLAG_UNDERLINE;
        } else if (v == 25) {
            pen.flags &= ~FLAG_BLINK;
        } else if (v == 27) {
            pen.flags &= ~FLAG_REVERSE;
        } else if (v >= 30 && v <= 37) {
            pen.fg = v - 30;
        } else if (v == 39) {
            pen.fg = -1;
        } else if (v >= 40 && v <= 47) {
            pen.bg = v - 40;
        } else if (v == 49) {
            pen.bg = -1;
        } else if (v >= 90 && v <= 97) {
            pen.fg = v - 90 + 8;
        } else if (v >= 100 && v <= 107) {
            pen.bg = v - 100 + 8;
        } else if ((v == 38 || v == 48) && i + 2 < p.size() && p[i + 1] == 5) {
            (v == 38 ? pen.fg : pen.bg) = p[i + 2];
            i += 2;
        } else {
            unknown.insert(params);
            return;
        }
    }
}

}  // namespace detail

// Reads what `tmux capture-pane -p -e -N` printed of a pane of `cols` x
// `rows`. The attributes run on from one line to the next, as tmux writes
// them; cells a line does not reach are blanks in the terminal's default.
inline Grid read_capture(const std::string& text, int cols, int rows) {
    Grid g;
    g.cols = cols;
    g.rows = rows;
    g.cells.assign(static_cast<size_t>(rows), std::vector<Cell>(static_cast<size_t>(cols)));
    detail::Pen pen;
    int row = 0;
    int col = 0;
    for (size_t i = 0; i < text.size() && row < rows;) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++row;
            col = 0;
            ++i;
            continue;
        }
        if (c == 0x1B) {
            if (i + 1 < text.size() && text[i + 1] == '[') {
                size_t end = i + 2;
                while (end < text.size() && (text[end] < 0x40 || text[end] > 0x7E)) ++end;
                if (end < text.size() && text[end] == 'm') {
                    detail::apply_sgr(text.substr(i + 2, end - i - 2), pen, g.unknown);
                } else {
                    g.unknown.insert(text.substr(i + 1, end - i));
                }
                i = end + 1;
            } else {
                g.unknown.insert("ESC");
                ++i;
            }
            continue;
        }
        size_t len = 1;
        if (c >= 0xF0) {
            len = 4;
        } else if (c >= 0xE0) {
            len = 3;
        } else if (c >= 0xC0) {
            len = 2;
        }
        if (col < cols) {
            Cell& cell = g.cells[static_cast<size_t>(row)][static_cast<size_t>(col)];
            cell.ch = text.substr(i, len);
            cell.fg = pen.fg;
            cell.bg = pen.bg;
            cell.flags = pen.flags;
        }
        ++col;
        i += len;
    }
    return g;
}

namespace detail {

inline char colour_digit(int c) {
    if (c < 0) return '-';
    if (c > 15) return '?';
    return "0123456789ABCDEF"[c];
}

}  // namespace detail

// The grid as text: a heading line, then the characters of each row between
// bars, the colours of each row (two hex digits a cell, background then
// foreground, in the terminal's numbering: 0 black, 1 red, 2 green, 3 yellow,
// 4 blue, 5 magenta, 6 cyan, 7 white, 8-F their bright forms; "-" the
// terminal's default, "?" a colour beyond the first 16) and the
// other attributes of each row (one hex digit a cell: 1 bold, 2 underline,
// 4 blink, 8 reverse, summed; "." none).
inline std::string grid_text(const Grid& g) {
    std::string out = "text, " + std::to_string(g.cols) + " x " + std::to_string(g.rows) + ":\n";
    for (const std::vector<Cell>& row : g.cells) {
        out += '|';
        for (const Cell& c : row) out += c.ch;
        out += "|\n";
    }
    out +=
        "colours (background and foreground of each cell: 0 black, 1 red, 2 green, 3 yellow, "
        "4 blue, 5 magenta, 6 cyan, 7 white, 8-F bright; - the default):\n";
    for (const std::vector<Cell>& row : g.cells) {
        for (const Cell& c : row) {
            out += detail::colour_digit(c.bg);
            out += detail::colour_digit(c.fg);
        }
        out += '\n';
    }
    out += "attributes (1 bold, 2 underline, 4 blink, 8 reverse, summed; . none):\n";
    for (const std::vector<Cell>& row : g.cells) {
        for (const Cell& c : row) out += c.flags == 0 ? '.' : "0123456789ABCDEF"[c.flags & 15];
        out += '\n';
    }
    return out;
}

}  // namespace mox::golden

// The manager's screen as the PC text mode keeps it: 80 x 25 cells, each a
// code page 437 character and an attribute byte. Everything the manager
// shows is drawn into a grid by pure functions; the terminal only copies a
// grid out (terminal.h), and the same cells become the text page a worker
// starts on, so that its panel lands on the list the user was looking at.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace mox::launch {

inline constexpr int GRID_ROWS = 25;
inline constexpr int GRID_COLUMNS = 80;

struct GridCell {
    uint8_t ch = 0x20;
    uint8_t attr = 0x07;
    bool operator==(const GridCell&) const = default;
};

struct Grid {
    std::array<GridCell, GRID_ROWS * GRID_COLUMNS> cells{};
    GridCell& at(int row, int col) { return cells[static_cast<size_t>(row * GRID_COLUMNS + col)]; }
    const GridCell& at(int row, int col) const {
        return cells[static_cast<size_t>(row * GRID_COLUMNS + col)];
    }
};

// Every cell a blank in `attr`.
void grid_clear(Grid& g, uint8_t attr);
// Writes the bytes of `text` (code page 437) from (row, col) on, each in
// `attr`, cut at the right edge of the row (nothing wraps). Positions off the
// grid write nothing.
void grid_put(Grid& g, int row, int col, std::string_view text, uint8_t attr);
// One character at (row, col); nothing off the grid.
void grid_put_char(Grid& g, int row, int col, uint8_t ch, uint8_t attr);
// The attribute of `count` cells from (row, col), characters kept; cut at
// the edge of the row.
void grid_set_attr(Grid& g, int row, int col, uint8_t attr, int count);
// The rectangle from (top, left) to (bottom, right), corners included, as
// blanks in `attr`; clipped to the grid.
void grid_fill(Grid& g, int top, int left, int bottom, int right, uint8_t attr);
// A double-line frame (code page 437 C9h CDh BBh BAh C8h BCh) on the edge of
// the rectangle, its inside left as it is; `title`, when not empty, is set
// into the top edge after the corner, between blanks.
void grid_frame(Grid& g, int top, int left, int bottom, int right, uint8_t attr,
                std::string_view title = {});

// The characters of one row, 80 bytes (for tests and dumps).
std::string grid_row_text(const Grid& g, int row);
// The attributes of one row as 160 hex digits, two per cell.
std::string grid_row_attrs(const Grid& g, int row);

// The grid as the PC's text page holds it: 4000 bytes, character then
// attribute for each cell, row by row.
void grid_to_page(const Grid& g, uint8_t* page);

}  // namespace mox::launch

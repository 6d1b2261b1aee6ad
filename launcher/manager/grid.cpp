// The pure drawing operations on the manager's 80 x 25 cells.
#include "launcher/manager/grid.h"

#include <cstdio>

namespace mox::launch {

namespace {

// Both coordinates are tested because Grid::at only multiplies and adds: (3, 80) would give cell
// 320, which is column 0 of row 4.
bool on_grid(int row, int col) {
    return row >= 0 && row < GRID_ROWS && col >= 0 && col < GRID_COLUMNS;
}

}  // namespace

void grid_clear(Grid& g, uint8_t attr) {
    g.cells.fill(GridCell{0x20, attr});
}

void grid_put(Grid& g, int row, int col, std::string_view text, uint8_t attr) {
    for (char c : text) {
        // The column advances even when the byte is dropped, so text put at column -2 loses its
        // first two bytes and the third lands in column 0.
        if (on_grid(row, col)) g.at(row, col) = GridCell{static_cast<uint8_t>(c), attr};
        ++col;
    }
}

void grid_put_char(Grid& g, int row, int col, uint8_t ch, uint8_t attr) {
    if (on_grid(row, col)) g.at(row, col) = GridCell{ch, attr};
}

void grid_set_attr(Grid& g, int row, int col, uint8_t attr, int count) {
    for (int i = 0; i < count; ++i) {
        if (on_grid(row, col + i)) g.at(row, col + i).attr = attr;
    }
}

void grid_fill(Grid& g, int top, int left, int bottom, int right, uint8_t attr) {
    for (int r = top; r <= bottom; ++r) {
        for (int c = left; c <= right; ++c) {
            if (on_grid(r, c)) g.at(r, c) = GridCell{0x20, attr};
        }
    }
}

void grid_frame(Grid& g, int top, int left, int bottom, int right, uint8_t attr,
                std::string_view title) {
    for (int c = left + 1; c < right; ++c) {
        grid_put_char(g, top, c, 0xCD, attr);
        grid_put_char(g, bottom, c, 0xCD, attr);
    }
    for (int r = top + 1; r < bottom; ++r) {
        grid_put_char(g, r, left, 0xBA, attr);
        grid_put_char(g, r, right, 0xBA, attr);
    }
    // The edge loops leave out the corners, which get their own characters here.
    grid_put_char(g, top, left, 0xC9, attr);
    grid_put_char(g, top, right, 0xBB, attr);
    grid_put_char(g, bottom, left, 0xC8, attr);
    grid_put_char(g, bottom, right, 0xBC, attr);
    if (!title.empty()) {
        // The title with its two blanks may fill columns left + 2 to right - 2. With left 0 and
        // right 20 the room is 17, so 15 title bytes are kept and one edge cell stays visible
        // before the corner.
        const auto room = static_cast<size_t>(right - left - 3 > 0 ? right - left - 3 : 0);
        std::string t = " " + std::string(title.substr(0, room > 2 ? room - 2 : 0)) + " ";
        grid_put(g, top, left + 2, t, attr);
    }
}

// The row must be 0 to 24, since nothing here checks it.
std::string grid_row_text(const Grid& g, int row) {
    std::string out;
    for (int c = 0; c < GRID_COLUMNS; ++c) out += static_cast<char>(g.at(row, c).ch);
    return out;
}

std::string grid_row_attrs(const Grid& g, int row) {
    std::string out;
    char hex[3];
    for (int c = 0; c < GRID_COLUMNS; ++c) {
        // An attribute is one byte, so two digits and the closing NUL fill the buffer exactly.
        std::snprintf(hex, sizeof hex, "%02X", g.at(row, c).attr);
        out += hex;
    }
    return out;
}

void grid_to_page(const Grid& g, uint8_t* page) {
    for (size_t i = 0; i < g.cells.size(); ++i) {
        // Cell 81 (row 1, column 1) goes to bytes 162 and 163.
        page[2 * i] = g.cells[i].ch;
        page[2 * i + 1] = g.cells[i].attr;
    }
}

}  // namespace mox::launch

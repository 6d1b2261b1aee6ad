// The manager's screen, its boxes and its viewer, drawn into the grid.
#include "launcher/manager/screen.h"

#include <algorithm>
#include <cstdio>

#include "core/format.h"
#include "launcher/view/cp437.h"
#include "launcher/view/live_pure.h"
#include "launcher/view/report.h"

namespace mox::launch {

namespace {

// The key list takes columns 0 to 21, so its right edge stops just short of the panel's frame,
// which draw_manager starts at column 22.
constexpr int KEYS_LEFT = 0;
constexpr int KEYS_RIGHT = 21;
// The frame rows lie one outside the panel's, at 2 and 17. draw_tabs later writes its labels and
// counts into these same two rows.
constexpr int FRAME_TOP = PANEL_TOP - 1;
constexpr int FRAME_BOTTOM = PANEL_BOTTOM + 1;
constexpr int DETAIL_ROW = 18;
constexpr int STATUS_ROW = 23;

// `text` cut to `width` cells from its start, or, when `tail`, to its last
// `width - 3` behind "...".
std::string fitted(const std::string& text, size_t width, bool tail = false) {
    if (text.size() <= width) return text;
    // Under 4 cells the dots would leave no room for text, and `width - 3` could wrap round as an
    // unsigned value, so the start is kept. With room, "/home/mox/a.ark" in 10 cells becomes
    // "...x/a.ark".
    if (!tail || width < 4) return text.substr(0, width);
    return "..." + text.substr(text.size() - (width - 3));
}

// A negative count is shown as 0, since the cast to unsigned would turn -1 into a twenty-digit
// number.
std::string bytes_text(int64_t n) {
    return group_digits(static_cast<uint64_t>(n < 0 ? 0 : n));
}

// The rows are built anew at each draw, so that S, M and B show the current switches. There are 14
// of them, just as many as rows 3 to 16 hold; one more would be written over the bottom frame.
void draw_keys(const ManagerState& s, Grid& g) {
    grid_fill(g, FRAME_TOP, KEYS_LEFT, FRAME_BOTTOM, KEYS_RIGHT, LIST_COLOUR);
    grid_frame(g, FRAME_TOP, KEYS_LEFT, FRAME_BOTTOM, KEYS_RIGHT, LIST_COLOUR, "Keys");
    const std::string rows[] = {
        "A   Add",
        "E   Extract",
        "V   View",
        "D   Delete",
        "T   Test",
        "C   Compare",
        "K   Compact",
        std::string("S   ") + (s.squeeze ? "Squeeze" : "Store"),
        std::string("M   Move: ") + (s.move ? "on" : "off"),
        std::string("B   .ARK: ") + (s.ark_files ? "on" : "off"),
        "Tab Other list",
        "Spc Tag  + - *",
        "/   Find",
        "F1  Help  F10 Quit",
    };
    int row = PANEL_TOP;
    // From column 2, 19 cells end at column 20, next to the frame's right edge at 21.
    for (const std::string& r : rows) grid_put(g, row++, KEYS_LEFT + 2, fitted(r, 19), LIST_COLOUR);
}

// Writes on the top and bottom edges of the panel's frame, so it must run after grid_frame has
// drawn them. The shown side's label takes the highlight colour, the other the list colour.
void draw_tabs(const ManagerState& s, Grid& g) {
    const bool folder = s.side == Side::folder;
    grid_put(g, FRAME_TOP, PANEL_LEFT + 1, " Folder ", folder ? HIGHLIGHT_COLOUR : LIST_COLOUR);
    grid_put(g, FRAME_TOP, PANEL_LEFT + 10, " Archive ", folder ? LIST_COLOUR : HIGHLIGHT_COLOUR);
    const PanelList& list = shown_list(s);
    const int n = static_cast<int>(list.items.size());
    std::string where =
        n == 0 ? " empty "
               : " " + std::to_string(list.cursor + 1) + " of " + std::to_string(n) + " ";
    // Set from the right so that the text ends at column 77 whatever its length: " 3 of 120 " has
    // 10 characters and starts at column 68.
    grid_put(g, FRAME_BOTTOM, PANEL_RIGHT - static_cast<int>(where.size()), where, LIST_COLOUR);
    const int tagged = tagged_count(list);
    if (tagged > 0) {
        const std::string t =
            " " + std::to_string(tagged) + " tagged, " + bytes_text(tagged_bytes(list)) + " bytes ";
        grid_put(g, FRAME_BOTTOM, PANEL_LEFT + 1, t, LIST_COLOUR);
    }
}

void draw_details(const ManagerState& s, Grid& g) {
    const PanelList& list = shown_list(s);
    if (!list.items.empty()) {
        // The cursor is used as an index unchecked: whoever changes the items must keep it inside
        // the list, as list_replace does by clamping.
        const ListItem& item = list.items[static_cast<size_t>(list.cursor)];
        // A folder's keys are host names in UTF-8 and need converting; an entry's key goes to the
        // grid as it is. Tree folders have host-style paths as keys and are converted in their own
        // branch below.
        const std::string name = s.side == Side::folder ? cp437_text(item.key) : item.key;
        std::string text;
        if (item.folder) {
            text = name == ".."       ? "..  the folder above"
                   : item.tree_folder ? cp437_text(item.key) + "/  a folder of the archive's tree"
                                      : name + "\\  folder";
        } else if (s.side == Side::folder) {
            text = name + "  " + bytes_text(item.size) + " bytes  " + item.when;
        } else {
            // The packed size as a share of the unpacked one, rounded down: 1500 of 2000 bytes
            // gives 75%. An empty entry counts as 100%, which also keeps the division from a zero
            // size.
            const unsigned ratio =
                item.size > 0 ? static_cast<unsigned>(item.packed * 100 / item.size) : 100;
            text = name + "  " + method_name(item.method) + "  " + bytes_text(item.size) + " -> " +
                   bytes_text(item.packed) + " bytes (" + std::to_string(ratio) + "%)  " +
                   item.when + ((item.flags & SEL_ENCRYPTED) != 0 ? "  encrypted" : "");
        }
        grid_put(g, DETAIL_ROW, 1, fitted(text, 78), NORMAL_COLOUR);
    }
    std::string note;
    if (s.side == Side::folder && !s.folder_error.empty()) {
        note = "The folder cannot be read: " + s.folder_error;
    } else if (s.side == Side::archive && !s.figures.note.empty()) {
        note = cp437_text(s.archive) + ": " + s.figures.note;
    } else if (s.side == Side::archive && !s.figures.tree_note.empty()) {
        note = s.figures.tree_note + ": the entries by their 8.3 names";
    }
    grid_put(g, DETAIL_ROW + 1, 1, fitted(cp437_text(note), 78), NORMAL_COLOUR);
}

void draw_status(const ManagerState& s, Grid& g) {
    std::string one;
    if (s.archive.empty()) {
        one = "Archive: none (Enter on an archive file opens it, A makes one)";
    } else {
        // The path keeps its tail, where the archive's name is, and at most 40 cells, which leaves
        // the rest of the row to the figures.
        one = "Archive: " + fitted(cp437_text(s.archive), 40, true);
        if (!s.figures.exists) {
            one += "  new";
        } else {
            one += "  " + std::to_string(s.figures.entries) +
                   (s.figures.entries == 1 ? " entry  " : " entries  ") +
                   bytes_text(s.figures.unpacked) + " -> " + bytes_text(s.figures.packed) +
                   " bytes";
        }
    }
    // The folder's list is taken by name, not through shown_list, so this row stays the same while
    // the archive side is shown. Folders, and with them "..", are not counted.
    const PanelList& files = s.lists[static_cast<int>(Side::folder)];
    int count = 0;
    for (const ListItem& item : files.items) count += item.folder ? 0 : 1;
    std::string two = "Folder: " + std::to_string(count) + (count == 1 ? " file" : " files");
    if (s.free_known) two += "  " + group_digits(s.free / 1024) + " KB free";
    // The path gets what is left of the 80 cells. `two.size()` is read before the append, and the
    // 2 stands for the blanks in front: with 30 characters so far, the path may take 48.
    two += "  " + fitted(cp437_text(s.folder), 80 - two.size() - 2, true);
    grid_put(g, STATUS_ROW, 0, fitted(one, 80), LIST_COLOUR);
    grid_put(g, STATUS_ROW + 1, 0, fitted(two, 80), LIST_COLOUR);
}

}  // namespace

PanelList& shown_list(ManagerState& s) {
    return s.lists[static_cast<int>(s.side)];
}

const PanelList& shown_list(const ManagerState& s) {
    return s.lists[static_cast<int>(s.side)];
}

// Walks the bytes one character at a time and puts out one byte for each, so the result's size is
// also its width in cells. The callers here rely on that and convert before they call fitted.
std::string cp437_text(const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<uint8_t>(utf8[i]);
        if (lead < 0x80) {
            out += lead >= 0x20 && lead < 0x7F ? static_cast<char>(lead) : '?';
            ++i;
            continue;
        }
        // The sequence length comes from the lead byte alone. A stray continuation byte (80h to
        // BFh) gets length 1, which the test below rejects.
        const size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // The mask keeps the lead byte's payload bits: 1Fh for 2 bytes, 0Fh for 3, 07h for 4. For
        // C3h A9h this gives 3, then 3 * 64 + 29h = E9h, the code point of "é".
        char32_t cp = lead & (0xFFu >> (len + 1));
        // The length is checked against the end first, so that a sequence cut short at the end of
        // the string is never read past it.
        bool valid = len > 1 && i + len <= utf8.size();
        for (size_t k = 1; valid && k < len; ++k) {
            const auto b = static_cast<uint8_t>(utf8[i + k]);
            valid = (b & 0xC0) == 0x80;
            cp = (cp << 6) | (b & 0x3Fu);
        }
        const int byte = valid ? cp437_from_unicode(cp) : -1;
        // Only the upper half of the code page is accepted here. A character whose code page byte
        // is below 80h, such as a control code's glyph, becomes '?', as does a failed lookup.
        out += byte >= 0x80 ? static_cast<char>(byte) : '?';
        // After a broken sequence only one byte is skipped, so a good character right behind it is
        // still read.
        i += valid ? len : 1;
    }
    return out;
}

void draw_panel(const PanelList& list, Grid& g, bool highlight) {
    grid_fill(g, PANEL_TOP, PANEL_LEFT, PANEL_BOTTOM, PANEL_RIGHT, LIST_COLOUR);
    for (int d = 0; d < PANEL_PAGE; ++d) {
        const int i = list.top + d;
        // The last page may be part full; its remaining slots stay blank from the fill above.
        if (i >= static_cast<int>(list.items.size())) break;
        const ListItem& item = list.items[static_cast<size_t>(i)];
        int row = 0, col = 0;
        // The result needs no test: `i` is less than one page past `top`, so the item has a slot.
        slot_of(i, list.top, row, col);
        const std::string name = item.name.substr(0, 12);
        const int after = col + static_cast<int>(name.size());
        grid_put(g, row, col, name, LIST_COLOUR);
        if ((item.flags & SEL_BRACKETED) != 0) {
            grid_put_char(g, row, col - 1, '(', LIST_COLOUR);
            grid_put_char(g, row, after, ')', LIST_COLOUR);
        }
        // Drawn after the parentheses on purpose: the tag takes the place of '(' and, for a name
        // under 12 characters, a blank takes the place of ')'. A tagged 12-character .ARK name
        // keeps its ')'.
        if ((item.flags & SEL_SELECTED) != 0) {
            grid_put_char(g, row, col - 1, 0x10, LIST_COLOUR);
            if (name.size() < 12) grid_put_char(g, row, after, ' ', LIST_COLOUR);
        }
        // Comes after the tag's blank, which would otherwise wipe out the backslash of a tagged
        // folder.
        if (item.folder && item.name != "..") grid_put_char(g, row, after, '\\', LIST_COLOUR);
    }
    int row = 0, col = 0;
    if (highlight && !list.items.empty() && slot_of(list.cursor, list.top, row, col)) {
        // Done last, because the writes above give their cells the list colour. It starts at the
        // mark column and covers all 14 columns of the slot.
        grid_set_attr(g, row, col - 1, HIGHLIGHT_COLOUR, PANEL_SLOT_WIDTH);
    }
}

// The order matters: the grid is cleared first, and the panel's frame comes before the tabs, which
// are written on its edges.
void draw_manager(const ManagerState& s, Grid& g) {
    grid_clear(g, NORMAL_COLOUR);
    grid_fill(g, 0, 0, 0, GRID_COLUMNS - 1, HIGHLIGHT_COLOUR);
    grid_put(g, 0, 1, "MOX", HIGHLIGHT_COLOUR);
    grid_put(g, 0, 70, "F1 Help", HIGHLIGHT_COLOUR);
    std::string line = s.line;
    if (line.empty()) {
        line = s.side == Side::folder ? "Folder: " + cp437_text(s.folder)
               : s.archive.empty()
                   ? std::string("Archive: none")
                   : "Archive: " + cp437_text(s.archive) +
                         (s.archive_dir.empty() ? std::string()
                                                : "  " + cp437_text(s.archive_dir) + "/");
        line = fitted(line, 79, true);
    }
    // The tail is kept, so that what is being typed at the end of a long prompt stays in sight.
    grid_put(g, 1, 1, fitted(line, 79, true), NORMAL_COLOUR);
    draw_keys(s, g);
    grid_frame(g, FRAME_TOP, PANEL_LEFT - 1, FRAME_BOTTOM, PANEL_RIGHT + 1, LIST_COLOUR);
    draw_panel(shown_list(s), g, true);
    draw_tabs(s, g);
    draw_details(s, g);
    draw_status(s, g);
}

// Covers rows 1 to 23 only; the rest of the grid keeps what was drawn before. `first` is used as
// it comes: it must not be negative, and the key handling has to keep it within the lines.
void draw_box(const TextBox& box, Grid& g) {
    constexpr int top = 1, bottom = top + BOX_LINES + 1, left = 2, right = 77;
    grid_fill(g, top, left, bottom, right, LIST_COLOUR);
    grid_frame(g, top, left, bottom, right, LIST_COLOUR, cp437_text(box.title));
    const int n = static_cast<int>(box.lines.size());
    for (int k = 0; k < BOX_LINES && box.first + k < n; ++k) {
        const std::string text = cp437_text(box.lines[static_cast<size_t>(box.first + k)]);
        grid_put(g, top + 1 + k, left + 2, fitted(text, BOX_WIDTH), LIST_COLOUR);
    }
    std::string keys = n > BOX_LINES
                           ? " Esc back  PgUp PgDn  lines " + std::to_string(box.first + 1) + "-" +
                                 std::to_string(std::min(n, box.first + BOX_LINES)) + " of " +
                                 std::to_string(n) + " "
                           : std::string(" Esc back ");
    grid_put(g, bottom, right - 1 - static_cast<int>(keys.size()), keys, LIST_COLOUR);
}

// One NUL settles it as binary. Otherwise up to one control byte in a hundred is allowed: 2 in 250
// bytes pass, 3 do not. Bytes from 80h up are not counted, so code page and UTF-8 text pass, and
// so does an empty file.
bool looks_like_text(const std::vector<uint8_t>& bytes) {
    size_t control = 0;
    for (uint8_t b : bytes) {
        if (b == 0) return false;
        if (b < 0x20 && b != '\n' && b != '\r' && b != '\t' && b != '\f') ++control;
    }
    return control * 100 <= bytes.size();
}

void viewer_layout(Viewer& v) {
    v.starts.clear();
    if (!v.hex) {
        size_t col = 0;
        // Even empty content has one text line, starting at 0.
        v.starts.push_back(0);
        for (size_t i = 0; i < v.bytes.size(); ++i) {
            const uint8_t b = v.bytes[i];
            if (b == '\n') {
                // A newline at the very end opens no further line: "a\nb\n" has two lines, at 0
                // and 2.
                if (i + 1 < v.bytes.size()) v.starts.push_back(i + 1);
                col = 0;
                continue;
            }
            const size_t width = b == '\t' ? 8 - col % 8 : b == '\r' ? 0 : 1;
            // The wrap happens before the byte that would not fit, so a line of exactly 80
            // characters followed by a newline takes one row, not two. A carriage return has width
            // 0 and never wraps.
            if (col + width > static_cast<size_t>(VIEWER_WIDTH)) {
                v.starts.push_back(i);
                col = 0;
            }
            col += b == '\t' ? 8 - col % 8 : width;
        }
    }
    const int64_t last = std::max<int64_t>(0, viewer_line_count(v) - VIEWER_LINES);
    v.first = std::clamp<int64_t>(v.first, 0, last);
}

int64_t viewer_line_count(const Viewer& v) {
    // Rounded up, so a part-filled last row counts: 17 bytes make 2 lines, none make 0.
    if (v.hex) return static_cast<int64_t>((v.bytes.size() + 15) / 16);
    return static_cast<int64_t>(v.starts.size());
}

// Reads `starts` as viewer_layout left it; after a change of `bytes` or `hex` that call must come
// first, or the rows are cut at old offsets.
void draw_viewer(const Viewer& v, Grid& g) {
    grid_clear(g, NORMAL_COLOUR);
    grid_fill(g, 0, 0, 0, GRID_COLUMNS - 1, HIGHLIGHT_COLOUR);
    const int64_t n = viewer_line_count(v);
    const std::string where = n == 0 ? "empty"
                                     : "line " + std::to_string(v.first + 1) + " of " +
                                           std::to_string(n) + (v.cut ? "+" : "");
    grid_put(g, 0, 1, fitted(cp437_text(v.title), 50), HIGHLIGHT_COLOUR);
    grid_put(g, 0, 79 - static_cast<int>(where.size()), where, HIGHLIGHT_COLOUR);
    for (int k = 0; k < VIEWER_LINES && v.first + k < n; ++k) {
        const int row = 1 + k;
        const int64_t line = v.first + k;
        if (v.hex) {
            const size_t at = static_cast<size_t>(line) * 16;
            char text[16];
            std::snprintf(text, sizeof text, "%08zX ", at);
            grid_put(g, row, 0, text, NORMAL_COLOUR);
            for (size_t j = 0; j < 16 && at + j < v.bytes.size(); ++j) {
                const uint8_t b = v.bytes[at + j];
                std::snprintf(text, sizeof text, "%02X", b);
                // Three columns a byte and one more from the ninth on, as a gap between the
                // halves: byte 7 is at column 31, byte 8 at 35, byte 15 at 56. The characters
                // start at 60, clear of them.
                grid_put(g, row, 10 + static_cast<int>(j * 3 + (j >= 8 ? 1 : 0)), text,
                         NORMAL_COLOUR);
                grid_put_char(g, row, 60 + static_cast<int>(j), b, NORMAL_COLOUR);
            }
            continue;
        }
        const size_t from = v.starts[static_cast<size_t>(line)];
        // A line runs to the start of the next one, so its newline is part of the range and is
        // skipped below.
        const size_t to = line + 1 < n ? v.starts[static_cast<size_t>(line + 1)] : v.bytes.size();
        int col = 0;
        for (size_t i = from; i < to; ++i) {
            const uint8_t b = v.bytes[i];
            if (b == '\n' || b == '\r') continue;
            if (b == '\t') {
                // Must step as viewer_layout does, or the row would run past the width that the
                // wrapping was worked out for. The cells jumped over are blank from the clear.
                col += 8 - col % 8;
                continue;
            }
            grid_put_char(g, row, col++, b, NORMAL_COLOUR);
        }
    }
    grid_fill(g, 24, 0, 24, GRID_COLUMNS - 1, LIST_COLOUR);
    grid_put(g, 24, 1,
             std::string("Esc back  PgUp PgDn Home End  H ") + (v.hex ? "text" : "hex") +
                 (v.cut ? "  (the first 16 MiB)" : ""),
             LIST_COLOUR);
}

}  // namespace mox::launch

// The manager's screen: its panel cell for cell as the worker paints its
// own over it, the boxes and the viewer.
#include "launcher/manager/screen.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/screen/screen_fixture.h"

namespace mox::launch {
namespace {

// Checks the manager's drawing by reading characters and attributes back from a Grid. For the
// panel, the same list is drawn twice, by draw_panel into a Grid and by the worker's own routines
// from entries laid out in the image, and the two are compared cell by cell. The other tests need
// no worker: they fill a state, box or viewer by hand and compare rows of the grid with literal
// code page text. A viewer has to be laid out before it is drawn, and again after its mode
// changes.
class ManagerPanel : public mox::ScreenTest {
   protected:
    // The worker's list in the image at `at`, as the launcher lays it out.
    void put_list(uint32_t at, const PanelList& list) {
        for (size_t i = 0; i < list.items.size(); ++i) {
            // An entry is the flag byte followed by a name field of SEL_NAME_SIZE bytes. The field
            // is zeroed first so that a shorter name leaves nothing of an earlier list behind it;
            // a name must fit the field, since the copy has no limit of its own.
            uint8_t* e = &image_[at + static_cast<uint32_t>(i) * SEL_ENTRY_SIZE];
            e[0] = list.items[i].flags;
            std::memset(e + 1, 0, SEL_NAME_SIZE);
            std::memcpy(e + 1, list.items[i].name.data(), list.items[i].name.size());
        }
    }
};

// The first five items mix short and 12-character names with the flag combinations: none,
// selected, bracketed and both. Later ones are plain names with every third index selected, such
// as N6.DAT and N9.DAT.
PanelList marked_list(int n) {
    PanelList list;
    const char* names[] = {"A.TXT", "LONGNAME.TXT", "OLD.ARK", "TWELVECH.ARK", "B"};
    const uint8_t flags[] = {0, SEL_SELECTED, SEL_BRACKETED, SEL_BRACKETED | SEL_SELECTED,
                             SEL_SELECTED | SEL_BRACKETED};
    for (int i = 0; i < n; ++i) {
        ListItem item;
        item.name = i < 5 ? names[i] : "N" + std::to_string(i) + ".DAT";
        item.key = item.name;
        item.flags = i < 5 ? flags[i] : (i % 3 == 0 ? SEL_SELECTED : 0);
        list.items.push_back(item);
    }
    return list;
}

// The panel rectangle of the grid against the worker's page.
TEST_F(ManagerPanel, IsTheWorkersPanelCellForCell) {
    struct Case {
        int count, cursor;
    };
    // The cases cover a part-filled page, a full page with four items out of view, a scrolled page
    // and a single item. With the cursor at 57, in list row 14, the page starts at row 1, so top
    // is 4.
    for (const Case c : {Case{5, 3}, Case{60, 0}, Case{60, 57}, Case{1, 0}}) {
        PanelList list = marked_list(c.count);
        list_go(list, c.cursor);
        Grid g;
        grid_clear(g, 0x07);
        draw_panel(list, g, true);
        // The worker draws the same names on its page and moves its
        // highlight to the cursor's entry, its page starting where ours does.
        constexpr uint32_t at = 0x20000;
        put_list(at, list);
        // The worker takes its colours from these globals, so they must match the manager's before
        // it paints, or the attributes would differ.
        g_worker.list_colour = LIST_COLOUR;
        g_worker.highlight_colour = HIGHLIGHT_COLOUR;
        panel_draw(at, static_cast<int16_t>(c.count), static_cast<int16_t>(list.top));
        // Set before highlight_move, so that the worker places the highlight on the same page as
        // the manager's list.
        g_highlight.page_start = static_cast<int16_t>(list.top);
        highlight_move(at, static_cast<int16_t>(c.count), static_cast<int16_t>(list.cursor));
        for (int r = PANEL_TOP; r <= PANEL_BOTTOM; ++r) {
            for (int col = PANEL_LEFT; col <= PANEL_RIGHT; ++col) {
                // ASSERT stops at the first cell that differs; one shifted row would otherwise
                // report a failure for each of its cells.
                ASSERT_EQ(g.at(r, col).ch, ch(r, col)) << c.count << " " << r << "," << col;
                ASSERT_EQ(g.at(r, col).attr, attr(r, col)) << c.count << " " << r << "," << col;
            }
        }
    }
}

TEST(ManagerScreen, MarksFoldersAndTheHighlight) {
    PanelList list;
    list.items.resize(3);
    list.items[0].name = "..";
    list.items[0].folder = true;
    list.items[1].name = "SUB";
    list.items[1].folder = true;
    list.items[2].name = "X.TXT";
    list.cursor = 1;
    Grid g;
    draw_panel(list, g, true);
    EXPECT_EQ(grid_row_text(g, 3).substr(23, 56),
              " ..            SUB\\          X.TXT                      ");
    for (int col = 23; col <= 78; ++col) {
        // The highlight covers the whole 14-column slot, from one column before the name: slot 1
        // has its text at 38, so it spans 37 to 50.
        const bool slot = col >= 37 && col <= 50;
        EXPECT_EQ(g.at(3, col).attr, slot ? HIGHLIGHT_COLOUR : LIST_COLOUR) << col;
    }
    // With the last argument false the cursor's slot is drawn in the list colour, as for a panel
    // that is not active.
    draw_panel(list, g, false);
    EXPECT_EQ(g.at(3, 40).attr, LIST_COLOUR);
}

TEST(ManagerScreen, TheWholeScreen) {
    ManagerState s;
    s.folder = "/data/work";
    s.archive = "/data/T.ARC";
    s.figures.exists = true;
    s.figures.entries = 2;
    s.figures.unpacked = 12345;
    s.figures.packed = 6789;
    s.free_known = true;
    s.free = 2048u * 1024u;
    // The two switches show in the menu on rows 10 and 11: squeeze off reads as Store, and move
    // reads as on.
    s.squeeze = false;
    s.move = true;
    PanelList& files = s.lists[0];
    files.items.resize(2);
    files.items[0].name = files.items[0].key = "A.TXT";
    files.items[0].size = 1500;
    files.items[0].when = "2026-12-22 10:31:12";
    files.items[0].flags = SEL_SELECTED;
    files.items[1].name = files.items[1].key = "B.TXT";
    Grid g;
    draw_manager(s, g);
    EXPECT_EQ(grid_row_text(g, 0).substr(0, 5), " MOX ");
    EXPECT_EQ(g.at(0, 0).attr, HIGHLIGHT_COLOUR);
    EXPECT_EQ(grid_row_text(g, 1).substr(0, 20), " Folder: /data/work ");
    // The folder's tab is the active one.
    EXPECT_EQ(grid_row_text(g, 2).substr(22, 21), "\xC9\xCD Folder \xCD Archive \xCD");
    EXPECT_EQ(g.at(2, 25).attr, HIGHLIGHT_COLOUR);
    EXPECT_EQ(g.at(2, 35).attr, LIST_COLOUR);
    EXPECT_EQ(grid_row_text(g, 10).substr(0, 16), "\xBA S   Store     ");
    EXPECT_EQ(grid_row_text(g, 11).substr(0, 16), "\xBA M   Move: on  ");
    // The literal is split after \x10 because the A that follows is a hex digit and would be read
    // as part of the escape.
    EXPECT_EQ(grid_row_text(g, 3).substr(22, 20),
              "\xBA\x10"
              "A.TXT         B.TX");
    EXPECT_EQ(grid_row_text(g, 17).substr(22, 27), "\xC8\xCD 1 tagged, 1,500 bytes \xCD\xCD");
    EXPECT_EQ(grid_row_text(g, 17).substr(68, 12), "\xCD\xCD 1 of 2 \xCD\xBC");
    EXPECT_EQ(grid_row_text(g, 18).substr(0, 40), " A.TXT  1,500 bytes  2026-12-22 10:31:12");
    // Row 22 stays blank: a 25-row terminal shows a run's progress there.
    EXPECT_EQ(grid_row_text(g, 22), std::string(80, ' '));
    EXPECT_EQ(grid_row_text(g, 23).substr(0, 54),
              "Archive: /data/T.ARC  2 entries  12,345 -> 6,789 bytes");
    EXPECT_EQ(grid_row_text(g, 24).substr(0, 39), "Folder: 2 files  2,048 KB free  /data/w");
    EXPECT_EQ(g.at(23, 0).attr, LIST_COLOUR);
    EXPECT_EQ(g.at(23, 79).attr, NORMAL_COLOUR);  // the text in the list colour, as the workers'
    // Drawn over the same grid, so the other list's text must be fully replaced: the corner goes
    // from "1 of 2" to "empty", with the frame filled up to the same width.
    s.side = Side::archive;
    draw_manager(s, g);
    EXPECT_EQ(g.at(2, 25).attr, LIST_COLOUR);
    EXPECT_EQ(g.at(2, 35).attr, HIGHLIGHT_COLOUR);
    EXPECT_EQ(grid_row_text(g, 17).substr(68, 12), "\xCD\xCD\xCD empty \xCD\xBC");
}

TEST(ManagerScreen, BoxesScroll) {
    TextBox box;
    box.title = "mox test: done";
    for (int i = 0; i < 30; ++i) box.lines.push_back("line " + std::to_string(i));
    box.first = 11;
    Grid g;
    draw_box(box, g);
    EXPECT_EQ(grid_row_text(g, 1).substr(2, 20), "\xC9\xCD mox test: done \xCD\xCD");
    EXPECT_EQ(grid_row_text(g, 2).substr(2, 12), "\xBA line 11   ");
    EXPECT_EQ(grid_row_text(g, 20).substr(2, 12), "\xBA line 29   ");
    EXPECT_EQ(grid_row_text(g, 21).substr(2, 12), "\xBA           ");
    EXPECT_NE(grid_row_text(g, 23).find(" lines 12-30 of 30 "), std::string::npos);
}

TEST(ManagerScreen, ViewerTextAndHex) {
    Viewer v;
    v.title = "A.TXT";
    const std::string text = "one\ttab\r\n" + std::string(100, 'x') + "\nlast";
    v.bytes.assign(text.begin(), text.end());
    EXPECT_TRUE(looks_like_text(v.bytes));
    viewer_layout(v);
    // The lines are the tabbed one, 80 and then 20 of the x's, and "last". The tab fills to column
    // 8, and the CR before the first LF takes no cell.
    EXPECT_EQ(viewer_line_count(v), 4);  // the long line wraps at 80
    Grid g;
    draw_viewer(v, g);
    EXPECT_EQ(grid_row_text(g, 1).substr(0, 12), "one     tab ");
    EXPECT_EQ(grid_row_text(g, 2), std::string(80, 'x'));
    EXPECT_EQ(grid_row_text(g, 3).substr(0, 21), std::string(20, 'x') + " ");
    EXPECT_EQ(grid_row_text(g, 4).substr(0, 5), "last ");
    v.hex = true;
    // The layout depends on the mode, so it is made again. The text is 9 + 100 + 5 = 114 bytes,
    // which takes 8 rows of 16, the last holding 2.
    viewer_layout(v);
    EXPECT_EQ(viewer_line_count(v), static_cast<int64_t>((text.size() + 15) / 16));
    draw_viewer(v, g);
    EXPECT_EQ(grid_row_text(g, 1).substr(0, 24), "00000000  6F 6E 65 09 74");
    // The tab is byte 3 of the row, and the character column starts at 60.
    EXPECT_EQ(g.at(1, 63).ch, 0x09);  // the bytes themselves, as the PC shows them
    const std::vector<uint8_t> binary = {'M', 'Z', 0, 1};
    EXPECT_FALSE(looks_like_text(binary));
}

TEST(ManagerScreen, TextInTheCodePage) {
    // The accented letter and the line-drawing character have places in the page. ESC becomes a
    // question mark, and the rest of its sequence stays as ordinary characters.
    EXPECT_EQ(cp437_text("caf\xC3\xA9 \xE2\x94\x80 \x1B[2J"), "caf\x82 \xC4 ?[2J");
}

}  // namespace
}  // namespace mox::launch

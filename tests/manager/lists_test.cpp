// The manager's lists: the panel's slots, the cursor and its page, the tags.
#include "launcher/manager/lists.h"

#include <gtest/gtest.h>

#include "core/format.h"

namespace mox::launch {
namespace {

// Checks the manager's list operations on plain PanelList values, with no screen or disk behind
// them. Tests that need a list start from made-up items whose key and name agree and whose sizes
// count up from 10, so an expected name or byte total follows from the index. They then move, tag,
// search or replace in sequence. Later checks build on the cursor, top and flags that earlier
// calls left, so the order of calls within a test matters.
PanelList numbered(int n) {
    PanelList list;
    for (int i = 0; i < n; ++i) {
        ListItem item;
        item.key = "F" + std::to_string(100 + i) + ".TXT";
        item.name = item.key;
        item.size = 10 + i;
        list.items.push_back(item);
    }
    return list;
}

TEST(ManagerLists, SlotsAreTheWorkersPanel) {
    struct Case {
        int index, top;
        bool on_page;
        int row, col;
    };
    // A page is 14 rows of 4 slots, 14 columns apart, from row 3 and column 24. Index 55 from top
    // 0 is 13 rows down in slot 3: row 16, column 24 + 3 * 14 = 66. Index 56 is the first one past
    // the page.
    const Case cases[] = {
        {0, 0, true, 3, 24},  {3, 0, true, 3, 66},   {5, 0, true, 4, 38}, {55, 0, true, 16, 66},
        {56, 0, false, 0, 0}, {56, 4, true, 16, 24}, {3, 4, false, 0, 0}, {60, 56, true, 4, 24},
    };
    for (const Case& c : cases) {
        int row = 0, col = 0;
        EXPECT_EQ(slot_of(c.index, c.top, row, col), c.on_page) << c.index << " " << c.top;
        if (c.on_page) {
            EXPECT_EQ(row, c.row) << c.index;
            EXPECT_EQ(col, c.col) << c.index;
        }
    }
}

TEST(ManagerLists, TheCursorTurnsThePageByRows) {
    PanelList list = numbered(130);
    list_move(list, PANEL_SLOTS_A_ROW);  // Down
    EXPECT_EQ(list.cursor, 4);
    EXPECT_EQ(list.top, 0);
    list_move(list, PANEL_PAGE);  // PgDn: 60, on the last row of a page from 8
    // Item 60 is in list row 15, and a page ending there starts at row 2, so top is 8.
    EXPECT_EQ(list.cursor, 60);
    EXPECT_EQ(list.top, 8);
    list_move(list, -1);  // Left stays on the page
    EXPECT_EQ(list.top, 8);
    list_go(list, 7);  // above the page: it starts at that row
    EXPECT_EQ(list.top, 4);
    list_end(list);
    EXPECT_EQ(list.cursor, 129);
    // Item 129 is in the row that starts at 128; 13 more rows of 4 show above it.
    EXPECT_EQ(list.top, 128 - 52);
    list_move(list, 10);  // past the end: clamped
    EXPECT_EQ(list.cursor, 129);
    list_home(list);
    EXPECT_EQ(list.cursor, 0);
    EXPECT_EQ(list.top, 0);
    list_move(list, -PANEL_PAGE);
    EXPECT_EQ(list.cursor, 0);

    PanelList empty;
    list_move(empty, 5);
    list_end(empty);
    EXPECT_EQ(empty.cursor, 0);
    EXPECT_EQ(empty.top, 0);
}

TEST(ManagerLists, TagsAreTheSelectionFlag) {
    PanelList list = numbered(5);
    list.items[0].folder = true;
    list.items[0].key = "..";  // the folder above is never tagged
    // The cursor steps on even when the item refuses the tag, so the next two calls tag items 1
    // and 2.
    list_toggle(list);
    EXPECT_EQ(list.items[0].flags & SEL_SELECTED, 0);
    EXPECT_EQ(list.cursor, 1);
    list_toggle(list);
    list_toggle(list);
    EXPECT_EQ(list.items[1].flags, SEL_SELECTED);
    EXPECT_EQ(list.items[2].flags, SEL_SELECTED);
    EXPECT_EQ(list.cursor, 3);
    EXPECT_EQ(tagged_count(list), 2);
    EXPECT_EQ(tagged_bytes(list), 11 + 12);
    EXPECT_EQ(job_names(list), (std::vector<std::string>{"F101.TXT", "F102.TXT"}));
    list_invert(list);
    EXPECT_EQ(job_names(list), (std::vector<std::string>{"F103.TXT", "F104.TXT"}));
    EXPECT_EQ(list.items[0].flags & SEL_SELECTED, 0);
    // Nothing tagged: the highlighted one, unless it is a folder.
    list_invert(list);
    // The second inversion has tagged F101 and F102 again; untagging them by key leaves the cursor
    // on item 3, which becomes the job.
    list_untag(list, {"F101.TXT", "F102.TXT"});
    EXPECT_EQ(tagged_count(list), 0);
    EXPECT_EQ(job_names(list), (std::vector<std::string>{"F103.TXT"}));
    list_home(list);
    EXPECT_TRUE(job_names(list).empty());
}

TEST(ManagerLists, FoldersAreTaggedOneByOne) {
    PanelList list = numbered(3);
    list.items[0].folder = true;  // F100.TXT, a folder
    list_tag_pattern(list, "*", true);
    list_invert(list);
    EXPECT_EQ(list.items[0].flags, 0);  // patterns and * leave folders alone
    list_toggle(list);
    EXPECT_EQ(list.items[0].flags, SEL_SELECTED);  // Space tags one
    // Inverting tags the two files but keeps the folder's own tag, so all three are in the job.
    list_invert(list);
    EXPECT_EQ(job_names(list), (std::vector<std::string>{"F100.TXT", "F101.TXT", "F102.TXT"}));
}

TEST(ManagerLists, PatternsTagWithCaseIgnored) {
    PanelList list = numbered(3);
    // The name stays F102.TXT. The first pattern then counts 2 and not 3, which shows that
    // patterns look at the key.
    list.items[2].key = "notes.md";
    EXPECT_EQ(list_tag_pattern(list, "f*.txt", true), 2);
    EXPECT_EQ(list_tag_pattern(list, "F10[0]*", true), 0);  // tagged already
    EXPECT_EQ(list_tag_pattern(list, "*.MD", true), 1);
    EXPECT_EQ(list_tag_pattern(list, "F100.TXT", false), 1);
    EXPECT_EQ(job_names(list), (std::vector<std::string>{"F101.TXT", "notes.md"}));
}

TEST(ManagerLists, FindJumpsToAPrefix) {
    PanelList list = numbered(20);
    // Here the key stays F115.TXT: the search goes by name.
    list.items[15].name = "readme";
    EXPECT_EQ(list_find(list, "f11", 0), 10);  // F110.TXT
    EXPECT_EQ(list_find(list, "README", 0), 15);
    EXPECT_EQ(list_find(list, "F10", 12), 0);  // goes round
    EXPECT_EQ(list_find(list, "X", 0), -1);
    // An empty prefix matches where the search starts, so the starting index itself is tried
    // first.
    EXPECT_EQ(list_find(list, "", 3), 3);
}

TEST(ManagerLists, ReplacingKeepsTagsAndCursor) {
    PanelList list = numbered(6);
    list_go(list, 4);
    list.items[2].flags = SEL_SELECTED;
    std::vector<ListItem> fresh = numbered(6).items;
    fresh.erase(fresh.begin());  // F100 is gone
    list_replace(list, fresh);
    // The cursor follows the key: F104 moves from index 4 to 3 when F100 goes.
    EXPECT_EQ(list.items[list.cursor].key, "F104.TXT");
    EXPECT_EQ(list.items[1].key, "F102.TXT");
    EXPECT_EQ(list.items[1].flags, SEL_SELECTED);
    list_replace(list, numbered(2).items);  // the cursor's item is gone: clamped
    EXPECT_EQ(list.cursor, 1);
}

TEST(ManagerLists, HostNamesInTheCodePage) {
    EXPECT_EQ(panel_name("A.TXT"), "A.TXT");
    EXPECT_EQ(panel_name("caf\xC3\xA9.txt"), "caf\x82.txt");  // é is 82h
    EXPECT_EQ(panel_name("\xE2\x82\xAC.txt"), "?.txt");       // no euro sign in the page
    EXPECT_EQ(panel_name("bad\xFF\x1B"), "bad??");
    // Longer than 12 characters: the first 11 are kept and a tilde marks the cut. Exactly 12, as
    // below, stays whole.
    EXPECT_EQ(panel_name("a-very-long-name.text"), "a-very-long~");
    EXPECT_EQ(panel_name("TWELVE12.TXT"), "TWELVE12.TXT");
}

}  // namespace
}  // namespace mox::launch

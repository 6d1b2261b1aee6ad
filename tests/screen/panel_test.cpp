// The selection panel, highlight, status line, notices, prompt, beep and key
// poll.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "tests/screen/screen_fixture.h"

namespace mox {
namespace {

// Draws selection lists, status lines and prompts into a fake text screen, then compares
// characters and colours cell by cell. The fixture builds the memory image and calls screen_reset
// before each test; the tests write entries at LIST, call a routine and read the result back
// through ch, attr and text_at. g_highlight carries the page start and the highlighted slot from
// one highlight_move to the next, so the order of the moves within a test matters. Where
// fill_pattern runs first, both a stray write and a cell left unwritten show up.
inline constexpr uint32_t LIST = 0x20000;

// A page is 14 rows (3 to 16) of four slots, 56 in all. A slot is 14 columns wide: the mark, up to
// 12 name characters and the cell behind them, so slot 0 covers columns 23 to 36 and slot 3
// columns 65 to 78.
class PanelTest : public ScreenTest {
   protected:
    void put_entry(int i, uint8_t flags, const char* name) {
        uint8_t* e = &image_[LIST + static_cast<uint32_t>(i) * SEL_ENTRY_SIZE];
        e[0] = flags;
        // Clearing the whole field first removes the tail of a longer earlier name and supplies
        // the NUL, since the copy below leaves the terminator out. The name must fit in
        // SEL_NAME_SIZE bytes.
        std::memset(e + 1, 0, SEL_NAME_SIZE);
        std::memcpy(e + 1, name, std::strlen(name));
    }
    // Entries 0..count-1 named F00.TXT, F01.TXT, ...
    void put_numbered(int count) {
        for (int i = 0; i < count; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "F%02d.TXT", i);
            put_entry(i, 0, name);
        }
    }
    // Column of the first name character; the slot itself starts one column earlier, at the mark.
    static int name_column(int slot) { return 24 + 14 * slot; }
    // The panel rectangle holds nothing but blanks in the list colour from
    // `from_slot` (page position) on.
    void expect_blank_panel_from(int from_slot) {
        for (int d = from_slot; d < 56; ++d) {
            // Position 50, for example, is row 3 + 12 = 15 and slot 2, so its cells start at
            // column 51.
            int r = 3 + d / 4, c0 = name_column(d % 4) - 1;
            for (int c = c0; c < c0 + 14; ++c) {
                ASSERT_EQ(ch(r, c), ' ') << r << "," << c;
                ASSERT_EQ(attr(r, c), TEST_LIST) << r << "," << c;
            }
        }
    }
    uint16_t speaker_count() const { return le16(&image_[BDA_SPEAKER_COUNT]); }
};

TEST_F(PanelTest, ResetSetsTheWorkersTexts) {
    // Non-zero values make the zeroing by screen_reset visible.
    g_highlight = {5, 6, 7};
    screen_reset(WORKER_ADD);
    // The two workers' texts differ in a single word, so each is compared letter for letter.
    EXPECT_STREQ(notice_not_selected.text,
                 "Encrypted file being skipped becuase encryption is not selected.");
    EXPECT_EQ(g_highlight.page_start, 0);
    EXPECT_EQ(g_highlight.row, 0);
    EXPECT_EQ(g_highlight.column, 0);
    screen_reset(WORKER_EXTRACT);
    EXPECT_STREQ(notice_not_selected.text,
                 "Encrypted file being skipped because encryption is not selected.");
    EXPECT_STREQ(notice_bad_password.text,
                 "This file is being skipped due to an incorrect password.");
    EXPECT_STREQ(msg_disk_full.text,
                 "Fatal Write Error, specified disk is full, press any key to continue.");
    const MessageRecord* records[] = {&status_record_1, &status_record_2, &notice_bad_password,
                                      &notice_not_selected, &msg_disk_full};
    const int rows[] = {23, 24, 24, 24, 24};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(records[i]->row, rows[i]);
        EXPECT_EQ(records[i]->column, 0);
        EXPECT_EQ(records[i]->spacer, ' ');
    }
}

TEST_F(PanelTest, EmptyListLeavesTheClearedPanel) {
    fill_pattern();
    put_numbered(3);
    // The count is 0 although three entries stand in the list: the count decides, not the memory
    // behind it.
    panel_draw(LIST, 0, 0);
    expect_blank_panel_from(0);
    // One cell outside each edge of the panel: left, above, below and right.
    EXPECT_TRUE(is_pattern(3, 22));
    EXPECT_TRUE(is_pattern(2, 30));
    EXPECT_TRUE(is_pattern(17, 30));
    EXPECT_TRUE(is_pattern(16, 79));
}

TEST_F(PanelTest, EmptyNameStopsTheDrawing) {
    put_numbered(5);
    // Entries 3 and 4 still have names and the count is 5, yet the empty name ends the list at
    // slot 2.
    put_entry(2, 0, "");
    panel_draw(LIST, 5, 0);
    EXPECT_EQ(text_at(3, 24, 7), "F00.TXT");
    EXPECT_EQ(text_at(3, 38, 7), "F01.TXT");
    expect_blank_panel_from(2);
}

TEST_F(PanelTest, SixtyNamesPageAndTurnAtFiftySix) {
    put_numbered(60);
    panel_draw(LIST, 60, 0);
    EXPECT_EQ(text_at(3, 24, 7), "F00.TXT");
    EXPECT_EQ(text_at(3, 38, 7), "F01.TXT");
    EXPECT_EQ(text_at(4, 24, 7), "F04.TXT");
    // The last slot of the page: entry 55 is row 3 + 55 / 4 = 16, column 24 + 14 * 3 = 66.
    EXPECT_EQ(text_at(16, 66, 7), "F55.TXT");
    EXPECT_EQ(attr(16, 66), TEST_LIST);

    fill_pattern();  // the first move repaints nothing before its new slot
    for (int r = 3; r <= 16; ++r) {
        for (int c = 23; c <= 78; ++c) image_[cell(r, c) + 1] = TEST_LIST;
    }
    // After the reset the stored position is (0, 0), which is no slot. This marker shows that the
    // first move does not recolour it as if it were an old highlight.
    put_le16(&image_[cell(0, 0)], 0x1234);
    highlight_move(LIST, 60, 0);
    EXPECT_EQ(le16(&image_[cell(0, 0)]), 0x1234);
    for (int c = 23; c <= 36; ++c) EXPECT_EQ(attr(3, c), TEST_HIGHLIGHT);

    // Entry 56 is one past the page of 0 to 55, so the page turns and the entry lands in slot 0.
    // Only 60 - 56 = 4 names remain; the other slots must lose the old page's names.
    highlight_move(LIST, 60, 56);
    EXPECT_EQ(g_highlight.page_start, 56);
    EXPECT_EQ(g_highlight.row, 3);
    EXPECT_EQ(g_highlight.column, 24);
    const char* names[] = {"F56.TXT", "F57.TXT", "F58.TXT", "F59.TXT"};
    for (int s = 0; s < 4; ++s) EXPECT_EQ(text_at(3, name_column(s), 7), names[s]);
    for (int c = 23; c <= 36; ++c) EXPECT_EQ(attr(3, c), TEST_HIGHLIGHT) << c;
    for (int c = 37; c <= 78; ++c) EXPECT_EQ(attr(3, c), TEST_LIST) << c;
    expect_blank_panel_from(4);
}

TEST_F(PanelTest, MoveWithinThePageRecoloursTwoSlots) {
    put_numbered(20);
    panel_draw(LIST, 20, 0);
    // Sets a highlight on slot 0, so that the next move has an old slot to restore.
    highlight_move(LIST, 20, 0);
    std::vector<uint8_t> before = image_;
    // Entry 5 is row 3 + 5 / 4 = 4, slot 1, name column 38, so the coloured cells are 37 to 50.
    highlight_move(LIST, 20, 5);
    EXPECT_EQ(g_highlight.row, 4);
    EXPECT_EQ(g_highlight.column, 38);
    for (int c = 37; c <= 50; ++c) EXPECT_EQ(attr(4, c), TEST_HIGHLIGHT) << c;
    EXPECT_EQ(attr(4, 36), TEST_LIST);
    EXPECT_EQ(attr(4, 51), TEST_LIST);
    for (int c = 23; c <= 36; ++c) EXPECT_EQ(attr(3, c), TEST_LIST) << c;
    // Only attribute bytes of rows 3 and 4 changed.
    for (size_t a = 0; a < image_.size(); ++a) {
        if (image_[a] == before[a]) continue;
        // A cell is a character byte followed by its attribute, so attributes have odd offsets,
        // and a row takes 160 bytes. Column 37 of row 4 gives 2 * 357 + 1 = 715, and 715 / 160 is
        // 4. An address below the screen wraps to a huge offset and fails the row check.
        uint32_t off = static_cast<uint32_t>(a) - cell(0, 0);
        ASSERT_EQ(off % 2, 1u) << std::hex << a;
        int r = static_cast<int>(off / 160);
        ASSERT_TRUE(r == 3 || r == 4) << std::hex << a;
    }
    highlight_clear();
    for (int c = 37; c <= 50; ++c) EXPECT_EQ(attr(4, c), TEST_LIST) << c;
}

TEST_F(PanelTest, MoveBeforeThePageStartTurnsThePageToTheEntry) {
    put_numbered(60);
    highlight_move(LIST, 60, 56);
    highlight_move(LIST, 60, 10);
    // Going back makes the entry itself the page start; it is not rounded down to a multiple of
    // 56.
    EXPECT_EQ(g_highlight.page_start, 10);
    EXPECT_EQ(text_at(3, 24, 7), "F10.TXT");
    EXPECT_EQ(text_at(14, 38, 7), "F55.TXT");  // page position 45
    // Entry 59 has page position 49: row 3 + 12, slot 1. It is the last one, so blanks begin at
    // position 50.
    EXPECT_EQ(text_at(15, 38, 7), "F59.TXT");
    expect_blank_panel_from(50);
    EXPECT_EQ(attr(3, 23), TEST_HIGHLIGHT);
}

// One entry to draw and the cells expected on either side of its name.
struct MarkCase {
    const char* what;
    uint8_t flags;
    const char* name;
    uint8_t mark;   // mark column
    uint8_t after;  // cell right after the name
};

TEST_F(PanelTest, MarksAroundTheName) {
    // Bit 80h takes the mark column even when 40h is set too. With both bits the closing bracket
    // appears after a 12-character name but not after an 8-character one. In the last case 10h is
    // a flag value that draws no mark, not the mark character 0x10.
    const MarkCase cases[] = {
        {"40h only", 0x40, "ABCDEFGH", '(', ')'},
        {"40h on 12 characters", 0x40, "ABCDEFGH.TXT", '(', ')'},
        {"80h only", 0x80, "ABC.TXT", 0x10, ' '},
        {"both on 8 characters", 0xC0, "ABCDEFGH", 0x10, ' '},
        {"both on 12 characters", 0xC0, "ABCDEFGH.TXT", 0x10, ')'},
        {"none", 0x10, "ABC", ' ', ' '},
    };
    for (const MarkCase& c : cases) {
        SCOPED_TRACE(c.what);
        fill_pattern();
        put_entry(0, c.flags, c.name);
        // A 12-character name ends at column 35 and its bracket fills column 36, the last of the
        // slot; this neighbour shows that nothing runs over.
        put_entry(1, 0, "NEXT");
        panel_draw(LIST, 2, 0);
        int len = static_cast<int>(std::strlen(c.name));
        EXPECT_EQ(text_at(3, 24, len), c.name);
        EXPECT_EQ(ch(3, 23), c.mark);
        EXPECT_EQ(attr(3, 23), TEST_LIST);
        EXPECT_EQ(ch(3, 24 + len), c.after);
        EXPECT_EQ(attr(3, 24 + len), TEST_LIST);
        EXPECT_EQ(text_at(3, 38, 4), "NEXT");
    }
}

TEST_F(PanelTest, HighlightPaintRecoloursTheSlotOnly) {
    fill_pattern();
    // The column passed is the name's, 24; the paint starts one to the left to take in the mark.
    highlight_paint(5, 24, 0x70);
    for (int c = 23; c <= 36; ++c) {
        EXPECT_EQ(attr(5, c), 0x70) << c;
        EXPECT_EQ(ch(5, c), 'A' + 5) << c;
    }
    EXPECT_TRUE(is_pattern(5, 22));
    EXPECT_TRUE(is_pattern(5, 37));
    const std::vector<uint8_t> before = image_;
    highlight_paint(0, 0, 0x70);  // the stored position before any move
    EXPECT_EQ(image_, before);
}

// One status call: a directory of the given length and whether it still appears in the first line.
struct StatusCase {
    WorkerKind kind;
    int dir_length;  // 0: "C:\" (root); else a directory text of this length
    const char* expected_prefix;
    bool keeps_dir;
};

// Puts a backslash at each index divisible by 9 and D elsewhere after the root. The lengths used
// here end in D, so the separator added before the file name is never doubled; a length such as 10
// would end in a backslash.
std::string dir_of_length(int length) {
    std::string dir = "C:\\";
    while (static_cast<int>(dir.size()) < length) dir += dir.size() % 9 == 0 ? '\\' : 'D';
    return dir;
}

TEST_F(PanelTest, StatusLineKeepsTheDirectoryBelow53Characters) {
    // The limit of 52 makes the longest line fit exactly: 15 for the extract prefix, 52 for the
    // directory, 1 for the backslash and 12 for the name give 80.
    const StatusCase cases[] = {
        {WORKER_ADD, 0, "Squeezing :  ", true},
        {WORKER_ADD, 7, "Squeezing :  ", true},
        {WORKER_ADD, 52, "Squeezing :  ", true},
        {WORKER_ADD, 53, "Squeezing :  ", false},
        {WORKER_ADD, 200, "Squeezing :  ", false},
        {WORKER_EXTRACT, 0, "Unsqueezing :  ", true},
        {WORKER_EXTRACT, 52, "Unsqueezing :  ", true},
        {WORKER_EXTRACT, 53, "Unsqueezing :  ", false},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "worker " << int(c.kind) << " dir " << c.dir_length);
        screen_reset(c.kind);
        std::string dir = c.dir_length == 0 ? "C:\\" : dir_of_length(c.dir_length);
        std::snprintf(g_worker.current_dir, sizeof g_worker.current_dir, "%s", dir.c_str());
        std::snprintf(g_worker.archive_name, sizeof g_worker.archive_name, "C:\\ARC\\STORE.ARK");
        fill_pattern();
        status_show("REPORT12.TXT");
        std::string line1 = c.expected_prefix;
        // The root already ends in a backslash, so it gets no second one.
        if (c.keeps_dir) line1 += dir + (c.dir_length == 0 ? "" : "\\");
        line1 += "REPORT12.TXT";
        std::string line2 = c.kind == WORKER_ADD ? "       To :  C:\\ARC\\STORE.ARK"
                                                 : "       from :  C:\\ARC\\STORE.ARK";
        ASSERT_LE(line1.size(), 80u);
        EXPECT_STREQ(status_record_1.text, line1.c_str());
        EXPECT_STREQ(status_record_2.text, line2.c_str());
        const std::string* lines[] = {&line1, &line2};
        for (int r = 23; r <= 24; ++r) {
            const std::string& line = *lines[r - 23];
            int n = static_cast<int>(line.size());
            EXPECT_EQ(text_at(r, 0, n), line);
            for (int col = 0; col < 80; ++col) {
                // Only the text has the list colour; the rest of the row is blanked in the normal
                // colour, which also removes a longer earlier line.
                ASSERT_EQ(attr(r, col), col < n ? TEST_LIST : TEST_NORMAL) << r << "," << col;
                if (col >= n) {
                    ASSERT_EQ(ch(r, col), ' ') << r << "," << col;
                }
            }
        }
        EXPECT_TRUE(is_pattern(22, 0));
    }
}

TEST_F(PanelTest, StatusLineTwoCutsALongArchiveNameAt80) {
    std::string name(127, 'N');
    std::snprintf(g_worker.archive_name, sizeof g_worker.archive_name, "%s", name.c_str());
    std::snprintf(g_worker.current_dir, sizeof g_worker.current_dir, "C:\\");
    status_show("A.TXT");
    // The label takes 13 columns, which leaves 67 of the 127 name characters.
    std::string expected = "       To :  " + name.substr(0, 80 - 13);
    EXPECT_STREQ(status_record_2.text, expected.c_str());
    EXPECT_EQ(text_at(24, 0, 80), expected);
    EXPECT_EQ(text_at(23, 0, 18), "Squeezing :  C:\\A.");
}

// A keyboard word, scan code high and character low, with the value poll_key makes of it.
struct KeyCase {
    uint16_t key;
    int16_t result;
};

TEST_F(PanelTest, PollKeyCodes) {
    EXPECT_EQ(poll_key(), -1);
    // A non-zero low byte is returned alone: 1E61h gives 61h, 97. With a zero low byte the whole
    // word comes back: 3B00h is 15104. FFh must give 255, not -1, which means no key.
    const KeyCase cases[] = {
        {0x1E61, 97}, {0x011B, 27}, {0x3B00, 15104}, {0x1C0D, 13}, {0x85FF, 255}};
    for (const KeyCase& c : cases) {
        ASSERT_TRUE(bios_key_store(image_.data(), c.key));
        EXPECT_EQ(poll_key(), c.result) << std::hex << c.key;
        EXPECT_EQ(poll_key(), -1);  // the key was taken
    }
}

TEST_F(PanelTest, BeepPlaysTheToneAndRestoresTheGate) {
    // 30h has the two low bits clear, the ones that switch the PC speaker on, so a tone left
    // running would show in the final read.
    port_out(0x61, 0x30);
    uint16_t count = speaker_count();
    beep();
    EXPECT_EQ(speaker_count(), count + 1);
    EXPECT_EQ(port_in(0x61), 0x30);
    EXPECT_EQ(port_in(0x43), 0xB6);
    EXPECT_EQ(port_in(0x42), 0x09);  // high byte of 0952h, written last
}

TEST_F(PanelTest, SkipNoticeLeavesTheStatusRowsBlankInTheNormalColour) {
    fill_pattern();
    // The waiting key proves that the notice neither needs a key to go on nor takes one.
    ASSERT_TRUE(bios_key_store(image_.data(), 0x011B));  // Esc pressed meanwhile
    uint16_t count = speaker_count();
    skip_notice();
    EXPECT_EQ(speaker_count(), count + 1);
    for (int r = 23; r <= 24; ++r) {
        for (int c = 0; c < 80; ++c) {
            ASSERT_EQ(ch(r, c), ' ') << r << "," << c;
            ASSERT_EQ(attr(r, c), TEST_NORMAL) << r << "," << c;
        }
    }
    EXPECT_TRUE(is_pattern(22, 79));
    EXPECT_EQ(poll_key(), 27);  // still waiting for the next poll
}

TEST_F(PanelTest, DiskFullPromptWaitsForAKey) {
    fill_pattern();
    uint16_t count = speaker_count();
    std::atomic<bool> stored{false};
    std::thread launcher([this, &stored] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Set before the key is stored; the other way round, the prompt could return before the
        // flag was set.
        stored = true;
        ASSERT_TRUE(bios_key_store(image_.data(), 0x1E61));
    });
    disk_full_prompt();
    EXPECT_TRUE(stored.load());  // it could only return after the key came
    // The thread uses image_ and a local of this test, so it must end before either goes away.
    launcher.join();
    EXPECT_EQ(poll_key(), -1);  // the key was taken
    EXPECT_EQ(speaker_count(), count + 1);
    const std::string msg = "Fatal Write Error, specified disk is full, press any key to continue.";
    EXPECT_EQ(text_at(24, 0, 69), msg);
    for (int c = 0; c < 69; ++c) EXPECT_EQ(attr(24, c), TEST_HIGHLIGHT);
    // The message is 69 characters long, and the prompt leaves the rest of the row as it was.
    for (int c = 69; c < 80; ++c) EXPECT_TRUE(is_pattern(24, c)) << c;
    EXPECT_TRUE(is_pattern(23, 0));
}

}  // namespace
}  // namespace mox

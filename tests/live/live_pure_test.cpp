// The pure part of the live view: attribute styles and colour pairs, key
// words, the keyboard ring they go into, the highlighted panel name and the
// progress line.
#define NCURSES_WIDECHAR 1
#include "launcher/view/live_pure.h"

#include <curses.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "launcher/run/image.h"
#include "platform/platform.h"
#include "tests/common/image.h"

namespace mox::launch {
namespace {

// One expected result of colour_style: a PC attribute byte and the terminal's colour count, 8 or
// 16, go in; the rest must come out. Reverse and underline have no field because the loop expects
// them off in each case.
struct StyleCase {
    uint8_t attr;
    int colours;
    int16_t fg, bg;
    bool bold, blink, invisible;
};

// The attribute's low four bits are the foreground, bits 4 to 6 the background and bit 7 blink. PC
// and curses number colours differently: PC 1 is blue and 4 is red, curses has them the other way
// round. Foreground bit 3 becomes colour + 8 on 16 colours and bold on 8, so 4Eh is yellow + 8 on
// red or bold yellow on red. Equal foreground and background, as in 11h, give a white foreground
// marked invisible; 99h differs by the intensity bit and stays visible.
TEST(ColourStyle, PcColoursOnTerminalColours) {
    const StyleCase cases[] = {
        {0x07, 8, COLOR_WHITE, COLOR_BLACK, false, false, false},
        {0x01, 8, COLOR_BLUE, COLOR_BLACK, false, false, false},
        {0x02, 8, COLOR_GREEN, COLOR_BLACK, false, false, false},
        {0x03, 8, COLOR_CYAN, COLOR_BLACK, false, false, false},
        {0x04, 8, COLOR_RED, COLOR_BLACK, false, false, false},
        {0x05, 8, COLOR_MAGENTA, COLOR_BLACK, false, false, false},
        {0x06, 8, COLOR_YELLOW, COLOR_BLACK, false, false, false},
        {0x1F, 8, COLOR_WHITE, COLOR_BLUE, true, false, false},
        {0x1F, 16, COLOR_WHITE + 8, COLOR_BLUE, false, false, false},
        {0x70, 8, COLOR_BLACK, COLOR_WHITE, false, false, false},
        {0x4E, 16, COLOR_YELLOW + 8, COLOR_RED, false, false, false},
        {0x4E, 8, COLOR_YELLOW, COLOR_RED, true, false, false},
        {0x8C, 8, COLOR_RED, COLOR_BLACK, true, true, false},
        {0xF0, 16, COLOR_BLACK, COLOR_WHITE, false, true, false},
        {0x08, 16, COLOR_BLACK + 8, COLOR_BLACK, false, false, false},
        {0x08, 8, COLOR_BLACK, COLOR_BLACK, true, false, false},
        {0x00, 8, COLOR_WHITE, COLOR_BLACK, false, false, true},
        {0x11, 16, COLOR_WHITE, COLOR_BLUE, false, false, true},
        {0x77, 8, COLOR_WHITE, COLOR_WHITE, false, false, true},
        {0x99, 16, COLOR_BLUE + 8, COLOR_BLUE, false, true, false},
    };
    for (const StyleCase& c : cases) {
        const CellStyle s = colour_style(c.attr, c.colours);
        // The attribute is widened to int because a uint8_t would be streamed as a character, not
        // as a number.
        SCOPED_TRACE(testing::Message() << std::hex << int{c.attr} << " " << std::dec << c.colours);
        EXPECT_EQ(s.fg, c.fg);
        EXPECT_EQ(s.bg, c.bg);
        EXPECT_EQ(s.bold, c.bold);
        EXPECT_EQ(s.blink, c.blink);
        EXPECT_EQ(s.invisible, c.invisible);
        EXPECT_FALSE(s.reverse);
        EXPECT_FALSE(s.underline);
    }
}

// Runs all 256 attributes through colour_style and colour_pair for both colour counts. Bold and
// blink are not part of the colours compared, so on 8 colours 07h and 0Fh are both white on black
// and count as one combination.
TEST(ColourStyle, PairsAreDistinctAndInRange) {
    for (int colours : {8, 16}) {
        std::set<std::pair<int, int>> styles;
        std::set<int> pairs;
        for (int a = 0; a < 256; ++a) {
            const CellStyle s = colour_style(static_cast<uint8_t>(a), colours);
            const int p = colour_pair(s, colours);
            EXPECT_GE(p, 0);
            // Eight backgrounds times the foreground count bounds the pair number: below 64 with 8
            // colours, below 128 with 16.
            EXPECT_LT(p, colours * 8) << a;
            // Curses keeps pair 0 for its default colours, so an attribute may land there only in
            // one case: intense black on black with 8 colours. The mask on the next check drops
            // the blink bit, which lets both 08h and 88h through.
            if (p == 0) {
                EXPECT_EQ(colours, 8);
                EXPECT_EQ(a & 0x7F, 0x08) << a;
            }
            // The same pair always means the same colours.
            if (!pairs.insert(p).second) {
                EXPECT_TRUE(styles.count({s.fg, s.bg})) << a;
            }
            // Has to come after the check above: inserted earlier, the current colours would be
            // found every time and a repeated pair could not fail.
            styles.insert({s.fg, s.bg});
        }
        // The check in the loop lets new colours appear only with a new pair number. Equal counts
        // add the other direction: a new pair number appears only with new colours, so no
        // combination uses up two pairs.
        EXPECT_EQ(pairs.size(), styles.size());
    }
}

// On a monochrome screen only a few attribute patterns matter. Foreground 1 underlines (01h, 09h),
// 70h reverses, and 17h is plain text because its background is not the reverse one. The four
// blank patterns 00h, 08h, 80h and 88h are invisible and drop bold and blink, even 88h, which has
// both bits set.
TEST(MonoStyle, ModeSevenRules) {
    struct Case {
        uint8_t attr;
        bool invisible, reverse, underline, bold, blink;
    };
    const Case cases[] = {
        {0x07, false, false, false, false, false}, {0x0F, false, false, false, true, false},
        {0x70, false, true, false, false, false},  {0x78, false, true, false, true, false},
        {0xF0, false, true, false, false, true},   {0x01, false, false, true, false, false},
        {0x09, false, false, true, true, false},   {0x87, false, false, false, false, true},
        {0x17, false, false, false, false, false}, {0x00, true, false, false, false, false},
        {0x08, true, false, false, false, false},  {0x80, true, false, false, false, false},
        {0x88, true, false, false, false, false},
    };
    for (const Case& c : cases) {
        const CellStyle s = mono_style(c.attr);
        SCOPED_TRACE(testing::Message() << std::hex << int{c.attr});
        EXPECT_EQ(s.invisible, c.invisible);
        EXPECT_EQ(s.reverse, c.reverse);
        EXPECT_EQ(s.underline, c.underline);
        EXPECT_EQ(s.bold, c.bold);
        EXPECT_EQ(s.blink, c.blink);
        // The colours stay white on black even for 70h: the reverse flag alone carries the swap.
        EXPECT_EQ(s.fg, COLOR_WHITE);
        EXPECT_EQ(s.bg, COLOR_BLACK);
    }
}

// A key word has the scan code in its high byte and the character in its low byte, so 'a' is
// 1E61h: scan code 1Eh, character 61h. Shifted characters share their key's scan code ('1' and '!'
// both have 02h). Function keys have character 0, cursor keys E0h, and F11 jumps to 85h instead of
// following F10's 44h. A word of 0 means there is no key to pass on; é gets its code page 437
// character, 82h, with scan code 0.
TEST(KeyWord, CharactersAndKeysAsPcWords) {
    struct Case {
        uint32_t code;
        // Tells a curses KEY_ constant from a typed character. The number alone can't, since the
        // KEY_ values overlap Unicode code points.
        bool function_key;
        uint16_t word;
    };
    const Case cases[] = {
        {'a', false, 0x1E61},
        {'A', false, 0x1E41},
        {'z', false, 0x2C7A},
        {'q', false, 0x1071},
        {'m', false, 0x326D},
        {'1', false, 0x0231},
        {'!', false, 0x0221},
        {'0', false, 0x0B30},
        {'=', false, 0x0D3D},
        {'+', false, 0x0D2B},
        {' ', false, 0x3920},
        {'/', false, 0x352F},
        {'?', false, 0x353F},
        {'~', false, 0x297E},
        {'\\', false, 0x2B5C},
        {'|', false, 0x2B7C},
        {'"', false, 0x2822},
        {0x1B, false, 0x011B},
        {0x0D, false, 0x1C0D},
        {0x0A, false, 0x1C0A},
        {0x09, false, 0x0F09},
        {0x08, false, 0x0E08},
        {0x7F, false, 0x0E08},
        {0x01, false, 0x1E01},
        {0x03, false, 0x2E03},
        {0x1A, false, 0x2C1A},
        {KEY_F(1), true, 0x3B00},
        {KEY_F(2), true, 0x3C00},
        {KEY_F(10), true, 0x4400},
        {KEY_F(11), true, 0x8500},
        {KEY_F(12), true, 0x8600},
        {KEY_UP, true, 0x48E0},
        {KEY_DOWN, true, 0x50E0},
        {KEY_LEFT, true, 0x4BE0},
        {KEY_RIGHT, true, 0x4DE0},
        {KEY_HOME, true, 0x47E0},
        {KEY_END, true, 0x4FE0},
        {KEY_PPAGE, true, 0x49E0},
        {KEY_NPAGE, true, 0x51E0},
        {KEY_IC, true, 0x52E0},
        {KEY_DC, true, 0x53E0},
        {KEY_ENTER, true, 0x1C0D},
        {KEY_BACKSPACE, true, 0x0E08},
        {KEY_MOUSE, true, 0},
        {KEY_F(13), true, 0},
        {0x00E9, false, 0x0082},
        {0x00A3, false, 0x009C},
        {0x4E2D, false, 0},
        {0x263A, false, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pc_key_word(c.code, c.function_key), c.word)
            << std::hex << c.code << " " << c.function_key;
    }
    // Every printable ASCII character has a key.
    for (uint32_t ch = 0x20; ch < 0x7F; ++ch) {
        const uint16_t w = pc_key_word(ch, false);
        EXPECT_EQ(w & 0xFF, ch);
        EXPECT_NE(w >> 8, 0) << ch;
    }
}

using test::fresh_image;

// Head and tail are offsets from 400h and run from 1Eh to 3Ch in steps of 2, sixteen slots in all.
// Equal offsets mean an empty ring, so one slot has to stay free: a key is refused when moving the
// tail on would make it meet the head.
TEST(KeyRing, TypedKeysFillFifteenSlotsThenWrap) {
    std::vector<uint8_t> image = fresh_image();
    uint8_t* m = image.data();
    const char* typed = "abcdefghijklmnop";  // 16 keys: the last finds the ring full
    for (int i = 0; i < 15; ++i) {
        EXPECT_TRUE(bios_key_store(m, pc_key_word(static_cast<uint8_t>(typed[i]), false))) << i;
    }
    EXPECT_FALSE(bios_key_store(m, pc_key_word('p', false)));
    // Fifteen keys of two bytes move the tail from 1Eh to 3Ch. A sixteenth would wrap it to 1Eh,
    // where the head still is.
    EXPECT_EQ(image_rd16(m, BDA_KBD_TAIL), 0x3C);
    EXPECT_EQ(image_rd16(m, 0x41E), 0x1E61);  // a
    EXPECT_EQ(image_rd16(m, 0x420), 0x3062);  // b
    EXPECT_EQ(image_rd16(m, 0x43A), 0x186F);  // o, the 15th
    EXPECT_EQ(image_rd16(m, 0x43C), 0);       // nothing stored while full

    // The worker reads two keys: two slots free up, the tail wraps 3Eh -> 1Eh.
    image_wr16(m, BDA_KBD_HEAD, 0x22);
    EXPECT_TRUE(bios_key_store(m, 0x011B));
    EXPECT_EQ(image_rd16(m, 0x43C), 0x011B);
    EXPECT_EQ(image_rd16(m, BDA_KBD_TAIL), 0x1E);
    // Goes into the slot that held 'a', which the moved head has released.
    EXPECT_TRUE(bios_key_store(m, 0x3B00));
    EXPECT_EQ(image_rd16(m, 0x41E), 0x3B00);
    EXPECT_EQ(image_rd16(m, BDA_KBD_TAIL), 0x20);
    // Full again: from 20h the tail would move to 22h, the head's place.
    EXPECT_FALSE(bios_key_store(m, 0x1C0D));
}

// Covers offsets below the ring, just past its last slot and far beyond. The head is set to 30h,
// which none of these tails would reach in one step, so the refusal comes from the bad tail and
// not from a full ring.
TEST(KeyRing, TailOutsideTheRingStoresNothing) {
    for (uint16_t tail : {0x00, 0x1C, 0x3E, 0x40, 0xFFFE}) {
        std::vector<uint8_t> image = fresh_image();
        image_wr16(image.data(), BDA_KBD_TAIL, tail);
        image_wr16(image.data(), BDA_KBD_HEAD, 0x30);
        // Copied after both offsets are set, so the comparison shows that a refused key changes no
        // byte anywhere in the image, the tail included.
        const std::vector<uint8_t> before = image;
        EXPECT_FALSE(bios_key_store(image.data(), 0x1E61)) << tail;
        EXPECT_TRUE(image == before) << tail;
    }
}

// Paints the selection panel as the workers do: blanks in the list colour,
// names, marks, and the highlight attribute over one 14-cell slot.
struct Painter {
    std::vector<uint8_t> image = fresh_image();
    // Linear address of the text page being painted. It steers only this helper; the code under
    // test finds its page from the mode and page bytes in the image.
    uint32_t base = 0xB8000;
    // A row is 80 cells of two bytes, character first and attribute second, with rows and columns
    // counted from 0. Row 3, column 24 is at B8000h + 480 + 48 = B8210h.
    uint8_t* cell(int row, int col) { return image.data() + base + row * 160 + col * 2; }
    // The panel is 14 rows of 56 columns, which makes four slots of 14 cells to a row. Attributes
    // are reset too, so any highlight is wiped.
    void clear_panel(uint8_t list_colour) {
        for (int row = 3; row <= 16; ++row) {
            for (int col = 23; col <= 78; ++col) {
                cell(row, col)[0] = ' ';
                cell(row, col)[1] = list_colour;
            }
        }
    }
    // Writes characters only and leaves the attributes, so text and highlight can be laid down in
    // either order.
    void text(int row, int col, const std::string& s) {
        for (size_t i = 0; i < s.size(); ++i) cell(row, col + static_cast<int>(i))[0] = s[i];
    }
    // Starts one cell left of the name, on the mark column. For a name at column 24 the slot is
    // cells 23 to 36: the mark, up to 12 characters of name and a closing bracket.
    void paint(int row, int name_col, uint8_t attr, int cells = 14) {
        for (int i = 0; i < cells; ++i) cell(row, name_col - 1 + i)[1] = attr;
    }
};

// A closing bracket is removed only if the mark column holds the opening one: "(A))" gives "A)",
// and " A)" keeps its bracket. The 10h mark and trailing blanks go, blanks inside the name stay,
// and bytes above 7Fh come back unchanged.
TEST(HighlightedName, ReadsTheLitSlot) {
    struct Case {
        int row, name_col;
        std::string shown;  // from the mark column on
        std::string name;
    };
    const Case cases[] = {
        {3, 24, " REPORT.TXT", "REPORT.TXT"},
        {4, 38, " A", "A"},
        {16, 66, " ABCDEFGH.TXT", "ABCDEFGH.TXT"},
        {5, 52, "(ABC.TXT)", "ABC.TXT"},
        {6, 24, "(ABCDEFGH.TXT)", "ABCDEFGH.TXT"},
        {7, 38, "\x10NAME.EXT ", "NAME.EXT"},
        {8, 52,
         "\x10"
         "ABCDEFGH.TXT",
         "ABCDEFGH.TXT"},
        {9, 66, " A)", "A)"},
        {10, 24, "(A))", "A)"},
        {11, 38, " A B.C", "A B.C"},
        {12, 52, " \x82T\x82.TXT", "\x82T\x82.TXT"},
    };
    for (const Case& c : cases) {
        Painter p;
        p.clear_panel(0x1F);
        p.text(c.row, c.name_col - 1, c.shown);
        // An unlit neighbour, there to show that the attribute picks the slot and not the first
        // text found.
        p.text(3, 38, "OTHER.TXT");
        p.paint(c.row, c.name_col, 0x70);
        EXPECT_EQ(highlighted_name(p.image.data(), 0x70), c.name) << c.row << " " << c.name_col;
    }
}

TEST(HighlightedName, NothingWhenNoneOrSeveralSlotsAreLit) {
    Painter p;
    p.clear_panel(0x1F);
    p.text(3, 24, "ONE.TXT");
    p.text(3, 38, "TWO.TXT");
    EXPECT_EQ(highlighted_name(p.image.data(), 0x70), "");
    // Every slot carries the list colour: asking for it finds 56 slots.
    EXPECT_EQ(highlighted_name(p.image.data(), 0x1F), "");
    p.paint(3, 24, 0x70, 13);  // one cell short of a slot
    EXPECT_EQ(highlighted_name(p.image.data(), 0x70), "");
    p.paint(3, 24, 0x70);
    EXPECT_EQ(highlighted_name(p.image.data(), 0x70), "ONE.TXT");
    // With two slots lit there is no telling which is meant, so the answer is empty rather than
    // the first one.
    p.paint(3, 38, 0x70);
    EXPECT_EQ(highlighted_name(p.image.data(), 0x70), "");
}

// Mode 7 text starts at B0000h and the other modes here at B8000h; each page adds 1000h. Mode 7,
// page 2 is therefore B2000h.
TEST(HighlightedName, FollowsTheModeAndActivePage) {
    struct Case {
        uint8_t mode, page;
        uint32_t base;
    };
    const Case cases[] = {{3, 0, 0xB8000}, {3, 1, 0xB9000}, {3, 7, 0xBF000},
                          {7, 0, 0xB0000}, {7, 2, 0xB2000}, {2, 3, 0xBB000}};
    for (const Case& c : cases) {
        Painter p;
        p.image[BDA_VIDEO_MODE] = c.mode;
        p.image[BDA_ACTIVE_PAGE] = c.page;
        EXPECT_EQ(active_page_base(p.image.data()), c.base);
        p.base = c.base;
        p.clear_panel(0x07);
        p.text(9, 52, "PAGED.DAT");
        p.paint(9, 52, 0x0F);
        EXPECT_EQ(highlighted_name(p.image.data(), 0x0F), "PAGED.DAT") << int{c.mode} << c.page;
        // The same slot lit on page 0 of the colour buffer is not looked at.
        if (c.base != 0xB8000) {
            // Moves the helper to page 0 of the colour buffer to plant a decoy, while the mode and
            // page bytes in the image keep naming the other page.
            p.base = 0xB8000;
            p.clear_panel(0x07);
            p.text(3, 24, "WRONG.DAT");
            p.paint(3, 24, 0x0F);
            p.base = c.base;
            EXPECT_EQ(highlighted_name(p.image.data(), 0x0F), "PAGED.DAT");
        }
    }
}

// The offset, page times 1000h cut to 16 bits, must stay below 8000h. Page 24 gives 18000h, cut to
// 8000h, and is refused; page 100 gives 64000h, cut to 4000h, and lands on BC000h.
TEST(HighlightedName, PagesOutsideTheTextBufferGiveNothing) {
    for (uint8_t page : {8, 9, 15, 24, 31, 255}) {
        Painter p;
        p.image[BDA_ACTIVE_PAGE] = page;
        EXPECT_EQ(active_page_base(p.image.data()), -1) << int{page};
        EXPECT_EQ(highlighted_name(p.image.data(), 0x00), "");
    }
    // The page offset is 16 bits wide, as the workers compute it.
    struct Case {
        uint8_t page;
        uint32_t base;
    };
    const Case cases[] = {
        {16, 0xB8000}, {17, 0xB9000}, {23, 0xBF000}, {32, 0xB8000}, {100, 0xBC000}};
    for (const Case& c : cases) {
        Painter p;
        p.image[BDA_ACTIVE_PAGE] = c.page;
        EXPECT_EQ(active_page_base(p.image.data()), c.base) << int{c.page};
    }
}

// The unit changes at 1024, and larger units get one rounded decimal: 3355443 is just under 3.2 MB
// and prints as 3.2. The 4294967296 case needs more than 32 bits.
TEST(ProgressLine, Texts) {
    EXPECT_EQ(group_digits(0), "0");
    EXPECT_EQ(group_digits(999), "999");
    EXPECT_EQ(group_digits(1000), "1,000");
    EXPECT_EQ(group_digits(1234567), "1,234,567");
    EXPECT_EQ(group_digits(4294967296ull), "4,294,967,296");
    EXPECT_EQ(rate_text(0), "0 B/s");
    EXPECT_EQ(rate_text(1023), "1023 B/s");
    EXPECT_EQ(rate_text(1024), "1.0 KB/s");
    EXPECT_EQ(rate_text(12800), "12.5 KB/s");
    EXPECT_EQ(rate_text(3355443), "3.2 MB/s");

    // The progress values are the file's name, its done and total bytes, the run's done and total
    // bytes, then the finished and stopping flags.
    struct Case {
        Progress progress;
        uint64_t rate;
        size_t width;
        std::string line;
    };
    // Percentages round down and time left rounds up, so one byte left at 100 B/s is 99% and 0:01.
    // A rate of 0 leaves out both rate and time. The line with name, percentage and time is
    // exactly 30 long, so at 29 the name goes. Width counts bytes, but a UTF-8 character is not
    // split: at 18 the two-byte é no longer fits and is dropped whole.
    const Case cases[] = {
        {{"REPORT.TXT", 1024, 4096, 5120, 20480},
         0,
         80,
         "REPORT.TXT  1,024/4,096  all 25% 5,120/20,480"},
        {{"REPORT.TXT", 1024, 4096, 5120, 20480},
         1536,
         80,
         "REPORT.TXT  1,024/4,096  all 25% 5,120/20,480  1.5 KB/s  0:10 left"},
        {{"", 0, 0, 0, 0}, 0, 80, "all 0% 0/0"},
        {{"", 0, 0, 0, 0, true}, 0, 80, "all 100% 0/0"},
        {{"", 0, 0, 300, 900}, 100, 80, "all 33% 300/900  100 B/s  0:06 left"},
        // 100% only when every byte is done; no time left once done.
        {{"", 0, 0, 899, 900}, 100, 80, "all 99% 899/900  100 B/s  0:01 left"},
        {{"", 0, 0, 900, 900}, 100, 80, "all 100% 900/900  100 B/s"},
        {{"", 0, 0, 7200000, 7200001}, 1, 80, "all 99% 7,200,000/7,200,001  1 B/s  0:01 left"},
        {{"", 0, 0, 0, 7200}, 1, 80, "all 0% 0/7,200  1 B/s  2:00:00 left"},
        // Narrower: the file's counts go, then the run's, the rate, the
        // name; the percentage and the time left stay; then the rest is cut.
        {{"REPORT.TXT", 1024, 4096, 5120, 20480},
         1536,
         60,
         "REPORT.TXT  all 25% 5,120/20,480  1.5 KB/s  0:10 left"},
        {{"REPORT.TXT", 1024, 4096, 5120, 20480},
         1536,
         40,
         "REPORT.TXT  all 25%  1.5 KB/s  0:10 left"},
        {{"REPORT.TXT", 1024, 4096, 5120, 20480}, 1536, 30, "REPORT.TXT  all 25%  0:10 left"},
        {{"REPORT.TXT", 1024, 4096, 5120, 20480}, 1536, 29, "all 25%  0:10 left"},
        {{"REPORT.TXT", 1024, 4096, 5120, 20480}, 0, 10, "all 25%"},
        {{"REPORT.TXT", 1024, 4096, 5120, 20480}, 0, 3, "all"},
        // Once Esc was typed: what it waits for, cut where it must be.
        {{"REPORT.TXT", 1024, 4096, 5120, 20480, false, true},
         1536,
         79,
         "stopping after REPORT.TXT..."},
        {{"", 0, 0, 0, 10, false, true}, 0, 79, "stopping before the next file..."},
        {{"ab\xC3\xA9", 1, 2, 3, 4, false, true}, 0, 18, "stopping after ab"},
        {{"ab\xC3\xA9", 1, 2, 3, 4, false, true}, 0, 19, "stopping after ab\xC3\xA9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(progress_line(c.progress, c.rate, c.width), c.line) << c.line;
    }
}

// Workers side by side: the line leads with which one's screen is shown,
// kept whole while the rest is cut; the rows of the others.
TEST(ProgressLine, SideBySide) {
    Progress p{"REPORT.TXT", 1024, 4096, 5120, 20480};
    p.shown = "worker 3 of 8";
    struct Case {
        bool stopping;
        size_t width;
        std::string line;
    };
    // The label takes 13 columns and its gap 2. At width 24 the percentage still fits, 22 in all,
    // but the name would need 34.
    const Case cases[] = {
        {false, 80, "worker 3 of 8  REPORT.TXT  1,024/4,096  all 25% 5,120/20,480"},
        {false, 40, "worker 3 of 8  REPORT.TXT  all 25%"},
        {false, 24, "worker 3 of 8  all 25%"},
        {false, 15, "worker 3 of 8"},
        {false, 10, "worker 3 o"},
        {true, 80, "worker 3 of 8  stopping after REPORT.TXT..."},
    };
    for (const Case& c : cases) {
        p.stopping = c.stopping;
        EXPECT_EQ(progress_line(p, 0, c.width), c.line) << c.width;
    }
    const OtherWorker other{"worker 5 of 8", "DATA.BIN", 1536, 4096};
    EXPECT_EQ(other_worker_line(other, false, 80), "worker 5 of 8  DATA.BIN  37% 1,536/4,096");
    // The full line is 40 long; without the byte counts it is 28 and fits. At 20 the line is
    // simply cut, even inside the name. 1,536 of 4,096 is 37.5%, rounded down.
    EXPECT_EQ(other_worker_line(other, false, 30), "worker 5 of 8  DATA.BIN  37%");
    EXPECT_EQ(other_worker_line(other, false, 20), "worker 5 of 8  DATA.");
    EXPECT_EQ(other_worker_line(other, true, 80), "worker 5 of 8  stopping after DATA.BIN...");
    const OtherWorker starting{"worker 6 of 8", "", 0, 0};
    // A total of 0 shows 0% instead of dividing by it, and the empty name leaves no gap behind.
    EXPECT_EQ(other_worker_line(starting, false, 80), "worker 6 of 8  0% 0/0");
}

TEST(ProgressLine, Titles) {
    struct Case {
        Progress progress;
        uint64_t rate;
        std::string title;
    };
    // The percentage leads the title. 15,360 bytes left at 2,048 a second are 7.5 seconds, shown
    // as 0:08. Once finished, "done" replaces the name, and the rate is left out even though one
    // is passed in.
    const Case cases[] = {
        {{"REPORT.TXT", 1024, 4096, 5120, 20480}, 0, "mox add: 25% REPORT.TXT"},
        {{"REPORT.TXT", 1024, 4096, 5120, 20480},
         2048,
         "mox add: 25% REPORT.TXT 2.0 KB/s 0:08 left"},
        {{"", 0, 0, 0, 100}, 0, "mox add: 0%"},
        {{"LAST.TXT", 100, 100, 20480, 20480, true}, 2048, "mox add: 100% done"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(progress_title("mox add", c.progress, c.rate), c.title) << c.title;
    }
}

// Hours appear only from 3600 seconds on, and only then are minutes padded to two digits: 3723 is
// 1:02:03, but 60 is 1:00. Hours are not turned into days.
TEST(ProgressLine, ClockText) {
    struct Case {
        uint64_t seconds;
        const char* text;
    };
    const Case cases[] = {{0, "0:00"},       {7, "0:07"},          {60, "1:00"},
                          {754, "12:34"},    {3599, "59:59"},      {3600, "1:00:00"},
                          {3723, "1:02:03"}, {360000, "100:00:00"}};
    for (const Case& c : cases) EXPECT_EQ(clock_text(c.seconds), c.text) << c.seconds;
}

// The first full window gives the rate; each later one moves it 3/10 of the
// way to its own; a count that goes back starts over.
TEST(RateMeter, RatePerHalfSecondWindowSmoothed) {
    // A clock reading in milliseconds, the running byte count at that moment, and the rate
    // expected right after the sample.
    struct Step {
        uint64_t ms, bytes, rate;
    };
    // A window closes at the first sample 500 ms or more after it opened, and its real length
    // counts. From 2500 to 3000, 9,000 bytes make 18,000 a second, so the rate moves from 2,000 to
    // 2,000 + 3/10 of 16,000 = 6,800. At 3100 the count falls to 100 and the rate to 0; the next
    // window gives 600 bytes in 600 ms, taken whole as 1,000. Idle windows then leave 7/10 each
    // time: 700, 490.
    const Step steps[] = {
        {1000, 0, 0},       {1400, 1000, 0},     {1500, 1000, 2000}, {2500, 3000, 2000},
        {2600, 9000, 2000}, {3000, 12000, 6800}, {3100, 100, 0},     {3700, 700, 1000},
        {4200, 700, 700},   {4700, 700, 490},
    };
    // One meter serves all the steps, so their order matters: each expected rate builds on the
    // samples before it.
    RateMeter m;
    for (const Step& s : steps) {
        rate_sample(m, s.ms, s.bytes);
        EXPECT_EQ(m.rate, s.rate) << s.ms;
    }
}

}  // namespace
}  // namespace mox::launch

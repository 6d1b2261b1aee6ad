// Direct video output: checked positions, runs, scrolling, modes and pages.
#include <cstring>
#include <vector>

#include "tests/screen/screen_fixture.h"

namespace mox {
namespace {

using VideoTest = ScreenTest;

struct Position {
    int16_t row;
    int16_t column;
};

TEST_F(VideoTest, OffScreenPositionsWriteNothing) {
    const Position positions[] = {{25, 0}, {0, 80}, {-1, 10}, {10, -1}, {-32768, 0}, {0, 32767}};
    fill_pattern();
    const std::vector<uint8_t> before = image_;
    for (const Position& p : positions) {
        SCOPED_TRACE(::testing::Message() << p.row << "," << p.column);
        vid_put_string(p.row, p.column, "XYZ", 0x4F);
        vid_put_text(p.row, p.column, "XYZ", 3, 0x4F);
        vid_put_chars(p.row, p.column, "XYZ", 3);
        vid_set_attr(p.row, p.column, 0x4F, 3);
        EXPECT_EQ(image_, before);
    }
}

TEST_F(VideoTest, RunPastColumn79GoesOnInTheNextRow) {
    fill_pattern();
    vid_put_string(5, 70, "ABCDEFGHIJKLMNO", 0x4F);
    EXPECT_EQ(text_at(5, 70, 10), "ABCDEFGHIJ");
    EXPECT_EQ(text_at(6, 0, 5), "KLMNO");
    for (int c = 70; c < 80; ++c) EXPECT_EQ(attr(5, c), 0x4F);
    for (int c = 0; c < 5; ++c) EXPECT_EQ(attr(6, c), 0x4F);
    EXPECT_TRUE(is_pattern(5, 69));
    EXPECT_TRUE(is_pattern(6, 5));
}

TEST_F(VideoTest, EachRunKindWritesItsPart) {
    fill_pattern();
    vid_put_string(1, 0, "", 0x4F);  // empty: nothing
    EXPECT_TRUE(is_pattern(1, 0));
    vid_put_text(2, 3, "a\0b", 3, 0x4F);  // a NUL is written like any character
    EXPECT_EQ(ch(2, 3), 'a');
    EXPECT_EQ(ch(2, 4), 0);
    EXPECT_EQ(ch(2, 5), 'b');
    EXPECT_EQ(attr(2, 4), 0x4F);
    EXPECT_TRUE(is_pattern(2, 6));
    vid_put_text(2, 10, "zz", 0, 0x4F);
    EXPECT_TRUE(is_pattern(2, 10));
    vid_put_chars(3, 7, "pq", 2);  // attributes stay
    EXPECT_EQ(ch(3, 7), 'p');
    EXPECT_EQ(attr(3, 7), 7);
    EXPECT_EQ(attr(3, 8), 8);
    vid_set_attr(4, 20, 0x4F, 2);  // characters stay
    EXPECT_EQ(ch(4, 20), 'E');
    EXPECT_EQ(attr(4, 20), 0x4F);
    EXPECT_EQ(attr(4, 21), 0x4F);
    EXPECT_TRUE(is_pattern(4, 22));
}

// A scroll of the pattern screen and what it must do: `no_op`, or the
// rectangle and line count after validation and clamping.
struct ScrollCase {
    int16_t top, left, bottom, right, lines;
    bool no_op;
    int top_c, left_c, bottom_c, right_c, lines_c;
};

TEST_F(VideoTest, ScrollUpValidatesClampsMovesAndFills) {
    const ScrollCase cases[] = {
        {3, 23, 16, 78, 14, false, 3, 23, 16, 78, 14},   // the panel clear
        {0, 0, 24, 79, 24, false, 0, 0, 24, 79, 24},     // row 24 lands on row 0
        {23, 0, 24, 79, 2, false, 23, 0, 24, 79, 2},     // the status clear
        {2, 2, 5, 5, 1, false, 2, 2, 5, 5, 1},           // a real scroll by one
        {3, 23, 16, 78, 40, false, 3, 23, 16, 78, 14},   // lines clamped to the height
        {5, 10, 30, 100, 26, false, 5, 10, 24, 79, 20},  // clamped, then cleared
        {30, 90, 40, 120, 1, false, 24, 79, 24, 79, 1},  // top and left clamped first
        {3, 23, 16, 78, 0, true, 0, 0, 0, 0, 0},         // lines 0
        {3, 23, 16, 78, -1, true, 0, 0, 0, 0, 0},        // lines < 0
        {10, 10, 9, 20, 1, true, 0, 0, 0, 0, 0},         // bottom above top
        {10, 50, 12, 40, 1, true, 0, 0, 0, 0, 0},        // right left of left
        {-1, 0, 24, 79, 1, true, 0, 0, 0, 0, 0},         // top < 0
        {0, -1, 24, 79, 1, true, 0, 0, 0, 0, 0},         // left < 0
        {30, 0, 20, 79, 1, true, 0, 0, 0, 0, 0},         // bottom under the clamped top
    };
    const FillCell fill = {' ', 0x5A};
    for (const ScrollCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.top << "," << c.left << "," << c.bottom << ","
                                          << c.right << " lines " << c.lines);
        fill_pattern();
        const std::vector<uint8_t> before = image_;
        vid_scroll_up(c.top, c.left, c.bottom, c.right, c.lines, &fill);
        if (c.no_op) {
            EXPECT_EQ(image_, before);
            continue;
        }
        int moved_rows = c.bottom_c - c.top_c + 1 - c.lines_c;
        for (int r = 0; r < 25; ++r) {
            for (int col = 0; col < 80; ++col) {
                bool inside =
                    r >= c.top_c && r <= c.bottom_c && col >= c.left_c && col <= c.right_c;
                if (!inside) {
                    ASSERT_TRUE(is_pattern(r, col)) << r << "," << col;
                } else if (r < c.top_c + moved_rows) {
                    ASSERT_EQ(ch(r, col), 'A' + r + c.lines_c) << r << "," << col;
                    ASSERT_EQ(attr(r, col), col) << r << "," << col;
                } else {
                    ASSERT_EQ(ch(r, col), ' ') << r << "," << col;
                    ASSERT_EQ(attr(r, col), 0x5A) << r << "," << col;
                }
            }
        }
    }
}

TEST_F(VideoTest, FullScreenScrollPutsRow24OnRow0) {
    fill_pattern();
    const FillCell fill = {' ', 0x07};
    vid_scroll_up(0, 0, 24, 79, 24, &fill);
    EXPECT_EQ(text_at(0, 0, 3), "YYY");
    EXPECT_EQ(attr(0, 79), 79);
    EXPECT_EQ(ch(1, 0), ' ');
    EXPECT_EQ(attr(24, 79), 0x07);
}

struct ModeCase {
    uint8_t mode;
    uint8_t page;
    uint32_t first_cell;  // linear address of (0, 0)
};

TEST_F(VideoTest, ModeSevenIsMonochromeAndPagesAre4096Apart) {
    const ModeCase cases[] = {
        {7, 0, 0xB0000}, {3, 0, 0xB8000}, {2, 0, 0xB8000}, {3, 1, 0xB9000}, {7, 1, 0xB1000},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << int(c.mode) << " page " << int(c.page));
        std::fill(image_.begin() + VIDEO_MONO, image_.begin() + 0xC0000, 0);
        set_mode(c.mode, c.page);
        EXPECT_EQ(g_video.page, c.page);
        EXPECT_EQ(g_video.page_offset, c.page * 4096);
        vid_put_string(0, 0, "M", 0x4F);
        vid_put_string(1, 2, "N", 0x4F);
        EXPECT_EQ(image_[c.first_cell], 'M');
        EXPECT_EQ(image_[c.first_cell + 1], 0x4F);
        EXPECT_EQ(image_[c.first_cell + 164], 'N');
        size_t written = 0;
        for (uint32_t a = 0xB0000; a < 0xC0000; ++a) written += image_[a] != 0;
        EXPECT_EQ(written, 4u);  // nowhere else
    }
}

TEST_F(VideoTest, CursorGoesToTheActivePageWithoutRangeCheck) {
    set_mode(3, 1);
    vid_set_cursor(12, 40);
    EXPECT_EQ(image_[0x452], 40);
    EXPECT_EQ(image_[0x453], 12);
    vid_set_cursor(30, 90);
    EXPECT_EQ(image_[0x452], 90);
    EXPECT_EQ(image_[0x453], 30);
    EXPECT_EQ(image_[0x450], 0);  // page 0 untouched
}

TEST_F(VideoTest, RunsStopAtTheEndOfTheTextBuffer) {
    set_mode(7, 7);  // the last page of B000h: the colour buffer lies right behind
    std::vector<char> long_text(300, 'L');
    long_text.back() = '\0';
    vid_put_string(24, 79, long_text.data(), 0x4F);
    // From the last cell of the page to the end of the 32 KB buffer, no further.
    const uint32_t first = 0xB0000 + 7 * 4096 + 3998;
    for (uint32_t a = first; a < 0xB8000; a += 2) ASSERT_EQ(image_[a], 'L') << std::hex << a;
    for (uint32_t a = 0xB8000; a < 0xB8000 + 600; ++a) ASSERT_EQ(image_[a], 0) << std::hex << a;

    set_mode(3, 8);  // a page beyond the buffer: nothing at all
    const std::vector<uint8_t> before = image_;
    vid_put_string(0, 0, "X", 0x4F);
    vid_set_attr(10, 10, 0x4F, 500);
    const FillCell fill = {'#', 0x4F};
    vid_scroll_up(0, 0, 24, 79, 25, &fill);
    EXPECT_EQ(image_, before);
}

}  // namespace
}  // namespace mox

// The block address, the name rule and the host checks of the block.
#include "core/launch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace mox {
namespace {

// Parsing differs from the C library's strtoul in two ways that the cases fix: a sign is not
// accepted, so "-1" gives 0 and not a wrapped value, and a leading line break stops the parse
// where strtoul would skip it.
TEST(BlockAddress, ParsesUnsignedDecimal) {
    struct Case {
        const char* text;
        uint32_t expected;
    };
    // The high 16 bits are the segment and the low 16 the offset: 1234h x 65536 + 10h = 305397776.
    // The value 4294967296 would wrap to 0 in 32 bits, and the 23-digit text overflows 64 bits as
    // well, so saturation has to hold for digits of any length.
    const Case cases[] = {
        {"305397776", 0x12340010u},     // segment 1234h, offset 0010h
        {" \t305397776", 0x12340010u},  // blanks and tabs skipped
        {"\t\t 42", 42},
        {"-1", 0},  // no sign
        {"+5", 0},
        {"12abc", 12},  // up to the first non-digit
        {"4294967295", 0xFFFFFFFFu},
        {"4294967296", 0xFFFFFFFFu},  // saturates
        {"99999999999999999999999", 0xFFFFFFFFu},
        {"", 0},
        {"\n7", 0},  // only blanks and tabs are skipped
        {"0007", 7},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_block_address(c.text), c.expected) << c.text;
}

TEST(NameRule, OnlyPlainNamesOfTheWorkingDirectory) {
    struct Case {
        const char* name;
        bool allowed;
    };
    // Names of dots fail only for "." and "..", while "..." passes. Control characters and 7Fh are
    // refused but bytes from 80h up are allowed, so a comparison on signed char, where C9h is
    // negative and thus below 20h, would fail these cases.
    const Case cases[] = {
        {"A", true},         {"REPORT.TXT", true},  {"ABCDEFGH.TXT", true}, {"", false},
        {".", false},        {"..", false},         {"...", true},          {"A/B", false},
        {"..\\X", false},    {"C:X", false},        {"/ETC", false},        {"a b.c", true},
        {"A\x01.TX", false}, {"A\nB.TXT", false},   {"A\x1b[2J", false},    {"DEL\x7f", false},
        {"\x1f", false},     {"CAF\xc9.TXT", true}, {"\xff", true},         {"\x80\x20", true},
    };
    for (const Case& c : cases) {
        // The zeroed array supplies the padding, since the copy below leaves out the terminator.
        // "ABCDEFGH.TXT" is 12 characters and so keeps exactly one NUL.
        char name13[SEL_NAME_SIZE] = {};
        // The 13 bytes as a list holds them: NUL-padded, no NUL when full.
        std::memcpy(name13, c.name, std::min(std::strlen(c.name), sizeof name13));
        EXPECT_EQ(name_allowed(name13), c.allowed) << c.name;
    }
    char full[SEL_NAME_SIZE];
    std::memset(full, 'A', sizeof full);  // 13 characters, no NUL
    EXPECT_FALSE(name_allowed(full));
    EXPECT_FALSE(name_allowed(nullptr));
}

TEST(FullPath, OneBackslashBetweenDirectoryAndName) {
    worker_state_reset();
    char out[64];
    // The root already ends in a backslash, so none is added; the second directory has none and
    // gets one.
    std::strcpy(g_worker.current_dir, "C:\\");
    dos_full_path("NAME.EXT", out, sizeof out);
    EXPECT_STREQ(out, "C:\\NAME.EXT");
    std::strcpy(g_worker.current_dir, "C:\\WORK");
    dos_full_path("NAME.EXT", out, sizeof out);
    EXPECT_STREQ(out, "C:\\WORK\\NAME.EXT");
}

// A block at 1000h whose lists and tables the cases place.
class TakeBlockTest : public ::testing::Test {
   protected:
    static constexpr uint32_t BLOCK = 0x1000;
    // Also called from inside tests to put the block back to its valid state, so it must write
    // every field that a case changes.
    void SetUp() override {
        worker_state_reset();
        mem_attach_private();
        mem_wr8(BLOCK + PB_NORMAL_COLOUR, 0x07);
        mem_wr8(BLOCK + PB_HIGHLIGHT_COLOUR, 0x70);
        mem_wr8(BLOCK + PB_LIST_COLOUR, 0x1F);
        mem_wr16(BLOCK + PB_OPTIONS, OPT_MOVE | OPT_SQUEEZE);
        mem_wr16(BLOCK + PB_ARCHIVE_HANDLE, 5);
        mem_wr16(BLOCK + PB_DIR_COUNT, 2);
        mem_wr16(BLOCK + PB_ARCHIVE_COUNT, 3);
        // A far pointer's linear address is segment x 16 + offset, here 0200h x 16 + 0 = 2000h.
        set_far(PB_DIR_LIST, 0x0200, 0x0000);         // 2000h
        set_far(PB_ARCHIVE_LIST, 0x0300, 0x0000);     // 3000h
        set_far(PB_ARCHIVE_OFFSETS, 0x0400, 0x0000);  // 4000h
        set_far(PB_ARCHIVE_NAME, 0x0500, 0x0000);     // 5000h
        mem_wr8(BLOCK + PB_REFUSE_ADD, 1);
        mem_wr32(BLOCK + PB_ASK_EXISTING, 0xCAFE1234u);
        write_text(0x5000, "C:\\WORK\\TEST.MOX");
    }
    void TearDown() override { mem_attach_private(); }
    // Stores the offset in the low word and the segment in the word after it, the x86 far pointer
    // order.
    void set_far(uint32_t field, uint16_t segment, uint16_t offset) {
        mem_wr16(BLOCK + field, offset);
        mem_wr16(BLOCK + field + 2, segment);
    }
    // The bound is inclusive so that the terminating NUL is written too.
    void write_text(uint32_t linear, const char* text) {
        for (size_t i = 0; i <= std::strlen(text); ++i) mem_wr8(linear + i, text[i]);
    }
};

TEST_F(TakeBlockTest, TakesTheStateFromTheBlock) {
    // Segment 0 with offset 1000h.
    ASSERT_TRUE(worker_take_block(WORKER_ADD, 0x00000000u + 0x1000));
    EXPECT_EQ(g_worker.block, BLOCK);
    EXPECT_EQ(g_worker.normal_colour, 0x07);
    EXPECT_EQ(g_worker.highlight_colour, 0x70);
    EXPECT_EQ(g_worker.list_colour, 0x1F);
    EXPECT_EQ(g_worker.options, OPT_MOVE | OPT_SQUEEZE);
    EXPECT_EQ(g_worker.archive_handle, 5);
    EXPECT_EQ(g_worker.dir_count, 2);
    EXPECT_EQ(g_worker.archive_count, 3);
    EXPECT_EQ(g_worker.dir_list, 0x2000u);
    EXPECT_EQ(g_worker.archive_list, 0x3000u);
    EXPECT_EQ(g_worker.archive_offsets, 0x4000u);
    EXPECT_EQ(g_worker.refuse_add, 1);
    // CAFE1234h is stored low byte first as 34h 12h FEh CAh, so index 0 holds 34h and index 3
    // holds CAh.
    EXPECT_EQ(g_worker.ask_existing[0], 0x34);
    EXPECT_EQ(g_worker.ask_existing[3], 0xCA);
    EXPECT_STREQ(g_worker.archive_name, "C:\\WORK\\TEST.MOX");
    EXPECT_EQ(g_worker.replace_all, 0);
    // Segment and offset: 0100h:0000h names the same block.
    worker_state_reset();
    EXPECT_TRUE(worker_take_block(WORKER_ADD, 0x01000000u));
    EXPECT_EQ(g_worker.block, BLOCK);
}

// The add worker needs both lists, while extraction ignores the directory list: a bad dir_count or
// dir_list fails only the former. Each boundary is tried from both sides, at the last byte and one
// past it.
TEST_F(TakeBlockTest, ChecksWhatEachWorkerUses) {
    struct Case {
        const char* what;
        uint32_t field;    // 0: a count instead
        uint16_t segment;  // far pointer of the field
        uint16_t offset;
        int16_t dir_count;
        int16_t archive_count;
        bool add_ok;
        bool extract_ok;
    };
    // F000h:FFD6h is FFFD6h, and 42 bytes more give 100000h. The archive list takes (3 + 1) x 14 =
    // 56 bytes, so from FFFC9h it ends at 100001h, one too far. Offsets take 3 x 4 = 12 bytes,
    // from FFFF4h to 100000h; with a count of 0 their pointer is not checked.
    const Case cases[] = {
        {"all inside", 0, 0, 0, 2, 3, true, true},
        {"negative dir_count", 0, 0, 0, -1, 3, false, true},
        {"negative archive_count", 0, 0, 0, 2, -1, false, false},
        // (2 + 1) x 14 = 42 bytes end exactly at the image's end.
        {"dir_list to the last byte", PB_DIR_LIST, 0xF000, 0xFFD6, 2, 3, true, true},
        {"dir_list one past", PB_DIR_LIST, 0xF000, 0xFFD7, 2, 3, false, true},
        {"archive_list one past", PB_ARCHIVE_LIST, 0xF000, 0xFFC9, 2, 3, false, false},
        {"offsets to the last byte", PB_ARCHIVE_OFFSETS, 0xF000, 0xFFF4, 2, 3, true, true},
        {"offsets one past", PB_ARCHIVE_OFFSETS, 0xF000, 0xFFF5, 2, 3, false, false},
        {"offsets beyond 1 MiB, none used", PB_ARCHIVE_OFFSETS, 0xFFFF, 0xFFFF, 2, 0, true, true},
        {"archive name past the image", PB_ARCHIVE_NAME, 0xFFFF, 0xFFF0, 2, 3, false, false},
    };
    for (const Case& c : cases) {
        for (WorkerKind kind : {WORKER_ADD, WORKER_EXTRACT}) {
            // Undoes the pointer and counts of the previous round, which would otherwise make
            // later cases fail for the wrong reason.
            SetUp();
            mem_wr16(BLOCK + PB_DIR_COUNT, static_cast<uint16_t>(c.dir_count));
            mem_wr16(BLOCK + PB_ARCHIVE_COUNT, static_cast<uint16_t>(c.archive_count));
            if (c.field != 0) set_far(c.field, c.segment, c.offset);
            bool expected = kind == WORKER_ADD ? c.add_ok : c.extract_ok;
            EXPECT_EQ(worker_take_block(kind, BLOCK), expected) << c.what << " kind " << int(kind);
        }
    }
}

TEST_F(TakeBlockTest, BlockMustLieInsideTheImage) {
    // Only 16 bytes remain from FFFF0h to the end of the image.
    EXPECT_FALSE(worker_take_block(WORKER_ADD, 0xFFFF0000u));  // FFFF0h + 36 passes 1 MiB
    EXPECT_FALSE(worker_take_block(WORKER_ADD, 0xFFFFFFFFu));
}

TEST_F(TakeBlockTest, ArchiveNameWithoutNulIsCutTo127Characters) {
    // Overwrites the fixture's name together with its NUL, so no terminator lies within the first
    // 127 bytes.
    for (uint32_t i = 0; i < 300; ++i) mem_wr8(0x5000 + i, 'N');
    ASSERT_TRUE(worker_take_block(WORKER_EXTRACT, BLOCK));
    EXPECT_EQ(std::strlen(g_worker.archive_name), 127u);
    // A name whose NUL is the last byte of the image is read whole.
    SetUp();
    // The four bytes fill FFFFCh to FFFFFh, so a reader that demanded room for the longest name
    // would wrongly refuse this block.
    set_far(PB_ARCHIVE_NAME, 0xFFFF, 0x000C);  // FFFFCh: "ABC" and the NUL
    write_text(0xFFFFC, "ABC");
    ASSERT_TRUE(worker_take_block(WORKER_ADD, BLOCK));
    EXPECT_STREQ(g_worker.archive_name, "ABC");
}

}  // namespace
}  // namespace mox

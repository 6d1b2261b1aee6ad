// The add worker's launch checks through the launcher library: refusals and
// blocks that fail the host checks.
#include "add_fixture.h"
#include "launcher/run/image.h"

namespace mox::test {
namespace {

// Launches the add worker with bad command lines, bad blocks or too little memory and checks what
// it leaves behind. Each test fills in spec_, calls run(), then reads the exit status, the image,
// stderr or the archive file. The failures differ in where they speak: a refused command line is
// answered on the screen, or on stderr when no memory is passed, while bad blocks and too little
// memory leave the screen alone. What is set in spec_ lasts from one run to the next within a
// test, so each loop sets again what its cases vary.
const char* const REFUSAL = "Please run MOX.EXE not MOX1.EXE";

// The accepted form is the exact word MOXRUN and one number; the cases break it by count,
// spelling, letter case and a trailing space.
TEST_F(AddWorkerTest, WrongCommandLinesAreRefusedOnRowOne) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"MOXRUN"},
        {"MOXRUN", "305397776", "x"},
        {"MOXRUX", "305397776"},
        {"moxrun", "305397776"},
        {"MoXRUN", "305397776"},
        {"MOXRUN ", "305397776"},
    };
    make_file("A.TXT", text_bytes(50));
    spec_.dir_list = {launch::sel_item("A.TXT", 0x80)};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.size() > 0 ? args[0] : "(none)");
        spec_.test.args = args;
        // The old screen: a mark on the bottom row moves to the top.
        spec_.tamper = [](uint8_t* image) {
            image[VIDEO_COLOUR + 24 * 160] = 'Z';
            image[VIDEO_COLOUR + 24 * 160 + 1] = 0x4E;
            image[VIDEO_COLOUR + 5 * 160] = 'Q';
        };
        launch::RunResult r = run();
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.ch(0, 0), 'Z');
        EXPECT_EQ(r.attr(0, 0), 0x4E);
        EXPECT_EQ(trimmed(r.row_text(1)), REFUSAL);
        EXPECT_EQ(r.attr(1, 0), 0x07);
        // The Q on row 5 and the Z's old place on row 24 must both be blank: only the bottom row's
        // text survives, on row 0.
        for (int row = 2; row < 25; ++row) EXPECT_EQ(trimmed(r.row_text(row)), "") << row;
        EXPECT_EQ(r.attr(5, 0), 0x07);
        EXPECT_EQ(r.image[0x450 + 1], 1);  // cursor row 1, column 0
        EXPECT_EQ(r.image[0x450], 0);
        EXPECT_EQ(r.stderr_text, "");  // started by a launcher: nothing on stderr
        EXPECT_TRUE(archive_bytes().empty());
    }
}

TEST_F(AddWorkerTest, StartedByHand) {
    spec_.test.pass_memory = false;
    spec_.test.args = std::vector<std::string>{"MOXRUN"};
    launch::RunResult r = run();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.stderr_text, std::string(REFUSAL) + "\n");
    // The token accepted, but no shared image: one line on stderr.
    spec_.test.args.reset();
    r = run();
    EXPECT_EQ(r.status, 255);
    // An empty text would pass the next check: find gives npos, and size() - 1 wraps round to the
    // same value.
    ASSERT_FALSE(r.stderr_text.empty());
    EXPECT_EQ(r.stderr_text.find('\n'), r.stderr_text.size() - 1);
}

TEST_F(AddWorkerTest, BadBlocksEndWith255AndWriteNothing) {
    make_file("A.TXT", text_bytes(50));
    set_archive({1, 2, 3});
    // An empty optional leaves that part of the launch as the fixture makes it, so each case
    // breaks one thing.
    struct Case {
        const char* what;
        std::optional<std::vector<std::string>> args;
        std::optional<int16_t> dir_count;
        std::optional<int16_t> archive_count;
        std::function<void(uint8_t*)> tamper;
    };
    // The linear address of the usual token: 305397776 is 1234:0010 in hex, and 0x12340 + 0x10 =
    // 0x12350. The tampers below overwrite far pointers at offsets from it.
    const uint32_t block = 0x12350;
    const std::vector<Case> cases = {
        {"block outside", std::vector<std::string>{"MOXRUN", "4294967295"}, {}, {}, nullptr},
        {"block across the end",
         std::vector<std::string>{"MOXRUN", "4294901760"},
         {},
         {},
         nullptr},  // FFFF:0000
        {"negative dir_count", {}, int16_t{-1}, {}, nullptr},
        {"negative archive_count", {}, {}, int16_t{-2}, nullptr},
        {"dir_list off the image",
         {},
         {},
         {},
         [block](uint8_t* image) {
             launch::image_wr32(image, block + 12, 0xFFFF0000u);  // FFFF0h, 2 slots
         }},
        {"offsets off the image",
         {},
         {},
         int16_t{1},
         [block](uint8_t* image) { launch::image_wr32(image, block + 20, 0xFFFF000Eu); }},
        {"archive name off the image",
         {},
         {},
         {},
         [block](uint8_t* image) { launch::image_wr32(image, block + 24, 0xFFFFFFFFu); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        spec_.dir_list = {launch::sel_item("A.TXT", 0x80)};
        spec_.archive_list = {launch::sel_item("Z.TXT", 0x80)};
        spec_.offsets = {0};
        spec_.test.args = c.args;
        spec_.test.dir_count = c.dir_count;
        spec_.test.archive_count = c.archive_count;
        spec_.tamper = [&c](uint8_t* image) {
            image[VIDEO_COLOUR + 3 * 160 + 24 * 2] = 'P';  // where the panel would draw
            if (c.tamper) c.tamper(image);
        };
        launch::RunResult r = run();
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(archive_bytes(), (Bytes{1, 2, 3}));
        EXPECT_EQ(r.ch(3, 24), 'P');
        // Still all NULs: unlike a refused command line, a bad block neither clears the screen nor
        // writes a message on row 1.
        EXPECT_EQ(r.row_text(1), std::string(80, '\0'));
        EXPECT_EQ(r.changed, 0);
        EXPECT_TRUE(file_exists("A.TXT"));
    }
}

TEST_F(AddWorkerTest, TooLittleMemoryEndsWith255AndNoMessage) {
    make_file("A.TXT", text_bytes(50));
    spec_.dir_list = {launch::sel_item("A.TXT", 0x80)};
    for (uint32_t bytes : {15u * 4096, 4096u}) {
        spec_.test.dos_free = bytes;
        launch::RunResult r = run();
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(archive_bytes().empty());
        EXPECT_EQ(r.row_text(0) + r.row_text(24), std::string(160, '\0'));  // nothing drawn
    }
    // The limit lies between the two sizes: 15 * 4096 = 61440 bytes fail above, 65536 are enough.
    // Only dos_free changes, so memory alone decides.
    spec_.test.dos_free = 16u * 4096;  // 2 KB buffers are enough
    EXPECT_EQ(run().status, 0);
    EXPECT_EQ(archive_bytes(), stored_entry("A.TXT", text_bytes(50)));
}

}  // namespace
}  // namespace mox::test

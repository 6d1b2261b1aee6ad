// The add worker end to end through the launcher library: archive bytes,
// screens, flags and statuses of the walk, name conflicts, methods, moves
// and failed entries.
#include "add_fixture.h"
#include "core/arena.h"
#include "core/entry.h"
#include "extract/unsqueeze.h"
#include "launcher/run/image.h"
#include "tests/codec/reference_codec.h"

namespace mox::test {
namespace {

using launch::sel_item;

// Unsqueezes a body in process with the extract worker's tables.
Bytes unsqueeze_body(const Bytes& body) {
    // The decoder works on process-wide state (g_worker, g_transfer, the arena), so every call
    // begins with the resets and gives the arena back at the end. That lets a test decode many
    // bodies one after the other without one leaning on what the last left behind.
    worker_state_reset();
    g_worker.kind = WORKER_EXTRACT;
    platform_memory_reset();
    arena_reset();
    unsqueeze_state_reset();
    EXPECT_EQ(arena_setup(), 0);
    FILE* in = std::tmpfile();
    FILE* out = std::tmpfile();
    std::fwrite(body.data(), 1, body.size(), in);
    // The body was written through stdio, but the decoder reads by file handle. The flush brings
    // the bytes into the file and the rewind puts the handle's offset back to 0; without them the
    // decoder would start at the wrong place or miss data.
    std::fflush(in);
    std::rewind(in);
    g_transfer.src_handle = fileno(in);
    g_transfer.sink_handle = fileno(out);
    g_transfer.in_remaining = static_cast<uint32_t>(body.size());
    EXPECT_EQ(unsqueeze(src_next_byte, sink_put_byte), 0);
    // The sink collects bytes before it writes them, so it must be flushed before the length of
    // the output file is taken below.
    EXPECT_EQ(sink_flush(), 0);
    Bytes data(static_cast<size_t>(::lseek(fileno(out), 0, SEEK_END)));
    EXPECT_EQ(::pread(fileno(out), data.data(), data.size(), 0), ssize_t(data.size()));
    std::fclose(in);
    std::fclose(out);
    arena_release();
    platform_memory_reset();
    return data;
}

// One entry read back from archive bytes at `at` (the marker).
struct Entry {
    uint8_t marker = 0, method = 0;
    EntryHeader header{};
    Bytes body;
    // Offset just behind the body as the header claims it; it stays 0 when the archive is too
    // short to hold an entry at that place.
    size_t end = 0;
};
Entry entry_at(const Bytes& a, size_t at) {
    Entry e;
    // 33 bytes stand before the body: the marker, the method byte and 31 header bytes. A failed
    // EXPECT does not leave the function, so the return below is what keeps the reads inside the
    // vector.
    EXPECT_GE(a.size(), at + 33);
    if (a.size() < at + 33) return e;
    e.marker = a[at];
    e.method = a[at + 1];
    header_decode(a.data() + at + 2, &e.header);
    size_t body = at + 33;
    size_t len = static_cast<size_t>(e.header.packed_size);
    EXPECT_LE(body + len, a.size());
    // The end of the copy is clamped to the archive, so a packed size that is too large fails the
    // expectation above and does not read past the vector.
    e.body.assign(a.begin() + long(body), a.begin() + long(std::min(a.size(), body + len)));
    // The end is not clamped: callers compare it with the archive's length, which catches both a
    // body that is cut short and stray bytes behind the entry.
    e.end = body + len;
    return e;
}

TEST_F(AddWorkerTest, StoresEverySelectedFileInOrder) {
    const Bytes a = text_bytes(1000), c = noise_bytes(70000);
    make_file("A.TXT", a);
    make_file("B.TXT", text_bytes(10));
    make_file("CCCCCCCC.DAT", c);  // 12 characters; more than one 63 KB chunk
    make_file("EMPTY", {});
    // Flag 80h marks a name as selected. B.TXT has 00h, so it is listed on the screen but must not
    // show up in the archive.
    spec_.dir_list = {sel_item("A.TXT", 0x80), sel_item("B.TXT", 0x00),
                      sel_item("CCCCCCCC.DAT", 0x80), sel_item("EMPTY", 0x80)};
    set_archive({0xAA});  // the first entry goes where the handle stands
    launch::RunResult r = run();
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(archive_bytes(), cat({{0xAA},
                                    stored_entry("A.TXT", a),
                                    stored_entry("CCCCCCCC.DAT", c),
                                    stored_entry("EMPTY", {})}));
    // The 12-character name fills bytes 0-11 with the NUL at byte 12.
    Bytes arc = archive_bytes();
    // One leading byte, then 33 + 1000 for A.TXT, puts this entry's marker at 1034. Its name
    // starts two bytes later, behind marker and method.
    size_t c_at = 1 + 33 + a.size();
    EXPECT_EQ(arc[c_at + 2 + 11], 'T');
    EXPECT_EQ(arc[c_at + 2 + 12], 0);
    // Only the retiring of an old entry counts as a change here; entries that are merely appended
    // leave it 0, as the ConflictTest cases show.
    EXPECT_EQ(r.changed, 0);
    // Four names give five flags: the last one belongs to the terminator slot behind the list. The
    // worker leaves the flags of this list as they were.
    EXPECT_EQ(r.dir_flags, (std::vector<uint8_t>{0x80, 0x00, 0x80, 0x80, 0x00}));
    EXPECT_TRUE(file_exists("A.TXT"));
    // Status line of the last file and the highlight on its slot.
    EXPECT_EQ(trimmed(r.row_text(23)), "Squeezing :  " + dos_dir() + "\\EMPTY");
    EXPECT_EQ(trimmed(r.row_text(24)), "       To :  C:\\ARC\\TEST.MOX");
    EXPECT_EQ(r.attr(23, 0), 0x1F);
    EXPECT_EQ(r.row_text(3).substr(24, 5), "A.TXT");
    EXPECT_EQ(r.ch(3, 23), 0x10);  // the selection mark
    // Slots are 14 columns wide and start at column 23 with the cell for the mark. The fourth slot
    // therefore starts at 23 + 3 * 14 = 65, and its name at 66.
    EXPECT_EQ(r.row_text(3).substr(66, 5), "EMPTY");
    for (int col = 65; col <= 78; ++col) EXPECT_EQ(r.attr(3, col), 0x70) << col;
    // The three slots before the last, 42 cells, must have their normal colour back once the
    // highlight has moved on.
    for (int col = 23; col <= 64; ++col) EXPECT_EQ(r.attr(3, col), 0x1F) << col;
}

TEST_F(AddWorkerTest, MethodFollowsOptionsSizeAndName) {
    struct Case {
        const char* name;
        size_t size;
        bool noise;
        // Bit 80h asks for squeezing, 10h is OPT_ARK_FILES and 20h asks for encryption, so 90h is
        // squeezing with the first and A0h squeezing with the second.
        uint16_t options;
        // 02h is a stored body, 50h a squeezed one.
        uint8_t method;
    };
    const Case cases[] = {
        {"BIG.TXT", 5000, false, 0, 0x02},       // no squeezing asked
        {"SMALL.TXT", 299, false, 0x80, 0x02},   // too small to squeeze
        {"EDGE.TXT", 300, false, 0x80, 0x50},    // the first squeezed size
        {"BIG.TXT", 20000, false, 0x80, 0x50},   //
        {"DATA.ARK", 20000, false, 0x90, 0x02},  // ".ARK" with OPT_ARK_FILES
        {"DATA.ARK", 20000, false, 0x80, 0x50},  // ".ARK" without it
        {"X.ARKIVE", 20000, false, 0x90, 0x02},  // ".ARK" anywhere
        {"data.ark", 20000, false, 0x90, 0x50},  // case counts
        {"NOISE.BIN", 3000, true, 0x80, 0x02},   // longer squeezed: stored
        {"BIG.TXT", 200000, false, 0xA0, 0x50},  // several buffers, encrypted
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.size << " " << c.options);
        const Bytes data = c.noise ? noise_bytes(c.size) : text_bytes(c.size);
        make_file(c.name, data);
        spec_.dir_list = {sel_item(c.name, 0x80)};
        spec_.options = c.options;
        set_archive({});
        launch::RunResult r = run();
        ASSERT_EQ(r.status, 0);
        const uint16_t encrypted = (c.options & 0x20) ? 1 : 0;
        Bytes arc = archive_bytes();
        if (c.method == 0x02) {
            // A stored entry can be predicted byte for byte. A squeezed one is checked by its
            // header fields and by decoding the body; the next test compares squeezed bytes with a
            // reference.
            EXPECT_EQ(arc, stored_entry(c.name, data, encrypted));
        } else {
            Entry e = entry_at(arc, 0);
            EXPECT_EQ(e.marker, 0xD5);
            EXPECT_EQ(e.method, 0x50);
            EXPECT_EQ(e.end, arc.size());
            EXPECT_STREQ(e.header.name, c.name);
            EXPECT_GE(e.header.packed_size, 1);
            // A squeezed body longer than the file is not kept, as the NOISE.BIN case shows, so
            // the packed size can never exceed the unpacked one here.
            EXPECT_LE(e.header.packed_size, e.header.unpacked_size);
            EXPECT_EQ(e.header.unpacked_size, int32_t(c.size));
            EXPECT_EQ(e.header.date, FILE_DATE);
            EXPECT_EQ(e.header.time, FILE_TIME);
            EXPECT_EQ(e.header.encrypted, encrypted);
            EXPECT_EQ(e.header.reserved1, 0);
            EXPECT_EQ(e.header.reserved2, 0);
            EXPECT_EQ(unsqueeze_body(e.body), data);
        }
        // Each file goes before the next case is set up, so DATA.ARK and data.ark never lie in the
        // directory together and the case of the name alone decides.
        std::filesystem::remove(dir_ + "/" + c.name);
    }
}

TEST_F(AddWorkerTest, SqueezedBodyIsTheSameWithAndWithoutTheAccelerator) {
    // Text, noise and a run: checkpoints that go on, roll back and reset.
    // Each free-memory limit gives its buffer size; the accelerator block is
    // granted only where the limit leaves room for it beside the 69-block
    // pool, and MOX_ACCEL=0 refuses it. Either way the body is the one the
    // reference encoder writes for that buffer size.
    const Bytes data =
        cat({text_bytes(60000), noise_bytes(30000), Bytes(20000, 'r'), text_bytes(150000, 5)});
    make_file("MIXED.DAT", data);
    spec_.dir_list = {sel_item("MIXED.DAT", 0x80)};
    spec_.options = 0x80;
    const uint32_t both = 69 * 4096 + SQUEEZE_ACCEL_BYTES;
    struct Limit {
        uint32_t dos_free;
        uint32_t buffer;
    };
    const Limit limits[] = {
        {655360, 63 * 1024}, {both, 63 * 1024}, {both - 1, 63 * 1024},
        {100000, 18 * 1024}, {65536, 2 * 1024},
    };
    for (const Limit& m : limits) {
        const Bytes body = ref::encode(data, m.buffer);
        for (bool accel : {true, false}) {
            SCOPED_TRACE(testing::Message() << m.dos_free << (accel ? "" : " MOX_ACCEL=0"));
            if (accel) {
                unsetenv("MOX_ACCEL");
            } else {
                setenv("MOX_ACCEL", "0", 1);
            }
            spec_.test.dos_free = m.dos_free;
            set_archive({});
            launch::RunResult r = run();
            unsetenv("MOX_ACCEL");
            ASSERT_EQ(r.status, 0);
            const Bytes arc = archive_bytes();
            Entry e = entry_at(arc, 0);
            EXPECT_EQ(e.method, 0x50);
            EXPECT_EQ(e.end, arc.size());
            EXPECT_EQ(e.body, body);
        }
    }
}

TEST_F(AddWorkerTest, BracketedFilesNeedArkFiles) {
    const Bytes a = text_bytes(40), b = text_bytes(50, 3);
    make_file("A.TXT", a);
    make_file("B.ARK", b);
    // C0h is the selected bit 80h together with 40h, the bit for a bracketed name. Being selected
    // is not enough for such a file: option 10h must be set as well.
    spec_.dir_list = {sel_item("A.TXT", 0x80), sel_item("B.ARK", 0xC0)};
    struct Case {
        uint16_t options;
        bool b_added;
    };
    for (Case c : {Case{0x100, false}, Case{0x110, true}}) {
        SCOPED_TRACE(c.options);
        // The first round moves A.TXT away, so it is made anew for each. B.ARK is made only once,
        // which works because the round that must leave it alone comes first.
        make_file("A.TXT", a);
        spec_.options = c.options;
        set_archive({});
        launch::RunResult r = run();
        ASSERT_EQ(r.status, 0);
        Bytes expected = stored_entry("A.TXT", a);
        if (c.b_added) expected = cat({expected, stored_entry("B.ARK", b)});
        EXPECT_EQ(archive_bytes(), expected);
        EXPECT_FALSE(file_exists("A.TXT"));           // moved
        EXPECT_EQ(file_exists("B.ARK"), !c.b_added);  // deleted only when added
        EXPECT_EQ(r.ch(3, 37), 0x10);                 // the selection mark stands in for "("
        EXPECT_EQ(r.attr(3, 37), 0x70);               // the highlight visits it either way
    }
}

// Three files meet three fates under the move option 100h: A.TXT is added and deleted, B.TXT is
// not selected, and C.TXT is selected but skipped at the question. The last two must still be on
// disk.
TEST_F(AddWorkerTest, MoveDeletesOnlyWhatWasAdded) {
    make_file("A.TXT", text_bytes(40));
    make_file("B.TXT", text_bytes(40));
    make_file("C.TXT", text_bytes(40));
    spec_.options = 0x100;
    spec_.dir_list = {sel_item("A.TXT", 0x80), sel_item("B.TXT", 0x00), sel_item("C.TXT", 0x80)};
    spec_.archive_list = {sel_item("C.TXT", 0x00)};
    spec_.offsets = {1};
    set_archive(cat({{0x00}, stored_entry("C.TXT", {9, 9})}));
    spec_.ask = [](const uint8_t*) -> int16_t { return 1; };  // skip C.TXT
    launch::RunResult r = run();
    ASSERT_EQ(r.status, 0);
    EXPECT_FALSE(file_exists("A.TXT"));
    EXPECT_TRUE(file_exists("B.TXT"));
    EXPECT_TRUE(file_exists("C.TXT"));
    EXPECT_EQ(r.ask_calls, 1);
    // The flag began at 00h, so the flip sets bit 80h. In ConflictTest it begins at 80h and the
    // same answer clears it: the bit is toggled, not set to a fixed value.
    EXPECT_EQ(r.archive_flags[0], 0x80);  // flipped by the skip
}

// An archive holding A.TXT at 0 and B.TXT behind it; both files exist anew.
class ConflictTest : public AddWorkerTest {
   protected:
    void SetUp() override {
        // The base goes first: it makes the directory and opens the archive that set_archive and
        // make_file below work on.
        AddWorkerTest::SetUp();
        old_a_ = stored_entry("A.TXT", {1, 2, 3});
        old_b_ = stored_entry("B.TXT", {4, 5});
        set_archive(cat({old_a_, old_b_}));
        new_a_ = text_bytes(60);
        new_b_ = text_bytes(70, 5);
        make_file("A.TXT", new_a_);
        make_file("B.TXT", new_b_);
        spec_.dir_list = {sel_item("A.TXT", 0x80), sel_item("B.TXT", 0x80)};
        spec_.archive_list = {sel_item("A.TXT", 0x80), sel_item("B.TXT", 0x00)};
        // An offset points at the method byte, one behind the marker. A.TXT starts at 0 and gives
        // 1; it is 33 + 3 = 36 bytes long, so B.TXT starts at 36 and gives 37.
        spec_.offsets = {1, int32_t(old_a_.size() + 1)};
    }
    // The image of a retired entry: its method byte becomes 7Fh and all else stays, so the archive
    // keeps its length and the offsets behind it still hold. The entry is taken by value, so the
    // caller's copy is untouched.
    Bytes removed(Bytes entry) {
        entry[1] = 0x7F;
        return entry;
    }
    Bytes old_a_, old_b_, new_a_, new_b_;
};

TEST_F(ConflictTest, EveryAnswerOfTheLauncher) {
    struct Case {
        int16_t answer;
        int status;
        bool added;      // the new entries are appended
        bool marked;     // the old ones are retired
        uint8_t flag_a;  // archive_list flags after the run
        // Both files clash with an old entry, so an answer good for one file is asked for twice; 2
        // settles both at once and -1 ends the run at the first.
        int asks;
    };
    const Case cases[] = {
        {0, 0, true, true, 0x80, 2},       // replace
        {1, 0, false, false, 0x00, 2},     // skip: bit 80h flipped
        {2, 0, true, true, 0x80, 1},       // replace all: asked once
        {-1, 255, false, false, 0x80, 1},  // abort before anything is written
        {5, 0, true, false, 0x80, 2},      // another value: added, old one kept
        {-2, 0, false, false, 0x80, 2},    // -2: skipped, nothing flipped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // A case may have retired entries or moved the files away, so archive and files are
        // rebuilt each time.
        set_archive(cat({old_a_, old_b_}));
        spec_.options = 0x100;
        make_file("A.TXT", new_a_);
        make_file("B.TXT", new_b_);
        int16_t answer = c.answer;
        spec_.ask = [answer](const uint8_t*) { return answer; };
        launch::RunResult r = run();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.ask_calls, c.asks);
        EXPECT_EQ(r.speaker_count, c.asks);  // a beep before each question
        // Old entries are changed in place and new ones go behind them. For the answer 0 that
        // makes 36 + 35 + 93 + 103 = 267 bytes, the first two entries with method 7Fh.
        Bytes expected = c.marked ? cat({removed(old_a_), removed(old_b_)}) : cat({old_a_, old_b_});
        if (c.added) {
            expected =
                cat({expected, stored_entry("A.TXT", new_a_), stored_entry("B.TXT", new_b_)});
        }
        EXPECT_EQ(archive_bytes(), expected);
        // Set by retiring alone: the answer 5 appends both files and still leaves it 0.
        EXPECT_EQ(r.changed, c.marked ? 1 : 0);
        EXPECT_EQ(r.archive_flags[0], c.flag_a);
        EXPECT_EQ(file_exists("A.TXT"), !c.added);  // moved only when added
    }
}

TEST_F(ConflictTest, EncryptedEntriesAreNeverReplaced) {
    // Flag 10h marks the archived B.TXT as encrypted. It comes second on purpose: the answer 2 for
    // A.TXT has already granted replace all when the walk reaches it, and it must be passed over
    // even so.
    spec_.archive_list = {sel_item("A.TXT", 0x80), sel_item("B.TXT", 0x10)};
    spec_.ask = [](const uint8_t*) -> int16_t { return 2; };
    std::vector<std::string> row24;
    // The notice is gone again when the run ends, so row 24 is sampled while the worker runs. A
    // row is 80 cells of two bytes, character then colour, hence 24 * 160 and the step of 2.
    spec_.on_tick = [&row24](uint8_t* image) {
        std::string text(reinterpret_cast<const char*>(image + VIDEO_COLOUR + 24 * 160), 160);
        std::string chars;
        for (size_t i = 0; i < text.size(); i += 2) chars += text[i];
        // Only a change of the row is kept, so a notice that stands for many ticks is recorded
        // once.
        if (row24.empty() || row24.back() != chars) row24.push_back(chars);
    };
    launch::RunResult r = run();
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.ask_calls, 1);
    EXPECT_EQ(archive_bytes(), cat({removed(old_a_), old_b_, stored_entry("A.TXT", new_a_)}));
    EXPECT_EQ(r.speaker_count, 2);  // the question and the notice
    bool notice = false;
    for (const std::string& row : row24) {
        notice |=
            trimmed(row) == "Encrypted file being skipped becuase encryption is not selected.";
    }
    EXPECT_TRUE(notice);
    // After the notice both status rows are blank in the normal colour.
    EXPECT_EQ(trimmed(r.row_text(23)), "");
    EXPECT_EQ(trimmed(r.row_text(24)), "");
    EXPECT_EQ(r.attr(24, 0), 0x07);
}

TEST_F(ConflictTest, NoArchiveEntriesNoQuestions) {
    spec_.archive_list.clear();
    spec_.offsets.clear();
    // This answer would abort with status 255, so a question asked by mistake would show in the
    // status as well as in the count. Without a list the old entries are not noticed, and the new
    // ones of the same name simply follow them.
    spec_.ask = [](const uint8_t*) -> int16_t { return -1; };
    launch::RunResult r = run();
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.ask_calls, 0);
    EXPECT_EQ(archive_bytes(),
              cat({old_a_, old_b_, stored_entry("A.TXT", new_a_), stored_entry("B.TXT", new_b_)}));
}

TEST_F(AddWorkerTest, RefuseAddSkipsEverythingAndTrimsOnlyWhenEncrypting) {
    make_file("A.TXT", text_bytes(40));
    make_file("B.TXT", text_bytes(40));
    spec_.dir_list = {sel_item("A.TXT", 0x80), sel_item("B.TXT", 0x80)};
    spec_.refuse_add = 1;
    struct Case {
        uint16_t options;
        // Length left of the ten starting bytes: with option 20h the last two are cut off, two in
        // all although two files are refused; without it nothing is.
        size_t length;
        const char* notice;
    };
    const Case cases[] = {
        {0x120, 8, "This file is being skipped due to an incorrect password."},
        {0x100, 10, "Encrypted file being skipped becuase encryption is not selected."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const Bytes start = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        set_archive(start);
        spec_.options = c.options;
        int seen = 0;
        std::string notice = c.notice;
        spec_.on_tick = [&seen, notice](uint8_t* image) {
            std::string chars;
            for (int i = 0; i < 80; ++i) chars += char(image[VIDEO_COLOUR + 24 * 160 + 2 * i]);
            // Counts the ticks that find the notice on the screen. How many there are depends on
            // timing, so the test asks only for more than none.
            seen += trimmed(chars) == notice;
        };
        launch::RunResult r = run();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(archive_bytes(), Bytes(start.begin(), start.begin() + long(c.length)));
        // One beep for each refused file.
        EXPECT_EQ(r.speaker_count, 2);
        EXPECT_GT(seen, 0);
        EXPECT_TRUE(file_exists("A.TXT"));  // nothing added, nothing moved
        EXPECT_TRUE(file_exists("B.TXT"));
    }
}

TEST_F(AddWorkerTest, EscStopsTheWalkBetweenEntries) {
    make_file("A.TXT", text_bytes(40));
    spec_.dir_list = {sel_item("A.TXT", 0x80)};
    spec_.options = 0x100;
    // Esc as the BIOS delivers it, scan code 01h and character 1Bh. It waits in the buffer before
    // the worker starts, and the poll comes before the entry, so not even the first file is added.
    // Stopping this way still ends with status 0.
    spec_.keys = {0x011B};
    set_archive({7});
    launch::RunResult r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(archive_bytes(), Bytes{7});
    EXPECT_TRUE(file_exists("A.TXT"));
    EXPECT_EQ(r.row_text(3).substr(24, 5), "A.TXT");  // the panel was drawn
    EXPECT_EQ(r.attr(3, 30), 0x1F);                   // no highlight yet
    // Other keys are read and passed over.
    spec_.keys = {0x1E61, 0x3B00};
    // archive_bytes() above left the shared handle at the end of the archive, so this run appends
    // behind the 07h without another set_archive.
    r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(archive_bytes(), cat({{7}, stored_entry("A.TXT", text_bytes(40))}));
}

TEST_F(AddWorkerTest, EmptyDirectoryListWritesNothing) {
    // Plants a character where the first name would stand; finding a blank there afterwards shows
    // that the panel was cleared and not just left empty.
    spec_.tamper = [](uint8_t* image) { image[VIDEO_COLOUR + 3 * 160 + 24 * 2] = 'X'; };
    spec_.keys = {0x1E61, 0x1E62};
    launch::RunResult r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(archive_bytes().empty());
    // The BIOS keyboard buffer starts at 1Eh and a key takes two bytes, so a head of 20h means
    // that one of the two waiting keys was read.
    EXPECT_EQ(r.image[BDA_KBD_HEAD], 0x20);  // the terminator slot's poll took one key
    EXPECT_EQ(r.ch(3, 24), ' ');             // the panel was cleared
    EXPECT_EQ(r.attr(3, 24), 0x1F);
}

TEST_F(AddWorkerTest, PageTurnsAtTheFiftySeventhName) {
    std::vector<launch::SelItem> items;
    Bytes expected;
    for (int i = 0; i < 60; ++i) {
        char name[13];
        std::snprintf(name, sizeof name, "F%02d.TXT", i);
        Bytes data = {uint8_t(i)};
        make_file(name, data);
        items.push_back(sel_item(name, 0x80));
        expected = cat({expected, stored_entry(name, data)});
    }
    spec_.dir_list = items;
    launch::RunResult r = run();
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(archive_bytes(), expected);
    // A page holds 56 names, F00 to F55, four to a row. The second page therefore begins with F56
    // in the first slot, and F59 ends the same row.
    EXPECT_EQ(r.row_text(3).substr(24, 7), "F56.TXT");
    EXPECT_EQ(r.row_text(3).substr(66, 7), "F59.TXT");
    // Columns 23 to 78 of the next row must be blank: nothing of the first page may show through.
    EXPECT_EQ(trimmed(r.row_text(4).substr(23, 56)), "");
    for (int col = 65; col <= 78; ++col) EXPECT_EQ(r.attr(3, col), 0x70);
    EXPECT_EQ(r.attr(3, 23), 0x1F);
}

TEST_F(AddWorkerTest, NamesTheHostRefusesFailBeforeTheMarker) {
    make_file("A.TXT", text_bytes(40));
    for (const char* bad : {"../A.TXT", "A/B", "C:A.TXT", "..", ""}) {
        SCOPED_TRACE(bad);
        // A good file goes first, so the archive must hold exactly its entry: the bad name adds
        // not one byte, and what was written before it stays.
        spec_.dir_list = {sel_item("A.TXT", 0x80), sel_item(bad, 0x80)};
        set_archive({});
        launch::RunResult r = run();
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(archive_bytes(), stored_entry("A.TXT", text_bytes(40)));
    }
    // A name of 13 characters without its NUL.
    spec_.dir_list = {sel_item("A.TXT", 0x80)};
    // Fills the whole name field, so no NUL ends the name inside it.
    std::memset(spec_.dir_list[0].name, 'N', 13);
    set_archive({});
    EXPECT_EQ(run().status, 255);
    EXPECT_TRUE(archive_bytes().empty());
}

TEST_F(AddWorkerTest, TwoGigabyteLimits) {
    // A file of 2 GiB (sparse) fails before its marker.
    {
        int fd = ::open((dir_ + "/HUGE.BIN").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(1) << 31), 0);
        ::close(fd);
    }
    spec_.dir_list = {sel_item("HUGE.BIN", 0x80)};
    set_archive({});
    EXPECT_EQ(run().status, 255);
    EXPECT_TRUE(archive_bytes().empty());
    std::filesystem::remove(dir_ + "/HUGE.BIN");
    // An entry that would end past 2 GiB - 1 is not begun: its end, where
    // the next entry or the end mark begins, is a position too.
    make_file("A.TXT", text_bytes(10));
    spec_.dir_list = {sel_item("A.TXT", 0x80)};
    for (off_t start : {(off_t(1) << 31) - 44, (off_t(1) << 31) - 43}) {
        SCOPED_TRACE(start);
        ASSERT_EQ(::ftruncate(archive_, start), 0);
        ASSERT_EQ(::lseek(archive_, start, SEEK_SET), start);
        launch::RunResult r = run();
        bool fits = start + 33 + 10 <= (off_t(1) << 31) - 1;
        EXPECT_EQ(r.status, fits ? 0 : 255);
        EXPECT_EQ(::lseek(archive_, 0, SEEK_END), fits ? start + 43 : start);
    }
    ASSERT_EQ(::ftruncate(archive_, 0), 0);
}

TEST_F(AddWorkerTest, ASqueezedEntryNeedsRoomOnlyForWhatItTakes) {
    // Entries end by 2 GiB - 1. A file that goes to the
    // encoder may start where its stored entry would not fit; its body is
    // held inside the limit as it is written: a body that would pass it
    // gives the stored entry when that fits, else the entry fails, cut back
    // to an end mark, without the disk-full message. Sparse archives.
    const off_t limit = off_t(1) << 31;  // the first position past the limit
    const Bytes text = text_bytes(20000), noise = noise_bytes(20000);
    // The squeezed entry of the text, with the worker's 63 KB buffers.
    const off_t squeezed = off_t(ENTRY_OVERHEAD + ref::encode(text, 64512).size());
    ASSERT_LT(squeezed, 10000);
    struct Case {
        const char* what;
        const Bytes* data;
        off_t start;  // where the entry's marker goes
        int status;
        uint8_t method;  // of the entry written, METHOD_END for none
    };
    const Case cases[] = {
        {"text whose stored entry would end one byte past 2 GiB - 1", &text, limit - 33 - 20000, 0,
         METHOD_SQUEEZED},
        {"text whose squeezed entry ends at 2 GiB - 1", &text, limit - 1 - squeezed, 0,
         METHOD_SQUEEZED},
        {"text whose squeezed entry would end one byte later", &text, limit - squeezed, 255,
         METHOD_END},
        {"noise whose stored entry ends at 2 GiB - 1", &noise, limit - 1 - 33 - 20000, 0,
         METHOD_STORED},
        {"noise whose stored entry would end one byte later", &noise, limit - 33 - 20000, 255,
         METHOD_END},
    };
    spec_.options = OPT_SQUEEZE;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make_file("A.TXT", *c.data);
        spec_.dir_list = {sel_item("A.TXT", 0x80)};
        ASSERT_EQ(::ftruncate(archive_, c.start), 0);
        ASSERT_EQ(::lseek(archive_, c.start, SEEK_SET), c.start);
        launch::RunResult r = run();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(trimmed(r.row_text(24)).find("Fatal"), std::string::npos);
        const off_t end = ::lseek(archive_, 0, SEEK_END);
        uint8_t head[ENTRY_OVERHEAD] = {};
        ASSERT_EQ(::pread(archive_, head, 2, c.start), 2);
        EXPECT_EQ(head[0], ENTRY_MARKER);
        EXPECT_EQ(head[1], c.method);
        if (c.method == METHOD_END) {
            EXPECT_EQ(end, c.start + 2);
            continue;
        }
        ASSERT_EQ(::pread(archive_, head, ENTRY_OVERHEAD, c.start), ssize_t(ENTRY_OVERHEAD));
        const uint32_t packed = le32(head + 2 + HDR_PACKED_SIZE);
        EXPECT_EQ(end, c.start + off_t(ENTRY_OVERHEAD) + off_t(packed));
        EXPECT_LE(end, limit);
        Bytes body(packed);
        ASSERT_EQ(::pread(archive_, body.data(), packed, c.start + ENTRY_OVERHEAD),
                  ssize_t(packed));
        EXPECT_EQ(c.method == METHOD_SQUEEZED ? unsqueeze_body(body) : body, *c.data);
    }
    // With no room for a header and one body byte the entry is not begun.
    make_file("A.TXT", text);
    ASSERT_EQ(::ftruncate(archive_, limit - 34), 0);
    ASSERT_EQ(::lseek(archive_, limit - 34, SEEK_SET), limit - 34);
    EXPECT_EQ(run().status, 255);
    EXPECT_EQ(::lseek(archive_, 0, SEEK_END), limit - 34);
    ASSERT_EQ(::ftruncate(archive_, 0), 0);
}

TEST_F(AddWorkerTest, DiskFullWhileStoringCutsTheEntryBack) {
    const Bytes a = text_bytes(100), b = text_bytes(5000);
    make_file("A.TXT", a);
    make_file("B.TXT", b);
    make_file("C.TXT", a);
    spec_.dir_list = {sel_item("A.TXT", 0x80), sel_item("B.TXT", 0x80), sel_item("C.TXT", 0x80)};
    spec_.options = 0x100;
    const Bytes first = stored_entry("A.TXT", a);
    spec_.test.fsize_limit = first.size() + 33 + 1000;
    set_archive({});
    launch::RunResult r = run();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(archive_bytes(), cat({first, {0xD5, 0x00}}));
    EXPECT_EQ(trimmed(r.row_text(24)),
              "Fatal Write Error, specified disk is full, press any key to continue.");
    EXPECT_EQ(r.attr(24, 0), 0x70);
    EXPECT_EQ(r.speaker_count, 0);  // no beep and no key awaited here
    EXPECT_FALSE(file_exists("A.TXT"));
    EXPECT_TRUE(file_exists("B.TXT"));
    EXPECT_TRUE(file_exists("C.TXT"));
}

TEST_F(AddWorkerTest, DiskFullWhileSqueezingWaitsForAKey) {
    struct Case {
        const char* what;
        Bytes data;
        uint64_t room;  // bytes of the body that fit
    };
    const Case cases[] = {
        {"final flush", text_bytes(20000), 100},
        {"full output buffer", noise_bytes(200000), 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes a = text_bytes(100);
        make_file("A.TXT", a);
        make_file("B.TXT", c.data);
        spec_.dir_list = {sel_item("A.TXT", 0x80), sel_item("B.TXT", 0x80)};
        spec_.options = 0x80;
        const Bytes first = stored_entry("A.TXT", a);
        spec_.test.fsize_limit = first.size() + 33 + c.room;
        // One key for each poll of the walk, then the one that ends the wait.
        spec_.keys = {0x1E61, 0x1E61, 0x1E61};
        set_archive({});
        launch::RunResult r = run();
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(archive_bytes(), cat({first, {0xD5, 0x00}}));
        EXPECT_EQ(trimmed(r.row_text(24)),
                  "Fatal Write Error, specified disk is full, press any key to continue.");
        EXPECT_EQ(r.attr(24, 0), 0x70);
        EXPECT_EQ(r.speaker_count, 1);
        EXPECT_EQ(r.image[BDA_KBD_HEAD], r.image[BDA_KBD_TAIL]);  // every key was taken
    }
}

}  // namespace
}  // namespace mox::test

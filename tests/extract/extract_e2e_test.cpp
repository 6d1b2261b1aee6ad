// The extract worker end to end: archives built byte by byte, run through the
// launcher library against the real mox2, with the files, their times, the
// archive bytes, the block, the beeps and the screen checked afterwards.
#include <deque>
#include <fstream>

#include "extract_fixture.h"

namespace mox::test {
namespace {

// The worked examples of the squeezed stream.
const Bytes BODY_A = {0x20, 0x80};
// The codes are 9 bits each, high bit first: 65, 66, 256, 258. After A and B, 256 stands for AB,
// and reading it defines 257 as BA. The last code, 258, is itself the next free one at that point,
// so it means the previous string plus its own first letter, ABA. A, B, AB and ABA make the seven
// bytes.
const Bytes BODY_ABABABA = {0x20, 0x90, 0xA0, 0x10, 0x20};
// Three 9-bit codes, 97, 98 and 99, take 27 of the 32 bits. The five zero bits left over are too
// few for a further code.
const Bytes BODY_ABC = {0x30, 0x98, 0x8C, 0x60};
// "abc" followed by the 9-bit code 511, above the next free code (258).
const Bytes BODY_ABC_THEN_BAD = {0x30, 0x98, 0x8C, 0x7F, 0xF0};
// The codes 256 and 256: the first writes its low byte 00; the second, equal
// to the next free code, defines 256 as (256, 00) and is expanded through it,
// a chain in a circle.
const Bytes BODY_256_256 = {0x80, 0x40, 0x00};

TEST_F(ExtractWorkerTest, StoredAndSqueezedEntriesGetTheirBytesDateAndTime) {
    ArchiveBuild a;
    Bytes data = text_bytes(3000, 5);
    // DOS times count in steps of two seconds, so the seconds used here are even; an odd value
    // could not come back unchanged.
    a.stored("DATA.TXT", data, SELECTED, dos_date(2003, 4, 5), dos_time(6, 7, 8));
    // A DOS date holds the year as 0 to 127 counted from 1980, so this entry and the next stand at
    // the two ends of the range.
    a.squeezed("A.TXT", BODY_A, 1, SELECTED, dos_date(1980, 1, 1), dos_time(0, 0, 0));
    a.squeezed("ABA.TXT", BODY_ABABABA, 7, SELECTED, dos_date(2107, 12, 31), dos_time(23, 59, 58));
    // No date or time is passed, so this entry carries the default ones, checked below against
    // ENTRY_DATE and ENTRY_TIME.
    a.squeezed("ABC.TXT", BODY_ABC, 3);
    a.stored("EMPTY", {}, SELECTED, dos_date(2010, 10, 10), dos_time(10, 10, 10));
    use(a);
    // Taken before the run, so that the later comparison shows the worker left the archive as it
    // was when MOVE is not set.
    Bytes before = archive_bytes();

    launch::RunResult r = run();
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_EQ(read_file("DATA.TXT"), data);
    EXPECT_EQ(read_file("A.TXT"), str_bytes("A"));
    EXPECT_EQ(read_file("ABA.TXT"), str_bytes("ABABABA"));
    EXPECT_EQ(read_file("ABC.TXT"), str_bytes("abc"));
    EXPECT_TRUE(file_exists("EMPTY"));
    EXPECT_EQ(read_file("EMPTY").size(), 0u);
    EXPECT_EQ(mtime("DATA.TXT"), host_time(dos_date(2003, 4, 5), dos_time(6, 7, 8)));
    EXPECT_EQ(mtime("A.TXT"), host_time(dos_date(1980, 1, 1), 0));
    EXPECT_EQ(mtime("ABA.TXT"), host_time(dos_date(2107, 12, 31), dos_time(23, 59, 58)));
    EXPECT_EQ(mtime("ABC.TXT"), host_time(ENTRY_DATE, ENTRY_TIME));
    EXPECT_EQ(mtime("EMPTY"), host_time(dos_date(2010, 10, 10), dos_time(10, 10, 10)));
    // Read and write for the owner at least: the files are not read-only.
    struct stat st;
    ASSERT_EQ(::stat((dir_ + "/A.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0600, 0600u);

    EXPECT_EQ(archive_bytes(), before);
    EXPECT_EQ(r.changed, 0);
    EXPECT_EQ(r.speaker_count, 0);
    EXPECT_EQ(r.ask_calls, 0);
    // The panel: the names with the selection triangle, the highlight cleared
    // from the last slot; the status line of the last file.
    EXPECT_EQ(trimmed(r.row_text(3)), panel_row({"DATA.TXT", "A.TXT", "ABA.TXT", "ABC.TXT"}));
    // A panel row has four slots, 14 columns apart, with names at columns 24, 38, 52 and 66. The
    // fifth entry therefore opens row 4.
    EXPECT_EQ(trimmed(r.row_text(4)), panel_row({"EMPTY"}));
    EXPECT_TRUE(slot_has(r, 4, 24, LIST));
    EXPECT_TRUE(slot_has(r, 3, 66, LIST));
    EXPECT_EQ(trimmed(r.row_text(23)), "Unsqueezing :  " + dos_dir() + "\\EMPTY");
    EXPECT_EQ(trimmed(r.row_text(24)), "       from :  C:\\ARC\\TEST.MOX");
    // The list colour covers the start of the status line but not the whole row: column 79 keeps
    // the normal colour.
    EXPECT_EQ(r.attr(23, 0), LIST);
    EXPECT_EQ(r.attr(23, 79), NORMAL);
}

TEST_F(ExtractWorkerTest, OnlySelectedEntriesAreWritten) {
    ArchiveBuild a;
    a.stored("ONE", str_bytes("1"));
    a.stored("TWO", str_bytes("2"), 0);
    // A further bit beside SELECTED must not keep the entry from being extracted; the worker has
    // to test the bit, not compare the whole flag byte.
    a.stored("THREE", str_bytes("3"), 0x40 | SELECTED);
    use(a);
    launch::RunResult r = run();
    ASSERT_EQ(r.status, 0);
    // The whole directory is compared, so a file written for TWO fails the test just as a missing
    // one would.
    EXPECT_EQ(dir_names(), (std::vector<std::string>{"ONE", "THREE"}));
}

TEST_F(ExtractWorkerTest, StoredBodyOfSeventyThousandBytes) {
    // Two chunks of the 63 KB output buffer: 64,512 and 5,488 bytes.
    ArchiveBuild a;
    Bytes data = noise_bytes(70000);
    a.stored("BIG.BIN", data);
    // An entry behind the large one shows that the walk finds its place again after a body that
    // took more than one chunk.
    a.stored("NEXT", str_bytes("after"));
    use(a);
    launch::RunResult r = run();
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(read_file("BIG.BIN"), data);
    EXPECT_EQ(read_file("NEXT"), str_bytes("after"));
    EXPECT_EQ(mtime("BIG.BIN"), host_time(ENTRY_DATE, ENTRY_TIME));
}

TEST_F(ExtractWorkerTest, ArchiveCountZeroClearsTheTerminatorAndWritesNothing) {
    // The terminator is given a name and the selected flag. If the worker took it for an entry, it
    // would try to extract GHOST.
    spec_.test.archive_terminator = launch::sel_item("GHOST", SELECTED);
    spec_.archive_list.clear();
    spec_.offsets.clear();
    launch::RunResult r = run();
    EXPECT_EQ(r.status, 0);
    // archive_flags holds one byte for each entry and one more for the terminator, so an empty
    // list still yields one.
    ASSERT_EQ(r.archive_flags.size(), 1u);
    EXPECT_EQ(r.archive_flags[0], 0);
    EXPECT_EQ(r.archive_terminator_name0, 0);
    EXPECT_TRUE(dir_names().empty());
    // Rows 3 to 16 are the 14 rows of the panel, 56 slots in all; with no entries they are blank
    // but still painted in the list colour.
    for (int row = 3; row <= 16; ++row) {
        EXPECT_EQ(trimmed(r.row_text(row)), "");
        EXPECT_EQ(r.attr(row, 23), LIST);
    }
}

TEST_F(ExtractWorkerTest, ArchiveCountThreeClearsEntryThree) {
    ArchiveBuild a;
    for (const char* n : {"A", "B", "C", "D", "E"}) a.stored(n, str_bytes(n));
    use(a);
    // The count in the block, not the length of the list, decides where the list ends. With 3, the
    // item at index 3, D, is treated as the terminator although it is a real, selected entry.
    spec_.test.archive_count = 3;
    launch::RunResult r = run();
    ASSERT_EQ(r.status, 0);
    // The far pointer to the list lies at byte 16 of the block, as the low and high bytes of the
    // offset followed by those of the segment.
    const uint8_t* p = r.image.data() + r.block_linear + 16;
    // Real-mode addressing: segment times 16 plus offset gives the linear position in the image.
    uint32_t list = (p[2] | (p[3] << 8)) * 16u + (p[0] | (p[1] << 8));
    // Items are 14 bytes long, the flag byte first and the name behind it, so item 3 begins 42
    // bytes into the list.
    EXPECT_EQ(r.image[list + 3 * 14], 0);
    EXPECT_EQ(r.image[list + 3 * 14 + 1], 0);
    EXPECT_EQ(r.image[list + 3 * 14 + 2], 0);  // the rest of the name is left
    // E lies behind the cleared item. It stays selected and is still not extracted, because the
    // walk stops at the count.
    EXPECT_EQ(r.archive_flags[4], SELECTED);
    EXPECT_EQ(dir_names(), (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(ExtractWorkerTest, EncryptedEntryBetweenTwoPlainOnesWithMove) {
    // The encrypted entry is skipped with and without the encryption option; only the wording of
    // the notice depends on it, which the next test checks.
    for (uint16_t encrypt : {uint16_t(0), uint16_t(0x20)}) {
        SCOPED_TRACE(encrypt);
        ArchiveBuild a;
        a.stored("FIRST", str_bytes("first"));
        a.stored("SECRET", str_bytes("secret"), SELECTED | ENCRYPTED);
        a.squeezed("THIRD", BODY_ABC, 3);
        use(a);
        Bytes before = archive_bytes();
        spec_.options = MOVE | encrypt;
        launch::RunResult r = run();
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(dir_names(), (std::vector<std::string>{"FIRST", "THIRD"}));
        Bytes after = archive_bytes();
        Bytes expect = before;
        // Removal overwrites a single byte, the one at the entry's offset, with 0x7F. The bodies
        // stay in place, and the byte of SECRET is not touched because it was never extracted.
        expect[a.offsets[0]] = 0x7F;
        expect[a.offsets[2]] = 0x7F;
        EXPECT_EQ(after, expect);
        EXPECT_EQ(r.changed, 1);
        EXPECT_EQ(r.speaker_count, 1);  // the notice's beep
        // The skipped entry keeps both its flags; the 0 at the end is the cleared terminator.
        EXPECT_EQ(r.archive_flags,
                  (std::vector<uint8_t>{SELECTED, SELECTED | ENCRYPTED, SELECTED, 0}));
        EXPECT_EQ(trimmed(r.row_text(23)), "Unsqueezing :  " + dos_dir() + "\\THIRD");
        // Files left over from this round would raise the overwrite question in the next one, and
        // with no callback set that ends the run with 255.
        std::filesystem::remove(dir_ + "/FIRST");
        std::filesystem::remove(dir_ + "/THIRD");
    }
}

TEST_F(ExtractWorkerTest, EncryptedNoticeIsShownForOneSecond) {
    // The notice is on screen while the worker waits; afterwards rows 23-24
    // are blanks in the normal colour (the only entry is the encrypted one).
    for (uint16_t encrypt : {uint16_t(0), uint16_t(0x20)}) {
        ArchiveBuild a;
        a.stored("SECRET", str_bytes("secret"), SELECTED | ENCRYPTED);
        use(a);
        spec_.options = encrypt;
        std::string seen;
        // The notice is gone by the time run() returns, so it has to be caught from the image
        // while the worker is still running.
        spec_.on_tick = [&](uint8_t* image) {
            std::string text;
            // A text row is 80 cells of two bytes, character then colour, so row 24 starts at 24 *
            // 160 and the characters sit at the even positions.
            for (int c = 0; c < 80; ++c) text += char(image[VIDEO_COLOUR + 24 * 160 + c * 2]);
            // Blank rows are ignored; otherwise the clearing of the line after the notice would
            // wipe out the text that was caught.
            if (trimmed(text) != "") seen = trimmed(text);
        };
        launch::RunResult r = run();
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(seen, encrypt ? "This file is being skipped due to an incorrect password."
                                : "Encrypted file being skipped because encryption is not "
                                  "selected.");
        EXPECT_EQ(trimmed(r.row_text(24)), "");
        EXPECT_EQ(r.attr(24, 0), NORMAL);
        EXPECT_TRUE(dir_names().empty());
    }
}

// One row of the overwrite table. An answer of 0 replaces, 1 skips, 2 replaces this and all later
// files, and -1 aborts. Other values replace as 0 does, but with two extra beeps. Each question
// sounds one beep itself, so the answers 7 and 0 give 2 questions and 4 beeps.
struct AnswerCase {
    const char* label;
    std::vector<int16_t> answers;  // in order of the questions
    int status;
    bool x_written;  // X.TXT overwritten
    bool y_written;
    int asks;
    int beeps;
    // Skipping clears the flag byte, which is how a skipped entry can be told from an extracted
    // one afterwards; an abort leaves it set.
    uint8_t x_flags;  // X's flag byte after the run
};

TEST_F(ExtractWorkerTest, AnswersOfTheOverwriteQuestion) {
    const AnswerCase cases[] = {
        {"replace", {0, 0}, 0, true, true, 2, 2, SELECTED},
        {"skip", {1, 0}, 0, false, true, 2, 2, 0},
        {"replace all", {2}, 0, true, true, 1, 1, SELECTED},
        {"abort", {-1}, 255, false, false, 1, 1, SELECTED},
        {"other 7", {7, 0}, 0, true, true, 2, 4, SELECTED},
        {"other -2", {-2, 1}, 0, true, false, 2, 4, SELECTED},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.label);
        ArchiveBuild a;
        a.stored("X.TXT", str_bytes("new x"));
        a.stored("Y.TXT", str_bytes("new y"));
        a.stored("Z.TXT", str_bytes("new z"));  // no file of that name: never asked
        use(a);
        Bytes before = archive_bytes();
        // X.TXT and Y.TXT get their old contents again and Z.TXT is deleted, so that each case
        // starts from the same directory whatever the one before it wrote.
        make_file("X.TXT", str_bytes("old x"));
        make_file("Y.TXT", str_bytes("old y"));
        std::filesystem::remove(dir_ + "/Z.TXT");
        spec_.options = MOVE;
        std::deque<int16_t> answers(c.answers.begin(), c.answers.end());
        std::vector<std::pair<bool, bool>> highlight_at_ask;
        // Called while the worker waits for its answer, which makes it the one moment to see which
        // slot is highlighted. Columns 23 and 37 are the left edges of slots 0 and 1, and the + 1
        // selects the colour byte of the cell.
        spec_.ask = [&](const uint8_t* image) -> int16_t {
            // The entry in question is the highlighted one: slot 0, then 1.
            highlight_at_ask.push_back({image[VIDEO_COLOUR + 3 * 160 + 23 * 2 + 1] == HIGHLIGHT,
                                        image[VIDEO_COLOUR + 3 * 160 + 37 * 2 + 1] == HIGHLIGHT});
            // A question beyond the listed answers is answered with abort, so one question too
            // many shows up as a wrong status and a wrong count.
            if (answers.empty()) return -1;
            int16_t v = answers.front();
            answers.pop_front();
            return v;
        };
        launch::RunResult r = run();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(read_file("X.TXT"), str_bytes(c.x_written ? "new x" : "old x"));
        EXPECT_EQ(read_file("Y.TXT"), str_bytes(c.y_written ? "new y" : "old y"));
        // Z.TXT comes last, so it exists exactly when the walk got to its end.
        EXPECT_EQ(file_exists("Z.TXT"), c.status == 0);
        EXPECT_EQ(r.ask_calls, c.asks);
        EXPECT_EQ(r.speaker_count, c.beeps);
        EXPECT_EQ(r.archive_flags[0], c.x_flags);
        ASSERT_FALSE(highlight_at_ask.empty());
        EXPECT_EQ(highlight_at_ask[0], std::make_pair(true, false));
        // The cases "replace all" and "abort" ask only once and have no second sample.
        if (highlight_at_ask.size() > 1) {
            EXPECT_EQ(highlight_at_ask[1], std::make_pair(false, true));
        }
        // With OPT_MOVE after a full walk: every extracted entry is removed,
        // a skipped one stays.
        Bytes expect = before;
        if (c.status == 0) {
            for (size_t i = 0; i < 3; ++i) {
                // X counts as skipped by its cleared flag, Y by not having been written. After an
                // abort this loop is not entered, since nothing may be marked.
                bool skipped = (i == 0 && c.x_flags == 0) || (i == 1 && !c.y_written);
                if (!skipped) expect[a.offsets[i]] = 0x7F;
            }
        }
        EXPECT_EQ(archive_bytes(), expect);
        EXPECT_EQ(r.changed, c.status == 0 ? 1 : 0);
        if (c.x_written && c.status == 0) {
            EXPECT_EQ(mtime("X.TXT"), host_time(ENTRY_DATE, ENTRY_TIME));
        }
    }
}

TEST_F(ExtractWorkerTest, NoCallbackMeansAbort) {
    // Without a channel nobody can be asked: nothing is written over.
    ArchiveBuild a;
    a.stored("X.TXT", str_bytes("new x"));
    use(a);
    make_file("X.TXT", str_bytes("old x"));
    launch::RunResult r = run();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(read_file("X.TXT"), str_bytes("old x"));
    // The beep comes with the question itself, even when there is nobody to answer it.
    EXPECT_EQ(r.speaker_count, 1);
}

TEST_F(ExtractWorkerTest, EscBetweenEntriesWithMoveKeepsTheArchive) {
    ArchiveBuild a;
    a.stored("ONE", str_bytes("1"));
    a.stored("TWO", str_bytes("2"));
    a.stored("THREE", str_bytes("3"));
    use(a);
    Bytes before = archive_bytes();
    spec_.options = MOVE;
    // The worker polls the keyboard once before each entry, so the second key, Esc, is met before
    // TWO.
    spec_.keys = {KEY_A, KEY_ESC};  // 'a' is read and ignored before ONE
    launch::RunResult r = run();
    // Esc ends the run early but is not a failure. Removal is nevertheless left out, even for ONE,
    // which was already extracted.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dir_names(), (std::vector<std::string>{"ONE"}));
    EXPECT_EQ(archive_bytes(), before);
    EXPECT_EQ(r.changed, 0);
    // No highlight_clear after an Esc: the slot of ONE keeps the highlight.
    EXPECT_TRUE(slot_has(r, 3, 24, HIGHLIGHT));
    EXPECT_EQ(keys_left(r), 0);
}

TEST_F(ExtractWorkerTest, EscBeforeTheFirstEntry) {
    ArchiveBuild a;
    a.stored("ONE", str_bytes("1"));
    use(a);
    spec_.options = MOVE;
    spec_.keys = {KEY_ESC};
    launch::RunResult r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(dir_names().empty());
    EXPECT_EQ(r.changed, 0);
}

struct MethodCase {
    uint8_t method;
    bool status_shown;  // the entry was asked about and shown before it failed
};

// Each bad method stands between two good entries: GOOD must be written, BAD must stop the walk,
// and AFTER must not be reached. 0x03 and 0x51 lie just above 0x02 and 0x50, and 0x7F is the byte
// that removal writes.
TEST_F(ExtractWorkerTest, MethodsOtherThanStoredAndSqueezedFail) {
    for (MethodCase c : {MethodCase{0x7F, true}, MethodCase{0x00, false}, MethodCase{0x03, true},
                         MethodCase{0xFF, true}, MethodCase{0x51, true}}) {
        SCOPED_TRACE(int(c.method));
        ArchiveBuild a;
        a.stored("GOOD", str_bytes("good"));
        Bytes body = str_bytes("body");
        a.add_raw("BAD", c.method, header_bytes("BAD", 4, 4), body);
        a.stored("AFTER", str_bytes("after"));
        use(a);
        Bytes before = archive_bytes();
        spec_.options = MOVE;
        launch::RunResult r = run();
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(dir_names(), (std::vector<std::string>{"GOOD"}));
        // GOOD was extracted, yet it is not marked as removed: the marks are written only after
        // the whole walk has succeeded.
        EXPECT_EQ(archive_bytes(), before);
        EXPECT_EQ(r.changed, 0);
        EXPECT_TRUE(slot_has(r, 3, 38, LIST));  // highlight cleared on failure
        // When method 0x00 fails, no status has been drawn for BAD, so the line of the previous
        // entry is still on screen.
        std::string shown = c.status_shown ? "BAD" : "GOOD";
        EXPECT_EQ(trimmed(r.row_text(23)), "Unsqueezing :  " + dos_dir() + "\\" + shown);
        std::filesystem::remove(dir_ + "/GOOD");
    }
}

TEST_F(ExtractWorkerTest, NamesThatLeaveTheWorkingDirectoryFailBeforeAnything) {
    // The list covers the two dot names, both kinds of slash, a drive letter, an absolute path, a
    // name of 13 characters and an empty one.
    const std::string names[] = {
        "..", ".", "A/B", "..\\EVIL", "C:X", "/etc", std::string("ABCDEFGHIJKLM"), std::string()};
    // With the directory A present, the name A/B could really be created if the worker let it
    // through, so the check does not pass merely because the path is missing.
    std::filesystem::create_directories(dir_ + "/A");
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ArchiveBuild a;
        // The list in the block says LISTED while the header in the archive carries the bad name.
        // The header name is the one that must be refused, and before the question, the status
        // line or any file.
        a.add_raw("LISTED", 0x02, header_bytes(name, 4, 4), str_bytes("evil"));
        use(a);
        // A file of the listed name exists: no question is asked either.
        make_file("LISTED", str_bytes("keep"));
        // The callback would agree to replace, so a question asked by mistake would be counted and
        // LISTED would lose its contents.
        spec_.ask = [](const uint8_t*) -> int16_t { return 0; };
        launch::RunResult r = run();
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(dir_names(), (std::vector<std::string>{"A", "LISTED"}));
        EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/A"));
        EXPECT_EQ(read_file("LISTED"), str_bytes("keep"));
        EXPECT_EQ(r.ask_calls, 0);
        EXPECT_EQ(r.speaker_count, 0);
        EXPECT_EQ(trimmed(r.row_text(23)), "");
    }
    // The name ..\EVIL would have landed in the parent directory if the backslash had been taken
    // as a separator.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir_).parent_path() / "EVIL"));
}

TEST_F(ExtractWorkerTest, TruncatedHeaderFailsAndCreatesNothing) {
    for (size_t keep : {size_t(0), size_t(1), size_t(2), size_t(20), size_t(32)}) {
        SCOPED_TRACE(keep);
        ArchiveBuild a;
        a.stored("FIRST", str_bytes("first"));
        // The size before CUT is added is where its marker byte will go, so keep counts the bytes
        // of that entry which survive: 0 leaves nothing, 1 the marker, 2 the marker and the
        // method.
        size_t cut_at = a.bytes.size();
        a.stored("CUT", str_bytes("x"));
        a.bytes.resize(cut_at + keep);  // marker, method and part of the header
        use(a);
        launch::RunResult r = run();
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(dir_names(), (std::vector<std::string>{"FIRST"}));
        std::filesystem::remove(dir_ + "/FIRST");
    }
}

TEST_F(ExtractWorkerTest, OffsetPastTheEndFails) {
    ArchiveBuild a;
    a.stored("ONE", str_bytes("1"));
    use(a);
    // Seeking past the end of a file succeeds, so the failure has to be noticed by the read that
    // returns nothing. The next test covers the seek that fails itself.
    spec_.offsets = {100000};
    launch::RunResult r = run();
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(dir_names().empty());
}

TEST_F(ExtractWorkerTest, NegativeOffsetFails) {
    // The handle stands at the method byte of a sound entry: a failed seek
    // must not read from wherever the handle happens to be.
    ArchiveBuild a;
    a.stored("ONE", str_bytes("1"));
    use(a);
    ASSERT_EQ(::lseek(archive_, 1, SEEK_SET), 1);
    for (int32_t offset : {-1, -2, INT32_MIN}) {
        SCOPED_TRACE(offset);
        spec_.offsets = {offset};
        launch::RunResult r = run();
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(dir_names().empty());
    }
}

TEST_F(ExtractWorkerTest, TruncatedStoredBodyKeepsWhatWasThere) {
    // 400 of 1,000 and 70,000 of 100,000 bytes: the file holds exactly the
    // bytes the archive had, the entry fails, the disk is not called full.
    struct Case {
        size_t size, present;
    };
    // 400 ends inside the first buffer and 70,000 inside the second. 64,512 is exactly one full
    // buffer, so the shortage appears only when the next read returns no bytes.
    for (Case c : {Case{1000, 400}, Case{100000, 70000}, Case{100000, 64512}}) {
        SCOPED_TRACE(c.present);
        ArchiveBuild a;
        Bytes data = noise_bytes(c.size, 3);
        a.stored("PART.BIN", data);
        // Cuts the missing tail off the archive while the header still states the full size: for
        // 1,000 and 400, the last 600 bytes go.
        a.bytes.resize(a.bytes.size() - (c.size - c.present));
        use(a);
        // The first key is taken by the poll before the entry. The second must still be there
        // afterwards, which shows that no key wait took place.
        spec_.keys = {KEY_A, KEY_B};
        launch::RunResult r = run();
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(read_file("PART.BIN"), Bytes(data.begin(), data.begin() + c.present));
        EXPECT_EQ(r.row_text(24).find("Fatal"), std::string::npos);
        EXPECT_EQ(r.speaker_count, 0);
        EXPECT_EQ(keys_left(r), 1);
        std::filesystem::remove(dir_ + "/PART.BIN");
    }
}

TEST_F(ExtractWorkerTest, TruncatedSqueezedBodyEndsTheData) {
    // "abc" with its last byte gone: the body ends after the second code.
    ArchiveBuild a;
    a.squeezed("ABC.TXT", BODY_ABC, 3);
    // Three bytes are 24 bits: two whole codes and six bits that do not make a third. Unlike a
    // short stored body, this counts as the normal end of the data, so the status is 0 although
    // only two of the three bytes come out.
    a.bytes.pop_back();
    use(a);
    launch::RunResult r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file("ABC.TXT"), str_bytes("ab"));
}

TEST_F(ExtractWorkerTest, CorruptSqueezedBodyKeepsDecodedBytesAndFails) {
    struct Case {
        const char* what;
        Bytes body;
        Bytes kept;  // what the file holds afterwards
    };
    const Case cases[] = {
        {"a code above the next free code", BODY_ABC_THEN_BAD, str_bytes("abc")},
        {"a code that defines itself in a circle", BODY_256_256, Bytes{0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(dir_ + "/BAD.TXT");
        ArchiveBuild a;
        a.squeezed("BAD.TXT", c.body, 4, SELECTED, dos_date(2001, 2, 3), dos_time(4, 5, 6));
        a.stored("AFTER", str_bytes("after"));
        use(a);
        spec_.options = MOVE;
        Bytes before = archive_bytes();
        launch::RunResult r = run();
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(read_file("BAD.TXT"), c.kept);
        // A file whose body turned out corrupt still gets the date and time of its entry.
        EXPECT_EQ(mtime("BAD.TXT"), host_time(dos_date(2001, 2, 3), dos_time(4, 5, 6)));
        EXPECT_FALSE(file_exists("AFTER"));
        EXPECT_EQ(archive_bytes(), before);
        EXPECT_EQ(r.changed, 0);
        EXPECT_TRUE(slot_has(r, 3, 24, LIST));
    }
}

TEST_F(ExtractWorkerTest, StoredDiskFullShowsTheMessageWithoutWaiting) {
    ArchiveBuild a;
    a.stored("SMALL", str_bytes("small"));
    Bytes data = noise_bytes(5000);
    a.stored("BIG.BIN", data);
    a.stored("AFTER", str_bytes("after"));
    use(a);
    spec_.options = MOVE;
    // The limit holds for each file: the 5 bytes of SMALL fit, while BIG.BIN stops after exactly
    // 1,000 of its 5,000.
    spec_.test.fsize_limit = 1000;
    spec_.keys = {KEY_A, KEY_A, KEY_B};  // one for each poll of the walk, one left
    Bytes before = archive_bytes();
    launch::RunResult r = run();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(read_file("SMALL"), str_bytes("small"));
    EXPECT_EQ(read_file("BIG.BIN"), Bytes(data.begin(), data.begin() + 1000));
    EXPECT_FALSE(file_exists("AFTER"));
    EXPECT_EQ(trimmed(r.row_text(24)), DISK_FULL_TEXT);
    EXPECT_EQ(r.attr(24, 0), HIGHLIGHT);
    EXPECT_EQ(r.attr(24, 68), HIGHLIGHT);
    EXPECT_EQ(r.speaker_count, 0);  // no beep
    EXPECT_EQ(keys_left(r), 1);     // no key wait
    // SMALL was extracted in full but stays unmarked, because the run failed before the removal
    // step.
    EXPECT_EQ(archive_bytes(), before);
    EXPECT_EQ(r.changed, 0);
    EXPECT_TRUE(slot_has(r, 3, 38, LIST));
}

// Differs from the stored case above: here a full disk sounds a beep, waits for a key and leaves
// the highlight where it was.
TEST_F(ExtractWorkerTest, SqueezedDiskFullInFlushWaitsForAKey) {
    ArchiveBuild a;
    a.squeezed("ABC.TXT", BODY_ABC, 3);
    use(a);
    // One byte less than the three that are decoded, so the write takes "ab" and has no room for
    // the "c".
    spec_.test.fsize_limit = 2;
    spec_.keys = {KEY_A, KEY_B};  // the first for the walk's poll, the second ends the wait
    launch::RunResult r = run();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(read_file("ABC.TXT"), str_bytes("ab"));
    EXPECT_EQ(trimmed(r.row_text(24)), DISK_FULL_TEXT);
    EXPECT_EQ(r.attr(24, 0), HIGHLIGHT);
    EXPECT_EQ(r.speaker_count, 1);
    EXPECT_EQ(keys_left(r), 0);
    // The message is drawn over the status line without clearing it.
    EXPECT_EQ(trimmed(r.row_text(23)), "Unsqueezing :  " + dos_dir() + "\\ABC.TXT");
    // The highlight stays: the stop ends the process from inside the sink.
    EXPECT_TRUE(slot_has(r, 3, 24, HIGHLIGHT));
}

TEST_F(ExtractWorkerTest, SqueezedDiskFullWaitsUntilAKeyComes) {
    // No key is waiting: the worker holds the message until one is stored.
    ArchiveBuild a;
    a.squeezed("ABC.TXT", BODY_ABC, 3);
    use(a);
    spec_.test.fsize_limit = 1;
    bool stored = false;
    // Plays the part of the keyboard: once the message is on screen, it puts one Enter key into
    // the BIOS key buffer. No key was queued before the run, so the wait can end only through this
    // one.
    spec_.on_tick = [&](uint8_t* image) {
        std::string text;
        for (int c = 0; c < 5; ++c) text += char(image[VIDEO_COLOUR + 24 * 160 + c * 2]);
        if (!stored && text == "Fatal") {
            // The BIOS keeps the tail as an offset from linear address 0x400, hence the 0x400 +
            // tail below for the character and 0x401 + tail for the scan code.
            uint16_t tail =
                static_cast<uint16_t>(image[BDA_KBD_TAIL] | (image[BDA_KBD_TAIL + 1] << 8));
            image[0x400 + tail] = 0x0D;
            image[0x401 + tail] = 0x1C;
            // The key buffer is a ring from 0x1E up to but not including 0x3E: a tail of 0x3C
            // would become 0x3E and goes back to 0x1E instead.
            uint16_t next = tail + 2 == 0x3E ? 0x1E : tail + 2;
            // The tail is moved last and with release order, so a worker that sees the new tail
            // also sees the two key bytes written before it.
            __atomic_store_n(reinterpret_cast<uint16_t*>(image + BDA_KBD_TAIL), next,
                             __ATOMIC_RELEASE);
            stored = true;
        }
    };
    launch::RunResult r = run();
    EXPECT_TRUE(stored);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(read_file("ABC.TXT"), str_bytes("a"));
}

TEST_F(ExtractWorkerTest, RemovalMarkThatCannotBeWrittenFailsTheRun) {
    ArchiveBuild a;
    a.stored("ONE", str_bytes("1"));
    a.stored("TWO", str_bytes("2"));
    use(a);
    Bytes before = archive_bytes();
    // A second, read-only descriptor for the same archive: the entries can be read and extracted,
    // but the removal mark cannot be written.
    int ro = ::open(archive_path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ro, 0);
    spec_.archive_fd = ro;
    spec_.options = MOVE;
    launch::RunResult r = run();
    ::close(ro);
    EXPECT_EQ(r.status, 255);
    // The failure comes after the walk, so both files are complete and stay.
    EXPECT_EQ(dir_names(), (std::vector<std::string>{"ONE", "TWO"}));
    EXPECT_EQ(archive_bytes(), before);
    EXPECT_EQ(r.changed, 0);
}

TEST_F(ExtractWorkerTest, OutputThatCannotBeCreatedFailsWithoutMessage) {
    for (uint8_t method : {uint8_t(0x02), uint8_t(0x50)}) {
        SCOPED_TRACE(int(method));
        ArchiveBuild a;
        a.add_raw("SUB", method, header_bytes("SUB", 2, 1), BODY_A);
        use(a);
        // A directory under the entry's name makes the existence check succeed and the creation
        // fail. The call does nothing if SUB is already there, as in the second round.
        std::filesystem::create_directories(dir_ + "/SUB");
        spec_.ask = [](const uint8_t*) -> int16_t { return 0; };
        launch::RunResult r = run();
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.ask_calls, 1);  // a directory of that name exists
        EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/SUB"));
        EXPECT_EQ(r.row_text(24).find("Fatal"), std::string::npos);
    }
}

TEST_F(ExtractWorkerTest, SymbolicLinkOfTheNameIsNeverWrittenThrough) {
    const std::string outside = dir_ + "-outside";
    { std::ofstream(outside) << "keep"; }
    std::filesystem::create_symlink(outside, dir_ + "/LINK.TXT");
    ArchiveBuild a;
    a.stored("LINK.TXT", str_bytes("new bytes"));
    use(a);
    spec_.ask = [](const uint8_t*) -> int16_t { return 0; };  // replace
    launch::RunResult r = run();
    // Even with the answer "replace", the entry fails: neither the target's contents nor the link
    // itself may change.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.ask_calls, 1);  // the link exists
    std::ifstream in(outside);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "keep");
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ + "/LINK.TXT"));
    // The target lies beside dir_, not inside it, so the test deletes it itself.
    std::filesystem::remove(outside);
}

TEST_F(ExtractWorkerTest, PanelTurnsPagesPastFiftySixEntries) {
    ArchiveBuild a;
    // 14 rows of four slots hold 56 names. Entries 0 to 55 fill the first page, and the last four
    // make up a single row on the second.
    for (int i = 0; i < 60; ++i) {
        std::string n = "F" + std::to_string(i);
        a.stored(n, str_bytes(n));
    }
    use(a);
    launch::RunResult r = run();
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(dir_names().size(), 60u);
    // The page that begins with entry 56.
    EXPECT_EQ(trimmed(r.row_text(3)), panel_row({"F56", "F57", "F58", "F59"}));
    EXPECT_EQ(trimmed(r.row_text(4)), "");
    EXPECT_TRUE(slot_has(r, 3, 66, LIST));
}

TEST_F(ExtractWorkerTest, RefusedLaunchLeavesTheBlockAlone) {
    // The accepted form is MOXRUN and the block's far address as a decimal number. These are no
    // arguments at all, a missing number, one argument too many, lower case and a wrong last
    // letter.
    const std::vector<std::vector<std::string>> argsets = {{},
                                                           {"MOXRUN"},
                                                           {"MOXRUN", "305397776", "x"},
                                                           {"moxrun", "305397776"},
                                                           {"MOXRUX", "305397776"}};
    ArchiveBuild a;
    a.stored("ONE", str_bytes("1"));
    use(a);
    spec_.test.archive_terminator = launch::sel_item("T", SELECTED);
    for (const auto& args : argsets) {
        spec_.test.args = args;
        launch::RunResult r = run();
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(trimmed(r.row_text(1)), "Please run MOX.EXE not MOX2.EXE");
        EXPECT_EQ(r.attr(1, 0), 0x07);
        // With one entry in the list, index 1 is the terminator. Its flag and name survive, so the
        // refusal comes before the step that clears them.
        EXPECT_EQ(r.archive_flags[1], SELECTED);
        EXPECT_EQ(r.archive_terminator_name0, 'T');
        EXPECT_TRUE(dir_names().empty());
    }
}

TEST_F(ExtractWorkerTest, BadBlocksEndBeforeAnythingIsWritten) {
    ArchiveBuild a;
    a.stored("ONE", str_bytes("1"));
    use(a);
    // The number 305397776 used in the test above is 0x12340010, segment 0x1234 and offset 0x10:
    // 0x12340 + 0x10 = 0x12350.
    const uint32_t block = 0x12350;  // linear address of the default block
    struct Case {
        const char* label;
        uint32_t field;  // block offset of the far pointer or count to spoil
        uint32_t value;
        uint32_t width;
    };
    // 0xFFFF in the 16-bit count reads as -1. The far pointer 0xFFFFFFF0 is segment 0xFFFF and
    // offset 0xFFF0, linear 0x10FFE0, which is above the first megabyte.
    const Case cases[] = {
        {"negative count", 10, 0xFFFF, 2},
        {"list past the image", 16, 0xFFFFFFF0u, 4},
        {"offsets past the image", 20, 0xFFFFFFF0u, 4},
        {"name past the image", 24, 0xFFFFFFFFu, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Spoils one field in the image and leaves the rest of the block sound. The value is
        // written low byte first, and width keeps a two-byte count from running into the field
        // behind it.
        spec_.tamper = [c, block](uint8_t* image) {
            for (uint32_t k = 0; k < c.width; ++k)
                image[block + c.field + k] = static_cast<uint8_t>(c.value >> (8 * k));
        };
        launch::RunResult r = run();
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(dir_names().empty());
        EXPECT_EQ(r.archive_flags[0], SELECTED);
    }
    // The block's contents must be sound again, so that the last run fails through its address
    // alone.
    spec_.tamper = nullptr;
    spec_.test.block_far = 0xFFFFFFF0u;  // the block itself lies past the image
    launch::RunResult r = run();
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(dir_names().empty());
}

TEST_F(ExtractWorkerTest, TooLittleMemoryEndsWithoutTouchingTheArchive) {
    ArchiveBuild a;
    a.stored("ONE", str_bytes("1"));
    use(a);
    spec_.test.dos_free = 48 * 1024;  // 12 blocks: no buffers for the extract worker
    spec_.test.archive_terminator = launch::sel_item("T", SELECTED);
    launch::RunResult r = run();
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(dir_names().empty());
    EXPECT_EQ(r.archive_terminator_name0, 0);  // written before the set-up
    spec_.test.dos_free = 52 * 1024;           // 13 blocks: 3 KB buffers
    // 10,000 bytes do not fit one 3 KB buffer: three full ones take 9,216 and a fourth the
    // remaining 784, so the smallest set-up that works is also seen to copy in several chunks.
    Bytes data = noise_bytes(10000);
    ArchiveBuild b;
    b.stored("TEN.BIN", data);
    use(b);
    r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file("TEN.BIN"), data);
}

}  // namespace
}  // namespace mox::test

// Archives and folders end to end: compare against the files an archive came
// from, through a name map as well.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>

#include "cli_fixture.h"
#include "launcher/archive/tree_index.h"
#include "launcher/cli/status.h"
#include "launcher/names/dos_names.h"

namespace mox::launch {
namespace {

// The suites of other files use the fixture as Cli; a suite holds one fixture class.
class Folders : public Cli {};

// Changes a file's bytes and keeps its modification time.
void rewrite_keeping_date(const fs::path& p, const std::string& data) {
    // The time is read before spit, because writing the file moves its modification time. Putting
    // it back leaves the content as the one difference, so a case built with this helper can't
    // pass merely because the date changed too.
    const auto when = fs::last_write_time(p);
    spit(p, data);
    fs::last_write_time(p, when);
}

// Each case is a file that is added, then altered on disk by its own change function. compare runs
// once before the changes and once after, so the lines of the second run can come only from what
// the cases did.
TEST_F(Folders, CompareFindsAChangedByteADateAndAMissingFile) {
    struct Case {
        const char* name;
        std::string content;
        // What is done to the file after the add; empty: nothing.
        std::function<void(const fs::path&, const std::string&)> change;
        // Matched from the start of a line but not to its end, so a case may stop early: DATE.TXT
        // ends at the opening bracket because the dates behind it depend on when the test runs.
        std::string line;  // compare's line for the entry
    };
    const std::string text = prose(6000, 3);
    std::string byte_changed = text;
    // The exclusive or flips one bit, so the byte differs whatever prose put there. The index
    // counts from 0 and compare's report from 1, so index 4321 is reported as byte 4322.
    byte_changed[4321] ^= 0x20;
    const Case cases[] = {
        {"SAME.TXT", text, nullptr, "SAME.TXT      same"},
        {"STORED.TXT", "short and stored", nullptr, "STORED.TXT    same"},
        {"BYTE.TXT", text,
         [&](const fs::path& p, const std::string&) { rewrite_keeping_date(p, byte_changed); },
         "BYTE.TXT      differs at byte 4322"},
        {"FIRST.TXT", "abc",
         [](const fs::path& p, const std::string&) { rewrite_keeping_date(p, "xbc"); },
         "FIRST.TXT     differs at byte 1"},
        {"LONGER.TXT", text,
         [](const fs::path& p, const std::string& c) { rewrite_keeping_date(p, c + "!"); },
         "LONGER.TXT    differs at byte 6001 (6000 bytes in the archive, 6001 on disk)"},
        {"SHORTER.TXT", text,
         [](const fs::path& p, const std::string& c) {
             // The shorter file is a true prefix of the archived one, so no byte within it
             // differs. The first difference is the end of the file: 5000 bytes match and byte
             // 5001 is named.
             rewrite_keeping_date(p, c.substr(0, 5000));
         },
         "SHORTER.TXT   differs at byte 5001 (6000 bytes in the archive, 5000 on disk)"},
        {"DATE.TXT", "dated",
         [](const fs::path& p, const std::string&) {
             // Bytes and size stay as they were, so the date is all that compare can object to. 49
             // hours is far beyond the two-second step of an archived date, and no rounding can
             // hide it.
             fs::last_write_time(p, fs::last_write_time(p) + std::chrono::hours(49));
         },
         "DATE.TXT      date differs ("},
        {"GONE.TXT", "gone", [](const fs::path& p, const std::string&) { fs::remove(p); },
         "GONE.TXT      missing on disk"},
        {"DIR.TXT", "now a folder",
         [](const fs::path& p, const std::string&) {
             // The file has to go first, since a folder can't be created under a name that a
             // regular file holds. compare then finds the name on disk but nothing it could read
             // as content, and counts it as differing, not as missing.
             fs::remove(p);
             fs::create_directory(p);
         },
         "DIR.TXT       not a regular file on disk"},
    };
    for (const Case& c : cases) spit(work_ / c.name, c.content);
    ASSERT_EQ(mox("add T.ARK").status, 0);

    // The run before any change shows that the names, dates and bytes just added agree with the
    // disk. Without it a difference found later might have been there from the start.
    Outcome o = mox("compare T.ARK");
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("9 entries compared: 9 same, 0 differ, 0 missing on disk\n"),
              std::string::npos)
        << o.out;

    for (const Case& c : cases) {
        // A nullptr in the table makes an empty std::function, and calling one throws
        // std::bad_function_call. The test skips it, which leaves SAME.TXT and STORED.TXT
        // untouched.
        if (c.change) c.change(work_ / c.name, c.content);
    }
    // Written after the add, so the archive has no entry for it. A plain compare goes by the
    // entries and stays silent about this file; the --all run below reports it.
    spit(work_ / "NEW.TXT", "not archived");
    o = mox("compare T.ARK");
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_EQ(o.err, "");
    for (const Case& c : cases) {
        // The newline put before both strings ties the match to the start of a line, and the one
        // added to the output lets the very first line match as well.
        EXPECT_NE(("\n" + o.out).find("\n" + c.line), std::string::npos) << c.name << "\n" << o.out;
    }
    EXPECT_EQ(o.out.find("NEW.TXT"), std::string::npos) << "listed only with --all";
    // Of the nine, SAME and STORED are the same and GONE is missing. BYTE, FIRST, LONGER, SHORTER,
    // DATE and DIR make the six that differ, so a date alone or a folder in the file's place
    // counts as a difference.
    EXPECT_NE(o.out.find("9 entries compared: 2 same, 6 differ, 1 missing on disk\n"),
              std::string::npos)
        << o.out;

    o = mox("compare --all T.ARK .");
    EXPECT_EQ(o.status, EXIT_PARTIAL);
    EXPECT_NE(o.out.find("\nNEW.TXT       not in the archive\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("T.ARK"), std::string::npos) << "the archive itself is no stray file";
    EXPECT_NE(o.out.find(", 1 file not in the archive\n"), std::string::npos) << o.out;
}

TEST_F(Folders, CompareSeesContentThatTestCannot) {
    // A changed byte in a stored body leaves a sound archive: test passes and
    // says what it cannot see, compare finds the byte.
    spit(work_ / "A.TXT", "the stored body");
    ASSERT_EQ(mox("add T.ARK").status, 0);
    std::string a = slurp(work_ / "T.ARK");
    // The first entry starts at offset 0 and its body follows ENTRY_OVERHEAD bytes later, so this
    // is index 4 of the body: the "s" of "stored". compare counts from 1 and names byte 5. The
    // length stays the same, so the entry's sizes still fit.
    a[ENTRY_OVERHEAD + 4] = 'X';
    spit(work_ / "T.ARK", a);
    Outcome t = mox("test T.ARK");
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_NE(t.out.find("holds no checksum"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("mox compare T.ARK DIR"), std::string::npos) << t.out;
    Outcome c = mox("compare T.ARK");
    EXPECT_EQ(c.status, EXIT_PARTIAL);
    EXPECT_NE(c.out.find("A.TXT         differs at byte 5\n"), std::string::npos) << c.out;
}

// Three kinds of failure: a body that doesn't decode, an archive cut short, and an archive or
// folder that isn't there. In the first two compare still reports the entries it can read, but the
// status is EXIT_FAILED and not the EXIT_PARTIAL of a mere difference.
TEST_F(Folders, CompareFailsOnAnEntryItCannotDecodeOrADamagedArchive) {
    spit(work_ / "BIG.TXT", prose(30000, 5));
    spit(work_ / "S.TXT", "short");
    ASSERT_EQ(mox("add T.ARK").status, 0);
    const std::string a = slurp(work_ / "T.ARK");
    ArchiveScan s = scan_archive_bytes(bytes_of(work_ / "T.ARK"));
    // The damage below has to hit a squeezed body. In a stored one the same bytes would decode as
    // they stand and show up as a difference, not as an entry that cannot be read.
    ASSERT_EQ(s.entries[0].method, METHOD_SQUEEZED);
    std::string bad = a;
    // Overwrites 40 bytes, 100 to 139 of the body, and leaves the entry's header and length alone.
    // The scan can therefore still step over BIG.TXT and reach S.TXT, which the check on S.TXT
    // below relies on.
    for (int64_t i = s.entries[0].body_pos() + 100; i < s.entries[0].body_pos() + 140; ++i)
        bad[static_cast<size_t>(i)] = static_cast<char>(0xFF);
    spit(work_ / "BAD.ARK", bad);
    Outcome o = mox("compare BAD.ARK");
    EXPECT_EQ(o.status, EXIT_FAILED);
    EXPECT_NE(o.out.find("BIG.TXT       cannot be read from the archive: corrupt squeezed stream"),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("S.TXT         same"), std::string::npos) << o.out;

    // The cut is made from the undamaged bytes in a, so the missing tail is the one fault of this
    // archive. BIG.TXT comes first, its body lies well before the cut, and it is still compared;
    // the torn tail itself goes to stderr.
    spit(work_ / "CUT.ARK", a.substr(0, a.size() - 4));
    o = mox("compare CUT.ARK");
    EXPECT_EQ(o.status, EXIT_FAILED);
    EXPECT_NE(o.out.find("BIG.TXT       same"), std::string::npos) << o.out;
    EXPECT_NE(o.err.find("mox: compare: CUT.ARK: torn tail at offset"), std::string::npos) << o.err;

    o = mox("compare NONE.ARK");
    EXPECT_EQ(o.status, EXIT_FAILED);
    o = mox("compare T.ARK NOWHERE");
    EXPECT_EQ(o.status, EXIT_FAILED);
    EXPECT_EQ(o.err, "mox: compare: NOWHERE: not a directory\n");
}

TEST_F(Folders, CompareThroughANameMap) {
    spit(work_ / "A.TXT", "alpha");
    spit(work_ / "B.TXT", "beta");
    ASSERT_EQ(mox("add T.ARK").status, 0);
    fs::create_directories(work_ / "tree" / "sub dir");
    // The copy takes the path that the map gives for A.TXT: a folder and a file name with blanks,
    // neither of them a DOS name. Without the map compare would look for tree/A.TXT, which doesn't
    // exist.
    fs::copy_file(work_ / "A.TXT", work_ / "tree" / "sub dir" / "a file.txt",
                  fs::copy_options::copy_symlinks);
    // copy_file copies the bytes but gives the new file a time of its own. compare checks dates
    // too, so the original's time is carried over, here and for B.TXT below.
    fs::last_write_time(work_ / "tree" / "sub dir" / "a file.txt",
                        fs::last_write_time(work_ / "A.TXT"));
    fs::copy_file(work_ / "B.TXT", work_ / "tree" / "B.TXT");
    fs::last_write_time(work_ / "tree" / "B.TXT", fs::last_write_time(work_ / "B.TXT"));
    spit(work_ / "tree" / "sub dir" / "stray", "x");
    // A map line is the archive name, a tab, and the path below the compared folder. B.TXT has no
    // line and is looked up under its own name. The map lies in root_, outside the tree, so --all
    // doesn't count it as a stray file.
    spit(root_ / "map", "A.TXT\tsub dir/a file.txt\n");

    Outcome o = mox("compare --map ../map T.ARK tree");
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("A.TXT         same  (sub dir/a file.txt)\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("B.TXT         same\n"), std::string::npos) << o.out;
    o = mox("compare --all --map ../map T.ARK tree");
    EXPECT_EQ(o.status, EXIT_PARTIAL);
    // Names are padded to 12 columns with two blanks after them. This path has 13 characters, so
    // it overruns the column and keeps just the two blanks.
    EXPECT_NE(o.out.find("sub dir/stray  not in the archive\n"), std::string::npos) << o.out;

    // A map whose paths would leave the folder is refused whole.
    spit(root_ / "bad", "A.TXT\t../../etc/passwd\nB.TXT\t/etc/passwd\n");
    o = mox("compare --map ../bad T.ARK tree");
    EXPECT_EQ(o.status, EXIT_FAILED);
    EXPECT_EQ(o.out, "");
    // Both bad lines are reported before the refusal, so a user can mend the map in one go. The
    // empty stdout above shows that no entry was compared, not even through B.TXT's line.
    EXPECT_EQ(o.err,
              "mox: compare: ../bad: line 1: the path of A.TXT leaves the folder through ..\n"
              "mox: compare: ../bad: line 2: the path of B.TXT is absolute\n"
              "mox: compare: ../bad: map refused, nothing compared\n");
}

// 32767 is the largest signed 16-bit count, so 32770 entries can't go to the worker in one list.
// With a full first list, N00000 to N32766, the second run is left with the last three, and the
// command has to report both runs as one.
TEST_F(Folders, ExtractGoesPastTheWorkersListOf32767Entries) {
    // One more entry than two lists hold at the end, as an add can write it.
    const int count = 32767 + 3;
    std::string archive;
    // The archive is put together in memory, which spares the test writing and adding 32770 files.
    // Each body is the entry's own number, so a file extracted under the wrong name would show in
    // its content.
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "N%05d.TXT", i);
        const std::string body = std::to_string(i);
        const auto n = static_cast<int32_t>(body.size());
        // A stored body is kept as it is, so the packed and the unpacked size are both n.
        const std::vector<uint8_t> e = encode_entry(entry(name, METHOD_STORED, n, n),
                                                    std::vector<uint8_t>(body.begin(), body.end()));
        archive.append(e.begin(), e.end());
    }
    // The two bytes that close the archive. The length is passed because the second byte is zero:
    // without it the string would end after the first one.
    archive += std::string("\xD5\x00", 2);
    spit(work_ / "BIG.MOX", archive);

    Outcome o = mox("extract -q -C OUT BIG.MOX");
    ASSERT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_NE(o.out.find(std::to_string(count) + " files extracted, 0 skipped"), std::string::npos)
        << o.out;
    // One folder holds the files of both runs, so the count shows that the second run neither
    // dropped a file nor left anything extra. The first and last bodies are then read to check the
    // two ends of the numbering.
    EXPECT_EQ(std::distance(fs::directory_iterator(work_ / "OUT"), fs::directory_iterator{}),
              count);
    EXPECT_EQ(slurp(work_ / "OUT" / "N32769.TXT"), "32769");
    EXPECT_EQ(slurp(work_ / "OUT" / "N00000.TXT"), "0");

    // The last entry alone, by its name.
    o = mox("extract -C ONE BIG.MOX N32769.TXT");
    ASSERT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_EQ(slurp(work_ / "ONE" / "N32769.TXT"), "32769");

    // An abort in the first run ends the command: the second run never starts.
    fs::create_directory(work_ / "TWO");
    spit(work_ / "TWO" / "N00005.TXT", "old");
    o = mox("extract --existing=abort -C TWO BIG.MOX");
    EXPECT_EQ(o.status, EXIT_FAILED) << o.err;
    EXPECT_EQ(slurp(work_ / "TWO" / "N00005.TXT"), "old");
    // The entries before the clash, N00000 to N00004, were already written and stay. With the old
    // N00005.TXT that makes six.
    EXPECT_EQ(std::distance(fs::directory_iterator(work_ / "TWO"), fs::directory_iterator{}), 6);
    // The last entry belongs to the run that never started, and the report still has to list it as
    // not extracted.
    EXPECT_NE(o.out.find("not extracted N32769.TXT"), std::string::npos) << o.out.substr(0, 500);
}

// -v says the worker's status line; through a map the worker works in a
// stage folder, and the line names the file's own path, not the stage's.
TEST_F(Folders, VerboseExtractThroughAMapNamesNoStageFolder) {
    spit(work_ / "A.TXT", "alpha");
    // Long enough to be squeezed, so the worker prints an "Unsqueezing" line for it. That line is
    // where the name of the stage folder could slip through.
    spit(work_ / "B.TXT", prose(5000, 2));
    ASSERT_EQ(mox("add T.ARK").status, EXIT_DONE);
    spit(root_ / "map", "A.TXT\tdocs/a.txt\nB.TXT\tsrc/b.c\n");
    Outcome o = mox("extract -v --map ../map -C OUT T.ARK");
    ASSERT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_EQ(o.out.find(".mox-stage"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Unsqueezing :  src/b.c\n"), std::string::npos) << o.out;
}

// An add of several folders reaches the worker through a folder of links;
// the status lines -v says name each file by its path, not that folder's.
TEST_F(Folders, VerboseAddOfATreeNamesNoLinksFolder) {
    fs::create_directories(work_ / "t" / "docs");
    spit(work_ / "t" / "docs" / "a long name.txt", prose(3000, 1));
    spit(work_ / "t" / "only.txt", prose(3000, 2));
    Outcome o = mox("add -v -r T.ARK t");
    ASSERT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_EQ(o.out.find("mox-add"), std::string::npos) << o.out;
    // A colon and a backslash together would come from a drive path such as the worker uses, so
    // this catches a status line passed on without being turned back into the user's path.
    EXPECT_EQ(o.out.find(":\\"), std::string::npos) << "a DOS path: " << o.out;
    // Both files lie below t, so the check holds whichever of them is squeezed first.
    EXPECT_NE(o.out.find("Squeezing :  t/"), std::string::npos) << o.out;
}

TEST_F(Folders, ExtractThroughAMapPutsFilesUnderTheirPaths) {
    spit(work_ / "A.TXT", "alpha");
    spit(work_ / "B.TXT", prose(5000, 2));
    spit(work_ / "C.TXT", "gamma");
    ASSERT_EQ(mox("add T.ARK").status, EXIT_DONE);
    // The second path holds UTF-8 bytes above 7Fh, given as hex escapes. An escape runs on as long
    // as hex digits follow; here the letter t and the dot end it, so the literal needs no
    // splitting.
    spit(root_ / "map", "A.TXT\tdocs/sub dir/a file.txt\nB.TXT\tsrc/\xc3\xa9t\xc3\xa9.c\n");
    Outcome o = mox("extract --map ../map -C OUT T.ARK");
    ASSERT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_NE(o.out.find("extracted A.TXT as docs/sub dir/a file.txt (stored"), std::string::npos)
        << o.out;
    EXPECT_EQ(slurp(work_ / "OUT" / "docs" / "sub dir" / "a file.txt"), "alpha");
    EXPECT_EQ(slurp(work_ / "OUT" / "src" / "\xc3\xa9t\xc3\xa9.c"), prose(5000, 2));
    EXPECT_EQ(slurp(work_ / "OUT" / "C.TXT"), "gamma");  // not in the map: its own name
    struct stat in, out;
    ASSERT_EQ(::stat((work_ / "A.TXT").c_str(), &in), 0);
    ASSERT_EQ(::stat((work_ / "OUT" / "docs" / "sub dir" / "a file.txt").c_str(), &out), 0);
    // A DOS time counts in steps of two seconds, so an odd second is rounded down: a file time
    // ending in 45 comes back as 44, an even one unchanged.
    EXPECT_EQ(out.st_mtime, in.st_mtime - in.st_mtime % 2) << "the entry's date, to two seconds";
    // Just the top level is listed. A stage folder left in OUT would appear here as a fourth name.
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(work_ / "OUT")) top.push_back(e.path().filename());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"C.TXT", "docs", "src"})) << "no stage stays";
    o = mox("compare --map ../map T.ARK OUT");
    EXPECT_EQ(o.status, EXIT_DONE) << o.out;

    // Files that exist at their paths meet the policy under their paths.
    spit(work_ / "OUT" / "docs" / "sub dir" / "a file.txt", "changed");
    o = mox("extract --map ../map -C OUT T.ARK A.TXT");
    // Without --existing a file that is already there is kept and its entry skipped, which makes
    // the status EXIT_PARTIAL. The content check below confirms that "changed" was not
    // overwritten.
    EXPECT_EQ(o.status, EXIT_PARTIAL);
    EXPECT_NE(o.out.find("skipped A.TXT as docs/sub dir/a file.txt (the file exists)"),
              std::string::npos)
        << o.out;
    EXPECT_EQ(slurp(work_ / "OUT" / "docs" / "sub dir" / "a file.txt"), "changed");
    o = mox("extract --existing=replace --map ../map -C OUT T.ARK A.TXT");
    EXPECT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_EQ(slurp(work_ / "OUT" / "docs" / "sub dir" / "a file.txt"), "alpha");

    // --move marks the entries removed once their files are in place.
    o = mox("extract --move --existing=replace --map ../map -C MOVED T.ARK A.TXT B.TXT");
    EXPECT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_EQ(slurp(work_ / "MOVED" / "docs" / "sub dir" / "a file.txt"), "alpha");
    std::vector<std::string> live;
    // live() leaves out entries marked as removed, so after the move of A.TXT and B.TXT only C.TXT
    // may be left. Their bodies may still take up space in the archive.
    for (const ArchiveEntry& e : scan_archive_bytes(bytes_of(work_ / "T.ARK")).live())
        live.push_back(e.name);
    EXPECT_EQ(live, std::vector<std::string>{"C.TXT"});
}

TEST_F(Folders, ExtractRefusesAMapThatLeadsOutOfTheTarget) {
    spit(work_ / "A.TXT", "alpha");
    spit(work_ / "B.TXT", "beta");
    ASSERT_EQ(mox("add T.ARK").status, EXIT_DONE);
    fs::create_directories(work_ / "OUT");
    fs::create_directory(root_ / "elsewhere");
    // The link lies inside OUT but leads to a folder outside it. A path through it has no ".." and
    // isn't absolute, so reading the map can't tell; the folders on the way have to be looked at
    // on disk.
    fs::create_directory_symlink(root_ / "elsewhere", work_ / "OUT" / "lnk");
    struct Case {
        const char* map;
        int status;
        std::vector<std::string> err;
    };
    // The first three maps are refused whole because of a line's text, so the good line for B.TXT
    // in the second has no effect either. The fourth map is sound as text: there A.TXT alone
    // fails, B.TXT is still extracted, and the status is EXIT_FAILED all the same.
    const Case cases[] = {
        {"A.TXT\t../../escape.txt\n",
         EXIT_FAILED,
         {"mox: extract: ../m: line 1: the path of A.TXT leaves the folder through ..",
          "mox: extract: ../m: map refused, nothing extracted"}},
        {"A.TXT\t/tmp/escape.txt\nB.TXT\tok/b.txt\n",
         EXIT_FAILED,
         {"mox: extract: ../m: line 1: the path of A.TXT is absolute",
          "mox: extract: ../m: map refused, nothing extracted"}},
        {"A.TXT\tx/../../escape.txt\n",
         EXIT_FAILED,
         {"mox: extract: ../m: line 1: the path of A.TXT leaves the folder through ..",
          "mox: extract: ../m: map refused, nothing extracted"}},
        {"A.TXT\tlnk/escape.txt\nB.TXT\tok/b.txt\n",
         EXIT_FAILED,
         {"mox: extract: A.TXT (lnk/escape.txt): not extracted: a folder on its way is a "
          "symbolic link or no folder"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.map);
        spit(root_ / "m", c.map);
        Outcome o = mox("extract --map ../m -C OUT T.ARK");
        EXPECT_EQ(o.status, c.status);
        std::string err;
        for (const std::string& l : c.err) err += l + "\n";
        // The whole of stderr is compared, so a further message, or one in another order, fails
        // the case too.
        EXPECT_EQ(o.err, err);
        EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
        // This is where the first map points: up from OUT to work_, and from there to root_.
        EXPECT_FALSE(fs::exists(root_ / "escape.txt"));
        EXPECT_FALSE(fs::exists("/tmp/escape.txt"));
    }
    EXPECT_EQ(slurp(work_ / "OUT" / "ok" / "b.txt"), "beta");  // the last map's other entry
}

// Two lines to one path, or a path that is the map file: refused with the
// line numbers before anything is written, so that no file's bytes are lost
// and the map is never overwritten.
TEST_F(Folders, ExtractRefusesAMapOfTwoFilesToOnePathOrToItself) {
    spit(work_ / "A.TXT", "alpha");
    spit(work_ / "B.TXT", "beta");
    spit(work_ / "C.TXT", "gamma");
    ASSERT_EQ(mox("add T.ARK").status, EXIT_DONE);
    fs::create_directories(work_ / "OUT");
    struct Case {
        const char* map;
        const char* err;
    };
    // The second map spells one path in two ways: dir//./x.txt is dir/x.txt once the empty and the
    // "." parts are dropped. Paths must therefore be compared in their reduced form, not as text.
    // In the third, m is the map file, which lies in the target folder.
    const Case cases[] = {
        {"A.TXT\tsame.txt\nB.TXT\tother.txt\nC.TXT\tsame.txt\n",
         "mox: extract: OUT/m: line 3: the path of C.TXT is also the path of A.TXT (line 1)\n"},
        {"A.TXT\tdir/x.txt\nB.TXT\tdir//./x.txt\n",
         "mox: extract: OUT/m: line 2: the path of B.TXT is also the path of A.TXT (line 1)\n"},
        {"A.TXT\ta.txt\nB.TXT\tm\n",
         "mox: extract: OUT/m: line 2: the path of B.TXT is the map itself\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.map);
        // Each round writes the map over the last one inside OUT. Since a refusal leaves nothing
        // else behind, the next case starts with the map as the one file there.
        spit(work_ / "OUT" / "m", c.map);
        Outcome o = mox("extract --map OUT/m -C OUT T.ARK");
        EXPECT_EQ(o.status, EXIT_FAILED);
        EXPECT_EQ(o.err,
                  std::string(c.err) + "mox: extract: OUT/m: map refused, nothing extracted\n");
        EXPECT_EQ(slurp(work_ / "OUT" / "m"), c.map);
        size_t files = 0;
        // The walk yields folders as well as files, so even an empty dir made before the refusal
        // would raise the count above 1.
        for ([[maybe_unused]] const auto& f : fs::recursive_directory_iterator(work_ / "OUT"))
            ++files;
        EXPECT_EQ(files, 1u);  // the map alone
    }
    // The same paths with the map elsewhere, each once: taken, the old map
    // file (now only a file of that name) replaced as asked.
    spit(root_ / "m", "A.TXT\ta.txt\nB.TXT\tm\n");
    Outcome o = mox("extract --existing=replace --map ../m -C OUT T.ARK A.TXT B.TXT");
    EXPECT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_EQ(slurp(work_ / "OUT" / "m"), "beta");
}

// A map may not bring files under the names mox keeps for its own files,
// and the cleanup of what stopped extracts left takes only what mox would
// have made: a stage folder of mode 0700 holding the user's regular files,
// a partial file of the user's of one name.
TEST_F(Folders, CleanupRemovesOnlyWhatMoxLeft) {
    spit(work_ / "A.TXT", "alpha");
    ASSERT_EQ(mox("add T.ARK").status, EXIT_DONE);
    fs::create_directories(work_ / "OUT");
    // The reserved form is tried as a folder at the top and as a file name further down, so every
    // part of a path has to be checked, not just its first or its last.
    for (const char* path : {".mox-stage-abcdef/a.txt", "sub/.mox-partial.99999.A.TXT"}) {
        SCOPED_TRACE(path);
        spit(root_ / "m", std::string("A.TXT\t") + path + "\n");
        Outcome o = mox("extract --map ../m -C OUT T.ARK");
        EXPECT_EQ(o.status, EXIT_FAILED);
        EXPECT_NE(o.err.find("line 1: the path of A.TXT holds .mox-"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("a name mox keeps for its own files"), std::string::npos) << o.err;
    }
    // The user's own folder and files of those forms.
    fs::create_directories(work_ / "OUT" / ".mox-stage-keepme");
    ::chmod((work_ / "OUT" / ".mox-stage-keepme").c_str(), 0755);
    // The name has the form of a stage folder, but the mode is 0755 where mox makes its own with
    // 0700. That difference is what keeps this folder and its file.
    spit(work_ / "OUT" / ".mox-stage-keepme" / "mine.txt", "mine");
    // The counterpart of the folder above: name, mode 0700 and content are as a stopped extract
    // would leave them, so the next extract is expected to remove it.
    fs::create_directories(work_ / "OUT" / ".mox-stage-stale0");
    ::chmod((work_ / "OUT" / ".mox-stage-stale0").c_str(), 0700);
    spit(work_ / "OUT" / ".mox-stage-stale0" / "left.txt", "left");
    spit(work_ / "mine", "a file of two names");
    // The file has the name of a partial file but a second hard link, which a partial file of
    // mox's own would not have. It must survive, whether or not a process 99999 exists.
    fs::create_hard_link(work_ / "mine", work_ / "OUT" / ".mox-partial.99999.B.TXT");
    const pid_t gone = ::fork();  // the writer of a partial file, gone
    // _exit ends the child without running exit handlers or flushing the output buffers it copied
    // from the parent, so it can't print or clean up anything a second time.
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    // The child has been waited for by now, so its number belongs to no process. Before that it
    // would linger as a zombie and its number would still count as in use, and the file would look
    // like that of a running extract.
    const std::string stale = ".mox-partial." + std::to_string(gone) + ".C.TXT";
    spit(work_ / "OUT" / stale, "a stopped extract's");
    spit(root_ / "m", "A.TXT\ta.txt\n");
    Outcome o = mox("extract --map ../m -C OUT T.ARK");
    EXPECT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_EQ(slurp(work_ / "OUT" / ".mox-stage-keepme" / "mine.txt"), "mine");
    EXPECT_EQ(slurp(work_ / "OUT" / ".mox-partial.99999.B.TXT"), "a file of two names");
    EXPECT_FALSE(fs::exists(work_ / "OUT" / ".mox-stage-stale0"));
    EXPECT_FALSE(fs::exists(work_ / "OUT" / stale));
    EXPECT_EQ(slurp(work_ / "OUT" / "a.txt"), "alpha");
}

// Every regular file under `root`, by path, with its bytes.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    // The map sorts by path, so two trees compare equal whatever order their folders are read in.
    // Folders have no entry of their own: an empty one goes unnoticed here.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = slurp(e.path());
    }
    return out;
}

TEST_F(Folders, AFolderTreeMakesTheRoundTripThroughANameMap) {
    // Names that DOS can't hold, each for a reason of its own: length, case, blanks, a leading
    // dot, forbidden characters, bytes above 7Fh, and equal names in different folders. The empty
    // file is here because it has no body to pack.
    const std::map<std::string, std::string> files = {
        {"README.md", "top readme"},
        {"My Document.txt", prose(3000, 1)},
        {"notes.markdown", "notes, lower case"},
        {"Notes.Markdown", "notes, upper case: clashes once cut to 8.3"},
        {"very long file name.text", prose(700, 2)},
        {"docs/README.md", "a readme of its own, in a folder"},
        {"docs/\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.txt", "unicode"},
        {"docs/sub dir/deeper/.hidden", "dot file"},
        {"docs/sub dir/deeper/x+y=z;[1].c", "forbidden characters"},
        {"src/MAIN.C", prose(9000, 3)},
        {"src/empty", ""},
    };
    for (const auto& [path, body] : files) {
        fs::create_directories((work_ / "tree" / path).parent_path());
        spit(work_ / "tree" / path, body);
    }
    // The second argument goes before the command, so mox runs inside tree and the paths it
    // records start there. Archive and map are written one level up, or the add of "." could take
    // them in as files of the tree.
    Outcome o = mox("add -r --dos-names --map ../tree.map ../T.MOX .", "cd tree &&");
    ASSERT_EQ(o.status, EXIT_DONE) << o.out << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_NE(o.out.find("names given (archive name, path):\n"), std::string::npos) << o.out;
    // Both notes files shorten to NOTES.MAR, so one of them needs a number. In byte order capitals
    // come first, which leaves notes.markdown as the later one.
    EXPECT_NE(o.out.find("  NOTES~1.MAR   notes.markdown\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("  README~1.MD   docs/README.md\n"), std::string::npos) << o.out;
    // Every name in the archive is an 8.3 name, each once; -r adds the tree
    // index to the files.
    std::set<std::string> names;
    for (const ArchiveEntry& e : scan_archive_bytes(bytes_of(work_ / "T.MOX")).live()) {
        if (is_tree_index_name(e.name)) continue;
        // insert reports false in second when the name is already in the set, so a name given
        // twice fails at the entry that repeats it.
        EXPECT_TRUE(names.insert(e.name).second) << e.name;
        EXPECT_EQ(dos_name_problem(e.name), "") << e.name;
    }
    EXPECT_EQ(names.size(), files.size());

    o = mox("extract --map tree.map -C fresh T.MOX");
    ASSERT_EQ(o.status, EXIT_DONE) << o.out << o.err;
    EXPECT_EQ(tree_of(work_ / "fresh"), tree_of(work_ / "tree"));
    // diff -r also sees folders, which tree_of doesn't list, and it reads the two trees without
    // any help from the test's own code. It exits with 0 only when it finds no difference.
    EXPECT_EQ(std::system(("diff -r '" + (work_ / "tree").string() + "' '" +
                           (work_ / "fresh").string() + "' >/dev/null")
                              .c_str()),
              0);
    o = mox("compare --all --map tree.map T.MOX fresh");
    EXPECT_EQ(o.status, EXIT_DONE) << o.out;

    // Again, the files known to the map: the same names, met by the policy.
    spit(work_ / "tree" / "docs" / "README.md", "changed");
    // The map from the first add is read again, so docs/README.md keeps the name README~1.MD and
    // meets its old entry, which is replaced. A newly chosen name would have left two entries for
    // one file.
    o = mox("add -r --dos-names --map ../tree.map --existing=replace ../T.MOX docs", "cd tree &&");
    ASSERT_EQ(o.status, EXIT_DONE) << o.out << o.err;
    EXPECT_NE(o.out.find("added README~1.MD from docs/README.md"), std::string::npos) << o.out;
    // The 11 files and the tree index make 12. Replaced entries are no longer live, so adding docs
    // again must not raise the number.
    EXPECT_EQ(scan_archive_bytes(bytes_of(work_ / "T.MOX")).live().size(), files.size() + 1);
    o = mox("compare --map tree.map T.MOX tree");
    EXPECT_EQ(o.status, EXIT_DONE) << o.out;
}

TEST_F(Folders, PathsInSeveralFoldersMeetInOneFlatNamespace) {
    for (const char* f : {"docs/A.TXT", "docs/B.TXT", "docs/C.DAT", "docs/README.TXT", "src/MAIN.C",
                          "src/UTIL.C", "src/README.TXT", "src/deep/X.C"}) {
        // Each body names the path it came from. The two README.TXT files share a name in the
        // archive's eyes, and the body tells which of them an entry holds.
        fs::create_directories((work_ / f).parent_path());
        spit(work_ / f, std::string("body of ") + f);
    }
    // The body lacks the "body of " prefix, so the loop below leaves it whole and the expected
    // entry reads LONG_NAM.TXT:x.
    spit(work_ / "src" / "long name.txt", "x");
    const std::string refused =
        "mox: add: src/long name.txt: not a DOS 8.3 name: it holds a blank (--dos-names gives it "
        "one)\n";
    struct Case {
        const char* args;
        int status;
        std::vector<std::string> live;  // name: file it holds, in archive order
        std::vector<std::string> out;   // lines the report holds
        std::string err;
    };
    // In the second case src/deep/X.C appears in no list, because without -r a folder gives just
    // its own files. Of the two README.TXT the one from docs comes first and stays. The third
    // names one file of docs, so A.TXT, B.TXT and C.DAT are absent.
    const Case cases[] = {
        {"docs/*.TXT src/MAIN.C",
         EXIT_DONE,
         {"A.TXT:docs/A.TXT", "B.TXT:docs/B.TXT", "README.TXT:docs/README.TXT",
          "MAIN.C:src/MAIN.C"},
         {"added A.TXT from docs/A.TXT (stored", "4 files added"},
         ""},
        {"docs src",
         EXIT_PARTIAL,
         {"A.TXT:docs/A.TXT", "B.TXT:docs/B.TXT", "C.DAT:docs/C.DAT", "README.TXT:docs/README.TXT",
          "MAIN.C:src/MAIN.C", "UTIL.C:src/UTIL.C"},
         {"not added README.TXT from src/README.TXT (already in the archive)",
          "6 files added, 1 not added"},
         refused},
        // The folders go in the order of their names: docs before src. With
        // -r the archive keeps a tree: each path gets a name of its own, so
        // nothing meets --existing, and a name no file could have is given.
        {"-r --existing=replace src docs/README.TXT",
         EXIT_DONE,
         {"README.TXT:docs/README.TXT", "MAIN.C:src/MAIN.C", "README~1.TXT:src/README.TXT",
          "UTIL.C:src/UTIL.C", "LONG_NAM.TXT:x", "X.C:src/deep/X.C"},
         {"added README~1.TXT from src/README.TXT (stored", "6 files added"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // Every case starts without an archive. Entries left from the case before would otherwise
        // clash with the new files and change the report.
        fs::remove(work_ / "T.MOX");
        Outcome o = mox(std::string("add T.MOX ") + c.args);
        EXPECT_EQ(o.status, c.status) << o.out << o.err;
        EXPECT_EQ(o.err, c.err);
        for (const std::string& l : c.out)
            EXPECT_NE(o.out.find(l), std::string::npos) << l << "\n" << o.out;
        std::vector<std::string> live;
        const std::string a = slurp(work_ / "T.MOX");
        for (const ArchiveEntry& e : scan_archive_bytes(bytes_of(work_ / "T.MOX")).live()) {
            if (is_tree_index_name(e.name)) continue;  // the tree of -r
            // The files are a few bytes long and stored, so the packed bytes at body_pos are the
            // file's content and can be read without decoding.
            std::string body =
                a.substr(static_cast<size_t>(e.body_pos()), static_cast<size_t>(e.packed_size));
            // The prefix has 8 characters, so "body of docs/A.TXT" becomes docs/A.TXT, the form
            // the table uses.
            if (body.rfind("body of ", 0) == 0) body = body.substr(8);
            live.push_back(e.name + ":" + body);
        }
        EXPECT_EQ(live, c.live);
    }
}

TEST_F(Folders, MovedFilesGoOnceTheirEntriesAreOnDisk) {
    for (const char* f : {"docs/A.TXT", "docs/My File.txt", "top.TXT"}) {
        fs::create_directories((work_ / f).parent_path());
        spit(work_ / f, std::string("body of ") + f);
    }
    // TOP.TXT is given in capitals while the file is top.TXT, so the argument has to be matched
    // without regard to case. What gets deleted must then be the file found, not the name typed.
    Outcome o = mox("add --move --dos-names T.MOX docs TOP.TXT");
    ASSERT_EQ(o.status, EXIT_DONE) << o.out << o.err;
    EXPECT_FALSE(fs::exists(work_ / "docs" / "A.TXT"));
    EXPECT_FALSE(fs::exists(work_ / "docs" / "My File.txt"));
    EXPECT_FALSE(fs::exists(work_ / "top.TXT"));
    std::vector<std::string> live;
    for (const ArchiveEntry& e : scan_archive_bytes(bytes_of(work_ / "T.MOX")).live())
        live.push_back(e.name);
    // The entries don't follow the arguments: top.TXT comes before the files of docs though it was
    // named last. It keeps its own spelling, while the blank in "My File.txt" forces a new name
    // with an underscore.
    EXPECT_EQ(live, (std::vector<std::string>{"top.TXT", "A.TXT", "MY_FILE.TXT"}));
    // The source files are gone, so the archive holds the last copy. Extracting one shows that its
    // content was complete before the original was deleted.
    EXPECT_EQ(mox("extract -C back T.MOX MY_FILE.TXT").status, EXIT_DONE);
    EXPECT_EQ(slurp(work_ / "back" / "MY_FILE.TXT"), "body of docs/My File.txt");
}

TEST_F(Folders, ListAllShowsRemovedEntriesAsSuch) {
    std::vector<uint8_t> a = encode_entry(entry("A.TXT", METHOD_STORED, 2, 2), {'a', 'a'});
    const std::vector<uint8_t> old =
        encode_entry(entry("OLD.TXT", METHOD_REMOVED, 3, 3), {'o', 'l', 'd'});
    // The removed entry goes in front of the live one, so the scan must step over it to find
    // A.TXT. It also puts OLD.TXT at offset 0, which the JSON check below expects.
    a.insert(a.begin(), old.begin(), old.end());
    a.push_back(ENTRY_MARKER);
    a.push_back(METHOD_END);
    spit(work_ / "S.MOX", std::string(a.begin(), a.end()));
    Outcome o = mox("list --all S.MOX");
    EXPECT_EQ(o.status, EXIT_DONE) << o.err;
    // The total counts A.TXT alone. The 36 bytes of the last line are the whole removed entry: its
    // 3-byte body and the 33 bytes around it.
    EXPECT_EQ(o.out,
              "Name          Method        Packed    Unpacked  Ratio  Date        Time\n"
              "OLD.TXT       removed            3           3   100%  2024-03-15  13:45:20\n"
              "A.TXT         stored             2           2   100%  2024-03-15  13:45:20\n"
              "1 file                           2           2   100%\n"
              "1 removed entry, 36 bytes (mox compact reclaims the space)\n");
    o = mox("list S.MOX");
    EXPECT_EQ(o.out.find("OLD.TXT"), std::string::npos) << o.out;
    o = mox("list --all --json S.MOX");
    EXPECT_NE(o.out.find("{\"name\": \"OLD.TXT\", \"method\": \"removed\", \"offset\": 0,"),
              std::string::npos)
        << o.out;
    // The JSON totals follow the same rule as the table: the removed entry is listed but adds
    // nothing to the files or the sizes.
    EXPECT_NE(o.out.find("\"totals\": {\"files\": 1, \"packed_size\": 2,"), std::string::npos)
        << o.out;
}

}  // namespace
}  // namespace mox::launch

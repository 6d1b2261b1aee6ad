// The mox program end to end: list, add, extract and test through the real
// binaries on small generated archives and files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli_fixture.h"
#include "launcher/archive/replace_record.h"
#include "launcher/cli/status.h"
#include "tests/launcher/stopped_replace.h"

namespace mox::launch {
namespace {

// Runs the built mox program through a shell on small files in a fresh folder, then checks its
// exit status, its exact or partial output, and the files and archive bytes it leaves. Archives
// are read back with the launcher's own scan, so a test can look at entries that a listing hides.
// Steps within a test build on each other: later commands meet the archive and files that earlier
// ones left. The runs have no terminal, so a question about an existing name or file is settled as
// a skip. Some tests start from the crafted sample here, whose entries stand at 0, 43 and 79.
void write_sample(const fs::path& p) {
    std::vector<uint8_t> a =
        encode_entry(entry("A.TXT", METHOD_STORED, 10, 10), std::vector<uint8_t>(10, 'a'));
    // A removed entry between two live ones: listings leave it out, but its 33 + 3 bytes still put
    // C.DAT at offset 79.
    std::vector<uint8_t> b = encode_entry(entry("OLD.TXT", METHOD_REMOVED, 3, 3), {'o', 'l', 'd'});
    ArchiveEntry ce = entry("C.DAT", METHOD_SQUEEZED, 4, 9);
    // The four body bytes are made up and not a real squeezed stream. The encrypted flag makes
    // extract skip the entry, so nothing here has to unpack them.
    ce.encrypted = 1;
    std::vector<uint8_t> c = encode_entry(ce, {1, 2, 3, 4});
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    a.push_back(0xD5);
    a.push_back(0x00);
    spit(p, std::string(a.begin(), a.end()));
}

// The removed OLD.TXT is neither shown nor counted: the totals are 10 + 4 and 10 + 9. Ratios are
// rounded to the nearest percent, so 14 of 19 (73.7) gives 74 and 4 of 9 (44.4) gives 44.
TEST_F(Cli, ListShowsLiveEntriesWithTotals) {
    write_sample(work_ / "S.ARK");
    Outcome o = mox("list S.ARK");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(
        o.out,
        "Name          Method        Packed    Unpacked  Ratio  Date        Time\n"
        "A.TXT         stored            10          10   100%  2024-03-15  13:45:20\n"
        "C.DAT         squeezed           4           9    44%  2024-03-15  13:45:20  encrypted\n"
        "2 files                         14          19    74%\n");
    EXPECT_EQ(o.err, "");
}

// The whole text is compared, so field order and line breaks count too. C.DAT's offset of 79 shows
// that the bytes of the hidden removed entry are still counted.
TEST_F(Cli, ListJson) {
    write_sample(work_ / "S.ARK");
    Outcome o = mox("list --json S.ARK");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(
        o.out,
        "{\"command\": \"list\", \"archive\": \"S.ARK\", \"entries\": [\n"
        "  {\"name\": \"A.TXT\", \"method\": \"stored\", \"offset\": 0, \"packed_size\": 10, "
        "\"unpacked_size\": 10, \"ratio\": 100, \"date\": \"2024-03-15\", \"time\": "
        "\"13:45:20\", \"encrypted\": false},\n"
        "  {\"name\": \"C.DAT\", \"method\": \"squeezed\", \"offset\": 79, \"packed_size\": 4, "
        "\"unpacked_size\": 9, \"ratio\": 44, \"date\": \"2024-03-15\", \"time\": "
        "\"13:45:20\", \"encrypted\": true}\n"
        "],\n"
        " \"totals\": {\"files\": 2, \"packed_size\": 14, \"unpacked_size\": 19, \"ratio\": "
        "74},\n"
        " \"damage\": null,\n"
        " \"status\": 0, \"problems\": []}\n");
}

TEST_F(Cli, ListReportsATornTailOrDamageAndMissingArchives) {
    write_sample(work_ / "S.ARK");
    std::string s = slurp(work_ / "S.ARK");
    // Of C.DAT's entry 20 bytes stay: marker, method and 18 of the 31 header bytes. A.TXT before
    // the cut must still be listed although the command fails.
    spit(work_ / "CUT.ARK", s.substr(0, 79 + 20));
    Outcome o = mox("list CUT.ARK");
    EXPECT_EQ(o.status, EXIT_FAILED);
    EXPECT_NE(o.out.find("A.TXT"), std::string::npos);
    EXPECT_EQ(o.err,
              "mox: list: CUT.ARK: torn tail at offset 79: C.DAT: header cut short (18 of 31 "
              "bytes) (mox repair, or the next mox add, removes it)\n");
    o = mox("list --json CUT.ARK");
    EXPECT_NE(o.out.find("\"damage\": {\"offset\": 79, \"kind\": \"torn tail\", \"name\": "
                         "\"C.DAT\", \"problem\": \"header cut short (18 of 31 bytes)\", "
                         "\"next_complete\": null}"),
              std::string::npos)
        << o.out;

    std::string bad = s;
    bad[43 + 1] = 0x33;  // OLD.TXT's method: C.DAT follows
    spit(work_ / "BAD.ARK", bad);
    o = mox("list BAD.ARK");
    EXPECT_EQ(o.status, EXIT_FAILED);
    EXPECT_EQ(o.err,
              "mox: list: BAD.ARK: damaged at offset 43: unknown method 33h; a complete entry "
              "follows at offset 79 (mox repair --salvage OUT copies every complete entry)\n");
    // The name is null because an entry with an unknown method is reported without one, just as
    // the line on stderr above names none. The following entry's offset is a number here, where
    // the torn tail has null.
    o = mox("list --json BAD.ARK");
    EXPECT_NE(o.out.find("\"damage\": {\"offset\": 43, \"kind\": \"damaged\", \"name\": null, "
                         "\"problem\": \"unknown method 33h\", \"next_complete\": 79}"),
              std::string::npos)
        << o.out;
    o = mox("list NONE.ARK");
    EXPECT_EQ(o.status, EXIT_FAILED);
    EXPECT_EQ(o.err, "mox: list: NONE.ARK: cannot open: No such file or directory\n");
}

TEST_F(Cli, AddCreatesAnArchiveOfFittingFilesAndEndsItWithAnEndMark) {
    spit(work_ / "SMALL.TXT", "hello\n");
    spit(work_ / "BIG.TXT", prose(20000, 7));
    spit(work_ / "EMPTY", "");
    spit(work_ / "long name.txt", "x");
    // A folder in the working directory is passed over without a word when -r is not given: the
    // comparison of stderr below would show a line about it.
    fs::create_directory(work_ / "SUB");
    Outcome o = mox("add T.ARK");
    // The refused long name is reported on stderr but leaves the status at 0, since no argument
    // asked for that file.
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err,
              "mox: add: long name.txt: not a DOS 8.3 name: it holds a blank (--dos-names gives "
              "it one)\n");
    ArchiveScan s = scan_archive_bytes(bytes_of(work_ / "T.ARK"));
    EXPECT_EQ(s.how, ArchiveStop::end_mark);
    // The end mark is two bytes long and must be the last thing in the file.
    EXPECT_EQ(s.stop + 2, s.file_size);
    ASSERT_EQ(s.entries.size(), 3u);
    // Entries come in the order of their names, not in the order in which the files were written
    // above.
    EXPECT_EQ(s.entries[0].name, "BIG.TXT");
    EXPECT_EQ(s.entries[0].method, METHOD_SQUEEZED);
    EXPECT_LT(s.entries[0].packed_size, 20000 / 2);
    EXPECT_EQ(s.entries[1].name, "EMPTY");
    // An empty file has nothing to squeeze, so it is kept as stored.
    EXPECT_EQ(s.entries[1].method, METHOD_STORED);
    EXPECT_EQ(s.entries[2].name, "SMALL.TXT");
    EXPECT_EQ(s.entries[2].packed_size, 6);
    EXPECT_NE(o.out.find("3 files added"), std::string::npos) << o.out;

    Outcome t = mox("test T.ARK");
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_NE(t.out.find("3 entries tested, all sound"), std::string::npos) << t.out;
}

TEST_F(Cli, AddSelectsByNamesAndPatternsAndHonoursStoreAndMove) {
    spit(work_ / "A.TXT", prose(1000, 1));
    spit(work_ / "B.TXT", prose(1000, 2));
    spit(work_ / "C.DAT", prose(1000, 3));
    // The quotes keep the shell from expanding the pattern, so mox matches it itself, and *.txt
    // takes A.TXT and B.TXT whatever the case of the letters.
    Outcome o = mox("add --store --move T.ARK '*.txt' NOPE");
    ASSERT_EQ(o.status, EXIT_PARTIAL) << o.err;  // NOPE matched nothing
    EXPECT_EQ(o.err, "mox: add: NOPE: no file matches\n");
    ArchiveScan s = scan_archive_bytes(bytes_of(work_ / "T.ARK"));
    ASSERT_EQ(s.entries.size(), 2u);
    for (const ArchiveEntry& e : s.entries) EXPECT_EQ(e.method, METHOD_STORED) << e.name;
    // The move deletes the files that went into the archive; C.DAT matched nothing and has to
    // stay.
    EXPECT_FALSE(fs::exists(work_ / "A.TXT"));
    EXPECT_FALSE(fs::exists(work_ / "B.TXT"));
    EXPECT_TRUE(fs::exists(work_ / "C.DAT"));

    // With nothing at all to add the status is still the partial one, not a failure, and a second
    // line names the archive.
    o = mox("add T.ARK NOPE");
    EXPECT_EQ(o.status, EXIT_PARTIAL);
    EXPECT_EQ(o.err, "mox: add: NOPE: no file matches\nmox: add: T.ARK: nothing to add\n");
}

TEST_F(Cli, AddSettlesNamesAlreadyArchivedByPolicy) {
    spit(work_ / "A.TXT", "first");
    ASSERT_EQ(mox("add T.ARK").status, 0);
    spit(work_ / "A.TXT", "second!");
    struct Case {
        const char* option;
        int status;
        size_t live;
        int32_t size_of_a;
    };
    // The cases run in this order on one archive. The first three must leave the 5 bytes of
    // \"first\" in place, so the replace, which brings the 7 bytes of \"second!\", has to come
    // last.
    const Case cases[] = {
        {"", EXIT_PARTIAL, 1, 5},  // no terminal: skip
        {"--existing=skip", EXIT_PARTIAL, 1, 5},
        {"--existing=abort", EXIT_FAILED, 1, 5},
        {"--existing=replace", EXIT_DONE, 1, 7},
    };
    for (const Case& c : cases) {
        Outcome o = mox(std::string("add ") + c.option + " T.ARK");
        EXPECT_EQ(o.status, c.status) << c.option << o.err;
        ArchiveScan s = scan_archive_bytes(bytes_of(work_ / "T.ARK"));
        // Skipping and aborting must leave a closed archive too, not just the run that writes an
        // entry.
        EXPECT_EQ(s.how, ArchiveStop::end_mark) << c.option;
        std::vector<ArchiveEntry> live = s.live();
        ASSERT_EQ(live.size(), c.live) << c.option;
        EXPECT_EQ(live[0].unpacked_size, c.size_of_a) << c.option;
    }
    Outcome o = mox("list T.ARK");
    EXPECT_NE(o.out.find("1 file "), std::string::npos) << o.out;
}

// The replace record of a stopped add: readers name the entry it would
// give back, the next writer gives it back; a replace that ends leaves no
// record, and one that cannot write its record goes on, saying so.
TEST_F(Cli, TheReplaceRecordGivesBackWhatAStoppedAddRemoved) {
    spit(work_ / "A.TXT", "first");
    ASSERT_EQ(mox("add T.ARK A.TXT").status, 0);
    const fs::path arc = work_ / "T.ARK";
    // The path is taken while this archive exists and kept for the whole test, because it is
    // needed again near the end, after the archive has been deleted.
    const std::string record = record_of(arc);
    ASSERT_NE(stop_a_replace(arc, 0), "");
    Outcome o = mox("list T.ARK");
    EXPECT_NE(o.err.find("mox: list: A.TXT: its old entry is marked removed by an add that was "
                         "stopped"),
              std::string::npos)
        << o.err;
    EXPECT_TRUE(fs::exists(record));  // a reader writes nothing
    // A salvage leaves the archive and its record as they are, and takes the
    // old entry into the new archive live.
    const std::string stopped = slurp(arc);
    o = mox("repair --salvage S.ARK T.ARK");
    EXPECT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_NE(o.out.find("kept A.TXT (offset 0, stored, 5 bytes; given back"), std::string::npos)
        << o.out;
    EXPECT_EQ(slurp(arc), stopped);
    EXPECT_TRUE(fs::exists(record));
    std::vector<ArchiveEntry> saved = scan_archive_bytes(bytes_of(work_ / "S.ARK")).live();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].name, "A.TXT");
    fs::create_directory(work_ / "X");
    EXPECT_EQ(mox("extract -C X S.ARK").status, EXIT_DONE);
    EXPECT_EQ(slurp(work_ / "X" / "A.TXT"), "first");

    // Adding an unrelated file is enough to have the old A.TXT given back; the add need not name
    // it.
    spit(work_ / "B.TXT", "bee");
    o = mox("add T.ARK B.TXT");
    EXPECT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_NE(o.err.find("mox: add: A.TXT: the old entry is given back"), std::string::npos)
        << o.err;
    EXPECT_FALSE(fs::exists(record));
    std::vector<std::string> names;
    for (const ArchiveEntry& e : scan_archive_bytes(bytes_of(arc)).live()) names.push_back(e.name);
    // The old entry is made live where it stands, so A.TXT comes before the B.TXT that was just
    // appended.
    EXPECT_EQ(names, (std::vector<std::string>{"A.TXT", "B.TXT"}));

    spit(work_ / "A.TXT", "second");
    o = mox("add --existing=replace T.ARK A.TXT");
    EXPECT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(fs::exists(record));

    // Something in the record's place: the replace goes on without it.
    fs::create_directory(record);
    spit(work_ / "A.TXT", "third!!");
    o = mox("add --existing=replace T.ARK A.TXT");
    EXPECT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_NE(o.err.find("cannot write the replace record"), std::string::npos) << o.err;
    std::vector<ArchiveEntry> live = scan_archive_bytes(bytes_of(arc)).live();
    // A replace removes the old entry and appends the new one, so A.TXT now stands behind B.TXT.
    // Its 7 bytes are those of \"third!!\".
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[1].name, "A.TXT");
    EXPECT_EQ(live[1].unpacked_size, 7);
    // The folder in the record's place is not mox's own, so the replace must not clear it away.
    EXPECT_TRUE(fs::is_directory(record));

    // An archive made anew takes no record of a gone one whose inode it got.
    fs::remove(record);
    spit(work_ / "A.TXT", "first");
    ASSERT_NE(stop_a_replace(arc, 1), "");
    struct stat gone;
    ASSERT_EQ(::stat(arc.c_str(), &gone), 0);
    fs::remove(arc);
    EXPECT_EQ(mox("add T.ARK B.TXT").status, EXIT_DONE);
    EXPECT_FALSE(fs::exists(record_of(arc)));
    struct stat made;
    ASSERT_EQ(::stat(arc.c_str(), &made), 0);
    // The system may or may not hand out the old inode number again. The old record path is
    // checked only when it did, as the new archive then shares it.
    if (made.st_ino == gone.st_ino) {
        EXPECT_FALSE(fs::exists(record));
    }
}

TEST_F(Cli, AddBracketsArkFilesAndLeavesOutTheArchiveItself) {
    // The content is no archive on purpose: the file is left out for the ending of its name, not
    // for what it holds.
    spit(work_ / "OLD.ARK", "not really an archive");
    spit(work_ / "A.TXT", "a");
    Outcome o = mox("add T.ARK");
    ASSERT_EQ(o.status, EXIT_PARTIAL) << o.err;
    EXPECT_NE(o.out.find("not added OLD.ARK (an .ARK file: see --ark-files)"), std::string::npos)
        << o.out;
    o = mox("add --ark-files T.ARK");
    ASSERT_EQ(o.status, EXIT_PARTIAL) << o.err;  // A.TXT is in the archive already
    std::vector<std::string> names;
    for (const ArchiveEntry& e : scan_archive_bytes(bytes_of(work_ / "T.ARK")).live())
        names.push_back(e.name);
    // T.ARK lies in the same folder and --ark-files would let it in by its name, yet the list must
    // not hold it: an archive is not added to itself.
    EXPECT_EQ(names, (std::vector<std::string>{"A.TXT", "OLD.ARK"}));
}

// A complete entry follows the stop, so cutting back to it would lose C.DAT. The add has to stop
// before it writes, and the file must keep its bytes, the spoilt one included.
TEST_F(Cli, AddRefusesADamagedArchive) {
    write_sample(work_ / "S.ARK");
    std::string s = slurp(work_ / "S.ARK");
    s[43 + 1] = 0x44;  // OLD.TXT's method: C.DAT follows
    spit(work_ / "S.ARK", s);
    spit(work_ / "A.TXT", "a");
    Outcome o = mox("add S.ARK");
    EXPECT_EQ(o.status, EXIT_FAILED);
    EXPECT_EQ(o.err,
              "mox: add: S.ARK: damaged at offset 43: unknown method 44h; a complete entry follows "
              "at offset 79; nothing added (mox repair --salvage OUT copies every complete "
              "entry)\n");
    EXPECT_EQ(slurp(work_ / "S.ARK"), s);
}

TEST_F(Cli, AddRemovesATornTailFirstAndSaysSo) {
    write_sample(work_ / "S.ARK");
    std::string s = slurp(work_ / "S.ARK");
    // 78 is 43 + 33 + 2, so two of OLD.TXT's three body bytes stay and C.DAT is gone altogether.
    // The torn tail is 78 - 43 = 35 bytes, as the message says.
    spit(work_ / "S.ARK", s.substr(0, 78));  // inside OLD.TXT's body
    spit(work_ / "B.TXT", "b");
    Outcome o = mox("add S.ARK B.TXT");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err,
              "mox: add: S.ARK: removed the torn tail at offset 43 (OLD.TXT, 35 bytes: body cut "
              "short (2 of 3 bytes))\n");
    ArchiveScan after = scan_archive_bytes(bytes_of(work_ / "S.ARK"));
    EXPECT_EQ(after.how, ArchiveStop::end_mark);
    ASSERT_EQ(after.entries.size(), 2u);
    EXPECT_EQ(after.entries[0].name, "A.TXT");
    EXPECT_EQ(after.entries[1].name, "B.TXT");
    // The new entry starts where the torn one did, and the 43 bytes of A.TXT in front of it are
    // unchanged.
    EXPECT_EQ(after.entries[1].offset, 43);
    EXPECT_EQ(slurp(work_ / "S.ARK").substr(0, 43), s.substr(0, 43));
}

TEST_F(Cli, AddRepairsATornTailAfterAFailedRun) {
    // A worker that writes a torn entry over the end mark and fails, as one
    // stopped inside an entry's header would.
    fs::path bin = root_ / "bin";
    fs::create_directory(bin);
    // The script finds the size of T.ARK, steps back over the two-byte end mark and writes six
    // bytes there: the marker (octal 325 is D5h), method 2 and four letters where a header should
    // be. It then fails with 255.
    spit(bin / "mox1",
         "#!/bin/sh\ns=$(stat -c %s T.ARK)\n"
         "printf '\\325\\002TORN' | dd of=T.ARK bs=1 seek=$((s - 2)) conv=notrunc 2>/dev/null\n"
         "exit 255\n");
    fs::permissions(bin / "mox1", fs::perms::owner_all);
    spit(work_ / "A.TXT", "first");
    // This first add runs without MOX_WORKER_DIR, so the real worker makes the archive that the
    // failing one then spoils.
    ASSERT_EQ(mox("add T.ARK").status, 0);
    const std::string good = slurp(work_ / "T.ARK");
    spit(work_ / "B.TXT", "b");
    Outcome o = mox("add T.ARK B.TXT", "MOX_WORKER_DIR='" + bin.string() + "'");
    EXPECT_EQ(o.status, EXIT_FAILED);
    // The whole file is compared, so the six bytes must be cut off and the end mark written again
    // exactly where it was.
    EXPECT_EQ(slurp(work_ / "T.ARK"), good);  // entry kept, end mark back in place
    EXPECT_NE(o.err.find("stopped inside an entry"), std::string::npos) << o.err;
}

TEST_F(Cli, TestFindsCorruptAndTruncatedEntries) {
    spit(work_ / "BIG.TXT", prose(30000, 5));
    spit(work_ / "S.TXT", "short");
    ASSERT_EQ(mox("add T.ARK").status, 0);
    std::string a = slurp(work_ / "T.ARK");
    ArchiveScan s = scan_archive_bytes(std::vector<uint8_t>(a.begin(), a.end()));
    ASSERT_EQ(s.entries[0].method, METHOD_SQUEEZED);
    std::string bad = a;
    // Overwrites 40 bytes well inside the squeezed body and leaves the header and sizes as they
    // are. The walk over the entries finds nothing wrong, so the fault shows only when the body is
    // unpacked.
    for (int64_t i = s.entries[0].body_pos() + 100; i < s.entries[0].body_pos() + 140; ++i)
        bad[static_cast<size_t>(i)] = static_cast<char>(0xFF);
    spit(work_ / "BAD.ARK", bad);
    Outcome o = mox("test BAD.ARK");
    EXPECT_EQ(o.status, EXIT_FAILED);
    EXPECT_NE(o.out.find("BIG.TXT       FAILED"), std::string::npos) << o.out;
    // The failure of the first entry must not keep the second from being tested.
    EXPECT_NE(o.out.find("S.TXT         ok (stored, 5 bytes)"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("1 of 2 entries failed"), std::string::npos) << o.out;

    // Four bytes off the end take the two-byte end mark and the last two letters of S.TXT, so
    // BIG.TXT is still complete and tests as ok.
    spit(work_ / "CUT.ARK", a.substr(0, a.size() - 4));
    o = mox("test CUT.ARK");
    EXPECT_EQ(o.status, EXIT_FAILED);
    EXPECT_NE(o.out.find("BIG.TXT       ok"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("archive ends in a torn entry"), std::string::npos) << o.out;
    EXPECT_NE(o.err.find("mox: test: CUT.ARK: torn tail at offset " +
                         std::to_string(s.entries[1].offset) + ": S.TXT: body cut short"),
              std::string::npos)
        << o.err;
}

TEST_F(Cli, AddThenExtractRoundTrips) {
    const std::string big = prose(50000, 11);
    spit(work_ / "BIG.TXT", big);
    spit(work_ / "SMALL.TXT", "hello\n");
    spit(work_ / "ZERO", "");
    ASSERT_EQ(mox("add T.ARK").status, 0);
    fs::create_directory(work_ / "OUT");
    Outcome o = mox("extract T.ARK -C OUT");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(slurp(work_ / "OUT" / "BIG.TXT"), big);
    EXPECT_EQ(slurp(work_ / "OUT" / "SMALL.TXT"), "hello\n");
    // An entry of no bytes must still make a file; comparing contents would not show a missing one
    // clearly, so its existence is checked.
    EXPECT_TRUE(fs::exists(work_ / "OUT" / "ZERO"));
    EXPECT_NE(o.out.find("3 files extracted, 0 skipped"), std::string::npos) << o.out;

    // Again: the files exist now and are skipped without a terminal.
    spit(work_ / "OUT" / "SMALL.TXT", "changed");
    o = mox("extract T.ARK -C OUT 'small.*'");
    EXPECT_EQ(o.status, EXIT_PARTIAL) << o.err;
    EXPECT_EQ(slurp(work_ / "OUT" / "SMALL.TXT"), "changed");
    EXPECT_NE(o.out.find("skipped SMALL.TXT (the file exists)"), std::string::npos) << o.out;
    // The same file, now with the policy given: it is overwritten and the status is 0 instead of
    // partial.
    o = mox("extract --existing=replace T.ARK -C OUT SMALL.TXT");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(slurp(work_ / "OUT" / "SMALL.TXT"), "hello\n");
}

TEST_F(Cli, ExtractMoveMarksEntriesRemoved) {
    spit(work_ / "A.TXT", "a");
    spit(work_ / "B.TXT", "b");
    // Moving the files in deletes them from the folder, so the extract below finds nothing in its
    // way and needs no policy for existing files.
    ASSERT_EQ(mox("add --move T.ARK").status, 0);
    Outcome o = mox("extract --move T.ARK A.TXT");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(slurp(work_ / "A.TXT"), "a");
    std::vector<ArchiveEntry> live = scan_archive_bytes(bytes_of(work_ / "T.ARK")).live();
    // The move on extract marks just the entry that was named; B.TXT stays live in the archive.
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].name, "B.TXT");
}

TEST_F(Cli, ExtractFromADamagedArchiveKeepsTheEntriesBeforeTheDamage) {
    spit(work_ / "A.TXT", "alpha");
    spit(work_ / "B.TXT", "beta");
    ASSERT_EQ(mox("add T.ARK").status, 0);
    std::string a = slurp(work_ / "T.ARK");
    // The cut takes the end mark and two of the four bytes of \"beta\". B.TXT's entry starts at 33
    // + 5 = 38, the offset in the message.
    spit(work_ / "T.ARK", a.substr(0, a.size() - 4));  // B.TXT's body cut short
    // The files must go first: left in place they would be skipped as existing, and finding
    // \"alpha\" would prove nothing.
    fs::remove(work_ / "A.TXT");
    fs::remove(work_ / "B.TXT");
    Outcome o = mox("extract T.ARK");
    EXPECT_EQ(o.status, EXIT_FAILED) << o.err;
    EXPECT_EQ(slurp(work_ / "A.TXT"), "alpha");
    // No part of the torn file may be left behind, not even the two bytes that the archive still
    // has.
    EXPECT_FALSE(fs::exists(work_ / "B.TXT"));
    EXPECT_EQ(o.err,
              "mox: extract: T.ARK: torn tail at offset 38: B.TXT: body cut short (2 of 4 "
              "bytes); the entries before it were extracted (mox repair, or the next mox add, "
              "removes it)\n");
}

}  // namespace
}  // namespace mox::launch

namespace mox::launch {
namespace {

TEST_F(Cli, HelpAndUsageErrors) {
    struct Case {
        const char* args;
        int status;
        const char* text;  // in stdout or stderr
    };
    const Case cases[] = {
        {"--help", EXIT_DONE, "Commands:"},
        {"add --help", EXIT_DONE, "--existing"},
        {"help extract", EXIT_DONE, "Usage: mox extract [OPTIONS] ARCHIVE [NAME|PATTERN ...]"},
        {"--version", EXIT_DONE, "mox " MOX_VERSION},
        {"", EXIT_USAGE, "mox: no command given"},
        {"list", EXIT_USAGE, "archive is required"},
        {"add --existing=maybe T.ARK", EXIT_USAGE, "maybe"},
        {"add --store --squeeze T.ARK", EXIT_USAGE, "excludes"},
        {"frobnicate", EXIT_USAGE, "mox: no command frobnicate"},
        {"list -q -v T.ARK", EXIT_USAGE, "excludes"},
    };
    for (const Case& c : cases) {
        // The text is looked for in both outputs joined, so a case does not say which of the two
        // carries it; the status tells help from a usage error.
        Outcome o = mox(c.args);
        EXPECT_EQ(o.status, c.status) << c.args;
        EXPECT_NE((o.out + o.err).find(c.text), std::string::npos) << c.args << "\n"
                                                                   << o.out << o.err;
    }
}

TEST_F(Cli, AddWorksInTheDirectoryGiven) {
    fs::create_directory(work_ / "SRC");
    spit(work_ / "SRC" / "IN.TXT", "inside");
    spit(work_ / "OUT.TXT", "outside");
    // The option moves where files are looked for, not where the archive goes: T.ARK is made in
    // the working directory and holds IN.TXT but not OUT.TXT.
    Outcome o = mox("add -C SRC T.ARK");
    ASSERT_EQ(o.status, 0) << o.err;
    std::vector<ArchiveEntry> live = scan_archive_bytes(bytes_of(work_ / "T.ARK")).live();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].name, "IN.TXT");
    o = mox("add -C NOWHERE T.ARK");
    EXPECT_EQ(o.status, EXIT_FAILED);
    EXPECT_EQ(o.err, "mox: add: NOWHERE: not a directory\n");
}

}  // namespace
}  // namespace mox::launch

namespace mox::launch {
namespace {

TEST_F(Cli, ExtractNeverWritesThroughASymbolicLink) {
    spit(work_ / "A.TXT", "archived");
    spit(work_ / "B.TXT", "b");
    ASSERT_EQ(mox("add T.ARK").status, 0);
    fs::create_directory(work_ / "OUT");
    // The link's target lies outside the working folder, so a write through the link would change
    // a file that the extract was not pointed at.
    spit(root_ / "VICTIM", "keep me");
    fs::create_symlink(root_ / "VICTIM", work_ / "OUT" / "A.TXT");
    // Even the replace policy does not cover a link: the entry is refused and the status is a
    // failure, but B.TXT is still extracted.
    Outcome o = mox("extract --existing=replace -C OUT T.ARK");
    EXPECT_EQ(o.status, EXIT_FAILED) << o.err;
    EXPECT_EQ(o.err,
              "mox: extract: A.TXT: not extracted: a symbolic link of that name is in the way\n");
    EXPECT_EQ(slurp(root_ / "VICTIM"), "keep me");
    EXPECT_EQ(slurp(work_ / "OUT" / "B.TXT"), "b");
    // The refusal must hold as well when the entry is named on the command line.
    o = mox("extract --existing=replace -C OUT T.ARK A.TXT");
    EXPECT_EQ(o.status, EXIT_FAILED);
    EXPECT_EQ(slurp(root_ / "VICTIM"), "keep me");
}

}  // namespace
}  // namespace mox::launch

namespace mox::launch {
namespace {

TEST_F(Cli, EncryptedEntriesAreNeitherReplacedNorExtracted) {
    write_sample(work_ / "S.ARK");  // A.TXT stored, C.DAT encrypted
    const std::string before = slurp(work_ / "S.ARK");
    spit(work_ / "C.DAT", "plain");
    // Replace would normally win here. For an encrypted entry the add falls back to leaving it as
    // it is, and the archive must stay the same byte for byte.
    Outcome o = mox("add --existing=replace S.ARK C.DAT");
    EXPECT_EQ(o.status, EXIT_PARTIAL) << o.err;
    EXPECT_EQ(slurp(work_ / "S.ARK"), before);
    EXPECT_NE(o.out.find("not added C.DAT (already in the archive)"), std::string::npos) << o.out;

    fs::remove(work_ / "C.DAT");
    fs::create_directory(work_ / "OUT");
    o = mox("extract -C OUT S.ARK");
    // A skipped encrypted entry makes the result partial, not failed; A.TXT is still extracted.
    EXPECT_EQ(o.status, EXIT_PARTIAL) << o.err;
    EXPECT_EQ(slurp(work_ / "OUT" / "A.TXT"), "aaaaaaaaaa");
    EXPECT_FALSE(fs::exists(work_ / "OUT" / "C.DAT"));
    EXPECT_EQ(o.out,
              "extracted A.TXT (stored, 10 -> 10 bytes, 100%)\nskipped C.DAT (encrypted)\n1 file "
              "extracted, 1 skipped\n");
}

}  // namespace
}  // namespace mox::launch

namespace mox::launch {
namespace {

// Names from a crafted archive reach the terminal only escaped, in the
// listing, in JSON, in test's report and in the problems said.
TEST_F(Cli, HostileNamesAreShownEscapedEverywhere) {
    // This name holds a control byte and the terminal sequence that clears the screen; the next
    // has a line break, the last has bytes above 7Fh. Each is 9 bytes or fewer and fits the name
    // field.
    const std::string esc = std::string("A\x01\x1b[2J.TX");
    const std::string nl = "A\nB.TXT";
    const std::string high = "\x82T\x9b.TXT";
    std::vector<uint8_t> a;
    for (const std::string& name : {esc, nl, high}) {
        std::vector<uint8_t> e = encode_entry(entry(name, METHOD_STORED, 2, 2), {'x', 'y'});
        a.insert(a.end(), e.begin(), e.end());
    }
    // The same names where the archive stops: in a torn tail's line.
    const std::string names[] = {esc, nl, high};
    for (size_t k = 0; k < 3; ++k) {
        // The copy is taken before the end mark is pushed below, so the torn entry follows the
        // three complete ones directly, at 3 x (33 + 2) = 105. It promises 9 bytes and has 2.
        std::vector<uint8_t> t = a;
        std::vector<uint8_t> e = encode_entry(entry(names[k], METHOD_STORED, 9, 9), {'x', 'y'});
        t.insert(t.end(), e.begin(), e.end());
        spit(work_ / ("T" + std::to_string(k) + ".ARK"), std::string(t.begin(), t.end()));
    }
    a.push_back(0xD5);
    a.push_back(0x00);
    spit(work_ / "H.ARK", std::string(a.begin(), a.end()));

    struct Case {
        const char* args;
        std::vector<std::string> shown;  // each in stdout or stderr
    };
    const Case cases[] = {
        {"list H.ARK", {"A\\x01\\x1b[2J.TX  stored", "A\\nB.TXT  ", "\\x82T\\x9b.TXT  "}},
        {"list --json H.ARK",
         {"\"name\": \"A\\u0001\\u001b[2J.TX\"", "\"name\": \"A\\nB.TXT\"",
          "\"name\": \"\\u0082T\\u009b.TXT\""}},
        {"test H.ARK", {"A\\x01\\x1b[2J.TX  ok", "A\\nB.TXT      ok", "\\x82T\\x9b.TXT  ok"}},
        {"list T0.ARK", {"torn tail at offset 105: A\\x01\\x1b[2J.TX: body cut short"}},
        {"test T1.ARK", {"mox: test: T1.ARK: torn tail at offset 105: A\\nB.TXT: body cut short"}},
        {"list --json T2.ARK", {"\"kind\": \"torn tail\", \"name\": \"\\u0082T\\u009b.TXT\""}},
    };
    for (const Case& c : cases) {
        Outcome o = mox(c.args);
        const std::string all = o.out + o.err;
        for (const std::string& s : c.shown) EXPECT_NE(all.find(s), std::string::npos) << s;
        // Apart from the line break, just printable ASCII may come out, so an unescaped byte of a
        // name fails here even where no expected text covers it.
        for (char ch : all) {
            auto u = static_cast<unsigned char>(ch);
            EXPECT_TRUE(u == '\n' || (u >= 0x20 && u < 0x7F)) << c.args << ": byte " << int{u};
        }
        // Every line of stderr is one problem in the one shape.
        std::istringstream lines(o.err);
        // The byte check above lets line breaks through. A raw one from a name would split a
        // problem in two, and the second half would lack the prefix.
        for (std::string line; std::getline(lines, line);) {
            EXPECT_EQ(line.rfind("mox: ", 0), 0u) << line;
        }
    }
}

}  // namespace
}  // namespace mox::launch

namespace mox::launch {
namespace {

// The exit status table is one text: `mox --help` ends with it and the README
// shows it, line for line.
TEST_F(Cli, TheExitStatusTableIsInTheHelpAndTheReadme) {
    Outcome o = mox("--help");
    EXPECT_NE(o.out.find(EXIT_STATUS_TABLE), std::string::npos) << o.out;
    const std::string readme = slurp(fs::path(MOX_SOURCE_DIR) / "README.md");
    std::istringstream table(EXIT_STATUS_TABLE);
    for (std::string line; std::getline(table, line);) {
        // The README shows the table as an indented block, so four blanks go in front. The line
        // break is part of the search, so extra text at the end of a line fails too.
        EXPECT_NE(readme.find("    " + line + "\n"), std::string::npos) << line;
    }
}

// The archive "-" goes through a temporary file of mox's own; every line
// and report names it "-", as the user did, never by that file's path.
TEST_F(Cli, TheArchiveDashIsNamedDashNeverByItsTemporaryFile) {
    spit(work_ / "JUNK.TXT", "junk, not an archive\n");
    // Empty input counts as an archive without entries, so the commands get past opening it and
    // reach their later messages; the junk file stops at the opening.
    spit(work_ / "EMPTY", "");
    const struct {
        const char* args;
        const char* input;  // standard input, in the working directory
        const char* said;   // in stderr, or in stdout for --json
    } cases[] = {
        {"list -", "JUNK.TXT", "mox: list: -: not a MOX archive"},
        {"extract -", "EMPTY", "mox: extract: -: nothing to extract"},
        {"add - NOPE", "EMPTY", "mox: add: -: nothing to add"},
        {"list --json -", "EMPTY", "\"archive\": \"-\""},
        {"test -", "EMPTY", "mox compare - DIR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // The command is put together here because the fixture's own runner ties standard input to
        // /dev/null, and these cases need a file there.
        const std::string cmd = "cd '" + work_.string() + "' && '" MOX_BIN_DIR "/mox' " + c.args +
                                " <" + c.input + " >out 2>err";
        // This only makes sure that the shell could be started; the exit status of mox is not
        // compared, as the cases are about the wording.
        ASSERT_NE(std::system(cmd.c_str()), -1);
        const std::string said = slurp(work_ / "err") + slurp(work_ / "out");
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        // Part of the temporary file's name: finding it in either output means that its path got
        // through in place of the dash.
        EXPECT_EQ(said.find("mox-pipe-"), std::string::npos) << said;
    }
}

}  // namespace
}  // namespace mox::launch

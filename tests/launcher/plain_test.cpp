// What mox prints where its screen does not fit (here standard output is a
// file): one line per file with its method, sizes and ratio, then the
// summary; -q and -v; names that exist settled once (replace) or before the
// worker starts (skip); extract -C making its directory.
#include "launcher/cli/status.h"
#include "tests/launcher/cli_fixture.h"

namespace mox::launch {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Every byte of output is printable text or a newline: no control sequence.
bool plain_text(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 && c != '\n') return false;
        if (c == 0x7F) return false;
    }
    return true;
}

class Plain : public Cli {
   protected:
    // Three files: one squeezed, one stored (under 300 bytes), one empty.
    void three_files() {
        spit(work_ / "BIG.TXT", prose(20000, 3));
        spit(work_ / "NOTE.TXT", "a short note\n");
        spit(work_ / "ZERO.DAT", "");
    }
    // The entries of the archive by name.
    std::map<std::string, ArchiveEntry> entries_of(const std::string& archive) {
        std::map<std::string, ArchiveEntry> by_name;
        for (const ArchiveEntry& e : scan_archive_bytes(bytes_of(work_ / archive)).live()) {
            by_name[e.name] = e;
        }
        return by_name;
    }
};

TEST_F(Plain, AddSaysEachFileWithMethodSizesAndRatioThenTheSummary) {
    three_files();
    Outcome o = mox("add T.ARK");
    ASSERT_EQ(o.status, EXIT_DONE) << o.err;
    std::map<std::string, ArchiveEntry> e = entries_of("T.ARK");
    ASSERT_EQ(e.size(), 3u);
    const ArchiveEntry& big = e["BIG.TXT"];
    ASSERT_EQ(big.method, METHOD_SQUEEZED);
    const std::vector<std::string> expected = {
        "added BIG.TXT (squeezed, 20000 -> " + std::to_string(big.packed_size) + " bytes, " +
            std::to_string((big.packed_size * 100 + 10000) / 20000) + "%)",
        "added NOTE.TXT (stored, 13 -> 13 bytes, 100%)",
        "added ZERO.DAT (stored, 0 -> 0 bytes, -)",
        "3 files added",
    };
    EXPECT_EQ(lines_of(o.out), expected);
    EXPECT_TRUE(plain_text(o.out));

    fs::create_directory(work_ / "OUT");
    o = mox("extract -C OUT T.ARK");
    ASSERT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_EQ(lines_of(o.out)[0], "extracted BIG.TXT (squeezed, " +
                                      std::to_string(big.packed_size) + " -> 20000 bytes, " +
                                      std::to_string((big.packed_size * 100 + 10000) / 20000) +
                                      "%)");
    EXPECT_EQ(lines_of(o.out).back(), "3 files extracted, 0 skipped");
    EXPECT_TRUE(plain_text(o.out));
}

// -q keeps the problems and the summary; -v adds the worker's status line.
TEST_F(Plain, QuietAndVerbose) {
    three_files();
    Outcome o = mox("add -q T.ARK '*.TXT' NOPE");
    EXPECT_EQ(o.status, EXIT_PARTIAL) << o.err;
    EXPECT_EQ(o.out, "2 files added\n");
    EXPECT_EQ(o.err, "mox: add: NOPE: no file matches\n");

    o = mox("add -v T.ARK ZERO.DAT");
    ASSERT_EQ(o.status, EXIT_DONE) << o.err;
    const std::vector<std::string> lines = lines_of(o.out);
    const std::string dir = "C:" + std::string(work_.string());
    std::string dos_dir = dir;
    for (char& c : dos_dir) c = c == '/' ? '\\' : c;
    // The status line as the worker paints it (its directory part only while
    // the directory's text is shorter than 53 characters).
    const std::string line1 =
        dos_dir.size() < 53 ? "Squeezing :  " + dos_dir + "\\ZERO.DAT" : "Squeezing :  ZERO.DAT";
    ASSERT_GE(lines.size(), 3u) << o.out;
    EXPECT_EQ(lines[0], line1);
    EXPECT_EQ(lines[1], "       To :  T.ARK");
    EXPECT_EQ(lines[2], "added ZERO.DAT (stored, 0 -> 0 bytes, -)");
    EXPECT_EQ(lines.back(), "1 file added");

    fs::create_directory(work_ / "OUT");
    o = mox("extract -q -C OUT T.ARK");
    EXPECT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_EQ(o.out, "3 files extracted, 0 skipped\n");
}

// An extract in two worker runs (two entries of one name, the second in an
// archive joined after the first): each run's files are said by the time
// it ends, before any of the next run's: every line in archive order.
TEST_F(Plain, EachExtractRunsFilesAreSaidBeforeTheNextRuns) {
    std::string joined;
    std::vector<std::string> names;
    for (const std::string dir : {"a", "b"}) {
        fs::create_directories(work_ / dir);
        const std::string big[2] = {dir == "a" ? "B.TXT" : "D.TXT", dir == "a" ? "C.TXT" : "E.TXT"};
        spit(work_ / dir / "A.TXT", "the first file of " + dir + "\n");
        for (int i = 0; i < 2; ++i) spit(work_ / dir / big[i], prose(3000000, dir == "a" ? 1 : 2));
        const std::string last = dir == "a" ? "Z.TXT" : "Y.TXT";
        spit(work_ / dir / last, "the last file of " + dir + "\n");
        names.insert(names.end(), {"A.TXT", big[0], big[1], last});
        ASSERT_EQ(mox("add -q ../" + dir + ".ARK A.TXT " + big[0] + " " + big[1] + " " + last,
                      "cd " + dir + " &&")
                      .status,
                  EXIT_DONE);
        const std::string bytes = slurp(work_ / (dir + ".ARK"));
        joined += dir == "a" ? bytes.substr(0, bytes.size() - 2) : bytes;  // one end mark
    }
    spit(work_ / "J.ARK", joined);
    const Outcome o = mox("extract --existing=replace -C OUT J.ARK");
    EXPECT_EQ(o.status, EXIT_DONE) << o.err;
    std::vector<std::string> said;
    for (const std::string& l : lines_of(o.out)) {
        if (l.rfind("extracted ", 0) == 0) said.push_back(l.substr(10, l.find(' ', 10) - 10));
    }
    EXPECT_EQ(said, names) << o.out;
    EXPECT_EQ(slurp(work_ / "OUT/A.TXT"), "the first file of b\n");
}

// -v says more only where the help says it does: compare, delete, compact
// and repair print what they print without it, and their help says so.
TEST_F(Plain, VerboseChangesNothingWhereTheHelpSaysSo) {
    three_files();
    ASSERT_EQ(mox("add -q T.ARK").status, EXIT_DONE);
    const std::string archive = slurp(work_ / "T.ARK");
    const char* runs[] = {"compare T.ARK .", "delete T.ARK NOTE.TXT", "compact T.ARK",
                          "repair T.ARK"};
    for (const char* run : runs) {
        SCOPED_TRACE(run);
        Outcome o[2];
        for (int k = 0; k < 2; ++k) {
            spit(work_ / "U.ARK", archive);
            std::string args = run;
            args.replace(args.find("T.ARK"), 5, "U.ARK");
            o[k] = mox((k == 0 ? "" : "-v ") + args);
        }
        EXPECT_EQ(o[0].status, EXIT_DONE) << o[0].err;
        EXPECT_EQ(o[1].status, o[0].status);
        EXPECT_NE(o[0].out, "");
        EXPECT_EQ(o[1].out, o[0].out);
        EXPECT_EQ(o[1].err, o[0].err);
        const std::string command = std::string(run).substr(0, std::string(run).find(' '));
        const Outcome help = mox("help " + command);
        std::string flat;  // the help with its lines joined
        for (const std::string& l : lines_of(help.out)) {
            const size_t text = l.find_first_not_of(' ');
            flat += (text == std::string::npos ? "" : l.substr(text)) + " ";
        }
        EXPECT_NE(flat.find("compare, delete, compact and repair say the same with it"),
                  std::string::npos)
            << help.out;
    }
}

// -q leaves delete and repair --salvage their summary alone, without the
// line of each entry removed or kept.
TEST_F(Plain, QuietDeleteAndSalvageSayTheirSummaryAlone) {
    three_files();
    ASSERT_EQ(mox("add -q T.ARK").status, EXIT_DONE);
    const std::string archive = slurp(work_ / "T.ARK");
    struct Case {
        const char* args;
        const char* each;  // what the line of each entry begins with
        const char* summary;
    };
    const Case cases[] = {
        {"delete U.ARK NOTE.TXT ZERO.DAT", "removed ",
         "2 entries marked removed, 79 bytes (mox compact reclaims them)\n"},
        {"repair --salvage S.ARK U.ARK", "kept ",
         "S.ARK: 3 entries kept, 0 bytes dropped; U.ARK is unchanged\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Outcome o[2];
        for (int k = 0; k < 2; ++k) {
            spit(work_ / "U.ARK", archive);
            fs::remove(work_ / "S.ARK");
            o[k] = mox(std::string(k == 0 ? "" : "-q ") + c.args);
            EXPECT_EQ(o[k].status, EXIT_DONE) << o[k].err;
        }
        EXPECT_EQ(o[0].out.rfind(c.each, 0), 0u) << o[0].out;
        EXPECT_NE(o[0].out.find(c.summary), std::string::npos) << o[0].out;
        EXPECT_EQ(o[1].out, c.summary);
        EXPECT_EQ(o[1].err, o[0].err);
    }
}

// skip leaves the names that exist out before the worker starts and says
// each; replace replaces every one, asked once.
TEST_F(Plain, NamesThatExistSettledOnce) {
    three_files();
    ASSERT_EQ(mox("add --store T.ARK BIG.TXT NOTE.TXT").status, EXIT_DONE);
    spit(work_ / "NOTE.TXT", "a longer note now\n");
    Outcome o = mox("add --existing=skip T.ARK");
    EXPECT_EQ(o.status, EXIT_PARTIAL) << o.err;
    EXPECT_EQ(lines_of(o.out), (std::vector<std::string>{
                                   "added ZERO.DAT (stored, 0 -> 0 bytes, -)",
                                   "not added BIG.TXT (already in the archive)",
                                   "not added NOTE.TXT (already in the archive)",
                                   "1 file added, 2 not added",
                               }));
    EXPECT_EQ(entries_of("T.ARK")["NOTE.TXT"].unpacked_size, 13);

    // Every name exists: no worker runs at all.
    const std::string before = slurp(work_ / "T.ARK");
    o = mox("add --existing=skip T.ARK NOTE.TXT ZERO.DAT");
    EXPECT_EQ(o.status, EXIT_PARTIAL) << o.err;
    EXPECT_EQ(o.out,
              "not added NOTE.TXT (already in the archive)\nnot added ZERO.DAT (already in the "
              "archive)\n0 files added, 2 not added\n");
    EXPECT_EQ(slurp(work_ / "T.ARK"), before);

    o = mox("add --existing=replace T.ARK NOTE.TXT BIG.TXT");
    EXPECT_EQ(o.status, EXIT_DONE) << o.err;
    std::map<std::string, ArchiveEntry> e = entries_of("T.ARK");
    EXPECT_EQ(e["NOTE.TXT"].unpacked_size, 18);
    EXPECT_EQ(e["BIG.TXT"].method, METHOD_SQUEEZED);
    EXPECT_EQ(e.size(), 3u);
    EXPECT_NE(o.out.find("2 files added, 2 old entries removed"), std::string::npos) << o.out;

    fs::create_directory(work_ / "OUT");
    spit(work_ / "OUT" / "NOTE.TXT", "mine");
    o = mox("extract --existing=skip -C OUT T.ARK");
    EXPECT_EQ(o.status, EXIT_PARTIAL) << o.err;
    EXPECT_NE(o.out.find("skipped NOTE.TXT (the file exists)\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("2 files extracted, 1 skipped\n"), std::string::npos) << o.out;
    EXPECT_EQ(slurp(work_ / "OUT" / "NOTE.TXT"), "mine");
    o = mox("extract --existing=replace -C OUT T.ARK");
    EXPECT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_EQ(slurp(work_ / "OUT" / "NOTE.TXT"), "a longer note now\n");
}

// One add in two worker runs (the second begins with a file whose archive
// name the first holds): each run's files are said by the time it ends, its
// last one too, before any file of the next run, however the ticks of the
// runs fell: every file once, in archive order.
TEST_F(Plain, EachRunsFilesAreSaidBeforeTheNextRuns) {
    std::vector<std::string> paths;
    for (const std::string dir : {"a", "b"}) {
        fs::create_directories(work_ / dir);
        paths.push_back(dir + "/A.TXT");
        spit(work_ / paths.back(), "the first file of " + dir + "\n");
        for (int i = 1; i <= 3; ++i) {
            paths.push_back(dir + (dir == "a" ? "/M" : "/N") + std::to_string(i) + ".TXT");
            spit(work_ / paths.back(), prose(1500000, static_cast<unsigned>(i)));
        }
        paths.push_back(dir + (dir == "a" ? "/Z.TXT" : "/Y.TXT"));
        spit(work_ / paths.back(), "the last file of " + dir + "\n");
    }
    const Outcome o = mox("add --existing=replace T.ARK a b");
    EXPECT_EQ(o.status, EXIT_DONE) << o.err;
    // "added NAME from PATH (METHOD, ...)": the paths in the order said.
    std::vector<std::string> said;
    for (const std::string& l : lines_of(o.out)) {
        const size_t from = l.find(" from "), paren = l.find(" (");
        if (l.rfind("added ", 0) != 0 || from == std::string::npos || paren == std::string::npos) {
            continue;
        }
        said.push_back(l.substr(from + 6, paren - from - 6));
    }
    EXPECT_EQ(said, paths) << o.out;
    EXPECT_NE(o.out.find("added A.TXT from a/A.TXT, then replaced by a later file of that name\n"),
              std::string::npos)
        << o.out;
}

TEST_F(Plain, ExtractMakesTheDirectoryAndItsParents) {
    spit(work_ / "A.TXT", "alpha");
    ASSERT_EQ(mox("add T.ARK").status, EXIT_DONE);
    Outcome o = mox("extract -C NEW/DEEPER T.ARK");
    ASSERT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_EQ(lines_of(o.out)[0], "created the directory NEW/DEEPER");
    EXPECT_EQ(slurp(work_ / "NEW" / "DEEPER" / "A.TXT"), "alpha");
    o = mox("extract -q -C NEW2 T.ARK");
    EXPECT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_EQ(o.out, "1 file extracted, 0 skipped\n");
    EXPECT_TRUE(fs::is_directory(work_ / "NEW2"));

    // Nothing is made where a file stands in the way, nor for a run that has
    // nothing to extract.
    o = mox("extract -C A.TXT/SUB T.ARK");
    EXPECT_EQ(o.status, EXIT_FAILED);
    EXPECT_NE(o.err.find("A.TXT/SUB: not a directory"), std::string::npos) << o.err;
    o = mox("extract -C NONE T.ARK NOPE");
    EXPECT_EQ(o.status, EXIT_PARTIAL);
    EXPECT_FALSE(fs::exists(work_ / "NONE"));
}

}  // namespace
}  // namespace mox::launch

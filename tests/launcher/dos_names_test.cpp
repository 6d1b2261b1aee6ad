// 8.3 names for host names, the clash rule, the map file's text and the
// paths a map may hold.
#include "launcher/names/dos_names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "launcher/names/name_map.h"
#include "launcher/names/select.h"

namespace mox::launch {
namespace {

// Each refused name is paired with the exact words for its reason, and an empty problem marks a
// name that fits. Lower case fits too, so case is no ground for refusal. A long name gets
// different words with and without a dot: verylongname.c against verylongname.
TEST(DosNames, SaysWhyANameIsNotOne) {
    struct Case {
        const char* name;
        const char* problem;
    };
    const Case cases[] = {
        {"README.TXT", ""},
        {"readme.txt", ""},
        {"1-2_3~4.$$$", ""},
        {"", "is empty"},
        {"My File.txt", "holds a blank"},
        {"notes.markdown", "has more than 3 characters after the dot"},
        {"verylongname.c", "has more than 8 characters before the dot"},
        {"verylongname", "is longer than 8 characters"},
        {"a.b.c", "holds more than one dot"},
        {".profile", "starts with a dot"},
        {"NAME.", "ends with a dot"},
        {"A+B.C", "holds the character +"},
        {"X[1]", "holds the character ["},
        {"\xc3\xa9t\xc3\xa9.txt", "holds characters outside ASCII"},
        {"tab\there", "holds a control character"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dos_name_problem(c.name), c.problem) << c.name;
        // fits_83 has to agree with dos_name_problem on every row: true exactly where the problem
        // is empty.
        EXPECT_EQ(fits_83(c.name), std::string(c.problem).empty()) << c.name;
    }
}

// Only the last dot separates the extension; earlier ones become '_' before the cut to 8 and 3. So
// archive.tar.gz goes through ARCHIVE_TAR to ARCHIVE_.GZ. Leading dots and a trailing one are
// dropped, and a name of nothing but dots still yields "_", never an empty name.
TEST(DosNames, FormOfAHostName) {
    struct Case {
        const char* host;
        const char* form;
    };
    const Case cases[] = {
        {"My File.txt", "MY_FILE.TXT"},
        {"notes.markdown", "NOTES.MAR"},
        {"verylongname.c", "VERYLONG.C"},
        {"archive.tar.gz", "ARCHIVE_.GZ"},
        {".bashrc", "BASHRC"},
        {"..hidden.conf", "HIDDEN.CON"},
        {"Makefile", "MAKEFILE"},
        {"a+b=c;d.x y", "A_B_C_D.X_Y"},
        {"\xc3\xa9t\xc3\xa9.txt", "_T_.TXT"},      // two-byte characters: one '_' each
        {"\xe6\x97\xa5\xe6\x9c\xac.md", "__.MD"},  // three-byte characters
        {"\xff\xfe.bin", "__.BIN"},                // bytes that start no character
        {"trailing.", "TRAILING"},
        {"...", "_"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dos_form(c.host), c.form) << c.host;
        // Whatever the host name held, its form must itself pass the 8.3 check.
        EXPECT_EQ(dos_name_problem(dos_form(c.host)), "") << c.host;
    }
}

TEST(DosNames, ClashesGetTheSmallestFreeNumber) {
    DosNamer n;
    n.reserve("readme.txt");  // the archive's names and the run's own 8.3 names
    n.reserve("MY_FIL~1.TXT");
    EXPECT_TRUE(n.taken("README.TXT"));
    EXPECT_FALSE(n.taken("OTHER.TXT"));
    // The order of the steps matters: each assign takes the name it returns, so a later step meets
    // the names of the earlier ones as well as the two reserved above. NOTES.mar ends in ~2
    // because the two steps before it took NOTES.MAR and NOTES~1.MAR.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"ReadMe.txt ", "README~1.TXT"},  // form README.TXT, taken in another case
        {"ReadMe.txt~", "README~2.TXT"},  // the extension cut to 3
        {"my file.txt", "MY_FILE.TXT"},
        {"My File.txt", "MY_FIL~2.TXT"},  // BASE~N keeps 8 characters; ~1 is taken
        {"my  file.text", "MY__FILE.TEX"},
        {"notes.markdown", "NOTES.MAR"},
        {"Notes.Markdown", "NOTES~1.MAR"},
        {"NOTES.mar ", "NOTES~2.MAR"},
    };
    for (const auto& [host, expected] : steps) EXPECT_EQ(n.assign(host), expected) << host;
    // Assigned names count as taken just as reserved ones do, whatever the case of the query.
    EXPECT_TRUE(n.taken("notes~2.mar"));
}

TEST(DosNames, ManyClashesStayUniqueAndValid) {
    DosNamer n;
    std::set<std::string> seen;
    for (int i = 0; i < 12000; ++i) {
        // The three host names differ only past the eighth character, so all 12,000 calls compete
        // for SAME_LON.TEX. The first gets it plain and the other 11,999 get a number.
        std::string name = n.assign("same long name " + std::to_string(i % 3) + ".text");
        EXPECT_EQ(dos_name_problem(name), "") << name;
        EXPECT_TRUE(seen.insert(name).second) << name;
    }
    EXPECT_TRUE(seen.count("SAME_LON.TEX"));
    // The base gives way as the number grows, so that base, '~' and digits fill 8 characters: ~9
    // leaves 6 of the base, ~10 leaves 5, ~1000 leaves 3 and ~11999 leaves 2.
    EXPECT_TRUE(seen.count("SAME_L~9.TEX"));
    EXPECT_TRUE(seen.count("SAME_~10.TEX"));
    EXPECT_TRUE(seen.count("SAM~1000.TEX"));
    EXPECT_TRUE(seen.count("SA~11999.TEX"));
}

TEST(DosNames, PathEscapesRoundTrip) {
    struct Case {
        std::string path;
        std::string text;
    };
    // Blanks are escaped only at the ends of a path, where parse_map would trim them; inside they
    // stay readable. UTF-8 bytes pass unchanged. The NUL case gives its length, 5, since the
    // literal would otherwise end at the NUL.
    const Case cases[] = {
        {"docs/My File.txt", "docs/My File.txt"},
        {"a\\b", "a\\\\b"},
        {"tab\there", "tab\\there"},
        {"line\nbreak\r", "line\\nbreak\\r"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1b[1m", "\\x1B[1m"},
        {" lead and trail ", "\\x20lead and trail\\x20"},
        {"\xc3\xa9t\xc3\xa9/\xe6\x97\xa5", "\xc3\xa9t\xc3\xa9/\xe6\x97\xa5"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escape_map_path(c.path), c.text);
        std::string back;
        EXPECT_TRUE(unescape_map_path(c.text, back)) << c.text;
        EXPECT_EQ(back, c.path);
    }
    std::string out;
    // A backslash at the end, an unknown letter, and \x without two hex digits are each refused
    // rather than taken literally.
    for (const char* bad : {"end\\", "\\q", "\\x4", "\\xZZ", "\\x"}) {
        EXPECT_FALSE(unescape_map_path(bad, out)) << bad;
    }
}

TEST(DosNames, MapTextRoundTripsAndReportsBadLines) {
    // The last path starts and ends with a blank and holds a tab, so it survives the trip only if
    // format_map escapes it.
    const std::vector<MapLine> lines = {
        {"MY_FILE.TXT", "docs/My File.txt"},
        {"README.TXT", "src/README.TXT"},
        {"A~1", " odd\tname "},
    };
    MapParse back = parse_map(format_map(lines));
    EXPECT_TRUE(back.errors.empty());
    ASSERT_EQ(back.lines.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(back.lines[i].archive_name, lines[i].archive_name);
        EXPECT_EQ(back.lines[i].path, lines[i].path);
    }

    MapParse p = parse_map(
        "# comment\n"
        "\n"
        "A.TXT   docs/a b.txt  \r\n"
        "B.TXT\n"
        "verylongname.txt x\n"
        "C.TXT bad\\q\n"
        "A.TXT again\n"
        "  D.TXT\t\tlast");
    ASSERT_EQ(p.lines.size(), 2u);
    EXPECT_EQ(p.lines[0].archive_name, "A.TXT");
    EXPECT_EQ(p.lines[0].path, "docs/a b.txt");
    EXPECT_EQ(p.lines[1].archive_name, "D.TXT");
    EXPECT_EQ(p.lines[1].path, "last");
    const std::vector<std::string> errors = {
        "line 4: B.TXT has no path",
        "line 5: verylongname.txt is not a DOS 8.3 name (it has more than 8 characters before the "
        "dot)",
        "line 6: malformed escape in the path",
        "line 7: A.TXT is mapped already on line 3",
    };
    EXPECT_EQ(p.errors, errors);
}

// normalize_path drops "." steps and doubled or trailing slashes but keeps "..", so
// target_path_problem can refuse it, even in docs/sub/../a, which would stay inside the folder.
// map_path_of resolves ".." instead and drops what would climb out, as well as a leading slash:
// ../../a/../b becomes b.
TEST(DosNames, PathsAMapMayHold) {
    struct Case {
        const char* path;
        const char* normalized;
        const char* problem;
        const char* map_path;
    };
    const Case cases[] = {
        {"docs/a.txt", "docs/a.txt", "", "docs/a.txt"},
        {"./docs//sub/./a.txt", "docs/sub/a.txt", "", "docs/sub/a.txt"},
        {"docs/", "docs", "", "docs"},
        {"/etc/passwd", "/etc/passwd", "is absolute", "etc/passwd"},
        {"../x", "../x", "leaves the folder through ..", "x"},
        {"../../a/../b", "../../a/../b", "leaves the folder through ..", "b"},
        {"docs/../../x", "docs/../../x", "leaves the folder through ..", "x"},
        {"docs/sub/../a", "docs/sub/../a", "leaves the folder through ..", "docs/a"},
        {"", "", "is empty", ""},
        {"./.", "", "is empty", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalize_path(c.path), c.normalized) << c.path;
        EXPECT_EQ(target_path_problem(c.path), c.problem) << c.path;
        EXPECT_EQ(map_path_of(c.path), c.map_path) << c.path;
    }
    // This case stands outside the table because a const char* field would end at the NUL and pass
    // for plain "a".
    EXPECT_EQ(target_path_problem(std::string("a\0b", 3)), "holds a NUL byte");
}

TEST(DosNames, MapFileIsWrittenWholeAndReadBack) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/mox-map-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    const std::string path = (dir / "names.map").string();
    std::string error;
    ASSERT_TRUE(write_map_file(path, {{"A.TXT", "x/a.txt"}}, error)) << error;
    // The second write must replace the first: had it appended, three lines would come back below
    // instead of two.
    ASSERT_TRUE(write_map_file(path, {{"B.TXT", "y/b.txt"}, {"C.TXT", "c"}}, error)) << error;
    MapParse p;
    ASSERT_TRUE(read_map_file(path, p, error)) << error;
    ASSERT_EQ(p.lines.size(), 2u);
    EXPECT_EQ(p.lines[0].path, "y/b.txt");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1)
        << "no temporary file stays beside the map";
    EXPECT_FALSE(read_map_file((dir / "none").string(), p, error));
    // The error is the system's reason alone, without the path.
    EXPECT_EQ(error, "No such file or directory");
    // A missing parent folder makes the write fail; it is not created.
    EXPECT_FALSE(write_map_file((dir / "no" / "map").string(), {}, error));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace mox::launch

// 8.3 name fitting, the directory listing and selection by patterns.
#include "launcher/names/select.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/block.h"

namespace mox::launch {
namespace {

// Checks the rules that decide which files take part: whether a name fits 8.3, which names a set
// of patterns picks, what a directory listing contains and which entry names are refused. Most
// tests run a table of cases through one function; the listing test needs a real temporary
// directory. Fitting 8.3 is the stricter rule: "A B" does not fit, yet it is allowed as an entry
// name.
TEST(Names, FitsDos83) {
    struct Case {
        const char* name;
        bool fits;
    };
    const Case cases[] = {
        {"A", true},
        {"README.TXT", true},
        {"readme.txt", true},
        {"ABCDEFGH.ABC", true},
        {"ABCDEFGHI", false},
        {"ABCDEFGH.ABCD", false},
        {"A.B.C", false},
        {".PROFILE", false},
        {"NAME.", false},
        {"", false},
        {".", false},
        {"..", false},
        {"A B", false},
        {"A*B", false},
        {"A+B.C", false},
        {"X[1]", false},
        {"\xc3\xa9t\xc3\xa9", false},
        {"1-2_3~4.$$$", true},
        {"BACKUP.ARK", true},
    };
    for (const Case& c : cases) EXPECT_EQ(fits_83(c.name), c.fits) << c.name;
    // The extension counts in either case, but a bare "ARK" without a dot is no archive name.
    EXPECT_TRUE(is_ark_name("BACKUP.ARK"));
    EXPECT_TRUE(is_ark_name("old.ark"));
    EXPECT_FALSE(is_ark_name("ARK"));
    EXPECT_FALSE(is_ark_name("X.ARC"));
}

TEST(Names, SelectsByExactNameAndPattern) {
    const std::vector<std::string> names = {"A.TXT", "B.TXT", "C.DAT", "readme.md"};
    struct Case {
        std::vector<std::string> patterns;
        std::vector<bool> chosen;
        std::vector<std::string> unmatched;
    };
    // The chosen flags run parallel to names. No patterns at all choose everything, case is
    // ignored, and a pattern that picks nothing is handed back: with "NONE" and "B*", B.TXT is
    // chosen and "NONE" is unmatched.
    const Case cases[] = {
        {{}, {true, true, true, true}, {}},
        {{"*.TXT"}, {true, true, false, false}, {}},
        {{"c.dat"}, {false, false, true, false}, {}},
        {{"README.*", "?.DAT"}, {false, false, true, true}, {}},
        {{"NONE", "B*"}, {false, true, false, false}, {"NONE"}},
        {{"[AC].*"}, {true, false, true, false}, {}},
    };
    // named_by also accepts names that do not fit 8.3.
    EXPECT_TRUE(named_by("long name.txt", {}));
    EXPECT_TRUE(named_by("long name.txt", {"*.TXT"}));
    EXPECT_FALSE(named_by("long name.txt", {"A.TXT"}));
    for (const Case& c : cases) {
        Selection s = select_names(names, c.patterns);
        EXPECT_EQ(s.chosen, c.chosen);
        EXPECT_EQ(s.unmatched, c.unmatched);
    }
}

TEST(Names, ListsRegularFilesThatFitAndLeavesOutTheArchive) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/mox-dir-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    for (const char* n : {"B.TXT", "A.TXT", "long-name.text", "T.ARK"})
        std::ofstream(dir / n) << "xyz";
    // The folder appears neither among the files nor in the notes.
    fs::create_directory(dir / "SUB");
    fs::create_symlink("A.TXT", dir / "LINK");
    struct stat st;
    ASSERT_EQ(::stat((dir / "T.ARK").c_str(), &st), 0);
    // The archive is recognised by device and inode, not by name, so it is left out whatever it is
    // called.
    DirListing l = list_directory(dir, st.st_dev, st.st_ino);
    ASSERT_EQ(l.files.size(), 3u);
    // B.TXT was created first, so this order comes from sorting.
    EXPECT_EQ(l.files[0].name, "A.TXT");
    EXPECT_EQ(l.files[1].name, "B.TXT");
    EXPECT_EQ(l.files[2].name, "LINK");  // a link to a regular file is a regular file
    EXPECT_EQ(l.files[0].size, 3);
    // Only the name that does not fit earns a note; the archive and the folder are passed over
    // silently.
    ASSERT_EQ(l.notes.size(), 1u);
    EXPECT_EQ(l.notes[0].name, "long-name.text");
    EXPECT_EQ(l.notes[0].reason, "name does not fit DOS 8.3");
    fs::remove_all(dir);
}

// The launcher refuses exactly the names the workers refuse, and says why.
TEST(Names, EntryNamesTheHostRefusesHaveAReason) {
    struct Case {
        std::vector<uint8_t> raw;  // up to 13 bytes, zero-filled
        const char* why;           // "" when allowed
    };
    // Built from a C string, so a case cannot hold a zero byte.
    auto b = [](std::string s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    const std::vector<Case> cases = {
        {b("A.TXT"), ""},
        {b("ABCDEFGH.TXT"), ""},
        {b("\x82T\x9b.TXT"), ""},  // 80h-FFh allowed (compared unsigned)
        {b("\xff"), ""},
        {b("A B"), ""},
        {b(""), "the name is empty"},
        {b("ABCDEFGHIJKLM"), "the name is longer than 12 characters"},
        {b("."), "the name . names a directory"},
        {b(".."), "the name .. names a directory"},
        {b("A\x01\x1b[2J.TX"), "the name holds a control character"},
        {b("A\nB.TXT"), "the name holds a control character"},
        {b("A\x7f"), "the name holds a control character"},
        {b("../EVIL"), "the name holds a path separator"},
        {b("..\\EVIL"), "the name holds a path separator"},
        {b("C:EVIL"), "the name holds a drive colon"},
    };
    for (const Case& c : cases) {
        // Zero-filled, so shorter names end in a zero. The 13-character case fills the array and
        // has no terminator, so both functions must stop after 13 bytes.
        uint8_t raw[13] = {};
        std::copy(c.raw.begin(), c.raw.end(), raw);
        const std::string shown(c.raw.begin(), c.raw.end());
        EXPECT_EQ(entry_name_problem(raw), c.why) << shown;
        // An empty reason means allowed, which ties the two functions together: a rule added to
        // one and not the other fails here.
        EXPECT_EQ(name_allowed(reinterpret_cast<const char*>(raw)), *c.why == 0) << shown;
    }
}

}  // namespace
}  // namespace mox::launch

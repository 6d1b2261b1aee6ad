// The name view of MOX_NAME_VIEW: bare names of the working directory that
// stand for files of other folders, as links of those names would.
#include "platform/name_view.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/layout.h"
#include "platform/platform.h"

namespace mox {
namespace {

// Checks how the DOS file calls resolve bare names through a table that maps each one to a file in
// another folder. view_table builds such a table in memory from ViewName entries and folder paths,
// and the fixture writes it to disk, points MOX_NAME_VIEW at it and resets the platform's file
// state. The tests then open, measure and look up names relative to a temporary working directory,
// with tables that are sound, damaged or very long. Since the environment variable and the working
// directory belong to the whole process, the fixture puts both back after each test.
struct ViewName {
    std::string name;  // as the worker asks for it
    uint32_t folder;   // index into the folders
    std::string host_name;
};

// A table of the layout of platform/name_view.h.
std::vector<uint8_t> view_table(const std::vector<ViewName>& names,
                                const std::vector<std::string>& folders) {
    const size_t count = names.size();
    // The fixed part is the head, the records, one 4-byte sorted number per name and one 4-byte
    // offset per folder. The texts are appended behind it, so this size is also the offset of the
    // first text.
    size_t texts_at = NAME_VIEW_HEAD + count * (NAME_VIEW_RECORD + 4) + folders.size() * 4;
    std::vector<uint8_t> t(texts_at, 0);
    std::memcpy(t.data(), NAME_VIEW_MAGIC, sizeof NAME_VIEW_MAGIC);
    put_le32(t.data() + 8, static_cast<uint32_t>(count));
    put_le32(t.data() + 12, static_cast<uint32_t>(folders.size()));
    // Appends a NUL-terminated text and returns its offset from the table's start. The append may
    // move the vector's storage, so a pointer into t taken before the call must not be used after
    // it.
    auto text = [&t](const std::string& s) {
        const auto at = static_cast<uint32_t>(t.size());
        t.insert(t.end(), s.begin(), s.end());
        t.push_back(0);
        return at;
    };
    std::vector<uint32_t> sorted;
    for (size_t k = 0; k < count; ++k) {
        uint8_t* r = t.data() + NAME_VIEW_HEAD + k * NAME_VIEW_RECORD;
        // The name is copied without a NUL; the zero-filled record supplies the padding. It has to
        // end before NAME_VIEW_FOLDER_AT, since the next write goes there.
        std::memcpy(r, names[k].name.data(), names[k].name.size());
        put_le32(r + NAME_VIEW_FOLDER_AT, names[k].folder);
        const uint32_t at = text(names[k].host_name);
        // The record's address is worked out afresh because text() may have moved the storage r
        // points into.
        put_le32(t.data() + NAME_VIEW_HEAD + k * NAME_VIEW_RECORD + NAME_VIEW_TEXT_AT, at);
        sorted.push_back(static_cast<uint32_t>(k));
    }
    // Records stay in the caller's order and only their numbers are sorted, by name. For usual()
    // that gives 1, 2, 0: B.C, GONE.C, LONGFI~1.C.
    std::sort(sorted.begin(), sorted.end(),
              [&names](uint32_t a, uint32_t b) { return names[a].name < names[b].name; });
    for (size_t k = 0; k < count; ++k) {
        put_le32(t.data() + NAME_VIEW_HEAD + count * NAME_VIEW_RECORD + k * 4, sorted[k]);
    }
    // Folder paths go in after all host names, so the last folder's path ends the table; a test
    // below relies on that.
    for (size_t f = 0; f < folders.size(); ++f) {
        const uint32_t at = text(folders[f]);
        put_le32(t.data() + NAME_VIEW_HEAD + count * (NAME_VIEW_RECORD + 4) + f * 4, at);
    }
    return t;
}

class NameViewTest : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mox-view-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        for (const char* d : {"/cwd", "/one", "/two"}) {
            ASSERT_EQ(mkdir((root_ + d).c_str(), 0755), 0);
        }
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        // Kept so that TearDown can leave the temporary tree before deleting it.
        back_ = here;
        ASSERT_EQ(chdir((root_ + "/cwd").c_str()), 0);
        put("/one/long file name.c", "the first file");
        put("/two/b.c", "the second, longer file");
        put("/cwd/HERE.TXT", "in the working folder");
    }
    void TearDown() override {
        ::unsetenv("MOX_NAME_VIEW");
        platform_files_reset();
        ASSERT_EQ(chdir(back_.c_str()), 0);
        ASSERT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0);
    }
    void put(const std::string& path, const std::string& text) {
        const int fd = open((root_ + path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    // Writes `table` beside the folders and names it in MOX_NAME_VIEW.
    void use(const std::vector<uint8_t>& table) {
        const std::string path = root_ + "/view";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, table.data(), table.size()), static_cast<ssize_t>(table.size()));
        close(fd);
        ::setenv("MOX_NAME_VIEW", path.c_str(), 1);
        // Comes after the file is written and the variable set, so that a test can call use()
        // again with another table and have it take effect.
        platform_files_reset();
    }
    // Two names that lead to files of 14 and 23 bytes, and GONE.C, whose target is never created.
    std::vector<uint8_t> usual() const {
        return view_table(
            {{"LONGFI~1.C", 0, "long file name.c"}, {"B.C", 1, "b.c"}, {"GONE.C", 1, "gone.c"}},
            {root_ + "/one", root_ + "/two"});
    }
    // Failure to open and failure to read give different marker texts. One read of up to 256 bytes
    // is enough for the short files here.
    std::string read_all(const char* name) {
        const int h = dos_open_read(name);
        if (h < 0) return "(no handle)";
        char buf[256];
        const int32_t n = dos_read(h, buf, sizeof buf);
        dos_close(h);
        return n < 0 ? "(no read)" : std::string(buf, static_cast<size_t>(n));
    }
    std::string root_, back_;
};

TEST_F(NameViewTest, AViewedNameIsItsFileAsALinkWouldBe) {
    use(usual());
    // Asked out of the table's order too: the sorted numbers find them.
    for (const char* name : {"B.C", "LONGFI~1.C", "B.C"}) {
        SCOPED_TRACE(name);
        const std::string text =
            std::strcmp(name, "B.C") == 0 ? "the second, longer file" : "the first file";
        DosFind found;
        ASSERT_EQ(dos_find_first(name, &found), 0);
        EXPECT_EQ(found.size, static_cast<int32_t>(text.size()));
        EXPECT_EQ(dos_file_length(name), static_cast<int32_t>(text.size()));
        EXPECT_EQ(dos_exists(name), 1);
        EXPECT_EQ(read_all(name), text);
    }
    // Never written through, as a link is not.
    errno = 0;
    EXPECT_LT(dos_create("B.C"), 0);
    EXPECT_EQ(errno, ELOOP);
    struct stat st;
    // The refused create must not have left a real B.C in the working directory either.
    EXPECT_NE(lstat((root_ + "/cwd/B.C").c_str(), &st), 0);
    EXPECT_EQ(stat((root_ + "/two/b.c").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 23);
}

TEST_F(NameViewTest, AViewedNameWithoutItsFileIsALinkThatLeadsNowhere) {
    use(usual());
    DosFind found;
    EXPECT_NE(dos_find_first("GONE.C", &found), 0);
    EXPECT_EQ(dos_file_length("GONE.C"), -1);
    EXPECT_EQ(read_all("GONE.C"), "(no handle)");
    // Existence is asked of the name itself, so a dangling entry counts as present although it has
    // no length and cannot be opened.
    EXPECT_EQ(dos_exists("GONE.C"), 1);
    // A name of the working folder that the view does not hold is that file.
    EXPECT_EQ(read_all("HERE.TXT"), "in the working folder");
    EXPECT_EQ(dos_exists("NONE.C"), 0);
}

TEST_F(NameViewTest, ATableNotOfItsFormIsNoView) {
    std::vector<uint8_t> wrong_magic = usual();
    wrong_magic[7] = '2';
    std::vector<uint8_t> counts_too_big = usual();
    // The count at offset 8 now claims 1000 records, far more than the table's bytes can hold.
    put_le32(counts_too_big.data() + 8, 1000);
    std::vector<uint8_t> cut = usual();
    cut.resize(NAME_VIEW_HEAD - 1);
    const std::vector<uint8_t> cases[] = {wrong_magic, counts_too_big, cut};
    for (const std::vector<uint8_t>& table : cases) {
        use(table);
        // With the table rejected, B.C must fall through to this real file, while LONGFI~1.C,
        // known only to the view, must vanish.
        put("/cwd/B.C", "the working folder's own");
        EXPECT_EQ(read_all("B.C"), "the working folder's own");
        EXPECT_EQ(dos_exists("LONGFI~1.C"), 0);
    }
}

TEST_F(NameViewTest, AnOffsetOutsideTheTableLeadsNowhere) {
    std::vector<uint8_t> table = usual();
    // B.C's name and the second folder's path point past the end.
    put_le32(table.data() + NAME_VIEW_HEAD + NAME_VIEW_RECORD + NAME_VIEW_TEXT_AT,
             static_cast<uint32_t>(table.size()));
    use(table);
    // A bad text offset spoils only its own entry: the name is still held by the view, and other
    // names still resolve.
    EXPECT_EQ(dos_file_length("B.C"), -1);
    EXPECT_EQ(dos_exists("B.C"), 1);
    EXPECT_EQ(read_all("LONGFI~1.C"), "the first file");
    // A text without its NUL at the end of the table.
    table = usual();
    table.back() = 'x';  // the second folder's path is the last text
    use(table);
    // B.C uses the second folder, whose path now lacks its end; LONGFI~1.C uses the first and is
    // unaffected.
    EXPECT_EQ(dos_file_length("B.C"), -1);
    EXPECT_EQ(dos_file_length("LONGFI~1.C"), 14);
}

// The pages of the names asked for are given back as the worker goes: a
// name asked for again out of turn is read again from the table.
TEST_F(NameViewTest, ManyNamesInTurnAndEarlyOnesAgain) {
    std::vector<ViewName> names;
    for (int k = 0; k < 20000; ++k) {
        char name[16];
        // Zero padding makes the sorted order equal the numeric order, so the first pass walks the
        // table from front to back.
        std::snprintf(name, sizeof name, "N%05d.C", k);
        names.push_back({name, static_cast<uint32_t>(k % 2), k % 2 ? "b.c" : "long file name.c"});
    }
    use(view_table(names, {root_ + "/one", root_ + "/two"}));
    for (int pass = 0; pass < 2; ++pass) {
        // The second pass starts again at 0 and jumps by 997 up to 19940. The step is odd, so the
        // names alternate between the two folders.
        for (int k = 0; k < 20000; k += pass == 0 ? 1 : 997) {
            SCOPED_TRACE(names[static_cast<size_t>(k)].name);
            ASSERT_EQ(dos_file_length(names[static_cast<size_t>(k)].name.c_str()), k % 2 ? 23 : 14);
        }
    }
    EXPECT_EQ(read_all("N00000.C"), "the first file");
}

TEST_F(NameViewTest, FullPathsAndNamesTooLongAreNotViewed) {
    use(usual());
    put("/cwd/LONGFI~1.C", "a file of that name in the working folder");
    const std::string full = "C:" + root_ + "/cwd/LONGFI~1.C";
    std::string dos = full;
    for (char& c : dos) {
        if (c == '/') c = '\\';
    }
    // The full path reaches the real 41-byte file, while the bare name below still gives the
    // viewed 14-byte one: the view goes before the working directory.
    EXPECT_EQ(dos_file_length(dos.c_str()), 41);
    EXPECT_EQ(dos_file_length("LONGFI~1.C"), 14);
    NameViewHit hit;
    // Thirteen characters, one more than the twelve of an 8.3 name.
    EXPECT_FALSE(name_view_find("THIRTEEN.CHAR", &hit));
    EXPECT_FALSE(name_view_find("", &hit));
}

}  // namespace
}  // namespace mox

// The index an add leaves, and choosing entries by their paths.
#include "launcher/names/tree_records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "launcher/names/tree_select.h"
#include "tests/launcher/entries.h"

namespace mox::launch {
namespace {

TEST(TreeSelect, PatternsChooseAPathOrTheFoldersItLiesIn) {
    struct Case {
        std::string path;
        std::vector<std::string> patterns;
        bool chosen;
    };
    const std::vector<Case> cases = {
        {"src/main.c", {}, true},
        {"src/main.c", {"src"}, true},
        {"src/main.c", {"SRC/*.C"}, true},
        {"src/main.c", {"s*"}, true},
        {"src/main.c", {"*.c"}, false},  // '*' does not cross a '/'
        {"src/main.c", {"*/*.c"}, true},
        {"src/main.c", {"sr"}, false},
        {"src/main.c", {"src/main.c/x"}, false},
        {"srcx/main.c", {"src"}, false},
        {"docs/a b.txt", {"docs/a b.txt"}, true},
    };
    for (const Case& c : cases) {
        std::vector<bool> used;
        EXPECT_EQ(path_chosen(c.path, "", c.patterns, used), c.chosen)
            << c.path << " " << (c.patterns.empty() ? "" : c.patterns[0]);
    }
    // The 8.3 name chooses too, and each pattern that chose is noted.
    std::vector<bool> used;
    EXPECT_TRUE(path_chosen("src/main.c", "MAIN.C", {"nothing", "main.c"}, used));
    EXPECT_EQ(used, (std::vector<bool>{false, true}));
}

WalkedFile walked(const std::string& dir, const std::string& name, uint16_t mode) {
    WalkedFile f;
    f.dir = dir;
    f.name = name;
    f.mode = mode;
    f.mtime = 1700000000;
    f.mtime_nsec = 42;
    return f;
}

WalkedOther other(WalkedOther::Kind kind, const std::string& path, const std::string& target = "") {
    WalkedOther o;
    o.kind = kind;
    o.path = path;
    o.target = target;
    o.mode = kind == WalkedOther::folder ? 0755 : 0777;
    return o;
}

TEST(TreeRecords, OldRecordsStayForLiveEntriesAndNewPathsWin) {
    // An archive: A (old, live), B (old, removed since), C and D (new).
    ArchiveScan after;
    after.entries = {entry("A", METHOD_STORED, 1, 1), entry("B", METHOD_REMOVED, 1, 1),
                     entry("C", METHOD_STORED, 1, 1), entry("D", METHOD_STORED, 1, 1)};
    for (size_t i = 0; i < after.entries.size(); ++i) {
        after.entries[i].offset = static_cast<int64_t>(i) * 40;
    }
    TreeView old;
    old.sound = true;
    TreeRecord a;
    a.kind = TreeKind::file;
    a.path = "keep/a.txt";
    a.offset = 0;
    a.dos_name = "A";
    TreeRecord b = a;
    b.path = "gone/b.txt";
    b.offset = 40;
    b.dos_name = "B";
    TreeRecord dir;
    dir.kind = TreeKind::folder;
    dir.path = "keep";
    dir.mode = 0700;
    TreeRecord link;
    link.kind = TreeKind::symlink;
    link.path = "src/c.txt";  // a new file takes this path
    link.target = "x";
    old.records = {dir, a, b, link};

    const std::vector<AddedFile> added = {{walked("./src", "c.txt", 0644), 80},
                                          {walked("src", "d.sh", 0755), 120}};
    const std::vector<WalkedOther> others = {other(WalkedOther::folder, "src"),
                                             other(WalkedOther::folder, "keep"),
                                             other(WalkedOther::hardlink, "src/e.sh", "src/d.sh"),
                                             other(WalkedOther::hardlink, "src/f", "src/refused")};
    const std::vector<TreeRecord> out = records_after_add(old, after, added, others);
    std::vector<std::string> got;
    for (const TreeRecord& r : out) {
        got.push_back(std::to_string(static_cast<int>(r.kind)) + " " + r.path + " " + r.dos_name +
                      (r.target.empty() ? "" : " -> " + r.target));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"2 keep ", "2 src ", "1 keep/a.txt A", "1 src/c.txt C",
                                             "1 src/d.sh D", "4 src/e.sh  -> src/d.sh"}));
    EXPECT_EQ(out[0].mode, 0755);  // the folder as walked now
    EXPECT_EQ(out[4].mode, 0755);
    EXPECT_EQ(out[4].mtime_nsec, 42u);
    // What it gives is an index a reader takes.
    const std::vector<uint8_t> body = encode_tree_index(out);
    std::vector<TreeRecord> back;
    std::string problem;
    EXPECT_TRUE(decode_tree_index(body.data(), body.size(), back, problem)) << problem;
}

TEST(TreeRecords, TheEntryMadeRecordByRecordIsTheEntryOfTheRecords) {
    // Old records that stay, go, or lose their path to a new file; new
    // files, one replaced since (its entry removed), folders, a symbolic
    // link and hard links: the index entry made without the records holds
    // the bytes of the entry of the records.
    ArchiveScan after;
    after.entries = {entry("A", METHOD_STORED, 1, 1), entry("B", METHOD_STORED, 1, 1),
                     entry("C", METHOD_REMOVED, 1, 1), entry("C", METHOD_STORED, 1, 1),
                     entry("E", METHOD_STORED, 1, 1)};
    for (size_t i = 0; i < after.entries.size(); ++i) {
        after.entries[i].offset = static_cast<int64_t>(i) * 40;
    }
    TreeView old;
    old.sound = true;
    TreeRecord a;
    a.kind = TreeKind::file;
    a.path = "old/a.txt";
    a.offset = 0;
    a.dos_name = "A";
    TreeRecord b = a;
    b.path = "new/b.txt";  // a new file takes the path
    b.offset = 40;
    b.dos_name = "B";
    TreeRecord gone = a;
    gone.path = "old/gone.txt";
    gone.offset = 400;  // no entry there
    TreeRecord dir;
    dir.kind = TreeKind::folder;
    dir.path = "old";
    old.records = {dir, a, b, gone};
    const std::vector<WalkedFile> files = {
        walked("new", "b.txt", 0644), walked("new", "c.txt", 0600), walked("new", "c2.txt", 0600),
        walked("./new/deeper", "e.txt", 0640)};
    const std::vector<AddedRef> added = {
        {&files[0], 40}, {&files[1], 80}, {&files[2], 120}, {&files[3], 160}};
    const std::vector<WalkedOther> others = {
        other(WalkedOther::folder, "new"), other(WalkedOther::folder, "new/deeper"),
        other(WalkedOther::symlink, "new/l", "c2.txt"),
        other(WalkedOther::hardlink, "new/h", "new/c2.txt"),
        other(WalkedOther::hardlink, "new/h2", "new/c.txt")};  // its file's entry went
    const std::vector<TreeRecord> records = records_after_add(old, after, added, others);
    EXPECT_EQ(records.size(), 9u);  // 3 folders, 4 files, a link, a hard link
    const std::vector<uint8_t> made =
        tree_index_entry_after_add(old, after, added, others, 0x5a21, 0x6000);
    EXPECT_EQ(made, tree_index_entry(records, 0x5a21, 0x6000, after.stop, after.entries));
    // Written in pieces (of every size from one byte to more than the
    // whole), the file holds that entry where the end mark stood, then an
    // end mark, and ends there.
    after.stop = 200;
    for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, size_t{1} << 20}) {
        FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        const int fd = fileno(file);
        ASSERT_TRUE(write_tree_index_after_add("t.mox", fd, after, old, added, others, 0x5a21,
                                               0x6000, piece));
        std::vector<uint8_t> want =
            tree_index_entry_after_add(old, after, added, others, 0x5a21, 0x6000);
        want.push_back(ENTRY_MARKER);
        want.push_back(METHOD_END);
        std::vector<uint8_t> got(want.size() + 1);
        EXPECT_EQ(::pread(fd, got.data(), got.size(), 200), static_cast<ssize_t>(want.size()))
            << piece;
        got.resize(want.size());
        EXPECT_EQ(got, want) << piece;
        std::fclose(file);
    }
}

TEST(TreeRecords, OfFilesOfOnePathTheFirstInTheArchiveGoesIn) {
    // "./a/x.txt" and "a/x.txt" are one path: the file of the earlier entry
    // keeps it, a symbolic link of that path goes, a hard link to it stays.
    ArchiveScan after;
    after.entries = {entry("X", METHOD_STORED, 1, 1), entry("Y", METHOD_STORED, 1, 1),
                     entry("Z", METHOD_STORED, 1, 1)};
    for (size_t i = 0; i < after.entries.size(); ++i) {
        after.entries[i].offset = static_cast<int64_t>(i) * 40;
    }
    const std::vector<WalkedFile> files = {walked("a", "x.txt", 0600), walked("./a", "x.txt", 0644),
                                           walked("a", "z.txt", 0640)};
    // Given out of archive order: the offsets decide.
    const std::vector<AddedRef> added = {{&files[1], 40}, {&files[0], 0}, {&files[2], 80}};
    const std::vector<WalkedOther> others = {other(WalkedOther::symlink, "a/x.txt", "z.txt"),
                                             other(WalkedOther::hardlink, "a/h", "a/x.txt")};
    std::vector<std::string> got;
    for (const TreeRecord& r : records_after_add(TreeView(), after, added, others)) {
        got.push_back(std::to_string(static_cast<int>(r.kind)) + " " + r.path + " " + r.dos_name +
                      " " + std::to_string(r.mode));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"1 a/x.txt X 384", "1 a/z.txt Z 416", "4 a/h  511"}));
}

}  // namespace
}  // namespace mox::launch

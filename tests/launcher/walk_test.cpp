// The files an add's arguments name: names, patterns, paths and directories,
// with and without -r, over one small tree.
#include "launcher/names/walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace mox::launch {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary tree from SetUp, runs walk_paths over it, and compares the
// result lists in exact order. Most go through walk(); the tests that set tree build their own
// request, without the archive exclusion.
class Walk : public ::testing::Test {
   protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/mox-walk-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        for (const char* f : {"A.TXT", "My File.txt", "readme.md", "X[1].txt", "ARCH.MOX",
                              "docs/README.TXT", "docs/notes.markdown", "docs/sub/DEEP.TXT",
                              "docs/sub/deeper/X.C", "src/MAIN.C", "src/util.c"}) {
            fs::create_directories((base_ / f).parent_path());
            // The content of a file is its own relative path, so its size is known from its name:
            // docs/README.TXT holds 15 bytes. The temporary stream closes at the end of the
            // statement, so the bytes are on disk before a walk looks.
            std::ofstream(base_ / f) << f;
        }
        fs::create_directory(base_ / "empty");
        // The link text is relative and resolves from the folder holding the link, so "docs" here
        // means base_/docs.
        fs::create_directory_symlink("docs", base_ / "link-to-docs");
        fs::create_symlink("nowhere", base_ / "dangling");
        fs::create_symlink("A.TXT", base_ / "lnk.txt");
        // Opening a FIFO for reading can block until a writer comes, so a walk that opened this
        // one could hang the test.
        ASSERT_EQ(::mkfifo((base_ / "src/fifo").c_str(), 0600), 0);
        struct stat st;
        ASSERT_EQ(::stat((base_ / "ARCH.MOX").c_str(), &st), 0);
        // The archive is known by device and inode, not by name, so it is left out by whatever
        // path the walk reaches it.
        archive_ = {st.st_dev, st.st_ino};
    }
    // remove_all deletes a symbolic link itself and does not follow it, so the links to folders,
    // even one leading back up the tree, are harmless here.
    void TearDown() override { fs::remove_all(base_); }

    WalkResult walk(std::vector<std::string> args, bool recursive) {
        WalkRequest r;
        r.base = base_.string();
        r.args = std::move(args);
        r.recursive = recursive;
        r.exclude = {archive_};
        return walk_paths(r);
    }

    fs::path base_;
    std::pair<dev_t, ino_t> archive_;
};

// Keeps the walk's order, so comparing the lists checks the order as well as the contents.
std::vector<std::string> paths(const WalkResult& w) {
    std::vector<std::string> out;
    for (const WalkedFile& f : w.files) out.push_back(f.path());
    return out;
}

std::vector<std::string> notes(const WalkResult& w) {
    std::vector<std::string> out;
    for (const LeftOut& n : w.notes) out.push_back(n.name + ": " + n.reason);
    return out;
}

TEST_F(Walk, NamesPatternsPathsAndDirectories) {
    // One walk and what it must give: files are paths in order, notes are "name: reason" lines,
    // and unmatched holds the arguments as typed that yielded nothing.
    struct Case {
        std::vector<std::string> args;
        bool recursive;
        std::vector<std::string> files;
        std::vector<std::string> notes;
        std::vector<std::string> unmatched;
    };
    // Byte order, not alphabetical: capitals sort before small letters, so X[1].txt comes before
    // lnk.txt. ARCH.MOX is absent because it is excluded, and dangling because it leads to no
    // file; lnk.txt counts as a file through its target.
    const std::vector<std::string> top = {"A.TXT", "My File.txt", "X[1].txt", "lnk.txt",
                                          "readme.md"};
    const std::vector<std::string> docs = {"docs/README.TXT", "docs/notes.markdown"};
    // The cases fix these rules: no arguments means the base folder; names and patterns ignore
    // case (src/main.c finds src/MAIN.C); results are sorted, not in argument order; brackets are
    // plain characters, while ? stands for one character, so X?1?.TXT finds X[1].txt;
    // "./docs//README.TXT" and "docs" overlap, yet a file is listed once; an empty folder is
    // unmatched when named, but silent when met in a walk.
    const Case cases[] = {
        {{}, false, top, {}, {}},
        {{},
         true,
         {"A.TXT", "My File.txt", "X[1].txt", "lnk.txt", "readme.md", "docs/README.TXT",
          "docs/notes.markdown", "docs/sub/DEEP.TXT", "docs/sub/deeper/X.C", "src/MAIN.C",
          "src/util.c"},
         {"link-to-docs: symbolic link to a directory, not followed"},
         {}},
        {{"docs/*.TXT", "src/MAIN.C"}, false, {"docs/README.TXT", "src/MAIN.C"}, {}, {}},
        {{"docs"}, false, docs, {}, {}},
        {{"./docs/"}, false, docs, {}, {}},
        {{"docs"},
         true,
         {"docs/README.TXT", "docs/notes.markdown", "docs/sub/DEEP.TXT", "docs/sub/deeper/X.C"},
         {},
         {}},
        {{"link-to-docs"},
         false,
         {"link-to-docs/README.TXT", "link-to-docs/notes.markdown"},
         {},
         {}},
        {{"src/main.c", "*.MD"}, false, {"readme.md", "src/MAIN.C"}, {}, {}},
        {{"My File.txt", "X[1].txt"}, false, {"My File.txt", "X[1].txt"}, {}, {}},
        {{"X?1?.TXT"}, false, {"X[1].txt"}, {}, {}},
        {{"src/fifo", "dangling"}, false, {}, {}, {"dangling"}},  // the FIFO refused: below
        {{"empty", "nothing*", "nodir/x.txt", "ARCH.MOX", "A.TXT/x"},
         false,
         {},
         {},
         {"empty", "nothing*", "nodir/x.txt", "ARCH.MOX", "A.TXT/x"}},
        {{"./docs//README.TXT", "docs/README.TXT", "docs", "docs"}, false, docs, {}, {}},
    };
    for (const Case& c : cases) {
        // The cases share the same EXPECT lines, so the label of arguments, with the recursive
        // flag after it, tells which one failed.
        std::string label;
        for (const std::string& a : c.args) label += a + " ";
        WalkResult w = walk(c.args, c.recursive);
        EXPECT_EQ(paths(w), c.files) << label << c.recursive;
        EXPECT_EQ(notes(w), c.notes) << label << c.recursive;
        EXPECT_EQ(w.unmatched, c.unmatched) << label << c.recursive;
    }
}

// A named file that is not a regular file is refused by its kind, never
// opened; inside a directory such files are passed over.
TEST_F(Walk, ANamedSpecialFileIsRefused) {
    // The FIFO is reached twice here, by name and through src. Only the named one gives a refusal;
    // the walk of src adds neither a file nor a note for it.
    WalkResult w = walk({"src/fifo", "/dev/null", "src"}, false);
    std::vector<std::string> refused;
    for (const LeftOut& n : w.refused) refused.push_back(n.name + ": " + n.reason);
    // Refusals follow the order of the arguments; sorted by text, /dev/null would come first.
    EXPECT_EQ(refused, (std::vector<std::string>{"src/fifo: not a regular file: a FIFO",
                                                 "/dev/null: not a regular file: a character "
                                                 "device"}));
    EXPECT_EQ(paths(w), (std::vector<std::string>{"src/MAIN.C", "src/util.c"}));
    EXPECT_TRUE(w.notes.empty());
}

TEST_F(Walk, AbsolutePathsAndWhatEachFileCarries) {
    const std::string abs = (base_ / "docs").string();
    // An absolute argument gives absolute paths back, even for files under the base, and a pattern
    // may end an absolute path: u*.c takes util.c and leaves MAIN.C.
    WalkResult w = walk({abs + "/README.TXT", (base_ / "src").string() + "/u*.c"}, false);
    ASSERT_EQ(w.files.size(), 2u);
    EXPECT_EQ(w.files[0].dir, abs);
    EXPECT_EQ(w.files[0].name, "README.TXT");
    EXPECT_EQ(w.files[0].size, static_cast<int64_t>(std::string("docs/README.TXT").size()));
    EXPECT_EQ(w.files[1].path(), (base_ / "src").string() + "/util.c");
    struct stat st;
    ASSERT_EQ(::stat((base_ / "src/util.c").c_str(), &st), 0);
    EXPECT_EQ(w.files[1].ino, st.st_ino);
    // mtime is in whole seconds; the part below a second is a separate field, mtime_nsec.
    EXPECT_EQ(w.files[1].mtime, static_cast<int64_t>(st.st_mtim.tv_sec));
}

// The files of one folder hold one copy of its path; each folder's own.
TEST_F(Walk, EachFolderPathIsHeldOnce) {
    fs::create_directories(base_ / "src/more");
    std::ofstream(base_ / "src/more/B.C") << "b";
    WalkResult w = walk({"src"}, true);
    // A folder's own files come before those of its subfolders, so src/util.c precedes
    // src/more/B.C, though plain text order would put "src/more" first.
    ASSERT_EQ(paths(w), (std::vector<std::string>{"src/MAIN.C", "src/util.c", "src/more/B.C"}));
    // Compares addresses, not text: two equal strings stored separately would fail. This relies on
    // str() returning a reference to the shared string.
    EXPECT_EQ(&w.files[0].dir.str(), &w.files[1].dir.str());
    EXPECT_NE(&w.files[1].dir.str(), &w.files[2].dir.str());
    EXPECT_EQ(w.files[2].dir, std::string("src/more"));
    // A copy shares it too, and compares and orders as its text.
    const WalkedFile copy = w.files[0];
    EXPECT_EQ(&copy.dir.str(), &w.files[0].dir.str());
    EXPECT_TRUE(copy.dir == FolderPath("src"));
    EXPECT_TRUE(FolderPath("src") < FolderPath("src/more"));
    EXPECT_TRUE(FolderPath() < FolderPath("a"));
    EXPECT_TRUE(FolderPath("").empty());
    EXPECT_EQ(FolderPath().str(), "");
}

// The files another user owns are counted (the archive keeps no owner).
TEST_F(Walk, CountsTheFilesAnotherUserOwns) {
    // The process made the whole tree itself, so the count starts at zero. This check needs no
    // privilege and runs before the skip.
    EXPECT_EQ(walk({"src", "docs"}, true).files_owned_by_others, 0u);
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a file to another user";
    ASSERT_EQ(::chown((base_ / "src/MAIN.C").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((base_ / "docs/sub/DEEP.TXT").c_str(), 65534, 65534), 0);
    EXPECT_EQ(walk({"src"}, false).files_owned_by_others, 1u);
    EXPECT_EQ(walk({"src", "src/MAIN.C", "docs"}, true).files_owned_by_others, 2u);
    // Without recursion the walk of docs stops above docs/sub, so DEEP.TXT is not counted.
    EXPECT_EQ(walk({"docs"}, false).files_owned_by_others, 0u);
}

TEST_F(Walk, ADirectoryInsideItselfIsWalkedOnce) {
    // A link up the tree is not followed inside a walk; named, it is walked,
    // but a directory it reaches again is not walked twice.
    fs::create_directory_symlink("../..", base_ / "docs/sub/up");
    // From docs/sub, "../.." is the base folder. Walking docs first marks it as done, so when the
    // named link leads to the base, docs is skipped there while src is still walked.
    WalkResult w = walk({"docs", "docs/sub/up"}, true);
    // Files found through the link keep the path as it was named, docs/sub/up/..., not their real
    // place. ARCH.MOX stays out under this path too.
    const std::vector<std::string> expected = {
        "docs/README.TXT",        "docs/notes.markdown",    "docs/sub/DEEP.TXT",
        "docs/sub/deeper/X.C",    "docs/sub/up/A.TXT",      "docs/sub/up/My File.txt",
        "docs/sub/up/X[1].txt",   "docs/sub/up/lnk.txt",    "docs/sub/up/readme.md",
        "docs/sub/up/src/MAIN.C", "docs/sub/up/src/util.c",
    };
    EXPECT_EQ(paths(w), expected);
    // The first note comes from meeting the link while walking docs, the second from meeting
    // link-to-docs while walking the base through it.
    EXPECT_EQ(notes(w),
              (std::vector<std::string>{
                  "docs/sub/up: symbolic link to a directory, not followed",
                  "docs/sub/up/link-to-docs: symbolic link to a directory, not followed"}));
    EXPECT_EQ(w.unmatched, std::vector<std::string>{});
}

// A walk that keeps a tree: links stay links, folders and hard links are
// listed, a FIFO is said; modes and times to the nanosecond come with each.
TEST_F(Walk, TreeKeepsLinksFoldersAndHardLinks) {
    // In sorted order MAIN.C is met before same.c, so MAIN.C becomes the file and same.c the hard
    // link pointing at it.
    fs::create_hard_link(base_ / "src/MAIN.C", base_ / "src/same.c");
    ::chmod((base_ / "src/util.c").c_str(), 0751);
    // UTIME_OMIT leaves the access time alone; only the second entry, the modification time, is
    // set. Adding or removing an entry in docs/sub after this would change that time again.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (base_ / "docs/sub").c_str(), times, 0), 0);
    WalkRequest r;
    r.base = base_.string();
    r.args = {"docs", "src", "empty", "dangling", "link-to-docs"};
    r.recursive = true;
    r.tree = true;
    const WalkResult w = walk_paths(r);
    EXPECT_EQ(paths(w), (std::vector<std::string>{"docs/README.TXT", "docs/notes.markdown",
                                                  "docs/sub/DEEP.TXT", "docs/sub/deeper/X.C",
                                                  "src/MAIN.C", "src/util.c"}));
    std::vector<std::string> others;
    for (const WalkedOther& o : w.others) {
        const char* kind = o.kind == WalkedOther::folder    ? "folder"
                           : o.kind == WalkedOther::symlink ? "link"
                                                            : "hard";
        others.push_back(std::string(kind) + " " + o.path +
                         (o.target.empty() ? "" : " -> " + o.target));
    }
    // The named link to a folder leads to one walked already; the dangling
    // one is no file to take.
    EXPECT_EQ(others, (std::vector<std::string>{"folder docs", "folder docs/sub",
                                                "folder docs/sub/deeper", "folder src",
                                                "hard src/same.c -> src/MAIN.C", "folder empty"}));
    EXPECT_EQ(notes(w), (std::vector<std::string>{"src/fifo: a FIFO, not kept"}));
    EXPECT_EQ(w.unmatched, (std::vector<std::string>{"dangling"}));
    for (const WalkedFile& f : w.files) {
        if (f.name == "util.c") {
            // The mode holds the permission bits alone, without the file type bits that stat
            // returns alongside them.
            EXPECT_EQ(f.mode, 0751);
        }
    }
    for (const WalkedOther& o : w.others) {
        if (o.path != "docs/sub") continue;
        EXPECT_EQ(o.mtime, 1234567890);
        EXPECT_EQ(o.mtime_nsec, 987654321u);
    }

    // The working directory as a tree: links inside it are links.
    r.args = {};
    const WalkResult top = walk_paths(r);
    std::vector<std::string> links;
    for (const WalkedOther& o : top.others) {
        if (o.kind == WalkedOther::symlink) links.push_back(o.path + " -> " + o.target);
    }
    // The target is the link's text as stored, not resolved, so a dangling link is kept when met
    // inside a folder, though naming it above left it unmatched.
    EXPECT_EQ(links, (std::vector<std::string>{"dangling -> nowhere", "link-to-docs -> docs",
                                               "lnk.txt -> A.TXT"}));
    const std::vector<std::string> top_files = paths(top);
    // The plain walk lists lnk.txt as a file; with tree set it must appear only as a link.
    EXPECT_EQ(std::count(top_files.begin(), top_files.end(), "lnk.txt"), 0);
}

// Makes `levels` nested folders named `name` under the open folder `top`,
// each relative to the last (a path to the deepest is longer than the system
// takes whole); returns the deepest open, or -1.
int make_nested(int top, int levels, const std::string& name) {
    // Works on a duplicate because the loop closes its descriptor at each step; the caller's top
    // stays open.
    int fd = ::fcntl(top, F_DUPFD_CLOEXEC, 0);
    for (int i = 0; i < levels && fd >= 0; ++i) {
        if (::mkdirat(fd, name.c_str(), 0755) != 0) {
            ::close(fd);
            return -1;
        }
        // The next folder is opened relative to fd, so fd can be closed only afterwards. If the
        // open fails, next is -1, which ends the loop and is returned.
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    return fd;
}

// Removes `levels` nested folders `name` (and the files in the deepest).
void remove_nested(int top, int levels, const std::string& name,
                   const std::vector<std::string>& files) {
    // At zero levels, top is the deepest folder itself, the one holding the files.
    if (levels == 0) {
        for (const std::string& f : files) ::unlinkat(top, f.c_str(), 0);
        return;
    }
    const int fd = ::openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // The inner levels go first because a folder can be removed only when empty. One descriptor
    // stays open per level on the way down, 40 for the test below.
    remove_nested(fd, levels - 1, name, files);
    ::close(fd);
    ::unlinkat(top, name.c_str(), AT_REMOVEDIR);
}

// A tree deeper than a whole path can name: the walk goes folder by folder,
// and the file, the link and every folder come back with their full paths.
TEST_F(Walk, ATreeDeeperThanAWholePathIsWalked) {
    const std::string name(120, 'd');
    // 40 names of 120 characters with 39 slashes make a path of 4839 characters, while a single
    // name stays short enough to create.
    const int levels = 40;
    const int top = ::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(top, 0);
    const int deep = make_nested(top, levels, name);
    ASSERT_GE(deep, 0);
    // The process umask is taken out of this mode, so the check for 0640 below needs a umask that
    // leaves those bits alone, such as 022.
    const int f = ::openat(deep, "LAST.TXT", O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
    ASSERT_GE(f, 0);
    ASSERT_EQ(::write(f, "deep", 4), 4);
    ::close(f);
    ASSERT_EQ(::symlinkat("LAST.TXT", deep, "back"), 0);
    ::close(deep);

    WalkRequest r;
    r.base = base_.string();
    r.args = {name};
    r.recursive = true;
    r.tree = true;
    const WalkResult w = walk_paths(r);
    // Removed before the checks, as a failing ASSERT returns at once and would leave the deep tree
    // behind. The result in w no longer needs the files.
    remove_nested(top, levels, name, {"LAST.TXT", "back"});
    ::close(top);

    std::string dir = name;
    for (int i = 1; i < levels; ++i) dir += "/" + name;
    ASSERT_GT(dir.size(), 4096u);
    ASSERT_EQ(w.files.size(), 1u);
    EXPECT_EQ(w.files[0].dir, dir);
    EXPECT_EQ(w.files[0].name, "LAST.TXT");
    EXPECT_EQ(w.files[0].size, 4);
    EXPECT_EQ(w.files[0].mode, 0640);
    // 40 folders and one link. This is an ASSERT because the lines below index up to others[40].
    ASSERT_EQ(w.others.size(), static_cast<size_t>(levels) + 1);
    std::string folder = name;
    // Folders run from the shallowest down: others[0] is one name, others[1] is two joined by a
    // slash, and so on.
    for (int i = 0; i < levels; ++i) {
        EXPECT_EQ(w.others[i].kind, WalkedOther::folder);
        EXPECT_EQ(w.others[i].path, folder);
        folder += "/" + name;
    }
    // The link lies in the deepest folder, so it follows all the folders, at index 40.
    EXPECT_EQ(w.others[levels].kind, WalkedOther::symlink);
    EXPECT_EQ(w.others[levels].path, dir + "/back");
    EXPECT_EQ(w.others[levels].target, "LAST.TXT");
    EXPECT_EQ(w.refused.size(), 0u);
    EXPECT_EQ(w.notes.size(), 0u);
}

}  // namespace
}  // namespace mox::launch

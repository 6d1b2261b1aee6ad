// Recreating a tree from index records: what is made, with which modes and
// times, and that no record reaches outside the target, whatever it says.
#include "launcher/names/tree_place.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "tests/common/files.h"

namespace mox::launch {
namespace {

namespace fs = std::filesystem;

class TreePlace : public ::testing::Test {
   protected:
    void SetUp() override {
        char templ[] = "/tmp/mox-tree-place-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        root_ = templ;
        fs::create_directories(root_ / "target");
        fs::create_directories(root_ / "outside");
        fs::create_directories(root_ / "from");
        from_ = ::open((root_ / "from").c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(from_, 0);
        std::string error;
        ASSERT_TRUE(placer_.open(target(), error)) << error;
    }
    void TearDown() override {
        ::close(from_);
        // Folders made read-only by a test are opened up before removal.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root_, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) {
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
            }
        }
        fs::remove_all(root_, ec);
    }
    std::string target() const { return (root_ / "target").string(); }
    // A file the worker wrote, to be placed.
    void written(const std::string& name, const std::string& data) {
        test::write_file(root_ / "from" / name, data);
    }
    // Everything under `dir`, links not followed, as relative paths.
    std::set<std::string> present(const fs::path& dir) {
        std::set<std::string> out;
        for (auto it = fs::recursive_directory_iterator(dir);
             it != fs::recursive_directory_iterator(); ++it) {
            out.insert(it->path().lexically_relative(dir).string());
        }
        return out;
    }

    fs::path root_;
    int from_ = -1;
    TreePlacer placer_;
};

TreeRecord rec(TreeKind kind, const std::string& path, uint16_t mode, int64_t sec, uint32_t nsec,
               const std::string& target = "") {
    TreeRecord r;
    r.kind = kind;
    r.path = path;
    r.mode = mode;
    r.mtime_sec = sec;
    r.mtime_nsec = nsec;
    r.target = target;
    return r;
}

struct stat lstat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

TEST_F(TreePlace, MakesFilesFoldersAndLinksWithTheirModesAndTimes) {
    written("A", "alpha");
    written("B", "beta");
    const TreeRecord dir = rec(TreeKind::folder, "src", 0750, 1600000000, 111);
    const TreeRecord ro = rec(TreeKind::folder, "src/ro", 0555, 1500000000, 222);
    const TreeRecord empty = rec(TreeKind::folder, "empty/deep", 0700, -100, 999999999);
    const TreeRecord a = rec(TreeKind::file, "src/ro/run.sh", 0755, 1700000000, 123456789);
    const TreeRecord b = rec(TreeKind::file, "caf\xc3\xa9.txt", 0600, 1, 5);
    const TreeRecord sym =
        rec(TreeKind::symlink, "src/dangling", 0777, 1400000000, 7, "../no/such");
    const TreeRecord hard = rec(TreeKind::hardlink, "src/ro/again.sh", 0, 0, 0, "src/ro/run.sh");
    for (const TreeRecord& r : {dir, ro, empty}) EXPECT_EQ(placer_.folder(r).kind, Placed::done);
    EXPECT_EQ(placer_.file(from_, "A", a).kind, Placed::done);
    EXPECT_EQ(placer_.file(from_, "B", b).kind, Placed::done);
    EXPECT_EQ(placer_.link_later(sym).kind, Placed::done);
    EXPECT_EQ(placer_.link_later(hard).kind, Placed::done);
    EXPECT_TRUE(placer_.finish().empty());
    std::string error;
    EXPECT_TRUE(placer_.sync(error)) << error;

    const fs::path t = target();
    EXPECT_EQ(present(t),
              (std::set<std::string>{"src", "src/ro", "src/ro/run.sh", "src/ro/again.sh",
                                     "src/dangling", "empty", "empty/deep", "caf\xc3\xa9.txt"}));
    EXPECT_EQ(test::read_file(t / "src/ro/run.sh"), "alpha");
    EXPECT_EQ(test::read_file(t / "caf\xc3\xa9.txt"), "beta");
    struct Want {
        const char* path;
        mode_t type;
        mode_t mode;  // 0: not checked (a link's own mode)
        const TreeRecord* r;
    };
    const Want wants[] = {
        {"src", S_IFDIR, 0750, &dir},           {"src/ro", S_IFDIR, 0555, &ro},
        {"empty/deep", S_IFDIR, 0700, &empty},  {"src/ro/run.sh", S_IFREG, 0755, &a},
        {"caf\xc3\xa9.txt", S_IFREG, 0600, &b}, {"src/dangling", S_IFLNK, 0, &sym},
    };
    for (const Want& w : wants) {
        const struct stat st = lstat_of(t / w.path);
        EXPECT_EQ(st.st_mode & S_IFMT, w.type) << w.path;
        if (w.mode != 0) {
            EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
        }
        EXPECT_EQ(st.st_mtim.tv_sec, w.r->mtime_sec) << w.path;
        EXPECT_EQ(st.st_mtim.tv_nsec, w.r->mtime_nsec) << w.path;
    }
    EXPECT_EQ(fs::read_symlink(t / "src/dangling").string(), "../no/such");
    EXPECT_EQ(lstat_of(t / "src/ro/again.sh").st_ino, lstat_of(t / "src/ro/run.sh").st_ino);
    EXPECT_EQ(lstat_of(t / "src/ro/run.sh").st_nlink, 2u);
    // A folder made on the way with no record of its own: the usual mode.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(lstat_of(t / "empty").st_mode & 07777, 0777 & ~mask);
}

TEST_F(TreePlace, NothingReachesOutsideTheTarget) {
    const fs::path t = target();
    const fs::path out = root_ / "outside";
    // On disk before the run: a link to the outside folder, and a link to a
    // file outside.
    fs::create_directory_symlink(out, t / "before");
    test::write_file(out / "kept", "untouched");
    fs::create_symlink(out / "kept", t / "tofile");
    struct Case {
        std::string path;
        Placed::Kind kind;
    };
    const std::vector<Case> files = {
        {"/etc/passwd-mox-test", Placed::refused},
        {"../outside/up", Placed::refused},
        {"a/../../outside/up2", Placed::refused},
        {"before/through", Placed::refused},
        {"tofile", Placed::refused},
        {std::string("nul\0/x", 6), Placed::refused},
        {"ctl\x1b[0m", Placed::refused},
        {"link/passwd", Placed::done},  // makes the folder "link"; the link below is then refused
        {std::string(300, 'n'), Placed::skipped},  // longer than this system's names
    };
    int n = 0;
    for (const Case& c : files) {
        const std::string name = "F" + std::to_string(n++);
        written(name, "attack");
        EXPECT_EQ(placer_.file(from_, name, rec(TreeKind::file, c.path, 0644, 0, 0)).kind, c.kind)
            << c.path;
    }
    // A link the run makes, then a file through it: links come last, so the
    // file's folder is a real one and the link cannot take its name.
    EXPECT_EQ(placer_.link_later(rec(TreeKind::symlink, "link", 0777, 0, 0, out.string())).kind,
              Placed::done);
    EXPECT_EQ(placer_.link_later(rec(TreeKind::symlink, "../up", 0777, 0, 0, "x")).kind,
              Placed::refused);
    EXPECT_EQ(placer_.link_later(rec(TreeKind::hardlink, "h", 0, 0, 0, "/etc/passwd")).kind,
              Placed::refused);
    EXPECT_EQ(placer_.folder(rec(TreeKind::folder, "before/sub", 0755, 0, 0)).kind,
              Placed::refused);
    const std::vector<PlacedPath> late = placer_.finish();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].path, "link");
    EXPECT_EQ(late[0].outcome.kind, Placed::skipped);

    EXPECT_EQ(present(out), (std::set<std::string>{"kept"}));
    EXPECT_EQ(test::read_file(out / "kept"), "untouched");
    EXPECT_FALSE(fs::exists("/etc/passwd-mox-test"));
    EXPECT_FALSE(fs::exists(root_ / "outside/up"));
    EXPECT_EQ(present(t), (std::set<std::string>{"before", "tofile", "link", "link/passwd"}));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(t / "link")));
}

TEST_F(TreePlace, PathsDeeperThanThePathLimit) {
    // 1,500 folders of 4 bytes each: 7,500 bytes, past PATH_MAX (4096).
    std::string path;
    for (int i = 0; i < 1500; ++i) path += "dir/";
    path += "leaf.txt";
    written("L", "deep");
    EXPECT_EQ(placer_.file(from_, "L", rec(TreeKind::file, path, 0640, 42, 0)).kind, Placed::done);
    EXPECT_EQ(placer_.folder(rec(TreeKind::folder, path.substr(0, 39), 0711, 43, 0)).kind,
              Placed::done);
    EXPECT_TRUE(placer_.finish().empty());
    // Walk down to the file by open folders, as nothing else can reach it.
    int fd = ::open(target().c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < 1500 && fd >= 0; ++i) {
        const int next = ::openat(fd, "dir", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        ::close(fd);
        fd = next;
    }
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(::fstatat(fd, "leaf.txt", &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 42);
    ::close(fd);
}

TEST_F(TreePlace, ReplacesAFileButNeverTheArchiveOrALink) {
    const fs::path t = target();
    test::write_file(t / "old.txt", "old");
    test::write_file(t / "A.MOX", "the archive");
    const struct stat arc = lstat_of(t / "A.MOX");
    placer_.avoid(arc.st_dev, arc.st_ino);
    written("N", "new");
    written("M", "over the archive");
    EXPECT_EQ(placer_.file(from_, "N", rec(TreeKind::file, "old.txt", 0644, 0, 0)).kind,
              Placed::done);
    const Placed p = placer_.file(from_, "M", rec(TreeKind::file, "A.MOX", 0644, 0, 0));
    EXPECT_EQ(p.kind, Placed::refused);
    EXPECT_EQ(p.why, "it is the archive itself");
    EXPECT_EQ(test::read_file(t / "old.txt"), "new");
    EXPECT_EQ(test::read_file(t / "A.MOX"), "the archive");
    // A hard link whose file was not extracted is not made.
    EXPECT_EQ(placer_.link_later(rec(TreeKind::hardlink, "h", 0, 0, 0, "missing")).kind,
              Placed::done);
    const std::vector<PlacedPath> late = placer_.finish();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].outcome.why, "the file it links to was not extracted");
    EXPECT_FALSE(fs::exists(fs::symlink_status(t / "h")));
}

// A hard link never takes the name of a file that is there unless the
// user asked for files to be replaced, and never that of the archive.
TEST_F(TreePlace, AHardLinkReplacesAFileOnlyWhenAsked) {
    const fs::path t = target();
    test::write_file(t / "mine.txt", "the user's own");
    test::write_file(t / "A.MOX", "the archive");
    const struct stat arc = lstat_of(t / "A.MOX");
    placer_.avoid(arc.st_dev, arc.st_ino);
    written("F", "from the archive");
    ASSERT_EQ(placer_.file(from_, "F", rec(TreeKind::file, "f.txt", 0644, 0, 0)).kind,
              Placed::done);
    ASSERT_EQ(placer_.link_later(rec(TreeKind::hardlink, "mine.txt", 0, 0, 0, "f.txt")).kind,
              Placed::done);
    ASSERT_EQ(placer_.link_later(rec(TreeKind::hardlink, "A.MOX", 0, 0, 0, "f.txt")).kind,
              Placed::done);
    const std::vector<PlacedPath> late = placer_.finish();
    ASSERT_EQ(late.size(), 2u);
    EXPECT_EQ(late[0].path, "mine.txt");
    EXPECT_EQ(late[0].outcome.kind, Placed::skipped);
    EXPECT_EQ(late[0].outcome.why, "a file of that name exists");
    EXPECT_EQ(late[1].path, "A.MOX");
    EXPECT_EQ(late[1].outcome.kind, Placed::refused);
    EXPECT_EQ(late[1].outcome.why, "it is the archive itself");
    EXPECT_EQ(test::read_file(t / "mine.txt"), "the user's own");
    EXPECT_EQ(test::read_file(t / "A.MOX"), "the archive");

    // Asked to replace, the link takes the name; the archive stays.
    TreePlacer again;
    std::string error;
    ASSERT_TRUE(again.open(target(), error)) << error;
    again.avoid(arc.st_dev, arc.st_ino);
    again.replace_files(true);
    written("G", "again");
    ASSERT_EQ(again.file(from_, "G", rec(TreeKind::file, "f.txt", 0644, 0, 0)).kind, Placed::done);
    ASSERT_EQ(again.link_later(rec(TreeKind::hardlink, "mine.txt", 0, 0, 0, "f.txt")).kind,
              Placed::done);
    ASSERT_EQ(again.link_later(rec(TreeKind::hardlink, "A.MOX", 0, 0, 0, "f.txt")).kind,
              Placed::done);
    const std::vector<PlacedPath> replaced = again.finish();
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced[0].path, "A.MOX");
    EXPECT_EQ(test::read_file(t / "mine.txt"), "again");
    EXPECT_EQ(lstat_of(t / "mine.txt").st_ino, lstat_of(t / "f.txt").st_ino);
    EXPECT_EQ(test::read_file(t / "A.MOX"), "the archive");
}

// A hard link asked to replace a file takes its name in one rename: where
// the link cannot be made (here its file is gone meanwhile), the file of
// that name stays as it was.
TEST_F(TreePlace, AHardLinkThatCannotBeMadeLeavesTheFileItWouldReplace) {
    const fs::path t = target();
    test::write_file(t / "mine.txt", "the user's own");
    placer_.replace_files(true);
    written("F", "from the archive");
    ASSERT_EQ(placer_.file(from_, "F", rec(TreeKind::file, "f.txt", 0644, 0, 0)).kind,
              Placed::done);
    fs::remove(t / "f.txt");
    ASSERT_EQ(placer_.link_later(rec(TreeKind::hardlink, "mine.txt", 0, 0, 0, "f.txt")).kind,
              Placed::done);
    const std::vector<PlacedPath> late = placer_.finish();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].outcome.kind, Placed::skipped);
    EXPECT_EQ(test::read_file(t / "mine.txt"), "the user's own");
    for (const auto& e : fs::directory_iterator(t)) {
        EXPECT_EQ(e.path().filename().string().rfind(".mox-partial.", 0), std::string::npos)
            << e.path();
    }
}

// A symbolic link never replaces what stands at its name: the same link (an
// earlier extract's) stays, given the record's time; another link, a folder
// or a file is left as it is, and said.
TEST_F(TreePlace, ASymbolicLinkKeepsOnlyTheSameLinkAtItsName) {
    const fs::path t = target();
    fs::create_symlink("to/there", t / "same");
    fs::create_symlink("elsewhere", t / "other");
    fs::create_directory(t / "dir");
    test::write_file(t / "file", "the user's own");
    const struct {
        const char* name;
        const char* why;  // "": made, or kept as it is
    } cases[] = {
        {"same", ""},
        {"other", "another symbolic link of that name exists"},
        {"dir", "a folder of that name exists"},
        {"file", "a file of that name exists"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(
            placer_.link_later(rec(TreeKind::symlink, c.name, 0777, 1400000000, 0, "to/there"))
                .kind,
            Placed::done);
    }
    std::map<std::string, Placed> late;
    for (const PlacedPath& p : placer_.finish()) late[p.path] = p.outcome;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.why == 0) {
            EXPECT_EQ(late.count(c.name), 0u);
            continue;
        }
        ASSERT_EQ(late.count(c.name), 1u);
        EXPECT_EQ(late[c.name].kind, Placed::skipped);
        EXPECT_EQ(late[c.name].why, c.why);
    }
    EXPECT_EQ(late.size(), 3u);
    EXPECT_EQ(lstat_of(t / "same").st_mtim.tv_sec, 1400000000);
    EXPECT_EQ(fs::read_symlink(t / "other").string(), "elsewhere");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(t / "dir")));
    EXPECT_EQ(test::read_file(t / "file"), "the user's own");
}

// The names mox gives its own partial files and stage folders are never
// made from a record: the next extract would clean them away as its own.
TEST_F(TreePlace, NamesMoxKeepsForItsOwnFilesAreNotMade) {
    const fs::path t = target();
    written("P", "would be cleaned away");
    written("Q", "inside a stage");
    const Placed p =
        placer_.file(from_, "P", rec(TreeKind::file, ".mox-partial.1.NOTE.TXT", 0644, 0, 0));
    EXPECT_EQ(p.kind, Placed::refused);
    EXPECT_EQ(p.why, "its path holds .mox-partial.1.NOTE.TXT, a name mox keeps for its own files");
    EXPECT_EQ(
        placer_.file(from_, "Q", rec(TreeKind::file, "d/.mox-stage-abcdef/q", 0644, 0, 0)).kind,
        Placed::refused);
    EXPECT_EQ(placer_.folder(rec(TreeKind::folder, ".mox-stage-abcdef", 0755, 0, 0)).kind,
              Placed::refused);
    EXPECT_EQ(placer_.link_later(rec(TreeKind::symlink, ".mox-partial.2.L", 0, 0, 0, "x")).kind,
              Placed::refused);
    EXPECT_TRUE(placer_.finish().empty());
    EXPECT_TRUE(present(t).empty());
}

TEST_F(TreePlace, SetIdBitsDroppedWhenAsked) {
    written("T", "y");
    placer_.drop_set_id(true);
    EXPECT_EQ(placer_.file(from_, "T", rec(TreeKind::file, "dropped", 06755, 0, 0)).kind,
              Placed::done);
    EXPECT_EQ(lstat_of(fs::path(target()) / "dropped").st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace mox::launch

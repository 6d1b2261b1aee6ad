// The probe that looks at many paths under one target folder gives, path by
// path, what lstat of the whole path and target_kind give, whatever the
// order of the paths: folders kept open, folders found missing, links and
// files on the way, paths that are not plain.
#include "launcher/names/target_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cli_fixture.h"

namespace mox::launch {
namespace {

class Probe : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mox-probe-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        target_ = root_ / "target";
        fs::create_directories(target_ / "a" / "b" / "c");
        fs::create_directories(target_ / "a" / "d");
        spit(target_ / "a" / "b" / "c" / "f.txt", "f");
        spit(target_ / "a" / "b" / "g.txt", "g");
        spit(target_ / "top.txt", "t");
        fs::create_directories(root_ / "elsewhere" / "in");
        spit(root_ / "elsewhere" / "in" / "e.txt", "e");
        fs::create_directory_symlink(root_ / "elsewhere", target_ / "a" / "away");
        fs::create_symlink("g.txt", target_ / "a" / "b" / "lnk");
        fs::create_symlink("nowhere", target_ / "dangling");
        ASSERT_EQ(::mkfifo((target_ / "a" / "fifo").c_str(), 0600), 0);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_, target_;
};

// In this order the probe goes down, across, back up, into missing folders
// and past them, through links and files, and back to folders it had open.
const char* const PATHS[] = {
    "a/b/c/f.txt",     "a/b/c/none",   "a/b/g.txt",  "a/b/lnk",     "a/b",         "a/d/x",
    "a/new/1",         "a/new/deep/2", "a/new",      "a/newer/3",   "top.txt",     "a/b/c/f.txt",
    "a/away/in/e.txt", "a/away",       "a/away/x/y", "a/fifo",      "a/b/g.txt/x", "dangling",
    "dangling/x",      "gone/a/b",     "gone/a",     "gone",        "a/b/c",       "./a/b//g.txt",
    "a/../top.txt",    "a/b/",         "",           "a/b/c/f.txt", "nothing.txt", "a/d",
};

TEST_F(Probe, GivesWhatTheWholePathGives) {
    TargetProbe probe(target_.string());
    for (const char* path : PATHS) {
        struct stat want {};
        struct stat got {};
        errno = 0;
        const bool want_there = ::lstat((target_.string() + "/" + path).c_str(), &want) == 0;
        const int want_errno = want_there ? 0 : errno;
        errno = 0;
        const bool got_there = probe.lstat(path, got);
        EXPECT_EQ(got_there, want_there) << path;
        if (want_there && got_there) {
            EXPECT_EQ(got.st_ino, want.st_ino) << path;
            EXPECT_EQ(got.st_mode, want.st_mode) << path;
        } else if (!got_there) {
            EXPECT_EQ(errno, want_errno) << path;
        }
        EXPECT_EQ(probe.kind(path), target_kind(target_.string(), path)) << path;
    }
}

TEST_F(Probe, ATargetThatIsNotThere) {
    TargetProbe probe((root_ / "no" / "such").string());
    struct stat st {};
    for (const char* path : {"a", "a/b/c"}) {
        EXPECT_FALSE(probe.lstat(path, st)) << path;
        EXPECT_EQ(errno, ENOENT) << path;
        EXPECT_EQ(probe.kind(path), TargetKind::blocked) << path;
    }
}

TEST(PlainRelativePath, OnlyComponentsWithOneSlashBetween) {
    struct Case {
        const char* path;
        bool plain;
    };
    const Case cases[] = {
        {"a", true},      {"a/b/c.txt", true}, {"..a/b.", true}, {"", false},
        {"/a", false},    {"a/", false},       {"a//b", false},  {"./a", false},
        {"a/./b", false}, {"a/../b", false},   {"..", false},
    };
    for (const Case& c : cases) EXPECT_EQ(plain_relative_path(c.path), c.plain) << c.path;
}

}  // namespace
}  // namespace mox::launch

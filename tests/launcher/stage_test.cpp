// The stage folders: links that show the add worker files under archive
// names, and the extract stage from which files are moved to their paths,
// never through a symbolic link and never out of the target.
#include "launcher/names/stage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli_fixture.h"

namespace mox::launch {
namespace {

// Each test gets a fresh folder under /tmp, root_. Files are placed into target_ inside it, and
// whatever a test puts beside target_ stands for the world outside, where nothing may land.
class Stage : public ::testing::Test {
   protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/mox-stage-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        target_ = root_ / "target";
        fs::create_directory(target_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // A directory is listed in no fixed order, hence the sort before names are compared. Names led
    // by a dot are listed too, so a stage left behind shows up.
    std::vector<std::string> names_in(const fs::path& dir) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path root_, target_;
};

TEST_F(Stage, LinksShowFilesUnderTheirArchiveNames) {
    spit(root_ / "My File.txt", "content");
    // Declared outside the block, since the path is checked once the stage itself is gone.
    std::string dir;
    {
        LinkStage s;
        std::string error;
        ASSERT_TRUE(s.open(error)) << error;
        dir = s.dir();
        ASSERT_TRUE(s.link("MY_FILE.TXT", (root_ / "My File.txt").string(), error)) << error;
        EXPECT_EQ(slurp(fs::path(dir) / "MY_FILE.TXT"), "content");
        EXPECT_FALSE(s.link("MY_FILE.TXT", "x", error));
    }
    EXPECT_FALSE(fs::exists(dir));
    // Removing the stage takes away the link, not the file it shows.
    EXPECT_EQ(slurp(root_ / "My File.txt"), "content");
}

TEST_F(Stage, WhatStandsAtAPath) {
    fs::create_directories(target_ / "docs" / "sub");
    spit(target_ / "docs" / "a.txt", "a");
    fs::create_directory(root_ / "elsewhere");
    fs::create_directory_symlink(root_ / "elsewhere", target_ / "evil");
    // The link points to a sound file beside it, yet the kind expected is link: the last part of a
    // path is not followed.
    fs::create_symlink("a.txt", target_ / "docs" / "lnk");
    ASSERT_EQ(::mkfifo((target_ / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* path;
        TargetKind kind;
    };
    // A path that merely ends early is none, even with several folders missing. It is blocked when
    // its way leads through something that is no real folder: the link evil, or the file
    // docs/a.txt.
    const Case cases[] = {
        {"docs/a.txt", TargetKind::file},        {"docs/sub", TargetKind::directory},
        {"docs/lnk", TargetKind::link},          {"fifo", TargetKind::other},
        {"docs/new/deeper/x", TargetKind::none}, {"missing", TargetKind::none},
        {"evil/x", TargetKind::blocked},         {"docs/a.txt/x", TargetKind::blocked},
        {"./docs//a.txt", TargetKind::file},
    };
    for (const Case& c : cases) EXPECT_EQ(target_kind(target_.string(), c.path), c.kind) << c.path;
}

TEST_F(Stage, FilesArePlacedUnderTheirPathsAndNeverOutside) {
    fs::create_directory(root_ / "elsewhere");
    fs::create_directory_symlink(root_ / "elsewhere", target_ / "evil");
    fs::create_directory(target_ / "old");
    spit(target_ / "old" / "kept.txt", "old content");
    fs::create_symlink("kept.txt", target_ / "old" / "lnk");
    std::string stage_dir;
    {
        PlaceStage s;
        std::string error;
        ASSERT_TRUE(s.open(target_.string(), error)) << error;
        stage_dir = s.dir();
        // Directly inside the target the stage shares its file system, so a file can reach its
        // path by a rename, without a copy.
        EXPECT_EQ(fs::path(stage_dir).parent_path(), target_);
        for (const char* n : {"A.TXT", "B.TXT", "C.TXT", "D.TXT", "E.TXT", "F.TXT"}) {
            spit(fs::path(stage_dir) / n, std::string("body of ") + n);
        }
        // Neither docs nor "sub dir" exists yet; placing the file has to make both.
        ASSERT_TRUE(s.place("A.TXT", "docs/sub dir/a file.txt", error)) << error;
        ASSERT_TRUE(s.place("B.TXT", "old/kept.txt", error)) << error;  // a file is replaced
        struct Refusal {
            const char* name;
            const char* path;
            const char* error;
        };
        // Had old/lnk been followed, the body of F.TXT would stand in old/kept.txt, which is read
        // after the block and must still hold that of B.TXT.
        const Refusal refusals[] = {
            {"C.TXT", "evil/c.txt", "a folder on its way is a symbolic link or no folder"},
            {"D.TXT", "../d.txt", "its path leaves the folder through .."},
            {"E.TXT", "/tmp/e.txt", "its path is absolute"},
            {"F.TXT", "old/lnk", "a symbolic link of that name exists"},
            {"F.TXT", "old", "a folder of that name exists"},
        };
        for (const Refusal& r : refusals) {
            EXPECT_FALSE(s.place(r.name, r.path, error)) << r.path;
            EXPECT_EQ(error, r.error) << r.path;
        }
        ASSERT_TRUE(s.placeholder("G.TXT", error)) << error;
        EXPECT_FALSE(s.placeholder("G.TXT", error));
        s.discard("G.TXT");
        EXPECT_FALSE(fs::exists(fs::path(stage_dir) / "G.TXT"));
        ASSERT_TRUE(s.sync(error)) << error;
        // This has to run while s is open: the stage then stands in the target under its name, and
        // only its being in use keeps it.
        EXPECT_EQ(remove_stale_stages(target_.string()), std::vector<std::string>{})
            << "a stage in use stays";
    }
    EXPECT_FALSE(fs::exists(stage_dir));
    EXPECT_EQ(slurp(target_ / "docs" / "sub dir" / "a file.txt"), "body of A.TXT");
    EXPECT_EQ(slurp(target_ / "old" / "kept.txt"), "body of B.TXT");
    EXPECT_EQ(names_in(root_ / "elsewhere"), std::vector<std::string>{});
    // Where ../d.txt would have landed, one level above the target.
    EXPECT_FALSE(fs::exists(root_ / "d.txt"));
    EXPECT_EQ(names_in(target_), (std::vector<std::string>{"docs", "evil", "old"}));
}

TEST_F(Stage, StaleStagesAreRemovedAndOthersKept) {
    // Six characters follow the prefix, as mkdtemp fills them in, and no open stage holds this
    // folder.
    fs::create_directory(target_ / ".mox-stage-abc123");
    ::chmod((target_ / ".mox-stage-abc123").c_str(), 0700);  // as mkdtemp made it
    spit(target_ / ".mox-stage-abc123" / "A.TXT", "left by a killed run");
    spit(target_ / ".mox-stage-abc123" / ".mox-partial.77.B.TXT", "half");
    fs::create_directories(target_ / ".mox-stage-def456" / "folder");  // not one of ours
    // Seven characters follow the prefix here, so the name is not one that six X's could give.
    fs::create_directory(target_ / ".mox-stage-toolong");
    std::vector<std::string> gone = remove_stale_stages(target_.string());
    EXPECT_EQ(gone, std::vector<std::string>{".mox-stage-abc123"});
    EXPECT_EQ(names_in(target_),
              (std::vector<std::string>{".mox-stage-def456", ".mox-stage-toolong"}));
}

}  // namespace
}  // namespace mox::launch

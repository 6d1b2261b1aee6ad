// The walk's progress as the host report's handle slots tell it.
#include "launcher/view/progress.h"

#include <gtest/gtest.h>

namespace mox::launch {
namespace {

ReportSlot slot(const std::string& name, uint32_t opens, uint64_t read, uint64_t written = 0,
                uint16_t kind = SLOT_KIND_READ) {
    ReportSlot s;
    s.handle = static_cast<int>(opens) + 4;
    s.state = SLOT_OPEN;
    s.kind = kind;
    s.opens = opens;
    s.read = read;
    s.written = written;
    s.name = name;
    return s;
}

struct Step {
    std::vector<ReportSlot> slots;
    size_t current;  // index of the file in work, 3 for none
    size_t passed;
    uint64_t file_done;
    uint64_t run_done;
};

void walk_through(WalkProgress& walk, const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        walk.update(s.slots);
        const Progress p = walk.progress();
        EXPECT_EQ(walk.current(), s.current) << "step " << i;
        EXPECT_EQ(walk.passed(), s.passed) << "step " << i;
        EXPECT_EQ(p.file_done, s.file_done) << "step " << i;
        EXPECT_EQ(p.run_done, s.run_done) << "step " << i;
        EXPECT_EQ(p.run_total, 350u) << "step " << i;
        EXPECT_FALSE(p.finished);
    }
}

const std::vector<WatchedFile> FILES = {{"A.TXT", 100}, {"B.TXT", 200}, {"C.TXT", 50}};

TEST(WalkProgress, FollowsTheNewestHandleAndNeverGoesBack) {
    WalkProgress walk(FILES, SLOT_KIND_READ);
    const ReportSlot archive = slot("", 9, 0, 5000, SLOT_KIND_INHERITED);
    walk_through(walk, {
                           {{}, 3, 0, 0, 0},
                           // A slot may name the file by its DOS path.
                           {{slot("C:\\WORK\\A.TXT", 1, 40)}, 0, 0, 40, 40},
                           {{slot("A.TXT", 1, 100), archive}, 0, 0, 100, 100},
                           {{slot("A.TXT", 1, 100), slot("B.TXT", 2, 50)}, 1, 1, 50, 150},
                           // B read a second time (a squeeze that did not pay):
                           // its first reading counts.
                           {{slot("B.TXT", 2, 200), slot("B.TXT", 3, 30)}, 1, 1, 200, 300},
                           // A name outside the walk, and an older one, move nothing.
                           {{slot("B.TXT", 3, 30), slot("X.TXT", 4, 10)}, 1, 1, 200, 300},
                           {{slot("A.TXT", 5, 10)}, 1, 1, 200, 300},
                           // C grew after it was listed: counted up to its size.
                           {{slot("C.TXT", 6, 80)}, 2, 2, 50, 350},
                           // Its slot taken by later files: what it got stays.
                           {{}, 2, 2, 50, 350},
                       });
    walk.finish();
    // A finished walk holds its count and bytes alone; later slots and a
    // second finish change nothing.
    for (int round = 0; round < 2; ++round) {
        const Progress p = walk.progress();
        EXPECT_TRUE(p.finished);
        EXPECT_EQ(p.run_done, 350u);
        EXPECT_EQ(p.run_total, 350u);
        EXPECT_EQ(p.file, "");
        EXPECT_EQ(walk.passed(), 3u);
        EXPECT_TRUE(walk.files().empty());
        walk.update({slot("A.TXT", 9, 10)});
        walk.finish();
    }
}

TEST(WalkProgress, FilesNeverOpenedArePassed) {
    WalkProgress walk(FILES, SLOT_KIND_READ);
    walk_through(walk, {
                           {{slot("C.TXT", 1, 20)}, 2, 2, 20, 320},
                       });
}

TEST(WalkProgress, ExtractCountsBytesWrittenOfCreatedFiles) {
    // The same name twice in an archive: the second is met after the first.
    WalkProgress walk({{"X.TXT", 100}, {"Y.TXT", 200}, {"X.TXT", 50}}, SLOT_KIND_CREATED);
    const uint16_t c = SLOT_KIND_CREATED;
    walk_through(walk,
                 {
                     {{slot("X.TXT", 1, 999, 0, SLOT_KIND_READ)}, 3, 0, 0, 0},
                     {{slot("X.TXT", 2, 0, 60, c)}, 0, 0, 60, 60},
                     {{slot("X.TXT", 2, 0, 100, c), slot("Y.TXT", 3, 0, 10, c)}, 1, 1, 10, 110},
                     {{slot("Y.TXT", 3, 0, 200, c), slot("X.TXT", 4, 0, 5, c)}, 2, 2, 5, 305},
                 });
}

TEST(WalkProgress, AnEmptyWalk) {
    WalkProgress walk({}, SLOT_KIND_READ);
    walk.update({slot("A.TXT", 1, 10)});
    EXPECT_EQ(walk.progress().run_total, 0u);
    EXPECT_EQ(walk.passed(), 0u);
    walk.finish();
    EXPECT_TRUE(walk.progress().finished);
}

}  // namespace
}  // namespace mox::launch

// Workers side by side under one view, in process: the progress sums what
// every worker's host report says, the screen shown is the earliest running
// worker's (then the next), and the others' progress goes with it. The
// reports are written by the workers' own host layer over a backend of
// numbered handles.
#include "launcher/cli/side_view.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "launcher/run/image.h"
#include "platform/platform.h"
#include "tests/common/image.h"

namespace mox::launch {
namespace {

int fake_open(const char*) {
    static int next = 10;
    return next++;
}
int32_t fake_read(int, void*, uint32_t count) {
    return static_cast<int32_t>(count);
}
int fake_close(int) {
    return 0;
}

using test::fresh_image;

// The files of three runs: A (300 bytes), B (300), C (450): 1,050 in all.
const std::vector<std::vector<WatchedFile>> RUNS = {
    {{"A1.TXT", 100}, {"A2.TXT", 200}},
    {{"B1.TXT", 300}},
    {{"C1.TXT", 400}, {"C2.TXT", 50}},
};
constexpr uint64_t TOTAL = 1050;

class SideViewTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ops_ = *platform_posix_ops();
        ops_.open_read = fake_open;
        ops_.read = fake_read;
        ops_.close = fake_close;
        platform_set_ops(&ops_);
        for (size_t i = 0; i < RUNS.size(); ++i) {
            reports_.push_back(std::make_unique<HostReport>());
            images_.push_back(fresh_image());
        }
    }
    void TearDown() override {
        report_detach();
        platform_set_ops(nullptr);
    }

    // Run `run`'s worker reads `bytes` of `name` (opening it first when
    // `open`), as its host layer publishes it.
    void reads(size_t run, const char* name, uint32_t bytes) {
        report_attach_buffer(reports_[run]->page());
        const int handle = dos_open_read(name);
        char buf[512];
        ASSERT_LE(bytes, sizeof buf);
        if (bytes > 0) dos_read(handle, buf, bytes);
        report_detach();
    }

    // Each run told to the view, as before its start.
    void watch_all(SideView& side) const {
        for (size_t i = 0; i < RUNS.size(); ++i)
            side.watch_run(i, {RUNS[i], SLOT_KIND_READ, reports_[i].get()});
    }
    static std::vector<RunResult> clean_results() {
        std::vector<RunResult> results(RUNS.size());
        for (size_t i = 0; i < results.size(); ++i) {
            results[i].pid = static_cast<int>(100 + i);
            results[i].status = 0;
        }
        return results;
    }
    // The images of the runs that `running` names, nullptr for the others.
    std::vector<uint8_t*> images(std::initializer_list<size_t> running) {
        std::vector<uint8_t*> out(RUNS.size(), nullptr);
        for (size_t i : running) out[i] = images_[i].data();
        return out;
    }

    PlatformOps ops_{};
    std::vector<std::unique_ptr<HostReport>> reports_;
    std::vector<std::vector<uint8_t>> images_;
};

TEST_F(SideViewTest, SumsTheWorkersAndShowsTheEarliestRunning) {
    RunView view(std::nullopt, true, "add", TOTAL);
    SideView side(view, RUNS.size());
    watch_all(side);
    // A is done with A1 and 20 bytes into A2; B has read all of B1; C has
    // not started.
    reads(0, "A1.TXT", 100);
    reads(0, "A2.TXT", 20);
    reads(1, "B1.TXT", 300);
    EXPECT_EQ(side.tick(images({0, 1})), WORKERS_GO_ON);
    Progress p = side.progress();
    EXPECT_EQ(side.shown(), 0u);
    EXPECT_EQ(p.shown, "worker 1 of 3");
    EXPECT_EQ(p.file, "A2.TXT");
    EXPECT_EQ(p.file_done, 20u);
    EXPECT_EQ(p.file_total, 200u);
    EXPECT_EQ(p.run_done, 420u);
    EXPECT_EQ(p.run_total, TOTAL);
    EXPECT_FALSE(p.finished);
    ASSERT_EQ(p.others.size(), 1u);
    EXPECT_EQ(p.others[0].label, "worker 2 of 3");
    EXPECT_EQ(p.others[0].file, "B1.TXT");
    EXPECT_EQ(p.others[0].run_done, 300u);
    EXPECT_EQ(p.others[0].run_total, 300u);

    // A ends (cleanly: through its walk) and C starts: B's screen is
    // shown, C goes under it, and A's bytes count whole.
    const std::vector<RunResult> results = clean_results();
    side.run_ended(0, results[0]);
    reads(2, "C1.TXT", 10);
    EXPECT_EQ(side.tick(images({1, 2})), WORKERS_GO_ON);
    p = side.progress();
    EXPECT_EQ(side.shown(), 1u);
    EXPECT_EQ(p.shown, "worker 2 of 3");
    EXPECT_EQ(p.file, "B1.TXT");
    EXPECT_EQ(p.run_done, 610u);
    ASSERT_EQ(p.others.size(), 1u);
    EXPECT_EQ(p.others[0].label, "worker 3 of 3");
    EXPECT_EQ(p.others[0].run_total, 450u);

    // The others ended with 0: each went through its whole walk.
    side.run_ended(1, results[1]);
    side.run_ended(2, results[2]);
    side.ended(results.size());
    p = side.progress();
    EXPECT_EQ(side.shown(), side.runs());
    EXPECT_EQ(p.run_done, TOTAL);
    EXPECT_TRUE(p.finished);
    EXPECT_TRUE(p.shown.empty());
    EXPECT_FALSE(view.stopped());
}

// A run that failed or never started is not through its walk: the whole is
// not finished, however far the others went.
TEST_F(SideViewTest, ARunThatDidNotEndCleanlyLeavesTheWholeUnfinished) {
    struct Case {
        int pid;
        int status;
        int signal;
    };
    const Case cases[] = {{0, -1, 0}, {101, 255, 0}, {101, 0, SIGINT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pid) + " " + std::to_string(c.status));
        RunView view(std::nullopt, true, "add", TOTAL);
        SideView side(view, RUNS.size());
        watch_all(side);
        side.tick(images({0, 1, 2}));
        std::vector<RunResult> results = clean_results();
        results[1].pid = c.pid;
        results[1].status = c.status;
        results[1].signal = c.signal;
        for (size_t i = 0; i < results.size(); ++i) side.run_ended(i, results[i]);
        side.ended(1);
        const Progress p = side.progress();
        EXPECT_FALSE(p.finished);
        EXPECT_EQ(p.run_done, 750u);               // A and C whole, B not
        EXPECT_EQ(view.stopped(), c.signal != 0);  // a signal stops the command's runs
    }
}

}  // namespace
}  // namespace mox::launch

// The host report: what the workers' host layer publishes per handle and per
// failed call, read back through the launcher's HostReport, in process over
// a failing operations table and end to end through the real workers.
#include "launcher/run/host_report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/format.h"
#include "launcher/run/run.h"
#include "platform/platform.h"

namespace mox::launch {
namespace {

// A backend whose handles are numbers: reads give `count` bytes, writes of
// more than 100 bytes come up short at 100, opens of "MISSING" fail ENOENT.
int fake_open(const char* name) {
    if (std::strcmp(name, "MISSING") == 0) {
        errno = ENOENT;
        return -1;
    }
    // The counter is shared by opens and creates and lives as long as the process, so no number
    // comes twice, even from one test to the next. Starting at 10 keeps these handles clear of the
    // 7 that stands in for an inherited one.
    static int next = 10;
    return next++;
}
int32_t fake_read(int, void*, uint32_t count) {
    return static_cast<int32_t>(count);
}
int32_t fake_write(int, const void*, uint32_t count) {
    return static_cast<int32_t>(count > 100 ? 100 : count);
}
int fake_close(int) {
    return 0;
}
// Fails on every call, which gives the tests a sure failure with an errno of its own, apart from
// the ENOENT of an open.
int32_t fake_seek(int, int32_t, int) {
    errno = ESPIPE;
    return -1;
}

class ReportInProcess : public ::testing::Test {
   protected:
    void SetUp() override {
        // The table starts as a copy of the POSIX one, so an operation not replaced below keeps
        // its real function. It is a member because its address is handed over and must stay valid
        // until TearDown.
        ops_ = *platform_posix_ops();
        ops_.open_read = fake_open;
        ops_.create = fake_open;
        ops_.read = fake_read;
        ops_.write = fake_write;
        ops_.close = fake_close;
        ops_.seek = fake_seek;
        platform_set_ops(&ops_);
        // The dos_ calls publish into the page that report_ reads, so no second process is needed.
        report_attach_buffer(report_.page());
    }
    void TearDown() override {
        // The page and the table are both members of the fixture, so they are withdrawn before it
        // is destroyed.
        report_detach();
        platform_set_ops(nullptr);
    }
    PlatformOps ops_{};
    HostReport report_;
};

TEST_F(ReportInProcess, CountsBytesPerHandleInOpenOrder) {
    EXPECT_TRUE(report_.attached());
    char buf[300];
    int source = dos_open_read("DATA.TXT");
    int target = dos_create("OUT.TXT");
    dos_read(source, buf, 200);
    dos_read(source, buf, 50);
    dos_write(target, buf, 70);
    dos_write(7, buf, 30);  // a handle the worker did not open: the archive
    dos_close(source);
    std::vector<ReportSlot> slots = report_.slots();
    // Two slots come from the opens and the third from the write to handle 7 alone. Closing the
    // source does not take its slot away: name and count stay readable.
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_EQ(slots[0].name, "DATA.TXT");
    EXPECT_EQ(slots[0].kind, SLOT_KIND_READ);
    EXPECT_EQ(slots[0].state, SLOT_CLOSED);
    EXPECT_EQ(slots[0].read, 250u);
    EXPECT_EQ(slots[1].name, "OUT.TXT");
    EXPECT_EQ(slots[1].kind, SLOT_KIND_CREATED);
    EXPECT_EQ(slots[1].state, SLOT_OPEN);
    EXPECT_EQ(slots[1].written, 70u);
    EXPECT_EQ(slots[2].handle, 7);
    EXPECT_EQ(slots[2].kind, SLOT_KIND_INHERITED);
    EXPECT_EQ(slots[2].written, 30u);
    EXPECT_EQ(report_.failures(), 0u);
    EXPECT_FALSE(report_.first_failure().has_value());
}

TEST_F(ReportInProcess, KeepsTheFirstAndTheLastFailure) {
    char buf[300] = {};
    EXPECT_LT(dos_open_read("MISSING"), 0);
    int target = dos_create("BIG.DAT");
    EXPECT_EQ(dos_write(target, buf, 250), 100);  // comes up short
    EXPECT_LT(dos_seek(target, 0, SEEK_FROM_START), 0);
    // The open, the short write and the seek each count. The write in the middle is neither first
    // nor last, so only this total shows it.
    ASSERT_EQ(report_.failures(), 3u);
    std::optional<ReportFailure> first = report_.first_failure();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->op, HOST_OP_OPEN_READ);
    EXPECT_EQ(first->error, ENOENT);
    // A failed open has no handle, so the name must come from the call itself.
    EXPECT_EQ(first->handle, -1);
    EXPECT_EQ(first->name, "MISSING");
    std::optional<ReportFailure> last = report_.last_failure();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->op, HOST_OP_SEEK);
    EXPECT_EQ(last->error, ESPIPE);
    EXPECT_EQ(last->name, "BIG.DAT");  // the name of the handle's file
    EXPECT_STREQ(host_op_name(HOST_OP_WRITE), "write");
    EXPECT_STREQ(host_op_name(999), "?");
}

TEST_F(ReportInProcess, ShortWriteIsAFailureWithoutErrno) {
    char buf[300] = {};
    int target = dos_create("BIG.DAT");
    dos_write(target, buf, 250);
    std::optional<ReportFailure> f = report_.last_failure();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->op, HOST_OP_WRITE);
    // fake_write leaves errno alone, and an earlier test may have set it. The 0 shows that a short
    // write does not publish such a leftover value.
    EXPECT_EQ(f->error, 0);
    EXPECT_EQ(f->asked, 250u);
    EXPECT_EQ(f->done, 100u);
    // Only the 100 bytes taken are counted, not the 250 asked for.
    EXPECT_EQ(report_.slots()[0].written, 100u);
}

TEST_F(ReportInProcess, ClosedSlotsAreReusedOldestFirst) {
    // Each file is closed before the next opens, so there is always a closed slot to reuse.
    for (int i = 0; i < 12; ++i) {
        std::string name = "F" + std::to_string(i) + ".TXT";
        int h = dos_open_read(name.c_str());
        dos_close(h);
    }
    std::vector<ReportSlot> slots = report_.slots();
    ASSERT_EQ(slots.size(), REPORT_SLOTS);
    EXPECT_EQ(slots.front().name, "F4.TXT");  // F0-F3 gave their slots to F8-F11
    EXPECT_EQ(slots.back().name, "F11.TXT");
    // F11.TXT was opened once, so this number runs over all opens of the report, those whose slots
    // were reused included.
    EXPECT_EQ(slots.back().opens, 12u);
}

TEST_F(ReportInProcess, NothingIsPublishedWithoutAPage) {
    // SetUp attached the page, so it is detached before it is cleared. TearDown then detaches a
    // second time, which report_detach has to bear.
    report_detach();
    report_.clear();
    int h = dos_open_read("DATA.TXT");
    char buf[10];
    dos_read(h, buf, 10);
    EXPECT_LT(dos_open_read("MISSING"), 0);
    EXPECT_FALSE(report_.attached());
    EXPECT_TRUE(report_.slots().empty());
    EXPECT_EQ(report_.failures(), 0u);
}

// The real add worker publishes the bytes it read of each file and wrote to
// the archive; a write past a file-size limit names the archive's handle.
class ReportEndToEnd : public ::testing::Test {
   protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/mox-report-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        archive_ = ::open((dir_ + "/T.MOX").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(archive_, 0);
    }
    void TearDown() override {
        ::close(archive_);
        std::filesystem::remove_all(dir_);
    }
    void make_file(const std::string& name, size_t size) {
        std::string text;
        // Whole lines are added until the size is reached, then the text is cut to exactly `size`,
        // so the tests can compare byte counts for equality.
        for (size_t i = 0; text.size() < size; ++i) text += "line " + std::to_string(i) + "\n";
        text.resize(size);
        std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
    }
    RunSpec add_spec(uint16_t options) {
        RunSpec spec;
        spec.worker = std::string(MOX_BIN_DIR) + "/mox1";
        spec.archive_fd = archive_;
        spec.cwd = dir_;
        spec.archive_name = "T.MOX";
        spec.options = options;
        spec.dir_list = {sel_item("A.TXT", SEL_SELECTED), sel_item("B.TXT", SEL_SELECTED)};
        // The spec holds only a pointer, so the fixture's report must outlive the run.
        spec.report = &report_;
        return spec;
    }
    std::string dir_;
    int archive_ = -1;
    HostReport report_;
};

TEST_F(ReportEndToEnd, AddPublishesBytesReadAndWritten) {
    make_file("A.TXT", 100000);
    make_file("B.TXT", 5000);
    RunResult r = run_worker(add_spec(OPT_SQUEEZE));
    ASSERT_EQ(r.status, 0);
    ASSERT_TRUE(report_.attached());
    std::vector<ReportSlot> slots = report_.slots();
    uint64_t read_a = 0, read_b = 0, archive_written = 0;
    for (const ReportSlot& s : slots) {
        // Summed over slots, since a file opened more than once would have a slot for each handle.
        if (s.name == "A.TXT") read_a += s.read;
        if (s.name == "B.TXT") read_b += s.read;
        if (s.kind == SLOT_KIND_INHERITED) archive_written += s.written;
    }
    EXPECT_EQ(read_a, 100000u);
    EXPECT_EQ(read_b, 5000u);
    // Each squeezed entry's header is written twice: placeholder and final.
    EXPECT_EQ(static_cast<off_t>(archive_written),
              ::lseek(archive_, 0, SEEK_END) + 2 * HEADER_SIZE);
    EXPECT_EQ(report_.failures(), 0u);
}

TEST_F(ReportEndToEnd, AFullArchiveIsTheFailedWrite) {
    make_file("A.TXT", 100000);
    make_file("B.TXT", 5000);
    RunSpec spec = add_spec(0);
    // Well below the 105,000 bytes of input, so the archive meets the limit part way.
    spec.test.fsize_limit = 20000;
    RunResult r = run_worker(spec);
    EXPECT_EQ(r.status, 255);
    // The first failure is asked for, since later ones cannot replace it.
    std::optional<ReportFailure> f = report_.first_failure();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->op, HOST_OP_WRITE);
    EXPECT_EQ(f->handle, archive_);
    // The worker was handed this descriptor and never opened it by name, so only the handle
    // identifies the archive.
    EXPECT_EQ(f->name, "");
    // Holds both for a write cut short and for one that fails outright.
    EXPECT_LT(f->done, f->asked);
}

}  // namespace
}  // namespace mox::launch

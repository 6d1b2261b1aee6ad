// The fault switch of the host layer: MOX_FAULT as it is read, the one call
// it fails, in process; and a worker built with it, through the launcher's
// run path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/format.h"
#include "launcher/archive/archive.h"
#include "launcher/run/run.h"
#include "platform/platform.h"
#include "tests/common/test_data.h"

namespace mox {
namespace {

namespace fs = std::filesystem;

TEST(FaultSwitch, ReadsKindAndCount) {
    struct Case {
        const char* text;
        bool ok;
        FaultKind kind;
        uint32_t nth;
    };
    const Case cases[] = {
        {"write:1", true, FAULT_WRITE, 1},
        {"short-write:3", true, FAULT_SHORT_WRITE, 3},
        {"read:12", true, FAULT_READ, 12},
        {"seek:2", true, FAULT_SEEK, 2},
        {"set-length:1", true, FAULT_SET_LENGTH, 1},
        {"create:4", true, FAULT_CREATE, 4},
        {"close:5", true, FAULT_CLOSE, 5},
        {"set-time:4294967295", true, FAULT_SET_TIME, 4294967295u},
        {"commit:1", true, FAULT_COMMIT, 1},
        {"flush:2", true, FAULT_FLUSH, 2},
        {"write:0", false, FAULT_NONE, 0},
        {"write:", false, FAULT_NONE, 0},
        {"write", false, FAULT_NONE, 0},
        {"writ:1", false, FAULT_NONE, 0},
        {"writes:1", false, FAULT_NONE, 0},
        {"write:1x", false, FAULT_NONE, 0},
        {"write:-1", false, FAULT_NONE, 0},
        {"write:4294967296", false, FAULT_NONE, 0},
        {":1", false, FAULT_NONE, 0},
        {"", false, FAULT_NONE, 0},
    };
    for (const Case& c : cases) {
        FaultKind kind = FAULT_NONE;
        uint32_t nth = 0;
        EXPECT_EQ(fault_parse(c.text, &kind, &nth), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(kind, c.kind) << c.text;
        EXPECT_EQ(nth, c.nth) << c.text;
    }
    FaultKind kind;
    uint32_t nth;
    EXPECT_FALSE(fault_parse(nullptr, &kind, &nth));
}

class FaultInProcess : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mox-fault-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        mark_ = dir_ / "met";
        ::setenv("MOX_FAULT_MARK", mark_.c_str(), 1);
    }
    void TearDown() override {
        fault_switch_disarm();
        ::unsetenv("MOX_FAULT");
        ::unsetenv("MOX_FAULT_MARK");
        fs::remove_all(dir_);
    }
    // Arms the switch for `fault`; the file the calls work on is F.
    void arm(const char* fault) {
        ::setenv("MOX_FAULT", fault, 1);
        ASSERT_TRUE(fault_switch_arm());
        host_ = dir_.string() + "/F";
    }
    fs::path dir_, mark_;
    std::string host_;
};

// Each kind fails its Nth call only, makes the mark then, and leaves every
// other call to the table it stands in front of.
TEST_F(FaultInProcess, FailsTheNthCallOfItsKindOnly) {
    const uint8_t ten[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    arm("write:2");
    int h = dos_create(host_.c_str());
    ASSERT_GE(h, 0);
    EXPECT_EQ(dos_write(h, ten, 10), 10);
    EXPECT_FALSE(fs::exists(mark_));
    errno = 0;
    EXPECT_EQ(dos_write(h, ten, 10), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(fs::exists(mark_));
    EXPECT_EQ(dos_write(h, ten, 10), 10);
    EXPECT_EQ(dos_seek(h, 0, SEEK_FROM_CURRENT), 20);
    EXPECT_EQ(dos_close(h), 0);
    fault_switch_disarm();
    EXPECT_EQ(platform_ops(), platform_posix_ops());

    fs::remove(mark_);
    arm("short-write:2");
    h = dos_create(host_.c_str());
    EXPECT_EQ(dos_write(h, ten, 0), 0);  // a write of nothing is not counted
    EXPECT_EQ(dos_write(h, ten, 10), 10);
    EXPECT_EQ(dos_write(h, ten, 9), 4);  // half, rounded down
    EXPECT_TRUE(fs::exists(mark_));
    EXPECT_EQ(dos_seek(h, 0, SEEK_FROM_END), 14);
    dos_close(h);
    fault_switch_disarm();

    fs::remove(mark_);
    arm("close:1");
    h = dos_create(host_.c_str());
    EXPECT_EQ(dos_close(h), -1);
    EXPECT_EQ(::fcntl(h, F_GETFD), -1);  // released all the same
    EXPECT_TRUE(fs::exists(mark_));
    fault_switch_disarm();

    struct Case {
        const char* fault;
        int (*call)(int handle, const char* path);
    };
    const Case cases[] = {
        {"read:1",
         [](int fd, const char*) {
             uint8_t b[4];
             return static_cast<int>(dos_read(fd, b, 4));
         }},
        {"seek:1", [](int fd, const char*) { return static_cast<int>(dos_seek(fd, 0, 0)); }},
        {"set-length:1", [](int fd, const char*) { return dos_set_length(fd, 0); }},
        {"set-time:1", [](int fd, const char*) { return dos_set_date_time(fd, 0x5021, 0); }},
        {"create:1", [](int, const char* path) { return dos_create(path); }},
        {"commit:1", [](int fd, const char*) { return dos_commit(fd); }},
        {"flush:1", [](int, const char*) { return dos_flush_buffers(); }},
    };
    for (const Case& c : cases) {
        fs::remove(mark_);
        h = ::open((dir_ / "G").c_str(), O_RDWR | O_CREAT, 0644);
        arm(c.fault);
        errno = 0;
        EXPECT_EQ(c.call(h, (dir_ / "NEW").c_str()), -1) << c.fault;
        EXPECT_EQ(errno, EIO) << c.fault;
        EXPECT_TRUE(fs::exists(mark_)) << c.fault;
        EXPECT_FALSE(fs::exists(dir_ / "NEW")) << c.fault;  // a failed create makes nothing
        const int next = c.call(h, (dir_ / "NEW").c_str());
        EXPECT_GE(next, 0) << c.fault << ": the next call works";
        if (std::string(c.fault) == "create:1" && next >= 0) {
            ::close(next);
            fs::remove(dir_ / "NEW");
        }
        fault_switch_disarm();
        ::close(h);
    }
}

TEST_F(FaultInProcess, NothingIsArmedWithoutAValidSetting) {
    for (const char* text : {"", "write:0", "everything:1"}) {
        ::setenv("MOX_FAULT", text, 1);
        EXPECT_FALSE(fault_switch_arm()) << text;
        EXPECT_EQ(platform_ops(), platform_posix_ops()) << text;
    }
    ::unsetenv("MOX_FAULT");
    EXPECT_FALSE(fault_switch_arm());
}

// The extract worker took a failed read inside a squeezed body for the end
// of the body and reported the entry whole (and with --move marked it
// removed). The entry now fails: the archive does not stand at the body's end.
TEST_F(FaultInProcess, AFailedReadInsideASqueezedBodyFailsTheEntry) {
    const fs::path work = dir_ / "work";
    fs::create_directory(work);
    const test::Bytes text = test::text_bytes(150000, 3);
    {
        std::ofstream f(work / "BIG.TXT", std::ios::binary);
        f.write(reinterpret_cast<const char*>(text.data()),
                static_cast<std::streamsize>(text.size()));
    }
    std::string cmd =
        "cd '" + work.string() + "' && '" + MOX_BIN_DIR + "/mox' add T.ARK >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    fs::remove(work / "BIG.TXT");
    int fd = ::open((work / "T.ARK").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    launch::ArchiveScan scan = launch::scan_archive(fd);
    ASSERT_EQ(scan.entries.size(), 1u);
    ASSERT_EQ(scan.entries[0].method, METHOD_SQUEEZED);

    // The worker reads the method byte, the header, then the body.
    struct Case {
        const char* fault;  // "" for none
        int status;
        uint8_t method_after;  // of the entry, with OPT_MOVE
    };
    const Case cases[] = {
        {"read:3", 255, METHOD_SQUEEZED},
        {"", 0, METHOD_REMOVED},
    };
    for (const Case& c : cases) {
        if (*c.fault != 0) {
            ::setenv("MOX_FAULT", c.fault, 1);
        } else {
            ::unsetenv("MOX_FAULT");
        }
        fs::remove(work / "BIG.TXT");
        launch::RunSpec spec;
        spec.worker = std::string(MOX_FAULT_BIN_DIR) + "/mox2";
        spec.options = OPT_MOVE;
        spec.archive_list.push_back(launch::sel_item("BIG.TXT", SEL_SELECTED));
        spec.offsets.push_back(static_cast<int32_t>(scan.entries[0].method_pos()));
        spec.archive_name = "T.ARK";
        spec.archive_fd = fd;
        spec.cwd = work.string();
        spec.keys = {0x3920};  // a disk-full stop would find its key
        launch::RunResult r = launch::run_worker(spec);
        EXPECT_EQ(r.status, c.status) << c.fault;
        uint8_t method = 0;
        ASSERT_EQ(::pread(fd, &method, 1, scan.entries[0].method_pos()), 1);
        EXPECT_EQ(method, c.method_after) << c.fault;
        if (c.status == 0) {
            EXPECT_EQ(fs::file_size(work / "BIG.TXT"), text.size());
        } else {
            EXPECT_LT(fs::file_size(work / "BIG.TXT"), text.size());
        }
    }
    ::close(fd);
}

}  // namespace
}  // namespace mox

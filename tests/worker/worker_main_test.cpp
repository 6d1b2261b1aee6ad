// worker_main in process over a shared image: the order of the start-up, the
// extract worker's terminator slot, the memory set-up and the ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "worker/worker.h"

namespace mox {
namespace {

// Runs worker_main inside the test process on a memory file that the test has mapped as well, so
// each side sees the other's writes. SetUp fills a parameter block at BLOCK and a ten-byte
// archive, run passes the block's address as an argument, and fake_driver stands in for the real
// work, counting its calls and returning a chosen result. The tests then read the exit status, the
// call count, the lists and the archive size. Several runs in one test need platform_memory_reset
// between them.
constexpr uint32_t BLOCK = 0x12350;  // 1234:0010
constexpr uint32_t ARCHIVE_LIST = 0x13000;
constexpr uint32_t OFFSETS = 0x14000;
constexpr uint32_t NAME = 0x15000;

int g_driver_calls = 0;
int16_t g_driver_result = 0;
// Takes no arguments, so its result and call count travel through the globals, which SetUp clears.
int16_t fake_driver() {
    ++g_driver_calls;
    return g_driver_result;
}

class WorkerMainTest : public ::testing::Test {
   protected:
    void SetUp() override {
        mem_fd_ = memfd_create("mox-test-image", 0);
        ASSERT_GE(mem_fd_, 0);
        // A new memory file is empty; without this size, touching the mapping would raise a bus
        // error.
        ASSERT_EQ(ftruncate(mem_fd_, MEM_SIZE), 0);
        setenv("MOX_MEMORY", ("/dev/fd/" + std::to_string(mem_fd_)).c_str(), 1);
        image_ = static_cast<uint8_t*>(
            mmap(nullptr, MEM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, mem_fd_, 0));
        ASSERT_NE(image_, MAP_FAILED);
        image_[BDA_VIDEO_MODE] = 3;
        put_le16(image_ + BLOCK + PB_ARCHIVE_COUNT, 3);
        // Far pointers hold the segment in the upper 16 bits: 13000h << 12 is 1300:0000, which is
        // linear 13000h again. This works only for addresses that are multiples of 16.
        put_le32(image_ + BLOCK + PB_ARCHIVE_LIST, ARCHIVE_LIST << 12);  // segment only
        put_le32(image_ + BLOCK + PB_ARCHIVE_OFFSETS, OFFSETS << 12);
        put_le32(image_ + BLOCK + PB_ARCHIVE_NAME, NAME << 12);
        put_le32(image_ + BLOCK + PB_DIR_LIST, ARCHIVE_LIST << 12);
        // Four slots of 14 bytes: the three counted entries and the one behind them.
        for (uint32_t i = 0; i < 4 * 14; ++i) image_[ARCHIVE_LIST + i] = 0xEE;
        char tmpl[] = "/tmp/mox-main-XXXXXX";
        archive_ = mkstemp(tmpl);
        ASSERT_GE(archive_, 0);
        // The file lives on through the open descriptor and vanishes when TearDown closes it.
        unlink(tmpl);
        ASSERT_EQ(write(archive_, "0123456789", 10), 10);
        put_le16(image_ + BLOCK + PB_ARCHIVE_HANDLE, static_cast<uint16_t>(archive_));
        g_driver_calls = 0;
        g_driver_result = 0;
        platform_memory_reset();
    }
    void TearDown() override {
        // The environment belongs to the whole process, so leftovers would reach later tests.
        unsetenv("MOX_MEMORY");
        unsetenv("MOX_DOS_FREE");
        mem_attach_private();
        platform_memory_reset();
        munmap(image_, MEM_SIZE);
        close(mem_fd_);
        close(archive_);
    }
    int run(WorkerKind kind) {
        char prog[] = "mox";
        char token[] = "MOXRUN";
        // Decimal for 12340010h, the far address 1234:0010 of BLOCK.
        char address[] = "305397776";
        char* argv[] = {prog, token, address, nullptr};
        return worker_main(3, argv, kind, fake_driver);
    }
    // Moves the file position to the end as a side effect.
    off_t archive_size() { return lseek(archive_, 0, SEEK_END); }
    int mem_fd_ = -1;
    int archive_ = -1;
    uint8_t* image_ = nullptr;
};

TEST_F(WorkerMainTest, ExtractWorkerWritesItsTerminatorSlot) {
    EXPECT_EQ(run(WORKER_EXTRACT), 0);
    EXPECT_EQ(g_driver_calls, 1);
    // Slot 3 comes right after the three entries, at 13000h + 42; only its first two bytes become
    // zero.
    const uint32_t slot = ARCHIVE_LIST + 3 * 14;
    EXPECT_EQ(image_[slot], 0);
    EXPECT_EQ(image_[slot + 1], 0);
    EXPECT_EQ(image_[slot + 2], 0xEE);  // nothing else of it
    EXPECT_EQ(image_[slot - 1], 0xEE);
}

TEST_F(WorkerMainTest, TheAddWorkerLeavesTheListsAlone) {
    EXPECT_EQ(run(WORKER_ADD), 0);
    EXPECT_EQ(image_[ARCHIVE_LIST + 3 * 14], 0xEE);
}

TEST_F(WorkerMainTest, FailedMemorySetUpEndsBeforeTheDriver) {
    setenv("MOX_DOS_FREE", "61440", 1);  // 15 blocks: enough only for the extract worker
    EXPECT_EQ(run(WORKER_ADD), 255);
    EXPECT_EQ(g_driver_calls, 0);
    // The free-memory setting stays, so the worker kind alone makes the second run succeed.
    platform_memory_reset();
    EXPECT_EQ(run(WORKER_EXTRACT), 0);
    EXPECT_EQ(g_driver_calls, 1);
    EXPECT_EQ(image_[ARCHIVE_LIST + 3 * 14], 0);  // written before the set-up
}

TEST_F(WorkerMainTest, AnUnreadableWorkingDirectoryEndsBeforeTheDriver) {
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    char tmpl[] = "/tmp/mox-gone-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    ASSERT_EQ(chdir(tmpl), 0);
    ASSERT_EQ(rmdir(tmpl), 0);  // getcwd now fails
    const int status = run(WORKER_ADD);
    // Goes back before the checks, so that a failed one does not leave later tests in the removed
    // directory.
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_EQ(status, 255);
    EXPECT_EQ(g_driver_calls, 0);
}

TEST_F(WorkerMainTest, EndsOfTheAddWorker) {
    struct Case {
        uint8_t refuse_add;
        uint16_t options;
        int16_t driver;
        int status;
        off_t size;
    };
    // The trim takes two bytes, 10 to 8, and needs refuse_add, option 20h and a driver result of 0
    // together.
    const Case cases[] = {
        {0, 0, 0, 0, 10},       {1, 0x20, 0, 0, 8},   // refuse_add with encryption trims
        {1, 0x00, 0, 0, 10},    {0, 0x20, 0, 0, 10},  // either alone does not
        {1, 0x20, -1, 255, 10}, {0, 0, 1, 255, 10},   // any other result: 255, no trim
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << int(c.refuse_add) << " " << c.options << " " << c.driver);
        // Restores the length after a trimming case; only the size matters, not the bytes.
        ASSERT_EQ(ftruncate(archive_, 10), 0);
        image_[BLOCK + PB_REFUSE_ADD] = c.refuse_add;
        put_le16(image_ + BLOCK + PB_OPTIONS, c.options);
        g_driver_result = c.driver;
        platform_memory_reset();
        EXPECT_EQ(run(WORKER_ADD), c.status);
        EXPECT_EQ(archive_size(), c.size);
    }
}

TEST_F(WorkerMainTest, EndsOfTheExtractWorker) {
    // -5 also ends as 255, so the driver's own value is not passed on.
    for (int16_t result : {int16_t{0}, int16_t{-1}, int16_t{-5}}) {
        g_driver_result = result;
        platform_memory_reset();
        EXPECT_EQ(run(WORKER_EXTRACT), result == 0 ? 0 : 255);
        EXPECT_EQ(archive_size(), 10);
    }
}

}  // namespace
}  // namespace mox

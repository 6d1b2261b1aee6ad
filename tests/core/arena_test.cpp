// The memory plan of both workers and the buffered byte source and sink.
#include "core/arena.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace mox {
namespace {

// Grants exactly `blocks` x 4096 bytes of DOS memory to the next set-up.
void grant_blocks(int blocks) {
    // The variable is set before the reset, so that the set-up that follows runs under the new
    // limit. One block is 4,096 bytes: 69 blocks make 282,624.
    setenv("MOX_DOS_FREE", std::to_string(blocks * 4096).c_str(), 1);
    platform_memory_reset();
}

// The worker, arena and transfer state is global, so it is cleared before each test. Tests may
// therefore return early or skip arena_release without passing their pools on to the next one.
class ArenaTest : public ::testing::Test {
   protected:
    void SetUp() override {
        worker_state_reset();
        arena_reset();
    }
    void TearDown() override {
        // The environment belongs to the whole process. The limit is removed before the memory
        // reset, so that the next test does not inherit it.
        unsetenv("MOX_DOS_FREE");
        platform_memory_reset();
        arena_reset();
    }
};

TEST_F(ArenaTest, BufferSizeRuleOfBothWorkers) {
    struct Case {
        int blocks, add_kb, extract_kb;
    };
    // The rows follow 2n - 30 KB for add and 2n - 23 KB for extract, with a cap of 63: 46 blocks
    // give 92 - 30 = 62 and 92 - 23 = 69, cut to 63. The rule itself does not stop at zero, so 13
    // blocks give -4 for add, and it is left to arena_setup to refuse such a size.
    const Case cases[] = {{69, 63, 63}, {47, 63, 63}, {46, 62, 63}, {43, 56, 63}, {42, 54, 61},
                          {32, 34, 41}, {16, 2, 9},   {15, 0, 7},   {13, -4, 3},  {12, -6, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(buffer_kb(WORKER_ADD, c.blocks), c.add_kb) << c.blocks;
        EXPECT_EQ(buffer_kb(WORKER_EXTRACT, c.blocks), c.extract_kb) << c.blocks;
    }
}

TEST_F(ArenaTest, SetupAcrossTheBlockTable) {
    struct Case {
        int blocks;
        WorkerKind kind;
        int result;
        int kb;
    };
    // Set-up is stricter than the size rule: 12 blocks still give the extract worker 1 KB by the
    // rule, yet set-up refuses them. The smallest buffers accepted here are 2 KB, for add with 16
    // blocks. A kb of 0 in a failing row is a filler that is not compared.
    const Case cases[] = {
        {69, WORKER_ADD, 0, 63},     {69, WORKER_EXTRACT, 0, 63}, {46, WORKER_ADD, 0, 62},
        {46, WORKER_EXTRACT, 0, 63}, {42, WORKER_ADD, 0, 54},     {42, WORKER_EXTRACT, 0, 61},
        {32, WORKER_ADD, 0, 34},     {32, WORKER_EXTRACT, 0, 41}, {16, WORKER_ADD, 0, 2},
        {16, WORKER_EXTRACT, 0, 9},  {15, WORKER_ADD, -1, 0},     {15, WORKER_EXTRACT, 0, 7},
        {13, WORKER_ADD, -1, 0},     {13, WORKER_EXTRACT, 0, 3},  {12, WORKER_ADD, -1, 0},
        {12, WORKER_EXTRACT, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.blocks << " kind=" << int(c.kind));
        grant_blocks(c.blocks);
        arena_reset();
        g_worker.kind = c.kind;
        // An arbitrary number that is not opened or read here; the extract branch below expects to
        // find it again as the source handle.
        g_worker.archive_handle = 9;
        ASSERT_EQ(arena_setup(), c.result);
        // These two hold in the failing rows too, so they are checked before the loop skips ahead:
        // the large block is obtained and recorded even when the buffers it would allow are too
        // small.
        EXPECT_EQ(g_arena.blocks, static_cast<uint32_t>(c.blocks));
        EXPECT_EQ(g_arena.large_size, static_cast<uint32_t>(c.blocks) * 4096);
        if (c.result != 0) continue;
        const uint32_t b = static_cast<uint32_t>(c.kb) * 1024;
        EXPECT_EQ(g_transfer.in_size, b);
        EXPECT_EQ(g_transfer.out_size, b);
        EXPECT_EQ(g_transfer.in_buf, g_arena.large_pool);
        EXPECT_EQ(g_transfer.out_buf, g_arena.large_pool + b);
        EXPECT_EQ(g_arena.small_size, NEAR_POOL_AVAILABLE - 20);
        // Both transfer buffers come first in the large pool, so the tables of either worker start
        // at twice the buffer size.
        uint8_t* large = g_arena.large_pool + 2 * b;
        // The add worker's tables are split over the two pools: 32,768 + 12,288 bytes in the small
        // one and 32,768 + 24,576 + 1,536 = 58,880 after the buffers. Below the 63 KB cap this
        // leaves 2,560 bytes of the large pool unused: 46 blocks are 188,416 bytes, less 126,976
        // of buffers and 58,880 of tables.
        if (c.kind == WORKER_ADD) {
            EXPECT_EQ(reinterpret_cast<uint8_t*>(g_arena.slot_heads), g_arena.small_pool);
            EXPECT_EQ(g_arena.add_suffix, g_arena.small_pool + 32768);
            EXPECT_EQ(reinterpret_cast<uint8_t*>(g_arena.slot_links), large);
            EXPECT_EQ(reinterpret_cast<uint8_t*>(g_arena.add_prefix), large + 32768);
            EXPECT_EQ(reinterpret_cast<uint8_t*>(g_arena.slot_list), large + 32768 + 24576);
            EXPECT_EQ(g_arena.large_used, 2 * b + 32768 + 24576 + 1536);
            EXPECT_EQ(g_arena.small_used, 32768 + 12288);
        } else {
            // The prefix table fills 45,056 bytes of the small pool, two for each of 22,528
            // entries; the suffixes and the string stack take 22,528 bytes each in the large pool.
            EXPECT_EQ(reinterpret_cast<uint8_t*>(g_arena.ext_prefix), g_arena.small_pool);
            EXPECT_EQ(g_arena.ext_suffix, large);
            EXPECT_EQ(g_arena.string_stack, large + 22528);
            // The decoder's optional table follows when the pool still holds
            // it, else the decoder runs without it.
            const uint32_t regions = 2 * b + 2 * 22528;
            // Of the rows above, just the one with 69 blocks takes this branch. Below the cap the
            // buffers grow with the block and 2,048 bytes remain, far from the 90,112 needed here.
            if (g_arena.large_size - regions >= 4 * 22528) {
                EXPECT_EQ(reinterpret_cast<uint8_t*>(g_arena.ext_copy), large + 2 * 22528);
                EXPECT_EQ(g_arena.large_used, regions + 4 * 22528);
            } else {
                EXPECT_EQ(g_arena.ext_copy, nullptr);
                EXPECT_EQ(g_arena.large_used, regions);
            }
            EXPECT_EQ(g_arena.small_used, 45056);
            EXPECT_EQ(g_transfer.src_handle, 9);
        }
        // Every large-pool region starts on a paragraph.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(g_arena.large_pool) % 16, 0u);
        arena_release();
    }
}

TEST_F(ArenaTest, ExtractTablesForCopiesOnlyWithTheLargestBlocks) {
    // 69 blocks leave 108,544 bytes after the five regions: the table fits.
    // 46 blocks leave 14,336: it is not carved and the set-up still succeeds.
    for (int blocks : {69, 46}) {
        // The 69-block round runs first, so the second round also shows that a table pointer from
        // an earlier set-up does not linger.
        grant_blocks(blocks);
        arena_reset();
        g_worker.kind = WORKER_EXTRACT;
        ASSERT_EQ(arena_setup(), 0) << blocks;
        EXPECT_EQ(g_arena.ext_copy != nullptr, blocks == 69) << blocks;
        EXPECT_LE(g_arena.large_used, g_arena.large_size) << blocks;
        arena_release();
    }
}

TEST_F(ArenaTest, EncoderAcceleratorIsASecondBlockAfterTheRegions) {
    // Asked for after every region, so that the regions are carved as they
    // would be without it; granted only while MOX_DOS_FREE leaves room for it
    // beside the large pool (69 blocks here), never with MOX_ACCEL=0.
    const uint32_t both = 69 * 4096 + SQUEEZE_ACCEL_BYTES;
    struct Case {
        uint32_t dos_free;
        const char* accel;  // MOX_ACCEL, or null
        bool granted;
    };
    // The second and third rows sit on the exact limit, where one byte less loses the accelerator.
    // With 200,000 bytes the pool takes 48 blocks, or 196,608 bytes, and the 3,392 left over are
    // too few.
    const Case cases[] = {
        {655360, nullptr, true},  {both, nullptr, true}, {both - 1, nullptr, false},
        {200000, nullptr, false}, {655360, "0", false},  {655360, "1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.dos_free << " MOX_ACCEL=" << (c.accel ? c.accel : "-"));
        setenv("MOX_DOS_FREE", std::to_string(c.dos_free).c_str(), 1);
        if (c.accel != nullptr) {
            setenv("MOX_ACCEL", c.accel, 1);
        } else {
            // Without this, a row that wants the variable absent would run with whatever value the
            // process already had.
            unsetenv("MOX_ACCEL");
        }
        platform_memory_reset();
        arena_reset();
        g_worker.kind = WORKER_ADD;
        ASSERT_EQ(arena_setup(), 0);
        EXPECT_EQ(g_arena.squeeze_accel != nullptr, c.granted);
        // The regions of the table above, whatever the accelerator.
        const uint32_t b = static_cast<uint32_t>(buffer_kb(WORKER_ADD, int(g_arena.blocks))) * 1024;
        // The pool stops at 69 blocks however much is free: 655,360 bytes would hold 160.
        EXPECT_EQ(g_arena.blocks, c.dos_free >= 69 * 4096 ? 69u : c.dos_free / 4096);
        EXPECT_EQ(g_arena.large_used, 2 * b + 32768 + 24576 + 1536);
        EXPECT_EQ(g_arena.small_used, 32768 + 12288);
        if (c.granted) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(g_arena.squeeze_accel) % 16, 0u);
            // The two blocks may lie in either order in memory, so the check accepts both and
            // rules out just an overlap.
            EXPECT_TRUE(g_arena.squeeze_accel + SQUEEZE_ACCEL_BYTES <= g_arena.large_pool ||
                        g_arena.large_pool + g_arena.large_size <= g_arena.squeeze_accel);
        }
        arena_release();
        EXPECT_EQ(g_arena.squeeze_accel, nullptr);
        // Everything went back: the whole limit can be had again.
        uint8_t* all = dos_alloc(c.dos_free);
        EXPECT_NE(all, nullptr);
        dos_free(all);
    }
    unsetenv("MOX_ACCEL");
}

TEST_F(ArenaTest, ExtractWorkerAsksForNoAccelerator) {
    unsetenv("MOX_DOS_FREE");
    platform_memory_reset();
    g_worker.kind = WORKER_EXTRACT;
    ASSERT_EQ(arena_setup(), 0);
    EXPECT_EQ(g_arena.squeeze_accel, nullptr);
    // Only the large pool is granted: the rest of the default can be had.
    uint8_t* rest = dos_alloc(DOS_FREE_DEFAULT - 69 * 4096);
    EXPECT_NE(rest, nullptr);
    dos_free(rest);
    arena_release();
}

TEST_F(ArenaTest, DefaultMemoryGivesTheLargestBlock) {
    unsetenv("MOX_DOS_FREE");
    platform_memory_reset();
    g_worker.kind = WORKER_ADD;
    ASSERT_EQ(arena_setup(), 0);
    EXPECT_EQ(g_arena.blocks, 69u);
    // 63 KB, the cap of the size rule; one more KB would make 65,536, which no longer fits in 16
    // bits.
    EXPECT_EQ(g_transfer.in_size, 64512);
}

TEST_F(ArenaTest, NoBlockOfTwoUnitsFails) {
    grant_blocks(1);
    g_worker.kind = WORKER_EXTRACT;
    EXPECT_EQ(arena_setup(), -1);
}

TEST_F(ArenaTest, NearHeapTooSmallForItsRegionsFails) {
    struct Case {
        WorkerKind kind;
        uint32_t taken;  // near heap used before the set-up
        int result;
    };
    // The small pool is the available space less 20 bytes; both workers carve
    // 45,056 bytes from it.
    const Case cases[] = {{WORKER_ADD, 4064, 0},
                          {WORKER_ADD, 4080, -1},
                          {WORKER_EXTRACT, 4064, 0},
                          {WORKER_EXTRACT, 4080, -1},
                          {WORKER_ADD, NEAR_POOL_AVAILABLE - 16, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.taken);
        grant_blocks(69);
        arena_reset();
        // Nothing is released between rows. The resets above have to empty the near heap first, or
        // the third row could not get its 45,056 bytes after the first row's set-up.
        ASSERT_NE(near_alloc(c.taken), nullptr);
        g_worker.kind = c.kind;
        EXPECT_EQ(arena_setup(), c.result);
    }
}

TEST_F(ArenaTest, ReleaseGivesBothPoolsBack) {
    grant_blocks(69);
    g_worker.kind = WORKER_ADD;
    ASSERT_EQ(arena_setup(), 0);
    // The limit equals the pool, so even one more block is refused. This makes the later
    // allocation of all 69 blocks proof that the release worked.
    EXPECT_EQ(dos_alloc(4096), nullptr);  // all of it is granted
    arena_release();
    EXPECT_EQ(near_available(), NEAR_POOL_AVAILABLE);
    uint8_t* again = dos_alloc(69 * 4096);
    EXPECT_NE(again, nullptr);
    dos_free(again);
}

TEST_F(ArenaTest, TakesFailPastTheirPool) {
    // Small local arrays stand in for the pools, so the ends are reached in a few calls: 48 + 16
    // fills the 64 bytes exactly and must succeed, and the next take must return null instead of
    // running past the end.
    uint8_t large[64];
    uint8_t small[32];
    g_arena.large_pool = large;
    g_arena.large_size = sizeof large;
    g_arena.small_pool = small;
    g_arena.small_size = sizeof small;
    EXPECT_EQ(far_take(48), large);
    EXPECT_EQ(far_take(16), large + 48);
    EXPECT_EQ(far_take(16), nullptr);
    EXPECT_EQ(near_take(32), small);
    EXPECT_EQ(near_take(16), nullptr);
}

// ---------------------------------------------------------------------------
// Byte source and sink over a real file
// ---------------------------------------------------------------------------

class TransferTest : public ::testing::Test {
   protected:
    void SetUp() override {
        worker_state_reset();
        arena_reset();
        char name[] = "/tmp/mox-transfer-XXXXXX";
        fd_ = mkstemp(name);
        ASSERT_GE(fd_, 0);
        // The name goes at once while the open descriptor keeps the file usable, so nothing stays
        // in /tmp even when a test stops early.
        unlink(name);
        // Tiny buffers of different sizes make refills and full-buffer writes happen within a few
        // bytes.
        in_.assign(16, 0);
        out_.assign(8, 0);
        g_transfer.in_buf = in_.data();
        g_transfer.in_size = static_cast<uint16_t>(in_.size());
        g_transfer.out_buf = out_.data();
        g_transfer.out_size = static_cast<uint16_t>(out_.size());
        // Source and sink share one descriptor and thus one file offset, so a test has to rewind
        // before it changes direction or starts a new round.
        g_transfer.src_handle = fd_;
        g_transfer.sink_handle = fd_;
    }
    void TearDown() override {
        // A test may have installed its own operations table; it is taken out here so that later
        // tests do not write through it.
        platform_set_ops(nullptr);
        arena_reset();
        close(fd_);
    }
    void fill_file(size_t size) {
        std::vector<uint8_t> data(size);
        // The step of 7 gives 256 different values before the pattern repeats, so a byte from the
        // wrong place or the wrong fill is noticed: offset 0 holds 1 and offset 16 holds 113.
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
        // pwrite leaves the file offset alone, so the rewind below is what makes the source start
        // at the first byte.
        ASSERT_EQ(pwrite(fd_, data.data(), size, 0), static_cast<ssize_t>(size));
        lseek(fd_, 0, SEEK_SET);
    }
    std::vector<uint8_t> file_bytes() {
        // Finding the size moves the shared offset to the end of the file, which is where the
        // sink's next write belongs; pread then reads without moving it.
        off_t size = lseek(fd_, 0, SEEK_END);
        std::vector<uint8_t> data(static_cast<size_t>(size));
        EXPECT_EQ(pread(fd_, data.data(), data.size(), 0), size);
        return data;
    }
    int fd_ = -1;
    std::vector<uint8_t> in_, out_;
};

TEST_F(TransferTest, NothingRemainingEndsAtOnce) {
    fill_file(10);
    g_transfer.in_remaining = 0;
    // The file does hold 10 bytes, so the -1 comes from the allowance and not from the end of the
    // file.
    EXPECT_EQ(src_next_byte(), -1);
    EXPECT_EQ(g_transfer.in_fill, 0);
    EXPECT_EQ(g_transfer.in_pos, 0);
}

TEST_F(TransferTest, SourceHandsOutExactlyWhatItMayRead) {
    struct Case {
        size_t file;
        uint32_t remaining;
        size_t expected;  // bytes handed out before -1
    };
    const Case cases[] = {
        {40, 40, 40},  // not a multiple of the 16-byte buffer
        {32, 32, 32},  // an exact multiple: the refill after it reads nothing
        {40, 20, 20},  // never more than in_remaining, even from a longer file
        {10, 25, 10},  // a shorter file ends at the first read that brings nothing
        {1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Rows may use a shorter file than the one before, and pwrite alone would leave the old
        // tail in place.
        ASSERT_EQ(ftruncate(fd_, 0), 0);
        fill_file(c.file);
        g_transfer.in_fill = g_transfer.in_pos = 0;
        g_transfer.in_remaining = c.remaining;
        size_t got = 0;
        // A signed 16-bit result keeps bytes of 128 and above apart from the -1 at the end. The
        // pattern reaches them at offset 19 (19 * 7 + 1 = 134), where a sign-extended byte would
        // end the loop too soon.
        int16_t byte;
        while ((byte = src_next_byte()) >= 0) {
            EXPECT_EQ(byte, static_cast<uint8_t>(got * 7 + 1));
            ++got;
        }
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(g_transfer.in_fill, 0);
        EXPECT_EQ(g_transfer.in_pos, 0);
        EXPECT_EQ(src_next_byte(), -1);  // stays ended
    }
}

TEST_F(TransferTest, RefillStartsAtTheFirstByteAndKeepsTheSpentOnes) {
    fill_file(20);
    g_transfer.in_remaining = 20;
    for (int i = 0; i < 16; ++i) ASSERT_GE(src_next_byte(), 0);
    // The sixteenth byte empties the buffer but does not refill it; the next read happens when the
    // seventeenth byte is asked for.
    EXPECT_EQ(g_transfer.in_fill, 16);
    EXPECT_EQ(g_transfer.in_remaining, 4u);
    EXPECT_EQ(src_next_byte(), static_cast<uint8_t>(16 * 7 + 1));
    EXPECT_EQ(g_transfer.in_fill, 4);
    EXPECT_EQ(g_transfer.in_pos, 1);
    EXPECT_EQ(in_[0], static_cast<uint8_t>(16 * 7 + 1));
    EXPECT_EQ(in_[5], static_cast<uint8_t>(5 * 7 + 1));  // left from the first fill
}

TEST_F(TransferTest, SinkWritesFullBuffersAndFlushTheRest) {
    struct Case {
        int bytes;
        size_t left_for_flush;
    };
    // With the 8-byte buffer, 21 bytes make two writes of 8 and leave 5. A buffer is written as
    // soon as it is full, so 8 and 16 leave nothing for the flush.
    const Case cases[] = {{3, 3}, {8, 0}, {16, 0}, {21, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        ASSERT_EQ(ftruncate(fd_, 0), 0);
        // Truncating does not move the offset, which the last round left at the end; writing from
        // there would put a gap of zeros before the data.
        lseek(fd_, 0, SEEK_SET);
        g_transfer.out_pos = 0;
        for (int i = 0; i < c.bytes; ++i) sink_put_byte(static_cast<int16_t>(0x1100 + i));
        EXPECT_EQ(g_transfer.out_pos, c.left_for_flush);
        EXPECT_EQ(file_bytes().size(), c.bytes - c.left_for_flush);
        g_worker.kind = WORKER_ADD;
        EXPECT_EQ(sink_flush(), 0);
        EXPECT_EQ(g_transfer.out_pos, 0);
        std::vector<uint8_t> data = file_bytes();
        ASSERT_EQ(data.size(), static_cast<size_t>(c.bytes));
        for (int i = 0; i < c.bytes; ++i) EXPECT_EQ(data[i], static_cast<uint8_t>(i));  // low byte
    }
}

// A backend whose writes stop after a budget of bytes.
int32_t g_write_budget = 0;
int32_t budget_write(int handle, const void* buf, uint32_t count) {
    // The write is cut to what is left of the budget, so the budget never drops below zero. With 5
    // left, a write of 8 stores 5 bytes and reports 5; the next one gets nothing and returns -1.
    uint32_t n = count < static_cast<uint32_t>(g_write_budget) ? count : g_write_budget;
    g_write_budget -= static_cast<int32_t>(n);
    return n == 0 && count != 0 ? -1 : platform_posix_ops()->write(handle, buf, n);
}
struct WriteFailed {};
int g_fail_calls = 0;
void throw_write_failed() {
    ++g_fail_calls;
    // Throwing leaves sink_put_byte or sink_flush at the point of failure, so the test can tell
    // that the handler was reached and no further bytes are put.
    throw WriteFailed{};
}

TEST_F(TransferTest, FailedOrShortWritesReachTheHandler) {
    // The table has to outlive the test body, because it stays installed until TearDown runs;
    // hence static.
    static PlatformOps ops = *platform_posix_ops();
    ops.write = budget_write;
    platform_set_ops(&ops);
    transfer_set_write_fail(throw_write_failed);
    struct Case {
        WorkerKind kind;
        int32_t budget;
        int bytes;
        bool put_fails;    // sink_put_byte reaches the handler
        int flush_result;  // when put does not fail; extract throws instead of -1
    };
    // In the rows of 11 bytes the first 8 go out whole and leave a budget of 2, so the flush of
    // the remaining 3 comes up short. The add worker then returns -1 without calling the handler,
    // while the extract worker calls it once.
    const Case cases[] = {
        {WORKER_ADD, 5, 8, true, 0},        // a full buffer written in part
        {WORKER_ADD, 0, 8, true, 0},        // a full buffer not written at all
        {WORKER_ADD, 10, 11, false, -1},    // the flush written in part
        {WORKER_EXTRACT, 5, 8, true, 0},    // the same in the extract worker
        {WORKER_EXTRACT, 10, 11, false, 2}  // 2: the extract flush calls the handler
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.budget);
        g_worker.kind = c.kind;
        g_write_budget = c.budget;
        g_fail_calls = 0;
        // A round that failed leaves bytes in the buffer, and they would shift the point at which
        // the next round's buffer fills.
        g_transfer.out_pos = 0;
        bool thrown = false;
        try {
            for (int i = 0; i < c.bytes; ++i) sink_put_byte(static_cast<int16_t>(i));
        } catch (const WriteFailed&) {
            thrown = true;
        }
        EXPECT_EQ(thrown, c.put_fails);
        if (c.put_fails) continue;
        if (c.flush_result == 2) {
            EXPECT_THROW(sink_flush(), WriteFailed);
        } else {
            EXPECT_EQ(sink_flush(), c.flush_result);
        }
        EXPECT_EQ(g_fail_calls, c.flush_result == 2 ? 1 : 0);
    }
}

TEST_F(TransferTest, FlushOfNothingWritesNothing) {
    static PlatformOps ops = *platform_posix_ops();
    ops.write = budget_write;
    platform_set_ops(&ops);
    g_write_budget = 0;  // any write would fail
    g_worker.kind = WORKER_ADD;
    // With no budget a write of even one byte would return -1, so a result of 0 means the flush
    // had nothing to hand over.
    EXPECT_EQ(sink_flush(), 0);
}

}  // namespace
}  // namespace mox

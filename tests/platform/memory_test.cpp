// The memory image (shared, private, caller buffer), its accessors, DOS blocks
// and the near heap.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace mox {
namespace {

// Covers the memory that the program works in. The first half attaches the image in three ways,
// from the file named by MOX_MEMORY, as a private one or as a caller's buffer, and checks the
// accessors that act on whichever is attached. The second half covers DOS blocks, limited by
// MOX_DOS_FREE, and the small near heap. The limit is read once and then kept, so a test that
// changes it has to call platform_memory_reset.
class SharedImageTest : public ::testing::Test {
   protected:
    void TearDown() override {
        unsetenv("MOX_MEMORY");
        mem_attach_private();
        if (fd_ >= 0) close(fd_);
    }
    // A memfd of `size` bytes named by MOX_MEMORY.
    void make_image(off_t size) {
        // An unnamed file in memory. ftruncate gives it its size, filled with zeros, and /dev/fd
        // lets mem_attach open it by path within the same process.
        fd_ = memfd_create("mox-image", 0);
        ASSERT_GE(fd_, 0);
        ASSERT_EQ(ftruncate(fd_, size), 0);
        std::string path = "/dev/fd/" + std::to_string(fd_);
        setenv("MOX_MEMORY", path.c_str(), 1);
    }
    int fd_ = -1;
};

TEST_F(SharedImageTest, AttachesTheLaunchersImageReadWrite) {
    make_image(MEM_SIZE);
    const uint8_t launcher_byte = 0x5A;
    // Written through the descriptor before the attach, as another process would do it.
    ASSERT_EQ(pwrite(fd_, &launcher_byte, 1, 0x9000), 1);
    ASSERT_TRUE(mem_attach());
    EXPECT_TRUE(mem_is_shared());
    EXPECT_EQ(mem_rd8(0x9000), 0x5A);  // what the launcher wrote is seen
    mem_wr16(0x1234, 0xBEEF);
    uint8_t got[2] = {};
    ASSERT_EQ(pread(fd_, got, 2, 0x1234), 2);  // what the worker writes reaches it
    // Low byte first: BEEFh is stored as EFh, BEh.
    EXPECT_EQ(got[0], 0xEF);
    EXPECT_EQ(got[1], 0xBE);
}

TEST_F(SharedImageTest, WrongSizeGivesAPrivateZeroedImage) {
    make_image(MEM_SIZE - 16);
    mem_attach_private();
    // A mark in the earlier private image. It reads 0 after the failed attach, so the fallback
    // starts from zeros and does not keep old contents.
    mem_wr8(0x500, 7);
    EXPECT_FALSE(mem_attach());
    EXPECT_FALSE(mem_is_shared());
    EXPECT_EQ(mem_rd8(0x500), 0);
    mem_wr8(0x500, 9);  // the memfd is not touched
    // Starts at 1, so that the 0 expected below can only come from the file.
    uint8_t got = 1;
    ASSERT_EQ(pread(fd_, &got, 1, 0x500), 1);
    EXPECT_EQ(got, 0);
}

TEST_F(SharedImageTest, MissingOrUnsetNameGivesAPrivateImage) {
    setenv("MOX_MEMORY", "/nonexistent/mox-image", 1);
    EXPECT_FALSE(mem_attach());
    EXPECT_FALSE(mem_is_shared());
    unsetenv("MOX_MEMORY");
    EXPECT_FALSE(mem_attach());
    // A false result means only that the image is not shared; there is still memory to work in.
    EXPECT_NE(mem_base(), nullptr);
}

class BufferImageTest : public ::testing::Test {
   protected:
    void SetUp() override { mem_attach_buffer(image_.data()); }
    void TearDown() override { mem_attach_private(); }
    // Filled with CCh, not zero, so that a refused read, which gives 0, differs from a real one
    // and a stray write stands out.
    std::vector<uint8_t> image_ = std::vector<uint8_t>(MEM_SIZE, 0xCC);
};

TEST_F(BufferImageTest, AccessorsInsideTheImage) {
    mem_wr32(0x100, 0x11223344);
    EXPECT_EQ(image_[0x100], 0x44);
    EXPECT_EQ(image_[0x103], 0x11);
    // The value lies as 44h 33h 22h 11h, so the word at the odd address 0x101 is 33h 22h, or
    // 2233h.
    EXPECT_EQ(mem_rd16(0x101), 0x2233);
    EXPECT_EQ(mem_rd32(MEM_SIZE - 4), 0xCCCCCCCCu);
    mem_wr8(MEM_SIZE - 1, 0x01);
    EXPECT_EQ(mem_rd8(MEM_SIZE - 1), 0x01);
}

struct OutsideCase {
    uint32_t linear;
    int width;
};

TEST_F(BufferImageTest, AccessesPastTheEndReadZeroAndWriteNothing) {
    // An access that starts inside and ends outside is refused as a whole. Those near FFFFFFFFh
    // would wrap to a low address if start and width were added in 32 bits.
    const OutsideCase cases[] = {
        {MEM_SIZE, 1},
        {MEM_SIZE - 1, 2},
        {MEM_SIZE - 3, 4},
        {0xFFFFFFFFu, 1},
        {0xFFFFFFFFu, 2},
        {0xFFFFFFFEu, 4},
        {far_linear(0xFFFFFFFFu), 2},
    };
    for (const OutsideCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.linear << " width " << c.width);
        switch (c.width) {
            case 1:
                EXPECT_EQ(mem_rd8(c.linear), 0);
                mem_wr8(c.linear, 0x12);
                break;
            case 2:
                EXPECT_EQ(mem_rd16(c.linear), 0);
                mem_wr16(c.linear, 0x1234);
                break;
            default:
                EXPECT_EQ(mem_rd32(c.linear), 0u);
                mem_wr32(c.linear, 0x12345678);
                break;
        }
        EXPECT_EQ(mem_span(c.linear, static_cast<uint32_t>(c.width)), nullptr);
    }
    // The cases that straddle the end begin within the last four bytes, so a partly done write
    // would show here.
    for (uint32_t i = MEM_SIZE - 4; i < MEM_SIZE; ++i) EXPECT_EQ(image_[i], 0xCC);
}

TEST_F(BufferImageTest, SpansAndFarAddresses) {
    // Segment times 16 plus offset: B8000h + 10h = B8010h. The largest far address, FFFF0h +
    // FFFFh, gives 10FFEFh and is not wrapped to 20 bits.
    EXPECT_EQ(far_linear(0xB8000010u), 0xB8010u);
    EXPECT_EQ(far_linear(0xFFFFFFFFu), 0x10FFEFu);
    EXPECT_EQ(mem_span(0, MEM_SIZE), image_.data());
    // An empty span right at the end is valid and gives the pointer one past the last byte.
    EXPECT_EQ(mem_span(MEM_SIZE, 0), image_.data() + MEM_SIZE);
    EXPECT_EQ(mem_span(1, MEM_SIZE), nullptr);
    // 10h + FFFFFFF8h would come out as 8 in 32 bits and look as if it were in range.
    EXPECT_FALSE(mem_range_ok(0x10, 0xFFFFFFF8u));  // would wrap in 32 bits
}

class DosMemoryTest : public ::testing::Test {
   protected:
    void TearDown() override {
        unsetenv("MOX_DOS_FREE");
        platform_memory_reset();
    }
    // Sets the variable, or removes it for null, and resets the allocator so that the next use
    // reads it again.
    void limit(const char* value) {
        if (value) {
            setenv("MOX_DOS_FREE", value, 1);
        } else {
            unsetenv("MOX_DOS_FREE");
        }
        platform_memory_reset();
    }
};

TEST_F(DosMemoryTest, GrantsWhileTheTotalStaysWithinTheLimit) {
    limit("100000");
    uint8_t* a = dos_alloc(60000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    a[0] = 1;
    a[59999] = 2;  // real memory, all of it
    // 60000 + 40001 is one byte above the limit of 100000; the 40000 below fit exactly.
    EXPECT_EQ(dos_alloc(40001), nullptr);
    uint8_t* b = dos_alloc(40000);  // exactly up to the limit
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
    EXPECT_EQ(dos_alloc(1), nullptr);
    dos_free(a);
    // Freeing the first block gave its 60000 bytes back to the total, while the second still holds
    // 40000.
    uint8_t* c = dos_alloc(60000);
    EXPECT_NE(c, nullptr);
    dos_free(b);
    dos_free(c);
}

TEST_F(DosMemoryTest, InvalidLimitsGiveTheDefault) {
    // The value must be digits and nothing else. Forms that strtol would accept, such as a leading
    // blank or plus sign, count as invalid too.
    const char* const invalid[] = {nullptr, "", "abc", "-5", "12x", " 5", "+5", "5 "};
    for (const char* value : invalid) {
        SCOPED_TRACE(value ? value : "(unset)");
        limit(value);
        EXPECT_EQ(dos_free_limit(), DOS_FREE_DEFAULT);
        uint8_t* whole = dos_alloc(DOS_FREE_DEFAULT);
        EXPECT_NE(whole, nullptr);
        // The whole default is granted in one block, and then not even 16 bytes are left.
        EXPECT_EQ(dos_alloc(16), nullptr);
        dos_free(whole);
    }
    limit("1048576");
    EXPECT_EQ(dos_free_limit(), 1048576u);
    limit("2000000");  // digits only: more than the image holds is still a limit
    EXPECT_EQ(dos_free_limit(), 2000000u);
    uint8_t* big = dos_alloc(1500000);
    EXPECT_NE(big, nullptr);
    dos_free(big);
    limit("99999999999999999999");  // beyond 32 bits: saturates
    EXPECT_EQ(dos_free_limit(), 0xFFFFFFFFu);
    // Zero is a valid limit and not a sign for the default: no byte can be had.
    limit("0");
    EXPECT_EQ(dos_alloc(1), nullptr);
}

TEST_F(DosMemoryTest, LimitIsReadWhenFirstNeeded) {
    limit("5000");
    setenv("MOX_DOS_FREE", "9000", 1);  // changed after the reset, before first use
    EXPECT_EQ(dos_free_limit(), 9000u);
    setenv("MOX_DOS_FREE", "100", 1);  // later changes are not seen
    EXPECT_EQ(dos_free_limit(), 9000u);
}

TEST_F(DosMemoryTest, NearHeapIsAFixedPool) {
    platform_memory_reset();
    EXPECT_EQ(near_available(), NEAR_POOL_AVAILABLE);
    EXPECT_EQ(near_alloc(NEAR_POOL_AVAILABLE + 1), nullptr);
    // Leaves 20 bytes, so the block's last index is NEAR_POOL_AVAILABLE - 21, written below to
    // touch both ends.
    uint8_t* pool = near_alloc(near_available() - 20);  // as the arena asks
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pool) % 16, 0u);
    pool[0] = 1;
    pool[NEAR_POOL_AVAILABLE - 21] = 2;
    // At most 20 bytes remain; rounding may take some of them, so the exact number is left open.
    EXPECT_LT(near_available(), 21u);
    EXPECT_EQ(near_alloc(21), nullptr);
    near_free(pool);
    EXPECT_EQ(near_available(), NEAR_POOL_AVAILABLE);
}

TEST_F(DosMemoryTest, NearHeapGivesBackFreedBlocksAtItsTop) {
    platform_memory_reset();
    uint8_t* a = near_alloc(100);
    uint8_t* b = near_alloc(100);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_GE(b, a + 100);
    near_free(a);  // below a live block: not given back yet
    // Two blocks of 100 bytes take 224, that is 112 each, 100 rounded up to a multiple of 16. The
    // freed one still counts while a live block lies above it.
    EXPECT_EQ(near_available(), NEAR_POOL_AVAILABLE - 224);
    // The top block goes, and the free one below it is given back along with it.
    near_free(b);
    EXPECT_EQ(near_available(), NEAR_POOL_AVAILABLE);
}

}  // namespace
}  // namespace mox

// The entry header on disk and the operations that retire, cut back and trim.
#include "core/entry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace mox {
namespace {

// The expected bytes pin the disk layout, which must not follow struct padding: the name takes
// bytes 0 to 12, packed_size 13 to 16, then the date, the time, the encrypted word and
// unpacked_size at 23. The date goes before the time.
TEST(EntryHeader, EncodesFieldByFieldLittleEndian) {
    EntryHeader h;
    std::memset(&h, 0, sizeof h);
    std::strcpy(h.name, "ABCDEFGH.TXT");  // 12 characters: the NUL at byte 12
    h.packed_size = 0x01020304;
    h.date = 0x5A21;
    h.time = 0x6B42;
    h.encrypted = 1;
    // A negative size shows that the sign survives the round trip: -2 is stored as FE FF FF FF and
    // must decode to -2 again.
    h.unpacked_size = -2;
    h.reserved1 = 0;
    h.reserved2 = 0;
    uint8_t out[HEADER_SIZE];
    header_encode(h, out);
    const uint8_t expected[HEADER_SIZE] = {
        'A',  'B',  'C',  'D',  'E',  'F',  'G',  'H',  '.',  'T',  'X',  'T', 0, 0x04, 0x03, 0x02,
        0x01, 0x21, 0x5A, 0x42, 0x6B, 0x01, 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0,   0, 0,    0};
    EXPECT_EQ(std::vector<uint8_t>(out, out + HEADER_SIZE),
              std::vector<uint8_t>(expected, expected + HEADER_SIZE));
    EntryHeader back;
    header_decode(out, &back);
    EXPECT_STREQ(back.name, "ABCDEFGH.TXT");
    EXPECT_EQ(back.packed_size, 0x01020304);
    EXPECT_EQ(back.date, 0x5A21);
    EXPECT_EQ(back.time, 0x6B42);
    EXPECT_EQ(back.encrypted, 1);
    EXPECT_EQ(back.unpacked_size, -2);
}

class EntryFileTest : public ::testing::Test {
   protected:
    void SetUp() override {
        worker_state_reset();
        mem_attach_private();
        char name[] = "/tmp/mox-entry-XXXXXX";
        fd_ = mkstemp(name);
        ASSERT_GE(fd_, 0);
        // The file loses its name at once but lives until TearDown closes the handle, so an
        // aborted test leaves nothing in /tmp.
        unlink(name);
        std::vector<uint8_t> data(100);
        // The values wrap past FFh (index 96 holds 00) yet stay distinct over the 100 positions,
        // so a byte moved to another place shows up.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
        ASSERT_EQ(write(fd_, data.data(), data.size()), 100);
        // Block at 1000h, offsets table at 2000h.
        g_worker.block = 0x1000;
        g_worker.archive_offsets = 0x2000;
        mem_wr32(0x2000, 10);
        mem_wr32(0x2004, 60);
        mem_wr32(0x2008, 0xFFFFFFF0u);  // a position no seek reaches
        mem_wr32(0x200C, 0xFFFFFFFFu);  // -1: what a failed seek returns
    }
    void TearDown() override {
        close(fd_);
        mem_attach_private();
    }
    // Finding the size leaves the handle at the end of the file; pread does not move it. A case
    // that needs another position must seek again after this call.
    std::vector<uint8_t> bytes() {
        off_t size = lseek(fd_, 0, SEEK_END);
        std::vector<uint8_t> data(static_cast<size_t>(size));
        EXPECT_EQ(pread(fd_, data.data(), data.size(), 0), size);
        return data;
    }
    int fd_ = -1;
};

// Entry 1 has offset 60 in the table at 2000h, so byte 60 alone may change, from DCh to
// METHOD_REMOVED.
TEST_F(EntryFileTest, MarkRemovedWritesOneByteAndSetsChanged) {
    EXPECT_EQ(entry_mark_removed(fd_, 1), 0);
    std::vector<uint8_t> data = bytes();
    ASSERT_EQ(data.size(), 100u);
    for (size_t i = 0; i < data.size(); ++i) {
        EXPECT_EQ(data[i], i == 60 ? METHOD_REMOVED : static_cast<uint8_t>(0xA0 + i)) << i;
    }
    EXPECT_EQ(mem_rd16(0x1000 + PB_CHANGED), 1);
}

TEST_F(EntryFileTest, MarkRemovedFailureLeavesChangedAlone) {
    EXPECT_EQ(entry_mark_removed(fd_, 2), -1);
    EXPECT_EQ(mem_rd16(0x1000 + PB_CHANGED), 0);
    EXPECT_EQ(entry_mark_removed(-1, 0), -1);
    EXPECT_EQ(mem_rd16(0x1000 + PB_CHANGED), 0);
    // With the handle at 5, a write made in spite of the failed seek would land inside the file,
    // and the comparison below would find it. Offset -1 equals the seek's error value, so
    // comparing the result with the wanted position is not enough to notice the failure.
    lseek(fd_, 5, SEEK_SET);
    EXPECT_EQ(entry_mark_removed(fd_, 3), -1);
    EXPECT_EQ(mem_rd16(0x1000 + PB_CHANGED), 0);
    std::vector<uint8_t> data = bytes();
    for (size_t i = 0; i < data.size(); ++i)
        EXPECT_EQ(data[i], static_cast<uint8_t>(0xA0 + i)) << i;
}

TEST_F(EntryFileTest, CutBackEndsWithEndMarkInEitherOrder) {
    for (bool zero_first : {false, true}) {
        SCOPED_TRACE(zero_first);
        ASSERT_EQ(ftruncate(fd_, 0), 0);
        std::vector<uint8_t> data(100, 0x11);
        data[40] = ENTRY_MARKER;
        data[41] = METHOD_SQUEEZED;
        ASSERT_EQ(pwrite(fd_, data.data(), data.size(), 0), 100);
        // The handle stands beyond the cut, so the end mark reaches bytes 40 and 41 only if the
        // function seeks for itself.
        lseek(fd_, 77, SEEK_SET);
        entry_cut_back(fd_, 42, zero_first);
        std::vector<uint8_t> after = bytes();
        ASSERT_EQ(after.size(), 42u);
        EXPECT_EQ(after[40], ENTRY_MARKER);
        EXPECT_EQ(after[41], METHOD_END);
        EXPECT_EQ(after[39], 0x11);
    }
}

TEST_F(EntryFileTest, TrimTakesTwoBytesOffTheEnd) {
    // The handle's position must not matter: the size goes from 100 to 98, not to something
    // counted from 5.
    lseek(fd_, 5, SEEK_SET);
    archive_trim(fd_);
    EXPECT_EQ(bytes().size(), 98u);
    archive_trim(fd_);
    EXPECT_EQ(bytes().size(), 96u);
    ASSERT_EQ(ftruncate(fd_, 1), 0);
    archive_trim(fd_);  // shorter than two bytes: left as it is
    EXPECT_EQ(bytes().size(), 1u);
}

}  // namespace
}  // namespace mox

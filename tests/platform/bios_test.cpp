// BIOS data area services, the keyboard ring and the speaker port.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace mox {
namespace {

// Runs the BIOS services on a plain buffer that stands in for the machine's memory. SetUp attaches
// the buffer, empties the keyboard ring and resets the ports; the tests then call a service and
// look at the bytes it left, or set bytes and see what the service returns. The clock tests at the
// end need no buffer, but the virtual clock has to be switched off again for whatever runs after
// it.
class BiosTest : public ::testing::Test {
   protected:
    void SetUp() override {
        mem_attach_buffer(image_.data());
        // Equal head and tail mean an empty ring. The zeroed image alone would give offset 0,
        // which lies in front of the ring's first slot at 1Eh.
        put_le16(&image_[BDA_KBD_HEAD], KBD_RING_FIRST);
        put_le16(&image_[BDA_KBD_TAIL], KBD_RING_FIRST);
        platform_ports_reset();
    }
    // The buffer dies with the fixture, so memory must point elsewhere before that.
    void TearDown() override { mem_attach_private(); }
    void set_ring(uint16_t head, uint16_t tail) {
        put_le16(&image_[BDA_KBD_HEAD], head);
        put_le16(&image_[BDA_KBD_TAIL], tail);
    }
    uint16_t head() const { return le16(&image_[BDA_KBD_HEAD]); }
    uint16_t tail() const { return le16(&image_[BDA_KBD_TAIL]); }
    uint16_t speaker_count() const { return le16(&image_[BDA_SPEAKER_COUNT]); }
    std::vector<uint8_t> image_ = std::vector<uint8_t>(MEM_SIZE, 0);
};

TEST_F(BiosTest, VideoModeAndPageComeFromTheDataArea) {
    image_[BDA_VIDEO_MODE] = 7;
    image_[BDA_ACTIVE_PAGE] = 3;
    uint8_t mode = 0, page = 0;
    bios_get_video_mode(&mode, &page);
    EXPECT_EQ(mode, 7);
    EXPECT_EQ(page, 3);
}

TEST_F(BiosTest, CursorBytesOfThePage) {
    // Each page has two bytes from 0x450 on, column first and then row: page 7 uses 0x45E and
    // 0x45F.
    bios_set_cursor(0, 24, 79);
    bios_set_cursor(1, 10, 20);
    bios_set_cursor(7, 1, 2);
    EXPECT_EQ(image_[0x450], 79);
    EXPECT_EQ(image_[0x451], 24);
    EXPECT_EQ(image_[0x452], 20);
    EXPECT_EQ(image_[0x453], 10);
    EXPECT_EQ(image_[0x45E], 2);
    EXPECT_EQ(image_[0x45F], 1);
    // A copy of the whole image, so that a stray write at any address shows up.
    std::vector<uint8_t> before = image_;
    bios_set_cursor(9, 5, 5);  // would land on the active-page byte
    EXPECT_EQ(image_, before);
}

TEST_F(BiosTest, StoredKeysAreReadInOrder) {
    EXPECT_FALSE(bios_key_available());
    // Reading an empty ring returns 0 at once and does not wait for a key.
    EXPECT_EQ(bios_key_read(), 0);
    ASSERT_TRUE(bios_key_store(image_.data(), 0x1E61));
    ASSERT_TRUE(bios_key_store(image_.data(), 0x011B));
    // Head and tail are offsets from 0x400: the first slot, 1Eh, is the word at 0x41E. Two keys of
    // two bytes move the tail from 1Eh to 22h.
    EXPECT_EQ(le16(&image_[0x41E]), 0x1E61);
    EXPECT_EQ(le16(&image_[0x420]), 0x011B);
    EXPECT_EQ(tail(), 0x22);
    EXPECT_TRUE(bios_key_available());
    EXPECT_EQ(bios_key_read(), 0x1E61);
    EXPECT_EQ(head(), 0x20);
    EXPECT_EQ(bios_key_read(), 0x011B);
    EXPECT_EQ(head(), 0x22);
    EXPECT_FALSE(bios_key_available());
}

TEST_F(BiosTest, HeadAndTailWrapFrom3EhTo1Eh) {
    // 3Ch is the last slot. The key goes to 0x43C and the tail, which would become 3Eh, goes back
    // to 1Eh.
    set_ring(0x3C, 0x3C);
    ASSERT_TRUE(bios_key_store(image_.data(), 0x3B00));
    EXPECT_EQ(le16(&image_[0x43C]), 0x3B00);
    EXPECT_EQ(tail(), KBD_RING_FIRST);
    ASSERT_TRUE(bios_key_store(image_.data(), 0x1E61));
    EXPECT_EQ(le16(&image_[0x41E]), 0x1E61);
    EXPECT_EQ(bios_key_read(), 0x3B00);
    EXPECT_EQ(head(), KBD_RING_FIRST);
    EXPECT_EQ(bios_key_read(), 0x1E61);
    EXPECT_EQ(head(), 0x20);
}

TEST_F(BiosTest, RingHoldsFifteenKeys) {
    // The ring has 16 slots, but one stays free, because a full ring with head equal to tail would
    // look empty. From 1Eh, 15 keys bring the tail to 3Ch and the next step would wrap onto the
    // head; the other starts wrap earlier.
    const uint16_t starts[] = {KBD_RING_FIRST, 0x30, 0x3C};
    for (uint16_t start : starts) {
        SCOPED_TRACE(start);
        set_ring(start, start);
        for (uint16_t k = 1; k <= 15; ++k) ASSERT_TRUE(bios_key_store(image_.data(), k));
        EXPECT_FALSE(bios_key_store(image_.data(), 16));
        uint16_t tail_when_full = tail();
        EXPECT_EQ(bios_key_read(), 1);
        EXPECT_TRUE(bios_key_store(image_.data(), 16));  // room for one again
        EXPECT_NE(tail(), tail_when_full);
        // Keys 2 to 16 follow without a gap or a repeat, so the refused store had left nothing
        // behind.
        for (uint16_t k = 2; k <= 16; ++k) EXPECT_EQ(bios_key_read(), k);
        EXPECT_FALSE(bios_key_available());
    }
}

TEST_F(BiosTest, KeysCrossBetweenThreadsInOrder) {
    // One thread stores and one reads, with no lock in the test. 2000 keys go round the 16 slots
    // 125 times. They start at 1, since 0 is what an empty ring returns.
    constexpr uint16_t KEYS = 2000;
    std::thread launcher([this] {
        for (uint16_t k = 1; k <= KEYS;) {
            // The key number moves on only after a successful store, so a full ring means another
            // try with the same key.
            if (bios_key_store(image_.data(), k)) {
                ++k;
            } else {
                std::this_thread::yield();
            }
        }
    });
    uint16_t expected = 1;
    while (expected <= KEYS) {
        if (!bios_key_available()) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(bios_key_read(), expected);
        ++expected;
    }
    launcher.join();
    EXPECT_FALSE(bios_key_available());
}

struct SpeakerCase {
    uint8_t before;  // port 61h before the write
    uint8_t value;   // written to port 61h
    int added;       // speaker count change
};

TEST_F(BiosTest, SpeakerCountGrowsWhenBothBitsTurnOn) {
    // The count rises only when the two low bits go from not both set to both set: 01h to 03h adds
    // one, 03h to FFh adds none, as both were on already.
    const SpeakerCase cases[] = {
        {0x00, 0x03, 1}, {0x30, 0x33, 1}, {0x01, 0x03, 1}, {0x02, 0x03, 1}, {0x03, 0x03, 0},
        {0x03, 0xFF, 0}, {0x00, 0x01, 0}, {0x00, 0x02, 0}, {0x03, 0x00, 0}, {0xFC, 0xFF, 1},
    };
    for (const SpeakerCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << int(c.before) << " -> " << int(c.value));
        platform_ports_reset();
        port_out(0x61, c.before);
        // Taken after the first write, because that write can raise the count itself, as it does
        // with 03h.
        uint16_t count = speaker_count();
        port_out(0x61, c.value);
        EXPECT_EQ(speaker_count(), static_cast<uint16_t>(count + c.added));
        EXPECT_EQ(port_in(0x61), c.value);
    }
}

TEST_F(BiosTest, SpeakerCountWrapsAndTimerPortsAreKept) {
    // The count is 16 bits wide: FFFFh and one more gives 0.
    put_le16(&image_[BDA_SPEAKER_COUNT], 0xFFFF);
    port_out(0x61, 0x03);
    EXPECT_EQ(speaker_count(), 0);
    port_out(0x43, 0xB6);
    port_out(0x42, 0x52);
    // Port 42h gets two bytes in a row and reads back the last one, 09h.
    port_out(0x42, 0x09);
    EXPECT_EQ(port_in(0x43), 0xB6);
    EXPECT_EQ(port_in(0x42), 0x09);
    EXPECT_EQ(port_in(0x60), 0xFF);
    port_out(0x60, 0x12);  // unknown port: ignored
    EXPECT_EQ(port_in(0x61), 0x03);
}

TEST(ClockTest, WaitLastsAtLeastItsLength) {
    uint32_t start = clock_ms();
    clock_wait_from(start, 30);
    EXPECT_GE(clock_ms() - start, 30u);
    // Unsigned arithmetic keeps the differences right even if the clock is below 5000 and the
    // subtraction wraps.
    uint32_t past = clock_ms() - 5000;
    clock_wait_from(past, 10);  // deadline already gone: returns
    EXPECT_GE(clock_ms() - past, 5000u);
}

// The clock of in-process runs that must not sleep: only waits advance it.
TEST(ClockTest, AVirtualClockMovesOnlyByItsWaits) {
    clock_use_virtual(true);
    EXPECT_EQ(clock_ms(), 0u);
    clock_wait_from(clock_ms(), 333);
    EXPECT_EQ(clock_ms(), 333u);
    clock_wait_from(100, 200);  // 233 ms since 100: nothing to wait
    EXPECT_EQ(clock_ms(), 333u);
    // The deadline counts from the given start, not from now: 300 + 1000 = 1300, so the clock
    // moves on by 967.
    clock_wait_from(300, 1000);
    EXPECT_EQ(clock_ms(), 1300u);
    clock_use_virtual(false);
    const uint32_t start = clock_ms();
    clock_wait_from(start, 5);
    EXPECT_GE(clock_ms() - start, 5u);
}

}  // namespace
}  // namespace mox

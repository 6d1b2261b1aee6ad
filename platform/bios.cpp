// BIOS data area services (video mode and page, cursor, keyboard ring) and
// the timer/speaker ports, all kept inside the memory image.
#include <atomic>
#include <bit>

#include "platform/platform.h"

namespace mox {

namespace {

// Head and tail are shared with the launcher, which runs at the same time:
// 16-bit atomics, release on store, acquire on load. The image is page
// aligned (or a caller buffer aligned for it), so both words are aligned.
uint16_t ring_load(uint8_t* image, uint32_t linear) {
    auto* word = reinterpret_cast<uint16_t*>(image + linear);
    return std::atomic_ref<uint16_t>(*word).load(std::memory_order_acquire);
}
void ring_store(uint8_t* image, uint32_t linear, uint16_t value) {
    auto* word = reinterpret_cast<uint16_t*>(image + linear);
    std::atomic_ref<uint16_t>(*word).store(value, std::memory_order_release);
}

// The ring pointers are stored as they stand in the image (little-endian
// words on a little-endian host).
static_assert(std::endian::native == std::endian::little);

uint16_t ring_next(uint16_t offset) {
    uint16_t next = static_cast<uint16_t>(offset + 2);
    return next >= KBD_RING_END || next < KBD_RING_FIRST ? KBD_RING_FIRST : next;
}

struct PortState {
    uint8_t speaker_gate;   // port 61h as last written
    uint8_t timer_control;  // port 43h as last written
    uint8_t timer_data;     // port 42h as last written
};

PortState g_ports;

}  // namespace

void bios_get_video_mode(uint8_t* mode, uint8_t* page) {
    *mode = mem_rd8(BDA_VIDEO_MODE);
    *page = mem_rd8(BDA_ACTIVE_PAGE);
}

void bios_set_cursor(uint8_t page, uint8_t row, uint8_t column) {
    if (page >= BIOS_PAGES) return;  // no cursor bytes for it: leave the data area alone
    mem_wr8(BDA_CURSORS + 2u * page, column);
    mem_wr8(BDA_CURSORS + 2u * page + 1, row);
}

bool bios_key_available() {
    uint8_t* image = mem_base();
    return ring_load(image, BDA_KBD_HEAD) != ring_load(image, BDA_KBD_TAIL);
}

uint16_t bios_key_read() {
    uint8_t* image = mem_base();
    uint16_t head = ring_load(image, BDA_KBD_HEAD);
    if (head == ring_load(image, BDA_KBD_TAIL)) return 0;
    uint16_t key = mem_rd16(0x400u + head);
    ring_store(image, BDA_KBD_HEAD, ring_next(head));
    return key;
}

bool bios_key_store(uint8_t* image, uint16_t key) {
    uint16_t tail = ring_load(image, BDA_KBD_TAIL);
    uint16_t next = ring_next(tail);
    if (next == ring_load(image, BDA_KBD_HEAD)) return false;
    if (tail < KBD_RING_FIRST || tail >= KBD_RING_END) return false;  // not a ring slot
    put_le16(image + 0x400u + tail, key);
    ring_store(image, BDA_KBD_TAIL, next);
    return true;
}

void port_out(uint16_t port, uint8_t value) {
    switch (port) {
        case 0x61: {
            bool was_on = (g_ports.speaker_gate & 3) == 3;
            if ((value & 3) == 3 && !was_on) {
                mem_wr16(BDA_SPEAKER_COUNT, static_cast<uint16_t>(mem_rd16(BDA_SPEAKER_COUNT) + 1));
            }
            g_ports.speaker_gate = value;
            break;
        }
        case 0x43:
            g_ports.timer_control = value;
            break;
        case 0x42:
            g_ports.timer_data = value;
            break;
        default:
            break;
    }
}

uint8_t port_in(uint16_t port) {
    switch (port) {
        case 0x61:
            return g_ports.speaker_gate;
        case 0x43:
            return g_ports.timer_control;
        case 0x42:
            return g_ports.timer_data;
        default:
            return 0xFF;  // nothing answers on an unknown port
    }
}

void platform_ports_reset() {
    g_ports = {};
}

}  // namespace mox

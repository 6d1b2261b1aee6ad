// The memory image's fixed facts, shared by the workers' host layer and the
// launcher: its size, far addresses, little-endian field access, the BIOS
// data area and the text video buffers. Header-only and free of any host
// call, so that the launcher and the tests include it beside the workers.
#pragma once

#include <cstdint>

namespace mox {

// ---------------------------------------------------------------------------
// The image: 1,048,576 bytes of real-mode address space
// ---------------------------------------------------------------------------

inline constexpr uint32_t MEM_SIZE = 0x100000;

// Linear address of a far pointer (offset word low, segment word high):
// segment * 16 + offset. Can reach 10FFEFh: callers check the range.
inline constexpr uint32_t far_linear(uint32_t far) {
    return (far >> 16) * 16u + (far & 0xFFFFu);
}
// Normalised far pointer of a linear address below 1 MiB: offset 0..15.
inline constexpr uint32_t linear_far(uint32_t linear) {
    return ((linear >> 4) << 16) | (linear & 0xFu);
}

// ---------------------------------------------------------------------------
// Little-endian fields: records on disk and in the image are read and
// written field by field, never by casting a pointer to a struct.
// ---------------------------------------------------------------------------

inline uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void put_le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// ---------------------------------------------------------------------------
// BIOS data area (segment 0040h, linear 400h)
// ---------------------------------------------------------------------------

inline constexpr uint32_t BDA_BASE = 0x400;           // head and tail count from here
inline constexpr uint32_t BDA_KBD_HEAD = 0x41A;       // word: next key to read (worker)
inline constexpr uint32_t BDA_KBD_TAIL = 0x41C;       // word: next free slot (launcher)
inline constexpr uint32_t BDA_KBD_RING = 0x41E;       // 16 words
inline constexpr uint16_t KBD_RING_FIRST = 0x1E;      // head/tail values 1Eh..3Ch
inline constexpr uint16_t KBD_RING_END = 0x3E;        // wraps back to 1Eh
inline constexpr uint32_t BDA_VIDEO_MODE = 0x449;     // byte: 3 colour text, 7 monochrome
inline constexpr uint32_t BDA_COLUMNS = 0x44A;        // word: 80
inline constexpr uint32_t BDA_CURSORS = 0x450;        // 2 bytes per page: column, row
inline constexpr uint32_t BDA_ACTIVE_PAGE = 0x462;    // byte
inline constexpr uint32_t BDA_SPEAKER_COUNT = 0x4F0;  // word: speaker turn-ons
inline constexpr uint8_t BIOS_PAGES = 8;              // pages with cursor bytes at 450h

// Key words: scan code x 256 + ASCII.
inline constexpr uint16_t KBD_ESC_WORD = 0x011B;
inline constexpr uint16_t KBD_ENTER_WORD = 0x1C0D;

// ---------------------------------------------------------------------------
// Text video memory: 25 rows of 80 cells (character, attribute), pages 4096
// bytes apart from the buffer of the video mode.
// ---------------------------------------------------------------------------

inline constexpr uint16_t SEG_VIDEO_COLOUR = 0xB800;
inline constexpr uint16_t SEG_VIDEO_MONO = 0xB000;
inline constexpr uint32_t VIDEO_COLOUR = 0xB8000;      // linear
inline constexpr uint32_t VIDEO_MONO = 0xB0000;        // linear
inline constexpr uint32_t VIDEO_REGION_SIZE = 0x8000;  // 32 KB from the segment base
inline constexpr uint32_t VIDEO_PAGE_SIZE = 4096;
inline constexpr int SCREEN_ROWS = 25;
inline constexpr int SCREEN_COLUMNS = 80;
inline constexpr uint32_t SCREEN_ROW_BYTES = 160;
inline constexpr uint8_t VIDEO_MODE_MONO = 7;

// Linear address of the text buffer for a video mode.
inline constexpr uint32_t video_buffer(uint8_t mode) {
    return mode == VIDEO_MODE_MONO ? VIDEO_MONO : VIDEO_COLOUR;
}

}  // namespace mox

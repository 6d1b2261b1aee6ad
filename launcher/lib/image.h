// The launcher's layout of the 1 MiB memory image: the BIOS data area, the
// parameter block, both selection lists with their terminator slots, the
// offsets table, the archive name and the stand-in for the callback routine.
// Every record is written field by field, little-endian; writes that would
// fall outside the image are dropped (a test may aim the block anywhere).
#pragma once

#include <cstdint>

#include "launcher/lib/run.h"

namespace mox::launch {

inline constexpr uint32_t IMAGE_SIZE = 0x100000;
inline constexpr uint32_t BDA_KBD_HEAD = 0x41A;
inline constexpr uint32_t BDA_KBD_TAIL = 0x41C;
inline constexpr uint16_t KBD_FIRST = 0x1E;
inline constexpr uint16_t KBD_END = 0x3E;
inline constexpr uint32_t BDA_MODE = 0x449;
inline constexpr uint32_t BDA_COLUMNS = 0x44A;
inline constexpr uint32_t BDA_PAGE = 0x462;
inline constexpr uint32_t BDA_SPEAKER = 0x4F0;
inline constexpr uint32_t VIDEO_COLOUR = 0xB8000;
inline constexpr uint32_t VIDEO_MONO = 0xB0000;
// First linear address the launcher hands out for its own records.
inline constexpr uint32_t FREE_MEMORY_START = 0x20000;
inline constexpr uint32_t BLOCK_BYTES = 36;
inline constexpr uint32_t ENTRY_BYTES = 14;

// Linear addresses of what lay_out_image placed.
struct Layout {
    uint32_t block = 0;
    uint32_t dir_list = 0;
    uint32_t archive_list = 0;
    uint32_t offsets = 0;
    uint32_t name = 0;
    uint32_t routine = 0;  // one RETF byte: the far address given as ask_existing
};

inline uint32_t far_to_linear(uint32_t far) {
    return (far >> 16) * 16u + (far & 0xFFFFu);
}
// Normalised far pointer of a linear address below 1 MiB: offset 0..15.
inline uint32_t linear_to_far(uint32_t linear) {
    return ((linear >> 4) << 16) | (linear & 0xF);
}

void image_wr8(uint8_t* image, uint32_t at, uint8_t v);
void image_wr16(uint8_t* image, uint32_t at, uint16_t v);
void image_wr32(uint8_t* image, uint32_t at, uint32_t v);
uint8_t image_rd8(const uint8_t* image, uint32_t at);
uint16_t image_rd16(const uint8_t* image, uint32_t at);

// Stores a key word at the tail of the keyboard ring and moves the tail
// (release store). false, and nothing stored, while the ring is full.
bool ring_store_key(uint8_t* image, uint16_t key);

// Fills a zeroed image from `spec` (everything but `tamper`).
Layout lay_out_image(uint8_t* image, const RunSpec& spec);

// Reads the run's results out of the image into `result` (all but status,
// stderr and ask_calls).
void collect_result(const uint8_t* image, const Layout& layout, const RunSpec& spec,
                    RunResult& result);

}  // namespace mox::launch

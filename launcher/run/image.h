// The launcher's layout of the 1 MiB memory image: the BIOS data area, the
// parameter block, both selection lists with their terminator slots, the
// offsets table, the archive name and the stand-in for the callback routine.
// Every record is written field by field, little-endian; writes that would
// fall outside the image are dropped (a test may aim the block anywhere). The
// addresses of the data area and the video buffers are platform/layout.h's;
// keys go into the ring through bios_key_store of platform/platform.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/format.h"
#include "launcher/run/run.h"

namespace mox::launch {

// First linear address the launcher hands out for its own records.
inline constexpr uint32_t FREE_MEMORY_START = 0x20000;
// Its records end below this address: the top of conventional memory
// (640 KB), above which lie the video buffers that the worker paints.
inline constexpr uint32_t RECORDS_END = 0xA0000;

// Bytes the records of lay_out_image take for lists of these lengths (each
// with its terminator slot), an offsets table of `arc_n` positions and an
// archive name of `name_len` characters.
uint32_t records_size(size_t dir_n, size_t arc_n, size_t name_len);
// True when they fit between FREE_MEMORY_START and RECORDS_END.
bool records_fit(size_t dir_n, size_t arc_n, size_t name_len);

// Linear addresses of what lay_out_image placed.
struct Layout {
    uint32_t block = 0;
    uint32_t dir_list = 0;
    uint32_t archive_list = 0;
    uint32_t offsets = 0;
    uint32_t name = 0;
    uint32_t routine = 0;  // one RETF byte: the far address given as ask_existing
};

void image_wr8(uint8_t* image, uint32_t at, uint8_t v);
void image_wr16(uint8_t* image, uint32_t at, uint16_t v);
void image_wr32(uint8_t* image, uint32_t at, uint32_t v);
uint8_t image_rd8(const uint8_t* image, uint32_t at);
uint16_t image_rd16(const uint8_t* image, uint32_t at);

// Fills a zeroed image from `spec` (everything but `tamper`). Throws
// std::length_error when the records would reach RECORDS_END: lists laid
// over the video buffers, or far pointers past the image's first megabyte,
// would have the worker read names and positions that are not the ones
// given.
Layout lay_out_image(uint8_t* image, const RunSpec& spec);

// Reads the run's results out of the image into `result` (all but status,
// stderr and ask_calls).
void collect_result(const uint8_t* image, const Layout& layout, const RunSpec& spec,
                    RunResult& result);

}  // namespace mox::launch

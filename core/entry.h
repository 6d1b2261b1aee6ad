// The archive entry format: marker D5h, method byte, 31-byte header, body;
// and the three ways a worker shortens or retires entries.
#pragma once

#include <cstdint>

#include "core/block.h"

namespace mox {

struct EntryHeader {
    char name[SEL_NAME_SIZE];  // NUL-terminated 8.3 name
    int32_t packed_size;
    uint16_t date;
    uint16_t time;
    uint16_t encrypted;
    int32_t unpacked_size;
    uint16_t reserved1;
    uint16_t reserved2;
};

// Field by field, little-endian: 31 bytes.
void header_encode(const EntryHeader& h, uint8_t out[HEADER_SIZE]);
void header_decode(const uint8_t in[HEADER_SIZE], EntryHeader* h);

// Seeks to archive_offsets[i], writes 7Fh, sets `changed`. 0, or -1 when the
// seek or the write fails (then `changed` is left as it was).
int16_t entry_mark_removed(int handle, int i);
// Cuts the entry whose header was to start at H back to an end mark: the
// archive is truncated to H and the method byte at H - 1 becomes 00h.
// `zero_first` chooses the order (the disk-full stop writes 00h first).
void entry_cut_back(int handle, int32_t header_pos, bool zero_first);
// Sets the archive's length to its current length - 2.
void archive_trim(int handle);

}  // namespace mox

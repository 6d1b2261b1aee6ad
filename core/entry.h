// The three ways a worker shortens or retires archive entries (the entry's
// layout and header codec are in core/format.h).
#pragma once

#include <cstdint>

#include "core/block.h"

namespace mox {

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

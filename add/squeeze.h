// The squeeze encoder: the bytes of one file into a squeezed stream (codes of
// 9 to 14 bits, checkpoints every 512 codes, reset at 12,288, rollback to
// stored blocks), through the TransferState buffers of core/arena.h.
#pragma once

#include <cstdint>

#include "core/arena.h"

namespace mox {

// Squeezes everything the source gives into the sink. The tables come from
// g_arena (add worker regions); sink_handle is set to archive_handle.
void squeeze_stream(ByteSource source, ByteSink sink);

// The most bytes squeeze_stream writes for `length` input bytes with
// transfer buffers of `buffer` bytes (2,048 to 64,512), whatever they hold.
// A span of codes between two checkpoints that saw no buffer edge takes at
// most 3 bytes more than its input, or is replaced by a stored block that
// takes at most 5 more (flag, padding, length, continuation bit); a span
// that saw an edge (a refill, or a full output buffer) is kept as it is:
// at most 512 codes of 14 bits for at least as many bytes, 390 bytes more.
// Spans hold at least 256 bytes; edges come once per buffer of input and
// of output (at most twice the input). Always more than `length`: what an
// entry takes in the end is the smaller of this and the stored length,
// since a body longer than the file is stored instead.
uint64_t squeeze_bound(uint64_t length, uint32_t buffer);

// Clears the encoder's module state (between in-process runs).
void squeeze_state_reset();

}  // namespace mox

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

// Clears the encoder's module state (between in-process runs).
void squeeze_state_reset();

}  // namespace mox

// The launch contract on the worker's side: the block address on the command
// line and the checks of the block and its lists before the state is taken.
// The start-up and end of a worker process are in worker/worker.h.
#pragma once

#include <cstdint>

#include "core/block.h"

namespace mox {

// Unsigned decimal after leading blanks and tabs, up to the first non-digit;
// saturates at FFFFFFFFh; no sign.
uint32_t parse_block_address(const char* text);

// Checks the block, the lists the worker uses, the offsets table, the archive
// name and the counts against the image; takes the worker state. false: the
// block is bad (the worker ends with 255 before writing anything).
bool worker_take_block(WorkerKind kind, uint32_t block_address);

}  // namespace mox

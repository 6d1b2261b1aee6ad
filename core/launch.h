// Start-up and end of both workers: vid_init, the launch checks and refusal,
// the block address, the worker state, the checks of the block and its lists,
// the memory set-up, the driver, and the exit status.
#pragma once

#include <cstdint>

#include "core/arena.h"
#include "core/block.h"

namespace mox {

// Unsigned decimal after leading blanks and tabs, up to the first non-digit;
// saturates at FFFFFFFFh; no sign.
uint32_t parse_block_address(const char* text);

// Checks the block, the lists the worker uses, the offsets table, the archive
// name and the counts against the image; takes the worker state. false: the
// block is bad (the worker ends with 255 before writing anything).
bool worker_take_block(WorkerKind kind, uint32_t block_address);

using DriverFn = int16_t (*)();

// The whole process of a worker; returns the exit status (0 or 255). Paths
// that end the process early go through process_exit. `on_write_fail` is the
// add worker's stop for a failed sink write (the extract worker always uses
// extract_disk_full_exit); without one a failed write ends with 255.
int worker_main(int argc, char** argv, WorkerKind kind, DriverFn driver,
                WriteFailHandler on_write_fail = nullptr);

}  // namespace mox

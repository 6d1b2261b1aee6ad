// The whole process of a worker, from vid_init to the exit status, around the
// driver that the program passes in (add_run or extract_run).
#pragma once

#include <cstdint>

#include "core/arena.h"
#include "core/block.h"

namespace mox {

using DriverFn = int16_t (*)();

// Returns the exit status (0 or 255); paths that end the process early go
// through process_exit. Start-up order: vid_init, the argument and token
// checks (a refused launch shows its message on row 1, also on standard error
// without a shared image), the block, the extract worker's terminator slot,
// the working directory, arena_setup, then `driver`. `on_write_fail` is the
// worker's stop for a sink write that fails or comes up short (the add
// worker's add_sink_write_failed, the extract worker's
// extract_disk_full_exit); without one such a write ends with 255.
int worker_main(int argc, char** argv, WorkerKind kind, DriverFn driver,
                WriteFailHandler on_write_fail = nullptr);

}  // namespace mox

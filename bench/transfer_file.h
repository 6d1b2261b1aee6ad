// Shared set-up of the two file benchmark programs: the real arena of a
// worker and the real byte source and sink of core/arena.cpp over host files.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/arena.h"
#include "core/block.h"

namespace mox {

// Sets up the worker's arena (buffer size from MOX_DOS_FREE as in the
// worker) and a transfer from `in_path` to `out_path`. Exits 2 on failure.
inline void bench_transfer_open(WorkerKind kind, const char* in_path, const char* out_path) {
    int in = open(in_path, O_RDONLY);
    int out = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    struct stat st;
    if (in < 0 || out < 0 || fstat(in, &st) != 0 || st.st_size > 0x7FFFFFFF) {
        std::fprintf(stderr, "cannot open %s or %s\n", in_path, out_path);
        std::exit(2);
    }
    g_worker.kind = kind;
    g_worker.archive_handle = static_cast<int16_t>(kind == WORKER_ADD ? out : in);
    if (arena_setup() != 0) {
        std::fprintf(stderr, "arena set-up failed\n");
        std::exit(2);
    }
    g_transfer.src_handle = in;
    g_transfer.sink_handle = out;
    g_transfer.in_remaining = static_cast<uint32_t>(st.st_size);
    g_transfer.in_fill = 0;
    g_transfer.in_pos = 0;
    g_transfer.out_pos = 0;
}

inline int bench_transfer_close() {
    int r = sink_flush();
    close(g_transfer.src_handle);
    close(g_transfer.sink_handle);
    arena_release();
    return r == 0 ? 0 : 2;
}

}  // namespace mox

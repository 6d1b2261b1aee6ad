// squeeze_file IN OUT: squeezes the file IN into the body OUT through the
// worker's own arena, byte source and byte sink. Exit 0, or 2 on failure.
#include <cstdio>

#include "add/squeeze.h"
#include "bench/transfer_file.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: squeeze_file IN OUT\n");
        return 2;
    }
    mox::bench_transfer_open(mox::WORKER_ADD, argv[1], argv[2]);
    mox::squeeze_stream(mox::src_next_byte, mox::sink_put_byte);
    return mox::bench_transfer_close();
}

// unsqueeze_file IN OUT: decodes the squeezed body IN into OUT through the
// worker's own arena, byte source and byte sink. Exit 0; 1 when the body
// proved corrupt; 2 on failure.
#include <cstdio>

#include "bench/transfer_file.h"
#include "extract/unsqueeze.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: unsqueeze_file IN OUT\n");
        return 2;
    }
    mox::bench_transfer_open(mox::WORKER_EXTRACT, argv[1], argv[2]);
    int16_t r = mox::unsqueeze(mox::src_next_byte, mox::sink_put_byte);
    int c = mox::bench_transfer_close();
    return c != 0 ? c : (r < 0 ? 1 : 0);
}

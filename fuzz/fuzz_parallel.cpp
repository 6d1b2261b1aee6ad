// Fuzz target: the parallel decode of the launcher against the one-thread
// decoder. The first input byte picks the threads (1-4), the smallest piece
// (1 byte to 8 KB), whether a piece is held whole up to the default bound
// or up to 1,000 bytes (beyond: decoded again, streaming), and whether the
// rest is a body as it stands (any bytes, corrupt streams included) or data
// squeezed first (whose body cuts into many pieces). Where the parallel decode is taken, its output
// and result must be the one-thread decode's, byte for byte; where it is not, it must have handed
// nothing on.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "add/squeeze.h"
#include "extract/unsqueeze.h"
#include "launcher/cli/content_parallel.h"
#include "tests/codec/memory_transfer.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Decoded {
    Bytes out;
    int16_t result;
};

Decoded one_thread(const Bytes& body) {
    mox::memory_setup(63 * 1024, 63 * 1024);
    mox::memory_begin(body.data(), body.size());
    const int16_t r = mox::unsqueeze(mox::memory_next_byte, mox::memory_put_byte);
    mox::memory_flush();
    return {mox::g_memory.written, r};
}

Bytes squeezed(const Bytes& data) {
    mox::memory_setup(63 * 1024, 63 * 1024, true, true);
    mox::memory_begin(data.data(), data.size());
    mox::squeeze_stream(mox::memory_next_byte, mox::memory_put_byte);
    mox::memory_flush();
    return mox::g_memory.written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    const unsigned threads = 1u + (data[0] & 3u);
    const size_t piece = size_t{1} << ((data[0] >> 2) & 15u) % 14u;
    const size_t most_out = (data[0] & 0x40) != 0 ? 1000 : mox::launch::PIECE_MOST_OUT;
    const Bytes rest(data + 1, data + size);
    const Bytes body = (data[0] & 0x80) != 0 ? squeezed(rest) : rest;

    Bytes got;
    const mox::launch::ParallelResult r = mox::launch::decode_parallel(
        body.data(), body.size(), threads, piece,
        [&got](const uint8_t* d, size_t n) { got.insert(got.end(), d, d + n); }, most_out);
    if (r == mox::launch::PARALLEL_NOT_TAKEN) {
        if (!got.empty()) abort();
        return 0;
    }
    const Decoded want = one_thread(body);
    if (got != want.out) abort();
    if ((r == mox::launch::PARALLEL_CORRUPT) != (want.result < 0)) abort();
    return 0;
}

// Fuzz target: arbitrary bodies into the decoder. The decoder must stay inside
// its tables and buffers, end, give the same output and result at any buffer
// sizes, and agree with the reference decoder (tables start zeroed in both).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "extract/unsqueeze.h"
#include "tests/codec/memory_transfer.h"
#include "tests/codec/reference_codec.h"

namespace {

struct Run {
    mox::ref::Bytes out;
    int16_t result;
};

Run decode_at(const uint8_t* data, size_t size, uint32_t in_size, uint32_t out_size) {
    mox::memory_setup(in_size, out_size);
    mox::memory_begin(data, size);
    int16_t r = mox::unsqueeze(mox::memory_next_byte, mox::memory_put_byte);
    mox::memory_flush();
    return {mox::g_memory.written, r};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Bodies beyond 8 KB add nothing but time: output grows with the square
    // of the body at worst, so the bound on the body bounds the output.
    if (size > 8192) return 0;
    Run small = decode_at(data, size, 3, 5);
    Run large = decode_at(data, size, 2048, 9216);
    mox::ref::Decoded model = mox::ref::decode(mox::ref::Bytes(data, data + size));
    if (small.result != large.result || small.out != large.out) abort();
    if (large.result != model.result || large.out != model.out) abort();
    // Tables as the arena leaves them: not cleared. Entries read before they
    // are defined hold anything, prefix codes beyond the tables included.
    mox::memory_setup(2048, 9216);
    for (size_t i = 0; i < mox::g_memory.ext_prefix.size(); ++i) {
        mox::g_memory.ext_prefix[i] = static_cast<uint16_t>(i * 40503u + size);
        mox::g_memory.ext_suffix[i] = static_cast<uint8_t>(i >> 3);
        mox::g_memory.ext_copy[i] = static_cast<uint32_t>(i * 2654435761u + size);
    }
    mox::memory_begin(data, size);
    int16_t r = mox::unsqueeze(mox::memory_next_byte, mox::memory_put_byte);
    if (r != 0 && r != -1) abort();
    return 0;
}

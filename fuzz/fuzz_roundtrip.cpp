// Fuzz target: decode(encode(x)) == x, and the body is the one the reference
// encoder writes, with either dictionary lookup of the encoder (the
// accelerator block, and the slot tables alone), which must write the same
// body. The first input byte picks the buffer size, 2..63 KB; the rest is x.
#include <cstdint>
#include <cstdlib>

#include "add/squeeze.h"
#include "extract/unsqueeze.h"
#include "tests/codec/memory_transfer.h"
#include "tests/codec/reference_codec.h"

namespace {

mox::ref::Bytes squeeze_by(const mox::ref::Bytes& x, uint32_t buffer, bool accel) {
    mox::memory_setup(buffer, buffer, true, accel);
    mox::memory_begin(x.data(), x.size());
    mox::squeeze_stream(mox::memory_next_byte, mox::memory_put_byte);
    mox::memory_flush();
    return mox::g_memory.written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint32_t buffer = (2u + data[0] % 62u) * 1024u;
    mox::ref::Bytes x(data + 1, data + size);

    const mox::ref::Bytes body = squeeze_by(x, buffer, true);
    if (squeeze_by(x, buffer, false) != body) abort();
    if (body != mox::ref::encode(x, buffer)) abort();

    mox::memory_begin(body.data(), body.size());
    if (mox::unsqueeze(mox::memory_next_byte, mox::memory_put_byte) != 0) abort();
    mox::memory_flush();
    if (mox::g_memory.written != x) abort();
    return 0;
}

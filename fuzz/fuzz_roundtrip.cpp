// Fuzz target: decode(encode(x)) == x, and the body is the one the reference
// encoder writes. The first input byte picks the buffer size, 2..63 KB; the
// rest is x.
#include <cstdint>
#include <cstdlib>

#include "add/squeeze.h"
#include "extract/unsqueeze.h"
#include "tests/codec/memory_transfer.h"
#include "tests/codec/reference_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint32_t buffer = (2u + data[0] % 62u) * 1024u;
    mox::ref::Bytes x(data + 1, data + size);

    mox::memory_setup(buffer, buffer);
    mox::memory_begin(x.data(), x.size());
    mox::squeeze_stream(mox::memory_next_byte, mox::memory_put_byte);
    mox::memory_flush();
    mox::ref::Bytes body = mox::g_memory.written;
    if (body != mox::ref::encode(x, buffer)) abort();

    mox::memory_begin(body.data(), body.size());
    if (mox::unsqueeze(mox::memory_next_byte, mox::memory_put_byte) != 0) abort();
    mox::memory_flush();
    if (mox::g_memory.written != x) abort();
    return 0;
}

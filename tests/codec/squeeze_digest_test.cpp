// The encoder's bodies for a few large generated inputs (too large for the
// reference model of reference_codec.h to encode in a test's time), at
// several buffer sizes and with both dictionary lookups, held against the
// digests of the bodies the encoder wrote when this test was written: a
// change of the lookup's layout, probing or loop must leave every body
// byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "add/squeeze.h"
#include "tests/codec/memory_transfer.h"
#include "tests/common/test_data.h"

namespace mox {
namespace {

using test::Bytes;

// FNV-1a, 64 bits.
uint64_t digest(const Bytes& b) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint8_t c : b) {
        h ^= c;
        h *= 0x100000001B3ull;
    }
    return h;
}

// Words of a vocabulary of 3,000 (2 to 11 letters, some capitalised, some
// with digits) with spaces, punctuation and line breaks, by a seeded
// generator: the many distinct strings of source text, so that hashes
// collide as they do on real files.
Bytes source_like(size_t size, uint32_t seed) {
    uint32_t x = seed;
    auto next = [&x] {
        x = x * 1664525u + 1013904223u;
        return x >> 8;
    };
    std::vector<std::string> words;
    for (int i = 0; i < 3000; ++i) {
        std::string w;
        const uint32_t n = 2 + next() % 10;
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t r = next() % 40;
            w.push_back(r < 26   ? static_cast<char>('a' + r)
                        : r < 32 ? static_cast<char>('A' + r - 26)
                                 : static_cast<char>('0' + r - 32));
        }
        words.push_back(w);
    }
    static const char* const seps[] = {" ", " ", " ", "(", ");\n", ", ", " = ", "\n\t", "->", "_"};
    Bytes out;
    while (out.size() < size) {
        // Frequent words often: the square of a uniform draw.
        const uint32_t r = next() % 3000;
        const std::string& w = words[(r * r) / 3000];
        out.insert(out.end(), w.begin(), w.end());
        const char* s = seps[next() % 10];
        for (const char* p = s; *p; ++p) out.push_back(static_cast<uint8_t>(*p));
    }
    out.resize(size);
    return out;
}

Bytes squeezed(const Bytes& data, uint32_t buffer, bool accel) {
    memory_setup(buffer, buffer, true, accel);
    memory_begin(data.data(), data.size());
    squeeze_stream(memory_next_byte, memory_put_byte);
    memory_flush();
    return g_memory.written;
}

TEST(SqueezeDigest, BodiesAsTheEncoderWroteThemBefore) {
    struct Case {
        const char* what;
        Bytes data;
        uint32_t buffer;
        size_t size;
        uint64_t digest;
    };
    const Bytes source = source_like(3000000, 1);
    const Bytes text = test::text_bytes(2000000, 4);
    Bytes mixed = source_like(400000, 2);
    const Bytes noise = test::noise_bytes(300000, 3);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    const Bytes more = source_like(400000, 5);
    mixed.insert(mixed.end(), more.begin(), more.end());
    const Case cases[] = {
        {"source-like text, 63 KB buffers", source, 64512, 2209684, 0xbd13ca949dd8ea09ull},
        {"source-like text, 2 KB buffers", source, 2048, 2207800, 0xf34dffa4b7911835ull},
        {"few words, 63 KB buffers", text, 64512, 260971, 0xec093a1208a55282ull},
        {"text, noise, text, 63 KB buffers", mixed, 64512, 892158, 0x53198e921b32a773ull},
        {"text, noise, text, 9 KB buffers", mixed, 9216, 893467, 0xad5e6ef7f0f8f83full},
    };
    for (const Case& c : cases) {
        for (bool accel : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (accel ? ", word table" : ", slot tables alone"));
            const Bytes body = squeezed(c.data, c.buffer, accel);
            EXPECT_EQ(body.size(), c.size);
            EXPECT_EQ(digest(body), c.digest);
        }
    }
}

}  // namespace
}  // namespace mox

// The parallel decode of one squeezed body against the one-thread decoder:
// the cuts at the stream's resets, and output and result byte for byte the
// same for whole, hand-built, corrupt and cut-short bodies, at any number
// of threads and size of piece.
#include "launcher/cli/content_parallel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "add/squeeze.h"
#include "core/bitstream.h"
#include "extract/unsqueeze.h"
#include "extract/unsqueeze_split.h"
#include "launcher/cli/content.h"
#include "tests/codec/memory_transfer.h"
#include "tests/codec/reference_codec.h"
#include "tests/common/test_data.h"
#include "tests/launcher/entries.h"

namespace mox::launch {
namespace {

using test::Bytes;

constexpr uint32_t BUFFER = 63 * 1024;

Bytes squeezed(const Bytes& data) {
    memory_setup(BUFFER, BUFFER);
    memory_begin(data.data(), data.size());
    squeeze_stream(memory_next_byte, memory_put_byte);
    memory_flush();
    return g_memory.written;
}

struct Decoded {
    Bytes out;
    int32_t result;
};

Decoded one_thread(const Bytes& body) {
    memory_setup(BUFFER, BUFFER);
    memory_begin(body.data(), body.size());
    const int16_t r = unsqueeze(memory_next_byte, memory_put_byte);
    memory_flush();
    return {g_memory.written, r < 0 ? PARALLEL_CORRUPT : PARALLEL_DONE};
}

Decoded parallel(const Bytes& body, unsigned threads, size_t piece,
                 size_t most_out = PIECE_MOST_OUT) {
    Decoded d{{}, 0};
    d.result = decode_parallel(
        body.data(), body.size(), threads, piece,
        [&d](const uint8_t* p, size_t n) { d.out.insert(d.out.end(), p, p + n); }, most_out);
    return d;
}

std::vector<StreamCut> cuts_of(const Bytes& body, bool& sound) {
    std::vector<StreamCut> cuts(body.size() / 256 + 2);
    const StreamCuts found =
        unsqueeze_cuts(body.data(), static_cast<uint32_t>(body.size()), cuts.data(), cuts.size());
    cuts.resize(found.count);
    sound = found.sound;
    return cuts;
}

// Text and noise in turns of `chunk` bytes.
Bytes mixed(size_t size, size_t chunk) {
    Bytes out;
    for (uint32_t i = 0; out.size() < size; ++i) {
        const Bytes part =
            i % 2 == 0 ? test::text_bytes(chunk, i + 1) : test::noise_bytes(chunk, i);
        out.insert(out.end(), part.begin(), part.end());
    }
    out.resize(size);
    return out;
}

// `period` bytes of noise over and over.
Bytes repeated(size_t size, size_t period) {
    const Bytes unit = test::noise_bytes(period, 11);
    Bytes out;
    while (out.size() < size) out.insert(out.end(), unit.begin(), unit.end());
    out.resize(size);
    return out;
}

TEST(ParallelDecode, GivesTheOneThreadOutputForEveryKindOfBody) {
    struct Case {
        const char* what;
        Bytes data;
    };
    const Case cases[] = {
        {"text: full dictionaries reset with 001", test::text_bytes(700000, 3)},
        {"noise: chains of stored blocks", test::noise_bytes(300000, 5)},
        {"text and noise in turns", mixed(500000, 21000)},
        {"101 bytes repeated: strings of up to 120 bytes", repeated(3000000, 101)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes body = squeezed(c.data);
        bool sound = false;
        const std::vector<StreamCut> cuts = cuts_of(body, sound);
        EXPECT_TRUE(sound);
        EXPECT_GE(cuts.size(), 3u);
        for (unsigned threads : {1u, 2u, 3u, 8u}) {
            for (size_t piece : {size_t{1}, size_t{5000}, size_t{70000}}) {
                SCOPED_TRACE(std::to_string(threads) + " threads, pieces of " +
                             std::to_string(piece));
                const Decoded d = parallel(body, threads, piece);
                EXPECT_EQ(d.result, PARALLEL_DONE);
                EXPECT_TRUE(d.out == c.data);
            }
        }
    }
}

// Hand-built streams: a first run of `codes` literals (9 bits, then 10 from
// code 257 on), then at its checkpoint a reset by the control bits
// `control` (3 bits) or, with control 4, a stored block of five bytes;
// then a second run that begins with `lead` and goes on with literals.
struct HandBuilt {
    Bytes body;
    Bytes data;
};

constexpr uint32_t STORED = 4;

HandBuilt two_runs(uint32_t codes, uint32_t control, uint32_t lead) {
    ref::StreamBuilder s;
    HandBuilt h;
    for (uint32_t i = 0; i < codes; ++i) {
        if (i == 256) s.put(0, 3);  // go on, 10 bits
        s.put('a' + i % 3, i < 256 ? 9 : 10);
        h.data.push_back(static_cast<uint8_t>('a' + i % 3));
    }
    if (control == STORED) {
        const Bytes block = {'x', 'y', 'z', 'x', 'y'};
        s.put(1, 1);
        s.stored(block);
        h.data.insert(h.data.end(), block.begin(), block.end());
        s.put(0, 1);
    } else {
        s.put(control, 3);
    }
    s.put(lead, 9);
    h.data.push_back(static_cast<uint8_t>(lead));
    for (uint32_t i = 0; i < 200; ++i) {
        s.put('q', 9);
        h.data.push_back('q');
    }
    h.body = s.finish();
    return h;
}

TEST(ParallelDecode, CutsLieWhereTheRunsBegin) {
    struct Case {
        const char* what;
        uint32_t codes;
        uint32_t control;
        StreamCut cut;
    };
    const Case cases[] = {
        // 256 codes end word 143 (bytes 286-287); the control bits and the
        // new run's first 13 bits fill word 144.
        {"reset 001 after 256 codes", 256, 1, {288, 0, 288, 3}},
        {"reset 011 after 256 codes", 256, 3, {288, 0, 288, 3}},
        // 768 codes end at bit 7427 (2304 + 3 + 512 x 10), in word 464
        // (bytes 928-929), which also holds the control bits and all 9 bits
        // of the new run's first code: one byte beyond the piece.
        {"reset 010 after 768 codes", 768, 2, {930, 1, 928, 6}},
        // Padding to the end of word 144, the length at 290, five bytes of
        // data; the continuation bit is the first bit of the word at 297.
        {"stored block after 256 codes", 256, STORED, {297, 0, 297, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HandBuilt h = two_runs(c.codes, c.control, 'k');
        ASSERT_TRUE(one_thread(h.body).out == h.data);
        bool sound = false;
        const std::vector<StreamCut> cuts = cuts_of(h.body, sound);
        EXPECT_TRUE(sound);
        ASSERT_EQ(cuts.size(), 1u);
        EXPECT_EQ(cuts[0].end, c.cut.end);
        EXPECT_EQ(cuts[0].extra, c.cut.extra);
        EXPECT_EQ(cuts[0].start, c.cut.start);
        EXPECT_EQ(cuts[0].used, c.cut.used);
        const Decoded d = parallel(h.body, 2, 1);
        EXPECT_EQ(d.result, PARALLEL_DONE);
        EXPECT_TRUE(d.out == h.data);
    }
}

TEST(ParallelDecode, PiecesThatOutgrowTheirBoundAreDecodedAgainAsTheyCome) {
    // Strings of up to 120 bytes: a piece's content is many times its body.
    const Bytes data = repeated(3000000, 101);
    const Bytes body = squeezed(data);
    for (size_t most_out : {size_t{1}, size_t{100000}, size_t{2000000}}) {
        SCOPED_TRACE("at most " + std::to_string(most_out) + " bytes held per piece");
        const Decoded d = parallel(body, 3, 1000, most_out);
        EXPECT_EQ(d.result, PARALLEL_DONE);
        EXPECT_TRUE(d.out == data);
    }
    // Cut short, and corrupt, while pieces are decoded again.
    for (Bytes b : {Bytes(body.begin(), body.end() - 777), body}) {
        b[b.size() / 2] ^= 0x77;
        const Decoded d = parallel(b, 3, 1000, 1);
        const Decoded want = one_thread(b);
        EXPECT_EQ(d.result, want.result);
        EXPECT_TRUE(d.out == want.out);
    }
}

// A sink that throws (a write that failed) ends the decode: the exception
// reaches the caller once every worker has stopped, and what was handed on
// before it is the start of the content, in order.
TEST(ParallelDecode, ASinkThatThrowsEndsTheDecodeWithItsException) {
    const Bytes data = mixed(2000000, 17000);
    const Bytes body = squeezed(data);
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        Bytes got;
        int calls = 0;
        const auto sink = [&](const uint8_t* p, size_t n) {
            if (++calls == 3) throw std::runtime_error("the disk is full");
            got.insert(got.end(), p, p + n);
        };
        EXPECT_THROW(decode_parallel(body.data(), body.size(), threads, 1000, sink, PIECE_MOST_OUT),
                     std::runtime_error);
        EXPECT_EQ(calls, 3);
        EXPECT_FALSE(got.empty());
        ASSERT_LT(got.size(), data.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    }
}

TEST(ParallelDecode, LeavesARunThatBeginsWithADictionaryCodeToOneThread) {
    // Its first code's entry is whatever the tables held: only the
    // one-thread decode, with the tables it has, can give it.
    const HandBuilt h = two_runs(256, 1, 300);
    bool sound = true;
    cuts_of(h.body, sound);
    EXPECT_FALSE(sound);
    const Decoded d = parallel(h.body, 2, 1);
    EXPECT_EQ(d.result, PARALLEL_NOT_TAKEN);
    EXPECT_TRUE(d.out.empty());
}

TEST(ParallelDecode, CorruptAndCutShortBodiesAsTheOneThreadDecode) {
    const Bytes body = squeezed(mixed(300000, 17000));
    bool sound = false;
    const std::vector<StreamCut> cuts = cuts_of(body, sound);
    ASSERT_GE(cuts.size(), 4u);
    std::vector<Bytes> bodies;
    // Cut short around every cut, where the end of the body meets a
    // piece's end or start.
    for (const StreamCut& c : cuts) {
        for (uint32_t at : {c.end - 1, c.end, c.end + 1, c.start + 2, c.start + 3}) {
            bodies.emplace_back(body.begin(), body.begin() + at);
        }
    }
    // Bytes changed: codes above the next free code, control bits, lengths.
    for (size_t i = 1; i < 40; ++i) {
        Bytes b = body;
        b[i * b.size() / 41] ^= static_cast<uint8_t>(0x5A + i);
        bodies.push_back(b);
    }
    size_t taken = 0;
    for (size_t i = 0; i < bodies.size(); ++i) {
        SCOPED_TRACE("body " + std::to_string(i));
        const Decoded d = parallel(bodies[i], 3, 1);
        if (d.result == PARALLEL_NOT_TAKEN) {
            EXPECT_TRUE(d.out.empty());
            continue;
        }
        taken += 1;
        const Decoded want = one_thread(bodies[i]);
        EXPECT_EQ(d.result, want.result);
        EXPECT_TRUE(d.out == want.out);
    }
    EXPECT_GT(taken, bodies.size() / 2);
}

// An archive of one squeezed entry whose body is `body` less its last `cut`
// bytes (the archive ends inside it): its descriptor, and the entry.
int one_entry_archive(const Bytes& body, size_t cut, size_t unpacked, ArchiveEntry& e) {
    e = entry("BIG.DAT", METHOD_SQUEEZED, static_cast<int32_t>(body.size()),
              static_cast<int32_t>(unpacked));
    Bytes arc = {ENTRY_MARKER, METHOD_SQUEEZED};
    uint8_t header[HEADER_SIZE];
    encode_header(e, header);
    arc.insert(arc.end(), header, header + HEADER_SIZE);
    arc.insert(arc.end(), body.begin(), body.end() - static_cast<ptrdiff_t>(cut));
    FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    const int fd = ::dup(fileno(f));
    std::fclose(f);
    EXPECT_EQ(::pwrite(fd, arc.data(), arc.size(), 0), static_cast<ssize_t>(arc.size()));
    return fd;
}

TEST(ParallelDecode, LargeEntriesReadAsTheOneThreadDecodeReadsThem) {
    // Bodies of 1 MiB and more go to the parallel decode when the host has
    // idle cores, else to the one-thread decode: the same either way.
    const Bytes data = mixed(3000000, 150000);
    const Bytes body = squeezed(data);
    ASSERT_GT(body.size(), size_t{1} << 20);
    Bytes corrupt = body;
    corrupt[corrupt.size() / 3] ^= 0xA5;
    struct Case {
        const char* what;
        const Bytes* body;
        size_t cut;
    };
    const Case cases[] = {
        {"whole", &body, 0},
        {"a changed byte", &corrupt, 0},
        {"the archive ends inside the body", &body, 5000},
    };
    ContentTables tables;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ArchiveEntry e;
        const int fd = one_entry_archive(*c.body, c.cut, data.size(), e);
        Bytes got;
        const std::string why = read_content(
            fd, e, tables, [&](const uint8_t* p, size_t n) { got.insert(got.end(), p, p + n); });
        ::close(fd);
        const Decoded want = one_thread(Bytes(c.body->begin(), c.body->end() - c.cut));
        EXPECT_EQ(why, want.result == PARALLEL_CORRUPT ? "corrupt squeezed stream" : "");
        EXPECT_TRUE(got == want.out);
        if (c.body == &body && c.cut == 0) {
            EXPECT_TRUE(got == data);
        }
    }
}

}  // namespace
}  // namespace mox::launch

// The squeeze encoder and unsqueeze decoder: known answers, hand-built streams
// for every form the format allows, bad bodies, buffer edges, and round trips
// of real files and seeded data checked against the reference models.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>

#include "add/squeeze.h"
#include "add/squeeze_dict.h"
#include "extract/unsqueeze.h"
#include "tests/codec/memory_transfer.h"
#include "tests/codec/reference_codec.h"

namespace mox {
namespace {

using ref::Bytes;

constexpr uint32_t KB = 1024;
const uint32_t WORKER_SIZES[] = {2 * KB, 9 * KB, 63 * KB};

// The body the encoder writes for `in` with transfer buffers of `size`
// bytes, with the accelerator block or with the slot tables alone.
Bytes squeeze_by(const Bytes& in, uint32_t size, bool accel) {
    memory_setup(size, size, true, accel);
    memory_begin(in.data(), in.size());
    squeeze_stream(memory_next_byte, memory_put_byte);
    memory_flush();
    return g_memory.written;
}

// The body, which both lookups must write alike.
Bytes squeeze(const Bytes& in, uint32_t size) {
    const Bytes body = squeeze_by(in, size, true);
    EXPECT_EQ(squeeze_by(in, size, false), body) << "the lookups differ at " << size;
    return body;
}

struct Unsqueezed {
    Bytes out;
    int16_t result;
};

// Decodes with the tables left as they are (memory_setup not repeated).
Unsqueezed unsqueeze_again(const Bytes& body) {
    memory_begin(body.data(), body.size());
    int16_t r = unsqueeze(memory_next_byte, memory_put_byte);
    memory_flush();
    return {g_memory.written, r};
}

Unsqueezed unsqueeze_body(const Bytes& body, uint32_t in_size, uint32_t out_size) {
    memory_setup(in_size, out_size);
    return unsqueeze_again(body);
}

Bytes text(const char* s) {
    return Bytes(s, s + std::char_traits<char>::length(s));
}

// --- Seeded data -------------------------------------------------------------

Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng() >> 24);
    return b;
}

TEST(SqueezeBound, HoldsOnInputThatDoesNotSqueeze) {
    // Noise, and noise in short runs broken by repeats (spans that squeeze
    // and spans that do not, the worst for a bound that counts each span),
    // at each of the worker's buffer sizes and at lengths around the edges.
    for (uint32_t size : WORKER_SIZES) {
        for (size_t n : {size_t{300}, size_t{5000}, size_t{size}, size_t{size} + 1,
                         size_t{3} * size + 7, size_t{200000}}) {
            for (int kind = 0; kind < 2; ++kind) {
                SCOPED_TRACE(std::to_string(size) + " " + std::to_string(n) + " " +
                             std::to_string(kind));
                Bytes in = random_bytes(n, static_cast<uint32_t>(n + size));
                if (kind == 1) {
                    for (size_t k = 0; k + 600 < n; k += 1200) {
                        std::memset(in.data() + k, 'a', 600);
                    }
                }
                const Bytes body = squeeze_by(in, size, true);
                const uint64_t bound = squeeze_bound(n, size);
                EXPECT_LE(body.size(), bound);
                EXPECT_GT(bound, n);
                if (kind == 0) {
                    EXPECT_GT(body.size(), n) << "noise does not squeeze";
                }
                if (size == 63 * KB) {
                    // With the default buffers, not a bound so loose that it
                    // says nothing (small buffers have an edge every 2 KB).
                    EXPECT_LT(bound - n, n / 16 + 6000);
                }
            }
        }
    }
}

// Words of a fixed random vocabulary, separated by spaces and newlines.
Bytes word_text(size_t n, uint32_t seed, size_t vocabulary = 2000) {
    std::mt19937 rng(seed);
    std::vector<std::string> words(vocabulary);
    for (auto& w : words) {
        size_t len = 2 + rng() % 9;
        for (size_t i = 0; i < len; ++i) w += static_cast<char>('a' + rng() % 26);
    }
    Bytes b;
    while (b.size() < n) {
        const std::string& w = words[rng() % vocabulary];
        b.insert(b.end(), w.begin(), w.end());
        b.push_back(rng() % 12 == 0 ? '\n' : ' ');
    }
    b.resize(n);
    return b;
}

// Stretches of random bytes, text and runs of one byte, so that rollbacks,
// resets and ordinary checkpoints all come up.
Bytes mixed(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b;
    uint32_t part = 0;
    while (b.size() < n) {
        size_t len = 500 + rng() % 6000;
        Bytes piece;
        switch (part++ % 3) {
            case 0:
                piece = random_bytes(len, rng());
                break;
            case 1:
                piece = word_text(len, rng(), 50 + rng() % 500);
                break;
            default:
                piece.assign(len, static_cast<uint8_t>(rng()));
                break;
        }
        b.insert(b.end(), piece.begin(), piece.end());
    }
    b.resize(n);
    return b;
}

Bytes read_file(const char* path, size_t limit) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    Bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (b.size() > limit) b.resize(limit);
    return b;
}

struct Sample {
    const char* name;
    Bytes data;
};

std::vector<Sample> samples() {
    std::vector<Sample> s;
    s.push_back({"random", random_bytes(150000, 1)});
    s.push_back({"words", word_text(300000, 2)});
    s.push_back({"small_vocabulary", word_text(200000, 3, 40)});
    s.push_back({"mixed", mixed(250000, 4)});
    s.push_back({"one_byte_run", Bytes(100000, 'x')});
    s.push_back({"odd_length_text", word_text(64513, 5)});
    s.push_back({"exact_buffer_multiple", mixed(9 * KB * 7, 6)});
    return s;
}

// --- Known answers -----------------------------------------------------------

struct KnownAnswer {
    const char* name;
    Bytes data;
    Bytes body;
};

TEST(Squeeze, KnownAnswersAtEveryWorkerBufferSize) {
    const KnownAnswer cases[] = {
        {"empty", {}, {}},
        {"A", text("A"), {0x20, 0x80}},
        {"abc", text("abc"), {0x30, 0x98, 0x8C, 0x60}},
        {"ABABABA", text("ABABABA"), {0x20, 0x90, 0xA0, 0x10, 0x20}},
    };
    for (const auto& c : cases) {
        for (uint32_t size : WORKER_SIZES) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(size));
            EXPECT_EQ(squeeze(c.data, size), c.body);
            Unsqueezed u = unsqueeze_body(c.body, size, size);
            EXPECT_EQ(u.result, 0);
            EXPECT_EQ(u.out, c.data);
        }
    }
}

TEST(Squeeze, SecondCodeEqualToNextFreeCode) {
    ref::StreamBuilder b;
    b.put('A', 9);
    b.put(256, 9);
    EXPECT_EQ(squeeze(text("AAA"), 2 * KB), b.finish());
}

// --- Hand-built streams for the decoder --------------------------------------

// Writes the codes of one run the way a writer spaces its checkpoints: after
// code 256 and every 512 codes more, "0 00" and the width for N, until the
// last code. At N = 22,528 the fields are written and the width goes back to 9.
void put_run(ref::StreamBuilder& b, const std::vector<uint32_t>& codes) {
    uint32_t width = 9;
    for (size_t k = 1; k <= codes.size(); ++k) {
        b.put(codes[k - 1], width);
        uint32_t n = 256 + static_cast<uint32_t>(k);
        if (k == codes.size() || n % 512 != 0) continue;
        b.put(0, 1);
        b.put(0, 2);
        width = 0;
        while ((n >> width) != 0) width += 1;
        if (n == 22528) width = 9;
    }
}

std::vector<uint32_t> literal_codes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint32_t> c(n);
    for (auto& x : c) x = rng() & 0xFF;
    return c;
}

Bytes as_bytes(const std::vector<uint32_t>& literals) {
    return Bytes(literals.begin(), literals.end());
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct HandCase {
    std::string name;
    Bytes body;
    Bytes out;
    int16_t result;
};

std::vector<HandCase> hand_cases() {
    std::vector<HandCase> cases;
    const std::vector<uint32_t> lits = literal_codes(256, 11);
    const Bytes lit_bytes = as_bytes(lits);

    cases.push_back({"empty body", {}, {}, 0});
    cases.push_back({"one byte body", {0x20}, {}, 0});
    {
        ref::StreamBuilder b;
        b.put('A', 9);
        b.put(256, 9);
        cases.push_back({"A A A", b.finish(), text("AAA"), 0});
    }
    {
        ref::StreamBuilder b;
        put_run(b, lits);
        cases.push_back({"ends right after code 256", b.finish(), lit_bytes, 0});
    }
    for (uint32_t field : {1u, 2u, 3u}) {
        ref::StreamBuilder b;
        put_run(b, lits);
        b.put(0, 1);
        b.put(field, 2);
        b.put('X', 9);
        b.put(256, 9);  // equals the next free code only after a reset
        cases.push_back(
            {"reset 0 then " + std::to_string(field), b.finish(), cat(lit_bytes, text("XXX")), 0});
    }
    {
        ref::StreamBuilder b;
        put_run(b, lits);
        b.put(0, 3);
        b.put(300, 10);  // entry 300: literals 45 and 46 of the run
        cases.push_back({"go on with 10-bit codes", b.finish(),
                         cat(lit_bytes, Bytes{lit_bytes[44], lit_bytes[45]}), 0});
    }
    {
        ref::StreamBuilder b;
        put_run(b, lits);
        b.put(1, 1);
        b.stored(text("hello"));
        b.put(0, 1);
        b.put('Z', 9);
        cases.push_back({"one stored block", b.finish(), cat(lit_bytes, text("helloZ")), 0});
    }
    {
        ref::StreamBuilder b;
        put_run(b, lits);
        b.put(1, 1);
        b.stored(text("ab"), 0);
        b.put(1, 1);
        b.stored({});
        b.put(1, 1);
        b.stored(text("odd"));  // the words after it start at odd offsets
        b.put(0, 1);
        b.put('Q', 9);
        b.put('R', 9);
        b.put(256, 9);
        cases.push_back(
            {"chain with empty and odd blocks", b.finish(), cat(lit_bytes, text("aboddQRQR")), 0});
    }
    {
        // Five runs reset by 001 leave the sixth checkpoint's flag as the last
        // bit of a word: the length follows with no padding.
        ref::StreamBuilder b;
        Bytes out;
        for (int run = 0; run < 5; ++run) {
            put_run(b, lits);
            b.put(1, 3);
            out = cat(out, lit_bytes);
        }
        put_run(b, lits);
        out = cat(out, lit_bytes);
        EXPECT_EQ(b.count, 15u);
        b.put(1, 1);
        EXPECT_EQ(b.count, 0u);
        b.stored(text("nopad"));
        b.put(0, 1);
        b.put('!', 9);
        cases.push_back(
            {"flag as the last bit of a word", b.finish(), cat(out, text("nopad!")), 0});
    }
    {
        ref::StreamBuilder b;
        put_run(b, lits);
        b.put(1, 1);
        b.stored(text("0123456789"));
        Bytes body = b.finish();
        body.resize(body.size() - 6);
        cases.push_back({"stored block cut short", body, cat(lit_bytes, text("0123")), 0});
    }
    {
        ref::StreamBuilder b;
        put_run(b, lits);
        b.put(1, 1);
        b.pad(1);
        b.put(0, 8);  // length high byte only
        cases.push_back({"stored length cut short", b.finish(), lit_bytes, 0});
    }
    {
        ref::StreamBuilder b;
        b.put('A', 9);
        b.put(300, 9);
        b.put('B', 9);
        cases.push_back({"code above the next free code", b.finish(), text("A"), -1});
    }
    // Runs whose first code is a dictionary code (corrupt: its low byte is
    // written, untested). A later code equal to the next free code defines
    // its entry first and is then expanded through it, so that a chain that
    // leads back to that entry circles, overflows string_stack and fails
    // the entry, the bytes before it staying written.
    cases.push_back({"256 then 256 (80 40 00)", {0x80, 0x40, 0x00}, Bytes{0}, -1});
    {
        ref::StreamBuilder b;
        b.put(256, 9);  // writes 00
        b.put(256, 9);  // defines 256 as (256, 00): a circle
        b.put(256, 9);
        b.put('C', 9);
        cases.push_back({"prefix chain in a circle", b.finish(), Bytes{0}, -1});
    }
    {
        ref::StreamBuilder b;
        b.put(257, 9);  // writes 01
        b.put(256, 9);  // 256 = (257, 01): 257 is still clear, so 00 00 01
        b.put(257, 9);  // 257 = (256, 01), and 256 leads back to 257
        b.put('D', 9);
        cases.push_back({"257 256 257", b.finish(), Bytes{1, 0, 0, 1}, -1});
    }
    {
        ref::StreamBuilder b;
        b.put(256, 9);  // writes 00
        b.put('B', 9);  // 256 = (256, B)
        b.put(256, 9);  // below the next free code, its chain a circle
        cases.push_back({"a circle below the next free code", b.finish(), Bytes{0, 'B'}, -1});
    }
    {
        // After a reset the tables still hold the run before: 256 = (l0, l1).
        ref::StreamBuilder b;
        put_run(b, lits);
        b.put(0, 1);
        b.put(1, 2);
        b.put(256, 9);
        b.put(256, 9);  // 256 = (256, 00), not the stale (l0, l1)
        b.put('E', 9);
        cases.push_back({"256 then 256 after a reset", b.finish(), cat(lit_bytes, Bytes{0}), -1});
    }
    {
        ref::StreamBuilder b;
        put_run(b, lits);
        b.put(1, 1);
        b.stored(text("xy"));
        b.put(0, 1);
        b.put(256, 9);
        b.put(256, 9);
        b.put('F', 9);
        cases.push_back({"256 then 256 after stored blocks", b.finish(),
                         cat(lit_bytes, Bytes{'x', 'y', 0}), -1});
    }
    {
        // One run to N = 22,528 with 15-bit codes at the end, reset there by
        // the reader on 0 then 00.
        std::vector<uint32_t> codes = literal_codes(22272, 12);
        Bytes out = as_bytes(codes);
        // Codes 22001 and up are 15 bits wide; entry E = codes E-255, E-254.
        for (uint32_t k : {22271u, 22200u, 22100u}) {  // from the back: insertions shift
            uint32_t e = 20000 + k % 7;
            codes[k - 1] = e;
            out[k - 1] = static_cast<uint8_t>(codes[e - 256]);
            out.insert(out.begin() + k, static_cast<uint8_t>(codes[e - 255]));
        }
        ref::StreamBuilder b;
        put_run(b, codes);
        b.put(0, 3);
        b.put('E', 9);
        b.put(256, 9);
        cases.push_back(
            {"15-bit codes and the reset at 22528", b.finish(), cat(out, text("EEE")), 0});
    }
    return cases;
}

TEST(Unsqueeze, HandBuiltStreamsAtAnyBufferSizes) {
    const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1}, {2, 2},           {3, 5},
                                                   {7, 3}, {2 * KB, 9 * KB}, {63 * KB, 63 * KB}};
    for (const HandCase& c : hand_cases()) {
        ref::Decoded model = ref::decode(c.body);
        EXPECT_EQ(model.out, c.out) << c.name << " (reference decoder)";
        EXPECT_EQ(model.result, c.result) << c.name << " (reference decoder)";
        for (auto [in_size, out_size] : sizes) {
            SCOPED_TRACE(c.name + " in " + std::to_string(in_size) + " out " +
                         std::to_string(out_size));
            Unsqueezed u = unsqueeze_body(c.body, in_size, out_size);
            EXPECT_EQ(u.result, c.result);
            EXPECT_EQ(u.out, c.out);
            if (c.result < 0) {
                EXPECT_EQ(g_transfer.in_fill, 0);
                EXPECT_EQ(g_transfer.in_pos, 0);
            }
        }
    }
}

TEST(Unsqueeze, SecondEntryStartsClean) {
    const Bytes abc = {0x30, 0x98, 0x8C, 0x60};
    memory_setup(2 * KB, 2 * KB);
    for (const HandCase& c : hand_cases()) {
        SCOPED_TRACE(c.name);
        Unsqueezed first = unsqueeze_again(c.body);
        EXPECT_EQ(first.result, c.result);
        // A stream that reads entries it never defined depends on what the
        // entry before left in the tables; the others do not.
        if (c.result == 0) {
            EXPECT_EQ(first.out, c.out);
        }
        Unsqueezed second = unsqueeze_again(abc);
        EXPECT_EQ(second.result, 0);
        EXPECT_EQ(second.out, text("abc"));
    }
}

TEST(Unsqueeze, StringsAtTheEndOfTheOutputBuffer) {
    // "AAAAAA..." as codes A, 256, 257, 258: strings of 1, 2, 3, 4, 5 bytes.
    ref::StreamBuilder b;
    b.put('A', 9);
    for (uint32_t c = 256; c < 262; ++c) b.put(c, 9);
    const Bytes body = b.finish();
    const Bytes want(28, 'A');
    // Output buffers where a string ends exactly at the end of the buffer
    // (through the sink) and one byte before it (direct).
    for (uint32_t out_size = 1; out_size <= 30; ++out_size) {
        Unsqueezed u = unsqueeze_body(body, 2 * KB, out_size);
        EXPECT_EQ(u.out, want) << "out_size " << out_size;
        EXPECT_EQ(g_memory.full_writes, 28 / out_size) << "out_size " << out_size;
    }
}

// --- Encoder against the reference model; round trips -----------------------

TEST(Squeeze, MatchesReferenceModelAndRoundTrips) {
    const uint32_t sizes[] = {2 * KB, 3 * KB, 9 * KB, 63 * KB};
    for (const Sample& s : samples()) {
        for (uint32_t size : sizes) {
            SCOPED_TRACE(std::string(s.name) + " at " + std::to_string(size));
            Bytes body = squeeze(s.data, size);
            ASSERT_EQ(body, ref::encode(s.data, size));
            Unsqueezed u = unsqueeze_body(body, size, size);
            EXPECT_EQ(u.result, 0);
            EXPECT_EQ(u.out, s.data);
            Unsqueezed odd = unsqueeze_body(body, 3, 1001);
            EXPECT_EQ(odd.out, s.data);
        }
    }
}

TEST(Squeeze, RealFilesRoundTrip) {
    const char* paths[] = {"/usr/include/stdio.h", "/usr/include/unistd.h", "/bin/sh",
                           "/usr/bin/cmake"};
    int found = 0;
    for (const char* path : paths) {
        Bytes data = read_file(path, 1 << 20);
        if (data.empty()) continue;
        found += 1;
        for (uint32_t size : WORKER_SIZES) {
            SCOPED_TRACE(std::string(path) + " at " + std::to_string(size));
            Bytes body = squeeze(data, size);
            EXPECT_EQ(body, ref::encode(data, size));
            Unsqueezed u = unsqueeze_body(body, size, size);
            EXPECT_EQ(u.result, 0);
            EXPECT_EQ(u.out, data);
        }
    }
    if (found == 0) GTEST_SKIP() << "no sample files on this host";
}

TEST(Squeeze, RandomDataBecomesChainOfStoredBlocks) {
    const Bytes data = random_bytes(60000, 7);
    Bytes body = squeeze(data, 63 * KB);
    ref::Decoded d = ref::decode(body);
    ASSERT_EQ(d.out, data);
    ASSERT_GE(d.events.size(), 3u);
    // The writer's checkpoint at 1024 rolled back to the one at 512, so the
    // reader meets a block of the input of about 512 codes there, and then,
    // every 256 codes, one of about 256 bytes.
    EXPECT_EQ(d.events[0].kind, ref::EV_STORED);
    EXPECT_EQ(d.events[0].n, 512u);
    EXPECT_GT(d.events[0].value, 512u);
    size_t stored = 0;
    for (size_t i = 1; i < d.events.size(); ++i) {
        EXPECT_EQ(d.events[i].kind, ref::EV_STORED) << "event " << i;
        EXPECT_EQ(d.events[i].n, 512u) << "event " << i;
        EXPECT_GE(d.events[i].value, 256u);
        EXPECT_LT(d.events[i].value, 300u);
        stored += 1;
    }
    EXPECT_GT(stored, 100u);
    // Stored blocks cost about 2 bytes and a word of 1-bits per 256 bytes.
    EXPECT_LT(body.size(), data.size() + data.size() / 50);
}

TEST(Squeeze, RefillBetweenCheckpointsNeverRollsBack) {
    // Random data with 2 KB buffers: every checkpoint whose stretch saw a
    // refill goes on instead of rolling back.
    const Bytes data = random_bytes(40000, 8);
    Bytes body = squeeze(data, 2 * KB);
    ref::Decoded d = ref::decode(body);
    ASSERT_EQ(d.out, data);
    size_t go_on = 0, stored = 0;
    for (const auto& e : d.events) {
        go_on += e.kind == ref::EV_GO_ON;
        stored += e.kind == ref::EV_STORED;
    }
    EXPECT_GT(go_on, 5u);
    EXPECT_GT(stored, 5u);
}

TEST(Squeeze, FullDictionaryResetsWith001) {
    const Bytes data = word_text(400000, 9, 3000);
    for (uint32_t size : WORKER_SIZES) {
        SCOPED_TRACE(size);
        Bytes body = squeeze(data, size);
        ref::Decoded d = ref::decode(body);
        ASSERT_EQ(d.out, data);
        size_t resets = 0;
        for (const auto& e : d.events) {
            if (e.kind == ref::EV_RESET) {
                EXPECT_EQ(e.n, 12288u);
                EXPECT_EQ(e.value, 1u);
                resets += 1;
            }
        }
        EXPECT_GE(resets, 2u);
    }
}

TEST(Squeeze, SameInputAndBufferSizeGiveTheSameBody) {
    // The second squeeze of `data` finds the tables as the other input left
    // them, with either lookup.
    const Bytes data = mixed(120000, 10);
    const Bytes other = word_text(90000, 11);
    for (bool accel : {true, false}) {
        for (uint32_t size : WORKER_SIZES) {
            SCOPED_TRACE(accel ? "accelerator" : "slot tables");
            memory_setup(size, size, true, accel);
            memory_begin(data.data(), data.size());
            squeeze_stream(memory_next_byte, memory_put_byte);
            memory_flush();
            const Bytes first = g_memory.written;
            memory_begin(other.data(), other.size());
            squeeze_stream(memory_next_byte, memory_put_byte);
            memory_flush();
            memory_begin(data.data(), data.size());
            squeeze_stream(memory_next_byte, memory_put_byte);
            memory_flush();
            EXPECT_EQ(g_memory.written, first) << size;
        }
    }
}

TEST(Squeeze, LongStringsAcrossBufferEdgesWithBothLookups) {
    // A run of one byte: the k-th code of a run stands for k bytes, so that
    // past 4.2 MB the strings are 2,900 bytes long and more, each input
    // stretch crossing refills and the words crossing sink writes.
    const Bytes run(4300000, 'r');
    for (uint32_t size : {2 * KB, 63 * KB}) {
        const Bytes body = squeeze(run, size);
        Unsqueezed u = unsqueeze_body(body, size, size);
        EXPECT_EQ(u.result, 0);
        EXPECT_EQ(u.out, run) << size;
    }
}

// Drives both lookups as the encoder does (find, and add when absent; an
// empty dictionary at 12,288 codes and at some checkpoints before, as after
// a rollback) against a map. Each code's string hash is drawn from `spread`
// values: with few of them most pairs share their word with another pair
// and go to the slot tables, more than the accelerator block's lists hold.
TEST(SqueezeDict, BothLookupsAnswerAsAMap) {
    for (uint32_t spread : {65536u, 64u, 2u}) {
        SCOPED_TRACE("spread " + std::to_string(spread));
        // The word lookup keeps its displaced pairs in the arena's slot
        // tables; the slot lookup gets tables of its own.
        memory_setup(2 * KB, 2 * KB);
        WordDict words = word_dict();
        std::vector<uint16_t> heads(ADD_SLOTS), links(ADD_SLOTS), prefix(ADD_CODES);
        std::vector<uint16_t> slot_list(ADD_SLOT_LIST);
        std::vector<uint8_t> suffix(ADD_CODES);
        SlotDict slots{heads.data(),  links.data(),     prefix.data(),
                       suffix.data(), slot_list.data(), 0};
        dict_clear(slots);
        dict_clear(words);
        std::mt19937 rng(spread);
        std::map<uint32_t, uint32_t> model;  // p << 8 | x -> code
        std::vector<uint32_t> hash_of(ADD_CODES);
        for (uint32_t c = 0; c < BITS_FIRST_CODE; ++c) hash_of[c] = c;
        uint32_t next = BITS_FIRST_CODE;
        uint32_t found = 0, most_in_slots = 0;
        for (int step = 0; step < 200000; ++step) {
            // Half the pairs from a few literals, so that many come again.
            const uint32_t p = rng() % 2 == 0 ? rng() % 32 : rng() % next;
            const uint32_t x = rng() % 16;
            const uint32_t h = (hash_of[p] * 257u + x + 1u) & 0xFFFFu;
            uint32_t by_slots = 0, by_words = 0;
            const bool in_slots = dict_find(slots, p, x, h, by_slots);
            const bool in_words = dict_find(words, p, x, h, by_words);
            const auto it = model.find((p << 8) | x);
            ASSERT_EQ(in_slots, it != model.end()) << step;
            ASSERT_EQ(in_words, it != model.end()) << step;
            if (it != model.end()) {
                ASSERT_EQ(by_slots, it->second) << step;
                ASSERT_EQ(by_words, it->second) << step;
                found += 1;
                continue;
            }
            dict_add(slots, p, x, h, next);
            dict_add(words, p, x, h, next);
            model[(p << 8) | x] = next;
            hash_of[next] = spread == 65536 ? h : (rng() % spread) * 4099u & 0xFFFFu;
            next += 1;
            most_in_slots = std::max(most_in_slots, words.slot_count);
            const bool full = next == BITS_WRITER_FULL;
            if (full || (next % BITS_CKPT_SPAN == 0 && rng() % 8 == 0)) {
                dict_reset(slots, next - BITS_FIRST_CODE);
                dict_reset(words, next - BITS_FIRST_CODE);
                model.clear();
                next = BITS_FIRST_CODE;
            }
        }
        EXPECT_GT(found, 20000u);
        if (spread == 2) {
            EXPECT_GT(most_in_slots, WD_SLOT_LIST);
        }
    }
}

TEST(Squeeze, SetsSinkHandleToArchiveHandle) {
    g_worker.archive_handle = 7;
    g_transfer.sink_handle = -1;
    squeeze(text("x"), 2 * KB);
    EXPECT_EQ(g_transfer.sink_handle, 7);
}

TEST(Squeeze, OddStoredBlocksMoveLaterWordsAcrossTheBufferEnd) {
    // Mixed data at 2 KB buffers: stored blocks of odd length put out_pos at
    // odd offsets, so later words straddle the end of the output buffer and
    // go through the sink; the body is still the reference one.
    const Bytes data = mixed(200000, 12);
    const Bytes body = squeeze(data, 2 * KB);
    ref::Decoded d = ref::decode(body);
    ASSERT_EQ(d.out, data);
    size_t odd = 0;
    for (const auto& e : d.events) odd += e.kind == ref::EV_STORED && e.value % 2 == 1;
    EXPECT_GT(odd, 3u);
    EXPECT_EQ(body, ref::encode(data, 2 * KB));
}

TEST(Unsqueeze, RandomBodiesOverGarbageTablesStayInBounds) {
    // The arena does not clear the tables: entries a corrupt body reads before
    // defining them hold anything, prefix values beyond the tables included.
    std::mt19937 rng(13);
    memory_setup(2 * KB, 3 * KB);
    for (int round = 0; round < 400; ++round) {
        for (auto& v : g_memory.ext_prefix) v = static_cast<uint16_t>(rng());
        for (auto& v : g_memory.ext_suffix) v = static_cast<uint8_t>(rng());
        Bytes body = random_bytes(rng() % 3000, rng());
        if (round % 2 == 1) {
            // Bodies that start like a real stream reach the checkpoints.
            Bytes good = squeeze(word_text(4000, rng()), 2 * KB);
            memory_setup(2 * KB, 3 * KB);
            for (auto& v : g_memory.ext_prefix) v = static_cast<uint16_t>(rng());
            good.resize(good.size() / 2);
            body.insert(body.begin(), good.begin(), good.end());
        }
        Unsqueezed u = unsqueeze_again(body);
        EXPECT_TRUE(u.result == 0 || u.result == -1);
        // Each code adds at most 22,528 bytes; a 9-bit code per 9 bits.
        EXPECT_LE(u.out.size(), (body.size() * 8 / 9 + 1) * 22528);
    }
}

// Decodes with or without the optional ext_copy table.
Unsqueezed unsqueeze_with(const Bytes& body, uint32_t in_size, uint32_t out_size, bool copies) {
    memory_setup(in_size, out_size, copies);
    return unsqueeze_again(body);
}

TEST(Unsqueeze, RecordedCopiesGiveTheSameOutputAsWalks) {
    // Output buffers from the smallest that records copies up, odd sizes
    // among them, so that strings straddle buffer ends at many places.
    const uint32_t out_sizes[] = {1024, 1025, 1531, 2 * KB, 4099, 9 * KB, 63 * KB};
    std::vector<Sample> all = samples();
    all.push_back({"headers", read_file("/usr/include/stdio.h", 400000)});
    for (const Sample& s : all) {
        if (s.data.empty()) continue;
        const Bytes body = squeeze(s.data, 9 * KB);
        for (uint32_t out_size : out_sizes) {
            SCOPED_TRACE(std::string(s.name) + " out " + std::to_string(out_size));
            Unsqueezed walked = unsqueeze_with(body, 2 * KB, out_size, false);
            Unsqueezed copied = unsqueeze_with(body, 2 * KB, out_size, true);
            EXPECT_EQ(walked.result, 0);
            EXPECT_EQ(copied.result, 0);
            EXPECT_EQ(walked.out, s.data);
            EXPECT_EQ(copied.out, s.data);
        }
    }
}

TEST(Unsqueeze, FastCodesHandOverAtInputEdges) {
    // The 8-byte loads take codes only while the input buffer holds them;
    // at every input size around that limit, the hand-over to the word
    // reader and back, across refills, stored blocks (whose odd lengths move
    // the word grid) and checkpoints, gives the same output.
    const Bytes data = mixed(120000, 11);
    const Bytes body = squeeze(data, 9 * KB);
    for (uint32_t in_size : {7u, 8u, 9u, 10u, 11u, 16u, 17u, 31u, 1000u, 1001u}) {
        SCOPED_TRACE("in " + std::to_string(in_size));
        Unsqueezed copied = unsqueeze_with(body, in_size, 9 * KB, true);
        EXPECT_EQ(copied.result, 0);
        EXPECT_EQ(copied.out, data);
    }
}

TEST(Unsqueeze, RecordedCopiesSurviveFrequentFlushes) {
    // Long repeated strings at a 1 KB output buffer: most strings are copied
    // from the buffer, many straddle its end, and every flush drops the
    // copies recorded before it.
    Bytes data;
    const Bytes unit = word_text(700, 21, 30);
    for (int i = 0; i < 300; ++i) data.insert(data.end(), unit.begin(), unit.end() - i % 7);
    const Bytes body = squeeze(data, 2 * KB);
    Unsqueezed copied = unsqueeze_with(body, 3, 1024, true);
    EXPECT_GT(g_memory.full_writes, 150u);
    Unsqueezed walked = unsqueeze_with(body, 3, 1024, false);
    EXPECT_EQ(copied.out, data);
    EXPECT_EQ(walked.out, data);
    EXPECT_EQ(copied.result, 0);
}

TEST(Unsqueeze, RecordedCopiesAcrossOneAndSeveralFlushes) {
    // Three bytes repeated: strings grow by a byte with every code of their
    // phase, so that past about 1.6 MB they are longer than a 1 KB output
    // buffer and one string makes the sink write the buffer out twice, while
    // shorter ones leave much of their end behind a single flush. Entries of
    // the generation before stay in use only after a single flush, and only
    // above what has been written since; any other would copy bytes of the
    // wrong phase.
    Bytes data;
    while (data.size() < 2000000) data.insert(data.end(), {'a', 'b', 'c'});
    const Bytes body = squeeze(data, 9 * KB);
    for (uint32_t out_size : {1024u, 1500u, 4099u}) {
        SCOPED_TRACE("out " + std::to_string(out_size));
        Unsqueezed copied = unsqueeze_with(body, 2 * KB, out_size, true);
        EXPECT_EQ(copied.result, 0);
        EXPECT_EQ(copied.out, data);
    }
    // Words between runs of one byte that the dictionary already holds as
    // strings of up to 1,500 bytes: each run is a code or two whose string
    // crosses the end of the buffer, once or twice, and the words after it
    // are those just before it, which the entries copy from where they stood.
    Bytes mix(1200000, 'x');
    std::mt19937 rng(13);
    for (int i = 0; i < 90; ++i) {
        const Bytes words = word_text(150 + rng() % 400, rng(), 30);
        mix.insert(mix.end(), words.begin(), words.end());
        mix.insert(mix.end(), 900 + rng() % 2000, 'x');
        mix.insert(mix.end(), words.begin(), words.end());
    }
    // Small input buffers send many codes through the word reader, whose
    // writes must also leave the kept entries alone or drop them.
    const Bytes mix_body = squeeze(mix, 9 * KB);
    for (uint32_t in_size : {9u, 24u, 2 * KB}) {
        for (uint32_t out_size : {1024u, 1100u, 1300u}) {
            SCOPED_TRACE("mix in " + std::to_string(in_size) + " out " + std::to_string(out_size));
            Unsqueezed copied = unsqueeze_with(mix_body, in_size, out_size, true);
            EXPECT_EQ(copied.result, 0);
            EXPECT_EQ(copied.out, mix);
        }
    }
    // Text whose strings are copied from the upper half of the buffer
    // before, just after each flush.
    const Bytes text = word_text(400000, 12, 60);
    const Bytes text_body = squeeze(text, 9 * KB);
    for (uint32_t out_size : {1024u, 2047u, 9 * KB}) {
        SCOPED_TRACE("text out " + std::to_string(out_size));
        Unsqueezed copied = unsqueeze_with(text_body, 11, out_size, true);
        EXPECT_EQ(copied.result, 0);
        EXPECT_EQ(copied.out, text);
    }
}

TEST(Unsqueeze, HandBuiltStreamsWithAndWithoutCopies) {
    for (const HandCase& c : hand_cases()) {
        for (uint32_t out_size : {1024u, 9 * KB}) {
            SCOPED_TRACE(c.name + " out " + std::to_string(out_size));
            Unsqueezed walked = unsqueeze_with(c.body, 5, out_size, false);
            Unsqueezed copied = unsqueeze_with(c.body, 5, out_size, true);
            EXPECT_EQ(copied.result, c.result);
            EXPECT_EQ(copied.out, c.out);
            EXPECT_EQ(walked.result, c.result);
            EXPECT_EQ(walked.out, c.out);
        }
    }
}

TEST(Unsqueeze, CorruptBodiesAgreeWithTheReferenceWithCopies) {
    // Damaged real streams: runs that start with a dictionary code, codes
    // above the next free code and chains in a circle, decoded with the
    // copies as the reference decodes them.
    std::mt19937 rng(77);
    for (int round = 0; round < 300; ++round) {
        Bytes body = squeeze(word_text(6000, rng()), 2 * KB);
        for (int k = 0; k < 1 + round % 4; ++k) body[rng() % body.size()] ^= 1u << (rng() % 8);
        ref::Decoded model = ref::decode(body);
        Unsqueezed copied = unsqueeze_with(body, 2 * KB, 1024 + round % 5000, true);
        ASSERT_EQ(copied.result, model.result) << round;
        ASSERT_EQ(copied.out, model.out) << round;
    }
}

}  // namespace
}  // namespace mox

// Google Benchmark programs of the two codecs in memory (no file I/O): the
// encoder and the decoder over generated text, random bytes and a real
// sample (up to 8 MB of /usr/include headers), at 63 KB buffers; and the
// launcher's parallel decode of one body on 1 to 4 threads (wall time; the
// CPU time is the calling thread's only).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "add/squeeze.h"
#include "extract/unsqueeze.h"
#include "launcher/cli/content_parallel.h"
#include "tests/codec/memory_transfer.h"

namespace {

using Bytes = std::vector<uint8_t>;
// 64,512 bytes, the top of the buffer range squeeze_bound allows. It still fits the 16-bit sizes
// of TransferState, where 64 * 1024 would wrap to 0.
constexpr uint32_t BUFFER = 63 * 1024;

// The fixed seed and plain modulo draws give the same text on every run, so timings can be
// compared. Words have 2 to 10 letters (2 + 0..8) and repeat from a pool of 3,000, which gives the
// dictionary strings to find.
Bytes generated_text(size_t n) {
    std::mt19937 rng(1);
    std::vector<std::string> words(3000);
    for (auto& w : words) {
        size_t len = 2 + rng() % 9;
        for (size_t i = 0; i < len; ++i) w += static_cast<char>('a' + rng() % 26);
    }
    Bytes b;
    while (b.size() < n) {
        const std::string& w = words[rng() % words.size()];
        b.insert(b.end(), w.begin(), w.end());
        b.push_back(rng() % 12 == 0 ? '\n' : ' ');
    }
    // The last word and its separator may run past n, so the excess is cut off.
    b.resize(n);
    return b;
}

Bytes random_data(size_t n) {
    std::mt19937 rng(2);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng() >> 24);
    return b;
}

// Files are appended whole in the directory's own order, so the bytes differ between machines, and
// the result is shorter than limit when the tree holds less.
Bytes real_headers(size_t limit) {
    Bytes b;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator("/usr/include", ec)) {
        if (b.size() >= limit) break;
        if (!e.is_regular_file(ec)) continue;
        std::ifstream f(e.path(), std::ios::binary);
        b.insert(b.end(), std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    if (b.size() > limit) b.resize(limit);
    return b;
}

// The first call builds all three samples, whichever is asked for. The benchmarks call this ahead
// of their timing loops, so that cost is not measured.
const Bytes& sample(int which) {
    static const Bytes text = generated_text(8 << 20);
    static const Bytes noise = random_data(8 << 20);
    static const Bytes headers = real_headers(8 << 20);
    return which == 0 ? text : which == 1 ? noise : headers;
}

// Needs memory_setup first. The result is a copy of g_memory.written, so a caller can keep the
// body while a later transfer reuses that state.
Bytes squeeze_all(const Bytes& in) {
    mox::memory_begin(in.data(), in.size());
    mox::squeeze_stream(mox::memory_next_byte, mox::memory_put_byte);
    mox::memory_flush();
    return mox::g_memory.written;
}

void BM_Squeeze(benchmark::State& state) {
    const Bytes& in = sample(static_cast<int>(state.range(0)));
    mox::memory_setup(BUFFER, BUFFER);
    size_t packed = 0;
    for (auto _ : state) packed = squeeze_all(in).size();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(in.size());
}

void BM_Unsqueeze(benchmark::State& state) {
    const Bytes& in = sample(static_cast<int>(state.range(0)));
    mox::memory_setup(BUFFER, BUFFER);
    // Squeezed once, outside the timing loop, so that only decoding is measured.
    const Bytes body = squeeze_all(in);
    for (auto _ : state) {
        mox::memory_begin(body.data(), body.size());
        benchmark::DoNotOptimize(mox::unsqueeze(mox::memory_next_byte, mox::memory_put_byte));
        mox::memory_flush();
    }
    // Compared after the loop, so the check adds no measured time; it sees the output of the last
    // iteration.
    if (mox::g_memory.written != in) state.SkipWithError("round trip differs");
    // Counts decoded bytes, not body bytes, so the rate compares directly with BM_Squeeze.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_UnsqueezeParallel(benchmark::State& state) {
    const Bytes& in = sample(static_cast<int>(state.range(0)));
    mox::memory_setup(BUFFER, BUFFER);
    const Bytes body = squeeze_all(in);
    const auto threads = static_cast<unsigned>(state.range(1));
    size_t produced = 0;
    for (auto _ : state) {
        // Restarted each time, so that after the loop it holds one decode's total.
        produced = 0;
        const auto r =
            mox::launch::decode_parallel(body.data(), body.size(), threads, 128 * 1024,
                                         [&produced](const uint8_t*, size_t n) { produced += n; });
        benchmark::DoNotOptimize(r);
    }
    // The callback keeps no data, so the size is all there is to compare here.
    if (produced != in.size()) state.SkipWithError("decoded size differs");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// 0: generated text, 1: random bytes, 2: /usr/include headers.
BENCHMARK(BM_Squeeze)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unsqueeze)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
// (sample, threads)
BENCHMARK(BM_UnsqueezeParallel)
    ->Args({0, 1})
    ->Args({0, 2})
    ->Args({0, 4})
    ->Args({2, 1})
    ->Args({2, 4})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// Both codecs through the real arena, byte source and byte sink of
// core/arena.cpp over host files: a squeezed body written through the add
// worker's sink decodes, through the extract worker's source, to the file.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "add/squeeze.h"
#include "core/arena.h"
#include "core/block.h"
#include "extract/unsqueeze.h"
#include "platform/platform.h"
#include "tests/codec/reference_codec.h"

namespace mox {
namespace {

using ref::Bytes;

std::string temp_path(const char* leaf) {
    return "/tmp/mox_codec_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
           "_" + leaf;
}
// The DOS text of a host path: "C:" and the path with '\' for '/'.
std::string dos_path(const std::string& host) {
    std::string d = "C:" + host;
    for (char& c : d) {
        if (c == '/') c = '\\';
    }
    return d;
}
void write_file(const std::string& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}
Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

uint32_t g_buffer_size = 0;  // the transfer buffers of the last run

// Runs one transfer of `kind` from `in` to `out` with the worker's own
// arena (MOX_DOS_FREE decides the buffer size).
int16_t run_transfer(WorkerKind kind, const std::string& in, const std::string& out) {
    platform_memory_reset();
    arena_reset();
    worker_state_reset();
    g_worker.kind = kind;
    int src = dos_open_read(dos_path(in).c_str());
    int sink = dos_create(dos_path(out).c_str());
    EXPECT_GE(src, 0);
    EXPECT_GE(sink, 0);
    g_worker.archive_handle = static_cast<int16_t>(kind == WORKER_ADD ? sink : src);
    EXPECT_EQ(arena_setup(), 0);
    g_buffer_size = g_transfer.out_size;
    g_transfer.src_handle = src;
    g_transfer.sink_handle = sink;
    g_transfer.in_remaining = static_cast<uint32_t>(dos_file_length(dos_path(in).c_str()));
    g_transfer.in_fill = 0;
    g_transfer.in_pos = 0;
    g_transfer.out_pos = 0;
    int16_t r = 0;
    if (kind == WORKER_ADD) {
        squeeze_stream(src_next_byte, sink_put_byte);
        EXPECT_EQ(g_transfer.sink_handle, sink);
    } else {
        r = unsqueeze(src_next_byte, sink_put_byte);
    }
    EXPECT_EQ(sink_flush(), 0);
    dos_close(src);
    dos_close(sink);
    arena_release();
    return r;
}

TEST(ArenaTransfer, SqueezeAndUnsqueezeThroughFiles) {
    std::mt19937 rng(3);
    Bytes data;
    while (data.size() < 300000) {
        if (rng() % 2) {
            for (int i = 0; i < 3000; ++i) data.push_back(static_cast<uint8_t>(rng()));
        } else {
            std::string s = "line " + std::to_string(rng() % 500) + " of the text\n";
            data.insert(data.end(), s.begin(), s.end());
        }
    }
    const std::string plain = temp_path("plain"), body = temp_path("body"),
                      back = temp_path("back");
    write_file(plain, data);
    run_transfer(WORKER_ADD, plain, body);
    const Bytes packed = read_file(body);
    EXPECT_EQ(packed, ref::encode(data, g_buffer_size));
    EXPECT_EQ(run_transfer(WORKER_EXTRACT, body, back), 0);
    EXPECT_EQ(read_file(back), data);
    std::remove(plain.c_str());
    std::remove(body.c_str());
    std::remove(back.c_str());
}

}  // namespace
}  // namespace mox

// The memory arena of both workers and the buffered byte source and sink
// through which the codecs read their input and write their output.
#include "core/arena.h"

#include <cstring>

namespace mox {

Arena g_arena;
TransferState g_transfer;

namespace {

inline constexpr int ARENA_MOST_BLOCKS = 69;
inline constexpr int ARENA_FEWEST_BLOCKS = 2;
inline constexpr uint32_t ARENA_BLOCK_BYTES = 4096;
inline constexpr int BUFFER_MOST_KB = 63;
inline constexpr int BUFFER_FEWEST_KB = 2;
inline constexpr int ADD_KB_LESS = 30;
inline constexpr int EXTRACT_KB_LESS = 23;
inline constexpr uint32_t NEAR_RESERVE = 20;  // left to the near heap itself

WriteFailHandler g_write_fail = nullptr;

// A write of the sink failed or came up short: the installed handler ends the
// process; without one the worker still ends with 255.
[[noreturn]] void write_failed() {
    if (g_write_fail != nullptr) g_write_fail();
    process_exit(WORKER_FAILED);
}

// The DOS block and the two transfer buffers. 0, or -1.
int16_t buffers_setup() {
    int n = ARENA_MOST_BLOCKS;
    uint8_t* block = nullptr;
    // Settles for the largest block granted, stepping down 4,096 bytes at a time from 282,624.
    for (; n >= ARENA_FEWEST_BLOCKS; --n) {
        block = dos_alloc(static_cast<uint32_t>(n) * ARENA_BLOCK_BYTES);
        if (block != nullptr) break;
    }
    if (block == nullptr) return -1;
    g_arena.large_pool = block;
    g_arena.large_size = static_cast<uint32_t>(n) * ARENA_BLOCK_BYTES;
    g_arena.large_used = 0;
    g_arena.blocks = static_cast<uint32_t>(n);

    int k = buffer_kb(g_worker.kind, n);
    if (k < BUFFER_FEWEST_KB) return -1;
    // The 63 KB cap keeps this within 16 bits; 64 KB would become 0.
    uint16_t size = static_cast<uint16_t>(k * 1024);
    g_transfer.in_size = size;
    g_transfer.out_size = size;
    g_transfer.in_buf = far_take(size);
    g_transfer.out_buf = far_take(size);
    if (g_transfer.in_buf == nullptr || g_transfer.out_buf == nullptr) return -1;
    return 0;
}

}  // namespace

void transfer_set_write_fail(WriteFailHandler handler) {
    g_write_fail = handler;
}

// Two buffers of k KB leave 60 KB of the block to the add tables, which need 57.5, and 46 KB to
// the extract tables, which need 44. For add, 40 blocks give 50 KB each, 69 give 108, capped to
// 63, and 15 give 0, which fails the set-up.
int buffer_kb(WorkerKind kind, int blocks) {
    int k = 2 * blocks - (kind == WORKER_ADD ? ADD_KB_LESS : EXTRACT_KB_LESS);
    return k < BUFFER_MOST_KB ? k : BUFFER_MOST_KB;
}

// large_used grows even when the take fails, so later takes fail too.
uint8_t* far_take(uint16_t size) {
    uint32_t start = g_arena.large_used;
    g_arena.large_used += size;
    if (g_arena.large_pool == nullptr || g_arena.large_used > g_arena.large_size) return nullptr;
    return g_arena.large_pool + start;
}

uint8_t* near_take(uint16_t size) {
    uint32_t start = g_arena.small_used;
    uint32_t used = start + size;
    // Held at the 16-bit limit: 60,000 + 10,000 would wrap to 4,464 and hand out memory already
    // taken.
    g_arena.small_used = static_cast<uint16_t>(used > 0xFFFFu ? 0xFFFFu : used);
    if (g_arena.small_pool == nullptr || used > g_arena.small_size) return nullptr;
    return g_arena.small_pool + start;
}

int16_t arena_setup() {
    if (buffers_setup() != 0) return -1;

    uint32_t available = near_available();
    // Tested before the subtraction, which is unsigned and would wrap.
    if (available <= NEAR_RESERVE) return -1;
    uint32_t small = available - NEAR_RESERVE;
    if (small > 0xFFFFu) small = 0xFFFFu;
    g_arena.small_pool = near_alloc(small);
    if (g_arena.small_pool == nullptr) return -1;
    g_arena.small_size = static_cast<uint16_t>(small);
    g_arena.small_used = 0;

    bool all = true;
    if (g_worker.kind == WORKER_ADD) {
        g_arena.slot_heads = reinterpret_cast<uint16_t*>(near_take(ADD_SLOTS * 2));
        g_arena.add_suffix = near_take(ADD_CODES);
        g_arena.slot_links = reinterpret_cast<uint16_t*>(far_take(ADD_SLOTS * 2));
        g_arena.add_prefix = reinterpret_cast<uint16_t*>(far_take(ADD_CODES * 2));
        g_arena.slot_list = reinterpret_cast<uint16_t*>(far_take(ADD_SLOT_LIST * 2));
        all = g_arena.slot_heads && g_arena.add_suffix && g_arena.slot_links &&
              g_arena.add_prefix && g_arena.slot_list;
        // A second block, after the regions, so that they are carved as
        // they would be without it; its refusal only slows the encoder.
        g_arena.squeeze_accel = all ? dos_alloc_accel(SQUEEZE_ACCEL_BYTES) : nullptr;
    } else {
        g_arena.ext_prefix = reinterpret_cast<uint16_t*>(near_take(EXTRACT_CODES * 2));
        g_arena.ext_suffix = far_take(EXTRACT_CODES);
        g_arena.string_stack = far_take(EXTRACT_CODES);
        all = g_arena.ext_prefix && g_arena.ext_suffix && g_arena.string_stack;
        g_arena.ext_copy = nullptr;
        // Met from 65 blocks up: 92,160 bytes are then left after the buffers and tables, against
        // 90,112 needed; 64 blocks leave 88,064.
        if (all && g_arena.large_size - g_arena.large_used >= EXTRACT_CODES * 4u) {
            // Two takes of 45,056 bytes: one region of 90,112 bytes.
            uint8_t* copy = far_take(EXTRACT_CODES * 2);
            // far_take's 16-bit size can't express 90,112, and consecutive takes are adjacent.
            far_take(EXTRACT_CODES * 2);
            g_arena.ext_copy = reinterpret_cast<uint32_t*>(copy);
        }
        g_transfer.src_handle = g_worker.archive_handle;
    }
    return all ? 0 : -1;
}

void arena_release() {
    near_free(g_arena.small_pool);
    g_arena.small_pool = nullptr;
    dos_free(g_arena.large_pool);
    g_arena.large_pool = nullptr;
    dos_free(g_arena.squeeze_accel);
    g_arena.squeeze_accel = nullptr;
}

void arena_reset() {
    std::memset(&g_arena, 0, sizeof g_arena);
    std::memset(&g_transfer, 0, sizeof g_transfer);
    // Zero is a valid handle, so the cleared fields need -1.
    g_transfer.src_handle = -1;
    g_transfer.sink_handle = -1;
    g_write_fail = nullptr;
}

int16_t src_next_byte() {
    TransferState& t = g_transfer;
    // Also true at the start, when both are 0, so the first call fills the buffer. Once
    // in_remaining is 0, further calls keep returning -1.
    if (t.in_pos == t.in_fill) {
        uint32_t m = t.in_remaining < t.in_size ? t.in_remaining : t.in_size;
        t.in_remaining -= m;
        t.in_fill = static_cast<uint16_t>(m);
        int32_t got = 0;
        if (m != 0) got = dos_read(t.src_handle, t.in_buf, m);
        if (got < 0) {
            // A failed read ends the data; the buffer holds nothing usable.
            t.in_fill = 0;
            t.in_pos = 0;
            return -1;
        }
        // After a short read, bytes past `got` are stale and must not be served.
        if (static_cast<uint32_t>(got) < m) t.in_fill = static_cast<uint16_t>(got);
        t.in_pos = 0;
        if (t.in_fill == 0) return -1;
    }
    return t.in_buf[t.in_pos++];
}

void sink_put_byte(int16_t value) {
    TransferState& t = g_transfer;
    t.out_buf[t.out_pos++] = static_cast<uint8_t>(value);
    // Writing as soon as the buffer is full keeps out_pos below out_size on entry, so the store
    // above stays in bounds.
    if (t.out_pos == t.out_size) {
        int32_t put = dos_write(t.sink_handle, t.out_buf, t.out_size);
        if (put < 0 || static_cast<uint32_t>(put) < t.out_size) write_failed();
        t.out_pos = 0;
    }
}

int16_t sink_flush() {
    TransferState& t = g_transfer;
    if (t.out_pos != 0) {
        int32_t put = dos_write(t.sink_handle, t.out_buf, t.out_pos);
        if (put < 0 || static_cast<uint32_t>(put) < t.out_pos) {
            // The bytes stay staged here, since out_pos is left unchanged.
            if (g_worker.kind == WORKER_ADD) return -1;
            write_failed();
        }
    }
    t.out_pos = 0;
    return 0;
}

}  // namespace mox

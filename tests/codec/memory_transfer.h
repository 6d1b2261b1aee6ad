// A memory-backed byte source and sink for the codecs, following the
// TransferState rules of core/arena.h exactly (refill from the first byte of
// the input buffer; in_fill/in_pos; the sink writes the full buffer when
// out_pos reaches out_size), and codec tables of exactly their sizes, each
// its own allocation so that a sanitizer sees any access outside them.
//
// Used by the codec tests, the fuzz targets and the benchmarks; one transfer
// at a time (module state, like the workers).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/arena.h"

namespace mox {

struct MemoryTransfer {
    std::vector<uint8_t> in_buf;
    std::vector<uint8_t> out_buf;
    std::vector<uint16_t> slot_heads, slot_links, add_prefix, slot_list, ext_prefix;
    std::vector<uint32_t> ext_copy;      // empty when set up without it
    std::vector<uint8_t> squeeze_accel;  // likewise
    std::vector<uint8_t> add_suffix, ext_suffix, string_stack;
    const uint8_t* data;  // what the source reads
    size_t data_size;
    size_t data_pos;
    std::vector<uint8_t> written;  // what the sink wrote
    uint32_t full_writes;          // buffers written by the sink
};

inline MemoryTransfer g_memory;

// Points g_arena's tables at fresh exact-size allocations (zeroed) and
// g_transfer at buffers of the given sizes (1..64,512 bytes each). Without
// `copies`, the decoder's optional ext_copy is null; without `accel`, the
// encoder's optional accelerator block (filled with a pattern: the encoder
// must not rely on what it holds).
inline void memory_setup(uint32_t in_size, uint32_t out_size, bool copies = true,
                         bool accel = true) {
    MemoryTransfer& m = g_memory;
    m.in_buf.assign(in_size, 0);
    m.out_buf.assign(out_size, 0);
    m.slot_heads.assign(ADD_SLOTS, 0);
    m.slot_links.assign(ADD_SLOTS, 0);
    m.add_prefix.assign(ADD_CODES, 0);
    m.add_suffix.assign(ADD_CODES, 0);
    m.slot_list.assign(ADD_SLOT_LIST, 0);
    m.ext_prefix.assign(EXTRACT_CODES, 0);
    m.ext_suffix.assign(EXTRACT_CODES, 0);
    m.string_stack.assign(EXTRACT_CODES, 0);
    m.ext_copy.assign(copies ? EXTRACT_CODES : 0, 0);
    m.squeeze_accel.assign(accel ? SQUEEZE_ACCEL_BYTES : 0, 0xA5);
    g_arena.slot_heads = m.slot_heads.data();
    g_arena.slot_links = m.slot_links.data();
    g_arena.add_prefix = m.add_prefix.data();
    g_arena.add_suffix = m.add_suffix.data();
    g_arena.slot_list = m.slot_list.data();
    g_arena.ext_prefix = m.ext_prefix.data();
    g_arena.ext_suffix = m.ext_suffix.data();
    g_arena.string_stack = m.string_stack.data();
    g_arena.ext_copy = copies ? m.ext_copy.data() : nullptr;
    g_arena.squeeze_accel = accel ? m.squeeze_accel.data() : nullptr;
    g_transfer.in_buf = m.in_buf.data();
    g_transfer.in_size = static_cast<uint16_t>(in_size);
    g_transfer.out_buf = m.out_buf.data();
    g_transfer.out_size = static_cast<uint16_t>(out_size);
}

// Starts a transfer of `size` bytes at `data`: empty buffers, nothing written.
inline void memory_begin(const uint8_t* data, size_t size) {
    MemoryTransfer& m = g_memory;
    m.data = data;
    m.data_size = size;
    m.data_pos = 0;
    m.written.clear();
    m.full_writes = 0;
    g_transfer.in_fill = 0;
    g_transfer.in_pos = 0;
    g_transfer.in_remaining = static_cast<uint32_t>(size);
    g_transfer.out_pos = 0;
}

// src_next_byte over memory.
inline int16_t memory_next_byte() {
    TransferState& t = g_transfer;
    if (t.in_pos == t.in_fill) {
        uint32_t n = std::min<uint32_t>(t.in_remaining, t.in_size);
        t.in_remaining -= n;
        MemoryTransfer& m = g_memory;
        n = static_cast<uint32_t>(std::min<size_t>(n, m.data_size - m.data_pos));
        if (n != 0) std::memcpy(t.in_buf, m.data + m.data_pos, n);
        m.data_pos += n;
        t.in_fill = static_cast<uint16_t>(n);
        t.in_pos = 0;
        if (t.in_fill == 0) return -1;
    }
    return t.in_buf[t.in_pos++];
}

// sink_put_byte over memory.
inline void memory_put_byte(int16_t value) {
    TransferState& t = g_transfer;
    t.out_buf[t.out_pos] = static_cast<uint8_t>(value);
    t.out_pos = static_cast<uint16_t>(t.out_pos + 1);
    if (t.out_pos == t.out_size) {
        g_memory.written.insert(g_memory.written.end(), t.out_buf, t.out_buf + t.out_size);
        g_memory.full_writes += 1;
        t.out_pos = 0;
    }
}

// sink_flush over memory.
inline void memory_flush() {
    TransferState& t = g_transfer;
    g_memory.written.insert(g_memory.written.end(), t.out_buf, t.out_buf + t.out_pos);
    t.out_pos = 0;
}

}  // namespace mox

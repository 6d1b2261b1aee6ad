// The squeeze encoder: one file's bytes into a squeezed stream.
//
// Dictionary strings are found through a 16,384-slot hash table keyed by an
// incremental 16-bit hash of the whole string (h = h * 257 + x + 1), whose
// collisions are chained through free slots of the same table. Every 512 new
// codes a checkpoint raises the code width, empties a full dictionary (field
// 001 at 12,288 codes), or, when the codes since the previous checkpoint took
// more than three bytes more than the input they stand for, replaces them by
// a stored block of that input. The output for a given input depends only on
// the buffer sizes, through where refills and sink edges fall.
//
// The encoder works on the TransferState buffers in place: it takes input
// bytes while in_pos != in_fill, stores whole words while out_pos <
// out_size - 2, and calls the source and sink only at those edges. A rollback
// moves out_pos back over bytes still staged in the output buffer.
#include "add/squeeze.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/arena.h"
#include "core/bitstream.h"
#include "core/block.h"

namespace mox {

namespace {

constexpr uint16_t SQ_SLOT_MASK = ADD_SLOTS - 1;
constexpr uint16_t SQ_SLOT_LIST_LIMIT = BITS_FIRST_CODE + ADD_SLOT_LIST;  // 1024
constexpr uint16_t SQ_PROBE_OFFSET = 1;  // b of the free-slot search
constexpr uint16_t SQ_ROLLBACK_SLACK = 3;

// Encoder module state (one per worker).
struct EncoderState {
    uint16_t bit_acc;         // pending bits, left-aligned
    uint16_t bit_count;       // 0-15
    uint16_t code_width;      // bits put_code appends
    uint16_t next_code;       // 256-12,288
    bool edge_flag;           // a refill or a sink word since the last checkpoint
    uint16_t ckpt_in_pos;     // in_pos at the last checkpoint
    uint16_t ckpt_out_pos;    // out_pos at the last checkpoint
    uint16_t ckpt_bit_acc;    // bit_acc at the last checkpoint, before its field
    uint16_t ckpt_bit_count;  // bit_count at the same moment
    ByteSource source;
    ByteSink sink;
};

EncoderState g_encoder;

// Stores one 16-bit word, high byte first: straight into the output buffer
// while that leaves two bytes of room, else through the sink (edge_flag set).
inline void put_word(uint16_t word) {
    TransferState& t = g_transfer;
    if (t.out_pos < static_cast<uint16_t>(t.out_size - 2)) {
        bits_store_word(t.out_buf + t.out_pos, word);
        t.out_pos = static_cast<uint16_t>(t.out_pos + 2);
    } else {
        g_encoder.edge_flag = true;
        g_encoder.sink(static_cast<int16_t>(word >> 8));
        g_encoder.sink(static_cast<int16_t>(word & 0xFF));
    }
}

// Appends the low code_width bits of v, most significant first.
inline void put_code(uint16_t v) {
    EncoderState& e = g_encoder;
    uint32_t width = e.code_width;
    uint32_t count = e.bit_count;
    uint16_t acc = static_cast<uint16_t>(
        e.bit_acc | (((static_cast<uint32_t>(v) << (16 - width)) & 0xFFFF) >> count));
    count += width;
    if (count >= 16) {
        put_word(acc);
        acc = static_cast<uint16_t>((static_cast<uint32_t>(v) << (32 - count)) & 0xFFFF);
        count -= 16;
    }
    e.bit_acc = acc;
    e.bit_count = static_cast<uint16_t>(count);
}

// The bits of the last, partial word: its high byte, and its low byte when
// more than 8 bits are valid; the bits below the valid ones are 0.
void put_final_bits() {
    EncoderState& e = g_encoder;
    if (e.bit_count == 0) return;
    uint16_t acc = static_cast<uint16_t>(e.bit_acc & ~(0xFFFFu >> e.bit_count));
    e.sink(static_cast<int16_t>(acc >> 8));
    if (e.bit_count > 8) e.sink(static_cast<int16_t>(acc & 0xFF));
}

// Empties the dictionary. count: codes added since the last reset, or 0 for
// a full clear; up to 768 of them are cleared through slot_list.
void dict_reset(uint16_t count) {
    EncoderState& e = g_encoder;
    e.next_code = BITS_FIRST_CODE;
    e.code_width = BITS_START_WIDTH;
    uint16_t* heads = g_arena.slot_heads;
    if (count == 0 || count > ADD_SLOT_LIST) {
        std::memset(heads, 0, ADD_SLOTS * sizeof(uint16_t));
    } else {
        const uint16_t* list = g_arena.slot_list;
        for (uint16_t i = 0; i < count; ++i) heads[list[i]] = 0;
    }
}

// First free slot other than 0 at or after (2 * s + b) mod 16,384, wrapping.
// Ends because at most 12,032 of the 16,384 slots are ever occupied. Away
// from the table's end eight heads are tested at a time.
inline uint16_t free_slot(uint16_t s) {
    const uint16_t* heads = g_arena.slot_heads;
    uint32_t f = (2u * s + SQ_PROBE_OFFSET) & SQ_SLOT_MASK;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    while (f != 0 && f <= ADD_SLOTS - 8) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(heads + f));
        uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(v, zero)));
        if (mask != 0)
            return static_cast<uint16_t>(f + (static_cast<uint32_t>(__builtin_ctz(mask)) >> 1));
        f += 8;
    }
    f &= SQ_SLOT_MASK;
#endif
    while (f == 0 || heads[f] != 0) f = (f + 1) & SQ_SLOT_MASK;
    return static_cast<uint16_t>(f);
}

// Replaces everything written since the last checkpoint by one stored block
// of the `in_count` input bytes it stood for (those from ckpt_in_pos - 1 up to
// in_pos - 2), then starts a fresh word with the 0 bit and empties the
// dictionary. The caller has checked that the bytes dropped number at least
// in_count + 4, so the block fits where they were, below out_size - 2.
void rollback(uint16_t in_count) {
    EncoderState& e = g_encoder;
    TransferState& t = g_transfer;
    t.out_pos = e.ckpt_out_pos;
    e.bit_acc = e.ckpt_bit_acc;
    e.bit_count = e.ckpt_bit_count;
    e.code_width = static_cast<uint16_t>(16 - e.bit_count);
    put_code(0xFFFF);
    bits_store_word(t.out_buf + t.out_pos, in_count);
    std::memcpy(t.out_buf + t.out_pos + BITS_LENGTH_BYTES, t.in_buf + e.ckpt_in_pos - 1, in_count);
    t.out_pos = static_cast<uint16_t>(t.out_pos + BITS_LENGTH_BYTES + in_count);
    e.bit_acc = 0;
    e.bit_count = 0;
    e.ckpt_bit_acc = 0;
    e.ckpt_bit_count = 0;
    e.edge_flag = false;
    e.ckpt_in_pos = t.in_pos;
    e.ckpt_out_pos = t.out_pos;
    e.code_width = 1;
    put_code(0);
    dict_reset(static_cast<uint16_t>(e.next_code - BITS_FIRST_CODE));
}

// The checkpoint after next_code has become a multiple of 512; in_pos is up
// to date in g_transfer and the pending string is the byte at in_pos - 1.
void checkpoint() {
    EncoderState& e = g_encoder;
    const TransferState& t = g_transfer;
    if (!e.edge_flag) {
        uint16_t in_count = static_cast<uint16_t>(t.in_pos - e.ckpt_in_pos);
        uint16_t out_count = static_cast<uint16_t>(t.out_pos - e.ckpt_out_pos);
        if (static_cast<uint16_t>(out_count - SQ_ROLLBACK_SLACK) > in_count) {
            rollback(in_count);
            return;
        }
    }
    e.edge_flag = false;
    e.ckpt_bit_acc = e.bit_acc;
    e.ckpt_bit_count = e.bit_count;
    e.ckpt_in_pos = t.in_pos;
    e.ckpt_out_pos = t.out_pos;
    e.code_width = 3;
    put_code(e.next_code >= BITS_WRITER_FULL ? 1 : 0);
    if (e.next_code >= BITS_WRITER_FULL) {
        dict_reset(0);
    } else {
        e.code_width = bits_width_for(e.next_code);
    }
}

// The main loop's copy of the bit accumulator, left-aligned in 32 bits (its
// high half is bit_acc), code_width, next_code and out_pos. It is taken from
// g_encoder and g_transfer after, and stored back before, every call of the
// source, the sink and checkpoint, and at the end of the loop.
struct LoopState {
    uint32_t acc;
    uint32_t count;
    uint32_t width;
    uint16_t next_code;
    uint16_t out_pos;
};

inline void loop_load(LoopState& l) {
    const EncoderState& e = g_encoder;
    l.acc = static_cast<uint32_t>(e.bit_acc) << 16;
    l.count = e.bit_count;
    l.width = e.code_width;
    l.next_code = e.next_code;
    l.out_pos = g_transfer.out_pos;
}

inline void loop_store(const LoopState& l) {
    EncoderState& e = g_encoder;
    e.bit_acc = static_cast<uint16_t>(l.acc >> 16);
    e.bit_count = static_cast<uint16_t>(l.count);
    e.code_width = static_cast<uint16_t>(l.width);
    e.next_code = l.next_code;
    g_transfer.out_pos = l.out_pos;
}

// Puts one word through the sink, high byte first, and sets edge_flag; out_pos
// is stored back before the calls and returned as they leave it.
[[gnu::noinline]] uint16_t sink_word(uint16_t out_pos, uint16_t word) {
    g_transfer.out_pos = out_pos;
    g_encoder.edge_flag = true;
    g_encoder.sink(static_cast<int16_t>(word >> 8));
    g_encoder.sink(static_cast<int16_t>(word & 0xFF));
    return g_transfer.out_pos;
}

// put_code on the loop's locals; v < 2^width. out and out_limit (out_size -
// 2) are those of g_transfer.
inline void loop_put_code(LoopState& l, uint8_t* out, uint16_t out_limit, uint32_t v) {
    l.acc |= v << (32 - l.width - l.count);
    l.count += l.width;
    if (l.count >= 16) {
        uint16_t word = static_cast<uint16_t>(l.acc >> 16);
        l.acc <<= 16;
        l.count -= 16;
        if (l.out_pos < out_limit) [[likely]] {
            bits_store_word(out + l.out_pos, word);
            l.out_pos = static_cast<uint16_t>(l.out_pos + 2);
        } else {
            l.out_pos = sink_word(l.out_pos, word);
        }
    }
}

// The main loop from the first byte of the file; returns when the source
// runs dry, after writing the pending code.
void squeeze_loop(uint16_t first) {
    EncoderState& e = g_encoder;
    TransferState& t = g_transfer;
    e.edge_flag = true;
    e.ckpt_bit_acc = e.bit_acc;
    e.ckpt_bit_count = e.bit_count;

    uint16_t* const heads = g_arena.slot_heads;
    uint16_t* const links = g_arena.slot_links;
    uint16_t* const prefix = g_arena.add_prefix;
    uint8_t* const suffix = g_arena.add_suffix;
    uint16_t* const slot_list = g_arena.slot_list;
    const uint8_t* const in = t.in_buf;
    uint8_t* const out = t.out_buf;
    const uint16_t out_limit = static_cast<uint16_t>(t.out_size - 2);
    uint16_t in_pos = t.in_pos;
    uint16_t in_fill = t.in_fill;

    LoopState l;
    loop_load(l);

    uint32_t p = first;
    uint16_t h = first;
    for (;;) {
        uint32_t x;
        if (in_pos != in_fill) [[likely]] {
            x = in[in_pos];
            in_pos = static_cast<uint16_t>(in_pos + 1);
        } else {
            t.in_pos = in_pos;
            loop_store(l);
            int16_t r = e.source();
            loop_load(l);
            in_pos = t.in_pos;
            in_fill = t.in_fill;
            if (r < 0) {
                loop_put_code(l, out, out_limit, p);
                loop_store(l);
                return;
            }
            x = static_cast<uint16_t>(r);
            e.edge_flag = true;
        }
        h = static_cast<uint16_t>(h * 257u + x + 1u);
        uint32_t s = static_cast<uint16_t>(h >> 2);
        uint32_t code = heads[s];
        if (code != 0) {
            // Every slot reached through links is occupied (its head is not 0).
            for (;;) {
                // One branch for both tests: a suffix mismatch is unpredictable.
                uint32_t next = links[s];
                uint32_t next_code = heads[next];
                if ((suffix[code] == x) & (prefix[code] == p)) break;
                if (next == 0) {
                    next = free_slot(static_cast<uint16_t>(s));
                    links[s] = static_cast<uint16_t>(next);
                    s = next;
                    goto add;
                }
                s = next;
                code = next_code;
            }
            p = code;
            continue;
        }
    add:
        loop_put_code(l, out, out_limit, p);
        {
            uint16_t n = l.next_code;
            if (n < SQ_SLOT_LIST_LIMIT) slot_list[n - BITS_FIRST_CODE] = static_cast<uint16_t>(s);
            prefix[n] = static_cast<uint16_t>(p);
            suffix[n] = static_cast<uint8_t>(x);
            links[s] = 0;
            heads[s] = n;
            n = static_cast<uint16_t>(n + 1);
            l.next_code = n;
            p = x;
            h = static_cast<uint16_t>(x);
            if ((n & (BITS_CKPT_SPAN - 1)) == 0) {
                t.in_pos = in_pos;
                loop_store(l);
                checkpoint();
                loop_load(l);
            }
        }
    }
}

}  // namespace

void squeeze_state_reset() {
    g_encoder = EncoderState{};
}

void squeeze_stream(ByteSource source, ByteSink sink) {
    EncoderState& e = g_encoder;
    g_transfer.sink_handle = g_worker.archive_handle;
    e.source = source;
    e.sink = sink;
    e.bit_acc = 0;
    e.bit_count = 0;
    dict_reset(0);
    int16_t first = source();
    if (first >= 0) squeeze_loop(static_cast<uint16_t>(first));
    put_final_bits();
}

}  // namespace mox

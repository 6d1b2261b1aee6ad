// The squeeze encoder: one file's bytes into a squeezed stream.
//
// Dictionary strings are found by an incremental 16-bit hash of the whole
// string (h = h * 257 + x + 1), through one of the two lookups of
// squeeze_dict.h: the 16,384-slot tables of the arena, or the accelerator
// block in front of them when the arena holds it. Both answer alike, so the
// stream does not depend on which one ran. Every 512 new codes a checkpoint
// raises the code width, empties a full dictionary (field 001 at 12,288
// codes), or, when the codes since the previous checkpoint took more than
// three bytes more than the input they stand for, replaces them by a stored
// block of that input. The output for a given input depends only on the
// buffer sizes, through where refills and sink edges fall.
//
// The encoder works on the TransferState buffers in place: it takes input
// bytes while in_pos != in_fill, stores whole words while out_pos <
// out_size - 2, and calls the source and sink only at those edges. A rollback
// moves out_pos back over bytes still staged in the output buffer.
#include "add/squeeze.h"

#include <cstring>

#include "add/squeeze_dict.h"
#include "core/arena.h"
#include "core/bitstream.h"
#include "core/block.h"

namespace mox {

namespace {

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

// Empties the dictionary's codes: the next code is 256, at 9 bits. The
// lookup's tables are cleared by the loop. Returns the number of codes the
// dictionary held.
uint16_t codes_reset() {
    EncoderState& e = g_encoder;
    const uint16_t count = static_cast<uint16_t>(e.next_code - BITS_FIRST_CODE);
    e.next_code = BITS_FIRST_CODE;
    e.code_width = BITS_START_WIDTH;
    return count;
}

// Replaces everything written since the last checkpoint by one stored block
// of the `in_count` input bytes it stood for (those from ckpt_in_pos - 1 up to
// in_pos - 2), then starts a fresh word with the 0 bit and empties the
// dictionary (codes_reset's count). The caller has checked that the bytes
// dropped number at least in_count + 4, so the block fits where they were,
// below out_size - 2.
uint16_t rollback(uint16_t in_count) {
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
    return codes_reset();
}

// The checkpoint after next_code has become a multiple of 512; in_pos is up
// to date in g_transfer and the pending string is the byte at in_pos - 1.
// Returns the number of codes the dictionary held when it was emptied (then
// the lookup's tables must be cleared), or 0 when it goes on.
uint16_t checkpoint() {
    EncoderState& e = g_encoder;
    const TransferState& t = g_transfer;
    if (!e.edge_flag) {
        uint16_t in_count = static_cast<uint16_t>(t.in_pos - e.ckpt_in_pos);
        uint16_t out_count = static_cast<uint16_t>(t.out_pos - e.ckpt_out_pos);
        if (static_cast<uint16_t>(out_count - SQ_ROLLBACK_SLACK) > in_count) {
            return rollback(in_count);
        }
    }
    e.edge_flag = false;
    e.ckpt_bit_acc = e.bit_acc;
    e.ckpt_bit_count = e.bit_count;
    e.ckpt_in_pos = t.in_pos;
    e.ckpt_out_pos = t.out_pos;
    e.code_width = 3;
    put_code(e.next_code >= BITS_WRITER_FULL ? 1 : 0);
    if (e.next_code >= BITS_WRITER_FULL) return codes_reset();
    e.code_width = bits_width_for(e.next_code);
    return 0;
}

// Appends the codes of a span (between two checkpoints, all of W bits) as
// put_code would, one after the other. The bits gather right-aligned in 64
// bits and go out two words at a time, stored at once while both words lie
// away from the end of the output buffer; otherwise each word goes by
// put_word's rule (the sink, edge_flag). The stream, the sink's calls and
// edge_flag are those of put_code.
template <uint32_t W>
void put_codes_of(const uint16_t* codes, uint32_t n) {
    EncoderState& e = g_encoder;
    TransferState& t = g_transfer;
    uint8_t* const out = t.out_buf;
    // Both words of a pair go straight into the buffer while the first
    // starts below out_size - 4 (put_word: out_pos < out_size - 2).
    const uint32_t out_size = t.out_size;
    uint32_t nbits = e.bit_count;
    uint64_t acc = static_cast<uint64_t>(e.bit_acc) >> (16u - nbits);  // right-aligned
    uint32_t out_pos = t.out_pos;
    for (uint32_t i = 0; i < n; ++i) {
        acc = (acc << W) | codes[i];
        nbits += W;
        if (nbits >= 32) {
            nbits -= 32;
            const uint32_t pair = static_cast<uint32_t>(acc >> nbits);
            if (out_pos + 4u < out_size) [[likely]] {
                const uint32_t high_first = __builtin_bswap32(pair);
                std::memcpy(out + out_pos, &high_first, sizeof high_first);
                out_pos += 4;
            } else {
                t.out_pos = static_cast<uint16_t>(out_pos);
                put_word(static_cast<uint16_t>(pair >> 16));
                put_word(static_cast<uint16_t>(pair));
                out_pos = t.out_pos;
            }
        }
    }
    t.out_pos = static_cast<uint16_t>(out_pos);
    if (nbits >= 16) {
        nbits -= 16;
        put_word(static_cast<uint16_t>(acc >> nbits));
    }
    e.bit_acc = static_cast<uint16_t>((acc << (16u - nbits)) & 0xFFFFu);
    e.bit_count = static_cast<uint16_t>(nbits);
}

// put_codes_of for code_width, which is 9 to 14 between checkpoints.
void put_codes(const uint16_t* codes, uint32_t n) {
    switch (g_encoder.code_width) {
        case 9:
            put_codes_of<9>(codes, n);
            break;
        case 10:
            put_codes_of<10>(codes, n);
            break;
        case 11:
            put_codes_of<11>(codes, n);
            break;
        case 12:
            put_codes_of<12>(codes, n);
            break;
        case 13:
            put_codes_of<13>(codes, n);
            break;
        default:
            put_codes_of<14>(codes, n);
            break;
    }
}

// The codes of the span in progress, by next_code mod 512: a loop writes
// each code there when it adds the code's successor, and puts the span out
// with put_codes at the span's checkpoint (or the end of the data), at the
// span's one width. The stream, the sink's calls and edge_flag come out as
// they would with each code put out at once; only the order of the sink's
// writes against the source's reads differs.
struct Span {
    uint16_t codes[BITS_CKPT_SPAN];
    uint32_t start;  // next_code when the span began
};

// Puts out the span's codes up to next_code.
inline void span_put(const Span& span, uint32_t next_code) {
    put_codes(span.codes + (span.start & (BITS_CKPT_SPAN - 1)), next_code - span.start);
}

// The checkpoint after next_code has become a multiple of 512: the span
// put out, in_pos and next_code stored, checkpoint run. The number of codes
// the dictionary held when it was emptied (its lookup's tables are then to
// be cleared), or 0; next_code and the new span's start are taken back.
inline uint16_t span_checkpoint(Span& span, uint32_t& next_code, uint16_t in_pos) {
    span_put(span, next_code);
    g_transfer.in_pos = in_pos;
    g_encoder.next_code = static_cast<uint16_t>(next_code);
    const uint16_t cleared = checkpoint();
    next_code = g_encoder.next_code;
    span.start = next_code;
    return cleared;
}

// The end of the data: the span put out, then the pending code.
inline void span_end(const Span& span, uint32_t next_code, uint32_t p) {
    span_put(span, next_code);
    g_encoder.next_code = static_cast<uint16_t>(next_code);
    put_code(static_cast<uint16_t>(p));
}

// Takes the next input byte through the source when the input buffer is
// spent, in_pos stored around the call: the byte with edge_flag set, or -1
// when the data has ended.
inline int32_t loop_refill(uint16_t& in_pos, uint16_t& in_fill) {
    TransferState& t = g_transfer;
    t.in_pos = in_pos;
    const int16_t r = g_encoder.source();
    in_pos = t.in_pos;
    in_fill = t.in_fill;
    if (r >= 0) g_encoder.edge_flag = true;
    return r;
}

// The main loop with the slot tables, from the first byte of the file;
// returns when the source runs dry, after writing the pending code.
void squeeze_loop(const SlotDict& dict, uint16_t first) {
    EncoderState& e = g_encoder;
    TransferState& t = g_transfer;
    e.edge_flag = true;
    e.ckpt_bit_acc = e.bit_acc;
    e.ckpt_bit_count = e.bit_count;

    SlotDict d = dict;  // a local copy, so that its fields stay in registers
    const uint8_t* const in = t.in_buf;
    uint16_t in_pos = t.in_pos;
    uint16_t in_fill = t.in_fill;
    uint32_t next_code = e.next_code;
    Span span;
    span.start = next_code;

    uint32_t p = first;
    uint32_t h = first;
    for (;;) {
        uint32_t x;
        if (in_pos != in_fill) [[likely]] {
            x = in[in_pos];
            in_pos = static_cast<uint16_t>(in_pos + 1);
        } else {
            const int32_t r = loop_refill(in_pos, in_fill);
            if (r < 0) {
                span_end(span, next_code, p);
                return;
            }
            x = static_cast<uint32_t>(r);
        }
        h = dict_hash(h, x);
        uint32_t code;
        if (dict_find(d, p, x, h, code)) {
            p = code;
            continue;
        }
        span.codes[next_code & (BITS_CKPT_SPAN - 1)] = static_cast<uint16_t>(p);
        dict_add(d, p, x, h, next_code);
        next_code += 1;
        p = x;
        h = x;
        if ((next_code & (BITS_CKPT_SPAN - 1)) == 0) {
            const uint16_t cleared = span_checkpoint(span, next_code, in_pos);
            if (cleared != 0) dict_reset(d, cleared);
        }
    }
}

// The same loop with the word table in front of the slot tables, written
// out for it: the common step (the next byte, whose pair is the word of its
// hash) keeps the input position, the pending code as its key P + 1 and the
// hash in registers; every other step goes through the WordDict operations.
void squeeze_words(const WordDict& dict, uint16_t first) {
    EncoderState& e = g_encoder;
    TransferState& t = g_transfer;
    e.edge_flag = true;
    e.ckpt_bit_acc = e.bit_acc;
    e.ckpt_bit_count = e.bit_count;

    WordDict d = dict;
    const uint32_t* const words = wd_words(d);
    const uint64_t* const present = wd_present(d);
    const uint8_t* const in = t.in_buf;
    const uint8_t* at = in + t.in_pos;
    const uint8_t* end = in + t.in_fill;
    uint32_t next_code = e.next_code;
    Span span;
    span.start = next_code;

    uint32_t key = first + 1u;
    uint32_t hash = first;
    for (;;) {
        uint32_t x = 0;
        uint32_t w = 0;
        bool has = false;
        // Along the dictionary while the words hold the pairs: a loop of its
        // own, so that the values of the rest of the step leave it.
        bool spent = true;
        while (at != end) {
            x = *at++;
            hash = dict_hash(hash, x);
            // The bitmap (in the first-level cache) settles most misses
            // before the word arrives.
            has = wd_has(present, hash);
            w = words[hash];
            if (!has || static_cast<uint16_t>(w) != static_cast<uint16_t>(key)) {
                spent = false;
                break;
            }
            key = w >> 16;
        }
        uint32_t code;
        if (!spent) {
            // A word of another pair: this one may be beside it.
            if (has && dict_find_beside(d, key - 1, x, hash, code)) {
                key = code + 1;
                continue;
            }
            if (!has) d.slot = WD_FIRST;
        } else {
            uint16_t in_pos = static_cast<uint16_t>(at - in);
            uint16_t in_fill = static_cast<uint16_t>(end - in);
            const int32_t r = loop_refill(in_pos, in_fill);
            at = in + in_pos;
            end = in + in_fill;
            if (r < 0) {
                span_end(span, next_code, key - 1);
                return;
            }
            x = static_cast<uint32_t>(r);
            hash = dict_hash(hash, x);
            if (dict_find(d, key - 1, x, hash, code)) {
                key = code + 1;
                continue;
            }
        }
        span.codes[next_code & (BITS_CKPT_SPAN - 1)] = static_cast<uint16_t>(key - 1);
        dict_add(d, key - 1, x, hash, next_code);
        next_code += 1;
        key = x + 1;
        hash = x;
        if ((next_code & (BITS_CKPT_SPAN - 1)) == 0) {
            const uint16_t cleared =
                span_checkpoint(span, next_code, static_cast<uint16_t>(at - in));
            if (cleared != 0) dict_reset(d, cleared);
        }
    }
}

}  // namespace

uint64_t squeeze_bound(uint64_t length, uint32_t buffer) {
    constexpr uint64_t SPAN_FEWEST = 256;  // input bytes of the shortest span
    constexpr uint64_t SPAN_MORE = 5;      // a span kept or stored, over its input
    constexpr uint64_t EDGE_MORE = 390;    // a span kept across a buffer edge
    constexpr uint64_t FINAL_BYTES = 2;    // the last, partial word
    const uint64_t spans = length / SPAN_FEWEST + 1;
    const uint64_t edges = 3 * (length / buffer + 1) + 2;  // input refills and output flushes
    return length + SPAN_MORE * spans + EDGE_MORE * edges + FINAL_BYTES;
}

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
    codes_reset();
    int16_t first = source();
    if (g_arena.squeeze_accel != nullptr) {
        WordDict d = word_dict();
        dict_clear(d);
        if (first >= 0) squeeze_words(d, static_cast<uint16_t>(first));
    } else {
        SlotDict d = slot_dict();
        dict_clear(d);
        if (first >= 0) squeeze_loop(d, static_cast<uint16_t>(first));
    }
    put_final_bits();
}

}  // namespace mox

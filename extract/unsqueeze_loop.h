// What the decoder's two loops share: the plain walk of the stream
// (walk_codes in unsqueeze.cpp) and the copy-table loop (copy_codes in
// unsqueeze_copies.cpp). decode_codes hands each code run to one of them.
//
// Both keep the loop values in a DecodeLoop of their own (locals, so that
// they stay in registers) and store them to the call's DecoderState and its
// TransferState only around a call of the source, the sink or read_bits, at
// checkpoints, and when they hand the run back.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/arena.h"
#include "core/bitstream.h"
#include "extract/unsqueeze.h"

namespace mox {

inline constexpr int32_t UNSQ_END = -1;  // read_bits: the stream has ended
inline constexpr uint32_t UNSQ_STACK = EXTRACT_CODES;
// Codes whose entries lie in the tables: 256 .. 22,527.
inline constexpr uint32_t UNSQ_DICT_SPAN = EXTRACT_CODES - BITS_FIRST_CODE;
inline constexpr uint16_t UNSQ_LAST_CODE = BITS_READER_FULL - 2;  // 22,526
// Fixed-size copies of short strings move this many bytes.
inline constexpr uint32_t UNSQ_SLACK = 16;
// Where the quick walk ends its strings on string_stack: room above for a
// fixed-size copy.
inline constexpr uint32_t UNSQ_FAST_TOP = UNSQ_STACK - UNSQ_SLACK;

// The next code_width bits of the stream (1-15), or UNSQ_END when the body
// does not hold them: no byte for a new word; one byte only, and more than 8
// bits still needed; or any read after a code was completed from a lone last
// byte.
int32_t read_bits(DecoderState& d);

// A checkpoint, everything kept in `d` and its transfer state: the flag, the
// stored blocks it announces, the 2-bit field, and, on a reset, the first code
// of the new run (written out). 0 to go on, UNSQ_END at the end of the body.
int32_t read_checkpoint(DecoderState& d);

// The string of `code` walked onto string_stack four steps at a time, ending
// at UNSQ_FAST_TOP: its length, or 0 when it is longer than the room below
// UNSQ_FAST_TOP. Entries 0-255 are the literals' sentinels (prefix and
// suffix the literal), so that the walk needs no test per step; every prefix
// code in the table lies inside it (unsqueeze clears the table first).
uint32_t quick_walk(const uint16_t* prefix, const uint8_t* suffix, uint8_t* stack, uint32_t code);

// The loop values of a decode loop, and what stays fixed during the call.
struct DecodeLoop {
    DecoderState* d;    // the call's state, its tables and its transfer state
    const uint8_t* in;  // the input buffer
    uint8_t* out;       // the output buffer
    uint32_t out_size;
    uint16_t* prefix;     // ext_prefix
    uint8_t* suffix;      // ext_suffix
    uint8_t* stack;       // string_stack
    uint32_t prev;        // the code decoded last
    uint32_t first_byte;  // first byte of prev's string
    uint32_t next_code;   // the entry the next code defines
    uint32_t width;       // code width
    uint32_t mask;        // (1 << width) - 1
    uint32_t window;      // bit_buffer
    uint32_t used;        // bits_used
    uint32_t in_pos;
    uint32_t in_fill;  // in_fill for the direct reads; 0 once the source reported the end
    uint32_t out_pos;
    bool at_end;  // the source reported the end: every further read ends the stream
};

inline void loop_store(const DecodeLoop& l) {
    DecoderState& d = *l.d;
    d.prev_code = static_cast<uint16_t>(l.prev);
    d.first_byte = static_cast<uint8_t>(l.first_byte);
    d.next_code = static_cast<uint16_t>(l.next_code);
    d.code_width = static_cast<uint16_t>(l.width);
    d.bit_buffer = static_cast<uint16_t>(l.window);
    d.bits_used = static_cast<uint16_t>(l.used);
    d.transfer->in_pos = static_cast<uint16_t>(l.in_pos);
    d.transfer->out_pos = static_cast<uint16_t>(l.out_pos);
}

inline void loop_load(DecodeLoop& l) {
    const DecoderState& d = *l.d;
    l.prev = d.prev_code;
    l.first_byte = d.first_byte;
    l.next_code = d.next_code;
    l.width = d.code_width;
    l.mask = (1u << l.width) - 1u;
    l.window = d.bit_buffer;
    l.used = d.bits_used;
    l.in_pos = d.transfer->in_pos;
    l.out_pos = d.transfer->out_pos;
    l.at_end = d.last_byte < 0;
    l.in_fill = l.at_end ? 0u : d.transfer->in_fill;
}

// Reads the next code: from the word in hand while it holds enough bits,
// else from its rest and the next two input bytes while the buffer holds
// them, else through read_bits. false at the end of the stream.
inline bool loop_take_code(DecodeLoop& l, uint32_t& code) {
    if (l.at_end) return false;
    const uint32_t left = 16u - l.used;
    if (left >= l.width) {
        l.used += l.width;
        code = (l.window >> (left - l.width)) & l.mask;
        return true;
    }
    if (l.in_pos + 2u <= l.in_fill) {
        const uint32_t word = bits_load_word(l.in + l.in_pos);
        l.in_pos += 2;
        l.used = l.used + l.width - 16u;
        code = (((l.window << 16) | word) >> (16u - l.used)) & l.mask;
        l.window = word;
        return true;
    }
    loop_store(l);
    const int32_t r = read_bits(*l.d);
    loop_load(l);
    if (r == UNSQ_END) return false;
    code = static_cast<uint32_t>(r);
    return true;
}

// A code's string expanded on string_stack.
struct LoopString {
    const uint8_t* str;
    uint32_t n;
    bool fixed;  // str has UNSQ_SLACK readable bytes, and out_pos + UNSQ_SLACK < out_size
};

// The entry next_code defined and the string of `code` onto string_stack,
// in the order a reader of the format takes them: for a code equal to
// next_code, the entry (prev, first_byte) first and then the code's string
// expanded through it (prev's string followed by first_byte, in a sound
// stream); for a code below it, the string first and then the entry (prev,
// the string's first byte). prev becomes the code; first_byte the first
// byte of its string (it stays for a code equal to next_code). false for a
// corrupt stream: a code above next_code, a prefix chain that leaves the
// table range, or a string longer than string_stack (a chain in a circle).
inline bool loop_string(DecodeLoop& l, uint32_t code, LoopString& s) {
    uint16_t* const prefix = l.prefix;
    uint8_t* const suffix = l.suffix;
    uint8_t* const stack = l.stack;
    if (code > l.next_code) return false;
    const bool defines_itself = code == l.next_code;
    if (defines_itself) {
        prefix[l.next_code] = static_cast<uint16_t>(l.prev);
        suffix[l.next_code] = static_cast<uint8_t>(l.first_byte);
    }
    s.str = nullptr;
    s.n = 0;
    s.fixed = false;
    // The common case: the quick walk, below UNSQ_FAST_TOP. Strings near the
    // end of the output buffer and strings longer than the room below
    // UNSQ_FAST_TOP take the exact walk, which keeps the string_stack limit.
    if (l.out_pos + UNSQ_SLACK < l.out_size) {
        const uint32_t len = quick_walk(prefix, suffix, stack, code);
        if (len != 0) {
            s.str = stack + UNSQ_FAST_TOP - len;
            s.n = len;
            s.fixed = len <= UNSQ_SLACK;
        }
    }
    if (s.str == nullptr) {
        uint32_t sp = UNSQ_STACK;
        uint32_t c = code;
        while (c - BITS_FIRST_CODE < UNSQ_DICT_SPAN && sp != 0) {
            stack[--sp] = suffix[c];
            c = prefix[c];
        }
        if (c >= BITS_FIRST_CODE || sp == 0) return false;
        stack[--sp] = static_cast<uint8_t>(c);
        s.str = stack + sp;
        s.n = UNSQ_STACK - sp;
    }
    if (!defines_itself) {
        prefix[l.next_code] = static_cast<uint16_t>(l.prev);
        suffix[l.next_code] = s.str[0];
        l.first_byte = s.str[0];
    }
    l.prev = code;
    return true;
}

// Writes a string: with one copy when it ends below the end of the output
// buffer (0), else byte by byte through the sink, which writes the buffer out
// (out_pos back to 0) once or more: the number of those writes.
inline uint32_t loop_write(DecodeLoop& l, const LoopString& s) {
    if (l.out_pos + s.n < l.out_size) {
        if (s.fixed) {
            std::memcpy(l.out + l.out_pos, s.str, UNSQ_SLACK);  // one fixed-size move
        } else {
            std::memcpy(l.out + l.out_pos, s.str, s.n);
        }
        l.out_pos += s.n;
        return 0;
    }
    TransferState& t = *l.d->transfer;
    const ByteSink sink = l.d->sink;
    t.out_pos = static_cast<uint16_t>(l.out_pos);
    uint32_t flushes = 0;
    for (uint32_t i = 0; i < s.n; ++i) {
        sink(s.str[i]);
        flushes += t.out_pos == 0 ? 1u : 0u;
    }
    l.out_pos = t.out_pos;
    return flushes;
}

// How a loop hands its run back to decode_codes.
enum LoopStop : int32_t {
    LOOP_END,      // the body has ended: unsqueeze returns 0
    LOOP_CORRUPT,  // the stream proved corrupt: unsqueeze returns -1
    LOOP_NEW_RUN,  // a reset began a new run (its first code written)
};

// The checkpoint, when the code just decoded completed a span of 512 (next_code
// + 1 a multiple of 512). false to go on with the run; true when the loop
// hands the run back with `stop`: the body ended, or a reset began a new run
// (its first code written by read_checkpoint).
inline bool loop_checkpoint(DecodeLoop& l, LoopStop& stop) {
    if (((l.next_code + 1u) & (BITS_CKPT_SPAN - 1u)) != 0) return false;
    loop_store(l);
    const int32_t r = read_checkpoint(*l.d);
    loop_load(l);
    if (r == UNSQ_END) {
        stop = LOOP_END;
        return true;
    }
    if (l.next_code == BITS_FIRST_CODE) {
        stop = LOOP_NEW_RUN;
        return true;
    }
    return false;
}

// The copy-table loop (unsqueeze_copies.cpp): decodes one run, from its
// first code on, with the copies of ext_copy; `l` in and out.
LoopStop copy_codes(DecodeLoop& l);
// Whether copy_codes can take the run that starts with `first`: the call has
// a copy table, the output buffer is large enough for copies to pay, and the
// run starts with a literal.
bool copies_can_take(const DecodeLoop& l, uint32_t first);

}  // namespace mox

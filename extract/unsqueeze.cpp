// The unsqueeze decoder: a squeezed stream back into the entry's data.
//
// Codes are taken straight from the input buffer while two bytes are left in
// it, a word at a time; near the end of the buffer, for checkpoint fields and
// for the first code of a run, the bit reader read_bits goes through the byte
// source. Both ways yield the same bits. Strings are expanded backwards on
// string_stack and written with one block copy when they fit below the end
// of the output buffer, else byte by byte through the sink. Stored blocks are
// moved in block copies between the two buffers, the source and sink being
// called only at buffer edges.
//
// End of the stream: where the design leaves the inner loops by a non-local
// exit, read_bits returns UNSQ_END instead, and every loop that reads bits
// tests for it and returns 0 up to unsqueeze. Nothing is unwound by longjmp
// or exceptions.
//
// Each call clears prefix_table first (the arena's tables hold anything), so
// that every prefix code in it stays inside the table, and makes entries
// 0-255 sentinels that end a walk on the literal; strings are then expanded
// four steps at a time with no test per byte, and short ones moved with one
// fixed-size copy.
//
// When the arena holds ext_copy, a code's string is copied from where it
// already stands in the output buffer instead: a new entry (prev, b) stands
// where prev's string was written, one byte longer, since the string after
// it begins with b; and every code written points its entry at where it was
// written last, literals included. A copy is usable only while its bytes
// stand in the buffer. When the decode loop's sink writes the buffer out, a
// new generation of it begins: the entries of the one just ended that lie in
// its upper half stay usable, by fast_codes only, until a write of the new
// generation would reach them, and all others go (after a string that made
// the sink write twice, all go). A reset makes every copy unusable, and a
// string that goes through the sink records none. Codes without a usable
// copy are walked as before, and their strings recorded where they are then
// written. A run whose first code is not a literal (only in a corrupt body)
// records nothing, since its walks may go through entries that the run has
// not defined yet and that change when it does.
//
// While a run records copies, the input buffer holds eight bytes past the
// next code and the strings fit below the end of the output buffer, codes
// are decoded by fast_codes: one 8-byte load per code at a bit position in
// place of the word reader, no call out, one instance per code width. It
// hands back, in the word reader's terms, at the first code it does not take.
//
// Malformed input never makes the decoder read or write outside its tables,
// the buffers or the output it is given, nor loop for ever:
// - a code above the next free code ends the entry with -1;
// - a prefix chain that leaves the table range, or a string longer than
//   string_stack (a chain in a circle), ends the entry with -1;
// - a stored block cut short by the end of the body keeps the bytes that are
//   there and ends the entry normally (0), as any other end of the body does.
#include "extract/unsqueeze.h"

#include <cstring>

#include "core/arena.h"
#include "core/bitstream.h"

namespace mox {

namespace {

constexpr int32_t UNSQ_END = -1;  // read_bits: the stream has ended
constexpr uint32_t UNSQ_STACK = EXTRACT_CODES;
// Codes whose entries lie in the tables: 256 .. 22,527.
constexpr uint32_t UNSQ_DICT_SPAN = EXTRACT_CODES - BITS_FIRST_CODE;
constexpr uint16_t UNSQ_LAST_CODE = BITS_READER_FULL - 2;  // 22,526
// Fixed-size copies of short strings move this many bytes.
constexpr uint32_t UNSQ_SLACK = 16;
// Where the common path ends its strings on string_stack: room above for the
// extra byte of a self-referring code and for a fixed-size copy.
constexpr uint32_t UNSQ_FAST_TOP = UNSQ_STACK - UNSQ_SLACK;
// Output buffers below this size flush too often for recorded copies to pay.
constexpr uint32_t UNSQ_COPY_MIN_OUT = 1024;
// A copy-table entry: the string's length (bits 0-14; 0: no usable copy),
// the parity of the buffer generation it was recorded in (bit 15; a
// generation ends when the decode loop's sink writes the buffer out), and
// its position in the output buffer (bits 16-31).
constexpr uint32_t UNSQ_LEN_MASK = 0x7FFF;
constexpr uint32_t UNSQ_GEN_BIT = 0x8000;
constexpr uint32_t UNSQ_POS_SHIFT = 16;

// Decoder module state, valid during one call.
struct DecoderState {
    uint16_t prev_code;   // the code decoded last
    uint8_t first_byte;   // first byte of the string of prev_code
    uint16_t next_code;   // entry the next code defines (the reader's next free code)
    uint16_t code_width;  // bits per read
    uint16_t bit_buffer;  // the word being consumed, first byte high
    uint16_t bits_used;   // bits of bit_buffer consumed, 0-16 (16: empty)
    int16_t last_byte;    // the source's result on read_bits' latest call
    bool lead_direct;     // the run's first code went straight into out_buf
    ByteSource source;
    ByteSink sink;
};

DecoderState g_decoder;

// The next code_width bits of the stream (1-15), or UNSQ_END when the body
// does not hold them: no byte for a new word; one byte only, and more than 8
// bits still needed; or any read after a code was completed from a lone last
// byte.
int32_t read_bits() {
    DecoderState& d = g_decoder;
    uint32_t width = d.code_width;
    uint32_t left = 16u - d.bits_used;
    if (left < width) {
        uint32_t top = d.bit_buffer & ((1u << left) - 1u);
        int16_t b = d.source();
        d.last_byte = b;
        if (b < 0) return UNSQ_END;
        uint32_t word = static_cast<uint32_t>(b) << 8;
        b = d.source();
        d.last_byte = b;
        if (b >= 0) {
            word |= static_cast<uint32_t>(b);
        } else if (d.bits_used + width > 24u) {
            return UNSQ_END;
        }
        uint32_t used = d.bits_used + width - 16u;
        d.bit_buffer = static_cast<uint16_t>(word);
        d.bits_used = static_cast<uint16_t>(used);
        return static_cast<int32_t>((top << used) | (word >> (16u - used)));
    }
    if (d.last_byte < 0) return UNSQ_END;
    d.bits_used = static_cast<uint16_t>(d.bits_used + width);
    return static_cast<int32_t>((d.bit_buffer >> (16u - d.bits_used)) & ((1u << width) - 1u));
}

// Takes one byte of a stored block's length or data: from the input buffer
// while it holds one, else from the source (-1 at the end of the body).
inline int16_t take_byte() {
    TransferState& t = g_transfer;
    if (t.in_pos < t.in_fill) return t.in_buf[t.in_pos++];
    return g_decoder.source();
}

// Writes one byte: straight into the output buffer while that leaves out_pos
// below out_size (true), else through the sink (false).
inline bool put_byte(uint8_t b) {
    TransferState& t = g_transfer;
    if (static_cast<uint32_t>(t.out_pos) + 1u < t.out_size) {
        t.out_buf[t.out_pos++] = b;
        return true;
    }
    g_decoder.sink(b);
    return false;
}

// Literal strings, with room behind each for a fixed-size copy.
constexpr struct Literals {
    uint8_t bytes[BITS_FIRST_CODE + UNSQ_SLACK];
    constexpr Literals() : bytes() {
        for (uint32_t c = 0; c < BITS_FIRST_CODE; ++c) bytes[c] = static_cast<uint8_t>(c);
    }
} g_literal_table;
const uint8_t* const g_literals = g_literal_table.bytes;

// Copies n bytes from src forward to dst: src is a literal of g_literals, or
// lies before dst in the same buffer, where a byte that the copy itself has
// written may be read again (the string of a code equal to the next free
// code ends with its own first byte). Writes up to UNSQ_SLACK - 1 bytes of
// scratch past dst + n.
inline void copy_forward(uint8_t* dst, const uint8_t* src, uint32_t n) {
    uintptr_t gap = reinterpret_cast<uintptr_t>(dst) - reinterpret_cast<uintptr_t>(src);
    if (gap >= UNSQ_SLACK) {
        std::memcpy(dst, src, UNSQ_SLACK);
        for (uint32_t i = UNSQ_SLACK; i < n; i += UNSQ_SLACK) {
            std::memcpy(dst + i, src + i, UNSQ_SLACK);
        }
    } else {
        for (uint32_t i = 0; i < n; ++i) dst[i] = src[i];
    }
}

// Copies n bytes from src to dst in fixed-size pieces: src is a literal of
// g_literals, or a string that ends at or before dst in the same buffer, so
// that no piece reads a byte this copy has written within the n; the bytes
// read past src + n land in the scratch past dst + n (up to UNSQ_SLACK - 1).
// Each piece is read whole before it is written, since the ranges of a
// piece may overlap when src + n lies less than UNSQ_SLACK before dst.
inline void copy_string(uint8_t* dst, const uint8_t* src, uint32_t n) {
    uint8_t piece[UNSQ_SLACK];
    std::memcpy(piece, src, UNSQ_SLACK);
    std::memcpy(dst, piece, UNSQ_SLACK);
    for (uint32_t i = UNSQ_SLACK; i < n; i += UNSQ_SLACK) {
        std::memcpy(piece, src + i, UNSQ_SLACK);
        std::memcpy(dst + i, piece, UNSQ_SLACK);
    }
}

// Moves `length` bytes of a stored block from the body to the output, in
// block copies wherever both buffers hold a stretch of them. false when the
// body ends first (the bytes before stay written).
bool copy_stored(uint32_t length) {
    TransferState& t = g_transfer;
    while (length != 0) {
        uint32_t n = length;
        uint32_t in_left = t.in_pos < t.in_fill ? static_cast<uint32_t>(t.in_fill - t.in_pos) : 0u;
        uint32_t out_left = static_cast<uint32_t>(t.out_size) - 1u - t.out_pos;
        if (in_left < n) n = in_left;
        if (out_left < n) n = out_left;
        if (n != 0) {
            std::memcpy(t.out_buf + t.out_pos, t.in_buf + t.in_pos, n);
            t.in_pos = static_cast<uint16_t>(t.in_pos + n);
            t.out_pos = static_cast<uint16_t>(t.out_pos + n);
            length -= n;
            continue;
        }
        int16_t b = take_byte();
        if (b < 0) return false;
        put_byte(static_cast<uint8_t>(b));
        length -= 1;
    }
    return true;
}

// Width for the codes after a checkpoint that keeps the dictionary.
inline uint16_t width_after(uint16_t next_code) {
    return bits_width_for(static_cast<uint32_t>(next_code) + 1u);
}

// A checkpoint, everything kept in g_decoder and g_transfer: the flag, the
// stored blocks it announces, the 2-bit field, and, on a reset, the first code
// of the new run (written out). 0 to go on, UNSQ_END at the end of the body.
int32_t checkpoint() {
    DecoderState& d = g_decoder;
    d.code_width = 1;
    int32_t flag = read_bits();
    if (flag == UNSQ_END) return UNSQ_END;
    if (flag == 1) {
        int32_t more = 1;
        while (more == 1) {
            d.code_width = static_cast<uint16_t>(16 - d.bits_used);
            if (d.code_width != 0 && read_bits() == UNSQ_END) return UNSQ_END;
            int16_t high = take_byte();
            if (high < 0) return UNSQ_END;
            int16_t low = take_byte();
            if (low < 0) return UNSQ_END;
            if (!copy_stored((static_cast<uint32_t>(high) << 8) | static_cast<uint32_t>(low))) {
                return UNSQ_END;
            }
            d.code_width = 1;
            more = read_bits();
            if (more == UNSQ_END) return UNSQ_END;
        }
    } else {
        d.code_width = 2;
        int32_t field = read_bits();
        if (field == UNSQ_END) return UNSQ_END;
        if (field == 0 && d.next_code <= UNSQ_LAST_CODE) {
            d.code_width = width_after(d.next_code);
            return 0;
        }
    }
    d.next_code = BITS_FIRST_CODE;
    d.code_width = BITS_START_WIDTH;
    int32_t code = read_bits();
    if (code == UNSQ_END) return UNSQ_END;
    d.prev_code = static_cast<uint16_t>(code);
    d.first_byte = static_cast<uint8_t>(code);
    d.lead_direct = put_byte(static_cast<uint8_t>(code));
    return 0;
}

// The string of `code` (below next_code) walked onto string_stack four
// steps at a time, ending at UNSQ_FAST_TOP: its length, or 0 when it is
// longer than the room below UNSQ_FAST_TOP. Entries 0-255 are the literals'
// sentinels, so that the walk needs no test per step.
[[gnu::noinline]] uint32_t quick_walk(uint32_t code) {
    const uint16_t* const prefix = g_arena.ext_prefix;
    const uint8_t* const suffix = g_arena.ext_suffix;
    uint8_t* const stack = g_arena.string_stack;
    uint32_t c = code;
    uint32_t sp = UNSQ_FAST_TOP;
    while (sp >= 4) {
        uint8_t* q = stack + sp;
        uint32_t c1 = prefix[c];
        q[-1] = suffix[c];
        uint32_t c2 = prefix[c1];
        q[-2] = suffix[c1];
        uint32_t c3 = prefix[c2];
        q[-3] = suffix[c2];
        q[-4] = suffix[c3];
        if (c3 < BITS_FIRST_CODE) {
            sp -= 1u + (c >= BITS_FIRST_CODE) + (c1 >= BITS_FIRST_CODE) + (c2 >= BITS_FIRST_CODE);
            return UNSQ_FAST_TOP - sp;
        }
        c = prefix[c3];
        sp -= 4;
    }
    return 0;
}

// The state of the fast loop of decode_codes: the input bits from `bits`
// (bp bits consumed), and the loop values it keeps; prev_entry is prev's
// string as a copy-table entry of the current generation.
struct FastRun {
    const uint8_t* bits;
    uint32_t bp;
    uint32_t next_code;
    uint32_t last;  // next_code at which to stop
    uint32_t prev;
    uint32_t prev_entry;
    uint32_t out_pos;
    uint32_t room;  // out_pos + n stays below this
};

// Decodes codes until next_code reaches `last`, or up to the first code
// that it leaves to the general path (a code above next_code, a string
// without a usable copy that is too long for the quick walk, or one whose
// copy and scratch bytes would reach `room`), which stays unread. The run
// records copies and prev's string stands in the output buffer; the caller
// has checked that every 8-byte load up to `last` lies in the input, and
// that every entry of the table up to next_code is usable as far as the
// writes stay below `room` (entries of the generation before included).
// `gen` is the current generation's parity bit. A function of its own, one
// for each code width and parity, so that its values stay in registers.
template <uint32_t width, uint32_t gen>
[[gnu::noinline]] void fast_codes(FastRun& r) {
    uint16_t* const prefix = g_arena.ext_prefix;
    uint8_t* const suffix = g_arena.ext_suffix;
    uint32_t* const copy_table = g_arena.ext_copy;
    uint8_t* const out = g_transfer.out_buf;
    const uint32_t room = r.room;
    const uint8_t* const ib = r.bits;
    constexpr uint32_t drop = 64u - width;
    const uint32_t last = r.last;
    uint32_t bp = r.bp;
    uint32_t next_code = r.next_code;
    uint32_t prev = r.prev;
    uint32_t prev_entry = r.prev_entry;
    uint32_t out_pos = r.out_pos;
    while (next_code != last) {
        uint64_t w;
        std::memcpy(&w, ib + (bp >> 3), sizeof w);
        w = __builtin_bswap64(w);
        uint32_t code = static_cast<uint32_t>((w << (bp & 7u)) >> drop);
        // Literals have entries too (where the byte was last written), so
        // that they need no test of their own.
        uint32_t n;
        if (code >= next_code) [[unlikely]] {
            // The string of the code being defined: prev's and its first
            // byte, copied from prev's string as it is written.
            if (code != next_code) break;  // corrupt: the general path reports it
            n = (prev_entry & UNSQ_LEN_MASK) + 1u;
            if (out_pos + n >= room) break;
            const uint8_t* src = out + (prev_entry >> UNSQ_POS_SHIFT);
            suffix[next_code] = src[0];
            copy_forward(out + out_pos, src, n);
        } else {
            const uint32_t entry = copy_table[code];
            n = entry & UNSQ_LEN_MASK;
            if (n == 0) [[unlikely]] {
                // No usable copy: the string is walked onto string_stack.
                n = quick_walk(code);
                if (n == 0 || out_pos + n >= room) break;
                const uint8_t* str = g_arena.string_stack + UNSQ_FAST_TOP - n;
                std::memcpy(out + out_pos, str, n <= UNSQ_SLACK ? UNSQ_SLACK : n);
                suffix[next_code] = str[0];
            } else {
                if (out_pos + n >= room) break;
                const uint8_t* src = out + (entry >> UNSQ_POS_SHIFT);
                suffix[next_code] = src[0];
                copy_string(out + out_pos, src, n);
            }
        }
        prefix[next_code] = static_cast<uint16_t>(prev);
        copy_table[next_code] = prev_entry + 1u;  // one byte longer
        prev_entry = (out_pos << UNSQ_POS_SHIFT) | n | gen;
        copy_table[code] = prev_entry;
        prev = code;
        out_pos += n;
        bp += width;
        next_code += 1;
    }
    r.bp = bp;
    r.next_code = next_code;
    r.prev = prev;
    r.prev_entry = prev_entry;
    r.out_pos = out_pos;
}

using FastCodes = void (*)(FastRun&);
// fast_codes by code width (9-15; the main loop never runs narrower).
template <uint32_t gen>
constexpr FastCodes g_fast_codes_of[BITS_MAX_WIDTH + 1] = {nullptr,
                                                           nullptr,
                                                           nullptr,
                                                           nullptr,
                                                           nullptr,
                                                           nullptr,
                                                           nullptr,
                                                           nullptr,
                                                           nullptr,
                                                           fast_codes<9, gen>,
                                                           fast_codes<10, gen>,
                                                           fast_codes<11, gen>,
                                                           fast_codes<12, gen>,
                                                           fast_codes<13, gen>,
                                                           fast_codes<14, gen>,
                                                           fast_codes<15, gen>};
// By generation parity, then code width.
constexpr const FastCodes* g_fast_codes[2] = {g_fast_codes_of<0>, g_fast_codes_of<UNSQ_GEN_BIT>};

// After one flush ended generation `gen`: keeps the entries 0 .. next_code
// of `gen` that stand at keep_from or above and whose fixed-size reads stay
// inside the buffer of out_size bytes; clears all others.
void keep_upper(uint32_t* copy_table, uint32_t next_code, uint32_t gen, uint32_t keep_from,
                uint32_t out_size) {
    for (uint32_t c = 0; c <= next_code; ++c) {
        const uint32_t e = copy_table[c];
        const uint32_t at = e >> UNSQ_POS_SHIFT;
        const bool keep = ((e ^ gen) & UNSQ_GEN_BIT) == 0 && at >= keep_from &&
                          at + (e & UNSQ_LEN_MASK) + UNSQ_SLACK <= out_size;
        copy_table[c] = keep ? e : 0u;
    }
}

// Clears the entries 0 .. next_code that are not of generation `gen`.
void drop_older(uint32_t* copy_table, uint32_t next_code, uint32_t gen) {
    for (uint32_t c = 0; c <= next_code; ++c) {
        // Kept when bit 15 is gen's, else 0.
        copy_table[c] &= 0u - (((copy_table[c] ^ gen) >> 15 & 1u) ^ 1u);
    }
}

// The decode loop from the first code of the stream (already written): 0 at
// the end of the body, -1 for a corrupt stream. Loop state lives in locals
// and goes back to g_decoder and g_transfer around every call out.
int16_t decode_codes(uint16_t first) {
    DecoderState& d = g_decoder;
    TransferState& t = g_transfer;
    uint16_t* const prefix = g_arena.ext_prefix;
    uint8_t* const suffix = g_arena.ext_suffix;
    uint8_t* const stack = g_arena.string_stack;
    uint32_t* const copy_table = g_arena.ext_copy;
    const uint8_t* const in = t.in_buf;
    uint8_t* const out = t.out_buf;
    const uint32_t out_size = t.out_size;
    const bool copies = copy_table != nullptr && out_size >= UNSQ_COPY_MIN_OUT;

    d.prev_code = first;
    d.first_byte = static_cast<uint8_t>(first);
    uint32_t prev = d.prev_code;
    uint32_t first_byte = d.first_byte;
    uint32_t next_code = d.next_code;
    uint32_t width = d.code_width;
    uint32_t mask = (1u << width) - 1u;
    uint32_t window = d.bit_buffer;
    uint32_t used = d.bits_used;
    uint32_t in_pos = t.in_pos;
    // in_fill for the direct path; 0 once the source has reported the end.
    uint32_t in_fill = d.last_byte < 0 ? 0u : t.in_fill;
    uint32_t out_pos = t.out_pos;
    bool at_end = d.last_byte < 0;
    int16_t result = 0;

    // Recorded copies: `record` while this run records them; `prev_here`
    // while prev's string stands intact at out[prev_at], prev_len bytes,
    // ending at out_pos.
    bool record = copies && first < BITS_FIRST_CODE;
    bool prev_here = record && d.lead_direct;
    uint32_t prev_at = out_pos - 1u;
    uint32_t prev_len = 1;
    // Generations of the output buffer: `gen` is the current one's parity
    // bit; while `step_pending`, entries of the one before at keep_from and
    // above are still usable, by fast_codes only.
    uint32_t gen = 0;
    bool step_pending = false;
    uint32_t keep_from = out_size;

    // The loop state to g_decoder and g_transfer before a call out, and back.
    auto store = [&] {
        d.prev_code = static_cast<uint16_t>(prev);
        d.first_byte = static_cast<uint8_t>(first_byte);
        d.next_code = static_cast<uint16_t>(next_code);
        d.code_width = static_cast<uint16_t>(width);
        d.bit_buffer = static_cast<uint16_t>(window);
        d.bits_used = static_cast<uint16_t>(used);
        t.in_pos = static_cast<uint16_t>(in_pos);
        t.out_pos = static_cast<uint16_t>(out_pos);
    };
    auto load = [&] {
        prev = d.prev_code;
        first_byte = d.first_byte;
        next_code = d.next_code;
        width = d.code_width;
        mask = (1u << width) - 1u;
        window = d.bit_buffer;
        used = d.bits_used;
        in_pos = t.in_pos;
        in_fill = t.in_fill;
        out_pos = t.out_pos;
        if (d.last_byte < 0) {
            at_end = true;
            in_fill = 0;
        }
    };
    // The entries kept from the generation before go once writes reach them.
    auto drop_kept = [&] {
        drop_older(copy_table, next_code, gen);
        step_pending = false;
    };

    for (;;) {
        // The fast loop: while the run records copies, prev's string stands
        // in the output buffer, and the input buffer holds eight bytes past
        // the next code, codes are taken with one 8-byte load each and their
        // strings copied or walked with no call out. It stops before a code
        // it does not take (that code is then read again below) and when the
        // next checkpoint is due.
        if (record && prev_here && !at_end) {
            // base: the input position of the word the next bit lies in, or
            // of the next word when the current one is used up; the current
            // word's bytes must stand at in[in_pos - 2] for the loads to see
            // the same bits (after a refill they may have come from before).
            uint32_t base = in_pos;
            uint32_t bp = 0;  // bits consumed from base
            bool aligned = used == 16;
            if (!aligned && in_pos >= 2 && bits_load_word(in + in_pos - 2) == window) {
                base = in_pos - 2;
                bp = used;
                aligned = true;
            }
            if (aligned && in_fill >= base + 8u && width <= BITS_MAX_WIDTH &&
                g_fast_codes[0][width] != nullptr) {
                const uint8_t* const ib = in + base;
                const uint32_t start_bp = bp;
                // Codes this stretch may take: up to the next checkpoint,
                // and no more than those whose 8-byte load stays within the
                // input, each code being at least `width` bits after bp.
                const uint32_t stop = (next_code + 1u) | (BITS_CKPT_SPAN - 1u);
                const uint32_t load_bits = (in_fill - base - 8u) * 8u + 7u;  // last bp to load at
                uint32_t todo = stop - next_code;
                if (load_bits < bp) {
                    todo = 0;
                } else if ((load_bits - bp) / width + 1u < todo) {
                    todo = (load_bits - bp) / width + 1u;
                }
                const uint32_t last = next_code + todo;
                FastRun run{ib,        bp,
                            next_code, last,
                            prev,      (prev_at << UNSQ_POS_SHIFT) | prev_len | gen,
                            out_pos,   (step_pending ? keep_from : out_size) - UNSQ_SLACK};
                g_fast_codes[gen != 0 ? 1 : 0][width](run);
                bp = run.bp;
                next_code = run.next_code;
                prev = run.prev;
                out_pos = run.out_pos;
                prev_at = run.prev_entry >> UNSQ_POS_SHIFT;
                prev_len = run.prev_entry & UNSQ_LEN_MASK;
                const bool due = next_code == stop;
                if (bp != start_bp) {
                    first_byte = out[prev_at];
                    if ((bp & 15u) == 0) {
                        in_pos = base + (bp >> 3);
                        used = 16;
                    } else {
                        in_pos = base + ((bp >> 4) << 1) + 2u;
                        used = bp & 15u;
                    }
                    window = bits_load_word(in + in_pos - 2);
                }
                if (due) goto checkpoint_due;
                if (step_pending) {
                    // Writes go above keep_from from here on.
                    drop_kept();
                    continue;
                }
            }
        }

        {
            uint32_t code;
            uint32_t left = 16u - used;
            if (at_end) break;
            if (left >= width) {
                used += width;
                code = (window >> (left - width)) & mask;
            } else if (in_pos + 2u <= in_fill) {
                uint32_t word = (static_cast<uint32_t>(in[in_pos]) << 8) | in[in_pos + 1];
                in_pos += 2;
                used = used + width - 16u;
                code = (((window << 16) | word) >> (16u - used)) & mask;
                window = word;
            } else {
                store();
                int32_t r = read_bits();
                load();
                if (r == UNSQ_END) break;
                code = static_cast<uint32_t>(r);
            }

            // Recorded copies first: a literal, or a code whose string stands
            // in the output buffer with room behind it for the scratch bytes.
            if (record) {
                const uint8_t* src = nullptr;
                uint32_t n = 0;
                if (code < BITS_FIRST_CODE) {
                    src = g_literals + code;
                    n = 1;
                } else if (code < next_code) {
                    // Only entries of this generation are used here.
                    const uint32_t entry = copy_table[code];
                    src = out + (entry >> UNSQ_POS_SHIFT);
                    n = ((entry ^ gen) & UNSQ_GEN_BIT) != 0 ? 0u : entry & UNSQ_LEN_MASK;
                } else if (code == next_code && prev_here) {
                    src = out + prev_at;
                    n = prev_len + 1u;
                }
                if (n != 0 && out_pos + n + UNSQ_SLACK < out_size) {
                    uint32_t head = src[0];
                    if (step_pending && out_pos + n + UNSQ_SLACK > keep_from) drop_kept();
                    copy_forward(out + out_pos, src, n);
                    prefix[next_code] = static_cast<uint16_t>(prev);
                    suffix[next_code] = static_cast<uint8_t>(head);
                    copy_table[next_code] =
                        prev_here ? (prev_at << UNSQ_POS_SHIFT) | (prev_len + 1u) | gen : 0u;
                    prev = code;
                    first_byte = head;
                    prev_at = out_pos;
                    prev_len = n;
                    prev_here = true;
                    out_pos += n;
                    goto defined;
                }
            }

            {
                // The string is expanded on string_stack: str, n bytes.
                const uint8_t* str = nullptr;
                uint32_t n = 0;
                bool fixed_copy = false;  // str has UNSQ_SLACK bytes behind it

                // The common case: the string is walked four steps at a time,
                // the literal sentinels of entries 0-255 ending a walk in place,
                // below UNSQ_FAST_TOP. Codes above the next free code, strings
                // near the end of the output buffer and strings longer than the
                // room below UNSQ_FAST_TOP take the general walk below, which
                // keeps the exact string_stack limit.
                if (code <= next_code && out_pos + UNSQ_SLACK < out_size) {
                    uint32_t c = code;
                    uint32_t extra = 0;
                    if (code == next_code) {
                        stack[UNSQ_FAST_TOP] = static_cast<uint8_t>(first_byte);
                        c = prev;
                        extra = 1;
                    }
                    uint32_t len = quick_walk(c);
                    if (len != 0) {
                        str = stack + UNSQ_FAST_TOP - len;
                        n = len + extra;
                        fixed_copy = n <= UNSQ_SLACK;
                    }
                }
                if (str == nullptr) {
                    uint32_t sp = UNSQ_STACK;
                    uint32_t c;
                    if (code < next_code) {
                        c = code;
                    } else if (code == next_code) {
                        stack[--sp] = static_cast<uint8_t>(first_byte);
                        c = prev;
                    } else {
                        result = -1;
                        break;
                    }
                    while (c - BITS_FIRST_CODE < UNSQ_DICT_SPAN && sp != 0) {
                        stack[--sp] = suffix[c];
                        c = prefix[c];
                    }
                    if (c >= BITS_FIRST_CODE || sp == 0) {
                        result = -1;
                        break;
                    }
                    stack[--sp] = static_cast<uint8_t>(c);
                    str = stack + sp;
                    n = UNSQ_STACK - sp;
                }

                prefix[next_code] = static_cast<uint16_t>(prev);
                if (code == next_code) {
                    suffix[next_code] = static_cast<uint8_t>(first_byte);
                } else {
                    suffix[next_code] = str[0];
                    first_byte = str[0];
                }
                if (record) {
                    copy_table[next_code] =
                        prev_here ? (prev_at << UNSQ_POS_SHIFT) | (prev_len + 1u) | gen : 0u;
                }
                prev = code;
                // A second guard (fast_codes already stops below them): this
                // write reaches the entries kept from the generation before.
                if (step_pending && out_pos + n + UNSQ_SLACK > keep_from) drop_kept();
                if (out_pos + n < out_size) {
                    if (fixed_copy) {
                        std::memcpy(out + out_pos, str, UNSQ_SLACK);
                    } else {
                        std::memcpy(out + out_pos, str, n);
                    }
                    if (record) {
                        copy_table[code] = (out_pos << UNSQ_POS_SHIFT) | n | gen;
                        prev_at = out_pos;
                        prev_len = n;
                        prev_here = true;
                    }
                    out_pos += n;
                } else {
                    // The string reaches the end of the buffer, which the sink
                    // writes out (out_pos back to 0) once or more.
                    t.out_pos = static_cast<uint16_t>(out_pos);
                    uint32_t flushes = 0;
                    for (uint32_t i = 0; i < n; ++i) {
                        d.sink(str[i]);
                        flushes += t.out_pos == 0 ? 1u : 0u;
                    }
                    out_pos = t.out_pos;
                    if (record) {
                        // A new generation. After one flush the entries of
                        // the generation just ended that lie in the upper half
                        // of the buffer, above what has been written since,
                        // stay usable by fast_codes while its writes stay
                        // below them; the others go.
                        keep_from = out_size / 2u;
                        if (out_pos + UNSQ_SLACK > keep_from) keep_from = out_pos + UNSQ_SLACK;
                        step_pending = flushes == 1;
                        if (step_pending) {
                            keep_upper(copy_table, next_code, gen, keep_from, out_size);
                        } else {
                            std::memset(copy_table, 0, (next_code + 1u) * sizeof(uint32_t));
                        }
                        gen ^= UNSQ_GEN_BIT;
                        prev_here = false;
                    }
                }
            }
        }
    defined:
        next_code += 1;
    checkpoint_due:
        if (((next_code + 1u) & (BITS_CKPT_SPAN - 1u)) == 0) {
            store();
            int32_t r = checkpoint();
            load();
            if (r == UNSQ_END) break;
            if (next_code == BITS_FIRST_CODE) {
                // A reset: a new run, its first code written by checkpoint,
                // which may have written the buffer out: the literals'
                // entries go (the others are defined again before use).
                record = copies && prev < BITS_FIRST_CODE;
                if (record) std::memset(copy_table, 0, BITS_FIRST_CODE * sizeof(uint32_t));
                prev_here = record && d.lead_direct;
                prev_at = out_pos - 1u;
                prev_len = 1;
            }
        }
    }

    store();
    return result;
}

}  // namespace

void unsqueeze_state_reset() {
    g_decoder = DecoderState{};
}

int16_t unsqueeze(ByteSource source, ByteSink sink) {
    DecoderState& d = g_decoder;
    d.source = source;
    d.sink = sink;
    d.bit_buffer = 0;
    d.bits_used = 16;
    d.last_byte = 0;
    d.next_code = BITS_FIRST_CODE;
    d.code_width = BITS_START_WIDTH;
    // Entries the body reads before it defines them read as code 0 (the
    // arena's tables hold anything at first); entries 0-255, which no code
    // defines, are the literals' sentinels: prefix and suffix the literal.
    uint16_t* prefix = g_arena.ext_prefix;
    uint8_t* suffix = g_arena.ext_suffix;
    std::memset(prefix, 0, EXTRACT_CODES * sizeof(uint16_t));
    for (uint16_t c = 0; c < BITS_FIRST_CODE; ++c) {
        prefix[c] = c;
        suffix[c] = static_cast<uint8_t>(c);
    }
    // Literals' entries: none usable yet.
    if (g_arena.ext_copy != nullptr) {
        std::memset(g_arena.ext_copy, 0, BITS_FIRST_CODE * sizeof(uint32_t));
    }
    int32_t first = read_bits();
    if (first == UNSQ_END) return 0;
    d.lead_direct = put_byte(static_cast<uint8_t>(first));
    if (decode_codes(static_cast<uint16_t>(first)) < 0) {
        g_transfer.in_fill = 0;
        g_transfer.in_pos = 0;
        return -1;
    }
    return 0;
}

}  // namespace mox

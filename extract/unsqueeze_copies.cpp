// The decoder's copy-table loop: a code run decoded by copying each code's
// string from where it already stands in the output buffer, instead of
// walking its prefix chain, whenever those bytes are still there. It decodes
// the same stream to the same output as the plain walk of unsqueeze.cpp,
// whose reader, checkpoints and string walk it uses; decode_codes gives it
// the runs that start with a literal when the call has a copy table.
//
// The copy table ext_copy holds, for each code, where its string was last
// written in the output buffer and its length. A new entry (prev, b) stands
// where prev's string was written, one byte longer, since the string after
// it begins with b; and every code written points its entry at where it was
// written last, literals included. A copy is usable only while its bytes
// stand in the buffer. When the loop's sink writes the buffer out, a new
// generation of it begins: the entries of the one just ended that lie in its
// upper half stay usable, by fast_codes only, until a write of the new
// generation would reach them, and all others go (after a string that made
// the sink write twice, all go). Each run starts with no usable copy but
// the first code's, and a string that goes through the sink records none.
// Codes without a usable copy are walked as in the plain walk, and their
// strings recorded where they are then written.
//
// While prev's string stands in the buffer, the input buffer holds eight
// bytes past the next code and the strings fit below the end of the output
// buffer, codes are decoded by fast_codes: one 8-byte load at a bit position
// for up to four codes in place of the word reader, a call out only to walk
// a string without a usable copy, one instance per code width. It hands
// back, in the word reader's terms, at the first code it does not take.
#include <cstring>

#include "core/arena.h"
#include "core/bitstream.h"
#include "extract/unsqueeze_loop.h"

namespace mox {

namespace {

// Output buffers below this size flush too often for recorded copies to pay.
constexpr uint32_t COPY_MIN_OUT = 1024;
// A copy-table entry: the string's length (bits 0-14; 0: no usable copy),
// the parity of the buffer generation it was recorded in (bit 15; a
// generation ends when the loop's sink writes the buffer out), and its
// position in the output buffer (bits 16-31).
constexpr uint32_t COPY_LEN_MASK = 0x7FFF;
constexpr uint32_t COPY_GEN_BIT = 0x8000;
constexpr uint32_t COPY_POS_SHIFT = 16;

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

// The state of fast_codes: the input bits from `bits` (bp bits consumed),
// and the loop values it keeps; prev_entry is prev's string as a copy-table
// entry of the current generation.
struct FastRun {
    const uint8_t* bits;
    uint32_t bp;
    uint32_t next_code;
    uint32_t last;  // next_code at which to stop
    uint32_t prev;
    uint32_t prev_entry;
    uint32_t out_pos;
    uint32_t room;  // out_pos + n stays below this
    uint16_t* prefix;
    uint8_t* suffix;
    uint8_t* stack;  // string_stack
    uint32_t* copy_table;
    uint8_t* out;  // the output buffer
};

// The values fast_codes keeps in registers, and what stays fixed.
struct FastLoop {
    uint16_t* prefix;
    uint8_t* suffix;
    uint8_t* stack;
    uint32_t* copy_table;
    uint8_t* out;
    uint32_t room;
    uint32_t next_code;
    uint32_t prev;
    uint32_t prev_entry;
    uint32_t out_pos;
};

// A code without a usable copy in fast_codes: its string walked onto
// string_stack and written at out[out_pos], its first byte the suffix of
// the entry being defined; its length, or 0 (nothing written) when it is too
// long for the quick walk or its copy and scratch bytes would reach `room`.
[[gnu::noinline]] uint32_t walk_fast(const uint16_t* prefix, const uint8_t* suffixes,
                                     uint8_t* stack, uint32_t code, uint8_t* out, uint32_t out_pos,
                                     uint32_t room, uint8_t* suffix) {
    const uint32_t n = quick_walk(prefix, suffixes, stack, code);
    if (n == 0 || out_pos + n >= room) return 0;
    uint8_t* const dst = out + out_pos;
    const uint8_t* str = stack + UNSQ_FAST_TOP - n;
    *suffix = str[0];
    // string_stack holds UNSQ_SLACK bytes past UNSQ_FAST_TOP.
    for (uint32_t i = 0; i < n; i += UNSQ_SLACK) std::memcpy(dst + i, str + i, UNSQ_SLACK);
    return n;
}

// One code of fast_codes: its string written, the entry next_code defined,
// the copy-table entries of both set. false, with nothing done, for a code
// it leaves to the general path.
template <uint32_t gen>
[[gnu::always_inline]] inline bool fast_code(FastLoop& f, uint32_t code) {
    uint8_t* const out = f.out;
    const uint32_t next_code = f.next_code;
    const uint32_t out_pos = f.out_pos;
    // Literals have entries too (where the byte was last written), so that
    // they need no test of their own.
    uint32_t n;
    if (code >= next_code) [[unlikely]] {
        // The code being defined: the entry (prev, prev's first byte) first,
        // then its string, prev's and that byte, copied from prev's string
        // as it is written.
        if (code != next_code) return false;  // corrupt: the general path reports it
        n = (f.prev_entry & COPY_LEN_MASK) + 1u;
        if (out_pos + n >= f.room) return false;
        const uint8_t* src = out + (f.prev_entry >> COPY_POS_SHIFT);
        f.prefix[next_code] = static_cast<uint16_t>(f.prev);
        f.suffix[next_code] = src[0];
        copy_forward(out + out_pos, src, n);
    } else {
        const uint32_t entry = f.copy_table[code];
        n = entry & COPY_LEN_MASK;
        if (n == 0) [[unlikely]] {
            n = walk_fast(f.prefix, f.suffix, f.stack, code, out, out_pos, f.room,
                          f.suffix + next_code);
            if (n == 0) return false;
        } else {
            if (out_pos + n >= f.room) return false;
            const uint8_t* src = out + (entry >> COPY_POS_SHIFT);
            f.suffix[next_code] = src[0];
            copy_string(out + out_pos, src, n);
        }
        f.prefix[next_code] = static_cast<uint16_t>(f.prev);
    }
    f.copy_table[next_code] = f.prev_entry + 1u;  // one byte longer
    f.prev_entry = (out_pos << COPY_POS_SHIFT) | n | gen;
    f.copy_table[code] = f.prev_entry;
    f.prev = code;
    f.out_pos = out_pos + n;
    f.next_code = next_code + 1u;
    return true;
}

// Decodes codes until next_code reaches `last`, or up to the first code
// that it leaves to the general path (a code above next_code, a string
// without a usable copy that is too long for the quick walk, or one whose
// copy and scratch bytes would reach `room`), which stays unread. prev's
// string stands in the output buffer; the caller has checked that every
// 8-byte load up to `last` lies in the input, and that every entry of the
// table up to next_code is usable as far as the writes stay below `room`
// (entries of the generation before included). `gen` is the current
// generation's parity bit. A function of its own, one for each code width
// and parity, so that its values stay in registers.
//
// One 8-byte load at the bit position holds at least 57 bits from it: the
// codes are taken up to four at a time from one load (three at 15 bits),
// and one load each for the last few before `last`.
template <uint32_t width, uint32_t gen>
[[gnu::noinline]] void fast_codes(FastRun& r) {
    FastLoop f{r.prefix, r.suffix,    r.stack, r.copy_table, r.out,
               r.room,   r.next_code, r.prev,  r.prev_entry, r.out_pos};
    const uint8_t* const ib = r.bits;
    constexpr uint32_t drop = 64u - width;
    constexpr uint32_t per_load = 57u / width < 4u ? 57u / width : 4u;
    const uint32_t last = r.last;
    uint32_t bp = r.bp;
    while (last - f.next_code >= per_load) {
        uint64_t w;
        std::memcpy(&w, ib + (bp >> 3), sizeof w);
        w = __builtin_bswap64(w) << (bp & 7u);
        uint32_t k = 0;
#pragma GCC unroll 4
        for (; k < per_load; ++k) {
            if (!fast_code<gen>(f, static_cast<uint32_t>((w << (k * width)) >> drop))) break;
        }
        bp += k * width;
        // A jump past the loop of single codes: with a flag instead the
        // compiler keeps fewer of the loop's values in registers.
        if (k != per_load) goto done;
    }
    while (f.next_code != last) {
        uint64_t w;
        std::memcpy(&w, ib + (bp >> 3), sizeof w);
        w = __builtin_bswap64(w);
        if (!fast_code<gen>(f, static_cast<uint32_t>((w << (bp & 7u)) >> drop))) break;
        bp += width;
    }
done:
    r.bp = bp;
    r.next_code = f.next_code;
    r.prev = f.prev;
    r.prev_entry = f.prev_entry;
    r.out_pos = f.out_pos;
}

using FastCodes = void (*)(FastRun&);
// fast_codes by code width (9-15; the loop never runs narrower).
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
constexpr const FastCodes* g_fast_codes[2] = {g_fast_codes_of<0>, g_fast_codes_of<COPY_GEN_BIT>};

// After one flush ended generation `gen`: keeps the entries 0 .. next_code
// of `gen` that stand at keep_from or above and whose fixed-size reads stay
// inside the buffer of out_size bytes; clears all others.
void keep_upper(uint32_t* copy_table, uint32_t next_code, uint32_t gen, uint32_t keep_from,
                uint32_t out_size) {
    for (uint32_t c = 0; c <= next_code; ++c) {
        const uint32_t e = copy_table[c];
        const uint32_t at = e >> COPY_POS_SHIFT;
        const bool keep = ((e ^ gen) & COPY_GEN_BIT) == 0 && at >= keep_from &&
                          at + (e & COPY_LEN_MASK) + UNSQ_SLACK <= out_size;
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

// The copy-table state of a run: `prev_here` while prev's string stands
// intact at out[prev_at], prev_len bytes, ending at out_pos; `gen`, the
// current generation's parity bit; while `step_pending`, entries of the
// generation before at keep_from and above are still usable, by fast_codes
// only.
struct CopyRun {
    uint32_t* table;  // ext_copy
    bool prev_here;
    uint32_t prev_at;
    uint32_t prev_len;
    uint32_t gen;
    bool step_pending;
    uint32_t keep_from;
};

// prev's string as a copy-table entry of the current generation.
inline uint32_t prev_entry(const CopyRun& c) {
    return (c.prev_at << COPY_POS_SHIFT) | c.prev_len | c.gen;
}

// The entries kept from the generation before go once writes reach them.
inline void drop_kept(CopyRun& c, uint32_t next_code) {
    drop_older(c.table, next_code, c.gen);
    c.step_pending = false;
}

// Decodes with fast_codes from where the word reader stands, as long as it
// takes codes; when it stops short of writes that would reach the entries
// kept from the generation before, those go and it goes on. true when it
// stopped at the next checkpoint, false at a code it leaves to the general
// path (still unread) or when the input does not allow it.
inline bool fast_stretch(DecodeLoop& l, CopyRun& c) {
    for (;;) {
        // base: the input position of the word the next bit lies in, or of
        // the next word when the current one is used up; the current word's
        // bytes must stand at in[in_pos - 2] for the loads to see the same
        // bits (after a refill they may have come from before).
        uint32_t base = l.in_pos;
        uint32_t bp = 0;  // bits consumed from base
        bool aligned = l.used == 16;
        if (!aligned && l.in_pos >= 2 && bits_load_word(l.in + l.in_pos - 2) == l.window) {
            base = l.in_pos - 2;
            bp = l.used;
            aligned = true;
        }
        if (!aligned || l.in_fill < base + 8u || l.width > BITS_MAX_WIDTH ||
            g_fast_codes[0][l.width] == nullptr) {
            return false;
        }
        const uint8_t* const ib = l.in + base;
        const uint32_t start_bp = bp;
        // Codes this stretch may take: up to the next checkpoint, and no
        // more than those whose 8-byte load stays within the input, each
        // code being at least `width` bits after bp.
        const uint32_t stop = (l.next_code + 1u) | (BITS_CKPT_SPAN - 1u);
        const uint32_t load_bits = (l.in_fill - base - 8u) * 8u + 7u;  // last bp to load at
        uint32_t todo = stop - l.next_code;
        if (load_bits < bp) {
            todo = 0;
        } else if ((load_bits - bp) / l.width + 1u < todo) {
            todo = (load_bits - bp) / l.width + 1u;
        }
        FastRun run{ib,          bp,
                    l.next_code, l.next_code + todo,
                    l.prev,      prev_entry(c),
                    l.out_pos,   (c.step_pending ? c.keep_from : l.out_size) - UNSQ_SLACK,
                    l.prefix,    l.suffix,
                    l.stack,     c.table,
                    l.out};
        g_fast_codes[c.gen != 0 ? 1 : 0][l.width](run);
        bp = run.bp;
        l.next_code = run.next_code;
        l.prev = run.prev;
        l.out_pos = run.out_pos;
        c.prev_at = run.prev_entry >> COPY_POS_SHIFT;
        c.prev_len = run.prev_entry & COPY_LEN_MASK;
        if (bp != start_bp) {
            l.first_byte = l.out[c.prev_at];
            if ((bp & 15u) == 0) {
                l.in_pos = base + (bp >> 3);
                l.used = 16;
            } else {
                l.in_pos = base + ((bp >> 4) << 1) + 2u;
                l.used = bp & 15u;
            }
            l.window = bits_load_word(l.in + l.in_pos - 2);
        }
        if (l.next_code == stop) return true;
        if (!c.step_pending) return false;
        // Writes go above keep_from from here on.
        drop_kept(c, l.next_code);
    }
}

// A literal, or a code whose string stands in the output buffer with room
// behind it for the scratch bytes: the string copied from there and the
// entry next_code defined. false, with nothing done, for a code without such
// a copy.
inline bool copy_code(DecodeLoop& l, CopyRun& c, uint32_t code) {
    const uint8_t* src = nullptr;
    uint32_t n = 0;
    if (code < BITS_FIRST_CODE) {
        src = g_literals + code;
        n = 1;
    } else if (code < l.next_code) {
        // Only entries of this generation are used here.
        const uint32_t entry = c.table[code];
        src = l.out + (entry >> COPY_POS_SHIFT);
        n = ((entry ^ c.gen) & COPY_GEN_BIT) != 0 ? 0u : entry & COPY_LEN_MASK;
    } else if (code == l.next_code && c.prev_here) {
        src = l.out + c.prev_at;
        n = c.prev_len + 1u;
    }
    if (n == 0 || l.out_pos + n + UNSQ_SLACK >= l.out_size) return false;
    // The entry first (for a code equal to next_code, the one its string
    // goes through), then the copy.
    const uint32_t head = src[0];
    l.prefix[l.next_code] = static_cast<uint16_t>(l.prev);
    l.suffix[l.next_code] = static_cast<uint8_t>(head);
    if (c.step_pending && l.out_pos + n + UNSQ_SLACK > c.keep_from) drop_kept(c, l.next_code);
    copy_forward(l.out + l.out_pos, src, n);
    c.table[l.next_code] = c.prev_here ? prev_entry(c) + 1u : 0u;
    l.prev = code;
    l.first_byte = head;
    c.prev_at = l.out_pos;
    c.prev_len = n;
    c.prev_here = true;
    l.out_pos += n;
    return true;
}

// A code without a usable copy: its string walked onto string_stack as in
// the plain walk, the entry next_code defined, the string written and
// recorded where it was written; or, when the sink wrote the buffer out, a
// new generation. false for a corrupt stream.
inline bool walk_code(DecodeLoop& l, CopyRun& c, uint32_t code) {
    const uint32_t defined = l.next_code;
    LoopString s;
    if (!loop_string(l, code, s)) return false;
    c.table[defined] = c.prev_here ? prev_entry(c) + 1u : 0u;
    // A second guard (fast_codes already stops below them): this write
    // reaches the entries kept from the generation before.
    if (c.step_pending && l.out_pos + s.n + UNSQ_SLACK > c.keep_from) drop_kept(c, defined);
    const uint32_t at = l.out_pos;
    const uint32_t flushes = loop_write(l, s);
    if (flushes == 0) {
        c.table[code] = (at << COPY_POS_SHIFT) | s.n | c.gen;
        c.prev_at = at;
        c.prev_len = s.n;
        c.prev_here = true;
        return true;
    }
    // A new generation. After one flush the entries of the generation just
    // ended that lie in the upper half of the buffer, above what has been
    // written since, stay usable by fast_codes while its writes stay below
    // them; the others go.
    c.keep_from = l.out_size / 2u;
    if (l.out_pos + UNSQ_SLACK > c.keep_from) c.keep_from = l.out_pos + UNSQ_SLACK;
    c.step_pending = flushes == 1;
    if (c.step_pending) {
        keep_upper(c.table, defined, c.gen, c.keep_from, l.out_size);
    } else {
        std::memset(c.table, 0, (defined + 1u) * sizeof(uint32_t));
    }
    c.gen ^= COPY_GEN_BIT;
    c.prev_here = false;
    return true;
}

}  // namespace

bool copies_can_take(const DecodeLoop& l, uint32_t first) {
    return l.d->tables.copy != nullptr && l.out_size >= COPY_MIN_OUT && first < BITS_FIRST_CODE;
}

LoopStop copy_codes(DecodeLoop& state) {
    DecodeLoop l = state;
    CopyRun c;
    c.table = l.d->tables.copy;
    // The literals' entries: none usable yet. The others are defined again
    // before the run reads them.
    std::memset(c.table, 0, BITS_FIRST_CODE * sizeof(uint32_t));
    c.prev_here = l.d->lead_direct;
    c.prev_at = l.out_pos - 1u;
    c.prev_len = 1;
    c.gen = 0;
    c.step_pending = false;
    c.keep_from = l.out_size;
    LoopStop stop;
    for (;;) {
        // fast_codes first, while prev's string stands in the buffer; then
        // one code by the general path, copied or walked.
        const bool due = c.prev_here && !l.at_end && fast_stretch(l, c);
        if (!due) {
            uint32_t code;
            if (!loop_take_code(l, code)) {
                stop = LOOP_END;
                break;
            }
            if (!copy_code(l, c, code) && !walk_code(l, c, code)) {
                stop = LOOP_CORRUPT;
                break;
            }
            l.next_code += 1;
        }
        if (loop_checkpoint(l, stop)) break;
    }
    state = l;
    return stop;
}

}  // namespace mox

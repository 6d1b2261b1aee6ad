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
// for up to four codes in place of the word reader, one instance per code
// width. Its inner loop (fast_run) takes only codes with a usable copy and
// makes no call; the code being defined and strings without a usable copy
// (walked) are taken between its runs. It hands back, in the word reader's
// terms, at the first code it does not take.
#include <cstring>

#include "core/arena.h"
#include "core/bitstream.h"
#include "extract/unsqueeze_loop.h"

namespace mox {

namespace {

// Output buffers below this size flush too often for recorded copies to pay.
constexpr uint32_t COPY_MIN_OUT = 1024;
// A copy-table entry: the string's length (bits 0-15) and its position in
// the output buffer (bits 16-31); COPY_NONE (length 0xFFFF, longer than any
// output buffer) when the code has no usable copy, so that the one test of
// a copy's end against the buffer's also turns those away. Which buffer
// generation an entry was recorded in (a generation ends when the loop's
// sink writes the buffer out) follows from its position: while entries of
// the generation before are kept, they lie at keep_from and above, and
// every string of the current one below it.
constexpr uint32_t COPY_LEN_MASK = 0xFFFF;
constexpr uint32_t COPY_NONE = 0xFFFFFFFF;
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
// entry.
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

// The string of a code without a usable copy, walked onto string_stack four
// steps at a time and written at dst: its length, or 0 (nothing written)
// when it is too long for the quick walk or its copy and scratch bytes
// would reach `room` (out_pos + n < room).
uint32_t walk_into(const uint16_t* prefix, const uint8_t* suffix, uint8_t* stack, uint32_t code,
                   uint8_t* dst, uint32_t out_pos, uint32_t room) {
    const uint32_t n = quick_walk(prefix, suffix, stack, code);
    if (n == 0 || out_pos + n >= room) return 0;
    const uint8_t* str = stack + UNSQ_FAST_TOP - n;
    // string_stack holds UNSQ_SLACK bytes past UNSQ_FAST_TOP.
    for (uint32_t i = 0; i < n; i += UNSQ_SLACK) std::memcpy(dst + i, str + i, UNSQ_SLACK);
    return n;
}

// The codes at one bit position of the input (bp bits from `bits`): code
// k of an 8-byte load there (k * width bits on).
template <uint32_t width>
inline uint64_t load_codes(const uint8_t* bits, uint32_t bp) {
    uint64_t w;
    std::memcpy(&w, bits + (bp >> 3), sizeof w);
    return __builtin_bswap64(w) << (bp & 7u);
}

// The state fast_run works on and hands back.
struct FastState {
    const uint8_t* bits;
    uint32_t bp;
    uint32_t next_code;
    uint32_t out_pos;
};

// The common codes of fast_codes, from next_code on until it reaches
// `last`, up to the first code (which stays unread) that is not below
// next_code with a copy of at most UNSQ_SLACK bytes that ends, with its
// scratch bytes, below `room` (a literal without a usable copy is taken as
// its own byte): each string copied from where it stands with one
// fixed-size move, the entry next_code completed with its first byte,
// the code's copy pointed at where it was just written, and the entry
// next_code + 1 begun one code ahead: its prefix this code, its copy this
// string one byte longer. Only next_code, out_pos and the bit position pass
// from code to code. A leaf of its own, one for each code width, so that
// its values stay in registers; codes are taken up to four from one 8-byte
// load (one load at a bit position holds at least 57 bits from it), with
// one test of out_pos against `room` for the four while their strings
// (UNSQ_SLACK bytes at most each) cannot reach it, and one load and test
// each for the last few.
template <uint32_t width>
[[gnu::noinline]] void fast_run(const FastRun& r, FastState& st) {
    uint8_t* const out = r.out;
    uint32_t* const copy_table = r.copy_table;
    uint16_t* const prefix = r.prefix;
    uint8_t* const suffix = r.suffix;
    const uint8_t* const bits = st.bits;
    const size_t room = r.room;
    const uint32_t last = r.last;
    constexpr uint32_t drop = 64u - width;
    constexpr uint32_t per_load = 57u / width < 4u ? 57u / width : 4u;
    uint32_t bp = st.bp;
    uint32_t next = st.next_code;
    size_t out_pos = st.out_pos;
    // One code, its string's end below `room` checked or not: false, with
    // nothing done, for a code it leaves to the caller. COPY_NONE's length
    // is above UNSQ_SLACK.
    auto take = [&](uint32_t code, bool check_room) {
        const uint32_t entry = copy_table[code];
        size_t n = entry & COPY_LEN_MASK;
        const uint8_t* src = out + (entry >> COPY_POS_SHIFT);
        if (code >= next || n > UNSQ_SLACK) [[unlikely]] {
            // A literal without a usable copy is its own byte.
            if (code >= BITS_FIRST_CODE || entry != COPY_NONE) return false;
            src = g_literals + code;
            n = 1;
        }
        if (check_room && out_pos + n >= room) return false;
        uint8_t piece[UNSQ_SLACK];
        std::memcpy(piece, src, UNSQ_SLACK);
        std::memcpy(out + out_pos, piece, UNSQ_SLACK);
        suffix[next] = src[0];
        prefix[next + 1u] = static_cast<uint16_t>(code);
        const uint32_t entry_now = static_cast<uint32_t>((out_pos << COPY_POS_SHIFT) | n);
        copy_table[code] = entry_now;
        copy_table[next + 1u] = entry_now + 1u;
        out_pos += n;
        next += 1;
        return true;
    };
    while (last - next >= per_load && out_pos + per_load * UNSQ_SLACK < room) {
        const uint64_t w = load_codes<width>(bits, bp);
        uint32_t k = 0;
#pragma GCC unroll 4
        for (; k < per_load; ++k) {
            if (!take(static_cast<uint32_t>((w << (k * width)) >> drop), false)) break;
        }
        bp += k * width;
        if (k != per_load) goto done;
    }
    while (next != last) {
        if (!take(static_cast<uint32_t>(load_codes<width>(bits, bp) >> drop), true)) break;
        bp += width;
    }
done:
    st.bp = bp;
    st.next_code = next;
    st.out_pos = static_cast<uint32_t>(out_pos);
}

// Decodes codes until next_code reaches `last`, or up to the first code
// that it leaves to the general path (a code above next_code, a string
// without a usable copy that is too long for the quick walk, or one whose
// copy and scratch bytes would reach `room`), which stays unread. prev's
// string stands in the output buffer; the caller has checked that every
// 8-byte load up to `last` lies in the input, and that every entry of the
// table up to next_code is usable as far as the writes stay below `room`
// (entries of the generation before included). One instance for each code
// width.
//
// fast_run takes the common codes; the few it stops at are taken here: the
// code being defined (prev's string one byte longer, its entry begun one
// code ahead, copied as it is written), codes without a usable copy
// (walked) and strings longer than one fixed-size move. The entry next_code + 1 that a stop leaves
// begun is defined again before anything reads it; `last` lies below EXTRACT_CODES, so that it
// stays inside the tables.
template <uint32_t width>
[[gnu::noinline]] void fast_codes(FastRun& r) {
    uint8_t* const out = r.out;
    uint32_t* const copy_table = r.copy_table;
    uint16_t* const prefix = r.prefix;
    uint8_t* const suffix = r.suffix;
    const uint32_t room = r.room;
    const uint32_t last = r.last;
    constexpr uint32_t drop = 64u - width;
    prefix[r.next_code] = static_cast<uint16_t>(r.prev);
    copy_table[r.next_code] = r.prev_entry + 1u;  // prev's string one byte longer
    FastState st{r.bits, r.bp, r.next_code, r.out_pos};
    for (;;) {
        fast_run<width>(r, st);
        const uint32_t next = st.next_code;
        if (next == last) break;
        const uint32_t out_pos = st.out_pos;
        const uint32_t code = static_cast<uint32_t>(load_codes<width>(st.bits, st.bp) >> drop);
        const uint32_t entry = copy_table[code];
        uint32_t n = entry & COPY_LEN_MASK;
        const uint8_t* src = out + (entry >> COPY_POS_SHIFT);
        uint8_t* const dst = out + out_pos;
        if (code > next) break;  // corrupt: the general path reports it
        if (code == next) {
            if (out_pos + n >= room) break;
            copy_forward(dst, src, n);
        } else if (entry == COPY_NONE) {
            n = walk_into(prefix, suffix, r.stack, code, dst, out_pos, room);
            if (n == 0) break;
            src = dst;
        } else if (out_pos + n < room) {
            copy_string(dst, src, n);  // longer than one fixed-size move
        } else {
            break;  // the copy would reach `room`
        }
        suffix[next] = src[0];
        prefix[next + 1u] = static_cast<uint16_t>(code);
        const uint32_t entry_now = (out_pos << COPY_POS_SHIFT) | n;
        copy_table[code] = entry_now;
        copy_table[next + 1u] = entry_now + 1u;
        st.out_pos = out_pos + n;
        st.next_code = next + 1u;
        st.bp += width;
    }
    r.bp = st.bp;
    r.next_code = st.next_code;
    r.prev = prefix[st.next_code];
    r.prev_entry = copy_table[st.next_code] - 1u;
    r.out_pos = st.out_pos;
}

using FastCodes = void (*)(FastRun&);
// fast_codes by code width (9-15; the loop never runs narrower).
constexpr FastCodes g_fast_codes[BITS_MAX_WIDTH + 1] = {
    nullptr,        nullptr,        nullptr,        nullptr,       nullptr,        nullptr,
    nullptr,        nullptr,        nullptr,        fast_codes<9>, fast_codes<10>, fast_codes<11>,
    fast_codes<12>, fast_codes<13>, fast_codes<14>, fast_codes<15>};

// After one flush ended a generation (every usable entry is of it): keeps
// the entries 0 .. next_code that stand at keep_from or above and whose
// fixed-size reads stay inside the buffer of out_size bytes (COPY_NONE
// never does); clears all others.
void keep_upper(uint32_t* copy_table, uint32_t next_code, uint32_t keep_from, uint32_t out_size) {
    for (uint32_t c = 0; c <= next_code; ++c) {
        const uint32_t e = copy_table[c];
        const uint32_t at = e >> COPY_POS_SHIFT;
        const bool keep = at >= keep_from && at + (e & COPY_LEN_MASK) + UNSQ_SLACK <= out_size;
        copy_table[c] = keep ? e : COPY_NONE;
    }
}

// Clears the entries 0 .. next_code kept from the generation before: those
// at keep_from or above.
void drop_older(uint32_t* copy_table, uint32_t next_code, uint32_t keep_from) {
    for (uint32_t c = 0; c <= next_code; ++c) {
        const uint32_t e = copy_table[c];
        copy_table[c] = (e >> COPY_POS_SHIFT) >= keep_from ? COPY_NONE : e;
    }
}

// The copy-table state of a run: `prev_here` while prev's string stands
// intact at out[prev_at], prev_len bytes, ending at out_pos; while
// `step_pending`, entries of the generation before (those at keep_from and
// above) are still usable, by fast_codes only.
struct CopyRun {
    uint32_t* table;  // ext_copy
    bool prev_here;
    uint32_t prev_at;
    uint32_t prev_len;
    bool step_pending;
    uint32_t keep_from;
};

// prev's string as a copy-table entry.
inline uint32_t prev_entry(const CopyRun& c) {
    return (c.prev_at << COPY_POS_SHIFT) | c.prev_len;
}

// The entries kept from the generation before go once writes reach them.
inline void drop_kept(CopyRun& c, uint32_t next_code) {
    drop_older(c.table, next_code, c.keep_from);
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
            g_fast_codes[l.width] == nullptr) {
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
        g_fast_codes[l.width](run);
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
        // Only entries of this generation are used here: not COPY_NONE, and
        // below keep_from while those of the generation before are kept.
        const uint32_t entry = c.table[code];
        src = l.out + (entry >> COPY_POS_SHIFT);
        const bool older = c.step_pending && (entry >> COPY_POS_SHIFT) >= c.keep_from;
        n = entry == COPY_NONE || older ? 0u : entry & COPY_LEN_MASK;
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
    c.table[l.next_code] = c.prev_here ? prev_entry(c) + 1u : COPY_NONE;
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
    c.table[defined] = c.prev_here ? prev_entry(c) + 1u : COPY_NONE;
    // A second guard (fast_codes already stops below them): this write
    // reaches the entries kept from the generation before.
    if (c.step_pending && l.out_pos + s.n + UNSQ_SLACK > c.keep_from) drop_kept(c, defined);
    const uint32_t at = l.out_pos;
    const uint32_t flushes = loop_write(l, s);
    if (flushes == 0) {
        c.table[code] = (at << COPY_POS_SHIFT) | s.n;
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
        keep_upper(c.table, defined, c.keep_from, l.out_size);
    } else {
        std::memset(c.table, 0xFF, (defined + 1u) * sizeof(uint32_t));  // COPY_NONE
    }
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
    std::memset(c.table, 0xFF, BITS_FIRST_CODE * sizeof(uint32_t));  // COPY_NONE
    c.prev_here = l.d->lead_direct;
    c.prev_at = l.out_pos - 1u;
    c.prev_len = 1;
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

// The encoder's dictionary lookup, in two forms that give the same answers:
//
// - SlotDict: the slot tables of the arena alone. 16,384 slots keyed by the
//   top 14 bits of the string hash, collisions chained through free slots
//   of the same table; a match is tested by the suffix byte and the prefix
//   code of the slot's code.
// - WordDict: the accelerator block (core/arena.h) in front of the slot
//   tables. A table of 65,536 words indexed by the full 16-bit hash of the
//   string P + x: a word holds code << 16 | (P + 1). Since that hash is
//   h(P) * 257 + x + 1, P and the hash fix x, so a word whose low half is
//   P + 1 is exactly the pair (P, x). A bitmap of the hashes whose word
//   belongs to the dictionary sits in front (the word table is never
//   cleared); a pair whose word is taken by another pair of the same hash
//   goes into the slot tables, which then hold only those pairs.
//
// Both hold the same (prefix code, byte) pairs with the same codes, so the
// encoder writes the same stream with either: the codes depend only on which
// pairs the dictionary holds and in which order they were added, never on
// where they are kept. The encoder uses WordDict when the arena holds the
// accelerator block, else SlotDict.
//
// Each form: dict_find (the code of the pair, or false, remembering where
// the pair will go), dict_add (the pair as the next code, where dict_find
// said), dict_reset (empty; `count` codes were added since the last reset),
// dict_clear (empty, whatever the tables held).
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/arena.h"
#include "core/bitstream.h"

namespace mox {

inline constexpr uint32_t SQ_SLOT_MASK = ADD_SLOTS - 1;

inline constexpr uint32_t SQ_PROBE_OFFSET = 1;  // b of the free-slot search

// First free slot other than 0 at or after (2 * s + b) mod 16,384, wrapping.
// Ends because at most 12,032 of the 16,384 slots are ever occupied. Away
// from the table's end eight heads are tested at a time.
inline uint32_t free_slot(const uint16_t* heads, uint32_t s) {
    uint32_t f = (2u * s + SQ_PROBE_OFFSET) & SQ_SLOT_MASK;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    while (f != 0 && f <= ADD_SLOTS - 8) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(heads + f));
        uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(v, zero)));
        if (mask != 0) return f + (static_cast<uint32_t>(__builtin_ctz(mask)) >> 1);
        f += 8;
    }
    f &= SQ_SLOT_MASK;
#endif
    while (f == 0 || heads[f] != 0) f = (f + 1) & SQ_SLOT_MASK;
    return f;
}

// The slot tables (arena regions 3 to 7).
struct SlotDict {
    uint16_t* heads;      // slot_heads: the code in each slot, 0 = empty
    uint16_t* links;      // slot_links: the next slot of the chain, 0 = end
    uint16_t* prefix;     // add_prefix
    uint8_t* suffix;      // add_suffix
    uint16_t* slot_list;  // the slots of the codes 256..1023
    uint32_t slot;        // dict_find -> dict_add: the slot the new code goes into
};

inline SlotDict slot_dict() {
    return {g_arena.slot_heads, g_arena.slot_links, g_arena.add_prefix,
            g_arena.add_suffix, g_arena.slot_list,  0};
}

// The pair (p, x) whose string hash is h: its code, or false with the slot
// the pair will take (the end of its chain gets a link to a free slot).
inline bool dict_find(SlotDict& d, uint32_t p, uint32_t x, uint32_t h, uint32_t& code) {
    uint32_t s = h >> 2;
    uint32_t c = d.heads[s];
    if (c != 0) {
        // Every slot reached through links is occupied (its head is not 0).
        for (;;) {
            // One branch for both tests: a suffix mismatch is unpredictable.
            const uint32_t next = d.links[s];
            const uint32_t next_code = d.heads[next];
            if ((d.suffix[c] == x) & (d.prefix[c] == p)) {
                code = c;
                return true;
            }
            if (next == 0) {
                const uint32_t f = free_slot(d.heads, s);
                d.links[s] = static_cast<uint16_t>(f);
                s = f;
                break;
            }
            s = next;
            c = next_code;
        }
    }
    d.slot = s;
    return false;
}

// The string hash h of p + x (16 bits).
inline uint32_t dict_hash(uint32_t h, uint32_t x) {
    return (h * 257u + x + 1u) & 0xFFFFu;
}

inline void dict_add(SlotDict& d, uint32_t p, uint32_t x, uint32_t, uint32_t n) {
    if (n < BITS_FIRST_CODE + ADD_SLOT_LIST) d.slot_list[n - BITS_FIRST_CODE] = uint16_t(d.slot);
    d.prefix[n] = static_cast<uint16_t>(p);
    d.suffix[n] = static_cast<uint8_t>(x);
    d.links[d.slot] = 0;
    d.heads[d.slot] = static_cast<uint16_t>(n);
}

// Up to 768 codes are cleared through slot_list, more by clearing every slot.
inline void dict_reset(SlotDict& d, uint32_t count) {
    if (count > ADD_SLOT_LIST) {
        std::memset(d.heads, 0, ADD_SLOTS * sizeof(uint16_t));
    } else {
        for (uint32_t i = 0; i < count; ++i) d.heads[d.slot_list[i]] = 0;
    }
}

inline void dict_clear(SlotDict& d) {
    std::memset(d.heads, 0, ADD_SLOTS * sizeof(uint16_t));
}

// The accelerator block: the word table, the bitmap of the words that belong
// to the dictionary and the slots of the pairs kept in the slot tables since
// the last reset, at fixed offsets, so that one base address reaches them.
inline constexpr uint32_t WD_WORDS = 65536;
inline constexpr uint32_t WD_GROUPS = WD_WORDS / 64;  // bitmap words
inline constexpr uint32_t WD_SLOT_LIST = 4096;        // more: every slot is cleared
inline constexpr uint32_t WD_PRESENT_AT = WD_WORDS * 4;
inline constexpr uint32_t WD_SLOTS_AT = WD_PRESENT_AT + WD_GROUPS * 8;
static_assert(WD_SLOTS_AT + WD_SLOT_LIST * 2 == SQUEEZE_ACCEL_BYTES,
              "the accelerator block holds the words, the bitmap and the slot list");
// dict_find -> dict_add: the pair goes into the word of its hash, into the
// other word of the same 8 bytes, or (any other value) into that slot.
inline constexpr uint32_t WD_FIRST = ADD_SLOTS;
inline constexpr uint32_t WD_SECOND = ADD_SLOTS + 1;
inline constexpr uint32_t WD_BESIDE = 0x8000;  // key half: the pair's hash is the other word's
inline constexpr uint32_t WD_FOUND = 0x10000;  // find_in_slots: the low half is the code

struct WordDict {
    uint8_t* block;       // the accelerator block
    uint32_t slot_count;  // slots taken since the last reset
    uint32_t slot;        // dict_find -> dict_add: WD_FIRST, WD_SECOND or the slot
};

inline WordDict word_dict() {
    return {g_arena.squeeze_accel, 0, WD_FIRST};
}

// The words: (code + 1) << 16 | key of the pair each holds. The key is P + 1
// for the pair whose hash is the word's index, P + 1 + WD_BESIDE for a pair
// whose hash is the index of the other word of the same 8 bytes (its own
// word being another pair's). A word belongs to the dictionary while its bit
// in the bitmap is set; the words themselves are never cleared.
inline uint32_t* wd_words(const WordDict& d) {
    return reinterpret_cast<uint32_t*>(d.block);
}
inline uint64_t* wd_present(const WordDict& d) {
    return reinterpret_cast<uint64_t*>(d.block + WD_PRESENT_AT);
}
inline uint16_t* wd_slots(const WordDict& d) {
    return reinterpret_cast<uint16_t*>(d.block + WD_SLOTS_AT);
}
inline bool wd_has(const uint64_t* present, uint32_t i) {
    return ((present[i >> 6] >> (i & 63)) & 1) != 0;
}

// The pair (p, x) among the pairs kept in the slot tables, from the start
// slot h >> 2: WD_FOUND | its code, or the slot it will take (the end of its
// chain then links to it).
uint32_t find_in_slots(uint32_t p, uint32_t x, uint32_t h);

// The rest of dict_find when the word of h holds another pair: the other
// word of its 8 bytes, then, when that one holds another pair too, the slot
// tables. A pair that is not there goes to the first place of the three
// that was free, since pairs are only ever added (until a reset empties
// all): were the word of h or the one beside it free, the pair would be in
// it.
inline bool dict_find_beside(WordDict& d, uint32_t p, uint32_t x, uint32_t h, uint32_t& code) {
    if (!wd_has(wd_present(d), h ^ 1)) {
        d.slot = WD_SECOND;
        return false;
    }
    const uint32_t w = wd_words(d)[h ^ 1];
    if ((w & 0xFFFF) == ((p + 1) | WD_BESIDE)) {
        code = (w >> 16) - 1;
        return true;
    }
    const uint32_t r = find_in_slots(p, x, h);
    if ((r & WD_FOUND) != 0) {
        code = r & 0xFFFF;
        return true;
    }
    d.slot = r;
    return false;
}

inline bool dict_find(WordDict& d, uint32_t p, uint32_t x, uint32_t h, uint32_t& code) {
    if (!wd_has(wd_present(d), h)) {
        d.slot = WD_FIRST;
        return false;
    }
    const uint32_t w = wd_words(d)[h];
    if ((w & 0xFFFF) == p + 1) {
        code = (w >> 16) - 1;
        return true;
    }
    return dict_find_beside(d, p, x, h, code);
}

// A pair the word table cannot take, into the slot tables.
void add_to_slots(uint32_t p, uint32_t x, uint32_t n, uint32_t slot);

// Word i takes the pair's word and joins the dictionary.
inline void wd_set(WordDict& d, uint32_t i, uint32_t word) {
    wd_words(d)[i] = word;
    wd_present(d)[i >> 6] |= uint64_t{1} << (i & 63);
}

inline void dict_add(WordDict& d, uint32_t p, uint32_t x, uint32_t h, uint32_t n) {
    if (d.slot == WD_FIRST) [[likely]] {
        wd_set(d, h, ((n + 1) << 16) | (p + 1));
        return;
    }
    if (d.slot == WD_SECOND) {
        wd_set(d, h ^ 1, ((n + 1) << 16) | (p + 1) | WD_BESIDE);
        return;
    }
    add_to_slots(p, x, n, d.slot);
    wd_slots(d)[d.slot_count & (WD_SLOT_LIST - 1)] = static_cast<uint16_t>(d.slot);
    d.slot_count += 1;
}

// Clears the bitmap (8 KB: cheaper than recording the words set) and the
// recorded slots, or every slot when more were recorded than the list holds.
void clear_recorded(uint8_t* block, uint32_t slot_count);

inline void dict_reset(WordDict& d, uint32_t) {
    clear_recorded(d.block, d.slot_count);
    d.slot_count = 0;
}

inline void dict_clear(WordDict& d) {
    clear_recorded(d.block, WD_SLOT_LIST + 1);
    d.slot_count = 0;
}

}  // namespace mox

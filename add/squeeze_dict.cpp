// The out-of-line parts of the encoder's dictionary lookups (squeeze_dict.h):
// the word lookup's pairs in the slot tables, and its reset.
#include "add/squeeze_dict.h"

namespace mox {

// Walks and extends the chains that hold dictionary pairs in the slot tables. A miss in
// find_in_slots links the chain's end to a free slot before that slot is filled, so add_to_slots
// must fill the returned slot before the next lookup. clear_recorded empties the heads between
// runs.
uint32_t find_in_slots(uint32_t p, uint32_t x, uint32_t h) {
    uint16_t* const heads = g_arena.slot_heads;
    uint16_t* const links = g_arena.slot_links;
    uint32_t s = h >> 2;
    uint32_t c = heads[s];
    if (c == 0) return s;
    for (;;) {
        if (g_arena.add_suffix[c] == x && g_arena.add_prefix[c] == p) return WD_FOUND | c;
        const uint32_t next = links[s];
        if (next == 0) {
            const uint32_t f = free_slot(heads, s);
            links[s] = static_cast<uint16_t>(f);
            return f;
        }
        s = next;
        c = heads[s];
    }
}

void add_to_slots(uint32_t p, uint32_t x, uint32_t n, uint32_t slot) {
    g_arena.add_prefix[n] = static_cast<uint16_t>(p);
    g_arena.add_suffix[n] = static_cast<uint8_t>(x);
    // Needed because resets clear only the heads: a reused slot would otherwise lead into an old
    // chain.
    g_arena.slot_links[slot] = 0;
    g_arena.slot_heads[slot] = static_cast<uint16_t>(n);
}

void clear_recorded(uint8_t* block, uint32_t slot_count) {
    std::memset(block + WD_PRESENT_AT, 0, WD_GROUPS * sizeof(uint64_t));
    const uint16_t* const slots = reinterpret_cast<const uint16_t*>(block + WD_SLOTS_AT);
    uint16_t* const heads = g_arena.slot_heads;
    // WordDict's dict_add wraps the list, so a 4,097th slot overwrites the first entry.
    if (slot_count > WD_SLOT_LIST) {
        std::memset(heads, 0, ADD_SLOTS * sizeof(uint16_t));
    } else {
        for (uint32_t i = 0; i < slot_count; ++i) heads[slots[i]] = 0;
    }
}

}  // namespace mox

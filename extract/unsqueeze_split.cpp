// The cuts of a squeezed body at its resets (unsqueeze_split.h), found by a
// walk from checkpoint to checkpoint: after the first code of a run the
// checkpoint comes 255 codes of 9 bits later, then every 512 codes at the
// width the last checkpoint set, so no code between them is read.
#include "extract/unsqueeze_split.h"

#include "core/bitstream.h"

namespace mox {

namespace {

// The body and where the walk stands in it: `base` is the byte where the
// current word boundaries start (the body's first byte, or the byte after
// the data of a stored block), `p` the bits read from there.
struct SplitWalk {
    const uint8_t* body;
    uint32_t size;
    uint64_t base;
    uint64_t p;
};

// The `w` bits (1-16) at bit `q` from the base, bytes past the body's end
// reading as 0; `whole` says whether all of them lie in the body.
uint32_t peek_bits(const SplitWalk& s, uint64_t q, uint32_t w, bool& whole) {
    const uint64_t first = s.base + q / 8;
    const uint64_t last = s.base + (q + w - 1) / 8;
    whole = last < s.size;
    uint32_t v = 0;
    for (uint64_t i = first; i < first + 3; ++i) {
        v = (v << 8) | (i < s.size ? s.body[i] : 0u);
    }
    return (v >> (24u - static_cast<uint32_t>(q % 8) - w)) & ((1u << w) - 1u);
}

// The end of the word that holds bit `q` - 1, as a byte of the body.
uint64_t word_end_byte(const SplitWalk& s, uint64_t q) {
    return s.base + ((q - 1) / 16) * 2 + 2;
}

}  // namespace

StreamCuts unsqueeze_cuts(const uint8_t* body, uint32_t size, StreamCut* cuts, uint32_t most) {
    StreamCuts found = {0, true};
    // Cuts only where every byte they stand on lies before the last two.
    const uint64_t cut_limit = size >= 2 ? size - 2u : 0u;
    SplitWalk s = {body, size, 0, 0};
    for (;;) {
        // A code run from bit p: its first code, which must be a literal
        // for the run to decode the same wherever the decode started.
        bool whole = false;
        if (s.base + s.p / 8 >= size) return found;
        if (peek_bits(s, s.p, BITS_START_WIDTH, whole) >= BITS_FIRST_CODE) {
            found.sound = false;
            return found;
        }
        uint64_t p = s.p + BITS_START_WIDTH;
        uint32_t next_code = BITS_FIRST_CODE;
        uint32_t width = BITS_START_WIDTH;
        bool reset = false;
        while (!reset) {
            // The codes up to the checkpoint, then its control bits at p.
            const uint32_t codes = ((next_code + 1u) | (BITS_CKPT_SPAN - 1u)) - next_code;
            p += static_cast<uint64_t>(codes) * width;
            next_code += codes;
            const uint32_t flag = peek_bits(s, p, 1, whole);
            if (!whole) return found;
            StreamCut cut = {0, 0, 0, 0};
            if (flag == 1) {
                // Stored blocks: padding to the end of the word, the length,
                // the data; the continuation bit starts the next word.
                uint64_t q = (p + 1 + 15) / 16 * 16;
                for (;;) {
                    const uint64_t at = s.base + q / 8;
                    if (at + BITS_LENGTH_BYTES > size) return found;
                    const uint32_t length = bits_load_word(body + at);
                    const uint64_t data_end = at + BITS_LENGTH_BYTES + length;
                    if (data_end >= size) return found;
                    s.base = data_end;
                    if ((body[data_end] & 0x80) == 0) break;
                    q = 16;  // the other 15 bits of the word are padding
                }
                cut = {static_cast<uint32_t>(s.base), 0, static_cast<uint32_t>(s.base), 1};
                s.p = 1;
            } else {
                const uint32_t field = peek_bits(s, p + 1, 2, whole);
                if (!whole) return found;
                if (field == 0 && next_code <= BITS_READER_FULL - 2u) {
                    width = bits_width_for(next_code + 1u);
                    p += 3;
                    continue;
                }
                // A reset by the control bits: the run's last code ends at
                // p; the new run begins right after the three bits.
                const uint64_t end = word_end_byte(s, p);
                const uint64_t run = p + 3;
                const uint64_t word_end_bit = (end - s.base) * 8;
                const uint32_t extra = run + BITS_START_WIDTH <= word_end_bit ? 1u : 0u;
                const uint64_t start = s.base + (run / 16) * 2;
                const uint32_t used = static_cast<uint32_t>(run % 16);
                cut = {static_cast<uint32_t>(end), extra, static_cast<uint32_t>(start),
                       used == 0 ? 16u : used};
                s.p = run;
            }
            reset = true;
            if (static_cast<uint64_t>(cut.start) + 2u <= cut_limit) {
                if (found.count == most) {
                    found.sound = false;
                    return found;
                }
                cuts[found.count++] = cut;
            }
        }
    }
}

}  // namespace mox

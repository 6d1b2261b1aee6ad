// Where a squeezed body can be cut into pieces that decode on their own: at
// its resets (the control bits 0 then 01, 10 or 11; the reader's own reset
// at 22,528 codes; the end of a chain of stored blocks), after which a new
// code run starts from an empty dictionary. They are found by a pass that
// reads no code: the code width at any code follows from the count of codes
// since the last reset, so the checkpoints lie at known bit positions, and
// the pass reads only their control bits, the lengths of stored blocks and
// the first code of each run.
#pragma once

#include <cstdint>

namespace mox {

// A cut at a reset. The piece before it is decoded by a source that ends at
// byte `end` of the body: the end of the word that holds the last bit of
// the run's last code, or the end of the data of the last stored block; it
// then gives `extra` bytes (0 or 1) beyond the piece, the first literal of
// the next run when that lies in the same word. The piece after it begins
// with the word at byte `start` and its bit `used` (1-15), through
// unsqueeze_from; or, with `used` 16, at the word boundary `start`.
struct StreamCut {
    uint32_t end;
    uint32_t extra;
    uint32_t start;
    uint32_t used;
};

// What unsqueeze_cuts found.
struct StreamCuts {
    uint32_t count;  // cuts written, in the order of the body
    // Whether the pieces decode as the whole body does: false when a run
    // begins with a code of 256 or more (a corrupt stream: that code's
    // entry is whatever the tables held before), or the cuts did not fit.
    bool sound;
};

// The cuts of the squeezed `body` of `size` bytes, into `cuts` (room for
// `most`). Only cuts whose bytes all lie before the last two bytes of the
// body are given, so that every piece but the last ends inside whole words
// and the last one meets the body's end as the whole decode does. Reads
// nothing outside the body.
StreamCuts unsqueeze_cuts(const uint8_t* body, uint32_t size, StreamCut* cuts, uint32_t most);

}  // namespace mox

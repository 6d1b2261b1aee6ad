// The unsqueeze decoder: a squeezed stream back into the entry's data. The
// extract worker decodes through the TransferState buffers of core/arena.h
// and the extract tables of g_arena; any other caller hands over tables,
// buffers and state of its own (unsqueeze_with), so that nothing of the
// worker's is touched.
#pragma once

#include <cstdint>

#include "core/arena.h"

namespace mox {

// The decoder's tables: prefix_table, suffix_table and string_stack of
// EXTRACT_CODES entries each, and the optional copy table (EXTRACT_CODES
// entries, or null: every string is then walked). Their contents at the
// call are not relied upon.
struct DecodeTables {
    uint16_t* prefix;
    uint8_t* suffix;
    uint8_t* string_stack;
    uint32_t* copy;
};

// What one decode keeps between its steps; valid during one call.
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
    TransferState* transfer;  // the buffers the source fills and the sink empties
    DecodeTables tables;
};

// 0 when the packed bytes were used up (the normal end, also when a stored
// block is cut short by the end of the body); -1 when the stream proved
// corrupt: a code above the next free code, or a string longer than
// string_stack (a prefix chain in a circle); in_fill and in_pos are then 0.
// Output produced before stays (through the sink, or staged in the output
// buffer for sink_flush). Never reads or writes outside its tables, the
// buffers and the output it is given.
//
// The extract worker's decode: g_arena's tables, g_transfer, the decoder's
// module state.
int16_t unsqueeze(ByteSource source, ByteSink sink);

// The same decode with everything the caller's: `state` for the call,
// `tables`, and `transfer`, whose in_buf/in_size, out_buf/out_size (1 to
// 64,512 bytes each), in_fill = in_pos = 0 and out_pos the caller sets, and
// which `source` and `sink` must fill and empty (as src_next_byte and
// sink_put_byte do for g_transfer).
int16_t unsqueeze_with(DecoderState* state, const DecodeTables& tables, TransferState* transfer,
                       ByteSource source, ByteSink sink);

// The same as unsqueeze_with from the middle of a body, where a code run
// begins (after a reset): `word` is the word that holds the run's first
// bit, already taken from the body (the source goes on with the bytes after
// it), and `used` (0-15) the bits of it before that bit; with `used` 16 the
// word is ignored and the run begins with the source's first byte, as in
// unsqueeze_with. The decode goes on to the end of what the source gives,
// across any later resets.
int16_t unsqueeze_from(DecoderState* state, const DecodeTables& tables, TransferState* transfer,
                       ByteSource source, ByteSink sink, uint16_t word, uint16_t used);

// Clears the decoder's module state (between in-process runs).
void unsqueeze_state_reset();

}  // namespace mox

// The unsqueeze decoder: a squeezed stream back into the entry's data, through
// the TransferState buffers of core/arena.h and the extract tables of g_arena.
#pragma once

#include <cstdint>

namespace mox {

using ByteSource = int16_t (*)();
using ByteSink = void (*)(int16_t);

// 0 when the packed bytes were used up (the normal end, also when a stored
// block is cut short by the end of the body); -1 when the stream proved
// corrupt: a code above the next free code, or a string longer than
// string_stack (a prefix chain in a circle); in_fill and in_pos are then 0.
// Output produced before stays (through the sink, or staged in the output
// buffer for sink_flush). Never reads or writes outside its tables, the
// buffers and the output it is given.
int16_t unsqueeze(ByteSource source, ByteSink sink);

// Clears the decoder's module state (between in-process runs).
void unsqueeze_state_reset();

}  // namespace mox

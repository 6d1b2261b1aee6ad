// The unsqueeze decoder: a squeezed stream back into the entry's data.
//
// The walk of the stream (walk_codes) follows the format step by step: a
// code run begins with a literal that defines nothing; each later code is a
// literal, a dictionary code below the next free code, or the next free code
// itself, and defines the entry next_code from the code before it and the
// first byte of its own string; after code 256 of a run and every 512 codes
// more, a checkpoint reads its control bits (read_checkpoint): go on with a
// wider code, reset, or stored blocks followed by a reset.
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
// Each call clears prefix_table first (the arena's tables hold anything), so
// that every prefix code in it stays inside the table, and makes entries
// 0-255 sentinels that end a walk on the literal; strings are then expanded
// four steps at a time with no test per byte, and short ones moved with one
// fixed-size copy.
//
// decode_codes hands each code run to one of two loops: walk_codes, or, when
// the call has the copy table (ext_copy) and the run starts with a literal,
// copy_codes (unsqueeze_copies.cpp), which copies strings from where they
// already stand in the output buffer. Both decode the same stream to the
// same output; each hands the run back at a reset.
//
// End of the stream: read_bits returns UNSQ_END when the body does not hold
// the bits asked for, and every loop that reads bits tests for it and returns
// up to unsqueeze, which then returns 0. Nothing is unwound by longjmp or
// exceptions.
//
// Everything a call works on comes through its DecoderState: the tables, the
// transfer state, the source and the sink. The extract worker's call
// (unsqueeze) hands over g_arena's tables, g_transfer and the module state
// g_decoder; unsqueeze_with hands over the caller's own.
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
#include "extract/unsqueeze_loop.h"

namespace mox {

namespace {

// The extract worker's decoder state.
DecoderState g_decoder;

// Takes one byte of a stored block's length or data: from the input buffer
// while it holds one, else from the source (-1 at the end of the body).
inline int16_t take_byte(DecoderState& d) {
    TransferState& t = *d.transfer;
    if (t.in_pos < t.in_fill) return t.in_buf[t.in_pos++];
    return d.source();
}

// Writes one byte: straight into the output buffer while that leaves out_pos
// below out_size (true), else through the sink (false).
inline bool put_byte(DecoderState& d, uint8_t b) {
    TransferState& t = *d.transfer;
    if (static_cast<uint32_t>(t.out_pos) + 1u < t.out_size) {
        t.out_buf[t.out_pos++] = b;
        return true;
    }
    d.sink(b);
    return false;
}

// Moves `length` bytes of a stored block from the body to the output, in
// block copies wherever both buffers hold a stretch of them. false when the
// body ends first (the bytes before stay written).
bool copy_stored(DecoderState& d, uint32_t length) {
    TransferState& t = *d.transfer;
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
        int16_t b = take_byte(d);
        if (b < 0) return false;
        put_byte(d, static_cast<uint8_t>(b));
        length -= 1;
    }
    return true;
}

// Width for the codes after a checkpoint that keeps the dictionary.
inline uint16_t width_after(uint16_t next_code) {
    return bits_width_for(static_cast<uint32_t>(next_code) + 1u);
}

// The plain walk of one code run, from its first code (already written) on:
// for each code, its string onto string_stack, the entry it defines, the
// string written; a checkpoint after every code that completes a span.
LoopStop walk_codes(DecodeLoop& state) {
    DecodeLoop l = state;
    LoopStop stop;
    for (;;) {
        uint32_t code;
        if (!loop_take_code(l, code)) {
            stop = LOOP_END;
            break;
        }
        LoopString s;
        if (!loop_string(l, code, s)) {
            stop = LOOP_CORRUPT;
            break;
        }
        loop_write(l, s);
        l.next_code += 1;
        if (loop_checkpoint(l, stop)) break;
    }
    state = l;
    return stop;
}

// The decode loop from the first code of the stream (already written): 0 at
// the end of the body, -1 for a corrupt stream. Each code run goes to
// copy_codes when it can take it, else to walk_codes; both hand the run back
// at a reset, and the next run is handed out again here.
int16_t decode_codes(DecoderState& d, uint16_t first) {
    d.prev_code = first;
    d.first_byte = static_cast<uint8_t>(first);
    DecodeLoop l;
    l.d = &d;
    l.in = d.transfer->in_buf;
    l.out = d.transfer->out_buf;
    l.out_size = d.transfer->out_size;
    l.prefix = d.tables.prefix;
    l.suffix = d.tables.suffix;
    l.stack = d.tables.string_stack;
    loop_load(l);
    LoopStop stop = LOOP_NEW_RUN;
    while (stop == LOOP_NEW_RUN) {
        stop = copies_can_take(l, l.prev) ? copy_codes(l) : walk_codes(l);
    }
    loop_store(l);
    return stop == LOOP_CORRUPT ? -1 : 0;
}

}  // namespace

int32_t read_bits(DecoderState& d) {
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

int32_t read_checkpoint(DecoderState& d) {
    d.code_width = 1;
    int32_t flag = read_bits(d);
    if (flag == UNSQ_END) return UNSQ_END;
    if (flag == 1) {
        int32_t more = 1;
        while (more == 1) {
            d.code_width = static_cast<uint16_t>(16 - d.bits_used);
            if (d.code_width != 0 && read_bits(d) == UNSQ_END) return UNSQ_END;
            int16_t high = take_byte(d);
            if (high < 0) return UNSQ_END;
            int16_t low = take_byte(d);
            if (low < 0) return UNSQ_END;
            if (!copy_stored(d, (static_cast<uint32_t>(high) << 8) | static_cast<uint32_t>(low))) {
                return UNSQ_END;
            }
            d.code_width = 1;
            more = read_bits(d);
            if (more == UNSQ_END) return UNSQ_END;
        }
    } else {
        d.code_width = 2;
        int32_t field = read_bits(d);
        if (field == UNSQ_END) return UNSQ_END;
        if (field == 0 && d.next_code <= UNSQ_LAST_CODE) {
            d.code_width = width_after(d.next_code);
            return 0;
        }
    }
    d.next_code = BITS_FIRST_CODE;
    d.code_width = BITS_START_WIDTH;
    int32_t code = read_bits(d);
    if (code == UNSQ_END) return UNSQ_END;
    d.prev_code = static_cast<uint16_t>(code);
    d.first_byte = static_cast<uint8_t>(code);
    d.lead_direct = put_byte(d, static_cast<uint8_t>(code));
    return 0;
}

[[gnu::noinline]] uint32_t quick_walk(const uint16_t* prefix, const uint8_t* suffix, uint8_t* stack,
                                      uint32_t code) {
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

void unsqueeze_state_reset() {
    g_decoder = DecoderState{};
}

int16_t unsqueeze_with(DecoderState* state, const DecodeTables& tables, TransferState* transfer,
                       ByteSource source, ByteSink sink) {
    return unsqueeze_from(state, tables, transfer, source, sink, 0, 16);
}

int16_t unsqueeze_from(DecoderState* state, const DecodeTables& tables, TransferState* transfer,
                       ByteSource source, ByteSink sink, uint16_t word, uint16_t used) {
    DecoderState& d = *state;
    d.source = source;
    d.sink = sink;
    d.transfer = transfer;
    d.tables = tables;
    d.bit_buffer = word;
    d.bits_used = used;
    d.last_byte = 0;
    d.next_code = BITS_FIRST_CODE;
    d.code_width = BITS_START_WIDTH;
    // Entries the body reads before it defines them read as code 0 (the
    // tables hold anything at first); entries 0-255, which no code defines,
    // are the literals' sentinels: prefix and suffix the literal.
    uint16_t* prefix = tables.prefix;
    uint8_t* suffix = tables.suffix;
    std::memset(prefix, 0, EXTRACT_CODES * sizeof(uint16_t));
    for (uint16_t c = 0; c < BITS_FIRST_CODE; ++c) {
        prefix[c] = c;
        suffix[c] = static_cast<uint8_t>(c);
    }
    int32_t first = read_bits(d);
    if (first == UNSQ_END) return 0;
    d.lead_direct = put_byte(d, static_cast<uint8_t>(first));
    if (decode_codes(d, static_cast<uint16_t>(first)) < 0) {
        transfer->in_fill = 0;
        transfer->in_pos = 0;
        return -1;
    }
    return 0;
}

int16_t unsqueeze(ByteSource source, ByteSink sink) {
    const DecodeTables tables = {g_arena.ext_prefix, g_arena.ext_suffix, g_arena.string_stack,
                                 g_arena.ext_copy};
    return unsqueeze_with(&g_decoder, tables, &g_transfer, source, sink);
}

}  // namespace mox

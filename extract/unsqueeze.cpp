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
// When the arena holds ext_pos and ext_len, a code's string is copied from
// where it already stands in the output buffer instead: a new entry (prev, b)
// stands where prev's string was written, one byte longer, since the string
// after it begins with b. A copy is usable only while that part of the buffer
// has not been written out: every call of the sink from the decode loop makes
// all copies recorded so far unusable, and a string that goes through the
// sink records none. Codes without a usable copy are walked as before, and
// their strings recorded where they are then written. A run whose first code
// is not a literal (only in a corrupt body) records nothing, since its walks
// may go through entries that the run has not defined yet and that change
// when it does.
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

// The decode loop from the first code of the stream (already written): 0 at
// the end of the body, -1 for a corrupt stream. Loop state lives in locals
// and goes back to g_decoder and g_transfer around every call out.
int16_t decode_codes(uint16_t first) {
    DecoderState& d = g_decoder;
    TransferState& t = g_transfer;
    uint16_t* const prefix = g_arena.ext_prefix;
    uint8_t* const suffix = g_arena.ext_suffix;
    uint8_t* const stack = g_arena.string_stack;
    uint16_t* const str_pos = g_arena.ext_pos;
    uint16_t* const str_len = g_arena.ext_len;
    const uint8_t* const in = t.in_buf;
    uint8_t* const out = t.out_buf;
    const uint32_t out_size = t.out_size;
    const bool copies = str_pos != nullptr && str_len != nullptr && out_size >= UNSQ_COPY_MIN_OUT;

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

    for (;;) {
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
            d.bit_buffer = static_cast<uint16_t>(window);
            d.bits_used = static_cast<uint16_t>(used);
            d.code_width = static_cast<uint16_t>(width);
            t.in_pos = static_cast<uint16_t>(in_pos);
            int32_t r = read_bits();
            window = d.bit_buffer;
            used = d.bits_used;
            in_pos = t.in_pos;
            in_fill = t.in_fill;
            if (d.last_byte < 0) {
                at_end = true;
                in_fill = 0;
            }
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
                src = out + str_pos[code];
                n = str_len[code];
            } else if (code == next_code && prev_here) {
                src = out + prev_at;
                n = prev_len + 1u;
            }
            if (n != 0 && out_pos + n + UNSQ_SLACK < out_size) {
                uint32_t head = src[0];
                copy_forward(out + out_pos, src, n);
                prefix[next_code] = static_cast<uint16_t>(prev);
                suffix[next_code] = static_cast<uint8_t>(head);
                str_pos[next_code] = static_cast<uint16_t>(prev_at);
                str_len[next_code] = static_cast<uint16_t>(prev_here ? prev_len + 1u : 0u);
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
                uint32_t top = UNSQ_FAST_TOP;
                uint32_t c = code;
                uint32_t extra = 0;
                if (code == next_code) {
                    stack[top] = static_cast<uint8_t>(first_byte);
                    c = prev;
                    extra = 1;
                }
                uint32_t sp = top;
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
                        sp -= 1u + (c >= BITS_FIRST_CODE) + (c1 >= BITS_FIRST_CODE) +
                              (c2 >= BITS_FIRST_CODE);
                        str = stack + sp;
                        n = top + extra - sp;
                        fixed_copy = n <= UNSQ_SLACK;
                        break;
                    }
                    c = prefix[c3];
                    sp -= 4;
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
                str_pos[next_code] = static_cast<uint16_t>(prev_at);
                str_len[next_code] = static_cast<uint16_t>(prev_here ? prev_len + 1u : 0u);
            }
            prev = code;
            if (out_pos + n < out_size) {
                if (fixed_copy) {
                    std::memcpy(out + out_pos, str, UNSQ_SLACK);
                } else {
                    std::memcpy(out + out_pos, str, n);
                }
                if (record) {
                    str_pos[code] = static_cast<uint16_t>(out_pos);
                    str_len[code] = static_cast<uint16_t>(n);
                    prev_at = out_pos;
                    prev_len = n;
                    prev_here = true;
                }
                out_pos += n;
            } else {
                t.out_pos = static_cast<uint16_t>(out_pos);
                for (uint32_t i = 0; i < n; ++i) d.sink(str[i]);
                out_pos = t.out_pos;
                if (record) {
                    // The buffer may have been written out and refilled.
                    std::memset(str_len + BITS_FIRST_CODE, 0,
                                (next_code + 1u - BITS_FIRST_CODE) * sizeof(uint16_t));
                    prev_here = false;
                }
            }
        }
    defined:
        next_code += 1;
        if (((next_code + 1u) & (BITS_CKPT_SPAN - 1u)) == 0) {
            d.prev_code = static_cast<uint16_t>(prev);
            d.first_byte = static_cast<uint8_t>(first_byte);
            d.next_code = static_cast<uint16_t>(next_code);
            d.bit_buffer = static_cast<uint16_t>(window);
            d.bits_used = static_cast<uint16_t>(used);
            t.in_pos = static_cast<uint16_t>(in_pos);
            t.out_pos = static_cast<uint16_t>(out_pos);
            int32_t r = checkpoint();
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
            if (r == UNSQ_END) break;
            if (next_code == BITS_FIRST_CODE) {
                // A reset: a new run, its first code written by checkpoint.
                record = copies && prev < BITS_FIRST_CODE;
                prev_here = record && d.lead_direct;
                prev_at = out_pos - 1u;
                prev_len = 1;
            }
        }
    }

    d.prev_code = static_cast<uint16_t>(prev);
    d.first_byte = static_cast<uint8_t>(first_byte);
    d.next_code = static_cast<uint16_t>(next_code);
    d.code_width = static_cast<uint16_t>(width);
    d.bit_buffer = static_cast<uint16_t>(window);
    d.bits_used = static_cast<uint16_t>(used);
    t.in_pos = static_cast<uint16_t>(in_pos);
    t.out_pos = static_cast<uint16_t>(out_pos);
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

// The squeezed stream format shared by the encoder (add/) and the decoder
// (extract/): its constants and the few rules both sides compute the same way.
//
// Bit order: the stream is a sequence of 16-bit words, each stored high byte
// first, whose bits are used from the most significant down; a field that does
// not fit in the rest of a word continues at the top of the next one. Word
// boundaries are counted from the first byte of the body and start afresh
// right after the data of every stored block. Codes are 9 to 15 bits wide
// (9 to 14 in streams of the encoder); codes 0-255 are literals, 256 and up
// dictionary strings. No header, no end code: the body ends the data.
#pragma once

#include <cstdint>

namespace mox {

inline constexpr uint16_t BITS_FIRST_CODE = 256;     // first dictionary code of a run
inline constexpr uint16_t BITS_START_WIDTH = 9;      // code width at the start of a run
inline constexpr uint16_t BITS_MAX_WIDTH = 15;       // widest code a reader accepts
inline constexpr uint16_t BITS_CKPT_SPAN = 512;      // N is a multiple of this at a checkpoint
inline constexpr uint16_t BITS_WRITER_FULL = 12288;  // N at which the encoder resets (001)
inline constexpr uint16_t BITS_READER_FULL = 22528;  // N at which a reader resets by itself
inline constexpr uint16_t BITS_LENGTH_BYTES = 2;     // stored block length, high byte first

// Code width for the codes that follow a checkpoint that keeps the
// dictionary, N being the writer's next free code (the reader's plus one):
// the bit length of N. N at a checkpoint is 512..22016; smaller values give 9.
inline uint16_t bits_width_for(uint32_t n) {
    uint16_t width = BITS_START_WIDTH;
    while (width < 16 && (n >> width) != 0) width += 1;
    return width;
}

// The 16-bit word stored at p (high byte first), and the reverse.
inline uint16_t bits_load_word(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline void bits_store_word(uint8_t* p, uint16_t word) {
    p[0] = static_cast<uint8_t>(word >> 8);
    p[1] = static_cast<uint8_t>(word);
}

}  // namespace mox

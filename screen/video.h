// Direct video text output: characters and attributes written straight into
// the text buffer (B800h, or B000h in mode 7), the BIOS cursor, and scrolling
// or clearing rectangles by moving cells inside video memory.
//
// Every call that takes (row, column) does nothing at all when the row is not
// 0-24 or the column not 0-79 (signed). Runs are not clipped at the right
// edge: they go on in column 0 of the next row. Nothing outside the 32 KB text
// buffer is ever written.
#pragma once

#include <cstdint>

namespace mox {

struct VideoState {
    uint16_t segment;
    uint8_t page;
    uint16_t page_offset;
};

// Fill character first, attribute second.
struct FillCell {
    uint8_t character;
    uint8_t attribute;
};

extern VideoState g_video;

void vid_init();
void vid_put_string(int16_t row, int16_t column, const char* text, uint8_t attribute);
void vid_put_text(int16_t row, int16_t column, const char* buffer, uint16_t count,
                  uint8_t attribute);
void vid_put_chars(int16_t row, int16_t column, const char* buffer, uint16_t count);
void vid_set_attr(int16_t row, int16_t column, uint8_t attribute, uint16_t count);
void vid_set_cursor(int16_t row, int16_t column);
void vid_scroll_up(int16_t top, int16_t left, int16_t bottom, int16_t right, int16_t lines,
                   const FillCell* fill);

}  // namespace mox

// Selection panel, status line, timed notices, the disk-full message, the beep
// and the key poll, shared by both workers (the texts differ by worker).
#pragma once

#include <cstdint>

#include "core/block.h"

namespace mox {

struct MessageRecord {
    uint8_t row;
    uint8_t column;
    char spacer;    // always a blank, never shown
    char text[81];  // 80 characters and the NUL
};

struct HighlightState {
    int16_t page_start;
    int16_t row;
    int16_t column;
};

extern MessageRecord status_record_1;
extern MessageRecord status_record_2;
extern MessageRecord notice_bad_password;
extern MessageRecord notice_not_selected;
extern MessageRecord msg_disk_full;
extern HighlightState g_highlight;

// Sets the worker's own texts and clears HighlightState (start of a process).
void screen_reset(WorkerKind kind);

void show_message(const MessageRecord* record, uint8_t attribute);
// -1 when no key waits; else the ASCII code, or the whole key word when that is 0.
int16_t poll_key();
// What poll_key returns for Esc, which stops a walk between entries.
inline constexpr int16_t KEY_ESC = 27;
void beep();
// list: linear address of the SelectionEntry array; count: its entry count.
void panel_draw(uint32_t list, int16_t count, int16_t start);
void highlight_paint(int16_t row, int16_t column, uint8_t attribute);
void highlight_move(uint32_t list, int16_t count, int16_t index);
void highlight_clear();
void status_clear();
void status_show(const char* name);
void skip_notice();
void disk_full_prompt();

}  // namespace mox

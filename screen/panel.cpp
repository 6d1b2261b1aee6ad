// Selection panel, status line, timed notices, the disk-full message, the beep
// and the key poll.
#include "screen/panel.h"

#include <cstring>

#include "screen/video.h"

namespace mox {

// Draws the selection list with its moving highlight and the bottom message lines, and handles the
// speaker beep and key polling that go with them. All drawing goes through the vid_ functions,
// with colours, directory and archive name taken from g_worker. screen_reset has to run first:
// until then the records hold empty texts and the prefixes in g_texts are null, which status_show
// would read through. g_highlight carries the position from one highlight_move to the next, so
// that the old slot can be repainted before the new one.
MessageRecord status_record_1 = {23, 0, ' ', ""};
MessageRecord status_record_2 = {24, 0, ' ', ""};
MessageRecord notice_bad_password = {24, 0, ' ', ""};
MessageRecord notice_not_selected = {24, 0, ' ', ""};
MessageRecord msg_disk_full = {24, 0, ' ', ""};
HighlightState g_highlight;

namespace {

inline constexpr int16_t PANEL_TOP = 3;
inline constexpr int16_t PANEL_BOTTOM = 16;
inline constexpr int16_t PANEL_LEFT = 23;
inline constexpr int16_t PANEL_RIGHT = 78;
inline constexpr int16_t PANEL_FIRST_NAME_COLUMN = 24;
// One cell before the name for the bracket or mark, 12 for the name and one after it. Four slots
// from column 23 take 56 cells and so end exactly at PANEL_RIGHT, 78.
inline constexpr int16_t PANEL_SLOT_WIDTH = 14;
inline constexpr int16_t PANEL_SLOTS_PER_ROW = 4;
// Rows 3 to 16 are 14 rows of 4 slots. highlight_move judges by this number whether an index is on
// the drawn page, so it must change together with the panel's rows and slots.
inline constexpr int16_t PANEL_PAGE_NAMES = 56;
inline constexpr char MARK_SELECTED = 0x10;  // right-pointing triangle, code page 437

inline constexpr int16_t STATUS_TOP = 23;
inline constexpr int16_t STATUS_BOTTOM = 24;
inline constexpr size_t STATUS_DIR_LIMIT = 53;  // a directory text this long is left out

inline constexpr uint16_t PORT_TIMER_DATA = 0x42;
inline constexpr uint16_t PORT_TIMER_CONTROL = 0x43;
inline constexpr uint16_t PORT_SPEAKER = 0x61;
inline constexpr uint32_t BEEP_MS = 333;
inline constexpr uint32_t NOTICE_MS = 1000;
inline constexpr uint32_t KEY_WAIT_POLL_MS = 10;

// The worker's own texts.
struct ScreenTexts {
    const char* line1_prefix;  // "Squeezing :  " / "Unsqueezing :  "
    const char* line2_prefix;  // "       To :  " / "       from :  "
};

ScreenTexts g_texts;
FillCell status_fill = {' ', 0};

const char* const TEXT_BAD_PASSWORD = "This file is being skipped due to an incorrect password.";
const char* const TEXT_NOT_SELECTED_ADD =
    "Encrypted file being skipped becuase encryption is not selected.";
const char* const TEXT_NOT_SELECTED_EXTRACT =
    "Encrypted file being skipped because encryption is not selected.";
const char* const TEXT_DISK_FULL =
    "Fatal Write Error, specified disk is full, press any key to continue.";

void set_text(MessageRecord* record, const char* text) {
    // strncpy writes no NUL when the text fills the space, hence the explicit one in the last
    // byte.
    std::strncpy(record->text, text, sizeof record->text - 1);
    record->text[sizeof record->text - 1] = '\0';
}

// Appends to a record's text; whatever passes its 80 characters is cut.
void append(MessageRecord* record, size_t* len, const char* text) {
    while (*text != '\0' && *len + 1 < sizeof record->text) record->text[(*len)++] = *text++;
    record->text[*len] = '\0';
}

// Length of a selection name within its 13 bytes (0 when it lies outside the
// image).
uint16_t name_length(const char* name) {
    if (name == nullptr) return 0;
    uint16_t len = 0;
    while (len < SEL_NAME_SIZE && name[len] != '\0') ++len;
    return len;
}

}  // namespace

void screen_reset(WorkerKind kind) {
    bool add = kind == WORKER_ADD;
    g_texts.line1_prefix = add ? "Squeezing :  " : "Unsqueezing :  ";
    g_texts.line2_prefix = add ? "       To :  " : "       from :  ";
    set_text(&status_record_1, "");
    set_text(&status_record_2, "");
    set_text(&notice_bad_password, TEXT_BAD_PASSWORD);
    set_text(&notice_not_selected, add ? TEXT_NOT_SELECTED_ADD : TEXT_NOT_SELECTED_EXTRACT);
    set_text(&msg_disk_full, TEXT_DISK_FULL);
    // Column 0 makes the first repaint in highlight_move start at column -1, which the video layer
    // rejects, so no stray cell is coloured before a slot was highlighted.
    g_highlight = {0, 0, 0};
}

void show_message(const MessageRecord* record, uint8_t attribute) {
    vid_put_string(record->row, record->column, record->text, attribute);
}

int16_t poll_key() {
    if (!bios_key_available()) return -1;
    uint16_t key = bios_key_read();
    // The low byte is the ASCII code: 1C0Dh gives 13, while 4800h has none and comes back whole. A
    // word with low byte 0 can never equal -1 (FFFFh), so no key is mistaken for "no key".
    if ((key & 0xFF) != 0) return static_cast<int16_t>(key & 0xFF);
    return static_cast<int16_t>(key);
}

void beep() {
    // The old gate value is written back at the end. If bits 0 and 1 were not both set before, the
    // next beep is then again a change from off to on, which is what port_out counts.
    uint8_t kept = port_in(PORT_SPEAKER);
    port_out(PORT_TIMER_CONTROL, 0xB6);  // channel 2, low then high byte, square wave
    // The control byte announces low byte first, so the order of these two writes matters. 0952h
    // is 2386, and the timer's 1,193,182 Hz divided by 2386 is about 500.
    port_out(PORT_TIMER_DATA, 0x52);     // divisor 0952h: about 500 Hz
    port_out(PORT_TIMER_DATA, 0x09);
    port_out(PORT_SPEAKER, static_cast<uint8_t>(kept | 3));  // gate and speaker on
    clock_wait_from(clock_ms(), BEEP_MS);
    port_out(PORT_SPEAKER, kept);
}

void panel_draw(uint32_t list, int16_t count, int16_t start) {
    uint8_t colour = g_worker.list_colour;
    FillCell fill = {' ', colour};
    // Scrolling by the full height of 14 keeps no row, so the panel is blanked and a short last
    // page shows no names of the page before.
    vid_scroll_up(PANEL_TOP, PANEL_LEFT, PANEL_BOTTOM, PANEL_RIGHT, PANEL_BOTTOM - PANEL_TOP + 1,
                  &fill);
    int16_t i = start;
    for (int16_t row = PANEL_TOP; row <= PANEL_BOTTOM; ++row) {
        for (int16_t slot = 0; slot < PANEL_SLOTS_PER_ROW; ++slot) {
            // Indices outside 0..count-1 are never read: the list was checked
            // only that far.
            if (i < 0 || i >= count) return;
            const char* name = sel_name(list, i);
            uint16_t len = name_length(name);
            if (len == 0) return;
            // Names start at columns 24, 38, 52 and 66.
            int16_t column =
                static_cast<int16_t>(PANEL_FIRST_NAME_COLUMN + PANEL_SLOT_WIDTH * slot);
            int16_t after = static_cast<int16_t>(column + len);
            uint8_t flags = sel_flags(list, i);
            vid_put_text(row, column, name, len, colour);
            if (flags & SEL_BRACKETED) {
                vid_put_text(row, static_cast<int16_t>(column - 1), "(", 1, colour);
                vid_put_text(row, after, ")", 1, colour);
            }
            if (flags & SEL_SELECTED) {
                const char mark = MARK_SELECTED;
                // The mark goes into the cell that "(" may just have taken, so it must be written
                // after the brackets.
                vid_put_text(row, static_cast<int16_t>(column - 1), &mark, 1, colour);
                if (len < 12) vid_put_chars(row, after, " ", 1);
            }
            ++i;
        }
    }
}

// Starts on the bracket cell and covers the whole slot: column 24 paints 23 to 36. Only attributes
// change, the characters stay.
void highlight_paint(int16_t row, int16_t column, uint8_t attribute) {
    vid_set_attr(row, static_cast<int16_t>(column - 1), attribute, PANEL_SLOT_WIDTH);
}

void highlight_move(uint32_t list, int16_t count, int16_t index) {
    highlight_paint(g_highlight.row, g_highlight.column, g_worker.list_colour);
    // An index off the page becomes the first name of a new page: from page_start 0, index 55 is
    // still on the page and 56 redraws from 56. Within the page no name is drawn, so after
    // screen_reset the caller must have drawn the first page itself.
    if (index > g_highlight.page_start + (PANEL_PAGE_NAMES - 1) || index < g_highlight.page_start) {
        g_highlight.page_start = index;
        g_highlight.row = PANEL_TOP;
        g_highlight.column = PANEL_FIRST_NAME_COLUMN;
        panel_draw(list, count, index);
    } else {
        // For d = 6 the column is 24 + 14 * 2 = 52 and the row 3 + 1 = 4.
        int16_t d = static_cast<int16_t>(index - g_highlight.page_start);
        g_highlight.column = static_cast<int16_t>(PANEL_FIRST_NAME_COLUMN +
                                                  PANEL_SLOT_WIDTH * (d % PANEL_SLOTS_PER_ROW));
        g_highlight.row = static_cast<int16_t>(PANEL_TOP + d / PANEL_SLOTS_PER_ROW);
    }
    // Must follow panel_draw, which gives the whole panel the list colour.
    highlight_paint(g_highlight.row, g_highlight.column, g_worker.highlight_colour);
}

// g_highlight keeps its position, so a later highlight_move goes on from the same page.
void highlight_clear() {
    highlight_paint(g_highlight.row, g_highlight.column, g_worker.list_colour);
}

void status_clear() {
    status_fill.attribute = g_worker.normal_colour;
    vid_scroll_up(STATUS_TOP, 0, STATUS_BOTTOM, 79, STATUS_BOTTOM - STATUS_TOP + 1, &status_fill);
}

// Line 1 holds at most 80 characters through the 53-character rule. Line 2 is
// the prefix and the archive name; an archive name too long for the record's
// 80 characters is cut there (the rest is not shown).
void status_show(const char* name) {
    size_t dir_len = std::strlen(g_worker.current_dir);
    size_t len = 0;
    status_record_1.text[0] = '\0';
    append(&status_record_1, &len, g_texts.line1_prefix);
    if (dir_len < STATUS_DIR_LIMIT) append(&status_record_1, &len, g_worker.current_dir);
    // A root such as "C:\" is 3 characters long and brings its own backslash.
    if (dir_len > 3 && dir_len < STATUS_DIR_LIMIT) append(&status_record_1, &len, "\\");
    append(&status_record_1, &len, name);

    len = 0;
    status_record_2.text[0] = '\0';
    append(&status_record_2, &len, g_texts.line2_prefix);
    append(&status_record_2, &len, g_worker.archive_name);

    // Messages overwrite only as many cells as they have characters, so the rest of a longer
    // earlier text has to be cleared first.
    status_clear();
    show_message(&status_record_1, g_worker.list_colour);
    show_message(&status_record_2, g_worker.list_colour);
}

void skip_notice() {
    beep();
    status_clear();
    if (g_worker.options & OPT_ENCRYPT) {
        show_message(&notice_bad_password, g_worker.list_colour);
    } else {
        show_message(&notice_not_selected, g_worker.list_colour);
    }
    // Blocks for a second on top of the beep's 333 ms; keys are not polled meanwhile.
    clock_wait_from(clock_ms(), NOTICE_MS);
    status_clear();
}

// Any key ends the wait, even one typed before the message appeared, and it is taken from the
// ring.
void disk_full_prompt() {
    beep();
    show_message(&msg_disk_full, g_worker.highlight_colour);
    // The key is polled as often as a person can notice, sleeping in between.
    while (poll_key() == -1) clock_wait_from(clock_ms(), KEY_WAIT_POLL_MS);
}

}  // namespace mox

// Direct video text output into the text buffer of the memory image.
#include "screen/video.h"

#include <cstring>

#include "platform/platform.h"

namespace mox {

// Turns screen positions into two-byte cells, character then attribute, of the text buffer inside
// the memory image. vid_init has to run before any drawing, since it sets the segment and page
// offset in g_video from which cell addresses are built. The put and attribute calls share
// write_run, while vid_scroll_up clamps its rectangle and moves or fills rows itself. When the
// buffer does not lie wholly inside the image, they draw nothing.
VideoState g_video;

namespace {

inline constexpr int16_t SCREEN_ROWS = 25;
inline constexpr int16_t SCREEN_COLUMNS = 80;

// Selects the bytes a run touches: both, the character only, or the attribute only. RUN_ATTRS
// never reads `chars`, which is why vid_set_attr may pass nullptr.
enum RunKind : uint8_t { RUN_CELLS, RUN_CHARS, RUN_ATTRS };

// The 32 KB text buffer at `segment`; every cell written lies inside it.
uint8_t* text_buffer() {
    // A segment counts 16-byte steps: B800h becomes linear B8000h.
    return mem_span(static_cast<uint32_t>(g_video.segment) * 16u, VIDEO_REGION_SIZE);
}

bool on_screen(int16_t row, int16_t column) {
    return row >= 0 && row < SCREEN_ROWS && column >= 0 && column < SCREEN_COLUMNS;
}

uint32_t cell_offset(int16_t row, int16_t column) {
    // On page 1, row 3, column 24 is 4096 + (3 * 80 + 24) * 2 = 4624.
    return g_video.page_offset +
           (static_cast<uint32_t>(row) * SCREEN_COLUMNS + static_cast<uint32_t>(column)) * 2u;
}

// Writes `count` cells from (row, column) onwards, linearly (a run passing
// column 79 goes on in the next row); stops at the end of the text buffer.
void write_run(int16_t row, int16_t column, RunKind kind, const char* chars, uint16_t count,
               uint8_t attribute) {
    // Only the start is checked against the screen. A run that passes the end of row 24 goes on
    // into the bytes behind the visible page.
    if (!on_screen(row, column)) return;
    uint8_t* buffer = text_buffer();
    if (buffer == nullptr) return;
    uint32_t offset = cell_offset(row, column);
    for (uint16_t i = 0; i < count && offset + 2 <= VIDEO_REGION_SIZE; ++i, offset += 2) {
        if (kind != RUN_ATTRS) buffer[offset] = static_cast<uint8_t>(chars[i]);
        if (kind != RUN_CHARS) buffer[offset + 1] = attribute;
    }
}

}  // namespace

void vid_init() {
    uint8_t mode = 0;
    uint8_t page = 0;
    bios_get_video_mode(&mode, &page);
    g_video.segment = mode == 7 ? SEG_VIDEO_MONO : SEG_VIDEO_COLOUR;
    g_video.page = page;
    // The cells of a page take 25 * 80 * 2 = 4000 bytes, but pages start 4096 apart, so page 2
    // begins at 8192.
    g_video.page_offset = static_cast<uint16_t>(page * 4096u);
}

void vid_put_string(int16_t row, int16_t column, const char* text, uint8_t attribute) {
    size_t len = std::strlen(text);
    // Without the cap the 16-bit cast would wrap, and a text of 65536 characters would count as 0.
    write_run(row, column, RUN_CELLS, text, static_cast<uint16_t>(len > 0xFFFF ? 0xFFFF : len),
              attribute);
}

void vid_put_text(int16_t row, int16_t column, const char* buffer, uint16_t count,
                  uint8_t attribute) {
    write_run(row, column, RUN_CELLS, buffer, count, attribute);
}

void vid_put_chars(int16_t row, int16_t column, const char* buffer, uint16_t count) {
    write_run(row, column, RUN_CHARS, buffer, count, 0);
}

void vid_set_attr(int16_t row, int16_t column, uint8_t attribute, uint16_t count) {
    write_run(row, column, RUN_ATTRS, nullptr, count, attribute);
}

void vid_set_cursor(int16_t row, int16_t column) {
    bios_set_cursor(g_video.page, static_cast<uint8_t>(row), static_cast<uint8_t>(column));
}

void vid_scroll_up(int16_t top, int16_t left, int16_t bottom, int16_t right, int16_t lines,
                   const FillCell* fill) {
    // Edges beyond the bottom or right are pulled in; negative or reversed ones leave the screen
    // unchanged.
    if (top < 0) return;
    if (top > 24) top = 24;
    if (left < 0) return;
    if (left > 79) left = 79;
    if (bottom < top) return;
    if (bottom > 24) bottom = 24;
    if (right < left) return;
    if (right > 79) right = 79;
    int16_t height = static_cast<int16_t>(bottom - top + 1);
    int16_t width = static_cast<int16_t>(right - left + 1);
    if (lines < 0) return;
    // With lines equal to the height nothing is moved and the whole rectangle is filled, which is
    // how callers clear an area.
    if (lines > height) lines = height;
    uint8_t* buffer = text_buffer();
    if (buffer == nullptr || fill == nullptr) return;
    uint32_t span = static_cast<uint32_t>(width) * 2u;
    auto row_fits = [span](uint32_t offset) { return offset + span <= VIDEO_REGION_SIZE; };
    for (int16_t k = 0; k < height - lines; ++k) {
        uint32_t to = cell_offset(static_cast<int16_t>(top + k), left);
        uint32_t from = cell_offset(static_cast<int16_t>(top + lines + k), left);
        if (row_fits(to) && row_fits(from)) std::memmove(buffer + to, buffer + from, span);
    }
    for (int16_t k = static_cast<int16_t>(height - lines); k < height; ++k) {
        uint32_t to = cell_offset(static_cast<int16_t>(top + k), left);
        if (!row_fits(to)) continue;
        for (uint32_t i = 0; i < span; i += 2) {
            buffer[to + i] = fill->character;
            buffer[to + i + 1] = fill->attribute;
        }
    }
}

}  // namespace mox

// The launch contract: constants of the parameter block, its lists and the
// archive entry, and the worker state taken from the block at start.
//
// The ParamBlock, both SelectionEntry lists, the offsets table and the archive
// name live in the launcher's memory (the shared image of platform.h); the
// worker keeps their linear addresses, checked at start, and reads and writes
// them in place field by field.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace mox {

enum WorkerKind : uint8_t { WORKER_ADD = 1, WORKER_EXTRACT = 2 };

// Launch token shared by the launcher and both workers.
inline constexpr const char* LAUNCH_TOKEN = "MOXRUN";

// ParamBlock layout (36 bytes used).
inline constexpr uint32_t BLOCK_SIZE = 36;
inline constexpr uint32_t PB_NORMAL_COLOUR = 0;
inline constexpr uint32_t PB_HIGHLIGHT_COLOUR = 1;
inline constexpr uint32_t PB_LIST_COLOUR = 2;
inline constexpr uint32_t PB_OPTIONS = 4;
inline constexpr uint32_t PB_ARCHIVE_HANDLE = 6;
inline constexpr uint32_t PB_DIR_COUNT = 8;
inline constexpr uint32_t PB_ARCHIVE_COUNT = 10;
inline constexpr uint32_t PB_DIR_LIST = 12;
inline constexpr uint32_t PB_ARCHIVE_LIST = 16;
inline constexpr uint32_t PB_ARCHIVE_OFFSETS = 20;
inline constexpr uint32_t PB_ARCHIVE_NAME = 24;
inline constexpr uint32_t PB_REFUSE_ADD = 28;
inline constexpr uint32_t PB_CHANGED = 30;
inline constexpr uint32_t PB_ASK_EXISTING = 32;

// SelectionEntry: flag byte and 13-byte NUL-terminated 8.3 name.
inline constexpr uint32_t SEL_ENTRY_SIZE = 14;
inline constexpr uint32_t SEL_NAME_SIZE = 13;
inline constexpr uint8_t SEL_SELECTED = 0x80;
inline constexpr uint8_t SEL_BRACKETED = 0x40;
inline constexpr uint8_t SEL_ENCRYPTED = 0x10;

// Option bits of `options`.
inline constexpr uint16_t OPT_ARK_FILES = 0x10;
inline constexpr uint16_t OPT_ENCRYPT = 0x20;
inline constexpr uint16_t OPT_SQUEEZE = 0x80;
inline constexpr uint16_t OPT_MOVE = 0x100;

// Answers of ask_existing.
inline constexpr int16_t ANSWER_REPLACE = 0;
inline constexpr int16_t ANSWER_SKIP = 1;
inline constexpr int16_t ANSWER_REPLACE_ALL = 2;
inline constexpr int16_t ANSWER_ABORT = -1;

// Archive entry.
inline constexpr uint8_t ENTRY_MARKER = 0xD5;
inline constexpr uint8_t METHOD_END = 0x00;
inline constexpr uint8_t METHOD_STORED = 0x02;
inline constexpr uint8_t METHOD_SQUEEZED = 0x50;
inline constexpr uint8_t METHOD_REMOVED = 0x7F;
inline constexpr uint32_t HEADER_SIZE = 31;

inline constexpr uint32_t ARCHIVE_NAME_SIZE = 128;  // 127 characters and the NUL

// Worker state taken from the block at start (module state; one per process).
struct WorkerState {
    WorkerKind kind;
    uint8_t normal_colour;
    uint8_t highlight_colour;
    uint8_t list_colour;
    uint16_t options;
    int16_t archive_handle;
    int16_t dir_count;
    int16_t archive_count;
    uint32_t dir_list;         // linear address of dir_list[0]
    uint32_t archive_list;     // linear address of archive_list[0]
    uint32_t archive_offsets;  // linear address of archive_offsets[0]
    uint8_t refuse_add;
    uint8_t ask_existing[4];  // the far pointer bytes as they stand in the block
    uint32_t block;           // linear address of the block (for `changed`)
    char archive_name[ARCHIVE_NAME_SIZE];
    char current_dir[CURRENT_DIR_MAX];
    int16_t replace_all;
};

extern WorkerState g_worker;

// Clears the worker state (start of a process, or between in-process runs).
void worker_state_reset();

// Selection list access; `list` is a linear address, `i` an index that the
// start-up checks placed inside the list.
inline uint32_t sel_entry(uint32_t list, int i) {
    return list + static_cast<uint32_t>(i) * SEL_ENTRY_SIZE;
}
inline uint8_t sel_flags(uint32_t list, int i) {
    return mem_rd8(sel_entry(list, i));
}
inline void sel_set_flags(uint32_t list, int i, uint8_t f) {
    mem_wr8(sel_entry(list, i), f);
}
// Pointer to the 13 name bytes of entry i (inside the image; not necessarily
// NUL-terminated when the launcher wrote garbage: use name_allowed first).
inline const char* sel_name(uint32_t list, int i) {
    return reinterpret_cast<const char*>(mem_span(sel_entry(list, i) + 1, SEL_NAME_SIZE));
}
inline int32_t archive_offset(int i) {
    return static_cast<int32_t>(mem_rd32(g_worker.archive_offsets + static_cast<uint32_t>(i) * 4));
}
// The panel of the extract worker reads archive_count again from the block.
inline int16_t block_archive_count() {
    return static_cast<int16_t>(mem_rd16(g_worker.block + PB_ARCHIVE_COUNT));
}
inline void block_set_changed() {
    mem_wr16(g_worker.block + PB_CHANGED, 1);
}

// Asks the launcher about the highlighted name (ask_existing).
int16_t ask_existing();

// A name from outside may be used for a file only when it is 1 to 12
// characters before a NUL within its 13 bytes, is not "." or "..", and holds
// no '/', '\' or ':' and no control character (00h-1Fh, 7Fh).
bool name_allowed(const char* name13);

// Full DOS path of a file of the current directory: current_dir, a backslash
// unless current_dir already ends with one, and the name. Writes at most
// size - 1 characters.
void dos_full_path(const char* name, char* out, uint32_t size);

}  // namespace mox

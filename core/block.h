// The launch contract on the worker's side: the worker state taken from the
// block at start and the helpers that read and write the launcher's memory
// in place (the layout itself is in core/format.h).
//
// The ParamBlock, both SelectionEntry lists, the offsets table and the archive
// name live in the launcher's memory (the shared image of platform.h); the
// worker keeps their linear addresses, checked at start, and reads and writes
// them in place field by field.
#pragma once

#include <cstdint>

#include "core/format.h"
#include "platform/platform.h"

namespace mox {

enum WorkerKind : uint8_t { WORKER_ADD = 1, WORKER_EXTRACT = 2 };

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

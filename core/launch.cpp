// The launch contract on the worker's side: the block address, and the host
// checks of the block, its lists, the offsets table and the archive name
// before the worker state is taken.
#include "core/launch.h"

#include <cstring>

namespace mox {

namespace {

// Linear address of the far pointer stored at `linear`.
uint32_t far_at(uint32_t linear) {
    return far_linear(mem_rd32(linear));
}

// A table of `size` bytes at `linear` lies inside the image. An empty table
// touches nothing and always passes.
bool table_ok(uint32_t linear, uint32_t size) {
    return size == 0 || mem_range_ok(linear, size);
}

// A selection list of `count` entries and its terminator slot.
bool list_ok(uint32_t linear, int16_t count) {
    return table_ok(linear, (static_cast<uint32_t>(count) + 1) * SEL_ENTRY_SIZE);
}

// Copies the archive name: up to its NUL, at most 128 bytes read, all inside
// the image; without a NUL within them the copy is cut to 127 characters.
bool take_archive_name(uint32_t linear) {
    uint32_t i = 0;
    for (; i < ARCHIVE_NAME_SIZE - 1; ++i) {
        if (!mem_range_ok(linear + i, 1)) return false;
        char c = static_cast<char>(mem_rd8(linear + i));
        g_worker.archive_name[i] = c;
        if (c == '\0') return true;
    }
    // The 128th byte is read too; whatever it holds, the copy ends here.
    if (!mem_range_ok(linear + i, 1)) return false;
    g_worker.archive_name[i] = '\0';
    return true;
}

}  // namespace

uint32_t parse_block_address(const char* text) {
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > 0xFFFFFFFFull) value = 0xFFFFFFFFull + 1;  // stays saturated
    }
    return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

bool worker_take_block(WorkerKind kind, uint32_t block_address) {
    uint32_t block = far_linear(block_address);
    if (!mem_range_ok(block, BLOCK_SIZE)) return false;

    WorkerState w;
    std::memset(&w, 0, sizeof w);
    w.kind = kind;
    w.block = block;
    w.normal_colour = mem_rd8(block + PB_NORMAL_COLOUR);
    w.highlight_colour = mem_rd8(block + PB_HIGHLIGHT_COLOUR);
    w.list_colour = mem_rd8(block + PB_LIST_COLOUR);
    w.options = mem_rd16(block + PB_OPTIONS);
    w.archive_handle = static_cast<int16_t>(mem_rd16(block + PB_ARCHIVE_HANDLE));
    w.dir_count = static_cast<int16_t>(mem_rd16(block + PB_DIR_COUNT));
    w.archive_count = static_cast<int16_t>(mem_rd16(block + PB_ARCHIVE_COUNT));
    w.dir_list = far_at(block + PB_DIR_LIST);
    w.archive_list = far_at(block + PB_ARCHIVE_LIST);
    w.archive_offsets = far_at(block + PB_ARCHIVE_OFFSETS);
    w.refuse_add = mem_rd8(block + PB_REFUSE_ADD);
    for (uint32_t i = 0; i < FAR_POINTER_SIZE; ++i) {
        w.ask_existing[i] = mem_rd8(block + PB_ASK_EXISTING + i);
    }

    if (w.archive_count < 0) return false;
    if (!list_ok(w.archive_list, w.archive_count)) return false;
    if (!table_ok(w.archive_offsets, static_cast<uint32_t>(w.archive_count) * OFFSET_SIZE)) {
        return false;
    }
    if (kind == WORKER_ADD) {
        if (w.dir_count < 0) return false;
        if (!list_ok(w.dir_list, w.dir_count)) return false;
    }

    uint32_t name = far_at(block + PB_ARCHIVE_NAME);
    // The state is taken only once every check has passed.
    char keep_dir[CURRENT_DIR_MAX];
    std::memcpy(keep_dir, g_worker.current_dir, sizeof keep_dir);
    g_worker = w;
    std::memcpy(g_worker.current_dir, keep_dir, sizeof keep_dir);
    if (!take_archive_name(name)) {
        g_worker.archive_name[0] = '\0';
        return false;
    }
    return true;
}

}  // namespace mox

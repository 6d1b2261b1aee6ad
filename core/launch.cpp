// Start-up and end of both workers: the launch checks and their refusal, the
// block address, the worker state and the host checks of the block, the
// memory set-up, the driver, and the exit status.
#include "core/launch.h"

#include <cstring>

#include "core/arena.h"
#include "core/entry.h"
#include "screen/panel.h"
#include "screen/video.h"

namespace mox {

namespace {

inline constexpr int STATUS_FAILED = 255;
inline constexpr uint8_t REFUSAL_ATTRIBUTE = 7;
inline constexpr uint32_t FAR_POINTER_SIZE = 4;
inline constexpr uint32_t OFFSET_SIZE = 4;

const char* refusal_text(WorkerKind kind) {
    return kind == WORKER_ADD ? "Please run MOX.EXE not MOX1.EXE"
                              : "Please run MOX.EXE not MOX2.EXE";
}

void refuse_launch(WorkerKind kind, bool shared) {
    const FillCell blank = {' ', REFUSAL_ATTRIBUTE};
    vid_scroll_up(0, 0, 24, 79, 24, &blank);
    vid_set_cursor(1, 0);
    vid_put_string(1, 0, refusal_text(kind), REFUSAL_ATTRIBUTE);
    if (!shared) host_error_line(refusal_text(kind));
}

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

int worker_main(int argc, char** argv, WorkerKind kind, DriverFn driver,
                WriteFailHandler on_write_fail) {
    worker_state_reset();
    arena_reset();
    g_worker.kind = kind;
    bool shared = mem_attach();
    vid_init();

    if (argc != 3 || std::strcmp(argv[1], LAUNCH_TOKEN) != 0) {
        refuse_launch(kind, shared);
        return STATUS_FAILED;
    }
    if (!shared) {
        host_error_line(kind == WORKER_ADD
                            ? "mox1: no shared memory image (MOX_MEMORY); start it through mox"
                            : "mox2: no shared memory image (MOX_MEMORY); start it through mox");
        return STATUS_FAILED;
    }
    if (!worker_take_block(kind, parse_block_address(argv[2]))) return STATUS_FAILED;

    if (kind == WORKER_EXTRACT) {
        uint32_t slot = sel_entry(g_worker.archive_list, g_worker.archive_count);
        mem_wr8(slot, 0);
        mem_wr8(slot + 1, 0);
    }
    // Without a readable working directory a full path would be built from
    // an empty text and name a file at the root: the run cannot start.
    if (dos_current_dir(g_worker.current_dir, sizeof g_worker.current_dir) == 0) {
        host_error_line("mox: the working directory cannot be read");
        return STATUS_FAILED;
    }
    screen_reset(kind);
    if (arena_setup() != 0) return STATUS_FAILED;
    transfer_set_write_fail(kind == WORKER_EXTRACT ? extract_disk_full_exit : on_write_fail);

    int16_t result = driver();
    if (result != 0) return STATUS_FAILED;
    arena_release();
    if (kind == WORKER_ADD && g_worker.refuse_add != 0 && (g_worker.options & OPT_ENCRYPT) != 0) {
        archive_trim(g_worker.archive_handle);
    }
    return 0;
}

}  // namespace mox

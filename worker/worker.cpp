// Start-up and end of both worker processes: vid_init, the launch checks and
// the refusal, the block, the working directory, the memory set-up, the
// driver, and the exit status.
#include "worker/worker.h"

#include <cstring>

#include "core/arena.h"
#include "core/entry.h"
#include "core/launch.h"
#include "screen/panel.h"
#include "screen/video.h"

namespace mox {

namespace {

inline constexpr uint8_t REFUSAL_ATTRIBUTE = 7;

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

}  // namespace

int worker_main(int argc, char** argv, WorkerKind kind, DriverFn driver,
                WriteFailHandler on_write_fail) {
    worker_state_reset();
    arena_reset();
    g_worker.kind = kind;
    bool shared = mem_attach();
    report_attach();
    vid_init();

    if (argc != 3 || std::strcmp(argv[1], LAUNCH_TOKEN) != 0) {
        refuse_launch(kind, shared);
        return WORKER_FAILED;
    }
    if (!shared) {
        host_error_line(kind == WORKER_ADD
                            ? "mox1: no shared memory image (MOX_MEMORY); start it through mox"
                            : "mox2: no shared memory image (MOX_MEMORY); start it through mox");
        return WORKER_FAILED;
    }
    if (!worker_take_block(kind, parse_block_address(argv[2]))) return WORKER_FAILED;

    if (kind == WORKER_EXTRACT) {
        uint32_t slot = sel_entry(g_worker.archive_list, g_worker.archive_count);
        mem_wr8(slot, 0);
        mem_wr8(slot + 1, 0);
    }
    // Without a readable working directory a full path would be built from
    // an empty text and name a file at the root: the run cannot start.
    if (dos_current_dir(g_worker.current_dir, sizeof g_worker.current_dir) == 0) {
        host_error_line("mox: the working directory cannot be read");
        return WORKER_FAILED;
    }
    screen_reset(kind);
    if (arena_setup() != 0) return WORKER_FAILED;
    transfer_set_write_fail(on_write_fail);

    int16_t result = driver();
    if (result != 0) return WORKER_FAILED;
    arena_release();
    if (kind == WORKER_ADD && g_worker.refuse_add != 0 && (g_worker.options & OPT_ENCRYPT) != 0) {
        archive_trim(g_worker.archive_handle);
    }
    return 0;
}

}  // namespace mox

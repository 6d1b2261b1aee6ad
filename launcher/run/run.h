// The launcher's side of the host contract: builds the 1 MiB memory image (a
// memfd) with the BIOS data area, the parameter block, both selection lists
// with their terminator slots, the offsets table and the archive name; starts
// a worker with the launch token and the block address; answers ask_existing
// on the callback socket; and after the exit reads the status, `changed`, the
// selection flags, the speaker count and the screen.
//
// Signals: while a worker runs, SIGINT, SIGTERM and SIGHUP to the launcher
// (unless they were ignored when it started) are passed on to the worker and
// the launcher waits for it to end; a second one while it ends is passed on
// as SIGKILL. The handler calls any handler that was installed before it (the
// live view's, which gives the terminal back), and the one before is in force
// again once run_worker returns. The worker gets SIGKILL from the kernel
// should the launcher die first (PR_SET_PDEATHSIG, set in the child and
// checked against a launcher that died before it was set).
#pragma once

#include <signal.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/layout.h"

namespace mox::launch {

class HostReport;

// One SelectionEntry as the launcher lays it out: flag byte and 13 raw name
// bytes (tests may put anything there).
struct SelItem {
    uint8_t flags = 0;
    uint8_t name[13] = {};
};
SelItem sel_item(const std::string& name, uint8_t flags);

// Default far address of the block: segment 1234h, offset 0010h (305397776).
inline constexpr uint32_t DEFAULT_BLOCK_FAR = 0x12340010u;

// What only the tests set: a launch that leaves the contract on purpose
// (other arguments, another block address, preset terminator bytes, counts
// and handle), less DOS memory, no MOX_MEMORY and a file size limit. A run
// of the mox program leaves them all as they are.
struct RunTestHooks {
    std::optional<std::vector<std::string>> args;  // argv[1..]; default {"MOXRUN", block address}
    uint32_t block_far = DEFAULT_BLOCK_FAR;
    SelItem dir_terminator{};              // bytes of dir_list's terminator slot
    SelItem archive_terminator{};          // bytes of archive_list's terminator slot
    std::optional<int16_t> dir_count;      // default dir_list.size()
    std::optional<int16_t> archive_count;  // default archive_list.size()
    std::optional<int16_t> handle_field;   // default archive_fd
    std::optional<uint32_t> dos_free;      // MOX_DOS_FREE
    bool pass_memory = true;               // false: MOX_MEMORY is not set
    uint64_t fsize_limit = 0;              // RLIMIT_FSIZE in bytes (SIGXFSZ ignored); 0 = none
};

// What a run is: the worker, the block's settings, the lists, the archive,
// the questions' answers, keys, the directory, what is kept of the image,
// the ticks and the report.
struct RunSpec {
    std::string worker;  // path of mox1 or mox2
    uint8_t normal_colour = 0x07;
    uint8_t highlight_colour = 0x70;
    uint8_t list_colour = 0x1F;
    uint16_t options = 0;
    uint8_t refuse_add = 0;
    std::vector<SelItem> dir_list;      // the terminator slot (flags 0) is added behind
    std::vector<SelItem> archive_list;  // likewise
    std::vector<int32_t> offsets;       // one per archive_list entry
    std::string archive_name;
    int archive_fd = -1;  // inherited as is, at its current position
    // Answers ask_existing; `image` is the live memory image. Unset: the
    // block's pointer is 0 and no socket is passed (every call answers -1).
    std::function<int16_t(const uint8_t* image)> ask;
    std::vector<uint16_t> keys;  // preloaded into the keyboard ring
    uint8_t video_mode = 3;
    uint8_t page = 0;
    std::string cwd;  // working directory of the worker ("" = ours)
    // What RunResult::image keeps of the image after the run: all of it
    // (tests), or only the BIOS data area and the text buffer (`keep_screen`,
    // what the mox program reads: 36 KB, not a megabyte twice over); with
    // neither, nothing.
    bool keep_image = true;
    bool keep_screen = false;
    // Edits the image after the layout, before the start (a screen to start
    // on; in tests bad blocks).
    std::function<void(uint8_t* image)> tamper;
    // Called about every 10 ms while the worker runs (live screen, key input).
    std::function<void(uint8_t* image)> on_tick;
    // Writes to this descriptor (the archive an add appends to) are sent on
    // their way to the disk about every 10 ms while the worker runs, so that
    // the sync after the run has little left to wait for. -1: none.
    int writeback_fd = -1;
    // The host report page the worker publishes in (MOX_HOST_REPORT); it is
    // cleared before the start and outlives the run. Unset: none is passed.
    HostReport* report = nullptr;
    // The files the worker creates stay under their partial names after
    // the close (MOX_HOLD_CLOSED, named after the launcher), for the
    // launcher to place (launcher/cli/held_files.h).
    bool hold_closed = false;
    // A name view for the worker (platform/name_view.h: MOX_NAME_VIEW names
    // this descriptor, which it inherits): the names of its list stand for
    // files of other folders or names. -1: none.
    int name_view_fd = -1;
    RunTestHooks test;  // left as they are by the mox program
};

// A copy of the memory image after a run, in memory that costs nothing until
// written: all of it, or only the BIOS data area and the text buffer of the
// video mode (every other byte reads as zero). Copies share the bytes, which never change.
class ImageCopy {
   public:
    bool empty() const { return bytes_ == nullptr; }
    size_t size() const { return empty() ? 0 : MEM_SIZE; }
    const uint8_t* data() const { return bytes_.get(); }
    const uint8_t& operator[](size_t at) const { return bytes_.get()[at]; }
    // The whole image.
    void keep_image(const uint8_t* image);
    // The data area (400h-4FFh) and the 32 KB text buffer of its video mode.
    void keep_screen(const uint8_t* image);

   private:
    uint8_t* fresh();
    std::shared_ptr<uint8_t> bytes_;
};

struct RunResult {
    int status = -1;  // exit status; 128 + signal when killed
    int pid = 0;      // the worker's process id (0 when it was not started)
    // The first of SIGINT, SIGTERM or SIGHUP that reached the launcher while
    // the worker ran (and was passed on to it); 0 when none.
    int signal = 0;
    uint16_t changed = 0;
    std::vector<uint8_t> dir_flags;        // flag bytes after the run, terminator slot included
    std::vector<uint8_t> archive_flags;    // likewise
    uint8_t archive_terminator_name0 = 0;  // first name byte of archive_list's terminator slot
    uint16_t speaker_count = 0;
    int ask_calls = 0;
    std::string stderr_text;
    ImageCopy image;  // the image after the run, as RunSpec::keep_image / keep_screen say
    uint32_t block_linear = 0;
    // Linear address of the active page (from the mode and page in the image).
    uint32_t video_base() const;
    // The active page as the worker left it: 25 x 80 cells.
    uint8_t ch(int row, int col) const;
    uint8_t attr(int row, int col) const;
    std::string row_text(int row) const;  // 80 characters, trailing blanks kept
};

// Path of the worker `name` ("mox1", "mox2"): in MOX_WORKER_DIR when that is
// set; else beside the running program (a build tree) when it is there; else
// in the installed workers' directory, libexec/mox beside the program's bin/
// (MOX_WORKER_FROM_BIN, from the build): the first of worker_places that
// holds it; when none does, the first place.
std::string worker_path(const std::string& name);

// A place where mox looks for a worker: its path and what the place is
// ("MOX_WORKER_DIR", "beside mox", "the installed place").
struct WorkerPlace {
    std::string path;
    std::string where;
};
// The places in the order taken: MOX_WORKER_DIR's folder alone when it is
// set, else beside the program, then the installed workers' directory.
std::vector<WorkerPlace> worker_places(const std::string& name);

RunResult run_worker(const RunSpec& spec);

// What the caller of run_workers does between the runs, on its own thread
// while the others run (what it does there delays only the starts and the
// watching of the workers, never their work).
// What a view of the runs of run_workers says on each tick.
enum WorkersStep {
    WORKERS_GO_ON,
    WORKERS_NO_MORE,  // no later run starts (the user stopped the walk); those running go on
    WORKERS_KILL,     // those running are killed (SIGKILL) and no later run starts
};

struct RunHooks {
    // Just before run `i` starts, on the spec it starts with: a copy of
    // specs[i], to fill in with what is made only now (a folder, its working
    // directory). False: it does not start, nor any run after it.
    std::function<bool(size_t i, RunSpec& spec)> before_start;
    // As soon as run `i` has ended (runs end in any order), on its result as
    // run_workers returns it. False: no later run starts; those running go
    // on to their end.
    std::function<bool(size_t i, const RunResult& result)> on_end;
    // About every 10 ms, after each run's own tick (RunSpec::on_tick): the
    // live image of every run (nullptr before its start and after its
    // end), for a view of them all (launcher/cli/side_view.h).
    std::function<WorkersStep(const std::vector<uint8_t*>& images)> on_tick;
};

// The runs of `specs` side by side, at most `at_once` workers at a time,
// started in order, each as run_worker runs it (its own image, channels and
// report; its archive descriptor its own file). No questions are served:
// every ask answers -1, so these are runs that meet no name. A signal to the
// launcher goes on to every worker running, and no later run starts then
// (its result keeps status -1 and pid 0, and its signal says which; a run a
// hook kept from starting has status -1 and pid 0 too). A hook that throws ends every worker
// running (SIGKILL, reaped) and the exception goes on. The results in the order of `specs`.
std::vector<RunResult> run_workers(const std::vector<RunSpec>& specs, unsigned at_once,
                                   const RunHooks& hooks = {});

// Holds SIGINT, SIGTERM and SIGHUP back while it lives (a launcher that puts
// the archive right after a run is not ended half way); one that arrived
// meanwhile takes effect when it goes.
class SignalsHeld {
   public:
    SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
    ~SignalsHeld();

   private:
    sigset_t saved_;  // the signal mask before
};

}  // namespace mox::launch

// Fuzz target: a whole extract of a garbage archive, in process, in a
// scratch directory. The input is an archive file; the launcher's side scans
// it and chooses its entries as mox extract does (live entries whose names
// the host contract allows), lays out the memory image, and the extract
// worker runs from its start-up checks to its exit status on that image. The
// first input byte picks --move and the answer to a name that exists.
//
// Whatever the archive holds: the worker ends with 0 or 255 (or in its
// disk-full stop), creates files only in the directory and only under
// names of the chosen entries, and changes no byte of the archive but method
// bytes of chosen entries, to 7Fh, with --move after a complete walk.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/block.h"
#include "extract/extract.h"
#include "launcher/archive/archive.h"
#include "launcher/names/select.h"
#include "launcher/run/image.h"
#include "launcher/run/run.h"
#include "platform/platform.h"
#include "worker/worker.h"

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
    if (!ok) std::abort();
}

struct Scratch {
    fs::path root;  // holds `work` alone
    fs::path work;  // the working directory of the extract
    int memory = -1;
    uint8_t* image = nullptr;
};
Scratch g;

// The disk-full stop ends the process: here it ends the run.
struct Exited {
    int status;
};
void exit_by_throw(int status) {
    throw Exited{status};
}
mox::PlatformOps g_ops;

int16_t g_answer = mox::ANSWER_SKIP;
int16_t answer() {
    return g_answer;
}

void clear_work() {
    for (const auto& f : fs::directory_iterator(g.work)) fs::remove_all(f.path());
}

// The archive's own name: longer than any entry name, so that no entry can
// stand for it.
constexpr const char* ARCHIVE = "the-archive-file";

// Once per process (libFuzzer, or the replay over the corpus).
void set_up() {
    char tmpl[] = "/tmp/mox-fuzz-extract-XXXXXX";
    check(mkdtemp(tmpl) != nullptr);
    g.root = tmpl;
    g.work = g.root / "work";
    fs::create_directory(g.work);
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(g.root, ec);
    });
    // The image the launcher lays out, shared with the worker's view of it
    // through MOX_MEMORY as in a real run.
    g.memory = memfd_create("fuzz-extract-image", 0);
    check(g.memory >= 0 && ftruncate(g.memory, mox::MEM_SIZE) == 0);
    void* map = mmap(nullptr, mox::MEM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, g.memory, 0);
    check(map != MAP_FAILED);
    g.image = static_cast<uint8_t*>(map);
    setenv("MOX_MEMORY", ("/dev/fd/" + std::to_string(g.memory)).c_str(), 1);
    unsetenv("MOX_HOST_REPORT");
    unsetenv("MOX_DOS_FREE");
    g_ops = *mox::platform_posix_ops();
    g_ops.exit_process = exit_by_throw;
    mox::platform_set_ops(&g_ops);
    mox::host_set_ask_hook(answer);
    mox::clock_use_virtual(true);  // beeps and notices take no time
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (set_up(), true);
    (void)ready;
    // A squeezed body decodes to at most about half the square of its codes:
    // the bound on the input bounds the files written.
    if (size < 1 || size > 4096) return 0;
    const bool move = (data[0] & 1) != 0;
    static const int16_t answers[] = {mox::ANSWER_SKIP, mox::ANSWER_REPLACE,
                                      mox::ANSWER_REPLACE_ALL, mox::ANSWER_ABORT, 7};
    g_answer = answers[(data[0] >> 1) % 5];
    const std::vector<uint8_t> archive(data + 1, data + size);

    // The worker works in its working directory; the fuzzer's own (where
    // its corpus lies) is restored afterwards.
    const int home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(home >= 0 && chdir(g.work.c_str()) == 0);
    clear_work();
    int fd = open(ARCHIVE, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0);
    check(archive.empty() ||
          write(fd, archive.data(), archive.size()) == static_cast<ssize_t>(archive.size()));

    // The launcher's choice, as mox extract makes it.
    const mox::launch::ArchiveScan scan = mox::launch::scan_archive(fd);
    mox::launch::RunSpec spec;
    spec.options = move ? mox::OPT_MOVE : 0;
    std::set<std::string> chosen;
    for (const mox::launch::ArchiveEntry& e : scan.live()) {
        if (e.end() > mox::ARCHIVE_POS_MAX || spec.archive_list.size() >= 200) continue;
        const bool ok = mox::launch::entry_name_problem(e.raw_name).empty();
        mox::launch::SelItem item;
        item.flags = static_cast<uint8_t>((ok ? mox::SEL_SELECTED : 0) |
                                          (e.encrypted != 0 ? mox::SEL_ENCRYPTED : 0));
        std::memcpy(item.name, e.raw_name, sizeof item.name);
        spec.archive_list.push_back(item);
        spec.offsets.push_back(static_cast<int32_t>(e.method_pos()));
        if (ok) chosen.insert(e.name);
    }
    spec.archive_name = ARCHIVE;
    // The worker's own copy of the handle (its disk-full stop closes it).
    const int worker_fd = dup(fd);
    check(worker_fd >= 0);
    spec.archive_fd = worker_fd;
    spec.ask = [](const uint8_t*) -> int16_t { return 0; };  // a callback is there
    spec.keys = {0x3920};
    std::memset(g.image, 0, mox::MEM_SIZE);
    mox::launch::lay_out_image(g.image, spec);

    // The worker, from its start-up to its status.
    std::string address = std::to_string(spec.test.block_far);
    char name[] = "mox2", token[] = "MOXRUN";
    char* argv[] = {name, token, address.data(), nullptr};
    lseek(worker_fd, 0, SEEK_SET);
    int status;
    try {
        mox::extract_reset();
        status = mox::worker_main(3, argv, mox::WORKER_EXTRACT, mox::extract_run,
                                  mox::extract_disk_full_exit);
        close(worker_fd);
    } catch (const Exited& e) {
        status = e.status;  // the stop closed the worker's handle itself
    }
    mox::platform_memory_reset();
    check(status == 0 || status == 255);

    // Files only here, only of chosen entries.
    for (const auto& f : fs::directory_iterator(g.root)) check(f.path() == g.work);
    for (const auto& f : fs::directory_iterator(g.work)) {
        const std::string n = f.path().filename();
        if (n == ARCHIVE) continue;
        check(chosen.count(n) == 1);
        check(mox::name_allowed(n.c_str()));
    }
    // The archive: only method bytes of chosen entries, only to 7Fh.
    std::vector<uint8_t> now(archive.size() + 1);
    check(pread(fd, now.data(), now.size(), 0) == static_cast<ssize_t>(archive.size()));
    close(fd);
    std::set<int64_t> methods;
    for (const mox::launch::ArchiveEntry& e : scan.live()) {
        if (chosen.count(e.name) != 0) methods.insert(e.method_pos());
    }
    for (size_t i = 0; i < archive.size(); ++i) {
        if (now[i] == archive[i]) continue;
        check(move && methods.count(static_cast<int64_t>(i)) == 1 && now[i] == mox::METHOD_REMOVED);
    }
    check(fchdir(home) == 0);
    close(home);
    return 0;
}

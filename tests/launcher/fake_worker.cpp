// A stand-in worker inside the test program: when MOX_FAKE_WORKER is set the
// program does a worker's host-side duties before main and exits. It checks
// the launcher's side of the host contract without the real workers.
//
// Duties: map MOX_MEMORY (status 200 without it); set `changed`; flip bit
// 80h of every dir_list entry and of the terminator slot; ask once through
// MOX_CALLBACK_FD when present and store the answer in the speaker count;
// write to stderr "dos-free N" when MOX_DOS_FREE is set, the working
// directory, and "fd-ok"/"fd-bad" for the archive handle; write "AB" to the
// archive handle; with MOX_FAKE_BIG write 4096 bytes to FAKE.BIG and report
// "short" or "full"; paint "FAKE" at row 2 of the active page; with
// MOX_FAKE_PROCESS write to stderr what it was started with ("pdeathsig N",
// the SigBlk and SigIgn lines of /proc/self/status, and "fds" with
// its open descriptors); exit with MOX_FAKE_STATUS.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/format.h"

namespace {

using namespace mox;

uint16_t rd16(const uint8_t* m, uint32_t at) {
    return le16(m + at);
}
uint32_t far_at(const uint8_t* m, uint32_t at) {
    return far_linear(le32(m + at));
}
void say(const std::string& s) {
    std::string line = s + "\n";
    (void)!::write(2, line.data(), line.size());
}

// Its open descriptors as it found them: "fds 0 1 2 ...".
std::string open_descriptors() {
    std::string fds = "fds";
    if (DIR* d = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(d);
        std::vector<int> open;
        while (dirent* de = ::readdir(d)) {
            if (de->d_name[0] == '.' || std::atoi(de->d_name) == own) continue;
            open.push_back(std::atoi(de->d_name));
        }
        ::closedir(d);
        std::sort(open.begin(), open.end());
        for (int o : open) fds += " " + std::to_string(o);
    }
    return fds;
}

int fake_worker(int argc, char** argv) {
    const std::string fds = open_descriptors();  // before it opens anything
    const char* mem = std::getenv("MOX_MEMORY");
    if (mem == nullptr || argc != 3) return 200;
    int fd = ::open(mem, O_RDWR);
    if (fd < 0) return 201;
    void* p = ::mmap(nullptr, MEM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return 202;
    auto* m = static_cast<uint8_t*>(p);
    uint32_t far = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    uint32_t block = far_linear(far);
    put_le16(m + block + PB_CHANGED, 1);
    uint32_t dir = far_at(m, block + PB_DIR_LIST);
    int16_t dir_count = static_cast<int16_t>(rd16(m, block + PB_DIR_COUNT));
    for (int i = 0; i <= dir_count; ++i)
        m[dir + static_cast<uint32_t>(i) * SEL_ENTRY_SIZE] ^= SEL_SELECTED;
    if (const char* cb = std::getenv("MOX_CALLBACK_FD")) {
        int s = std::atoi(cb);
        uint8_t answer[2] = {0, 0};
        if (::write(s, m + block + PB_ASK_EXISTING, 4) == 4 && ::read(s, answer, 2) == 2) {
            put_le16(m + BDA_SPEAKER_COUNT, le16(answer));
        }
    }
    if (const char* dos_free = std::getenv("MOX_DOS_FREE"))
        say(std::string("dos-free ") + dos_free);
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) say(cwd);
    int handle = static_cast<int16_t>(rd16(m, block + PB_ARCHIVE_HANDLE));
    say(::fcntl(handle, F_GETFD) >= 0 ? "fd-ok" : "fd-bad");
    (void)!::write(handle, "AB", 2);
    if (std::getenv("MOX_FAKE_BIG") != nullptr) {
        int big = ::open("FAKE.BIG", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        char buf[4096] = {};
        ssize_t n = ::write(big, buf, sizeof buf);
        say(n == static_cast<ssize_t>(sizeof buf) ? "full" : "short");
        ::close(big);
    }
    uint32_t video = video_buffer(m[BDA_VIDEO_MODE]) + (m[BDA_ACTIVE_PAGE] & 7u) * VIDEO_PAGE_SIZE;
    const char* text = "FAKE";
    for (uint32_t i = 0; i < 4; ++i) {
        m[video + 2 * SCREEN_ROW_BYTES + i * 2] = static_cast<uint8_t>(text[i]);
        m[video + 2 * SCREEN_ROW_BYTES + i * 2 + 1] = 0x1F;
    }
    if (std::getenv("MOX_FAKE_PROCESS") != nullptr) {
        int death = -1;
        ::prctl(PR_GET_PDEATHSIG, &death);
        say("pdeathsig " + std::to_string(death));
        char buf[8192];
        int f = ::open("/proc/self/status", O_RDONLY);
        ssize_t n = f >= 0 ? ::read(f, buf, sizeof buf - 1) : -1;
        if (f >= 0) ::close(f);
        std::string proc(buf, n > 0 ? static_cast<size_t>(n) : 0);
        for (const char* key : {"SigBlk:", "SigIgn:"}) {
            size_t at = proc.find(key);
            if (at != std::string::npos) say(proc.substr(at, proc.find('\n', at) - at));
        }
        say(fds);
    }
    const char* status = std::getenv("MOX_FAKE_STATUS");
    return status != nullptr ? std::atoi(status) : 0;
}

struct FakeWorkerHook {
    FakeWorkerHook() {
        if (std::getenv("MOX_FAKE_WORKER") == nullptr) return;
        int argc = 0;
        static char* argv[8];
        static std::string args;
        int f = ::open("/proc/self/cmdline", O_RDONLY);
        char buf[4096];
        ssize_t n = f >= 0 ? ::read(f, buf, sizeof buf) : -1;
        if (f >= 0) ::close(f);
        if (n > 0) args.assign(buf, static_cast<size_t>(n));
        for (size_t i = 0; i < args.size() && argc < 7;) {
            argv[argc++] = args.data() + i;
            i = args.find('\0', i);
            if (i == std::string::npos) break;
            ++i;
        }
        ::_exit(fake_worker(argc, argv));
    }
} fake_worker_hook;

}  // namespace

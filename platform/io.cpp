// The DOS file services as the workers call them, and the host report: each
// call goes to the operations table in use; its bytes per handle and its
// failures (with errno) are published in the report page when the launcher
// gave one.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace mox {

// Kept in the program file whether or not anything reads it (the launcher
// looks for it there).
[[gnu::used, gnu::retain]] extern const char HOST_REPORT_SPOKEN[] =
    "MOXREPORT1: this worker publishes its host calls through MOX_HOST_REPORT";

namespace {

struct ReportState {
    uint8_t* page;  // the attached page, or nullptr
    bool mapped;    // page is a mapping of MOX_HOST_REPORT
};

ReportState g_report = {nullptr, false};

uint8_t* slot_at(uint32_t i) {
    return g_report.page + RPT_SLOTS + i * RPT_RECORD_SIZE;
}

// Writes a record under its sequence word: odd while it changes.
template <typename Fill>
void write_record(uint8_t* record, Fill fill) {
    uint32_t seq = report_load32(record, 0);
    report_store32(record, 0, seq | 1u);
    fill(record);
    report_store32(record, 0, (seq | 1u) + 1u);
}

void put_name(uint8_t* at, uint32_t size, const char* name) {
    std::memset(at, 0, size);
    if (name == nullptr) return;
    size_t n = std::strlen(name);
    if (n > size - 1) n = size - 1;
    std::memcpy(at, name, n);
}

int find_slot(int handle) {
    for (uint32_t i = 0; i < REPORT_SLOTS; ++i) {
        uint8_t* s = slot_at(i);
        if (le16(s + SLOT_STATE) == SLOT_OPEN &&
            static_cast<int32_t>(le32(s + SLOT_HANDLE)) == handle) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// A slot for a handle that opens now: a free one, else the closed one opened
// longest ago (its counts stayed there for the launcher to read), else the
// last one. `opens` numbers the handles in the order they opened.
int claim_slot(int handle, uint16_t kind, const char* name) {
    int free_slot = -1;
    int oldest_closed = -1;
    uint32_t newest = 0;
    for (uint32_t i = 0; i < REPORT_SLOTS; ++i) {
        uint8_t* s = slot_at(i);
        uint32_t opens = le32(s + SLOT_OPENS);
        if (opens > newest) newest = opens;
        uint16_t state = le16(s + SLOT_STATE);
        if (state == SLOT_FREE && free_slot < 0) free_slot = static_cast<int>(i);
        if (state == SLOT_CLOSED &&
            (oldest_closed < 0 ||
             opens < le32(slot_at(static_cast<uint32_t>(oldest_closed)) + SLOT_OPENS))) {
            oldest_closed = static_cast<int>(i);
        }
    }
    int pick = free_slot >= 0       ? free_slot
               : oldest_closed >= 0 ? oldest_closed
                                    : static_cast<int>(REPORT_SLOTS - 1);
    write_record(slot_at(static_cast<uint32_t>(pick)), [&](uint8_t* s) {
        put_le32(s + SLOT_HANDLE, static_cast<uint32_t>(handle));
        put_le16(s + SLOT_STATE, SLOT_OPEN);
        put_le16(s + SLOT_KIND, kind);
        put_le32(s + SLOT_OPENS, newest + 1);
        report_store64(s, SLOT_READ, 0);
        report_store64(s, SLOT_WRITTEN, 0);
        put_name(s + SLOT_NAME, SLOT_NAME_SIZE, name);
    });
    return pick;
}

void count(int handle, uint32_t offset, int32_t bytes) {
    if (g_report.page == nullptr || bytes <= 0) return;
    int i = find_slot(handle);
    if (i < 0) i = claim_slot(handle, SLOT_KIND_INHERITED, nullptr);
    uint8_t* s = slot_at(static_cast<uint32_t>(i));
    report_store64(s, offset, report_load64(s, offset) + static_cast<uint64_t>(bytes));
}

// A failed call: errno as the call left it (0 for a transfer that came up
// short), the handle or -1, and the name the call was given (or the name of
// the handle's slot).
void failed(HostOp op, int error, int handle, const char* name, uint32_t asked, int32_t done) {
    if (g_report.page == nullptr) return;
    if (name == nullptr && handle >= 0) {
        int i = find_slot(handle);
        if (i >= 0)
            name = reinterpret_cast<const char*>(slot_at(static_cast<uint32_t>(i)) + SLOT_NAME);
    }
    char kept[FAIL_NAME_SIZE];
    put_name(reinterpret_cast<uint8_t*>(kept), sizeof kept, name);
    auto fill = [&](uint8_t* r) {
        put_le16(r + FAIL_OP, op);
        put_le32(r + FAIL_ERRNO, static_cast<uint32_t>(error));
        put_le32(r + FAIL_HANDLE, static_cast<uint32_t>(handle));
        put_le32(r + FAIL_ASKED, asked);
        put_le32(r + FAIL_DONE, static_cast<uint32_t>(done < 0 ? 0 : done));
        std::memcpy(r + FAIL_NAME, kept, FAIL_NAME_SIZE);
    };
    uint32_t failures = report_load32(g_report.page, RPT_FAILURES);
    if (failures == 0) write_record(g_report.page + RPT_FIRST_FAIL, fill);
    write_record(g_report.page + RPT_LAST_FAIL, fill);
    report_store32(g_report.page, RPT_FAILURES, failures + 1);
}

// Why a write came up short without an error: the file reached the size
// limit of the process (EFBIG, as the next write would say), or, as far as
// can be told, the disk is full (0).
int short_write_cause(int handle) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    off_t at = lseek(handle, 0, SEEK_CUR);
    return at >= 0 && static_cast<rlim_t>(at) >= limit.rlim_cur ? EFBIG : 0;
}

void mark_attached() {
    put_le16(g_report.page + RPT_VERSION, REPORT_VERSION);
    put_le16(g_report.page + RPT_SLOT_COUNT, REPORT_SLOTS);
    report_store32(g_report.page, RPT_MAGIC, REPORT_MAGIC);
}

}  // namespace

void report_attach() {
    report_detach();
    const char* path = std::getenv("MOX_HOST_REPORT");
    if (path == nullptr || path[0] == '\0') return;
    int fd;
    do {
        fd = open(path, O_RDWR | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    struct stat st;
    void* map = MAP_FAILED;
    if (fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(REPORT_SIZE)) {
        map = mmap(nullptr, REPORT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    close(fd);
    if (map == MAP_FAILED) return;
    g_report = {static_cast<uint8_t*>(map), true};
    mark_attached();
}

void report_attach_buffer(uint8_t* page) {
    report_detach();
    if (page == nullptr) return;
    g_report = {page, false};
    mark_attached();
}

void report_detach() {
    if (g_report.mapped) munmap(g_report.page, REPORT_SIZE);
    g_report = {nullptr, false};
}

int dos_open_read(const char* name) {
    int h = platform_ops()->open_read(name);
    int error = errno;
    if (g_report.page != nullptr) {
        if (h >= 0) {
            claim_slot(h, SLOT_KIND_READ, name);
        } else {
            failed(HOST_OP_OPEN_READ, error, -1, name, 0, 0);
        }
    }
    return h;
}

int dos_create(const char* name) {
    int h = platform_ops()->create(name);
    int error = errno;
    if (g_report.page != nullptr) {
        if (h >= 0) {
            claim_slot(h, SLOT_KIND_CREATED, name);
        } else {
            failed(HOST_OP_CREATE, error, -1, name, 0, 0);
        }
    }
    return h;
}

int32_t dos_read(int handle, void* buf, uint32_t count_asked) {
    errno = 0;
    int32_t n = platform_ops()->read(handle, buf, count_asked);
    int error = errno;
    count(handle, SLOT_READ, n);
    if (n < 0) failed(HOST_OP_READ, error, handle, nullptr, count_asked, n);
    return n;
}

int32_t dos_write(int handle, const void* buf, uint32_t count_asked) {
    errno = 0;
    int32_t n = platform_ops()->write(handle, buf, count_asked);
    int error = errno;
    count(handle, SLOT_WRITTEN, n);
    if (n < 0 || static_cast<uint32_t>(n) < count_asked) {
        failed(HOST_OP_WRITE, n < 0 ? error : short_write_cause(handle), handle, nullptr,
               count_asked, n);
    }
    return n;
}

int dos_close(int handle) {
    int r = platform_ops()->close(handle);
    int error = errno;
    if (g_report.page != nullptr) {
        if (r != 0) failed(HOST_OP_CLOSE, error, handle, nullptr, 0, 0);
        int i = find_slot(handle);
        if (i >= 0) {
            write_record(slot_at(static_cast<uint32_t>(i)),
                         [](uint8_t* s) { put_le16(s + SLOT_STATE, SLOT_CLOSED); });
        }
    }
    return r;
}

int32_t dos_seek(int handle, int32_t offset, int whence) {
    int32_t r = platform_ops()->seek(handle, offset, whence);
    if (r < 0) failed(HOST_OP_SEEK, errno, handle, nullptr, 0, 0);
    return r;
}

int dos_set_length(int handle, int32_t length) {
    int r = platform_ops()->set_length(handle, length);
    if (r != 0) failed(HOST_OP_SET_LENGTH, errno, handle, nullptr, 0, 0);
    return r;
}

int dos_delete(const char* path) {
    int r = platform_ops()->remove(path);
    if (r != 0) failed(HOST_OP_REMOVE, errno, -1, path, 0, 0);
    return r;
}

int dos_find_first(const char* name, DosFind* found) {
    return platform_ops()->find_first(name, found);
}

int32_t dos_file_length(const char* name) {
    return platform_ops()->file_length(name);
}

int dos_commit(int handle) {
    int r = platform_ops()->commit(handle);
    if (r != 0) failed(HOST_OP_COMMIT, errno, handle, nullptr, 0, 0);
    return r;
}

int dos_flush_buffers() {
    int r = platform_ops()->flush_buffers();
    if (r != 0) failed(HOST_OP_FLUSH, errno, -1, nullptr, 0, 0);
    return r;
}

int dos_set_date_time(int handle, uint16_t date, uint16_t time) {
    int r = platform_ops()->set_date_time(handle, date, time);
    if (r != 0) failed(HOST_OP_SET_DATE_TIME, errno, handle, nullptr, 0, 0);
    return r;
}

}  // namespace mox

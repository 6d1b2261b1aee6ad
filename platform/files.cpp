// The DOS file and process services on POSIX descriptors (the PlatformOps
// table), the host view of DOS paths and the current directory.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/name_view.h"
#include "platform/partial.h"
#include "platform/platform.h"

namespace mox {

// Kept in the program file whether or not anything reads it (the launcher
// looks for it there).
[[gnu::used, gnu::retain]] extern const char HOLD_CLOSED_SPOKEN[] =
    "MOXHOLD1: this worker holds the files it creates through MOX_HOLD_CLOSED";

namespace {

// DOS path -> host path in a buffer big enough for any DOS text we are given.
struct HostPath {
    char text[CURRENT_DIR_MAX + 64];
};

HostPath host_path(const char* dos) {
    HostPath p;
    dos_to_host_path(dos, p.text, sizeof p.text);
    return p;
}

// A name of the name view (platform/name_view.h) is followed to its file,
// as a symbolic link of that name in the working directory would be.
// stat_name is stat, or for a viewed name fstatat in its folder.
int stat_name(const char* name, struct stat* st) {
    NameViewHit hit;
    if (name_view_find(name, &hit)) {
        return hit.dir_fd < 0 ? -1 : fstatat(hit.dir_fd, hit.host_name, st, 0);
    }
    HostPath p = host_path(name);
    return stat(p.text, st);
}

// Opened without waiting (O_NONBLOCK), so that a FIFO or a device put in a
// file's place cannot hold the worker; only a regular file is read, as
// blocking reads.
int posix_open_read(const char* name) {
    NameViewHit hit;
    const bool viewed = name_view_find(name, &hit);
    if (viewed && hit.dir_fd < 0) return -1;
    HostPath p = host_path(name);
    int fd;
    do {
        fd = viewed ? openat(hit.dir_fd, hit.host_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK)
                    : open(p.text, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

// A file created and not yet closed: written under its partial name
// (platform/partial.h) until posix_close renames it to its final name, or
// ("" partial) written in place.
struct Pending {
    int fd;
    std::string partial;
    std::string final_name;
};
std::vector<Pending> g_pending;
// Final names put in place since the last flush_buffers, and whether a close
// could not put one in place.
std::vector<std::string> g_placed;
bool g_place_failed = false;

// Held files: with MOX_HOLD_CLOSED=PID in the environment (PID the decimal
// number of the process that will place them, the launcher), a created file
// is named after that process, ".mox-partial.PID.NAME", and its close leaves
// it under that name: the launcher gives it its final name once it has seen
// that the entry came out whole. 0: not held (the file is named after this
// process and the close renames it). Read once; reset by
// platform_files_reset.
long g_hold_owner = -1;

long hold_owner() {
    if (g_hold_owner >= 0) return g_hold_owner;
    g_hold_owner = 0;
    const char* text = std::getenv("MOX_HOLD_CLOSED");
    if (text == nullptr || *text < '1' || *text > '9') return g_hold_owner;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    if (*end == '\0' && pid > 0 && pid < INT_MAX) g_hold_owner = pid;
    return g_hold_owner;
}

int open_retry(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Create or truncate, as the workers see it: the file may be written when it
// is missing or is a regular file that we may write. A symbolic link of that
// name is never followed (creating through it could write a file outside the
// working directory), and no other kind of file is written over: the create
// fails, as for a directory of that name. The bytes go to the partial file;
// a file that existed keeps its permission bits. Where the directory takes
// no new name but the file may be written, the file is truncated and written
// in place instead.
int posix_create(const char* name) {
    NameViewHit hit;
    if (name_view_find(name, &hit)) {  // a link of that name stands there
        errno = ELOOP;
        return -1;
    }
    HostPath p = host_path(name);
    struct stat st;
    const bool existed = lstat(p.text, &st) == 0;
    if (existed) {
        if (S_ISLNK(st.st_mode)) {
            errno = ELOOP;
            return -1;
        }
        if (!S_ISREG(st.st_mode)) {
            errno = S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
            return -1;
        }
        if (faccessat(AT_FDCWD, p.text, W_OK, AT_EACCESS) != 0) return -1;
    } else if (errno != ENOENT) {
        return -1;
    }
    const char* slash = std::strrchr(p.text, '/');
    const std::string dir =
        slash == nullptr ? "" : std::string(p.text, static_cast<size_t>(slash + 1 - p.text));
    const char* base = slash == nullptr ? p.text : slash + 1;
    char partial_base[NAME_MAX + 1];
    const long owner = hold_owner() > 0 ? hold_owner() : static_cast<long>(getpid());
    if (!partial_name(partial_base, sizeof partial_base, owner, base)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const std::string partial = dir + partial_base;
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
    int fd = open_retry(partial.c_str(), flags, 0666);
    if (fd < 0 && errno == EEXIST) {
        // Left by an earlier process of the same number: nobody writes it.
        unlink(partial.c_str());
        fd = open_retry(partial.c_str(), flags, 0666);
    }
    if (fd < 0 && (errno == EACCES || errno == EPERM) && existed) {
        fd = open_retry(p.text, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) return -1;
        g_pending.push_back({fd, "", p.text});
        return fd;
    }
    if (fd < 0) return -1;
    if (existed) fchmod(fd, st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID));
    flock(fd, LOCK_EX | LOCK_NB);
    g_pending.push_back({fd, partial, p.text});
    return fd;
}

int32_t posix_read(int handle, void* buf, uint32_t count) {
    if (count > static_cast<uint32_t>(INT32_MAX)) count = INT32_MAX;
    auto* out = static_cast<uint8_t*>(buf);
    uint32_t got = 0;
    while (got < count) {
        ssize_t n = ::read(handle, out + got, count - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return got > 0 ? static_cast<int32_t>(got) : -1;
        }
        if (n == 0) break;  // end of file
        got += static_cast<uint32_t>(n);
    }
    return static_cast<int32_t>(got);
}

int32_t posix_write(int handle, const void* buf, uint32_t count) {
    if (count > static_cast<uint32_t>(INT32_MAX)) count = INT32_MAX;
    ssize_t n;
    do {
        n = ::write(handle, buf, count);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

int close_descriptor(int handle) {
    // The descriptor is gone even when close reports EINTR: never retry.
    return ::close(handle) == 0 || errno == EINTR ? 0 : -1;
}

// A created file goes under its final name before its descriptor (and with
// it the partial file's lock) is given up. When the rename fails the partial
// file is removed and the close fails. A held file stays under its partial
// name, for the launcher to place.
int posix_close(int handle) {
    for (size_t i = 0; i < g_pending.size(); ++i) {
        if (g_pending[i].fd != handle) continue;
        Pending done = g_pending[i];
        g_pending.erase(g_pending.begin() + static_cast<std::ptrdiff_t>(i));
        if (!done.partial.empty() && hold_owner() > 0) {
            g_placed.push_back(done.partial);
            return close_descriptor(handle);
        }
        if (!done.partial.empty() && rename(done.partial.c_str(), done.final_name.c_str()) != 0) {
            const int error = errno;
            unlink(done.partial.c_str());
            close_descriptor(handle);
            g_place_failed = true;
            errno = error;
            return -1;
        }
        g_placed.push_back(done.final_name);
        return close_descriptor(handle);
    }
    return close_descriptor(handle);
}

int sync_retry(int fd) {
    int rc;
    do {
        rc = fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

int posix_commit(int handle) {
    return sync_retry(handle) == 0 ? 0 : -1;
}

// Every file put in place since the last flush, then the directories that
// hold their names. The write-back of all of them is started first, so that
// the disk takes them together.
int posix_flush_buffers() {
    int result = g_place_failed ? -1 : 0;
    g_place_failed = false;
    for (int pass = 0; pass < 2; ++pass) {
        for (const std::string& name : g_placed) {
            const int fd = open_retry(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
            if (fd < 0) {
                if (pass == 1) result = -1;
                continue;
            }
            if (pass == 0) {
                sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            } else if (sync_retry(fd) != 0) {
                result = -1;
            }
            close_descriptor(fd);
        }
    }
    std::vector<std::string> dirs;
    for (const std::string& name : g_placed) {
        const size_t slash = name.rfind('/');
        std::string dir = slash == std::string::npos ? "." : name.substr(0, slash + 1);
        bool seen = false;
        for (const std::string& d : dirs) seen = seen || d == dir;
        if (!seen) dirs.push_back(dir);
    }
    for (const std::string& dir : dirs) {
        const int fd = open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (fd < 0 || sync_retry(fd) != 0) result = -1;
        if (fd >= 0) close_descriptor(fd);
    }
    g_placed.clear();
    return result;
}

int32_t posix_seek(int handle, int32_t offset, int whence) {
    int how;
    switch (whence) {
        case SEEK_FROM_START:
            how = SEEK_SET;
            break;
        case SEEK_FROM_CURRENT:
            how = SEEK_CUR;
            break;
        case SEEK_FROM_END:
            how = SEEK_END;
            break;
        default:
            return -1;
    }
    off_t pos = lseek(handle, offset, how);
    if (pos < 0 || pos > INT32_MAX) return -1;
    return static_cast<int32_t>(pos);
}

int posix_set_length(int handle, int32_t length) {
    if (length < 0) return -1;
    int rc;
    do {
        rc = ftruncate(handle, length);
    } while (rc < 0 && errno == EINTR);
    return rc == 0 ? 0 : -1;
}

int posix_remove(const char* path) {
    HostPath p = host_path(path);
    return unlink(p.text) == 0 ? 0 : -1;
}

int posix_find_first(const char* name, DosFind* out) {
    struct stat st;
    if (stat_name(name, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    dos_pack_time(st.st_mtim.tv_sec, &out->date, &out->time);
    out->size = st.st_size > INT32_MAX ? -1 : static_cast<int32_t>(st.st_size);
    return 0;
}

int posix_exists(const char* path) {
    NameViewHit hit;
    if (name_view_find(path, &hit)) return 1;  // the link exists, wherever it leads
    HostPath p = host_path(path);
    struct stat st;
    return lstat(p.text, &st) == 0 ? 1 : 0;
}

int32_t posix_file_length(const char* name) {
    struct stat st;
    if (stat_name(name, &st) != 0 || st.st_size > INT32_MAX) return -1;
    return static_cast<int32_t>(st.st_size);
}

int posix_set_date_time(int handle, uint16_t date, uint16_t time) {
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    int64_t seconds = dos_unpack_time(date, time);
    if (seconds == -1) return -1;  // no such local time
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = 0;
    return futimens(handle, times) == 0 ? 0 : -1;
}

void posix_exit_process(int status) {
    std::exit(status);
}

const PlatformOps POSIX_OPS = {
    posix_open_read,    posix_create, posix_read,          posix_write,
    posix_close,        posix_seek,   posix_set_length,    posix_remove,
    posix_find_first,   posix_exists, posix_file_length,   posix_set_date_time,
    posix_exit_process, posix_commit, posix_flush_buffers,
};

const PlatformOps* g_ops = &POSIX_OPS;

}  // namespace

void platform_files_reset() {
    name_view_reset();
    g_hold_owner = -1;
    g_pending.clear();
    g_placed.clear();
    g_place_failed = false;
}

const PlatformOps* platform_ops() {
    return g_ops;
}
const PlatformOps* platform_posix_ops() {
    return &POSIX_OPS;
}
void platform_set_ops(const PlatformOps* ops) {
    g_ops = ops != nullptr ? ops : &POSIX_OPS;
}

[[noreturn]] void process_exit(int status) {
    g_ops->exit_process(status);
    std::exit(status);  // a backend that returned still ends the process
}

void dos_pack_time(int64_t seconds, uint16_t* date, uint16_t* time) {
    time_t t = static_cast<time_t>(seconds);
    struct tm local;
    int year = 0;
    if (localtime_r(&t, &local) != nullptr) year = local.tm_year + 1900;
    if (year < 1980) {  // also when the time cannot be converted
        *date = DOS_DATE_FIRST;
        *time = DOS_TIME_FIRST;
        return;
    }
    if (year > 2107) {
        *date = DOS_DATE_LAST;
        *time = DOS_TIME_LAST;
        return;
    }
    *date = dos_pack_date(year, local.tm_mon + 1, local.tm_mday);
    *time = dos_pack_clock(local.tm_hour, local.tm_min, local.tm_sec);
}

int64_t dos_unpack_time(uint16_t date, uint16_t time) {
    const DosDateTime f = dos_fields(date, time);
    struct tm local;
    std::memset(&local, 0, sizeof local);
    local.tm_year = f.year - 1900;
    local.tm_mon = f.month - 1;
    local.tm_mday = f.day;
    local.tm_hour = f.hour;
    local.tm_min = f.minute;
    local.tm_sec = f.second;
    local.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&local));
}

void dos_to_host_path(const char* dos, char* out, size_t size) {
    if (size == 0) return;
    const char* p = dos;
    if (p[0] != '\0' && p[1] == ':') p += 2;  // the drive
    size_t n = 0;
    for (; *p != '\0' && n + 1 < size; ++p) out[n++] = *p == '\\' ? '/' : *p;
    out[n] = '\0';
}

size_t dos_current_dir(char* buf, size_t size) {
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr || cwd[0] != '/') {
        std::free(cwd);
        if (size > 0) buf[0] = '\0';
        return 0;
    }
    size_t len = std::strlen(cwd);
    size_t total = 2 + len;
    if (size > 0) {
        size_t n = 0;
        const char drive[2] = {'C', ':'};
        for (size_t i = 0; i < total && n + 1 < size; ++i) {
            char c = i < 2 ? drive[i] : cwd[i - 2];
            buf[n++] = c == '/' ? '\\' : c;
        }
        buf[n] = '\0';
    }
    std::free(cwd);
    return total;
}

}  // namespace mox

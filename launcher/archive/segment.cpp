// Segments (segment.h).
#include "launcher/archive/segment.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <vector>

#include "launcher/archive/durable.h"

namespace mox::launch {

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

namespace {

// The fallback's name: ".NAME.mox-seg-XXXXXXXX" beside the archive.
std::string segment_name(const std::string& archive, std::mt19937_64& random) {
    const std::string dir = parent_directory(archive);
    const size_t slash = archive.find_last_of('/');
    const std::string base = slash == std::string::npos ? archive : archive.substr(slash + 1);
    static const char hex[] = "0123456789abcdef";
    std::string tail;
    uint64_t r = random();
    for (int i = 0; i < 16; ++i, r >>= 4) tail += hex[r & 15];
    return dir + "/." + base + ".mox-seg-" + tail;
}

}  // namespace

int open_segment(const std::string& archive) {
    const std::string dir = parent_directory(archive);
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
    std::random_device seed;
    std::mt19937_64 random((static_cast<uint64_t>(seed()) << 32) ^ seed() ^
                           static_cast<uint64_t>(::getpid()));
    for (int tries = 0; tries < 16; ++tries) {
        const std::string name = segment_name(archive, random);
        fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return -1;
        if (::unlink(name.c_str()) != 0) {
            const int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
        return fd;
    }
    errno = EEXIST;
    return -1;
}

namespace {

// As much of [from, to) as the kernel copies itself, file to file without
// a pass through this process (copy_file_range): `from` and `at` moved on.
// False with errno set on a failure; true when done, or when the kernel
// will not copy between these two (the rest then goes by read and write).
bool copy_in_kernel(int arc, int64_t& at, int seg, int64_t& from, int64_t to) {
    while (from < to) {
        loff_t in = from, out = at;
        const size_t want = static_cast<size_t>(std::min<int64_t>(to - from, int64_t{1} << 30));
        const ssize_t n = ::copy_file_range(seg, &in, arc, &out, want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Refused for these files (another file system, a kernel or
            // file system without it, a descriptor it will not take): the
            // plain copy says whether the files themselves fail.
            return errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                   errno == EBADF || errno == ETXTBSY;
        }
        if (n == 0) return true;  // the plain copy finds the end
        from += n;
        at += n;
    }
    return true;
}

}  // namespace

bool join_segment(int arc, int64_t at, int seg, int64_t from, int64_t to) {
    if (!copy_in_kernel(arc, at, seg, from, to)) return false;
    if (from >= to) return true;
    std::vector<char> buf(1 << 20);
    while (from < to) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(to - from, buf.size()));
        const ssize_t got = ::pread(seg, buf.data(), want, static_cast<off_t>(from));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) {
            errno = EIO;  // the segment is shorter than its entries said
            return false;
        }
        for (ssize_t put = 0; put < got;) {
            const ssize_t n = ::pwrite(arc, buf.data() + put, static_cast<size_t>(got - put),
                                       static_cast<off_t>(at + put));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            put += n;
        }
        from += got;
        at += got;
    }
    return true;
}

}  // namespace mox::launch

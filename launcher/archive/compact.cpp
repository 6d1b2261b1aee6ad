// Removal marks and the rewrite of an archive without its removed entries.
#include "launcher/archive/compact.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "launcher/archive/durable.h"

namespace mox::launch {

namespace {

constexpr const char* TEMP_TAG = ".mox-compact-";

std::string base_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string temp_prefix(const std::string& path) {
    return "." + base_of(path) + TEMP_TAG;
}

std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool write_all(int fd, const uint8_t* data, size_t n, int64_t at) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = ENOSPC;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
        at += w;
    }
    return true;
}

// Copies `size` bytes from `from` at `src` to `to` at `dst`, in the kernel
// where it can.
bool copy_range(int from, int64_t src, int to, int64_t dst, int64_t size) {
    while (size > 0) {
        off_t in = static_cast<off_t>(src), out = static_cast<off_t>(dst);
        ssize_t n = ::copy_file_range(from, &in, to, &out, static_cast<size_t>(size), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
            break;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;  // the archive ends before the entry does: it changed under the lock
            return false;
        }
        src += n;
        dst += n;
        size -= n;
    }
    std::vector<uint8_t> buf(size > 0 ? 1 << 16 : 0);
    while (size > 0) {
        size_t want =
            static_cast<size_t>(std::min<int64_t>(size, static_cast<int64_t>(buf.size())));
        ssize_t n = ::pread(from, buf.data(), want, static_cast<off_t>(src));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        if (!write_all(to, buf.data(), static_cast<size_t>(n), dst)) return false;
        src += n;
        dst += n;
        size -= n;
    }
    return true;
}

bool same_headers(const ArchiveEntry& a, const ArchiveEntry& b) {
    uint8_t ha[HEADER_SIZE], hb[HEADER_SIZE];
    encode_header(a, ha);
    encode_header(b, hb);
    return a.method == b.method && std::memcmp(ha, hb, HEADER_SIZE) == 0;
}

}  // namespace

bool mark_removed(int fd, const ArchiveEntry& e) {
    const uint8_t mark = METHOD_REMOVED;
    return write_all(fd, &mark, 1, e.method_pos());
}

CompactPlan plan_compact(const ArchiveScan& scan) {
    CompactPlan p;
    p.old_size = scan.file_size;
    p.new_size = END_MARK_SIZE;
    for (const ArchiveEntry& e : scan.entries) {
        if (e.removed()) {
            ++p.removed;
            p.removed_bytes += e.end() - e.offset;
        } else {
            p.keep.push_back(e);
            p.new_size += e.end() - e.offset;
        }
    }
    const int64_t end_mark = scan.how == ArchiveStop::end_mark ? END_MARK_SIZE : 0;
    p.tail_bytes = std::max<int64_t>(scan.file_size - scan.good_end - end_mark, 0);
    return p;
}

namespace {

void step(const std::function<void(CompactStep)>& on_step, CompactStep s) {
    if (on_step) on_step(s);
}

// Removes the unfinished temporary file `out` at `temp`. False, with `error`
// saying that `what` failed and why (errno).
bool abandon(int out, const std::string& temp, const std::string& what, std::string& error) {
    error = errno_text(what);
    ::close(out);
    ::unlink(temp.c_str());
    return false;
}

// A new temporary file in `dir` for the rewrite of the archive open on `fd`
// at `path`, its name into `temp`: locked, with the archive's mode (and its
// owner, where that may be given). Its descriptor, or -1 with `error` set
// and no file left.
int open_rewrite(int fd, const std::string& path, const std::string& dir, std::string& temp,
                 std::string& error) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        error = errno_text("cannot read the archive's status");
        return -1;
    }
    temp = dir + "/" + temp_prefix(path) + "XXXXXX";
    const int out = ::mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) {
        error = errno_text("cannot create a temporary file in " + dir);
        return -1;
    }
    const char* failed = nullptr;
    if (::flock(out, LOCK_EX | LOCK_NB) != 0) {
        failed = "cannot lock the temporary file";
    } else if (::fchmod(out, st.st_mode & 07777) != 0) {
        failed = "cannot set the new file's mode";
    } else if (::fchown(out, st.st_uid, st.st_gid) != 0 && errno != EPERM) {
        // The owner is kept where we may (as root); otherwise the file is ours.
        failed = "cannot set the new file's owner";
    }
    if (failed == nullptr) return out;
    abandon(out, temp, failed, error);
    return -1;
}

// Writes the kept entries, the plan's tree index and the end mark into
// `out`; `at` ends where the end mark starts. "" when all is written, else
// what failed (errno says why).
std::string fill_rewrite(int fd, int out, const CompactPlan& plan, int64_t& at,
                         const std::function<void(CompactStep)>& on_step) {
    for (const ArchiveEntry& e : plan.keep) {
        const int64_t size = e.end() - e.offset;
        if (!copy_range(fd, e.offset, out, at, size)) return "cannot copy " + e.name;
        at += size;
        step(on_step, CompactStep::entry_copied);
    }
    if (!plan.index.empty()) {
        if (!write_all(out, plan.index.data(), plan.index.size(), at)) {
            return "cannot write the tree index";
        }
        at += static_cast<int64_t>(plan.index.size());
    }
    const uint8_t mark[END_MARK_SIZE] = {ENTRY_MARKER, METHOD_END};
    if (!write_all(out, mark, END_MARK_SIZE, at)) return "cannot write the end mark";
    step(on_step, CompactStep::end_marked);
    return "";
}

// True when a scan of `out` finds exactly the kept entries (and the index),
// whole, with their headers, then the end mark at `at`.
bool reads_back(int out, const CompactPlan& plan, int64_t at) {
    const ArchiveScan check = scan_archive(out);
    const size_t entries = plan.keep.size() + (plan.index.empty() ? 0 : 1);
    bool sound = check.how == ArchiveStop::end_mark && check.entries.size() == entries &&
                 check.file_size == at + static_cast<int64_t>(END_MARK_SIZE);
    for (size_t i = 0; sound && i < plan.keep.size(); ++i) {
        sound = same_headers(check.entries[i], plan.keep[i]);
    }
    return sound;
}

}  // namespace

bool compact_archive(int fd, const std::string& path, const CompactPlan& plan, std::string& error,
                     const std::function<void(CompactStep)>& on_step) {
    const std::string dir = parent_directory(path);
    std::string temp;
    const int out = open_rewrite(fd, path, dir, temp, error);
    if (out < 0) return false;
    step(on_step, CompactStep::created);
    int64_t at = 0;
    const std::string failed = fill_rewrite(fd, out, plan, at, on_step);
    if (!failed.empty()) return abandon(out, temp, failed, error);
    // The new file must hold exactly the kept entries, whole, before it may
    // take the archive's name.
    if (!reads_back(out, plan, at)) {
        errno = EIO;
        return abandon(out, temp, "the new file does not read back as written", error);
    }
    if (!sync_file(out)) return abandon(out, temp, "cannot sync the new file", error);
    step(on_step, CompactStep::synced);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        return abandon(out, temp, "cannot rename the new file", error);
    }
    step(on_step, CompactStep::renamed);
    ::close(out);
    if (!sync_directory(dir)) {
        error = errno_text("renamed, but cannot sync the directory " + dir);
        return false;
    }
    step(on_step, CompactStep::done);
    return true;
}

std::vector<std::string> remove_stale_compactions(const std::string& path) {
    std::vector<std::string> removed;
    const std::string dir = parent_directory(path);
    const std::string prefix = temp_prefix(path);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return removed;
    while (dirent* de = ::readdir(d)) {
        std::string name = de->d_name;
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        struct stat st;
        if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            continue;
        }
        if (::unlinkat(::dirfd(d), de->d_name, 0) == 0) removed.push_back(dir + "/" + name);
    }
    ::closedir(d);
    return removed;
}

}  // namespace mox::launch

// Making a tree under a target folder, never through a symbolic link.
#include "launcher/names/tree_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "launcher/names/stage.h"

namespace mox::launch {

namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Folders held open on the way to the last one opened, at most.
constexpr size_t CHAIN_MAX = 32;

Placed refused(const std::string& why) {
    return {Placed::refused, why};
}
Placed skipped(const std::string& why) {
    return {Placed::skipped, why};
}
Placed skipped_errno(const std::string& what) {
    return skipped(what + ": " + std::strerror(errno));
}

// The folder part and the last component of a sound path.
std::pair<std::string, std::string> split_last(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// Why `path` is not made: not a sound relative path, or a component that is
// a name mox keeps for its own files, which the next extract would clean
// away as an interrupted one's. "" when it may be made.
std::string placed_path_problem(const std::string& path) {
    const std::string why = tree_path_problem(path);
    if (!why.empty()) return why;
    for (size_t at = 0; at < path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(at, end - at);
        if (is_kept_name(part)) return "holds " + part + ", a name mox keeps for its own files";
        at = end + 1;
    }
    return "";
}

size_t depth(const std::string& path) {
    return static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

struct timespec record_time(const TreeRecord& r) {
    struct timespec t;
    t.tv_sec = static_cast<time_t>(r.mtime_sec);
    t.tv_nsec = static_cast<long>(r.mtime_nsec);
    return t;
}

// The open file `fd` given the record's mode (its set-id bits dropped with
// `drop_set_id`) and modification time: done, or skipped with the first
// call that failed (the file is placed all the same).
Placed give_mode_and_time(int fd, const TreeRecord& r, bool drop_set_id) {
    mode_t mode = r.mode & 07777;
    if (drop_set_id) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    const struct timespec times[2] = {{0, UTIME_OMIT}, record_time(r)};
    Placed set;
    if (::fchmod(fd, mode) != 0) set = skipped_errno("cannot set its mode");
    if (::futimens(fd, times) != 0 && set.kind == Placed::done) {
        set = skipped_errno("cannot set its time");
    }
    return set;
}

std::string kind_in_the_way(mode_t m) {
    return S_ISLNK(m)   ? "a symbolic link of that name exists"
           : S_ISDIR(m) ? "a folder of that name exists"
                        : "something that is no file has that name";
}

}  // namespace

TreePlacer::~TreePlacer() {
    for (int fd : chain_fds_) ::close(fd);
    if (cached_fd_ >= 0) ::close(cached_fd_);
    if (target_fd_ >= 0) ::close(target_fd_);
}

bool TreePlacer::open(const std::string& target, std::string& error) {
    target_fd_ = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (target_fd_ < 0) {
        error = std::string("cannot open the folder: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void TreePlacer::trim_chain(const std::string& path) {
    size_t keep = 0;
    while (keep < chain_ends_.size()) {
        const size_t end = chain_ends_[keep];
        if (path.size() < end || path.compare(0, end, chain_path_, 0, end) != 0 ||
            (path.size() > end && path[end] != '/')) {
            break;
        }
        ++keep;
    }
    while (chain_fds_.size() > keep) {
        ::close(chain_fds_.back());
        chain_fds_.pop_back();
        chain_ends_.pop_back();
    }
    chain_path_.resize(chain_ends_.empty() ? 0 : chain_ends_.back());
}

int TreePlacer::open_part(int fd, const std::string& path, size_t at, size_t end, bool create,
                          Placed& out) {
    const std::string part = path.substr(at, end - at);
    const std::string so_far = path.substr(0, end);
    int next = ::openat(fd, part.c_str(), DIR_FLAGS);
    if (next < 0 && errno == ENOENT && create) {
        if (::mkdirat(fd, part.c_str(), 0777) == 0) {
            written_.insert(path.substr(0, at == 0 ? 0 : at - 1));
        } else if (errno != EEXIST) {
            out = skipped_errno("cannot make the folder " + so_far);
            return -1;
        }
        next = ::openat(fd, part.c_str(), DIR_FLAGS);
    }
    if (next < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
            out = refused("the folder " + so_far + " on its way is a symbolic link or no folder");
        } else {
            out = skipped_errno("cannot open the folder " + so_far);
        }
    }
    return next;
}

int TreePlacer::keep_on_chain(int next, const std::string& path, size_t at, size_t end) {
    if (chain_fds_.size() < CHAIN_MAX && chain_ends_.size() == chain_fds_.size() &&
        (chain_ends_.empty() ? 0 : chain_ends_.back() + 1) == at) {
        const int copy = ::fcntl(next, F_DUPFD_CLOEXEC, 0);
        if (copy >= 0) {
            chain_fds_.push_back(next);
            chain_ends_.push_back(end);
            chain_path_ = path.substr(0, end);
            return copy;
        }
    }
    return next;
}

int TreePlacer::open_dir(const std::string& path, bool create, Placed& out) {
    // The folders on the way to the last folder opened stay open (up to
    // CHAIN_MAX of them): the walk starts from the deepest one this path
    // shares with it.
    trim_chain(path);
    const int from = chain_fds_.empty() ? target_fd_ : chain_fds_.back();
    int fd = ::fcntl(from, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        out = skipped_errno("cannot open the target folder");
        return -1;
    }
    size_t at = chain_ends_.empty() ? 0 : chain_ends_.back() + 1;
    while (at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        int next = open_part(fd, path, at, end, create, out);
        if (next < 0) {
            ::close(fd);
            return -1;
        }
        next = keep_on_chain(next, path, at, end);
        ::close(fd);
        fd = next;
        at = end + 1;
    }
    return fd;
}

int TreePlacer::parent_of(const std::string& path, Placed& out) {
    const std::string dir = split_last(path).first;
    if (cached_fd_ >= 0 && cached_ == dir) return cached_fd_;
    const int fd = open_dir(dir, true, out);
    if (fd < 0) return -1;
    if (cached_fd_ >= 0) ::close(cached_fd_);
    cached_ = dir;
    cached_fd_ = fd;
    cached_written_ = false;
    return fd;
}

Placed TreePlacer::folder(const TreeRecord& r) {
    const std::string why = placed_path_problem(r.path);
    if (!why.empty()) return refused("its path " + why);
    Placed out;
    const int fd = open_dir(r.path, true, out);
    if (fd < 0) return out;
    ::close(fd);
    folders_[r.path] = {r.mode, r.mtime_sec, r.mtime_nsec};
    return out;
}

// What stands at `last` in `dir` and keeps the file from taking its place, or
// done: nothing, or a regular file that is not the archive.
Placed TreePlacer::in_the_way(int dir, const std::string& last) const {
    struct stat st;
    if (::fstatat(dir, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return refusal(st);
    return {};
}

Placed TreePlacer::refusal(const struct stat& st) const {
    if (!S_ISREG(st.st_mode)) return refused(kind_in_the_way(st.st_mode));
    if (avoid_.count({st.st_dev, st.st_ino}) != 0) return refused("it is the archive itself");
    return {};
}

// Where nothing has the name, one rename that replaces nothing; else what
// is there is looked at first, and only a regular file that is not the
// archive is replaced.
Placed TreePlacer::move_into_place(int from, const std::string& name, int dir,
                                   const std::string& last) const {
    if (::renameat2(from, name.c_str(), dir, last.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int error = errno;
    const Placed blocked = in_the_way(dir, last);
    if (error != EEXIST && error != EINVAL && error != ENOSYS) {
        errno = error;
        return blocked.kind != Placed::done ? blocked : skipped_errno("cannot move it into place");
    }
    if (blocked.kind != Placed::done) return blocked;
    if (::renameat(from, name.c_str(), dir, last.c_str()) != 0) {
        return skipped_errno("cannot move it into place");
    }
    return {};
}

Placed TreePlacer::file(int from, const std::string& name, const TreeRecord& r) {
    const std::string why = placed_path_problem(r.path);
    if (!why.empty()) return refused("its path " + why);
    Placed out;
    const int dir = parent_of(r.path, out);
    if (dir < 0) return out;
    const std::string last = split_last(r.path).second;
    // The file is opened (never through a link) and given its mode and time
    // before it moves, so that they go to the file that was written whatever
    // happens to its name; the move itself does not change them.
    const int fd = ::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat src;
    if (fd < 0 || ::fstat(fd, &src) != 0 || !S_ISREG(src.st_mode)) {
        if (fd >= 0) ::close(fd);
        const Placed blocked = in_the_way(dir, last);
        return blocked.kind != Placed::done ? blocked : skipped("its file was not written");
    }
    const Placed set = give_mode_and_time(fd, r, drop_set_id_);
    ::close(fd);
    if (const Placed moved = move_into_place(from, name, dir, last); moved.kind != Placed::done) {
        return moved;
    }
    // The folder is cached_ (parent_of): it goes to written_ once while it
    // stays cached, not once a file.
    if (!cached_written_) {
        written_.insert(cached_);
        cached_written_ = true;
    }
    if (!links_given_ || link_targets_.count(r.path) != 0) placed_files_.insert(r.path);
    return set;
}

Placed TreePlacer::link_later(const TreeRecord& r) {
    std::string why = placed_path_problem(r.path);
    if (!why.empty()) return refused("its path " + why);
    if (r.kind == TreeKind::symlink && r.target.find('\0') != std::string::npos) {
        return refused("its link target holds a NUL byte");
    }
    if (r.kind == TreeKind::hardlink) {
        why = tree_path_problem(r.target);
        if (!why.empty()) return refused("the path it links to " + why);
        link_targets_.insert(r.target);
    }
    links_.push_back(r);
    return {};
}

Placed TreePlacer::make_link(const TreeRecord& r) {
    Placed out;
    const int dir = parent_of(r.path, out);
    if (dir < 0) return out;
    const std::string last = split_last(r.path).second;
    struct stat st;
    const bool exists = ::fstatat(dir, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (r.kind == TreeKind::hardlink) return make_hard_link(r, dir, last, exists ? &st : nullptr);
    return make_symlink(r, dir, last, exists ? &st : nullptr);
}

Placed TreePlacer::make_hard_link(const TreeRecord& r, int dir, const std::string& last,
                                  const struct stat* there) {
    if (placed_files_.count(r.target) == 0)
        return skipped("the file it links to was not extracted");
    Placed src_out;
    const std::string src_dir = split_last(r.target).first;
    const int from = open_dir(src_dir, false, src_out);
    if (from < 0) return src_out;
    const std::string src_last = split_last(r.target).second;
    struct stat src;
    bool same = false;
    if (::fstatat(from, src_last.c_str(), &src, AT_SYMLINK_NOFOLLOW) == 0 && there != nullptr) {
        same = src.st_dev == there->st_dev && src.st_ino == there->st_ino;
    }
    Placed out;
    if (there != nullptr && !same) {
        out = link_over(from, src_last, dir, last, *there);
    } else if (!same && ::linkat(from, src_last.c_str(), dir, last.c_str(), 0) != 0) {
        out = skipped_errno("cannot make the hard link");
    }
    ::close(from);
    if (out.kind == Placed::done) written_.insert(split_last(r.path).first);
    return out;
}

Placed TreePlacer::link_over(int from, const std::string& src_last, int dir,
                             const std::string& last, const struct stat& there) const {
    const Placed kept = refusal(there);
    if (kept.kind != Placed::done) return kept;
    if (!replace_files_) return skipped("a file of that name exists");
    // The link is made under a partial name and renamed over the file, so
    // that a link that cannot be made leaves the file as it was.
    const std::string partial = ".mox-partial." + std::to_string(::getpid()) + ".link";
    ::unlinkat(dir, partial.c_str(), 0);
    if (::linkat(from, src_last.c_str(), dir, partial.c_str(), 0) != 0 ||
        ::renameat(dir, partial.c_str(), dir, last.c_str()) != 0) {
        const Placed failed = skipped_errno("cannot make the hard link");
        ::unlinkat(dir, partial.c_str(), 0);
        return failed;
    }
    return {};
}

Placed TreePlacer::make_symlink(const TreeRecord& r, int dir, const std::string& last,
                                const struct stat* there) {
    if (there != nullptr) {
        if (S_ISLNK(there->st_mode)) {
            // The same link from an earlier extract stays; any other is not replaced.
            std::string text(static_cast<size_t>(there->st_size) + 1, '\0');
            const ssize_t n = ::readlinkat(dir, last.c_str(), text.data(), text.size());
            if (n < 0 || static_cast<size_t>(n) != r.target.size() ||
                text.compare(0, r.target.size(), r.target) != 0) {
                return skipped("another symbolic link of that name exists");
            }
        } else {
            return skipped(S_ISDIR(there->st_mode) ? "a folder of that name exists"
                                                   : "a file of that name exists");
        }
    } else if (::symlinkat(r.target.c_str(), dir, last.c_str()) != 0) {
        return skipped_errno("cannot make the symbolic link");
    }
    written_.insert(split_last(r.path).first);
    const struct timespec times[2] = {{0, UTIME_OMIT}, record_time(r)};
    if (::utimensat(dir, last.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        return skipped_errno("cannot set its time");
    }
    return {};
}

std::vector<PlacedPath> TreePlacer::finish() {
    std::vector<PlacedPath> problems;
    std::stable_sort(links_.begin(), links_.end(), [](const TreeRecord& a, const TreeRecord& b) {
        return a.kind == TreeKind::hardlink && b.kind != TreeKind::hardlink;
    });
    for (const TreeRecord& r : links_) {
        Placed p = make_link(r);
        if (p.kind != Placed::done) problems.push_back({r.path, p});
    }
    links_.clear();
    if (cached_fd_ >= 0) ::close(cached_fd_);
    cached_fd_ = -1;
    cached_.clear();
    std::vector<std::string> order;
    for (const auto& [path, r] : folders_) order.push_back(path);
    std::stable_sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
        return depth(a) > depth(b);
    });
    for (const std::string& path : order) {
        Placed out;
        const int fd = open_dir(path, false, out);
        if (fd < 0) {
            problems.push_back({path, out});
            continue;
        }
        const FolderMark& r = folders_.at(path);
        const struct timespec times[2] = {
            {0, UTIME_OMIT}, {static_cast<time_t>(r.mtime_sec), static_cast<long>(r.mtime_nsec)}};
        if (::fchmod(fd, r.mode & 07777) != 0) {
            out = skipped_errno("cannot set its mode");
        } else if (::futimens(fd, times) != 0) {
            out = skipped_errno("cannot set its time");
        }
        ::close(fd);
        if (out.kind != Placed::done) problems.push_back({path, out});
    }
    return problems;
}

bool TreePlacer::sync(std::string& error) {
    bool ok = true;
    for (const std::string& path : written_) {
        Placed out;
        const int fd = open_dir(path, false, out);
        if (fd < 0) continue;
        if (::fsync(fd) != 0 && ok) {
            error = "cannot sync the folder " + (path.empty() ? std::string(".") : path) + ": " +
                    std::strerror(errno);
            ok = false;
        }
        ::close(fd);
    }
    return ok;
}

}  // namespace mox::launch

// Many paths under one target folder looked at one folder at a time.
#include "launcher/names/target_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace mox::launch {

namespace {

// Folders held open at most: a deeper path is looked at by the plain call.
constexpr size_t HELD_MAX = 128;

// The folder part and the last component of a plain path.
std::pair<std::string_view, std::string_view> split_last(std::string_view path) {
    // A path without a slash gives an empty folder part, which reach() takes as the target itself.
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {{}, path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// True when `path` is `folder` or lies under it.
bool within(std::string_view path, std::string_view folder) {
    // The byte after the shared prefix must be a slash or the end: "a/bc" begins with "a/b" but
    // does not lie under it.
    return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

TargetKind kind_of(mode_t m) {
    return S_ISREG(m)   ? TargetKind::file
           : S_ISDIR(m) ? TargetKind::directory
           : S_ISLNK(m) ? TargetKind::link
                        : TargetKind::other;
}

}  // namespace

bool plain_relative_path(std::string_view path) {
    if (path.empty()) return false;
    size_t at = 0;
    // The bound is inclusive so that a trailing slash is caught: for "a/", `at` becomes 2, the
    // size, and the empty last part is refused.
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") return false;
        at = end + 1;
    }
    // A NUL byte would cut the name short in the system calls, which would then look at another
    // path.
    return path.find('\0') == std::string_view::npos;
}

TargetProbe::TargetProbe(std::string target) : target_(std::move(target)) {}

TargetProbe::~TargetProbe() {
    close_to(0);
    if (root_ >= 0) ::close(root_);
}

// Keeps the first `depth` folders open and closes the deeper ones, deepest first; chain_ is cut to
// match, so that it names the folder of the last descriptor left.
void TargetProbe::close_to(size_t depth) {
    while (fds_.size() > depth) {
        ::close(fds_.back());
        fds_.pop_back();
        ends_.pop_back();
    }
    chain_.resize(ends_.empty() ? 0 : ends_.back());
}

// The descriptor given stays the probe's own: the caller must not close it, and the next call may.
TargetProbe::Reach TargetProbe::reach(std::string_view dir, int& fd) {
    if (!root_tried_) {
        root_tried_ = true;
        // Opened without O_NOFOLLOW, since the target itself may be a link; the folders below it
        // may not.
        root_ = ::open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        root_errno_ = root_ < 0 ? errno : 0;
    }
    fd = root_;
    if (root_ < 0) return Reach::unusable;
    if (dir.empty()) return Reach::open;
    if (!missing_.empty() && within(dir, missing_)) return Reach::missing;
    // The folders the last path shares with this one stay open.
    size_t keep = 0;
    // With chain_ "a/b/c" (ends_ 1, 3, 5) and `dir` "a/b/d", two folders are kept, chain_ becomes
    // "a/b" and the walk goes on at 4, with "d".
    const std::string_view chain(chain_);
    while (keep < ends_.size() && within(dir, chain.substr(0, ends_[keep]))) ++keep;
    close_to(keep);
    size_t at = chain_.empty() ? 0 : chain_.size() + 1;
    while (at < dir.size()) {
        size_t end = dir.find('/', at);
        if (end == std::string_view::npos) end = dir.size();
        if (fds_.size() == HELD_MAX) return Reach::unusable;
        const std::string part(dir.substr(at, end - at));
        const int next = ::openat(fds_.empty() ? root_ : fds_.back(), part.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            if (errno == ENOENT) {
                // Only the latest missing folder is remembered, cut at the component that failed;
                // the folders opened above it stay on the chain.
                missing_ = std::string(dir.substr(0, end));
                return Reach::missing;
            }
            // Running out of descriptors says nothing about the path, so the caller asks the plain
            // call instead.
            return errno == EMFILE || errno == ENFILE ? Reach::unusable : Reach::failed;
        }
        // The three change together after each open, so a walk that stops halfway leaves a chain
        // the next call can start from.
        fds_.push_back(next);
        ends_.push_back(end);
        chain_ = std::string(dir.substr(0, end));
        at = end + 1;
    }
    fd = fds_.empty() ? root_ : fds_.back();
    return Reach::open;
}

bool TargetProbe::lstat(std::string_view path, struct stat& st) {
    if (plain_relative_path(path)) {
        const auto [dir, last] = split_last(path);
        int fd = -1;
        switch (reach(dir, fd)) {
            case Reach::open:
                return ::fstatat(fd, std::string(last).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            case Reach::missing:
                // The answer may come from missing_ without any system call, so errno is set here.
                errno = ENOENT;
                return false;
            default:
                // Nothing is under a target that is not there.
                if (root_ < 0 && root_errno_ == ENOENT) {
                    errno = ENOENT;
                    return false;
                }
                // A failed walk also goes to the whole-path call, which follows links in the
                // folders on the way as a plain lstat does.
                break;
        }
    }
    std::string whole = target_ + "/";
    whole.append(path);
    return ::lstat(whole.c_str(), &st) == 0;
}

TargetKind TargetProbe::kind(std::string_view path) {
    if (!plain_relative_path(path)) return target_kind(target_, std::string(path));
    const auto [dir, last] = split_last(path);
    int fd = -1;
    switch (reach(dir, fd)) {
        case Reach::open: {
            struct stat st;
            if (::fstatat(fd, std::string(last).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                return TargetKind::none;
            }
            return kind_of(st.st_mode);
        }
        case Reach::missing:
            return TargetKind::none;
        case Reach::failed:
            return TargetKind::blocked;
        case Reach::unusable:
            break;
    }
    return target_kind(target_, std::string(path));
}

}  // namespace mox::launch

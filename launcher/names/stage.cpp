// Stage directories for runs whose files have other names or folders.
#include "launcher/names/stage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "launcher/names/name_map.h"
#include "platform/host_report.h"
#include "platform/layout.h"
#include "platform/name_view.h"
#include "platform/partial.h"

namespace mox::launch {

namespace {

// Gives a worker files under names or in folders other than the host's. LinkStage serves files to
// be read: it makes symbolic links in a scratch folder, or collects names with view() and writes
// them as one table to a memory file with seal_view(). PlaceStage serves files to be written: it
// holds a locked folder inside the target, from which place() moves each file to its final folder,
// and sync() then flushes those folders. Its open() must succeed before the other steps. Below the
// target, folders are reached through descriptors that refuse symbolic links, and
// remove_stale_stages() clears stage folders whose lock is free.
constexpr const char* STAGE_PREFIX = ".mox-stage-";

// Reads errno, so call it before a close or rmdir can replace the value.
std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> out;
    std::string n = normalize_path(path);
    size_t at = 0;
    // For "a/b" the start moves from 0 to 2 to 4, past the size of 3, and gives "a" and "b". An
    // empty normalized path gives no parts.
    while (at < n.size()) {
        size_t slash = n.find('/', at);
        if (slash == std::string::npos) slash = n.size();
        out.push_back(n.substr(at, slash - at));
        at = slash + 1;
    }
    return out;
}

// Opens the folder `dir` under `root` one component at a time, never
// following a symbolic link; with `create`, makes missing folders. -1 with
// errno set (ELOOP or ENOTDIR for a component that is no folder).
int open_folder(int root, const std::vector<std::string>& dir, bool create) {
    // The walk closes each descriptor once the next is open, so it starts from a duplicate and
    // leaves the caller's root open. With no components the duplicate itself is the result, which
    // the caller must close.
    int fd = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    for (const std::string& c : dir) {
        if (fd < 0) return -1;
        int next = ::openat(fd, c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST means someone else made the name since the failed open. The second open then
            // decides, and still refuses a link or a plain file.
            if (::mkdirat(fd, c.c_str(), 0777) != 0 && errno != EEXIST) {
                ::close(fd);
                return -1;
            }
            next = ::openat(fd, c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        // close may change errno, and callers tell a missing folder from a blocked one by it.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        fd = next;
    }
    return fd;
}

// Stands in for a rename between file systems. The bytes go to a temporary name in the final
// folder, are synced, and only then renamed, so the final name never shows half a file. The staged
// file is removed last, and a failed copy leaves it where it was.
bool copy_across(int from_dir, const std::string& name, int to_dir, const std::string& final_name,
                 std::string& error) {
    int in = ::openat(from_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        error = errno_text("cannot read the staged file");
        return false;
    }
    struct stat st;
    ::fstat(in, &st);
    // Process 41 copying A.TXT writes ".mox-stage-41.A.TXT". The shared prefix makes
    // is_kept_name() recognise it, while remove_stale_stages() passes it over because it is no
    // folder.
    const std::string temp = STAGE_PREFIX + std::to_string(::getpid()) + "." + final_name;
    int out = ::openat(to_dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       st.st_mode & 0777);
    if (out < 0) {
        error = errno_text("cannot create the file");
        ::close(in);
        return false;
    }
    bool ok = true;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        // write may take fewer bytes than asked: if 40,000 of 65,536 go out, the next turn starts
        // at buf + 40,000 with 25,536 left.
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ok = false;
            done += w > 0 ? w : 0;
        }
        if (!ok) break;
    }
    // The staged file's modification time is carried over and the access time left alone. This
    // comes after the last write, which would set the time anew.
    const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    ok = ok && ::futimens(out, times) == 0 && ::fsync(out) == 0;
    if (!ok) error = errno_text("cannot write the file");
    // close stands first so that it runs even when ok is already false, and its own failure counts
    // too.
    ok = ::close(out) == 0 && ok;
    ::close(in);
    if (ok && ::renameat(to_dir, temp.c_str(), to_dir, final_name.c_str()) != 0) {
        error = errno_text("cannot rename the file");
        ok = false;
    }
    if (!ok) {
        ::unlinkat(to_dir, temp.c_str(), 0);
        return false;
    }
    ::unlinkat(from_dir, name.c_str(), 0);
    return true;
}

// Removes every regular file of the user's in the folder `fd` and reports
// whether only such files were there.
bool empty_folder(int fd) {
    // fdopendir takes over its descriptor and closedir closes it. The duplicate keeps the caller's
    // fd open, along with any lock held through it.
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* d = dup < 0 ? nullptr : ::fdopendir(dup);
    if (d == nullptr) {
        if (dup >= 0) ::close(dup);
        return false;
    }
    bool only_files = true;
    while (dirent* de = ::readdir(d)) {
        if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
        struct stat st;
        // Links are not followed, so a link counts as something else and stays, as do subfolders
        // and other users' files. One such item makes the result false, but the regular files
        // around it are still removed.
        if (::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid()) {
            ::unlinkat(fd, de->d_name, 0);
        } else {
            only_files = false;
        }
    }
    ::closedir(d);
    return only_files;
}

}  // namespace

// Undoes both uses of the stage. A stage with only a view has no folder and returns early.
// Otherwise only the names recorded by link() are unlinked, so rmdir fails and leaves the folder
// if anything else is in it. The fields are reset, so a second call does nothing.
void LinkStage::remove() {
    if (view_fd_ >= 0) ::close(view_fd_);
    view_fd_ = -1;
    viewed_.clear();
    folder_texts_.clear();
    texts_.clear();
    last_folder_.clear();
    if (dir_.empty()) return;
    for (const std::string& n : names_) ::unlinkat(dir_fd_, n.c_str(), 0);
    ::close(dir_fd_);
    ::rmdir(dir_.c_str());
    dir_.clear();
    dir_fd_ = -1;
    std::vector<std::string>().swap(names_);  // a command may hold many, made and removed
}

namespace {

// A folder anyone may make folders in, each keeping its own (the sticky bit),
// as /tmp is.
bool shared_scratch(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 &&
           ::access(path, W_OK | X_OK) == 0;
}

}  // namespace

bool LinkStage::open(std::string& error) {
    // $TMPDIR when it is set; else the memory file system's scratch folder,
    // where a folder of many links costs a third of what it costs on a disk,
    // else /tmp.
    std::vector<std::string> bases;
    const char* tmp = std::getenv("TMPDIR");
    if (tmp != nullptr && *tmp != '\0') {
        bases.push_back(tmp);
    } else {
        if (shared_scratch("/dev/shm")) bases.push_back("/dev/shm");
        bases.push_back("/tmp");
    }
    std::string templ;
    // The first base that accepts a folder wins. A failed base leaves its message in error even if
    // a later one succeeds, so error has meaning only when the result is false.
    for (const std::string& base : bases) {
        templ = base + "/mox-add-XXXXXX";
        if (::mkdtemp(templ.data()) != nullptr) break;
        error = errno_text("cannot make a folder in " + base);
        templ.clear();
    }
    if (templ.empty()) return false;
    dir_fd_ = ::open(templ.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd_ < 0) {
        error = errno_text("cannot open the folder " + templ);
        ::rmdir(templ.c_str());
        return false;
    }
    dir_ = templ;
    return true;
}

// A relative link target is resolved from the folder holding the link, so it must be made absolute
// first: with the working directory /home/u, "docs/a.txt" becomes "/home/u/docs/a.txt". The
// directory is read once and kept, so a later chdir has no effect on this stage. An empty result
// means failure.
std::string LinkStage::absolute(const std::string& target, std::string& error) {
    if (!target.empty() && target[0] == '/') return target;
    if (cwd_.empty()) {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            error = errno_text("cannot read the working directory");
            return "";
        }
        cwd_ = cwd;
    }
    return cwd_ + "/" + target;
}

bool LinkStage::link(const std::string& name, const std::string& target, std::string& error) {
    const std::string to = absolute(target, error);
    if (to.empty()) return false;
    if (::symlinkat(to.c_str(), dir_fd_, name.c_str()) != 0) {
        error = errno_text("cannot make a link for " + name);
        return false;
    }
    names_.push_back(name);
    return true;
}

// Learns what a worker program supports by searching its file for a marker text. The answer,
// including false for a file that could not be read, is kept for the life of the process, so a
// worker replaced meanwhile is not searched again. The map has no lock of its own.
bool worker_carries(const std::string& worker, const char* text) {
    static std::map<std::pair<std::string, std::string>, bool> known;
    const auto key = std::make_pair(worker, std::string(text));
    if (auto it = known.find(key); it != known.end()) return it->second;
    // 268,435,456 bytes. Larger files are not searched and answer false, as do empty ones, which
    // mmap cannot map.
    constexpr off_t LARGEST = off_t{256} << 20;
    bool speaks = false;
    const int fd = ::open(worker.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        st.st_size <= LARGEST) {
        const auto size = static_cast<size_t>(st.st_size);
        void* file = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (file != MAP_FAILED) {
            const std::string_view in(static_cast<const char*>(file), size);
            speaks = in.find(text) != std::string_view::npos;
            ::munmap(file, size);
        }
    }
    if (fd >= 0) ::close(fd);
    known.emplace(key, speaks);
    return speaks;
}

bool worker_follows_view(const std::string& worker) {
    return worker_carries(worker, NAME_VIEW_SPOKEN);
}

bool worker_holds_files(const std::string& worker) {
    return worker_carries(worker, HOLD_CLOSED_SPOKEN);
}

bool worker_reports(const std::string& worker) {
    return worker_carries(worker, HOST_REPORT_SPOKEN);
}

// Records one name for seal_view() without touching the file system. For "/data/x/a.txt" the last
// slash is at 7: the folder text "/data/x" goes to offset 0 of texts_ and "a.txt" to offset 8,
// after the folder's NUL. If "/data/x/b.txt" follows, it reuses folder 0 and its name goes to 14.
bool LinkStage::view(const std::string& name, const std::string& target, std::string& error) {
    const std::string to = absolute(target, error);
    if (to.empty()) return false;
    // Zeroed so that the unused tail of the name is NUL; seal_view() copies and compares the whole
    // field. The size test keeps at least one NUL at the end.
    Viewed v{};
    if (name.empty() || name.size() >= sizeof v.name) {
        error = "cannot show the name " + name + " to the worker";
        return false;
    }
    std::memcpy(v.name, name.data(), name.size());
    const size_t slash = to.rfind('/');
    // For a file in the root, such as "/a", the slash is at 0 and the folder must be "/" rather
    // than an empty text.
    const std::string_view folder(to.data(), slash == 0 ? 1 : slash);
    // Only the previous folder is compared, so files should come grouped by folder; one that
    // returns later is stored again, at a cost in space only. The emptiness test matters after
    // seal_view(), which clears the folder list but not last_folder_.
    if (folder_texts_.empty() || folder != last_folder_) {
        last_folder_ = folder;
        folder_texts_.push_back(static_cast<uint32_t>(texts_.size()));
        texts_.append(folder).push_back('\0');
    }
    v.folder = static_cast<uint32_t>(folder_texts_.size() - 1);
    v.host_name = static_cast<uint32_t>(texts_.size());
    texts_.append(to, slash + 1).push_back('\0');
    viewed_.push_back(v);
    return true;
}

bool LinkStage::seal_view(std::string& error) {
    // The layout of platform/name_view.h.
    const size_t count = viewed_.size();
    // The table holds the head, the records, one 4-byte index per name, one 4-byte offset per
    // folder, and then the texts. Offsets kept so far count from the start of texts_; adding
    // texts_at makes them count from the start of the table. The check below keeps these sums
    // within 32 bits.
    const size_t texts_at =
        NAME_VIEW_HEAD + count * (NAME_VIEW_RECORD + 4) + folder_texts_.size() * 4;
    if (texts_at + texts_.size() > UINT32_MAX) {
        error = "too many names to show to the worker";
        return false;
    }
    std::vector<uint8_t> table(texts_at + texts_.size(), 0);
    std::memcpy(table.data(), NAME_VIEW_MAGIC, sizeof NAME_VIEW_MAGIC);
    put_le32(table.data() + 8, static_cast<uint32_t>(count));
    put_le32(table.data() + 12, static_cast<uint32_t>(folder_texts_.size()));
    std::vector<uint32_t> sorted(count);
    for (size_t k = 0; k < count; ++k) {
        uint8_t* r = table.data() + NAME_VIEW_HEAD + k * NAME_VIEW_RECORD;
        std::memcpy(r, viewed_[k].name, NAME_VIEW_NAME);
        put_le32(r + NAME_VIEW_FOLDER_AT, viewed_[k].folder);
        put_le32(r + NAME_VIEW_TEXT_AT, static_cast<uint32_t>(texts_at + viewed_[k].host_name));
        sorted[k] = static_cast<uint32_t>(k);
    }
    // Records stay in the order of the view() calls and only this index is sorted: names B then A
    // give 1, 0. The order is by bytes over the whole padded field.
    std::sort(sorted.begin(), sorted.end(), [this](uint32_t a, uint32_t b) {
        return std::memcmp(viewed_[a].name, viewed_[b].name, NAME_VIEW_NAME) < 0;
    });
    uint8_t* at = table.data() + NAME_VIEW_HEAD + count * NAME_VIEW_RECORD;
    for (uint32_t k : sorted) {
        put_le32(at, k);
        at += 4;
    }
    for (uint32_t offset : folder_texts_) {
        put_le32(at, static_cast<uint32_t>(texts_at + offset));
        at += 4;
    }
    std::memcpy(at, texts_.data(), texts_.size());
    // The table now holds everything, so the collected parts are freed before it is written. A
    // later view() starts a new collection.
    viewed_.clear();
    viewed_.shrink_to_fit();
    folder_texts_.clear();
    folder_texts_.shrink_to_fit();
    texts_.clear();
    texts_.shrink_to_fit();
    if (view_fd_ >= 0) ::close(view_fd_);
    // An unnamed file in memory that lasts as long as a descriptor or mapping refers to it.
    // MFD_CLOEXEC closes this descriptor on exec, and the writes below leave its offset at the end
    // of the table.
    view_fd_ = ::memfd_create("mox-name-view", MFD_CLOEXEC);
    bool ok = view_fd_ >= 0;
    for (size_t done = 0; ok && done < table.size();) {
        const ssize_t n = ::write(view_fd_, table.data() + done, table.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    if (!ok) {
        error = errno_text("cannot write the names for the worker");
        if (view_fd_ >= 0) ::close(view_fd_);
        view_fd_ = -1;
    }
    return ok;
}

// Tells what stands at `path` under `target` without creating anything. A missing folder on the
// way means none, while a link or plain file in a folder's place means blocked. An empty path is
// the target itself. The last component is not followed, so a link there is reported as a link.
TargetKind target_kind(const std::string& target, const std::string& path) {
    std::vector<std::string> parts = split(path);
    if (parts.empty()) return TargetKind::directory;
    const std::string last = parts.back();
    parts.pop_back();
    int root = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return TargetKind::blocked;
    int dir = open_folder(root, parts, false);
    const int saved = errno;
    ::close(root);
    if (dir < 0) return saved == ENOENT ? TargetKind::none : TargetKind::blocked;
    struct stat st;
    TargetKind kind = TargetKind::none;
    if (::fstatat(dir, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        kind = S_ISREG(st.st_mode)   ? TargetKind::file
               : S_ISDIR(st.st_mode) ? TargetKind::directory
               : S_ISLNK(st.st_mode) ? TargetKind::link
                                     : TargetKind::other;
    }
    ::close(dir);
    return kind;
}

// Closing stage_fd_ also gives up the lock, so the folder is emptied first. Files never placed are
// lost here; if empty_folder() had to leave something, rmdir fails and the folder remains.
PlaceStage::~PlaceStage() {
    for (auto& [path, fd] : folders_) ::close(fd);
    if (stage_fd_ >= 0) {
        empty_folder(stage_fd_);
        ::close(stage_fd_);
        ::rmdir(dir_.c_str());
    }
    if (target_fd_ >= 0) ::close(target_fd_);
}

void PlaceStage::swap(PlaceStage& other) noexcept {
    std::swap(target_, other.target_);
    std::swap(dir_, other.dir_);
    std::swap(target_fd_, other.target_fd_);
    std::swap(stage_fd_, other.stage_fd_);
    std::swap(folders_, other.folders_);
}

bool PlaceStage::open(const std::string& target, std::string& error) {
    target_ = target;
    target_fd_ = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (target_fd_ < 0) {
        error = errno_text("cannot open the folder");
        return false;
    }
    // Made inside the target so that moving a file into place is normally a rename within one file
    // system.
    std::string templ = target + "/" + STAGE_PREFIX + "XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
        error = errno_text("cannot make a folder in it");
        return false;
    }
    dir_ = templ;
    stage_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The lock marks the stage as in use and lasts as long as the descriptor.
    // remove_stale_stages() in another process fails to get it and leaves the files alone.
    if (stage_fd_ < 0 || ::flock(stage_fd_, LOCK_EX | LOCK_NB) != 0) {
        error = errno_text("cannot hold the folder " + dir_);
        return false;
    }
    return true;
}

// Reserves `name` in the stage with an empty file; O_EXCL makes it fail if the name is there
// already. The name is remembered so that drop_placeholder() can tell it from other files.
bool PlaceStage::placeholder(const std::string& name, std::string& error) {
    int fd = ::openat(stage_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0666);
    if (fd < 0) {
        error = errno_text("cannot make a placeholder for " + name);
        return false;
    }
    ::close(fd);
    placeholders_.insert(name);
    return true;
}

// Returns the descriptor of the folder that holds `path`, opening each folder once. folders_ owns
// it, so callers must not close it; it stays open for sync(). The path needs at least one
// component, since the last is popped unchecked. "a/b/c.txt" has the key "/a/b", and a file
// directly in the target has the empty key.
int PlaceStage::open_parent(const std::string& path, bool create, std::string& error) {
    std::vector<std::string> parts = split(path);
    parts.pop_back();
    std::string key;
    for (const std::string& p : parts) key += "/" + p;
    auto it = folders_.find(key);
    if (it != folders_.end()) return it->second;
    int fd = open_folder(target_fd_, parts, create);
    if (fd < 0) {
        error = errno == ELOOP || errno == ENOTDIR
                    ? "a folder on its way is a symbolic link or no folder"
                    : errno_text("cannot make its folder");
        return -1;
    }
    folders_[key] = fd;
    return fd;
}

bool PlaceStage::place(const std::string& name, const std::string& path, std::string& error) {
    const std::string why = target_path_problem(path);
    if (!why.empty()) {
        error = "its path " + why;
        return false;
    }
    int dir = open_parent(path, true, error);
    if (dir < 0) return false;
    const std::string final_name = split(path).back();
    struct stat st;
    // rename would silently replace a link or a special file, so anything but a regular file is
    // refused first. An existing regular file is replaced.
    if (::fstatat(dir, final_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        error = S_ISLNK(st.st_mode)   ? "a symbolic link of that name exists"
                : S_ISDIR(st.st_mode) ? "a folder of that name exists"
                                      : "something that is no file has that name";
        return false;
    }
    if (::renameat(stage_fd_, name.c_str(), dir, final_name.c_str()) == 0) return true;
    // Happens when a folder below the target is a mount point of another file system.
    if (errno == EXDEV) return copy_across(stage_fd_, name, dir, final_name, error);
    error = errno_text("cannot move it into place");
    return false;
}

void PlaceStage::discard(const std::string& name) {
    ::unlinkat(stage_fd_, name.c_str(), 0);
    placeholders_.erase(name);
}

void PlaceStage::drop_placeholder(const std::string& name) {
    // erase gives 0 for a name that placeholder() did not record or that discard() already took
    // out, and then nothing is unlinked.
    if (placeholders_.erase(name) != 0) ::unlinkat(stage_fd_, name.c_str(), 0);
}

bool PlaceStage::sync(std::string& error) {
    bool ok = true;
    for (const auto& [path, fd] : folders_) {
        // fsync comes before the test of ok, so every folder is synced even after a failure, and
        // the first failure is the one reported.
        if (::fsync(fd) != 0 && ok) {
            error = errno_text("cannot sync the folder " + (path.empty() ? "." : path.substr(1)));
            ok = false;
        }
    }
    return ok;
}

bool is_kept_name(const std::string& component) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    return component.rfind(STAGE_PREFIX, 0) == 0 || component.rfind(".mox-partial.", 0) == 0;
}

std::vector<std::string> remove_stale_stages(const std::string& target) {
    std::vector<std::string> removed;
    DIR* d = ::opendir(target.c_str());
    if (d == nullptr) return removed;
    const size_t prefix = std::strlen(STAGE_PREFIX);
    while (dirent* de = ::readdir(d)) {
        // mkdtemp fills in exactly six characters, so a name of any other length is not a stage
        // folder.
        if (std::strncmp(de->d_name, STAGE_PREFIX, prefix) != 0 ||
            std::strlen(de->d_name) != prefix + 6) {
            continue;
        }
        int fd = ::openat(::dirfd(d), de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        // mkdtemp makes folders with mode 0700. A folder with another mode or owner is left alone.
        // The checks, the lock and the emptying all use this one descriptor, so they concern the
        // same folder.
        if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
            ::close(fd);
            continue;
        }
        // The order matters: only after the lock is won may files be deleted, and only an emptied
        // folder can be removed. The lock is held until the close below.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && empty_folder(fd) &&
            ::unlinkat(::dirfd(d), de->d_name, AT_REMOVEDIR) == 0) {
            removed.push_back(de->d_name);
        }
        ::close(fd);
    }
    ::closedir(d);
    return removed;
}

}  // namespace mox::launch

// Walking the paths, patterns and directories an add names.
#include "launcher/names/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "launcher/archive/outside_files.h"
#include "launcher/names/name_map.h"

namespace mox::launch {

namespace {

struct Listed {
    std::string name;
    struct stat st;  // of what the name leads to (in a tree: of the name itself)
    bool link = false;
};

const char* special_kind(mode_t m) {
    return S_ISFIFO(m)   ? "a FIFO"
           : S_ISSOCK(m) ? "a socket"
           : S_ISCHR(m)  ? "a character device"
           : S_ISBLK(m)  ? "a block device"
                         : "not a regular file";
}

class Walker {
   public:
    explicit Walker(const WalkRequest& r) : req_(r) {}

    WalkResult run() {
        if (req_.args.empty()) walk_dir("", req_.recursive, AT_FDCWD, host(""));
        for (const std::string& arg : req_.args) walk_arg(arg);
        gather();
        std::sort(out_.files.begin(), out_.files.end(),
                  [](const WalkedFile& a, const WalkedFile& b) {
                      return a.dir != b.dir ? a.dir < b.dir : a.name < b.name;
                  });
        // The list of others grew by doubling; it is held while the names
        // are given, at its size.
        out_.others.shrink_to_fit();
        return std::move(out_);
    }

   private:
    // The files taken, in blocks of BLOCK files: each block large enough to
    // be a mapping of its own, which goes back to the system whole once
    // read, where a list grown by doubling (or in small blocks among the
    // walk's other allocations) would leave its room in the heap behind.
    static constexpr size_t BLOCK = 4096;
    std::vector<std::vector<WalkedFile>> taken_;

    void keep(WalkedFile&& f) {
        if (taken_.empty() || taken_.back().size() == BLOCK) {
            taken_.emplace_back().reserve(BLOCK);
        }
        taken_.back().push_back(std::move(f));
    }

    // The blocks into one list of their size, each let go of once moved.
    void gather() {
        size_t count = 0;
        for (const std::vector<WalkedFile>& block : taken_) count += block.size();
        out_.files.reserve(count);
        for (std::vector<WalkedFile>& block : taken_) {
            for (WalkedFile& f : block) out_.files.push_back(std::move(f));
            std::vector<WalkedFile>().swap(block);
        }
        std::vector<std::vector<WalkedFile>>().swap(taken_);
    }

    std::string host(const std::string& dir) const {
        if (!dir.empty() && dir[0] == '/') return dir;
        return dir.empty() ? req_.base : req_.base + "/" + dir;
    }

    static std::string join(const std::string& dir, const std::string& name) {
        if (dir.empty()) return name;
        return dir.back() == '/' ? dir + name : dir + "/" + name;
    }

    // Whether --exclude leaves the file or folder `name` of `dir` out.
    bool excluded(const std::string& dir, const std::string& name) const {
        if (req_.excludes.empty()) return false;
        const std::string path = map_path_of(join(dir, name));
        for (const std::string& p : req_.excludes) {
            if (::fnmatch(p.c_str(), name.c_str(), FNM_CASEFOLD) == 0 ||
                ::fnmatch(p.c_str(), path.c_str(), FNM_CASEFOLD) == 0) {
                return true;
            }
        }
        return false;
    }

    // Whether the file `name` of `dir` is taken for the first time. One
    // argument names each file once (each folder is walked once, and a
    // folder lists a name once): only several can name one twice.
    bool first_time(const std::string& dir, const std::string& name) {
        return req_.args.size() < 2 || seen_.insert({dir, name}).second;
    }

    // Adds the file unless it is excluded or listed already; true when it
    // counts as named (also when it was listed before).
    bool take(const FolderPath& dir, const std::string& name, const struct stat& st) {
        if (excluded(dir, name)) return true;
        for (const auto& [dev, ino] : req_.exclude) {
            if (st.st_dev == dev && st.st_ino == ino) return false;
        }
        if (first_time(dir, name)) {
            WalkedFile f;
            f.dir = dir;
            f.name = name;
            f.size = static_cast<int64_t>(st.st_size);
            f.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
            f.mtime_nsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
            f.mode = static_cast<uint16_t>(st.st_mode & 07777);
            f.dev = st.st_dev;
            f.ino = st.st_ino;
            if (req_.tree && st.st_nlink > 1) {
                // Another name of a file met before: kept as a hard link.
                auto [at, fresh] =
                    first_name_.emplace(std::make_pair(st.st_dev, st.st_ino), f.path());
                if (!fresh) {
                    other(WalkedOther::hardlink, f.path(), st, at->second);
                    return true;
                }
            }
            if (st.st_uid != me_) ++out_.files_owned_by_others;
            keep(std::move(f));
        }
        return true;
    }

    void other(WalkedOther::Kind kind, const std::string& path, const struct stat& st,
               const std::string& target = "") {
        WalkedOther o;
        o.kind = kind;
        o.path = path;
        o.target = target;
        o.mode = static_cast<uint16_t>(st.st_mode & 07777);
        o.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
        o.mtime_nsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
        o.uid = st.st_uid;
        out_.others.push_back(std::move(o));
    }

    void refuse_dir(const std::string& dir, int err) {
        out_.refused.push_back({dir.empty() ? "." : dir,
                                std::string("cannot read the directory: ") + std::strerror(err)});
    }

    // The entries of `dir`, open as `fd` (-1 when it could not be opened, the
    // reason in errno), that lead somewhere; false, with a note, when the
    // directory cannot be read. `fd` stays open for the caller.
    bool list(const std::string& dir, int fd, std::vector<Listed>& entries) {
        const int own_fd = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        DIR* d = own_fd < 0 ? nullptr : ::fdopendir(own_fd);
        if (d == nullptr) {
            const int err = errno;
            if (own_fd >= 0) ::close(own_fd);
            refuse_dir(dir, err);
            return false;
        }
        const int dfd = ::dirfd(d);
        while (dirent* de = ::readdir(d)) {
            Listed l;
            l.name = de->d_name;
            if (l.name == "." || l.name == "..") continue;
            if (req_.tree) {
                // In a tree every name is kept as what it is: a link, dangling
                // or not, stays a link.
                if (::fstatat(dfd, de->d_name, &l.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                l.link = S_ISLNK(l.st.st_mode);
                if (l.link) {
                    std::string text(static_cast<size_t>(l.st.st_size) + 1, '\0');
                    const ssize_t n = ::readlinkat(dfd, de->d_name, text.data(), text.size());
                    if (n < 0 || static_cast<size_t>(n) >= text.size()) continue;
                    text.resize(static_cast<size_t>(n));
                    links_[join(dir, l.name)] = text;
                }
                entries.push_back(std::move(l));
                continue;
            }
            if (::fstatat(dfd, de->d_name, &l.st, 0) != 0) continue;  // a dangling link
            struct stat own;
            l.link =
                ::fstatat(dfd, de->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
            entries.push_back(std::move(l));
        }
        ::closedir(d);
        std::sort(entries.begin(), entries.end(),
                  [](const Listed& a, const Listed& b) { return a.name < b.name; });
        return true;
    }

    // Opens a directory to walk: one named by the caller by its path (links
    // followed), a subdirectory met in a walk as `name` of the open folder
    // `parent`, never through a link.
    static int open_dir(int parent, const std::string& name, bool named) {
        return ::openat(parent, name.c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC | (named ? 0 : O_NOFOLLOW));
    }

    // In a tree, the folder `dir` (reached as `name` of the open folder
    // `parent`) is kept as itself, or, when named through a link, as the
    // folder it leads to; nothing is kept for one that is gone.
    void keep_tree_folder(const std::string& dir, int parent, const std::string& name) {
        struct stat own;
        if (::fstatat(parent, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(own.st_mode)) {
            other(WalkedOther::folder, dir, own);
        } else if (::fstatat(parent, name.c_str(), &own, 0) == 0) {
            other(WalkedOther::folder, dir, own);  // named through a link
        }
    }

    // One entry `l` of the folder `dir` (`folder`, open as `fd`): taken as
    // a file, walked into as a folder when `recursive`, kept as a link in a
    // tree, or noted as not kept. Returns whether it took anything.
    bool walk_entry(const FolderPath& folder, const std::string& dir, const Listed& l,
                    bool recursive, int fd) {
        if (excluded(dir, l.name)) return false;
        if (req_.tree && l.link) {
            const std::string path = join(dir, l.name);
            other(WalkedOther::symlink, path, l.st, links_[path]);
            return true;
        }
        if (req_.tree && !S_ISREG(l.st.st_mode) && !S_ISDIR(l.st.st_mode)) {
            out_.notes.push_back(
                {join(dir, l.name), std::string(special_kind(l.st.st_mode)) + ", not kept"});
            return false;
        }
        if (S_ISREG(l.st.st_mode)) return take(folder, l.name, l.st);
        if (S_ISDIR(l.st.st_mode) && recursive) {
            if (l.link) {
                out_.notes.push_back(
                    {join(dir, l.name), "symbolic link to a directory, not followed"});
                return false;
            }
            return walk_dir(join(dir, l.name), true, fd, l.name);
        }
        return false;
    }

    // The directory `dir` is reached as `name` of the open folder `parent`
    // (AT_FDCWD and its host path when named by the caller), so a tree of
    // any depth is walked: no path longer than one name is ever given to the
    // system. Open folders: one per level of the tree below. Returns whether
    // the walk took any file.
    bool walk_dir(const std::string& dir, bool recursive, int parent, const std::string& name) {
        struct stat st;
        std::pair<dev_t, ino_t> key{0, 0};
        if (::fstatat(parent, name.c_str(), &st, 0) == 0) {
            key = {st.st_dev, st.st_ino};
            // Reached again: named twice, or inside itself (a bind mount),
            // where the walk in progress counts as having found nothing.
            auto [at, fresh] = visited_.emplace(key, false);
            if (!fresh) return at->second;
        }
        std::vector<Listed> entries;
        if (req_.tree && !dir.empty()) keep_tree_folder(dir, parent, name);
        const int fd = open_dir(parent, name, parent == AT_FDCWD);
        const bool listed = list(dir, fd, entries);
        struct Closer {
            int fd;
            ~Closer() {
                if (fd >= 0) ::close(fd);
            }
        } closer{fd};
        if (!listed) return false;
        bool any = req_.tree && !dir.empty();  // in a tree a folder counts, empty or not
        const FolderPath folder(dir);          // held once for all its files
        for (const Listed& l : entries) any = walk_entry(folder, dir, l, recursive, fd) || any;
        if (key.second != 0) visited_[key] = any;
        return any;
    }

    void walk_arg(const std::string& arg) {
        const std::string named = normalize_path(arg);
        struct stat st;
        if (::stat(host(named).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            const size_t notes = out_.notes.size() + out_.refused.size();
            if (!walk_dir(named, req_.recursive, AT_FDCWD, host(named)) &&
                out_.notes.size() + out_.refused.size() == notes) {
                out_.unmatched.push_back(arg);
            }
            return;
        }
        const size_t slash = named.rfind('/');
        const std::string dir =
            slash == std::string::npos ? "" : named.substr(0, slash ? slash : 1);
        const std::string last = slash == std::string::npos ? named : named.substr(slash + 1);
        if (last.empty()) {
            out_.unmatched.push_back(arg);
            return;
        }
        if (::stat(host(join(dir, last)).c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode)) {
                if (!take(FolderPath(dir), last, st)) out_.unmatched.push_back(arg);
            } else {
                out_.refused.push_back(
                    {join(dir, last), "not a regular file: " + special_file_text(st.st_mode)});
            }
            return;
        }
        // No file of exactly that name: a pattern, or a name in another case.
        take_matching(arg, dir, last);
    }

    // The regular files of the folder `dir` whose names match `pattern`
    // (ASCII case ignored); `arg` is unmatched when `dir` is no folder or
    // none is taken, and nothing more is said when the folder cannot be
    // read (list notes it).
    void take_matching(const std::string& arg, const std::string& dir, const std::string& pattern) {
        struct stat dst;
        if (!dir.empty() && (::stat(host(dir).c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode))) {
            out_.unmatched.push_back(arg);
            return;
        }
        std::vector<Listed> entries;
        const int fd = open_dir(AT_FDCWD, host(dir), true);
        const bool listed = list(dir, fd, entries);
        if (fd >= 0) ::close(fd);
        if (!listed) return;
        bool any = false;
        const FolderPath folder(dir);
        for (const Listed& l : entries) {
            if (!S_ISREG(l.st.st_mode)) continue;
            if (::fnmatch(pattern.c_str(), l.name.c_str(), FNM_CASEFOLD) == 0) {
                any = take(folder, l.name, l.st) || any;
            }
        }
        if (!any) out_.unmatched.push_back(arg);
    }

    const WalkRequest& req_;
    const uid_t me_ = ::geteuid();
    WalkResult out_;
    std::set<std::pair<std::string, std::string>> seen_;  // (dir, name), with several arguments
    std::map<std::pair<dev_t, ino_t>, bool> visited_;     // directory -> took a file
    std::map<std::pair<dev_t, ino_t>, std::string> first_name_;  // file -> its first path
    std::map<std::string, std::string> links_;                   // link path -> its text
};

}  // namespace

WalkResult walk_paths(const WalkRequest& request) {
    return Walker(request).run();
}

}  // namespace mox::launch

// Walking the paths, patterns and directories an add names.
#include "launcher/names/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "launcher/archive/outside_files.h"
#include "launcher/names/dos_names.h"

namespace mox::launch {

namespace {

struct Listed {
    std::string name;
    struct stat st;  // of what the name leads to
    bool link = false;
};

class Walker {
   public:
    explicit Walker(const WalkRequest& r) : req_(r) {}

    WalkResult run() {
        if (req_.args.empty()) walk_dir("", req_.recursive);
        for (const std::string& arg : req_.args) walk_arg(arg);
        std::sort(out_.files.begin(), out_.files.end(),
                  [](const WalkedFile& a, const WalkedFile& b) {
                      return a.dir != b.dir ? a.dir < b.dir : a.name < b.name;
                  });
        return std::move(out_);
    }

   private:
    std::string host(const std::string& dir) const {
        if (!dir.empty() && dir[0] == '/') return dir;
        return dir.empty() ? req_.base : req_.base + "/" + dir;
    }

    static std::string join(const std::string& dir, const std::string& name) {
        if (dir.empty()) return name;
        return dir.back() == '/' ? dir + name : dir + "/" + name;
    }

    // Adds the file unless it is excluded or listed already; true when it
    // counts as named (also when it was listed before).
    bool take(const std::string& dir, const std::string& name, const struct stat& st) {
        for (const auto& [dev, ino] : req_.exclude) {
            if (st.st_dev == dev && st.st_ino == ino) return false;
        }
        if (seen_.insert({dir, name}).second) {
            WalkedFile f;
            f.dir = dir;
            f.name = name;
            f.size = static_cast<int64_t>(st.st_size);
            f.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
            f.dev = st.st_dev;
            f.ino = st.st_ino;
            out_.files.push_back(std::move(f));
        }
        return true;
    }

    // The entries of `dir` that lead somewhere; false, with a note, when the
    // directory cannot be read.
    bool list(const std::string& dir, std::vector<Listed>& entries) {
        DIR* d = ::opendir(host(dir).c_str());
        if (d == nullptr) {
            out_.refused.push_back(
                {dir.empty() ? "." : dir,
                 std::string("cannot read the directory: ") + std::strerror(errno)});
            return false;
        }
        const int dfd = ::dirfd(d);
        while (dirent* de = ::readdir(d)) {
            Listed l;
            l.name = de->d_name;
            if (l.name == "." || l.name == "..") continue;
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

    // Returns whether the walk took any file.
    bool walk_dir(const std::string& dir, bool recursive) {
        struct stat st;
        std::pair<dev_t, ino_t> key{0, 0};
        if (::stat(host(dir).c_str(), &st) == 0) {
            key = {st.st_dev, st.st_ino};
            // Reached again: named twice, or inside itself (a bind mount),
            // where the walk in progress counts as having found nothing.
            auto [at, fresh] = visited_.emplace(key, false);
            if (!fresh) return at->second;
        }
        std::vector<Listed> entries;
        if (!list(dir, entries)) return false;
        bool any = false;
        for (const Listed& l : entries) {
            if (S_ISREG(l.st.st_mode)) {
                any = take(dir, l.name, l.st) || any;
            } else if (S_ISDIR(l.st.st_mode) && recursive) {
                if (l.link) {
                    out_.notes.push_back(
                        {join(dir, l.name), "symbolic link to a directory, not followed"});
                    continue;
                }
                any = walk_dir(join(dir, l.name), true) || any;
            }
        }
        if (key.second != 0) visited_[key] = any;
        return any;
    }

    void walk_arg(const std::string& arg) {
        const std::string named = normalize_path(arg);
        struct stat st;
        if (::stat(host(named).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            const size_t notes = out_.notes.size() + out_.refused.size();
            if (!walk_dir(named, req_.recursive) &&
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
                if (!take(dir, last, st)) out_.unmatched.push_back(arg);
            } else {
                out_.refused.push_back(
                    {join(dir, last), "not a regular file: " + special_file_text(st.st_mode)});
            }
            return;
        }
        // No file of exactly that name: a pattern, or a name in another case.
        struct stat dst;
        if (!dir.empty() && (::stat(host(dir).c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode))) {
            out_.unmatched.push_back(arg);
            return;
        }
        std::vector<Listed> entries;
        if (!list(dir, entries)) return;
        bool any = false;
        for (const Listed& l : entries) {
            if (!S_ISREG(l.st.st_mode)) continue;
            if (::fnmatch(last.c_str(), l.name.c_str(), FNM_CASEFOLD) == 0) {
                any = take(dir, l.name, l.st) || any;
            }
        }
        if (!any) out_.unmatched.push_back(arg);
    }

    const WalkRequest& req_;
    WalkResult out_;
    std::set<std::pair<std::string, std::string>> seen_;
    std::map<std::pair<dev_t, ino_t>, bool> visited_;  // directory -> took a file
};

}  // namespace

WalkResult walk_paths(const WalkRequest& request) {
    return Walker(request).run();
}

}  // namespace mox::launch

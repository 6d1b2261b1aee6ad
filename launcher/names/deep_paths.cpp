// A chain of symbolic links for each folder deeper than a whole path.
#include "launcher/names/deep_paths.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace mox::launch {

namespace {

// The most a link's text holds here: well under PATH_MAX, room left for the
// folder of the links and a link's name before the part.
constexpr size_t PART_MAX = PATH_MAX - 256;
// Links in one chain: Linux follows at most 40 in one lookup, and the file's
// own link in the add stage is one of them.
constexpr size_t CHAIN_MAX = 36;

std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace

DeepPaths::~DeepPaths() {
    if (dir_.empty()) return;
    for (const std::string& n : names_) ::unlinkat(dir_fd_, n.c_str(), 0);
    ::close(dir_fd_);
    ::rmdir(dir_.c_str());
}

bool DeepPaths::open(std::string& error) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mox-deep-XXXXXX";
    if (templ.size() > 512 || ::mkdtemp(templ.data()) == nullptr) {
        error = errno_text("cannot make a folder for the links to deep folders");
        return false;
    }
    dir_fd_ = ::open(templ.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd_ < 0) {
        error = errno_text("cannot open the folder " + templ);
        ::rmdir(templ.c_str());
        return false;
    }
    dir_ = templ;
    return true;
}

std::string DeepPaths::chain_to(const std::string& folder, const std::string& name,
                                std::string& error) {
    // The folder in parts at '/', each part as long as a link may hold; the
    // parts start at the same places for every folder of a common start, so
    // folders side by side share the links of their common start.
    std::string link;  // the link that leads to the folder up to `done`
    size_t done = 0;
    size_t links = 0;
    while (done < folder.size()) {
        size_t end = folder.size();
        if (end - done > PART_MAX) {
            end = folder.rfind('/', done + PART_MAX);
            if (end == std::string::npos || end <= done) {
                errno = ENAMETOOLONG;
                error = errno_text("cannot reach " + name);
                return "";
            }
        }
        if (++links > CHAIN_MAX) {
            errno = ENAMETOOLONG;
            error = "cannot reach " + name + ": its path is too deep to follow";
            return "";
        }
        const std::string prefix = folder.substr(0, end);
        auto at = folders_.find(prefix);
        if (at == folders_.end()) {
            const std::string own = "F" + std::to_string(names_.size());
            const std::string text =
                (link.empty() ? "" : dir_ + "/" + link) + folder.substr(done, end - done);
            if (::symlinkat(text.c_str(), dir_fd_, own.c_str()) != 0) {
                error = errno_text("cannot make a link for " + name);
                return "";
            }
            names_.push_back(own);
            at = folders_.emplace(prefix, own).first;
        }
        link = at->second;
        done = end;
    }
    return link;
}

std::string DeepPaths::reach(const std::string& path, std::string& error) {
    if (path.size() < PATH_MAX) return path;
    std::string full = path;
    if (full[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            error = errno_text("cannot read the working directory");
            return "";
        }
        full = std::string(cwd) + "/" + full;
    }
    const size_t slash = full.rfind('/');
    const std::string name = full.substr(slash + 1);
    const std::string folder = full.substr(0, slash);
    if (name.empty() || name.size() > NAME_MAX) {
        errno = ENAMETOOLONG;
        error = errno_text("cannot reach " + name);
        return "";
    }
    std::lock_guard<std::mutex> hold(mutex_);
    if (dir_.empty() && !open(error)) return "";
    const std::string link = chain_to(folder, name, error);
    if (link.empty()) return "";
    return dir_ + "/" + link + "/" + name;
}

}  // namespace mox::launch

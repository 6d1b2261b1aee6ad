// Finding and removing the partial files that stopped extracts left.
#include "launcher/archive/partial_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/partial.h"

namespace mox::launch {

std::vector<PartialFile> partial_files(const std::string& dir, long pid) {
    return partial_files(dir, pid, {});
}

std::vector<PartialFile> partial_files(const std::string& dir, long pid,
                                       const std::vector<std::string_view>& pass) {
    std::vector<PartialFile> out;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    while (const dirent* ent = ::readdir(d)) {
        PartialFile f;
        const char* name = nullptr;
        if (!parse_partial_name(ent->d_name, &f.pid, &name)) continue;
        if (pid != 0 && f.pid != pid) continue;
        if (std::binary_search(pass.begin(), pass.end(), std::string_view(name))) continue;
        struct stat st;
        // Only what mox would have left: a regular file of the user's, of
        // one name; anything else of such a name is not mox's, and stays.
        if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
            continue;
        }
        f.host_name = ent->d_name;
        f.final_name = name;
        f.size = static_cast<long long>(st.st_size);
        out.push_back(f);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(),
              [](const PartialFile& a, const PartialFile& b) { return a.host_name < b.host_name; });
    return out;
}

bool partial_is_stale(const std::string& dir, const PartialFile& f) {
    if (f.pid > 0 && ::kill(static_cast<pid_t>(f.pid), 0) == 0) return false;
    if (f.pid > 0 && errno != ESRCH) return false;  // lives, under another user
    const std::string path = dir + "/" + f.host_name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

bool remove_partial(const std::string& dir, const PartialFile& f) {
    return ::unlink((dir + "/" + f.host_name).c_str()) == 0;
}

}  // namespace mox::launch

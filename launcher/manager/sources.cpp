// The folder and the archive as the manager lists them.
#include "launcher/manager/sources.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/format.h"
#include "launcher/archive/archive.h"
#include "launcher/names/select.h"

namespace mox::launch {

namespace {

std::string local_time_text(time_t t) {
    struct tm tm {};
    char text[32] = "";
    if (::localtime_r(&t, &tm) != nullptr) {
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    }
    return text;
}

bool by_name(const ListItem& a, const ListItem& b) {
    return a.key < b.key;
}

}  // namespace

std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string parent_of(const std::string& dir) {
    const size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return dir.substr(0, slash);
}

std::vector<ListItem> folder_items(const std::string& dir, std::string& error) {
    error.clear();
    std::vector<ListItem> folders, files;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        error = std::strerror(errno);
        return {};
    }
    const int dfd = ::dirfd(d);
    while (const struct dirent* ent = ::readdir(d)) {
        const std::string name = ent->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (::fstatat(dfd, name.c_str(), &st, 0) != 0) continue;  // a dangling link
        ListItem item;
        item.key = name;
        item.name = panel_name(name);
        item.when = local_time_text(st.st_mtime);
        if (S_ISDIR(st.st_mode)) {
            item.folder = true;
            folders.push_back(std::move(item));
        } else if (S_ISREG(st.st_mode)) {
            item.size = static_cast<int64_t>(st.st_size);
            if (is_ark_name(name)) item.flags |= SEL_BRACKETED;
            files.push_back(std::move(item));
        }
    }
    ::closedir(d);
    std::sort(folders.begin(), folders.end(), by_name);
    std::sort(files.begin(), files.end(), by_name);
    std::vector<ListItem> out;
    if (dir != "/") {
        out.emplace_back();
        out.back().key = "..";
        out.back().name = "..";
        out.back().folder = true;
    }
    out.insert(out.end(), folders.begin(), folders.end());
    out.insert(out.end(), files.begin(), files.end());
    return out;
}

std::vector<ListItem> archive_items(const std::string& path, ArchiveFigures& figures) {
    figures = ArchiveFigures{};
    std::vector<ListItem> out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT) figures.note = std::strerror(errno);
        return out;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        figures.exists = true;
        figures.foreign = true;
        figures.note = "not a regular file";
        ::close(fd);
        return out;
    }
    figures.exists = true;
    figures.file_size = static_cast<int64_t>(st.st_size);
    const ArchiveScan scan = scan_archive(fd);
    ::close(fd);
    figures.foreign = scan.foreign;
    if (!scan.intact()) figures.note = stop_text(scan);
    for (const ArchiveEntry& e : scan.live()) {
        ListItem item;
        item.key = e.name;
        item.name = e.name.substr(0, 12);
        item.size = e.unpacked_size;
        item.packed = e.packed_size;
        item.method = e.method;
        item.offset = e.offset;
        item.when = dos_date_time_text(e.date, e.time);
        if (e.encrypted != 0) item.flags |= SEL_ENCRYPTED;
        if (is_ark_name(e.name)) item.flags |= SEL_BRACKETED;
        ++figures.entries;
        figures.packed += e.packed_size;
        figures.unpacked += e.unpacked_size;
        out.push_back(std::move(item));
    }
    return out;
}

bool looks_like_archive(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    uint8_t head[2] = {};
    bool yes = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (::pread(fd, head, 2, 0) == 2 && head[0] == ENTRY_MARKER) {
            yes = head[1] == METHOD_END || head[1] == METHOD_STORED || head[1] == METHOD_SQUEEZED ||
                  head[1] == METHOD_REMOVED;
        }
    }
    ::close(fd);
    return yes;
}

bool free_bytes(const std::string& dir, uint64_t& bytes) {
    struct statvfs vfs;
    if (::statvfs(dir.c_str(), &vfs) != 0) return false;
    bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    return true;
}

}  // namespace mox::launch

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
#include <set>

#include "core/format.h"
#include "launcher/archive/archive.h"
#include "launcher/archive/tree_index.h"
#include "launcher/names/select.h"

namespace mox::launch {

namespace {

// Gives an empty string when the time cannot be converted, so the list shows no date rather than a
// wrong one.
std::string local_time_text(time_t t) {
    struct tm tm {};
    char text[32] = "";
    if (::localtime_r(&t, &tm) != nullptr) {
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    }
    return text;
}

// Compares the keys byte by byte, so capitals come before small letters ("Z" before "a"), whatever
// the locale.
bool by_name(const ListItem& a, const ListItem& b) {
    return a.key < b.key;
}

}  // namespace

std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    // The root already ends in a slash: "/" and "a" give "/a", not "//a".
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Works on the text alone, without asking the file system. "/home/mox" gives "/home", and "/home"
// gives "/", as does the root itself. A trailing slash would count as a level: "/a/b/" gives
// "/a/b".
std::string parent_of(const std::string& dir) {
    const size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return dir.substr(0, slash);
}

// Folders and files are gathered apart and sorted apart, so that folders come first. An empty
// result with `error` set means that the folder could not be opened; an empty folder other than
// the root still has "..".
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
        // Links are followed, so a link to a folder can be entered like one. An item that vanished
        // since readdir is skipped too.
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

namespace {

// The key keeps the entry's full name for jobs, while the shown name is cut to the panel's 12
// cells; tree_items may replace the shown one.
ListItem entry_item(const ArchiveEntry& e) {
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
    return item;
}

// The folder of `path` ("" at the top) and its last component.
void split_path(const std::string& path, std::string& folder, std::string& last) {
    // "a/b/c" splits into "a/b" and "c"; "c" alone gives an empty folder.
    const size_t slash = path.find_last_of('/');
    folder = slash == std::string::npos ? "" : path.substr(0, slash);
    last = slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder `dir` of the tree: its folders (those recorded and those that
// paths below it pass through) and its files.
std::vector<ListItem> tree_items(const std::vector<ArchiveEntry>& live, const TreeView& tree,
                                 const std::string& dir) {
    // A set, as many paths pass through the same folder: each is listed once, in order.
    std::set<std::string> folders;
    std::vector<ListItem> files;
    const std::string prefix = dir.empty() ? "" : dir + "/";
    // Reduces a path below `dir` to the folder directly inside it: with `dir` "a", "a/b/c" gives
    // "a/b". The slash in the prefix keeps "ab/c" from passing as part of "a". Without a further
    // slash, substr takes the whole path.
    auto note_folder = [&](const std::string& path) {
        if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return;
        const size_t slash = path.find('/', prefix.size());
        folders.insert(path.substr(0, slash));
    };
    for (const TreeRecord& r : tree.records) {
        if (r.kind == TreeKind::folder) note_folder(r.path);
        std::string folder, last;
        split_path(r.path, folder, last);
        if (!folder.empty()) note_folder(folder);
    }
    for (const ArchiveEntry& e : live) {
        if (is_tree_index_name(e.name)) continue;
        // Records are matched to entries by offset, not by name, so two entries of the same name
        // can each have their own path.
        const TreeRecord* r = tree.record_of(e.offset);
        std::string folder, last;
        if (r != nullptr) split_path(r->path, folder, last);
        // An entry without a record has no folder, so it is listed at the top and nowhere else.
        if (r == nullptr ? !dir.empty() : folder != dir) continue;
        ListItem item = entry_item(e);
        // Only the shown name changes to the one in the tree; the key stays the entry's own name,
        // by which a job finds it.
        if (r != nullptr) item.name = panel_name(last);
        files.push_back(std::move(item));
    }
    std::vector<ListItem> out;
    if (!dir.empty()) {
        out.emplace_back();
        out.back().key = "..";
        out.back().name = "..";
        out.back().folder = true;
        out.back().tree_folder = true;
    }
    for (const std::string& f : folders) {
        std::string parent, last;
        split_path(f, parent, last);
        out.emplace_back();
        out.back().key = f;
        out.back().name = panel_name(last);
        out.back().folder = true;
        out.back().tree_folder = true;
    }
    out.insert(out.end(), files.begin(), files.end());
    return out;
}

}  // namespace

std::vector<ListItem> archive_items(const std::string& path, ArchiveFigures& figures,
                                    const std::string& dir) {
    figures = ArchiveFigures{};
    std::vector<ListItem> out;
    // O_NONBLOCK keeps the open from hanging on a named pipe that nobody writes to.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A missing file is no error here: `exists` stays false without a note, and the status row
        // shows the archive as new.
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
    const TreeView tree = read_tree_view(fd, scan);
    ::close(fd);
    figures.foreign = scan.foreign;
    if (!scan.intact()) figures.note = stop_text(scan);
    const std::vector<ArchiveEntry> live = scan.live();
    // The figures cover the live entries of the whole archive, whichever folder `dir` is shown.
    for (const ArchiveEntry& e : live) {
        ++figures.entries;
        figures.packed += e.packed_size;
        figures.unpacked += e.unpacked_size;
    }
    if (tree.present && !tree.sound) {
        figures.tree_note = "its tree index is not sound (" + tree.problem + ")";
    }
    if (tree.present && tree.sound) {
        figures.tree = true;
        return tree_items(live, tree, dir);
    }
    // Without a usable tree the entries are listed flat in archive order, and `dir` has no effect.
    for (const ArchiveEntry& e : live) out.push_back(entry_item(e));
    return out;
}

// Looks at the first two bytes only, so true is a hint and not a check of the archive. A file
// shorter than that gives false.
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
    // Both factors are widened before multiplying, so the product does not overflow where the
    // fields are 32 bits wide. f_bavail leaves out blocks reserved for the superuser; 1000 blocks
    // of 4096 make 4,096,000 bytes.
    bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    return true;
}

}  // namespace mox::launch

// Building and writing the index an add leaves.
#include "launcher/names/tree_records.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <unordered_map>

#include "launcher/archive/compact.h"
#include "launcher/archive/durable.h"
#include "launcher/names/name_map.h"
#include "launcher/say/say.h"
#include "platform/platform.h"

namespace mox::launch {

namespace {

bool write_all(int fd, const uint8_t* data, size_t size, int64_t at) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(at) + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

TreeRecord record_of(const WalkedOther& o) {
    TreeRecord r;
    r.kind = o.kind == WalkedOther::folder    ? TreeKind::folder
             : o.kind == WalkedOther::symlink ? TreeKind::symlink
                                              : TreeKind::hardlink;
    r.mode = o.mode;
    r.mtime_sec = o.mtime;
    r.mtime_nsec = o.mtime_nsec;
    r.path = map_path_of(o.path);
    r.target = o.kind == WalkedOther::hardlink ? map_path_of(o.target) : o.target;
    return r;
}

}  // namespace

std::vector<TreeRecord> records_after_add(const TreeView& old, const ArchiveScan& after,
                                          const std::vector<AddedFile>& added,
                                          const std::vector<WalkedOther>& others) {
    std::unordered_map<int64_t, const ArchiveEntry*> live;
    for (const ArchiveEntry& e : after.entries) {
        if (!e.removed()) live[e.offset] = &e;
    }
    // path -> record; files kept apart by offset for their order.
    std::map<std::string, TreeRecord> folders, links, hards;
    std::map<int64_t, TreeRecord> files;
    std::set<std::string> new_paths;
    for (const AddedFile& a : added) {
        auto it = live.find(a.offset);
        if (it == live.end()) continue;  // replaced since by a later file of its name
        TreeRecord r;
        r.kind = TreeKind::file;
        r.mode = a.file.mode;
        r.mtime_sec = a.file.mtime;
        r.mtime_nsec = a.file.mtime_nsec;
        r.offset = a.offset;
        r.dos_name = it->second->name;
        r.path = map_path_of(a.file.path());
        if (r.path.empty()) continue;
        new_paths.insert(r.path);
        files[a.offset] = r;
    }
    for (const WalkedOther& o : others) {
        TreeRecord r = record_of(o);
        if (r.path.empty() || (r.kind == TreeKind::hardlink && r.target.empty())) continue;
        new_paths.insert(r.path);
        (r.kind == TreeKind::folder    ? folders
         : r.kind == TreeKind::symlink ? links
                                       : hards)[r.path] = r;
    }
    if (old.sound) {
        for (const TreeRecord& r : old.records) {
            if (new_paths.count(r.path) != 0) continue;
            if (r.kind == TreeKind::file) {
                auto it = live.find(r.offset);
                if (it == live.end() || it->second->name != r.dos_name || files.count(r.offset))
                    continue;
                files[r.offset] = r;
            } else {
                (r.kind == TreeKind::folder    ? folders
                 : r.kind == TreeKind::symlink ? links
                                               : hards)[r.path] = r;
            }
        }
    }
    std::vector<TreeRecord> out;
    std::set<std::string> file_paths;
    for (auto& [path, r] : folders) out.push_back(r);
    for (auto& [offset, r] : files) {
        if (!file_paths.insert(r.path).second) continue;  // one record a path
        out.push_back(r);
    }
    for (auto& [path, r] : links) {
        if (file_paths.count(path) == 0) out.push_back(r);
    }
    for (auto& [path, r] : hards) {
        if (file_paths.count(r.target) != 0 && file_paths.count(path) == 0) out.push_back(r);
    }
    return out;
}

bool write_tree_index(const std::string& archive, int fd, const ArchiveScan& after,
                      const std::vector<TreeRecord>& records) {
    const std::string arc = shown_path(archive);
    uint16_t date = 0, time = 0;
    dos_pack_time(static_cast<int64_t>(std::time(nullptr)), &date, &time);
    const std::vector<uint8_t> entry = tree_index_entry(records, date, time);
    const int64_t at = after.stop;
    if (entry.size() > TREE_INDEX_MAX ||
        at + static_cast<int64_t>(entry.size() + END_MARK_SIZE) > ARCHIVE_POS_MAX) {
        say(arc, "the tree index does not fit in the archive; the paths of this add are not kept");
        return false;
    }
    const uint8_t mark[2] = {ENTRY_MARKER, METHOD_END};
    const int64_t end = at + static_cast<int64_t>(entry.size());
    if (!write_all(fd, entry.data(), entry.size(), at) || !write_all(fd, mark, 2, end) ||
        ::ftruncate(fd, static_cast<off_t>(end + 2)) != 0 || !sync_file(fd)) {
        say(arc, std::string("cannot write the tree index: ") + std::strerror(errno));
        // The entries stay as they were: the archive ends where it did.
        if (::ftruncate(fd, static_cast<off_t>(at)) == 0) write_all(fd, mark, 2, at);
        return false;
    }
    // The new index is whole and on disk: the older ones go.
    bool marked = false;
    for (const ArchiveEntry& e : after.entries) {
        if (e.removed() || !is_tree_index_name(e.name)) continue;
        if (!mark_removed(fd, e)) {
            say(arc,
                std::string("cannot mark the old tree index removed: ") + std::strerror(errno));
            return false;
        }
        marked = true;
    }
    if (marked && !sync_file(fd)) {
        say(arc, std::string("cannot sync: ") + std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace mox::launch

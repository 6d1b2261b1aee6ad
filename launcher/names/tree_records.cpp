// Building and writing the index an add leaves.
#include "launcher/names/tree_records.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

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

namespace {

// The live entry at `offset` of the archive after the add (of two at one
// offset, the later), or null: through the live entries sorted by offset.
struct LiveEntries {
    const std::vector<ArchiveEntry>& entries;
    bool in_order = true;                        // a scan's entries are: searched as they are
    std::vector<const ArchiveEntry*> by_offset;  // the live ones, when not in order
    explicit LiveEntries(const ArchiveScan& after) : entries(after.entries) {
        in_order = std::is_sorted(
            entries.begin(), entries.end(),
            [](const ArchiveEntry& a, const ArchiveEntry& b) { return a.offset < b.offset; });
        if (in_order) return;
        for (const ArchiveEntry& e : entries) {
            if (!e.removed()) by_offset.push_back(&e);
        }
        std::stable_sort(
            by_offset.begin(), by_offset.end(),
            [](const ArchiveEntry* a, const ArchiveEntry* b) { return a->offset < b->offset; });
    }
    const ArchiveEntry* at(int64_t offset) const {
        if (in_order) {
            auto it =
                std::upper_bound(entries.begin(), entries.end(), offset,
                                 [](int64_t o, const ArchiveEntry& e) { return o < e.offset; });
            for (; it != entries.begin() && (it - 1)->offset == offset; --it) {
                if (!(it - 1)->removed()) return &*(it - 1);
            }
            return nullptr;
        }
        auto it = std::upper_bound(by_offset.begin(), by_offset.end(), offset,
                                   [](int64_t o, const ArchiveEntry* e) { return o < e->offset; });
        if (it == by_offset.begin() || (*(it - 1))->offset != offset) return nullptr;
        return *(it - 1);
    }
};

// A new file's record before it is made, in place in the index: its path
// is made again from the walked file when it is needed, and is known here
// by its hash.
struct FreshFile {
    int64_t offset = 0;
    uint64_t hash = 0;   // of its path
    uint32_t added = 0;  // its index in the files the add took
};

uint64_t path_hash(std::string_view path) {
    return std::hash<std::string_view>()(path);
}

// Of the records of each path (sorted by path, in the order given within a
// path), the last: as a map of path to record assigned in turn keeps.
void keep_last_of_each_path(std::vector<const TreeRecord*>& records) {
    std::stable_sort(records.begin(), records.end(),
                     [](const TreeRecord* a, const TreeRecord* b) { return a->path < b->path; });
    size_t kept = 0;
    for (size_t k = 0; k < records.size(); ++k) {
        if (k + 1 < records.size() && records[k + 1]->path == records[k]->path) continue;
        records[kept++] = records[k];
    }
    records.resize(kept);
}

}  // namespace

AddedFiles added_files_of(const std::vector<AddedRef>& added) {
    AddedFiles files;
    files.count = added.size();
    files.file = [&added](size_t k) -> const WalkedFile& { return *added[k].file; };
    files.offset = [&added](size_t k) { return added[k].offset; };
    return files;
}

std::vector<TreeRecord> records_after_add(const TreeView& old, const ArchiveScan& after,
                                          const std::vector<AddedFile>& added,
                                          const std::vector<WalkedOther>& others) {
    std::vector<AddedRef> refs;
    refs.reserve(added.size());
    for (const AddedFile& a : added) refs.push_back({&a.file, a.offset});
    return records_after_add(old, after, refs, others);
}

namespace {

// The records of the index after an add, chosen (see records_after_add)
// and then given in their order, one at a time: the new files' records are
// made as they are given, from the plan's files and one arena of paths.
// The file records are numbered: the new ones first (0 to fresh_.size()),
// then the old ones kept.
class AddIndex {
   public:
    AddIndex(const TreeView& old, const ArchiveScan& after, const AddedFiles& added,
             const std::vector<WalkedOther>& others);
    AddIndex(const AddIndex&) = delete;
    AddIndex& operator=(const AddIndex&) = delete;

    size_t count() const {
        return folders_.size() + file_paths_.size() + links_.size() + hards_.size();
    }
    // Each record in turn, to `take`.
    template <typename Take>
    void each(const Take& take) const;

   private:
    // A path's hash with its place: a new file's number (0 on), or
    // fresh_.size() + a walked record's.
    using PathsByHash = std::vector<std::pair<uint64_t, uint32_t>>;

    // The new files whose entries are live, with a path for the index
    // (one_record_each then sorts them by offset).
    void take_fresh();
    // The walk's folders and links that make sound records, into their kind's list.
    void take_walked(const std::vector<WalkedOther>& others);
    // The old records of paths the add did not take, into their kind's
    // list; old file records only while their entry is live under their name
    // and no new file has it.
    void take_old(const std::vector<TreeRecord>& records);
    PathsByHash new_paths() const;
    bool is_new_path(const PathsByHash& by_hash, const std::string& path) const;
    // One record an entry and a path: of new files of one offset the last
    // given, of old records of one entry the first, of folders and links of
    // one path the last.
    void one_record_each();
    // files_ in archive order, then kept_ and file_paths_: of the file
    // records of one path, the first in archive order.
    void keep_first_file_of_each_path();
    std::vector<const TreeRecord*>& kind_list(const TreeRecord& r) {
        return r.kind == TreeKind::folder    ? folders_
               : r.kind == TreeKind::symlink ? links_
                                             : hards_;
    }

    AddedFiles added_;
    LiveEntries live_;
    std::vector<FreshFile> fresh_;    // by offset
    std::vector<TreeRecord> walked_;  // the walk's folders and links
    std::vector<const TreeRecord*> folders_, links_, hards_, old_files_;
    std::vector<uint32_t> files_;       // every file record, in archive order
    std::vector<uint32_t> file_paths_;  // of files_, the first of each path, by hash
    std::vector<bool> kept_;            // of files_: the first file record of its path

    std::string path_of(const FreshFile& f) const {
        return map_path_of(added_.file(f.added).path());
    }
    int64_t offset_of(uint32_t k) const {
        return k < fresh_.size() ? fresh_[k].offset : old_files_[k - fresh_.size()]->offset;
    }
    std::string file_path(uint32_t k) const {
        return k < fresh_.size() ? path_of(fresh_[k]) : old_files_[k - fresh_.size()]->path;
    }
    uint64_t file_hash(uint32_t k) const {
        return k < fresh_.size() ? fresh_[k].hash : path_hash(old_files_[k - fresh_.size()]->path);
    }
    // Whether a file record that goes in has `path`.
    bool file_path_held(const std::string& path) const {
        const uint64_t h = path_hash(path);
        auto it = std::lower_bound(
            file_paths_.begin(), file_paths_.end(), h,
            [this](uint32_t pos, uint64_t v) { return file_hash(files_[pos]) < v; });
        for (; it != file_paths_.end() && file_hash(files_[*it]) == h; ++it) {
            if (file_path(files_[*it]) == path) return true;
        }
        return false;
    }
};

AddIndex::AddIndex(const TreeView& old, const ArchiveScan& after, const AddedFiles& added,
                   const std::vector<WalkedOther>& others)
    : added_(added), live_(after) {
    take_fresh();
    take_walked(others);
    // Every path the add took: an old record of one of them goes.
    if (old.sound && !old.records.empty()) take_old(old.records);
    one_record_each();
    keep_first_file_of_each_path();
    // Only the links whose records go in are kept.
    std::erase_if(links_, [this](const TreeRecord* r) { return file_path_held(r->path); });
    std::erase_if(hards_, [this](const TreeRecord* r) {
        return !file_path_held(r->target) || file_path_held(r->path);
    });
}

void AddIndex::take_fresh() {
    fresh_.reserve(added_.count);
    for (size_t i = 0; i < added_.count; ++i) {
        const int64_t offset = added_.offset(i);
        if (live_.at(offset) == nullptr) continue;  // replaced since by a later file
        const std::string path = map_path_of(added_.file(i).path());
        if (path.empty()) continue;
        fresh_.push_back({offset, path_hash(path), static_cast<uint32_t>(i)});
    }
}

void AddIndex::take_walked(const std::vector<WalkedOther>& others) {
    for (const WalkedOther& o : others) {
        TreeRecord r = record_of(o);
        if (r.path.empty() || (r.kind == TreeKind::hardlink && r.target.empty())) continue;
        walked_.push_back(std::move(r));
    }
    for (const TreeRecord& r : walked_) kind_list(r).push_back(&r);
}

AddIndex::PathsByHash AddIndex::new_paths() const {
    PathsByHash paths;
    paths.reserve(fresh_.size() + walked_.size());
    for (size_t k = 0; k < fresh_.size(); ++k) {
        paths.emplace_back(fresh_[k].hash, static_cast<uint32_t>(k));
    }
    for (size_t k = 0; k < walked_.size(); ++k) {
        paths.emplace_back(path_hash(walked_[k].path), static_cast<uint32_t>(fresh_.size() + k));
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

bool AddIndex::is_new_path(const PathsByHash& by_hash, const std::string& path) const {
    const uint64_t h = path_hash(path);
    auto it = std::lower_bound(by_hash.begin(), by_hash.end(), std::pair<uint64_t, uint32_t>(h, 0));
    for (; it != by_hash.end() && it->first == h; ++it) {
        const size_t k = it->second;
        if ((k < fresh_.size() ? path_of(fresh_[k]) : walked_[k - fresh_.size()].path) == path) {
            return true;
        }
    }
    return false;
}

void AddIndex::take_old(const std::vector<TreeRecord>& records) {
    const PathsByHash taken = new_paths();
    std::vector<int64_t> fresh_offsets;
    fresh_offsets.reserve(fresh_.size());
    for (const FreshFile& f : fresh_) fresh_offsets.push_back(f.offset);
    std::sort(fresh_offsets.begin(), fresh_offsets.end());
    for (const TreeRecord& r : records) {
        if (is_new_path(taken, r.path)) continue;
        if (r.kind != TreeKind::file) {
            kind_list(r).push_back(&r);
            continue;
        }
        const ArchiveEntry* e = live_.at(r.offset);
        if (e == nullptr || e->name != r.dos_name) continue;
        // A new file has the entry.
        if (std::binary_search(fresh_offsets.begin(), fresh_offsets.end(), r.offset)) continue;
        old_files_.push_back(&r);
    }
}

void AddIndex::one_record_each() {
    std::stable_sort(fresh_.begin(), fresh_.end(),
                     [](const FreshFile& a, const FreshFile& b) { return a.offset < b.offset; });
    size_t kept = 0;
    for (size_t k = 0; k < fresh_.size(); ++k) {
        if (k + 1 < fresh_.size() && fresh_[k + 1].offset == fresh_[k].offset) continue;
        fresh_[kept++] = fresh_[k];
    }
    fresh_.resize(kept);
    std::stable_sort(
        old_files_.begin(), old_files_.end(),
        [](const TreeRecord* a, const TreeRecord* b) { return a->offset < b->offset; });
    old_files_.erase(std::unique(old_files_.begin(), old_files_.end(),
                                 [](const TreeRecord* a, const TreeRecord* b) {
                                     return a->offset == b->offset;
                                 }),
                     old_files_.end());
    keep_last_of_each_path(folders_);
    keep_last_of_each_path(links_);
    keep_last_of_each_path(hards_);
}

void AddIndex::keep_first_file_of_each_path() {
    files_.resize(fresh_.size() + old_files_.size());
    for (size_t k = 0; k < files_.size(); ++k) files_[k] = static_cast<uint32_t>(k);
    std::stable_sort(files_.begin(), files_.end(),
                     [this](uint32_t a, uint32_t b) { return offset_of(a) < offset_of(b); });
    std::vector<uint64_t> hashes(files_.size());  // of files_' paths, in turn
    for (size_t k = 0; k < files_.size(); ++k) hashes[k] = file_hash(files_[k]);
    // Positions in files_ by hash, each hash's in archive order: of those
    // of one path, the first goes in.
    std::vector<uint32_t> by_hash(files_.size());
    for (size_t k = 0; k < files_.size(); ++k) by_hash[k] = static_cast<uint32_t>(k);
    std::stable_sort(by_hash.begin(), by_hash.end(),
                     [&hashes](uint32_t a, uint32_t b) { return hashes[a] < hashes[b]; });
    kept_.assign(files_.size(), false);
    for (size_t k = 0; k < by_hash.size();) {
        size_t end = k + 1;
        while (end < by_hash.size() && hashes[by_hash[end]] == hashes[by_hash[k]]) ++end;
        std::vector<std::string> seen;  // the paths of one hash so far
        for (size_t j = k; j < end; ++j) {
            if (end > k + 1) {
                std::string path = file_path(files_[by_hash[j]]);
                if (std::find(seen.begin(), seen.end(), path) != seen.end()) continue;
                seen.push_back(std::move(path));
            }
            kept_[by_hash[j]] = true;
            file_paths_.push_back(by_hash[j]);
        }
        k = end;
    }
}

template <typename Take>
void AddIndex::each(const Take& take) const {
    for (const TreeRecord* r : folders_) take(*r);
    TreeRecord made;  // a new file's record, made in turn
    made.kind = TreeKind::file;
    for (size_t k = 0; k < files_.size(); ++k) {
        if (!kept_[k]) continue;
        const uint32_t f = files_[k];
        if (f >= fresh_.size()) {
            take(*old_files_[f - fresh_.size()]);
            continue;
        }
        const FreshFile& n = fresh_[f];
        const WalkedFile& w = added_.file(n.added);
        made.mode = w.mode;
        made.mtime_sec = w.mtime;
        made.mtime_nsec = w.mtime_nsec;
        made.offset = n.offset;
        made.dos_name = live_.at(n.offset)->name;
        made.path = path_of(n);
        take(made);
    }
    for (const TreeRecord* r : links_) take(*r);
    for (const TreeRecord* r : hards_) take(*r);
}

}  // namespace

std::vector<TreeRecord> records_after_add(const TreeView& old, const ArchiveScan& after,
                                          const std::vector<AddedRef>& added,
                                          const std::vector<WalkedOther>& others) {
    const AddIndex index(old, after, added_files_of(added), others);
    std::vector<TreeRecord> out;
    out.reserve(index.count());
    index.each([&out](const TreeRecord& r) { out.push_back(r); });
    return out;
}

namespace {

bool index_fits(const std::string& archive, const ArchiveScan& after, size_t size) {
    if (size > TREE_INDEX_MAX ||
        after.stop + static_cast<int64_t>(size + END_MARK_SIZE) > ARCHIVE_POS_MAX) {
        say(shown_path(archive),
            "the tree index does not fit in the archive; the paths of this add are not kept");
        return false;
    }
    return true;
}

bool settle_index_write(const std::string& archive, int fd, const ArchiveScan& after, bool wrote,
                        size_t size) {
    const std::string arc = shown_path(archive);
    const int64_t at = after.stop;
    const uint8_t mark[2] = {ENTRY_MARKER, METHOD_END};
    const int64_t end = at + static_cast<int64_t>(size);
    if (!wrote || !write_all(fd, mark, 2, end) ||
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

}  // namespace

namespace {

// The index entry's length (marker, header, body) and its tail, which
// counts the live entries that no record names (every file record names a
// live entry of its name, one record an entry).
size_t entry_size_of(const AddIndex& index, const ArchiveScan& after, TreeTail& tail) {
    size_t size = ENTRY_OVERHEAD + tree_index_frame_size(true);
    uint32_t named = 0;
    index.each([&](const TreeRecord& r) {
        size += tree_record_size(r);
        if (r.kind == TreeKind::file && !is_tree_index_name(r.dos_name)) ++named;
    });
    uint32_t live = 0;
    for (const ArchiveEntry& e : after.entries) {
        if (!e.removed() && !is_tree_index_name(e.name)) ++live;
    }
    tail.present = true;
    tail.unnamed = live - std::min(live, named);
    tail.offset = after.stop;
    return size;
}

// The marker, method and header of the index entry of `size` bytes, at the
// start of `out` (which holds ENTRY_OVERHEAD bytes at least).
void put_entry_head(std::vector<uint8_t>& out, size_t size, uint16_t date, uint16_t time) {
    ArchiveEntry e;
    e.method = METHOD_STORED;
    std::memcpy(e.raw_name, TREE_INDEX_NAME, std::strlen(TREE_INDEX_NAME));
    e.name = TREE_INDEX_NAME;
    e.packed_size = static_cast<int32_t>(size - ENTRY_OVERHEAD);
    e.unpacked_size = e.packed_size;
    e.date = date;
    e.time = time;
    out[0] = ENTRY_MARKER;
    out[1] = e.method;
    encode_header(e, out.data() + 2);
}

}  // namespace

std::vector<uint8_t> tree_index_entry_after_add(const TreeView& old, const ArchiveScan& after,
                                                const std::vector<AddedRef>& added,
                                                const std::vector<WalkedOther>& others,
                                                uint16_t date, uint16_t time) {
    const AddIndex index(old, after, added_files_of(added), others);
    TreeTail tail;
    const size_t size = entry_size_of(index, after, tail);
    // The head first, filled in once the body's length is known; the body
    // after it in the same bytes.
    std::vector<uint8_t> out;
    out.reserve(size);
    out.resize(ENTRY_OVERHEAD, 0);
    tree_index_begin(out, index.count(), true);
    index.each([&out](const TreeRecord& r) { tree_index_add(out, r); });
    tree_index_finish(out, ENTRY_OVERHEAD, &tail);
    put_entry_head(out, out.size(), date, time);
    return out;
}

bool write_tree_index_after_add(const std::string& archive, int fd, const ArchiveScan& after,
                                const TreeView& old, const std::vector<AddedRef>& added,
                                const std::vector<WalkedOther>& others, uint16_t date,
                                uint16_t time, size_t piece) {
    return write_tree_index_after_add(archive, fd, after, old, added_files_of(added), others, date,
                                      time, piece);
}

bool write_tree_index_after_add(const std::string& archive, int fd, const ArchiveScan& after,
                                const TreeView& old, const AddedFiles& added,
                                const std::vector<WalkedOther>& others, uint16_t date,
                                uint16_t time, size_t piece) {
    const AddIndex index(old, after, added, others);
    TreeTail tail;
    const size_t size = entry_size_of(index, after, tail);
    if (!index_fits(archive, after, size)) return false;
    // The head and the body in pieces of about `piece` bytes, each written
    // where it goes; the CRC taken over the body's pieces in turn.
    std::vector<uint8_t> out;
    out.reserve(std::min(size, piece + 64 * 1024));
    out.resize(ENTRY_OVERHEAD, 0);
    put_entry_head(out, size, date, time);
    tree_index_begin(out, index.count(), true);
    int64_t at = after.stop;
    size_t body_at = ENTRY_OVERHEAD;  // where the body's bytes begin in `out`
    uint32_t crc = 0;
    size_t done = 0;  // the body's bytes written
    bool wrote = true;
    auto flush = [&]() {
        crc = crc32_more(crc, out.data() + body_at, out.size() - body_at);
        done += out.size() - body_at;
        wrote = wrote && write_all(fd, out.data(), out.size(), at);
        at += static_cast<int64_t>(out.size());
        out.clear();
        body_at = 0;
    };
    index.each([&](const TreeRecord& r) {
        tree_index_add(out, r);
        if (out.size() >= piece) flush();
    });
    tree_index_finish_after(out, body_at, &tail, crc, done);
    wrote = wrote && write_all(fd, out.data(), out.size(), at);
    at += static_cast<int64_t>(out.size());
    return settle_index_write(archive, fd, after, wrote, size);
}

void dos_time_now(uint16_t& date, uint16_t& time) {
    dos_pack_time(static_cast<int64_t>(std::time(nullptr)), &date, &time);
}

std::vector<uint8_t> tree_index_entry_now(const std::vector<TreeRecord>& records,
                                          const ArchiveScan& after) {
    uint16_t date = 0, time = 0;
    dos_time_now(date, time);
    return tree_index_entry(records, date, time, after.stop, after.entries);
}

bool write_tree_index(const std::string& archive, int fd, const ArchiveScan& after,
                      const std::vector<TreeRecord>& records) {
    return write_tree_index_entry(archive, fd, after, tree_index_entry_now(records, after));
}

bool write_tree_index_entry(const std::string& archive, int fd, const ArchiveScan& after,
                            const std::vector<uint8_t>& entry) {
    if (!index_fits(archive, after, entry.size())) return false;
    return settle_index_write(archive, fd, after,
                              write_all(fd, entry.data(), entry.size(), after.stop), entry.size());
}

}  // namespace mox::launch

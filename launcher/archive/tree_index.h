// The tree index: one stored entry of the archive, under the reserved name
// ~MOXTREE.IDX, that says for the other entries which path of a folder tree
// each stands for, with the type, mode bits and modification time (to the
// nanosecond) of every file, folder and link. To the workers and to any
// reader that knows nothing of it, it is a plain stored file; the entries
// it speaks of keep their 8.3 names and bodies unchanged. Its layout is in
// docs/format.md ("The tree index").
//
// The body, little-endian:
//   magic "MOXTREE" 1Ah, version u16 (2; 1 before the tail), count u32,
//   count records, [version 2: the tail], CRC-32 (of every byte before it) u32.
// The tail (20 bytes): unnamed u32 (the live entries before the index that
// no file record names), offset u32 (the index entry's own), length u32
// (the body's), magic "MOXTAIL" 1Ah. With it a reader finds the index from
// the archive's end, when it is the last entry (index_tail.h).
// A record:
//   kind u8, mode u16, mtime seconds i64, nanoseconds u32,
//   entry offset i32 (files: the marker of their entry; else -1),
//   name length u8 + the entry's 8.3 name (files; else 0),
//   path length u16 + path, target length u16 + target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "launcher/archive/archive.h"

namespace mox::launch {

// The reserved name: a valid 8.3 name, so that the workers and every other
// reader see an ordinary stored file.
inline constexpr const char* TREE_INDEX_NAME = "~MOXTREE.IDX";
inline constexpr uint16_t TREE_INDEX_VERSION = 2;
// The version that mox wrote before the tail, read all the same.
inline constexpr uint16_t TREE_INDEX_VERSION_UNTAILED = 1;
// The tail and the CRC after it: the last bytes of a version 2 body.
inline constexpr size_t TREE_TAIL_SIZE = 20;
inline constexpr size_t TREE_TAIL_END = TREE_TAIL_SIZE + 4;
// No index body is read past this many bytes (about 4 million records of
// 60 bytes); a longer one is refused.
inline constexpr size_t TREE_INDEX_MAX = 256u << 20;
// The longest path and link target a record holds.
inline constexpr size_t TREE_PATH_MAX = 65535;

// True for TREE_INDEX_NAME, ASCII case ignored (as DOS names compare).
bool is_tree_index_name(const std::string& name);

enum class TreeKind : uint8_t {
    file = 1,      // an archive entry: `offset` and `dos_name` name it
    folder = 2,    // a folder, empty or not
    symlink = 3,   // a symbolic link: `target` is its text
    hardlink = 4,  // another name of a file: `target` is the path of an earlier file record
};

struct TreeRecord {
    TreeKind kind = TreeKind::file;
    uint16_t mode = 0;  // permission, set-id and sticky bits (07777)
    int64_t mtime_sec = 0;
    uint32_t mtime_nsec = 0;  // below 1,000,000,000
    int64_t offset = -1;      // files: offset of the entry's marker
    std::string dos_name;     // files: the entry's name
    std::string path;         // relative, '/' between components
    std::string target;       // symbolic links and hard links
};

// What a version 2 body says of the archive it was written into.
struct TreeTail {
    bool present = false;  // a version 2 body
    // The live entries before the index, other than tree indexes, that no
    // file record names (by offset and 8.3 name) when it was written.
    uint32_t unnamed = 0;
    int64_t offset = 0;  // the index entry's offset (of its marker)
};

// The body of an index holding `records` in order: with `tail`, version 2
// ending in that tail; without, version 1 (as mox wrote it before the
// tail). The records must be sound (as decode_tree_index checks); the
// caller builds them so.
std::vector<uint8_t> encode_tree_index(const std::vector<TreeRecord>& records,
                                       const TreeTail* tail = nullptr);
// The same body made record by record after whatever `out` holds: begin
// with the number of records (`tailed`: version 2), add each, then finish
// (the tail, when given, and the CRC of the bytes from `start`, where the
// body began).
void tree_index_begin(std::vector<uint8_t>& out, size_t count, bool tailed = false);
void tree_index_add(std::vector<uint8_t>& out, const TreeRecord& r);
void tree_index_finish(std::vector<uint8_t>& out, size_t start, const TreeTail* tail = nullptr);
// The same for a body written piece by piece: the pieces before the bytes
// of `out` from `start` are gone, `len_before` bytes of CRC `crc_before`.
void tree_index_finish_after(std::vector<uint8_t>& out, size_t start, const TreeTail* tail,
                             uint32_t crc_before, size_t len_before);
// The bytes of a body besides its records, and those of one record in it.
size_t tree_index_frame_size(bool tailed = false);
size_t tree_record_size(const TreeRecord& r);

// One record as it lies in a body (views into it).
struct TreeRecordView {
    TreeKind kind = TreeKind::file;
    uint16_t mode = 0;
    int64_t mtime_sec = 0;
    uint32_t mtime_nsec = 0;
    int64_t offset = -1;
    std::string_view dos_name, path, target;
};
TreeRecord record_from(const TreeRecordView& v);

// Walks an index body, calling `visit` with each record in order (record
// number from 0) as it is read; true when the whole body is sound, as
// decode_tree_index says. What `visit` was given is to be thrown away when
// it returns false. With `checked_first`, `visit` is called only once the
// whole body is found sound, with each record after the bytes of those
// before it were looked at for the last time (the caller may give them
// back). `tail` (when given) gets a version 2 body's tail.
bool walk_tree_index(const uint8_t* data, size_t size, std::string& problem, TreeTail* tail,
                     const std::function<void(size_t n, const TreeRecordView& r)>& visit,
                     bool checked_first = false);

// Reads an index body. False, with `problem` in a few words, when it is not
// sound: shorter or longer than its records, another magic or version, a
// field out of its range (kind, mode, nanoseconds, a length, a file without
// its entry's offset and 8.3 name or another record with one), two records
// of one entry, a hard link to no earlier file record, or a CRC that
// differs. Whether each path may be created is tree_path_problem's to say.
bool decode_tree_index(const uint8_t* data, size_t size, std::vector<TreeRecord>& records,
                       std::string& problem, TreeTail* tail = nullptr);

// Why `path` cannot be placed under a target folder, in a few words
// ("is absolute", "climbs out through ..", "holds a control character",
// "has an empty component", "has a . component", "is empty", "holds a NUL
// byte"); "" when it is a sound relative path. Whether this system can make
// it (a component too long for its folders) is for the system to say.
std::string tree_path_problem(const std::string& path);

// CRC-32 (the polynomial EDB88320h, reflected, initial and final value
// FFFFFFFFh) of `size` bytes.
uint32_t crc32_of(const uint8_t* data, size_t size);
// The CRC of some bytes whose CRC is `crc` (0: no bytes) and then `data`.
uint32_t crc32_more(uint32_t crc, const uint8_t* data, size_t size);

// The index of an archive as a reader takes it: the last live entry of the
// reserved name. `records` holds it when it is sound; `file_of` maps the
// offset of each live entry of the archive that a file record names (by
// that offset and its 8.3 name) to its record. Entries no record names are
// known by their 8.3 names alone.
struct TreeView {
    bool present = false;        // the archive holds a live index entry
    bool sound = false;          // and it decoded
    std::string problem;         // why it is not sound
    int64_t offset = -1;         // its entry's offset
    std::vector<int64_t> older;  // the offsets of earlier live index entries
    std::vector<TreeRecord> records;
    std::unordered_map<int64_t, size_t> file_of;  // entry offset -> index into records

    // The record of the entry at `offset`, or null.
    const TreeRecord* record_of(int64_t offset) const;
};

// The file records of an index as a reader of many files holds them: each
// live entry's path in one arena and its mode and time, by entry offset
// (rising), about 32 bytes and the path's a file.
struct TreeFiles {
    struct File {
        int64_t offset = 0;  // the entry's marker
        int64_t mtime_sec = 0;
        uint32_t path_at = 0;  // in `arena`
        uint32_t path_len = 0;
        uint32_t mtime_nsec = 0;
        uint16_t mode = 0;
    };
    std::string arena;
    std::vector<File> files;

    // The file record of the entry at `offset`, or null.
    const File* file_at(int64_t offset) const;
    std::string_view path(const File& f) const { return {arena.data() + f.path_at, f.path_len}; }
};

// Reads the index of the scanned archive through `fd` (positional reads).
// An index entry that is not stored, or longer than TREE_INDEX_MAX, is not
// sound. A file record whose entry is no longer live under its name (the
// entry removed, another one at that offset) is dropped from `file_of`;
// the records stay as they were read.
TreeView read_tree_view(int fd, const ArchiveScan& scan);
// The same with the file records that name live entries in `files`, not in
// the view: its `records` hold the other records (and file records that
// name no live entry), its `file_of` is empty.
// `n` bytes of `fd` at `at`, all of them: false with errno set when they
// are not there (EIO where the file ends first).
bool read_whole_at(int fd, int64_t at, uint8_t* buf, size_t n);

TreeView read_tree_view(int fd, const ArchiveScan& scan, TreeFiles& files);
// The file records of `view` that `file_of` names moved to `files` (the view
// then as read_tree_view with `files` leaves it).
void take_tree_files(TreeView& view, TreeFiles& files);
TreeView read_tree_view_bytes(const std::vector<uint8_t>& bytes, const ArchiveScan& scan);

// The stored entry holding `records` as an index, dated `date`/`time`
// (DOS packed): marker, method, header and body. The index goes at offset
// `at`, after `entries` (the archive's entries before it, at their offsets
// there, removed ones included), and its tail says how many of their live
// entries no record names. Without `at`: a version 1 body, no tail.
std::vector<uint8_t> tree_index_entry(const std::vector<TreeRecord>& records, uint16_t date,
                                      uint16_t time, int64_t at,
                                      const std::vector<ArchiveEntry>& entries);
std::vector<uint8_t> tree_index_entry(const std::vector<TreeRecord>& records, uint16_t date,
                                      uint16_t time);

// The live entries of `entries` (at their offsets), tree indexes aside,
// that no file record of `records` names by offset and 8.3 name.
uint32_t unnamed_entries(const std::vector<TreeRecord>& records,
                         const std::vector<ArchiveEntry>& entries);

// The records of `tree` for an archive whose entries moved (old offset ->
// new): file records of entries that moved name their new offsets, those of
// entries that did not come along go; folders and links stay.
std::vector<TreeRecord> moved_records(const TreeView& tree,
                                      const std::unordered_map<int64_t, int64_t>& moved);

// A writer stopped between writing a new index and removing the old one
// leaves two live indexes: when the last is sound, every earlier live one
// is marked removed (in `scan` too) and the archive synced. Returns how
// many were; -1 with errno set when a mark or the sync failed.
int retire_older_indexes(int fd, ArchiveScan& scan);

struct CompactPlan;
// A compaction keeps the tree: the archive's live index entries leave
// `plan.keep`, and `plan.index` becomes one index whose records of kept
// entries name their new offsets (records of entries not kept go), dated
// as the index was.
void carry_tree_index(const TreeView& tree, CompactPlan& plan);

}  // namespace mox::launch

// The tree index an add leaves: the records of the index the archive had
// whose entries are still live, and those of the files, folders and links
// the add took, each path as a name map holds it (relative to the folder
// the add ran in). Written after the new entries; then the old index is
// marked removed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "launcher/archive/tree_index.h"
#include "launcher/names/walk.h"

namespace mox::launch {

struct AddedFile {
    WalkedFile file;
    int64_t offset = 0;  // of its new entry
};

// Folders first (by path, so that each comes before what it holds), then
// files in archive order, then symbolic links, then hard links (each to a
// file record; one whose file is not in the index is dropped). A path the
// add took replaces an old record of that path; an old file record whose
// entry is no longer live goes.
std::vector<TreeRecord> records_after_add(const TreeView& old, const ArchiveScan& after,
                                          const std::vector<AddedFile>& added,
                                          const std::vector<WalkedOther>& others);

// The same for files held elsewhere (the add's plan), without copies of them.
struct AddedRef {
    const WalkedFile* file = nullptr;
    int64_t offset = 0;  // of its new entry
};
std::vector<TreeRecord> records_after_add(const TreeView& old, const ArchiveScan& after,
                                          const std::vector<AddedRef>& added,
                                          const std::vector<WalkedOther>& others);
// The files an add took as the caller holds them: `count` of them, file k
// the walked file file(k), its new entry at offset(k).
struct AddedFiles {
    size_t count = 0;
    std::function<const WalkedFile&(size_t)> file;
    std::function<int64_t(size_t)> offset;
};
// Those of a list of references (which must outlive them).
AddedFiles added_files_of(const std::vector<AddedRef>& added);
// The index entry (marker, header, body) of those records, dated `date`
// and `time`: the bytes tree_index_entry gives for them after `after`'s
// entries, made without holding the records.
std::vector<uint8_t> tree_index_entry_after_add(const TreeView& old, const ArchiveScan& after,
                                                const std::vector<AddedRef>& added,
                                                const std::vector<WalkedOther>& others,
                                                uint16_t date, uint16_t time);
// Writes that entry where the archive's end mark stands, in pieces of
// about `piece` bytes (none held whole), as write_tree_index_entry writes
// a whole one (the same checks, sync, messages, and the older indexes
// then marked removed).
bool write_tree_index_after_add(const std::string& archive, int fd, const ArchiveScan& after,
                                const TreeView& old, const std::vector<AddedRef>& added,
                                const std::vector<WalkedOther>& others, uint16_t date,
                                uint16_t time, size_t piece = size_t{1} << 20);
bool write_tree_index_after_add(const std::string& archive, int fd, const ArchiveScan& after,
                                const TreeView& old, const AddedFiles& added,
                                const std::vector<WalkedOther>& others, uint16_t date,
                                uint16_t time, size_t piece = size_t{1} << 20);
// The DOS date and time of now.
void dos_time_now(uint16_t& date, uint16_t& time);

// Writes the index entry where the archive's end mark stands (`after` is
// intact), then the end mark, and syncs; then marks every other live index
// entry removed and syncs again. False, said ("mox: add: ARCHIVE: ..."),
// when a write or sync fails; the entries are untouched by a failure.
bool write_tree_index(const std::string& archive, int fd, const ArchiveScan& after,
                      const std::vector<TreeRecord>& records);
// The same in two steps, so that the records can go before the write: the
// index entry (marker, header dated now, body) that goes after `after`'s
// entries, then its write.
std::vector<uint8_t> tree_index_entry_now(const std::vector<TreeRecord>& records,
                                          const ArchiveScan& after);
bool write_tree_index_entry(const std::string& archive, int fd, const ArchiveScan& after,
                            const std::vector<uint8_t>& entry);

}  // namespace mox::launch

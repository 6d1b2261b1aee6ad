// The replace record: what an add that replaces entries leaves beside the
// archive while it runs, so that a kill of everything (the launcher and the
// worker at once, or the machine) cannot lose an old entry.
//
// The add worker marks the old entry of a name removed before it writes the
// new one. When the run stops between the two and the launcher lives, the
// launcher gives the old entry back itself (its method byte written again).
// When nobody lives to do it, the record does: before a run that meets
// entries of the archive, the launcher writes down each such entry's offset,
// method, name and size, and the archive's identity, on disk (".NAME.mox-replace" in the
// archive's directory, NAME the archive's own name, written whole: a
// temporary file synced, renamed, the directory synced). The next mox that
// takes the archive's write lock reads the record and gives back every
// recorded entry that is marked removed and has no complete, live entry of
// its name after it; the record is removed once the archive is synced. An
// add that ends as it should removes its record itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/archive/archive.h"

namespace mox::launch {

struct RecordedEntry {
    int64_t offset = 0;  // the entry's marker
    uint8_t method = 0;  // its method before the run
    std::string name;    // its name and packed size, so that only that entry is given back
    int32_t packed_size = 0;
};

// Where the record of the archive at `archive` stands (beside the file a
// symbolic link leads to).
std::string replace_record_path(const std::string& archive);

// Writes the record of the archive open on `fd`, holding `entries`, in place
// of any record before it. false with errno set.
bool write_replace_record(const std::string& archive, int fd,
                          const std::vector<RecordedEntry>& entries);

enum class RecordState {
    none,     // no record
    found,    // a record of this archive: `entries` holds it
    foreign,  // a record of another file of that name (the archive was replaced)
    unreadable,
};

// Reads the record of the archive open on `fd`.
RecordState read_replace_record(const std::string& archive, int fd,
                                std::vector<RecordedEntry>& entries);

// The entries to give back, in archive order: of each name, the last
// recorded entry that `scan` shows marked removed, when no complete, live
// entry of the name follows it; each with its method before the run (so
// that restore_method gives it back). A name is never made live twice.
std::vector<ArchiveEntry> entries_to_give_back(const ArchiveScan& scan,
                                               const std::vector<RecordedEntry>& entries);

// Removes the record and syncs the directory, so that a removed record does
// not come back after a crash. true when no record is left.
bool remove_replace_record(const std::string& archive);

}  // namespace mox::launch

// Where the manager's lists come from: a folder on disk (its folders and
// regular files) and an archive (its live entries, from the scan every
// command uses), with the figures the status rows show.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/manager/lists.h"

namespace mox::launch {

// The folder's entries: ".." first (but in "/"), then its folders, then its
// regular files (links count as what they lead to), each group by name.
// `error` says why the folder could not be read ("" when it could).
std::vector<ListItem> folder_items(const std::string& dir, std::string& error);

struct ArchiveFigures {
    bool exists = false;   // the file is there (a new archive is not yet)
    bool foreign = false;  // not an archive at all
    std::string note;      // where the scan stopped, when it did not end well
    int entries = 0;       // live entries
    int64_t packed = 0;    // their bodies
    int64_t unpacked = 0;  // their files
    int64_t file_size = 0;
    bool tree = false;      // a sound tree index gives the entries' paths
    std::string tree_note;  // why an index that is there is not taken
};

// The archive's live entries in archive order, with flags as the workers'
// lists carry them (SEL_BRACKETED for .ARK names, SEL_ENCRYPTED). With a
// sound tree index the list is the folder `dir` of its tree ("" the top):
// ".." (below the top), its folders, then its files by their last path
// component (each keyed by its entry's 8.3 name), and at the top the live
// entries that no record names; the index entry itself and links are not
// shown. The figures are the whole archive's.
std::vector<ListItem> archive_items(const std::string& path, ArchiveFigures& figures,
                                    const std::string& dir = "");

// True when `path` is a regular file that starts like an archive: the entry
// marker and a method byte. An empty file is not taken: opened as an
// archive, the next add would write into what may be an empty text.
// Opened without waiting (a FIFO does not block) and read for 2 bytes only.
bool looks_like_archive(const std::string& path);

// Free bytes for an unprivileged user on the file system of `dir`; false
// when the system does not say.
bool free_bytes(const std::string& dir, uint64_t& bytes);

// "a/b" for a folder and a name, "/b" in the root.
std::string join_path(const std::string& dir, const std::string& name);
// The folder above `dir` (an absolute path); "/" stays "/".
std::string parent_of(const std::string& dir);

}  // namespace mox::launch

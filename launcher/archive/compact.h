// The archive changes that its owner asks for outside a worker run: an entry
// marked removed (the byte 7Fh over its method byte, exactly as the workers
// mark one), and the archive rewritten without its removed entries and
// without a torn tail. A rewrite goes to a temporary file beside the
// archive, which is synced and renamed over it, so that at any moment the
// archive's name stands for either the old archive or the new one, whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "launcher/archive/archive.h"

namespace mox::launch {

// Writes METHOD_REMOVED at the entry's method byte. false with errno set.
// Not synced: the caller syncs once when all its marks are written.
bool mark_removed(int fd, const ArchiveEntry& e);

// What a compaction of a scanned archive keeps and drops.
struct CompactPlan {
    std::vector<ArchiveEntry> keep;  // the live entries, in archive order
    int removed = 0;                 // removed entries dropped
    int64_t removed_bytes = 0;       // their marker, method, header and body
    int64_t tail_bytes = 0;          // what follows the last complete entry, less an end mark
    int64_t old_size = 0;
    int64_t new_size = 0;  // the kept entries, `index`, and an end mark
    // A tree index written after the kept entries (the archive's own index
    // entries are then not kept): its records carried to the new offsets.
    std::vector<uint8_t> index;
    // Whether a rewrite changes anything: something is dropped, or the
    // archive lacks its end mark.
    bool worth_it() const { return new_size != old_size || removed > 0 || tail_bytes > 0; }
};

// The plan for an archive that the scan found intact or ending in a torn
// tail. Damage in the middle is not for compaction: every entry after it
// would be lost (repair --salvage keeps them).
CompactPlan plan_compact(const ArchiveScan& scan);

// The steps of a rewrite, in order, as compact_archive reaches them.
enum class CompactStep {
    created,       // the temporary file exists, empty
    entry_copied,  // one more kept entry is in it
    end_marked,    // the end mark is written
    synced,        // the temporary file is on disk
    renamed,       // it has the archive's name
    done,          // the directory that holds the name is synced
};

// Rewrites the archive open on `fd` at `path` by `plan`: the kept entries
// copied byte for byte, in order, then D5h 00h, into a temporary file beside
// `path` (".NAME.mox-compact-XXXXXX", the archive's mode), which is checked
// by a scan of its own, synced and renamed over `path`; then the directory
// is synced. `on_step` (when set) is called at each step. false with `error`
// set (the temporary file removed, the archive as it was) when a step fails.
// The caller holds the archive's exclusive lock; the new file is locked
// exclusively from its creation, so that no other mox writes it before the
// rewrite is done.
bool compact_archive(int fd, const std::string& path, const CompactPlan& plan, std::string& error,
                     const std::function<void(CompactStep)>& on_step = {});

// Removes the temporary files an earlier rewrite of `path` left when it was
// killed; returns their names. Call it under the archive's exclusive lock.
std::vector<std::string> remove_stale_compactions(const std::string& path);

}  // namespace mox::launch

// The entries that paths and patterns choose, read through the tree index
// alone: the index found from the archive's end (index_tail.h), walked whole
// and checked as every reader checks it, the patterns held against its
// records, and then only the headers of the entries those records name,
// each read at its offset and checked. No header from offset 0 on is read.
//
// It gives what a scan and read_tree_view give, as far as the patterns
// choose, or nothing: the index's tail says no live entry went without a
// record when it was written (entries no record names are known by their
// 8.3 names alone, which only a scan finds), and since then only removals
// and the give-backs of removals can have changed an entry that lies
// before the last entry; removed entries are passed over, as the scan
// passes over them. Anything that does not check out (no such index, one
// that is not sound or names an entry that is not there under its name,
// entries that overlap) gives false, and the caller scans. Damage before
// the index that no chosen entry touches is not seen, as it is not read.
#pragma once

#include <string>
#include <vector>

#include "launcher/archive/archive.h"
#include "launcher/archive/tree_index.h"

namespace mox::launch {

// With `patterns` (not empty): true with `scan` holding the live entries
// they choose (by a file record's path, a folder on it, or its entry's 8.3
// name; path_chosen), in archive order, then the index entry, stopped at
// the end mark; and `tree` the index as read_tree_view gives it, holding
// the records of those entries and the folders and links the patterns
// choose, in the index's order. false when the index cannot tell (above).
bool choose_through_index(int fd, const std::vector<std::string>& patterns, ArchiveScan& scan,
                          TreeView& tree);

}  // namespace mox::launch

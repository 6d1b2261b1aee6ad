// The listing of an archive that holds a tree index: paths instead of 8.3
// names, and with verbose the type, mode, sizes, ratio and time of each.
#pragma once

#include <cstdio>
#include <string>

#include "launcher/archive/archive.h"
#include "launcher/archive/tree_index.h"
#include "launcher/view/report.h"

namespace mox::launch {

// "-rw-r--r--" of a record's kind and mode.
std::string mode_text(TreeKind kind, uint16_t mode);
// "YYYY-MM-DD HH:MM:SS.NNNNNNNNN" in local time.
std::string tree_time_text(int64_t seconds, uint32_t nsec);

// One line per folder ("path/"), file, link ("path -> target") and hard
// link ("path link to target"), in the index's order, then the live entries
// no record names, by their 8.3 names; the index entry itself is not shown.
// With ListingDetail::offsets: TYPE+MODE, unpacked and packed size, ratio,
// time, the 8.3 name and the path; with ListingDetail::totals only the
// totals line that ends every listing. With `all` the removed entries too,
// by their 8.3 names, as removed.
void print_tree_listing(std::FILE* out, const ArchiveScan& scan, const TreeView& tree,
                        ListingDetail detail, bool all);

// The JSON keys a record adds to an entry of the listing (", \"path\": ...,
// \"type\": ..., \"mode\": \"0644\", \"mtime\": ..., \"mtime_ns\": N"),
// and the array of the records that are no entry (folders and links).
std::string tree_json_keys(const TreeRecord& r);
std::string tree_json_others(const TreeView& tree);

}  // namespace mox::launch

namespace mox::launch {

// "mox: COMMAND: ARCHIVE: its tree index is not sound (WHY): its entries
// are taken by their 8.3 names"
void say_unsound_index(const std::string& archive, const TreeView& tree);

}  // namespace mox::launch

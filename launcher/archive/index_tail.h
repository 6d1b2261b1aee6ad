// Finding the tree index from the archive's end. A writer puts the index
// last, right before the end mark, and its body ends in a tail that gives
// the body's length and the index entry's offset (tree_index.h), so that a
// reader after one path reads the archive's last bytes, the index, and then
// only the entries it wants, instead of every header from offset 0.
//
// Nothing found here is trusted before it checks out: the file ends with
// D5h 00h; the tail's offset and length put a complete stored entry named
// ~MOXTREE.IDX, of exactly that length, right before the end mark, inside
// the 2 GiB an archive may hold and TREE_INDEX_MAX. Anything else is no
// index found this way (not a problem: the reader scans, as ever).
#pragma once

#include <cstdint>
#include <vector>

#include "launcher/archive/archive.h"

namespace mox::launch {

struct TailIndex {
    ArchiveEntry entry;         // the index entry, as its header says
    std::vector<uint8_t> body;  // its body, read whole, not yet walked
    int64_t file_size = 0;
};

// The index of the archive open on `fd` when it is the last entry, by the
// rules above (positional reads; the body is whole but not yet decoded:
// walk_tree_index says whether it is sound). false when there is none.
bool find_tail_index(int fd, TailIndex& out);

}  // namespace mox::launch

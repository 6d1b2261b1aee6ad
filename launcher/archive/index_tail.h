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

#include <cstddef>
#include <cstdint>

#include "launcher/archive/archive.h"

namespace mox::launch {

// A body of many megabytes read into memory of its own, in the system's
// large pages where it has them, so that a read costs a few page faults
// and not one a page.
class IndexBody {
   public:
    IndexBody() = default;
    IndexBody(const IndexBody&) = delete;
    IndexBody& operator=(const IndexBody&) = delete;
    ~IndexBody();
    // Room for `n` bytes (what was there goes); false when there is none.
    bool allocate(size_t n);
    uint8_t* data() { return data_; }
    size_t size() const { return size_; }

   private:
    void* map_ = nullptr;
    size_t mapped_ = 0;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

struct TailIndex {
    ArchiveEntry entry;  // the index entry, as its header says
    IndexBody body;      // its body, read whole, not yet walked
    int64_t file_size = 0;
};

// The index of the archive open on `fd` when it is the last entry, by the
// rules above (positional reads; the body is whole but not yet decoded:
// walk_tree_index says whether it is sound). false when there is none.
bool find_tail_index(int fd, TailIndex& out);

}  // namespace mox::launch

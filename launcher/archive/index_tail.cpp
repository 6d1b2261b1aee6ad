// Finding the tree index from the archive's end (index_tail.h).
#include "launcher/archive/index_tail.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "launcher/archive/tree_index.h"
#include "platform/layout.h"

namespace mox::launch {

// Reads a bounded block from the file's end and takes the index entry's offset and length from the
// tail in it. These two numbers serve only to find the entry, whose own header must then agree
// with them before the body is read. A failed body read leaves out.body already resized, so out
// counts only on true.
bool find_tail_index(int fd, TailIndex& out) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const int64_t size = static_cast<int64_t>(st.st_size);
    // The end mark, and before it the tail and the CRC.
    constexpr int64_t last = static_cast<int64_t>(TREE_TAIL_END + END_MARK_SIZE);
    if (size < last + static_cast<int64_t>(ENTRY_OVERHEAD) ||
        size > static_cast<int64_t>(ARCHIVE_POS_MAX) + static_cast<int64_t>(END_MARK_SIZE)) {
        return false;
    }
    uint8_t end[last];
    if (!read_whole_at(fd, size - last, end, sizeof end)) return false;
    if (end[last - 2] != ENTRY_MARKER || end[last - 1] != METHOD_END) return false;
    // unnamed, offset, length, magic, CRC: the offset and the length.
    const int64_t offset = le32(end + 4);
    const int64_t length = le32(end + 8);
    const int64_t mark = size - static_cast<int64_t>(END_MARK_SIZE);
    // The entry must fill the space up to the end mark exactly. The sum is 64-bit, so large 32-bit
    // fields cannot wrap round to match.
    if (length > static_cast<int64_t>(TREE_INDEX_MAX) ||
        length < static_cast<int64_t>(TREE_TAIL_END) ||
        offset + static_cast<int64_t>(ENTRY_OVERHEAD) + length != mark) {
        return false;
    }
    ArchiveEntry e;
    if (!complete_entry_at(fd, offset, mark, e) || e.method != METHOD_STORED ||
        !is_tree_index_name(e.name) || e.packed_size != length || e.end() != mark) {
        return false;
    }
    // The check against TREE_INDEX_MAX above bounds this allocation.
    out.body.resize(static_cast<size_t>(length));
    if (!read_whole_at(fd, e.body_pos(), out.body.data(), out.body.size())) return false;
    out.entry = e;
    out.file_size = size;
    return true;
}

}  // namespace mox::launch

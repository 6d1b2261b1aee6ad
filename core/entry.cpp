// The operations that retire an entry, cut a failed one back to an end mark,
// and trim the archive's end.
#include "core/entry.h"

namespace mox {

namespace {

inline constexpr uint8_t TRIM_BYTES = 2;

}  // namespace

int16_t entry_mark_removed(int handle, int i) {
    int32_t position = archive_offset(i);
    // A negative position cannot be sought; a failed seek also returns -1,
    // which must not pass for having reached position -1.
    if (position < 0 || dos_seek(handle, position, SEEK_FROM_START) != position) return -1;
    const uint8_t removed = METHOD_REMOVED;
    if (dos_write(handle, &removed, 1) != 1) return -1;
    block_set_changed();
    return 0;
}

void entry_cut_back(int handle, int32_t header_pos, bool zero_first) {
    const uint8_t end = METHOD_END;
    if (zero_first) {
        if (header_pos >= 1 &&
            dos_seek(handle, header_pos - 1, SEEK_FROM_START) == header_pos - 1) {
            dos_write(handle, &end, 1);
        }
        dos_set_length(handle, header_pos);
    } else {
        dos_set_length(handle, header_pos);
        if (header_pos >= 1 &&
            dos_seek(handle, header_pos - 1, SEEK_FROM_START) == header_pos - 1) {
            dos_write(handle, &end, 1);
        }
    }
}

void archive_trim(int handle) {
    int32_t length = dos_seek(handle, 0, SEEK_FROM_END);
    if (length < TRIM_BYTES) return;
    dos_set_length(handle, length - TRIM_BYTES);
}

}  // namespace mox

// The archive entry header on disk, and the operations that retire an entry,
// cut a failed one back to an end mark, and trim the archive's end.
#include "core/entry.h"

#include <cstring>

namespace mox {

namespace {

inline constexpr uint32_t HDR_NAME = 0;
inline constexpr uint32_t HDR_PACKED_SIZE = 13;
inline constexpr uint32_t HDR_DATE = 17;
inline constexpr uint32_t HDR_TIME = 19;
inline constexpr uint32_t HDR_ENCRYPTED = 21;
inline constexpr uint32_t HDR_UNPACKED_SIZE = 23;
inline constexpr uint32_t HDR_RESERVED1 = 27;
inline constexpr uint32_t HDR_RESERVED2 = 29;
static_assert(HDR_RESERVED2 + 2 == HEADER_SIZE, "the entry header is 31 bytes");
static_assert(HDR_PACKED_SIZE == HDR_NAME + SEL_NAME_SIZE, "the name field is 13 bytes");

inline constexpr uint8_t TRIM_BYTES = 2;

}  // namespace

void header_encode(const EntryHeader& h, uint8_t out[HEADER_SIZE]) {
    std::memcpy(out + HDR_NAME, h.name, SEL_NAME_SIZE);
    put_le32(out + HDR_PACKED_SIZE, static_cast<uint32_t>(h.packed_size));
    put_le16(out + HDR_DATE, h.date);
    put_le16(out + HDR_TIME, h.time);
    put_le16(out + HDR_ENCRYPTED, h.encrypted);
    put_le32(out + HDR_UNPACKED_SIZE, static_cast<uint32_t>(h.unpacked_size));
    put_le16(out + HDR_RESERVED1, h.reserved1);
    put_le16(out + HDR_RESERVED2, h.reserved2);
}

void header_decode(const uint8_t in[HEADER_SIZE], EntryHeader* h) {
    std::memcpy(h->name, in + HDR_NAME, SEL_NAME_SIZE);
    h->packed_size = static_cast<int32_t>(le32(in + HDR_PACKED_SIZE));
    h->date = le16(in + HDR_DATE);
    h->time = le16(in + HDR_TIME);
    h->encrypted = le16(in + HDR_ENCRYPTED);
    h->unpacked_size = static_cast<int32_t>(le32(in + HDR_UNPACKED_SIZE));
    h->reserved1 = le16(in + HDR_RESERVED1);
    h->reserved2 = le16(in + HDR_RESERVED2);
}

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

// The facts of the format that the workers, the launcher and the tests share:
// the launch token and the parameter block's layout, the selection entry, the
// option bits and answers, and the archive entry (marker, methods, the 31-byte
// header and its fields). Header-only: the launcher includes it without
// linking the workers' code.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/layout.h"

namespace mox {

// ---------------------------------------------------------------------------
// Launch contract
// ---------------------------------------------------------------------------

// Launch token shared by the launcher and both workers: argv[1].
inline constexpr const char* LAUNCH_TOKEN = "MOXRUN";

// ParamBlock layout (36 bytes used), little-endian; far pointers are an
// offset word followed by a segment word.
inline constexpr uint32_t BLOCK_SIZE = 36;
inline constexpr uint32_t PB_NORMAL_COLOUR = 0;     // byte
inline constexpr uint32_t PB_HIGHLIGHT_COLOUR = 1;  // byte
inline constexpr uint32_t PB_LIST_COLOUR = 2;       // byte
inline constexpr uint32_t PB_OPTIONS = 4;           // word
inline constexpr uint32_t PB_ARCHIVE_HANDLE = 6;    // signed word
inline constexpr uint32_t PB_DIR_COUNT = 8;         // signed word
inline constexpr uint32_t PB_ARCHIVE_COUNT = 10;    // signed word
inline constexpr uint32_t PB_DIR_LIST = 12;         // far pointer
inline constexpr uint32_t PB_ARCHIVE_LIST = 16;     // far pointer
inline constexpr uint32_t PB_ARCHIVE_OFFSETS = 20;  // far pointer
inline constexpr uint32_t PB_ARCHIVE_NAME = 24;     // far pointer
inline constexpr uint32_t PB_REFUSE_ADD = 28;       // byte
inline constexpr uint32_t PB_CHANGED = 30;          // word
inline constexpr uint32_t PB_ASK_EXISTING = 32;     // far code pointer
inline constexpr uint32_t FAR_POINTER_SIZE = 4;
inline constexpr uint32_t OFFSET_SIZE = 4;  // one archive_offsets entry

// SelectionEntry: flag byte and 13-byte NUL-terminated 8.3 name.
inline constexpr uint32_t SEL_ENTRY_SIZE = 14;
inline constexpr uint32_t SEL_NAME_SIZE = 13;
inline constexpr uint32_t SEL_NAME_MAX = 12;  // characters before the NUL
inline constexpr uint8_t SEL_SELECTED = 0x80;
inline constexpr uint8_t SEL_BRACKETED = 0x40;
inline constexpr uint8_t SEL_ENCRYPTED = 0x10;
// Counts of the lists are signed 16-bit.
inline constexpr int SEL_COUNT_MAX = 32767;

// Option bits of `options`.
inline constexpr uint16_t OPT_ARK_FILES = 0x10;
inline constexpr uint16_t OPT_ENCRYPT = 0x20;
inline constexpr uint16_t OPT_SQUEEZE = 0x80;
inline constexpr uint16_t OPT_MOVE = 0x100;

// Answers of ask_existing.
inline constexpr int16_t ANSWER_REPLACE = 0;
inline constexpr int16_t ANSWER_SKIP = 1;
inline constexpr int16_t ANSWER_REPLACE_ALL = 2;
inline constexpr int16_t ANSWER_ABORT = -1;

// The archive name copy: 127 characters and the NUL.
inline constexpr uint32_t ARCHIVE_NAME_SIZE = 128;

// Exit statuses of both workers.
inline constexpr int WORKER_DONE = 0;
inline constexpr int WORKER_FAILED = 255;

// ---------------------------------------------------------------------------
// Archive entry: marker, method byte, 31-byte header, body
// ---------------------------------------------------------------------------

inline constexpr uint8_t ENTRY_MARKER = 0xD5;
inline constexpr uint8_t METHOD_END = 0x00;  // D5h 00h is the end mark
inline constexpr uint8_t METHOD_STORED = 0x02;
inline constexpr uint8_t METHOD_SQUEEZED = 0x50;
inline constexpr uint8_t METHOD_REMOVED = 0x7F;
inline constexpr uint32_t HEADER_SIZE = 31;
inline constexpr uint32_t ENTRY_OVERHEAD = 2 + HEADER_SIZE;  // marker, method, header
inline constexpr uint32_t END_MARK_SIZE = 2;

// Header fields: offsets from the first header byte.
inline constexpr uint32_t HDR_NAME = 0;            // 13 bytes, NUL within them
inline constexpr uint32_t HDR_PACKED_SIZE = 13;    // signed 32-bit: body bytes
inline constexpr uint32_t HDR_DATE = 17;           // DOS packed date
inline constexpr uint32_t HDR_TIME = 19;           // DOS packed time
inline constexpr uint32_t HDR_ENCRYPTED = 21;      // word, 1 when written encrypted
inline constexpr uint32_t HDR_UNPACKED_SIZE = 23;  // signed 32-bit: the file's length
inline constexpr uint32_t HDR_RESERVED1 = 27;      // word, 0
inline constexpr uint32_t HDR_RESERVED2 = 29;      // word, 0
static_assert(HDR_RESERVED2 + 2 == HEADER_SIZE, "the entry header is 31 bytes");
static_assert(HDR_PACKED_SIZE == HDR_NAME + SEL_NAME_SIZE, "the name field is 13 bytes");

// Sizes and positions in the archive are signed 32-bit: nothing passes 2 GiB - 1.
inline constexpr int64_t ARCHIVE_POS_MAX = 0x7FFFFFFF;

struct EntryHeader {
    char name[SEL_NAME_SIZE];  // NUL-terminated 8.3 name
    int32_t packed_size;
    uint16_t date;
    uint16_t time;
    uint16_t encrypted;
    int32_t unpacked_size;
    uint16_t reserved1;
    uint16_t reserved2;
};

// Field by field, little-endian: 31 bytes.
inline void header_encode(const EntryHeader& h, uint8_t out[HEADER_SIZE]) {
    std::memcpy(out + HDR_NAME, h.name, SEL_NAME_SIZE);
    put_le32(out + HDR_PACKED_SIZE, static_cast<uint32_t>(h.packed_size));
    put_le16(out + HDR_DATE, h.date);
    put_le16(out + HDR_TIME, h.time);
    put_le16(out + HDR_ENCRYPTED, h.encrypted);
    put_le32(out + HDR_UNPACKED_SIZE, static_cast<uint32_t>(h.unpacked_size));
    put_le16(out + HDR_RESERVED1, h.reserved1);
    put_le16(out + HDR_RESERVED2, h.reserved2);
}

inline void header_decode(const uint8_t in[HEADER_SIZE], EntryHeader* h) {
    std::memcpy(h->name, in + HDR_NAME, SEL_NAME_SIZE);
    h->packed_size = static_cast<int32_t>(le32(in + HDR_PACKED_SIZE));
    h->date = le16(in + HDR_DATE);
    h->time = le16(in + HDR_TIME);
    h->encrypted = le16(in + HDR_ENCRYPTED);
    h->unpacked_size = static_cast<int32_t>(le32(in + HDR_UNPACKED_SIZE));
    h->reserved1 = le16(in + HDR_RESERVED1);
    h->reserved2 = le16(in + HDR_RESERVED2);
}

}  // namespace mox

// The host report: an optional page that the launcher shares with a worker,
// outside the 1 MiB image, in which the worker's host layer publishes what it
// did with each file (bytes read and written per handle) and the host calls
// that failed (with their errno). Nothing the workers' logic observes depends
// on it: without MOX_HOST_REPORT the host layer simply publishes nothing.
//
// Layout (little-endian, REPORT_SIZE bytes, written by the worker only):
//   0     u32  magic "MOXR" once the worker has attached
//   4     u16  version (1)
//   6     u16  handle slots (REPORT_SLOTS)
//   8     u32  failed host calls so far
//   16    64   first failed call (a FailRecord)
//   80    64   last failed call
//   256   64 x REPORT_SLOTS handle slots
// FailRecord: +0 u32 sequence, +4 u16 op, +8 i32 errno (0 for a write or
// read that came up short), +12 i32 handle (-1 for a call on a name), +16
// u32 bytes asked, +20 u32 bytes done, +24 name (NUL-terminated, 40 bytes).
// Slot: +0 u32 sequence, +4 i32 handle, +8 u16 state, +10 u16 kind, +12 u32
// open number (1, 2, ... in the order the worker's handles opened), +16 u64 bytes read, +24 u64
// bytes written, +32 name (32 bytes). A sequence is odd while its record is being written and grows
// by two per write (a reader retries while it is odd or changed); the byte counts are 64-bit words
// stored whole.
#pragma once

#include <atomic>
#include <cstdint>

namespace mox {

// The text that a worker which publishes a host report carries in its
// program file (platform/io.cpp). A worker of the contract alone publishes
// none: the launcher runs workers side by side only when they carry it,
// since a run is judged sound there by what its report says.
extern const char HOST_REPORT_SPOKEN[];

inline constexpr uint32_t REPORT_SIZE = 4096;
inline constexpr uint32_t REPORT_MAGIC = 0x52584F4Du;  // "MOXR" as stored
inline constexpr uint16_t REPORT_VERSION = 1;
inline constexpr uint32_t REPORT_SLOTS = 8;

inline constexpr uint32_t RPT_MAGIC = 0;
inline constexpr uint32_t RPT_VERSION = 4;
inline constexpr uint32_t RPT_SLOT_COUNT = 6;
inline constexpr uint32_t RPT_FAILURES = 8;
inline constexpr uint32_t RPT_FIRST_FAIL = 16;
inline constexpr uint32_t RPT_LAST_FAIL = 80;
inline constexpr uint32_t RPT_SLOTS = 256;
inline constexpr uint32_t RPT_RECORD_SIZE = 64;

inline constexpr uint32_t FAIL_SEQUENCE = 0;
inline constexpr uint32_t FAIL_OP = 4;
inline constexpr uint32_t FAIL_ERRNO = 8;
inline constexpr uint32_t FAIL_HANDLE = 12;
inline constexpr uint32_t FAIL_ASKED = 16;
inline constexpr uint32_t FAIL_DONE = 20;
inline constexpr uint32_t FAIL_NAME = 24;
inline constexpr uint32_t FAIL_NAME_SIZE = 40;

inline constexpr uint32_t SLOT_SEQUENCE = 0;
inline constexpr uint32_t SLOT_HANDLE = 4;
inline constexpr uint32_t SLOT_STATE = 8;
inline constexpr uint32_t SLOT_KIND = 10;
inline constexpr uint32_t SLOT_OPENS = 12;  // open number: higher opened later
inline constexpr uint32_t SLOT_READ = 16;
inline constexpr uint32_t SLOT_WRITTEN = 24;
inline constexpr uint32_t SLOT_NAME = 32;
inline constexpr uint32_t SLOT_NAME_SIZE = 32;
static_assert(RPT_SLOTS + REPORT_SLOTS * RPT_RECORD_SIZE <= REPORT_SIZE);

// Slot states and kinds.
inline constexpr uint16_t SLOT_FREE = 0;
inline constexpr uint16_t SLOT_OPEN = 1;
inline constexpr uint16_t SLOT_CLOSED = 2;
inline constexpr uint16_t SLOT_KIND_READ = 1;       // opened for reading by the worker
inline constexpr uint16_t SLOT_KIND_CREATED = 2;    // created by the worker
inline constexpr uint16_t SLOT_KIND_INHERITED = 3;  // the launcher's (the archive)

// The host calls a failure record names.
enum HostOp : uint16_t {
    HOST_OP_NONE = 0,
    HOST_OP_OPEN_READ = 1,
    HOST_OP_CREATE = 2,
    HOST_OP_READ = 3,
    HOST_OP_WRITE = 4,
    HOST_OP_CLOSE = 5,
    HOST_OP_SEEK = 6,
    HOST_OP_SET_LENGTH = 7,
    HOST_OP_REMOVE = 8,
    HOST_OP_FIND_FIRST = 9,
    HOST_OP_FILE_LENGTH = 10,
    HOST_OP_SET_DATE_TIME = 11,
    HOST_OP_COMMIT = 12,
    HOST_OP_FLUSH = 13,
};

// "open", "create", "read", "write", "close", "seek", "set length",
// "delete", "find", "length", "set date and time", "sync", "sync files";
// "?" for anything else.
inline const char* host_op_name(uint16_t op) {
    static const char* const names[] = {"?",      "open",      "create", "read",
                                        "write",  "close",     "seek",   "set length",
                                        "delete", "find",      "length", "set date and time",
                                        "sync",   "sync files"};
    return op < sizeof names / sizeof names[0] ? names[op] : "?";
}

// Whole-word access to the shared page (both sides run at once).
inline uint32_t report_load32(const uint8_t* page, uint32_t at) {
    auto* word = reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(page) + at);
    return std::atomic_ref<uint32_t>(*word).load(std::memory_order_acquire);
}
inline void report_store32(uint8_t* page, uint32_t at, uint32_t v) {
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(page + at))
        .store(v, std::memory_order_release);
}
inline uint64_t report_load64(const uint8_t* page, uint32_t at) {
    auto* word = reinterpret_cast<uint64_t*>(const_cast<uint8_t*>(page) + at);
    return std::atomic_ref<uint64_t>(*word).load(std::memory_order_relaxed);
}
inline void report_store64(uint8_t* page, uint32_t at, uint64_t v) {
    std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(page + at))
        .store(v, std::memory_order_relaxed);
}

}  // namespace mox

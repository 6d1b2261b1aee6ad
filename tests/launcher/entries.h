// Archive entries for the launcher's tests, made field by field.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/archive/archive.h"
#include "launcher/archive/tree_index.h"

namespace mox::launch {
namespace {

// An entry of `name` (at most 13 bytes) dated 2024-03-15 13:45:20.
inline ArchiveEntry entry(const std::string& name, uint8_t method, int32_t packed,
                          int32_t unpacked) {
    ArchiveEntry e;
    e.method = method;
    std::memcpy(e.raw_name, name.data(), name.size());
    e.name = name;
    e.packed_size = packed;
    e.unpacked_size = unpacked;
    e.date = static_cast<uint16_t>((44 << 9) | (3 << 5) | 15);    // 2024-03-15
    e.time = static_cast<uint16_t>((13 << 11) | (45 << 5) | 10);  // 13:45:20
    return e;
}

// `b` with the date and time of its tree index entries taken from the
// entries at the same offsets in `a`: an index entry is dated when it is
// written, which two adds in turn need not share.
inline std::string index_dated_as(const std::string& a, std::string b) {
    const ArchiveScan sa = scan_archive_bytes(std::vector<uint8_t>(a.begin(), a.end()));
    const ArchiveScan sb = scan_archive_bytes(std::vector<uint8_t>(b.begin(), b.end()));
    for (ArchiveEntry e : sb.entries) {
        if (!is_tree_index_name(e.name)) continue;
        for (const ArchiveEntry& other : sa.entries) {
            if (other.offset != e.offset) continue;
            e.date = other.date;
            e.time = other.time;
            uint8_t h[HEADER_SIZE];
            encode_header(e, h);
            b.replace(static_cast<size_t>(e.offset) + 2, HEADER_SIZE,
                      reinterpret_cast<const char*>(h), HEADER_SIZE);
        }
    }
    return b;
}

}  // namespace
}  // namespace mox::launch

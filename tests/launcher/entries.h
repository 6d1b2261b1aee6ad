// Archive entries for the launcher's tests, made field by field.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "launcher/archive/archive.h"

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

}  // namespace
}  // namespace mox::launch

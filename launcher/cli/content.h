// An entry's content as the file it stands for, read from the archive in
// process: a stored body as it lies there, a squeezed body through the
// project's own decoder (the tables and buffers a worker's arena would hold
// are owned here). Used by test, which counts the bytes, and by compare,
// which holds them against a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "launcher/archive/archive.h"

namespace mox::launch {

// The decoder's tables and the transfer buffers, kept for many entries.
struct ContentTables {
    ContentTables();
    std::vector<uint16_t> prefix;
    std::vector<uint8_t> suffix;
    std::vector<uint8_t> stack;
    std::vector<uint32_t> copy;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
};

// Receives the content piece by piece, in order.
using ContentSink = std::function<void(const uint8_t* data, size_t size)>;

// Reads entry `e` of the archive open on `fd` (positional reads: the file
// position is left alone) and passes its content to `sink`: a stored body
// of packed_size bytes, or a squeezed body decoded. Returns "" when the
// whole body was read (and, squeezed, decoded to its end), else what went
// wrong: "read error: ...", "body cut short", "corrupt squeezed stream",
// "unknown method ..."; what was passed on before stays passed on. The
// length is not checked against unpacked_size: that is the caller's.
std::string read_content(int fd, const ArchiveEntry& e, ContentTables& tables,
                         const ContentSink& sink);

}  // namespace mox::launch

// The host name of a file that a worker is still writing. The host layer
// creates every file under such a name in the directory of its final name
// and renames it to the final name when the worker closes it, so that no
// file stands under its final name before it was closed (a process killed
// while writing leaves its partial file under this name only), and a file
// that is replaced gets a new inode (another hard link keeps the old
// content). The name is ".mox-partial.PID.NAME": longer than 12 characters,
// so no DOS name can be it, and the launcher lists no such file to add. While
// its writer lives the file is locked (flock, exclusive); the launcher removes
// one whose writer is gone. A file held for the launcher (MOX_HOLD_CLOSED)
// carries the launcher's number and stays under this name after its close,
// until the launcher places it. Header-only: the launcher includes it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mox {

inline constexpr const char PARTIAL_PREFIX[] = ".mox-partial.";
inline constexpr size_t PARTIAL_PREFIX_LEN = sizeof PARTIAL_PREFIX - 1;

// The text that a worker which holds its created files for the launcher
// (MOX_HOLD_CLOSED) carries in its program file (platform/files.cpp). The
// contract's worker writes each file under its final name and knows nothing
// of holding: the launcher holds files only for a worker whose file holds
// this text, and extracts through a stage folder for any other.
extern const char HOLD_CLOSED_SPOKEN[];

// Writes ".mox-partial.PID.NAME" for the bare `name` into `out`; false when
// it does not fit in `size` bytes.
inline bool partial_name(char* out, size_t size, long pid, const char* name) {
    const int n = std::snprintf(out, size, "%s%ld.%s", PARTIAL_PREFIX, pid, name);
    return n > 0 && static_cast<size_t>(n) < size;
}

// True when `host_name` (a bare name) is a partial file's name: then `pid`
// is its writer's process id and `name` points at the final name inside it.
inline bool parse_partial_name(const char* host_name, long* pid, const char** name) {
    if (std::strncmp(host_name, PARTIAL_PREFIX, PARTIAL_PREFIX_LEN) != 0) return false;
    const char* digits = host_name + PARTIAL_PREFIX_LEN;
    char* end = nullptr;
    const long value = std::strtol(digits, &end, 10);
    if (end == digits || *digits < '0' || *digits > '9' || *end != '.' || end[1] == '\0') {
        return false;
    }
    *pid = value;
    *name = end + 1;
    return true;
}

}  // namespace mox

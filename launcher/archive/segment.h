// Segments: the pieces of an add that workers write side by side, each into
// a file of its own, and that are then joined into the archive in order.
// A segment holds entries only, as a worker appends them to an empty
// archive; its bytes go into the archive after the last complete entry, and
// the archive gets its end mark only after the last segment, so that a kill
// at any point leaves what a kill of one worker could: complete entries,
// then at most a torn tail, which the next writer cuts back.
#pragma once

#include <cstdint>
#include <string>

namespace mox::launch {

// The cores this process may run on (sched_getaffinity); at least 1.
unsigned usable_cores();

// A new segment for the archive at `archive`: a file in the archive's
// folder (the same file system, so that the join copies within it) that no
// other user can open, read or write and that has no name from the start
// (O_TMPFILE), or, where the file system has no such files, one made under
// a fresh name with O_EXCL, mode 0600, and unnamed again at once. Either
// way nothing of it stays behind when mox ends, however it ends. Open for
// reading and writing, close-on-exec; -1 with errno set when it cannot be
// made.
int open_segment(const std::string& archive);

// Bytes [from, to) of the segment `seg` written into the archive `arc` at
// `at`, in order. Nothing else of the archive changes. False with errno set
// when a read or write fails or the segment is shorter than `to`.
bool join_segment(int arc, int64_t at, int seg, int64_t from, int64_t to);

}  // namespace mox::launch

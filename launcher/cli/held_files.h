// The files an extract worker wrote, held under their partial names after
// it closed them (RunSpec::hold_closed, docs/host.md): the launcher gives a
// file its final name only when its entry came out whole, at the length the
// entry records; a file that did not is never put in the place of an
// existing one, and is kept beside it as a fragment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/archive/archive.h"
#include "launcher/cli/content.h"

namespace mox::launch {

// The held file of `name` in `dir`: ".mox-partial.PID.NAME", PID this process.
std::string held_path(const std::string& dir, const std::string& name);
// The bare name of that file: ".mox-partial.PID.NAME".
std::string held_name(const std::string& name);

// What one entry of a run left.
struct HeldEntry {
    bool held = false;   // its held file is there
    int64_t size = 0;    // ... of this many bytes
    bool whole = false;  // ... and it is the entry's content: to be placed
};

// Judges the held files of one worker run in `dir`. `walk` holds the entries
// the worker was to write, in its order. The worker writes them one after
// the other and creates a file only once the entry before came out whole;
// it ends with 0 only after every entry it began came out whole. So every
// held file before the last one was finished by the worker, and so is the
// last when `worker_status` is 0. With 255 the worker failed at the last
// one or at the entry after it, before its file was made: the last is
// whole only when it holds exactly the entry's content as decoded here
// from the archive on `fd` (which costs one more decode, on a failed run
// only). With any other status (a signal) the last may have been cut off
// while it was written, and is not whole. A file is whole only at the
// entry's recorded length.
std::vector<HeldEntry> judge_held(int fd, const std::string& dir,
                                  const std::vector<const ArchiveEntry*>& walk, int worker_status);

// True when the file `path` holds exactly what entry `e` of the archive on
// `fd` decodes to, and the body decodes whole to the recorded length.
bool holds_entry(int fd, const ArchiveEntry& e, const std::string& path);

// Gives the held file of `name` in `dir` the name `target` (replacing a file
// there); with `sync` its data go to disk first. false with errno set.
bool place_held(const std::string& dir, const std::string& name, const std::string& target,
                bool sync);

// What becomes of a held file that is not whole: kept as
// `out_dir`/NAME.mox-fragment when no file of that name is there, else
// removed. Returns the text for the report: "its N bytes are kept in PATH"
// or "its N bytes are removed (PATH is taken)".
std::string keep_fragment(const std::string& dir, const std::string& name,
                          const std::string& out_dir, int64_t size);
// The same for the file `from` (a file of a worker that does not hold its
// files, under its own name in a stage).
std::string keep_fragment_from(const std::string& from, const std::string& name,
                               const std::string& out_dir, int64_t size);

}  // namespace mox::launch

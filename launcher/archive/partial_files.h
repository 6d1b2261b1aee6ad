// The partial files of a directory: files that a worker was still writing
// under their partial name (platform/partial.h) when it was stopped. While a
// writer lives its partial file is locked; one whose writer is gone is stale
// and may be removed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mox::launch {

struct PartialFile {
    std::string host_name;   // ".mox-partial.PID.NAME"
    std::string final_name;  // NAME
    long pid = 0;            // the process that wrote it
    long long size = 0;
};

// The partial files in `dir`, sorted by name; those of process `pid` only
// when `pid` is not 0.
std::vector<PartialFile> partial_files(const std::string& dir, long pid = 0);
// The same, passing over (before anything else is looked at) the files whose
// final names `pass` holds (sorted).
std::vector<PartialFile> partial_files(const std::string& dir, long pid,
                                       const std::vector<std::string_view>& pass);

// True when nobody writes `f` any more: no process of its number lives and
// nobody holds its lock. (A number reused by another process keeps the file
// until that one ends.)
bool partial_is_stale(const std::string& dir, const PartialFile& f);

// Removes `f` from `dir`; false with errno set.
bool remove_partial(const std::string& dir, const PartialFile& f);

}  // namespace mox::launch

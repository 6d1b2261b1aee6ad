// What a kill of mox add and its worker together leaves while it replaces
// an entry: the replace record written, the old entry marked removed, its
// replacement never begun. Made by hand for the tests of the record.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "launcher/archive/archive.h"
#include "launcher/archive/replace_record.h"
#include "tests/common/files.h"

namespace mox::launch {
namespace {

// The record of the archive at `arc` as it stands now.
inline std::string record_of(const std::filesystem::path& arc) {
    struct stat st;
    if (::stat(arc.c_str(), &st) != 0) return "";
    return replace_record_path(arc.string(), st);
}

// The record of a run that was to replace entry `index` of the archive at
// `arc` (written through the product's own writer), and that entry marked
// removed. Returns the record's text.
inline std::string stop_a_replace(const std::filesystem::path& arc, size_t index) {
    const std::string bytes = test::read_file(arc);
    ArchiveScan s = scan_archive_bytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    if (index >= s.entries.size()) return "";
    ReplaceRun run;
    run.end = s.stop;
    run.names = {s.entries[index].name};
    run.entries = {s.entries[index]};
    const int fd = ::open(arc.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || !write_replace_record(arc.string(), fd, run)) {
        if (fd >= 0) ::close(fd);
        return "";
    }
    ArchiveEntry removed = s.entries[index];
    removed.method = METHOD_REMOVED;
    const bool ok = restore_method(fd, removed);
    ::close(fd);
    return ok ? test::read_file(record_of(arc)) : "";
}

}  // namespace
}  // namespace mox::launch

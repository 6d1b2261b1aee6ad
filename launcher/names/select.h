// Which files and entries a command works on: the working directory's files
// that fit a DOS 8.3 name, and the selection of names by the command's
// arguments (exact names or shell patterns, case ignored as on DOS).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mox::launch {

// True when `name` is a DOS 8.3 name: 1-8 characters, optionally a dot and
// 1-3 more; printable ASCII only, none of  "*+,/:;<=>?[\]|  or a blank, and
// neither "." nor "..".
bool fits_83(const std::string& name);
// True when the name ends in ".ARK" (any case): such files are bracketed.
bool is_ark_name(const std::string& name);

struct DirFile {
    std::string name;
    int64_t size = 0;
};

struct LeftOut {
    std::string name;
    std::string reason;
};

struct DirListing {
    std::vector<DirFile> files;  // sorted by name
    std::vector<LeftOut> notes;  // the files left out, sorted by name
};

// The regular files of `dir` that a worker may add, sorted by name. Left
// out: names that do not fit 8.3 and files of 2 GiB or more (each noted), and
// the file (dev, ino) of the archive itself (not noted).
DirListing list_directory(const std::string& dir, dev_t archive_dev, ino_t archive_ino);

// Why the host contract refuses `raw` (13 name bytes from an archive entry)
// as the name of a file to create, in words; "" when it may be used. The
// rule is the workers' (core/block.h name_allowed): 1 to 12 bytes before a
// NUL, not "." or "..", no '/', '\' or ':', no control character; bytes
// 80h-FFh are allowed.
std::string entry_name_problem(const uint8_t raw[13]);

struct Selection {
    std::vector<bool> chosen;            // one per name
    std::vector<std::string> unmatched;  // patterns that chose nothing
};

// All names when `patterns` is empty; otherwise the names that some pattern
// matches (fnmatch, case ignored).
Selection select_names(const std::vector<std::string>& names,
                       const std::vector<std::string>& patterns);
// True when `patterns` is empty or one of them matches `name`.
bool named_by(const std::string& name, const std::vector<std::string>& patterns);

}  // namespace mox::launch

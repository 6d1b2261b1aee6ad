// The files that the arguments of an add name: plain names and shell patterns
// of the working directory, paths into other directories (a pattern in the
// last component only), and directories, whose files are taken directly or,
// recursively, from their whole tree. Every regular file comes back once,
// whatever its name: whether its name fits the archive is the caller's to say.
#pragma once

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "launcher/names/select.h"

namespace mox::launch {

// A folder's path as the files walked in it hold it: one copy, shared by
// all of them (a walk of a large tree holds each folder's path once, not
// once a file). Reads as the string it holds.
class FolderPath {
   public:
    FolderPath() = default;
    // Made from a path, and read as one, where a string was before.
    FolderPath(std::string path)
        : text_(path.empty() ? nullptr : std::make_shared<const std::string>(std::move(path))) {}
    FolderPath(const char* path) : FolderPath(std::string(path)) {}
    const std::string& str() const { return text_ ? *text_ : none(); }
    operator const std::string&() const { return str(); }
    bool empty() const { return !text_; }
    size_t size() const { return str().size(); }
    char front() const { return str().front(); }
    const char* c_str() const { return str().c_str(); }

    friend bool operator==(const FolderPath& a, const FolderPath& b) {
        return a.text_ == b.text_ || a.str() == b.str();
    }
    friend bool operator==(const FolderPath& a, const std::string& b) { return a.str() == b; }
    friend std::strong_ordering operator<=>(const FolderPath& a, const FolderPath& b) {
        if (a.text_ == b.text_) return std::strong_ordering::equal;
        return a.str().compare(b.str()) <=> 0;
    }

   private:
    std::shared_ptr<const std::string> text_;  // null for ""
    static const std::string& none() {
        static const std::string empty;
        return empty;
    }
};

struct WalkedFile {
    FolderPath dir;    // the directory as named, normalised; "" for the working directory
    std::string name;  // the host name in that directory
    int64_t size = 0;
    int64_t mtime = 0;  // seconds
    dev_t dev = 0;
    ino_t ino = 0;
    uint32_t mtime_nsec = 0;
    uint16_t mode = 0;  // permission, set-id and sticky bits
    // dir/name, or the name alone in the working directory.
    std::string path() const { return dir.empty() ? name : dir.str() + "/" + name; }
};

// What a walk of a tree finds besides its regular files: the folders (the
// ones named and every one below), symbolic links (never followed inside a
// tree), and further names of a file met before (a hard link).
struct WalkedOther {
    enum Kind { folder, symlink, hardlink };
    Kind kind = folder;
    std::string path;    // as WalkedFile::path() gives it
    std::string target;  // a link's text; a hard link: the path() of the file met first
    uint16_t mode = 0;
    int64_t mtime = 0;
    uint32_t mtime_nsec = 0;
    uid_t uid = 0;
};

struct WalkRequest {
    std::string base = ".";         // working directory: relative arguments start here
    std::vector<std::string> args;  // none: the working directory itself
    bool recursive = false;         // directories: their whole tree
    // Files never listed (the archive, the name map), by device and inode.
    std::vector<std::pair<dev_t, ino_t>> exclude;
    // The walk keeps a tree: inside a folder walked, symbolic links are kept
    // as links (not followed), folders and hard links are listed in
    // `others`, and devices, sockets and FIFOs are noted as not kept.
    bool tree = false;
    // Shell patterns (case ignored): a file or folder whose name or whose
    // path (as a name map holds it) one matches is left out, unsaid.
    std::vector<std::string> excludes;
};

struct WalkResult {
    std::vector<WalkedFile> files;  // sorted by directory, then name; each file once
    std::vector<LeftOut> notes;     // named but not taken: the path and why
    // Named but not readable as a file: a FIFO, a device or a socket named
    // (never opened, so nothing waits on it), a directory that cannot be
    // read. The command fails for these, as for any other read failure.
    std::vector<LeftOut> refused;
    std::vector<std::string> unmatched;  // arguments that named no file
    std::vector<WalkedOther> others;     // with `tree`: folders before what they hold, links
    // Of `files`, those another user owns (the archive keeps no owner: only
    // their count is said).
    size_t files_owned_by_others = 0;
};

// An argument that is a directory (a symbolic link to one counts) gives the
// regular files directly inside it, or with `recursive` those of every
// subdirectory too (symbolic links to directories are not followed inside a
// walk, and are noted). Any other argument is split at its last '/': the
// directory part is taken as it stands, the last component is a file name,
// taken exactly when such a file exists, else a shell pattern matched with
// case ignored (as DOS names are) against the directory's regular files.
// Links to regular files count as regular files. A named file that is not a
// regular file, and a directory that cannot be read, are refused; other
// files inside a directory that are not regular files are passed over.
WalkResult walk_paths(const WalkRequest& request);

}  // namespace mox::launch

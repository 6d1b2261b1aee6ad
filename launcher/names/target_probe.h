// Looking at many paths under one target folder, as an extract checks what
// stands where its files go, without walking each whole path again: the
// folders on the way to the last path looked at stay open (one component at
// a time, never through a symbolic link), the next path starts from the
// part they share, and a folder found missing answers for every path under
// it at once. Each answer is the one the plain call gives (lstat of the
// whole path, target_kind) as long as nothing under the target changes
// meanwhile: a probe is for one look over the paths, and is made anew after
// files or folders have been made.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/names/stage.h"

namespace mox::launch {

class TargetProbe {
   public:
    explicit TargetProbe(std::string target);
    TargetProbe(const TargetProbe&) = delete;
    TargetProbe& operator=(const TargetProbe&) = delete;
    ~TargetProbe();

    // As ::lstat(target + "/" + path, &st) == 0 (errno set when false).
    bool lstat(std::string_view path, struct stat& st);
    // As target_kind(target, path).
    TargetKind kind(std::string_view path);

   private:
    enum class Reach {
        open,     // the folder is open: folder_fd()
        missing,  // a folder on the way is not there (ENOENT)
        failed,   // another failure on the way (a link, no folder, no access)
        unusable  // the path is not a plain one, or the target cannot be opened
    };
    // The folder `dir` (a plain relative path, "" the target) opened: its
    // descriptor in `fd`.
    Reach reach(std::string_view dir, int& fd);
    void close_to(size_t depth);

    std::string target_;
    int root_ = -1;
    int root_errno_ = 0;  // why the target could not be opened
    bool root_tried_ = false;
    std::string chain_;         // the deepest folder open, "" the target
    std::vector<size_t> ends_;  // where each of its components ends in chain_
    std::vector<int> fds_;      // the folder of each of its components
    std::string missing_;       // a folder found missing, or ""
};

// True when `path` is a plain relative path: components that are not empty,
// "." or "..", one slash between them, none at either end.
bool plain_relative_path(std::string_view path);

}  // namespace mox::launch

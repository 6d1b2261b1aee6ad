// Short names for paths longer than the system takes whole.
//
// A file deeper than PATH_MAX has a path no system call accepts, and no
// symbolic link can hold it. DeepPaths makes, in a fresh folder of its own,
// a chain of symbolic links: the first leads to the first part of the
// folder's path, each next one to the one before and a further part, so that
// the last leads to the folder itself, and "that link/name" is a path of a
// few dozen bytes that the system follows to the file. The folders of a path
// are followed as they stand, as a whole path is.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace mox::launch {

class DeepPaths {
   public:
    DeepPaths() = default;
    DeepPaths(const DeepPaths&) = delete;
    DeepPaths& operator=(const DeepPaths&) = delete;
    ~DeepPaths();  // removes the links and their folder

    // `path` itself when the system takes it whole; else a short path that
    // leads to the same file (a relative path is taken from the working
    // directory). "" with `error` set when no such path can be made: the
    // system follows at most about 40 links in one lookup, which bounds a
    // path at about 140,000 bytes.
    std::string reach(const std::string& path, std::string& error);

   private:
    bool open(std::string& error);
    // The link in dir_ that leads to `folder` (absolute, longer than a whole
    // path) through a chain of links, each made once and shared by the
    // folders of a common start. "" with `error` set (about `name`, the
    // file in it) when a part is longer than a link holds, the chain would
    // be too long to follow, or a link cannot be made. mutex_ is held.
    std::string chain_to(const std::string& folder, const std::string& name, std::string& error);

    std::mutex mutex_;
    std::string dir_;
    int dir_fd_ = -1;
    std::vector<std::string> names_;
    std::map<std::string, std::string> folders_;  // folder path (a prefix) -> its link
};

}  // namespace mox::launch

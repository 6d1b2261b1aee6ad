// Durable before reported: putting what the launcher wrote on disk before it
// says that it is done, and writing a new file so that it appears under its
// name only whole.
#pragma once

#include <sys/types.h>

#include <string>

namespace mox::launch {

// fsync of `fd` (data and the metadata needed to read it back, the length
// included). false with errno set when the file system reports a failure.
bool sync_file(int fd);

// The directory that holds `path` ("." for a bare name).
std::string parent_directory(const std::string& path);

// fsync of the directory `dir`, so that names created, renamed or removed in
// it are on disk. false with errno set.
bool sync_directory(const std::string& dir);

// `text` put in place of the file at `path` whole: written into a new file
// beside it ("PATH.XXXXXX", mode `mode` less the umask), synced, renamed
// over `path`. The directory is not synced (sync_directory, where the
// caller needs the rename to last). false with errno set, the temporary
// file removed.
bool replace_file(const std::string& path, const std::string& text, mode_t mode);

// A new file built under a temporary name beside `path` (".NAME.mox-new-PID",
// mode 0666 less the umask) and put in place by commit(): synced, linked to
// `path` only when no file of that name exists, the temporary name removed,
// the directory synced. Unless committed, the temporary file is removed when
// the record goes.
class NewFile {
   public:
    NewFile() = default;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();

    // false with errno set when the temporary file cannot be made.
    bool open(const std::string& path);
    int fd() const { return fd_; }
    // false with errno set (EEXIST: `path` exists already); the temporary
    // file is then removed.
    bool commit();

   private:
    std::string path_;
    std::string temp_;
    int fd_ = -1;
};

}  // namespace mox::launch

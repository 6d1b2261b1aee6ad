// fsync of files and directories, and files put in place whole.
#include "launcher/archive/durable.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace mox::launch {

bool sync_file(int fd) {
    int rc;
    // A signal can interrupt fsync, so only EINTR is retried; any other failure ends the loop with
    // its errno intact for the caller.
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// "a/b" gives "a", "/b" gives "/" rather than an empty string, and "b" gives ".".
std::string parent_directory(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool sync_directory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = sync_file(fd);
    // close may overwrite errno, and the caller needs the one from the fsync.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

bool replace_file(const std::string& path, const std::string& text, mode_t mode) {
    // Beside the target, so that the rename stays within one file system.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = true;
    size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so one is supplied.
            if (n == 0) errno = EIO;
            ok = false;
        } else {
            done += static_cast<size_t>(n);
        }
    }
    // umask can only be read by setting it, hence the second call that puts it back. mkostemp
    // creates the file as 0600, so the mode is applied by hand: 0666 under mask 022 becomes 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ok = ok && ::fchmod(fd, mode & ~mask) == 0 && sync_file(fd);
    int error = ok ? 0 : errno;
    // A close error counts only when nothing failed earlier, so the first errno is the one
    // reported.
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        errno = error;
    }
    return ok;
}

NewFile::~NewFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

bool NewFile::open(const std::string& path) {
    path_ = path;
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string temp = dir + "." + base + ".mox-new-" + std::to_string(::getpid());
    fd_ = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) return false;
    // Set only once O_EXCL has created the file, so the destructor never unlinks a file that
    // another owner made.
    temp_ = temp;
    return true;
}

bool NewFile::commit() {
    // Unlike rename, link fails with EEXIST instead of replacing an existing file. The sync comes
    // first, so the name never stands for unsynced contents.
    bool ok = sync_file(fd_) && ::link(temp_.c_str(), path_.c_str()) == 0;
    int error = ok ? 0 : errno;
    ::unlink(temp_.c_str());
    // Clearing temp_ and fd_ leaves the destructor nothing to unlink or close a second time.
    temp_.clear();
    ::close(fd_);
    fd_ = -1;
    // On failure here the result is false although `path` already names the complete file.
    if (ok && !sync_directory(parent_directory(path_))) {
        ok = false;
        error = errno;
    }
    if (!ok) errno = error;
    return ok;
}

}  // namespace mox::launch

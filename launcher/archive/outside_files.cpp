// Bounded reads of files mox did not make (outside_files.h).
#include "launcher/archive/outside_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace mox::launch {

namespace {

// Reads at most `cap` bytes of the regular file open on `fd` into `text`;
// one byte more means the file is too large. Closes `fd`.
bool read_capped(int fd, size_t cap, std::string& text, std::string& why) {
    text.clear();
    char buf[65536];
    bool ok = true;
    for (;;) {
        // With a cap of 10 and 10 bytes held, room is 1: a read of 0 then means the file fits
        // exactly, and a read of 1 makes 11 and is refused. Since text never passes the cap and
        // loops again, the subtraction cannot go below zero.
        const size_t room = cap - text.size() + 1;  // one past the cap tells "larger"
        const ssize_t n = ::read(fd, buf, room < sizeof buf ? room : sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > cap) {
            why = "larger than " + std::to_string(cap) + " bytes";
            ok = false;
            break;
        }
    }
    ::close(fd);
    // A caller never sees the first part of a file that failed or was too large.
    if (!ok) text.clear();
    return ok;
}

std::string mode_text(mode_t mode) {
    char octal[8];
    // The mask drops the file type bits, so 0100666 gives "0666"; four digits and the terminator
    // fit in the buffer.
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
    return octal;
}

}  // namespace

std::string special_file_text(mode_t mode) {
    if (S_ISREG(mode)) return "";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

bool read_small_file(const std::string& path, size_t cap, std::string& text, std::string& why) {
    text.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = S_ISREG(st.st_mode) ? std::strerror(errno)
                                  : "not a regular file: " + special_file_text(st.st_mode);
        ::close(fd);
        return false;
    }
    // read_capped owns fd from here and closes it on success and failure alike.
    return read_capped(fd, cap, text, why);
}

BesideRead read_beside(const std::string& path, const struct stat& archive, size_t cap,
                       std::string& text, std::string& why) {
    text.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // The one outcome here other than a whole read that leaves why unset.
        if (errno == ENOENT) return BesideRead::absent;
        // O_NOFOLLOW makes the open fail this way when the last part of the path is a link.
        if (errno == ELOOP) {
            why = "a symbolic link";
            return BesideRead::refused;
        }
        // Refused and not failed: recover_replace leaves a refused record in place and goes on,
        // but stops at a failed one.
        if (errno == EACCES) {
            why = "not readable by you";
            return BesideRead::refused;
        }
        why = std::strerror(errno);
        return BesideRead::failed;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
        ::close(fd);
        return BesideRead::failed;
    }
    // The first check that fails gives the reason. All of them use the fstat of the open
    // descriptor, so a file renamed over the path meanwhile cannot pass for the one checked.
    if (!S_ISREG(st.st_mode)) {
        why = special_file_text(st.st_mode);
    } else if (st.st_uid != ::geteuid() && st.st_uid != archive.st_uid) {
        why = "owned by uid " + std::to_string(st.st_uid) + ", not by you or the archive's owner";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = "writable by others (mode " + mode_text(st.st_mode) + ")";
    } else if (st.st_nlink != 1) {
        // A second hard link means that the file can also be reached and changed under another
        // name.
        why = "it has " + std::to_string(st.st_nlink) + " names";
    } else if (static_cast<uint64_t>(st.st_size) > cap) {
        why = "larger than " + std::to_string(cap) + " bytes";
    } else {
        // Past the checks, a failed read is an error, unless the file grew
        // past its cap meanwhile.
        if (read_capped(fd, cap, text, why)) return BesideRead::read;
        // The prefix must stay the same as the text read_capped writes, as it alone tells an
        // outgrown cap from a read error. That call has closed fd, so this branch returns before
        // the close below.
        return why.rfind("larger than", 0) == 0 ? BesideRead::refused : BesideRead::failed;
    }
    ::close(fd);
    return BesideRead::refused;
}

}  // namespace mox::launch

// Files that mox reads whole but did not make in this run: a name map or a
// list a user hands it, and the files it keeps beside an archive (the
// replace record). Each is read only when it is a regular file, at most a
// cap that fits its kind, and opened with O_NONBLOCK so that a FIFO in its
// place cannot make the open wait. A file beside an archive is trusted
// only when it is ours: see read_beside.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace mox::launch {

// What a file of mode `mode` is, for a refusal: "a FIFO", "a character
// device", "a block device", "a socket", "a directory", "a symbolic link",
// "not a regular file" for anything else; "" for a regular file.
std::string special_file_text(mode_t mode);

// The whole of the regular file at `path` (symbolic links followed) into
// `text`, when it holds at most `cap` bytes. false with `why` set: the
// error of the open or read, "not a regular file: a FIFO" and the like, or
// "larger than CAP bytes". Never waits on a FIFO, never reads past the cap.
bool read_small_file(const std::string& path, size_t cap, std::string& text, std::string& why);

enum class BesideRead {
    absent,   // no file of that name
    read,     // ours, read whole into `text`
    refused,  // there, but not a file mox may trust: `why` says what it is
    failed,   // not known: the open or the read failed (too many open files, an I/O error)
};

// Reads a file that mox keeps beside the archive whose fstat is `archive`,
// trusting it only as mox would have left it: not a symbolic link (opened
// O_NOFOLLOW), a regular file with one name, owned by the user running mox
// or by the archive's owner, writable by nobody else (no group or other
// write bit), at most `cap` bytes. A file that fails a check is not read
// past its fstat; `why` says which check ("owned by uid 1001, not by you or
// the archive's owner", "writable by others (mode 0666)", "a symbolic
// link", "a FIFO", "larger than CAP bytes", "not readable by you"). When
// whether it is there and ours cannot be told (any other failed open or
// read), `failed` with `why` the error.
BesideRead read_beside(const std::string& path, const struct stat& archive, size_t cap,
                       std::string& text, std::string& why);

}  // namespace mox::launch

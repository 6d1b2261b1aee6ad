// The archive through standard input or output.
#include "launcher/cli/archive_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/format.h"
#include "launcher/say/say.h"

namespace mox::launch {

namespace {

// Copies everything readable from `in` to `out`. False with errno set.
bool copy_all(int in, int out) {
    bool too_long = false;
    return copy_at_most(in, out, -1, too_long);
}

}  // namespace

bool copy_at_most(int in, int out, int64_t cap, bool& too_long) {
    char buf[1 << 16];
    int64_t copied = 0;
    too_long = false;
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (cap >= 0 && copied + n > cap) {
            too_long = true;
            return false;
        }
        copied += n;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
    }
}

PipedArchive::~PipedArchive() {
    if (!file_.empty()) {
        ::unlink(file_.c_str());
        show_path_as("", "");
    }
    if (!dir_.empty()) {
        // What an add leaves beside its archive (nothing, when all went well).
        ::rmdir(dir_.c_str());
    }
    if (out_ >= 0) ::close(out_);
}

bool PipedArchive::make_dir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mox-pipe-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
        say(shown_path(templ.substr(0, templ.rfind('/'))),
            std::string("cannot make a folder for the archive of -: ") + std::strerror(errno));
        return false;
    }
    dir_ = templ;
    file_ = dir_ + "/PIPE.MOX";
    show_path_as(file_, "-");
    return true;
}

bool PipedArchive::spool_in(std::string& path) {
    if (::isatty(STDIN_FILENO) != 0) {
        say("-", "an archive is not read from a terminal");
        return false;
    }
    if (!make_dir()) return false;
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Nothing in an archive lies past 2 GiB - 1: a longer stream is no
    // archive, and is not spooled on until the disk is full.
    bool too_long = false;
    const bool ok = fd >= 0 && copy_at_most(STDIN_FILENO, fd, ARCHIVE_POS_MAX, too_long);
    const int saved = errno;
    if (fd >= 0) ::close(fd);
    if (too_long) {
        say("-", "standard input holds more than an archive can (2 GiB - 1 bytes); not read on");
        return false;
    }
    if (!ok) {
        say("-",
            std::string("cannot read the archive from standard input: ") + std::strerror(saved));
        return false;
    }
    path = file_;
    return true;
}

bool PipedArchive::prepare_out(std::string& path) {
    if (::isatty(STDOUT_FILENO) != 0) {
        say("-", "an archive is not written to a terminal");
        return false;
    }
    if (!make_dir()) return false;
    std::fflush(stdout);
    out_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (out_ < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        say("-",
            std::string("cannot keep standard output for the archive: ") + std::strerror(errno));
        return false;
    }
    path = file_;
    return true;
}

bool PipedArchive::made() const {
    return !file_.empty() && ::access(file_.c_str(), F_OK) == 0;
}

bool PipedArchive::deliver() {
    std::fflush(stdout);
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    // The spooled file goes before it is copied: a reader that leaves early
    // ends mox by SIGPIPE, which runs no destructor, and the copy would stay.
    if (fd >= 0) {
        ::unlink(file_.c_str());
        ::rmdir(dir_.c_str());
        file_.clear();
        dir_.clear();
    }
    const bool ok = fd >= 0 && copy_all(fd, out_);
    const int saved = errno;
    if (fd >= 0) ::close(fd);
    if (!ok) {
        say("-",
            std::string("cannot write the archive to standard output: ") + std::strerror(saved));
    }
    return ok;
}

}  // namespace mox::launch

// Judging, placing and keeping the files an extract worker left held.
#include "launcher/cli/held_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "launcher/say/say.h"
#include "platform/partial.h"

namespace mox::launch {

namespace {

// The size of the regular file `name` in the folder `dir` (or, when `dir` is
// -1, of the path `name`), links not followed; `present` false when there is
// none.
int64_t size_of(int dir, const std::string& name, bool& present) {
    struct stat st;
    // The lookup doesn't follow links, so a symbolic link under the held name counts as no held
    // file. An empty file returns 0 with `present` true, so callers must read the flag and not the
    // size.
    present = ::fstatat(dir < 0 ? AT_FDCWD : dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISREG(st.st_mode);
    return present ? static_cast<int64_t>(st.st_size) : 0;
}

// Compares what the decoder hands out with the file, piece by piece.
class Matcher {
   public:
    explicit Matcher(int fd) : fd_(fd), buf_(64 * 1024) {}
    // A piece larger than the buffer is compared in steps: 150000 bytes go as 65536, 65536 and
    // 18928. After the first difference later calls return at once, so `produced_` is a full count
    // only while `same_` holds.
    void feed(const uint8_t* data, size_t n) {
        while (n > 0 && same_) {
            size_t take = std::min(n, buf_.size());
            size_t got = 0;
            while (got < take) {
                // A read may return less than asked, so it is repeated until the step is full; end
                // of file or an error leaves `got` short, which counts as a difference.
                const ssize_t r = ::read(fd_, buf_.data() + got, take - got);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) break;
                got += static_cast<size_t>(r);
            }
            if (got < take || !std::equal(data, data + take, buf_.data())) same_ = false;
            data += take;
            n -= take;
            produced_ += static_cast<int64_t>(take);
        }
    }
    bool same() const { return same_; }
    int64_t produced() const { return produced_; }

   private:
    int fd_;
    std::vector<uint8_t> buf_;
    bool same_ = true;
    int64_t produced_ = 0;
};

}  // namespace

std::string held_name(const std::string& name) {
    char base[NAME_MAX + 1];
    if (!partial_name(base, sizeof base, static_cast<long>(::getpid()), name.c_str())) return "";
    return base;
}

std::string held_path(const std::string& dir, const std::string& name) {
    const std::string base = held_name(name);
    // The empty string is passed on rather than "DIR/", so that a later open or rename fails
    // instead of acting on the folder itself.
    return base.empty() ? "" : dir + "/" + base;
}

bool holds_entry(int fd, const ArchiveEntry& e, const std::string& path) {
    const int file = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) return false;
    struct stat st;
    // The length is checked first: it spares a decode, and it rules out a file with extra bytes at
    // its end, which Matcher would not notice because it reads only as much as the decoder
    // produces.
    bool ok = ::fstat(file, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<int64_t>(st.st_size) == e.unpacked_size;
    if (ok) {
        ContentTables tables;
        Matcher m(file);
        const std::string why =
            read_content(fd, e, tables, [&m](const uint8_t* data, size_t n) { m.feed(data, n); });
        // A body that decodes without error but comes out short would match the start of the file,
        // hence the check of the produced count as well.
        ok = why.empty() && m.same() && m.produced() == e.unpacked_size;
    }
    ::close(file);
    return ok;
}

std::vector<HeldEntry> judge_held(int fd, const std::string& dir,
                                  const std::vector<const ArchiveEntry*>& walk, int worker_status) {
    std::vector<HeldEntry> out(walk.size());
    // Each held file is looked at in the folder opened once, by its bare
    // name: ".mox-partial.PID." once, the entry's name after it.
    const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string prefix = held_name("");
    // When the folder can't be opened, `name` starts with the full path instead, and size_of takes
    // it as such because `folder` is -1.
    std::string name = folder >= 0 ? prefix : dir + "/" + prefix;
    const size_t keep = name.size();
    int last = -1;
    for (size_t k = 0; k < walk.size(); ++k) {
        // Cuts the previous entry's name off again, leaving the prefix.
        name.resize(keep);
        name += walk[k]->name;
        out[k].size = size_of(folder, name, out[k].held);
        // Ends as the highest index with a held file, or -1; the second loop needs it final, so
        // the two can't be merged.
        if (out[k].held) last = static_cast<int>(k);
    }
    if (folder >= 0) ::close(folder);
    for (size_t k = 0; k < walk.size(); ++k) {
        HeldEntry& h = out[k];
        if (!h.held || h.size != walk[k]->unpacked_size) continue;
        // With files held for entries 0, 1 and 2 and status 255, entries 0 and 1 pass here on
        // their length alone and only entry 2 is decoded again.
        if (static_cast<int>(k) < last || worker_status == 0) {
            h.whole = true;
        } else if (worker_status == 255) {
            h.whole = holds_entry(fd, *walk[k], held_path(dir, walk[k]->name));
        }
    }
    return out;
}

bool place_held(const std::string& dir, const std::string& name, const std::string& target,
                bool sync) {
    const std::string from = held_path(dir, name);
    if (sync) {
        const int file = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (file < 0) return false;
        const bool synced = ::fsync(file) == 0;
        // Saved because close may overwrite the errno the caller is to see.
        const int error = errno;
        ::close(file);
        if (!synced) {
            errno = error;
            return false;
        }
    }
    // The rename replaces the target in one step, but only within one filesystem; across two it
    // fails with EXDEV.
    return ::rename(from.c_str(), target.c_str()) == 0;
}

std::string keep_fragment(const std::string& dir, const std::string& name,
                          const std::string& out_dir, int64_t size) {
    return keep_fragment_from(held_path(dir, name), name, out_dir, size);
}

std::string keep_fragment_from(const std::string& from, const std::string& name,
                               const std::string& out_dir, int64_t size) {
    const std::string to = out_dir + "/" + name + ".mox-fragment";
    const std::string shown = shown_path(out_dir == "." ? name + ".mox-fragment" : to);
    const std::string bytes = "its " + std::to_string(size) + (size == 1 ? " byte " : " bytes ");
    // Never over a file of that name: it may be the user's.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return bytes + (size == 1 ? "is" : "are") + " kept in " + shown;
    }
    // Taken before the unlink, which may change errno.
    const int error = errno;
    ::unlink(from.c_str());
    const std::string removed = bytes + (size == 1 ? "is" : "are") + " removed (" + shown;
    if (error == EEXIST) return removed + " is taken)";
    // Any failure other than a taken name, such as `out_dir` lying on another filesystem, also
    // costs the fragment; the report then carries the system's error text.
    return removed + ": " + std::strerror(error) + ")";
}

}  // namespace mox::launch

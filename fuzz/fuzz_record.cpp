// Fuzz target: arbitrary bytes as the replace record beside a small archive
// that a stopped replace left (B.TXT removed, its replacement never
// begun), and a writer recovering from it. "@DEV@" and "@INO@" in the input
// stand for the archive's own device and inode, so that inputs can name it.
// The writer may change nothing unless the record passes every check:
// every byte it changed is the method byte of an entry the archive had
// removed, now the stored or squeezed method the record holds for an entry
// of that offset with that entry's header; the record names the archive,
// and its run began at an entry boundary where the entries from there to
// the end are of its names; and a record that acted is gone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/archive/archive.h"
#include "launcher/archive/replace_record.h"

namespace {

using namespace mox::launch;

void check(bool ok) {
    if (!ok) std::abort();
}

ArchiveEntry entry(const char* name, uint8_t method, int32_t size) {
    ArchiveEntry e;
    e.method = method;
    std::memcpy(e.raw_name, name, std::strlen(name));
    e.name = name;
    e.packed_size = e.unpacked_size = size;
    e.date = 0x5863;
    e.time = 0x6da5;
    return e;
}

// A.TXT, B.TXT removed, C.TXT, then N.TXT of the stopped run, the end mark.
std::vector<uint8_t> archive_bytes() {
    std::vector<uint8_t> out;
    for (const ArchiveEntry& e :
         {entry("A.TXT", mox::METHOD_STORED, 5), entry("B.TXT", mox::METHOD_REMOVED, 7),
          entry("C.TXT", mox::METHOD_STORED, 3), entry("N.TXT", mox::METHOD_STORED, 2)}) {
        const std::vector<uint8_t> one = encode_entry(e, std::vector<uint8_t>(e.packed_size, 'x'));
        out.insert(out.end(), one.begin(), one.end());
    }
    out.push_back(0xD5);
    out.push_back(0x00);
    return out;
}

// The archive's folder, made once, removed at the exit.
struct Setup {
    std::string dir, archive, record;
    int fd = -1;
    struct stat st {};
    std::vector<uint8_t> bytes;
    Setup() {
        char tmpl[] = "/tmp/mox-fuzz-record-XXXXXX";
        check(::mkdtemp(tmpl) != nullptr);
        dir = tmpl;
        archive = dir + "/T.ARK";
        bytes = archive_bytes();
        fd = ::open(archive.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        check(fd >= 0 && ::fstat(fd, &st) == 0);
        record = replace_record_path(archive, st);
    }
    Setup(const Setup&) = delete;
    Setup& operator=(const Setup&) = delete;
    ~Setup() {
        ::close(fd);
        ::unlink(record.c_str());
        ::unlink(archive.c_str());
        ::rmdir(dir.c_str());
    }
};

const Setup& setup() {
    static Setup s;
    return s;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Whether `changed` could be the work of the record `text` on `before`.
bool allowed(const std::string& text, const std::vector<uint8_t>& before,
             const std::vector<uint8_t>& after, const Setup& s) {
    ReplaceRecord r;
    if (!parse_replace_record(text, r)) return false;
    if (r.dev != static_cast<uint64_t>(s.st.st_dev) ||
        r.ino != static_cast<uint64_t>(s.st.st_ino)) {
        return false;
    }
    const ArchiveScan scan = scan_archive_bytes(before);
    bool boundary = r.run.end == 0;
    size_t next = 0;
    for (const ArchiveEntry& e : scan.entries) {
        if (e.end() == r.run.end) boundary = true;
        if (e.offset < r.run.end) continue;
        while (next < r.run.names.size() && r.run.names[next] != e.name) ++next;
        if (next == r.run.names.size()) return false;
        ++next;
    }
    if (!boundary || r.run.end > scan.stop) return false;
    for (size_t i = 0; i < before.size(); ++i) {
        if (before[i] == after[i]) continue;
        bool ok = false;
        for (const ArchiveEntry& e : scan.entries) {
            if (static_cast<size_t>(e.method_pos()) != i || !e.removed()) continue;
            uint8_t header[mox::HEADER_SIZE], recorded[mox::HEADER_SIZE];
            encode_header(e, header);
            for (const ArchiveEntry& w : r.run.entries) {
                encode_header(w, recorded);
                ok = ok || (w.offset == e.offset && w.method == after[i] &&
                            (w.method == mox::METHOD_STORED || w.method == mox::METHOD_SQUEEZED) &&
                            std::memcmp(header, recorded, sizeof header) == 0);
            }
        }
        if (!ok) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Setup& s = setup();
    std::string text(reinterpret_cast<const char*>(data), size);
    text = replaced(text, "@DEV@", std::to_string(static_cast<unsigned long long>(s.st.st_dev)));
    text = replaced(text, "@INO@", std::to_string(static_cast<unsigned long long>(s.st.st_ino)));

    // The archive as the stopped run left it, and the record beside it.
    check(::ftruncate(s.fd, 0) == 0);
    check(::pwrite(s.fd, s.bytes.data(), s.bytes.size(), 0) ==
          static_cast<ssize_t>(s.bytes.size()));
    ::unlink(s.record.c_str());
    const int rfd = ::open(s.record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    check(rfd >= 0 && ::fchmod(rfd, 0644) == 0);
    check(::write(rfd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
    ::close(rfd);

    ArchiveScan scan = scan_archive(s.fd);
    const bool went_on = recover_replace(s.archive, s.fd, scan);
    check(went_on);  // a record of ours in a folder we may write is always removable

    struct stat now;
    check(::fstat(s.fd, &now) == 0 && static_cast<size_t>(now.st_size) == s.bytes.size());
    std::vector<uint8_t> after(s.bytes.size());
    check(::pread(s.fd, after.data(), after.size(), 0) == static_cast<ssize_t>(after.size()));
    if (after != s.bytes) check(allowed(text, s.bytes, after, s));
    // Ours, in a folder we may write: acted on or stale, it is gone.
    check(::access(s.record.c_str(), F_OK) != 0);
    return 0;
}

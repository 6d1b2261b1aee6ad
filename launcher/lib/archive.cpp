// Reading, checking and repairing archive files on the launcher's side.
#include "launcher/lib/archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "platform/dos_time.h"

namespace mox::launch {

namespace {

// Walks an archive entry by entry from offset 0 and turns entries into bytes and back.
// scan_archive and scan_archive_bytes wrap their source in a Reader and hand it to the same scan,
// so a file and a buffer are judged by the same rules. The scan keeps where it stopped and, in
// good_end, where the last complete entry ends; repair_tail cuts there, so it needs a scan of the
// file as it still stands.
std::string hex2(uint8_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02Xh", v);
    return buf;
}

// read(offset, buf, n) -> bytes available (fewer at the end of the file).
using Reader = std::function<int64_t(int64_t, uint8_t*, size_t)>;

// Bodies are stepped over by packed_size and not read, so a scan says nothing about their
// contents.
ArchiveScan scan(const Reader& read, int64_t size) {
    ArchiveScan s;
    s.file_size = size;
    int64_t pos = 0;
    auto damage = [&](const std::string& what) {
        s.how = ArchiveStop::damaged;
        s.stop = pos;
        s.problem = what;
    };
    for (;;) {
        // Running out of entries exactly at the size is a regular stop, without an end mark; an
        // empty file stops here at once.
        if (pos >= size) {
            s.how = ArchiveStop::end_of_file;
            s.stop = size;
            return s;
        }
        uint8_t head[2 + HEADER_SIZE];
        // Fewer bytes than asked are no damage yet: an end mark that closes the file leaves only 2
        // here. The length is judged below, once marker and method say how much is needed.
        int64_t got = read(pos, head, sizeof head);
        if (got < 0) {
            damage("unreadable");
            return s;
        }
        // A file that does not start with a marker and a method is not an
        // archive: that is not damage, and is said in other words.
        auto foreign = [&] {
            // Past offset 0 the same finding stays plain damage, since complete entries came
            // before it. This runs after damage(), because it replaces the problem set there.
            s.foreign = pos == 0;
            if (s.foreign) {
                s.problem = "not a MOX archive";
                s.start.assign(reinterpret_cast<const char*>(head),
                               static_cast<size_t>(std::min<int64_t>(got, 8)));
            }
        };
        if (head[0] != ENTRY_MARKER) {
            damage("bad marker " + hex2(head[0]));
            foreign();
            return s;
        }
        if (got < 2) {
            damage("entry cut short after its marker");
            return s;
        }
        uint8_t method = head[1];
        // Tested before the header's length, as an end mark has no header. Bytes after the mark
        // are not looked at.
        if (method == METHOD_END) {
            s.how = ArchiveStop::end_mark;
            s.stop = pos;
            return s;
        }
        if (method != METHOD_STORED && method != METHOD_SQUEEZED && method != METHOD_REMOVED) {
            damage("unknown method " + hex2(method));
            foreign();
            return s;
        }
        if (got < static_cast<int64_t>(sizeof head)) {
            damage("header cut short");
            return s;
        }
        ArchiveEntry e;
        e.offset = pos;
        e.method = method;
        decode_header(head + 2, e);
        // Must come before end() is used: with 33 bytes of marker, method and header, a size of
        // -33 would make end() equal to offset and the walk would never advance.
        if (e.packed_size < 0) {
            damage("negative packed size");
            return s;
        }
        // An entry that ends exactly at the size is whole. With 100 packed bytes at offset 0 of an
        // 83-byte file, end() is 133 and the message says 50 of 100 bytes.
        if (e.end() > size) {
            damage("body cut short (" + std::to_string(size - e.body_pos()) + " of " +
                   std::to_string(e.packed_size) + " bytes)");
            return s;
        }
        // Reached only when every check passed, so good_end never takes in a torn entry.
        pos = e.end();
        s.good_end = pos;
        s.entries.push_back(e);
    }
}

}  // namespace

std::vector<ArchiveEntry> ArchiveScan::live() const {
    std::vector<ArchiveEntry> out;
    for (const ArchiveEntry& e : entries) {
        if (!e.removed()) out.push_back(e);
    }
    return out;
}

// Offset and method lie outside the header; the caller sets them.
void decode_header(const uint8_t in[HEADER_SIZE], ArchiveEntry& e) {
    EntryHeader h;
    header_decode(in, &h);
    std::memcpy(e.raw_name, h.name, sizeof e.raw_name);
    // A name may fill the whole field without a NUL, hence the bound. raw_name keeps the bytes
    // after the NUL too, so encode_header can give them back unchanged.
    size_t len = 0;
    while (len < SEL_NAME_SIZE && h.name[len] != 0) ++len;
    e.name.assign(h.name, len);
    e.packed_size = h.packed_size;
    e.date = h.date;
    e.time = h.time;
    e.encrypted = h.encrypted;
    e.unpacked_size = h.unpacked_size;
    e.reserved1 = h.reserved1;
    e.reserved2 = h.reserved2;
}

void encode_header(const ArchiveEntry& e, uint8_t out[HEADER_SIZE]) {
    EntryHeader h{};
    std::memcpy(h.name, e.raw_name, sizeof h.name);
    // name counts only when raw_name is unset (first byte 0). For a decoded entry raw_name wins,
    // so a change to name alone does not reach the bytes.
    if (e.raw_name[0] == 0 && !e.name.empty()) {
        std::memset(h.name, 0, sizeof h.name);
        std::memcpy(h.name, e.name.data(), std::min<size_t>(e.name.size(), SEL_NAME_MAX));
    }
    h.packed_size = e.packed_size;
    h.date = e.date;
    h.time = e.time;
    h.encrypted = e.encrypted;
    h.unpacked_size = e.unpacked_size;
    h.reserved1 = e.reserved1;
    h.reserved2 = e.reserved2;
    header_encode(h, out);
}

// packed_size is written as it stands in `e`, not taken from `body`: the caller keeps the two
// equal, or a later scan looks for the next entry in the wrong place.
std::vector<uint8_t> encode_entry(const ArchiveEntry& e, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out(ENTRY_OVERHEAD + body.size());
    out[0] = ENTRY_MARKER;
    out[1] = e.method;
    encode_header(e, out.data() + 2);
    std::copy(body.begin(), body.end(), out.begin() + ENTRY_OVERHEAD);
    return out;
}

ArchiveScan scan_archive(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ArchiveScan s;
        s.how = ArchiveStop::damaged;
        s.problem = std::string("unreadable: ") + std::strerror(errno);
        return s;
    }
    // pread may return less than asked before the end, so it is repeated; a count below n then
    // means the end of the file, and -1 an error.
    Reader read = [fd](int64_t at, uint8_t* buf, size_t n) -> int64_t {
        size_t done = 0;
        while (done < n) {
            ssize_t r = ::pread(fd, buf + done, n - done,
                                static_cast<off_t>(at) + static_cast<off_t>(done));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return -1;
            if (r == 0) break;
            done += static_cast<size_t>(r);
        }
        return static_cast<int64_t>(done);
    };
    return scan(read, st.st_size);
}

ArchiveScan scan_archive_bytes(const std::vector<uint8_t>& bytes) {
    Reader read = [&bytes](int64_t at, uint8_t* buf, size_t n) -> int64_t {
        int64_t avail = static_cast<int64_t>(bytes.size()) - at;
        size_t take = avail <= 0 ? 0 : std::min(n, static_cast<size_t>(avail));
        if (take > 0) std::memcpy(buf, bytes.data() + at, take);
        return static_cast<int64_t>(take);
    };
    return scan(read, static_cast<int64_t>(bytes.size()));
}

bool write_end_mark(int fd, int64_t at) {
    const uint8_t mark[2] = {ENTRY_MARKER, METHOD_END};
    return ::pwrite(fd, mark, 2, static_cast<off_t>(at)) == 2;
}

bool repair_tail(int fd, const ArchiveScan& s) {
    // The cut comes first, so nothing torn is left behind the new mark. A foreign scan has
    // good_end 0 too, and the file would shrink to the 2-byte mark: callers rule that out
    // beforehand.
    if (::ftruncate(fd, static_cast<off_t>(s.good_end)) != 0) return false;
    return write_end_mark(fd, s.good_end);
}

std::string dos_date_time_text(uint16_t date, uint16_t time) {
    const DosDateTime f = dos_fields(date, time);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour,
                  f.minute, f.second);
    return buf;
}

}  // namespace mox::launch

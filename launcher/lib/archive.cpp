// Reading, checking and repairing archive files on the launcher's side.
#include "launcher/lib/archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

namespace mox::launch {

namespace {

uint16_t rd16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t rd32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void wr16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void wr32(uint8_t* p, uint32_t v) {
    wr16(p, static_cast<uint16_t>(v));
    wr16(p + 2, static_cast<uint16_t>(v >> 16));
}

std::string hex2(uint8_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02Xh", v);
    return buf;
}

// read(offset, buf, n) -> bytes available (fewer at the end of the file).
using Reader = std::function<int64_t(int64_t, uint8_t*, size_t)>;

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
        if (pos >= size) {
            s.how = ArchiveStop::end_of_file;
            s.stop = size;
            return s;
        }
        uint8_t head[2 + ARC_HEADER_SIZE];
        int64_t got = read(pos, head, sizeof head);
        if (got < 0) {
            damage("unreadable");
            return s;
        }
        if (head[0] != ARC_MARKER) {
            damage("bad marker " + hex2(head[0]));
            return s;
        }
        if (got < 2) {
            damage("entry cut short after its marker");
            return s;
        }
        uint8_t method = head[1];
        if (method == ARC_END) {
            s.how = ArchiveStop::end_mark;
            s.stop = pos;
            return s;
        }
        if (method != ARC_STORED && method != ARC_SQUEEZED && method != ARC_REMOVED) {
            damage("unknown method " + hex2(method));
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
        if (e.packed_size < 0) {
            damage("negative packed size");
            return s;
        }
        if (e.end() > size) {
            damage("body cut short (" + std::to_string(size - e.body_pos()) + " of " +
                   std::to_string(e.packed_size) + " bytes)");
            return s;
        }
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

void decode_header(const uint8_t in[ARC_HEADER_SIZE], ArchiveEntry& e) {
    std::memcpy(e.raw_name, in, 13);
    size_t len = 0;
    while (len < 13 && in[len] != 0) ++len;
    e.name.assign(reinterpret_cast<const char*>(in), len);
    e.packed_size = static_cast<int32_t>(rd32(in + 13));
    e.date = rd16(in + 17);
    e.time = rd16(in + 19);
    e.encrypted = rd16(in + 21);
    e.unpacked_size = static_cast<int32_t>(rd32(in + 23));
    e.reserved1 = rd16(in + 27);
    e.reserved2 = rd16(in + 29);
}

void encode_header(const ArchiveEntry& e, uint8_t out[ARC_HEADER_SIZE]) {
    std::memcpy(out, e.raw_name, 13);
    if (e.raw_name[0] == 0 && !e.name.empty()) {
        std::memset(out, 0, 13);
        std::memcpy(out, e.name.data(), std::min<size_t>(e.name.size(), 12));
    }
    wr32(out + 13, static_cast<uint32_t>(e.packed_size));
    wr16(out + 17, e.date);
    wr16(out + 19, e.time);
    wr16(out + 21, e.encrypted);
    wr32(out + 23, static_cast<uint32_t>(e.unpacked_size));
    wr16(out + 27, e.reserved1);
    wr16(out + 29, e.reserved2);
}

std::vector<uint8_t> encode_entry(const ArchiveEntry& e, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out(ARC_ENTRY_OVERHEAD + body.size());
    out[0] = ARC_MARKER;
    out[1] = e.method;
    encode_header(e, out.data() + 2);
    std::copy(body.begin(), body.end(), out.begin() + ARC_ENTRY_OVERHEAD);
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
    const uint8_t mark[2] = {ARC_MARKER, ARC_END};
    return ::pwrite(fd, mark, 2, static_cast<off_t>(at)) == 2;
}

bool repair_tail(int fd, const ArchiveScan& s) {
    if (::ftruncate(fd, static_cast<off_t>(s.good_end)) != 0) return false;
    return write_end_mark(fd, s.good_end);
}

void dos_pack(std::time_t t, uint16_t& date, uint16_t& time) {
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) {
        date = (1 << 5) | 1;
        time = 0;
        return;
    }
    if (tm.tm_year > 207) {
        date = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);
        time = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
        return;
    }
    date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

std::time_t dos_unpack(uint16_t date, uint16_t time) {
    std::tm tm{};
    tm.tm_year = 80 + (date >> 9);
    tm.tm_mon = ((date >> 5) & 15) - 1;
    tm.tm_mday = date & 31;
    tm.tm_hour = time >> 11;
    tm.tm_min = (time >> 5) & 63;
    tm.tm_sec = (time & 31) * 2;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

std::string dos_date_time_text(uint16_t date, uint16_t time) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", 1980u + (date >> 9),
                  (date >> 5) & 15u, date & 31u, time >> 11u, (time >> 5) & 63u, (time & 31u) * 2u);
    return buf;
}

}  // namespace mox::launch

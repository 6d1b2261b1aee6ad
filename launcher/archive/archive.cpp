// Reading, checking, repairing and salvaging archive files on the launcher's
// side.
#include "launcher/archive/archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <unordered_map>

#include "launcher/say/say.h"
#include "platform/dos_time.h"

namespace mox::launch {

namespace {

std::string hex2(uint8_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02Xh", v);
    return buf;
}

// read(offset, buf, n) -> bytes available (fewer at the end of the file), or
// -1 with errno set.
using Reader = std::function<int64_t(int64_t, uint8_t*, size_t)>;

bool entry_method(uint8_t m) {
    return m == METHOD_STORED || m == METHOD_SQUEEZED || m == METHOD_REMOVED;
}

// The name field holds a name: 1 to 12 bytes before a NUL within its 13.
// (Which names the host may create a file of is select.h's question.)
bool name_formed(const uint8_t* name13) {
    size_t len = 0;
    while (len < SEL_NAME_SIZE && name13[len] != 0) ++len;
    return len >= 1 && len <= SEL_NAME_MAX;
}

// What lies at one offset of the file.
struct Look {
    enum Kind { entry, end_mark, not_complete };
    Kind kind = not_complete;
    ArchiveEntry e;
    std::string problem;  // not_complete: what is wrong
    std::string name;     // not_complete: the entry's name when its header was read and is valid
    // not_complete, with a header that was read and makes sense as far as
    // the file goes: everything after the offset is this entry's body as far
    // as its writer came (a body cut short by the end of the file, or a
    // squeezed header still holding its placeholder's packed size 0).
    bool claims_rest = false;
};

// "" when the sizes agree with the method, else what is wrong.
std::string size_problem(const ArchiveEntry& e) {
    // The packed size is an unsigned count of bytes; a file's length is
    // signed, and below 2 GiB, so a packed size with its top bit set never
    // agrees with it.
    const int64_t packed = static_cast<uint32_t>(e.packed_size);
    const std::string p = std::to_string(packed);
    const std::string u = std::to_string(e.unpacked_size);
    if (e.unpacked_size < 0) return "negative unpacked size " + u;
    switch (e.method) {
        case METHOD_STORED:
            if (packed != e.unpacked_size)
                return "stored body of " + p + " bytes, but the header says the file has " + u;
            return "";
        case METHOD_SQUEEZED:
            if (packed == 0)
                return "squeezed entry without a body (its header was never completed)";
            if (packed > e.unpacked_size)
                return "squeezed body of " + p + " bytes for a file of " + u;
            return "";
        default:
            if (packed > e.unpacked_size)
                return "removed entry of " + p + " bytes for a file of " + u;
            return "";
    }
}

// What the first `got` bytes read at an offset (`got` < 0: the read failed,
// errno set) tell before a header is decoded: true with `l` filled when
// they settle it (unreadable, no marker, the end mark, an unknown method, a
// header cut short); false when a whole header of a known method is there.
bool settled_before_header(const uint8_t* head, int64_t got, Look& l) {
    if (got < 0) {
        l.problem = std::string("unreadable: ") + std::strerror(errno);
        return true;
    }
    if (got == 0) {
        l.problem = "unreadable: the file ended";
        return true;
    }
    if (head[0] != ENTRY_MARKER) {
        l.problem = "bad marker " + hex2(head[0]);
        return true;
    }
    if (got < 2) {
        l.problem = "cut short after its marker";
        l.claims_rest = true;
        return true;
    }
    const uint8_t method = head[1];
    if (method == METHOD_END) {
        l.kind = Look::end_mark;
        return true;
    }
    if (!entry_method(method)) {
        l.problem = "unknown method " + hex2(method);
        return true;
    }
    if (got < static_cast<int64_t>(ENTRY_OVERHEAD)) {
        l.problem = "header cut short (" + std::to_string(got - 2) + " of " +
                    std::to_string(HEADER_SIZE) + " bytes)";
        l.claims_rest = true;
        const uint8_t* name = head + 2 + HDR_NAME;
        if (got - 2 >= static_cast<int64_t>(SEL_NAME_SIZE) && name_formed(name)) {
            l.name = reinterpret_cast<const char*>(name);
        }
        return true;
    }
    return false;
}

// The entry whose whole header `head` was read at `pos`, in a file of
// `size` bytes: complete, or not for its name, its sizes or a body cut
// short by the end of the file.
Look decoded_look(const uint8_t* head, int64_t size, int64_t pos) {
    Look l;
    l.e.offset = pos;
    l.e.method = head[1];
    decode_header(head + 2, l.e);
    if (!name_formed(l.e.raw_name)) {
        l.problem = "no name in its header";
        return l;
    }
    l.name = l.e.name;
    l.problem = size_problem(l.e);
    if (!l.problem.empty()) {
        l.claims_rest =
            l.e.method == METHOD_SQUEEZED && l.e.packed_size == 0 && l.e.unpacked_size > 0;
        return l;
    }
    if (l.e.end() > size) {
        l.problem = "body cut short (" + std::to_string(size - l.e.body_pos()) + " of " +
                    std::to_string(l.e.packed_size) + " bytes)";
        l.claims_rest = true;
        return l;
    }
    l.kind = Look::entry;
    return l;
}

Look look_at(const Reader& read, int64_t size, int64_t pos) {
    uint8_t head[ENTRY_OVERHEAD];
    const int64_t got = read(pos, head, sizeof head);
    Look l;
    if (settled_before_header(head, got, l)) return l;
    return decoded_look(head, size, pos);
}

// Finds where complete entries start after `from`, in file order.
class Search {
   public:
    Search(const Reader& read, int64_t size)
        : read_(read),
          size_(size),
          buf_(static_cast<size_t>(std::min<int64_t>(size, 1 << 20)) + 1) {}

    // The first offset after `from` where a complete entry starts; with
    // `chained`, only one from which complete entries follow each other up
    // to the end of the file or to an end mark that ends it. -1 when none.
    int64_t next_after(int64_t from, bool chained) {
        std::vector<uint8_t>& buf = buf_;
        for (int64_t at = from + 1; at + static_cast<int64_t>(ENTRY_OVERHEAD) <= size_;) {
            const int64_t got = read_(at, buf.data(), buf.size());
            if (got < 2) return -1;
            // The last byte of a block is looked at again as the first of the next.
            const int64_t usable = got - 1;
            for (int64_t i = 0; i < usable; ++i) {
                if (buf[static_cast<size_t>(i)] != ENTRY_MARKER ||
                    !entry_method(buf[static_cast<size_t>(i + 1)]))
                    continue;
                const int64_t q = at + i;
                if (q + static_cast<int64_t>(ENTRY_OVERHEAD) > size_) return -1;
                if (look_at(read_, size_, q).kind != Look::entry) continue;
                if (!chained || reaches_end(q)) return q;
            }
            at += usable;
        }
        return -1;
    }

   private:
    bool reaches_end(int64_t q) {
        std::vector<int64_t> path;
        bool result = false;
        for (int64_t p = q;;) {
            auto known = memo_.find(p);
            if (known != memo_.end()) {
                result = known->second;
                break;
            }
            if (p == size_) {
                result = true;
                break;
            }
            Look l = look_at(read_, size_, p);
            if (l.kind == Look::end_mark) {
                result = p + static_cast<int64_t>(END_MARK_SIZE) == size_;
                break;
            }
            if (l.kind != Look::entry) break;
            path.push_back(p);
            p = l.e.end();
        }
        for (int64_t p : path) memo_[p] = result;
        return result;
    }

    const Reader& read_;
    int64_t size_;
    std::vector<uint8_t> buf_;  // a block of the file, one byte more than a block is read
    std::unordered_map<int64_t, bool> memo_;
};

ArchiveScan scan(const Reader& read, int64_t size, size_t expected = 0) {
    ArchiveScan s;
    s.entries.reserve(expected);
    s.file_size = size;
    for (int64_t pos = 0;;) {
        if (pos >= size) {
            s.how = ArchiveStop::end_of_file;
            s.stop = size;
            return s;
        }
        Look l = look_at(read, size, pos);
        if (l.kind == Look::end_mark) {
            s.how = ArchiveStop::end_mark;
            s.stop = pos;
            return s;
        }
        if (l.kind == Look::entry) {
            pos = l.e.end();
            s.good_end = pos;
            s.entries.push_back(l.e);
            continue;
        }
        s.stop = pos;
        s.problem = l.problem;
        s.stop_name = l.name;
        // A file that does not start with a marker and a method is not an
        // archive: that is neither damage nor a tail to cut, and is said in
        // other words.
        uint8_t first[2] = {0, 0};
        const int64_t got = pos == 0 ? read(0, first, 2) : 0;
        if (pos == 0 && got >= 1 &&
            (first[0] != ENTRY_MARKER || (got == 2 && !entry_method(first[1])))) {
            uint8_t head[8];
            const int64_t n = read(0, head, sizeof head);
            s.how = ArchiveStop::damaged;
            s.foreign = true;
            s.problem = "not a MOX archive";
            s.start.assign(reinterpret_cast<const char*>(head),
                           static_cast<size_t>(std::max<int64_t>(n, 0)));
            return s;
        }
        // A writer that stopped inside its last entry leaves nothing complete
        // behind it; damage leaves the entries after it. Inside a body that
        // the header claims, only a run of complete entries that reaches the
        // end counts (a stored archive file holds entries of its own).
        Search search(read, size);
        s.next_complete = search.next_after(pos, l.claims_rest);
        s.how = s.next_complete >= 0 ? ArchiveStop::damaged : ArchiveStop::torn_tail;
        return s;
    }
}

SalvagePlan salvage(const Reader& read, int64_t size) {
    SalvagePlan plan;
    Search search(read, size);
    for (int64_t pos = 0; pos < size;) {
        Look l = look_at(read, size, pos);
        if (l.kind == Look::end_mark) break;
        if (l.kind == Look::entry) {
            plan.entries.push_back(l.e);
            pos = l.e.end();
            continue;
        }
        const int64_t next = search.next_after(pos, l.claims_rest);
        DroppedBytes d;
        d.from = pos;
        d.to = next >= 0 ? next : size;
        d.name = l.name;
        d.what = l.problem;
        plan.dropped.push_back(d);
        if (next < 0) break;
        pos = next;
    }
    return plan;
}

Reader fd_reader(int fd) {
    return [fd](int64_t at, uint8_t* buf, size_t n) -> int64_t {
        size_t done = 0;
        while (done < n) {
            ssize_t r = ::pread(fd, buf + done, n - done,
                                static_cast<off_t>(at) + static_cast<off_t>(done));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return done > 0 ? static_cast<int64_t>(done) : -1;
            if (r == 0) break;
            done += static_cast<size_t>(r);
        }
        return static_cast<int64_t>(done);
    };
}

Reader bytes_reader(const std::vector<uint8_t>& bytes) {
    return [&bytes](int64_t at, uint8_t* buf, size_t n) -> int64_t {
        int64_t avail = static_cast<int64_t>(bytes.size()) - at;
        size_t take = avail <= 0 ? 0 : std::min(n, static_cast<size_t>(avail));
        if (take > 0) std::memcpy(buf, bytes.data() + at, take);
        return static_cast<int64_t>(take);
    };
}

}  // namespace

std::vector<ArchiveEntry> ArchiveScan::live() const {
    std::vector<ArchiveEntry> out;
    // At its size: of a large archive, a list grown by doubling held up to
    // twice its room.
    out.reserve(static_cast<size_t>(std::count_if(
        entries.begin(), entries.end(), [](const ArchiveEntry& e) { return !e.removed(); })));
    for (const ArchiveEntry& e : entries) {
        if (!e.removed()) out.push_back(e);
    }
    return out;
}

void decode_header(const uint8_t in[HEADER_SIZE], ArchiveEntry& e) {
    EntryHeader h;
    header_decode(in, &h);
    std::memcpy(e.raw_name, h.name, sizeof e.raw_name);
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

std::vector<uint8_t> encode_entry(const ArchiveEntry& e, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out(ENTRY_OVERHEAD + body.size());
    out[0] = ENTRY_MARKER;
    out[1] = e.method;
    encode_header(e, out.data() + 2);
    std::copy(body.begin(), body.end(), out.begin() + ENTRY_OVERHEAD);
    return out;
}

ArchiveScan scan_archive(int fd) {
    return scan_archive(fd, 0);
}

ArchiveScan scan_archive(int fd, size_t expected) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ArchiveScan s;
        s.how = ArchiveStop::torn_tail;
        s.problem = std::string("unreadable: ") + std::strerror(errno);
        return s;
    }
    ArchiveScan s = scan(fd_reader(fd), st.st_size, expected);
    // The entries are held as long as the command runs: without the room
    // their vector grew into (up to as much again).
    s.entries.shrink_to_fit();
    return s;
}

ArchiveScan scan_archive_bytes(const std::vector<uint8_t>& bytes) {
    return scan(bytes_reader(bytes), static_cast<int64_t>(bytes.size()));
}

bool complete_entry_at(int fd, int64_t pos, int64_t limit, ArchiveEntry& e) {
    if (pos < 0 || pos >= limit) return false;
    Look l = look_at(fd_reader(fd), limit, pos);
    if (l.kind != Look::entry) return false;
    e = l.e;
    return true;
}

SalvagePlan plan_salvage(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return {};
    return salvage(fd_reader(fd), st.st_size);
}

SalvagePlan plan_salvage_bytes(const std::vector<uint8_t>& bytes) {
    return salvage(bytes_reader(bytes), static_cast<int64_t>(bytes.size()));
}

std::string stop_text(const ArchiveScan& s) {
    if (s.intact()) return "";
    if (s.foreign) return s.problem;
    std::string text = (s.damaged() ? "damaged at offset " : "torn tail at offset ") +
                       std::to_string(s.stop) + ": ";
    if (!s.stop_name.empty()) text += shown_name(s.stop_name) + ": ";
    text += s.problem;
    if (s.damaged()) {
        text += "; a complete entry follows at offset " + std::to_string(s.next_complete);
    }
    return text;
}

bool write_end_mark(int fd, int64_t at) {
    const uint8_t mark[2] = {ENTRY_MARKER, METHOD_END};
    ssize_t n;
    do {
        n = ::pwrite(fd, mark, 2, static_cast<off_t>(at));
    } while (n < 0 && errno == EINTR);
    return n == 2;
}

bool restore_method(int fd, const ArchiveEntry& e) {
    ssize_t n;
    do {
        n = ::pwrite(fd, &e.method, 1, static_cast<off_t>(e.method_pos()));
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

bool repair_tail(int fd, const ArchiveScan& s) {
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

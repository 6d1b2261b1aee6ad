// Encoding, decoding and finding the tree index of an archive.
#include "launcher/archive/tree_index.h"

#include <sys/mman.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_set>

#include "launcher/archive/compact.h"
#include "launcher/archive/durable.h"

namespace mox::launch {

namespace {

constexpr uint8_t MAGIC[8] = {'M', 'O', 'X', 'T', 'R', 'E', 'E', 0x1A};
constexpr uint8_t TAIL_MAGIC[8] = {'M', 'O', 'X', 'T', 'A', 'I', 'L', 0x1A};
constexpr size_t HEAD_SIZE = sizeof MAGIC + 2 + 4;
constexpr size_t CRC_SIZE = 4;
// kind, mode, seconds, nanoseconds, offset, and the three lengths.
constexpr size_t RECORD_FIXED = 1 + 2 + 8 + 4 + 4 + 1 + 2 + 2;
constexpr uint32_t NSEC_PER_SEC = 1000000000u;

void put(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_text(std::vector<uint8_t>& out, const std::string& s, int len_bytes) {
    put(out, s.size(), len_bytes);
    out.insert(out.end(), s.begin(), s.end());
}

// A bounded reader over the body: every take fails once the bytes run out.
struct Cursor {
    const uint8_t* p;
    size_t left;
    bool take(uint64_t& v, int bytes) {
        if (left < static_cast<size_t>(bytes)) return false;
        v = 0;
        for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
        p += bytes;
        left -= static_cast<size_t>(bytes);
        return true;
    }
    bool text(std::string_view& s, size_t n) {
        if (left < n) return false;
        s = std::string_view(reinterpret_cast<const char*>(p), n);
        p += n;
        left -= n;
        return true;
    }
};

// Eight tables, so that the CRC takes eight bytes a step: t[0] is the
// byte-at-a-time table, t[k][i] the CRC of byte i followed by k zero bytes.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;
const CrcTables& crc_tables() {
    static const CrcTables tables = [] {
        CrcTables t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i) {
            for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
        }
        return t;
    }();
    return tables;
}

bool same_83(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

// A name the host may create a file of: 1 to 12 bytes, not "." or "..", no
// '/', '\\' or ':', no control character (the workers' rule for names).
bool name_bytes_ok(std::string_view name) {
    if (name.empty() || name.size() > SEL_NAME_MAX || name == "." || name == "..") return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
    }
    return true;
}

using Reader = std::function<bool(int64_t, uint8_t*, size_t)>;

// The live entry at `offset` of the scan's entries: looked up where it
// stands when they are in file order (as a scan holds them), else in a map.
class LiveEntries {
   public:
    explicit LiveEntries(const std::vector<ArchiveEntry>& entries) : entries_(entries) {
        ordered_ = std::adjacent_find(entries.begin(), entries.end(),
                                      [](const ArchiveEntry& a, const ArchiveEntry& b) {
                                          return a.offset >= b.offset;
                                      }) == entries.end();
        if (ordered_) return;
        live_.reserve(entries.size());
        for (const ArchiveEntry& e : entries) {
            if (!e.removed()) live_[e.offset] = &e;
        }
    }
    const ArchiveEntry* at(int64_t offset) const {
        if (!ordered_) {
            const auto it = live_.find(offset);
            return it == live_.end() ? nullptr : it->second;
        }
        const auto it =
            std::lower_bound(entries_.begin(), entries_.end(), offset,
                             [](const ArchiveEntry& e, int64_t at) { return e.offset < at; });
        return it == entries_.end() || it->offset != offset || it->removed() ? nullptr : &*it;
    }
    // The scan's entries, removed ones included: as many as there can be
    // file records that name live ones.
    size_t size() const { return entries_.size(); }
    // True when a file record of `offset` and `dos_name` names a live entry
    // that is no tree index.
    bool names(int64_t offset, std::string_view dos_name) const {
        const ArchiveEntry* e = at(offset);
        return e != nullptr && e->name == dos_name && !is_tree_index_name(e->name);
    }

   private:
    const std::vector<ArchiveEntry>& entries_;
    bool ordered_ = true;
    std::unordered_map<int64_t, const ArchiveEntry*> live_;
};

// A file record to `files`.
void add_tree_file(TreeFiles& files, int64_t offset, std::string_view path, uint16_t mode,
                   int64_t sec, uint32_t nsec) {
    TreeFiles::File f;
    f.offset = offset;
    f.path_at = static_cast<uint32_t>(files.arena.size());
    f.path_len = static_cast<uint32_t>(path.size());
    f.mode = mode;
    f.mtime_sec = sec;
    f.mtime_nsec = nsec;
    files.arena.append(path);
    files.files.push_back(f);
}

void sort_tree_files(TreeFiles& files) {
    std::sort(
        files.files.begin(), files.files.end(),
        [](const TreeFiles::File& a, const TreeFiles::File& b) { return a.offset < b.offset; });
}

// The last live index entry of the scan, nullptr when there is none; the
// offsets of the live ones before it go to v.older.
const ArchiveEntry* last_index_entry(const ArchiveScan& scan, TreeView& v) {
    const ArchiveEntry* last = nullptr;
    for (const ArchiveEntry& e : scan.entries) {
        if (e.removed() || !is_tree_index_name(e.name)) continue;
        if (last != nullptr) v.older.push_back(last->offset);
        last = &e;
    }
    return last;
}

// The body of the index entry `last` into `body`, in one read. False, with
// v.problem, when the entry is not stored, longer than TREE_INDEX_MAX or
// cannot be read.
bool read_index_body(const Reader& read, const ArchiveEntry& last, TreeView& v,
                     std::vector<uint8_t>& body) {
    if (last.method != METHOD_STORED) {
        v.problem = "the index entry is not stored";
        return false;
    }
    if (static_cast<size_t>(last.packed_size) > TREE_INDEX_MAX) {
        v.problem = "the index entry is longer than " + std::to_string(TREE_INDEX_MAX) + " bytes";
        return false;
    }
    body.resize(static_cast<size_t>(last.packed_size));
    if (!read(last.body_pos(), body.data(), body.size())) {
        v.problem = std::string("cannot read the index entry: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Gives back the memory of the whole pages from `from` up to `to` (they read
// as zeros afterwards). Returns where that stopped: the last page boundary
// before `to`, or `from` when no whole page lies between.
const uint8_t* give_back_pages(const uint8_t* from, const uint8_t* to) {
    static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t start = (reinterpret_cast<uintptr_t>(from) + page - 1) / page * page;
    const uintptr_t end = reinterpret_cast<uintptr_t>(to) / page * page;
    if (end <= start ||
        ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED) != 0) {
        return from;
    }
    return reinterpret_cast<const uint8_t*>(end);
}

// The records of `body`: the file records that name live entries go to
// `files` as they are read, sorted by offset; the view keeps the rest. An
// unsound index leaves both empty, with v.problem. The body is let go: what
// the walk has left behind is given back as it goes (the paths taken out of
// it are about as large as it is, and the two are not held together).
void split_file_records(std::vector<uint8_t>& body, const LiveEntries& live, TreeView& v,
                        TreeFiles& files) {
    files = TreeFiles{};
    files.arena.reserve(body.size());  // room never written costs no memory
    // A live entry has one file record at most: no copy as they grow.
    files.files.reserve(live.size());
    constexpr size_t STEP = 256 * 1024;   // given back so many bytes at a time
    const uint8_t* behind = body.data();  // what lies before it is given back
    const bool sound = walk_tree_index(
        body.data(), body.size(), v.problem, nullptr,
        [&](size_t, const TreeRecordView& r) {
            if (r.kind == TreeKind::file && live.names(r.offset, r.dos_name)) {
                add_tree_file(files, r.offset, r.path, r.mode, r.mtime_sec, r.mtime_nsec);
            } else {
                v.records.push_back(record_from(r));
            }
            const uint8_t* end =
                reinterpret_cast<const uint8_t*>(r.target.data()) + r.target.size();
            if (static_cast<size_t>(end - behind) >= STEP) behind = give_back_pages(behind, end);
        },
        true);
    body = std::vector<uint8_t>();
    if (!sound) {
        v.records.clear();
        files = TreeFiles{};
        return;
    }
    v.sound = true;
    sort_tree_files(files);
}

// Every record of `body` into the view, with file_of for the file records
// that name live entries; `body` is given back once decoded. An unsound
// index leaves no records, with v.problem.
void view_records(std::vector<uint8_t>& body, const LiveEntries& live, TreeView& v) {
    if (!decode_tree_index(body.data(), body.size(), v.records, v.problem)) {
        v.records.clear();
        return;
    }
    v.sound = true;
    body = std::vector<uint8_t>();  // the records hold what they need of it
    v.file_of.reserve(v.records.size());
    for (size_t i = 0; i < v.records.size(); ++i) {
        const TreeRecord& r = v.records[i];
        if (r.kind != TreeKind::file || !live.names(r.offset, r.dos_name)) continue;
        v.file_of[r.offset] = i;
    }
}

// The index of the scan read through `read`; with `files`, the file records
// that name live entries go there instead of into the view.
TreeView read_view(const Reader& read, const ArchiveScan& scan, TreeFiles* files) {
    TreeView v;
    const ArchiveEntry* last = last_index_entry(scan, v);
    if (last == nullptr) return v;
    v.present = true;
    v.offset = last->offset;
    std::vector<uint8_t> body;
    if (!read_index_body(read, *last, v, body)) return v;
    const LiveEntries live(scan.entries);
    if (files != nullptr) {
        split_file_records(body, live, v, *files);
    } else {
        view_records(body, live, v);
    }
    return v;
}

}  // namespace

bool is_tree_index_name(const std::string& name) {
    return same_83(name, TREE_INDEX_NAME);
}

namespace {

// The CRC register after `size` more bytes, eight a step (no initial value
// or final exclusive-or).
uint32_t crc_update(uint32_t c, const uint8_t* data, size_t size) {
    const CrcTables& t = crc_tables();
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const uint32_t lo =
            c ^
            (static_cast<uint32_t>(data[i]) | static_cast<uint32_t>(data[i + 1]) << 8 |
             static_cast<uint32_t>(data[i + 2]) << 16 | static_cast<uint32_t>(data[i + 3]) << 24);
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][data[i + 4]] ^ t[2][data[i + 5]] ^ t[1][data[i + 6]] ^ t[0][data[i + 7]];
    }
    for (; i < size; ++i) c = t[0][(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c;
}

#if defined(__x86_64__)
#define MOX_CRC_FOLD 1

// Carry-less multiplication folds the bytes 128 bits at a time (an index
// of megabytes is checked at every read of one path): each 128-bit block
// is multiplied forward by x^n mod P, for n the distance to the block it
// is added to, which leaves the remainder mod P as it was. The constants
// are those of the reflected polynomial EDB88320h: x^(4*128+32) and
// x^(4*128-32) mod P to fold four blocks ahead, x^(128+32) and x^(128-32)
// to fold one, each shifted one bit left. The last 128 bits and the bytes
// after them go through the tables.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k, __m128i d) {
    return _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), d);
}

__attribute__((target("pclmul,sse4.1"))) uint32_t crc_fold(uint32_t c, const uint8_t* p, size_t n) {
    const __m128i four = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);
    const __m128i one = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
    auto load = [](const uint8_t* at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    };
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    p += 64;
    n -= 64;
    for (; n >= 64; p += 64, n -= 64) {
        x0 = fold(x0, four, load(p));
        x1 = fold(x1, four, load(p + 16));
        x2 = fold(x2, four, load(p + 32));
        x3 = fold(x3, four, load(p + 48));
    }
    x0 = fold(fold(fold(x0, one, x1), one, x2), one, x3);
    for (; n >= 16; p += 16, n -= 16) x0 = fold(x0, one, load(p));
    uint8_t last[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(last), x0);
    return crc_update(crc_update(0, last, sizeof last), p, n);
}

bool can_fold() {
    static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return yes;
}
#endif

}  // namespace

uint32_t crc32_of(const uint8_t* data, size_t size) {
    return crc32_more(0, data, size);
}

uint32_t crc32_more(uint32_t crc, const uint8_t* data, size_t size) {
    const uint32_t state = crc ^ 0xFFFFFFFFu;
#ifdef MOX_CRC_FOLD
    if (size >= 64 && can_fold()) return crc_fold(state, data, size) ^ 0xFFFFFFFFu;
#endif
    return crc_update(state, data, size) ^ 0xFFFFFFFFu;
}

void tree_index_begin(std::vector<uint8_t>& out, size_t count, bool tailed) {
    out.insert(out.end(), MAGIC, MAGIC + sizeof MAGIC);
    put(out, tailed ? TREE_INDEX_VERSION : TREE_INDEX_VERSION_UNTAILED, 2);
    put(out, count, 4);
}

size_t tree_index_frame_size(bool tailed) {
    return HEAD_SIZE + CRC_SIZE + (tailed ? TREE_TAIL_SIZE : 0);
}

size_t tree_record_size(const TreeRecord& r) {
    return RECORD_FIXED + (r.kind == TreeKind::file ? r.dos_name.size() : 0) + r.path.size() +
           r.target.size();
}

void tree_index_add(std::vector<uint8_t>& out, const TreeRecord& r) {
    put(out, static_cast<uint8_t>(r.kind), 1);
    put(out, r.mode, 2);
    put(out, static_cast<uint64_t>(r.mtime_sec), 8);
    put(out, r.mtime_nsec, 4);
    put(out, static_cast<uint32_t>(r.kind == TreeKind::file ? r.offset : -1), 4);
    put_text(out, r.kind == TreeKind::file ? r.dos_name : std::string(), 1);
    put_text(out, r.path, 2);
    put_text(out, r.target, 2);
}

void tree_index_finish(std::vector<uint8_t>& out, size_t start, const TreeTail* tail) {
    tree_index_finish_after(out, start, tail, 0, 0);
}

void tree_index_finish_after(std::vector<uint8_t>& out, size_t start, const TreeTail* tail,
                             uint32_t crc_before, size_t len_before) {
    if (tail != nullptr) {
        put(out, tail->unnamed, 4);
        put(out, static_cast<uint64_t>(tail->offset), 4);
        // The whole body's length: this field, the magic and the CRC follow.
        put(out, len_before + out.size() - start + 4 + sizeof TAIL_MAGIC + CRC_SIZE, 4);
        out.insert(out.end(), TAIL_MAGIC, TAIL_MAGIC + sizeof TAIL_MAGIC);
    }
    put(out, crc32_more(crc_before, out.data() + start, out.size() - start), 4);
}

std::vector<uint8_t> encode_tree_index(const std::vector<TreeRecord>& records,
                                       const TreeTail* tail) {
    std::vector<uint8_t> out;
    tree_index_begin(out, records.size(), tail != nullptr);
    for (const TreeRecord& r : records) tree_index_add(out, r);
    tree_index_finish(out, 0, tail);
    return out;
}

TreeRecord record_from(const TreeRecordView& v) {
    TreeRecord r;
    r.kind = v.kind;
    r.mode = v.mode;
    r.mtime_sec = v.mtime_sec;
    r.mtime_nsec = v.mtime_nsec;
    r.offset = v.offset;
    r.dos_name.assign(v.dos_name);
    r.path.assign(v.path);
    r.target.assign(v.target);
    return r;
}

namespace {

// The next record's fields, as they lie; false when the bytes run out.
bool take_record(Cursor& c, TreeRecordView& r, uint64_t& kind, uint64_t& mode, uint64_t& nsec,
                 uint64_t& offset) {
    uint64_t sec, name_len, path_len, target_len;
    if (!c.take(kind, 1) || !c.take(mode, 2) || !c.take(sec, 8) || !c.take(nsec, 4) ||
        !c.take(offset, 4) || !c.take(name_len, 1) || !c.text(r.dos_name, name_len) ||
        !c.take(path_len, 2) || !c.text(r.path, path_len) || !c.take(target_len, 2) ||
        !c.text(r.target, target_len)) {
        return false;
    }
    r.kind = static_cast<TreeKind>(kind);
    r.mode = static_cast<uint16_t>(mode);
    r.mtime_sec = static_cast<int64_t>(sec);
    r.mtime_nsec = static_cast<uint32_t>(nsec);
    r.offset = static_cast<int32_t>(static_cast<uint32_t>(offset));
    return true;
}

// What is wrong with one record on its own, "" when nothing.
std::string record_problem(const TreeRecordView& r, uint64_t kind, uint64_t mode, uint64_t nsec) {
    if (kind < 1 || kind > 4) return "unknown kind " + std::to_string(kind);
    if (mode > 07777) return "mode bits beyond 07777";
    if (nsec >= NSEC_PER_SEC) return "nanoseconds of a second or more";
    if (r.path.empty()) return "empty path";
    if (r.kind == TreeKind::file) {
        if (r.offset < 0 || !name_bytes_ok(r.dos_name)) {
            return "a file without its entry's offset and 8.3 name";
        }
        if (!r.target.empty()) return "a file with a link target";
        return "";
    }
    if (r.offset != -1 || !r.dos_name.empty()) {
        return "an entry's offset or name on a record that is no file";
    }
    if (r.kind == TreeKind::folder && !r.target.empty()) return "a folder with a link target";
    if (r.kind == TreeKind::symlink && r.target.empty()) return "a symbolic link without a target";
    return "";
}

// The head of an index body: its size, magic, version and CRC. True with
// `c` over the bytes after the magic and before the CRC (the version and
// count taken), false with `problem` set.
bool check_head(const uint8_t* data, size_t size, std::string& problem, Cursor& c,
                uint64_t& version, uint64_t& count) {
    if (size < HEAD_SIZE + CRC_SIZE) {
        problem = "shorter than an index";
        return false;
    }
    if (std::memcmp(data, MAGIC, sizeof MAGIC) != 0) {
        problem = "not an index (another magic)";
        return false;
    }
    c = Cursor{data + sizeof MAGIC, size - sizeof MAGIC - CRC_SIZE};
    c.take(version, 2);
    c.take(count, 4);
    if (version != TREE_INDEX_VERSION && version != TREE_INDEX_VERSION_UNTAILED) {
        problem = "index version " + std::to_string(version) + ", this mox reads versions " +
                  std::to_string(TREE_INDEX_VERSION_UNTAILED) + " and " +
                  std::to_string(TREE_INDEX_VERSION);
        return false;
    }
    uint32_t stored_crc = 0;
    for (int i = 0; i < 4; ++i) {
        stored_crc |= static_cast<uint32_t>(data[size - CRC_SIZE + static_cast<size_t>(i)])
                      << (8 * i);
    }
    if (crc32_of(data, size - CRC_SIZE) != stored_crc) {
        problem = "its CRC differs: the index was changed or cut";
        return false;
    }
    return true;
}

// The tail of a version 2 body, the last bytes before the CRC, into `tail`
// (when given); `c` then ends before it. False with `problem` set when it is
// missing or not sound.
bool take_tail(const uint8_t* data, size_t size, std::string& problem, Cursor& c, TreeTail* tail) {
    const size_t tail_size = TREE_TAIL_END - CRC_SIZE;
    if (c.left < tail_size) {
        problem = "shorter than an index with its tail";
        return false;
    }
    Cursor tc{data + size - TREE_TAIL_END, tail_size};
    uint64_t unnamed = 0, offset = 0, length = 0;
    tc.take(unnamed, 4);
    tc.take(offset, 4);
    tc.take(length, 4);
    if (std::memcmp(tc.p, TAIL_MAGIC, sizeof TAIL_MAGIC) != 0 || length != size ||
        offset > static_cast<uint64_t>(ARCHIVE_POS_MAX)) {
        problem = "its tail is not sound";
        return false;
    }
    if (tail != nullptr) {
        tail->present = true;
        tail->unnamed = static_cast<uint32_t>(unnamed);
        tail->offset = static_cast<int64_t>(offset);
    }
    c.left -= tail_size;
    return true;
}

// What the first pass over the records saw, to say whether a second one is
// needed.
struct RecordOrder {
    bool rising = true;  // the file records' offsets rise
    bool any_hardlink = false;
};

// Takes `count` records from `c`, each sound on its own, and gives each to
// `visit`. False with `problem` set at the first that is cut short or wrong.
bool visit_records(Cursor& c, uint64_t count, std::string& problem,
                   const std::function<void(size_t n, const TreeRecordView& r)>& visit,
                   RecordOrder& order) {
    int64_t last_offset = -1;
    for (uint64_t n = 0; n < count; ++n) {
        TreeRecordView r;
        uint64_t kind, mode, nsec, offset;
        if (!take_record(c, r, kind, mode, nsec, offset)) {
            problem = "record " + std::to_string(n + 1) + ": cut short";
            return false;
        }
        const std::string wrong = record_problem(r, kind, mode, nsec);
        if (!wrong.empty()) {
            problem = "record " + std::to_string(n + 1) + ": " + wrong;
            return false;
        }
        if (r.kind == TreeKind::file) {
            if (r.offset <= last_offset) order.rising = false;
            last_offset = r.offset;
        }
        order.any_hardlink = order.any_hardlink || r.kind == TreeKind::hardlink;
        visit(static_cast<size_t>(n), r);
    }
    return true;
}

// Over the `count` records from `first`, already found sound one by one:
// the second file record of one entry, "" when there is none.
std::string second_record_problem(Cursor first, uint64_t count) {
    std::vector<std::pair<int64_t, uint64_t>> entries;  // offset, record
    for (uint64_t n = 0; n < count; ++n) {
        TreeRecordView r;
        uint64_t kind, mode, nsec, offset;
        take_record(first, r, kind, mode, nsec, offset);
        if (r.kind == TreeKind::file) entries.emplace_back(r.offset, n);
    }
    std::sort(entries.begin(), entries.end());
    for (size_t k = 1; k < entries.size(); ++k) {
        if (entries[k].first != entries[k - 1].first) continue;
        return "record " + std::to_string(entries[k].second + 1) +
               ": a second record of the entry at offset " + std::to_string(entries[k].first);
    }
    return "";
}

// The same records: the first hard link to no file before it, "" when
// there is none.
std::string hard_link_problem(Cursor first, uint64_t count) {
    std::unordered_set<std::string_view> files;
    for (uint64_t n = 0; n < count; ++n) {
        TreeRecordView r;
        uint64_t kind, mode, nsec, offset;
        take_record(first, r, kind, mode, nsec, offset);
        if (r.kind == TreeKind::file) {
            files.insert(r.path);
        } else if (r.kind == TreeKind::hardlink && files.count(r.target) == 0) {
            return "record " + std::to_string(n + 1) + ": a hard link to no earlier file";
        }
    }
    return "";
}

}  // namespace

bool walk_tree_index(const uint8_t* data, size_t size, std::string& problem, TreeTail* tail,
                     const std::function<void(size_t n, const TreeRecordView& r)>& visit,
                     bool checked_first) {
    static const std::function<void(size_t n, const TreeRecordView& r)> none =
        [](size_t, const TreeRecordView&) {};
    if (tail != nullptr) *tail = TreeTail{};
    Cursor c{data, 0};
    uint64_t version = 0, count = 0;
    if (!check_head(data, size, problem, c, version, count)) return false;
    if (version == TREE_INDEX_VERSION && !take_tail(data, size, problem, c, tail)) return false;
    if (count > c.left / RECORD_FIXED) {
        problem = "more records than its bytes can hold";
        return false;
    }
    const Cursor first = c;
    // Writers put the file records in rising offsets and seldom write hard
    // links: two records of one entry and hard links to no earlier file are
    // looked for again, over the records once more, only where that is not
    // so.
    RecordOrder order;
    if (!visit_records(c, count, problem, checked_first ? none : visit, order)) return false;
    if (c.left != 0) {
        problem = std::to_string(c.left) + " bytes after the last record";
        return false;
    }
    std::string wrong = order.rising ? "" : second_record_problem(first, count);
    if (wrong.empty() && order.any_hardlink) wrong = hard_link_problem(first, count);
    if (!wrong.empty()) {
        problem = wrong;
        return false;
    }
    // Checked: the records in order, each body byte looked at once more and
    // never after.
    if (checked_first) {
        c = first;
        visit_records(c, count, problem, visit, order);
    }
    return true;
}

bool decode_tree_index(const uint8_t* data, size_t size, std::vector<TreeRecord>& records,
                       std::string& problem, TreeTail* tail) {
    records.clear();
    // Room for the records the head counts, as many as the body can hold
    // (a record takes at least 24 bytes), so that the vector never grows
    // through copies of itself.
    if (size >= HEAD_SIZE) {
        const uint8_t* n = data + sizeof MAGIC + 2;
        const size_t count = static_cast<size_t>(n[0]) | static_cast<size_t>(n[1]) << 8 |
                             static_cast<size_t>(n[2]) << 16 | static_cast<size_t>(n[3]) << 24;
        records.reserve(std::min(count, size / 24));
    }
    const bool sound = walk_tree_index(
        data, size, problem, tail,
        [&records](size_t, const TreeRecordView& r) { records.push_back(record_from(r)); });
    if (!sound) records.clear();
    return sound;
}

std::string tree_path_problem(const std::string& path) {
    if (path.empty()) return "is empty";
    if (path.find('\0') != std::string::npos) return "holds a NUL byte";
    for (unsigned char ch : path) {
        if (ch < 0x20 || ch == 0x7F) return "holds a control character";
    }
    if (path[0] == '/') return "is absolute";
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(at, end - at);
        if (part.empty()) return "has an empty component";
        if (part == "..") return "climbs out through ..";
        if (part == ".") return "has a . component";
        at = end + 1;
    }
    return "";
}

const TreeRecord* TreeView::record_of(int64_t entry_offset) const {
    auto it = file_of.find(entry_offset);
    return it == file_of.end() ? nullptr : &records[it->second];
}

const TreeFiles::File* TreeFiles::file_at(int64_t offset) const {
    const auto it = std::lower_bound(files.begin(), files.end(), offset,
                                     [](const File& f, int64_t at) { return f.offset < at; });
    return it == files.end() || it->offset != offset ? nullptr : &*it;
}

void take_tree_files(TreeView& view, TreeFiles& files) {
    files = TreeFiles{};
    std::vector<TreeRecord> rest;
    for (size_t i = 0; i < view.records.size(); ++i) {
        const TreeRecord& r = view.records[i];
        const auto it = view.file_of.find(r.offset);
        if (r.kind == TreeKind::file && it != view.file_of.end() && it->second == i) {
            add_tree_file(files, r.offset, r.path, r.mode, r.mtime_sec, r.mtime_nsec);
        } else {
            rest.push_back(r);
        }
    }
    sort_tree_files(files);
    view.records = std::move(rest);
    view.file_of.clear();
}

bool read_whole_at(int fd, int64_t at, uint8_t* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(at) + got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r == 0) errno = EIO;
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

TreeView read_tree_view(int fd, const ArchiveScan& scan) {
    TreeFiles* none = nullptr;
    return read_view(
        [fd](int64_t at, uint8_t* buf, size_t n) { return read_whole_at(fd, at, buf, n); }, scan,
        none);
}

TreeView read_tree_view(int fd, const ArchiveScan& scan, TreeFiles& files) {
    return read_view(
        [fd](int64_t at, uint8_t* buf, size_t n) { return read_whole_at(fd, at, buf, n); }, scan,
        &files);
}

TreeView read_tree_view_bytes(const std::vector<uint8_t>& bytes, const ArchiveScan& scan) {
    return read_view(
        [&bytes](int64_t at, uint8_t* buf, size_t n) {
            if (n == 0) return true;
            if (at < 0 || static_cast<size_t>(at) > bytes.size() ||
                bytes.size() - static_cast<size_t>(at) < n) {
                errno = EIO;
                return false;
            }
            std::memcpy(buf, bytes.data() + at, n);
            return true;
        },
        scan, nullptr);
}

std::vector<TreeRecord> moved_records(const TreeView& tree,
                                      const std::unordered_map<int64_t, int64_t>& moved) {
    std::vector<TreeRecord> records;
    for (size_t i = 0; i < tree.records.size(); ++i) {
        TreeRecord r = tree.records[i];
        if (r.kind == TreeKind::file) {
            auto f = tree.file_of.find(r.offset);
            auto m = moved.find(r.offset);
            if (f == tree.file_of.end() || f->second != i || m == moved.end()) continue;
            r.offset = m->second;
        }
        records.push_back(std::move(r));
    }
    // A hard link whose file did not come along goes with it.
    std::unordered_set<std::string> files;
    for (const TreeRecord& r : records) {
        if (r.kind == TreeKind::file) files.insert(r.path);
    }
    std::erase_if(records, [&](const TreeRecord& r) {
        return r.kind == TreeKind::hardlink && files.count(r.target) == 0;
    });
    return records;
}

int retire_older_indexes(int fd, ArchiveScan& scan) {
    const TreeView tree = read_tree_view(fd, scan);
    if (!tree.sound || tree.older.empty()) return 0;
    int n = 0;
    for (ArchiveEntry& e : scan.entries) {
        if (std::find(tree.older.begin(), tree.older.end(), e.offset) == tree.older.end()) continue;
        if (!mark_removed(fd, e)) return -1;
        e.method = METHOD_REMOVED;
        ++n;
    }
    return sync_file(fd) ? n : -1;
}

void carry_tree_index(const TreeView& tree, CompactPlan& plan) {
    if (!tree.sound) return;
    uint16_t date = 0, time = 0;
    std::vector<ArchiveEntry> keep;
    std::vector<ArchiveEntry> moved_entries;     // the kept entries at their new offsets
    std::unordered_map<int64_t, int64_t> moved;  // old offset -> new
    int64_t at = 0;
    for (const ArchiveEntry& e : plan.keep) {
        if (is_tree_index_name(e.name)) {
            if (e.offset == tree.offset) {
                date = e.date;
                time = e.time;
            }
            plan.new_size -= e.end() - e.offset;
            continue;
        }
        moved[e.offset] = at;
        moved_entries.push_back(e);
        moved_entries.back().offset = at;
        at += e.end() - e.offset;
        keep.push_back(e);
    }
    plan.keep = std::move(keep);
    plan.index = tree_index_entry(moved_records(tree, moved), date, time, at, moved_entries);
    plan.new_size += static_cast<int64_t>(plan.index.size());
}

namespace {

std::vector<uint8_t> index_entry(const std::vector<uint8_t>& body, uint16_t date, uint16_t time) {
    ArchiveEntry e;
    e.method = METHOD_STORED;
    std::memcpy(e.raw_name, TREE_INDEX_NAME, std::strlen(TREE_INDEX_NAME));
    e.name = TREE_INDEX_NAME;
    e.packed_size = static_cast<int32_t>(body.size());
    e.unpacked_size = e.packed_size;
    e.date = date;
    e.time = time;
    return encode_entry(e, body);
}

}  // namespace

uint32_t unnamed_entries(const std::vector<TreeRecord>& records,
                         const std::vector<ArchiveEntry>& entries) {
    std::unordered_map<int64_t, const std::string*> named;
    named.reserve(records.size());
    for (const TreeRecord& r : records) {
        if (r.kind == TreeKind::file) named[r.offset] = &r.dos_name;
    }
    uint32_t n = 0;
    for (const ArchiveEntry& e : entries) {
        if (e.removed() || is_tree_index_name(e.name)) continue;
        auto it = named.find(e.offset);
        if (it == named.end() || *it->second != e.name) ++n;
    }
    return n;
}

std::vector<uint8_t> tree_index_entry(const std::vector<TreeRecord>& records, uint16_t date,
                                      uint16_t time, int64_t at,
                                      const std::vector<ArchiveEntry>& entries) {
    TreeTail tail;
    tail.present = true;
    tail.unnamed = unnamed_entries(records, entries);
    tail.offset = at;
    return index_entry(encode_tree_index(records, &tail), date, time);
}

std::vector<uint8_t> tree_index_entry(const std::vector<TreeRecord>& records, uint16_t date,
                                      uint16_t time) {
    return index_entry(encode_tree_index(records), date, time);
}

}  // namespace mox::launch

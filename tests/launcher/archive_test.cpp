// The launcher's archive model: walking entries, finding damage, repairing a
// torn tail, DOS dates.
#include "launcher/archive/archive.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "tests/launcher/entries.h"

namespace mox::launch {
namespace {

// Checks the archive model on byte vectors built in memory, and the tail repair on a temporary
// file. Small helpers build entries or overwrite a size in them; the tests hand the bytes to the
// scan or the salvage plan and compare offsets, names and messages. The expected offsets follow
// from the layout of an entry: a marker byte, a method byte, a 31-byte header, then the body.
// Changing a body length in the shared sample therefore moves the offsets that the tests give as
// plain numbers.
std::vector<uint8_t> body(size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

void append(std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
}

// Three entries: stored A.TXT (10), removed B.TXT (5), squeezed C.TXT (4 of 9).
std::vector<uint8_t> sample() {
    // The entries take 33 + 10, 33 + 5 and 33 + 4 bytes, so they start at 0, 43 and 81 and the
    // whole is 118 bytes long. There is no end mark; tests that need one push its two bytes
    // themselves.
    std::vector<uint8_t> a;
    append(a, encode_entry(entry("A.TXT", METHOD_STORED, 10, 10), body(10, 1)));
    append(a, encode_entry(entry("B.TXT", METHOD_REMOVED, 5, 5), body(5, 2)));
    append(a, encode_entry(entry("C.TXT", METHOD_SQUEEZED, 4, 9), body(4, 3)));
    return a;
}

TEST(ArchiveModel, HeaderIsLittleEndianFieldByField) {
    // The name uses all 12 characters, so its NUL must land at byte 12, and both sizes have four
    // different bytes, so a swapped byte order or a shifted field shows up.
    ArchiveEntry e = entry("ABCDEFGH.TXT", METHOD_STORED, 0x01020304, 0x0A0B0C0D);
    e.encrypted = 1;
    uint8_t h[HEADER_SIZE];
    encode_header(e, h);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(h), 12), "ABCDEFGH.TXT");
    EXPECT_EQ(h[12], 0);
    EXPECT_EQ(h[13], 0x04);
    EXPECT_EQ(h[16], 0x01);
    EXPECT_EQ(h[17], static_cast<uint8_t>(e.date));
    EXPECT_EQ(h[21], 1);
    EXPECT_EQ(h[23], 0x0D);
    EXPECT_EQ(h[26], 0x0A);
    ArchiveEntry back;
    decode_header(h, back);
    EXPECT_EQ(back.name, "ABCDEFGH.TXT");
    EXPECT_EQ(back.packed_size, 0x01020304);
    EXPECT_EQ(back.unpacked_size, 0x0A0B0C0D);
    EXPECT_EQ(back.time, e.time);
}

TEST(ArchiveModel, WalksEntriesToTheEndMarkOrTheEndOfFile) {
    std::vector<uint8_t> a = sample();
    ArchiveScan open = scan_archive_bytes(a);
    EXPECT_EQ(open.how, ArchiveStop::end_of_file);
    ASSERT_EQ(open.entries.size(), 3u);
    EXPECT_EQ(open.entries[0].offset, 0);
    EXPECT_EQ(open.entries[1].offset, 43);
    // The removed B.TXT adds 33 + 5 = 38 bytes: it keeps its place in the walk, and only live()
    // below leaves it out.
    EXPECT_EQ(open.entries[2].offset, 43 + 38);
    EXPECT_EQ(open.entries[2].method_pos(), 82);
    EXPECT_EQ(open.good_end, static_cast<int64_t>(a.size()));
    std::vector<ArchiveEntry> live = open.live();
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[1].name, "C.TXT");

    a.push_back(ENTRY_MARKER);
    a.push_back(METHOD_END);
    a.push_back(0x99);  // bytes after the end mark are not looked at
    ArchiveScan closed = scan_archive_bytes(a);
    EXPECT_EQ(closed.how, ArchiveStop::end_mark);
    // The stop is where the end mark begins, at 118, not the position after it.
    EXPECT_EQ(closed.stop, 43 + 38 + 37);
    EXPECT_EQ(closed.entries.size(), 3u);

    ArchiveScan empty = scan_archive_bytes({});
    EXPECT_EQ(empty.how, ArchiveStop::end_of_file);
    EXPECT_TRUE(empty.entries.empty());
}

// Bytes of `a` with the little-endian word `v` at `at`.
void put32(std::vector<uint8_t>& a, size_t at, uint32_t v) {
    // Low byte first: 99 becomes 63h 00h 00h 00h. The index at + 3 must lie inside the vector.
    for (int k = 0; k < 4; ++k) a[at + static_cast<size_t>(k)] = static_cast<uint8_t>(v >> (8 * k));
}

TEST(ArchiveModel, TellsATornTailFromDamageWithOffsetAndName) {
    const std::vector<uint8_t> good = sample();
    const int64_t second = 43, third = 81;
    // Header fields are counted from the start of the header, so 2 is added to step over the
    // entry's marker and method byte.
    const size_t packed = 2 + HDR_PACKED_SIZE, unpacked = 2 + HDR_UNPACKED_SIZE;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        ArchiveStop how;
        int64_t stop;
        size_t kept;
        const char* name;  // of the entry at the stop ("" when not known)
        const char* problem;
        int64_t next;          // damaged: the complete entry that follows
        bool foreign = false;  // does not start like an archive
    };
    std::vector<Case> cases;
    // Changes a fresh copy of the good bytes, so no case sees what another one did. The parameter
    // is generic because every lambda has a type of its own.
    auto edit = [&](auto change) {
        std::vector<uint8_t> a = good;
        change(a);
        return a;
    };
    // Stops that nothing complete follows: a writer stopped there.
    cases.push_back({"body short", edit([](auto& a) { a.pop_back(); }), ArchiveStop::torn_tail,
                     third, 2, "C.TXT", "body cut short (3 of 4 bytes)", -1});
    cases.push_back({"header short", edit([&](auto& a) { a.resize(third + 20); }),
                     ArchiveStop::torn_tail, third, 2, "C.TXT", "header cut short (18 of 31", -1});
    // Six header bytes reach past the five letters of C.TXT, yet the entry is expected to go
    // unnamed here, unlike in the case with 18 bytes.
    cases.push_back({"header short before the name ends",
                     edit([&](auto& a) { a.resize(third + 8); }), ArchiveStop::torn_tail, third, 2,
                     "", "header cut short (6 of 31", -1});
    cases.push_back({"marker only", edit([&](auto& a) { a.resize(third + 1); }),
                     ArchiveStop::torn_tail, third, 2, "", "cut short after its marker", -1});
    // Nothing complete follows offset 81, so a wrong marker there still counts as a torn tail.
    // Compare the unknown method at 43 below, which is damage because C.TXT comes after it.
    cases.push_back({"bad marker at the end", edit([&](auto& a) { a[third] = 0x1A; }),
                     ArchiveStop::torn_tail, third, 2, "", "bad marker 1Ah", -1});
    cases.push_back({"squeezed placeholder, body under way", edit([&](auto& a) {
                         // A packed size of 0 with body bytes behind it. The three bytes added
                         // look like a marker and the stored method, as squeezed data may by
                         // chance, and must not be taken for a complete entry.
                         put32(a, third + packed, 0);
                         a.insert(a.end(), {0xD5, 0x02, 0x00});
                     }),
                     ArchiveStop::torn_tail, third, 2, "C.TXT", "squeezed entry without a body",
                     -1});
    // Method 2 is stored, whose two sizes must agree: 4 against 99 stops the walk. As nothing
    // complete follows, the stop is a torn tail and not damage.
    cases.push_back({"stored sizes disagree at the end", edit([&](auto& a) {
                         put32(a, third + unpacked, 99);
                         a[third + 1] = 2;
                     }),
                     ArchiveStop::torn_tail, third, 2, "C.TXT",
                     "stored body of 4 bytes, but the header says the file has 99", -1});
    // Stops with a complete entry behind them: damage in the middle.
    cases.push_back({"unknown method", edit([&](auto& a) { a[second + 1] = 0x33; }),
                     ArchiveStop::damaged, second, 1, "", "unknown method 33h", third});
    // A file that does not start like one is no archive: never a tail to cut.
    cases.push_back({"no marker at 0", edit([](auto& a) { a[0] = 'P'; }), ArchiveStop::damaged, 0,
                     0, "", "not a MOX archive", -1, true});
    // Without a known method in the first entry the file counts as foreign, and no following entry
    // is reported: next stays -1 although B.TXT at 43 is intact.
    cases.push_back({"no method at 1", edit([](auto& a) { a[1] = 0x03; }), ArchiveStop::damaged, 0,
                     0, "", "not a MOX archive", -1, true});
    // A first entry under way.
    cases.push_back({"a marker alone",
                     {ENTRY_MARKER},
                     ArchiveStop::torn_tail,
                     0,
                     0,
                     "",
                     "cut short after its marker",
                     -1});
    cases.push_back({"a first header cut short",
                     {ENTRY_MARKER, METHOD_SQUEEZED, 'A'},
                     ArchiveStop::torn_tail,
                     0,
                     0,
                     "",
                     "header cut short",
                     -1});
    cases.push_back({"stored sizes disagree",
                     edit([&](auto& a) { put32(a, 2 + HDR_UNPACKED_SIZE, 99); }),
                     ArchiveStop::damaged, 0, 0, "A.TXT",
                     "stored body of 10 bytes, but the header says the file has 99", second});
    cases.push_back({"squeezed body longer than the file", edit([&](auto& a) {
                         a[1] = METHOD_SQUEEZED;
                         put32(a, 2 + HDR_UNPACKED_SIZE, 9);
                     }),
                     ArchiveStop::damaged, 0, 0, "A.TXT",
                     "squeezed body of 10 bytes for a file of 9", second});
    cases.push_back({"name without its NUL", edit([&](auto& a) {
                         for (size_t k = 0; k < SEL_NAME_SIZE; ++k) a[second + 2 + k] = 'N';
                     }),
                     ArchiveStop::damaged, second, 1, "", "no name in its header", third});
    cases.push_back({"empty name", edit([&](auto& a) { a[second + 2] = 0; }), ArchiveStop::damaged,
                     second, 1, "", "no name in its header", third});
    // Packed sizes are unsigned: one with its top bit set is too long.
    cases.push_back({"packed size with its top bit set",
                     edit([&](auto& a) { put32(a, second + packed, 0xFFFFFFF0u); }),
                     ArchiveStop::damaged, second, 1, "B.TXT",
                     "removed entry of 4294967280 bytes for a file of 5", third});
    // 80000000h is the smallest value with the top bit set. Read as a signed number it would be
    // negative, and so not greater than the file's 5 bytes.
    cases.push_back({"squeezed packed size of 2 GiB", edit([&](auto& a) {
                         a[second + 1] = METHOD_SQUEEZED;
                         put32(a, second + packed, 0x80000000u);
                     }),
                     ArchiveStop::damaged, second, 1, "B.TXT",
                     "squeezed body of 2147483648 bytes for a file of 5", third});
    // A squeezed packed size grown past the end of the file: the header
    // claims the rest, yet the entries after it run to the end mark.
    cases.push_back({"packed size past the end, entries after it", edit([&](auto& a) {
                         a[second + 1] = METHOD_SQUEEZED;
                         put32(a, second + unpacked, 5000);
                         put32(a, second + packed, 4000);
                         // With the end mark the file is 120 bytes long. The body would start at
                         // 43 + 33 = 76, which leaves the 44 bytes named in the message.
                         a.push_back(ENTRY_MARKER);
                         a.push_back(METHOD_END);
                     }),
                     ArchiveStop::damaged, second, 1, "B.TXT", "body cut short (44 of 4000",
                     third});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ArchiveScan s = scan_archive_bytes(c.bytes);
        EXPECT_EQ(s.how, c.how);
        EXPECT_FALSE(s.intact());
        EXPECT_EQ(s.stop, c.stop);
        EXPECT_EQ(s.entries.size(), c.kept);
        EXPECT_EQ(s.stop_name, c.name);
        EXPECT_NE(s.problem.find(c.problem), std::string::npos) << s.problem;
        EXPECT_EQ(s.next_complete, c.next);
        EXPECT_EQ(s.foreign, c.foreign);
        const std::string start(c.bytes.begin(),
                                c.bytes.begin() + std::min<ptrdiff_t>(8, std::ssize(c.bytes)));
        EXPECT_EQ(s.start, c.foreign ? start : "");
        // back() needs at least one entry, so the case with none kept is settled first: there the
        // good part ends at 0.
        int64_t expect_end = c.kept == 0 ? 0 : s.entries.back().end();
        EXPECT_EQ(s.good_end, expect_end);
        std::string text = stop_text(s);
        if (c.foreign) {
            EXPECT_EQ(text, "not a MOX archive");
            continue;
        }
        EXPECT_NE(text.find((c.how == ArchiveStop::damaged ? "damaged at offset "
                                                           : "torn tail at offset ") +
                            std::to_string(c.stop) + ": "),
                  std::string::npos)
            << text;
        if (*c.name != 0) {
            EXPECT_NE(text.find(std::string(c.name) + ": "), std::string::npos);
        }
    }
}

// An archive file stored in an archive holds complete entries of its own:
// when the writer stopped inside its body they are part of the torn tail.
TEST(ArchiveModel, EntriesInsideATornBodyDoNotMakeItDamage) {
    std::vector<uint8_t> inner = sample();
    inner.push_back(ENTRY_MARKER);
    inner.push_back(METHOD_END);
    std::vector<uint8_t> outer = encode_entry(entry("A.TXT", METHOD_STORED, 10, 10), body(10, 1));
    const int64_t torn_at = static_cast<int64_t>(outer.size());
    // The inner archive is 120 bytes long and 500 more follow, so its end mark does not close the
    // file. In the 4000-byte case above the end mark is the last thing in the file, and there the
    // entries are a sign of damage.
    std::vector<uint8_t> big = inner;
    append(big, body(500, 9));  // the inner archive and more of the file
    ArchiveEntry ark = entry("IN.ARK", METHOD_STORED, 5000, 5000);
    append(outer, encode_entry(ark, big));  // 5000 bytes promised, fewer there
    ArchiveScan s = scan_archive_bytes(outer);
    EXPECT_EQ(s.how, ArchiveStop::torn_tail);
    EXPECT_EQ(s.stop, torn_at);
    EXPECT_EQ(s.stop_name, "IN.ARK");

    // Without a header that claims them, the same entries are damage's sign.
    outer[static_cast<size_t>(torn_at) + 1] = 0x44;
    s = scan_archive_bytes(outer);
    EXPECT_EQ(s.how, ArchiveStop::damaged);
    // The search lands on the inner archive's first entry, at the start of what was IN.ARK's body:
    // 43 + 33 = 76.
    EXPECT_EQ(s.next_complete, torn_at + static_cast<int64_t>(ENTRY_OVERHEAD));
}

TEST(ArchiveModel, SalvageKeepsEveryCompleteEntryAroundDamage) {
    std::vector<uint8_t> a = sample();  // A.TXT 0, B.TXT (removed) 43, C.TXT 81
    append(a, encode_entry(entry("D.TXT", METHOD_STORED, 3, 3), body(3, 4)));
    a.push_back(ENTRY_MARKER);
    a.push_back(METHOD_END);
    struct Case {
        const char* what;
        int poke;  // the byte set to 33h, -1 for none
        std::vector<std::string> kept;
        std::vector<std::pair<int64_t, int64_t>> dropped;
    };
    const int64_t d_at = 81 + 37;
    const Case cases[] = {
        {"intact", -1, {"A.TXT", "B.TXT", "C.TXT", "D.TXT"}, {}},
        {"second method", 44, {"A.TXT", "C.TXT", "D.TXT"}, {{43, 81}}},
        {"first marker", 0, {"B.TXT", "C.TXT", "D.TXT"}, {{0, 43}}},
        {"third method", 82, {"A.TXT", "B.TXT", "D.TXT"}, {{81, d_at}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = a;
        // 33h is neither the marker nor a known method, so one poke spoils one entry: 44 is
        // B.TXT's method, 0 is A.TXT's marker, 82 is C.TXT's method.
        if (c.poke >= 0) bytes[static_cast<size_t>(c.poke)] = 0x33;
        // The plan goes on past a start without a marker, where a plain scan gives up: with byte 0
        // spoilt it still finds B.TXT at 43. Removed entries are kept as well.
        SalvagePlan plan = plan_salvage_bytes(bytes);
        std::vector<std::string> names;
        for (const ArchiveEntry& e : plan.entries) names.push_back(e.name);
        EXPECT_EQ(names, c.kept);
        std::vector<std::pair<int64_t, int64_t>> dropped;
        for (const DroppedBytes& d : plan.dropped) dropped.push_back({d.from, d.to});
        EXPECT_EQ(dropped, c.dropped);
    }
    // A torn tail: the entries before it, the rest dropped.
    std::vector<uint8_t> torn = sample();
    torn.resize(torn.size() - 1);
    SalvagePlan plan = plan_salvage_bytes(torn);
    ASSERT_EQ(plan.entries.size(), 2u);
    ASSERT_EQ(plan.dropped.size(), 1u);
    EXPECT_EQ(plan.dropped[0].from, 81);
    // The dropped range runs from C.TXT's start to the end of the 117 bytes, with the name and
    // reason that the scan gives for the same cut.
    EXPECT_EQ(plan.dropped[0].to, static_cast<int64_t>(torn.size()));
    EXPECT_EQ(plan.dropped[0].name, "C.TXT");
    EXPECT_EQ(plan.dropped[0].what, "body cut short (3 of 4 bytes)");
}

TEST(ArchiveModel, RepairCutsBackToTheLastCompleteEntry) {
    char path[] = "/tmp/mox-arc-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> a = sample();
    a.resize(a.size() - 2);  // torn inside the last body
    ASSERT_EQ(::write(fd, a.data(), a.size()), static_cast<ssize_t>(a.size()));
    ArchiveScan before = scan_archive(fd);
    ASSERT_TRUE(before.torn());
    ASSERT_TRUE(repair_tail(fd, before));
    ArchiveScan after = scan_archive(fd);
    EXPECT_EQ(after.how, ArchiveStop::end_mark);
    EXPECT_EQ(after.stop, 81);
    EXPECT_EQ(after.entries.size(), 2u);
    // The 81 bytes of good entries plus a new two-byte end mark; the 35 bytes of the torn entry
    // are gone.
    EXPECT_EQ(after.file_size, 83);
    uint8_t tail[2];
    ASSERT_EQ(::pread(fd, tail, 2, 81), 2);
    EXPECT_EQ(tail[0], 0xD5);
    EXPECT_EQ(tail[1], 0x00);
    ::close(fd);
    ::unlink(path);
}

// The host layer packs the dates that the launcher shows as text.
TEST(ArchiveModel, DosDateTimePacksLocalTimeAndClamps) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    struct Case {
        std::time_t t;
        const char* text;
    };
    // A DOS date runs from 1980 to 2107 and counts seconds in steps of two, so times outside move
    // to the nearest limit and 22:13:21 becomes 22:13:20.
    const Case cases[] = {
        {0, "1980-01-01 00:00:00"},           // 1970: before 1980
        {315532800, "1980-01-01 00:00:00"},   // 1980-01-01 00:00:00
        {1700000001, "2023-11-14 22:13:20"},  // odd seconds round down
        {4354819200, "2107-12-31 23:59:58"},  // 2108-01-01: after 2107
    };
    for (const Case& c : cases) {
        uint16_t d = 0, t = 0;
        dos_pack_time(c.t, &d, &t);
        EXPECT_EQ(dos_date_time_text(d, t), c.text) << c.t;
    }
    // An even second inside the range comes back unchanged; the odd one above would come back a
    // second early.
    uint16_t d = 0, t = 0;
    dos_pack_time(1700000000, &d, &t);
    EXPECT_EQ(dos_unpack_time(d, t), 1700000000);
}

}  // namespace
}  // namespace mox::launch

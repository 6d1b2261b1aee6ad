// The launcher's archive model: walking entries, finding damage, repairing a
// torn tail, DOS dates.
#include "launcher/lib/archive.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace mox::launch {
namespace {

ArchiveEntry make(const std::string& name, uint8_t method, int32_t packed, int32_t unpacked) {
    ArchiveEntry e;
    e.method = method;
    std::memcpy(e.raw_name, name.data(), name.size());
    e.name = name;
    e.packed_size = packed;
    e.unpacked_size = unpacked;
    e.date = static_cast<uint16_t>((44 << 9) | (3 << 5) | 15);
    e.time = static_cast<uint16_t>((13 << 11) | (45 << 5) | 10);
    return e;
}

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
    std::vector<uint8_t> a;
    append(a, encode_entry(make("A.TXT", METHOD_STORED, 10, 10), body(10, 1)));
    append(a, encode_entry(make("B.TXT", METHOD_REMOVED, 5, 5), body(5, 2)));
    append(a, encode_entry(make("C.TXT", METHOD_SQUEEZED, 4, 9), body(4, 3)));
    return a;
}

TEST(ArchiveModel, HeaderIsLittleEndianFieldByField) {
    ArchiveEntry e = make("ABCDEFGH.TXT", METHOD_STORED, 0x01020304, 0x0A0B0C0D);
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
    EXPECT_EQ(closed.stop, 43 + 38 + 37);
    EXPECT_EQ(closed.entries.size(), 3u);

    ArchiveScan empty = scan_archive_bytes({});
    EXPECT_EQ(empty.how, ArchiveStop::end_of_file);
    EXPECT_TRUE(empty.entries.empty());
}

TEST(ArchiveModel, ReportsDamageWithOffsetAndKeepsEntriesBefore) {
    const std::vector<uint8_t> good = sample();
    const int64_t third = 81;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int64_t stop;
        size_t kept;
        const char* problem;
        bool foreign = false;  // does not start like an archive
    };
    std::vector<Case> cases;
    {
        auto a = good;
        a.resize(a.size() - 1);
        cases.push_back({"body short", a, third, 2, "body cut short"});
    }
    {
        auto a = good;
        a.resize(third + 20);
        cases.push_back({"header short", a, third, 2, "header cut short"});
    }
    {
        auto a = good;
        a.resize(third + 1);
        cases.push_back({"marker only", a, third, 2, "cut short after its marker"});
    }
    {
        auto a = good;
        a[third] = 0x1A;
        cases.push_back({"bad marker", a, third, 2, "bad marker 1Ah"});
    }
    {
        auto a = good;
        a[43 + 1] = 0x33;
        cases.push_back({"unknown method", a, 43, 1, "unknown method 33h"});
    }
    {
        auto a = good;
        a[0] = 'P';
        cases.push_back({"no marker at 0", a, 0, 0, "not a MOX archive", true});
    }
    {
        auto a = good;
        a[1] = 0x03;
        cases.push_back({"no method at 1", a, 0, 0, "not a MOX archive", true});
    }
    cases.push_back({"a marker alone", {ENTRY_MARKER}, 0, 0, "cut short after its marker"});
    cases.push_back({"a first header cut short",
                     {ENTRY_MARKER, METHOD_SQUEEZED, 'A'},
                     0,
                     0,
                     "header cut short"});
    for (const Case& c : cases) {
        ArchiveScan s = scan_archive_bytes(c.bytes);
        EXPECT_TRUE(s.damaged()) << c.what;
        EXPECT_EQ(s.stop, c.stop) << c.what;
        EXPECT_EQ(s.entries.size(), c.kept) << c.what;
        EXPECT_NE(s.problem.find(c.problem), std::string::npos) << c.what << ": " << s.problem;
        EXPECT_EQ(s.foreign, c.foreign) << c.what;
        const std::string start(c.bytes.begin(),
                                c.bytes.begin() + std::min<ptrdiff_t>(8, std::ssize(c.bytes)));
        EXPECT_EQ(s.start, c.foreign ? start : "") << c.what;
        int64_t expect_end = c.kept == 0 ? 0 : s.entries.back().end();
        EXPECT_EQ(s.good_end, expect_end) << c.what;
    }
}

TEST(ArchiveModel, RepairCutsBackToTheLastCompleteEntry) {
    char path[] = "/tmp/mox-arc-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> a = sample();
    a.resize(a.size() - 2);  // torn inside the last body
    ASSERT_EQ(::write(fd, a.data(), a.size()), static_cast<ssize_t>(a.size()));
    ArchiveScan before = scan_archive(fd);
    ASSERT_TRUE(before.damaged());
    ASSERT_TRUE(repair_tail(fd, before));
    ArchiveScan after = scan_archive(fd);
    EXPECT_EQ(after.how, ArchiveStop::end_mark);
    EXPECT_EQ(after.stop, 81);
    EXPECT_EQ(after.entries.size(), 2u);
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
    uint16_t d = 0, t = 0;
    dos_pack_time(1700000000, &d, &t);
    EXPECT_EQ(dos_unpack_time(d, t), 1700000000);
}

}  // namespace
}  // namespace mox::launch

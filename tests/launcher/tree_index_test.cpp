// The tree index: its bytes, what a decoder refuses, the paths it may place,
// and which index of an archive a reader takes.
#include "launcher/archive/tree_index.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "launcher/names/select.h"
#include "tests/launcher/entries.h"

namespace mox::launch {
namespace {

// Builds small trees of records, encodes them, and checks what the decoder, the walk and the
// archive reader make of the bytes. The record helpers feed the encoder, and the bad bodies are
// either spoiled in place, leaving the CRC to catch them, or given a right CRC so that a later
// check must refuse them. The archive tests go one step further: they lay index entries behind
// stored files, scan the bytes, and ask the view which records still belong to live entries. A
// view needs the scan of the same bytes, since records are matched to entries by offset and name.
TreeRecord file(const std::string& path, const std::string& dos, int64_t offset) {
    TreeRecord r;
    r.kind = TreeKind::file;
    r.mode = 0644;
    r.mtime_sec = 1700000000;
    r.mtime_nsec = 123456789;
    r.offset = offset;
    r.dos_name = dos;
    r.path = path;
    return r;
}

// Makes the records that are no files. The 8.3 name and offset keep the defaults of TreeRecord,
// because the decoder refuses either on a folder or link. The target stays empty for a folder and
// has to be given for a link.
TreeRecord other(TreeKind kind, const std::string& path, const std::string& target = "") {
    TreeRecord r;
    r.kind = kind;
    r.mode = kind == TreeKind::folder ? 0755 : 0777;
    r.mtime_sec = -86400;  // before 1970: the index keeps it
    r.mtime_nsec = 999999999;
    r.path = path;
    r.target = target;
    return r;
}

// The order and offsets matter here: src/also.c comes after src/main.c because a hard link may
// only name a file recorded before it, and the offsets 0, 40 and 90 differ because two records of
// one entry are refused. The symbolic link's target needs no record, and the last path holds bytes
// above ASCII.
std::vector<TreeRecord> sample() {
    return {other(TreeKind::folder, "src"),
            file("src/main.c", "MAIN.C", 0),
            file("src/Read Me.txt", "READ_ME.TXT", 40),
            other(TreeKind::folder, "empty"),
            other(TreeKind::symlink, "dangling", "../nowhere/at all"),
            other(TreeKind::hardlink, "src/also.c", "src/main.c"),
            file("\xc3\xa9t\xc3\xa9/caf\xc3\xa9", "CAF_.", 90)};
}

// A field added to TreeRecord has to be added here too, or the round trips no longer notice its
// loss. For folders and links the offset compared is the default one, so the decoder has to give
// that back as well.
bool same(const TreeRecord& a, const TreeRecord& b) {
    return a.kind == b.kind && a.mode == b.mode && a.mtime_sec == b.mtime_sec &&
           a.mtime_nsec == b.mtime_nsec && a.offset == b.offset && a.dos_name == b.dos_name &&
           a.path == b.path && a.target == b.target;
}

// Returns the decoder's complaint, empty for a sound body. On the way it holds each call to two
// rules: success and an empty problem go together, and a refused body leaves no records in the
// output, not even those read before the fault.
std::string decode_problem(const std::vector<uint8_t>& body) {
    std::vector<TreeRecord> out;
    std::string problem;
    const bool ok = decode_tree_index(body.data(), body.size(), out, problem);
    EXPECT_EQ(ok, problem.empty());
    if (!ok) {
        EXPECT_TRUE(out.empty());
    }
    return problem;
}

// The CRC put right after a change to the bytes before it, so that a test
// reaches the field check it aims at.
void reseal(std::vector<uint8_t>& body) {
    // The CRC covers all bytes before its own last four. The body must hold at least 4 bytes, or
    // size() - 4 wraps round; the smallest body passed in is the empty index of 18 bytes.
    const uint32_t c = crc32_of(body.data(), body.size() - 4);
    // Stored low byte first, like the index's other numbers.
    for (int i = 0; i < 4; ++i) body[body.size() - 4 + i] = static_cast<uint8_t>(c >> (8 * i));
}

// The size is asserted before the loop, since the loop indexes both lists by the length of the
// first.
TEST(TreeIndex, RoundTripsEveryKindAndField) {
    const std::vector<TreeRecord> in = sample();
    const std::vector<uint8_t> body = encode_tree_index(in);
    std::vector<TreeRecord> out;
    std::string problem;
    ASSERT_TRUE(decode_tree_index(body.data(), body.size(), out, problem)) << problem;
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) EXPECT_TRUE(same(in[i], out[i])) << in[i].path;
}

// The number fields are given values whose bytes differ, so that a swapped byte order shows: the
// seconds 0x0102030405060708 have to come out as 08 07 up to 01. The mode 0755 is octal, 0x01ED,
// hence ED 01.
TEST(TreeIndex, BytesOfOneRecordAreAsDocumented) {
    TreeRecord r = file("a/b", "B", 0x21);
    r.mode = 0755;
    r.mtime_sec = 0x0102030405060708;
    r.mtime_nsec = 0x0A0B0C0D;
    const std::vector<uint8_t> body = encode_tree_index({r});
    const std::vector<uint8_t> want = {
        'M',  'O',  'X',  'T',  'R',  'E',  'E',  0x1A,  // magic
        0x01, 0x00,                                      // version 1
        0x01, 0x00, 0x00, 0x00,                          // one record
        0x01,                                            // a file
        0xED, 0x01,                                      // 0755
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // seconds
        0x0D, 0x0C, 0x0B, 0x0A,                          // nanoseconds
        0x21, 0x00, 0x00, 0x00,                          // entry offset
        0x01, 'B',                                       // 8.3 name
        0x03, 0x00, 'a',  '/',  'b',                     // path
        0x00, 0x00,                                      // no target
    };
    // The bytes listed are 14 of header and 28 of record, 42 in all, and the CRC makes 46. This
    // must hold before the reads below, which go up to want.size() + 3.
    ASSERT_EQ(body.size(), want.size() + 4);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), body.begin()));
    // CRC-32 of the standard check string, and the one sealing this body.
    const char* check = "123456789";
    EXPECT_EQ(crc32_of(reinterpret_cast<const uint8_t*>(check), 9), 0xCBF43926u);
    const uint32_t c = crc32_of(body.data(), want.size());
    // The lowest byte first and the highest last pin the byte order of the stored CRC.
    EXPECT_EQ(body[want.size()], static_cast<uint8_t>(c));
    EXPECT_EQ(body[want.size() + 3], static_cast<uint8_t>(c >> 24));
}

// The CRC of every length up to a few blocks of folding and past, and of
// every start within a block, is the bit by bit one.
TEST(TreeIndex, TheCrcIsTheBitByBitOneAtEveryLength) {
    // The bytes come from a generator with a fixed seed, so a failure at some start and length
    // comes back on the next run.
    std::vector<uint8_t> bytes(1500);
    uint32_t seed = 12345;
    for (uint8_t& b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    // The reference to compare with: one bit at a time, low bit first, with the register inverted
    // at the start and at the end. It uses no table and no blocks, so it shares no shortcut with a
    // faster routine.
    auto bitwise = [](const uint8_t* p, size_t n) {
        uint32_t c = 0xFFFFFFFFu;
        for (size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        return c ^ 0xFFFFFFFFu;
    };
    for (size_t start = 0; start < 16; ++start) {
        // Lengths go one by one from 0 to 300, then in steps of 37 to keep the slow reference
        // affordable. The last is 300 + 32 * 37 = 1484, which fits even at start 15.
        for (size_t n = 0; start + n <= bytes.size(); n += (n < 300 ? 1 : 37)) {
            ASSERT_EQ(crc32_of(bytes.data() + start, n), bitwise(bytes.data() + start, n))
                << start << " + " << n;
        }
    }
}

TEST(TreeIndex, EmptyIndexIsSound) {
    const std::vector<uint8_t> body = encode_tree_index({});
    // 8 bytes of magic, 2 of version, 4 of count and 4 of CRC: the least a body can be.
    EXPECT_EQ(body.size(), 18u);
    EXPECT_EQ(decode_problem(body), "");
}

// Only that some problem is named is checked, not which one, since a cut or change can trip
// different checks depending on where it falls.
TEST(TreeIndex, RefusesEveryCutAndEveryChangedByte) {
    const std::vector<uint8_t> body = encode_tree_index(sample());
    for (size_t n = 0; n < body.size(); ++n) {
        std::vector<uint8_t> cut(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_NE(decode_problem(cut), "") << "cut to " << n;
    }
    for (size_t i = 0; i < body.size(); ++i) {
        std::vector<uint8_t> changed = body;
        // Flipping one bit changes the byte whatever it held, and a CRC-32 always differs after a
        // change within one byte. A flip in the stored CRC itself makes it disagree with the
        // untouched bytes before it.
        changed[i] ^= 0x10;
        EXPECT_NE(decode_problem(changed), "") << "byte " << i;
    }
    std::vector<uint8_t> longer = body;
    // Bytes after the end are refused and not passed over: the last four bytes are no longer the
    // CRC that was written.
    longer.push_back(0);
    EXPECT_NE(decode_problem(longer), "");
}

// Version 2 ends in its tail: the entries no record names, the index
// entry's offset, the body's length and the tail's magic, then the CRC.
TEST(TreeIndex, TheTailIsAsDocumentedAndComesBack) {
    // Both numbers are easy to tell apart in the bytes: 3 is stored as 03 00 00 00 and 0x01020304
    // as 04 03 02 01.
    TreeTail tail;
    tail.unnamed = 3;
    tail.offset = 0x01020304;
    const std::vector<TreeRecord> in = sample();
    const std::vector<uint8_t> body = encode_tree_index(in, &tail);
    const std::vector<uint8_t> plain = encode_tree_index(in);
    ASSERT_EQ(body.size(), plain.size() + TREE_TAIL_SIZE);
    // Byte 8 is the low byte of the version; passing a tail to the encoder is what turns 1 into 2.
    EXPECT_EQ(body[8], 2);
    // The length in the tail is that of the whole body, with the tail and the closing CRC counted.
    const uint32_t n = static_cast<uint32_t>(body.size());
    const std::vector<uint8_t> want = {
        0x03,
        0x00,
        0x00,
        0x00,  // unnamed
        0x04,
        0x03,
        0x02,
        0x01,  // offset
        static_cast<uint8_t>(n),
        static_cast<uint8_t>(n >> 8),
        static_cast<uint8_t>(n >> 16),
        static_cast<uint8_t>(n >> 24),  // length
        'M',
        'O',
        'X',
        'T',
        'A',
        'I',
        'L',
        0x1A,  // magic
    };
    // The expected bytes stop short of the CRC, so they are laid against the body from
    // TREE_TAIL_END bytes before its end.
    EXPECT_TRUE(std::equal(want.begin(), want.end(), body.end() - TREE_TAIL_END));
    // The records lie as in version 1, before the tail.
    EXPECT_TRUE(std::equal(plain.begin() + 10, plain.end() - 4, body.begin() + 10));
    // The first 10 bytes, magic and version, are left out of the comparison above because the
    // version differs, and the last 4 of the plain body because its CRC does.
    std::vector<TreeRecord> out;
    std::string problem;
    TreeTail back;
    ASSERT_TRUE(decode_tree_index(body.data(), body.size(), out, problem, &back)) << problem;
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) EXPECT_TRUE(same(in[i], out[i])) << in[i].path;
    EXPECT_TRUE(back.present);
    EXPECT_EQ(back.unnamed, 3u);
    EXPECT_EQ(back.offset, 0x01020304);
    // Version 1 has none.
    ASSERT_TRUE(decode_tree_index(plain.data(), plain.size(), out, problem, &back)) << problem;
    // The same TreeTail was filled by the decode before, so the decoder has to clear the flag
    // itself for a body without a tail.
    EXPECT_FALSE(back.present);
    // Every cut and every changed byte of it is refused too, and a tail
    // whose length or magic is not its own under a CRC put right.
    for (size_t k = 0; k < body.size(); ++k) {
        std::vector<uint8_t> cut(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(k));
        EXPECT_NE(decode_problem(cut), "") << "cut to " << k;
        std::vector<uint8_t> changed = body;
        changed[k] ^= 0x10;
        EXPECT_NE(decode_problem(changed), "") << "byte " << k;
    }
    // The first position is the low byte of the length, after 4 bytes of count and 4 of offset;
    // the second is the last byte of the magic, just before the CRC.
    for (size_t at : {body.size() - TREE_TAIL_END + 8, body.size() - 5}) {
        std::vector<uint8_t> changed = body;
        changed[at] ^= 0x01;
        reseal(changed);
        EXPECT_EQ(decode_problem(changed), "its tail is not sound") << at;
    }
}

// The tail counts the live entries before the index that no file record
// names by offset and name: removed entries and indexes do not count.
TEST(TreeIndex, TheTailCountsTheEntriesNoRecordNames) {
    // The entries lie back to back, each taking its overhead and 4 bytes of data. No archive bytes
    // are made, as the count works on the entry list alone.
    const std::vector<ArchiveEntry> entries = [] {
        std::vector<ArchiveEntry> v;
        int64_t at = 0;
        for (const char* name :
             {"MAIN.C", "READ_ME.TXT", "OTHER.TXT", "GONE.TXT", TREE_INDEX_NAME, "CAF_."}) {
            ArchiveEntry e = entry(name, METHOD_STORED, 4, 4);
            e.offset = at;
            if (std::string(name) == "GONE.TXT") e.method = METHOD_REMOVED;
            at += ENTRY_OVERHEAD + 4;
            v.push_back(e);
        }
        return v;
    }();
    // Records of MAIN.C (at 0) and CAF_. at its offset; READ_ME.TXT's record
    // names another offset; OTHER.TXT has none.
    std::vector<TreeRecord> records = {file("a", "MAIN.C", 0), file("b", "READ_ME.TXT", 7),
                                       file("c", "CAF_.", entries[5].offset)};
    // Unnamed are READ_ME.TXT, whose record says offset 7, and OTHER.TXT. Both offset and name
    // have to match: putting the offset right leaves one, and spoiling the name of CAF_. makes it
    // two again.
    EXPECT_EQ(unnamed_entries(records, entries), 2u);
    records[1].offset = entries[1].offset;
    EXPECT_EQ(unnamed_entries(records, entries), 1u);
    records[2].dos_name = "CAF.";  // another name at that offset
    EXPECT_EQ(unnamed_entries(records, entries), 2u);
    // This call is given the entry list and the index's offset, and the tail it writes holds the
    // count worked out from them. The result is a whole archive entry, so the decoder is handed
    // what follows its ENTRY_OVERHEAD bytes.
    const std::vector<uint8_t> e = tree_index_entry(records, 0, 0, 0x1234, entries);
    std::vector<TreeRecord> out;
    std::string problem;
    TreeTail tail;
    ASSERT_TRUE(decode_tree_index(e.data() + ENTRY_OVERHEAD, e.size() - ENTRY_OVERHEAD, out,
                                  problem, &tail))
        << problem;
    EXPECT_EQ(tail.unnamed, 2u);
    EXPECT_EQ(tail.offset, 0x1234);
}

// The encoder writes these records as they are, with a right CRC, which is how they reach the
// decoder's field checks. Record numbers in the messages start at 1 and name the record at which
// the fault shows: of two files at offset 5, the second.
TEST(TreeIndex, RefusesFieldsOutOfRange) {
    struct Case {
        const char* what;
        std::vector<TreeRecord> records;
        const char* problem;  // the start of what the decoder says
    };
    TreeRecord bad_mode = file("a", "A", 0);
    // One bit above 07777, the permission, set-id and sticky bits.
    bad_mode.mode = 010000;
    TreeRecord bad_nsec = file("a", "A", 0);
    // The first value too large: nanoseconds run up to 999999999.
    bad_nsec.mtime_nsec = 1000000000;
    TreeRecord no_name = file("a", "", 0);
    TreeRecord long_name = file("a", "ABCDEFGHI.TXTX", 0);
    TreeRecord slash_name = file("a", "A/B", 0);
    TreeRecord no_offset = file("a", "A", -1);
    TreeRecord bad_kind = other(TreeKind::folder, "d");
    // The cast puts a value into the record that the decoder knows no kind for.
    bad_kind.kind = static_cast<TreeKind>(9);
    const std::vector<Case> cases = {
        {"mode", {bad_mode}, "record 1: mode bits"},
        {"nanoseconds", {bad_nsec}, "record 1: nanoseconds"},
        {"no 8.3 name", {no_name}, "record 1: a file without"},
        {"13-byte name", {long_name}, "record 1: a file without"},
        {"name with /", {slash_name}, "record 1: a file without"},
        {"no offset", {no_offset}, "record 1: a file without"},
        {"two of one entry", {file("a", "A", 5), file("b", "B", 5)}, "record 2: a second"},
        {"folder with target", {other(TreeKind::folder, "d", "x")}, "record 1: a folder"},
        {"link without target", {other(TreeKind::symlink, "l")}, "record 1: a symbolic"},
        {"hard link first",
         {other(TreeKind::hardlink, "h", "a"), file("a", "A", 0)},
         "record 1: a hard link"},
        {"hard link to a folder",
         {other(TreeKind::folder, "d"), other(TreeKind::hardlink, "h", "d")},
         "record 2: a hard link"},
        {"empty path", {file("", "A", 0)}, "record 1: empty path"},
        {"unknown kind", {bad_kind}, "record 1: unknown kind 9"},
    };
    for (const Case& c : cases) {
        const std::string problem = decode_problem(encode_tree_index(c.records));
        // rfind with position 0 tests whether the problem starts with the expected text.
        EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << c.what << ": " << problem;
    }
}

// Checked first, a walk visits a sound body's records as a walk as they are
// read does, and none of a body that is not sound, however far it got.
TEST(TreeIndex, AWalkCheckedFirstVisitsOnlyASoundBody) {
    TreeRecord bad_mode = file("c", "C", 9);
    bad_mode.mode = 010000;
    struct Case {
        const char* what;
        std::vector<TreeRecord> records;
        // A bad field stops the walk at its record, so 2 of 3 are visited. Two records of one
        // entry are found only after the last record, so both have been visited by then.
        size_t read_visits;  // what a walk as they are read visits
    };
    const std::vector<Case> cases = {
        {"sound", sample(), sample().size()},
        {"a bad third record", {file("a", "A", 0), file("b", "B", 5), bad_mode}, 2},
        {"two of one entry, found after", {file("a", "A", 5), file("b", "B", 5)}, 2},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> body = encode_tree_index(c.records);
        std::vector<std::string> seen[2];
        bool sound[2];
        // Run 0 visits records as they are read, run 1 checks the whole body first. Without that
        // check a visitor may already have been handed records of a body that is refused in the
        // end.
        for (int first = 0; first < 2; ++first) {
            std::string problem;
            sound[first] = walk_tree_index(
                body.data(), body.size(), problem, nullptr,
                [&](size_t n, const TreeRecordView& r) {
                    // The number handed to the visitor starts at 0 and grows by one, unlike the
                    // record numbers in problems.
                    EXPECT_EQ(n, seen[first].size()) << c.what;
                    seen[first].push_back(std::string(r.path) + "|" + std::string(r.target));
                },
                first == 1);
        }
        EXPECT_EQ(sound[0], sound[1]) << c.what;
        EXPECT_EQ(seen[0].size(), c.read_visits) << c.what;
        // For a sound body both runs see the same records in the same order; for a refused one the
        // checked run sees none.
        EXPECT_EQ(seen[1], sound[1] ? seen[0] : std::vector<std::string>{}) << c.what;
    }
}

TEST(TreeIndex, RefusesAnotherVersionAndACountPastItsBytes) {
    std::vector<uint8_t> body = encode_tree_index(sample());
    // The low byte of the version, set to the first one past those read. Without the new CRC the
    // change could be refused as mere damage.
    body[8] = 3;
    reseal(body);
    EXPECT_EQ(decode_problem(body), "index version 3, this mox reads versions 1 and 2");
    body = encode_tree_index({});
    // Bytes 10 to 13 are the record count. It has to be held against the size of the body, here 18
    // bytes, before anything relies on it.
    body[10] = body[11] = body[12] = body[13] = 0xFF;  // four billion records in no bytes
    reseal(body);
    EXPECT_EQ(decode_problem(body), "more records than its bytes can hold");
    // The encoder writes no offset for a folder; one that holds one is refused.
    body = encode_tree_index({other(TreeKind::folder, "d")});
    // The offset field of the first record: 14 bytes of header, then 1 of kind, 2 of mode, 8 of
    // seconds and 4 of nanoseconds. All four bytes are set so that it reads 7 whatever the encoder
    // left there.
    body[29] = 7;
    body[30] = body[31] = body[32] = 0;
    reseal(body);
    EXPECT_EQ(decode_problem(body),
              "record 1: an entry's offset or name on a record that is no file");
}

TEST(TreeIndex, PathProblems) {
    struct Case {
        // A std::string and not a C string, so that the case with a NUL byte keeps all 3 of its
        // bytes.
        std::string path;
        const char* problem;
    };
    // A .. component is refused wherever it stands, even in a/.. which would not leave the target,
    // while ... and .hidden are ordinary names. Bytes above 0x7F pass, so UTF-8 names are kept.
    const std::vector<Case> cases = {
        {"a/b/c.txt", ""},
        {"caf\xc3\xa9/na\xc3\xafve", ""},
        {"...", ""},
        {".hidden/x", ""},
        {"", "is empty"},
        {"/etc/passwd", "is absolute"},
        {"../x", "climbs out through .."},
        {"a/../../x", "climbs out through .."},
        {"a/..", "climbs out through .."},
        {"a//b", "has an empty component"},
        {"a/", "has an empty component"},
        {"./a", "has a . component"},
        {std::string("a\0b", 3), "holds a NUL byte"},
        {"a\nb", "holds a control character"},
        {"a\x1b[2J", "holds a control character"},
        {"a\x7f", "holds a control character"},
        {"d/" + std::string(300, 'x'), ""},  // this system may refuse it; the path is sound
    };
    for (const Case& c : cases) EXPECT_EQ(tree_path_problem(c.path), c.problem) << c.path;
}

// The name has to fit 8.3 because the index is stored as an ordinary entry. Case does not matter
// in the comparison, but a name one letter short is somebody else's file.
TEST(TreeIndex, ReservedNameIsAnEightThreeNameOfItsOwn) {
    EXPECT_TRUE(fits_83(TREE_INDEX_NAME));
    EXPECT_TRUE(is_tree_index_name("~moxtree.idx"));
    EXPECT_FALSE(is_tree_index_name("~MOXTREE.ID"));
}

// An archive: A.TXT, B.TXT, then the index entries given.
struct Built {
    std::vector<uint8_t> bytes;
    // Where each index entry starts, in the order given to build. The entry's method is the byte
    // after that, which tests overwrite to change its state.
    std::vector<int64_t> index_at;
};

Built build(const std::vector<std::vector<TreeRecord>>& indexes) {
    Built b;
    auto add = [&](const std::vector<uint8_t>& e) {
        b.bytes.insert(b.bytes.end(), e.begin(), e.end());
    };
    add(encode_entry(entry("A.TXT", METHOD_STORED, 3, 3), {'a', 'a', 'a'}));
    add(encode_entry(entry("B.TXT", METHOD_STORED, 2, 2), {'b', 'b'}));
    for (const auto& records : indexes) {
        // Taken before the entry is added, while the size of the archive so far is still the
        // entry's offset.
        b.index_at.push_back(static_cast<int64_t>(b.bytes.size()));
        add(tree_index_entry(records, 0x586F, 0x53D5));
    }
    // A marker followed by METHOD_END closes the archive.
    b.bytes.push_back(ENTRY_MARKER);
    b.bytes.push_back(METHOD_END);
    return b;
}

// B.TXT starts after the overhead of A.TXT and its 3 bytes of data.
constexpr int64_t B_AT = ENTRY_OVERHEAD + 3;

TEST(TreeView, TakesTheLastLiveIndexAndNamesTheOlder) {
    const Built b = build({{file("old/a.txt", "A.TXT", 0)},
                           {file("new/a.txt", "A.TXT", 0), file("new/b.txt", "B.TXT", B_AT)}});
    const ArchiveScan scan = scan_archive_bytes(b.bytes);
    ASSERT_TRUE(scan.intact());
    const TreeView v = read_tree_view_bytes(b.bytes, scan);
    EXPECT_TRUE(v.present);
    ASSERT_TRUE(v.sound) << v.problem;
    EXPECT_EQ(v.offset, b.index_at[1]);
    // The earlier index is still live, so it is reported as older, but its path for A.TXT is not
    // used.
    EXPECT_EQ(v.older, std::vector<int64_t>{b.index_at[0]});
    ASSERT_NE(v.record_of(0), nullptr);
    EXPECT_EQ(v.record_of(0)->path, "new/a.txt");
    ASSERT_NE(v.record_of(B_AT), nullptr);
    EXPECT_EQ(v.record_of(B_AT)->path, "new/b.txt");
    // The index entry itself is named by no record.
    EXPECT_EQ(v.record_of(b.index_at[1]), nullptr);
}

TEST(TreeView, ARemovedLastIndexLeavesTheEarlierOne) {
    Built b = build({{file("old/a.txt", "A.TXT", 0)}, {file("new/a.txt", "A.TXT", 0)}});
    // Marks the last index removed through its method byte alone; its body stays in place, still
    // sound, and must not be taken.
    b.bytes[static_cast<size_t>(b.index_at[1]) + 1] = METHOD_REMOVED;
    const TreeView v = read_tree_view_bytes(b.bytes, scan_archive_bytes(b.bytes));
    ASSERT_TRUE(v.sound);
    EXPECT_EQ(v.offset, b.index_at[0]);
    EXPECT_TRUE(v.older.empty());
    EXPECT_EQ(v.record_of(0)->path, "old/a.txt");
}

TEST(TreeView, RecordsOfEntriesNoLongerThereAreNotUsed) {
    // B.TXT removed; a record naming A.TXT's offset under another name; one
    // naming an offset where no entry starts.
    Built b = build({{file("x/b", "B.TXT", B_AT), file("x/a", "Z.TXT", 0), file("x/c", "C", 9)}});
    b.bytes[static_cast<size_t>(B_AT) + 1] = METHOD_REMOVED;
    const TreeView v = read_tree_view_bytes(b.bytes, scan_archive_bytes(b.bytes));
    ASSERT_TRUE(v.sound);
    // An index that no longer matches its archive is still sound: the three records remain
    // readable, but none is tied to an entry.
    EXPECT_TRUE(v.file_of.empty());
    EXPECT_EQ(v.records.size(), 3u);
}

TEST(TreeView, UnsoundIndexIsSaidAndNoRecordIsUsed) {
    Built b = build({{file("x/a", "A.TXT", 0)}});
    const size_t body = static_cast<size_t>(b.index_at[0]) + ENTRY_OVERHEAD;
    // Byte 20 of the body lies in the seconds of the first record, which take bytes 17 to 24. Any
    // value is allowed there, so only the CRC can tell.
    b.bytes[body + 20] ^= 1;  // inside the first record
    TreeView v = read_tree_view_bytes(b.bytes, scan_archive_bytes(b.bytes));
    EXPECT_TRUE(v.present);
    EXPECT_FALSE(v.sound);
    EXPECT_EQ(v.problem, "its CRC differs: the index was changed or cut");
    EXPECT_EQ(v.record_of(0), nullptr);

    // An entry of the reserved name that is squeezed is no index either.
    b = build({{file("x/a", "A.TXT", 0)}});
    // The body is untouched and would decode, so the refusal rests on the method alone.
    b.bytes[static_cast<size_t>(b.index_at[0]) + 1] = METHOD_SQUEEZED;
    v = read_tree_view_bytes(b.bytes, scan_archive_bytes(b.bytes));
    EXPECT_FALSE(v.sound);
    EXPECT_EQ(v.problem, "the index entry is not stored");
}

// An index of megabytes read into file records through a descriptor (its
// body is given back as the walk leaves it behind): every record comes out
// whole, the files by offset with their paths, the rest in the view.
TEST(TreeView, ALargeIndexComesOutWholeIntoFileRecords) {
    std::vector<uint8_t> bytes;
    std::vector<TreeRecord> records;
    constexpr int FILES = 20000;
    for (int i = 0; i < FILES; ++i) {
        const std::string dos = "F" + std::to_string(i) + ".TXT";
        if (i % 100 == 0) {
            // A folder record ahead of each 100 files: 200 folders among 20,000 files.
            records.push_back(other(TreeKind::folder, "tree/folder " + std::to_string(i / 100)));
        }
        records.push_back(file("tree/folder " + std::to_string(i / 100) +
                                   "/a file of a long name " + std::to_string(i) + ".txt",
                               dos, static_cast<int64_t>(bytes.size())));
        // A different time for each file, so that a record matched to the wrong entry shows.
        records.back().mtime_sec = i;
        const std::vector<uint8_t> e = encode_entry(entry(dos, METHOD_STORED, 1, 1), {'x'});
        bytes.insert(bytes.end(), e.begin(), e.end());
    }
    const std::vector<uint8_t> ix = tree_index_entry(records, 0x586F, 0x53D5);
    // Guards the test itself: with a smaller index it would no longer cover one of megabytes.
    ASSERT_GT(ix.size(), size_t{1} << 20);
    bytes.insert(bytes.end(), ix.begin(), ix.end());
    char name[] = "/tmp/mox-tree-index-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::unlink(name);
    // The write leaves the file position at the end and nothing seeks back, so the readers below
    // cannot count on where it stands.
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const ArchiveScan scan = scan_archive(fd);
    // The files and the index entry. No end mark was written, and the scan still has to list them
    // all.
    ASSERT_EQ(scan.entries.size(), size_t{FILES} + 1);
    TreeFiles files;
    const TreeView v = read_tree_view(fd, scan, files);
    ::close(fd);
    ASSERT_TRUE(v.sound) << v.problem;
    ASSERT_EQ(files.files.size(), size_t{FILES});
    ASSERT_EQ(v.records.size(), size_t{FILES / 100});
    // Steps through the view's records, which hold just the folders here, in the order of the
    // index; the files are looked up by offset instead.
    size_t k = 0;
    for (const TreeRecord& r : records) {
        if (r.kind != TreeKind::file) {
            EXPECT_EQ(v.records[k++].path, r.path);
            continue;
        }
        const TreeFiles::File* f = files.file_at(r.offset);
        ASSERT_NE(f, nullptr) << r.path;
        EXPECT_EQ(files.path(*f), r.path);
        EXPECT_EQ(f->mtime_sec, r.mtime_sec);
        EXPECT_EQ(f->mode, r.mode);
    }
}

// An archive without an index is no fault: sound is false as for a damaged one, but present is
// false too and no problem is named. A caller has to look at present to tell the two apart.
TEST(TreeView, ArchiveWithoutIndex) {
    const Built b = build({});
    const TreeView v = read_tree_view_bytes(b.bytes, scan_archive_bytes(b.bytes));
    EXPECT_FALSE(v.present);
    EXPECT_FALSE(v.sound);
    EXPECT_EQ(v.problem, "");
}

}  // namespace
}  // namespace mox::launch

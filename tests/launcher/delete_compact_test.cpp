// mox delete and mox compact end to end: removal marks as the workers write
// them, a compaction that keeps exactly the live entries byte for byte, what
// either refuses, and a writer that waited for the lock of an archive that
// compaction replaced.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <chrono>
#include <thread>

#include "launcher/archive/compact.h"
#include "launcher/cli/status.h"
#include "tests/launcher/mox_process.h"

namespace mox::launch {
namespace {

// The helpers read the archive file from disk through the library's scanner, so the tests can
// compare what a command left in the file and not only what it printed.
class DeleteCompact : public Cli {
   protected:
    // The bytes of each entry of the archive, by name (the last of a name).
    std::map<std::string, std::string> entry_bytes(const fs::path& archive) {
        const std::string a = slurp(archive);
        std::map<std::string, std::string> out;
        for (const ArchiveEntry& e : scan_archive_bytes(bytes_of(archive)).entries) {
            // The slice runs from the entry's offset to its end, header and body together, so it
            // can be compared with or joined into a whole archive. Entries marked removed are
            // included, since this walks entries and not live().
            out[e.name] =
                a.substr(static_cast<size_t>(e.offset), static_cast<size_t>(e.end() - e.offset));
        }
        return out;
    }
    std::vector<std::string> live_names(const fs::path& archive) {
        // Names stay in archive order, with any repeats, so a comparison also checks the order of
        // the entries.
        std::vector<std::string> out;
        for (const ArchiveEntry& e : scan_archive_bytes(bytes_of(archive)).live())
            out.push_back(e.name);
        return out;
    }
};

// The length is given because the second byte is NUL; a constructor taking only the literal would
// stop after D5h.
const std::string END_MARK("\xD5\x00", 2);

// The bytes of one entry whose body is `body` (packed = unpacked).
std::string entry_text(const std::string& name, const std::string& body,
                       uint8_t method = METHOD_STORED) {
    // The same count serves as both sizes because the body goes in as it is. Passing
    // METHOD_REMOVED as the method builds an entry that already counts as deleted.
    const auto n = static_cast<int32_t>(body.size());
    const std::vector<uint8_t> e =
        encode_entry(entry(name, method, n, n), std::vector<uint8_t>(body.begin(), body.end()));
    return std::string(e.begin(), e.end());
}

TEST_F(DeleteCompact, DeleteThenCompactLeavesExactlyTheLiveEntries) {
    // The bodies range from empty to 9000 bytes, so compaction must carry an entry with no body as
    // well as large ones.
    const std::map<std::string, std::string> files = {{"A.TXT", prose(9000, 1)},  {"B.TXT", "bee"},
                                                      {"C.DAT", prose(400, 3)},   {"D1.TXT", "d1"},
                                                      {"D2.TXT", prose(5000, 4)}, {"E.TXT", ""}};
    for (const auto& [name, body] : files) spit(work_ / name, body);
    ASSERT_EQ(mox("add T.ARK").status, EXIT_DONE);
    // Taken before the delete, because marking changes a byte inside each removed entry and
    // compaction then drops those entries.
    const std::map<std::string, std::string> before = entry_bytes(work_ / "T.ARK");
    const std::string archive = slurp(work_ / "T.ARK");

    // The lower-case b.txt matches B.TXT and the pattern takes both D files. NOPE matches nothing,
    // which makes the status partial but does not stop the other three from being marked.
    Outcome o = mox("delete T.ARK b.txt 'D*' NOPE");
    EXPECT_EQ(o.status, EXIT_PARTIAL) << o.err;
    EXPECT_EQ(o.err, "mox: delete: NOPE: no entry matches\n");
    EXPECT_EQ(o.out, "removed B.TXT\nremoved D1.TXT\nremoved D2.TXT\n3 entries marked removed, " +
                         std::to_string(before.at("B.TXT").size() + before.at("D1.TXT").size() +
                                        before.at("D2.TXT").size()) +
                         " bytes (mox compact reclaims them)\n");
    // Only the method bytes changed, to 7Fh.
    const std::string marked = slurp(work_ / "T.ARK");
    // The sizes must agree before the loop below, which uses one index for both strings.
    ASSERT_EQ(marked.size(), archive.size());
    std::vector<int64_t> changed;
    for (size_t i = 0; i < archive.size(); ++i) {
        if (archive[i] != marked[i]) {
            changed.push_back(static_cast<int64_t>(i));
            EXPECT_EQ(static_cast<uint8_t>(marked[i]), METHOD_REMOVED);
        }
    }
    // Both lists are in ascending file order, so their equality means one changed byte for each
    // removed entry and none elsewhere.
    std::vector<int64_t> method_bytes;
    for (const ArchiveEntry& e : scan_archive_bytes(bytes_of(work_ / "T.ARK")).entries) {
        if (e.removed()) method_bytes.push_back(e.method_pos());
    }
    EXPECT_EQ(changed, method_bytes);
    EXPECT_EQ(live_names(work_ / "T.ARK"), (std::vector<std::string>{"A.TXT", "C.DAT", "E.TXT"}));
    o = mox("list --all T.ARK");
    EXPECT_NE(o.out.find("D2.TXT        removed "), std::string::npos) << o.out;

    o = mox("compact T.ARK");
    ASSERT_EQ(o.status, EXIT_DONE) << o.err;
    const std::string now = slurp(work_ / "T.ARK");
    // The expected file is joined from the slices taken before the delete, so a kept entry that
    // was re-encoded, reordered or altered would fail here, as would a missing or doubled end
    // mark.
    EXPECT_EQ(now, before.at("A.TXT") + before.at("C.DAT") + before.at("E.TXT") + END_MARK);
    // One difference serves for both the dropped and the reclaimed figure, because the end mark is
    // present before and after and only the three entries go.
    EXPECT_EQ(o.out, "compacted T.ARK: 3 entries kept, 3 removed entries (" +
                         std::to_string(archive.size() - now.size()) + " bytes) dropped; " +
                         std::to_string(archive.size()) + " -> " + std::to_string(now.size()) +
                         " bytes, " + std::to_string(archive.size() - now.size()) + " reclaimed\n");
    EXPECT_EQ(mox("test T.ARK").status, EXIT_DONE);
    fs::create_directory(work_ / "OUT");
    ASSERT_EQ(mox("extract -C OUT T.ARK").status, EXIT_DONE);
    for (const char* n : {"A.TXT", "C.DAT", "E.TXT"})
        EXPECT_EQ(slurp(work_ / "OUT" / n), files.at(n));
    // The count catches a removed entry that was extracted anyway, which the loop over the kept
    // names would not notice.
    EXPECT_EQ(std::distance(fs::directory_iterator(work_ / "OUT"), fs::directory_iterator{}), 3);

    // A second run finds no removed entries; it still succeeds and must leave the bytes as they
    // were.
    o = mox("compact T.ARK");
    EXPECT_EQ(o.status, EXIT_DONE);
    EXPECT_EQ(o.out,
              "T.ARK: nothing to reclaim (3 entries, " + std::to_string(now.size()) + " bytes)\n");
    EXPECT_EQ(slurp(work_ / "T.ARK"), now);
}

TEST_F(DeleteCompact, WhatDeleteAndCompactRefuse) {
    const std::string a = entry_text("A.TXT", "alpha");
    ArchiveEntry enc = entry("SECRET.TXT", METHOD_STORED, 3, 3);
    // The flag alone makes this entry encrypted for the test; its body is three plain bytes.
    enc.encrypted = 1;
    const std::vector<uint8_t> eb = encode_entry(enc, {'s', 'e', 'c'});
    const std::string secret(eb.begin(), eb.end());
    const std::string b = entry_text("B.TXT", "beta");
    struct Case {
        const char* title;
        std::string archive;
        const char* command;
        int status;
        const char* err;  // the line said, after "mox: COMMAND: "
    };
    // In the last case 40 stray bytes lie between two good entries. Compaction refuses that,
    // whereas an entry cut off at the end of the file is dropped, as the next test shows.
    const Case cases[] = {
        {"an encrypted entry", a + secret + END_MARK, "delete T.ARK SECRET.TXT", EXIT_PARTIAL,
         "SECRET.TXT: encrypted: not removed"},
        {"no archive", "not an archive at all", "delete T.ARK A.TXT", EXIT_FAILED,
         "T.ARK: not a MOX archive"},
        {"no archive", "not an archive at all", "compact T.ARK", EXIT_FAILED,
         "T.ARK: not a MOX archive"},
        {"damage in the middle", a + std::string(40, 'x') + b + END_MARK, "compact T.ARK",
         EXIT_FAILED, "T.ARK: damaged at offset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        spit(work_ / "T.ARK", c.archive);
        Outcome o = mox(c.command);
        EXPECT_EQ(o.status, c.status) << o.out << o.err;
        const std::string command =
            std::string(c.command).substr(0, std::string(c.command).find(' '));
        // Position 0 makes this a prefix check, so the offset that follows "damaged at offset" is
        // left open.
        EXPECT_EQ(o.err.find("mox: " + command + ": " + c.err), 0u) << o.err;
        EXPECT_EQ(slurp(work_ / "T.ARK"), c.archive) << "nothing is written";
    }
}

TEST_F(DeleteCompact, CompactDropsATornTailAndReplacesTheFileNotItsLink) {
    const std::string a = entry_text("A.TXT", "alpha");
    // The body has 11 bytes and only 3 are kept, so the entry ends 8 bytes short. No end mark
    // follows it either.
    const std::string torn = entry_text("B.TXT", "beta is cut").substr(0, ENTRY_OVERHEAD + 3);
    fs::create_directory(work_ / "store");
    spit(work_ / "store" / "T.ARK", a + torn);
    // The target is relative to the link's own directory, so it leads to store/T.ARK under work_.
    fs::create_symlink("store/T.ARK", work_ / "LINK.ARK");
    Outcome o = mox("compact LINK.ARK");
    ASSERT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_NE(o.out.find("0 removed entries (0 bytes) and a torn tail at offset " +
                         std::to_string(a.size()) + " (" + std::to_string(torn.size()) +
                         " bytes) dropped"),
              std::string::npos)
        << o.out;
    // Renaming a new file over the path as given would turn the link into a regular file and leave
    // the archive in store untouched.
    EXPECT_TRUE(fs::is_symlink(work_ / "LINK.ARK"));
    EXPECT_EQ(slurp(work_ / "store" / "T.ARK"), a + END_MARK);
    // A single name in store shows that no temporary file stays beside the archive.
    EXPECT_EQ(std::distance(fs::directory_iterator(work_ / "store"), fs::directory_iterator{}), 1);
}

// A writer that waits while another compacts finds the new archive, not the
// old file it opened first.
TEST_F(DeleteCompact, AWriterThatWaitedWritesTheCompactedArchive) {
    // OLD.TXT comes first and is already removed, so compaction moves A.TXT to offset 0. A writer
    // still using the old file or its old offsets would not mark A.TXT in the new one.
    spit(work_ / "T.ARK", entry_text("OLD.TXT", "old", METHOD_REMOVED) +
                              entry_text("A.TXT", "alpha") + entry_text("B.TXT", "beta") +
                              END_MARK);
    const std::string path = (work_ / "T.ARK").string();
    // O_CLOEXEC matters here: a flock lock lasts until every copy of its descriptor is closed, so
    // a child that inherited this one would keep the lock after the close below and wait on
    // itself.
    int held = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    MoxProcess waiting(work_, {"delete", "T.ARK", "A.TXT"}, root_ / "waiting");
    bool said = false;
    // Compaction may start only once the writer is blocked on the old file, so its message is
    // awaited, for up to 20000 sleeps of 1 ms.
    for (int i = 0; i < 20000 && !said; ++i) {
        said = waiting.err().find("waiting for T.ARK") != std::string::npos;
        if (!said) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(said) << waiting.err();
    std::string error;
    // This calls the library directly under the lock already held; a separate mox compact would
    // have to wait for that same lock. Closing the descriptor afterwards lets the writer go on.
    ASSERT_TRUE(compact_archive(held, path, plan_compact(scan_archive(held)), error)) << error;
    ::close(held);
    EXPECT_EQ(waiting.wait(), EXIT_DONE) << waiting.err();
    EXPECT_EQ(live_names(work_ / "T.ARK"), std::vector<std::string>{"B.TXT"});
    // A.TXT is marked but still takes up space: two entry overheads, 5 bytes of "alpha", 4 of
    // "beta" and the 2-byte end mark. OLD.TXT is gone, so the writer did not bring the old file
    // back.
    EXPECT_EQ(slurp(work_ / "T.ARK").size(), 2 * ENTRY_OVERHEAD + 5 + 4 + 2);
}

TEST_F(DeleteCompact, NoWaitFailsAtOnceWhileAnotherMoxHoldsTheArchive) {
    spit(work_ / "T.ARK", entry_text("A.TXT", "alpha", METHOD_REMOVED) + END_MARK);
    const std::string before = slurp(work_ / "T.ARK");
    int held = ::open((work_ / "T.ARK").c_str(), O_RDWR | O_CLOEXEC);
    // A shared lock is enough to turn both commands away, since an exclusive request conflicts
    // with it.
    ASSERT_EQ(::flock(held, LOCK_SH), 0);
    for (const char* c : {"delete --no-wait T.ARK A.TXT", "compact --no-wait T.ARK"}) {
        Outcome o = mox(c);
        EXPECT_EQ(o.status, EXIT_IN_USE) << c;
        EXPECT_NE(o.err.find("T.ARK: in use by another mox"), std::string::npos) << o.err;
        EXPECT_EQ(slurp(work_ / "T.ARK"), before);
    }
    ::close(held);
}

}  // namespace
}  // namespace mox::launch

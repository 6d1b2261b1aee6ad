// Removal marks and compaction: what a plan keeps, the rewritten bytes, and
// a rewrite killed at each of its steps.
#include "launcher/archive/compact.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli_fixture.h"
#include "tests/common/test_data.h"

namespace mox::launch {
namespace {

using mox::test::Bytes;

// Both size fields are set to the body's length, so the body follows the header as it stands.
// Passing METHOD_REMOVED gives an entry laid out like a live one, with its body still present.
Bytes stored(const std::string& name, const Bytes& body, uint8_t method = METHOD_STORED) {
    const auto n = static_cast<int32_t>(body.size());
    return encode_entry(entry(name, method, n, n), body);
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Two bytes long, which is where the + 2 in the expected new sizes comes from.
const Bytes END = {ENTRY_MARKER, METHOD_END};

class Compact : public ::testing::Test {
   protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/mox-compact-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = (dir_ / "T.ARK").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write(const Bytes& b) { spit(path_, std::string(b.begin(), b.end())); }
    Bytes read() const { return bytes_of(path_); }
    // Sorted because directory_iterator gives no fixed order and callers compare against whole
    // lists.
    std::vector<std::string> names_in_dir() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir_;
    std::string path_;
};

TEST_F(Compact, MarkRemovedChangesTheMethodByteAlone) {
    const Bytes a = stored("A.TXT", mox::test::text_bytes(500));
    const Bytes b = stored("B.TXT", mox::test::text_bytes(70));
    write(cat({a, b, END}));
    int fd = ::open(path_.c_str(), O_RDWR);
    ArchiveScan s = scan_archive(fd);
    ASSERT_EQ(s.entries.size(), 2u);
    ASSERT_TRUE(mark_removed(fd, s.entries[1]));
    ::close(fd);
    Bytes expected = cat({a, b, END});
    // B's entry starts at offset a.size(), with the marker byte first and the method byte right
    // after it. Comparing the whole file shows that the sizes, name and body stay in place.
    expected[a.size() + 1] = METHOD_REMOVED;
    EXPECT_EQ(read(), expected);
}

TEST_F(Compact, PlanKeepsTheLiveEntriesAndCountsWhatGoes) {
    const Bytes a = stored("A.TXT", mox::test::text_bytes(500));
    const Bytes gone = stored("OLD.TXT", mox::test::text_bytes(300), METHOD_REMOVED);
    // An empty body still has a header, which the plan must keep and count.
    const Bytes c = stored("C.TXT", {});
    const int64_t removed = static_cast<int64_t>(gone.size());
    const int64_t kept = static_cast<int64_t>(a.size() + c.size());
    struct Case {
        const char* what;
        Bytes archive;
        size_t keep;
        int removed;
        int64_t removed_bytes;
        int64_t tail_bytes;
        bool worth_it;
    };
    // In these rows worth_it is true exactly where the old and new sizes differ. Without an end
    // mark nothing is dropped, yet the rewrite is wanted because it adds the two missing bytes; an
    // empty file likewise grows from 0 to 2.
    const Case cases[] = {
        {"nothing to drop", cat({a, c, END}), 2, 0, 0, 0, false},
        {"a removed entry", cat({a, gone, c, END}), 2, 1, removed, 0, true},
        {"no end mark", cat({a, c}), 2, 0, 0, 0, true},
        {"bytes after the end mark", cat({a, c, END, {1, 2, 3}}), 2, 0, 0, 3, true},
        {"all removed", cat({gone, gone}), 0, 2, 2 * removed, 0, true},
        {"empty", {}, 0, 0, 0, 0, true},
    };
    for (const Case& k : cases) {
        CompactPlan p = plan_compact(scan_archive_bytes(k.archive));
        EXPECT_EQ(p.keep.size(), k.keep) << k.what;
        EXPECT_EQ(p.removed, k.removed) << k.what;
        EXPECT_EQ(p.removed_bytes, k.removed_bytes) << k.what;
        EXPECT_EQ(p.tail_bytes, k.tail_bytes) << k.what;
        EXPECT_EQ(p.old_size, static_cast<int64_t>(k.archive.size())) << k.what;
        // This holds only while each row keeps either both a and c or nothing; a row with another
        // keep count needs its own expected size.
        EXPECT_EQ(p.new_size, (k.keep == 2 ? kept : 0) + 2) << k.what;
        EXPECT_EQ(p.worth_it(), k.worth_it) << k.what;
    }
}

TEST_F(Compact, RewritesTheLiveEntriesByteForByteUnderTheSameName) {
    const Bytes a = stored("A.TXT", mox::test::noise_bytes(200000));
    const Bytes gone = stored("OLD.TXT", mox::test::text_bytes(3000), METHOD_REMOVED);
    // The expected archive holds this entry unchanged, so packed and encrypted bodies must be
    // copied as they are, not decoded.
    ArchiveEntry sq = entry("S.TXT", METHOD_SQUEEZED, 4, 90);
    sq.encrypted = 1;
    const Bytes s = encode_entry(sq, {9, 8, 7, 6});
    write(cat({gone, a, gone, s, END, {0xEE, 0xEE}}));
    // The mode has to carry over to the rewritten file, so it is set to something other than the
    // usual 0644 or 0600.
    ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
    int fd = ::open(path_.c_str(), O_RDWR);
    std::string error;
    CompactPlan plan = plan_compact(scan_archive(fd));
    ASSERT_TRUE(compact_archive(fd, path_, plan, error)) << error;
    ::close(fd);
    EXPECT_EQ(read(), cat({a, s, END}));
    struct stat st;
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(names_in_dir(), std::vector<std::string>{"T.ARK"});
}

TEST_F(Compact, AKillAtAnyStepLeavesTheOldOrTheNewArchiveWhole) {
    Bytes old_archive;
    Bytes new_archive;
    for (int i = 0; i < 6; ++i) {
        // Body sizes are 0, 100, 300000, 300, 400 and 500 bytes, so the kills also fall around an
        // empty entry and a large one.
        const Bytes e = stored("F" + std::to_string(i) + ".TXT",
                               mox::test::noise_bytes(i == 2 ? 300000 : 100 * i, i));
        const Bytes r =
            stored("R" + std::to_string(i), mox::test::text_bytes(50, i), METHOD_REMOVED);
        old_archive = cat({old_archive, e, r});
        new_archive = cat({new_archive, e});
    }
    old_archive = cat({old_archive, END});
    new_archive = cat({new_archive, END});
    bool finished = false;
    int kills = 0;
    // Round k kills the child at its k-th step. The first round with k beyond the last step runs
    // to the end and stops the loop; 50 only bounds it if that never happens.
    for (int k = 1; !finished && k < 50; ++k) {
        // An earlier round may already have put the new archive in place, so each starts again
        // from the old one.
        write(old_archive);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The rewrite runs in a child so that SIGKILL ends it with no cleanup while the test lives
        // on. The child leaves through _exit, which keeps it out of TearDown and the remaining
        // checks.
        if (pid == 0) {
            int fd = ::open(path_.c_str(), O_RDWR);
            int steps = 0;
            std::string error;
            bool ok = compact_archive(fd, path_, plan_compact(scan_archive(fd)), error,
                                      [&steps, k](CompactStep) {
                                          if (++steps == k) ::raise(SIGKILL);
                                      });
            ::_exit(ok ? 0 : 1);
        }
        int w = 0;
        ASSERT_EQ(::waitpid(pid, &w, 0), pid);
        // Read before the stale files are removed, so the check sees the archive just as the kill
        // left it.
        const Bytes now = read();
        if (WIFSIGNALED(w)) {
            ++kills;
            EXPECT_TRUE(now == old_archive || now == new_archive) << "killed at step " << k;
            std::vector<std::string> stale = remove_stale_compactions(path_);
            // A kill before the rename can leave one temporary behind; after it there is none to
            // find.
            EXPECT_LE(stale.size(), 1u) << k;
        } else {
            ASSERT_TRUE(WIFEXITED(w) && WEXITSTATUS(w) == 0) << k;
            EXPECT_EQ(now, new_archive);
            finished = true;
        }
        EXPECT_EQ(names_in_dir(), std::vector<std::string>{"T.ARK"}) << k;
    }
    EXPECT_TRUE(finished);
    // Removed entries report no step, so the total is 11 kills and round 12 finishes.
    EXPECT_EQ(kills, 1 + 6 + 4);  // created, each entry, end mark, synced, renamed, done
}

TEST_F(Compact, StaleTemporariesOfThisArchiveAloneAreRemoved) {
    write(cat({stored("A.TXT", {1}), END}));
    // Only the first two match both this archive's name and a six-character suffix. The others
    // differ by archive, by an eight-character suffix, or by having no such pattern at all.
    for (const char* n : {".T.ARK.mox-compact-abc123", ".T.ARK.mox-compact-zzzzzz",
                          ".U.ARK.mox-compact-abc123", ".T.ARK.mox-compact-toolong1", "keep"}) {
        std::ofstream(dir_ / n) << "x";
    }
    std::vector<std::string> gone = remove_stale_compactions(path_);
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(gone, (std::vector<std::string>{dir_.string() + "/.T.ARK.mox-compact-abc123",
                                              dir_.string() + "/.T.ARK.mox-compact-zzzzzz"}));
    // Byte order puts the dot names first, then the capital T, then the lower-case k.
    EXPECT_EQ(names_in_dir(),
              (std::vector<std::string>{".T.ARK.mox-compact-toolong1", ".U.ARK.mox-compact-abc123",
                                        "T.ARK", "keep"}));
}

}  // namespace
}  // namespace mox::launch

// Segments of an add: files that leave nothing behind, joined into the
// archive in order after its last complete entry.
#include "launcher/archive/segment.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "launcher/archive/archive.h"
#include "tests/launcher/entries.h"

namespace mox::launch {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Builds small archives and segments from made-up entries, joins them with join_segment and
// compares the file byte for byte or scans it again. A segment is a nameless file made beside the
// archive; a join copies a range of it to a given place, and the caller moves that place forward.
// The end mark is written last, after the joins. Bodies are filled from a seed, so data that lands
// in the wrong place shows up. The last test stands apart and checks how many cores may be used.
Bytes body(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
}

Bytes stored(const std::string& name, size_t n, uint8_t seed) {
    // A stored entry is not packed, so both its sizes are n.
    return encode_entry(
        entry(name, METHOD_STORED, static_cast<int32_t>(n), static_cast<int32_t>(n)),
        body(n, seed));
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class Segment : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mox-segment-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = (dir_ / "T.ARK").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::vector<std::string> names_in_dir() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
        return out;
    }
    Bytes read() const {
        // Opens the path afresh, so a test sees what reached the file and not the state of its own
        // descriptor.
        std::ifstream in(path_, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // A segment holding `b`, as a worker leaves it.
    int segment_of(const Bytes& b) {
        const int fd = open_segment(path_);
        // EXPECT instead of ASSERT, because an ASSERT returns without a value and this method
        // returns the descriptor. The caller has to close it.
        EXPECT_GE(fd, 0) << std::strerror(errno);
        // pwrite leaves the file offset at 0; the tests give join_segment the source position
        // explicitly.
        EXPECT_EQ(::pwrite(fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
        return fd;
    }

    fs::path dir_;
    std::string path_;
};

TEST_F(Segment, HasNoNameAndNoOtherReaderFromTheStart) {
    { std::ofstream(path_) << ""; }
    const int fd = open_segment(path_);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct stat st, folder;
    ASSERT_EQ(::fstat(fd, &st), 0);
    ASSERT_EQ(::stat(dir_.c_str(), &folder), 0);
    EXPECT_EQ(st.st_nlink, 0u);           // nothing can open it by a name
    EXPECT_EQ(st.st_mode & 0077, 0u);     // nor read it through /proc as another user
    EXPECT_EQ(st.st_dev, folder.st_dev);  // the archive's file system
    EXPECT_EQ(names_in_dir(), std::vector<std::string>{"T.ARK"});
    // Close-on-exec keeps the segment from leaking into unrelated child processes.
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    const Bytes b = stored("A.TXT", 100, 1);
    EXPECT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    ::close(fd);
    EXPECT_EQ(names_in_dir(), std::vector<std::string>{"T.ARK"});
}

TEST_F(Segment, NotMadeWhereTheArchiveCannotBe) {
    errno = 0;
    EXPECT_EQ(open_segment((dir_ / "no-such-folder" / "T.ARK").string()), -1);
    // errno must still be that of the failed open, since callers report the reason from it.
    EXPECT_EQ(errno, ENOENT);
}

// Segments joined one after another from the archive's last complete entry,
// then the end mark: the bytes of the same entries written in one go.
TEST_F(Segment, JoinedInOrderGiveTheArchiveOfOneWriter) {
    // The sizes cover an entry with no data and one of 1.5 million bytes, which a single small
    // buffer could not hold.
    const Bytes a = stored("A.TXT", 40, 1), b = stored("B.TXT", 70000, 2),
                c = stored("C.TXT", 0, 3), d = stored("D.TXT", 1500000, 4);
    const Bytes end_mark{ENTRY_MARKER, METHOD_END};
    {
        std::ofstream out(path_, std::ios::binary);
        const Bytes start = cat({a, end_mark});
        out.write(reinterpret_cast<const char*>(start.data()), start.size());
    }
    const int arc = ::open(path_.c_str(), O_RDWR);
    ASSERT_GE(arc, 0);
    const int s1 = segment_of(cat({b, c})), s2 = segment_of(d);
    // The first join starts on the old end mark and overwrites it. From then until write_end_mark
    // the archive has no end mark.
    int64_t at = scan_archive(arc).stop;  // the end mark's place
    ASSERT_EQ(at, static_cast<int64_t>(a.size()));
    // The arguments are the archive, the place to write, the segment, the place to read from and
    // the length.
    ASSERT_TRUE(join_segment(arc, at, s1, 0, static_cast<int64_t>(b.size() + c.size())));
    at += static_cast<int64_t>(b.size() + c.size());
    ASSERT_TRUE(join_segment(arc, at, s2, 0, static_cast<int64_t>(d.size())));
    at += static_cast<int64_t>(d.size());
    ASSERT_TRUE(write_end_mark(arc, at));
    EXPECT_EQ(read(), cat({a, b, c, d, end_mark}));
    ::close(s1);
    ::close(s2);
    ::close(arc);
}

// Stopped inside the second segment's copy: complete entries, then a torn
// tail, as a worker killed inside an entry leaves; the next writer cuts it
// back to the entries before it.
TEST_F(Segment, StoppedInsideAJoinLeavesATornTail) {
    const Bytes a = stored("A.TXT", 40, 1), b = stored("B.TXT", 9000, 2),
                c = stored("C.TXT", 9000, 3);
    {
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(a.data()), a.size());
    }
    const int arc = ::open(path_.c_str(), O_RDWR);
    ASSERT_GE(arc, 0);
    const int s1 = segment_of(b), s2 = segment_of(c);
    ASSERT_TRUE(
        join_segment(arc, static_cast<int64_t>(a.size()), s1, 0, static_cast<int64_t>(b.size())));
    // Copies 4000 bytes of an entry whose data alone is 9000, so C.TXT is cut in the middle.
    ASSERT_TRUE(join_segment(arc, static_cast<int64_t>(a.size() + b.size()), s2, 0, 4000));
    ArchiveScan scan = scan_archive(arc);
    EXPECT_TRUE(scan.torn());
    // The cut entry is not listed: A.TXT and B.TXT are complete, and the repair keeps exactly
    // these.
    ASSERT_EQ(scan.entries.size(), 2u);
    EXPECT_EQ(scan.entries[1].name, "B.TXT");
    ASSERT_TRUE(repair_tail(arc, scan));
    scan = scan_archive(arc);
    EXPECT_TRUE(scan.intact());
    EXPECT_EQ(scan.stop, static_cast<int64_t>(a.size() + b.size()));
    ::close(s1);
    ::close(s2);
    ::close(arc);
}

TEST_F(Segment, ASegmentShorterThanItsEntriesFails) {
    { std::ofstream(path_) << ""; }
    const int arc = ::open(path_.c_str(), O_RDWR);
    const int s = segment_of(stored("A.TXT", 10, 1));
    errno = 0;
    // The segment runs out long before 1000 bytes. The early end of file sets no errno of its own,
    // so the join has to report EIO itself.
    EXPECT_FALSE(join_segment(arc, 0, s, 0, 1000));
    EXPECT_EQ(errno, EIO);
    const int ro = ::open(path_.c_str(), O_RDONLY);
    // Ten bytes are there to read this time, so the failure comes from writing to a read-only
    // descriptor.
    EXPECT_FALSE(join_segment(ro, 0, s, 0, 10));
    EXPECT_EQ(errno, EBADF);
    ::close(ro);
    ::close(s);
    ::close(arc);
}

TEST(UsableCores, FollowsTheAffinityMask) {
    const unsigned all = usable_cores();
    EXPECT_GE(all, 1u);
    EXPECT_LE(all, static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_CONF)));
    cpu_set_t set;
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    // The first core this process may use. Core 0 may be outside its mask, and then setting the
    // affinity to it could fail.
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    // The mask is narrowed in a child so that the test program keeps its own. The child leaves by
    // _exit, which skips the exit handlers and buffers copied from the parent. Its status is 0 for
    // the right count, 1 for a wrong one and 2 if the mask could not be set.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(2);
        ::_exit(usable_cores() == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WEXITSTATUS means something only after a normal exit.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace mox::launch

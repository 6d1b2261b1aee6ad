// The POSIX file services behind PlatformOps, DOS dates, the path view and
// the current directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/partial.h"
#include "platform/platform.h"

namespace mox {
namespace {

// DOS text of a host path: "C:" and the path with '/' turned into '\'.
std::string dos_of(const std::string& host) {
    // The host path has to be absolute for the result to be a rooted DOS path; the file services
    // drop the drive again.
    std::string dos = "C:" + host;
    for (char& c : dos) {
        if (c == '/') c = '\\';
    }
    return dos;
}

// Takes the calendar's own numbers; struct tm counts years from 1900 and months from 0. The result
// is in the local zone, as DOS dates are.
time_t local_time(int year, int month, int day, int hour, int minute, int second) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // Lets mktime work out whether daylight time applies on that date. A fixed 0 would shift
    // summer times by an hour in zones that have it.
    t.tm_isdst = -1;
    return mktime(&t);
}

// Gives each test a new directory under /tmp and removes it with all it holds afterwards. host()
// and dos() name the same file in the two notations, so a test can act through the DOS calls and
// check with the POSIX ones, or the other way round.
class FilesTest : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mox-files-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The file services keep state between calls, such as files waiting for a flush and the
        // hold setting, so a test must not inherit it from the one before.
        platform_files_reset();
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string host(const char* name) const { return dir_ + "/" + name; }
    std::string dos(const char* name) const { return dos_of(host(name)); }
    // A failed ASSERT in this helper and the next leaves the helper, not the test that called it.
    void make_file(const char* name, const std::string& content) {
        int fd = open(host(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        close(fd);
    }
    void set_mtime(const char* name, time_t t) {
        // Access time first, then modification time; both get the same value.
        timespec times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, host(name).c_str(), times, 0), 0);
    }
    std::string dir_;
};

// A DOS date packs the years since 1980 from bit 9, the month from bit 5 and the day below. The
// time packs hours from bit 11, minutes from bit 5 and seconds halved. So 2001-02-03 has 21 in its
// year field, and 04:05:06 ends in 3.
struct DateCase {
    const char* what;
    int year, month, day, hour, minute, second;
    uint16_t date, time;
};

TEST_F(FilesTest, FindFirstGivesDosDateAndTimeClamped) {
    // Times outside the DOS range go to the nearest end: 1975 becomes 0x0021, 1980-01-01 at
    // midnight, and 2200 becomes 0xFF9F with 0xBF7D, 2107-12-31 at 23:59:58. An odd second loses
    // one: 59 is stored as 29 and reads back as 58.
    const DateCase cases[] = {
        {"ordinary", 2001, 2, 3, 4, 5, 6, (21 << 9) | (2 << 5) | 3, (4 << 11) | (5 << 5) | 3},
        {"odd second rounds down", 1999, 12, 31, 23, 59, 59, (19 << 9) | (12 << 5) | 31,
         (23 << 11) | (59 << 5) | 29},
        {"first DOS day", 1980, 1, 1, 0, 0, 0, 0x0021, 0x0000},
        {"before 1980", 1975, 6, 1, 12, 0, 0, 0x0021, 0x0000},
        {"last DOS year", 2107, 12, 31, 23, 59, 58, 0xFF9F, 0xBF7D},
        {"after 2107", 2200, 3, 4, 5, 6, 7, 0xFF9F, 0xBF7D},
    };
    make_file("A.TXT", "hello");
    for (const DateCase& c : cases) {
        SCOPED_TRACE(c.what);
        set_mtime("A.TXT", local_time(c.year, c.month, c.day, c.hour, c.minute, c.second));
        DosFind found = {};
        ASSERT_EQ(dos_find_first(dos("A.TXT").c_str(), &found), 0);
        EXPECT_EQ(found.date, c.date);
        EXPECT_EQ(found.time, c.time);
        EXPECT_EQ(found.size, 5);
    }
}

TEST_F(FilesTest, FindFirstMatchesRegularFilesOnly) {
    ASSERT_EQ(mkdir(host("SUB").c_str(), 0755), 0);
    // The target does not exist, so a call that follows links and one that looks at the link
    // itself give different answers.
    ASSERT_EQ(symlink("NOWHERE", host("LINK").c_str()), 0);
    DosFind found = {};
    EXPECT_EQ(dos_find_first(dos("SUB").c_str(), &found), -1);
    EXPECT_EQ(dos_find_first(dos("LINK").c_str(), &found), -1);
    EXPECT_EQ(dos_find_first(dos("NONE.TXT").c_str(), &found), -1);
    // Existence is lstat: a dangling link and a directory exist.
    EXPECT_EQ(dos_exists(dos("LINK").c_str()), 1);
    EXPECT_EQ(dos_exists(dos("SUB").c_str()), 1);
    EXPECT_EQ(dos_exists(dos("NONE.TXT").c_str()), 0);
    // The link exists but has no length: -1 is the answer for anything that is not a regular file,
    // as for a missing one.
    EXPECT_EQ(dos_file_length(dos("LINK").c_str()), -1);
}

TEST_F(FilesTest, SetDateTimeRoundTripsAndLeavesAccessTime) {
    make_file("B.TXT", "x");
    // An access time far from the dates set below, so a call that changed both times would show.
    time_t atime = local_time(1990, 5, 5, 5, 5, 4);
    timespec times[2] = {{atime, 0}, {atime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, host("B.TXT").c_str(), times, 0), 0);
    const uint16_t dates[][2] = {
        {(44 << 9) | (7 << 5) | 14, (13 << 11) | (37 << 5) | 21},  // 2024-07-14 13:37:42
        {0x0021, 0x0000},
        {0xFF9F, 0xBF7D},
    };
    for (const auto& dt : dates) {
        SCOPED_TRACE(::testing::Message() << std::hex << dt[0] << " " << dt[1]);
        // Opened with plain open: the DOS calls take host descriptors as their handles.
        int h = open(host("B.TXT").c_str(), O_RDWR);
        ASSERT_GE(h, 0);
        EXPECT_EQ(dos_set_date_time(h, dt[0], dt[1]), 0);
        close(h);
        DosFind found = {};
        ASSERT_EQ(dos_find_first(dos("B.TXT").c_str(), &found), 0);
        EXPECT_EQ(found.date, dt[0]);
        EXPECT_EQ(found.time, dt[1]);
        struct stat st;
        ASSERT_EQ(stat(host("B.TXT").c_str(), &st), 0);
        EXPECT_EQ(st.st_atim.tv_sec, atime);
        // DOS times have no fraction, so none may be left from the clock.
        EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    }
    EXPECT_EQ(dos_set_date_time(-1, 0x0021, 0), -1);
}

TEST_F(FilesTest, CreateTruncatesWithModeLessUmask) {
    // With this umask a new file gets 0666 less 027, which is 0640. The old mask is put back right
    // after the create, since it belongs to the whole process.
    mode_t old = umask(027);
    int h = dos_create(dos("C.TXT").c_str());
    umask(old);
    ASSERT_GE(h, 0);
    EXPECT_EQ(dos_write(h, "abcdef", 6), 6);
    // Reading nothing succeeds even on a write-only handle with a null buffer; the one-byte read
    // below is what fails.
    EXPECT_EQ(dos_read(h, nullptr, 0), 0);
    char c;
    EXPECT_EQ(dos_read(h, &c, 1), -1);  // write-only
    EXPECT_EQ(dos_close(h), 0);
    struct stat st;
    ASSERT_EQ(stat(host("C.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(dos_file_length(dos("C.TXT").c_str()), 6);
    // Creating the name again and closing without a write leaves an empty file in place of the six
    // bytes.
    h = dos_create(dos("C.TXT").c_str());
    ASSERT_GE(h, 0);
    EXPECT_EQ(dos_close(h), 0);
    EXPECT_EQ(dos_file_length(dos("C.TXT").c_str()), 0);
    EXPECT_EQ(dos_create(dos("NOSUCH\\D.TXT").c_str()), -1);
}

TEST_F(FilesTest, CreateNeverWritesThroughASymbolicLink) {
    make_file("TARGET", "keep");
    ASSERT_EQ(symlink(host("TARGET").c_str(), host("LINK.TXT").c_str()), 0);
    // Refused outright: the link is neither followed nor replaced.
    EXPECT_EQ(dos_create(dos("LINK.TXT").c_str()), -1);
    EXPECT_EQ(dos_file_length(dos("TARGET").c_str()), 4);  // not truncated
}

// A created file is written under its partial name and takes its final name
// when it is closed: until then the name stands for what was there before.
TEST_F(FilesTest, CreateWritesUnderAPartialNameUntilTheClose) {
    // The partial name is built from the process id and the final name, which is how the test can
    // find the file while it is still open.
    char partial[64];
    ASSERT_TRUE(partial_name(partial, sizeof partial, getpid(), "C.TXT"));
    for (bool existed : {false, true}) {
        SCOPED_TRACE(existed);
        // Clears what the previous pass left. On the first pass there is nothing to remove, so the
        // results are not checked.
        unlink(host("C.TXT").c_str());
        unlink(host("L.TXT").c_str());
        if (existed) {
            make_file("C.TXT", "old");
            // A mode that no usual umask would give a new file, so finding it later proves that it
            // was carried over from the old one.
            ASSERT_EQ(chmod(host("C.TXT").c_str(), 0604), 0);
            // A second name for the same inode. Writing into the old file would change what L.TXT
            // reads; putting a new file in its place does not.
            ASSERT_EQ(link(host("C.TXT").c_str(), host("L.TXT").c_str()), 0);
        }
        int h = dos_create(dos("C.TXT").c_str());
        ASSERT_GE(h, 0);
        EXPECT_EQ(dos_write(h, "new", 3), 3);
        // Set while the file still has its partial name; the move to the final name must keep it.
        EXPECT_EQ(dos_set_date_time(h, 0x0021, 0), 0);
        // Until the close the name shows the old state: absent with length -1, or the old three
        // bytes.
        EXPECT_EQ(dos_exists(dos("C.TXT").c_str()), existed ? 1 : 0);
        EXPECT_EQ(dos_file_length(dos("C.TXT").c_str()), existed ? 3 : -1);
        struct stat st;
        EXPECT_EQ(stat(host(partial).c_str(), &st), 0);
        EXPECT_EQ(dos_close(h), 0);
        EXPECT_NE(stat(host(partial).c_str(), &st), 0);
        DosFind found = {};
        ASSERT_EQ(dos_find_first(dos("C.TXT").c_str(), &found), 0);
        EXPECT_EQ(found.size, 3);
        EXPECT_EQ(found.date, 0x0021);  // the date set on the handle stays
        if (existed) {
            // Replaced, not written through: the other link keeps the old bytes,
            // and the new file the permissions of the old.
            EXPECT_EQ(dos_file_length(dos("L.TXT").c_str()), 3);
            int fd = open(host("L.TXT").c_str(), O_RDONLY);
            // Zeroed and one byte longer than the text, so the three bytes read end as a string
            // for the comparison.
            char buf[4] = {};
            EXPECT_EQ(::read(fd, buf, sizeof buf), 3);
            close(fd);
            EXPECT_STREQ(buf, "old");
            ASSERT_EQ(stat(host("C.TXT").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0604u);
            // One link means that the new file is its own inode and that no partial name is left
            // attached to it.
            EXPECT_EQ(st.st_nlink, 1u);
        }
    }
}

// With MOX_HOLD_CLOSED=PID a created file is named after that process and
// its close leaves it under its partial name (the launcher places it); the
// final name keeps what it held, and a flush syncs the held file.
TEST_F(FilesTest, AHeldFileStaysUnderItsPartialNameAfterTheClose) {
    // Any id but this process's own will do: the held name and the usual partial name then differ,
    // and the test can tell which was used.
    const long owner = static_cast<long>(getpid()) + 1;
    ::setenv("MOX_HOLD_CLOSED", std::to_string(owner).c_str(), 1);
    // SetUp has already reset the services without the variable, so they have to be reset again to
    // take it up.
    platform_files_reset();
    make_file("C.TXT", "old");
    int h = dos_create(dos("C.TXT").c_str());
    ::unsetenv("MOX_HOLD_CLOSED");
    ASSERT_GE(h, 0);
    // Four bytes against the old three, so the lengths alone tell the held file from the one under
    // the final name.
    EXPECT_EQ(dos_write(h, "new!", 4), 4);
    EXPECT_EQ(dos_close(h), 0);
    char held[64], own[64];
    ASSERT_TRUE(partial_name(held, sizeof held, owner, "C.TXT"));
    ASSERT_TRUE(partial_name(own, sizeof own, getpid(), "C.TXT"));
    struct stat st;
    ASSERT_EQ(stat(host(held).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    // With another owner named, nothing may appear under this process's own partial name.
    EXPECT_NE(stat(host(own).c_str(), &st), 0);
    EXPECT_EQ(dos_file_length(dos("C.TXT").c_str()), 3);  // the old file, untouched
    EXPECT_EQ(dos_flush_buffers(), 0);
    platform_files_reset();  // the variable is read again: not held any more
    h = dos_create(dos("D.TXT").c_str());
    ASSERT_GE(h, 0);
    EXPECT_EQ(dos_close(h), 0);
    // Length 0 and not -1: the empty file took its final name at the close, as it does without a
    // hold.
    EXPECT_EQ(dos_file_length(dos("D.TXT").c_str()), 0);
}

TEST_F(FilesTest, CreateWritesOverNothingButARegularFile) {
    ASSERT_EQ(mkdir(host("SUB").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(host("PIPE").c_str(), 0644), 0);
    struct Case {
        const char* name;
        int error;
    };
    // Each kind has its own error: EISDIR for a directory, EEXIST for other things that are not
    // regular files, here a FIFO.
    for (Case c : {Case{"SUB", EISDIR}, Case{"PIPE", EEXIST}}) {
        SCOPED_TRACE(c.name);
        // Cleared so that the value checked can only come from this create.
        errno = 0;
        EXPECT_EQ(dos_create(dos(c.name).c_str()), -1);
        EXPECT_EQ(errno, c.error);
    }
}

// Flush buffers: the files put in place since the last flush are synced; a
// close that could not put its file in place fails the next flush.
TEST_F(FilesTest, FlushBuffersFailsAfterAFileThatTookNoName) {
    int h = dos_create(dos("A.TXT").c_str());
    ASSERT_GE(h, 0);
    EXPECT_EQ(dos_close(h), 0);
    EXPECT_EQ(dos_flush_buffers(), 0);
    EXPECT_EQ(dos_flush_buffers(), 0);  // nothing since

    h = dos_create(dos("B.TXT").c_str());
    ASSERT_GE(h, 0);
    EXPECT_EQ(dos_write(h, "b", 1), 1);
    // A file cannot be renamed over a directory, so making one here forces the close to fail after
    // the create and the write have succeeded.
    ASSERT_EQ(mkdir(host("B.TXT").c_str(), 0755), 0);  // in the way by the close
    EXPECT_EQ(dos_close(h), -1);
    char partial[64];
    ASSERT_TRUE(partial_name(partial, sizeof partial, getpid(), "B.TXT"));
    struct stat st;
    // The failed close also deletes the partial file, so its bytes are gone and no stray name
    // remains.
    EXPECT_NE(stat(host(partial).c_str(), &st), 0);  // removed
    // The failure is held until a flush reports it, once: the next flush starts afresh and
    // succeeds. A caller that ignored the result of the close still learns of it here.
    EXPECT_EQ(dos_flush_buffers(), -1);
    EXPECT_EQ(dos_flush_buffers(), 0);

    // Commit works on one open handle, unlike the flush, which covers files already closed.
    h = open(host("A.TXT").c_str(), O_WRONLY);
    EXPECT_EQ(dos_commit(h), 0);
    close(h);
    EXPECT_EQ(dos_commit(-1), -1);
}

TEST_F(FilesTest, OpenSeekSetLengthAndDelete) {
    make_file("D.TXT", "0123456789");
    int h = dos_open_read(dos("D.TXT").c_str());
    ASSERT_GE(h, 0);
    EXPECT_EQ(dos_write(h, "x", 1), -1);  // read-only
    // In a ten-byte file: 4 from the start, 2 further on is 6, and one back from the end is 9.
    EXPECT_EQ(dos_seek(h, 4, SEEK_FROM_START), 4);
    EXPECT_EQ(dos_seek(h, 2, SEEK_FROM_CURRENT), 6);
    EXPECT_EQ(dos_seek(h, -1, SEEK_FROM_END), 9);
    // An unknown origin and a position before the start both fail and leave the position at 9, as
    // the read below shows.
    EXPECT_EQ(dos_seek(h, 0, 7), -1);
    EXPECT_EQ(dos_seek(h, -20, SEEK_FROM_START), -1);
    char buf[8] = {};
    EXPECT_EQ(dos_read(h, buf, 8), 1);  // up to the end
    EXPECT_EQ(buf[0], '9');
    EXPECT_EQ(dos_read(h, buf, 8), 0);
    EXPECT_EQ(dos_close(h), 0);
    EXPECT_EQ(dos_open_read(dos("NONE.TXT").c_str()), -1);
    // A FIFO in a file's place is not waited on (no writer will come), nor read.
    ASSERT_EQ(mkfifo(host("P.TXT").c_str(), 0644), 0);
    EXPECT_EQ(dos_open_read(dos("P.TXT").c_str()), -1);

    // Changing the length needs a handle open for writing, which dos_open_read does not give.
    h = open(host("D.TXT").c_str(), O_RDWR);
    ASSERT_GE(h, 0);
    EXPECT_EQ(dos_set_length(h, 3), 0);
    EXPECT_EQ(dos_set_length(h, -1), -1);
    close(h);
    EXPECT_EQ(dos_file_length(dos("D.TXT").c_str()), 3);
    EXPECT_EQ(dos_delete(dos("D.TXT").c_str()), 0);
    EXPECT_EQ(dos_exists(dos("D.TXT").c_str()), 0);
    // Deleting a name that is already gone is an error, not a quiet success.
    EXPECT_EQ(dos_delete(dos("D.TXT").c_str()), -1);
}

TEST(FilesIoTest, ReadLoopsUntilCountOrEnd) {
    int sv[2];
    // SOCK_SEQPACKET keeps record boundaries, so a single read never returns more than one record.
    // A pipe or a stream socket could join the first two and hide a missing loop.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    // Each record comes with its own read call: only a loop gets the first two
    // in one dos_read.
    ASSERT_EQ(::write(sv[1], "abc", 3), 3);
    ASSERT_EQ(::write(sv[1], "def", 3), 3);
    ASSERT_EQ(::write(sv[1], "gh", 2), 2);
    char buf[16] = {};
    // The count is met after two records, so the third stays queued for the next call.
    EXPECT_EQ(dos_read(sv[0], buf, 6), 6);
    EXPECT_EQ(std::string(buf, 6), "abcdef");
    // Closed before asking for more than is left: with the other end open, the loop would wait for
    // further bytes after "gh".
    close(sv[1]);
    EXPECT_EQ(dos_read(sv[0], buf, 10), 2);  // the rest, then the end
    EXPECT_EQ(std::string(buf, 2), "gh");
    close(sv[0]);
    // A bad handle gives -1, apart from the 0 that stands for the end.
    EXPECT_EQ(dos_read(-1, buf, 1), -1);
}

TEST(FilesIoTest, WriteIsOneAttemptAndReportsShortCounts) {
    int p[2];
    // Non-blocking, so a full pipe returns at once. On a blocking one the large write would wait
    // for a reader that never comes.
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    // One megabyte, well over the 64 KiB a Linux pipe holds by default, so the write has to come
    // up short. Static keeps it off the stack.
    static char big[1 << 20];
    int32_t n = dos_write(p[1], big, sizeof big);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, static_cast<int32_t>(sizeof big));  // the pipe took what fit
    EXPECT_EQ(dos_write(p[1], big, 1), -1);          // full: an error, not a wait
    close(p[0]);
    close(p[1]);
}

struct PathCase {
    const char* dos;
    const char* host;
};

// Any drive letter with its colon is dropped, so D:NAME.TXT becomes a relative name, while a lone
// C without a colon is an ordinary name and stays.
TEST(PathViewTest, DropsTheDriveAndTurnsBackslashes) {
    const PathCase cases[] = {
        {"C:\\WORK\\REPORT.TXT", "/WORK/REPORT.TXT"},
        {"C:\\", "/"},
        {"D:NAME.TXT", "NAME.TXT"},
        {"REPORT.TXT", "REPORT.TXT"},
        {"SUB\\X", "SUB/X"},
        {"", ""},
        {"C", "C"},
    };
    for (const PathCase& c : cases) {
        char out[64];
        dos_to_host_path(c.dos, out, sizeof out);
        EXPECT_STREQ(out, c.host) << c.dos;
    }
    // Room for four characters and the terminator: a path that is too long is cut, and still ends
    // in a zero.
    char small[5];
    dos_to_host_path("C:\\ABCDEFG", small, sizeof small);
    EXPECT_STREQ(small, "/ABC");
}

// The current directory belongs to the whole process, so it is saved and put back; otherwise later
// tests would run from wherever this one ended.
class CurrentDirTest : public ::testing::Test {
   protected:
    void SetUp() override { ASSERT_NE(getcwd(saved_, sizeof saved_), nullptr); }
    void TearDown() override { ASSERT_EQ(chdir(saved_), 0); }
    char saved_[PATH_MAX];
};

TEST_F(CurrentDirTest, RootAndDeeperDirectories) {
    char buf[CURRENT_DIR_MAX];
    ASSERT_EQ(chdir("/"), 0);
    // The length returned leaves out the terminator: three characters for the root, which keeps
    // its backslash.
    EXPECT_EQ(dos_current_dir(buf, sizeof buf), 3u);
    EXPECT_STREQ(buf, "C:\\");

    char tmpl[] = "/tmp/mox-cwd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    ASSERT_EQ(chdir(tmpl), 0);
    // Asked from the system and not taken from tmpl, since /tmp may itself be a symbolic link and
    // getcwd gives the resolved path.
    char real[PATH_MAX];
    ASSERT_NE(getcwd(real, sizeof real), nullptr);
    std::string expected = dos_of(real);
    EXPECT_EQ(dos_current_dir(buf, sizeof buf), expected.size());
    EXPECT_EQ(std::string(buf), expected);

    // Five characters and the terminator fit. The return value is still the full length, so a
    // caller can tell that the text was cut by comparing it with the buffer's size.
    char small[6];
    EXPECT_EQ(dos_current_dir(small, sizeof small), expected.size());  // full length
    EXPECT_EQ(std::string(small), expected.substr(0, 5));
    // Leaves the directory before removing it, so the process is not left standing in one that no
    // longer exists.
    ASSERT_EQ(chdir("/"), 0);
    ASSERT_EQ(rmdir(tmpl), 0);
}

}  // namespace
}  // namespace mox

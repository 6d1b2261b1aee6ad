// A FIFO, a device or a file past its cap where mox expects a file it
// reads: the archive, a source, a name map. Each is refused at once with
// its name and kind and status 2; nothing waits on it (the runs have a
// deadline, and one that waits is reported as hung).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "launcher/cli/archive_pipe.h"
#include "launcher/cli/status.h"
#include "launcher/names/name_map.h"
#include "tests/common/run_deadline.h"
#include "tests/launcher/cli_fixture.h"
#include "tests/launcher/other_user.h"

namespace mox::launch {
namespace {

class SpecialFiles : public Cli {
   protected:
    void SetUp() override {
        Cli::SetUp();
        ASSERT_EQ(::mkfifo((work_ / "F.TXT").c_str(), 0644), 0);
        ASSERT_EQ(::mkfifo((work_ / "P.ARK").c_str(), 0644), 0);
        fs::create_symlink("/dev/zero", work_ / "ZERO.MAP");
        spit(work_ / "A.TXT", "a file");
        ASSERT_EQ(mox("add T.ARK A.TXT").status, EXIT_DONE);
        fs::remove(work_ / "A.TXT");
        spit(work_ / "M.TXT", "a source");
    }

    test::ShellRun run(const std::string& args) {
        return test::run_shell(root_ / "shell",
                               "cd '" + work_.string() + "' && '" + MOX_BIN_DIR + "/mox' " + args);
    }
};

TEST_F(SpecialFiles, EachIsRefusedAtOnceByItsKind) {
    struct Case {
        const char* args;
        const char* said;
    };
    const Case cases[] = {
        {"list P.ARK", "mox: list: P.ARK: not a regular file: a FIFO\n"},
        {"test P.ARK", "mox: test: P.ARK: not a regular file: a FIFO\n"},
        {"extract P.ARK", "mox: extract: P.ARK: not a regular file: a FIFO\n"},
        {"compare P.ARK", "mox: compare: P.ARK: not a regular file: a FIFO\n"},
        {"add P.ARK T.ARK", "mox: add: P.ARK: not a regular file: a FIFO\n"},
        {"delete P.ARK A.TXT", "mox: delete: P.ARK: not a regular file: a FIFO\n"},
        {"compact P.ARK", "mox: compact: P.ARK: not a regular file: a FIFO\n"},
        {"repair P.ARK", "mox: repair: P.ARK: not a regular file: a FIFO\n"},
        {"list /dev/zero", "mox: list: /dev/zero: not a regular file: a character device\n"},
        {"extract --map F.TXT T.ARK",
         "mox: extract: F.TXT: cannot read it: not a regular file: a FIFO\n"
         "mox: extract: F.TXT: map refused, nothing extracted\n"},
        {"extract --map ZERO.MAP T.ARK",
         "mox: extract: ZERO.MAP: cannot read it: not a regular file: a character device\n"
         "mox: extract: ZERO.MAP: map refused, nothing extracted\n"},
        {"compare --map F.TXT T.ARK",
         "mox: compare: F.TXT: cannot read it: not a regular file: a FIFO\n"
         "mox: compare: F.TXT: map refused, nothing compared\n"},
        {"add --map ZERO.MAP T.ARK M.TXT",
         "mox: add: ZERO.MAP: cannot read it: not a regular file: a character device; nothing "
         "added\n"},
    };
    const std::string before = slurp(work_ / "T.ARK");
    for (const Case& c : cases) {
        test::ShellRun r = run(c.args);
        EXPECT_FALSE(r.hung) << c.args;
        EXPECT_EQ(r.status, EXIT_FAILED) << c.args << ": " << r.err;
        EXPECT_EQ(r.err, c.said) << c.args;
        EXPECT_EQ(slurp(work_ / "T.ARK"), before) << c.args;
        EXPECT_FALSE(fs::exists(work_ / "A.TXT")) << c.args;  // nothing extracted
    }
}

// ARCHIVE "-" with standard input on a terminal: refused at once, as an
// archive to standard output on a terminal is, instead of waiting for
// whatever is typed.
TEST_F(SpecialFiles, AnArchiveIsNotReadFromATerminal) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    for (const char* command : {"list", "test", "extract"}) {
        test::ShellRun r = run(std::string(command) + " - <" + slave);
        EXPECT_FALSE(r.hung) << command;
        EXPECT_EQ(r.status, EXIT_FAILED) << command;
        EXPECT_EQ(r.err,
                  std::string("mox: ") + command + ": -: an archive is not read from a terminal\n");
    }
    ::close(master);
}

// The copy of an archive from standard input stops at its cap (an archive
// ends by 2 GiB - 1) instead of filling the disk with an endless stream.
TEST(ArchiveSpool, TheCopyStopsAtItsCap) {
    struct Case {
        int64_t cap;
        bool ok;
        bool too_long;
        size_t copied;
    };
    const std::string data(200000, 'x');
    // The writer may still be writing when the copy stops: EPIPE, not a signal.
    void (*was)(int) = std::signal(SIGPIPE, SIG_IGN);
    for (const Case c : {Case{-1, true, false, 200000}, Case{200000, true, false, 200000},
                         Case{199999, false, true, 0}, Case{10, false, true, 0}}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        std::thread writer([&] {
            for (size_t at = 0; at < data.size();) {
                const ssize_t w = ::write(fds[1], data.data() + at, data.size() - at);
                if (w <= 0) break;
                at += static_cast<size_t>(w);
            }
            ::close(fds[1]);
        });
        bool too_long = true;
        const bool ok = copy_at_most(fds[0], ::fileno(out), c.cap, too_long);
        ::close(fds[0]);  // a writer still writing gets EPIPE and ends
        writer.join();
        EXPECT_EQ(ok, c.ok) << c.cap;
        EXPECT_EQ(too_long, c.too_long) << c.cap;
        if (c.ok) {
            EXPECT_EQ(static_cast<size_t>(::lseek(::fileno(out), 0, SEEK_END)), c.copied);
        }
        std::fclose(out);
    }
    std::signal(SIGPIPE, was);
}

TEST_F(SpecialFiles, ANamedSpecialSourceFailsTheAddAndTheRestGoIn) {
    spit(work_ / "B.TXT", "bee");
    test::ShellRun r = run("add T.ARK F.TXT /dev/null B.TXT");
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.status, EXIT_FAILED) << r.err;
    EXPECT_NE(r.err.find("mox: add: F.TXT: not a regular file: a FIFO; not added\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(
        r.err.find("mox: add: /dev/null: not a regular file: a character device; not added\n"),
        std::string::npos)
        << r.err;
    std::vector<std::string> names;
    for (const ArchiveEntry& e : scan_archive_bytes(bytes_of(work_ / "T.ARK")).live()) {
        names.push_back(e.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"A.TXT", "B.TXT"}));
}

TEST_F(SpecialFiles, AMapPastItsCapIsNotRead) {
    // Sparse: its size is what counts, its blocks cost nothing.
    const fs::path big = work_ / "BIG.MAP";
    spit(big, "A.TXT\ta.txt\n");
    fs::resize_file(big, MAP_FILE_CAP + 1);
    test::ShellRun r = run("extract --map BIG.MAP T.ARK");
    EXPECT_EQ(r.status, EXIT_FAILED);
    EXPECT_EQ(r.err, "mox: extract: BIG.MAP: cannot read it: larger than " +
                         std::to_string(MAP_FILE_CAP) +
                         " bytes\nmox: extract: BIG.MAP: map refused, nothing extracted\n");
    fs::resize_file(big, 12);  // the same map within the cap is taken
    r = run("extract --map BIG.MAP T.ARK");
    EXPECT_EQ(r.status, EXIT_DONE) << r.err;
    EXPECT_EQ(slurp(work_ / "a.txt"), "a file");
}

// A folder that cannot be read fails the add as any failed read does.
TEST_F(SpecialFiles, AnUnreadableFolderFailsTheAdd) {
    const fs::path shared = root_ / "shared";
    fs::create_directory(shared);
    fs::create_directory(shared / "SECRET");
    spit(shared / "SECRET" / "S.TXT", "s");
    spit(shared / "B.TXT", "bee");
    ::chmod(root_.c_str(), 0755);
    ::chmod(shared.c_str(), 01777);
    const bool other = can_be_other_user();
    ::chmod((shared / "SECRET").c_str(), other ? 0700 : 0);
    const std::string script =
        "cd '" + shared.string() + "' && '" + MOX_BIN_DIR + "/mox' add N.ARK SECRET B.TXT";
    test::ShellRun r;
    auto add = [&] {
        r = test::run_shell(shared / "shell", script);
        return true;
    };
    if (other) {
        // The child's result comes back through the files it leaves.
        ASSERT_TRUE(as_other_user([&] {
            add();
            spit(shared / "status", std::to_string(r.status));
            return true;
        }));
        r.status = std::stoi(slurp(shared / "status"));
        r.err = slurp(shared / "shell.err");
    } else {
        add();
    }
    ::chmod((shared / "SECRET").c_str(), 0700);
    EXPECT_EQ(r.status, EXIT_FAILED) << r.err;
    EXPECT_NE(
        r.err.find("mox: add: SECRET: cannot read the directory: Permission denied; not added\n"),
        std::string::npos)
        << r.err;
    std::vector<std::string> names;
    for (const ArchiveEntry& e : scan_archive_bytes(bytes_of(shared / "N.ARK")).live()) {
        names.push_back(e.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"B.TXT"}));
}

// Limits of the process: each is one line and status 2, as for any file
// that cannot be read or written.
TEST_F(SpecialFiles, AClosedOutputOrTooFewOpenFilesIsSaid) {
    struct Case {
        const char* script;
        const char* said;
    };
    const Case cases[] = {
        {"list T.ARK >&-", "mox: list: standard output: cannot write: Bad file descriptor\n"},
        {"add T.ARK M.TXT >&-", "mox: add: standard output: cannot write: Bad file descriptor\n"},
        {"list T.ARK 2>/dev/full >&-", ""},  // nobody to tell, but the status says it
    };
    for (const Case& c : cases) {
        test::ShellRun r = run(c.script);
        EXPECT_EQ(r.status, EXIT_FAILED) << c.script << r.err;
        EXPECT_EQ(r.err, c.said) << c.script;
    }
    test::ShellRun r = test::run_shell(
        root_ / "shell", "cd '" + work_.string() + "' && exec 3>&- 4>&- 5>&- && ulimit -n 4 && '" +
                             MOX_BIN_DIR + "/mox' list T.ARK");
    EXPECT_EQ(r.status, EXIT_FAILED);
    EXPECT_EQ(r.err, "mox: open files: the limit is 4 (ulimit -n); mox needs 32\n");
    EXPECT_EQ(r.out, "");
    // A soft limit below it is raised, and the command runs.
    r = test::run_shell(root_ / "shell", "cd '" + work_.string() +
                                             "' && exec 3>&- 4>&- 5>&- && ulimit -S -n 4 && '" +
                                             MOX_BIN_DIR + "/mox' list T.ARK");
    EXPECT_EQ(r.status, EXIT_DONE) << r.err;
    EXPECT_NE(r.out.find("A.TXT"), std::string::npos);
}

}  // namespace
}  // namespace mox::launch

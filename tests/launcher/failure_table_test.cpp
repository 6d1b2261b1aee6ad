// The failures a user meets, as a table: each case sets up a directory, runs
// the mox program without a terminal (standard input /dev/null or closed),
// and names the exit status and the lines standard error must hold. Every
// run has a deadline: a run that waits for a key nobody can press is killed
// and reported as a hang instead of hanging the suite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "launcher/archive/archive.h"
#include "launcher/cli/status.h"
#include "tests/common/run_deadline.h"
#include "tests/launcher/own_worker.h"

namespace mox::launch {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    return test::read_file(p);
}

void spit(const fs::path& p, const std::string& data) {
    test::write_file(p, data);
}

using test::prose;
using test::run_shell;
using Outcome = test::ShellRun;

struct Case {
    const char* title;
    // Prepares the working directory.
    std::function<void(const fs::path& work)> setup;
    // The command line after `mox`, run in the working directory.
    std::string args;
    // Shell text around the command: `before` in front of it (limits,
    // wrappers), `after` behind it (redirections of its own).
    std::string before;
    std::string after;
    int status;
    // Lines standard error must be, in this order (exactly, all of them).
    std::vector<std::string> err;
};

class FailureTable : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mox-fail-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
    }

    void run_table(const std::vector<Case>& cases) {
        int n = 0;
        for (const Case& c : cases) {
            const fs::path work = root_ / ("case" + std::to_string(n++));
            fs::create_directory(work);
            if (c.setup) c.setup(work);
            const std::string script = "cd '" + work.string() + "' && " + c.before + " '" +
                                       MOX_BIN_DIR + "/mox' " + c.args + " " + c.after;
            Outcome o = run_shell(root_ / "run", script);
            EXPECT_FALSE(o.hung) << c.title << ": the run did not end (waiting for a key?)";
            EXPECT_EQ(o.status, c.status) << c.title << "\n" << o.err;
            std::string expected;
            for (const std::string& line : c.err) expected += line + "\n";
            EXPECT_EQ(o.err, expected) << c.title;
        }
    }

    fs::path root_;
};

TEST_F(FailureTable, StandardDescriptors) {
    auto two_files = [](const fs::path& w) {
        spit(w / "A.TXT", "alpha");
        spit(w / "B.TXT", prose(5000, 1));
    };
    auto archive = [two_files](const fs::path& w) {
        two_files(w);
        std::string cmd =
            "cd '" + w.string() + "' && '" + MOX_BIN_DIR + "/mox' add T.ARK >/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        fs::remove(w / "A.TXT");
        fs::remove(w / "B.TXT");
    };
    const std::vector<Case> cases = {
        // The runs work with the descriptors closed; what they print to a
        // closed standard output fails, and the status says so.
        {"add with 0 and 2 closed",
         two_files,
         "add T.ARK",
         "",
         ">/dev/null 2>&- <&-",
         EXIT_DONE,
         {}},
        {"add with 0, 1 and 2 closed", two_files, "add T.ARK", "", ">&- 2>&- <&-", EXIT_FAILED, {}},
        {"add with 1 and 2 closed", two_files, "add T.ARK", "", ">&- 2>&-", EXIT_FAILED, {}},
        {"extract with 0 and 2 closed",
         archive,
         "extract T.ARK",
         "",
         ">/dev/null 2>&- <&-",
         EXIT_DONE,
         {}},
        {"extract with 0, 1 and 2 closed",
         archive,
         "extract T.ARK",
         "",
         ">&- 2>&- <&-",
         EXIT_FAILED,
         {}},
        {"list with 1 closed",
         archive,
         "list T.ARK",
         "",
         ">&-",
         EXIT_FAILED,
         {"mox: list: standard output: cannot write: Bad file descriptor"}},
        {"list into /dev/full",
         archive,
         "list T.ARK",
         "",
         ">/dev/full",
         EXIT_FAILED,
         {"mox: list: standard output: cannot write: No space left on device"}},
        {"list --json into /dev/full",
         archive,
         "list --json T.ARK",
         "",
         ">/dev/full",
         EXIT_FAILED,
         {"mox: list: standard output: cannot write: No space left on device"}},
        {"test into /dev/full",
         archive,
         "test T.ARK",
         "",
         ">/dev/full",
         EXIT_FAILED,
         {"mox: test: standard output: cannot write: No space left on device"}},
        {"add into /dev/full",
         two_files,
         "add T.ARK",
         "",
         ">/dev/full",
         EXIT_FAILED,
         {"mox: add: standard output: cannot write: No space left on device"}},
    };
    run_table(cases);
    // What the runs with closed descriptors did is all there.
    ArchiveScan s = scan_archive_bytes([&] {
        std::string a = slurp(root_ / "case0" / "T.ARK");
        return std::vector<uint8_t>(a.begin(), a.end());
    }());
    EXPECT_EQ(s.how, ArchiveStop::end_mark);
    EXPECT_EQ(s.live().size(), 2u);
    EXPECT_EQ(slurp(root_ / "case2" / "A.TXT"), "alpha");
    EXPECT_EQ(slurp(root_ / "case2" / "B.TXT"), prose(5000, 1));
}

}  // namespace
}  // namespace mox::launch

namespace mox::launch {
namespace {

TEST_F(FailureTable, NotAnArchiveAndRealDamage) {
    auto zip = [](const fs::path& w) {
        spit(w / "X.ZIP", std::string("PK\x03\x04\x14\x00\x08\x00rest", 12));
    };
    auto text = [](const fs::path& w) {
        spit(w / "N.TXT", "hello\nworld\n");
        spit(w / "A.TXT", "a");
    };
    // A sound archive whose second entry's body is cut short.
    auto cut = [](const fs::path& w) {
        spit(w / "A.TXT", "alpha");
        spit(w / "B.TXT", "beta");
        std::string cmd =
            "cd '" + w.string() + "' && '" + MOX_BIN_DIR + "/mox' add T.ARK >/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        std::string a = slurp(w / "T.ARK");
        spit(w / "T.ARK", a.substr(0, a.size() - 4));
        fs::remove(w / "A.TXT");
        fs::remove(w / "B.TXT");
    };
    const std::string zip_start = "\"PK\\x03\\x04\\x14\\x00\\x08\\x00\"";
    const std::vector<Case> cases = {
        {"list a zip file",
         zip,
         "list X.ZIP",
         "",
         "",
         EXIT_FAILED,
         {"mox: list: X.ZIP: not a MOX archive (it starts " + zip_start + ")"}},
        {"test a zip file",
         zip,
         "test X.ZIP",
         "",
         "",
         EXIT_FAILED,
         {"mox: test: X.ZIP: not a MOX archive (it starts " + zip_start + ")"}},
        {"extract a zip file",
         zip,
         "extract X.ZIP",
         "",
         "",
         EXIT_FAILED,
         {"mox: extract: X.ZIP: not a MOX archive (it starts " + zip_start + ")"}},
        {"add to a text file",
         text,
         "add N.TXT A.TXT",
         "",
         "",
         EXIT_FAILED,
         {"mox: add: N.TXT: not a MOX archive (it starts \"hello\\nwo\"); nothing added"}},
        {"list a cut archive",
         cut,
         "list T.ARK",
         "",
         ">/dev/null",
         EXIT_FAILED,
         {"mox: list: T.ARK: torn tail at offset 38: B.TXT: body cut short (2 of 4 bytes) (mox "
          "repair, or the next mox add, removes it)"}},
        {"extract a cut archive",
         cut,
         "extract T.ARK",
         "",
         ">/dev/null",
         EXIT_FAILED,
         {"mox: extract: T.ARK: torn tail at offset 38: B.TXT: body cut short (2 of 4 bytes); the "
          "entries before it were extracted (mox repair, or the next mox add, removes it)"}},
        {"list a missing archive",
         nullptr,
         "list NONE.ARK",
         "",
         "",
         EXIT_FAILED,
         {"mox: list: NONE.ARK: cannot open: No such file or directory"}},
    };
    run_table(cases);
    EXPECT_EQ(slurp(root_ / "case3" / "N.TXT"), "hello\nworld\n");  // not written to
    EXPECT_EQ(slurp(root_ / "case5" / "A.TXT"), "alpha");
}

}  // namespace
}  // namespace mox::launch

namespace mox::launch {
namespace {

void write_archive(const fs::path& p, const std::vector<std::string>& names) {
    std::vector<uint8_t> a;
    for (const std::string& name : names) {
        ArchiveEntry e;
        e.method = METHOD_STORED;
        std::memcpy(e.raw_name, name.data(), std::min<size_t>(name.size(), sizeof e.raw_name));
        e.name = name;
        e.packed_size = e.unpacked_size = 3;
        e.date = static_cast<uint16_t>((44 << 9) | (3 << 5) | 15);
        std::vector<uint8_t> bytes = encode_entry(e, {'x', 'y', 'z'});
        a.insert(a.end(), bytes.begin(), bytes.end());
    }
    a.push_back(ENTRY_MARKER);
    a.push_back(METHOD_END);
    spit(p, std::string(a.begin(), a.end()));
}

TEST_F(FailureTable, HostileNamesAreNeverCreated) {
    auto hostile = [](const fs::path& w) {
        write_archive(w / "H.ARK",
                      {"A\x01\x1b[2J.TX", "A\nB.TXT", "../EVIL", "OK.TXT", "\x82T.TXT", ".."});
    };
    const std::vector<Case> cases = {
        {"extract hostile names",
         hostile,
         "extract H.ARK",
         "",
         ">/dev/null",
         EXIT_FAILED,
         {"mox: extract: A\\x01\\x1b[2J.TX: not extracted: the name holds a control character",
          "mox: extract: A\\nB.TXT: not extracted: the name holds a control character",
          "mox: extract: ../EVIL: not extracted: the name holds a path separator",
          "mox: extract: ..: not extracted: the name .. names a directory"}},
        {"extract only hostile names",
         hostile,
         "extract H.ARK 'A*'",
         "",
         ">/dev/null",
         EXIT_FAILED,
         {"mox: extract: A\\x01\\x1b[2J.TX: not extracted: the name holds a control character",
          "mox: extract: A\\nB.TXT: not extracted: the name holds a control character",
          "mox: extract: H.ARK: nothing to extract"}},
    };
    run_table(cases);
    // Only the names the contract allows reached the disk, 80h-FFh included.
    std::vector<std::string> made;
    for (const auto& f : fs::directory_iterator(root_ / "case0"))
        made.push_back(f.path().filename());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"H.ARK", "OK.TXT", "\x82T.TXT"}));
    EXPECT_FALSE(fs::exists(root_ / "EVIL"));
    EXPECT_EQ(slurp(root_ / "case0" / "\x82T.TXT"), "xyz");
}

}  // namespace
}  // namespace mox::launch

namespace mox::launch {
namespace {

// A directory of workers that run under a file-size limit of `bytes` with
// SIGXFSZ ignored, so that a write past it comes up short or fails with
// EFBIG, as on a full disk; returns the shell text that makes mox use them.
std::string limited_workers(const fs::path& dir, uint64_t bytes) {
    fs::create_directories(dir);
    for (const char* w : {"mox1", "mox2"}) {
        spit(dir / w, "#!/bin/sh\n" + own_worker_lines() + "trap '' XFSZ\nexec prlimit --fsize=" +
                          std::to_string(bytes) + " '" + MOX_BIN_DIR + "/" + w + "' \"$@\"\n");
        fs::permissions(dir / w, fs::perms::owner_all);
    }
    return "MOX_WORKER_DIR='" + dir.string() + "'";
}

// Bytes that do not squeeze, seeded.
std::string noise(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (char& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 23);
    }
    return s;
}

// A.TXT 5 bytes, BIG.TXT 60,000 that squeeze to some 13,000, NOISE.BIN
// 30,000 that do not squeeze (stored in a squeezed add).
void add_files(const fs::path& w) {
    spit(w / "A.TXT", "alpha");
    spit(w / "BIG.TXT", prose(60000, 3));
    spit(w / "NOISE.BIN", noise(30000, 5));
}

// T.ARK holding the files of add_files, which stay beside it.
void archived_kept(const fs::path& w) {
    add_files(w);
    std::string cmd = "cd '" + w.string() + "' && '" + MOX_BIN_DIR + "/mox' add T.ARK >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// T.ARK alone.
void archived(const fs::path& w) {
    archived_kept(w);
    for (const char* n : {"A.TXT", "BIG.TXT", "NOISE.BIN"}) fs::remove(w / n);
}

// A full disk without a terminal ends the run with its reason: the disk-full
// stop of a squeezed add or extract finds its key in the ring.
TEST_F(FailureTable, FullDiskWithoutATerminal) {
    const std::string limit = limited_workers(root_ / "limited", 20000);
    const std::vector<Case> cases = {
        {"squeezed add over the limit",
         add_files,
         "add T.ARK",
         limit,
         ">/dev/null",
         EXIT_FAILED,
         {"mox: add: NOISE.BIN: not added: the file size limit is reached on T.ARK (worker status "
          "255)"}},
        {"stored add over the limit",
         add_files,
         "add --store T.ARK",
         limit,
         ">/dev/null",
         EXIT_FAILED,
         {"mox: add: BIG.TXT: not added: the file size limit is reached on T.ARK (worker status "
          "255)"}},
        {"squeezed extract over the limit",
         archived,
         "extract T.ARK BIG.TXT",
         limit,
         ">/dev/null",
         EXIT_FAILED,
         {"mox: extract: BIG.TXT: not extracted: the file size limit is reached; its 20000 bytes "
          "are kept in BIG.TXT.mox-fragment (worker status 255)"}},
        {"stored extract over the limit",
         archived,
         "extract T.ARK NOISE.BIN",
         limit,
         ">/dev/null",
         EXIT_FAILED,
         {"mox: extract: NOISE.BIN: not extracted: the file size limit is reached; its 20000 bytes "
          "are kept in NOISE.BIN.mox-fragment (worker status 255)"}},
    };
    run_table(cases);
}

}  // namespace
}  // namespace mox::launch

namespace mox::launch {
namespace {

// A file size limit on mox itself (ulimit -f) holds for the archive and the
// files, not for the memory image the launcher shares with its worker: a soft
// limit below the image's megabyte is raised for it; a hard one is said.
TEST_F(FailureTable, FileSizeLimitOnTheLauncher) {
    auto note = [](const fs::path& w) { spit(w / "A.TXT", "alpha"); };
    const std::vector<Case> cases = {
        {"soft limit below the image",
         note,
         "add T.ARK",
         "ulimit -S -f 200 &&",
         ">/dev/null",
         EXIT_DONE,
         {}},
        {"hard limit below the image",
         note,
         "add T.ARK",
         "ulimit -f 200 &&",
         ">/dev/null",
         EXIT_FAILED,
         {"mox: add: cannot run the add worker: the file size limit (ulimit -f) is below the "
          "1048576 bytes of the memory image"}},
    };
    run_table(cases);
    EXPECT_TRUE(fs::exists(root_ / "case0" / "T.ARK"));
    EXPECT_FALSE(fs::exists(root_ / "case1" / "T.ARK"));  // no empty archive left behind
}

// True when this machine lets the tests mount a small filesystem in a
// namespace of their own.
bool small_filesystems() {
    static const bool ok =
        std::system("unshare -rm sh -c 'mount -t tmpfs -o size=64k none /tmp' >/dev/null 2>&1") ==
        0;
    return ok;
}

// A full disk: the working directory's files copied into a filesystem of
// `kib` KiB mounted over it in a namespace of the run's own, and mox run
// there. The filesystem goes with the run; the table holds its words.
TEST_F(FailureTable, FullSmallFilesystem) {
    if (!small_filesystems()) GTEST_SKIP() << "no mount namespaces here (unshare -rm)";
    auto on_small_fs = [](int kib) {
        return "unshare -rm sh -c 't=$(mktemp -d) && cp -a . \"$t\" && mount -t tmpfs -o size=" +
               std::to_string(kib) +
               "k none \"$PWD\" && cd \"$PWD\" && cp -a \"$t\"/. . && rm -rf \"$t\" && "
               "exec \"$0\" \"$@\"'";
    };
    const std::vector<Case> cases = {
        // The files take 96 KiB of it (24 pages).
        {"squeezed add on a full disk",
         add_files,
         "add T.ARK",
         on_small_fs(116),
         ">/dev/null",
         EXIT_FAILED,
         {"mox: add: NOISE.BIN: not added: disk full on T.ARK (worker status 255)"}},
        {"stored add on a full disk",
         add_files,
         "add --store T.ARK",
         on_small_fs(136),
         ">/dev/null",
         EXIT_FAILED,
         {"mox: add: BIG.TXT: not added: disk full on T.ARK (worker status 255)"}},
        // The archive takes 44 KiB of it.
        {"squeezed extract on a full disk",
         archived,
         "extract T.ARK BIG.TXT",
         on_small_fs(64),
         ">/dev/null",
         EXIT_FAILED,
         {"mox: extract: BIG.TXT: not extracted: disk full; its 24576 bytes are kept in "
          "BIG.TXT.mox-fragment (worker status 255)"}},
        {"stored extract on a full disk",
         archived,
         "extract T.ARK NOISE.BIN",
         on_small_fs(64),
         ">/dev/null",
         EXIT_FAILED,
         {"mox: extract: NOISE.BIN: not extracted: disk full; its 24576 bytes are kept in "
          "NOISE.BIN.mox-fragment (worker status 255)"}},
    };
    run_table(cases);
}

// Runs as a user the file permissions hold for (root passes them otherwise).
std::string without_override() {
    return ::geteuid() == 0 ? "setpriv --bounding-set=-dac_override,-dac_read_search" : "";
}

TEST_F(FailureTable, FilesThatCannotBeReadOrWritten) {
    auto unreadable = [](const fs::path& w) {
        spit(w / "A.TXT", "alpha");
        spit(w / "SECRET.TXT", prose(2000, 9));
        fs::permissions(w / "SECRET.TXT", fs::perms::none);
    };
    auto dir_in_the_way = [](const fs::path& w) {
        archived(w);
        fs::create_directory(w / "BIG.TXT");
    };
    auto read_only_dir = [](const fs::path& w) {
        archived(w);
        fs::create_directory(w / "RO");
        fs::permissions(w / "RO", fs::perms::owner_read | fs::perms::owner_exec);
    };
    // A squeezed entry whose body is 80 40 00: two codes of 256, the second
    // defining its entry by itself, which the decoder refuses.
    auto corrupt = [](const fs::path& w) {
        ArchiveEntry e;
        e.method = METHOD_SQUEEZED;
        std::memcpy(e.raw_name, "Z.BIN", 5);
        e.name = "Z.BIN";
        e.packed_size = 3;
        e.unpacked_size = 4;
        e.date = static_cast<uint16_t>((44 << 9) | (3 << 5) | 15);
        std::vector<uint8_t> a = encode_entry(e, {0x80, 0x40, 0x00});
        a.push_back(ENTRY_MARKER);
        a.push_back(METHOD_END);
        spit(w / "Z.ARK", std::string(a.begin(), a.end()));
    };
    // The worker stops after the entry's marker and method byte; the
    // launcher puts the archive's end right, and says so.
    const std::vector<std::string> cannot_open = {
        "mox: add: SECRET.TXT: not added: cannot open it: Permission denied (worker status 255)",
        "mox: add: T.ARK: the run stopped inside an entry at offset 38; the archive now ends "
        "after the last complete entry"};
    const std::vector<Case> cases = {
        {"an unreadable file, squeezed",
         unreadable,
         "add T.ARK",
         without_override(),
         ">/dev/null",
         EXIT_FAILED,
         {cannot_open}},
        {"an unreadable file, stored",
         unreadable,
         "add --store T.ARK",
         without_override(),
         ">/dev/null",
         EXIT_FAILED,
         {cannot_open}},
        {"a directory in the way",
         dir_in_the_way,
         "extract --existing=replace T.ARK",
         "",
         ">/dev/null",
         EXIT_FAILED,
         {"mox: extract: BIG.TXT: cannot create: a directory of that name is in the way (worker "
          "status 255)"}},
        {"a directory without write permission",
         read_only_dir,
         "extract -C RO T.ARK",
         without_override(),
         ">/dev/null",
         EXIT_FAILED,
         {"mox: extract: A.TXT: cannot create: Permission denied (worker status 255)"}},
        {"a corrupt squeezed body",
         corrupt,
         "extract Z.ARK",
         "",
         ">/dev/null",
         EXIT_FAILED,
         {"mox: extract: Z.BIN: not extracted: its squeezed body is corrupt (1 of 4 bytes "
          "decoded); its 1 byte is kept in Z.BIN.mox-fragment (worker status 255)"}},
        {"abort at a name in the archive",
         archived_kept,
         "add --existing=abort T.ARK",
         "",
         ">/dev/null",
         EXIT_FAILED,
         {"mox: add: A.TXT: not added: it is in the archive already, and the answer was abort "
          "(worker status 255)"}},
        {"ask with nobody to ask",
         archived_kept,
         "extract --existing=ask T.ARK A.TXT",
         "",
         ">/dev/null",
         EXIT_PARTIAL,
         {"mox: extract: nobody to ask (no terminal, or --batch): names that exist already are "
          "skipped"}},
        {"abort at a file that exists",
         archived_kept,
         "extract --existing=abort T.ARK",
         "",
         ">/dev/null",
         EXIT_FAILED,
         {"mox: extract: A.TXT: not extracted: the file exists, and the answer was abort (worker "
          "status 255)"}},
        {"no memory for the worker",
         add_files,
         "add T.ARK",
         "MOX_DOS_FREE=0",
         ">/dev/null",
         EXIT_FAILED,
         {"mox: add: T.ARK: the add worker stopped before its first file (worker status 255)"}},
    };
    run_table(cases);
}

}  // namespace
}  // namespace mox::launch

namespace mox::launch {
namespace {

// An entry of the archive's own name, extracted where the archive lies,
// would be created over it and truncate it while it is read.
TEST_F(FailureTable, AnEntryNeverOverwritesItsArchive) {
    auto self = [](const fs::path& w) {
        write_archive(w / "T.ARK", {"T.ARK", "B.TXT"});
        fs::create_hard_link(w / "T.ARK", w / "LINK.ARK");
    };
    const std::vector<Case> cases = {
        {"an entry named as the archive",
         self,
         "extract --existing=replace T.ARK",
         "",
         ">/dev/null",
         EXIT_FAILED,
         {"mox: extract: T.ARK: not extracted: it would be written over the archive"}},
        {"an entry named as a link to the archive",
         self,
         "extract --existing=replace LINK.ARK",
         "",
         ">/dev/null",
         EXIT_FAILED,
         {"mox: extract: T.ARK: not extracted: it would be written over the archive"}},
        {"the same into another directory",
         [self](const fs::path& w) {
             self(w);
             fs::create_directory(w / "OUT");
         },
         "extract -C OUT T.ARK",
         "",
         ">/dev/null",
         EXIT_DONE,
         {}},
    };
    run_table(cases);
    for (int n : {0, 1}) {
        const fs::path w = root_ / ("case" + std::to_string(n));
        EXPECT_EQ(fs::file_size(w / "T.ARK"), 2 * (33 + 3) + 2u) << n;
        EXPECT_EQ(slurp(w / "B.TXT"), "xyz") << n;
    }
    EXPECT_EQ(slurp(root_ / "case2" / "OUT" / "T.ARK"), "xyz");
}

}  // namespace
}  // namespace mox::launch

namespace mox::launch {
namespace {

// What a worker says itself comes out in the program's shape; a worker
// killed by a signal is said with its status.
TEST_F(FailureTable, WhatTheWorkerSaysItself) {
    auto fake = [](const std::string& body) {
        return [body](const fs::path& w) {
            spit(w / "A.TXT", "alpha");
            fs::create_directory(w / "bin");
            spit(w / "bin" / "mox1", "#!/bin/sh\n" + body);
            fs::permissions(w / "bin" / "mox1", fs::perms::owner_all);
        };
    };
    const std::string env = "MOX_WORKER_DIR=bin";
    const std::vector<Case> cases = {
        {"a line of the worker",
         fake("echo 'mox1: no room for the panel' >&2\nexit 255\n"),
         "add T.ARK",
         env,
         ">/dev/null",
         EXIT_FAILED,
         {"mox: add: no room for the panel (the add worker)",
          "mox: add: T.ARK: the add worker stopped before its first file (worker status 255)"}},
        {"a worker killed",
         fake("kill -KILL $$\n"),
         "add T.ARK",
         env,
         ">/dev/null",
         EXIT_FAILED,
         {"mox: add: the add worker was killed by signal 9 (worker status 137)"}},
    };
    run_table(cases);
}

}  // namespace
}  // namespace mox::launch

namespace mox::launch {
namespace {

// --json keeps the worker's own status beside the program's, and the
// problems said, in the report.
TEST_F(FailureTable, JsonReportsKeepTheWorkersStatus) {
    const std::string limit = limited_workers(root_ / "limited", 20000);
    const fs::path w = root_ / "work";
    fs::create_directory(w);
    add_files(w);
    const std::string mox = "cd '" + w.string() + "' && " + limit + " '" + MOX_BIN_DIR + "/mox' ";
    Outcome o = run_shell(root_ / "run", mox + "add --json T.ARK");
    EXPECT_EQ(o.status, EXIT_FAILED);
    const std::string line =
        "mox: add: NOISE.BIN: not added: the file size limit is reached on T.ARK (worker status "
        "255)";
    EXPECT_EQ(o.err, line + "\n");
    EXPECT_NE(o.out.find("\"not_added\": [{\"name\": \"NOISE.BIN\", \"why\": \"\"}],\n "
                         "\"worker_status\": 255, \"status\": 2, \"problems\": [\"" +
                         line + "\"],\n \"stopped\": null}\n"),
              std::string::npos)
        << o.out;
    EXPECT_EQ(
        o.out.rfind(
            "{\"command\": \"add\", \"archive\": \"T.ARK\", \"added\": [\n  {\"name\": \"A.TXT\"",
            0),
        0u)
        << o.out;

    fs::remove(w / "A.TXT");
    o = run_shell(root_ / "run", mox + "extract --json T.ARK A.TXT BIG.TXT");
    EXPECT_EQ(o.status, EXIT_PARTIAL) << o.err;  // BIG.TXT is there: skipped
    EXPECT_EQ(o.out,
              "{\"command\": \"extract\", \"archive\": \"T.ARK\", \"entries\": [\n"
              "  {\"name\": \"A.TXT\", \"outcome\": \"extracted\"},\n"
              "  {\"name\": \"BIG.TXT\", \"outcome\": \"skipped\"}],\n"
              " \"moved\": false,\n"
              " \"worker_status\": 0, \"status\": 1, \"problems\": [],\n"
              " \"stopped\": null}\n");
}

}  // namespace
}  // namespace mox::launch

namespace mox::launch {
namespace {

// An archive name that is a symbolic link leading to no file (dangling, or a
// loop) is never created through, and the command ends at once, saying so:
// each run has the table's deadline on the process.
TEST_F(FailureTable, AnArchiveLinkThatLeadsNowhere) {
    auto dangling = [](const fs::path& w) {
        spit(w / "A.TXT", "alpha");
        fs::create_symlink("GONE.ARK", w / "T.ARK");
    };
    auto loop = [](const fs::path& w) {
        spit(w / "A.TXT", "alpha");
        fs::create_symlink("U.ARK", w / "T.ARK");
        fs::create_symlink("T.ARK", w / "U.ARK");
    };
    const std::vector<Case> cases = {
        {"a dangling link",
         dangling,
         "add T.ARK A.TXT",
         "",
         ">/dev/null",
         EXIT_FAILED,
         {"mox: add: T.ARK: a symbolic link that leads to no file (No such file or directory): a "
          "new archive is not created through it"}},
        {"a loop of links",
         loop,
         "add T.ARK A.TXT",
         "",
         ">/dev/null",
         EXIT_FAILED,
         {"mox: add: T.ARK: cannot open: Too many levels of symbolic links"}},
    };
    run_table(cases);
    // Nothing was made where the dangling link leads.
    EXPECT_FALSE(fs::exists(root_ / "case0" / "GONE.ARK"));
    EXPECT_TRUE(fs::is_symlink(root_ / "case0" / "T.ARK"));
}

}  // namespace
}  // namespace mox::launch

namespace mox::launch {
namespace {

// A source that is gone by the time the worker opens it (a worker that
// deletes it first stands for another program) fails its entry alone: it is
// said, and the files after it are added all the same.
TEST_F(FailureTable, ASourceThatVanishesDuringAnAdd) {
    auto vanishing = [](const std::string& gone) {
        return [gone](const fs::path& w) {
            for (int i = 0; i < 4; ++i) {
                spit(w / (std::string(1, static_cast<char>('A' + i)) + ".TXT"),
                     prose(3000, static_cast<unsigned>(i)));
            }
            fs::create_directory(w / "bin");
            spit(w / "bin" / "mox1", "#!/bin/sh\n" + own_worker_lines() + "rm -f " + gone +
                                         "\nexec '" + std::string(MOX_BIN_DIR) + "/mox1' \"$@\"\n");
            fs::permissions(w / "bin" / "mox1", fs::perms::owner_all);
        };
    };
    const std::string env = "MOX_WORKER_DIR=bin";
    const std::vector<Case> cases = {
        {"named on the command line",
         vanishing("B.TXT"),
         "add T.ARK A.TXT B.TXT C.TXT D.TXT",
         env,
         ">/dev/null",
         EXIT_FAILED,
         {"mox: add: B.TXT: not added: cannot open it: No such file or directory (worker status "
          "255)"}},
        {"two of a folder's files",
         vanishing("A.TXT C.TXT"),
         "add --store T.ARK",
         env,
         ">/dev/null",
         EXIT_FAILED,
         {"mox: add: A.TXT: not added: cannot open it: No such file or directory (worker status "
          "255)",
          "mox: add: C.TXT: not added: cannot open it: No such file or directory (worker status "
          "255)"}},
    };
    run_table(cases);
    const std::vector<std::vector<std::string>> kept = {{"A.TXT", "C.TXT", "D.TXT"},
                                                        {"B.TXT", "D.TXT"}};
    for (size_t c = 0; c < kept.size(); ++c) {
        const fs::path w = root_ / ("case" + std::to_string(c));
        const std::string a = slurp(w / "T.ARK");
        const ArchiveScan s = scan_archive_bytes(std::vector<uint8_t>(a.begin(), a.end()));
        EXPECT_EQ(s.how, ArchiveStop::end_mark) << c;
        std::vector<std::string> names;
        for (const ArchiveEntry& e : s.live()) names.push_back(e.name);
        EXPECT_EQ(names, kept[c]) << c;
        Outcome t = run_shell(root_ / "run",
                              "cd '" + w.string() + "' && '" + MOX_BIN_DIR + "/mox' test T.ARK");
        EXPECT_EQ(t.status, EXIT_DONE) << t.out << t.err;
    }
}

}  // namespace
}  // namespace mox::launch

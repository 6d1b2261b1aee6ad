// Folder trees through an archive, end to end: add -r keeps paths, types,
// modes, links, empty folders and nanosecond times; list, extract and
// compare use them; delete and compact keep the index true; an index that
// lies about paths writes nothing outside the target.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "cli_fixture.h"
#include "launcher/archive/tree_index.h"
#include "launcher/cli/status.h"

namespace mox::launch {
namespace {

using Trees = Cli;

// What stands at each path under `root`, links not followed: type, mode,
// size or link target, modification time to the nanosecond, and for files
// with several names the first path of that inode.
std::map<std::string, std::string> metadata_of(const fs::path& root, bool folder_times = true) {
    std::map<std::string, std::string> out;
    std::map<std::pair<dev_t, ino_t>, std::string> first;
    std::vector<std::string> paths;
    if (!fs::exists(root)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        paths.push_back(it->path().lexically_relative(root).string());
    }
    std::sort(paths.begin(), paths.end());
    for (const std::string& p : paths) {
        struct stat st;
        EXPECT_EQ(::lstat((root / p).c_str(), &st), 0) << p;
        std::string d = S_ISDIR(st.st_mode) ? "dir" : S_ISLNK(st.st_mode) ? "link" : "file";
        char mode[16];
        std::snprintf(mode, sizeof mode, " %04o", static_cast<unsigned>(st.st_mode & 07777));
        if (!S_ISLNK(st.st_mode)) d += mode;
        if (S_ISLNK(st.st_mode)) d += " -> " + fs::read_symlink(root / p).string();
        if (S_ISREG(st.st_mode)) d += " " + slurp(root / p);
        if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
            auto [at, fresh] = first.emplace(std::make_pair(st.st_dev, st.st_ino), p);
            if (!fresh) d += " same as " + at->second;
        }
        if (!S_ISDIR(st.st_mode) || folder_times) {
            d +=
                " @" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        }
        out[p] = d;
    }
    return out;
}

void set_time(const fs::path& p, int64_t sec, long nsec) {
    const struct timespec t[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The lines of a tree listing but its totals.
std::vector<std::string> listed_paths(const std::string& out) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = out.find('\n', at);
        lines.push_back(out.substr(at, end - at));
        at = end == std::string::npos ? out.size() : end + 1;
    }
    if (!lines.empty()) lines.pop_back();  // the totals
    return lines;
}

struct TreeCase {
    const char* what;
    std::function<void(const fs::path&)> make;
};

// Each tree is made under `root`; folder times are set last, after what is
// made inside.
const std::vector<TreeCase>& tree_cases() {
    static const std::vector<TreeCase> cases = {
        {"modes and sub-second times",
         [](const fs::path& r) {
             fs::create_directories(r / "bin");
             spit(r / "bin/run.sh", "#!/bin/sh\necho hi\n");
             spit(r / "bin/data", prose(5000, 3));
             spit(r / "secret", "private");
             ::chmod((r / "bin/run.sh").c_str(), 0755);
             ::chmod((r / "secret").c_str(), 0600);
             ::chmod((r / "bin").c_str(), 0750);
             set_time(r / "bin/run.sh", 1600000000, 123456789);
             set_time(r / "bin/data", 1600000001, 1);
             set_time(r / "secret", 1234567890, 999999999);
             set_time(r / "bin", 1500000000, 500000000);
         }},
        {"file and dangling links, hard links",
         [](const fs::path& r) {
             fs::create_directories(r / "lib");
             spit(r / "lib/libx.so.1", "elf");
             fs::create_symlink("libx.so.1", r / "lib/libx.so");
             fs::create_symlink("../nowhere/at all", r / "lib/dangling");
             fs::create_directory_symlink("lib", r / "lib-link");
             fs::create_hard_link(r / "lib/libx.so.1", r / "lib/again");
             set_time(r / "lib/libx.so", 1400000000, 42);
             set_time(r / "lib", 1300000000, 7);
         }},
        {"empty folders, unicode names, names no 8.3 name can be",
         [](const fs::path& r) {
             fs::create_directories(r / "empty/deeper/still");
             fs::create_directories(r / "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac");
             spit(r / "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac/na\xc3\xafve.txt", "unicode");
             spit(r / "a very long name.markdown", "long");
             spit(r / "README", "one");
             fs::create_directories(r / "sub");
             spit(r / "sub/README", "two: the same name in another folder");
             ::chmod((r / "empty/deeper").c_str(), 0700);
             set_time(r / "empty/deeper/still", 1000000000, 1);
             set_time(r / "empty/deeper", 1000000001, 2);
         }},
    };
    return cases;
}

TEST_F(Trees, EveryKindOfTreeMakesTheRoundTrip) {
    for (const TreeCase& c : tree_cases()) {
        SCOPED_TRACE(c.what);
        fs::remove_all(work_);
        fs::create_directories(work_ / "src");
        c.make(work_ / "src");
        const std::map<std::string, std::string> want = metadata_of(work_ / "src");

        Outcome o = mox("add --batch T.MOX -r .", "cd src &&");
        ASSERT_EQ(o.status, EXIT_DONE) << o.out << o.err;
        fs::rename(work_ / "src/T.MOX", work_ / "T.MOX");
        // The archive alone holds the tree: no map beside it.
        o = mox("extract --batch -C out T.MOX");
        ASSERT_EQ(o.status, EXIT_DONE) << o.out << o.err;
        EXPECT_EQ(metadata_of(work_ / "out"), want);
        o = mox("compare T.MOX out");
        EXPECT_EQ(o.status, EXIT_DONE) << o.out << o.err;

        // list --json holds every path of the tree, with its type.
        o = mox("list --json T.MOX");
        ASSERT_EQ(o.status, EXIT_DONE) << o.err;
        for (const auto& [path, what] : want) {
            EXPECT_NE(o.out.find("\"path\": \"" + path + "\""), std::string::npos) << path;
        }
        EXPECT_EQ(o.out.find("~MOXTREE"), std::string::npos);
    }
}

TEST_F(Trees, CompareSeesModeTimeAndLinkChanges) {
    tree_cases()[1].make(work_ / "src");
    spit(work_ / "src/plain", "plain");
    ASSERT_EQ(mox("add --batch ../T.MOX -r .", "cd src &&").status, EXIT_DONE);
    ASSERT_EQ(mox("extract --batch -C out T.MOX").status, EXIT_DONE);
    ::chmod((work_ / "out/plain").c_str(), 0600);
    fs::remove(work_ / "out/lib/libx.so");
    fs::create_symlink("elsewhere", work_ / "out/lib/libx.so");
    set_time(work_ / "out/lib", 1, 0);
    fs::remove_all(work_ / "out/lib-link");
    const Outcome o = mox("compare T.MOX out");
    EXPECT_EQ(o.status, EXIT_PARTIAL);
    EXPECT_NE(o.out.find("mode differs (0644 in the archive, 0600 on disk)  (plain)"),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("(link)        link target differs  (lib/libx.so)"), std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("(folder)      time differs"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("(link)        missing on disk  (lib-link)"), std::string::npos) << o.out;
}

TEST_F(Trees, PathsAndPatternsChooseWhatIsExtracted) {
    tree_cases()[2].make(work_ / "src");
    ASSERT_EQ(mox("add --batch ../T.MOX -r .", "cd src &&").status, EXIT_DONE);
    Outcome o = mox("extract --batch -C out T.MOX sub 'caf*/*.txt' empty/deeper");
    ASSERT_EQ(o.status, EXIT_DONE) << o.out << o.err;
    std::set<std::string> got;
    for (const auto& [path, what] : metadata_of(work_ / "out")) got.insert(path);
    EXPECT_EQ(got,
              (std::set<std::string>{"sub", "sub/README", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac",
                                     "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac/na\xc3\xafve.txt",
                                     "empty", "empty/deeper", "empty/deeper/still"}));
    o = mox("extract --batch -C out2 T.MOX nothing/such");
    EXPECT_EQ(o.status, EXIT_PARTIAL);
    EXPECT_EQ(o.err,
              "mox: extract: nothing/such: no entry matches\n"
              "mox: extract: T.MOX: nothing to extract\n");
}

// compare A.MOX DIR PATH... and compare -C DIR A.MOX PATH... hold only what
// the paths choose; a path that chooses nothing is said, status 1.
TEST_F(Trees, PathsAndPatternsChooseWhatIsCompared) {
    tree_cases()[2].make(work_ / "src");
    ASSERT_EQ(mox("add --batch ../T.MOX -r .", "cd src &&").status, EXIT_DONE);
    ASSERT_EQ(mox("extract --batch -C out T.MOX").status, EXIT_DONE);
    spit(work_ / "out/README", "changed");  // only the top README differs
    struct stat sub;
    ASSERT_EQ(::stat((work_ / "out/sub").c_str(), &sub), 0);
    spit(work_ / "out/sub/extra", "not in the archive");
    set_time(work_ / "out/sub", sub.st_mtim.tv_sec, sub.st_mtim.tv_nsec);  // as extracted
    spit(work_ / "out/stray", "not in the archive either");
    struct Case {
        const char* args;
        int status;
        const char* summary;
        const char* err;
    };
    const Case cases[] = {
        {"compare T.MOX out", EXIT_PARTIAL, "9 entries compared: 8 same, 1 differ", ""},
        {"compare T.MOX out sub 'caf*'", EXIT_DONE, "4 entries compared: 4 same, 0 differ", ""},
        {"compare -C out T.MOX README", EXIT_PARTIAL, "1 entry compared: 0 same, 1 differ", ""},
        {"compare -C out T.MOX sub", EXIT_DONE, "2 entries compared: 2 same, 0 differ", ""},
        {"compare T.MOX out 'empty/*'", EXIT_DONE, "2 entries compared: 2 same, 0 differ", ""},
        {"compare T.MOX out nothing/such sub", EXIT_PARTIAL, "2 entries compared: 2 same",
         "mox: compare: nothing/such: no entry matches\n"},
        {"compare --all T.MOX out sub", EXIT_PARTIAL,
         "2 entries compared: 2 same, 0 differ, 0 missing on disk, 1 file not in the archive", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome o = mox(c.args);
        EXPECT_EQ(o.status, c.status) << o.out << o.err;
        EXPECT_NE(o.out.find(c.summary), std::string::npos) << o.out;
        EXPECT_EQ(o.err, c.err);
    }
    // The file the paths leave out is not said; the one under them is.
    const Outcome o = mox("compare --all T.MOX out sub");
    EXPECT_NE(o.out.find("sub/extra     not in the archive"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("stray"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("(empty"), std::string::npos) << o.out;
}

TEST_F(Trees, ExcludeLeavesOutNamesAndPathsOnAddAndExtract) {
    tree_cases()[2].make(work_ / "src");
    Outcome o =
        mox("add --batch ../T.MOX -r . --exclude README --exclude 'empty/deeper'", "cd src &&");
    ASSERT_EQ(o.status, EXIT_DONE) << o.out << o.err;
    o = mox("list T.MOX");
    EXPECT_EQ(listed_paths(o.out),
              (std::vector<std::string>{"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac/", "empty/", "sub/",
                                        "a very long name.markdown",
                                        "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac/na\xc3\xafve.txt"}))
        << o.out;
    o = mox("extract --batch -C out T.MOX --exclude 'caf*' --exclude '*.MARKDOWN'");
    ASSERT_EQ(o.status, EXIT_DONE) << o.out << o.err;
    std::set<std::string> got;
    for (const auto& [path, what] : metadata_of(work_ / "out")) got.insert(path);
    EXPECT_EQ(got, (std::set<std::string>{"empty", "sub"}));
}

TEST_F(Trees, ToStdoutWritesTheChosenContentsInArchiveOrder) {
    fs::create_directories(work_ / "src/b");
    spit(work_ / "src/a.txt", "first\n");
    spit(work_ / "src/b/big.txt", prose(70000, 9));  // squeezed
    ASSERT_EQ(mox("add --batch ../T.MOX -r .", "cd src &&").status, EXIT_DONE);
    Outcome o = mox("extract -O T.MOX b a.txt");
    EXPECT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_EQ(o.out, "first\n" + prose(70000, 9));
    EXPECT_FALSE(fs::exists(work_ / "a.txt"));
    EXPECT_FALSE(fs::exists(work_ / "b"));
    o = mox("extract --to-stdout T.MOX nothing");
    EXPECT_EQ(o.status, EXIT_PARTIAL);
    EXPECT_EQ(o.out, "");
}

TEST_F(Trees, UpdateTakesOnlyWhatIsNewerThanItsCopy) {
    fs::create_directories(work_ / "src/d");
    spit(work_ / "src/old.txt", "old");
    spit(work_ / "src/d/new.txt", "first");
    set_time(work_ / "src/old.txt", 1600000000, 5);
    set_time(work_ / "src/d/new.txt", 1600000000, 5);
    ASSERT_EQ(mox("add --batch ../T.MOX -r .", "cd src &&").status, EXIT_DONE);
    Outcome o = mox("add --batch -u ../T.MOX -r .", "cd src &&");
    EXPECT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_EQ(o.out, "../T.MOX: nothing newer than the archive's copies\n");
    // One nanosecond newer is newer; a file not in the archive is new.
    spit(work_ / "src/d/new.txt", "second");
    set_time(work_ / "src/d/new.txt", 1600000000, 6);
    spit(work_ / "src/d/more.txt", "more");
    o = mox("add --batch -u ../T.MOX -r .", "cd src &&");
    EXPECT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_NE(o.out.find("2 files added, 1 old entry removed"), std::string::npos) << o.out;
    ASSERT_EQ(mox("extract --batch -C out T.MOX").status, EXIT_DONE);
    EXPECT_EQ(slurp(work_ / "out/d/new.txt"), "second");
    EXPECT_EQ(slurp(work_ / "out/d/more.txt"), "more");
    EXPECT_EQ(slurp(work_ / "out/old.txt"), "old");
}

TEST_F(Trees, APipelineOfAddToStandardOutputAndExtractFromStandardInput) {
    tree_cases()[1].make(work_ / "src");
    const std::map<std::string, std::string> want = metadata_of(work_ / "src");
    const std::string mox_bin = std::string("'") + MOX_BIN_DIR + "/mox'";
    const std::string cmd = "cd '" + (work_ / "src").string() + "' && " + mox_bin +
                            " add --batch - -r . 2>'" + (root_ / "add.err").string() + "' | " +
                            mox_bin + " extract --batch - -C '" + (work_ / "out").string() +
                            "' >/dev/null 2>'" + (root_ / "extract.err").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0)
        << slurp(root_ / "add.err") << slurp(root_ / "extract.err");
    EXPECT_EQ(metadata_of(work_ / "out"), want);
    // The add's lines went to standard error, the archive alone to the pipe.
    EXPECT_NE(slurp(root_ / "add.err").find("1 file added"), std::string::npos);
    EXPECT_FALSE(fs::exists(work_ / "src" / "-"));
    // An empty standard input is an empty archive.
    Outcome o = mox("list -", "");
    EXPECT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_NE(o.out.find("0 files"), std::string::npos) << o.out;
}

// A reader that goes away before the archive is all written (a pipe into
// head) leaves no spooled copy of the archive behind in the temporary folder.
TEST_F(Trees, AnAddToAClosedPipeLeavesNoSpooledArchive) {
    fs::create_directories(work_ / "src");
    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919u) >> 5);
    test::write_file(work_ / "src" / "big.bin", big);
    fs::create_directories(root_ / "tmp");
    const std::string mox_bin = std::string("'") + MOX_BIN_DIR + "/mox'";
    const std::string cmd = "cd '" + (work_ / "src").string() + "' && TMPDIR='" +
                            (root_ / "tmp").string() + "' " + mox_bin +
                            " add --batch --store - -r . 2>/dev/null | head -c 1 >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

// The source "-": standard input added as one entry under --name's path,
// spooled through a private file that nothing leaves behind.
TEST_F(Trees, StandardInputIsAddedAsOneEntryUnderItsName) {
    const std::string data = prose(5000, 7) + std::string("\0\x01\xff", 3);
    spit(root_ / "in", data);
    fs::create_directories(root_ / "tmp");
    const std::string tmp = "TMPDIR='" + (root_ / "tmp").string() + "'";
    const std::string mox_bin = tmp + " '" + MOX_BIN_DIR + "/mox'";
    // mox ARGS with standard input from root_/in, in the working folder;
    // `then` takes its standard output.
    auto fed = [&](const std::string& args, const std::string& then = "") {
        const std::string cmd = "cd '" + work_.string() + "' && " + mox_bin + " " + args + " <'" +
                                (root_ / "in").string() + "'" + then + " >'" +
                                (root_ / "out").string() + "' 2>'" + (root_ / "err").string() + "'";
        const int w = std::system(cmd.c_str());
        return Outcome{WIFEXITED(w) ? WEXITSTATUS(w) : -1, slurp(root_ / "out"),
                       slurp(root_ / "err")};
    };
    Outcome o = fed("add --batch A.MOX - --name docs/x.txt");
    ASSERT_EQ(o.status, EXIT_DONE) << o.out << o.err;
    EXPECT_EQ(o.err, "");
    o = fed("add --batch A.MOX -");
    ASSERT_EQ(o.status, EXIT_DONE) << o.out << o.err;
    EXPECT_EQ(o.err,
              "mox: add: -: standard input is added as STDIN (--name PATH gives it a path)\n");
    o = mox("list A.MOX");
    EXPECT_EQ(listed_paths(o.out), (std::vector<std::string>{"docs/x.txt", "STDIN"})) << o.out;
    // -v: the worker's status line names the source as it was typed, "-",
    // never the copy in the private folder.
    for (const char* name : {" --name docs/x.txt", ""}) {
        o = fed(std::string("add --batch -v V.MOX -") + name);
        EXPECT_EQ(o.status, EXIT_DONE) << o.err;
        EXPECT_NE(o.out.find("Squeezing :  -\n"), std::string::npos) << o.out;
        EXPECT_EQ((o.out + o.err).find("mox-stdin"), std::string::npos) << o.out << o.err;
        fs::remove(work_ / "V.MOX");
    }
    ASSERT_EQ(mox("extract --batch -C out A.MOX").status, EXIT_DONE);
    EXPECT_EQ(slurp(work_ / "out/docs/x.txt"), data);
    EXPECT_EQ(slurp(work_ / "out/STDIN"), data);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(fs::status(work_ / "out/docs/x.txt").permissions(),
              static_cast<fs::perms>(0666 & ~mask));

    // Through both pipes: the archive of - on standard output.
    o = fed("add --batch - - --name a/b.bin", " | " + mox_bin + " extract --batch -O - a/b.bin");
    EXPECT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_EQ(o.out, data);

    // Refused before anything is read or made.
    struct Refusal {
        const char* args;
        const char* err;
    };
    const Refusal refusals[] = {
        {"add --batch A.MOX - other",
         "mox: add: -: standard input is added alone: no other PATH with it (./- names a file "
         "-)\n"},
        {"add --batch A.MOX - --name ../up",
         "mox: add: --name ../up: not a path for an entry: it climbs out through ..\n"},
        {"add --batch A.MOX - --name /etc/x",
         "mox: add: --name /etc/x: not a path for an entry: it is absolute\n"},
        {"add --batch A.MOX --name y",
         "mox: add: --name y: names standard input, which is the "
         "source -\n"},
        {"add --batch --move A.MOX -", "mox: add: -: --move needs files, not standard input\n"},
    };
    const std::string before = slurp(work_ / "A.MOX");
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.args);
        o = fed(r.args);
        EXPECT_EQ(o.status, EXIT_USAGE);
        EXPECT_EQ(o.err, r.err);
    }
    EXPECT_EQ(slurp(work_ / "A.MOX"), before);
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

// An add to standard output that fails for one source still writes out the
// archive of what it added: with --move those files are gone from the disk.
TEST_F(Trees, AFailedAddToStandardOutputStillWritesWhatItAdded) {
    spit(work_ / "p.txt", "precious");
    Outcome o = mox("add --batch --move - p.txt /dev/null");
    EXPECT_EQ(o.status, EXIT_FAILED) << o.err;
    EXPECT_FALSE(fs::exists(work_ / "p.txt"));
    spit(work_ / "OUT.ARK", o.out);
    o = mox("extract --batch OUT.ARK -C out");
    EXPECT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_EQ(slurp(work_ / "out" / "p.txt"), "precious");
}

TEST_F(Trees, FlatExtractIsWhatTheWorkersAloneSee) {
    tree_cases()[2].make(work_ / "src");
    ASSERT_EQ(mox("add --batch ../T.MOX -r .", "cd src &&").status, EXIT_DONE);
    const Outcome o = mox("extract --batch --flat -C flat T.MOX");
    ASSERT_EQ(o.status, EXIT_DONE) << o.out << o.err;
    std::set<std::string> names, files;
    for (const ArchiveEntry& e : scan_archive_bytes(bytes_of(work_ / "T.MOX")).live()) {
        names.insert(e.name);
    }
    for (const auto& e : fs::directory_iterator(work_ / "flat")) {
        files.insert(e.path().filename().string());
    }
    EXPECT_EQ(files, names);
    EXPECT_EQ(files.count(TREE_INDEX_NAME), 1u);
    EXPECT_EQ(files.count("README~1"), 1u);  // sub/README, its name given
    // The index is a plain stored file: its bytes are the entry's body.
    std::vector<TreeRecord> records;
    std::string problem;
    const std::vector<uint8_t> body = bytes_of(work_ / "flat" / TREE_INDEX_NAME);
    EXPECT_TRUE(decode_tree_index(body.data(), body.size(), records, problem)) << problem;
}

TEST_F(Trees, DeleteAndCompactKeepTheIndexTrue) {
    tree_cases()[0].make(work_ / "src");
    ASSERT_EQ(mox("add --batch ../T.MOX -r .", "cd src &&").status, EXIT_DONE);
    Outcome o = mox("delete T.MOX bin/run.sh");
    ASSERT_EQ(o.status, EXIT_DONE) << o.out << o.err;
    o = mox("list T.MOX");
    // Folders, then files in archive order (the top folder's secret went
    // in before the folder bin's data).
    EXPECT_EQ(o.out.rfind("bin/\nsecret\nbin/data\n2 files, 1 folder, 0 links: 5007 bytes in ", 0),
              0u)
        << o.out;
    const std::string listed = o.out;
    o = mox("compact T.MOX");
    ASSERT_EQ(o.status, EXIT_DONE) << o.out << o.err;
    const ArchiveScan scan = scan_archive_bytes(bytes_of(work_ / "T.MOX"));
    size_t indexes = 0;
    for (const ArchiveEntry& e : scan.entries) indexes += is_tree_index_name(e.name) ? 1 : 0;
    EXPECT_EQ(indexes, 1u);                    // the old ones went with the compaction
    EXPECT_EQ(mox("list T.MOX").out, listed);  // every path where it was
    ASSERT_EQ(mox("extract --batch -C out T.MOX").status, EXIT_DONE);
    std::map<std::string, std::string> want = metadata_of(work_ / "src");
    want.erase("bin/run.sh");
    want.erase("bin");  // its time moved when run.sh was not made
    std::map<std::string, std::string> got = metadata_of(work_ / "out");
    got.erase("bin");
    EXPECT_EQ(got, want);
}

TEST_F(Trees, SalvageKeepsThePathsOfTheEntriesItKeeps) {
    tree_cases()[0].make(work_ / "src");
    ASSERT_EQ(mox("add --batch --store ../T.MOX -r .", "cd src &&").status, EXIT_DONE);
    std::vector<std::string> want = listed_paths(mox("list T.MOX").out);
    // The second entry's marker spoilt: damage in the middle.
    std::vector<uint8_t> bytes = bytes_of(work_ / "T.MOX");
    const ArchiveScan scan = scan_archive_bytes(bytes);
    const TreeView tree = read_tree_view_bytes(bytes, scan);
    ASSERT_TRUE(tree.sound);
    const TreeRecord* lost = tree.record_of(scan.entries[1].offset);
    ASSERT_NE(lost, nullptr);
    std::erase(want, lost->path);
    bytes[static_cast<size_t>(scan.entries[1].offset)] = 0;
    spit(work_ / "T.MOX", std::string(bytes.begin(), bytes.end()));
    Outcome o = mox("repair T.MOX --salvage S.MOX");
    ASSERT_EQ(o.status, EXIT_DONE) << o.out << o.err;
    o = mox("list S.MOX");
    EXPECT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_EQ(listed_paths(o.out), want) << o.out;
}

// An archive written by hand: A.TXT and B.TXT whose index gives them `a`
// and `b`, then the records given.
std::string archive_with(const std::vector<TreeRecord>& extra, const std::string& a,
                         const std::string& b) {
    std::string out;
    auto add = [&](const std::vector<uint8_t>& bytes) { out.append(bytes.begin(), bytes.end()); };
    add(encode_entry(entry("A.TXT", METHOD_STORED, 5, 5), {'a', 'l', 'p', 'h', 'a'}));
    add(encode_entry(entry("B.TXT", METHOD_STORED, 4, 4), {'b', 'e', 't', 'a'}));
    std::vector<TreeRecord> records = extra;
    TreeRecord r;
    r.kind = TreeKind::file;
    r.mode = 0644;
    r.offset = 0;
    r.dos_name = "A.TXT";
    r.path = a;
    records.push_back(r);
    r.offset = ENTRY_OVERHEAD + 5;
    r.dos_name = "B.TXT";
    r.path = b;
    records.push_back(r);
    add(tree_index_entry(records, 0x586F, 0x53D5));
    out += std::string("\xD5\x00", 2);
    return out;
}

TEST_F(Trees, AnIndexThatLiesWritesNothingOutsideTheTarget) {
    fs::create_directories(root_ / "outside");
    const std::string out_dir = (root_ / "outside").string();
    TreeRecord link;
    link.kind = TreeKind::symlink;
    link.mode = 0777;
    link.path = "a";
    link.target = out_dir;
    struct Case {
        const char* what;
        std::vector<TreeRecord> extra;
        std::string a, b;
        int status;
        std::set<std::string> inside;  // what the target holds after
    };
    const std::vector<Case> cases = {
        {"absolute", {}, out_dir + "/abs", "ok/b", EXIT_FAILED, {"ok", "ok/b"}},
        {"climbs", {}, "../outside/up", "x/../../outside/up2", EXIT_FAILED, {}},
        // The file's folder is made first; the link, made last, finds it there.
        {"through a link made in the run",
         {link},
         "a/passwd",
         "b",
         EXIT_PARTIAL,
         {"a", "a/passwd", "b"}},
        {"control characters", {}, "t\x1b[2Jx", "n\nl", EXIT_FAILED, {}},
        {"a NUL", {}, std::string("nul\0/../../x", 12), "fine", EXIT_FAILED, {"fine"}},
        {"a name too long for this system",
         {},
         std::string(300, 'n'),
         "fine",
         EXIT_PARTIAL,
         {"fine"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(work_ / "T");
        spit(work_ / "T.MOX", archive_with(c.extra, c.a, c.b));
        const Outcome o = mox("extract --batch -C T T.MOX");
        EXPECT_EQ(o.status, c.status) << o.out << o.err;
        EXPECT_TRUE(fs::is_empty(root_ / "outside"));
        std::set<std::string> inside;
        for (const auto& [path, what] : metadata_of(work_ / "T")) inside.insert(path);
        EXPECT_EQ(inside, c.inside);
        if (!inside.empty() && inside.count("a") != 0) {
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(work_ / "T/a")));  // not the link
        }
    }
}

// A writer stopped after its new index and before it marked the old one
// removed: readers take the last, the next writer removes the older.
TEST_F(Trees, OfTwoLiveIndexesTheLastIsTakenAndTheNextWriterRemovesTheOlder) {
    std::string bytes = archive_with({}, "old/a.txt", "old/b.txt");
    bytes.resize(bytes.size() - 2);  // the end mark goes after the second index
    TreeRecord r;
    r.kind = TreeKind::file;
    r.mode = 0644;
    r.offset = 0;
    r.dos_name = "A.TXT";
    r.path = "new/a.txt";
    const std::vector<uint8_t> second = tree_index_entry({r}, 0x586F, 0x53D5);
    bytes.append(second.begin(), second.end());
    bytes += std::string("\xD5\x00", 2);
    spit(work_ / "T.MOX", bytes);
    Outcome o = mox("list T.MOX");
    EXPECT_EQ(o.out, "new/a.txt\nB.TXT\n2 files, 0 folders, 0 links: 9 bytes in 9 (100%)\n");
    EXPECT_EQ(o.err, "");
    o = mox("repair T.MOX");
    EXPECT_EQ(o.status, EXIT_DONE) << o.err;
    size_t live = 0;
    for (const ArchiveEntry& e : scan_archive_bytes(bytes_of(work_ / "T.MOX")).entries) {
        live += !e.removed() && is_tree_index_name(e.name) ? 1 : 0;
    }
    EXPECT_EQ(live, 1u);
    EXPECT_EQ(mox("list T.MOX").out,
              "new/a.txt\nB.TXT\n2 files, 0 folders, 0 links: 9 bytes in 9 (100%)\n");
}

TEST_F(Trees, AnUnsoundIndexIsSaidAndTheNamesAreUsed) {
    std::string bytes = archive_with({}, "deep/a.txt", "deep/b.txt");
    bytes[bytes.size() - 5] ^= 0x40;  // a byte of the index's CRC
    spit(work_ / "T.MOX", bytes);
    Outcome o = mox("list T.MOX");
    EXPECT_EQ(o.status, EXIT_DONE);
    EXPECT_NE(o.out.find("A.TXT"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(TREE_INDEX_NAME), std::string::npos) << o.out;
    EXPECT_EQ(o.err,
              "mox: list: T.MOX: its tree index is not sound (its CRC differs: the index was "
              "changed or cut): its entries are taken by their 8.3 names\n");
    o = mox("extract --batch -C T T.MOX A.TXT");
    EXPECT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_EQ(slurp(work_ / "T/A.TXT"), "alpha");
}

// Removes the tree `name` of the open folder `at`, folder by folder (a tree
// deeper than a whole path cannot be removed by its paths).
void remove_tree_at(int at, const char* name) {
    const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ::unlinkat(at, name, 0);
        return;
    }
    std::vector<std::string> names;
    if (DIR* d = ::fdopendir(::dup(fd))) {
        while (dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        }
        ::closedir(d);
    }
    for (const std::string& n : names) remove_tree_at(fd, n.c_str());
    ::close(fd);
    ::unlinkat(at, name, AT_REMOVEDIR);
}

// The folder `levels` deep of names `name` under `top`, open; -1 when one is
// missing. With `make`, the folders are made on the way.
int nested_folder(int top, int levels, const std::string& name, bool make) {
    int fd = ::fcntl(top, F_DUPFD_CLOEXEC, 0);
    for (int i = 0; i < levels && fd >= 0; ++i) {
        if (make && ::mkdirat(fd, name.c_str(), 0750) != 0) {
            ::close(fd);
            return -1;
        }
        const int next =
            ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    return fd;
}

// A file whose path is longer than the system takes whole (40 folders of
// 120-byte names) goes in with its path and comes back with its bytes, its
// mode and its path; --move deletes it after it went in.
TEST_F(Trees, AFileDeeperThanAWholePathMakesTheRoundTrip) {
    const std::string name(120, 'f');
    const int levels = 40;
    ASSERT_TRUE(fs::create_directory(work_ / "src"));
    spit(work_ / "src/top.txt", "top");
    const int src = ::open((work_ / "src").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(src, 0);
    int deep = nested_folder(src, levels, name, true);
    ASSERT_GE(deep, 0);
    const std::string body(70000, 'z');
    int f = ::openat(deep, "LAST.TXT", O_WRONLY | O_CREAT | O_CLOEXEC, 0604);
    ASSERT_GE(f, 0);
    ASSERT_EQ(::write(f, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    ::close(f);
    ::fchmodat(deep, "LAST.TXT", 0604, 0);
    ::close(deep);

    Outcome o = mox("add --batch T.MOX -r src");
    EXPECT_EQ(o.status, EXIT_DONE) << o.out << o.err;
    EXPECT_NE(o.out.find("2 files added"), std::string::npos) << o.out;
    o = mox("extract --batch -C out T.MOX");
    EXPECT_EQ(o.status, EXIT_DONE) << o.out << o.err;
    EXPECT_EQ(slurp(work_ / "out/src/top.txt"), "top");
    const int out = ::open((work_ / "out/src").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(out, 0);
    deep = nested_folder(out, levels, name, false);
    ::close(out);
    ASSERT_GE(deep, 0);
    struct stat st;
    ASSERT_EQ(::fstatat(deep, "LAST.TXT", &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    std::string back(body.size() + 1, '\0');
    f = ::openat(deep, "LAST.TXT", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(f, 0);
    back.resize(static_cast<size_t>(::read(f, back.data(), back.size())));
    ::close(f);
    ::close(deep);
    EXPECT_EQ(back, body);

    // --move: the deep file is deleted once it went in, its folders stay.
    o = mox("add --batch --move M.MOX -r src");
    EXPECT_EQ(o.status, EXIT_DONE) << o.out << o.err;
    deep = nested_folder(src, levels, name, false);
    ASSERT_GE(deep, 0);
    EXPECT_NE(::fstatat(deep, "LAST.TXT", &st, AT_SYMLINK_NOFOLLOW), 0);
    ::close(deep);
    ::close(src);
    const int work = ::open(work_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    remove_tree_at(work, "src");
    remove_tree_at(work, "out");
    ::close(work);
}

// A deep file alone in its folder under its own name: its run would be one
// in its own folder, which cannot be the worker's working folder.
TEST_F(Trees, ADeepFileAloneInItsFolderGoesInToo) {
    const std::string name(120, 'g');
    ASSERT_TRUE(fs::create_directory(work_ / "src"));
    const int src = ::open((work_ / "src").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(src, 0);
    const int deep = nested_folder(src, 40, name, true);
    ASSERT_GE(deep, 0);
    const int f = ::openat(deep, "ONLY.TXT", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(::write(f, "alone\n", 6), 6);
    ::close(f);
    ::close(deep);
    Outcome o = mox("add --batch T.MOX -r src");
    EXPECT_EQ(o.status, EXIT_DONE) << o.out << o.err;
    EXPECT_NE(o.out.find("1 file added"), std::string::npos) << o.out;
    o = mox("test T.MOX");
    EXPECT_EQ(o.status, EXIT_DONE) << o.out << o.err;
    ::close(src);
    const int work = ::open(work_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    remove_tree_at(work, "src");
    ::close(work);
}

}  // namespace
}  // namespace mox::launch

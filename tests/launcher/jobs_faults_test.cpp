// add -j 4 under the faults that one worker meets: a second writer at the
// same time and a disk that fills. Workers side by side must lose nothing
// that either add reported added, and a full disk must leave an archive
// that a -j 1 add on the same disk could leave: sound, every entry it
// holds whole, the file that did not fit named.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "launcher/archive/lock.h"
#include "launcher/archive/tree_index.h"
#include "launcher/cli/status.h"
#include "tests/launcher/cli_fixture.h"
#include "tests/launcher/mox_process.h"

namespace mox::launch {
namespace {

// The names an add's stdout says were added ("added NAME ..." lines).
std::vector<std::string> added_names(const std::string& out) {
    std::vector<std::string> names;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("added ", 0) != 0) continue;
        std::istringstream words(l.substr(6));
        std::string name;
        words >> name;
        names.push_back(name);
    }
    return names;
}

class JobsFaults : public Cli {
   protected:
    // `count` files of `size` bytes under DIR/d0..d3 (noise or prose in
    // turn), their names flat (the DOS names an add without -r gives).
    std::map<std::string, std::string> make_files(const std::string& dir, int count, size_t size,
                                                  unsigned seed) {
        std::map<std::string, std::string> files;
        for (int i = 0; i < count; ++i) {
            const std::string sub = dir + "/d" + std::to_string(i % 4);
            fs::create_directories(work_ / sub);
            const std::string name = dir.substr(0, 1) + std::to_string(i) + ".TXT";
            const auto s = seed + static_cast<unsigned>(i);
            const std::string data = i % 2 == 0 ? noise(size + static_cast<size_t>(i), s)
                                                : prose(size * 3 + static_cast<size_t>(i), s);
            spit(work_ / sub / name, data);
            files[name] = data;
        }
        return files;
    }

    // Extracts ARCHIVE (in the working directory) flat into OUT and checks
    // that it holds exactly `names`, each with its content from `files`.
    void expect_holds(const std::string& archive, const std::vector<std::string>& names,
                      const std::map<std::string, std::string>& files) {
        fs::remove_all(work_ / "OUT");
        const Outcome t = mox("test -q " + archive);
        EXPECT_EQ(t.status, 0) << t.out << t.err;
        const Outcome x = mox("extract -q --flat -C OUT " + archive);
        ASSERT_EQ(x.status, 0) << x.err;
        size_t seen = 0;
        for (const auto& e : fs::directory_iterator(work_ / "OUT")) {
            const std::string name = e.path().filename().string();
            if (name == "~MOXTREE.IDX") continue;  // --flat gives the index as a file
            auto it = files.find(name);
            ASSERT_NE(it, files.end()) << name;
            EXPECT_EQ(slurp(e.path()), it->second) << name;
            ++seen;
        }
        EXPECT_EQ(seen, names.size());
        for (const std::string& n : names) EXPECT_TRUE(fs::exists(work_ / "OUT" / n)) << n;
    }
};

TEST_F(JobsFaults, TwoAddsOfFourWorkersEachLoseNothingThatEitherReportedAdded) {
    std::map<std::string, std::string> files = make_files("ONE", 120, 20000, 1);
    files.merge(make_files("TWO", 120, 20000, 500));
    for (const bool exists : {false, true}) {
        SCOPED_TRACE(exists ? "archive exists" : "archive created by both");
        fs::remove(work_ / "T.ARK");
        if (exists) spit(work_ / "T.ARK", "");
        auto start = [&](const char* dir) {
            return std::make_unique<MoxProcess>(
                work_, std::vector<std::string>{"add", "-v", "-r", "-j", "4", "T.ARK", dir},
                root_ / dir);
        };
        auto one = start("ONE");
        auto two = start("TWO");
        ASSERT_EQ(one->wait(), 0) << one->err();
        ASSERT_EQ(two->wait(), 0) << two->err();
        std::vector<std::string> reported;
        for (const std::string& out : {one->out(), two->out()}) {
            // Each add went side by side, not one worker after another.
            EXPECT_NE(out.find("workers at once"), std::string::npos) << out;
            EXPECT_NE(out.find("120 files added"), std::string::npos) << out;
            for (const std::string& n : added_names(out)) reported.push_back(n);
        }
        EXPECT_EQ(reported.size(), 240u);
        expect_holds("T.ARK", reported, files);
    }
}

// True when this machine lets the tests mount a small filesystem in a
// namespace of their own.
bool small_filesystems() {
    static const bool ok =
        std::system("unshare -rm sh -c 'mount -t tmpfs -o size=64k none /tmp' >/dev/null 2>&1") ==
        0;
    return ok;
}

// The working directory copied into a filesystem of `kib` KiB mounted over
// it in a namespace of the run's own; `add` runs there, and the archive it
// leaves is copied out to KEPT.ARK beside the working directory before the
// filesystem goes with the namespace.
Outcome add_on_small_fs(const fs::path& root, const fs::path& work, int kib,
                        const std::string& args) {
    const std::string script =
        "t=$(mktemp -d) && cp -a . \"$t\" && mount -t tmpfs -o size=" + std::to_string(kib) +
        "k none \"$PWD\" && cd \"$PWD\" && cp -a \"$t\"/. . && rm -rf \"$t\" && { '" + MOX_BIN_DIR +
        "/mox' " + args + " >../out 2>../err </dev/null; echo $? >../status; " +
        "cp T.ARK ../KEPT.ARK; }";
    const std::string cmd = "cd '" + work.string() + "' && unshare -rm sh -c '" + [&] {
        std::string quoted;
        for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted;
    }() + "'";
    Outcome o;
    if (std::system(cmd.c_str()) != 0) return o;
    o.status = std::stoi(slurp(root / "status"));
    o.out = slurp(root / "out");
    o.err = slurp(root / "err");
    return o;
}

TEST_F(JobsFaults, AFullDiskUnderFourWorkersLeavesWhatOneWorkerWould) {
    if (!small_filesystems()) GTEST_SKIP() << "no mount namespaces here (unshare -rm)";
    // 40 files of 40 KB of noise or 120 KB of prose: 3.2 MB, with 1.5 MB of
    // room beside them: a stored add fills it half way; a squeezed one fits,
    // though not beside its slices' segments.
    const std::map<std::string, std::string> files = make_files("src", 40, 40000, 9);
    for (const char* method : {"--store", "--squeeze"}) {
        SCOPED_TRACE(method);
        Outcome o[2];
        std::string archive[2];
        for (int k = 0; k < 2; ++k) {
            for (const char* n : {"OUT", "KEPT.ARK"}) fs::remove_all(work_ / n);
            fs::remove(root_ / "KEPT.ARK");
            o[k] = add_on_small_fs(
                root_, work_, 4800,
                std::string("add -v -r ") + (k == 0 ? "-j 1 " : "-j 4 ") + method + " T.ARK src");
            ASSERT_GE(o[k].status, 0) << "the run in a namespace of its own failed";
            archive[k] = slurp(root_ / "KEPT.ARK");
        }
        EXPECT_NE(o[1].out.find("workers at once"), std::string::npos) << o[1].out;
        EXPECT_EQ(o[1].status, o[0].status) << o[1].err;
        EXPECT_EQ(o[1].err, o[0].err);
        // The same files said added, in the same order: the slices from one
        // that failed, each run on its own, say their files as one run of
        // them all does.
        EXPECT_EQ(added_names(o[1].out), added_names(o[0].out));
        EXPECT_TRUE(index_dated_as(archive[0], archive[1]) == archive[0]) << "the archives differ";
        const std::vector<std::string> added = added_names(o[1].out);
        if (std::string(method) == "--store") {
            EXPECT_EQ(o[1].status, EXIT_FAILED);
            EXPECT_NE(o[1].err.find("not added: disk full on T.ARK"), std::string::npos)
                << o[1].err;
            EXPECT_GT(added.size(), 0u);
            EXPECT_LT(added.size(), files.size());
        } else {
            EXPECT_EQ(o[1].status, 0) << o[1].err;
            EXPECT_EQ(added.size(), files.size());
        }
        spit(work_ / "KEPT.ARK", archive[1]);
        expect_holds("KEPT.ARK", added, files);
    }
}

// A file size limit (ulimit -f) on mox and its workers: mox is not ended by
// SIGXFSZ (it was, putting the archive right after the worker's run), and
// -j 4 stops at the file -j 1 stops at, with the same words and archive.
TEST_F(JobsFaults, AFileSizeLimitUnderFourWorkersLeavesWhatOneWorkerWould) {
    // 1,200 files of some 3 KB or 9 KB: the tree index (some 70 KB) never
    // fits after the last entry below the limit, which is the write that
    // ended mox.
    const std::map<std::string, std::string> files = make_files("src", 1200, 3000, 3);
    Outcome o[2];
    std::string archive[2];
    for (int k = 0; k < 2; ++k) {
        fs::remove(work_ / "T.ARK");
        // 3,000 blocks of 1 KiB: about half of the 7.2 MB the files take.
        o[k] = mox(std::string("add -r --store ") + (k == 0 ? "-j 1" : "-j 4 -v") + " T.ARK src",
                   "ulimit -S -f 3000 &&");
        archive[k] = slurp(work_ / "T.ARK");
    }
    EXPECT_EQ(o[0].status, EXIT_FAILED) << o[0].err;
    EXPECT_NE(o[0].err.find("not added: the file size limit is reached on T.ARK"),
              std::string::npos)
        << o[0].err;
    EXPECT_NE(o[1].out.find("workers at once"), std::string::npos) << o[1].out;
    EXPECT_EQ(o[1].status, o[0].status) << o[1].err;
    EXPECT_EQ(o[1].err, o[0].err);
    EXPECT_EQ(added_names(o[1].out), added_names(o[0].out));  // in the same order
    EXPECT_TRUE(index_dated_as(archive[0], archive[1]) == archive[0]) << "the archives differ";
    spit(work_ / "KEPT.ARK", archive[1]);
    expect_holds("KEPT.ARK", added_names(o[1].out), files);
}

// A replacement that the file size limit cuts short: the worker marked the
// old entry removed and stopped inside the new one, which mox cuts back;
// the old entry is given back, whole, and said, at -j 1 and -j 4 alike.
TEST_F(JobsFaults, AReplacementCutShortByTheFileSizeLimitGivesTheOldEntryBack) {
    for (const char* jobs : {"-j 1", "-j 4"}) {
        SCOPED_TRACE(jobs);
        fs::remove(work_ / "R.ARK");
        spit(work_ / "A.TXT", "the old one\n");
        spit(work_ / "B.TXT", "beside it\n");
        ASSERT_EQ(mox("add -q R.ARK A.TXT B.TXT").status, 0);
        // 3 MB of noise against a limit of 2,048 blocks of 1 KiB.
        spit(work_ / "A.TXT", noise(3u << 20, 7));
        const Outcome o = mox(std::string("add --existing=replace ") + jobs + " R.ARK A.TXT",
                              "ulimit -S -f 2048 &&");
        EXPECT_EQ(o.status, EXIT_FAILED) << o.err;
        EXPECT_NE(o.err.find("A.TXT: the old entry is kept, since its replacement was not added"),
                  std::string::npos)
            << o.err;
        const Outcome t = mox("test -q R.ARK");
        EXPECT_EQ(t.status, 0) << t.out << t.err;
        fs::remove_all(work_ / "OUT");
        ASSERT_EQ(mox("extract -q -C OUT R.ARK").status, 0);
        EXPECT_EQ(slurp(work_ / "OUT" / "A.TXT"), "the old one\n");
        EXPECT_EQ(slurp(work_ / "OUT" / "B.TXT"), "beside it\n");
    }
}

// The moment between a replacing add's new entry and its new tree index:
// the old entry removed, the new one after the index with no record. While
// that writer holds the lock, an extract leaves the new entry out and says
// so, rather than putting it under its 8.3 name where the tree has no such
// file (it did, at -j 4 and -j 1 alike, when it came at that moment); once
// the lock is gone such an entry is one a worker added alone, extracted by
// its 8.3 name.
TEST_F(JobsFaults, AnEntryAWriterHasNotYetIndexedIsLeftOutWhileItWrites) {
    fs::create_directories(work_ / "src/a");
    fs::create_directories(work_ / "src/b");
    spit(work_ / "src/a/F.TXT", "old");
    spit(work_ / "src/b/G.TXT", "other");
    ASSERT_EQ(mox("add -q -r T.ARK src").status, 0);
    const fs::path arc = work_ / "T.ARK";
    const ArchiveScan s = scan_archive_bytes(bytes_of(arc));
    ArchiveEntry old;
    for (const ArchiveEntry& e : s.entries) {
        if (e.name == "F.TXT") old = e;
    }
    ASSERT_EQ(old.name, "F.TXT");
    const int writer = ::open(arc.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(lock_archive(writer, LockMode::exclusive, false, [] {}), LockResult::taken);
    ArchiveEntry fresh = old;
    fresh.offset = s.stop;
    fresh.method = METHOD_STORED;
    fresh.packed_size = fresh.unpacked_size = 3;
    std::vector<uint8_t> bytes = encode_entry(fresh, {'n', 'e', 'w'});
    bytes.push_back(ENTRY_MARKER);
    bytes.push_back(METHOD_END);
    ASSERT_EQ(::pwrite(writer, bytes.data(), bytes.size(), static_cast<off_t>(s.stop)),
              static_cast<ssize_t>(bytes.size()));
    ArchiveEntry marked = old;
    marked.method = METHOD_REMOVED;
    ASSERT_TRUE(restore_method(writer, marked));
    for (const char* jobs : {"-j 1", "-j 4"}) {
        SCOPED_TRACE(jobs);
        fs::remove_all(work_ / "OUT");
        const Outcome x = mox(std::string("extract ") + jobs + " -C OUT T.ARK");
        EXPECT_EQ(x.status, EXIT_PARTIAL) << x.err;
        EXPECT_EQ(x.err,
                  "mox: extract: F.TXT: not extracted: another mox is adding it right now (mox "
                  "extract again once it is done)\n");
        EXPECT_EQ(slurp(work_ / "OUT/src/b/G.TXT"), "other");
        EXPECT_FALSE(fs::exists(work_ / "OUT/F.TXT"));
    }
    ::close(writer);  // the lock goes with it
    fs::remove_all(work_ / "OUT");
    const Outcome x = mox("extract -C OUT T.ARK");
    EXPECT_EQ(x.status, EXIT_DONE) << x.err;
    EXPECT_EQ(slurp(work_ / "OUT/F.TXT"), "new");
}

}  // namespace
}  // namespace mox::launch

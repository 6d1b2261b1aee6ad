// extract -j N: workers side by side, each on a slice of the entries in a
// stage folder of its own, give the tree, the lines and the status of one
// worker after another; a name met goes one worker at a time, and so does
// every slice from the first that did not end cleanly (a file over the size
// limit, an entry another mox removed).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "launcher/archive/lock.h"
#include "launcher/archive/tree_index.h"
#include "launcher/cli/status.h"
#include "tests/launcher/cli_fixture.h"
#include "tests/launcher/mox_process.h"
#include "tests/launcher/own_worker.h"

namespace mox::launch {
namespace {

// Every path under `root`, links not followed: its kind and mode bits, its
// modification time to the nanosecond (a folder's only with `folder_times`;
// a fragment's never), and a file's bytes or a link's target.
std::map<std::string, std::string> tree_of(const fs::path& root, bool folder_times) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st;
        if (::lstat(e.path().c_str(), &st) != 0) {
            ADD_FAILURE() << e.path();
            continue;
        }
        // A fragment is as new as the run that wrote it.
        const std::string name = e.path().filename().string();
        const bool fragment = name.size() > 13 && name.substr(name.size() - 13) == ".mox-fragment";
        std::string what = std::to_string(st.st_mode);
        if ((!S_ISDIR(st.st_mode) || folder_times) && !fragment) {
            what +=
                " @" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        }
        if (S_ISREG(st.st_mode)) what += " " + slurp(e.path());
        if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(e.path()).string();
        out[fs::relative(e.path(), root).string()] = what;
    }
    return out;
}

// The first path where two trees of tree_of differ, with both sides.
std::string first_difference(const std::map<std::string, std::string>& a,
                             const std::map<std::string, std::string>& b) {
    auto cut = [](const std::string& what) { return what.substr(0, 60); };
    for (const auto& [path, what] : a) {
        auto it = b.find(path);
        if (it == b.end()) return path + ": only in the first";
        if (it->second != what) return path + ": " + cut(what) + " / " + cut(it->second);
    }
    for (const auto& [path, what] : b) {
        if (a.count(path) == 0) return path + ": only in the second";
    }
    return "";
}

// The lines of `out` that say a file extracted, and the summary.
std::string said_lines(const std::string& out) {
    std::istringstream in(out);
    std::string lines;
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("extracted ", 0) == 0 || l.find(" files extracted") != std::string::npos) {
            lines += l + "\n";
        }
    }
    return lines;
}

class ExtractJobs : public Cli {
   protected:
    // A tree of `folders` folders in three levels, `per` files each (text
    // that squeezes, noise that does not, short ones that are stored), some
    // of their own modes, a link, and BIG.TXT of 60,000 bytes half way;
    // archived in T.ARK with its tree index. The paths and their bytes.
    std::map<std::string, std::string> archived_tree(int folders, int per) {
        std::map<std::string, std::string> files;
        std::mt19937 rng(5);
        for (int d = 0; d < folders; ++d) {
            const std::string dir = "src/a" + std::to_string(d % 4) + "/b" +
                                    std::to_string(d % 13) + "/c" + std::to_string(d);
            fs::create_directories(work_ / dir);
            for (int f = 0; f < per; ++f) {
                const size_t n = rng() % 3 == 0 ? rng() % 300 : rng() % 9000;
                const auto seed = static_cast<unsigned>(d * 1000 + f);
                const std::string path = dir + "/file" + std::to_string(f) + ".txt";
                files[path] = f % 4 == 3 ? noise(n, seed) : prose(n, seed);
                spit(work_ / path, files[path]);
                if (f % 7 == 0) ::chmod((work_ / path).c_str(), 0600);
            }
            if (d == folders / 2) {
                files[dir + "/BIG.TXT"] = prose(60000, 9);
                spit(work_ / dir / "BIG.TXT", files[dir + "/BIG.TXT"]);
                ::chmod((work_ / dir).c_str(), 0750);
            }
        }
        fs::create_symlink("c0/file0.txt", work_ / "src/a0/b0/link");
        const Outcome o = mox("add -q -r -j 1 T.ARK src");
        EXPECT_EQ(o.status, EXIT_DONE) << o.err;
        fs::remove_all(work_ / "src");
        archive_ = slurp(work_ / "T.ARK");
        return files;
    }

    // What `extract -j N ARGS T.ARK` into the folder OUT-N does with what
    // `prepare` puts there first, for N 1 and 4, each from the archive as
    // archived_tree made it: the outcomes, the trees and the archives after.
    // ENV goes before the command, PATHS after the archive.
    template <typename Prepare>
    void one_and_four(const std::string& args, Prepare prepare, Outcome (&o)[2],
                      std::map<std::string, std::string> (&trees)[2], std::string (&after)[2],
                      const std::string& env = "", bool folder_times = true,
                      const std::string& paths = "") {
        const fs::path out = work_ / "OUT";
        for (int k = 0; k < 2; ++k) {
            const std::string jobs = k == 0 ? "1" : "4";
            spit(work_ / "T.ARK", archive_);
            fs::remove_all(out);
            fs::create_directory(out);
            prepare(out);
            o[k] = mox("extract -j " + jobs + " " + args + " -C OUT T.ARK" + paths, env);
            trees[k] = tree_of(out, folder_times);
            after[k] = slurp(work_ / "T.ARK");
            fs::remove_all(work_ / ("OUT-" + jobs));
            fs::rename(out, work_ / ("OUT-" + jobs));
        }
    }

    std::string archive_;
};

// The same lines in the same order, the same status, the same tree (modes
// and times too); only -j 4 says it went side by side.
TEST_F(ExtractJobs, FourWorkersGiveTheTreeOfOne) {
    const std::map<std::string, std::string> files = archived_tree(120, 25);  // 3,001 files
    Outcome o[2];
    std::map<std::string, std::string> trees[2];
    std::string after[2];
    one_and_four(
        "", [](const fs::path&) {}, o, trees, after);
    EXPECT_EQ(o[0].status, EXIT_DONE) << o[0].err;
    EXPECT_EQ(o[1].status, EXIT_DONE) << o[1].err;
    EXPECT_EQ(o[1].err, o[0].err);
    EXPECT_EQ(o[1].out, o[0].out);
    EXPECT_NE(o[0].out.find("\n3001 files extracted"), std::string::npos) << o[0].out;
    EXPECT_TRUE(trees[0] == trees[1]) << first_difference(trees[0], trees[1]);
    for (const auto& [path, data] : files) EXPECT_EQ(slurp(work_ / "OUT-4" / path), data) << path;
    EXPECT_EQ(fs::read_symlink(work_ / "OUT-4/src/a0/b0/link"), "c0/file0.txt");
    // Nothing of the stages is left.
    for (const auto& e : fs::directory_iterator(work_ / "OUT-4")) {
        EXPECT_EQ(e.path().filename(), "src");
    }
    for (const char* jobs : {"1", "4"}) {
        fs::remove_all(work_ / "V");
        const Outcome v = mox(std::string("extract -v -j ") + jobs + " -C V T.ARK");
        EXPECT_EQ(v.status, EXIT_DONE) << v.err;
        EXPECT_EQ(v.out.find("4 workers at once") != std::string::npos, jobs[0] == '4') << v.out;
    }
    // The JSON report too, the worker's status in it.
    std::string json[2];
    for (int k = 0; k < 2; ++k) {
        fs::remove_all(work_ / "J");
        const Outcome j =
            mox(std::string("extract --json -j ") + (k == 0 ? "1" : "4") + " -C J T.ARK");
        EXPECT_EQ(j.status, EXIT_DONE) << j.err;
        json[k] = j.out;
    }
    EXPECT_NE(json[0].find("\"worker_status\": 0,"), std::string::npos) << json[0];
    EXPECT_EQ(json[1], json[0]);
}

// A path that is taken makes the worker ask: from there on one worker at a
// time. What --existing settles before the runs (skip), what the worker is
// answered (replace), and --move's removal marks come out as with -j 1. (The
// folders made before the run take the time of the files placed in them,
// which two runs need not share.)
TEST_F(ExtractJobs, WhatMeetsANameGoesAsWithOneWorker) {
    archived_tree(40, 20);
    struct Case {
        const char* what;
        const char* args;
        int status;
    };
    const Case cases[] = {
        {"skip the file there", "--existing=skip", EXIT_PARTIAL},
        {"replace it", "--existing=replace", EXIT_DONE},
        {"move, the file there skipped", "--move", EXIT_PARTIAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o[2];
        std::map<std::string, std::string> trees[2];
        std::string after[2];
        // A file in the way half through the archive's order.
        one_and_four(
            std::string("--batch ") + c.args,
            [](const fs::path& out) {
                fs::create_directories(out / "src/a3/b6/c19");
                spit(out / "src/a3/b6/c19/file3.txt", "in the way");
                fs::last_write_time(out / "src/a3/b6/c19/file3.txt",
                                    fs::file_time_type{} + std::chrono::hours(500000));
            },
            o, trees, after, "", false);
        EXPECT_EQ(o[0].status, c.status) << o[0].err;
        EXPECT_EQ(o[1].status, o[0].status) << o[1].err;
        EXPECT_EQ(o[1].err, o[0].err);
        EXPECT_EQ(o[1].out, o[0].out);
        EXPECT_TRUE(trees[0] == trees[1]) << first_difference(trees[0], trees[1]);
        EXPECT_TRUE(after[0] == after[1]) << "the archives differ";
    }
}

// Two records of one path in the tree index (two entries of the archive,
// the second well after the first): the second meets the file the first
// wrote as a file that exists, as the second of two entries of one name
// does, and --existing settles it: left as it is (skipped, status 1) or
// replaced. The same with -j 1 and -j 4 (which goes side by side up to it),
// and through the index's tail for that path alone.
TEST_F(ExtractJobs, TwoRecordsOfOnePathGoAsTwoEntriesOfOneName) {
    const std::map<std::string, std::string> files = archived_tree(40, 20);
    const ArchiveScan scan =
        scan_archive_bytes(std::vector<uint8_t>(archive_.begin(), archive_.end()));
    const ArchiveEntry index = scan.entries.back();
    ASSERT_TRUE(is_tree_index_name(index.name));
    std::vector<TreeRecord> records;
    std::string problem;
    ASSERT_TRUE(
        decode_tree_index(reinterpret_cast<const uint8_t*>(archive_.data()) + index.body_pos(),
                          static_cast<size_t>(index.packed_size), records, problem))
        << problem;
    std::vector<TreeRecord*> by_offset;
    for (TreeRecord& r : records) {
        if (r.kind == TreeKind::file) by_offset.push_back(&r);
    }
    std::sort(by_offset.begin(), by_offset.end(),
              [](const TreeRecord* a, const TreeRecord* b) { return a->offset < b->offset; });
    ASSERT_GT(by_offset.size(), 700u);
    const TreeRecord& first = *by_offset[1];
    TreeRecord& second = *by_offset[by_offset.size() * 3 / 4];
    const std::string path = first.path;
    const std::string second_bytes = files.at(second.path);
    ASSERT_NE(files.at(path), second_bytes);
    second.path = path;
    const std::vector<ArchiveEntry> before(scan.entries.begin(), scan.entries.end() - 1);
    const std::vector<uint8_t> entry =
        tree_index_entry(records, index.date, index.time, index.offset, before);
    archive_ = archive_.substr(0, static_cast<size_t>(index.offset)) +
               std::string(entry.begin(), entry.end()) + std::string("\xD5\x00", 2);
    spit(work_ / "T.ARK", archive_);
    const Outcome listed = mox("list T.ARK");
    ASSERT_EQ(listed.status, EXIT_DONE) << listed.err;  // the index is sound
    // -j 4 goes side by side.
    fs::remove_all(work_ / "V");
    const Outcome v = mox("extract --batch -v -j 4 -C V T.ARK");
    EXPECT_NE(v.out.find("4 workers at once"), std::string::npos) << v.out;
    struct Case {
        const char* what;
        const char* args;
        int status;
        bool second_wins;
    };
    const Case cases[] = {
        {"no answer in batch mode: skipped", "--batch", EXIT_PARTIAL, false},
        {"skip", "--batch --existing=skip", EXIT_PARTIAL, false},
        {"replace", "--batch --existing=replace", EXIT_DONE, true},
    };
    const std::string skipped = "skipped " + second.dos_name + " as " + path + " (the file exists)";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& only : {std::string(), " " + path}) {
            SCOPED_TRACE(only.empty() ? "the whole archive" : "the path alone");
            Outcome o[2];
            std::map<std::string, std::string> trees[2];
            std::string after[2];
            one_and_four(
                c.args, [](const fs::path&) {}, o, trees, after, "", false, only);
            EXPECT_EQ(o[0].status, c.status) << o[0].out << o[0].err;
            EXPECT_EQ(o[1].status, o[0].status) << o[1].err;
            EXPECT_EQ(o[1].err, o[0].err);
            EXPECT_EQ(o[1].out, o[0].out);
            EXPECT_TRUE(trees[0] == trees[1]) << first_difference(trees[0], trees[1]);
            EXPECT_EQ(slurp(work_ / "OUT-4" / path), c.second_wins ? second_bytes : files.at(path));
            EXPECT_EQ(o[0].out.find(skipped) != std::string::npos, !c.second_wins) << o[0].out;
        }
    }
}

// Files over the workers' size limit (the write comes up short, as on a
// full disk): the slice that meets one goes again one worker at a time; the
// problems, the fragments kept and the tree are those of -j 1.
TEST_F(ExtractJobs, AFileSizeLimitUnderFourWorkersEndsAsWithOne) {
    archived_tree(60, 20);
    const fs::path bin = root_ / "limited";
    fs::create_directories(bin);
    spit(bin / "mox2", "#!/bin/sh\n" + own_worker_lines() +
                           "trap '' XFSZ\nexec prlimit --fsize=20000 '" + MOX_BIN_DIR +
                           "/mox2' \"$@\"\n");
    fs::permissions(bin / "mox2", fs::perms::owner_all);
    Outcome o[2];
    std::map<std::string, std::string> trees[2];
    std::string after[2];
    one_and_four(
        "", [](const fs::path&) {}, o, trees, after, "MOX_WORKER_DIR='" + bin.string() + "'");
    EXPECT_EQ(o[0].status, EXIT_FAILED) << o[0].err;
    EXPECT_NE(o[0].err.find("BIG.TXT"), std::string::npos) << o[0].err;
    EXPECT_EQ(o[1].status, o[0].status);
    EXPECT_EQ(o[1].err, o[0].err);
    EXPECT_EQ(o[1].out, o[0].out);
    EXPECT_EQ(slurp(work_ / "OUT-4" / "BIG.TXT.mox-fragment").size(), 20000u);
    EXPECT_TRUE(trees[0] == trees[1]) << first_difference(trees[0], trees[1]);
}

// True when this machine lets the tests mount a small filesystem in a
// namespace of their own.
bool small_filesystems() {
    static const bool ok =
        std::system("unshare -rm sh -c 'mount -t tmpfs -o size=64k none /tmp' >/dev/null 2>&1") ==
        0;
    return ok;
}

// A disk that fills: OUT a filesystem of 2,000 KiB (in a namespace of the
// run's own), which holds about half of the tree. The slices fill it
// together; the first that fails and those after it go again one worker
// at a time, their stages gone, so the disk fills where -j 1 fills it.
TEST_F(ExtractJobs, AFullDiskUnderFourWorkersLeavesWhatOneWorkerWould) {
    if (!small_filesystems()) GTEST_SKIP() << "no mount namespaces here (unshare -rm)";
    archived_tree(60, 20);
    Outcome o[2];
    std::map<std::string, std::string> trees[2];
    for (int k = 0; k < 2; ++k) {
        fs::remove_all(work_ / "OUT");
        fs::remove_all(root_ / "KEPT");
        fs::create_directory(work_ / "OUT");
        const std::string script =
            "mount -t tmpfs -o size=2000k none \"$PWD/OUT\" && { '" + std::string(MOX_BIN_DIR) +
            "/mox' extract -v -j " + (k == 0 ? "1" : "4") +
            " -C OUT T.ARK >../out 2>../err </dev/null; echo $? >../status; cp -a OUT ../KEPT; }";
        const std::string cmd = "cd '" + work_.string() + "' && unshare -rm sh -c '" + script + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << "the run in a namespace of its own failed";
        o[k].status = std::stoi(slurp(root_ / "status"));
        o[k].out = slurp(root_ / "out");
        o[k].err = slurp(root_ / "err");
        trees[k] = tree_of(root_ / "KEPT", true);
    }
    EXPECT_EQ(o[0].status, EXIT_FAILED) << o[0].err;
    EXPECT_NE(o[0].err.find("disk full"), std::string::npos) << o[0].err;
    EXPECT_EQ(o[1].status, o[0].status);
    EXPECT_EQ(o[1].err, o[0].err);
    // The files said and the summary (-v also samples the workers' status
    // lines, which differ run by run).
    EXPECT_NE(o[1].out.find("4 workers at once"), std::string::npos) << o[1].out;
    EXPECT_EQ(said_lines(o[1].out), said_lines(o[0].out));
    EXPECT_TRUE(trees[0] == trees[1]) << first_difference(trees[0], trees[1]);
}

// Another mox marks an entry removed while the workers run (each worker
// does it as it starts, standing for the interleaving; the test holds the
// archive as that writer would, so the extract takes no lock): the entry is
// named, the rest extracted, as with one worker.
TEST_F(ExtractJobs, AnEntryRemovedUnderFourWorkersIsNamedAndTheRestExtracted) {
    archived_tree(60, 20);
    const ArchiveScan s = scan_archive_bytes(bytes_of(work_ / "T.ARK"));
    const ArchiveEntry& gone = s.entries[s.entries.size() / 3];
    const fs::path bin = root_ / "remover";
    fs::create_directories(bin);
    spit(bin / "mox2",
         "#!/bin/sh\n" + own_worker_lines() + "printf '\\177' | dd of='" +
             (work_ / "T.ARK").string() + "' bs=1 seek=" + std::to_string(gone.method_pos()) +
             " conv=notrunc 2>/dev/null\nexec '" + std::string(MOX_BIN_DIR) + "/mox2' \"$@\"\n");
    fs::permissions(bin / "mox2", fs::perms::owner_all);
    const int writer = ::open((work_ / "T.ARK").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(lock_archive(writer, LockMode::exclusive, false, [] {}), LockResult::taken);
    Outcome o[2];
    std::map<std::string, std::string> trees[2];
    std::string after[2];
    one_and_four(
        "", [](const fs::path&) {}, o, trees, after, "MOX_WORKER_DIR='" + bin.string() + "'");
    ::close(writer);
    EXPECT_EQ(o[0].status, EXIT_PARTIAL) << o[0].err;
    EXPECT_EQ(o[0].err, "mox: extract: " + gone.name +
                            ": not extracted: another mox removed it while this extract ran\n");
    EXPECT_EQ(o[1].status, o[0].status);
    EXPECT_EQ(o[1].err, o[0].err);
    EXPECT_EQ(o[1].out, o[0].out);
    EXPECT_TRUE(trees[0] == trees[1]) << first_difference(trees[0], trees[1]);
}

// Extracts of four workers while another mox replaces one file of the tree
// (a long replace: 8 MiB that do not squeeze): every other path comes out
// whole each time; the one replaced comes out old or new, or is named as
// not extracted, never short.
TEST_F(ExtractJobs, ExtractsOfFourWorkersWhileAnotherMoxReplacesAFile) {
    const std::map<std::string, std::string> files = archived_tree(40, 20);
    const std::string replaced = "src/a1/b1/c1/file2.txt";
    ASSERT_EQ(files.count(replaced), 1u);
    const std::string fresh = noise(8u << 20, 77);
    fs::create_directories(root_ / "new" / "src/a1/b1/c1");
    spit(root_ / "new" / replaced, fresh);
    const fs::path arc = work_ / "T.ARK";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        spit(arc, archive_);
        MoxProcess writer(root_ / "new",
                          {"add", "-r", "--batch", "--existing=replace", arc.string(), "src"},
                          root_ / ("writer" + std::to_string(round)));
        while (writer.running() && !held_by_writer(arc)) std::this_thread::yield();
        bool last = false;
        for (int readers = 0; !last && readers < 100; ++readers) {
            last = !writer.running();  // one more extract after the writer ended
            fs::remove_all(work_ / "OUT");
            const Outcome x = mox("extract -j 4 -q -C OUT T.ARK");
            EXPECT_TRUE(x.status == EXIT_DONE || x.status == EXIT_PARTIAL) << x.err;
            for (const auto& [path, data] : files) {
                if (path == replaced) continue;
                EXPECT_TRUE(slurp(work_ / "OUT" / path) == data) << path << "\n" << x.err;
            }
            if (fs::exists(work_ / "OUT" / replaced)) {
                const std::string got = slurp(work_ / "OUT" / replaced);
                EXPECT_TRUE(got == files.at(replaced) || got == fresh) << got.size() << " bytes";
            } else {
                EXPECT_NE(x.err.find("not extracted: another mox"), std::string::npos) << x.err;
            }
        }
        EXPECT_EQ(writer.wait(), EXIT_DONE) << writer.err();
    }
}

TEST_F(ExtractJobs, ANumberOfWorkersIsAWholeNumberFromOne) {
    archived_tree(2, 2);
    for (const char* bad : {"0", "x", "257", "''"}) {
        const Outcome o = mox(std::string("extract -j ") + bad + " -C OUT T.ARK");
        EXPECT_EQ(o.status, EXIT_USAGE) << bad << ": " << o.err;
        EXPECT_FALSE(fs::exists(work_ / "OUT")) << bad;
    }
    EXPECT_EQ(mox("extract --jobs=256 -C OUT T.ARK").status, EXIT_DONE);
}

}  // namespace
}  // namespace mox::launch

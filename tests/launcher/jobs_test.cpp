// add -j N: workers side by side give the archive of one worker after
// another, byte for byte, and the same report; what they cannot do alone
// (names met, --move) goes one at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>

#include "launcher/archive/tree_index.h"
#include "tests/launcher/cli_fixture.h"
#include "tests/launcher/mox_process.h"

namespace mox::launch {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// One time for every file and folder: a tree made again gives the same
// entries and the same tree index.
const fs::file_time_type ONE_TIME = fs::file_time_type::clock::now() - std::chrono::hours(24);

class Jobs : public Cli {
   protected:
    // A tree of `folders` folders in three levels, `per` files each: text
    // that squeezes, noise that does not, short ones that are stored.
    std::map<std::string, std::string> make_tree(int folders, int per) {
        std::map<std::string, std::string> files;
        std::mt19937 rng(7);
        for (int d = 0; d < folders; ++d) {
            const std::string dir = "src/a" + std::to_string(d % 5) + "/b" +
                                    std::to_string(d % 17) + "/c" + std::to_string(d);
            fs::create_directories(work_ / dir);
            for (int f = 0; f < per; ++f) {
                const size_t n = rng() % 3 == 0 ? rng() % 300 : rng() % 9000;
                const auto seed = static_cast<unsigned>(d * 1000 + f);
                const std::string path = dir + "/file" + std::to_string(f) + ".txt";
                files[path] = f % 4 == 3 ? noise(n, seed) : prose(n, seed);
                spit(work_ / path, files[path]);
                // One time for all: a tree made again gives the same entries.
                fs::last_write_time(work_ / path,
                                    fs::file_time_type{} + std::chrono::hours(500000));
            }
        }
        for (const auto& e : fs::recursive_directory_iterator(work_ / "src")) {
            if (e.is_directory()) fs::last_write_time(e.path(), ONE_TIME);
        }
        fs::last_write_time(work_ / "src", ONE_TIME);
        return files;
    }

    void expect_tree(const fs::path& out, const std::map<std::string, std::string>& files) {
        size_t seen = 0;
        for (const auto& e : fs::recursive_directory_iterator(out)) {
            if (!e.is_regular_file()) continue;
            const std::string rel = fs::relative(e.path(), out).string();
            auto it = files.find(rel);
            ASSERT_NE(it, files.end()) << rel;
            EXPECT_EQ(slurp(e.path()), it->second) << rel;
            ++seen;
        }
        EXPECT_EQ(seen, files.size());
    }
};

// Stored and squeezed, into a new archive and after entries that are there:
// the same bytes, the same lines, the same trees out.
TEST_F(Jobs, FourWorkersGiveTheArchiveOfOne) {
    const std::map<std::string, std::string> files = make_tree(160, 25);  // 4,000 files
    spit(work_ / "OLD.TXT", prose(5000, 1));
    for (const char* method : {"--store", "--squeeze"}) {
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(std::string(method) + (existing ? " after OLD.TXT" : ""));
            std::string report[2];
            for (int k = 0; k < 2; ++k) {
                const std::string arc = k == 0 ? "ONE.ARK" : "FOUR.ARK";
                fs::remove(work_ / arc);
                if (existing) {
                    ASSERT_EQ(mox("add -q " + arc + " OLD.TXT").status, 0);
                }
                const Outcome o = mox(std::string("add -v -r ") + method +
                                      (k == 0 ? " -j 1 " : " -j 4 ") + arc + " src");
                ASSERT_EQ(o.status, 0) << o.err;
                EXPECT_EQ(o.err, "");
                // Only the four workers say how they went.
                EXPECT_EQ(o.out.find("workers at once") != std::string::npos, k == 1) << o.out;
                // The files said, and the summary (-v also samples the status
                // line of a worker as it goes, which differs run by run).
                std::string lines;
                for (const std::string& l : lines_of(o.out)) {
                    if (l.rfind("added ", 0) == 0 || l.find(" files added") != std::string::npos)
                        lines += l + "\n";
                }
                report[k] = lines;
            }
            EXPECT_EQ(report[0], report[1]);
            const std::string one = slurp(work_ / "ONE.ARK");
            const std::string four = index_dated_as(one, slurp(work_ / "FOUR.ARK"));
            EXPECT_EQ(one.size(), four.size());
            EXPECT_TRUE(one == four) << "the archives differ";
            fs::remove_all(work_ / "out");
            ASSERT_EQ(mox("extract -q -C out FOUR.ARK").status, 0);
            fs::remove(work_ / "out" / "OLD.TXT");
            expect_tree(work_ / "out", files);
        }
    }
}

// A name met, a file moved: one worker at a time, the same archive as -j 1.
TEST_F(Jobs, WhatOneWorkerMustDoGoesOneAtATime) {
    struct Case {
        const char* what;
        const char* args;
    };
    const Case cases[] = {
        {"names in the archive", "--existing=replace"},
        {"moved files", "--move"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string arcs[2];
        int status[2] = {-1, -1};
        for (int k = 0; k < 2; ++k) {
            fs::remove_all(work_ / "src");
            fs::remove(work_ / "T.ARK");
            const std::map<std::string, std::string> files = make_tree(20, 20);
            ASSERT_EQ(mox("add -q -r -j 1 T.ARK src/a1").status, 0);
            const Outcome o =
                mox(std::string("add -v -r T.ARK src ") + c.args + (k == 0 ? " -j 1" : " -j 4"));
            status[k] = o.status;
            EXPECT_EQ(o.out.find("workers at once"), std::string::npos) << o.out;
            arcs[k] = slurp(work_ / "T.ARK");
            EXPECT_GT(arcs[k].size(), 20u * 20u * 20u);
        }
        EXPECT_EQ(status[0], status[1]);
        EXPECT_TRUE(arcs[0] == index_dated_as(arcs[0], arcs[1])) << "the archives differ";
    }
}

// The archive cannot grow past a limit (a full disk) while the segments of
// later slices are still being written: the slice whose join fails is not
// in the archive, nor any after it; the slices before it are, byte for byte
// as one worker writes them, and the archive is sound.
TEST_F(Jobs, AJoinThatFailsLeavesTheArchiveAsBeforeItsSlice) {
    make_tree(60, 25);  // 1,500 files, about 6 MB stored: six slices of 1 MiB
    ASSERT_EQ(mox("add -q -r --store -j 1 ONE.ARK src").status, 0);
    const std::string one = slurp(work_ / "ONE.ARK");
    // 4,000 blocks of 512 bytes: more than any slice, less than the whole.
    const Outcome o = mox("add -v -r --store -j 4 FOUR.ARK src", "trap '' XFSZ; ulimit -f 4000;");
    EXPECT_EQ(o.status, 2) << o.out;
    EXPECT_NE(o.out.find("workers at once"), std::string::npos) << o.out;
    // The join that met the limit is cut back and the rest goes one worker
    // at a time, whose worker says the file that did not fit, as -j 1 does.
    EXPECT_NE(o.err.find("not added: the file size limit is reached on FOUR.ARK"),
              std::string::npos)
        << o.err;
    const std::string four = slurp(work_ / "FOUR.ARK");
    EXPECT_LE(four.size(), 4000u * 512u);
    const ArchiveScan a = scan_archive_bytes(std::vector<uint8_t>(one.begin(), one.end()));
    const ArchiveScan b = scan_archive_bytes(std::vector<uint8_t>(four.begin(), four.end()));
    EXPECT_TRUE(b.intact()) << b.problem;
    ASSERT_GT(b.entries.size(), 1u);
    ASSERT_LT(b.entries.size(), a.entries.size() / 2);
    // The entries added (all but a tree index at the end) are the first of
    // the one worker's, at the same offsets, with the same bytes.
    size_t added = 0;
    while (added < b.entries.size() && !is_tree_index_name(b.entries[added].name)) ++added;
    ASSERT_GT(added, 0u);
    const ArchiveEntry& last = b.entries[added - 1];
    EXPECT_EQ(last.offset, a.entries[added - 1].offset);
    EXPECT_TRUE(one.compare(0, static_cast<size_t>(last.end()), four, 0,
                            static_cast<size_t>(last.end())) == 0);
    // Each of them said, and none of the others.
    size_t said = 0;
    for (const std::string& l : lines_of(o.out)) said += l.rfind("added ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(said, added);
    EXPECT_EQ(mox("test -q FOUR.ARK").status, 0);
}

TEST_F(Jobs, ANumberOfWorkersIsAWholeNumberFromOne) {
    spit(work_ / "A.TXT", "a");
    for (const char* bad : {"0", "x", "-2", "4x", "257", "99999999999999999999", "''"}) {
        const Outcome o = mox(std::string("add -j ") + bad + " T.ARK A.TXT");
        EXPECT_EQ(o.status, 64) << bad << ": " << o.err;
        EXPECT_FALSE(fs::exists(work_ / "T.ARK")) << bad;
    }
    EXPECT_EQ(mox("add --jobs=256 T.ARK A.TXT").status, 0);
}

}  // namespace
}  // namespace mox::launch

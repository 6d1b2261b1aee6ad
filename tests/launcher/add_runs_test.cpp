// An add in as few worker runs as the list allows, across folders: the cut,
// and end to end the runs a tree takes and the archive it gives.
#include "launcher/names/add_runs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cli_fixture.h"
#include "launcher/archive/tree_index.h"
#include "launcher/cli/status.h"
#include "tests/launcher/own_worker.h"

namespace mox::launch {
namespace {

PlannedFile planned(const std::string& dir, const std::string& name, const std::string& as,
                    bool renamed = false) {
    PlannedFile p;
    p.file.dir = dir;
    p.file.name = name;
    p.archive_name = as;
    p.renamed = renamed;
    return p;
}

// "dir:count" for each run, a '+' when staged.
std::vector<std::string> runs_of(const std::vector<PlannedFile>& plan, size_t limit) {
    std::vector<std::string> out;
    for (const AddRun& r : plan_add_runs_across(plan, limit)) {
        out.push_back(r.dir + ":" + std::to_string(r.files.size()) + (r.staged ? "+" : ""));
    }
    return out;
}

TEST(AddRuns, RunsGoAcrossFoldersUntilANameComesAgainOrTheListIsFull) {
    const std::vector<PlannedFile> one_folder = {planned("", "A.TXT", "A.TXT"),
                                                 planned("", "B.TXT", "B.TXT")};
    const std::vector<PlannedFile> renamed = {planned("", "A.TXT", "A.TXT"),
                                              planned("", "long name", "LONGNAME", true)};
    const std::vector<PlannedFile> folders = {
        planned("", "A.TXT", "A.TXT"),    planned("a", "B.TXT", "B.TXT"),
        planned("a/b", "C.TXT", "C.TXT"), planned("c", "bad name", ""),  // refused
        planned("c", "D.TXT", "D.TXT"),
    };
    const std::vector<PlannedFile> again = {
        planned("a", "X.TXT", "X.TXT"), planned("a", "Y.TXT", "Y.TXT"),
        planned("b", "X.TXT", "X.TXT"),  // meets the first X.TXT: a run of its own
        planned("b", "x.txt", "x.txt"),  // another name byte for byte
        planned("c", "Y.TXT", "Y.TXT"),
    };
    struct Case {
        const char* what;
        const std::vector<PlannedFile>* plan;
        size_t limit;
        std::vector<std::string> runs;
    };
    const Case cases[] = {
        {"one folder, names kept: in the folder", &one_folder, 32767, {":2"}},
        {"one folder, a new name: staged", &renamed, 32767, {":2+"}},
        {"four folders in one run", &folders, 32767, {":4+"}},
        {"the list's limit", &folders, 2, {":2+", "a/b:2+"}},
        {"a limit of one", &folders, 1, {":1", "a:1", "a/b:1", "c:1"}},
        {"a name again", &again, 32767, {"a:2", "b:3+"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runs_of(*c.plan, c.limit), c.runs) << c.what;
        // Every file that is not refused, once, in the order of the plan.
        std::vector<size_t> order;
        for (const AddRun& r : plan_add_runs_across(*c.plan, c.limit)) {
            order.insert(order.end(), r.files.begin(), r.files.end());
        }
        std::vector<size_t> expected;
        for (size_t i = 0; i < c.plan->size(); ++i) {
            if (!(*c.plan)[i].archive_name.empty()) expected.push_back(i);
        }
        EXPECT_EQ(order, expected) << c.what;
    }
}

TEST(AddRuns, ChosenFilesOfAPlanRunAsACopyOfThemWould) {
    // Files of the plan chosen by index cut as the same files copied out
    // (the refused one and the one not chosen left out), runs holding
    // positions in the chosen list.
    const std::vector<PlannedFile> plan = {
        planned("a", "X.TXT", "X.TXT"), planned("a", "Q.TXT", "Q.TXT"),
        planned("a", "Y.TXT", "Y.TXT"), planned("b", "X.TXT", "X.TXT"),
        planned("b", "Z.TXT", "Z.TXT"), planned("c", "long name", "LONGNAME", true),
    };
    const std::vector<size_t> chosen = {0, 2, 3, 4, 5};
    std::vector<PlannedFile> copy;
    for (size_t i : chosen) copy.push_back(plan[i]);
    for (size_t limit : {size_t{32767}, size_t{2}, size_t{1}}) {
        const std::vector<AddRun> want = plan_add_runs_across(copy, limit);
        const std::vector<AddRun> got = plan_add_runs_across(plan, chosen, limit);
        ASSERT_EQ(got.size(), want.size()) << limit;
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].dir, want[k].dir) << limit;
            EXPECT_EQ(got[k].staged, want[k].staged) << limit;
            EXPECT_EQ(got[k].files, want[k].files) << limit;
        }
    }
    EXPECT_EQ(plan_add_runs_across(plan, chosen).size(), 2u);  // X.TXT comes again
}

TEST(AddRuns, HostPathsOfWalkedFiles) {
    WalkedFile f;
    f.name = "A.TXT";
    EXPECT_EQ(host_path_of("base", f), "base/A.TXT");
    f.dir = "docs/sub";
    EXPECT_EQ(host_path_of("base", f), "base/docs/sub/A.TXT");
    f.dir = "/abs";
    EXPECT_EQ(host_path_of("base", f), "/abs/A.TXT");
}

class AddRunsCli : public Cli {};

TEST_F(AddRunsCli, ATreeOfManyFoldersGoesInOneRunAndGivesTheBytesOfARunAFolder) {
    // A worker that notes each start in a log before it becomes the real one.
    const fs::path bin = root_ / "bin";
    fs::create_directory(bin);
    const fs::path log = root_ / "runs.log";
    spit(bin / "mox1", "#!/bin/sh\n" + own_worker_lines() + "echo run >>'" + log.string() +
                           "'\nexec '" + std::string(MOX_BIN_DIR) + "/mox1' \"$@\"\n");
    fs::permissions(bin / "mox1", fs::perms::owner_all);
    const std::string env = "MOX_WORKER_DIR='" + bin.string() + "'";
    std::vector<std::string> folders;
    for (int d = 0; d < 40; ++d) {
        const std::string dir = "tree/p" + std::to_string(d / 10) + "/d" + std::to_string(d);
        fs::create_directories(work_ / dir);
        folders.push_back(dir);
        for (int i = 0; i < 15; ++i) {
            const std::string name = "F" + std::to_string(d * 100 + i) + ".TXT";
            spit(work_ / dir / name,
                 prose(static_cast<size_t>(200 + 97 * i), static_cast<unsigned>(d * 100 + i)));
        }
    }
    Outcome o = mox("add --batch -r ALL.MOX tree", env);
    ASSERT_EQ(o.status, EXIT_DONE) << o.out << o.err;
    EXPECT_EQ(slurp(log), "run\n");
    // The 600 files, and the tree index that -r writes after them.
    const std::vector<ArchiveEntry> all = scan_archive_bytes(bytes_of(work_ / "ALL.MOX")).live();
    ASSERT_EQ(all.size(), 601u);
    EXPECT_TRUE(is_tree_index_name(all.back().name));
    // The same folders added one by one, in the order of their names.
    std::sort(folders.begin(), folders.end());
    for (const std::string& dir : folders) {
        ASSERT_EQ(mox("add --batch EACH.MOX " + dir).status, EXIT_DONE) << dir;
    }
    // Entry for entry the same; EACH.MOX then ends where ALL.MOX's index is.
    const std::string each = slurp(work_ / "EACH.MOX");
    ASSERT_GE(each.size(), 2u);
    EXPECT_EQ(slurp(work_ / "ALL.MOX").substr(0, static_cast<size_t>(all.back().offset)),
              each.substr(0, each.size() - 2));
}

TEST_F(AddRunsCli, ATreeOfManyFoldersComesBackInOneExtractRun) {
    // A worker that notes each start in a log before it becomes the real one.
    const fs::path bin = root_ / "bin";
    fs::create_directory(bin);
    const fs::path log = root_ / "runs.log";
    spit(bin / "mox2", "#!/bin/sh\n" + own_worker_lines() + "echo run >>'" + log.string() +
                           "'\nexec '" + std::string(MOX_BIN_DIR) + "/mox2' \"$@\"\n");
    fs::permissions(bin / "mox2", fs::perms::owner_all);
    for (int d = 0; d < 30; ++d) {
        const fs::path dir =
            work_ / "tree" / ("p" + std::to_string(d / 10)) / ("d" + std::to_string(d));
        fs::create_directories(dir);
        for (int i = 0; i < 10; ++i) {
            spit(dir / ("long name " + std::to_string(i) + ".text"),
                 prose(static_cast<size_t>(100 + 131 * i), static_cast<unsigned>(d * 10 + i)));
        }
    }
    ASSERT_EQ(mox("add --batch -r --dos-names T.MOX tree").status, EXIT_DONE);
    Outcome o = mox("extract --batch -j 1 T.MOX -C out", "MOX_WORKER_DIR='" + bin.string() + "'");
    ASSERT_EQ(o.status, EXIT_DONE) << o.out << o.err;
    EXPECT_EQ(slurp(log), "run\n");
    EXPECT_EQ(std::system(("diff -r '" + (work_ / "tree").string() + "' '" +
                           (work_ / "out" / "tree").string() + "' >/dev/null")
                              .c_str()),
              0);
}

}  // namespace
}  // namespace mox::launch

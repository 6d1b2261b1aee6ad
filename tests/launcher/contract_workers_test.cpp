// mox with workers that speak the host contract alone (another build, a test
// harness's workers): each command gives the same archive bytes, files,
// status and words as with this project's workers. Two such workers, each
// behind a wrapper script that strips the variables of the name view, the
// host report and the held files and carries none of the texts by which
// mox knows its own workers: the real ones (their partial files renamed as
// they close), and those of bin/contract/, whose host layer writes each
// file under its final name and never commits or flushes.
#include <grp.h>
#include <sys/stat.h>

#include <functional>
#include <map>

#include "tests/launcher/cli_fixture.h"
#include "tests/launcher/other_user.h"

namespace mox::launch {
namespace {

struct Ran {
    Outcome o;
    std::map<std::string, std::string> files;  // every file under the working folder
};

class ContractWorkers : public Cli {
   protected:
    void SetUp() override {
        Cli::SetUp();
        wrap("stripped", MOX_BIN_DIR);
        wrap("contract", MOX_BIN_DIR "/contract");
        seed_ = root_ / "seed";
        const std::pair<const char*, size_t> files[] = {
            {"src/a/f1.txt", 9000},       {"src/a/f2.txt", 20000},
            {"src/a/empty", 0},           {"src/b/one", 6},
            {"src/b/c/x.h", 300},         {"src/big/part1.txt", 700000},
            {"src/big/part2.txt", 700000}};
        unsigned seed = 1;
        for (const auto& [path, size] : files) {
            fs::create_directories((seed_ / path).parent_path());
            spit(seed_ / path, prose(size, seed++));
        }
        std::swap(work_, seed_);
        ASSERT_EQ(mox("add -q -r -j 1 BASE.ARK src").status, 0);
        // BAD.ARK: f2.txt's squeezed body damaged in its middle.
        std::string bad = slurp(work_ / "BASE.ARK");
        const size_t at = bad.find("f2.txt");
        ASSERT_NE(at, std::string::npos);
        for (size_t k = at + 400; k < at + 460; ++k) bad[k] = static_cast<char>(bad[k] ^ 0x55);
        spit(work_ / "BAD.ARK", bad);
        std::swap(work_, seed_);
    }

    void wrap(const std::string& kind, const std::string& real) {
        fs::create_directories(root_ / kind);
        for (const char* w : {"mox1", "mox2"}) {
            spit(root_ / kind / w, "#!/bin/sh\nexec env -u MOX_HOLD_CLOSED -u MOX_HOST_REPORT -u " +
                                       std::string("MOX_NAME_VIEW '") + real + "/" + w +
                                       "' \"$@\"\n");
            ::chmod((root_ / kind / w).c_str(), 0755);
        }
    }

    // A fresh copy of the seed (times kept), `setup` run in it, then mox
    // with `args` and the workers of `kind` ("" for this project's own), as
    // OTHER_UID with `other`.
    Ran run(const std::string& kind, const std::string& setup, const std::string& args,
            bool other = false) {
        fs::remove_all(work_);
        const std::string copy = "cp -a '" + seed_.string() + "' '" + work_.string() + "'";
        EXPECT_EQ(std::system(copy.c_str()), 0);
        if (!setup.empty()) {
            const std::string cmd = "cd '" + work_.string() +
                                    "' && MOX='" MOX_BIN_DIR "/mox' && { " + setup +
                                    "; } >/dev/null 2>&1";
            EXPECT_EQ(std::system(cmd.c_str()), 0) << setup;
        }
        Ran r;
        const std::string env =
            kind.empty() ? "" : "MOX_WORKER_DIR='" + (root_ / kind).string() + "'";
        r.o = other ? mox_as_other(args, env) : mox(args, env);
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(work_)) {
            const std::string rel = fs::relative(e.path(), work_).string();
            r.files[rel] = e.is_symlink()        ? "link"
                           : e.is_directory()    ? "folder"
                           : e.is_regular_file() ? slurp(e.path())
                                                 : "other";
        }
        return r;
    }

    // mox run as OTHER_UID, as mox() runs it.
    Outcome mox_as_other(const std::string& args, const std::string& env) {
        ::chmod(root_.c_str(), 0755);
        for (const char* f : {"out", "err"}) {
            spit(root_ / f, "");
            EXPECT_EQ(::chown((root_ / f).c_str(), OTHER_UID, OTHER_GID), 0);
        }
        const std::string cmd = "cd '" + work_.string() + "' && " + env + " '" + MOX_BIN_DIR +
                                "/mox' " + args + " >'" + (root_ / "out").string() + "' 2>'" +
                                (root_ / "err").string() + "' </dev/null";
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(OTHER_GID) != 0 ||
                ::setuid(OTHER_UID) != 0) {
                ::_exit(126);
            }
            const int w = std::system(cmd.c_str());
            ::_exit(WIFEXITED(w) ? WEXITSTATUS(w) : 127);
        }
        int w = 0;
        Outcome o;
        if (pid > 0 && ::waitpid(pid, &w, 0) == pid && WIFEXITED(w)) o.status = WEXITSTATUS(w);
        o.out = slurp(root_ / "out");
        o.err = slurp(root_ / "err");
        return o;
    }

    fs::path seed_;
};

// The files of `got` as path, size and a hash of the content, archives with
// the dates of their tree index entries taken from `ours` (an index entry
// is dated when it is written).
std::string listing(const Ran& ours, const Ran& got) {
    std::string out;
    for (const auto& [path, content] : got.files) {
        std::string c = content;
        const auto it = ours.files.find(path);
        if (path.size() > 4 && path.substr(path.size() - 4) == ".ARK" && it != ours.files.end()) {
            c = index_dated_as(it->second, c);
        }
        out += path + " " + std::to_string(c.size()) + " " +
               std::to_string(std::hash<std::string>{}(c)) + "\n";
    }
    return out;
}

struct Case {
    const char* what;
    const char* setup;  // shell, in the fresh working folder ($MOX is mox)
    const char* args;
};

const Case CASES[] = {
    {"add a tree, one worker", "", "add -q -r -j 1 NEW.ARK src"},
    {"add a tree, side by side", "", "add -q -r -j 4 NEW.ARK src"},
    {"add one folder", "", "add -q NEW.ARK src/a"},
    {"add, replacing an entry", "echo changed > src/a/f1.txt", "add -q -r BASE.ARK src/a"},
    {"add --move", "", "add -q --move -r NEW.ARK src/b"},
    {"add with a name map", "", "add -q -r --dos-names --map M.MAP NEW.ARK src"},
    {"extract a tree, one worker", "", "extract -q -j 1 -C OUT BASE.ARK"},
    {"extract a tree, side by side", "", "extract -q -j 4 -C OUT BASE.ARK"},
    {"extract flat", "", "extract -q --flat -C OUT BASE.ARK"},
    {"extract flat, side by side", "", "extract -q --flat -j 4 -C OUT BASE.ARK"},
    {"extract --move", "", "extract -q --move -C OUT BASE.ARK"},
    {"extract through a name map",
     "$MOX add -q -r --dos-names --map M.MAP MAP.ARK src && mkdir -p OUT/src/a && "
     "echo old > OUT/src/a/f1.txt",
     "extract -q --flat --map M.MAP --existing=replace -C OUT MAP.ARK"},
    {"extract --move flat", "", "extract -q --move --flat -C OUT BASE.ARK 'f*'"},
    {"extract, replacing a file", "mkdir -p OUT/src/a && echo old > OUT/src/a/f1.txt",
     "extract -q --existing=replace -C OUT BASE.ARK"},
    {"extract, skipping a file", "mkdir -p OUT/src/a && echo old > OUT/src/a/f1.txt",
     "extract -q --existing=skip -C OUT BASE.ARK"},
    {"extract flat, replacing a file", "mkdir OUT && echo old > OUT/one",
     "extract -q --flat --existing=replace -C OUT BASE.ARK"},
    // A file that does not come out whole never takes the place of the file
    // of its name: the old one stays, the bytes are kept beside it.
    {"extract a damaged entry over a file", "mkdir -p OUT/src/a && echo old > OUT/src/a/f2.txt",
     "extract -q --existing=replace -C OUT BAD.ARK"},
    {"extract flat a damaged entry over a file", "mkdir OUT && echo old > OUT/f2.txt",
     "extract -q --flat --existing=replace -C OUT BAD.ARK"},
    {"extract --move of a damaged archive", "", "extract -q --move --flat -C OUT BAD.ARK"},
    {"test", "", "test -q BAD.ARK"},
    {"compare", "", "compare -q BASE.ARK"},
    {"delete", "", "delete -q BASE.ARK one 'f*'"},
    {"compact", "$MOX delete -q BASE.ARK one", "compact -q BASE.ARK"},
    {"repair", "head -c -7 BASE.ARK > TORN.ARK", "repair -q TORN.ARK"},
};

TEST_F(ContractWorkers, EveryCommandGivesWhatOurWorkersGive) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.what);
        const Ran ours = run("", c.setup, c.args);
        for (const char* kind : {"stripped", "contract"}) {
            SCOPED_TRACE(kind);
            const Ran got = run(kind, c.setup, c.args);
            EXPECT_EQ(got.o.status, ours.o.status) << got.o.err;
            EXPECT_EQ(got.o.out, ours.o.out);
            EXPECT_EQ(got.o.err, ours.o.err);
            EXPECT_EQ(listing(ours, got), listing(ours, ours));
        }
    }
}

// A folder that takes no new name: no stage can be made in it, and every
// worker writes its files in place there, as the project's own does; the
// damaged one is kept, incomplete, and said so.
TEST_F(ContractWorkers, AFolderThatTakesNoNewNameIsWrittenInPlace) {
    if (!can_be_other_user()) GTEST_SKIP() << "only root can run mox as another user here";
    const char* setup =
        "mkdir OUT && echo old > OUT/f1.txt && echo old > OUT/f2.txt && chown -R 65534:65534 . "
        "&& chmod 555 OUT";
    const char* args = "extract -q --flat --existing=replace -C OUT BAD.ARK 'f*'";
    const Ran ours = run("", setup, args, true);
    EXPECT_EQ(ours.o.status, 2) << ours.o.err;
    EXPECT_EQ(ours.files.at("OUT/f1.txt"), ours.files.at("src/a/f1.txt"));
    EXPECT_NE(ours.o.err.find("f2.txt: not extracted: "), std::string::npos) << ours.o.err;
    EXPECT_NE(ours.o.err.find("written in place: the folder takes no new name"), std::string::npos)
        << ours.o.err;
    for (const char* kind : {"stripped", "contract"}) {
        SCOPED_TRACE(kind);
        const Ran got = run(kind, setup, args, true);
        EXPECT_EQ(got.o.status, ours.o.status) << got.o.err;
        EXPECT_EQ(got.o.out, ours.o.out);
        EXPECT_EQ(got.o.err, ours.o.err);
        EXPECT_EQ(listing(ours, got), listing(ours, ours));
    }
}

// What stands in a file's way is found by the worker here (its create
// fails) and by mox there (the stage's file cannot take its place): the
// same files and status, each said once by its name.
TEST_F(ContractWorkers, AFolderInAFilesWayIsSaidByTheFilesName) {
    const char* setup = "mkdir -p OUT/f2.txt";
    const char* args = "extract -q --flat --existing=replace -C OUT BASE.ARK 'f*'";
    const Ran ours = run("", setup, args);
    EXPECT_EQ(ours.o.status, 2) << ours.o.err;
    for (const char* kind : {"stripped", "contract"}) {
        SCOPED_TRACE(kind);
        const Ran got = run(kind, setup, args);
        EXPECT_EQ(got.o.status, ours.o.status) << got.o.err;
        EXPECT_EQ(got.o.out, ours.o.out);
        EXPECT_EQ(got.o.err, "mox: extract: f2.txt: not extracted: a folder of that name exists\n");
        EXPECT_EQ(listing(ours, got), listing(ours, ours));
    }
}

// The cases above do what they say with this project's workers.
TEST_F(ContractWorkers, TheCasesMeetWhatTheySay) {
    const Ran damaged = run("", "mkdir -p OUT/src/a && echo old > OUT/src/a/f2.txt",
                            "extract -q --existing=replace -C OUT BAD.ARK");
    EXPECT_EQ(damaged.o.status, 2) << damaged.o.err;
    EXPECT_EQ(damaged.files.at("OUT/src/a/f2.txt"), "old\n");
    EXPECT_TRUE(damaged.files.count("OUT/f2.txt.mox-fragment") == 1 ||
                damaged.files.count("OUT/src/a/f2.txt.mox-fragment") == 1)
        << damaged.o.err;
    const Ran whole = run("", "", "extract -q -j 4 -C OUT BASE.ARK");
    ASSERT_EQ(whole.o.status, 0) << whole.o.err;
    for (const char* f : {"src/a/f1.txt", "src/big/part2.txt", "src/a/empty"}) {
        EXPECT_EQ(whole.files.at(std::string("OUT/") + f), whole.files.at(f)) << f;
    }
    const Ran moved = run("", "", "extract -q --move -C OUT BASE.ARK");
    ASSERT_EQ(moved.o.status, 0) << moved.o.err;
    EXPECT_NE(moved.files.at("BASE.ARK"), slurp(seed_ / "BASE.ARK"));  // entries marked removed
}

}  // namespace
}  // namespace mox::launch

// An add run of files of several folders, or of new names, sees them through
// a name view in an empty folder of its own; a --move run through links.
#include <sys/stat.h>

#include "platform/name_view.h"
#include "tests/launcher/cli_fixture.h"

namespace mox::launch {
namespace {

const char* const FILES[] = {"src/a/one.c", "src/a/two.c", "src/b/one.c", "src/b/long name.txt",
                             "src/c/d/three.h"};

class NameViewAdd : public Cli {
   protected:
    void SetUp() override {
        Cli::SetUp();
        fs::create_directory(root_ / "workers");
        fs::create_directory(root_ / "tmp");
        // The worker in turn: what its working folder holds, and whether it
        // was given a view, then the real worker. It says that it follows a
        // view as the real one does (the text in its file).
        wrap(root_ / "workers", std::string("# ") + NAME_VIEW_SPOKEN + "\n");
        for (const char* f : FILES) {
            fs::create_directories((work_ / f).parent_path());
            spit(work_ / f, std::string("the file ") + f + "\n" + prose(300, f[5]));
        }
    }
    void wrap(const fs::path& dir, const std::string& says) {
        spit(dir / "mox1",
             "#!/bin/sh\n" + says +
                 "{ echo \"view ${MOX_NAME_VIEW:+yes}\"; LC_ALL=C ls -A; echo end; } >> '" +
                 (root_ / "seen").string() +
                 "'\n"
                 "exec '" MOX_BIN_DIR "/mox1' \"$@\"\n");
        ::chmod((dir / "mox1").c_str(), 0755);
    }
    std::string env() const {
        return "MOX_WORKER_DIR='" + (root_ / "workers").string() + "' TMPDIR='" +
               (root_ / "tmp").string() + "'";
    }
    std::string seen() const { return slurp(root_ / "seen"); }
    // The archive extracted into OUT gives back every file of src/.
    void expect_tree_of(const std::string& archive) {
        fs::create_directory(work_ / "OUT");
        ASSERT_EQ(mox("extract -q -C OUT " + archive).status, 0);
        for (const char* f : FILES) {
            SCOPED_TRACE(f);
            EXPECT_EQ(slurp(work_ / "OUT" / f), slurp(work_ / f));
        }
    }
};

TEST_F(NameViewAdd, ARunAcrossFoldersSeesAnEmptyFolderAndTheView) {
    const Outcome o = mox("add -q -r T.ARK src", env());
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(seen(), "view yes\nend\n");
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));  // the run's folder is gone
    expect_tree_of("T.ARK");
}

TEST_F(NameViewAdd, AWorkerThatKnowsNoViewIsGivenLinksAndWritesTheSameArchive) {
    ASSERT_EQ(mox("add -q -r T.ARK src", env()).status, 0);
    // The same worker, its file without the text: it is taken for a worker
    // of the host contract alone, which finds every name in its folder.
    fs::create_directory(root_ / "plain");
    wrap(root_ / "plain", "");
    const Outcome o = mox("add -q -r P.ARK src", "MOX_WORKER_DIR='" + (root_ / "plain").string() +
                                                     "' TMPDIR='" + (root_ / "tmp").string() + "'");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(seen(), "view yes\nend\nview \nLONG_NAM.TXT\nONE~1.C\none.c\nthree.h\ntwo.c\nend\n");
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
    // Only the tree index's date and time may differ between the two runs.
    EXPECT_EQ(slurp(work_ / "T.ARK").size(), slurp(work_ / "P.ARK").size());
    expect_tree_of("P.ARK");
}

TEST_F(NameViewAdd, ARunOfOneFolderUnderItsOwnNamesHasNoView) {
    // A view named in mox's own environment does not reach the worker.
    spit(work_ / "stray", "not a view");
    const Outcome o = mox("add -q T.ARK src/a", env() + " MOX_NAME_VIEW=stray");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(seen(), "view \none.c\ntwo.c\nend\n");
}

TEST_F(NameViewAdd, AMoveRunSeesItsFilesThroughLinks) {
    const Outcome o =
        mox("add -q --move --dos-names T.ARK src/b/one.c 'src/b/long name.txt'", env());
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(seen(), "view \nLONG_NAM.TXT\none.c\nend\n");
    EXPECT_FALSE(fs::exists(work_ / "src/b/one.c"));
    EXPECT_FALSE(fs::exists(work_ / "src/b/long name.txt"));
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

}  // namespace
}  // namespace mox::launch

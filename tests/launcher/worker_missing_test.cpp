// A mox that cannot find its workers (copied away from them, or sent to a
// folder without them) says every place it looked in, what it found there,
// and the setting that chooses the place.
#include <sys/stat.h>

#include <algorithm>

#include "launcher/cli/status.h"
#include "tests/launcher/cli_fixture.h"

namespace mox::launch {
namespace {

class WorkerMissing : public Cli {
   protected:
    // Runs the mox copied into `copy_dir` (no workers beside it).
    Outcome copied_mox(const std::string& args, const std::string& env = "") {
        const std::string cmd = "cd '" + work_.string() + "' && " + env + " '" +
                                (root_ / "alone" / "mox").string() + "' " + args + " >'" +
                                (root_ / "out").string() + "' 2>'" + (root_ / "err").string() +
                                "' </dev/null";
        Outcome o;
        const int w = std::system(cmd.c_str());
        o.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
        o.out = slurp(root_ / "out");
        o.err = slurp(root_ / "err");
        return o;
    }
    void SetUp() override {
        Cli::SetUp();
        fs::create_directory(root_ / "alone");
        fs::copy_file(fs::path(MOX_BIN_DIR) / "mox", root_ / "alone" / "mox");
        fs::permissions(root_ / "alone" / "mox", fs::perms::owner_all);
        spit(work_ / "A.TXT", "alpha\n");
    }
};

// The parts of `text` in order, each once.
bool holds_in_order(const std::string& text, const std::vector<std::string>& parts) {
    size_t at = 0;
    for (const std::string& p : parts) {
        at = text.find(p, at);
        if (at == std::string::npos) return false;
        at += p.size();
    }
    return true;
}

TEST_F(WorkerMissing, EveryPlaceLookedInAndTheSetting) {
    const std::string alone = (root_ / "alone").string();
    struct Case {
        const char* args;
        const char* env;
        std::vector<std::string> parts;  // the one line said, in these parts
    };
    const Case cases[] = {
        // Beside mox, then the installed place (libexec/mox from the
        // build's bin/, as configured).
        {"add T.ARK A.TXT",
         "env -u MOX_WORKER_DIR",
         {"mox: add: cannot run the add worker: looked for mox1 in " + alone +
              "/mox1 (beside mox: No such file or directory), then " + alone + "/",
          "/mox1 (the installed place: No such file or directory); set MOX_WORKER_DIR to the "
          "folder that holds mox1 and mox2\n"}},
        {"extract T.ARK",
         "MOX_WORKER_DIR=/nonexistent",
         {"mox: extract: cannot run the extract worker: looked for mox2 in /nonexistent/mox2 "
          "(MOX_WORKER_DIR: No such file or directory); unset MOX_WORKER_DIR to look beside mox "
          "and in the installed place, or set it to the folder that holds mox1 and mox2\n"}},
    };
    ASSERT_EQ(mox("add T.ARK A.TXT").status, EXIT_DONE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome o = copied_mox(c.args, c.env);
        EXPECT_EQ(o.status, EXIT_FAILED);
        EXPECT_TRUE(holds_in_order(o.err, c.parts)) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    }
    // With the setting naming the build's workers the copy works.
    const Outcome o =
        copied_mox("extract -C OUT T.ARK", std::string("MOX_WORKER_DIR=") + MOX_BIN_DIR);
    EXPECT_EQ(o.status, EXIT_DONE) << o.err;
    EXPECT_EQ(slurp(work_ / "OUT" / "A.TXT"), "alpha\n");
}

}  // namespace
}  // namespace mox::launch

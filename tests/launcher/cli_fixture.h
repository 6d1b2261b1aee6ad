// The mox program run end to end from a test: a fresh folder per test, the
// real binaries of the build, and small helpers for files and entries.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/archive/archive.h"
#include "tests/common/files.h"
#include "tests/launcher/entries.h"

namespace mox::launch {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string slurp(const fs::path& p) {
    return test::read_file(p);
}

inline void spit(const fs::path& p, const std::string& data) {
    test::write_file(p, data);
}

inline std::vector<uint8_t> bytes_of(const fs::path& p) {
    std::string s = slurp(p);
    return std::vector<uint8_t>(s.begin(), s.end());
}

using test::prose;

class Cli : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mox-cli-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        work_ = root_ / "work";
        fs::create_directory(work_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Runs mox with `args` in the working directory; stdout and stderr are
    // files (never a terminal), stdin is /dev/null.
    Outcome mox(const std::string& args, const std::string& env = "") {
        std::string cmd = "cd '" + work_.string() + "' && " + env + " '" + MOX_BIN_DIR + "/mox' " +
                          args + " >'" + (root_ / "out").string() + "' 2>'" +
                          (root_ / "err").string() + "' </dev/null";
        Outcome o;
        int w = std::system(cmd.c_str());
        o.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
        o.out = slurp(root_ / "out");
        o.err = slurp(root_ / "err");
        return o;
    }

    fs::path root_, work_;
};

}  // namespace
}  // namespace mox::launch

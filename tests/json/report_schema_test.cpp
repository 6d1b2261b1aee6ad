// Every command's --json report, in the runs a script meets (done, names
// passed over, differences, a torn or damaged archive, a file that is no
// archive, a missing archive or folder), is one JSON document that
// docs/report.schema.json accepts; the schema is checked by
// python3-jsonschema (tests/json/validate_report.py).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/common/files.h"

namespace mox::test {
namespace {

namespace fs = std::filesystem;

const char* const PYTHON = "/usr/bin/python3";

bool validator_installed() {
    const std::string cmd = std::string(PYTHON) + " -c 'import jsonschema' 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
}

std::string numbers(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += std::to_string(i) + "\n";
    return s;
}

class ReportSchema : public ::testing::Test {
   protected:
    void SetUp() override {
        if (!validator_installed()) {
            GTEST_SKIP() << "python3-jsonschema is not installed (bash scripts/deps.sh)";
        }
        char tmpl[] = "/tmp/mox-json-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        work_ = root_ / "work";
        fs::create_directory(work_);
        write_file(work_ / "NOTE.TXT", "a short note\n");
        write_file(work_ / "NUMBERS.TXT", numbers(3000));
        write_file(work_ / "EMPTY.DAT", "");
    }
    void TearDown() override {
        if (!root_.empty()) fs::remove_all(root_);
    }

    // Runs mox with `args` (no terminal); keeps its standard output as the
    // next report file and returns the status.
    int mox(const std::string& args) {
        const fs::path out = root_ / ("report" + std::to_string(reports_.size()) + ".json");
        const std::string cmd = "cd '" + work_.string() + "' && '" + MOX_BIN_DIR + "/mox' " + args +
                                " >'" + out.string() + "' 2>/dev/null </dev/null";
        const int w = std::system(cmd.c_str());
        reports_.push_back({args, out});
        return WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    }
    std::string last_report() const { return read_file(reports_.back().file); }

    // The validator's verdict over every report kept: "" when all pass.
    std::string validate(const std::vector<fs::path>& files) const {
        std::string cmd = std::string(PYTHON) + " '" + MOX_SOURCE_DIR +
                          "/tests/json/validate_report.py' '" + MOX_SOURCE_DIR +
                          "/docs/report.schema.json'";
        for (const fs::path& f : files) cmd += " '" + f.string() + "'";
        cmd += " >'" + (root_ / "verdict").string() + "' 2>&1";
        const int w = std::system(cmd.c_str());
        const std::string said = read_file(root_ / "verdict");
        if (WIFEXITED(w) && WEXITSTATUS(w) == 0) return said.empty() ? "" : "passed, but: " + said;
        return said.empty() ? "the validator failed to run" : said;
    }
    void expect_all_valid() {
        std::vector<fs::path> files;
        std::string runs;
        for (const Report& r : reports_) {
            files.push_back(r.file);
            runs += "  mox " + r.args + "\n";
        }
        EXPECT_EQ(validate(files), "") << "runs, in the order of the report files:\n" << runs;
    }

    struct Report {
        std::string args;
        fs::path file;
    };
    fs::path root_, work_;
    std::vector<Report> reports_;
};

TEST_F(ReportSchema, EveryCommandInEveryKindOfRun) {
    // Done, names passed over, a pattern that matches nothing.
    EXPECT_EQ(mox("add --json A.MOX NOTE.TXT NUMBERS.TXT EMPTY.DAT"), 0);
    EXPECT_EQ(mox("add --json A.MOX NOTE.TXT NOPE.TXT"), 1);
    EXPECT_EQ(mox("list --json A.MOX"), 0);
    EXPECT_NE(last_report().find("\"ratio\": 47,"), std::string::npos) << last_report();
    EXPECT_EQ(mox("test --json A.MOX"), 0);
    EXPECT_EQ(mox("compare --json A.MOX"), 0);
    EXPECT_EQ(mox("extract --json -C OUT A.MOX"), 0);
    EXPECT_EQ(mox("extract --json --existing=skip -C OUT A.MOX NOTE.TXT"), 1);

    // Differences: a changed file, a missing one, one no entry stands for.
    write_file(work_ / "NOTE.TXT", "a short note, longer\n");
    fs::remove(work_ / "EMPTY.DAT");
    EXPECT_EQ(mox("compare --json --all A.MOX ."), 1);
    EXPECT_NE(last_report().find("\"differs_at\": 13}"), std::string::npos) << last_report();

    // Removed entries listed.
    ASSERT_EQ(mox("add --json --existing=replace A.MOX NOTE.TXT"), 0);
    EXPECT_EQ(mox("list --json --all A.MOX"), 0);

    // A torn tail (the archive cut inside its last body) and damage in the
    // middle (a header overwritten, complete entries after it).
    const std::string whole = read_file(work_ / "A.MOX");
    write_file(work_ / "TORN.MOX", whole.substr(0, whole.size() - 100));
    EXPECT_EQ(mox("list --json TORN.MOX"), 2);
    EXPECT_NE(last_report().find("\"kind\": \"torn tail\""), std::string::npos) << last_report();
    EXPECT_EQ(mox("test --json TORN.MOX"), 2);
    EXPECT_EQ(mox("compare --json TORN.MOX"), 2);
    std::string damaged = whole;
    damaged.replace(2, 13, std::string(13, '\xFF'));
    write_file(work_ / "BAD.MOX", damaged);
    EXPECT_EQ(mox("list --json BAD.MOX"), 2);
    EXPECT_EQ(mox("test --json BAD.MOX"), 2);

    // The writers beside add and extract: delete, compact (with something to
    // reclaim and without), repair in place and by salvage.
    EXPECT_EQ(mox("delete --json A.MOX EMPTY.DAT NOPE.DAT"), 1);
    EXPECT_NE(last_report().find("\"removed\": [\"EMPTY.DAT\"]"), std::string::npos)
        << last_report();
    EXPECT_EQ(mox("compact --json A.MOX"), 0);
    EXPECT_NE(last_report().find("\"compacted\": true"), std::string::npos) << last_report();
    EXPECT_EQ(mox("compact --json A.MOX"), 0);
    EXPECT_EQ(mox("repair --json A.MOX"), 0);
    EXPECT_EQ(mox("repair --json TORN.MOX"), 0);
    EXPECT_NE(last_report().find("\"cut\": {\"offset\": "), std::string::npos) << last_report();
    EXPECT_EQ(mox("repair --json --salvage SAVED.MOX BAD.MOX"), 0);
    EXPECT_EQ(mox("repair --json BAD.MOX"), 2);
    EXPECT_EQ(mox("delete --json BAD.MOX NOTE.TXT"), 2);

    // No archive at all, a file that is none, a folder that is none.
    write_file(work_ / "TEXT.MOX", "this is no archive\n");
    for (const char* args :
         {"list --json MISSING.MOX", "test --json MISSING.MOX", "compare --json MISSING.MOX",
          "extract --json MISSING.MOX", "list --json TEXT.MOX", "test --json TEXT.MOX",
          "extract --json TEXT.MOX", "add --json TEXT.MOX NOTE.TXT", "compare --json A.MOX NODIR",
          "delete --json MISSING.MOX A", "compact --json TEXT.MOX", "repair --json MISSING.MOX"}) {
        EXPECT_EQ(mox(args), 2) << args;
        EXPECT_NE(last_report().find("\"status\": 2"), std::string::npos) << args;
    }
    EXPECT_EQ(mox("add --json A.MOX NOTHING.TXT"), 1);  // nothing to add: passed over
    expect_all_valid();
}

// The validator refuses what the schema does not allow: a ratio as text, a
// field the schema does not know, two documents in one output.
TEST_F(ReportSchema, TheValidatorRefusesWhatTheSchemaDoesNot) {
    ASSERT_EQ(mox("add --json A.MOX NUMBERS.TXT"), 0);
    ASSERT_EQ(mox("list --json A.MOX"), 0);
    const std::string good = last_report();
    ASSERT_EQ(validate({reports_.back().file}), "");
    struct Case {
        const char* what;
        std::string text;
    };
    std::string ratio_text = good;
    ratio_text.replace(ratio_text.find("\"ratio\": 47"), 11, "\"ratio\": \"47%\"");
    std::string unknown = good;
    unknown.replace(unknown.find("\"totals\""), 8, "\"sums\": 1, \"totals\"");
    const Case cases[] = {
        {"ratio as text", ratio_text}, {"unknown field", unknown}, {"two documents", good + good}};
    for (const Case& c : cases) {
        const fs::path f = root_ / "bad.json";
        write_file(f, c.text);
        EXPECT_NE(validate({f}), "") << c.what;
    }
}

}  // namespace
}  // namespace mox::test

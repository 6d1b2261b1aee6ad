// The fault sweep: an add (stored, squeezed and moving, into an archive
// that holds entries) and an extract (with and without --move) run through
// the mox program over the workers built with the fault switch, with the Nth
// call of one kind failing, for N = 1, 2, 3 ... until a run meets no fault. After
// each run: the archive holds every entry it held before and every entry
// reported added, byte for byte; list and test agree with what was
// reported; no file is reported extracted unless it is whole; and a run
// that met its fault failed with its reason on standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/archive/archive.h"
#include "launcher/cli/status.h"
#include "tests/common/run_deadline.h"
#include "tests/common/test_data.h"

namespace mox::launch {
namespace {

namespace fs = std::filesystem;

struct Source {
    std::string name;
    test::Bytes data;
};

// In the archive before the add (OLD2.TXT squeezed).
std::vector<Source> old_sources() {
    return {{"OLD1.TXT", test::text_bytes(100, 1)}, {"OLD2.TXT", test::text_bytes(3000, 2)}};
}

// Added (and with --move deleted): a small stored file, one of two output buffers stored and a few
// thousand bytes squeezed, noise that does not squeeze (stored after the
// squeezed try is cut back), and a file that squeezes.
std::vector<Source> add_sources() {
    return {{"A.TXT", test::text_bytes(40, 3)},
            {"B.TXT", test::text_bytes(70000, 4)},
            {"C.TXT", test::text_bytes(5000, 5)},
            {"N.BIN", test::noise_bytes(2000, 6)}};
}

// Extracted: squeezed bodies whose output takes several buffers, stored
// bodies of one and two chunks.
std::vector<Source> extract_sources() {
    return {{"A.TXT", test::text_bytes(40, 7)},
            {"B.TXT", test::text_bytes(140000, 8)},
            {"C.TXT", test::text_bytes(5000, 9)},
            {"N.BIN", test::noise_bytes(2000, 10)},
            {"R.BIN", test::noise_bytes(70000, 11)}};
}

std::string text_of(const test::Bytes& b) {
    return std::string(b.begin(), b.end());
}

test::Bytes bytes_of(const fs::path& p) {
    std::string s = test::read_file(p);
    return test::Bytes(s.begin(), s.end());
}

// Every file gets the same modification time, so that every run writes the
// same entry headers.
void write_sources(const fs::path& dir, const std::vector<Source>& sources) {
    for (const Source& s : sources) {
        std::ofstream(dir / s.name, std::ios::binary) << text_of(s.data);
        struct timespec times[2] = {{1710510320, 0}, {1710510320, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / s.name).c_str(), times, 0), 0);
    }
}

std::string mox_in(const fs::path& dir, const std::string& args, const std::string& env = "") {
    return "cd '" + dir.string() + "' && " + env + " '" + MOX_BIN_DIR + "/mox' " + args;
}

// Names of the lines of `out` that start with `lead` ("added ", "extracted
// "), up to the next blank.
std::set<std::string> reported(const std::string& out, const std::string& lead) {
    std::set<std::string> names;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(lead, 0) != 0) continue;
        std::string rest = line.substr(lead.size());
        names.insert(rest.substr(0, rest.find(' ')));
    }
    return names;
}

// The names `mox list` shows, in its order.
std::vector<std::string> listed(const fs::path& dir, const fs::path& scratch) {
    test::ShellRun r = test::run_shell(scratch, mox_in(dir, "list T.ARK"));
    std::vector<std::string> names;
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::string name = line.substr(0, line.find(' '));
        names.push_back(name);
    }
    if (!names.empty()) names.pop_back();  // the totals
    return names;
}

test::Bytes entry_bytes(const test::Bytes& archive, const ArchiveEntry& e) {
    return test::Bytes(archive.begin() + e.offset, archive.begin() + e.end());
}

const ArchiveEntry* find_live(const ArchiveScan& s, const std::string& name) {
    for (const ArchiveEntry& e : s.entries) {
        if (e.name == name && !e.removed()) return &e;
    }
    return nullptr;
}

enum class Kind { add, extract };

struct Scenario {
    const char* name;
    Kind kind;
    const char* args;
    bool move;
};

const Scenario SCENARIOS[] = {
    {"add_stored", Kind::add, "add --store T.ARK", false},
    {"add_squeezed", Kind::add, "add T.ARK", false},
    {"add_move", Kind::add, "add --move T.ARK", true},
    {"extract", Kind::extract, "extract T.ARK", false},
    {"extract_move", Kind::extract, "extract --move T.ARK", true},
};

const char* const FAULTS[] = {"write",  "short-write", "read",     "seek",   "set-length",
                              "create", "close",       "set-time", "commit", "flush"};

// A run far beyond the host calls any of these runs makes.
constexpr int MAX_RUNS = 400;

class FaultSweep : public ::testing::TestWithParam<std::tuple<Scenario, const char*>> {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mox-sweep-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        const Scenario& sc = std::get<0>(GetParam());
        // The archive before the run, made by the shipped workers.
        const fs::path make = root_ / "make";
        fs::create_directory(make);
        write_sources(make, sc.kind == Kind::add ? old_sources() : extract_sources());
        ASSERT_EQ(std::system((mox_in(make, "add T.ARK") + " >/dev/null").c_str()), 0);
        before_ = bytes_of(make / "T.ARK");
        before_scan_ = scan_archive_bytes(before_);
        // What a run without a fault leaves, with the shipped workers.
        const fs::path ref = prepare("ref");
        ASSERT_EQ(test::run_shell(root_ / "ref-run", mox_in(ref, sc.args)).status, EXIT_DONE);
        after_ = bytes_of(ref / "T.ARK");
        after_scan_ = scan_archive_bytes(after_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // A fresh directory holding the archive before the run, and the files to
    // add for an add.
    fs::path prepare(const std::string& name) {
        const Scenario& sc = std::get<0>(GetParam());
        const fs::path dir = root_ / name;
        fs::create_directory(dir);
        std::ofstream(dir / "T.ARK", std::ios::binary) << text_of(before_);
        if (sc.kind == Kind::add) write_sources(dir, add_sources());
        return dir;
    }

    void check_add(const fs::path& dir, const test::ShellRun& run, const std::string& what,
                   bool move) {
        const test::Bytes now = bytes_of(dir / "T.ARK");
        const ArchiveScan s = scan_archive_bytes(now);
        EXPECT_FALSE(s.damaged()) << what << ": " << s.problem;
        // Every entry held before, in place, byte for byte.
        for (const ArchiveEntry& e : before_scan_.entries) {
            ASSERT_GE(static_cast<int64_t>(now.size()), e.end()) << what;
            EXPECT_EQ(entry_bytes(now, e), entry_bytes(before_, e)) << what << ": " << e.name;
        }
        // The new entries are exactly the ones reported added, each as a run
        // without a fault writes it.
        const std::set<std::string> added = reported(run.out, "added ");
        std::set<std::string> fresh;
        for (const ArchiveEntry& e : s.entries) {
            if (e.offset < before_scan_.stop || e.removed()) continue;
            fresh.insert(e.name);
            const ArchiveEntry* ref = find_live(after_scan_, e.name);
            ASSERT_NE(ref, nullptr) << what << ": " << e.name;
            EXPECT_EQ(entry_bytes(now, e), entry_bytes(after_, *ref)) << what << ": " << e.name;
        }
        EXPECT_EQ(fresh, added) << what << "\n" << run.out;
        // No file is lost: each one is still there as it was, or (moved) its
        // entry is in the archive.
        for (const Source& src : add_sources()) {
            if (fs::exists(dir / src.name)) {
                EXPECT_EQ(bytes_of(dir / src.name), src.data) << what << ": " << src.name;
            } else {
                EXPECT_TRUE(move && fresh.count(src.name) == 1)
                    << what << ": " << src.name << " gone, not in the archive";
            }
        }
        // list shows what the report says, and test finds it all sound.
        std::vector<std::string> expected;
        for (const ArchiveEntry& e : before_scan_.live()) expected.push_back(e.name);
        for (const ArchiveEntry& e : s.entries) {
            if (e.offset >= before_scan_.stop && !e.removed()) expected.push_back(e.name);
        }
        EXPECT_EQ(listed(dir, root_ / "list"), expected) << what;
        test::ShellRun t = test::run_shell(root_ / "test", mox_in(dir, "test T.ARK"));
        EXPECT_EQ(t.status, EXIT_DONE) << what << "\n" << t.out << t.err;
    }

    void check_extract(const fs::path& dir, const test::ShellRun& run, const std::string& what,
                       bool move) {
        // No file reported extracted unless it is whole.
        std::map<std::string, test::Bytes> data;
        for (const Source& s : extract_sources()) data[s.name] = s.data;
        const std::set<std::string> extracted = reported(run.out, "extracted ");
        for (const std::string& name : extracted) {
            EXPECT_EQ(bytes_of(dir / name), data[name]) << what << ": " << name << "\n"
                                                        << run.out << run.err;
        }
        // Every entry is still there, byte for byte; an entry is marked
        // removed only when it was moved: reported extracted, by --move.
        const test::Bytes now = bytes_of(dir / "T.ARK");
        ASSERT_EQ(now.size(), before_.size()) << what;
        std::vector<std::string> live;
        for (const ArchiveEntry& e : before_scan_.entries) {
            const size_t method = static_cast<size_t>(e.method_pos());
            test::Bytes a = entry_bytes(now, e), b = entry_bytes(before_, e);
            a[1] = b[1] = 0;
            EXPECT_EQ(a, b) << what << ": " << e.name;
            if (now[method] == before_[method]) {
                live.push_back(e.name);
            } else {
                EXPECT_EQ(now[method], METHOD_REMOVED) << what << ": " << e.name;
                EXPECT_TRUE(move && extracted.count(e.name) == 1)
                    << what << ": " << e.name << " removed, not reported extracted";
            }
        }
        EXPECT_EQ(listed(dir, root_ / "list"), live) << what;
        test::ShellRun t = test::run_shell(root_ / "test", mox_in(dir, "test T.ARK"));
        EXPECT_EQ(t.status, EXIT_DONE) << what << "\n" << t.out << t.err;
    }

    fs::path root_;
    test::Bytes before_, after_;
    ArchiveScan before_scan_, after_scan_;
};

TEST_P(FaultSweep, EveryFailureLeavesTheArchiveWholeAndIsSaid) {
    const Scenario& sc = std::get<0>(GetParam());
    const std::string fault = std::get<1>(GetParam());
    const std::string command = sc.kind == Kind::add ? "add" : "extract";
    int n = 1;
    for (; n <= MAX_RUNS; ++n) {
        const std::string what = fault + ":" + std::to_string(n);
        const fs::path dir = prepare("run" + std::to_string(n));
        const fs::path mark = root_ / ("met" + std::to_string(n));
        const std::string env = "MOX_WORKER_DIR='" + std::string(MOX_FAULT_BIN_DIR) +
                                "' MOX_FAULT=" + what + " MOX_FAULT_MARK='" + mark.string() + "'";
        const test::ShellRun run = test::run_shell(root_ / "run", mox_in(dir, sc.args, env));
        ASSERT_FALSE(run.hung) << what << ": the run did not end";
        const bool met = fs::exists(mark);
        if (sc.kind == Kind::add) {
            check_add(dir, run, what, sc.move);
        } else {
            check_extract(dir, run, what, sc.move);
        }
        // Every line on standard error is a problem of this command.
        std::istringstream lines(run.err);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_EQ(line.rfind("mox: " + command + ": ", 0), 0u) << what << ": " << line;
        }
        if (met) {
            EXPECT_EQ(run.status, EXIT_FAILED) << what << "\n" << run.out << run.err;
            EXPECT_FALSE(run.err.empty()) << what << ": no reason given";
            fs::remove_all(dir);
            if (HasFailure()) break;
            continue;
        }
        // No fault met: the run is the one without a fault, to the byte.
        EXPECT_EQ(run.status, EXIT_DONE) << what << "\n" << run.err;
        EXPECT_EQ(run.err, "") << what;
        EXPECT_EQ(bytes_of(dir / "T.ARK"), after_) << what;
        break;
    }
    EXPECT_LE(n, MAX_RUNS) << fault << ": still meeting faults after " << MAX_RUNS << " runs";
    RecordProperty("runs", n);
}

std::string param_name(const ::testing::TestParamInfo<FaultSweep::ParamType>& info) {
    std::string name = std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(AllCalls, FaultSweep,
                         ::testing::Combine(::testing::ValuesIn(SCENARIOS),
                                            ::testing::ValuesIn(FAULTS)),
                         param_name);

}  // namespace
}  // namespace mox::launch

// The signal table: SIGINT (to the whole process group, as Ctrl-C sends it),
// SIGTERM and SIGHUP (to mox alone) at several points of an add and of an
// extract, the points counted in bytes the run has written. After each stop
// the report ends with the line of the stop and the summary, every file it
// says was done is whole, the status is 128 + the signal, and --json gives
// one whole report that says the stop.
#include <signal.h>

#include <chrono>
#include <thread>

#include "tests/launcher/mox_process.h"

namespace mox::launch {
namespace {

constexpr int FILES = 12;
constexpr size_t FILE_SIZE = 3u << 20;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The archive's size so far (0 before it exists).
uint64_t size_of(const fs::path& p) {
    std::error_code ec;
    const uintmax_t n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// The bytes of the regular files in `dir` (partial files included).
uint64_t bytes_in(const fs::path& dir) {
    uint64_t n = 0;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(dir, ec)) {
        if (f.is_regular_file(ec)) n += f.file_size(ec);
    }
    return n;
}

struct Stop {
    int sig;
    bool group;        // to the process group (Ctrl-C) or to mox alone
    double files;      // how far the run is when the signal goes, in files
    const char* name;  // as the report says it
};

const Stop STOPS[] = {
    {SIGINT, true, 0, "SIGINT"},     // at the first bytes
    {SIGINT, true, 1.3, "SIGINT"},   // in the second file
    {SIGTERM, false, 5, "SIGTERM"},  // between files, about
    {SIGHUP, false, 0.5, "SIGHUP"},  // in the first file
    {SIGHUP, false, 7.2, "SIGHUP"},
};

class StopTable : public ::testing::Test {
   protected:
    StopTable() : scratch_("stop"), src_(scratch_.root() / "SRC"), arc_(scratch_.root() / "X.ARK") {
        fs::create_directory(src_);
        for (int i = 0; i < FILES; ++i) {
            const std::string name = "F" + std::to_string(10 + i) + ".TXT";
            content_[name] = prose(FILE_SIZE, static_cast<unsigned>(i + 1));
            spit(src_ / name, content_[name]);
        }
        // The whole archive: what an extract reads, and how many bytes of
        // archive an add writes for a file.
        run_mox(scratch_.root(), {"add", "-C", src_.string(), arc_.string()},
                scratch_.root() / "prep");
        packed_per_file_ = size_of(arc_) / FILES;
    }

    // Runs `args`, sends `stop` once `written` reaches `after` bytes, and
    // returns the outcome; fails the test when the run ended before.
    template <typename Written>
    Outcome stopped(const std::vector<std::string>& args, const Stop& stop, uint64_t after,
                    Written written) {
        MoxProcess p(scratch_.root(), args, scratch_.root() / ("log" + std::to_string(runs_++)));
        bool sent = false;
        for (int i = 0; i < 3000000 && p.running(); ++i) {
            if (written() >= std::max<uint64_t>(after, 1)) {
                ::kill(stop.group ? -p.pid() : p.pid(), stop.sig);
                sent = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        Outcome o;
        o.status = p.wait();
        o.out = p.out();
        o.err = p.err();
        EXPECT_TRUE(sent) << "the run ended before " << after << " bytes";
        return o;
    }

    // The report ends with the stop and the summary; the files it names as
    // done (lines led by `done`) are counted in the summary.
    std::vector<std::string> expect_stop_report(const Outcome& o, const Stop& stop,
                                                const std::string& done) {
        EXPECT_EQ(o.status, 128 + stop.sig) << o.err;
        const std::vector<std::string> lines = lines_of(o.out);
        EXPECT_GE(lines.size(), 2u) << o.out;
        if (lines.size() < 2) return {};
        EXPECT_EQ(lines[lines.size() - 2], std::string("stopped by ") + stop.name) << o.out;
        std::vector<std::string> names;
        for (const std::string& l : lines) {
            if (l.rfind(done + " ", 0) != 0) continue;
            names.push_back(
                l.substr(done.size() + 1, l.find(' ', done.size() + 1) - done.size() - 1));
        }
        const std::string summary = lines.back();
        EXPECT_EQ(summary.rfind(std::to_string(names.size()) + " file", 0), 0u) << o.out;
        return names;
    }

    uint64_t add_point(const Stop& stop) const {
        return static_cast<uint64_t>(stop.files * static_cast<double>(packed_per_file_));
    }
    static uint64_t extract_point(const Stop& stop) {
        return static_cast<uint64_t>(stop.files * FILE_SIZE);
    }

    Scratch scratch_;
    fs::path src_, arc_;
    uint64_t packed_per_file_ = 0;
    std::map<std::string, std::string> content_;
    int runs_ = 0;
};

TEST_F(StopTable, AddStoppedSaysWhatWasAddedAndTheStop) {
    int k = 0;
    for (const Stop& stop : STOPS) {
        SCOPED_TRACE(std::string(stop.name) + " after " + std::to_string(stop.files) + " files");
        const fs::path arc = scratch_.root() / ("A" + std::to_string(k++) + ".ARK");
        // One worker: the stop point is counted in the archive's bytes, which
        // workers side by side write into segments until the join (their
        // stops are the kill loop's, with -j 4).
        const Outcome o =
            stopped({"add", "-j", "1", "-C", src_.string(), "--squeeze", arc.string()}, stop,
                    add_point(stop), [&] { return size_of(arc); });
        const std::vector<std::string> added = expect_stop_report(o, stop, "added");
        // Each file said added is an entry of the archive, and whole.
        std::vector<std::string> live;
        for (const ArchiveEntry& e : scan_archive_bytes(bytes_of(arc)).live()) {
            live.push_back(e.name);
            EXPECT_EQ(static_cast<size_t>(e.unpacked_size), content_[e.name].size()) << e.name;
        }
        EXPECT_EQ(added, live) << o.out;
        EXPECT_LT(added.size(), static_cast<size_t>(FILES)) << o.out;
        EXPECT_NE(o.out.find("(not reached)"), std::string::npos) << o.out;
    }
}

// Four workers side by side, each slice joined into the archive as soon as
// it and those before it have ended: a stop while the joins go on keeps the
// slices joined and says each of their files, and nothing more.
TEST_F(StopTable, AddOfFourWorkersStoppedWhileItJoinsSaysWhatWasAdded) {
    int k = 0;
    for (const Stop& stop : STOPS) {
        if (stop.files > 5) continue;  // the later slices may all have ended
        SCOPED_TRACE(std::string(stop.name) + " after " + std::to_string(stop.files) + " files");
        const fs::path arc = scratch_.root() / ("F" + std::to_string(k++) + ".ARK");
        const Outcome o =
            stopped({"add", "-v", "-j", "4", "-C", src_.string(), "--squeeze", arc.string()}, stop,
                    add_point(stop), [&] { return size_of(arc); });
        EXPECT_NE(o.out.find("workers at once"), std::string::npos) << o.out;
        const std::vector<std::string> added = expect_stop_report(o, stop, "added");
        std::vector<std::string> live;
        for (const ArchiveEntry& e : scan_archive_bytes(bytes_of(arc)).live()) {
            live.push_back(e.name);
            EXPECT_EQ(static_cast<size_t>(e.unpacked_size), content_[e.name].size()) << e.name;
        }
        EXPECT_EQ(added, live) << o.out;
        EXPECT_LT(added.size(), static_cast<size_t>(FILES)) << o.out;
    }
}

TEST_F(StopTable, ExtractStoppedSaysWhatWasExtractedAndTheStop) {
    ASSERT_GT(packed_per_file_, 0u);
    int k = 0;
    for (const Stop& stop : STOPS) {
        SCOPED_TRACE(std::string(stop.name) + " after " + std::to_string(stop.files) + " files");
        const fs::path out = scratch_.root() / ("OUT" + std::to_string(k++));
        fs::create_directory(out);
        const Outcome o = stopped({"extract", "-C", out.string(), arc_.string()}, stop,
                                  extract_point(stop), [&] { return bytes_in(out); });
        const std::vector<std::string> extracted = expect_stop_report(o, stop, "extracted");
        EXPECT_LT(extracted.size(), static_cast<size_t>(FILES)) << o.out;
        // Each file said extracted is whole; no other file stands in the
        // folder under an entry's name.
        for (const std::string& name : extracted) {
            EXPECT_TRUE(slurp(out / name) == content_[name]) << name;
        }
        size_t whole = 0;
        for (const auto& [name, data] : content_) whole += fs::exists(out / name) ? 1 : 0;
        EXPECT_EQ(whole, extracted.size()) << o.out;
    }
}

// With --json the report is one object whose last field says the stop.
TEST_F(StopTable, JsonSaysTheStop) {
    ASSERT_GT(packed_per_file_, 0u);
    const Stop stops[] = {STOPS[1], STOPS[2], STOPS[4]};
    int k = 0;
    for (const Stop& stop : stops) {
        SCOPED_TRACE(stop.name);
        const fs::path add_arc = scratch_.root() / ("J" + std::to_string(k) + ".ARK");
        const fs::path out = scratch_.root() / ("JOUT" + std::to_string(k++));
        fs::create_directory(out);
        // One worker: side by side the stop point can be passed before the
        // signal comes (the slices are joined while the others run).
        const Outcome a =
            stopped({"add", "--json", "-j", "1", "-C", src_.string(), add_arc.string()}, stop,
                    add_point(stop), [&] { return size_of(add_arc); });
        const Outcome x = stopped({"extract", "--json", "-C", out.string(), arc_.string()}, stop,
                                  extract_point(stop), [&] { return bytes_in(out); });
        for (const Outcome* o : {&a, &x}) {
            EXPECT_EQ(o->status, 128 + stop.sig) << o->err;
            const std::string tail = std::string("\"stopped\": \"") + stop.name + "\"}\n";
            ASSERT_GE(o->out.size(), tail.size()) << o->out;
            EXPECT_EQ(o->out.substr(o->out.size() - tail.size()), tail) << o->out;
            EXPECT_EQ(o->out.rfind('{', 0), 0u) << o->out;
            EXPECT_NE(o->out.find("\"status\": " + std::to_string(128 + stop.sig)),
                      std::string::npos);
        }
        // The schema of the reports takes both, where its validator is installed.
        if (std::system("/usr/bin/python3 -c 'import jsonschema' 2>/dev/null") != 0) continue;
        spit(scratch_.root() / "a.json", a.out);
        spit(scratch_.root() / "x.json", x.out);
        const std::string cmd = std::string("/usr/bin/python3 '") + MOX_SOURCE_DIR +
                                "/tests/json/validate_report.py' '" + MOX_SOURCE_DIR +
                                "/docs/report.schema.json' '" +
                                (scratch_.root() / "a.json").string() + "' '" +
                                (scratch_.root() / "x.json").string() + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
}

}  // namespace
}  // namespace mox::launch

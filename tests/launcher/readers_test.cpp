// Readers while a writer changes the archive: every entry the writer does
// not touch is always read, and the one it replaces is seen old or new (or
// named as one that could not be read), never neither in silence.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <map>
#include <random>
#include <thread>

#include "launcher/archive/lock.h"
#include "launcher/archive/replace_record.h"
#include "launcher/cli/status.h"
#include "tests/launcher/mox_process.h"
#include "tests/launcher/own_worker.h"

namespace mox::launch {
namespace {

class Readers : public ::testing::Test {
   protected:
    Readers() : scratch_("readers"), dir_(scratch_.root() / "SRC"), arc_(dir_ / "T.ARK") {
        fs::create_directory(dir_);
        for (const char* name : {"A.TXT", "B.TXT", "C.TXT", "D.TXT", "E.TXT", "F.TXT"}) {
            old_[name] = prose(20000 + 3000 * old_.size(), 70 + static_cast<unsigned>(old_.size()));
            spit(dir_ / name, old_[name]);
        }
        EXPECT_EQ(mox(dir_, {"add", "T.ARK"}).status, EXIT_DONE);
        archive_ = slurp(arc_);
    }

    Outcome mox(const fs::path& cwd, const std::vector<std::string>& args) {
        return run_mox(cwd, args, scratch_.root() / ("log" + std::to_string(runs_++)));
    }

    // What a listing shows, by name.
    static std::set<std::string> listed(const std::string& out) {
        std::set<std::string> names;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            const std::string name = line.substr(0, line.find(' '));
            if (name.size() > 4 && name.find(".TXT") != std::string::npos) names.insert(name);
        }
        return names;
    }

    Scratch scratch_;
    fs::path dir_, arc_;
    std::map<std::string, std::string> old_;
    std::string archive_;
    int runs_ = 0;
};

// The state an add --existing=replace of C.TXT is in half way, under its
// lock: C's old entry marked removed, the record naming it, the new entry's
// first bytes at the end. Readers see the old C and every other entry; an
// extract names C as being replaced and writes the rest.
TEST_F(Readers, HalfWayThroughAReplaceTheOldEntryIsSeen) {
    const ArchiveScan s = scan_archive_bytes(bytes_of(arc_));
    ASSERT_EQ(s.live().size(), 6u);
    const ArchiveEntry c = s.entries[2];
    ASSERT_EQ(c.name, "C.TXT");
    const int writer = ::open(arc_.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(lock_archive(writer, LockMode::exclusive, false, [] {}), LockResult::taken);
    ReplaceRun run;
    run.end = s.stop;
    run.names = {"C.TXT"};
    run.entries = {c};
    ASSERT_TRUE(write_replace_record(arc_.string(), writer, run));
    ArchiveEntry marked = c;
    marked.method = METHOD_REMOVED;
    ASSERT_TRUE(restore_method(writer, marked));
    ArchiveEntry fresh = c;
    fresh.offset = s.stop;
    fresh.packed_size = 90000;
    fresh.unpacked_size = 90000;
    fresh.method = METHOD_STORED;
    const std::vector<uint8_t> head = encode_entry(fresh, std::vector<uint8_t>(500, 'n'));
    ASSERT_EQ(::pwrite(writer, head.data(), head.size(), static_cast<off_t>(s.stop)),
              static_cast<ssize_t>(head.size()));

    const std::string tail = "mox: list: T.ARK: the entries from offset " + std::to_string(s.stop) +
                             " on are being written by another mox, passed over\n";
    Outcome l = mox(dir_, {"list", "T.ARK"});
    EXPECT_EQ(l.status, EXIT_DONE) << l.err;
    EXPECT_EQ(l.err, tail);
    EXPECT_EQ(listed(l.out),
              (std::set<std::string>{"A.TXT", "B.TXT", "C.TXT", "D.TXT", "E.TXT", "F.TXT"}))
        << l.out;
    Outcome t = mox(dir_, {"test", "T.ARK"});
    EXPECT_EQ(t.status, EXIT_DONE) << t.out << t.err;
    EXPECT_NE(t.out.find("C.TXT         ok"), std::string::npos) << t.out;

    fs::create_directory(scratch_.root() / "OUT");
    Outcome x = mox(scratch_.root(), {"extract", "-C", "OUT", arc_.string()});
    EXPECT_EQ(x.status, EXIT_PARTIAL) << x.err;
    EXPECT_NE(x.err.find("mox: extract: C.TXT: not extracted: another mox is replacing it right "
                         "now (mox extract again once it is done)\n"),
              std::string::npos)
        << x.err;
    for (const auto& [name, data] : old_) {
        if (name == "C.TXT") {
            EXPECT_FALSE(fs::exists(scratch_.root() / "OUT" / name));
        } else {
            EXPECT_EQ(slurp(scratch_.root() / "OUT" / name), data) << name;
        }
    }
    ::close(writer);
}

// An extract that read the archive before another mox marked an entry
// removed meets the change at that entry: it is named, and the entries after
// it are extracted. The test holds the archive as a writer does (so the
// extract takes no lock), and a worker that marks D.TXT removed before it
// starts stands for the interleaving.
TEST_F(Readers, AnEntryRemovedUnderAnExtractIsNamedAndTheRestExtracted) {
    const ArchiveScan s = scan_archive_bytes(bytes_of(arc_));
    ASSERT_EQ(s.entries[3].name, "D.TXT");
    const fs::path bin = scratch_.root() / "bin";
    fs::create_directory(bin);
    spit(bin / "mox2",
         "#!/bin/sh\n" + own_worker_lines() + "printf '\\177' | dd of='" + arc_.string() +
             "' bs=1 seek=" + std::to_string(s.entries[3].method_pos()) +
             " conv=notrunc 2>/dev/null\nexec '" + std::string(MOX_BIN_DIR) + "/mox2' \"$@\"\n");
    fs::permissions(bin / "mox2", fs::perms::owner_all);
    fs::create_directory(scratch_.root() / "OUT");
    const int writer = ::open(arc_.c_str(), O_RDWR);
    ASSERT_EQ(lock_archive(writer, LockMode::exclusive, false, [] {}), LockResult::taken);
    ::setenv("MOX_WORKER_DIR", bin.c_str(), 1);
    Outcome x = mox(scratch_.root(), {"extract", "-C", "OUT", arc_.string()});
    ::unsetenv("MOX_WORKER_DIR");
    ::close(writer);
    EXPECT_EQ(x.status, EXIT_PARTIAL) << x.err;
    EXPECT_EQ(x.err,
              "mox: extract: D.TXT: not extracted: another mox removed it while this extract "
              "ran\n");
    EXPECT_EQ(bytes_of(arc_)[static_cast<size_t>(s.entries[3].method_pos())], METHOD_REMOVED);
    for (const auto& [name, data] : old_) {
        if (name == "D.TXT") {
            EXPECT_FALSE(fs::exists(scratch_.root() / "OUT" / name));
        } else {
            EXPECT_EQ(slurp(scratch_.root() / "OUT" / name), data) << name;
        }
    }
}

// Writers and readers in seeded rounds: a replace of C.TXT with new content
// or a delete of E.TXT runs while list, test and extract run one after the
// other from when it holds the archive until it ends. Every reader sees
// every untouched entry; C is old or new, or an extract names it; E is there
// whole or not at all.
TEST_F(Readers, ReadersDuringReplaceAndDelete) {
    const std::string fresh_c = noise(8u << 20, 99);  // squeezed, then stored: a long replace
    fs::create_directory(scratch_.root() / "NEW");
    spit(scratch_.root() / "NEW" / "C.TXT", fresh_c);
    std::mt19937 rng(20270102u);
    for (int round = 0; round < 6; ++round) {
        spit(arc_, archive_);
        const bool replace = rng() % 2 == 0;
        SCOPED_TRACE(std::string(replace ? "replace" : "delete") + " round " +
                     std::to_string(round));
        const std::vector<std::string> args =
            replace ? std::vector<std::string>{"add", "--existing=replace", arc_.string(), "C.TXT"}
                    : std::vector<std::string>{"delete", arc_.string(), "E.TXT"};
        MoxProcess writer(replace ? scratch_.root() / "NEW" : scratch_.root(), args,
                          scratch_.root() / ("writer" + std::to_string(round)));
        // The readers start once the writer holds the archive (a reader that
        // held it first would keep the writer waiting).
        while (writer.running() && !held_by_writer(arc_)) std::this_thread::yield();
        int readers = 0;
        bool last = false;
        while (!last && readers < 400) {
            last = !writer.running();  // one more reader after the writer ended
            const int kind = static_cast<int>(rng() % 3);
            ++readers;
            if (kind == 0) {
                Outcome l = mox(dir_, {"list", "T.ARK"});
                EXPECT_EQ(l.status, EXIT_DONE) << l.err;
                const std::set<std::string> names = listed(l.out);
                for (const char* n : {"A.TXT", "B.TXT", "C.TXT", "D.TXT", "F.TXT"}) {
                    EXPECT_EQ(names.count(n), 1u) << n << "\n" << l.out << l.err;
                }
            } else if (kind == 1) {
                Outcome t = mox(dir_, {"test", "T.ARK"});
                EXPECT_EQ(t.status, EXIT_DONE) << t.out << t.err;
                for (const char* n : {"A.TXT", "B.TXT", "C.TXT", "D.TXT", "F.TXT"}) {
                    EXPECT_NE(t.out.find(std::string(n) + "         ok"), std::string::npos)
                        << n << "\n"
                        << t.out << t.err;
                }
            } else {
                const fs::path out = scratch_.root() / "OUT";
                fs::remove_all(out);
                fs::create_directory(out);
                Outcome x = mox(scratch_.root(), {"extract", "-C", "OUT", arc_.string()});
                EXPECT_TRUE(x.status == EXIT_DONE || x.status == EXIT_PARTIAL) << x.err;
                for (const char* n : {"A.TXT", "B.TXT", "D.TXT", "F.TXT"}) {
                    EXPECT_EQ(slurp(out / n), old_[n]) << n << "\n" << x.err;
                }
                if (fs::exists(out / "C.TXT")) {
                    const std::string c = slurp(out / "C.TXT");
                    EXPECT_TRUE(c == old_["C.TXT"] || c == fresh_c) << c.size() << " bytes";
                } else {
                    EXPECT_NE(x.err.find("mox: extract: C.TXT: not extracted: another mox"),
                              std::string::npos)
                        << x.err;
                }
                if (fs::exists(out / "E.TXT")) {
                    EXPECT_EQ(slurp(out / "E.TXT"), old_["E.TXT"]);
                }
            }
        }
        EXPECT_EQ(writer.wait(), EXIT_DONE) << writer.err();
    }
}

}  // namespace
}  // namespace mox::launch

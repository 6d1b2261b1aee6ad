// mox add and mox extract stopped by SIGKILL at many points: the launcher
// alone, the worker alone, or the whole process group. The points come from a
// seeded generator, as bytes the run has written (the archive's growth, the
// bytes in the output directory), not as times. After each stop the archive
// lists and tests sound or names its torn tail, every entry it held before is
// byte for byte as it was, no entry is wrong, and the next add puts the tail
// right and succeeds; an extract leaves no short file under a final name, and
// the next one gives every file whole.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "launcher/archive/replace_record.h"
#include "launcher/archive/tree_index.h"
#include "launcher/cli/status.h"
#include "platform/partial.h"
#include "tests/launcher/mox_process.h"

namespace mox::launch {
namespace {

enum class Target { launcher, worker, group };

const char* target_name(Target t) {
    switch (t) {
        case Target::launcher:
            return "launcher";
        case Target::worker:
            return "worker";
        default:
            return "group";
    }
}

int64_t size_of(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Bytes of the regular files in `dir`, partial files included.
int64_t bytes_in(const fs::path& dir) {
    int64_t n = 0;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(dir, ec)) {
        if (f.is_regular_file(ec)) n += static_cast<int64_t>(f.file_size(ec));
    }
    return n;
}

bool is_partial(const std::string& name) {
    long pid = 0;
    const char* final_name = nullptr;
    return parse_partial_name(name.c_str(), &pid, &final_name);
}

// The files of one add: a few small ones and two of some megabytes, text
// that squeezes and noise that does not.
std::map<std::string, std::string> sources(const std::string& prefix, unsigned seed, size_t big) {
    std::map<std::string, std::string> files;
    std::mt19937 rng(seed);
    for (int i = 0; i < 10; ++i) {
        const size_t n = rng() % 4000;
        files[prefix + std::to_string(i) + ".TXT"] =
            i % 2 == 0 ? prose(n, seed + static_cast<unsigned>(i)) : noise(n, seed + 7u * i);
    }
    if (big > 0) {
        files[prefix + "BIG.TXT"] = prose(big, seed + 100);
        files[prefix + "RND.DAT"] = noise(big * 2 / 3, seed + 200);
    }
    return files;
}

class KillTest : public ::testing::TestWithParam<int> {
   protected:
    KillTest() : scratch_("kill"), src_(scratch_.root() / "SRC"), old_(scratch_.root() / "OLD") {
        fs::create_directory(src_);
        fs::create_directory(old_);
        fresh_ = sources("N", 11, 3u << 20);
        held_ = sources("O", 23, 0);
        for (const auto& [name, data] : fresh_) spit(src_ / name, data);
        for (const auto& [name, data] : held_) spit(old_ / name, data);
        // The worker orphaned by a launcher that was killed comes to us.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        // A killed launcher leaves its folders of links behind: they go
        // into the scratch folder, and with it.
        if (const char* t = std::getenv("TMPDIR"); t != nullptr) tmpdir_ = t;
        fs::create_directory(scratch_.root() / "TMP");
        ::setenv("TMPDIR", (scratch_.root() / "TMP").c_str(), 1);
    }
    ~KillTest() override {
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        if (tmpdir_) {
            ::setenv("TMPDIR", tmpdir_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

    Outcome mox(const fs::path& cwd, const std::vector<std::string>& args) {
        return run_mox(cwd, args, scratch_.root() / ("log" + std::to_string(runs_++)));
    }

    // Starts `args` and, once `reached` holds, kills `target` and waits until
    // the launcher and the worker are gone.
    template <typename Reached>
    void stop_at(const std::vector<std::string>& args, Target target, Reached reached) {
        MoxProcess p(scratch_.root(), args, scratch_.root() / ("log" + std::to_string(runs_++)));
        launcher_ = p.pid();
        pid_t worker = 0;
        while (p.running()) {
            if (worker == 0) worker = p.worker();
            if (reached() && (target != Target::worker || worker > 0)) break;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        switch (target) {
            case Target::launcher:
                ::kill(p.pid(), SIGKILL);
                break;
            case Target::worker:
                if (worker > 0) ::kill(worker, SIGKILL);
                break;
            case Target::group:
                ::kill(-p.pid(), SIGKILL);
                break;
        }
        p.wait();
        // The worker of a launcher killed before it: the kernel ends it.
        int w = 0;
        while (::waitpid(-1, &w, 0) > 0) {
        }
    }

    // Every file of `dir` named as an entry holds the bytes of `content`
    // (or, for names in `older`, those bytes).
    void expect_whole(const fs::path& dir, const std::map<std::string, std::string>& content,
                      const std::map<std::string, std::string>& older, bool partials_allowed) {
        for (const auto& f : fs::directory_iterator(dir)) {
            const std::string name = f.path().filename();
            if (is_partial(name)) {
                EXPECT_TRUE(partials_allowed) << name;
                continue;
            }
            auto it = content.find(name);
            ASSERT_NE(it, content.end()) << name;
            const std::string data = slurp(f.path());
            auto old = older.find(name);
            EXPECT_TRUE(data == it->second || (old != older.end() && data == old->second))
                << name << ": " << data.size() << " of " << it->second.size() << " bytes";
        }
    }

    // The whole archive extracted into a fresh OUT gives every name of
    // `content` once, each as expect_whole has it; `context` goes with a
    // failed count.
    void expect_extracted_whole(const fs::path& arc,
                                const std::map<std::string, std::string>& content,
                                const std::map<std::string, std::string>& older,
                                const std::string& context) {
        const fs::path out = scratch_.root() / "OUT";
        fs::remove_all(out);
        fs::create_directory(out);
        Outcome x = mox(scratch_.root(), {"extract", "-C", out.string(), arc.string()});
        EXPECT_EQ(x.status, 0) << x.err;
        std::set<std::string> names;
        for (const auto& f : fs::directory_iterator(out)) names.insert(f.path().filename());
        EXPECT_EQ(names.size(), content.size()) << context;
        expect_whole(out, content, older, false);
    }

    // What the running launcher's workers have written so far (side by
    // side, into segments the archive does not show until they are joined).
    int64_t written_by_workers() const {
        int64_t n = 0;
        std::ifstream children("/proc/" + std::to_string(launcher_) + "/task/" +
                               std::to_string(launcher_) + "/children");
        for (long child = 0; children >> child;) {
            std::ifstream io("/proc/" + std::to_string(child) + "/io");
            for (std::string key; io >> key;) {
                int64_t value = 0;
                io >> value;
                if (key == "wchar:") n += value;
            }
        }
        return n;
    }

    void add_stopped_anywhere(const std::vector<std::string>& jobs);

    Scratch scratch_;
    std::optional<std::string> tmpdir_;  // TMPDIR before the test
    fs::path src_, old_;
    std::map<std::string, std::string> fresh_, held_;
    int runs_ = 0;
    pid_t launcher_ = 0;  // the launcher stop_at runs
};

TEST_P(KillTest, AnAddStoppedAnywhereLosesNothingAndTheNextOneRepairs) {
    add_stopped_anywhere({"-j", "1"});
}

// Four workers side by side, each into a segment, the segments joined: a
// kill anywhere leaves what a kill of one worker could.
TEST_P(KillTest, AnAddOfFourWorkersStoppedAnywhereLosesNothing) {
    add_stopped_anywhere({"-j", "4"});
}

// The stops are points in the bytes written: the archive's growth, and the
// workers' writes into their segments.
void KillTest::add_stopped_anywhere(const std::vector<std::string>& jobs) {
    const fs::path arc = scratch_.root() / "T.ARK";
    ASSERT_EQ(mox(old_, {"add", arc.string()}).status, 0);
    const std::string before = slurp(arc);
    ASSERT_EQ(before.substr(before.size() - 2), std::string("\xD5\x00", 2));
    const size_t kept = before.size() - 2;  // every old entry, byte for byte
    std::map<std::string, std::string> all = held_;
    all.insert(fresh_.begin(), fresh_.end());
    int64_t total = 0;
    for (const auto& [name, data] : fresh_) total += static_cast<int64_t>(data.size());

    std::mt19937 rng(static_cast<unsigned>(GetParam()) * 7919u + 1u);
    for (int round = 0; round < 6; ++round) {
        const Target target = static_cast<Target>(rng() % 3);
        const bool store = rng() % 3 == 0;
        const int64_t at = static_cast<int64_t>(before.size()) +
                           static_cast<int64_t>(rng() % 1000) * total / 1000 / (store ? 1 : 2);
        SCOPED_TRACE(std::string(target_name(target)) + (store ? " --store" : "") + " at " +
                     std::to_string(at));
        spit(arc, before);
        std::vector<std::string> args{"add", "-C", src_.string(), arc.string()};
        args.insert(args.end(), jobs.begin(), jobs.end());
        if (store) args.push_back("--store");
        // One worker writes into the archive itself.
        const bool one = jobs.back() == "1";
        stop_at(args, target,
                [&] { return size_of(arc) + (one ? 0 : written_by_workers()) >= at; });

        const std::string after = slurp(arc);
        ASSERT_GE(after.size(), kept);
        EXPECT_EQ(after.substr(0, kept), before.substr(0, kept));
        for (const char* command : {"list", "test"}) {
            Outcome o = mox(scratch_.root(), {command, arc.string()});
            EXPECT_EQ(o.err.find("damaged"), std::string::npos) << command << ": " << o.err;
            EXPECT_EQ(o.out.find("FAILED"), std::string::npos) << command << ": " << o.out;
            if (o.status != 0) {
                EXPECT_EQ(o.status, EXIT_FAILED);
                EXPECT_NE(o.err.find("torn tail at offset"), std::string::npos) << o.err;
                // A launcher that lived put the tail right itself.
                EXPECT_NE(target, Target::worker) << o.err;
            }
        }
        Outcome again = mox(scratch_.root(), {"add", "-C", src_.string(), arc.string()});
        EXPECT_TRUE(again.status == EXIT_DONE || again.status == EXIT_PARTIAL) << again.err;
        EXPECT_EQ(again.err.find("damaged"), std::string::npos) << again.err;
        Outcome t = mox(scratch_.root(), {"test", arc.string()});
        EXPECT_EQ(t.status, 0) << t.out << t.err;

        // Every name once, each with the bytes of its file.
        expect_extracted_whole(arc, all, {}, "");
    }
}

// add --move deletes a file only once its entry is on disk: stopped
// anywhere, each file is still there whole, or its entry gives it whole.
TEST_P(KillTest, AMovingAddStoppedAnywhereLosesNoFile) {
    const fs::path arc = scratch_.root() / "T.ARK";
    const fs::path moved = scratch_.root() / "MOVE";
    const fs::path out = scratch_.root() / "OUT";
    int64_t total = 0;
    for (const auto& [name, data] : fresh_) total += static_cast<int64_t>(data.size());

    std::mt19937 rng(static_cast<unsigned>(GetParam()) * 104729u + 3u);
    for (int round = 0; round < 4; ++round) {
        const Target target = static_cast<Target>(rng() % 3);
        const int64_t at = static_cast<int64_t>(rng() % 1000) * total / 1000 / 2;
        SCOPED_TRACE(std::string(target_name(target)) + " at " + std::to_string(at));
        fs::remove(arc);
        fs::remove_all(moved);
        fs::create_directory(moved);
        for (const auto& [name, data] : fresh_) spit(moved / name, data);
        stop_at({"add", "-C", moved.string(), "--move", arc.string()}, target,
                [&] { return size_of(arc) >= at; });

        std::set<std::string> in_archive;
        if (fs::exists(arc)) {
            Outcome r = mox(scratch_.root(), {"repair", arc.string()});
            EXPECT_TRUE(r.status == EXIT_DONE || r.status == EXIT_PARTIAL) << r.out << r.err;
            fs::remove_all(out);
            fs::create_directory(out);
            Outcome x = mox(scratch_.root(), {"extract", "-C", out.string(), arc.string()});
            EXPECT_TRUE(x.status == EXIT_DONE || x.status == EXIT_PARTIAL) << x.err;
            expect_whole(out, fresh_, {}, false);
            for (const auto& f : fs::directory_iterator(out))
                in_archive.insert(f.path().filename());
        }
        for (const auto& [name, data] : fresh_) {
            if (fs::exists(moved / name)) {
                EXPECT_EQ(slurp(moved / name), data) << name;
            } else {
                EXPECT_EQ(in_archive.count(name), 1u) << name << ": gone, and not in the archive";
            }
        }
    }
}

// A replace marks each old entry removed before it writes the new one: a
// kill of everything in between leaves nobody to give the old one back but
// the replace record, which the next mox that writes the archive reads.
TEST_P(KillTest, AReplacingAddStoppedAnywhereKeepsEveryName) {
    const fs::path arc = scratch_.root() / "T.ARK";
    const fs::path was = scratch_.root() / "WAS";
    fs::create_directory(was);
    std::map<std::string, std::string> older;  // the same names, other bytes
    for (const auto& [name, data] : fresh_) {
        older[name] = "an older " + name + prose(data.size() / 2, 5);
        spit(was / name, older[name]);
    }
    ASSERT_EQ(mox(was, {"add", arc.string()}).status, 0);
    const std::string before = slurp(arc);
    int64_t total = 0;
    for (const auto& [name, data] : fresh_) total += static_cast<int64_t>(data.size());

    std::mt19937 rng(static_cast<unsigned>(GetParam()) * 65537u + 5u);
    for (int round = 0; round < 4; ++round) {
        // The worker alone is left out: a launcher that lives puts it right.
        const Target target = rng() % 2 == 0 ? Target::launcher : Target::group;
        const int64_t at = static_cast<int64_t>(before.size()) +
                           static_cast<int64_t>(rng() % 1000) * total / 1000 / 2;
        SCOPED_TRACE(std::string(target_name(target)) + " at " + std::to_string(at));
        spit(arc, before);
        stop_at({"add", "-C", src_.string(), "--existing=replace", arc.string()}, target,
                [&] { return size_of(arc) >= at; });

        // A reader names each old entry the next writer gives back.
        Outcome l = mox(scratch_.root(), {"list", arc.string()});
        for (const auto& [name, data] : fresh_) {
            if (l.out.find("\n" + name + " ") != std::string::npos) continue;
            EXPECT_NE(l.err.find(name + ": its old entry is marked removed"), std::string::npos)
                << name << ": " << l.out << l.err;
        }
        Outcome r = mox(scratch_.root(), {"repair", arc.string()});
        EXPECT_TRUE(r.status == EXIT_DONE || r.status == EXIT_PARTIAL) << r.out << r.err;
        struct stat st;
        ASSERT_EQ(::stat(arc.c_str(), &st), 0);
        EXPECT_FALSE(fs::exists(replace_record_path(arc.string(), st))) << r.err;
        // Every name, each with its old bytes or its new ones.
        expect_extracted_whole(arc, fresh_, older, r.err);
    }
}

TEST_P(KillTest, AnExtractStoppedAnywhereLeavesNoShortFileUnderItsName) {
    const fs::path arc = scratch_.root() / "T.ARK";
    ASSERT_EQ(mox(src_, {"add", arc.string()}).status, 0);
    const std::string archive = slurp(arc);
    std::map<std::string, std::string> older;  // files in the way, for --existing=replace
    for (const auto& [name, data] : fresh_) older[name] = "an older " + name;
    int64_t total = 0;
    for (const auto& [name, data] : fresh_) total += static_cast<int64_t>(data.size());

    std::mt19937 rng(static_cast<unsigned>(GetParam()) * 104729u + 3u);
    const fs::path out = scratch_.root() / "OUT";
    for (int round = 0; round < 6; ++round) {
        const Target target = static_cast<Target>(rng() % 3);
        const int mode = static_cast<int>(rng() % 3);  // plain, replace, move
        const int64_t at = static_cast<int64_t>(rng() % 1000) * total / 1000;
        SCOPED_TRACE(std::string(target_name(target)) + " mode " + std::to_string(mode) + " at " +
                     std::to_string(at));
        spit(arc, archive);
        fs::remove_all(out);
        fs::create_directory(out);
        if (mode == 1) {
            for (const auto& [name, data] : older) spit(out / name, data);
        }
        const int64_t start = bytes_in(out);
        std::vector<std::string> args{"extract", "-C", out.string(), arc.string()};
        if (mode == 1) args.push_back("--existing=replace");
        if (mode == 2) args.push_back("--move");
        stop_at(args, target, [&] { return bytes_in(out) - start >= at; });

        // No file stands short under its name; a launcher that lived took
        // its worker's partial file away.
        expect_whole(out, fresh_, mode == 1 ? older : std::map<std::string, std::string>{},
                     target != Target::worker);
        // With --move, an entry marked removed has its file whole on disk.
        const ArchiveScan s = scan_archive_bytes(bytes_of(arc));
        EXPECT_TRUE(s.intact());
        for (const ArchiveEntry& e : s.entries) {
            if (!e.removed()) continue;
            EXPECT_EQ(slurp(out / e.name), fresh_[e.name]) << e.name;
        }
        if (mode != 2) {
            EXPECT_EQ(slurp(arc), archive);
        }

        bool stale = false;
        for (const auto& f : fs::directory_iterator(out)) {
            stale = stale || is_partial(f.path().filename());
        }
        Outcome again = mox(scratch_.root(), args);
        EXPECT_TRUE(again.status == EXIT_DONE || again.status == EXIT_PARTIAL)
            << again.out << again.err;
        EXPECT_EQ(again.err.find("removed the partial file of") != std::string::npos, stale)
            << again.err;
        for (const auto& [name, data] : fresh_) {
            EXPECT_EQ(slurp(out / name), data) << name;
        }
        expect_whole(out, fresh_, {}, false);
    }
}

// Bytes of the regular files under `dir`, at any depth (the stage folders
// and partial files included).
int64_t bytes_below(const fs::path& dir) {
    int64_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (it->is_regular_file(ec)) n += static_cast<int64_t>(it->file_size(ec));
    }
    return n;
}

// A tree extracted by four workers side by side, each into a stage folder of
// its own: stopped anywhere, no file stands under its path that is not
// whole, and the next extract removes what the stopped one left and gives
// every file whole.
TEST_P(KillTest, AnExtractOfFourWorkersStoppedAnywhereLeavesNoShortFile) {
    const fs::path tree = scratch_.root() / "tree";
    std::map<std::string, std::string> all;  // path -> bytes
    for (const char* dir : {"SRC/A", "SRC/B/C", "SRC/D"}) {
        fs::create_directories(tree / dir);
        for (const auto& [name, data] : fresh_) {
            spit(tree / dir / name, data);
            all[std::string(dir) + "/" + name] = data;
        }
    }
    const fs::path arc = scratch_.root() / "T.MOX";
    ASSERT_EQ(mox(tree, {"add", "-r", "-j", "1", arc.string(), "SRC"}).status, 0);
    const std::string archive = slurp(arc);
    // The paths of the entries (a --move marks them, and the index, removed).
    const std::vector<uint8_t> bytes(archive.begin(), archive.end());
    const TreeView view = read_tree_view_bytes(bytes, scan_archive_bytes(bytes));
    int64_t total = 0;
    for (const auto& [path, data] : all) total += static_cast<int64_t>(data.size());

    std::mt19937 rng(static_cast<unsigned>(GetParam()) * 7727u + 5u);
    const fs::path out = scratch_.root() / "OUT";
    for (int round = 0; round < 6; ++round) {
        const Target target = static_cast<Target>(rng() % 3);
        const bool move = rng() % 3 == 0;
        const int64_t at = static_cast<int64_t>(rng() % 1000) * total / 1000;
        SCOPED_TRACE(std::string(target_name(target)) + (move ? " --move" : "") + " at " +
                     std::to_string(at));
        spit(arc, archive);
        fs::remove_all(out);
        fs::create_directory(out);
        std::vector<std::string> args{"extract", "-j", "4", "-C", out.string(), arc.string()};
        if (move) args.push_back("--move");
        stop_at(args, target, [&] { return bytes_below(out) >= at; });

        // Every file under its path is whole; what is not lies in a stage
        // folder or under a partial name.
        bool left = false;
        for (const auto& e : fs::recursive_directory_iterator(out)) {
            const std::string rel = fs::relative(e.path(), out).string();
            if (rel.rfind(".mox-stage-", 0) == 0) {
                left = true;
                continue;
            }
            if (!e.is_regular_file()) continue;
            if (is_partial(e.path().filename())) {
                left = true;
                continue;
            }
            auto it = all.find(rel);
            ASSERT_NE(it, all.end()) << rel;
            EXPECT_TRUE(slurp(e.path()) == it->second) << rel;
        }
        // A launcher that lived took its stages away.
        if (target == Target::worker) {
            EXPECT_FALSE(left);
        }
        // With --move, an entry marked removed has its file whole on disk.
        const ArchiveScan s = scan_archive_bytes(bytes_of(arc));
        EXPECT_TRUE(s.intact());
        for (const ArchiveEntry& e : s.entries) {
            if (!e.removed() || is_tree_index_name(e.name)) continue;
            const TreeRecord* r = view.record_of(e.offset);
            ASSERT_NE(r, nullptr) << e.name;
            EXPECT_TRUE(slurp(out / r->path) == all[r->path]) << r->path;
        }
        if (!move) {
            EXPECT_EQ(slurp(arc), archive);
        }

        Outcome again = mox(scratch_.root(), args);
        EXPECT_TRUE(again.status == EXIT_DONE || again.status == EXIT_PARTIAL)
            << again.out << again.err;
        for (const auto& [path, data] : all) {
            EXPECT_TRUE(slurp(out / path) == data) << path;
        }
        for (const auto& e : fs::recursive_directory_iterator(out)) {
            const std::string name = e.path().filename();
            EXPECT_TRUE(!is_partial(name) && name.rfind(".mox-stage-", 0) != 0) << e.path();
        }
    }
}

// The live tree indexes of the archive at `arc`, and whether the one a
// reader takes is sound.
struct IndexState {
    size_t live = 0;
    bool sound = false;
};
IndexState index_state(const fs::path& arc) {
    const std::string bytes = slurp(arc);
    const std::vector<uint8_t> v(bytes.begin(), bytes.end());
    const ArchiveScan scan = scan_archive_bytes(v);
    IndexState s;
    for (const ArchiveEntry& e : scan.entries) s.live += !e.removed() && is_tree_index_name(e.name);
    s.sound = read_tree_view_bytes(v, scan).sound;
    return s;
}

// A tree add writes its index after its entries and then marks the old one
// removed; a delete writes the index anew. Stopped anywhere, a reader finds
// one sound index (at most two live, the last taken), the paths of every
// entry the index names are right, and the next writer leaves one index.
TEST_P(KillTest, TreeAddsAndDeletesStoppedAnywhereLeaveOneSoundIndex) {
    const fs::path arc = scratch_.root() / "T.MOX";
    fs::create_directories(scratch_.root() / "tree");
    fs::rename(old_, scratch_.root() / "tree" / "OLD");
    fs::rename(src_, scratch_.root() / "tree" / "SRC");
    const fs::path tree = scratch_.root() / "tree";
    ASSERT_EQ(mox(tree, {"add", "-r", arc.string(), "OLD"}).status, 0);
    const std::string before = slurp(arc);
    ASSERT_TRUE(index_state(arc).sound);
    std::map<std::string, std::string> all;  // path -> bytes
    for (const auto& [name, data] : held_) all["OLD/" + name] = data;
    for (const auto& [name, data] : fresh_) all["SRC/" + name] = data;
    int64_t total = 0;
    for (const auto& [name, data] : fresh_) total += static_cast<int64_t>(data.size());

    std::mt19937 rng(static_cast<unsigned>(GetParam()) * 104729u + 3u);
    for (int round = 0; round < 4; ++round) {
        const Target target = static_cast<Target>(rng() % 3);
        const bool del = rng() % 3 == 0;
        // Points up to the end of the add, past the last entry: into the
        // index and its removal marks too.
        const int64_t at = static_cast<int64_t>(before.size()) +
                           static_cast<int64_t>(rng() % 1001) * total / 1000 / 2;
        const int polls = static_cast<int>(rng() % 200);
        SCOPED_TRACE(std::string(target_name(target)) + (del ? " delete" : " add") + " at " +
                     std::to_string(del ? polls : at));
        spit(arc, before);
        if (del) {
            int seen = 0;
            stop_at({"delete", arc.string(), "OLD/O1.TXT", "OLD/O2*"}, target,
                    [&] { return ++seen > polls; });
        } else {
            stop_at({"add", "-C", tree.string(), "-r", arc.string(), "SRC"}, target,
                    [&] { return size_of(arc) >= at; });
        }
        const IndexState s = index_state(arc);
        EXPECT_TRUE(s.sound);
        EXPECT_GE(s.live, 1u);
        EXPECT_LE(s.live, 2u);
        Outcome l = mox(scratch_.root(), {"list", arc.string()});
        EXPECT_EQ(l.err.find("not sound"), std::string::npos) << l.err;
        EXPECT_NE(l.out.find("OLD/O0.TXT\n"), std::string::npos) << l.out;

        // The next writer puts the tail right and leaves one index.
        Outcome again = mox(scratch_.root(), {"add", "-C", tree.string(), "-r", "--batch",
                                              "--existing=replace", arc.string(), "SRC"});
        EXPECT_TRUE(again.status == EXIT_DONE || again.status == EXIT_PARTIAL) << again.err;
        EXPECT_EQ(index_state(arc).live, 1u);
        // Every path with its bytes (what a stopped delete removed aside).
        const fs::path out = scratch_.root() / "OUT";
        fs::remove_all(out);
        Outcome x = mox(scratch_.root(), {"extract", "--batch", "-C", out.string(), arc.string()});
        EXPECT_EQ(x.status, 0) << x.err;
        for (const auto& [path, data] : all) {
            if (!fs::exists(out / path)) {
                EXPECT_TRUE(del && (path == "OLD/O1.TXT" || path.rfind("OLD/O2", 0) == 0)) << path;
                continue;
            }
            EXPECT_EQ(slurp(out / path), data) << path;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, KillTest, ::testing::Range(0, 6));

}  // namespace
}  // namespace mox::launch

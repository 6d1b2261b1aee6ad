// What the launcher does to keep archives whole: one writer at a time, readers
// beside a writer, the repair command, signals passed on to the worker and a
// worker that never outlives its launcher, files written under a partial name
// and renamed when whole, and the exit status and message of each way an
// archive or a source can be wrong.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "launcher/archive/archive.h"
#include "launcher/cli/status.h"
#include "platform/partial.h"
#include "tests/launcher/mox_process.h"
#include "tests/launcher/own_worker.h"

namespace mox::launch {
namespace {

// The entry is laid out as marker and method (2 bytes), header (31) and then the body, so "alpha"
// gives 38 bytes and "beta" 37; the offsets in the tests below are sums of these. A negative
// `unpacked` puts the body's own length in the header as the file size. A value of 0 or more goes
// in as it is, which makes a header that disagrees with its body.
std::string stored(const std::string& name, const std::string& body, int32_t unpacked = -1) {
    std::vector<uint8_t> b(body.begin(), body.end());
    std::vector<uint8_t> e =
        encode_entry(entry(name, METHOD_STORED, static_cast<int32_t>(body.size()),
                           unpacked < 0 ? static_cast<int32_t>(body.size()) : unpacked),
                     b);
    return std::string(e.begin(), e.end());
}

// The length is given because the second byte is zero: built from the bare literal, the string
// would end before it.
const std::string END_MARK("\xD5\x00", 2);

// Waits (up to about 20 s) until `done` holds.
template <typename F>
bool eventually(F done) {
    // The sleeps add up to 20000 x 1 ms, and the time `done` takes comes on top. `done` may run
    // many times, so it has to bear being repeated.
    for (int i = 0; i < 20000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One more look after the last sleep, so that a condition met during it still counts.
    return done();
}

// Gives each test a working folder of its own and two ways to run mox in it: to its end, or in the
// background while the test locks, signals or reads.
class CrashTest : public ::testing::Test {
   protected:
    // `work_` is built from `scratch_`, so `scratch_` must stay declared before it: members are
    // initialised in the order of their declaration. The logs go beside the working folder, not
    // into it, so tests may list or empty that folder without meeting them.
    CrashTest() : scratch_("crash"), work_(scratch_.root() / "work") {
        fs::create_directory(work_);
    }
    // Runs mox to its end. `runs_` gives each run a new log name, so the output of a background
    // run is not overwritten by a later one.
    Outcome mox(const std::vector<std::string>& args) {
        return run_mox(work_, args, scratch_.root() / ("log" + std::to_string(runs_++)));
    }
    // Returns while mox still runs; the caller reads its output so far with out() and err(), and
    // takes its status with wait().
    std::unique_ptr<MoxProcess> start(const std::vector<std::string>& args) {
        return std::make_unique<MoxProcess>(work_, args,
                                            scratch_.root() / ("log" + std::to_string(runs_++)));
    }
    // Holds the archive as a writer does.
    int hold(const fs::path& archive, int how) {
        // A flock belongs to the open file description, so this one counts against mox as another
        // process's would. Without O_CLOEXEC a mox started meanwhile could inherit the descriptor
        // and keep the lock alive after the test closes its own.
        int fd = ::open(archive.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        // `how` goes to flock as it is: LOCK_EX without LOCK_NB waits here until the lock is free.
        EXPECT_EQ(::flock(fd, how), 0);
        return fd;
    }
    // Starts `mox add` of one large file and stops its worker once it is
    // writing the archive; the caller continues it.
    std::unique_ptr<MoxProcess> add_stopped_in_work(pid_t& worker) {
        // At 24 MiB the file is far larger than the 256 KiB that is waited for below, which leaves
        // time to stop the worker in the middle of its entry.
        spit(work_ / "HUGE.DAT", noise(24 << 20, 5));
        auto p = start({"add", "T.ARK", "HUGE.DAT"});
        worker = 0;
        EXPECT_TRUE(eventually([&] {
            // Asked anew at each try, since the worker may not have been started yet; the caller
            // gets the last answer through the reference.
            worker = p->worker();
            std::error_code ec;
            // The existence check has to come first: on an error file_size returns the largest
            // value of its type, which would pass as a size above 256 KiB.
            return worker > 0 && fs::exists(work_ / "T.ARK") &&
                   fs::file_size(work_ / "T.ARK", ec) > (256u << 10);
        }));
        // The guard matters: kill with pid 0 would stop the test's whole process group.
        if (worker > 0) ::kill(worker, SIGSTOP);
        return p;
    }

    // Declared before `work_`, whose initialiser asks it for the root.
    Scratch scratch_;
    fs::path work_;
    int runs_ = 0;
};

TEST_F(CrashTest, AWriterWaitsForAnotherAndSaysSoOrFailsAtOnce) {
    spit(work_ / "A.TXT", "alpha");
    spit(work_ / "B.TXT", "beta");
    ASSERT_EQ(mox({"add", "T.ARK", "A.TXT"}).status, 0);
    // From here until the close the test plays the other writer.
    int held = hold(work_ / "T.ARK", LOCK_EX);

    struct Case {
        std::vector<std::string> args;
        const char* command;
    };
    // Three commands that change the archive; extract is among them because --move marks entries
    // as removed. With --no-wait each has to give up at once and leave the archive's bytes as they
    // were.
    const Case no_wait[] = {
        {{"add", "--no-wait", "T.ARK", "B.TXT"}, "add"},
        {{"extract", "--move", "--no-wait", "-C", "OUT", "T.ARK"}, "extract"},
        {{"repair", "--no-wait", "T.ARK"}, "repair"},
    };
    fs::create_directory(work_ / "OUT");
    const std::string before = slurp(work_ / "T.ARK");
    for (const Case& c : no_wait) {
        SCOPED_TRACE(c.command);
        Outcome o = mox(c.args);
        EXPECT_EQ(o.status, EXIT_IN_USE);
        EXPECT_EQ(o.err, std::string("mox: ") + c.command + ": T.ARK: in use by another mox\n");
        EXPECT_EQ(slurp(work_ / "T.ARK"), before);
    }
    // The refused extract --move must not have written a file before it found the archive in use.
    EXPECT_TRUE(fs::is_empty(work_ / "OUT"));

    // The same add without --no-wait: it has to say that it waits, stay alive, and finish once the
    // lock is released.
    auto waiting = start({"add", "T.ARK", "B.TXT"});
    EXPECT_TRUE(eventually([&] {
        return waiting->err().find("waiting for T.ARK: in use by another mox") != std::string::npos;
    }));
    EXPECT_TRUE(waiting->running());
    // The message alone does not show that it waits: the archive must also be untouched while the
    // lock is held.
    EXPECT_EQ(slurp(work_ / "T.ARK"), before);
    ::close(held);
    EXPECT_EQ(waiting->wait(), 0);
    // Compared whole, not searched, so a message repeated during the wait would fail here.
    EXPECT_EQ(waiting->err(), "mox: add: waiting for T.ARK: in use by another mox\n");
    EXPECT_NE(waiting->out().find("added B.TXT"), std::string::npos);
}

TEST_F(CrashTest, ReadersPassOverTheTailThatAWriterWrites) {
    spit(work_ / "A.TXT", "alpha");
    ASSERT_EQ(mox({"add", "T.ARK", "A.TXT"}).status, 0);
    // An entry under way: its header, part of its body.
    std::string a = slurp(work_ / "T.ARK");
    // The new entry begins where the two-byte end mark stood, so the mark is dropped and its
    // offset is the one the messages must name.
    const int64_t at = static_cast<int64_t>(a.size()) - 2;
    a.resize(a.size() - 2);
    // The whole header and 4 of the 10 body bytes, which is where "4 of 10 bytes" comes from
    // further down.
    a += stored("B.TXT", "bbbbbbbbbb").substr(0, ENTRY_OVERHEAD + 4);
    spit(work_ / "T.ARK", a);
    fs::create_directory(work_ / "OUT");

    struct Case {
        std::vector<std::string> args;
        const char* command;
    };
    const Case readers[] = {
        {{"list", "T.ARK"}, "list"},
        {{"test", "T.ARK"}, "test"},
        {{"extract", "-C", "OUT", "T.ARK"}, "extract"},
    };
    const std::string passed = ": T.ARK: the entries from offset " + std::to_string(at) +
                               " on are being written by another mox, passed over\n";
    // The lock is what tells a tail under way from a torn one: the same bytes are read with status
    // 0 while it is held, and reported as torn after it is released.
    int held = hold(work_ / "T.ARK", LOCK_EX);
    for (const Case& c : readers) {
        SCOPED_TRACE(c.command);
        Outcome o = mox(c.args);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, std::string("mox: ") + c.command + passed);
    }
    EXPECT_EQ(slurp(work_ / "OUT" / "A.TXT"), "alpha");
    ::close(held);
    // Nobody writes it: the same tail is a torn one.
    fs::remove(work_ / "OUT" / "A.TXT");
    // The extracted A.TXT is gone by now, so extract does not meet a file in its way and the torn
    // tail is what it reports.
    for (const Case& c : readers) {
        SCOPED_TRACE(c.command);
        Outcome o = mox(c.args);
        EXPECT_EQ(o.status, EXIT_FAILED);
        EXPECT_NE(o.err.find(std::string("mox: ") + c.command + ": T.ARK: torn tail at offset " +
                             std::to_string(at) + ": B.TXT: body cut short (4 of 10 bytes)"),
                  std::string::npos)
            << o.err;
    }
    EXPECT_EQ(slurp(work_ / "T.ARK"), a);  // readers never write
}

// The names start with O or T after their folder, so the two runs never add the same name and all
// 60 entries must be there at the end.
TEST_F(CrashTest, TwoAddsAtOnceLoseNothingThatEitherReportedAdded) {
    std::map<std::string, std::string> content;
    for (const char* dir : {"ONE", "TWO"}) {
        fs::create_directory(work_ / dir);
        for (int i = 0; i < 30; ++i) {
            std::string name = std::string(dir).substr(0, 1) + std::to_string(i) + ".TXT";
            // Every third file is prose of 40000 bytes and more (i = 3 gives 40300), the others
            // are short noise (i = 1 gives 37 bytes), so long and short entries alternate while
            // both writers want the archive.
            std::string data = i % 3 == 0 ? prose(40000 + static_cast<size_t>(i) * 100, i)
                                          : noise(static_cast<size_t>(i) * 37, i);
            spit(work_ / dir / name, data);
            content[name] = data;
        }
    }
    // The first round has both runs race to create the archive; in the second an empty file
    // already stands under its name.
    for (bool exists : {false, true}) {
        SCOPED_TRACE(exists ? "archive exists" : "archive created by both");
        fs::remove(work_ / "T.ARK");
        if (exists) spit(work_ / "T.ARK", "");
        auto one = start({"add", "-C", "ONE", "T.ARK"});
        auto two = start({"add", "-C", "TWO", "T.ARK"});
        EXPECT_EQ(one->wait(), 0) << one->err();
        EXPECT_EQ(two->wait(), 0) << two->err();
        size_t reported = 0;
        for (const std::string& out : {one->out(), two->out()}) {
            EXPECT_NE(out.find("30 files added"), std::string::npos) << out;
            // Counts the lines that begin with "added ". The search needs a line break in front,
            // which the first line of the output lacks, so that line is checked on its own after
            // the loop. The summary "30 files added" matches neither.
            for (size_t at = out.find("\nadded "); at != std::string::npos;
                 at = out.find("\nadded ", at + 1)) {
                ++reported;
            }
            if (out.rfind("added ", 0) == 0) ++reported;
        }
        EXPECT_EQ(reported, 60u);
        // The reports alone prove nothing about the archive: it has to test clean, and each file
        // has to come out with its bytes.
        Outcome t = mox({"test", "T.ARK"});
        EXPECT_EQ(t.status, 0) << t.out << t.err;
        fs::remove_all(work_ / "OUT");
        fs::create_directory(work_ / "OUT");
        ASSERT_EQ(mox({"extract", "-C", "OUT", "T.ARK"}).status, 0);
        for (const auto& [name, data] : content) {
            EXPECT_EQ(slurp(work_ / "OUT" / name), data) << name;
        }
    }
}

TEST_F(CrashTest, ReadersDuringAnAddNeverReportDamage) {
    spit(work_ / "A.TXT", "alpha");
    ASSERT_EQ(mox({"add", "T.ARK", "A.TXT"}).status, 0);
    // Twelve files, 30 MiB in all, to keep the writer busy over several rounds of readers.
    for (int i = 0; i < 6; ++i) {
        spit(work_ / ("P" + std::to_string(i) + ".TXT"), prose(3u << 20, i));
        spit(work_ / ("N" + std::to_string(i) + ".DAT"), noise(2u << 20, i));
    }
    fs::create_directory(work_ / "OUT");
    auto writer = start({"add", "T.ARK", "P*", "N*"});
    int readers = 0;
    // Each round reads whatever state the writer has reached. Stderr may speak of entries passed
    // over, but not of damage or a torn tail.
    while (writer->running()) {
        for (const char* command : {"list", "test"}) {
            Outcome o = mox({command, "T.ARK"});
            ++readers;
            EXPECT_EQ(o.status, 0) << command << ": " << o.err;
            EXPECT_EQ(o.err.find("damaged"), std::string::npos) << o.err;
            EXPECT_EQ(o.err.find("torn"), std::string::npos) << o.err;
        }
        // A.TXT was complete before the writer started, so it can be extracted at any moment; from
        // the second round on it already stands in OUT, hence --existing=replace.
        Outcome x = mox({"extract", "-C", "OUT", "--existing=replace", "T.ARK", "A.TXT"});
        EXPECT_EQ(x.status, 0) << x.err;
    }
    EXPECT_EQ(writer->wait(), 0) << writer->err();
    // Fails if the writer ended before a single reader ran, in which case the loop would have
    // checked nothing.
    EXPECT_GT(readers, 0);
    EXPECT_EQ(mox({"test", "T.ARK"}).status, 0);
}

TEST_F(CrashTest, RepairCutsATornTailAndSalvagesAroundDamage) {
    // The entries take 38, 37 and 38 bytes, so B.TXT begins at offset 38 and C.TXT at 75.
    const std::string a = stored("A.TXT", "alpha"), b = stored("B.TXT", "beta"),
                      c = stored("C.TXT", "gamma");
    struct Case {
        const char* what;
        std::string archive;
        std::vector<std::string> args;
        int status;
        const char* says;     // in stdout or stderr
        std::string after;    // the archive afterwards
        std::string salvage;  // OUT afterwards ("" for none)
    };
    std::string damaged = a + b + c + END_MARK;
    // Offset 39 is the second byte of B.TXT's entry. Its marker at 38 and the complete C.TXT at 75
    // stay as they were, so this is damage in the middle and not a torn tail.
    damaged[a.size() + 1] = 0x44;  // B.TXT's method
    // In the torn case 20 bytes of C.TXT are left: 2 for marker and method and 18 of the 31 header
    // bytes. Repair cuts those and closes the archive with an end mark again. Damage in the middle
    // is not changed in place; salvage copies the complete entries to a new archive and drops
    // offsets 38 to 74.
    const Case cases[] = {
        {"intact",
         a + b + END_MARK,
         {"repair", "T.ARK"},
         0,
         "T.ARK: 2 entries, no torn tail and no damage: nothing to repair",
         a + b + END_MARK,
         ""},
        {"torn",
         a + b + c.substr(0, 20),
         {"repair", "T.ARK"},
         0,
         "removed the torn tail at offset 75 (C.TXT, 20 bytes: header cut short (18 of 31 "
         "bytes))",
         a + b + END_MARK,
         ""},
        {"damaged",
         damaged,
         {"repair", "T.ARK"},
         EXIT_FAILED,
         "mox: repair: T.ARK: damaged at offset 38: unknown method 44h; a complete entry "
         "follows at offset 75; nothing changed",
         damaged,
         ""},
        {"salvage",
         damaged,
         {"repair", "T.ARK", "--salvage", "NEW.ARK"},
         0,
         "kept A.TXT (offset 0, stored, 5 bytes)\nkept C.TXT (offset 75, stored, 5 bytes)\n"
         "dropped offsets 38 to 74 (37 bytes): unknown method 44h\n"
         "NEW.ARK: 2 entries kept, 37 bytes dropped; T.ARK is unchanged",
         damaged,
         a + c + END_MARK},
        {"salvage into a file that exists",
         damaged,
         {"repair", "T.ARK", "--salvage", "A.TXT"},
         EXIT_FAILED,
         "mox: repair: A.TXT: exists already",
         damaged,
         ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        spit(work_ / "T.ARK", k.archive);
        // Stands there in every case and must come through unchanged; the last case names it as
        // the salvage target, which has to be refused.
        spit(work_ / "A.TXT", "not an archive");
        // Salvage refuses a file that exists, so one left by an earlier case must not stand in the
        // way.
        fs::remove(work_ / "NEW.ARK");
        Outcome o = mox(k.args);
        EXPECT_EQ(o.status, k.status) << o.err;
        EXPECT_NE((o.out + o.err).find(k.says), std::string::npos) << o.out << o.err;
        EXPECT_EQ(slurp(work_ / "T.ARK"), k.after);
        if (!k.salvage.empty()) {
            EXPECT_EQ(slurp(work_ / "NEW.ARK"), k.salvage);
            EXPECT_EQ(mox({"test", "NEW.ARK"}).status, 0);
        }
        EXPECT_EQ(slurp(work_ / "A.TXT"), "not an archive");
        for (const auto& f : fs::directory_iterator(work_)) {
            // No working file may be left behind, whether the repair succeeded or was refused.
            EXPECT_EQ(f.path().filename().string().find(".mox-"), std::string::npos);
        }
    }
}

TEST_F(CrashTest, ASignalToTheLauncherEndsTheWorkerAndLeavesTheArchiveWhole) {
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (int sig : signals) {
        SCOPED_TRACE(sig);
        // Written anew for each signal, so each round starts from the same 38-byte entry and end
        // mark.
        spit(work_ / "T.ARK", stored("A.TXT", "alpha") + END_MARK);
        const std::string before = slurp(work_ / "T.ARK");
        pid_t worker = 0;
        // Stopping the worker first fixes the moment of the signal: it is inside the entry of
        // HUGE.DAT, with part of it in the archive.
        auto p = add_stopped_in_work(worker);
        ASSERT_GT(worker, 0);
        ::kill(p->pid(), sig);
        // The launcher passes the signal on; the worker takes it once it runs again.
        EXPECT_TRUE(p->running());
        ::kill(worker, SIGCONT);
        // The shell's convention for a death by signal: 130 for SIGINT, 143 for SIGTERM, 129 for
        // SIGHUP.
        EXPECT_EQ(p->wait(), 128 + sig);
        EXPECT_NE(p->err().find("mox: add: interrupted\n"), std::string::npos) << p->err();
        EXPECT_NE(p->err().find("the run stopped inside an entry"), std::string::npos) << p->err();
        // Signal 0 only asks whether the process exists. A dead child that nobody waited for would
        // still count as existing, so -1 shows it was waited for as well.
        EXPECT_EQ(::kill(worker, 0), -1);  // reaped by the launcher
        // The part of HUGE.DAT that was already written has been taken off again and the end mark
        // is back.
        EXPECT_EQ(slurp(work_ / "T.ARK"), before);
        EXPECT_EQ(mox({"list", "T.ARK"}).status, 0);
    }
}

TEST_F(CrashTest, TheWorkerNeverOutlivesItsLauncher) {
    // Without this the orphan would go to another process and the waitpid below would fail,
    // leaving no way to learn how the worker ended.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the orphaned worker comes to us
    spit(work_ / "T.ARK", stored("A.TXT", "alpha") + END_MARK);
    pid_t worker = 0;
    auto p = add_stopped_in_work(worker);
    ASSERT_GT(worker, 0);
    ::kill(p->pid(), SIGKILL);
    // SIGKILL cannot be caught, so the launcher has no chance to pass anything on or tidy the
    // archive.
    EXPECT_EQ(p->wait(), 128 + SIGKILL);
    ::kill(worker, SIGCONT);
    int w = 0;
    ASSERT_EQ(::waitpid(worker, &w, 0), worker);
    ASSERT_TRUE(WIFSIGNALED(w));
    // The test itself sends the worker only SIGSTOP and SIGCONT, so a death by SIGKILL shows that
    // its life is tied to the launcher's.
    EXPECT_EQ(WTERMSIG(w), SIGKILL);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    // The torn tail is the next add's to remove.
    Outcome l = mox({"list", "T.ARK"});
    EXPECT_EQ(l.status, EXIT_FAILED);
    // The worker died inside its entry, which begins at 38, right after A.TXT, where the end mark
    // had been.
    EXPECT_NE(l.err.find("torn tail at offset 38: HUGE.DAT"), std::string::npos) << l.err;
    spit(work_ / "B.TXT", "beta");
    Outcome a = mox({"add", "T.ARK", "B.TXT"});
    EXPECT_EQ(a.status, 0);
    // The next add cuts the tail by itself, says so on stderr, and still ends with status 0.
    EXPECT_NE(a.err.find("removed the torn tail at offset 38 (HUGE.DAT"), std::string::npos)
        << a.err;
    EXPECT_EQ(mox({"test", "T.ARK"}).status, 0);
}

// What a user meets when an archive or a source is not what it says, and the
// status and the line it gets.
TEST_F(CrashTest, EachWrongArchiveOrSourceHasItsStatusAndMessage) {
    const std::string a = stored("A.TXT", "alpha");
    const std::string b = stored("B.TXT", "beta");
    // Five bytes of body under a header that claims a file of 99. The body's length itself is
    // right, so the entry after it is still found, at 38 + 38 = 76 when A.TXT comes first.
    const std::string liar = stored("L.TXT", "12345", 99);
    const std::string sys_file = "/sys/devices/system/cpu/online";
    std::error_code ec;
    // Such a file reports a size of 4096 but gives fewer bytes when read, which looks to mox like
    // a source that shrank. If it is absent, file_size returns its error value, which is not 4096,
    // and the cases that need it are skipped.
    const bool have_sys = fs::file_size(sys_file, ec) == 4096 && slurp(sys_file).size() < 4096;
    struct Case {
        const char* what;
        std::string archive;
        std::vector<std::string> args;
        int status;
        std::string message;             // a line of stderr ("": stderr stays empty)
        std::vector<std::string> files;  // extracted into OUT afterwards
        bool needs_sys = false;
        bool hard_link = false;  // OUT holds an older A.TXT and a second link to it, L.TXT
    };
    // 36 bytes of B.TXT are its 33 bytes of marker, method and header and 3 of the 4 body bytes.
    // The same wrong sizes count as a torn tail when nothing complete follows, and as damage when
    // an entry does. The words about entries extracted before it appear only where there are some.
    const std::vector<Case> cases = {
        {"truncated archive: extract",
         a + b.substr(0, 36),
         {"extract", "-C", "OUT", "T.ARK"},
         EXIT_FAILED,
         "mox: extract: T.ARK: torn tail at offset 38: B.TXT: body cut short (3 of 4 bytes); "
         "the entries before it were extracted (mox repair, or the next mox add, removes it)",
         {"A.TXT"}},
        {"truncated archive: test",
         a + b.substr(0, 36),
         {"test", "T.ARK"},
         EXIT_FAILED,
         "mox: test: T.ARK: torn tail at offset 38: B.TXT: body cut short (3 of 4 bytes) (mox "
         "repair, or the next mox add, removes it)",
         {}},
        {"sizes that disagree, last",
         a + liar + END_MARK,
         {"extract", "-C", "OUT", "T.ARK"},
         EXIT_FAILED,
         "mox: extract: T.ARK: torn tail at offset 38: L.TXT: stored body of 5 bytes, but the "
         "header says the file has 99; the entries before it were extracted (mox repair, or the "
         "next mox add, removes it)",
         {"A.TXT"}},
        {"sizes that disagree, then more",
         a + liar + b + END_MARK,
         {"extract", "-C", "OUT", "T.ARK"},
         EXIT_FAILED,
         "mox: extract: T.ARK: damaged at offset 38: L.TXT: stored body of 5 bytes, but the "
         "header says the file has 99; a complete entry follows at offset 76; the entries "
         "before it were extracted (mox repair --salvage OUT copies every complete entry)",
         {"A.TXT"}},
        {"damage before every entry",
         liar + b + END_MARK,
         {"extract", "-C", "OUT", "T.ARK"},
         EXIT_FAILED,
         "mox: extract: T.ARK: damaged at offset 0: L.TXT: stored body of 5 bytes, but the "
         "header says the file has 99; a complete entry follows at offset 38 (mox repair "
         "--salvage OUT copies every complete entry)",
         {}},
        {"sizes that disagree: test",
         liar + a + END_MARK,
         {"test", "T.ARK"},
         EXIT_FAILED,
         "mox: test: T.ARK: damaged at offset 0: L.TXT: stored body of 5 bytes, but the header "
         "says the file has 99; a complete entry follows at offset 38 (mox repair --salvage OUT "
         "copies every complete entry)",
         {}},
        {"hard link at the target",
         a + END_MARK,
         {"extract", "--existing=replace", "-C", "OUT", "T.ARK"},
         EXIT_DONE,
         "",
         {"A.TXT", "L.TXT"},
         false,
         true},
        {"shrinking source, squeezed",
         a + END_MARK,
         {"add", "T.ARK", "SHRINK.TXT"},
         EXIT_FAILED,
         "mox: add: SHRINK.TXT: not added: it became shorter while it was read (" +
             std::to_string(slurp(sys_file).size()) + " of 4096 bytes) (worker status 255)",
         {},
         true},
        {"shrinking source, stored",
         a + END_MARK,
         {"add", "--store", "T.ARK", "SHRINK.TXT"},
         EXIT_FAILED,
         "mox: add: SHRINK.TXT: not added: it became shorter while it was read (" +
             std::to_string(slurp(sys_file).size()) + " of 4096 bytes) (worker status 255)",
         {},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_sys && !have_sys) {
            std::cout << "skipped (no short sysfs file): " << c.what << "\n";
            continue;
        }
        // Empties the folder between cases, so no source, link or extracted file of one case
        // reaches the next.
        fs::remove_all(work_);
        fs::create_directories(work_ / "OUT");
        spit(work_ / "T.ARK", c.archive);
        if (c.needs_sys) fs::create_symlink(sys_file, work_ / "SHRINK.TXT");
        if (c.hard_link) {
            spit(work_ / "OUT" / "A.TXT", "older");
            // Two names for one file: bytes written through A.TXT would show under L.TXT too.
            fs::create_hard_link(work_ / "OUT" / "A.TXT", work_ / "OUT" / "L.TXT");
        }
        Outcome o = mox(c.args);
        EXPECT_EQ(o.status, c.status) << o.out << o.err;
        if (c.message.empty()) {
            EXPECT_EQ(o.err, "");
        } else {
            // The line break pins the end of the message, so extra words after it would fail;
            // other lines around it are allowed.
            EXPECT_NE(o.err.find(c.message + "\n"), std::string::npos) << o.err;
        }
        if (c.hard_link) {
            // Replaced, not written through: the other link keeps the old bytes.
            EXPECT_EQ(slurp(work_ / "OUT" / "A.TXT"), "alpha");
            EXPECT_EQ(slurp(work_ / "OUT" / "L.TXT"), "older");
        }
        std::vector<std::string> files;
        for (const auto& f : fs::directory_iterator(work_ / "OUT"))
            files.push_back(f.path().filename());
        // A directory is read in no fixed order, and the expected names are listed sorted.
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, c.files);
        if (c.needs_sys) {
            // Not added, the archive as it was, and the run says so.
            EXPECT_NE(o.out.find("not added SHRINK.TXT"), std::string::npos) << o.out;
            // Whatever was written for the source before it fell short has been taken off again.
            EXPECT_EQ(slurp(work_ / "T.ARK"), c.archive);
        }
    }
}

TEST_F(CrashTest, AReplacedFileIsReplacedNotWrittenThrough) {
    spit(work_ / "A.TXT", "the new content");
    spit(work_ / "B.TXT", prose(5000, 3));
    ASSERT_EQ(mox({"add", "T.ARK"}).status, 0);
    fs::create_directory(work_ / "OUT");
    for (const char* name : {"A.TXT", "B.TXT"}) {
        spit(work_ / "OUT" / name, "old");
        ::chmod((work_ / "OUT" / name).c_str(), 0600);
        // The second name, LA.TXT or LB.TXT, keeps hold of the old file after the first has been
        // replaced.
        fs::create_hard_link(work_ / "OUT" / name, work_ / "OUT" / (std::string("L") + name));
    }
    Outcome o = mox({"extract", "--existing=replace", "-C", "OUT", "T.ARK"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(slurp(work_ / "OUT" / "A.TXT"), "the new content");
    EXPECT_EQ(slurp(work_ / "OUT" / "B.TXT"), prose(5000, 3));
    for (const char* name : {"A.TXT", "B.TXT"}) {
        EXPECT_EQ(slurp(work_ / "OUT" / (std::string("L") + name)), "old") << name;
        struct stat st;
        ASSERT_EQ(::stat((work_ / "OUT" / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;  // the permissions it had
        // A link count of 1 shows that the name now stands for a new file; one written in place
        // would still have 2.
        EXPECT_EQ(st.st_nlink, 1u);
    }
}

TEST_F(CrashTest, PartialFilesOfStoppedExtractsAreRemovedAndIncompleteOnesNamed) {
    spit(work_ / "A.TXT", "alpha");
    spit(work_ / "BIG.TXT", prose(200000, 4));
    ASSERT_EQ(mox({"add", "T.ARK"}).status, 0);
    fs::create_directory(work_ / "OUT");
    // A process that is gone, and one that lives and holds its partial file.
    pid_t gone = ::fork();
    // Leaves by _exit, so the child neither runs the test program's exit handlers nor flushes its
    // copy of the output buffers. Once it has been waited for, its pid belongs to no running
    // process.
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    char stale[64], live[64];
    // The name carries a pid and the final name; the pid of the ended child makes this the
    // leftover of a stopped extract.
    ASSERT_TRUE(partial_name(stale, sizeof stale, gone, "A.TXT"));
    ASSERT_TRUE(partial_name(live, sizeof live, ::getpid(), "BIG.TXT"));
    spit(work_ / "OUT" / stale, "alp");
    spit(work_ / "OUT" / live, "big");
    int held = ::open((work_ / "OUT" / live).c_str(), O_RDONLY);
    // The lock, with the pid of this living process, marks the partial file as in use. It has to
    // be held until the extract has run.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    Outcome o = mox({"extract", "-C", "OUT", "T.ARK"});
    EXPECT_EQ(o.status, 0) << o.err;
    // The whole of stderr: the stale file is named and removed, and nothing is said about the live
    // one.
    EXPECT_EQ(o.err, "mox: extract: OUT/" + std::string(stale) +
                         ": removed the partial file of A.TXT (3 bytes) that an interrupted "
                         "extract left\n");
    EXPECT_FALSE(fs::exists(work_ / "OUT" / stale));
    EXPECT_EQ(slurp(work_ / "OUT" / live), "big");
    EXPECT_EQ(slurp(work_ / "OUT" / "A.TXT"), "alpha");
    ::close(held);

    // A full disk while BIG.TXT is written (a worker that may write 100 KiB
    // per file): its bytes are kept beside it, never under its name.
    fs::remove_all(work_ / "OUT");
    fs::create_directory(work_ / "OUT");
    const fs::path bin = scratch_.root() / "bin";
    fs::create_directory(bin);
    // Ignoring XFSZ is kept across exec, so a write past the limit fails with an error instead of
    // killing the worker. It has to be bash, whose `ulimit -f` counts units of 1024 bytes: 100 of
    // them are 102400 bytes, enough for A.TXT and too few for the 200000 of BIG.TXT.
    spit(bin / "mox2", "#!/bin/bash\n" + own_worker_lines() +
                           "trap '' XFSZ\nulimit -f 100\nexec '" + std::string(MOX_BIN_DIR) +
                           "/mox2' \"$@\"\n");
    // The launcher has to be able to execute the script, and a freshly written file has no execute
    // permission.
    fs::permissions(bin / "mox2", fs::perms::owner_all);
    ::setenv("MOX_WORKER_DIR", bin.c_str(), 1);
    o = mox({"extract", "-C", "OUT", "T.ARK"});
    ::unsetenv("MOX_WORKER_DIR");
    EXPECT_EQ(o.status, EXIT_FAILED);
    EXPECT_EQ(slurp(work_ / "OUT" / "A.TXT"), "alpha");
    EXPECT_FALSE(fs::exists(work_ / "OUT" / "BIG.TXT"));
    // The fragment is exactly what fitted under the limit, the first 102400 bytes of the file.
    EXPECT_EQ(slurp(work_ / "OUT" / "BIG.TXT.mox-fragment"),
              prose(200000, 4).substr(0, 100 * 1024));
    EXPECT_EQ(o.err,
              "mox: extract: BIG.TXT: not extracted: the file size limit is reached; its 102400 "
              "bytes are kept in OUT/BIG.TXT.mox-fragment (worker status 255)\n");
    EXPECT_NE(o.out.find("not extracted BIG.TXT (incomplete)"), std::string::npos) << o.out;
    for (const auto& f : fs::directory_iterator(work_ / "OUT")) {
        // The partial name is gone in the failed run too: the bytes were kept under the fragment's
        // name.
        EXPECT_EQ(f.path().filename().string().find(PARTIAL_PREFIX), std::string::npos);
    }
}

}  // namespace
}  // namespace mox::launch

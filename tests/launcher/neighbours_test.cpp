// Files another user, or an accident, puts where mox keeps its replace
// record: none is acted on, every entry of the archive stays byte for byte,
// and mox says why the record was not used. A record that is ours and fits
// gives back what it should, so that the refusals are the checks' doing;
// a deleted entry stays deleted through a stale record and a second name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "launcher/archive/replace_record.h"
#include "launcher/cli/status.h"
#include "tests/launcher/mox_process.h"
#include "tests/launcher/other_user.h"
#include "tests/launcher/stopped_replace.h"

namespace mox::launch {
namespace {

bool write_text(const std::string& path, const std::string& text, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::fchmod(fd, mode) == 0 && ::close(fd) == 0 && ok;
}

class Neighbours : public ::testing::Test {
   protected:
    Neighbours() : scratch_("neighbours"), dir_(scratch_.root() / "shared") {
        // A folder everybody may write in, as the system's temporary folder.
        fs::create_directory(dir_);
        ::chmod(scratch_.root().c_str(), 0755);
        ::chmod(dir_.c_str(), 01777);
        arc_ = dir_ / "T.ARK";
    }

    Outcome mox(const std::string& args) {
        std::vector<std::string> argv;
        std::istringstream words(args);
        for (std::string w; words >> w;) argv.push_back(w);
        return run_mox(dir_, argv, scratch_.root() / "log");
    }

    // T.ARK of A, B, C and D, B deleted; its bytes.
    std::string make_archive() {
        for (const char* n : {"A", "B", "C", "D"}) {
            spit(dir_ / (std::string(n) + ".TXT"), std::string(n) + " holds " + prose(300, 3));
        }
        EXPECT_EQ(mox("add --store T.ARK A.TXT B.TXT C.TXT D.TXT").status, EXIT_DONE);
        EXPECT_EQ(mox("delete T.ARK B.TXT").status, EXIT_DONE);
        spit(dir_ / "E.TXT", "a new file");
        return slurp(arc_);
    }

    // A record that would give B back: it fits the archive as it stands.
    ReplaceRecord fitting() {
        const ArchiveScan s = scan_archive_bytes(bytes_of(arc_));
        struct stat st;
        ::stat(arc_.c_str(), &st);
        ReplaceRecord r;
        r.dev = static_cast<uint64_t>(st.st_dev);
        r.ino = static_cast<uint64_t>(st.st_ino);
        r.run.end = s.stop;
        r.run.names = {"B.TXT"};
        ArchiveEntry b = s.entries[1];
        b.method = METHOD_STORED;
        r.run.entries = {b};
        return r;
    }

    Scratch scratch_;
    fs::path dir_, arc_;
};

TEST_F(Neighbours, APlantedRecordIsNeverActedOn) {
    const std::string before = make_archive();
    const ArchiveScan was = scan_archive_bytes(bytes_of(arc_));
    ASSERT_EQ(was.entries.size(), 4u);
    ASSERT_TRUE(was.entries[1].removed());
    const std::string record = record_of(arc_);
    const bool root = can_be_other_user();
    struct Case {
        const char* what;
        bool other_user;  // planted by OTHER_UID (else by the archive's own user)
        std::function<bool()> plant;
        std::string why;  // what mox says
        bool left;        // the file stays (not ours), else it is removed as stale
    };
    const std::string fits = format_replace_record(fitting());
    const std::string elsewhere = (scratch_.root() / "elsewhere").string();
    ReplaceRecord other = fitting();
    other.ino += 1;
    ReplaceRecord end_mark = fitting();
    end_mark.run.entries[0].offset = was.stop;
    ReplaceRecord live = fitting();
    live.run.entries[0] = was.entries[2];  // C as it is, but squeezed
    live.run.entries[0].method = METHOD_SQUEEZED;
    ReplaceRecord stale = fitting();
    stale.run.end = was.entries[3].offset;  // D came after it
    const Case cases[] = {
        {"another user's record", true, [&] { return write_text(record, fits, 0644); },
         "owned by uid 65534, not by you or the archive's owner", true},
        {"a symbolic link", true, [&] { return ::symlink(elsewhere.c_str(), record.c_str()) == 0; },
         "a symbolic link", true},
        {"a link to /dev/zero", true, [&] { return ::symlink("/dev/zero", record.c_str()) == 0; },
         "a symbolic link", true},
        {"a FIFO", true, [&] { return ::mkfifo(record.c_str(), 0644) == 0; }, "a FIFO", true},
        {"writable by others", false, [&] { return write_text(record, fits, 0666); },
         "writable by others (mode 0666)", true},
        {"a second name", false, [&] { return ::link(elsewhere.c_str(), record.c_str()) == 0; },
         "it has 2 names", true},
        {"huge", false,
         [&] { return write_text(record, fits + std::string(REPLACE_RECORD_CAP, '\n'), 0644); },
         "larger than 8388608 bytes", true},
        {"naming another archive", false,
         [&] { return write_text(record, format_replace_record(other), 0644); },
         "it names another archive; removed", false},
        {"naming the end mark", false,
         [&] { return write_text(record, format_replace_record(end_mark), 0644); },
         "no entry of the archive starts at offset " + std::to_string(was.stop) + "; removed",
         false},
        {"naming a live entry", false,
         [&] { return write_text(record, format_replace_record(live), 0644); },
         "the entry at offset " + std::to_string(was.entries[2].offset) +
             " is not the one recorded; removed",
         false},
        {"stale", false, [&] { return write_text(record, format_replace_record(stale), 0644); },
         "the archive has changed since", false},
    };
    int skipped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.other_user && !root) {
            ++skipped;
            continue;
        }
        spit(arc_, before);
        fs::remove(elsewhere);
        ASSERT_TRUE(write_text(elsewhere, fits, 0644));
        ASSERT_TRUE(c.other_user ? as_other_user(c.plant) : c.plant());
        // A reader says it and writes nothing.
        Outcome l = mox("list T.ARK");
        EXPECT_EQ(l.status, EXIT_DONE) << l.err;
        EXPECT_NE(l.err.find("replace record not used: "), std::string::npos) << l.err;
        EXPECT_EQ(slurp(arc_), before);
        // A salvage takes no entry back by it.
        fs::remove(dir_ / "S.ARK");
        Outcome v = mox("repair --salvage S.ARK T.ARK");
        EXPECT_EQ(v.status, EXIT_DONE) << v.err;
        EXPECT_NE(v.err.find("replace record not used: "), std::string::npos) << v.err;
        std::vector<std::string> saved;
        for (const ArchiveEntry& e : scan_archive_bytes(bytes_of(dir_ / "S.ARK")).live()) {
            saved.push_back(e.name);
        }
        EXPECT_EQ(saved, (std::vector<std::string>{"A.TXT", "C.TXT", "D.TXT"}));
        // A writer says why, leaves every entry as it was, and goes on.
        Outcome a = mox("add T.ARK E.TXT");
        EXPECT_EQ(a.status, EXIT_DONE) << a.err;
        EXPECT_NE(a.err.find("replace record not used: " + c.why), std::string::npos) << a.err;
        const std::string after = slurp(arc_);
        EXPECT_EQ(after.substr(0, static_cast<size_t>(was.stop)),
                  before.substr(0, static_cast<size_t>(was.stop)));
        const ArchiveScan now = scan_archive_bytes(bytes_of(arc_));
        ASSERT_EQ(now.entries.size(), 5u);
        EXPECT_TRUE(now.entries[1].removed());
        EXPECT_EQ(now.entries[4].name, "E.TXT");
        struct stat st;
        EXPECT_EQ(::lstat(record.c_str(), &st) == 0, c.left);
        ::unlink(record.c_str());
    }
    // The same text as our own record, in place and unchanged since: it acts.
    spit(arc_, before);
    ASSERT_TRUE(write_text(record, fits, 0644));
    Outcome a = mox("add T.ARK E.TXT");
    EXPECT_EQ(a.status, EXIT_DONE) << a.err;
    EXPECT_NE(a.err.find("B.TXT: the old entry is given back"), std::string::npos) << a.err;
    EXPECT_FALSE(scan_archive_bytes(bytes_of(arc_)).entries[1].removed());
    if (skipped > 0) GTEST_SKIP() << skipped << " cases need root, to plant files as another user";
}

// A record of ours that a writer may not act on and cannot remove stops
// the writer before it changes anything. Root may remove files in any
// folder: as root, the archive, its record and folder are the other user's,
// and the writer runs as that user.
TEST_F(Neighbours, AStaleRecordThatCannotBeRemovedStopsTheWriter) {
    const std::string before = make_archive();
    ReplaceRecord stale = fitting();
    stale.run.end = 0;
    const std::string record = record_of(arc_);
    ASSERT_TRUE(write_text(record, format_replace_record(stale), 0644));
    const bool root = can_be_other_user();
    const fs::path logs = scratch_.root() / "logs";
    fs::create_directory(logs);
    ::chmod(logs.c_str(), 01777);
    if (root) {
        for (const fs::path& p : {dir_, arc_, fs::path(record)}) {
            ASSERT_EQ(::chown(p.c_str(), OTHER_UID, OTHER_GID), 0);
        }
    }
    ::chmod(dir_.c_str(), 0555);
    auto remove_c = [&] {
        return run_mox(dir_, {"delete", "T.ARK", "C.TXT"}, logs / "delete").status == EXIT_FAILED;
    };
    const bool failed = root ? as_other_user(remove_c) : remove_c();
    ::chmod(dir_.c_str(), 01777);
    EXPECT_TRUE(failed);
    const std::string err = slurp(logs / "delete.err");
    EXPECT_NE(err.find("replace record not used: the archive has changed since"), std::string::npos)
        << err;
    EXPECT_NE(err.find("cannot remove it: Permission denied; nothing changed"), std::string::npos)
        << err;
    EXPECT_EQ(slurp(arc_), before);
}

TEST_F(Neighbours, ADeletedEntryStaysDeleted) {
    // A stopped replace of B, recovered by a delete through a second name in
    // the same folder: B comes back, C goes, and no record is left to undo it.
    for (const char* n : {"A", "B", "C"}) spit(dir_ / (std::string(n) + ".TXT"), n);
    ASSERT_EQ(mox("add --store T.ARK A.TXT B.TXT C.TXT").status, EXIT_DONE);
    fs::create_hard_link(arc_, dir_ / "SAME.ARK");
    ASSERT_NE(stop_a_replace(arc_, 1), "");
    Outcome d = mox("delete SAME.ARK C.TXT");
    EXPECT_EQ(d.status, EXIT_DONE) << d.err;
    EXPECT_NE(d.err.find("B.TXT: the old entry is given back"), std::string::npos) << d.err;
    EXPECT_FALSE(fs::exists(record_of(arc_)));
    spit(dir_ / "E.TXT", "e");
    ASSERT_EQ(mox("add T.ARK E.TXT").status, EXIT_DONE);
    std::vector<std::string> live;
    for (const ArchiveEntry& e : scan_archive_bytes(bytes_of(arc_)).live()) live.push_back(e.name);
    EXPECT_EQ(live, (std::vector<std::string>{"A.TXT", "B.TXT", "E.TXT"}));
}

TEST_F(Neighbours, ADeleteThroughANameInAnotherFolderIsNotUndone) {
    // A replace of A and C stopped at A; C deleted through a name in another
    // folder, which finds no record there. The record would give C back
    // too: it is not used, and C stays deleted.
    for (const char* n : {"A", "B", "C"}) spit(dir_ / (std::string(n) + ".TXT"), n);
    ASSERT_EQ(mox("add --store T.ARK A.TXT B.TXT C.TXT").status, EXIT_DONE);
    fs::create_directory(scratch_.root() / "other");
    fs::create_hard_link(arc_, scratch_.root() / "other" / "LINK.ARK");
    const ArchiveScan s = scan_archive_bytes(bytes_of(arc_));
    ReplaceRun run;
    run.end = s.stop;
    run.names = {"A.TXT", "C.TXT"};
    run.entries = {s.entries[0], s.entries[2]};
    {
        const int fd = ::open(arc_.c_str(), O_RDWR);
        ASSERT_TRUE(write_replace_record(arc_.string(), fd, run));
        ArchiveEntry a = s.entries[0];
        a.method = METHOD_REMOVED;
        ASSERT_TRUE(restore_method(fd, a));
        ::close(fd);
    }
    Outcome d = mox("delete ../other/LINK.ARK C.TXT");
    ASSERT_EQ(d.status, EXIT_DONE) << d.err;
    EXPECT_EQ(d.err, "");
    spit(dir_ / "E.TXT", "e");
    Outcome a = mox("add T.ARK E.TXT");
    EXPECT_EQ(a.status, EXIT_DONE) << a.err;
    EXPECT_NE(a.err.find("replace record not used: the archive has names in other folders"),
              std::string::npos)
        << a.err;
    EXPECT_FALSE(fs::exists(record_of(arc_)));
    std::vector<std::string> live;
    for (const ArchiveEntry& e : scan_archive_bytes(bytes_of(arc_)).live()) live.push_back(e.name);
    EXPECT_EQ(live, (std::vector<std::string>{"B.TXT", "E.TXT"}));
}

}  // namespace
}  // namespace mox::launch

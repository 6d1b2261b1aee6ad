// The replace record: its text read back whole and nothing out of its
// shape taken; acted on only where the archive shows what the stopped run
// left; giving back exactly the entries that a stopped replace left
// removed without a successor.
#include "launcher/archive/replace_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "tests/launcher/entries.h"
#include "tests/launcher/mox_process.h"

namespace mox::launch {
namespace {

// An entry of `name` at `offset`, `packed` bytes packed and unpacked.
ArchiveEntry entry_at(int64_t offset, const std::string& name, uint8_t method, int32_t packed) {
    ArchiveEntry e = entry(name, method, packed, packed);
    e.offset = offset;
    return e;
}

// A record of a run of A.TXT and N.TXT that began at `end`, recording `was`.
ReplaceRecord record_of_run(const struct stat& st, int64_t end, std::vector<ArchiveEntry> was) {
    ReplaceRecord r;
    r.dev = static_cast<uint64_t>(st.st_dev);
    r.ino = static_cast<uint64_t>(st.st_ino);
    r.run.end = end;
    r.run.names = {"A.TXT", "N.TXT"};
    r.run.entries = std::move(was);
    return r;
}

TEST(ReplaceRecordText, ReadsBackWhatWasWritten) {
    ReplaceRecord r;
    r.dev = 0xFFFFFFFFFFFFFFFFull;
    r.ino = 42;
    r.run.end = 2147483000;
    r.run.names = {"A.TXT", std::string("B \x01\xE9\n.T", 7), "1234567890123"};
    r.run.entries = {entry_at(0, "A.TXT", METHOD_STORED, 10),
                     entry_at(43, std::string("B \x01\xE9\n.T", 7), METHOD_SQUEEZED, 99)};
    r.run.entries[1].reserved2 = 0xBEEF;
    ReplaceRecord back;
    ASSERT_TRUE(parse_replace_record(format_replace_record(r), back));
    EXPECT_EQ(back.dev, r.dev);
    EXPECT_EQ(back.ino, r.ino);
    EXPECT_EQ(back.run.end, r.run.end);
    EXPECT_EQ(back.run.names, r.run.names);
    ASSERT_EQ(back.run.entries.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        uint8_t x[HEADER_SIZE], y[HEADER_SIZE];
        encode_header(back.run.entries[i], x);
        encode_header(r.run.entries[i], y);
        EXPECT_EQ(std::memcmp(x, y, HEADER_SIZE), 0) << i;
        EXPECT_EQ(back.run.entries[i].offset, r.run.entries[i].offset);
        EXPECT_EQ(back.run.entries[i].method, r.run.entries[i].method);
        EXPECT_EQ(back.run.entries[i].name, r.run.entries[i].name);
    }
}

TEST(ReplaceRecordText, AnythingOutOfShapeIsNoRecord) {
    ReplaceRecord r;
    r.dev = 1;
    r.ino = 2;
    r.run.end = 76;
    r.run.names = {"A.TXT"};
    r.run.entries = {entry_at(0, "A.TXT", METHOD_STORED, 10)};
    const std::string good = format_replace_record(r);
    const size_t entry = good.find("entry ");
    const std::string head = good.substr(0, entry);
    const std::string header = good.substr(good.rfind(' ') + 1);  // its hex and newline
    ReplaceRecord out;
    ASSERT_TRUE(parse_replace_record(good, out));
    for (const std::string& text : {
             std::string(""), good.substr(0, good.size() - 1),       // cut short
             "mox replace record 1" + good.substr(good.find('\n')),  // an earlier form
             head + "entry 0 127 " + header,                         // removed is no method
             head + "entry 0 0 " + header,                           // nor the end mark
             head + "entry -1 2 " + header,                          // before the archive
             head + "entry 0 2 00" + header,                         // a header of 32 bytes
             head + "entry 0 2 " + header.substr(2),                 // of 30
             head + "entry 0 2 " + header.substr(0, header.size() - 1) + " 9\n",  // a field more
             head + "entry 0 2 " + header + "name 41\n",       // a name after the entries
             head + "name 4142434445464748494a4b4c4d4e\n",     // a name of 14 bytes
             head + "name -\n",                                // and of none
             head + "entry 99999999999999999999 2 " + header,  // past any offset
             "mox replace record 2\narchive 1 2\n" + good.substr(good.find("name")),  // no end
         }) {
        EXPECT_FALSE(parse_replace_record(text, out)) << text;
    }
}

// Every name of the archive in its folder finds one record, put in place
// whole and removed again; a record of nothing there is no failure.
TEST(ReplaceRecordFile, EveryNameOfTheArchiveFindsTheSameRecord) {
    Scratch scratch("record");
    const fs::path arc = scratch.root() / "T.ARK";
    spit(arc, "an archive");
    fs::create_symlink(arc, scratch.root() / "SYM.ARK");
    fs::create_hard_link(arc, scratch.root() / "HARD.ARK");
    struct stat st;
    ASSERT_EQ(::stat(arc.c_str(), &st), 0);
    const std::string path = replace_record_path(arc.string(), st);
    EXPECT_EQ(path, (scratch.root() / (".mox-replace-" + std::to_string(st.st_dev) + "-" +
                                       std::to_string(st.st_ino)))
                        .string());
    EXPECT_EQ(replace_record_path((scratch.root() / "SYM.ARK").string(), st), path);
    EXPECT_EQ(replace_record_path((scratch.root() / "HARD.ARK").string(), st), path);
    const int fd = ::open(arc.c_str(), O_RDWR | O_CLOEXEC);
    ReplaceRun run;
    run.end = 10;
    run.entries = {entry_at(0, "A.TXT", METHOD_STORED, 1)};
    ASSERT_TRUE(write_replace_record((scratch.root() / "SYM.ARK").string(), fd, run));
    ReplaceRecord back;
    ASSERT_TRUE(parse_replace_record(slurp(path), back));
    EXPECT_EQ(back.ino, static_cast<uint64_t>(st.st_ino));
    EXPECT_EQ(back.run.end, 10);
    struct stat rs;
    ASSERT_EQ(::stat(path.c_str(), &rs), 0);
    EXPECT_EQ(rs.st_mode & 022, 0u);  // as a reader will trust it
    int files = 0;
    for ([[maybe_unused]] const auto& f : fs::directory_iterator(scratch.root())) ++files;
    EXPECT_EQ(files, 4);  // the archive, its two other names and one record
    ASSERT_TRUE(remove_replace_record((scratch.root() / "HARD.ARK").string(), fd));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(remove_replace_record(arc.string(), fd));
    ::close(fd);
}

// A later run's record keeps an earlier run's entry that is still removed
// with no successor, and drops those that are live or replaced.
TEST(ReplaceRecordFile, ALaterRunCarriesWhatIsNotYetGivenBack) {
    Scratch scratch("record");
    const fs::path arc = scratch.root() / "T.ARK";
    spit(arc, "an archive");
    const int fd = ::open(arc.c_str(), O_RDWR | O_CLOEXEC);
    std::vector<ArchiveEntry> recorded;
    ReplaceRun first;
    first.end = 120;
    first.entries = {entry_at(0, "A.TXT", METHOD_STORED, 1),
                     entry_at(40, "B.TXT", METHOD_STORED, 1),
                     entry_at(80, "C.TXT", METHOD_SQUEEZED, 1)};
    EXPECT_EQ(write_run_record(arc.string(), fd, {}, first, recorded), RunRecord::written);
    // After it: A removed with no successor, B replaced, C never reached.
    std::vector<ArchiveEntry> now = {
        entry_at(0, "A.TXT", METHOD_REMOVED, 1), entry_at(40, "B.TXT", METHOD_REMOVED, 1),
        entry_at(80, "C.TXT", METHOD_SQUEEZED, 1), entry_at(120, "B.TXT", METHOD_STORED, 2)};
    ReplaceRun second;
    second.end = 156;
    second.entries = {now[2]};
    EXPECT_EQ(write_run_record(arc.string(), fd, now, second, recorded), RunRecord::written);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    ReplaceRecord back;
    ASSERT_TRUE(parse_replace_record(slurp(replace_record_path(arc.string(), st)), back));
    ASSERT_EQ(back.run.entries.size(), 2u);
    EXPECT_EQ(back.run.entries[0].name, "C.TXT");
    EXPECT_EQ(back.run.entries[1].name, "A.TXT");
    EXPECT_EQ(back.run.entries[1].method, METHOD_STORED);  // as it was
    EXPECT_EQ(back.run.end, 156);
    // A run that replaces nothing, with nothing left to give back, writes none.
    ASSERT_TRUE(remove_replace_record(arc.string(), fd));
    ReplaceRun third;
    recorded.clear();
    EXPECT_EQ(write_run_record(arc.string(), fd, now, third, recorded), RunRecord::none);
    EXPECT_FALSE(fs::exists(replace_record_path(arc.string(), st)));
    ::close(fd);
}

class ReplaceRecordJudge : public ::testing::Test {
   protected:
    ReplaceRecordJudge() {
        st_.st_dev = 7;
        st_.st_ino = 9;
        // A.TXT (removed by the run), B.TXT, then the run's new N.TXT.
        scan_.entries = {entry_at(0, "A.TXT", METHOD_REMOVED, 10),
                         entry_at(43, "B.TXT", METHOD_STORED, 5),
                         entry_at(81, "N.TXT", METHOD_STORED, 3)};
        scan_.how = ArchiveStop::end_mark;
        scan_.stop = scan_.good_end = 117;
        a_ = entry_at(0, "A.TXT", METHOD_STORED, 10);
    }
    struct stat st_ {};
    ArchiveScan scan_;
    ArchiveEntry a_;
};

TEST_F(ReplaceRecordJudge, GivesBackOnlyWhatTheStoppedRunLeft) {
    std::vector<ArchiveEntry> back;
    std::string why;
    // The run was to replace A.TXT and add N.TXT, and stopped after N.TXT.
    ASSERT_TRUE(judge_replace_record(record_of_run(st_, 81, {a_}), st_, scan_, back, why)) << why;
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].offset, 0);
    EXPECT_EQ(back[0].method, METHOD_STORED);
    // Stopped before N.TXT was whole: the torn tail is not the archive's end.
    ArchiveScan torn = scan_;
    torn.entries.pop_back();
    torn.how = ArchiveStop::torn_tail;
    torn.stop = torn.good_end = 81;
    ASSERT_TRUE(judge_replace_record(record_of_run(st_, 81, {a_}), st_, torn, back, why)) << why;
    EXPECT_EQ(back.size(), 1u);
    // B.TXT recorded and never reached: live as it was, nothing to give back.
    ArchiveEntry b = entry_at(43, "B.TXT", METHOD_STORED, 5);
    ASSERT_TRUE(judge_replace_record(record_of_run(st_, 81, {b}), st_, scan_, back, why)) << why;
    EXPECT_TRUE(back.empty());
}

TEST_F(ReplaceRecordJudge, ARecordTheArchiveDoesNotShowIsNotActedOn) {
    ArchiveEntry squeezed = a_;
    squeezed.method = METHOD_SQUEEZED;
    ArchiveEntry renamed = entry_at(0, "Z.TXT", METHOD_STORED, 10);
    ArchiveEntry other_date = a_;
    other_date.date = static_cast<uint16_t>(other_date.date + 1);
    ArchiveEntry live_b_other = entry_at(43, "B.TXT", METHOD_SQUEEZED, 5);
    ArchiveEntry at_end_mark = entry_at(117, "A.TXT", METHOD_STORED, 10);
    ArchiveEntry inside = entry_at(10, "A.TXT", METHOD_STORED, 10);
    struct stat elsewhere = st_;
    elsewhere.st_ino = 10;
    ArchiveScan damaged = scan_;
    damaged.how = ArchiveStop::damaged;
    ArchiveScan grown = scan_;  // an entry the run did not add: the archive changed since
    grown.entries.push_back(entry_at(117, "X.TXT", METHOD_STORED, 1));
    grown.stop = grown.good_end = 151;
    ArchiveScan deleted = scan_;  // the run's own entry removed since
    deleted.entries[2].method = METHOD_REMOVED;
    struct Case {
        const char* what;
        ReplaceRecord record;
        ArchiveScan scan;
        const char* why;
    };
    const Case cases[] = {
        {"another archive", record_of_run(elsewhere, 81, {a_}), scan_, "another archive"},
        {"damaged", record_of_run(st_, 81, {a_}), damaged, "damaged"},
        {"grown since", record_of_run(st_, 81, {a_}), grown, "changed since"},
        {"its entry deleted", record_of_run(st_, 81, {a_}), deleted, "changed since"},
        {"began past the end", record_of_run(st_, 200, {a_}), scan_, "ends at offset 117"},
        {"not between entries", record_of_run(st_, 80, {a_}), scan_, "changed since"},
        {"the end mark", record_of_run(st_, 117, {at_end_mark}), scan_, "no entry"},
        {"inside an entry", record_of_run(st_, 81, {inside}), scan_, "no entry"},
        {"another method", record_of_run(st_, 117, {live_b_other}), scan_, "not the one"},
        {"another name", record_of_run(st_, 81, {renamed}), scan_, "not the one"},
        {"another date", record_of_run(st_, 81, {other_date}), scan_, "not the one"},
    };
    for (const Case& c : cases) {
        std::vector<ArchiveEntry> back{a_};
        std::string why;
        EXPECT_FALSE(judge_replace_record(c.record, st_, c.scan, back, why)) << c.what;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
        EXPECT_TRUE(back.empty()) << c.what;
    }
    // The squeezed method recorded for a stored entry's header is still its
    // header: the method byte is what the run changed.
    std::vector<ArchiveEntry> back;
    std::string why;
    EXPECT_TRUE(judge_replace_record(record_of_run(st_, 81, {squeezed}), st_, scan_, back, why));
}

TEST(ReplaceRecordGiveBack, OnlyARemovedEntryWithNoLiveSuccessorComesBack) {
    ArchiveScan scan;
    scan.entries = {
        entry_at(0, "GONE.TXT", METHOD_REMOVED, 10),     // recorded, no successor: back
        entry_at(41, "DONE.TXT", METHOD_REMOVED, 20),    // recorded, replaced below: stays
        entry_at(92, "LIVE.TXT", METHOD_STORED, 5),      // recorded, never marked: nothing to do
        entry_at(128, "OLD.TXT", METHOD_REMOVED, 7),     // removed before the run: not recorded
        entry_at(166, "OTHER.TXT", METHOD_REMOVED, 8),   // another entry at a recorded offset
        entry_at(205, "DONE.TXT", METHOD_SQUEEZED, 12),  // the replacement
        entry_at(248, "TWICE.TXT", METHOD_REMOVED, 3),   // replaced by a file of the run,
        entry_at(282, "TWICE.TXT", METHOD_REMOVED, 4),   // which a later one of the name was to
    };                                                   // replace: the newer one comes back
    const std::vector<ArchiveEntry> recorded{
        entry_at(0, "GONE.TXT", METHOD_SQUEEZED, 10),
        entry_at(41, "DONE.TXT", METHOD_STORED, 20),
        entry_at(92, "LIVE.TXT", METHOD_STORED, 5),
        entry_at(166, "ELSE.TXT", METHOD_STORED, 8),
        entry_at(248, "TWICE.TXT", METHOD_STORED, 3),
        entry_at(282, "TWICE.TXT", METHOD_SQUEEZED, 4),
    };
    const std::vector<ArchiveEntry> back = entries_to_give_back(scan, recorded);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].offset, 0);
    EXPECT_EQ(back[0].method, METHOD_SQUEEZED);
    EXPECT_EQ(back[1].offset, 282);
    EXPECT_EQ(back[1].method, METHOD_SQUEEZED);
}

}  // namespace
}  // namespace mox::launch

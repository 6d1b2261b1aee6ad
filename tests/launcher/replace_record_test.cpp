// The replace record: written and read back whole, refused when it is not
// this archive's or not readable, and giving back exactly the entries that
// a stopped replace left removed without a successor.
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

class ReplaceRecordTest : public ::testing::Test {
   protected:
    ReplaceRecordTest() : scratch_("record"), archive_((scratch_.root() / "T.ARK").string()) {
        spit(archive_, "an archive");
        fd_ = ::open(archive_.c_str(), O_RDWR | O_CLOEXEC);
    }
    ~ReplaceRecordTest() override { ::close(fd_); }

    Scratch scratch_;
    std::string archive_;
    int fd_ = -1;
};

TEST_F(ReplaceRecordTest, ReadsBackWhatWasWrittenBesideTheArchive) {
    const std::vector<RecordedEntry> written{
        {0, METHOD_STORED, "A.TXT", 10},
        {41, METHOD_SQUEEZED, std::string("B \x01\xE9\n.T", 7), 99},
        {2147483000, METHOD_STORED, "", 0},
    };
    ASSERT_TRUE(write_replace_record(archive_, fd_, written));
    EXPECT_EQ(replace_record_path(archive_), (scratch_.root() / ".T.ARK.mox-replace").string());
    // A link to the archive finds the same record.
    const fs::path link = scratch_.root() / "LINK.ARK";
    fs::create_symlink(archive_, link);
    EXPECT_EQ(replace_record_path(link.string()), replace_record_path(archive_));

    std::vector<RecordedEntry> read;
    ASSERT_EQ(read_replace_record(archive_, fd_, read), RecordState::found);
    ASSERT_EQ(read.size(), written.size());
    for (size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].offset, written[i].offset);
        EXPECT_EQ(read[i].method, written[i].method);
        EXPECT_EQ(read[i].name, written[i].name);
        EXPECT_EQ(read[i].packed_size, written[i].packed_size);
    }
    // A second record takes the first one's place, whole.
    ASSERT_TRUE(write_replace_record(archive_, fd_, {{7, METHOD_STORED, "C.TXT", 1}}));
    ASSERT_EQ(read_replace_record(archive_, fd_, read), RecordState::found);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].name, "C.TXT");
    int files = 0;
    for ([[maybe_unused]] const auto& f : fs::directory_iterator(scratch_.root())) ++files;
    EXPECT_EQ(files, 3);  // the archive, the link and one record

    ASSERT_TRUE(remove_replace_record(archive_));
    EXPECT_EQ(read_replace_record(archive_, fd_, read), RecordState::none);
    EXPECT_TRUE(remove_replace_record(archive_));  // none left is no failure
}

TEST_F(ReplaceRecordTest, ARecordOfAnotherFileOrOfNoShapeIsNotUsed) {
    ASSERT_TRUE(write_replace_record(archive_, fd_, {{0, METHOD_STORED, "A.TXT", 10}}));
    // The archive replaced by another file of its name.
    const fs::path other = scratch_.root() / "OTHER";
    spit(other, "another file");
    fs::rename(other, archive_);
    const int now = ::open(archive_.c_str(), O_RDWR | O_CLOEXEC);
    std::vector<RecordedEntry> read;
    EXPECT_EQ(read_replace_record(archive_, now, read), RecordState::foreign);

    const std::string path = replace_record_path(archive_);
    struct stat st;
    ASSERT_EQ(::fstat(now, &st), 0);
    const std::string head = "mox replace record 1\n" + std::to_string(st.st_dev) + " " +
                             std::to_string(st.st_ino) + "\n";
    spit(path, head + "0 1 10 41\n");  // the shape itself reads
    EXPECT_EQ(read_replace_record(archive_, now, read), RecordState::found);
    for (const std::string& text :
         {std::string("not a record\n"), std::string("mox replace record 1\n"), head + "0 1 10\n",
          head + "0 300 10 41\n", head + "0 1 10 4\n", head + "-5 1 10 41\n"}) {
        spit(path, text);
        EXPECT_EQ(read_replace_record(archive_, now, read), RecordState::unreadable) << text;
    }
    ::close(now);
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
    const std::vector<RecordedEntry> recorded{
        {0, METHOD_SQUEEZED, "GONE.TXT", 10}, {41, METHOD_STORED, "DONE.TXT", 20},
        {92, METHOD_STORED, "LIVE.TXT", 5},   {166, METHOD_STORED, "ELSE.TXT", 8},
        {248, METHOD_STORED, "TWICE.TXT", 3}, {282, METHOD_SQUEEZED, "TWICE.TXT", 4},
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

// The add driver in process, with a host backend that misbehaves: reads that
// come up short while a file is stored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "add/add.h"
#include "add/squeeze.h"
#include "core/arena.h"
#include "screen/panel.h"
#include "screen/video.h"
#include "tests/codec/reference_codec.h"

namespace mox {
namespace {

constexpr uint32_t DIR_LIST = 0x20000;

// Reads deliver at most `g_read_cap` bytes each; -1 makes them fail.
int32_t g_read_cap = 0;
int32_t capped_read(int handle, void* buf, uint32_t count) {
    if (g_read_cap < 0) return -1;
    uint32_t n = count < static_cast<uint32_t>(g_read_cap) ? count : g_read_cap;
    return platform_posix_ops()->read(handle, buf, n);
}

class AddInProcess : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mox-addip-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        archive_ = ::open("TEST.MOX", O_RDWR | O_CREAT, 0600);
        ASSERT_GE(archive_, 0);

        mem_attach_private();
        mem_wr8(BDA_VIDEO_MODE, 3);
        worker_state_reset();
        g_worker.kind = WORKER_ADD;
        g_worker.highlight_colour = 0x70;
        g_worker.list_colour = 0x1F;
        g_worker.archive_handle = static_cast<int16_t>(archive_);
        g_worker.dir_list = DIR_LIST;
        dos_current_dir(g_worker.current_dir, sizeof g_worker.current_dir);
        vid_init();
        screen_reset(WORKER_ADD);
        platform_memory_reset();
        platform_files_reset();
        arena_reset();
        add_reset();
        squeeze_state_reset();
        ASSERT_EQ(arena_setup(), 0);
        ops_ = *platform_posix_ops();
        ops_.read = capped_read;
        platform_set_ops(&ops_);
    }
    void TearDown() override {
        platform_set_ops(nullptr);
        arena_release();
        platform_memory_reset();
        ::close(archive_);
        std::filesystem::current_path(old_cwd_);
        std::filesystem::remove_all(dir_);
        mem_attach_private();
    }
    void select(int i, const char* name) {
        mem_wr8(DIR_LIST + 14 * i, SEL_SELECTED);
        for (size_t k = 0; k < 13; ++k) {
            mem_wr8(DIR_LIST + 14 * i + 1 + k, k < std::strlen(name) ? name[k] : 0);
        }
        g_worker.dir_count = static_cast<int16_t>(i + 1);
    }
    void make_file(const char* name, size_t size) {
        std::vector<char> data(size);
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i % 251);
        std::ofstream(name, std::ios::binary).write(data.data(), std::streamsize(size));
    }
    std::vector<uint8_t> archive_bytes() {
        off_t size = ::lseek(archive_, 0, SEEK_END);
        std::vector<uint8_t> data(static_cast<size_t>(size));
        EXPECT_EQ(::pread(archive_, data.data(), data.size(), 0), size);
        return data;
    }
    std::string row(int r) {
        std::string text;
        for (int c = 0; c < 80; ++c)
            text += static_cast<char>(mem_rd8(VIDEO_COLOUR + r * 160 + c * 2));
        return text;
    }

    std::string dir_;
    std::filesystem::path old_cwd_;
    int archive_ = -1;
    PlatformOps ops_{};
};

TEST_F(AddInProcess, ShortReadWhileStoringFailsTheEntryWithoutDiskFull) {
    struct Case {
        int32_t cap;  // bytes a read delivers
        size_t size;  // of the second file
    };
    // Reads of 100 bytes against a chunk of a whole buffer; reads that fail.
    for (Case c : {Case{100, 5000}, Case{-1, 5000}, Case{100, 100000}}) {
        SCOPED_TRACE(c.cap);
        ASSERT_EQ(::ftruncate(archive_, 0), 0);
        ::lseek(archive_, 0, SEEK_SET);
        make_file("A.TXT", 40);
        make_file("B.TXT", c.size);
        select(0, "A.TXT");
        select(1, "B.TXT");
        g_read_cap = 1 << 30;  // A.TXT reads whole
        ASSERT_EQ(add_file(archive_, DIR_LIST, 0), 0);
        size_t after_a = archive_bytes().size();
        ASSERT_EQ(after_a, 73u);
        g_read_cap = c.cap;
        EXPECT_EQ(add_file(archive_, DIR_LIST, 1), -1);
        std::vector<uint8_t> arc = archive_bytes();
        ASSERT_EQ(arc.size(), after_a + 2);
        EXPECT_EQ(arc[after_a], ENTRY_MARKER);
        EXPECT_EQ(arc[after_a + 1], METHOD_END);
        EXPECT_EQ(row(24).find("Fatal"), std::string::npos);
    }
}

TEST_F(AddInProcess, ShortReadWhileSqueezingFailsTheEntryAsAStoredOne) {
    // The byte source ends the data at the first read that brings nothing;
    // fewer bytes than the header's length cut the entry back to an end mark
    // where it began, with no disk-full message: reads that bring nothing
    // (an empty body) and reads that fail.
    g_worker.options = OPT_SQUEEZE;
    for (int32_t cap : {0, -1}) {
        SCOPED_TRACE(cap);
        ASSERT_EQ(::ftruncate(archive_, 0), 0);
        ::lseek(archive_, 0, SEEK_SET);
        make_file("A.TXT", 40);
        make_file("B.TXT", 3000);
        select(0, "A.TXT");
        select(1, "B.TXT");
        g_read_cap = 1 << 30;
        ASSERT_EQ(add_file(archive_, DIR_LIST, 0), 0);
        g_read_cap = cap;
        EXPECT_EQ(add_file(archive_, DIR_LIST, 1), -1);
        std::vector<uint8_t> arc = archive_bytes();
        ASSERT_EQ(arc.size(), 75u);  // A.TXT's 73 bytes, then D5h 00h
        EXPECT_EQ(arc[73], ENTRY_MARKER);
        EXPECT_EQ(arc[74], METHOD_END);
        EXPECT_EQ(row(24).find("Fatal"), std::string::npos);
    }
}

constexpr uint32_t ARCHIVE_LIST = 0x21000;
constexpr uint32_t ARCHIVE_OFFSETS = 0x22000;

// The launcher's callback sets bit 01h of archive_list entry 0 while it asks,
// as a launcher may mark its own list, and answers skip.
int16_t marking_skip() {
    mem_wr8(ARCHIVE_LIST, static_cast<uint8_t>(mem_rd8(ARCHIVE_LIST) | 0x01));
    return ANSWER_SKIP;
}

TEST_F(AddInProcess, SkipFlipsTheSelectionBitOfTheFlagsAsTheyStandAfterTheAnswer) {
    // The answer 1 flips bit 80h in place: every other bit stays as the
    // launcher left it, also one it set during the question.
    make_file("A.TXT", 40);
    select(0, "A.TXT");
    mem_wr8(ARCHIVE_LIST, SEL_SELECTED);
    const char name[] = "A.TXT";
    for (size_t k = 0; k < 13; ++k) mem_wr8(ARCHIVE_LIST + 1 + k, k < 5 ? name[k] : 0);
    mem_wr32(ARCHIVE_OFFSETS, 1);
    g_worker.archive_list = ARCHIVE_LIST;
    g_worker.archive_offsets = ARCHIVE_OFFSETS;
    g_worker.archive_count = 1;
    g_worker.ask_existing[0] = 1;
    host_set_ask_hook(marking_skip);
    int16_t r = add_file(archive_, DIR_LIST, 0);
    host_set_ask_hook(nullptr);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(mem_rd8(ARCHIVE_LIST), 0x01);
    EXPECT_TRUE(archive_bytes().empty());
}

// Writes of more than 31 bytes (the chunks of a stored body) come up short;
// the end mark's one byte records what row 24 shows when it is written.
bool g_end_mark_seen = false;
bool g_message_before_end_mark = false;
int32_t short_body_write(int handle, const void* buf, uint32_t count) {
    if (count > HEADER_SIZE) return platform_posix_ops()->write(handle, buf, count / 2);
    if (count == 1 && *static_cast<const uint8_t*>(buf) == METHOD_END) {
        g_end_mark_seen = true;
        g_message_before_end_mark = mem_rd8(VIDEO_COLOUR + 24 * 160) == 'F';
    }
    return platform_posix_ops()->write(handle, buf, count);
}

TEST_F(AddInProcess, StoredDiskFullShowsTheMessageBeforeTheEndMark) {
    // Truncation, the seek to the method byte, the message, then the 00h.
    make_file("A.TXT", 5000);
    select(0, "A.TXT");
    g_read_cap = 1 << 30;
    ops_.write = short_body_write;
    g_end_mark_seen = false;
    g_message_before_end_mark = false;
    EXPECT_EQ(add_file(archive_, DIR_LIST, 0), -1);
    std::vector<uint8_t> arc = archive_bytes();
    ASSERT_EQ(arc.size(), 2u);
    EXPECT_EQ(arc[0], ENTRY_MARKER);
    EXPECT_EQ(arc[1], METHOD_END);
    EXPECT_EQ(row(24).substr(0, 18), "Fatal Write Error,");
    EXPECT_EQ(mem_rd8(VIDEO_COLOUR + 24 * 160 + 1), 0x70);  // the highlight colour
    EXPECT_TRUE(g_end_mark_seen);
    EXPECT_TRUE(g_message_before_end_mark);
}

}  // namespace
}  // namespace mox

namespace mox {
namespace {

// A file whose length on disk differs from what its reads deliver: larger
// at the driver's look, as a file that shrank after it (both queries); or
// smaller at find-first than its length afterwards, as a file that grew
// while it was read (`g_found_extra` alone).
int32_t g_claimed_extra = 0;
int32_t g_found_extra = 0;
int claiming_find(const char* name, DosFind* out) {
    int r = platform_posix_ops()->find_first(name, out);
    if (r == 0) out->size += g_claimed_extra + g_found_extra;
    return r;
}
int32_t claiming_length(const char* name) {
    int32_t n = platform_posix_ops()->file_length(name);
    return n < 0 ? n : n + g_claimed_extra;
}

TEST_F(AddInProcess, AFileThatShrinksFailsAndOneThatGrowsGivesItsFirstBytes) {
    // On both paths. A file that shrank after the driver looked at it would
    // leave a header promising bytes the body does not hold: the entry is
    // cut back to an end mark, with no disk-full message. One that grew is
    // read up to the length in the header: a sound entry of its first bytes.
    ops_.find_first = claiming_find;
    ops_.file_length = claiming_length;
    g_read_cap = 1 << 30;
    struct Case {
        int32_t extra;  // both queries: the file shrank
        int32_t found;  // find-first alone: the file grew
        int16_t result;
    };
    for (uint16_t options : {uint16_t{OPT_SQUEEZE}, uint16_t{0}}) {
        g_worker.options = options;
        const uint8_t method = options != 0 ? METHOD_SQUEEZED : METHOD_STORED;
        for (Case c :
             {Case{0, 0, 0}, Case{1, 0, -1}, Case{5000, 0, -1}, Case{0, -1, 0}, Case{0, -500, 0}}) {
            SCOPED_TRACE(std::to_string(options) + " " + std::to_string(c.extra) + " " +
                         std::to_string(c.found));
            ASSERT_EQ(::ftruncate(archive_, 0), 0);
            ::lseek(archive_, 0, SEEK_SET);
            make_file("A.TXT", 3000);
            select(0, "A.TXT");
            g_claimed_extra = c.extra;
            g_found_extra = c.found;
            EXPECT_EQ(add_file(archive_, DIR_LIST, 0), c.result);
            std::vector<uint8_t> arc = archive_bytes();
            if (c.result == 0) {
                const uint32_t length = static_cast<uint32_t>(3000 + c.found);
                ASSERT_GT(arc.size(), ENTRY_OVERHEAD);
                EXPECT_EQ(arc[1], method);
                EXPECT_EQ(le32(arc.data() + 2 + HDR_UNPACKED_SIZE), length);
                EXPECT_EQ(le32(arc.data() + 2 + HDR_PACKED_SIZE), arc.size() - ENTRY_OVERHEAD);
                const ref::Bytes body(arc.begin() + ENTRY_OVERHEAD, arc.end());
                ref::Decoded d;
                if (method == METHOD_SQUEEZED) {
                    d = ref::decode(body);
                } else {
                    d.out = body;
                }
                EXPECT_EQ(d.result, 0);
                ASSERT_EQ(d.out.size(), length);
                for (uint32_t k = 0; k < length; ++k) ASSERT_EQ(d.out[k], k % 251) << k;
            } else {
                EXPECT_EQ(arc, (std::vector<uint8_t>{ENTRY_MARKER, METHOD_END}));
                EXPECT_EQ(row(24).find("Fatal"), std::string::npos);  // the disk is not full
            }
        }
    }
    g_claimed_extra = 0;
    g_found_extra = 0;
}

// With --move a file is deleted only once its entry is on disk.
std::vector<std::string> g_order;
int g_commit_result = 0;
int noting_commit(int) {
    g_order.push_back("commit");
    return g_commit_result;
}
int noting_remove(const char* path) {
    g_order.push_back("remove");
    return platform_posix_ops()->remove(path);
}

TEST_F(AddInProcess, AMovedFileIsDeletedOnlyOnceItsEntryIsOnDisk) {
    ops_.commit = noting_commit;
    ops_.remove = noting_remove;
    g_read_cap = 1 << 30;
    g_worker.options = OPT_MOVE;
    struct Case {
        int commit;
        std::vector<std::string> order;
        bool deleted;
    };
    const Case cases[] = {
        {0, {"commit", "remove", "commit", "remove"}, true},
        {-1, {"commit", "commit"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commit);
        ASSERT_EQ(::ftruncate(archive_, 0), 0);
        ::lseek(archive_, 0, SEEK_SET);
        make_file("A.TXT", 40);
        make_file("B.TXT", 50);
        select(0, "A.TXT");
        select(1, "B.TXT");
        g_commit_result = c.commit;
        g_order.clear();
        EXPECT_EQ(add_run(), 0);
        EXPECT_EQ(g_order, c.order);
        EXPECT_EQ(std::filesystem::exists("A.TXT"), !c.deleted);
        EXPECT_EQ(std::filesystem::exists("B.TXT"), !c.deleted);
        EXPECT_EQ(archive_bytes().size(), 2 * ENTRY_OVERHEAD + 90);
    }
}

}  // namespace
}  // namespace mox

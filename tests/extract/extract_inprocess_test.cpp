// The extract driver in process, over a host backend that records the reads
// and writes: the stored copy moves whole output buffers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/arena.h"
#include "extract/extract.h"
#include "extract/unsqueeze.h"
#include "screen/panel.h"
#include "screen/video.h"
#include "tests/codec/reference_codec.h"

namespace mox {
namespace {

// Addresses in the emulated memory, not host pointers. The list has 14 bytes per slot and 0x1000
// bytes before OFFSETS, so at most 292 slots fit, the closing blank one included.
constexpr uint32_t BLOCK = 0x12350;
constexpr uint32_t LIST = 0x20000;
constexpr uint32_t OFFSETS = 0x21000;

struct Io {
    // The count is the one asked for, noted before the call is passed on, so a read that comes up
    // short is still logged with its full request.
    int handle;
    uint32_t count;
};
std::vector<Io> g_reads;
std::vector<Io> g_writes;
std::vector<std::string> g_tested;  // paths given to the existence test
int g_fail_archive_write = 0;       // the Nth write to this handle fails (0: none)
int g_archive_handle = -1;

int32_t recording_read(int handle, void* buf, uint32_t count) {
    g_reads.push_back({handle, count});
    return platform_posix_ops()->read(handle, buf, count);
}
int32_t recording_write(int handle, const void* buf, uint32_t count) {
    g_writes.push_back({handle, count});
    // The handle is compared first, so writes to extracted files do not use up the countdown. With
    // 2, the first archive write goes through, the second brings the count to 0 and fails, and
    // later ones pass again.
    if (handle == g_archive_handle && g_fail_archive_write > 0 && --g_fail_archive_write == 0) {
        // The real write is not reached, so the bytes in the archive stay as they were.
        return -1;
    }
    return platform_posix_ops()->write(handle, buf, count);
}
int recording_exists(const char* path) {
    g_tested.emplace_back(path);
    return platform_posix_ops()->exists(path);
}

class ExtractInProcess : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mox-extip-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        old_cwd_ = std::filesystem::current_path();
        // The tests and the archive use relative names, so the scratch directory has to be the
        // current one before the archive is opened. The old directory is kept for TearDown.
        std::filesystem::current_path(dir_);
        archive_ = ::open("TEST.MOX", O_RDWR | O_CREAT, 0600);
        ASSERT_GE(archive_, 0);

        ::unsetenv("MOX_DOS_FREE");
        mem_attach_private();
        mem_wr8(BDA_VIDEO_MODE, 3);
        worker_state_reset();
        g_worker.kind = WORKER_EXTRACT;
        g_worker.highlight_colour = 0x70;
        g_worker.list_colour = 0x1F;
        // The worker state keeps the handle in 16 bits; the cast relies on the descriptor being
        // small.
        g_worker.archive_handle = static_cast<int16_t>(archive_);
        g_worker.archive_list = LIST;
        g_worker.archive_offsets = OFFSETS;
        g_worker.block = BLOCK;
        dos_current_dir(g_worker.current_dir, sizeof g_worker.current_dir);
        vid_init();
        screen_reset(WORKER_EXTRACT);
        platform_memory_reset();
        platform_files_reset();
        arena_reset();
        extract_reset();
        unsqueeze_state_reset();
        ASSERT_EQ(arena_setup(), 0);
        // Starts from the full host table and replaces three functions, so every other operation
        // still goes straight to the host. This comes after arena_setup, which therefore runs on
        // the plain table.
        ops_ = *platform_posix_ops();
        ops_.read = recording_read;
        ops_.write = recording_write;
        ops_.exists = recording_exists;
        // The table is handed over by address. The flush test at the end changes ops_ without
        // calling this again, so it depends on the pointer being kept and not the contents.
        platform_set_ops(&ops_);
        g_reads.clear();
        g_writes.clear();
        g_tested.clear();
        g_fail_archive_write = 0;
        g_archive_handle = archive_;
    }
    void TearDown() override {
        // ops_ is a member of the fixture, so the pointer to it has to be withdrawn before the
        // fixture is destroyed.
        platform_set_ops(nullptr);
        arena_release();
        platform_memory_reset();
        ::close(archive_);
        // Leaves the scratch directory before deleting it; otherwise the process would stand in a
        // directory that is gone, and the next SetUp could not ask for its current path.
        std::filesystem::current_path(old_cwd_);
        std::filesystem::remove_all(dir_);
        mem_attach_private();
    }
    // Appends a stored entry to the archive and selects it.
    void add_stored(const char* name, const std::vector<uint8_t>& data) {
        add_entry(name, METHOD_STORED, data, static_cast<uint32_t>(data.size()));
    }
    // Appends an entry of `method` whose header records `packed` as its
    // packed size, followed by `body`, and selects it.
    void add_entry(const char* name, uint8_t method, const std::vector<uint8_t>& body,
                   uint32_t packed) {
        const std::vector<uint8_t>& data = body;
        int i = g_worker.archive_count;
        // Entries go at the end of the file, and this position is also the source of the entry's
        // offset. After a truncation to 0 it is 0 again.
        off_t end = ::lseek(archive_, 0, SEEK_END);
        uint8_t lead[2] = {ENTRY_MARKER, method};
        ASSERT_EQ(::write(archive_, lead, 2), 2);
        EntryHeader h;
        std::memset(&h, 0, sizeof h);
        // Copies at most 12 characters; the memset above leaves the rest of the field zero, so a
        // name of full length is still terminated.
        std::strncpy(h.name, name, 12);
        h.packed_size = static_cast<int32_t>(packed);
        h.unpacked_size = static_cast<int32_t>(data.size());
        // The packed DOS date counts years from 1980: 19, 7, 4 is 1999-07-04. The time below
        // counts seconds in pairs, so 28 gives 12:34:56.
        h.date = (19 << 9) | (7 << 5) | 4;
        h.time = (12 << 11) | (34 << 5) | 28;
        uint8_t bytes[HEADER_SIZE];
        header_encode(h, bytes);
        ASSERT_EQ(::write(archive_, bytes, HEADER_SIZE), ssize_t(HEADER_SIZE));
        ASSERT_EQ(::write(archive_, data.data(), data.size()), ssize_t(data.size()));
        // A slot is one flag byte followed by 13 name bytes, padded with zeros. Tests change an
        // entry's selection by rewriting the byte at LIST + 14 * i.
        mem_wr8(LIST + 14 * i, SEL_SELECTED);
        for (size_t k = 0; k < 13; ++k) {
            mem_wr8(LIST + 14 * i + 1 + k, k < std::strlen(name) ? name[k] : 0);
        }
        // Skips the marker, so the offset names the method byte: the first entry in an empty
        // archive gets 1. The removal tests read the method back through this value.
        mem_wr32(OFFSETS + 4 * i, static_cast<uint32_t>(end + 1));
        // The count is held both here and in the block, and the two have to agree. A test that
        // starts over only clears this one, since the next entry added rewrites both.
        g_worker.archive_count = static_cast<int16_t>(i + 1);
        mem_wr16(BLOCK + PB_ARCHIVE_COUNT, static_cast<uint16_t>(i + 1));
        // Blanks the flag and first name byte of the slot after the last, so that nothing left by
        // an earlier, longer list follows it.
        mem_wr8(LIST + 14 * (i + 1), 0);
        mem_wr8(LIST + 14 * (i + 1) + 1, 0);
    }
    std::vector<uint32_t> writes_to_files() const {
        std::vector<uint32_t> sizes;
        // Any handle other than the archive's is taken to be an extracted file.
        for (const Io& w : g_writes)
            if (w.handle != archive_) sizes.push_back(w.count);
        return sizes;
    }
    std::vector<uint32_t> archive_reads() const {
        std::vector<uint32_t> sizes;
        for (const Io& r : g_reads)
            if (r.handle == archive_) sizes.push_back(r.count);
        return sizes;
    }

    std::string dir_;
    std::filesystem::path old_cwd_;
    int archive_ = -1;
    PlatformOps ops_{};
};

std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> data(size);
    // The values repeat every 253 bytes, and 64512 is 250 past a multiple of that. A second chunk
    // thus begins with 232 where the first began with 0, so a buffer written twice shows up in the
    // comparison.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>((i * 7) % 253);
    return data;
}

TEST_F(ExtractInProcess, DefaultMemoryGivesBuffersOfSixtyThreeKilobytes) {
    EXPECT_EQ(g_arena.blocks, 69u);
    // SetUp's arena_setup has already set these sizes. 64512 is 63 * 1024, the chunk size on which
    // the stored copy cases below are built.
    EXPECT_EQ(g_transfer.out_size, 64512);
    EXPECT_EQ(g_transfer.in_size, 64512);
    EXPECT_EQ(g_transfer.src_handle, archive_);
}

TEST_F(ExtractInProcess, StoredCopyMovesWholeOutputBuffers) {
    struct Case {
        size_t size;
        std::vector<uint32_t> chunks;
    };
    const Case cases[] = {
        {70000, {64512, 5488}},          {64512, {64512}}, {64513, {64512, 1}},
        {129024 + 3, {64512, 64512, 3}}, {1, {1}},         {0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // All cases share one archive. Emptying the file and the count together makes the next
        // entry land at position 0 and in slot 0.
        ASSERT_EQ(::ftruncate(archive_, 0), 0);
        g_worker.archive_count = 0;
        std::vector<uint8_t> data = pattern(c.size);
        add_stored("BODY.BIN", data);
        g_reads.clear();
        g_writes.clear();
        ASSERT_EQ(extract_run(), 0);
        EXPECT_EQ(writes_to_files(), c.chunks);
        // The method byte, the header, then one read per chunk.
        std::vector<uint32_t> reads = {1, HEADER_SIZE};
        reads.insert(reads.end(), c.chunks.begin(), c.chunks.end());
        EXPECT_EQ(archive_reads(), reads);
        std::ifstream in("BODY.BIN", std::ios::binary);
        std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
        EXPECT_EQ(got, data);
        // Removed so that the next case does not meet an existing file of the same name.
        std::filesystem::remove("BODY.BIN");
    }
}

TEST_F(ExtractInProcess, ASqueezedPackedSizeIsReadAsUnsigned) {
    // An archive that ends inside a squeezed body decodes as if the body
    // were shorter, also when the packed size has its top bit set (the
    // header's field is an unsigned count of bytes).
    const std::vector<uint8_t> data = pattern(20000);
    const std::vector<uint8_t> body = ref::encode(data, g_transfer.in_size);
    const uint32_t whole = static_cast<uint32_t>(body.size());
    // The exact size, one that runs 1000 bytes past the end of the archive, and two that are
    // negative when held in the header's int32_t field; 0xFFFFFFFF is -1 there. All four have to
    // give the same output.
    for (uint32_t packed : {whole, whole + 1000u, 0x80000000u + whole, 0xFFFFFFFFu}) {
        SCOPED_TRACE(packed);
        ASSERT_EQ(::ftruncate(archive_, 0), 0);
        g_worker.archive_count = 0;
        add_entry("BODY.BIN", METHOD_SQUEEZED, body, packed);
        EXPECT_EQ(extract_run(), 0);
        std::ifstream in("BODY.BIN", std::ios::binary);
        std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
        EXPECT_EQ(got, data);
        std::filesystem::remove("BODY.BIN");
    }
}

TEST_F(ExtractInProcess, UnstoreEntryReportsAFileThatCannotBeCreated) {
    std::filesystem::create_directory("DIR");
    EntryHeader h;
    std::memset(&h, 0, sizeof h);
    std::strcpy(h.name, "DIR");
    h.packed_size = 4;
    // A directory already has the entry's name, so no file can be created under it. The two
    // functions report this with different codes, -5 for a stored entry and -1 for a squeezed one.
    EXPECT_EQ(unstore_entry(archive_, &h), -5);
    EXPECT_EQ(unsqueeze_entry(archive_, &h), -1);
}

TEST_F(ExtractInProcess, ConfirmOverwriteWithReplaceAllSkipsTheExistenceTest) {
    std::ofstream("HERE") << "x";
    EntryHeader h;
    std::memset(&h, 0, sizeof h);
    std::strcpy(h.name, "HERE");
    g_worker.ask_existing[0] = 1;  // any non-zero pointer
    int calls = 0;
    // The hook is a lambda without captures, so it can reach the local count only through
    // something static.
    static int* counter = nullptr;
    counter = &calls;
    host_set_ask_hook([]() -> int16_t {
        ++*counter;
        return 2;
    });
    EXPECT_EQ(confirm_overwrite(&h), 0);
    EXPECT_EQ(g_worker.replace_all, 1);
    // HERE still exists, but the answer 2 has set replace_all, so this call returns 0 without
    // asking and the count stays at 1.
    EXPECT_EQ(confirm_overwrite(&h), 0);
    EXPECT_EQ(calls, 1);
    // TearDown does not clear the hook, and counter would point to a dead local once the test
    // returns.
    host_set_ask_hook(nullptr);
}

TEST_F(ExtractInProcess, RemoveExtractedMarksSelectedPlainEntriesOnly) {
    add_stored("A", {1});
    add_stored("B", {2});
    add_stored("C", {3});
    // B stays selected but carries the encrypted flag, and C below loses its selection, so only A
    // meets both conditions for being marked.
    mem_wr8(LIST + 14 * 1, SEL_SELECTED | SEL_ENCRYPTED);
    mem_wr8(LIST + 14 * 2, 0);
    EXPECT_EQ(remove_extracted(archive_), 0);
    uint8_t method[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(::pread(archive_, &method[i], 1, static_cast<off_t>(mem_rd32(OFFSETS + 4 * i))),
                  1);
    }
    EXPECT_EQ(method[0], METHOD_REMOVED);
    EXPECT_EQ(method[1], METHOD_STORED);
    EXPECT_EQ(method[2], METHOD_STORED);
    EXPECT_EQ(mem_rd16(BLOCK + PB_CHANGED), 1);
}

TEST_F(ExtractInProcess, ExistenceTestLooksAtTheFullPath) {
    struct Case {
        const char* dir;
        const char* path;
    };
    for (Case c : {Case{"C:\\", "C:\\REPORT.TXT"}, Case{"C:\\WORK", "C:\\WORK\\REPORT.TXT"},
                   Case{"C:\\A\\B\\", "C:\\A\\B\\REPORT.TXT"}}) {
        std::strcpy(g_worker.current_dir, c.dir);
        g_tested.clear();
        EntryHeader h;
        std::memset(&h, 0, sizeof h);
        std::strcpy(h.name, "REPORT.TXT");
        EXPECT_EQ(confirm_overwrite(&h), 0);
        // Exactly one test is made, on the joined path. A backslash is put in after C:\WORK but
        // not doubled after C:\, which already ends in one.
        EXPECT_EQ(g_tested, std::vector<std::string>{c.path});
    }
}

TEST_F(ExtractInProcess, RemovalMarksAlreadyWrittenStayWhenOneFails) {
    add_stored("A", {1});
    add_stored("B", {2});
    add_stored("C", {3});
    g_fail_archive_write = 2;  // the mark of B
    EXPECT_EQ(remove_extracted(archive_), -1);
    uint8_t method[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(::pread(archive_, &method[i], 1, static_cast<off_t>(mem_rd32(OFFSETS + 4 * i))),
                  1);
    }
    EXPECT_EQ(method[0], METHOD_REMOVED);
    EXPECT_EQ(method[1], METHOD_STORED);
    // The countdown stands at 0 after B, so a write for C would have succeeded. That C is unmarked
    // shows that the pass stops at the first failure.
    EXPECT_EQ(method[2], METHOD_STORED);
    // The mark of A is in the archive, so the change is reported even though the pass returned -1.
    EXPECT_EQ(mem_rd16(BLOCK + PB_CHANGED), 1);
}

}  // namespace
}  // namespace mox

namespace mox {
namespace {

// The order of what the removal pass asks of the host: flushes and writes.
std::vector<std::string> g_calls;
int g_flush_result = 0;
// Does not pass the flush on to the host; it only notes the call and returns the result the test
// has chosen.
int recording_flush() {
    g_calls.push_back("flush");
    return g_flush_result;
}
int32_t noting_write(int handle, const void* buf, uint32_t count) {
    g_calls.push_back("write");
    // Goes on through recording_write, so the write log and the failure countdown keep working.
    return recording_write(handle, buf, count);
}

// With --move the files written are put on disk before the first entry is
// marked removed, once; when that fails nothing is marked (the entries stay,
// since the files may not be there after a crash).
TEST_F(ExtractInProcess, FilesAreOnDiskBeforeTheFirstRemovalMark) {
    struct Case {
        int flush;
        int16_t result;
        std::vector<std::string> calls;
        uint8_t method;
    };
    const Case cases[] = {
        {0, 0, {"flush", "write", "write"}, METHOD_REMOVED},
        {-1, -1, {"flush"}, METHOD_STORED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flush);
        ASSERT_EQ(::ftruncate(archive_, 0), 0);
        g_worker.archive_count = 0;
        add_stored("A", {1});
        add_stored("B", {2});
        ops_.flush_buffers = recording_flush;
        ops_.write = noting_write;
        g_flush_result = c.flush;
        g_calls.clear();
        // With both entries selected, a good flush is followed by one write per entry. A failed
        // flush ends the pass with -1 before any write, and both methods stay stored.
        EXPECT_EQ(remove_extracted(archive_), c.result);
        EXPECT_EQ(g_calls, c.calls);
        for (int i = 0; i < 2; ++i) {
            uint8_t method = 0;
            ASSERT_EQ(::pread(archive_, &method, 1, static_cast<off_t>(mem_rd32(OFFSETS + 4 * i))),
                      1);
            EXPECT_EQ(method, c.method);
        }
    }
    // Nothing to mark: nothing to put on disk either.
    mem_wr8(LIST, 0);
    mem_wr8(LIST + 14, 0);
    g_calls.clear();
    g_flush_result = 0;
    // The archive still counts two entries but neither is selected, so the pass succeeds without
    // calling flush or write.
    EXPECT_EQ(remove_extracted(archive_), 0);
    EXPECT_TRUE(g_calls.empty());
}

}  // namespace
}  // namespace mox

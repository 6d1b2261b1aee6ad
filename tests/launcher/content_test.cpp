// An entry's content read in process, as test and compare read it: the
// decoder runs on the launcher's own tables, buffers and state, and leaves
// the extract worker's arena and transfer state as they were.
#include "launcher/cli/content.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/arena.h"
#include "tests/codec/reference_codec.h"
#include "tests/common/test_data.h"
#include "tests/launcher/entries.h"

namespace mox::launch {
namespace {

using test::Bytes;

// Writes `bytes` to a fresh temporary file; its descriptor.
int archive_file(const Bytes& bytes) {
    FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    const int fd = ::dup(fileno(f));
    std::fclose(f);
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    return fd;
}

TEST(Content, SqueezedBodiesDecodeWithoutTouchingTheWorkersState) {
    // The worker's arena and transfer state hold a pattern that the decode
    // must leave byte for byte: a decode that used them would also point
    // its tables at launcher memory that is gone after the call.
    Arena arena_before;
    TransferState transfer_before;
    std::memset(&arena_before, 0x5A, sizeof arena_before);
    std::memset(&transfer_before, 0xA5, sizeof transfer_before);
    std::memcpy(&g_arena, &arena_before, sizeof g_arena);
    std::memcpy(&g_transfer, &transfer_before, sizeof g_transfer);

    struct Case {
        const char* what;
        Bytes data;
        uint32_t cut;  // body bytes left out at the end of the archive
    };
    const Case cases[] = {
        {"text over several output buffers", test::text_bytes(300000, 5), 0},
        {"noise, in stored blocks", test::noise_bytes(70000, 9), 0},
        {"an archive that ends inside the body", test::text_bytes(50000, 2), 100},
    };
    ContentTables tables;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes body = ref::encode(c.data, 64512);
        ArchiveEntry e = entry("A.TXT", METHOD_SQUEEZED, static_cast<int32_t>(body.size()),
                               static_cast<int32_t>(c.data.size()));
        Bytes arc = {ENTRY_MARKER, METHOD_SQUEEZED};
        uint8_t header[HEADER_SIZE];
        encode_header(e, header);
        arc.insert(arc.end(), header, header + HEADER_SIZE);
        arc.insert(arc.end(), body.begin(), body.end() - c.cut);
        const int fd = archive_file(arc);
        Bytes got;
        const std::string r = read_content(
            fd, e, tables, [&](const uint8_t* p, size_t n) { got.insert(got.end(), p, p + n); });
        ::close(fd);
        // The end of the archive ends the body; what it holds decodes to a
        // beginning of the file.
        EXPECT_EQ(r, "");
        if (c.cut == 0) {
            EXPECT_EQ(got, c.data);
        } else {
            ASSERT_LT(got.size(), c.data.size());
            EXPECT_TRUE(std::equal(got.begin(), got.end(), c.data.begin()));
        }
        EXPECT_EQ(std::memcmp(&g_arena, &arena_before, sizeof g_arena), 0);
        EXPECT_EQ(std::memcmp(&g_transfer, &transfer_before, sizeof g_transfer), 0);
    }
    std::memset(&g_arena, 0, sizeof g_arena);
    std::memset(&g_transfer, 0, sizeof g_transfer);
}

}  // namespace
}  // namespace mox::launch

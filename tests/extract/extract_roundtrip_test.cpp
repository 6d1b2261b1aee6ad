// Round trips: files added by the add worker (through the mox program) and
// written back out by the extract worker, byte for byte with their times.
#include <sys/wait.h>

#include "extract_fixture.h"

namespace mox::test {
namespace {

// Reads the entries of an archive from its first byte.
ArchiveBuild read_archive(const Bytes& bytes) {
    ArchiveBuild a;
    a.bytes = bytes;
    size_t pos = 0;
    while (pos + 2 + 31 <= bytes.size() && bytes[pos] == 0xD5 && bytes[pos + 1] != 0x00) {
        const uint8_t* h = bytes.data() + pos + 2;
        uint32_t packed = h[13] | (h[14] << 8) | (h[15] << 16) | (uint32_t(h[16]) << 24);
        a.offsets.push_back(static_cast<int32_t>(pos + 1));
        a.list.push_back(launch::sel_item(reinterpret_cast<const char*>(h), SELECTED));
        pos += 2 + 31 + packed;
    }
    return a;
}

class ExtractRoundTrip : public ExtractWorkerTest {
   protected:
    // Adds the files to a new archive with `mox add` in a directory of its own
    // and returns its entries.
    ArchiveBuild add_files(const std::vector<std::pair<std::string, Bytes>>& files,
                           bool squeeze = true) {
        std::string src = dir_ + ".src";
        std::filesystem::create_directories(src);
        for (const auto& [name, data] : files) {
            std::string path = src + "/" + name;
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
            time_t t = host_time(dos_date(2020, 2, 29), dos_time(13, 14, 16));
            timespec times[2] = {{t, 0}, {t, 0}};
            EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
        std::string names;
        for (const auto& f : files) names += " " + f.first;
        std::string cmd = "cd '" + src + "' && '" + MOX_BIN_DIR + "/mox' add " +
                          (squeeze ? "" : "--store ") + "ROUND.MOX" + names +
                          " </dev/null >/dev/null 2>&1";
        int rc = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
        std::ifstream in(src + "/ROUND.MOX", std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::filesystem::remove_all(src);
        return read_archive(bytes);
    }
};

Bytes runs_bytes(size_t size) {
    Bytes out;
    uint32_t x = 11;
    while (out.size() < size) {
        x = x * 1103515245u + 12345u;
        size_t run = 1 + (x >> 16) % 300;
        uint8_t v = static_cast<uint8_t>(x >> 8);
        for (size_t k = 0; k < run && out.size() < size; ++k) out.push_back(v);
    }
    return out;
}

TEST_F(ExtractRoundTrip, FilesComeBackByteForByteWithTheirTimes) {
    Bytes mixed = text_bytes(40000, 3);
    Bytes noise = noise_bytes(20000, 5);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    Bytes more = text_bytes(40000, 9);
    mixed.insert(mixed.end(), more.begin(), more.end());
    const std::vector<std::pair<std::string, Bytes>> files = {
        {"TEXT.TXT", text_bytes(300000, 1)},   // many checkpoints and resets
        {"NOISE.BIN", noise_bytes(70000, 2)},  // does not pay: stored
        {"SMALL.TXT", text_bytes(299, 4)},     // below 300 bytes: stored
        {"ZEROS.BIN", Bytes(200000, 0)},       // long strings
        {"RUNS.BIN", runs_bytes(150000)},
        {"MIXED.BIN", mixed},  // stored blocks between code runs
        {"EMPTY.TXT", {}},
    };
    ArchiveBuild a = add_files(files);
    ASSERT_EQ(a.list.size(), files.size());
    int squeezed = 0;
    for (int32_t off : a.offsets) squeezed += a.bytes[off] == 0x50;
    EXPECT_GE(squeezed, 4);
    use(a);
    launch::RunResult r = run();
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    for (const auto& [name, data] : files) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_file(name), data);
        EXPECT_EQ(mtime(name), host_time(dos_date(2020, 2, 29), dos_time(13, 14, 16)));
    }
}

TEST_F(ExtractRoundTrip, SqueezedDiskFullWhileABufferIsWritten) {
    // 200,000 zeros against a limit of 100,000 bytes: the second full buffer
    // comes up short inside the sink; the file keeps what was written.
    ArchiveBuild a = add_files({{"ZEROS.BIN", Bytes(200000, 0)}});
    ASSERT_EQ(a.list.size(), 1u);
    ASSERT_EQ(a.bytes[a.offsets[0]], 0x50);
    use(a);
    spec_.test.fsize_limit = 100000;
    spec_.keys = {KEY_A, KEY_B};
    spec_.options = MOVE;
    Bytes before = archive_bytes();
    launch::RunResult r = run();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(read_file("ZEROS.BIN"), Bytes(100000, 0));
    EXPECT_EQ(trimmed(r.row_text(24)), DISK_FULL_TEXT);
    EXPECT_EQ(r.speaker_count, 1);
    EXPECT_EQ(keys_left(r), 0);
    EXPECT_EQ(archive_bytes(), before);
    EXPECT_EQ(r.changed, 0);
}

TEST_F(ExtractRoundTrip, MoveMarksEveryExtractedEntryRemoved) {
    ArchiveBuild a = add_files({{"ONE.TXT", text_bytes(5000, 1)},
                                {"TWO.TXT", text_bytes(100, 2)},
                                {"THREE.TXT", text_bytes(8000, 3)}});
    ASSERT_EQ(a.list.size(), 3u);
    use(a);
    spec_.options = MOVE;
    Bytes before = archive_bytes();
    launch::RunResult r = run();
    ASSERT_EQ(r.status, 0);
    Bytes expect = before;
    for (int32_t off : a.offsets) expect[off] = 0x7F;
    EXPECT_EQ(archive_bytes(), expect);
    EXPECT_EQ(r.changed, 1);
    EXPECT_EQ(read_file("THREE.TXT"), text_bytes(8000, 3));
}

TEST_F(ExtractRoundTrip, CutOrSpoiledArchivesEndWithAStatusNeverASignal) {
    // The archive cut at many lengths, or with bytes overwritten at seeded
    // places: every run ends with 0 or 255, never with a signal or a hang.
    ArchiveBuild a = add_files({{"TEXT.TXT", text_bytes(20000, 1)},
                                {"NOISE.BIN", noise_bytes(3000, 2)},
                                {"ZEROS.BIN", Bytes(30000, 0)}});
    ASSERT_EQ(a.list.size(), 3u);
    spec_.ask = [](const uint8_t*) -> int16_t { return 0; };
    uint32_t x = 99;
    for (int k = 0; k < 60; ++k) {
        ArchiveBuild b = a;
        x = x * 1103515245u + 12345u;
        if (k % 2 == 0) {
            b.bytes.resize((x >> 8) % a.bytes.size());
        } else {
            for (int j = 0; j < 4; ++j) {
                x = x * 1103515245u + 12345u;
                b.bytes[(x >> 8) % b.bytes.size()] = static_cast<uint8_t>(x >> 24);
            }
        }
        SCOPED_TRACE(k);
        use(b);
        launch::RunResult r = run();
        EXPECT_TRUE(r.status == 0 || r.status == 255) << r.status;
        for (const std::string& name : dir_names()) std::filesystem::remove(dir_ + "/" + name);
    }
}

}  // namespace
}  // namespace mox::test

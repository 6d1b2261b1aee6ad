// Shared fixture of the add worker tests: a scratch working directory with an
// archive, files with a fixed modification time, and the bytes the archive is
// expected to hold.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launcher/run/run.h"
#include "tests/common/test_data.h"

namespace mox::test {

// 2021-06-15 14:30:20 local: DOS date and time of every file the tests make.
inline constexpr uint16_t FILE_DATE = ((2021 - 1980) << 9) | (6 << 5) | 15;
inline constexpr uint16_t FILE_TIME = (14 << 11) | (30 << 5) | (20 / 2);

// The 31 header bytes as the add worker writes them (name padded with zeros).
inline Bytes header_bytes(const std::string& name, uint32_t packed, uint32_t unpacked,
                          uint16_t encrypted, uint16_t date = FILE_DATE,
                          uint16_t time = FILE_TIME) {
    Bytes b(13, 0);
    std::memcpy(b.data(), name.data(), name.size());
    put32(b, packed);
    put16(b, date);
    put16(b, time);
    put16(b, encrypted);
    put32(b, unpacked);
    put16(b, 0);
    put16(b, 0);
    return b;
}

inline Bytes stored_entry(const std::string& name, const Bytes& data, uint16_t encrypted = 0) {
    Bytes b = {0xD5, 0x02};
    Bytes h = header_bytes(name, uint32_t(data.size()), uint32_t(data.size()), encrypted);
    b.insert(b.end(), h.begin(), h.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class AddWorkerTest : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mox-add-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        archive_ = ::open((dir_ + "/TEST.MOX").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(archive_, 0);
        spec_.worker = std::string(MOX_BIN_DIR) + "/mox1";
        spec_.archive_fd = archive_;
        spec_.cwd = dir_;
        spec_.archive_name = "C:\\ARC\\TEST.MOX";
    }
    void TearDown() override {
        ::close(archive_);
        std::filesystem::remove_all(dir_);
    }
    // The working directory as the worker shows it.
    std::string dos_dir() const { return dos_view(dir_); }
    void make_file(const std::string& name, const Bytes& data) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        std::tm tm = {};
        tm.tm_year = 2021 - 1900;
        tm.tm_mon = 5;
        tm.tm_mday = 15;
        tm.tm_hour = 14;
        tm.tm_min = 30;
        tm.tm_sec = 20;
        tm.tm_isdst = -1;
        timespec times[2] = {{std::mktime(&tm), 0}, {std::mktime(&tm), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    bool file_exists(const std::string& name) const {
        return std::filesystem::exists(dir_ + "/" + name);
    }
    // Writes the archive's starting bytes and leaves the handle at its end.
    void set_archive(const Bytes& data) {
        ASSERT_EQ(::ftruncate(archive_, 0), 0);
        ASSERT_EQ(::pwrite(archive_, data.data(), data.size(), 0), ssize_t(data.size()));
        ASSERT_EQ(::lseek(archive_, 0, SEEK_END), off_t(data.size()));
    }
    Bytes archive_bytes() const {
        off_t size = ::lseek(archive_, 0, SEEK_END);
        Bytes data(static_cast<size_t>(size));
        EXPECT_EQ(::pread(archive_, data.data(), data.size(), 0), size);
        return data;
    }
    launch::RunResult run() { return launch::run_worker(spec_); }

    std::string dir_;
    int archive_ = -1;
    launch::RunSpec spec_;
};

inline std::string trimmed(const std::string& row) {
    size_t end = row.find_last_not_of(' ');
    return end == std::string::npos ? "" : row.substr(0, end + 1);
}

}  // namespace mox::test

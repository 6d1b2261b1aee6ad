// Shared fixture of the extract worker tests: a scratch working directory, an
// archive built byte by byte with its selection list and offsets, and helpers
// for files, their modification times and the screen.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launcher/run/run.h"
#include "platform/layout.h"
#include "tests/common/test_data.h"

namespace mox::test {

inline constexpr uint8_t SELECTED = 0x80;
inline constexpr uint8_t ENCRYPTED = 0x10;
inline constexpr uint16_t MOVE = 0x100;
inline constexpr uint8_t NORMAL = 0x07;
inline constexpr uint8_t HIGHLIGHT = 0x70;
inline constexpr uint8_t LIST = 0x1F;
inline constexpr uint16_t KEY_ESC = 0x011B;
inline constexpr uint16_t KEY_A = 0x1E61;
inline constexpr uint16_t KEY_B = 0x3062;

inline constexpr const char* DISK_FULL_TEXT =
    "Fatal Write Error, specified disk is full, press any key to continue.";

// 1999-12-31 23:58:40 local: the date and time of most entries.
inline constexpr uint16_t ENTRY_DATE = dos_date(1999, 12, 31);
inline constexpr uint16_t ENTRY_TIME = dos_time(23, 58, 40);

// 31 header bytes; `name` is copied raw into the 13 name bytes (up to 13).
inline Bytes header_bytes(const std::string& name, uint32_t packed, uint32_t unpacked,
                          uint16_t date = ENTRY_DATE, uint16_t time = ENTRY_TIME) {
    Bytes b(13, 0);
    std::memcpy(b.data(), name.data(), name.size() < 13 ? name.size() : 13);
    put32(b, packed);
    put16(b, date);
    put16(b, time);
    put16(b, 0);
    put32(b, unpacked);
    put16(b, 0);
    put16(b, 0);
    return b;
}

// An archive as the launcher would hand it over: the bytes, one selection
// entry and one offset (of the method byte) per entry.
struct ArchiveBuild {
    Bytes bytes;
    std::vector<launch::SelItem> list;
    std::vector<int32_t> offsets;

    // Appends marker, method, header and body; returns the entry's index.
    size_t add_raw(const std::string& name, uint8_t method, const Bytes& header, const Bytes& body,
                   uint8_t flags = SELECTED) {
        bytes.push_back(0xD5);
        offsets.push_back(static_cast<int32_t>(bytes.size()));
        bytes.push_back(method);
        bytes.insert(bytes.end(), header.begin(), header.end());
        bytes.insert(bytes.end(), body.begin(), body.end());
        list.push_back(launch::sel_item(name, flags));
        return list.size() - 1;
    }
    size_t stored(const std::string& name, const Bytes& data, uint8_t flags = SELECTED,
                  uint16_t date = ENTRY_DATE, uint16_t time = ENTRY_TIME) {
        uint32_t n = static_cast<uint32_t>(data.size());
        return add_raw(name, 0x02, header_bytes(name, n, n, date, time), data, flags);
    }
    size_t squeezed(const std::string& name, const Bytes& body, uint32_t unpacked,
                    uint8_t flags = SELECTED, uint16_t date = ENTRY_DATE,
                    uint16_t time = ENTRY_TIME) {
        uint32_t n = static_cast<uint32_t>(body.size());
        return add_raw(name, 0x50, header_bytes(name, n, unpacked, date, time), body, flags);
    }
};

class ExtractWorkerTest : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mox-ext-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The archive lives beside the working directory, so that the
        // directory holds only what the worker writes.
        archive_path_ = dir_ + ".MOX";
        archive_ = ::open(archive_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(archive_, 0);
        spec_.worker = std::string(MOX_BIN_DIR) + "/mox2";
        spec_.archive_fd = archive_;
        spec_.cwd = dir_;
        spec_.archive_name = "C:\\ARC\\TEST.MOX";
        spec_.normal_colour = NORMAL;
        spec_.highlight_colour = HIGHLIGHT;
        spec_.list_colour = LIST;
        // The screen the launcher leaves: blanks in attribute 7.
        spec_.tamper = [](uint8_t* image) {
            for (uint32_t cell = 0; cell < 80 * 25; ++cell) {
                image[VIDEO_COLOUR + cell * 2] = ' ';
                image[VIDEO_COLOUR + cell * 2 + 1] = 0x07;
            }
        };
    }
    void TearDown() override {
        ::close(archive_);
        std::filesystem::remove(archive_path_);
        std::filesystem::remove_all(dir_);
    }
    // The working directory as the worker shows it.
    std::string dos_dir() const { return dos_view(dir_); }
    // Writes the archive and hands its list and offsets to the run.
    void use(const ArchiveBuild& a) {
        ASSERT_EQ(::ftruncate(archive_, 0), 0);
        ASSERT_EQ(::pwrite(archive_, a.bytes.data(), a.bytes.size(), 0), ssize_t(a.bytes.size()));
        ASSERT_EQ(::lseek(archive_, 0, SEEK_SET), 0);
        spec_.archive_list = a.list;
        spec_.offsets = a.offsets;
    }
    Bytes archive_bytes() const {
        off_t size = ::lseek(archive_, 0, SEEK_END);
        Bytes data(static_cast<size_t>(size));
        EXPECT_EQ(::pread(archive_, data.data(), data.size(), 0), size);
        return data;
    }
    void make_file(const std::string& name, const Bytes& data) {
        std::ofstream(dir_ + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    }
    Bytes read_file(const std::string& name) const {
        std::ifstream in(dir_ + "/" + name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool file_exists(const std::string& name) const {
        struct stat st;
        return ::lstat((dir_ + "/" + name).c_str(), &st) == 0;
    }
    time_t mtime(const std::string& name) const {
        struct stat st;
        if (::stat((dir_ + "/" + name).c_str(), &st) != 0) return -1;
        return st.st_mtime;
    }
    // Names in the working directory, sorted.
    std::vector<std::string> dir_names() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    launch::RunResult run() { return launch::run_worker(spec_); }

    std::string dir_;
    std::string archive_path_;
    int archive_ = -1;
    launch::RunSpec spec_;
};

inline std::string trimmed(const std::string& row) {
    size_t end = row.find_last_not_of(' ');
    return end == std::string::npos ? "" : row.substr(0, end + 1);
}

// A panel row as the worker draws it: each name behind the selection
// triangle, slots of 14 columns from column 23 (trailing blanks trimmed).
inline std::string panel_row(std::initializer_list<const char*> names) {
    std::string row(23, ' ');
    for (const char* n : names) {
        std::string slot = std::string("\x10") + n;
        slot.resize(14, ' ');
        row += slot;
    }
    return trimmed(row);
}

// Keys left in the keyboard ring of an image after a run.
inline int keys_left(const launch::RunResult& r) {
    uint16_t head = static_cast<uint16_t>(r.image[BDA_KBD_HEAD] | (r.image[BDA_KBD_HEAD + 1] << 8));
    uint16_t tail = static_cast<uint16_t>(r.image[BDA_KBD_TAIL] | (r.image[BDA_KBD_TAIL + 1] << 8));
    return ((tail - head + 0x20) % 0x20) / 2;
}

// True when every cell of the slot of the name at (row, column) has `attr`.
inline bool slot_has(const launch::RunResult& r, int row, int column, uint8_t attr) {
    for (int c = column - 1; c < column + 13; ++c)
        if (r.attr(row, c) != attr) return false;
    return true;
}

}  // namespace mox::test

// The launcher's view of an archive file: the sequence of entries from offset
// 0 (marker D5h, method, 31-byte header, body) up to the end mark D5h 00h or
// the end of the file, where it stopped when the file is damaged, and the
// repair of a torn tail. The entry's layout is core/format.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/format.h"

namespace mox::launch {

struct ArchiveEntry {
    int64_t offset = 0;  // position of the marker; the method byte is at offset + 1
    uint8_t method = 0;
    uint8_t raw_name[SEL_NAME_SIZE] = {};
    std::string name;  // raw_name up to its NUL (13 bytes when there is none)
    int32_t packed_size = 0;
    uint16_t date = 0;
    uint16_t time = 0;
    uint16_t encrypted = 0;
    int32_t unpacked_size = 0;
    uint16_t reserved1 = 0;
    uint16_t reserved2 = 0;

    int64_t method_pos() const { return offset + 1; }
    int64_t body_pos() const { return offset + ENTRY_OVERHEAD; }
    int64_t end() const { return body_pos() + packed_size; }
    bool removed() const { return method == METHOD_REMOVED; }
};

enum class ArchiveStop {
    end_mark,     // D5h 00h at `stop`
    end_of_file,  // the last entry ends exactly at the end of the file
    damaged,      // `problem` says what was found at `stop`
};

struct ArchiveScan {
    std::vector<ArchiveEntry> entries;  // every complete entry, removed ones included
    ArchiveStop how = ArchiveStop::end_of_file;
    int64_t stop = 0;      // offset of the end mark, the file size, or where the damage is
    int64_t good_end = 0;  // end of the last complete entry (0 when there is none)
    int64_t file_size = 0;
    std::string problem;  // empty unless damaged
    // Damaged at 0 because the file does not start like an archive (no
    // marker, or a method that is none): not an archive at all. `start`
    // then holds its first bytes (up to 8).
    bool foreign = false;
    std::string start;

    bool damaged() const { return how == ArchiveStop::damaged; }
    // Entries that are not removed, in archive order.
    std::vector<ArchiveEntry> live() const;
};

// Reads the archive through `fd` with positional reads (the file position is
// left alone). Never fails: an unreadable file is reported as damaged at 0.
ArchiveScan scan_archive(int fd);
ArchiveScan scan_archive_bytes(const std::vector<uint8_t>& bytes);

// Field by field, little-endian: 31 bytes.
void encode_header(const ArchiveEntry& e, uint8_t out[HEADER_SIZE]);
void decode_header(const uint8_t in[HEADER_SIZE], ArchiveEntry& e);
// Marker, method, header and body of one entry.
std::vector<uint8_t> encode_entry(const ArchiveEntry& e, const std::vector<uint8_t>& body);

// Cuts the archive back to `scan.good_end` and writes the end mark there, so
// that every complete entry stays. Returns false when the file cannot be cut
// or written (errno set).
bool repair_tail(int fd, const ArchiveScan& scan);
// Writes D5h 00h at `at` (the end of the file). false on a short write.
bool write_end_mark(int fd, int64_t at);

// "YYYY-MM-DD HH:MM:SS" of the packed fields as they stand (no validation).
std::string dos_date_time_text(uint16_t date, uint16_t time);

}  // namespace mox::launch

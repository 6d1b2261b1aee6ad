// The launcher's view of an archive file: the sequence of complete entries
// from offset 0 (marker D5h, method, 31-byte header, body) up to the end mark
// D5h 00h or the end of the file; where the sequence stops when an entry is
// not complete, and whether that is a torn tail (a writer stopped inside its
// last entry) or damage in the middle; the repair of a torn tail and the
// salvage of the complete entries around damage. The entry's layout is
// core/format.h.
//
// An entry is complete when its marker, method, header and whole body lie
// inside the file, its name field holds a name (1 to 12 bytes before a NUL
// within its 13 bytes; whether the host may create a file of that name is
// select.h's entry_name_problem), and its sizes agree with its method:
// stored, packed = unpacked; squeezed, 1 <= packed <= unpacked (a squeezed
// body has at least one byte, so a header still holding its placeholder's
// packed size 0 is never complete); removed, 0 <= packed <= unpacked (it was
// one of the two).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/format.h"

namespace mox::launch {

// The fields in an order that leaves no padding between them (72 bytes on
// x86-64, not 80): a scan holds one for every entry, removed ones too.
struct ArchiveEntry {
    int64_t offset = 0;  // position of the marker; the method byte is at offset + 1
    std::string name;    // raw_name up to its NUL (13 bytes when there is none)
    int32_t packed_size = 0;
    int32_t unpacked_size = 0;
    uint16_t date = 0;
    uint16_t time = 0;
    uint16_t encrypted = 0;
    uint16_t reserved1 = 0;
    uint16_t reserved2 = 0;
    uint8_t method = 0;
    uint8_t raw_name[SEL_NAME_SIZE] = {};

    int64_t method_pos() const { return offset + 1; }
    int64_t body_pos() const { return offset + ENTRY_OVERHEAD; }
    int64_t end() const { return body_pos() + packed_size; }
    bool removed() const { return method == METHOD_REMOVED; }
};

enum class ArchiveStop {
    end_mark,     // D5h 00h at `stop`
    end_of_file,  // the last complete entry ends exactly at the end of the file
    torn_tail,    // the entry at `stop` is not complete and nothing complete follows it
    damaged,      // the entry at `stop` is not complete, but a complete entry follows it
};

struct ArchiveScan {
    std::vector<ArchiveEntry> entries;  // every complete entry before `stop`, removed ones included
    ArchiveStop how = ArchiveStop::end_of_file;
    int64_t stop =
        0;  // offset of the end mark, the file size, or of the entry that is not complete
    int64_t good_end = 0;  // end of the last complete entry (0 when there is none)
    int64_t file_size = 0;
    std::string problem;         // what is wrong with the entry at `stop`; empty when intact
    std::string stop_name;       // its name, when its header was read and the name is valid
    int64_t next_complete = -1;  // damaged: where the first complete entry after `stop` starts
    // Damaged at 0 because the file does not start like an archive (no
    // marker, or a method that is none): not an archive at all, and never a
    // torn tail to cut off. `start` then holds its first bytes (up to 8).
    bool foreign = false;
    std::string start;

    bool intact() const { return how == ArchiveStop::end_mark || how == ArchiveStop::end_of_file; }
    bool torn() const { return how == ArchiveStop::torn_tail; }
    bool damaged() const { return how == ArchiveStop::damaged; }
    // Entries that are not removed, in archive order.
    std::vector<ArchiveEntry> live() const;
};

// Reads the archive through `fd` with positional reads (the file position is
// left alone). Never fails: a file that cannot be read is reported as a stop
// at the offset where reading failed. The search for a complete entry after
// the stop reads the rest of the file once.
ArchiveScan scan_archive(int fd);
// The same with room for `expected` entries taken at once (a scan of an
// archive whose entries are about known: the list does not grow by copies).
ArchiveScan scan_archive(int fd, size_t expected);
ArchiveScan scan_archive_bytes(const std::vector<uint8_t>& bytes);

// The complete entry at `pos` whose body ends by `limit`, as the scan takes
// one (marker, a method that is an entry's, a name, sizes that agree with
// the method): true with `e`; false for anything else there (an end mark
// included).
bool complete_entry_at(int fd, int64_t pos, int64_t limit, ArchiveEntry& e);

// One line about where the scan stopped, "" when the archive is intact:
// "torn tail at offset N: NAME: WHAT" or "damaged at offset N: NAME: WHAT;
// a complete entry follows at offset M" (without "NAME: " when the entry's
// name is not known; the name shown escaped, say.h shown_name); for a
// foreign file "not a MOX archive".
std::string stop_text(const ArchiveScan& scan);

// What a salvage finds: every complete entry of the file, in file order. The
// walk goes from offset 0 as the scan does; where it meets an entry that is
// not complete it searches on for the next offset at which a complete entry
// starts (marker, method, a sane header, a body inside the file) and walks on
// from there, up to an end mark or the end of the file.
struct DroppedBytes {
    int64_t from = 0;  // the first byte passed over
    int64_t to = 0;    // one past the last
    std::string name;  // the entry's name at `from`, when its header gave a valid one
    std::string what;  // what was wrong at `from`
};
struct SalvagePlan {
    std::vector<ArchiveEntry> entries;  // removed ones included
    std::vector<DroppedBytes> dropped;  // in file order
};
SalvagePlan plan_salvage(int fd);
SalvagePlan plan_salvage_bytes(const std::vector<uint8_t>& bytes);

// Field by field, little-endian: 31 bytes.
void encode_header(const ArchiveEntry& e, uint8_t out[HEADER_SIZE]);
void decode_header(const uint8_t in[HEADER_SIZE], ArchiveEntry& e);
// Marker, method, header and body of one entry.
std::vector<uint8_t> encode_entry(const ArchiveEntry& e, const std::vector<uint8_t>& body);

// Cuts the archive back to `scan.good_end` and writes the end mark there, so
// that every complete entry stays and the file ends with D5h 00h. Returns
// false when the file cannot be cut or written (errno set). Not synced: the
// caller syncs once when its run is done (durable.h).
bool repair_tail(int fd, const ArchiveScan& scan);
// Writes D5h 00h at `at` (the end of the file). false on a short write.
bool write_end_mark(int fd, int64_t at);
// Writes the entry's own method byte (`e.method`, as a scan found it) at its
// method position: an entry marked removed since then is live again. false
// with errno set. Not synced.
bool restore_method(int fd, const ArchiveEntry& e);

// "YYYY-MM-DD HH:MM:SS" of the packed fields as they stand (no validation).
std::string dos_date_time_text(uint16_t date, uint16_t time);

}  // namespace mox::launch

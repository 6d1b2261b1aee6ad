// The JSON side of the commands' reports: the pieces every report shares
// (numbers, the archive's damage, the problems said) and the reports of
// test and compare. With --json standard output holds exactly one JSON
// object, whatever the run's end: a command that ends before its report
// leaves the bare report (print_bare_json) to the program's end.
// docs/report.schema.json describes every report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "launcher/archive/archive.h"

namespace mox::launch {

// The packed size in whole percent of the unpacked size, rounded as the
// listing's Ratio column; "null" for an empty entry.
std::string ratio_json(int64_t packed, int64_t unpacked);
// "null" for an intact archive, else {"offset", "kind": "torn tail" |
// "damaged" | "not an archive" | "being written" (a torn tail while another
// mox writes it), "name": null | the entry's name, "problem",
// "next_complete": null | the offset of the complete entry after damage}.
std::string damage_json(const ArchiveScan& scan, bool writer_active);
// The lines said on standard error so far, as a JSON array of strings.
std::string problems_json();

// A report's JSON was written: the program's end writes no bare one.
void note_json_written();
bool json_written();
// A field of the report that the program's end writes (delete, compact and
// repair keep theirs so, in the order given); `json` is the value as JSON.
void report_field(const std::string& key, const std::string& json);
// A JSON array of names (json_string each).
std::string names_json(const std::vector<std::string>& names);
// {"command", "archive": the path or null, the fields kept by report_field,
// "status", "problems"}: the report of delete, compact and repair, and of a
// run of another command that ended before it had one of its own (a
// missing archive, a folder that is none, a lock not taken).
void print_bare_json(std::FILE* out, const std::string& command, const std::string& archive,
                     int status);

// One entry as mox test found it: sound, or what is wrong with it.
struct TestedEntry {
    ArchiveEntry entry;
    std::string problem;  // "" when sound
};
// {"command": "test", "archive", "entries": [{"name", "method", "offset",
// "packed_size", "unpacked_size", "sound", "problem": null | text}],
// "tested", "failed", "damage", "status", "problems"}.
void print_test_json(std::FILE* out, const std::string& archive,
                     const std::vector<TestedEntry>& tested, const ArchiveScan& scan,
                     bool writer_active, int status);

// One entry as mox compare found it.
struct ComparedEntry {
    std::string name;
    std::string path;     // the file's path under DIR when a name map gave it, else ""
    std::string outcome;  // "same", "differs", "missing" or "not compared"
    std::string detail;   // the line's text ("differs at byte 7", "date differs (...)")
    std::optional<int64_t> differs_at;  // the first byte that differs, counted from 1
};
// {"command": "compare", "archive", "dir", "entries": [{"name", "path": null
// | text, "outcome", "detail", "differs_at": null | N}], "not_in_archive":
// [paths] (with --all, else null), "compared", "same", "differ", "missing",
// "not_compared", "damage", "status", "problems"}.
void print_compare_json(std::FILE* out, const std::string& archive, const std::string& dir,
                        const std::vector<ComparedEntry>& entries,
                        const std::optional<std::vector<std::string>>& not_in_archive,
                        const ArchiveScan& scan, bool writer_active, int status);

}  // namespace mox::launch

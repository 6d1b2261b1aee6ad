// What the mox program prints: the archive listing (text and JSON) and the
// reports after an add or an extract run.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "launcher/lib/archive.h"

namespace mox::launch {

// "stored", "squeezed", "removed", or the method in hex.
std::string method_name(uint8_t method);
// Packed size as a whole percentage of the unpacked size ("-" for 0 bytes).
std::string ratio_text(int64_t packed, int64_t unpacked);

// The live entries with a header and a totals line.
void print_listing(std::FILE* out, const ArchiveScan& scan);
// {"archive", "entries": [...], "totals": {...}, "damage": null | {...}}.
void print_listing_json(std::FILE* out, const std::string& archive, const ArchiveScan& scan);
std::string json_string(const std::string& s);

// A selected file of the add run, with what may have kept it out.
struct NotAdded {
    std::string name;
    bool in_archive = false;  // the archive held the name before the run
    bool bracketed = false;   // an .ARK file without --ark-files
};

// One line per entry written at or after `start`, one per old entry that the
// run marked removed, one per file of `selected` that no new entry holds,
// and a summary.
void print_add_report(std::FILE* out, const std::vector<ArchiveEntry>& before,
                      const ArchiveScan& after, int64_t start,
                      const std::vector<NotAdded>& selected);

struct ExtractOutcome {
    enum What { written, skipped, encrypted, not_reached };
    std::string name;
    What what = not_reached;
};
void print_extract_report(std::FILE* out, const std::vector<ExtractOutcome>& outcomes, bool moved);

}  // namespace mox::launch

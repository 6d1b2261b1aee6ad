// What the mox program prints: the archive listing (text and JSON) and the
// reports after an add or an extract run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/archive/archive.h"
#include "launcher/archive/tree_index.h"

namespace mox::launch {

// "stored", "squeezed", "removed", or the method in hex.
std::string method_name(uint8_t method);
// Packed size as a whole percentage of the unpacked size ("-" for 0 bytes).
std::string ratio_text(int64_t packed, int64_t unpacked);

// `text` followed by blanks up to `width` characters (longer text stays whole).
std::string padded(const std::string& text, size_t width);
// `text` led by blanks up to `width` characters.
std::string padded_left(const std::string& text, size_t width);

// How much of the listing is printed: the totals alone (-q), the entries
// and the totals, or also each entry's offset in the archive (-v).
enum class ListingDetail { totals, entries, offsets };

// The live entries with a header and a totals line; names shown escaped
// (say.h). With `all` the removed entries too, in their place, as
// "removed": the totals count the live ones, a line after them the removed
// ones and the bytes they take.
void print_listing(std::FILE* out, const ArchiveScan& scan, bool all = false,
                   ListingDetail detail = ListingDetail::entries);
// {"command": "list", "archive", "entries": [...], "totals": {...} (each
// "ratio" a whole percentage, null for 0 bytes), "damage": null | {"offset",
// "kind": "torn tail" | "damaged" | "not an archive" | "being written" (a
// torn tail while `writer_active`: another mox writes it), "name": null |
// the entry's name, "problem", "next_complete": null | the offset of the
// complete entry after damage}}. With `all` the removed entries too, as
// "method": "removed" (not counted in the totals). With `status`, then
// "status" and "problems" (the lines said so far). With a sound `tree`
// index: each entry it names gets its path, type, mode and time
// (tree_listing.h), "tree" lists its folders and links, and the index entry
// itself is left out.
void print_listing_json(std::FILE* out, const std::string& archive, const ArchiveScan& scan,
                        bool all = false, bool writer_active = false,
                        std::optional<int> status = std::nullopt, const TreeView* tree = nullptr);
// A JSON string of the bytes of `s`: quote and backslash escaped, \b \f \n \r
// \t, other control characters and 7Fh as \u00XX, and each byte 80h-FFh as
// the code point of the same value (\u0080-\u00ff), so that the bytes of a
// name are recovered exactly and the text is always valid UTF-8.
std::string json_string(const std::string& s);
// A JSON string of a host path: as json_string, but valid UTF-8 characters
// stay as they are (the user's own names read as typed).
std::string json_path(const std::string& path);

// A selected file of the add run, with what may have kept it out.
struct NotAdded {
    std::string name;
    bool in_archive = false;  // the archive held the name before the run
    bool bracketed = false;   // an .ARK file without --ark-files
    std::string path;         // the file's path, when it is not `name` in the working directory
    // Set by a command whose files may share a name (files of several
    // folders): `added` says whether this file went into the archive;
    // otherwise a file counts as added when a new entry has its name.
    bool decided = false;
    bool added = false;
};

// The entry offsets (or outcome indices) said while the runs went: a
// sorted list, 8 bytes each (the runs say them in rising order), where a
// set of them took six times as much.
class SaidSet {
   public:
    void insert(int64_t v) {
        if (values_.empty() || v > values_.back()) {
            values_.push_back(v);
            return;
        }
        auto it = std::lower_bound(values_.begin(), values_.end(), v);
        if (*it != v) values_.insert(it, v);
    }
    size_t count(int64_t v) const {
        return std::binary_search(values_.begin(), values_.end(), v) ? 1 : 0;
    }
    size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }

   private:
    std::vector<int64_t> values_;
};

// What a run's report says besides its summary: `files` false (-q) leaves
// the summary alone; the lines of the files in `said` were said while the
// run went (entry offsets for add, indices of the outcomes for extract) and
// are not said again.
struct ReportStyle {
    bool files = true;
    SaidSet said;
    // add: the path of the file each new entry (by offset) came from, where
    // that is not the entry's name in the working directory ("" otherwise;
    // none: no entry has one).
    std::function<std::string(int64_t)> source_of;
    // How the runs were stopped before their end ("stopped by SIGINT"): said
    // on a line of its own before the summary; the files the runs did not
    // reach are then "not reached". "" when they were not stopped.
    std::string stopped;
    // extract: the entry whose file exists, at which the user answered Quit.
    std::string quit_at;
};

// "added NAME (METHOD, UNPACKED -> PACKED bytes, RATIO)", with " from
// PATH" after the name when the file came from a path other than its name.
std::string added_line(const ArchiveEntry& e, const std::string& path = "");
// "extracted NAME (METHOD, PACKED -> UNPACKED bytes, RATIO)", with " as
// PATH" after the name when the file was put under a path of a name map.
std::string extracted_line(const ArchiveEntry& e, const std::string& path = "");

// One line per entry written at or after `start`, one per old entry that the
// run marked removed, one per file of `selected` that no new entry holds,
// and a summary. Returns the number of files of `selected` not added.
int print_add_report(std::FILE* out, const std::vector<ArchiveEntry>& before,
                     const ArchiveScan& after, int64_t start, const std::vector<NotAdded>& selected,
                     const ReportStyle& style = {});

// The files of `selected` that no entry written at or after `start` holds.
int count_not_added(const ArchiveScan& after, int64_t start, const std::vector<NotAdded>& selected);

// What a run ended with, for the JSON reports: the worker's own exit status
// (none when no worker ran), the program's exit status, and the problems
// said on standard error, as said.
struct RunEnd {
    std::optional<int> worker_status;
    int status = 0;
    std::vector<std::string> problems;
    std::string stopped;  // "Esc", "Quit", "SIGINT", ...; "" when not stopped
};

// The add run as JSON: {"command": "add", "archive", "added": [{"name", "method",
// "unpacked_size", "packed_size"}], "removed": [old entries' names],
// "not_added": [{"name", "why"}] (why: "in the archive", "ark file" or
// ""), "worker_status": N or null, "status": N, "problems": [lines],
// "stopped": null | "Esc" | "Quit" | "SIGINT" | ...}.
void print_add_json(std::FILE* out, const std::string& archive,
                    const std::vector<ArchiveEntry>& before, const ArchiveScan& after,
                    int64_t start, const std::vector<NotAdded>& selected, const RunEnd& end,
                    const std::function<std::string(int64_t)>& source_of = {});

// What became of one entry; the entry and the path are the caller's, held
// while the outcomes are used.
struct ExtractOutcome {
    enum What { written, skipped, encrypted, not_reached, incomplete };
    const ArchiveEntry* entry = nullptr;
    What what = not_reached;
    std::string_view path;  // where a name map puts the file; "" for the entry's name
};
// One line per outcome and a summary. Returns the number of outcomes other
// than `written`.
int print_extract_report(std::FILE* out, const std::vector<ExtractOutcome>& outcomes, bool moved,
                         const ReportStyle& style = {});
// The outcomes other than `written`.
int count_not_extracted(const std::vector<ExtractOutcome>& outcomes);
// The extract run as JSON: {"command": "extract", "archive", "entries": [{"name", "outcome"}]
// (outcome: "extracted", "skipped", "encrypted", "incomplete", "not
// reached"), "moved": true when the extracted entries were marked removed,
// "worker_status": N or null, "status": N, "problems": [lines], "stopped":
// null | "Esc" | "Quit" | "SIGINT" | ...}.
void print_extract_json(std::FILE* out, const std::string& archive,
                        const std::vector<ExtractOutcome>& outcomes, bool moved, const RunEnd& end);

}  // namespace mox::launch

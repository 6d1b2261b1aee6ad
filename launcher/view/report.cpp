// Listings and run reports of the mox program.
#include "launcher/view/report.h"

#include <algorithm>
#include <map>
#include <set>

#include "launcher/say/say.h"
#include "launcher/view/json_report.h"
#include "launcher/view/tree_listing.h"

namespace mox::launch {

// A method outside the three named ones is shown as its byte in hex: 10, if it is none of them,
// gives "0Ah". The buffer needs room for two digits, the h and the closing zero.
std::string method_name(uint8_t method) {
    switch (method) {
        case METHOD_STORED:
            return "stored";
        case METHOD_SQUEEZED:
            return "squeezed";
        case METHOD_REMOVED:
            return "removed";
        default: {
            char buf[8];
            std::snprintf(buf, sizeof buf, "%02Xh", method);
            return buf;
        }
    }
}

// Text already at or over `width` comes back whole, so a long name pushes the later columns to the
// right and loses nothing.
std::string padded(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string padded_left(const std::string& text, size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// Adding half of `unpacked` before the division rounds to the nearest percent: 2 of 3 gives (200 +
// 1) / 3 = 67%. An entry of 0 bytes has no ratio and must not reach the division. The 64-bit
// parameters widen the entries' sizes before they are multiplied by 100.
std::string ratio_text(int64_t packed, int64_t unpacked) {
    if (unpacked <= 0) return "-";
    return std::to_string((packed * 100 + unpacked / 2) / unpacked) + "%";
}

// Goes through the entries once, printing rows and summing in the same loop; with
// ListingDetail::totals the header and rows are left out but the sums are still made. Removed
// entries take part only with `all`, and then they are counted apart from the live files.
void print_listing(std::FILE* out, const ArchiveScan& scan, bool all, ListingDetail detail) {
    const bool entries = detail != ListingDetail::totals;
    const bool offsets = detail == ListingDetail::offsets;
    if (entries) {
        std::fprintf(out, "%-12s  %-8s  %10s  %10s  %5s  %-10s  %s\n", "Name", "Method", "Packed",
                     "Unpacked", "Ratio", "Date", offsets ? "Time          Offset" : "Time");
    }
    int64_t packed = 0, unpacked = 0, removed_bytes = 0;
    int files = 0, removed = 0;
    for (const ArchiveEntry& e : scan.entries) {
        if (e.removed() && !all) continue;
        // The date is taken from characters 0-9 and the time from 11 on. The text must therefore
        // be at least 11 characters long, since substr throws when it starts past the end.
        std::string when = dos_date_time_text(e.date, e.time);
        const std::string at = offsets ? "  " + padded_left(std::to_string(e.offset), 10) : "";
        if (entries) {
            std::fprintf(out, "%s  %-8s  %10d  %10d  %5s  %-10s  %s%s%s\n",
                         padded(shown_name(e.name), 12).c_str(), method_name(e.method).c_str(),
                         e.packed_size, e.unpacked_size,
                         ratio_text(e.packed_size, e.unpacked_size).c_str(),
                         when.substr(0, 10).c_str(), when.substr(11).c_str(), at.c_str(),
                         e.encrypted != 0 ? "  encrypted" : "");
        }
        // A removed entry counts with its whole span in the archive, from its offset to its end,
        // not just its packed size. The continue keeps it out of the file count and the ratio of
        // the totals.
        if (e.removed()) {
            ++removed;
            removed_bytes += e.end() - e.offset;
            continue;
        }
        packed += e.packed_size;
        unpacked += e.unpacked_size;
        ++files;
    }
    std::string count = std::to_string(files) + (files == 1 ? " file" : " files");
    std::fprintf(out, "%-12s  %8s  %10lld  %10lld  %5s\n", count.c_str(), "",
                 static_cast<long long>(packed), static_cast<long long>(unpacked),
                 ratio_text(packed, unpacked).c_str());
    if (all) {
        std::fprintf(out, "%d removed %s, %lld bytes%s\n", removed,
                     removed == 1 ? "entry" : "entries", static_cast<long long>(removed_bytes),
                     removed > 0 ? " (mox compact reclaims the space)" : "");
    }
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    // The loop variable has to be unsigned: as a signed char, 82h would be negative and %04x would
    // print it with its sign extended.
    for (unsigned char c : s) {
        const char* short_form = c == '"'    ? "\\\""
                                 : c == '\\' ? "\\\\"
                                 : c == '\b' ? "\\b"
                                 : c == '\f' ? "\\f"
                                 : c == '\n' ? "\\n"
                                 : c == '\r' ? "\\r"
                                 : c == '\t' ? "\\t"
                                             : nullptr;
        if (short_form != nullptr) {
            out += short_form;
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Keeps readable UTF-8 as it is, where json_string would split it into single bytes. Each stretch
// that utf8_printable accepts is copied without escaping; where it returns 0, one byte is escaped
// and the scan goes on at the next, so a broken sequence costs only its own bytes.
std::string json_path(const std::string& whole) {
    const std::string_view path = shown_as(whole);
    std::string out = "\"";
    for (size_t i = 0; i < path.size();) {
        size_t len = utf8_printable(path, i);
        if (len > 0) {
            out.append(path.substr(i, len));
        } else {
            std::string one = json_string(std::string(path.substr(i, 1)));
            out.append(one, 1, one.size() - 2);
            len = 1;
        }
        i += len;
    }
    return out + "\"";
}

// Writes one JSON object piece by piece, so the order of the prints is the order of the keys. The
// totals cover live entries only, even when `all` lists removed ones too.
void print_listing_json(std::FILE* out, const std::string& archive, const ArchiveScan& scan,
                        bool all, bool writer_active, std::optional<int> status,
                        const TreeView* tree) {
    // A tree that is not sound is treated as no tree at all: its index entries are then listed
    // like other files, and no tree keys are written.
    if (tree != nullptr && !tree->sound) tree = nullptr;
    std::fprintf(out, "{\"command\": \"list\", \"archive\": %s, \"entries\": [",
                 json_path(archive).c_str());
    int64_t packed = 0, unpacked = 0;
    int files = 0, shown = 0;
    for (const ArchiveEntry& e : scan.entries) {
        if (e.removed() && !all) continue;
        // With a sound tree its live index entries are left out of the rows and also of the
        // totals, as the loop moves on before the sums. Removed index entries still show with
        // `all`.
        if (tree != nullptr && !e.removed() && is_tree_index_name(e.name)) continue;
        std::string when = dos_date_time_text(e.date, e.time);
        // The record is looked up by offset and not by name, since an archive can hold a removed
        // and a live entry of the same name.
        const TreeRecord* r = tree == nullptr ? nullptr : tree->record_of(e.offset);
        // `shown` counts the rows written, removed ones included, and decides the comma: none
        // before the first row. `files` cannot serve for this, as it counts live entries only.
        std::fprintf(out,
                     "%s\n  {\"name\": %s, \"method\": %s, \"offset\": %lld, \"packed_size\": %d, "
                     "\"unpacked_size\": %d, \"ratio\": %s, \"date\": \"%s\", \"time\": \"%s\", "
                     "\"encrypted\": %s%s}",
                     shown++ == 0 ? "" : ",", json_string(e.name).c_str(),
                     json_string(method_name(e.method)).c_str(), static_cast<long long>(e.offset),
                     e.packed_size, e.unpacked_size,
                     ratio_json(e.packed_size, e.unpacked_size).c_str(), when.substr(0, 10).c_str(),
                     when.substr(11).c_str(), e.encrypted != 0 ? "true" : "false",
                     r != nullptr ? tree_json_keys(*r).c_str() : "");
        if (e.removed()) continue;
        packed += e.packed_size;
        unpacked += e.unpacked_size;
        ++files;
    }
    // The strings built inside this call live until the whole call ends, so their c_str pointers
    // stay valid for fprintf. Moving one into a pointer variable before the call would leave it
    // dangling.
    std::fprintf(
        out,
        "%s],%s\n \"totals\": {\"files\": %d, \"packed_size\": %lld, \"unpacked_size\": %lld, "
        "\"ratio\": %s},\n \"damage\": %s",
        shown == 0 ? "" : "\n",
        tree == nullptr ? "" : ("\n \"tree\": " + tree_json_others(*tree) + ",").c_str(), files,
        static_cast<long long>(packed), static_cast<long long>(unpacked),
        ratio_json(packed, unpacked).c_str(), damage_json(scan, writer_active).c_str());
    // Both keys are left out when the caller gives no status. A status of 0 is still written,
    // because the test is whether a value is there.
    if (status)
        std::fprintf(out, ",\n \"status\": %d, \"problems\": %s", *status, problems_json().c_str());
    std::fprintf(out, "}\n");
    note_json_written();
}

// Sizes read in the direction of the work, unpacked to packed, while the ratio is packed over
// unpacked: 1000 bytes stored in 400 give "1000 -> 400 bytes, 40%".
std::string added_line(const ArchiveEntry& e, const std::string& path) {
    return "added " + shown_name(e.name) + (path.empty() ? "" : " from " + shown_path(path)) +
           " (" + method_name(e.method) + ", " + std::to_string(e.unpacked_size) + " -> " +
           std::to_string(e.packed_size) + " bytes, " + ratio_text(e.packed_size, e.unpacked_size) +
           ")";
}

// The sizes run the other way from added_line, packed to unpacked, but the ratio is the same, so
// an entry shows one percentage in both reports.
std::string extracted_line(const ArchiveEntry& e, const std::string& path) {
    return "extracted " + shown_name(e.name) + (path.empty() ? "" : " as " + shown_path(path)) +
           " (" + method_name(e.method) + ", " + std::to_string(e.packed_size) + " -> " +
           std::to_string(e.unpacked_size) + " bytes, " +
           ratio_text(e.packed_size, e.unpacked_size) + ")";
}

namespace {

// The entry at `offset` of a scan (whose entries are in file order), or null.
const ArchiveEntry* scanned_at(const ArchiveScan& scan, int64_t offset) {
    // Of two at one offset, the later.
    auto it = std::upper_bound(scan.entries.begin(), scan.entries.end(), offset,
                               [](int64_t o, const ArchiveEntry& e) { return o < e.offset; });
    // upper_bound finds the first entry past `offset`, so the one before it is the only candidate.
    // With entries at 0, 50, 50 and 90, asking for 50 gives the second 50; asking for 60 lands on
    // the same entry, whose offset differs, and gives null.
    return it == scan.entries.begin() || (it - 1)->offset != offset ? nullptr : &*(it - 1);
}

// Whether a file of `selected` went in: as it says when it was decided,
// else when a live entry written at or after `start` has its name (the
// names gathered only when some file needs them).
class AddedNames {
   public:
    // Returning early leaves the set empty, which does no harm: added() looks into it only for
    // files not yet decided, and then there are none. The names are copied, so the object does not
    // depend on the scan afterwards.
    AddedNames(const ArchiveScan& after, int64_t start, const std::vector<NotAdded>& selected) {
        bool needed = false;
        for (const NotAdded& n : selected) needed = needed || !n.decided;
        if (!needed) return;
        for (const ArchiveEntry& e : after.entries) {
            // The bound on the offset keeps an entry that was there before the run from passing
            // for a file this run added under the same name.
            if (e.offset >= start && !e.removed()) names_.insert(e.name);
        }
    }
    bool added(const NotAdded& n) const { return n.decided ? n.added : names_.count(n.name) != 0; }

   private:
    std::set<std::string> names_;
};

}  // namespace

// Compares the archive before and after the run. Entries at or past `start` are the run's own,
// entries of `before` now marked removed are the ones it replaced, and what is left of `selected`
// did not go in. Returns the number of files not added.
int print_add_report(std::FILE* out, const std::vector<ArchiveEntry>& before,
                     const ArchiveScan& after, int64_t start, const std::vector<NotAdded>& selected,
                     const ReportStyle& style) {
    auto line = [out, &style](const std::string& text) {
        if (style.files) std::fprintf(out, "%s\n", text.c_str());
    };
    int added = 0, removed = 0, skipped = 0;
    for (const ArchiveEntry& e : after.entries) {
        if (e.offset < start) continue;
        // `source_of` may be unset, and calling an empty std::function throws; the path then stays
        // empty and the line leaves out its "from" part.
        const std::string path = style.source_of ? style.source_of(e.offset) : "";
        if (e.removed()) {
            // Added, then replaced by a later file of the same name.
            line("added " + shown_name(e.name) + (path.empty() ? "" : " from " + shown_path(path)) +
                 ", then replaced by a later file of that name");
            ++added;
            continue;
        }
        // For an add, `said` holds entry offsets. An entry whose line was already shown is not
        // printed again but still counts in the summary.
        if (style.said.count(e.offset) == 0) line(added_line(e, path));
        ++added;
    }
    for (const ArchiveEntry& e : before) {
        // Old entries are matched by offset, as a new entry may carry the same name. One that is
        // no longer found at its offset is not reported as removed.
        const ArchiveEntry* now = scanned_at(after, e.offset);
        if (now != nullptr && now->removed()) {
            line("removed the old entry of " + shown_name(e.name));
            ++removed;
        }
    }
    const AddedNames added_names(after, start, selected);
    for (const NotAdded& n : selected) {
        if (added_names.added(n)) continue;
        // The first reason that holds wins: an .ARK file that is also in the archive is reported
        // as an .ARK file. "Not reached" is given only when the run was stopped and nothing more
        // exact is known.
        const char* why = n.bracketed              ? " (an .ARK file: see --ark-files)"
                          : n.in_archive           ? " (already in the archive)"
                          : !style.stopped.empty() ? " (not reached)"
                                                   : "";
        line("not added " + shown_name(n.name) +
             (n.path.empty() ? "" : " from " + shown_path(n.path)) + why);
        ++skipped;
    }
    // The stop text and the summary are printed directly and not through `line`, so they appear
    // even when `style.files` turns the lines per file off.
    if (!style.stopped.empty()) std::fprintf(out, "%s\n", style.stopped.c_str());
    std::fprintf(out, "%d %s added", added, added == 1 ? "file" : "files");
    if (skipped > 0) std::fprintf(out, ", %d not added", skipped);
    if (removed > 0)
        std::fprintf(out, ", %d old %s removed", removed, removed == 1 ? "entry" : "entries");
    std::fprintf(out, "\n");
    return skipped;
}

// Existing and encrypted files count as skipped, incomplete and unreached ones as missed. The
// summary names the two apart, but the result is their sum, the same number count_not_extracted
// gives.
int print_extract_report(std::FILE* out, const std::vector<ExtractOutcome>& outcomes, bool moved,
                         const ReportStyle& style) {
    int written = 0, skipped = 0, missed = 0;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const ExtractOutcome& o = outcomes[i];
        std::string text;
        const std::string name =
            shown_name(o.entry->name) + (o.path.empty() ? "" : " as " + shown_path(o.path));
        switch (o.what) {
            case ExtractOutcome::written:
                text = extracted_line(*o.entry, std::string(o.path));
                ++written;
                break;
            case ExtractOutcome::skipped:
                text = "skipped " + name + " (the file exists)";
                ++skipped;
                break;
            case ExtractOutcome::encrypted:
                text = "skipped " + name + " (encrypted)";
                ++skipped;
                break;
            case ExtractOutcome::incomplete:
                text = "not extracted " + name + " (incomplete)";
                ++missed;
                break;
            case ExtractOutcome::not_reached:
                // The entry named by `quit_at` is the one the run ended at because its file
                // exists, so it gets that reason. The others are "not reached" if a stop text is
                // set, and get no reason without one.
                text =
                    "not extracted " + name +
                    (!style.quit_at.empty() && o.entry->name == style.quit_at ? " (the file exists)"
                     : style.stopped.empty()                                  ? ""
                                                                              : " (not reached)");
                ++missed;
                break;
        }
        // Here `said` holds positions in `outcomes`, where print_add_report looks up entry
        // offsets; a set made for one report does not fit the other.
        if (style.files && style.said.count(static_cast<int64_t>(i)) == 0) {
            std::fprintf(out, "%s\n", text.c_str());
        }
    }
    if (!style.stopped.empty()) std::fprintf(out, "%s\n", style.stopped.c_str());
    std::fprintf(out, "%d %s extracted, %d skipped", written, written == 1 ? "file" : "files",
                 skipped);
    if (missed > 0) std::fprintf(out, ", %d not extracted", missed);
    // With `moved` set but nothing written, no entry was extracted, so the note about marking is
    // left out.
    if (moved && written > 0) std::fprintf(out, "; extracted entries marked removed");
    std::fprintf(out, "\n");
    return skipped + missed;
}

// Asks the same AddedNames test as print_add_report, so for the same arguments it gives the number
// that report returns, without printing.
int count_not_added(const ArchiveScan& after, int64_t start,
                    const std::vector<NotAdded>& selected) {
    const AddedNames added(after, start, selected);
    int n = 0;
    for (const NotAdded& s : selected) n += added.added(s) ? 0 : 1;
    return n;
}

namespace {

// ", \"worker_status\": N|null, \"status\": N, \"problems\": [...]}" and a newline.
void print_end_json(std::FILE* out, const RunEnd& end) {
    // Continues and closes the object its caller began. It starts with a comma, so the caller must
    // have just finished a complete value, and must write nothing after this call.
    std::fprintf(out, ",\n \"worker_status\": %s, \"status\": %d, \"problems\": [",
                 end.worker_status ? std::to_string(*end.worker_status).c_str() : "null",
                 end.status);
    for (size_t i = 0; i < end.problems.size(); ++i) {
        std::fprintf(out, "%s%s", i == 0 ? "" : ", ", json_path(end.problems[i]).c_str());
    }
    // A run that was not stopped gives null rather than an empty string, so a reader can test the
    // key directly.
    std::fprintf(out, "],\n \"stopped\": %s}\n",
                 end.stopped.empty() ? "null" : json_string(end.stopped).c_str());
    note_json_written();
}

}  // namespace

// Follows print_add_report in what counts as added, removed or not added, but writes each group as
// its own array. `sep` is set back to empty before each array, so that none begins with a comma.
void print_add_json(std::FILE* out, const std::string& archive,
                    const std::vector<ArchiveEntry>& before, const ArchiveScan& after,
                    int64_t start, const std::vector<NotAdded>& selected, const RunEnd& end,
                    const std::function<std::string(int64_t)>& source_of) {
    std::fprintf(out, "{\"command\": \"add\", \"archive\": %s, \"added\": [",
                 json_path(archive).c_str());
    const char* sep = "";
    for (const ArchiveEntry& e : after.entries) {
        if (e.offset < start) continue;
        const std::string source = source_of ? source_of(e.offset) : "";
        // An entry added and then replaced is listed only when its source path is known, and is
        // then marked "replaced". The text report shows it either way, so the two can differ in
        // their number of added files.
        if (e.removed() && source.empty()) continue;
        const std::string path = source.empty() ? "" : ", \"path\": " + json_path(source);
        std::fprintf(out,
                     "%s\n  {\"name\": %s%s, \"method\": %s, \"unpacked_size\": %d, "
                     "\"packed_size\": %d%s}",
                     sep, json_string(e.name).c_str(), path.c_str(),
                     json_string(method_name(e.method)).c_str(), e.unpacked_size, e.packed_size,
                     e.removed() ? ", \"replaced\": true" : "");
        sep = ",";
    }
    std::fprintf(out, "],\n \"removed\": [");
    sep = "";
    for (const ArchiveEntry& e : before) {
        const ArchiveEntry* now = scanned_at(after, e.offset);
        if (now == nullptr || !now->removed()) continue;
        std::fprintf(out, "%s%s", sep, json_string(e.name).c_str());
        sep = ", ";
    }
    std::fprintf(out, "],\n \"not_added\": [");
    sep = "";
    const AddedNames added(after, start, selected);
    for (const NotAdded& n : selected) {
        if (added.added(n)) continue;
        // `why` stays an empty string when neither reason applies. A stopped run is told by the
        // "stopped" key at the end of the object, not for each file.
        const char* why = n.bracketed ? "ark file" : n.in_archive ? "in the archive" : "";
        const std::string path = n.path.empty() ? "" : ", \"path\": " + json_path(n.path);
        std::fprintf(out, "%s{\"name\": %s%s, \"why\": \"%s\"}", sep, json_string(n.name).c_str(),
                     path.c_str(), why);
        sep = ", ";
    }
    std::fprintf(out, "]");
    print_end_json(out, end);
}

// Counts each outcome but `written`, so files skipped because they exist or are encrypted are
// included.
int count_not_extracted(const std::vector<ExtractOutcome>& outcomes) {
    int n = 0;
    for (const ExtractOutcome& o : outcomes) n += o.what == ExtractOutcome::written ? 0 : 1;
    return n;
}

void print_extract_json(std::FILE* out, const std::string& archive,
                        const std::vector<ExtractOutcome>& outcomes, bool moved,
                        const RunEnd& end) {
    std::fprintf(out, "{\"command\": \"extract\", \"archive\": %s, \"entries\": [",
                 json_path(archive).c_str());
    for (size_t i = 0; i < outcomes.size(); ++i) {
        // The starting value serves `not_reached`, whose case only breaks out of the switch.
        const char* what = "not reached";
        switch (outcomes[i].what) {
            case ExtractOutcome::written:
                what = "extracted";
                break;
            case ExtractOutcome::skipped:
                what = "skipped";
                break;
            case ExtractOutcome::encrypted:
                what = "encrypted";
                break;
            case ExtractOutcome::incomplete:
                what = "incomplete";
                break;
            case ExtractOutcome::not_reached:
                break;
        }
        const std::string path = outcomes[i].path.empty()
                                     ? ""
                                     : ", \"path\": " + json_path(std::string(outcomes[i].path));
        std::fprintf(out, "%s\n  {\"name\": %s%s, \"outcome\": \"%s\"}", i == 0 ? "" : ",",
                     json_string(outcomes[i].entry->name).c_str(), path.c_str(), what);
    }
    // Gives `moved` as it was passed, even when no entry was extracted, unlike the note in the
    // text report.
    std::fprintf(out, "],\n \"moved\": %s", moved ? "true" : "false");
    print_end_json(out, end);
}

}  // namespace mox::launch

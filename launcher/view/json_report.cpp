// The JSON pieces the reports share, and the reports of test and compare.
#include "launcher/view/json_report.h"

#include <utility>

#include "launcher/say/say.h"
#include "launcher/view/report.h"

namespace mox::launch {

namespace {

bool g_json_written = false;
// Key and finished JSON value, in the order of the report_field calls. A key given twice is kept,
// and printed, twice.
std::vector<std::pair<std::string, std::string>> g_fields;

// The test is on the raw text, not on its JSON form, which the caller has already built either
// way.
std::string null_or(const std::string& text, const std::string& json) {
    return text.empty() ? "null" : json;
}

}  // namespace

// Adding half the divisor before the integer division rounds to the nearest percent: 2 of 3 bytes
// gives (200 + 1) / 3 = 67. A packed size above the unpacked one gives more than 100. The early
// return also keeps a zero size out of the division.
std::string ratio_json(int64_t packed, int64_t unpacked) {
    if (unpacked <= 0) return "null";
    return std::to_string((packed * 100 + unpacked / 2) / unpacked);
}

std::string damage_json(const ArchiveScan& scan, bool writer_active) {
    if (scan.intact()) return "null";
    // The order decides: foreign wins over damaged, and writer_active only matters when neither
    // holds, so real damage is never reported as "being written".
    const char* kind = scan.foreign     ? "not an archive"
                       : scan.damaged() ? "damaged"
                       : writer_active  ? "being written"
                                        : "torn tail";
    // A foreign file gets null here even if damaged() is true for it as well.
    const std::string next =
        scan.damaged() && !scan.foreign ? std::to_string(scan.next_complete) : std::string("null");
    return "{\"offset\": " + std::to_string(scan.stop) + ", \"kind\": \"" + kind +
           "\", \"name\": " + null_or(scan.stop_name, json_string(scan.stop_name)) +
           ", \"problem\": " + json_string(scan.problem) + ", \"next_complete\": " + next + "}";
}

// Takes the lines as they stand at the call, including those still held back from the terminal;
// what is said afterwards is not in the report.
std::string problems_json() {
    std::string out = "[";
    const std::vector<std::string>& lines = said_lines();
    for (size_t i = 0; i < lines.size(); ++i) out += (i == 0 ? "" : ", ") + json_path(lines[i]);
    return out + "]";
}

void note_json_written() {
    g_json_written = true;
}

bool json_written() {
    return g_json_written;
}

// `json` goes into the report as it is, and so does `key` between its quotes, so the caller must
// pass a valid JSON value and a key that needs no escaping.
void report_field(const std::string& key, const std::string& json) {
    g_fields.emplace_back(key, json);
}

std::string names_json(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) out += (i == 0 ? "" : ", ") + json_string(names[i]);
    return out + "]";
}

void print_bare_json(std::FILE* out, const std::string& command, const std::string& archive,
                     int status) {
    std::fprintf(out, "{\"command\": %s, \"archive\": %s", json_string(command).c_str(),
                 null_or(archive, json_path(archive)).c_str());
    // The kept fields go between "archive" and "status", each starting with its own comma, so the
    // object stays valid when there are none.
    for (const auto& [key, json] : g_fields) {
        std::fprintf(out, ",\n \"%s\": %s", key.c_str(), json.c_str());
    }
    std::fprintf(out, ",\n \"status\": %d, \"problems\": %s}\n", status, problems_json().c_str());
    note_json_written();
}

void print_test_json(std::FILE* out, const std::string& archive,
                     const std::vector<TestedEntry>& tested, const ArchiveScan& scan,
                     bool writer_active, int status) {
    std::fprintf(out, "{\"command\": \"test\", \"archive\": %s, \"entries\": [",
                 json_path(archive).c_str());
    // Counted while the entries are printed, which is why the totals follow the array in the
    // object.
    int failed = 0;
    for (size_t i = 0; i < tested.size(); ++i) {
        const ArchiveEntry& e = tested[i].entry;
        const std::string& why = tested[i].problem;
        if (!why.empty()) ++failed;
        // The separator comes before each entry, nothing for the first and a comma for the others,
        // so no comma trails the last. The strings behind the c_str() pointers are temporaries
        // that live until this call returns.
        std::fprintf(
            out,
            "%s\n  {\"name\": %s, \"method\": %s, \"offset\": %lld, \"packed_size\": %lld, "
            "\"unpacked_size\": %lld, \"sound\": %s, \"problem\": %s}",
            i == 0 ? "" : ",", json_string(e.name).c_str(),
            json_string(method_name(e.method)).c_str(), static_cast<long long>(e.offset),
            static_cast<long long>(e.packed_size), static_cast<long long>(e.unpacked_size),
            why.empty() ? "true" : "false", null_or(why, json_string(why)).c_str());
    }
    // With no entries the array closes on the same line, as []; otherwise the bracket gets a line
    // of its own.
    std::fprintf(out,
                 "%s],\n \"tested\": %zu, \"failed\": %d, \"damage\": %s,\n \"status\": %d, "
                 "\"problems\": %s}\n",
                 tested.empty() ? "" : "\n", tested.size(), failed,
                 damage_json(scan, writer_active).c_str(), status, problems_json().c_str());
    note_json_written();
}

void print_compare_json(std::FILE* out, const std::string& archive, const std::string& dir,
                        const std::vector<ComparedEntry>& entries,
                        const std::optional<std::vector<std::string>>& not_in_archive,
                        const ArchiveScan& scan, bool writer_active, int status) {
    std::fprintf(out, "{\"command\": \"compare\", \"archive\": %s, \"dir\": %s, \"entries\": [",
                 json_path(archive).c_str(), json_path(dir).c_str());
    // Each entry adds to exactly one of these, so the four always sum to "compared".
    int same = 0, differ = 0, missing = 0, trouble = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const ComparedEntry& c = entries[i];
        if (c.outcome == "same") {
            ++same;
        } else if (c.outcome == "differs") {
            ++differ;
        } else if (c.outcome == "missing") {
            ++missing;
        } else {
            // Takes every outcome other than the three above, whatever its text, and is printed as
            // "not_compared".
            ++trouble;
        }
        // differs_at is tested for presence, not for its value, so null means that no position was
        // recorded.
        std::fprintf(out,
                     "%s\n  {\"name\": %s, \"path\": %s, \"outcome\": %s, \"detail\": %s, "
                     "\"differs_at\": %s}",
                     i == 0 ? "" : ",", json_string(c.name).c_str(),
                     null_or(c.path, json_path(c.path)).c_str(), json_string(c.outcome).c_str(),
                     json_path(c.detail).c_str(),
                     c.differs_at ? std::to_string(*c.differs_at).c_str() : "null");
    }
    // An absent list stays null, while a list that is present but empty becomes []: a reader can
    // tell "not looked for" from "none found".
    std::string extra = "null";
    if (not_in_archive) {
        extra = "[";
        for (size_t i = 0; i < not_in_archive->size(); ++i) {
            extra += (i == 0 ? "" : ", ") + json_path((*not_in_archive)[i]);
        }
        extra += "]";
    }
    // The problems are gathered in this last call, after the entries are out, so lines said up to
    // this point are included.
    std::fprintf(out,
                 "%s],\n \"not_in_archive\": %s,\n \"compared\": %zu, \"same\": %d, \"differ\": "
                 "%d, \"missing\": %d, \"not_compared\": %d, \"damage\": %s,\n \"status\": %d, "
                 "\"problems\": %s}\n",
                 entries.empty() ? "" : "\n", extra.c_str(), entries.size(), same, differ, missing,
                 trouble, damage_json(scan, writer_active).c_str(), status,
                 problems_json().c_str());
    // Marks the report as done, so that the program's end does not add a bare one and standard
    // output keeps a single object.
    note_json_written();
}

}  // namespace mox::launch

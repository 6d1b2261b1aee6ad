// Listing an archive by the paths of its tree index.
#include "launcher/view/tree_listing.h"

#include <ctime>

#include "launcher/say/say.h"
#include "launcher/view/report.h"

namespace mox::launch {

namespace {

const char* type_name(TreeKind k) {
    switch (k) {
        case TreeKind::file:
            return "file";
        case TreeKind::folder:
            return "folder";
        case TreeKind::symlink:
            return "symlink";
        case TreeKind::hardlink:
            return "hardlink";
    }
    return "file";
}

std::string shown_record(const TreeRecord& r) {
    switch (r.kind) {
        case TreeKind::folder:
            return shown_path(r.path) + "/";
        case TreeKind::symlink:
            return shown_path(r.path) + " -> " + shown_path(r.target);
        case TreeKind::hardlink:
            return shown_path(r.path) + " link to " + shown_path(r.target);
        case TreeKind::file:
            break;
    }
    return shown_path(r.path);
}

}  // namespace

std::string mode_text(TreeKind kind, uint16_t mode) {
    std::string s = kind == TreeKind::folder     ? "d"
                    : kind == TreeKind::symlink  ? "l"
                    : kind == TreeKind::hardlink ? "h"
                                                 : "-";
    const char* rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) s += (mode & (0400 >> i)) ? rwx[i] : '-';
    if (mode & 04000) s[3] = (mode & 0100) ? 's' : 'S';
    if (mode & 02000) s[6] = (mode & 0010) ? 's' : 'S';
    if (mode & 01000) s[9] = (mode & 0001) ? 't' : 'T';
    return s;
}

std::string tree_time_text(int64_t seconds, uint32_t nsec) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    char buf[64];
    if (::localtime_r(&t, &tm) == nullptr) return std::to_string(seconds);
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%09u", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nsec);
    return buf;
}

namespace {

// One listing's lines and totals: a path a line, with -v every column
// under a heading, with -q none.
struct Lister {
    Lister(std::FILE* o, ListingDetail detail)
        : out(o),
          verbose(detail == ListingDetail::offsets),
          quiet(detail == ListingDetail::totals) {}
    std::FILE* out;
    bool verbose, quiet;
    int64_t packed = 0, unpacked = 0;
    int files = 0, folders = 0, links = 0;

    // `u` < 0: no ratio.
    void line(const std::string& mode, int64_t u, int64_t p, const std::string& when,
              const std::string& name, const std::string& path) const {
        if (quiet) return;
        if (!verbose) {
            std::fprintf(out, "%s\n", path.c_str());
            return;
        }
        std::fprintf(out, "%-10s  %10lld  %10lld  %5s  %-29s  %s  %s\n", mode.c_str(),
                     static_cast<long long>(u), static_cast<long long>(p),
                     u < 0 ? "" : ratio_text(p, u).c_str(), when.c_str(), padded(name, 12).c_str(),
                     path.c_str());
    }
    void count_file(const ArchiveEntry& e) {
        packed += e.packed_size;
        unpacked += e.unpacked_size;
        ++files;
    }
};

// The index's records, in its order: a file record only where it is the
// one record of a live entry (the view's file_of), with that entry's sizes.
void list_records(Lister& l, const TreeView& tree,
                  const std::unordered_map<int64_t, const ArchiveEntry*>& live) {
    for (const TreeRecord& r : tree.records) {
        const std::string when = tree_time_text(r.mtime_sec, r.mtime_nsec);
        if (r.kind == TreeKind::file) {
            auto it = tree.file_of.find(r.offset);
            if (it == tree.file_of.end() || &tree.records[it->second] != &r) continue;
            const ArchiveEntry& e = *live.at(r.offset);
            l.line(mode_text(r.kind, r.mode), e.unpacked_size, e.packed_size, when,
                   shown_name(e.name), shown_record(r));
            l.count_file(e);
            continue;
        }
        (r.kind == TreeKind::folder ? l.folders : l.links) += 1;
        l.line(mode_text(r.kind, r.mode), 0, 0, when, "", shown_record(r));
    }
}

// The live entries no record stands for, under their 8.3 names, and with
// `all` the removed ones; never the live index itself.
void list_unrecorded_entries(Lister& l, const ArchiveScan& scan, const TreeView& tree, bool all) {
    for (const ArchiveEntry& e : scan.entries) {
        if (is_tree_index_name(e.name) && !e.removed()) continue;
        if (e.removed() ? !all : tree.file_of.count(e.offset) != 0) continue;
        l.line(e.removed() ? "removed" : "-", e.unpacked_size, e.packed_size,
               dos_date_time_text(e.date, e.time), shown_name(e.name), shown_name(e.name));
        if (!e.removed()) l.count_file(e);
    }
}

}  // namespace

void print_tree_listing(std::FILE* out, const ArchiveScan& scan, const TreeView& tree,
                        ListingDetail detail, bool all) {
    Lister l(out, detail);
    std::unordered_map<int64_t, const ArchiveEntry*> live;
    live.reserve(scan.entries.size());
    for (const ArchiveEntry& e : scan.entries) {
        if (!e.removed()) live[e.offset] = &e;
    }
    if (l.verbose) {
        std::fprintf(out, "%-10s  %10s  %10s  %5s  %-29s  %-12s  %s\n", "Mode", "Unpacked",
                     "Packed", "Ratio", "Modified", "Name", "Path");
    }
    list_records(l, tree, live);
    list_unrecorded_entries(l, scan, tree, all);
    std::fprintf(out, "%d %s, %d %s, %d %s: %lld bytes in %lld (%s)\n", l.files,
                 l.files == 1 ? "file" : "files", l.folders, l.folders == 1 ? "folder" : "folders",
                 l.links, l.links == 1 ? "link" : "links", static_cast<long long>(l.unpacked),
                 static_cast<long long>(l.packed), ratio_text(l.packed, l.unpacked).c_str());
}

std::string tree_json_keys(const TreeRecord& r) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", r.mode);
    std::string s = ", \"path\": " + json_path(r.path) + ", \"type\": \"" + type_name(r.kind) +
                    "\", \"mode\": \"" + mode + "\", \"mtime\": " + std::to_string(r.mtime_sec) +
                    ", \"mtime_ns\": " + std::to_string(r.mtime_nsec);
    if (!r.target.empty()) s += ", \"target\": " + json_path(r.target);
    return s;
}

std::string tree_json_others(const TreeView& tree) {
    std::string s = "[";
    bool first = true;
    for (const TreeRecord& r : tree.records) {
        if (r.kind == TreeKind::file) continue;
        s += first ? "\n  {" : ",\n  {";
        s += tree_json_keys(r).substr(2) + "}";
        first = false;
    }
    return s + (first ? "]" : "\n ]");
}

}  // namespace mox::launch

namespace mox::launch {

void say_unsound_index(const std::string& archive, const TreeView& tree) {
    say(shown_path(archive), "its tree index is not sound (" + tree.problem +
                                 "): its entries are taken by their 8.3 names");
}

}  // namespace mox::launch

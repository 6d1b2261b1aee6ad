// mox compare: every live entry (or those the paths given choose) decoded in
// process and held against the file it stands for in a folder (under its own
// name, or under its path in a name map or the tree index): bytes, size and
// date. The format holds no checksum; this is how an archive's content is
// checked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "launcher/cli/commands.h"
#include "launcher/cli/content.h"
#include "launcher/cli/session.h"
#include "launcher/cli/status.h"
#include "launcher/names/dos_names.h"
#include "launcher/names/tree_select.h"
#include "launcher/names/walk.h"
#include "launcher/view/json_report.h"
#include "launcher/view/output.h"
#include "launcher/view/report.h"
#include "launcher/view/tree_listing.h"
#include "platform/platform.h"

namespace mox::launch {

namespace {

// `differs` also covers encrypted entries and paths that hold no regular file. `trouble` means
// that no sound comparison was possible, and it alone among the verdicts makes the command end
// with EXIT_FAILED.
enum class Verdict { same, differs, missing, trouble };

struct Comparison {
    Comparison(Verdict v, std::string t, std::optional<int64_t> first = std::nullopt)
        : verdict(v), text(std::move(t)), at(first) {}
    Verdict verdict;
    std::string text;
    std::optional<int64_t> at;  // the first byte that differs, counted from 1
};

// Holds the content the decoder passes on against the file, chunk by chunk.
class FileMatcher {
   public:
    // The descriptor stays the caller's to close, and reading starts at its current offset.
    explicit FileMatcher(int fd) : fd_(fd), buf_(64 * 1024) {}

    // Decoded chunks and file reads need not line up: each pass takes the shorter of the two. With
    // 536 bytes left in the buffer and a chunk of 1000, it compares 536, refills, then compares
    // 464. After a read error the rest of the content is ignored and not counted.
    void feed(const uint8_t* data, size_t n) {
        while (n > 0 && !failed_) {
            if (pos_ == fill_ && !refill()) {
                note_difference(produced_);  // the file ends first
                // The remainder still counts as produced, so that the caller can check the decoded
                // length against the header even when the file on disk is shorter.
                produced_ += n;
                return;
            }
            size_t take = std::min(n, fill_ - pos_);
            // After the first difference the bytes are no longer compared, but both sides are
            // still consumed to keep the count right.
            if (first_difference_ < 0) {
                const uint8_t* mine = buf_.data() + pos_;
                for (size_t i = 0; i < take; ++i) {
                    if (mine[i] != data[i]) {
                        note_difference(produced_ + static_cast<int64_t>(i));
                        break;
                    }
                }
            }
            pos_ += take;
            data += take;
            n -= take;
            produced_ += static_cast<int64_t>(take);
        }
    }

    int64_t produced() const { return produced_; }
    int64_t first_difference() const { return first_difference_; }
    int read_errno() const { return read_errno_; }

   private:
    // False means end of file or a read error; only the error sets `failed_`. At end of file both
    // positions are 0, so a later chunk simply tries again.
    bool refill() {
        for (;;) {
            ssize_t r = ::read(fd_, buf_.data(), buf_.size());
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                read_errno_ = errno;
                failed_ = true;
                return false;
            }
            pos_ = 0;
            fill_ = static_cast<size_t>(r);
            return r > 0;
        }
    }
    // The earliest offset wins, so a file that ends early does not hide a mismatch found before
    // its end.
    void note_difference(int64_t at) {
        if (first_difference_ < 0) first_difference_ = at;
    }

    int fd_;
    std::vector<uint8_t> buf_;
    // Unread file bytes lie from `pos_` up to `fill_`; when the two are equal the buffer is used
    // up.
    size_t pos_ = 0, fill_ = 0;
    int64_t produced_ = 0;
    // Zero-based offset in the content; -1 while no difference is known.
    int64_t first_difference_ = -1;
    int read_errno_ = 0;
    bool failed_ = false;
};

Comparison compare_entry(int archive_fd, const ArchiveEntry& e, const std::string& path,
                         ContentTables& tables) {
    if (e.encrypted != 0) return {Verdict::differs, "encrypted, not compared"};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {Verdict::missing, "missing on disk"};
        return {Verdict::trouble, std::string("cannot read the file: ") + std::strerror(errno)};
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {Verdict::differs, "not a regular file on disk"};
    }
    FileMatcher m(fd);
    std::string why = read_content(archive_fd, e, tables,
                                   [&m](const uint8_t* data, size_t n) { m.feed(data, n); });
    const int err = m.read_errno();
    ::close(fd);
    if (!why.empty()) return {Verdict::trouble, "cannot be read from the archive: " + why};
    if (err != 0)
        return {Verdict::trouble, std::string("cannot read the file: ") + std::strerror(err)};
    if (m.produced() != e.unpacked_size) {
        return {Verdict::trouble, "decodes to " + std::to_string(m.produced()) +
                                      " bytes, its header says " + std::to_string(e.unpacked_size)};
    }
    const int64_t disk_size = static_cast<int64_t>(st.st_size);
    int64_t at = m.first_difference();
    if (at < 0 && disk_size != m.produced()) at = std::min(disk_size, m.produced());
    if (at >= 0) {
        std::string text = "differs at byte " + std::to_string(at + 1);
        if (disk_size != m.produced()) {
            text += " (" + std::to_string(m.produced()) + " bytes in the archive, " +
                    std::to_string(disk_size) + " on disk)";
        }
        return {Verdict::differs, text, at + 1};
    }
    uint16_t date = 0, time = 0;
    dos_pack_time(static_cast<int64_t>(st.st_mtim.tv_sec), &date, &time);
    if (date != e.date || time != e.time) {
        return {Verdict::differs, "date differs (" + dos_date_time_text(e.date, e.time) +
                                      " in the archive, " + dos_date_time_text(date, time) +
                                      " on disk)"};
    }
    return {Verdict::same, "same"};
}

const char* outcome_of(Verdict v) {
    switch (v) {
        case Verdict::same:
            return "same";
        case Verdict::differs:
            return "differs";
        case Verdict::missing:
            return "missing";
        case Verdict::trouble:
            break;
    }
    return "not compared";
}

// What the index says of a path beside its content: its type, mode bits,
// link target and modification time, held against what stands on disk.
Comparison compare_record(const std::string& path, const TreeRecord& r) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {Verdict::missing, "missing on disk"};
        return {Verdict::trouble, std::string("cannot read it: ") + std::strerror(errno)};
    }
    const bool type_ok = r.kind == TreeKind::folder    ? S_ISDIR(st.st_mode)
                         : r.kind == TreeKind::symlink ? S_ISLNK(st.st_mode)
                                                       : S_ISREG(st.st_mode);
    if (!type_ok)
        return {Verdict::differs, std::string("not a ") +
                                      (r.kind == TreeKind::folder    ? "folder"
                                       : r.kind == TreeKind::symlink ? "symbolic link"
                                                                     : "regular file") +
                                      " on disk"};
    if (r.kind == TreeKind::symlink) {
        std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
        if (n < 0 || static_cast<size_t>(n) != r.target.size() ||
            text.compare(0, r.target.size(), r.target) != 0) {
            return {Verdict::differs, "link target differs"};
        }
    } else if ((st.st_mode & 07777) != r.mode) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "mode differs (%04o in the archive, %04o on disk)", r.mode,
                      static_cast<unsigned>(st.st_mode & 07777));
        return {Verdict::differs, buf};
    }
    if (r.kind != TreeKind::hardlink && (st.st_mtim.tv_sec != r.mtime_sec ||
                                         st.st_mtim.tv_nsec != static_cast<long>(r.mtime_nsec))) {
        return {Verdict::differs,
                "time differs (" + tree_time_text(r.mtime_sec, r.mtime_nsec) + " in the archive, " +
                    tree_time_text(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)) +
                    " on disk)"};
    }
    return {Verdict::same, "same"};
}

void print_line(const std::string& name, const std::string& what, const std::string& path) {
    if (output_choice().json) return;
    std::string line = padded(shown_name(name), 12) + "  " + what;
    if (!path.empty()) line += "  (" + shown_path(path) + ")";
    std::printf("%s\n", line.c_str());
}

// What a comparison gathers as it goes: the report's rows, the paths under
// DIR that something of the archive stands for, the counts by verdict, and
// which of the paths given chose anything.
struct CompareRun {
    std::map<std::string, std::string> map;  // --map: archive name to path
    TreeView tree;                           // the index's records; empty with --map
    bool indexed = false;  // the archive has a sound index (never compared as a file)
    ContentTables tables;
    std::vector<ComparedEntry> report;
    std::set<std::string> named;
    int compared = 0, same = 0, differ = 0, missing = 0, trouble = 0;
    std::vector<bool> used;  // used[k]: pattern k chose something
};

// One entry or record compared: into the report and the counts, and its line
// printed (-q leaves out the ones that are the same). `path` is "" for an
// entry known by its 8.3 name alone.
void note(CompareRun& run, const std::string& name, const std::string& path, const Comparison& c) {
    ++run.compared;
    (c.verdict == Verdict::same      ? run.same
     : c.verdict == Verdict::differs ? run.differ
     : c.verdict == Verdict::missing ? run.missing
                                     : run.trouble) += 1;
    run.report.push_back({name, path, outcome_of(c.verdict), c.text, c.at});
    if (c.verdict != Verdict::same || output_choice().verbosity != Verbosity::quiet) {
        print_line(name, c.text, path);
    }
}

// Loads the map (--map) and opens the archive with its tree view.
// EXIT_DONE, or EXIT_FAILED (said) when DIR, the map or the archive is not
// there to compare.
int open_compared(const CompareArgs& args, CompareRun& run, OpenArchive& arc) {
    if (!is_directory(args.dir)) {
        say(shown_path(args.dir), "not a directory");
        return EXIT_FAILED;
    }
    if (!args.map.empty() && !load_map_for(args.map, run.map, "compared", args.dir)) {
        return EXIT_FAILED;
    }
    // Paths alone, against the index's paths: the index may choose them.
    const bool by_paths = !args.patterns.empty() && args.map.empty();
    if (open_archive(args.archive, Access::read, false, arc, true,
                     by_paths ? &args.patterns : nullptr) != EXIT_DONE) {
        return EXIT_FAILED;
    }
    // With a tree index (and no map) each entry is held against its path,
    // with its mode and time, and every folder and link of the tree too.
    run.tree = arc.by_index ? std::move(arc.tree) : read_tree_view(arc.fd, arc.scan);
    if (run.tree.present && !run.tree.sound) say_unsound_index(args.archive, run.tree);
    run.indexed = run.tree.sound;
    if (!args.map.empty()) run.tree = TreeView{};  // the map gives the paths
    run.used.assign(args.patterns.size(), false);
    return EXIT_DONE;
}

// Every live entry the patterns choose, held against its file under DIR.
// Paths and patterns choose by the path (or a folder on it) and the 8.3 name.
void compare_entries(const CompareArgs& args, const OpenArchive& arc, CompareRun& run) {
    for (const ArchiveEntry& e : arc.scan.live()) {
        if (run.indexed && is_tree_index_name(e.name)) continue;
        // The entry's path: its index record's (found by its offset), else
        // the map's line for its name, else the name itself.
        const TreeRecord* r = run.tree.record_of(e.offset);
        auto it = run.map.find(e.name);
        const bool pathed = r != nullptr || it != run.map.end();
        const std::string rel = r != nullptr ? r->path : pathed ? it->second : e.name;
        if (!path_chosen(rel, e.name, args.patterns, run.used)) continue;
        run.named.insert(rel);
        Comparison c = compare_entry(arc.fd, e, args.dir + "/" + rel, run.tables);
        if (c.verdict == Verdict::same && r != nullptr)
            c = compare_record(args.dir + "/" + rel, *r);
        note(run, e.name, pathed ? rel : "", c);
    }
}

// The index's folders and links that the patterns choose, held against what
// stands on disk.
void compare_folders_and_links(const CompareArgs& args, CompareRun& run) {
    for (const TreeRecord& r : run.tree.records) {
        if (r.kind == TreeKind::file || !path_chosen(r.path, "", args.patterns, run.used)) continue;
        run.named.insert(r.path);
        const Comparison c = compare_record(args.dir + "/" + r.path, r);
        note(run, r.kind == TreeKind::folder ? "(folder)" : "(link)", r.path, c);
    }
}

// Says each path given that chose nothing; returns how many.
int say_unmatched(const CompareArgs& args, const CompareRun& run) {
    int unmatched = 0;
    for (size_t k = 0; k < args.patterns.size(); ++k) {
        if (run.used[k]) continue;
        ++unmatched;
        say(shown_path(args.patterns[k]), "no entry matches");
    }
    return unmatched;
}

// --all: the files under DIR that the patterns choose and nothing of the
// archive stands for (not the archive or the map themselves), each printed
// and put into `found`; what the walk passed over is said.
void list_not_in_archive(const CompareArgs& args, const OpenArchive& arc, const CompareRun& run,
                         std::vector<std::string>& found) {
    WalkRequest w;
    w.base = args.dir;
    // A map or an index describes a tree, a plain archive one folder.
    w.recursive = !args.map.empty() || run.tree.sound;
    struct stat st;
    if (::fstat(arc.fd, &st) == 0) w.exclude.push_back({st.st_dev, st.st_ino});
    if (!args.map.empty() && ::stat(args.map.c_str(), &st) == 0) {
        w.exclude.push_back({st.st_dev, st.st_ino});
    }
    WalkResult walked = walk_paths(w);
    for (const WalkedFile& f : walked.files) {
        if (run.named.count(f.path()) != 0) continue;
        std::vector<bool> unused;
        if (!path_chosen(f.path(), "", args.patterns, unused)) continue;
        found.push_back(f.path());
        if (output_choice().json) continue;
        std::printf("%s  not in the archive\n", padded(shown_path(f.path()), 12).c_str());
    }
    for (const LeftOut& n : walked.notes) say(shown_path(n.name), n.reason);
}

std::string compare_summary(const CompareArgs& args, const CompareRun& run, int extra) {
    std::string summary =
        std::to_string(run.compared) + (run.compared == 1 ? " entry" : " entries") +
        " compared: " + std::to_string(run.same) + " same, " + std::to_string(run.differ) +
        " differ, " + std::to_string(run.missing) + " missing on disk";
    if (run.trouble > 0) summary += ", " + std::to_string(run.trouble) + " could not be compared";
    if (args.all) {
        summary += ", " + std::to_string(extra) + (extra == 1 ? " file" : " files") +
                   " not in the archive";
    }
    return summary;
}

}  // namespace

int cmd_compare(const CompareArgs& args) {
    CompareRun run;
    OpenArchive arc;
    if (open_compared(args, run, arc) != EXIT_DONE) return EXIT_FAILED;
    compare_entries(args, arc, run);
    compare_folders_and_links(args, run);
    const int unmatched = say_unmatched(args, run);
    std::optional<std::vector<std::string>> not_in_archive;
    if (args.all) list_not_in_archive(args, arc, run, not_in_archive.emplace());
    const int extra = not_in_archive ? static_cast<int>(not_in_archive->size()) : 0;
    if (!output_choice().json) std::printf("%s\n", compare_summary(args, run, extra).c_str());
    const bool stop_sound =
        report_stop(args.archive, arc, ": the entries after it are not compared") == EXIT_DONE;
    // Differences are a result, not a failure: 1, as a comparison of files gives.
    const int status = !stop_sound || run.trouble > 0                      ? EXIT_FAILED
                       : run.differ + run.missing + extra + unmatched == 0 ? EXIT_DONE
                                                                           : EXIT_PARTIAL;
    if (output_choice().json) {
        print_compare_json(stdout, args.archive, args.dir, run.report, not_in_archive, arc.scan,
                           arc.writer_active, status);
    }
    return status;
}

}  // namespace mox::launch

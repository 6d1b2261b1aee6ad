// The replace record beside an archive: the whole protocol (replace_record.h).
#include "launcher/archive/replace_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "launcher/archive/durable.h"
#include "launcher/archive/outside_files.h"
#include "launcher/say/say.h"

namespace mox::launch {

namespace {

constexpr const char* RECORD_FIRST_LINE = "mox replace record 2";

std::string hex_of(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

bool bytes_of_hex(const std::string& hex, std::string& out) {
    out.clear();
    if (hex.size() % 2 != 0) return false;
    auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

// A decimal number of at most `max`, digits only.
bool number_of(const std::string& text, uint64_t max, uint64_t& out) {
    if (text.empty() || text.size() > 20) return false;
    out = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (out > (max - d) / 10) return false;
        out = out * 10 + d;
    }
    return true;
}

std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; in >> f;) out.push_back(f);
    return out;
}

bool same_header(const ArchiveEntry& a, const ArchiveEntry& b) {
    uint8_t x[HEADER_SIZE], y[HEADER_SIZE];
    encode_header(a, x);
    encode_header(b, y);
    return std::memcmp(x, y, HEADER_SIZE) == 0;
}

std::string directory_of(const std::string& archive) {
    std::string real = archive;
    if (char* resolved = ::realpath(archive.c_str(), nullptr)) {
        real = resolved;
        std::free(resolved);
    }
    return parent_directory(real);
}

// The record's name in the form of earlier versions.
std::string old_record_path(const std::string& archive) {
    std::string real = archive;
    if (char* resolved = ::realpath(archive.c_str(), nullptr)) {
        real = resolved;
        std::free(resolved);
    }
    const size_t slash = real.find_last_of('/');
    const std::string base = slash == std::string::npos ? real : real.substr(slash + 1);
    return parent_directory(real) + "/." + base + ".mox-replace";
}

// A writer removes a record of the earlier form when it is the user's own
// regular file; it never reads one.
bool drop_old_record(const std::string& archive) {
    const std::string path = old_record_path(archive);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        return true;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        say(shown_path(path), std::string("a replace record of an earlier mox, not used: cannot "
                                          "remove it: ") +
                                  std::strerror(errno) + "; nothing changed");
        return false;
    }
    say(shown_path(path),
        "a replace record of an earlier mox, which cannot show that it is current: removed, not "
        "used");
    sync_directory(parent_directory(path));  // a removal lost in a crash is removed again
    return true;
}

// Whether every name of the archive of fstat `st` is in the directory
// `dir`: then every writer of it, through any name, found its record.
bool all_names_in(const std::string& dir, const struct stat& st) {
    if (st.st_nlink <= 1) return true;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    nlink_t here = 0;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_ino != st.st_ino) continue;
        struct stat other;
        if (::fstatat(::dirfd(d), e->d_name, &other, AT_SYMLINK_NOFOLLOW) == 0 &&
            other.st_dev == st.st_dev && other.st_ino == st.st_ino) {
            ++here;
        }
    }
    ::closedir(d);
    return here >= st.st_nlink;
}

enum class Found { none, refused, failed, unfit, fits };

// The record of the archive open on `fd`, as a reader may take it: `why`
// says what is wrong when it is refused (not ours) or unfit (ours, but not
// what the archive shows).
Found find_record(const std::string& archive, int fd, const ArchiveScan& scan, std::string& path,
                  std::vector<ArchiveEntry>& back, std::string& why) {
    back.clear();
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
        return Found::failed;
    }
    path = replace_record_path(archive, st);
    std::string text;
    switch (read_beside(path, st, REPLACE_RECORD_CAP, text, why)) {
        case BesideRead::absent:
            return Found::none;
        case BesideRead::refused:
            return Found::refused;
        case BesideRead::failed:
            return Found::failed;
        case BesideRead::read:
            break;
    }
    ReplaceRecord record;
    if (!parse_replace_record(text, record)) {
        why = "not a replace record mox can read";
        return Found::unfit;
    }
    if (!judge_replace_record(record, st, scan, back, why)) return Found::unfit;
    // A writer through a name in another folder finds no record here, and
    // may have removed an entry since (a delete) that this one would give back.
    if (!all_names_in(parent_directory(path), st)) {
        back.clear();
        why = "the archive has names in other folders, through which it may have changed since";
        return Found::unfit;
    }
    return Found::fits;
}

}  // namespace

std::string replace_record_path(const std::string& archive, const struct stat& st) {
    return directory_of(archive) + "/.mox-replace-" +
           std::to_string(static_cast<unsigned long long>(st.st_dev)) + "-" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

std::string format_replace_record(const ReplaceRecord& r) {
    std::ostringstream text;
    text << RECORD_FIRST_LINE << '\n'
         << "archive " << r.dev << ' ' << r.ino << '\n'
         << "end " << r.run.end << '\n';
    for (const std::string& name : r.run.names) {
        text << "name " << hex_of(reinterpret_cast<const uint8_t*>(name.data()), name.size())
             << '\n';
    }
    for (const ArchiveEntry& e : r.run.entries) {
        uint8_t header[HEADER_SIZE];
        encode_header(e, header);
        text << "entry " << e.offset << ' ' << static_cast<unsigned>(e.method) << ' '
             << hex_of(header, HEADER_SIZE) << '\n';
    }
    return text.str();
}

bool parse_replace_record(const std::string& text, ReplaceRecord& out) {
    out = ReplaceRecord{};
    if (text.empty() || text.back() != '\n') return false;  // written whole, or not at all
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != RECORD_FIRST_LINE) return false;
    uint64_t n = 0;
    std::vector<std::string> f;
    if (!std::getline(lines, line) || (f = fields_of(line)).size() != 3 || f[0] != "archive" ||
        !number_of(f[1], UINT64_MAX, out.dev) || !number_of(f[2], UINT64_MAX, out.ino)) {
        return false;
    }
    if (!std::getline(lines, line) || (f = fields_of(line)).size() != 2 || f[0] != "end" ||
        !number_of(f[1], INT64_MAX, n)) {
        return false;
    }
    out.run.end = static_cast<int64_t>(n);
    while (std::getline(lines, line)) {
        f = fields_of(line);
        std::string bytes;
        if (f.size() == 2 && f[0] == "name" && out.run.entries.empty()) {
            if (!bytes_of_hex(f[1], bytes) || bytes.empty() || bytes.size() > SEL_NAME_SIZE) {
                return false;
            }
            out.run.names.push_back(bytes);
            continue;
        }
        uint64_t offset = 0, method = 0;
        if (f.size() != 4 || f[0] != "entry" || !number_of(f[1], INT64_MAX, offset) ||
            !number_of(f[2], 255, method) ||
            (method != METHOD_STORED && method != METHOD_SQUEEZED) || !bytes_of_hex(f[3], bytes) ||
            bytes.size() != HEADER_SIZE) {
            return false;
        }
        ArchiveEntry e;
        decode_header(reinterpret_cast<const uint8_t*>(bytes.data()), e);
        e.offset = static_cast<int64_t>(offset);
        e.method = static_cast<uint8_t>(method);
        out.run.entries.push_back(e);
    }
    return true;
}

bool judge_replace_record(const ReplaceRecord& r, const struct stat& st, const ArchiveScan& scan,
                          std::vector<ArchiveEntry>& back, std::string& why) {
    back.clear();
    if (r.dev != static_cast<uint64_t>(st.st_dev) || r.ino != static_cast<uint64_t>(st.st_ino)) {
        why = "it names another archive";
        return false;
    }
    if (!scan.intact() && !scan.torn()) {
        why = "the archive is damaged";
        return false;
    }
    // Where the archive ends once its torn tail is cut.
    const int64_t ends = scan.torn() ? scan.good_end : scan.stop;
    const int64_t end = r.run.end;
    std::map<int64_t, const ArchiveEntry*> at;  // the entries before the run, by offset
    bool boundary = end == 0;
    size_t next_name = 0;  // the run's names as its entries must follow them
    for (const ArchiveEntry& e : scan.entries) {
        if (e.offset < end) {
            at[e.offset] = &e;
            boundary = boundary || e.end() == end;
            continue;
        }
        while (next_name < r.run.names.size() && r.run.names[next_name] != e.name) ++next_name;
        if (e.removed() || next_name == r.run.names.size()) {
            why = "the archive has changed since (the entry at offset " + std::to_string(e.offset) +
                  " is not one the stopped run wrote)";
            return false;
        }
        ++next_name;
    }
    if (!boundary || end > ends) {
        why = "the archive has changed since (it ends at offset " + std::to_string(ends) +
              "; the replace began at " + std::to_string(end) + ")";
        return false;
    }
    for (const ArchiveEntry& was : r.run.entries) {
        auto it = at.find(was.offset);
        if (it == at.end()) {
            why = "no entry of the archive starts at offset " + std::to_string(was.offset);
            return false;
        }
        const ArchiveEntry& now = *it->second;
        if (!same_header(now, was) || (now.method != was.method && !now.removed()) ||
            now.end() > ends) {
            why = "the entry at offset " + std::to_string(was.offset) + " is not the one recorded";
            return false;
        }
    }
    back = entries_to_give_back(scan, r.run.entries);
    return true;
}

namespace {

std::vector<ArchiveEntry> give_back_of(const std::vector<ArchiveEntry>& entries,
                                       const std::vector<ArchiveEntry>& was) {
    std::map<int64_t, const ArchiveEntry*> recorded;
    for (const ArchiveEntry& r : was) recorded[r.offset] = &r;
    // Per name, the last recorded entry that is removed now, unless a live
    // entry of the name follows it (its replacement was written). An entry
    // replaced within the command by a later file of its name, whose own
    // replacement was not written, is such a last one; the entries before
    // it stay removed, so that the name is never live twice.
    std::map<std::string, ArchiveEntry> last;
    for (const ArchiveEntry& e : entries) {
        if (!e.removed()) {
            last.erase(e.name);
            continue;
        }
        auto r = recorded.find(e.offset);
        if (r == recorded.end()) continue;
        const ArchiveEntry& before = *r->second;
        if (before.removed() || !same_header(before, e)) continue;  // not the entry recorded
        ArchiveEntry old = e;
        old.method = before.method;
        last[e.name] = old;
    }
    std::vector<ArchiveEntry> back;
    for (auto& [name, e] : last) back.push_back(e);
    std::sort(back.begin(), back.end(),
              [](const ArchiveEntry& a, const ArchiveEntry& b) { return a.offset < b.offset; });
    return back;
}

}  // namespace

std::vector<ArchiveEntry> entries_to_give_back(const ArchiveScan& scan,
                                               const std::vector<ArchiveEntry>& was) {
    return give_back_of(scan.entries, was);
}

RunRecord write_run_record(const std::string& archive, int fd, const std::vector<ArchiveEntry>& now,
                           ReplaceRun& run, std::vector<ArchiveEntry>& recorded) {
    if (!recorded.empty()) {
        // Each with its method before the run, as it was recorded.
        for (const ArchiveEntry& e : give_back_of(now, recorded)) run.entries.push_back(e);
    }
    recorded = run.entries;
    if (run.entries.empty()) return RunRecord::none;
    return write_replace_record(archive, fd, run) ? RunRecord::written : RunRecord::failed;
}

bool write_replace_record(const std::string& archive, int fd, const ReplaceRun& run) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    ReplaceRecord r;
    r.dev = static_cast<uint64_t>(st.st_dev);
    r.ino = static_cast<uint64_t>(st.st_ino);
    r.run = run;
    const std::string text = format_replace_record(r);
    if (text.size() > REPLACE_RECORD_CAP) {
        errno = EFBIG;  // larger than any reader takes
        return false;
    }
    const std::string path = replace_record_path(archive, st);
    return replace_file(path, text, 0644) && sync_directory(parent_directory(path));
}

bool remove_replace_record(const std::string& archive, int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    const std::string path = replace_record_path(archive, st);
    if (::unlink(path.c_str()) != 0) return errno == ENOENT;
    return sync_directory(parent_directory(path));
}

namespace {

// A record at `path` that is not used (`found` is not fits), said: one that
// is unfit is removed, one that is refused left as it is. False when it
// cannot be read or removed: nothing may change then.
bool settle_unused_record(Found found, const std::string& path, const std::string& why) {
    switch (found) {
        case Found::none:
        case Found::fits:
            return true;
        case Found::refused:
            say(shown_path(path), "replace record not used: " + why + "; left as it is");
            return true;
        case Found::failed:
            say(shown_path(path), "cannot read the replace record: " + why + "; nothing changed");
            return false;
        case Found::unfit:
            break;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        say(shown_path(path), "replace record not used: " + why + "; cannot remove it: " +
                                  std::strerror(errno) + "; nothing changed");
        return false;
    }
    say(shown_path(path), "replace record not used: " + why + "; removed");
    sync_directory(parent_directory(path));
    return true;
}

// Gives each entry of `back` its old method again, each said, syncs the
// archive and scans it anew. False, said, at the first that fails.
bool give_back(const std::string& archive, int fd, const std::vector<ArchiveEntry>& back,
               ArchiveScan& scan) {
    for (const ArchiveEntry& e : back) {
        if (!restore_method(fd, e)) {
            say(shown_name(e.name),
                std::string("cannot give the old entry back: ") + std::strerror(errno));
            return false;
        }
        say(shown_name(e.name),
            "the old entry is given back: the add that replaced it was stopped before its new "
            "entry was whole");
    }
    if (back.empty()) return true;
    if (!sync_file(fd)) {
        say(shown_path(archive), std::string("cannot write it to disk: ") + std::strerror(errno) +
                                     "; nothing else changed");
        return false;
    }
    scan = scan_archive(fd);
    return true;
}

// Removes the used record at `path`, durably. False, said, when it cannot.
bool remove_used_record(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        say(shown_path(path), std::string("cannot remove the replace record: ") +
                                  std::strerror(errno) + "; nothing else changed");
        return false;
    }
    if (!sync_directory(parent_directory(path))) {
        say(shown_path(parent_directory(path)),
            std::string("cannot write the removal of the replace record to disk: ") +
                std::strerror(errno) + "; nothing else changed");
        return false;
    }
    return true;
}

}  // namespace

bool recover_replace(const std::string& archive, int fd, ArchiveScan& scan) {
    if (!drop_old_record(archive)) return false;
    std::string path, why;
    std::vector<ArchiveEntry> back;
    const Found found = find_record(archive, fd, scan, path, back, why);
    if (found != Found::fits) return settle_unused_record(found, path, why);
    // The record goes only once what it gave back is on disk.
    return give_back(archive, fd, back, scan) && remove_used_record(path);
}

void say_replace_record(const std::string& archive, int fd, const ArchiveScan& scan) {
    std::string path, why;
    std::vector<ArchiveEntry> back;
    switch (find_record(archive, fd, scan, path, back, why)) {
        case Found::none:
            return;
        case Found::refused:
        case Found::unfit:
            say(shown_path(path), "replace record not used: " + why);
            return;
        case Found::failed:
            say(shown_path(path), "cannot read the replace record: " + why);
            return;
        case Found::fits:
            break;
    }
    for (const ArchiveEntry& e : back) {
        say(shown_name(e.name),
            "its old entry is marked removed by an add that was stopped before the new one was "
            "whole; the next mox add or mox repair gives it back");
    }
}

std::vector<ArchiveEntry> replace_record_gives_back(const std::string& archive, int fd,
                                                    const std::vector<ArchiveEntry>& found,
                                                    std::string* problem) {
    ArchiveScan as_found;
    as_found.entries = found;
    as_found.how = ArchiveStop::end_of_file;
    as_found.stop = found.empty() ? 0 : found.back().end();
    as_found.good_end = as_found.stop;
    std::string path, why;
    std::vector<ArchiveEntry> back;
    const Found f = find_record(archive, fd, as_found, path, back, why);
    if (problem != nullptr) {
        problem->clear();
        if (f == Found::refused || f == Found::unfit) {
            *problem = shown_path(path) + ": replace record not used: " + why;
        } else if (f == Found::failed) {
            *problem = shown_path(path) + ": cannot read the replace record: " + why;
        }
    }
    return f == Found::fits ? back : std::vector<ArchiveEntry>{};
}

}  // namespace mox::launch

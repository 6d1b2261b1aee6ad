// The replace record beside an archive (replace_record.h).
#include "launcher/archive/replace_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <sstream>

#include "launcher/archive/durable.h"

namespace mox::launch {

namespace {

constexpr const char* RECORD_FIRST_LINE = "mox replace record 1";

// A name as hex digits, two a byte ("-" for none), so that any byte reads back.
std::string hex_of(const std::string& name) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (char c : name) {
        const auto b = static_cast<uint8_t>(c);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out.empty() ? "-" : out;
}

bool name_of_hex(const std::string& hex, std::string& name) {
    name.clear();
    if (hex == "-") return true;
    if (hex.size() % 2 != 0 || hex.size() > 2 * SEL_NAME_SIZE) return false;
    auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        name += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

}  // namespace

std::string replace_record_path(const std::string& archive) {
    std::string real = archive;
    if (char* resolved = ::realpath(archive.c_str(), nullptr)) {
        real = resolved;
        std::free(resolved);
    }
    const size_t slash = real.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "" : real.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? real : real.substr(slash + 1);
    return dir + "." + base + ".mox-replace";
}

bool write_replace_record(const std::string& archive, int fd,
                          const std::vector<RecordedEntry>& entries) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    std::ostringstream text;
    text << RECORD_FIRST_LINE << '\n'
         << static_cast<unsigned long long>(st.st_dev) << ' '
         << static_cast<unsigned long long>(st.st_ino) << '\n';
    for (const RecordedEntry& e : entries) {
        text << e.offset << ' ' << static_cast<unsigned>(e.method) << ' ' << e.packed_size << ' '
             << hex_of(e.name) << '\n';
    }
    const std::string path = replace_record_path(archive);
    return replace_file(path, text.str(), 0644) && sync_directory(parent_directory(path));
}

RecordState read_replace_record(const std::string& archive, int fd,
                                std::vector<RecordedEntry>& entries) {
    entries.clear();
    std::string text;
    if (!read_whole_file(replace_record_path(archive), text)) {
        return errno == ENOENT ? RecordState::none : RecordState::unreadable;
    }
    std::istringstream lines(text);
    std::string first;
    unsigned long long dev = 0, ino = 0;
    if (!std::getline(lines, first) || first != RECORD_FIRST_LINE || !(lines >> dev >> ino)) {
        return RecordState::unreadable;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) return RecordState::unreadable;
    if (dev != static_cast<unsigned long long>(st.st_dev) ||
        ino != static_cast<unsigned long long>(st.st_ino)) {
        return RecordState::foreign;
    }
    std::string line;
    std::getline(lines, line);  // the rest of the identity line
    if (!line.empty()) return RecordState::unreadable;
    while (std::getline(lines, line)) {
        // offset, method, packed size, name in hex: four fields, no more.
        std::istringstream fields(line);
        long long offset = 0;
        unsigned method = 0;
        long long packed = 0;
        std::string hex, more;
        RecordedEntry e;
        if (!(fields >> offset >> method >> packed >> hex) || (fields >> more) || offset < 0 ||
            method > UCHAR_MAX || packed < INT32_MIN || packed > INT32_MAX ||
            !name_of_hex(hex, e.name)) {
            return RecordState::unreadable;
        }
        e.offset = static_cast<int64_t>(offset);
        e.method = static_cast<uint8_t>(method);
        e.packed_size = static_cast<int32_t>(packed);
        entries.push_back(e);
    }
    return RecordState::found;
}

std::vector<ArchiveEntry> entries_to_give_back(const ArchiveScan& scan,
                                               const std::vector<RecordedEntry>& entries) {
    std::map<int64_t, const RecordedEntry*> recorded;
    for (const RecordedEntry& r : entries) recorded[r.offset] = &r;
    // Per name, the last recorded entry that is removed now, unless a live
    // entry of the name follows it (its replacement was written). An entry
    // replaced within the run by a later file of its name, whose own
    // replacement was not written, is such a last one; the entries before
    // it stay removed, so that the name is never live twice.
    std::map<std::string, ArchiveEntry> last;
    for (const ArchiveEntry& e : scan.entries) {
        if (!e.removed()) {
            last.erase(e.name);
            continue;
        }
        auto r = recorded.find(e.offset);
        if (r == recorded.end()) continue;
        const RecordedEntry& was = *r->second;
        if (was.method == METHOD_REMOVED || was.name != e.name ||
            was.packed_size != e.packed_size) {
            continue;  // not the entry recorded
        }
        ArchiveEntry old = e;
        old.method = was.method;
        last[e.name] = old;
    }
    std::vector<ArchiveEntry> back;
    for (auto& [name, e] : last) back.push_back(e);
    std::sort(back.begin(), back.end(),
              [](const ArchiveEntry& a, const ArchiveEntry& b) { return a.offset < b.offset; });
    return back;
}

bool remove_replace_record(const std::string& archive) {
    const std::string path = replace_record_path(archive);
    if (::unlink(path.c_str()) != 0) return errno == ENOENT;
    return sync_directory(parent_directory(path));
}

}  // namespace mox::launch

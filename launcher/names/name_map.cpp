// The name map: its text, its paths and its file.
#include "launcher/names/name_map.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "launcher/archive/durable.h"
#include "launcher/archive/outside_files.h"
#include "launcher/names/dos_names.h"
#include "launcher/names/stage.h"

namespace mox::launch {

namespace {

// Takes the byte unsigned, so that %02X gives exactly two digits: 0x07 becomes \x07, four
// characters and the closing NUL, well within the buffer.
std::string hex_escape(unsigned char u) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02X", u);
    return buf;
}

// Lower case is taken too, though hex_escape writes upper case, since a map may be edited by hand.
// The -1 has to be tested before the value is used.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Empty components are kept: "/a//b/" gives "", "a", "", "b", "", and an empty path gives one
// empty component. The callers here decide what an empty one means.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        out.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return out;
}

}  // namespace

std::string escape_map_path(const std::string& path) {
    std::string out;
    for (size_t i = 0; i < path.size(); ++i) {
        const auto u = static_cast<unsigned char>(path[i]);
        if (path[i] == '\\') {
            out += "\\\\";
        } else if (path[i] == '\t') {
            out += "\\t";
        } else if (path[i] == '\n') {
            out += "\\n";
        } else if (path[i] == '\r') {
            // parse_map trims blanks around the path, so one at either end has to be escaped to
            // survive: " a b" becomes "\x20a b", the inner blank untouched. Bytes from 0x80 up
            // pass through as they are.
            out += "\\r";
        } else if (u < 0x20 || u == 0x7F || (u == ' ' && (i == 0 || i + 1 == path.size()))) {
            out += hex_escape(u);
        } else {
            out += path[i];
        }
    }
    return out;
}

// On false, `out` holds what was decoded before the bad escape.
bool unescape_map_path(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) return false;
        switch (text[i]) {
            case '\\':
                out += '\\';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 'x': {
                // Here i is at the 'x', and both digits must lie inside the text: in "\x4" i is 1
                // and the size 3, so 3 >= 3 refuses it.
                if (i + 2 >= text.size()) return false;
                int hi = hex_digit(text[i + 1]);
                int lo = hex_digit(text[i + 2]);
                if (hi < 0 || lo < 0) return false;
                out += static_cast<char>(hi * 16 + lo);
                // Steps onto the second digit; the loop's own ++i then leaves it.
                i += 2;
                break;
            }
            default:
                return false;
        }
    }
    return true;
}

std::string map_text_head() {
    return "# mox name map: archive name, then the file's path relative to the folder it was "
           "added from\n";
}

// The name goes in unescaped, so it must hold no blank, tab or newline: parse_map ends it at the
// first of them.
void add_map_line(std::string& text, const std::string& archive_name, const std::string& path) {
    text += archive_name;
    text += '\t';
    text += escape_map_path(path);
    text += '\n';
}

std::string format_map(const std::vector<MapLine>& lines) {
    std::string out = map_text_head();
    for (const MapLine& l : lines) add_map_line(out, l.archive_name, l.path);
    return out;
}

// A bad line adds one error and is left out of `lines`, and the reading goes on, so that one pass
// reports them all.
MapParse parse_map(const std::string& text) {
    MapParse out;
    std::map<std::string, size_t> seen;  // archive name -> line number
    size_t number = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // Blank and comment lines count as well, so that the numbers match those an editor shows.
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        size_t gap = line.find_first_of(" \t", first);
        std::string name = line.substr(first, gap == std::string::npos ? gap : gap - first);
        // Blanks alone after the name also give npos here, and so count as no path.
        size_t path_at = gap == std::string::npos ? gap : line.find_first_not_of(" \t", gap);
        if (path_at == std::string::npos) {
            out.errors.push_back(where + name + " has no path");
            continue;
        }
        // Trailing blanks go before the escapes are decoded, so that a final \x20 still gives its
        // blank.
        size_t path_end = line.find_last_not_of(" \t");
        std::string path;
        if (!unescape_map_path(line.substr(path_at, path_end + 1 - path_at), path)) {
            out.errors.push_back(where + "malformed escape in the path");
            continue;
        }
        std::string why = dos_name_problem(name);
        if (!why.empty()) {
            out.errors.push_back(where + name + " is not a DOS 8.3 name (it " + why + ")");
            continue;
        }
        // Reached only by lines that passed the checks above, so a line refused there does not
        // claim its name. The first good line keeps it.
        auto [it, fresh] = seen.emplace(name, number);
        if (!fresh) {
            out.errors.push_back(where + name + " is mapped already on line " +
                                 std::to_string(it->second));
            continue;
        }
        out.lines.push_back({name, path, number});
    }
    return out;
}

// A leading '/' stays, and the test of out.back() keeps it from being doubled: "/a//./b/" gives
// "/a/b". A path such as "./" gives "".
std::string normalize_path(const std::string& path) {
    std::string out = path.size() > 0 && path[0] == '/' ? "/" : "";
    for (const std::string& c : components(path)) {
        if (c.empty() || c == ".") continue;
        if (!out.empty() && out.back() != '/') out += '/';
        out += c;
    }
    return out;
}

std::string target_path_problem(const std::string& path) {
    // An escape \x00 in a map decodes to a NUL, at which a call that takes c_str() would cut the
    // path short.
    if (path.find('\0') != std::string::npos) return "holds a NUL byte";
    if (!path.empty() && path[0] == '/') return "is absolute";
    bool any = false;
    for (const std::string& c : components(path)) {
        // Refuses any "..", even in "a/../b", which would end up inside.
        if (c == "..") return "leaves the folder through ..";
        if (!c.empty() && c != ".") any = true;
    }
    return any ? "" : "is empty";
}

// `kept` works as a stack, by the text alone with no look at the disk: "../a/./b/../c" drops the
// first "..", pops b and gives "a/c".
std::string map_path_of(const std::string& path) {
    std::vector<std::string> kept;
    for (const std::string& c : components(path)) {
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(c);
    }
    std::string out;
    for (const std::string& c : kept) {
        if (!out.empty()) out += '/';
        out += c;
    }
    return out;
}

bool read_map_file(const std::string& path, MapParse& out, std::string& error) {
    std::string text;
    if (!read_small_file(path, MAP_FILE_CAP, text, error)) return false;
    out = parse_map(text);
    return true;
}

bool write_map_file(const std::string& path, const std::vector<MapLine>& lines,
                    std::string& error) {
    return write_map_text(path, format_map(lines), error);
}

bool write_map_text(const std::string& path, const std::string& text, std::string& error) {
    // The map is read by people and by a later extract: mode 0644 less the umask.
    if (!replace_file(path, text, 0644)) {
        error = std::strerror(errno);
        return false;
    }
    // The rename itself lasts once the folder that holds the map is synced.
    sync_directory(parent_directory(path));
    return true;
}

// Errors are gathered over all lines before the answer. `out` is not cleared, and may hold the
// good lines even on false, so it is to be used only on true.
bool load_target_map(const std::string& file, std::map<std::string, std::string>& out,
                     std::vector<std::string>& errors, const std::string& target) {
    MapParse parse;
    std::string error;
    if (!read_map_file(file, parse, error)) {
        errors.push_back("cannot read it: " + error);
        return false;
    }
    errors = parse.errors;
    struct stat map_st;
    const bool self_known = !target.empty() && ::stat(file.c_str(), &map_st) == 0;
    // Points into parse.lines, which must not change while this is in use.
    std::map<std::string, const MapLine*> by_path;  // the first line of each target path
    for (const MapLine& l : parse.lines) {
        const std::string where =
            "line " + std::to_string(l.line) + ": the path of " + l.archive_name;
        // Checked on the path as written, before its normalised form is used for the comparisons
        // below.
        std::string why = target_path_problem(l.path);
        if (!why.empty()) {
            errors.push_back(where + " " + why);
            continue;
        }
        // Spellings such as "a//b" and "./a/b" become one key here, so that the duplicate check
        // sees them as one path.
        const std::string path = normalize_path(l.path);
        std::string kept;
        // Tests each component, folders included, and stops at the first kept name; min turns npos
        // into the path's end for the last one.
        for (size_t at = 0; at <= path.size() && kept.empty();) {
            const size_t slash = std::min(path.find('/', at), path.size());
            if (is_kept_name(path.substr(at, slash - at))) kept = path.substr(at, slash - at);
            at = slash + 1;
        }
        if (!kept.empty()) {
            errors.push_back(where + " holds " + kept + ", a name mox keeps for its own files");
            continue;
        }
        // Two files to one path: the first one's bytes would be lost.
        auto [first, fresh] = by_path.emplace(path, &l);
        if (!fresh) {
            errors.push_back(where + " is also the path of " + first->second->archive_name +
                             " (line " + std::to_string(first->second->line) + ")");
            continue;
        }
        // Compared by device and inode, so that the map is recognised through a link or another
        // spelling of its path. A path where nothing exists yet fails the stat and passes.
        struct stat st;
        if (self_known && ::stat((target + "/" + path).c_str(), &st) == 0 &&
            st.st_dev == map_st.st_dev && st.st_ino == map_st.st_ino) {
            errors.push_back(where + " is the map itself");
            continue;
        }
        out[l.archive_name] = path;
    }
    return errors.empty();
}

}  // namespace mox::launch

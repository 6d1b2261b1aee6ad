// Paths and shell patterns.
#include "launcher/names/tree_select.h"

#include <fnmatch.h>
#include <strings.h>

#include <algorithm>

namespace mox::launch {

namespace {

bool ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// The result points at the caller's list rather than copying it, so that list must outlive it and
// stay unchanged. Entry k of both flag lists describes pattern k.
PathPatterns path_patterns(const std::vector<std::string>& patterns) {
    PathPatterns p;
    p.patterns = &patterns;
    for (const std::string& pattern : patterns) {
        p.literal.push_back(pattern.find_first_of("*?[\\") == std::string::npos);
        p.ascii.push_back(ascii(pattern));
    }
    return p;
}

bool path_chosen(std::string_view path, std::string_view dos_name,
                 const std::vector<std::string>& patterns, std::vector<bool>& used) {
    return path_chosen(path, dos_name, path_patterns(patterns), used);
}

bool path_chosen(std::string_view path, std::string_view dos_name, const PathPatterns& prepared,
                 std::vector<bool>& used) {
    const std::vector<std::string>& patterns = *prepared.patterns;
    if (patterns.empty()) return true;
    // Marks set for earlier paths survive the resize, so one `used` can gather over many calls.
    used.resize(patterns.size(), false);
    bool chosen = false;
    // fnmatch needs a terminated string, which a prefix of a view is not.
    std::string head;
    const std::string name(dos_name);
    const bool name_ascii = ascii(dos_name);
    // No early exit on a match, since each matching pattern needs its own mark.
    for (size_t k = 0; k < patterns.size(); ++k) {
        const std::string& pattern = patterns[k];
        const char* p = pattern.c_str();
        const bool literal = prepared.literal[k] != 0;
        // A pattern without wildcards matches a name one character for
        // another: in ASCII, one of as many bytes (fnmatch is not asked
        // about any other).
        bool match =
            !name.empty() &&
            !(literal && prepared.ascii[k] && name_ascii && name.size() != pattern.size()) &&
            ::fnmatch(p, name.c_str(), FNM_CASEFOLD) == 0;
        // With "src", "src/main.c" matches because path[3] is '/', while "src2/a.c" does not.
        if (!match && literal) {
            // No wildcard: the path itself or a folder it lies in, case ignored.
            match = path.size() >= pattern.size() &&
                    (path.size() == pattern.size() || path[pattern.size()] == '/') &&
                    ::strncasecmp(path.data(), p, pattern.size()) == 0;
        } else {
            // Tries each leading folder, then the whole path: "s*" meets "src" before
            // "src/main.c".
            for (size_t end = path.find('/'); !match; end = path.find('/', end + 1)) {
                head.assign(path.substr(0, end));
                // FNM_PATHNAME keeps a wildcard from matching '/', so "*.c" does not match
                // "src/main.c" here.
                match = ::fnmatch(p, head.c_str(), FNM_CASEFOLD | FNM_PATHNAME) == 0;
                // Without this stop, npos + 1 would wrap to 0 and the search would start over.
                if (end == std::string_view::npos) break;
            }
        }
        if (match) {
            used[k] = true;
            chosen = true;
        }
    }
    return chosen;
}

}  // namespace mox::launch

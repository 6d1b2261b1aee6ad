// Paths and shell patterns.
#include "launcher/names/tree_select.h"

#include <fnmatch.h>
#include <strings.h>

namespace mox::launch {

bool path_chosen(const std::string& path, const std::string& dos_name,
                 const std::vector<std::string>& patterns, std::vector<bool>& used) {
    if (patterns.empty()) return true;
    used.resize(patterns.size(), false);
    bool chosen = false;
    std::string head;
    for (size_t k = 0; k < patterns.size(); ++k) {
        const std::string& pattern = patterns[k];
        const char* p = pattern.c_str();
        bool match = !dos_name.empty() && ::fnmatch(p, dos_name.c_str(), FNM_CASEFOLD) == 0;
        if (!match && pattern.find_first_of("*?[\\") == std::string::npos) {
            // No wildcard: the path itself or a folder it lies in, case ignored.
            match = path.size() >= pattern.size() &&
                    (path.size() == pattern.size() || path[pattern.size()] == '/') &&
                    ::strncasecmp(path.data(), p, pattern.size()) == 0;
        } else {
            for (size_t end = path.find('/'); !match; end = path.find('/', end + 1)) {
                head.assign(path, 0, end);
                match = ::fnmatch(p, head.c_str(), FNM_CASEFOLD | FNM_PATHNAME) == 0;
                if (end == std::string::npos) break;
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

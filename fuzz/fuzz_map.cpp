// Fuzz target: arbitrary text as a name map, the file a user hands to
// --map. The parse must accept only lines whose archive name is an 8.3 name
// and whose path unescapes; what it accepts must come back the same through
// format_map; a map that extract or compare take (load_target_map) must put
// nothing outside the target; a host path as add records it (map_path_of)
// must stay inside too; and the 8.3 names given to the paths' last
// components must be 8.3 names, all different.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "launcher/names/dos_names.h"
#include "launcher/names/name_map.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mox::launch;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const MapParse parsed = parse_map(text);

    std::set<std::string> names;
    for (const MapLine& l : parsed.lines) {
        check(dos_name_problem(l.archive_name).empty());
        check(names.insert(l.archive_name).second);  // no name twice
        std::string back;
        check(unescape_map_path(escape_map_path(l.path), back) && back == l.path);
        if (l.path.find('\0') == std::string::npos) {  // no host path holds a NUL
            const std::string placed = map_path_of(l.path);
            check(placed.empty() || target_path_problem(placed).empty());
        }
    }

    // The map as extract and compare load it: every path it keeps stays under
    // the target; a map with any line refused is refused whole.
    const int fd = memfd_create("map", MFD_CLOEXEC);
    check(fd >= 0);
    check(write(fd, data, size) == static_cast<ssize_t>(size));
    std::map<std::string, std::string> target;
    std::vector<std::string> errors;
    const bool taken = load_target_map("/proc/self/fd/" + std::to_string(fd), target, errors);
    close(fd);
    check(taken == errors.empty());
    for (const auto& [name, path] : target) {
        check(dos_name_problem(name).empty());
        check(target_path_problem(path).empty());
    }
    // What was accepted is what the map's own text of it reads back as.
    const MapParse again = parse_map(format_map(parsed.lines));
    check(again.errors.empty());
    check(again.lines.size() == parsed.lines.size());
    for (size_t i = 0; i < again.lines.size(); ++i) {
        check(again.lines[i].archive_name == parsed.lines[i].archive_name);
        check(again.lines[i].path == parsed.lines[i].path);
    }

    // The last component of every line as a host file name of its own.
    DosNamer namer;
    std::set<std::string> given;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        size_t slash = line.rfind('/');
        std::string base = slash == std::string::npos ? line : line.substr(slash + 1);
        if (!base.empty()) {
            const std::string name = namer.assign(base);
            if (!name.empty()) {
                check(dos_name_problem(name).empty());
                std::string upper = name;
                for (char& c : upper) {
                    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                }
                check(given.insert(upper).second);
            }
        }
        at = end + 1;
    }
    return 0;
}

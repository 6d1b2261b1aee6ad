// Choosing entries of an archive with a tree index by their paths.
#pragma once

#include <string>
#include <vector>

namespace mox::launch {

// True when `patterns` is empty, or a pattern (a shell pattern, case
// ignored as for 8.3 names) matches `path` or one of the folders it lies in
// ("src" and "s*" choose "src/main.c"), or matches `dos_name` when one is
// given. `used[k]` is set for each pattern k that matches.
bool path_chosen(const std::string& path, const std::string& dos_name,
                 const std::vector<std::string>& patterns, std::vector<bool>& used);

}  // namespace mox::launch

// Choosing entries of an archive with a tree index by their paths.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mox::launch {

// True when `patterns` is empty, or a pattern (a shell pattern, case
// ignored as for 8.3 names) matches `path` or one of the folders it lies in
// ("src" and "s*" choose "src/main.c"), or matches `dos_name` when one is
// given. `used[k]` is set for each pattern k that matches.
bool path_chosen(std::string_view path, std::string_view dos_name,
                 const std::vector<std::string>& patterns, std::vector<bool>& used);

// The same patterns held against many paths: what path_chosen learns of
// each pattern, learnt once.
struct PathPatterns {
    const std::vector<std::string>* patterns = nullptr;
    std::vector<uint8_t> literal;  // no wildcard: *, ?, [ or backslash
    std::vector<uint8_t> ascii;    // bytes below 80h alone
};
PathPatterns path_patterns(const std::vector<std::string>& patterns);
bool path_chosen(std::string_view path, std::string_view dos_name, const PathPatterns& patterns,
                 std::vector<bool>& used);

}  // namespace mox::launch

// Extract runs cut where a path comes again, so that two entries of one
// path are written as two entries of one name are: one run after another.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace mox::launch {

// Cuts each run before an entry whose path (`path_of`, valid while the call
// lasts) an earlier entry of that run takes already. The second entry of one
// path then starts a run of its own once the first is in place, and meets
// that file as any file that exists at its path: the rule for those settles
// it (asked, skipped or replaced), as the next run settles the second entry
// of one name.
void cut_at_repeated_paths(std::vector<std::vector<size_t>>& runs,
                           const std::function<std::string_view(size_t)>& path_of);

}  // namespace mox::launch

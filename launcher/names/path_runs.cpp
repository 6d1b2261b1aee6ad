/*
 * Splits each run of entry indices, in one pass and with the order kept, into runs that hold no
 * path twice.
 */
#include "launcher/names/path_runs.h"

#include <unordered_set>

namespace mox::launch {

void cut_at_repeated_paths(std::vector<std::vector<size_t>>& runs,
                           const std::function<std::string_view(size_t)>& path_of) {
    std::vector<std::vector<size_t>> cut;
    cut.reserve(runs.size());
    std::unordered_set<std::string_view> taken;
    for (std::vector<size_t>& run : runs) {
        taken.clear();
        size_t from = 0;
        for (size_t k = 0; k < run.size(); ++k) {
            // For paths a, b, a, c the second a fails to insert at k = 2: a, b go out as one run,
            // and the next starts at 2 with a already taken.
            if (taken.insert(path_of(run[k])).second) continue;
            cut.emplace_back(run.begin() + static_cast<std::ptrdiff_t>(from),
                             run.begin() + static_cast<std::ptrdiff_t>(k));
            from = k;
            taken.clear();
            taken.insert(path_of(run[k]));
        }
        // Never cut, so the whole run is moved, an empty one too.
        if (from == 0) {
            cut.push_back(std::move(run));
        } else {
            cut.emplace_back(run.begin() + static_cast<std::ptrdiff_t>(from), run.end());
        }
    }
    runs = std::move(cut);
}

}  // namespace mox::launch

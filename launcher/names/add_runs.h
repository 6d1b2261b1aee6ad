// An add cut into as few worker runs as the worker's list allows, whatever
// the folders its files come from.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "launcher/names/run_plan.h"

namespace mox::launch {

// Runs of the plan's files (refused ones left out) in plan order, each of
// at most `limit` files: a run ends before a file whose archive name it
// holds already (byte for byte, as the worker compares names), so that
// every file of a run has a name of its own in the one folder the worker
// sees, and a later file of a name meets the earlier one's entry as it
// would in a run of its own. A run of one folder whose files keep their
// names runs in that folder (`staged` false, `dir` the folder); any other
// run is staged: the worker sees its files through links under their
// archive names (`dir` is then the folder of its first file). The entries
// come out in the order of the plan, as the runs of one folder each give.
std::vector<AddRun> plan_add_runs_across(const std::vector<PlannedFile>& plan,
                                         size_t limit = SEL_COUNT_MAX);
// The same for the files plan[chosen[k]] alone (none refused), in the order
// of `chosen`: a run's files are positions in `chosen`.
std::vector<AddRun> plan_add_runs_across(const std::vector<PlannedFile>& plan,
                                         const std::vector<size_t>& chosen,
                                         size_t limit = SEL_COUNT_MAX);

// The host path of a walked file, for a command working in `base`.
std::string host_path_of(const std::string& base, const WalkedFile& file);

}  // namespace mox::launch

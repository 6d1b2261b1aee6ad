// Cutting an add into runs across folders.
#include "launcher/names/add_runs.h"

#include <unordered_set>

namespace mox::launch {

namespace {

// Runs of `count` files, file k being at(k).
template <typename At>
std::vector<AddRun> runs_across(size_t count, const At& at, size_t limit) {
    std::vector<AddRun> runs;
    std::unordered_set<std::string> names;  // the names the last run holds
    bool one_folder = true;                 // the last run's files share its folder
    // `staged` can be settled only when a run is complete, as its last file may be the renamed one
    // or the one from another folder. Called before each new run and once after the loop.
    auto close_run = [&]() {
        if (runs.empty()) return;
        AddRun& r = runs.back();
        bool renamed = false;
        for (size_t i : r.files) renamed = renamed || at(i).renamed;
        r.staged = renamed || !one_folder;
    };
    for (size_t i = 0; i < count; ++i) {
        const PlannedFile& p = at(i);
        // A refused file has no archive name; it is passed over without ending the run.
        if (p.archive_name.empty()) continue;
        // With room in the limit, A.TXT, B.TXT, A.TXT become the runs {0, 1} and {2}: the second
        // A.TXT may not share a run with the first.
        if (runs.empty() || runs.back().files.size() >= limit || names.count(p.archive_name) != 0) {
            close_run();
            runs.emplace_back();
            runs.back().dir = p.file.dir;
            names.clear();
            one_folder = true;
        }
        AddRun& r = runs.back();
        one_folder = one_folder && p.file.dir == r.dir;
        // Stores the position `i`, not the file, so close_run must look it up through the same
        // `at`.
        r.files.push_back(i);
        names.insert(p.archive_name);
    }
    close_run();
    return runs;
}

}  // namespace

std::vector<AddRun> plan_add_runs_across(const std::vector<PlannedFile>& plan, size_t limit) {
    return runs_across(
        plan.size(), [&plan](size_t i) -> const PlannedFile& { return plan[i]; }, limit);
}

std::vector<AddRun> plan_add_runs_across(const std::vector<PlannedFile>& plan,
                                         const std::vector<size_t>& chosen, size_t limit) {
    return runs_across(
        chosen.size(), [&](size_t k) -> const PlannedFile& { return plan[chosen[k]]; }, limit);
}

std::string host_path_of(const std::string& base, const WalkedFile& file) {
    if (file.dir.empty()) return base + "/" + file.name;
    // A folder with an absolute path stands by itself, and `base` is not used.
    if (file.dir.front() == '/') return file.path();
    return base + "/" + file.path();
}

}  // namespace mox::launch

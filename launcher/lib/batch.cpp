// Archive names for an add's files, and the cut of a command into runs.
#include "launcher/lib/batch.h"

#include <set>
#include <unordered_set>

#include "launcher/lib/select.h"

namespace mox::launch {

namespace {

// Settles the archive names of an add's files and cuts adds and extracts into runs of bounded
// size. plan_names works in passes: names that fit are kept, then names known from the map are
// given back, then the namer makes new ones, each pass claiming its names before the next.
// plan_add_runs groups the named files by folder. Runs hold indexes into the plan or the entry
// list, so those must keep their order while the runs are used.
constexpr int64_t FILE_SIZE_LIMIT = int64_t{1} << 31;

std::string upper(const std::string& s) {
    std::string out = s;
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace

std::vector<PlannedFile> plan_names(const std::vector<WalkedFile>& files,
                                    const std::vector<ArchiveEntry>& live,
                                    const AddNaming& naming) {
    std::vector<PlannedFile> plan;
    plan.reserve(files.size());
    DosNamer namer;
    // This steers only the namer: a file whose own name fits keeps it even when the archive has
    // that name already.
    for (const ArchiveEntry& e : live) namer.reserve(e.name);
    std::set<std::string> in_run;  // upper case: the run's names, as DOS compares them
    std::vector<size_t> unfit;
    for (const WalkedFile& f : files) {
        PlannedFile p;
        p.file = f;
        if (f.size >= FILE_SIZE_LIMIT) {
            p.refusal = "2 GiB or more: the archive cannot hold it";
        } else if (fits_83(f.name)) {
            p.archive_name = f.name;
            in_run.insert(upper(f.name));
            namer.reserve(f.name);
        } else if (!naming.dos_names) {
            p.refusal = "not a DOS 8.3 name: it " + dos_name_problem(f.name) +
                        " (--dos-names gives it one)";
        } else {
            // Unfit files wait until every fitting name is taken, so a file later in the walk
            // cannot lose its own name to a made-up one.
            unfit.push_back(plan.size());
        }
        plan.push_back(std::move(p));
    }
    if (unfit.empty()) return plan;

    // The names the map gave these paths before go first, where this run has
    // not taken them; the namer then stays clear of them.
    std::map<std::string, std::string> by_path;
    // Turned round from name-to-path; if several names share a path, the last one met wins.
    for (const auto& [name, path] : naming.known) by_path[path] = name;
    std::vector<size_t> fresh;
    for (size_t i : unfit) {
        PlannedFile& p = plan[i];
        auto it = by_path.find(map_path_of(p.file.path()));
        // The insert stands last because it claims the name: it runs only for a known name that
        // fits, and fails when this run has that name in any letter case. The file then gets a
        // fresh name.
        if (it != by_path.end() && fits_83(it->second) && in_run.insert(upper(it->second)).second) {
            p.archive_name = it->second;
            p.renamed = true;
            p.reused = true;
            namer.reserve(it->second);
        } else {
            fresh.push_back(i);
        }
    }
    for (size_t i : fresh) {
        PlannedFile& p = plan[i];
        p.archive_name = namer.assign(p.file.name);
        p.renamed = true;
        in_run.insert(upper(p.archive_name));
    }
    return plan;
}

std::vector<AddRun> plan_add_runs(const std::vector<PlannedFile>& plan, size_t limit) {
    std::vector<AddRun> runs;
    std::map<std::string, std::vector<size_t>> by_dir;
    // by_dir sorts its folders; this keeps them in the order the plan first meets them.
    std::vector<std::string> order;
    for (size_t i = 0; i < plan.size(); ++i) {
        // No name means the file was refused, so it joins no run.
        if (plan[i].archive_name.empty()) continue;
        auto [it, fresh] = by_dir.try_emplace(plan[i].file.dir);
        if (fresh) order.push_back(plan[i].file.dir);
        it->second.push_back(i);
    }
    for (const std::string& dir : order) {
        const std::vector<size_t>& files = by_dir[dir];
        bool staged = false;
        // One renamed file marks the whole folder as staged, including those of its runs that hold
        // no renamed file.
        for (size_t i : files) staged = staged || plan[i].renamed;
        // Five files with a limit of 2 give runs of 2, 2 and 1. The limit must be above 0, or `at`
        // would not advance.
        for (size_t at = 0; at < files.size(); at += limit) {
            AddRun r;
            r.dir = dir;
            r.staged = staged;
            r.files.assign(
                files.begin() + static_cast<std::ptrdiff_t>(at),
                files.begin() + static_cast<std::ptrdiff_t>(std::min(at + limit, files.size())));
            runs.push_back(std::move(r));
        }
    }
    return runs;
}

std::vector<size_t> entries_met(const std::vector<ArchiveEntry>& entries,
                                const std::vector<std::string>& names, size_t limit) {
    std::unordered_set<std::string> wanted(names.begin(), names.end());
    std::vector<size_t> out;
    // Names are compared byte for byte here, so letter case counts, unlike in plan_names. Several
    // live entries of one name each count towards the limit.
    for (size_t i = 0; i < entries.size() && out.size() < limit; ++i) {
        if (!entries[i].removed() && wanted.count(entries[i].name) != 0) out.push_back(i);
    }
    return out;
}

std::vector<std::vector<size_t>> plan_extract_runs(const std::vector<ArchiveEntry>& entries,
                                                   const std::vector<size_t>& chosen, bool distinct,
                                                   size_t limit) {
    std::vector<std::vector<size_t>> runs;
    std::unordered_set<std::string> names;
    for (size_t i : chosen) {
        // With distinct, a repeated name opens a new run, so no run holds a name twice: A, B, A
        // becomes A, B and then A. Only the newest run is looked at, which keeps the chosen order.
        if (runs.empty() || runs.back().size() >= limit ||
            (distinct && names.count(entries[i].name) != 0)) {
            runs.emplace_back();
            names.clear();
        }
        runs.back().push_back(i);
        if (distinct) names.insert(entries[i].name);
    }
    return runs;
}

}  // namespace mox::launch

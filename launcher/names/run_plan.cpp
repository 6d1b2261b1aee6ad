// Archive names for an add's files, and the cut of a command into runs.
#include "launcher/names/run_plan.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string_view>
#include <unordered_set>

#include "launcher/names/select.h"
#include "launcher/run/image.h"

namespace mox::launch {

namespace {

constexpr int64_t FILE_SIZE_LIMIT = int64_t{1} << 31;

char upper_char(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The names a run gives, as DOS compares them (ASCII case ignored): held as
// the indices of the plan's files that have them, in an open addressing
// table (4 bytes a slot, where a set of the names took 80 bytes a name).
class RunNames {
   public:
    explicit RunNames(const std::vector<PlannedFile>& plan) : plan_(plan) {
        size_t capacity = 16;
        while (capacity < 2 * plan.size()) capacity *= 2;
        slots_.assign(capacity, NONE);
    }
    bool contains(const std::string& name) const { return slots_[slot_of(name)] != NONE; }
    // plan[i].archive_name joins the names (when no name of the run is it).
    void insert(size_t i) {
        const size_t k = slot_of(plan_[i].archive_name);
        if (slots_[k] == NONE) slots_[k] = static_cast<uint32_t>(i);
    }

   private:
    static constexpr uint32_t NONE = UINT32_MAX;
    const std::vector<PlannedFile>& plan_;
    std::vector<uint32_t> slots_;

    static bool same(const std::string& a, const std::string& b) {
        if (a.size() != b.size()) return false;
        for (size_t k = 0; k < a.size(); ++k) {
            if (upper_char(a[k]) != upper_char(b[k])) return false;
        }
        return true;
    }
    size_t slot_of(const std::string& name) const {
        uint64_t h = 1469598103934665603u;  // FNV-1a of the upper-case bytes
        for (char c : name) h = (h ^ static_cast<unsigned char>(upper_char(c))) * 1099511628211u;
        const size_t mask = slots_.size() - 1;
        size_t k = static_cast<size_t>(h) & mask;
        while (slots_[k] != NONE && !same(plan_[slots_[k]].archive_name, name)) k = (k + 1) & mask;
        return k;
    }
};

// A line of the name map: the archive name, then the path it was given to.
using Known = std::pair<const std::string, std::string>;

// The map's lines sorted by path (stably: of one path, the last name is
// found), where a map of copies of them took as much again.
std::vector<const Known*> known_by_path(const AddNaming& naming) {
    std::vector<const Known*> by_path;
    by_path.reserve(naming.known.size());
    for (const Known& k : naming.known) by_path.push_back(&k);
    std::stable_sort(by_path.begin(), by_path.end(),
                     [](const Known* a, const Known* b) { return a->second < b->second; });
    return by_path;
}

// The name the map gave `path` (the last of several), nullptr for none.
const std::string* known_name_of(const std::vector<const Known*>& by_path,
                                 const std::string& path) {
    auto it = std::upper_bound(by_path.begin(), by_path.end(), path,
                               [](const std::string& p, const Known* k) { return p < k->second; });
    if (it == by_path.begin() || (*(it - 1))->second != path) return nullptr;
    return &(*(it - 1))->first;
}

// The first pass of name_files: refuses the files too large for the
// archive and, with dos_names, gives each file the name the map gave its
// path before, when it fits 8.3 and the run has not taken it, so that the
// files meet their old entries. Sets named[i] for each file it settles.
void name_known(std::vector<PlannedFile>& plan, const AddNaming& naming, RunNames& in_run,
                DosNamer& namer, std::vector<bool>& named) {
    const std::vector<const Known*> by_path = known_by_path(naming);
    for (size_t i = 0; i < plan.size(); ++i) {
        const WalkedFile& f = plan[i].file;
        if (f.size >= FILE_SIZE_LIMIT) {
            plan[i].refusal = "2 GiB or more: the archive cannot hold it";
            named[i] = true;
            continue;
        }
        if (!naming.dos_names) continue;
        const std::string* known = known_name_of(by_path, map_path_of(f.path()));
        if (known == nullptr || !fits_83(*known)) continue;
        if (in_run.contains(*known)) continue;
        plan[i].archive_name = *known;
        in_run.insert(i);
        plan[i].renamed = *known != f.name;
        plan[i].reused = true;
        namer.reserve(*known);
        named[i] = true;
    }
}

// The second pass: the files not named yet whose own names fit keep them.
// With dos_names one that an earlier file of the run has, or that the map
// gives to another path, is renamed as any other, so that every file keeps
// a name of its own; without, a name that does not fit is refused, as the
// archive's name policy has it. Returns the files left to rename, in order.
std::vector<size_t> name_fitting(std::vector<PlannedFile>& plan, const AddNaming& naming,
                                 RunNames& in_run, DosNamer& namer,
                                 const std::vector<bool>& named) {
    std::vector<size_t> unfit;
    for (size_t i = 0; i < plan.size(); ++i) {
        if (named[i]) continue;
        const WalkedFile& f = plan[i].file;
        if (fits_83(f.name)) {
            auto owner = naming.known.find(f.name);
            const bool taken = in_run.contains(f.name) || (owner != naming.known.end() &&
                                                           owner->second != map_path_of(f.path()));
            if (!naming.dos_names || !taken) {
                plan[i].archive_name = f.name;
                in_run.insert(i);
                namer.reserve(f.name);
                continue;
            }
        } else if (!naming.dos_names) {
            plan[i].refusal = "not a DOS 8.3 name: it " + dos_name_problem(f.name) +
                              " (--dos-names gives it one)";
            continue;
        }
        unfit.push_back(i);
    }
    return unfit;
}

// The names of the plan's files (plan[i].file set, nothing else).
void name_files(std::vector<PlannedFile>& plan, const std::vector<ArchiveEntry>& live,
                const AddNaming& naming) {
    DosNamer namer;
    for (const ArchiveEntry& e : live) namer.reserve(e.name);
    RunNames in_run(plan);  // the run's names, as DOS compares them
    std::vector<bool> named(plan.size(), false);
    name_known(plan, naming, in_run, namer, named);
    const std::vector<size_t> unfit = name_fitting(plan, naming, in_run, namer, named);
    // Last the new names, clear of the archive's and the run's.
    for (size_t i : unfit) {
        plan[i].archive_name = namer.assign(plan[i].file.name);
        plan[i].renamed = true;
        in_run.insert(i);
    }
}

}  // namespace

std::vector<PlannedFile> plan_names(const std::vector<WalkedFile>& files,
                                    const std::vector<ArchiveEntry>& live,
                                    const AddNaming& naming) {
    std::vector<PlannedFile> plan(files.size());
    for (size_t i = 0; i < files.size(); ++i) plan[i].file = files[i];
    name_files(plan, live, naming);
    return plan;
}

std::vector<PlannedFile> plan_names(std::vector<WalkedFile>&& files,
                                    const std::vector<ArchiveEntry>& live,
                                    const AddNaming& naming) {
    std::vector<PlannedFile> plan;
    plan.reserve(files.size());
    for (WalkedFile& f : files) plan.emplace_back().file = std::move(f);
    std::vector<WalkedFile>().swap(files);
    name_files(plan, live, naming);
    return plan;
}

std::vector<AddRun> plan_add_runs(const std::vector<PlannedFile>& plan, size_t limit) {
    std::vector<AddRun> runs;
    std::map<std::string, std::vector<size_t>> by_dir;
    std::vector<std::string> order;
    for (size_t i = 0; i < plan.size(); ++i) {
        if (plan[i].archive_name.empty()) continue;
        auto [it, fresh] = by_dir.try_emplace(plan[i].file.dir);
        if (fresh) order.push_back(plan[i].file.dir);
        it->second.push_back(i);
    }
    for (const std::string& dir : order) {
        const std::vector<size_t>& files = by_dir[dir];
        bool staged = false;
        for (size_t i : files) staged = staged || plan[i].renamed;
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
    for (size_t i = 0; i < entries.size() && out.size() < limit; ++i) {
        if (entries[i].removed() || wanted.count(entries[i].name) == 0) continue;
        out.push_back(i);
        wanted.erase(entries[i].name);  // the worker meets the first of a name only
    }
    return out;
}

size_t NameIndex::slot_of(const std::vector<ArchiveEntry>& entries, const std::string& name) const {
    const size_t mask = slots_.size() - 1;
    size_t k = std::hash<std::string_view>()(name) & mask;
    while (slots_[k].first != NONE && entries[slots_[k].first].name != name) k = (k + 1) & mask;
    return k;
}

void NameIndex::grow(const std::vector<ArchiveEntry>& entries, size_t capacity) {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(capacity, Slot());
    for (const Slot& s : old) {
        if (s.first != NONE) slots_[slot_of(entries, entries[s.first].name)] = s;
    }
}

void NameIndex::reserve(const std::vector<ArchiveEntry>& entries, size_t names) {
    next_.reserve(names);
    size_t capacity = 16;
    while (3 * capacity < 4 * names) capacity *= 2;
    if (capacity > slots_.size()) grow(entries, capacity);
}

void NameIndex::add(const std::vector<ArchiveEntry>& entries, const std::string& name, size_t i) {
    if (slots_.empty() || 4 * (names_ + 1) > 3 * slots_.size()) {
        grow(entries, std::max<size_t>(16, slots_.size() * 2));
    }
    const size_t k = slot_of(entries, name);
    Slot& s = slots_[k];
    next_.push_back(NONE);
    if (s.first == NONE) {
        s.first = s.last = static_cast<uint32_t>(i);
        ++names_;
        return;
    }
    next_[s.last] = static_cast<uint32_t>(i);
    s.last = static_cast<uint32_t>(i);
}

size_t NameIndex::first_live(const std::vector<ArchiveEntry>& entries,
                             const std::string& name) const {
    if (slots_.empty()) return SIZE_MAX;
    for (uint32_t i = slots_[slot_of(entries, name)].first; i != NONE; i = next_[i]) {
        if (!entries[i].removed()) return i;
    }
    return SIZE_MAX;
}

NameIndex index_by_name(const std::vector<ArchiveEntry>& entries) {
    NameIndex index;
    index.reserve(entries, entries.size());
    for (size_t i = 0; i < entries.size(); ++i) index.add(entries, entries[i].name, i);
    return index;
}

std::vector<size_t> entries_met(const std::vector<ArchiveEntry>& entries, const NameIndex& index,
                                const std::vector<std::string>& names, size_t limit) {
    // A name twice meets one entry: it is there twice, and goes once the
    // list is sorted (no set of the run's names).
    std::vector<size_t> out;
    out.reserve(names.size());
    for (const std::string& n : names) {
        const size_t i = index.first_live(entries, n);  // the first live entry of the name
        if (i != SIZE_MAX) out.push_back(i);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    if (out.size() > limit) out.resize(limit);
    return out;
}

size_t extract_run_limit(size_t name_len) {
    size_t low = 0, high = SEL_COUNT_MAX;  // records_fit holds for `low`
    while (low < high) {
        const size_t mid = (low + high + 1) / 2;
        if (records_fit(0, mid, name_len)) {
            low = mid;
        } else {
            high = mid - 1;
        }
    }
    return low;
}

std::vector<std::vector<size_t>> plan_extract_runs(const std::vector<ArchiveEntry>& entries,
                                                   const std::vector<size_t>& chosen, bool distinct,
                                                   size_t limit) {
    std::vector<std::vector<size_t>> runs;
    std::unordered_set<std::string> names;
    for (size_t i : chosen) {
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

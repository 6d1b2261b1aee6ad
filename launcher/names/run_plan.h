// How one command becomes several worker runs. The workers' lists hold at
// most 32,767 names and a worker sees one directory; the launcher settles
// each file's archive name first, then cuts the work into runs: for add, one
// or more per directory (plan_add_runs) or as few as the list allows across
// directories (add_runs.h), each with the archive's entries that its
// names can meet; for extract, runs of the chosen entries in archive order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "launcher/archive/archive.h"
#include "launcher/names/dos_names.h"
#include "launcher/names/name_map.h"
#include "launcher/names/walk.h"

namespace mox::launch {

// Why the archive cannot hold a file, in words; empty for most files, so
// held apart from the file (a pointer's room in the plan, not a string's).
class Refusal {
   public:
    Refusal() = default;
    Refusal(const Refusal& other) { *this = other; }
    Refusal(Refusal&&) = default;
    Refusal& operator=(const Refusal& other) {
        if (this != &other)
            text_ = other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr;
        return *this;
    }
    Refusal& operator=(Refusal&&) = default;
    Refusal& operator=(std::string text) {
        text_ = text.empty() ? nullptr : std::make_unique<std::string>(std::move(text));
        return *this;
    }
    bool empty() const { return !text_; }
    const std::string& str() const { return text_ ? *text_ : none(); }
    friend bool operator==(const Refusal& a, const std::string& b) { return a.str() == b; }
    friend bool operator==(const Refusal& a, const char* b) { return a.str() == b; }

   private:
    std::unique_ptr<std::string> text_;  // null for none
    static const std::string& none() {
        static const std::string empty;
        return empty;
    }
};

// One file an add was asked for, and the name it gets in the archive.
struct PlannedFile {
    WalkedFile file;
    std::string archive_name;  // empty when refused
    Refusal refusal;           // why the archive cannot hold it
    bool renamed = false;      // archive_name is not the host name
    bool reused = false;       // the name map gave it the name it had before
};

struct AddNaming {
    bool dos_names = false;  // give names that are not 8.3 names one of their own
    // The name map of the archive as it stands (archive name -> path): a
    // file whose path it lists gets that name again, so that it meets the
    // entry it left before.
    std::map<std::string, std::string> known;
};

// The archive name of each walked file, in walk order. A name that is an
// 8.3 name stays as it is; any other is refused ("not a DOS 8.3 name: it
// holds a blank", with --dos-names named as the way out) or, with
// dos_names, given a unique 8.3 name: the one the map knows for its path
// when that is free in this run, else the DosNamer's, clear of every live
// entry's name and of every 8.3 name of the run. With dos_names an 8.3 name
// that an earlier file of the run has (ASCII case ignored), or that the map
// gives to a file of another path, is renamed the same way, so that a tree
// of folders keeps a name for each file. Files of 2 GiB or more are
// refused. A file's path in the map is map_path_of(file.path()).
std::vector<PlannedFile> plan_names(const std::vector<WalkedFile>& files,
                                    const std::vector<ArchiveEntry>& live, const AddNaming& naming);
// The same, the files moved into the plan (`files` is left empty).
std::vector<PlannedFile> plan_names(std::vector<WalkedFile>&& files,
                                    const std::vector<ArchiveEntry>& live, const AddNaming& naming);

// A worker run of an add: files of one directory (indices into the plan),
// at most SEL_COUNT_MAX, none refused. `staged`: some file of it has an
// archive name that is not its host name, so the worker must see the files
// under their archive names in a directory of their own.
struct AddRun {
    std::string dir;
    bool staged = false;
    std::vector<size_t> files;
};
std::vector<AddRun> plan_add_runs(const std::vector<PlannedFile>& plan,
                                  size_t limit = SEL_COUNT_MAX);

// The entries a run's names can meet: for each of `names`, the first live
// entry of that name byte for byte (the add worker compares so, and stops at
// the first match), in archive order, at most `limit`.
std::vector<size_t> entries_met(const std::vector<ArchiveEntry>& entries,
                                const std::vector<std::string>& names,
                                size_t limit = SEL_COUNT_MAX);
// The same through an index of `entries` by name (each name's indices in
// rising order), for a command of many runs over a large archive.
// The index holds no names: it finds them in `entries`, whose first
// size() entries it indexes (12 to 20 bytes an entry, where a map of names
// took ten times as much).
class NameIndex {
   public:
    // entries[i] (or the one about to be put there, named `name`) is
    // indexed: i is size(), the entries before it are indexed.
    void add(const std::vector<ArchiveEntry>& entries, const std::string& name, size_t i);
    // The first entry of `name` that is not removed, or SIZE_MAX.
    size_t first_live(const std::vector<ArchiveEntry>& entries, const std::string& name) const;
    // Room for `names` entries in all (the entries indexed so far among them).
    void reserve(const std::vector<ArchiveEntry>& entries, size_t names);
    size_t size() const { return next_.size(); }

   private:
    static constexpr uint32_t NONE = UINT32_MAX;
    struct Slot {
        uint32_t first = NONE;  // the name's entries, first and last
        uint32_t last = NONE;
    };
    std::vector<Slot> slots_;     // open addressing; a power of two long, at most 3/4 full
    std::vector<uint32_t> next_;  // each entry's next entry of its name, or NONE
    size_t names_ = 0;

    size_t slot_of(const std::vector<ArchiveEntry>& entries, const std::string& name) const;
    void grow(const std::vector<ArchiveEntry>& entries, size_t capacity);
};
NameIndex index_by_name(const std::vector<ArchiveEntry>& entries);
std::vector<size_t> entries_met(const std::vector<ArchiveEntry>& entries, const NameIndex& index,
                                const std::vector<std::string>& names,
                                size_t limit = SEL_COUNT_MAX);

// The most entries an extract run's list can hold with an archive name of
// `name_len` characters: SEL_COUNT_MAX, or fewer where the list and its
// offsets table would not fit in conventional memory (image.h).
size_t extract_run_limit(size_t name_len);

// Extract runs: the chosen entries (indices) in archive order, cut into
// runs of at most `limit`; with `distinct`, a run also ends before a name it
// holds already (every file of a run then has a name of its own, as a run
// into one directory that is renamed afterwards needs).
std::vector<std::vector<size_t>> plan_extract_runs(const std::vector<ArchiveEntry>& entries,
                                                   const std::vector<size_t>& chosen, bool distinct,
                                                   size_t limit = SEL_COUNT_MAX);

}  // namespace mox::launch

// The commands of the mox program. Each returns the program's exit status and
// writes its report to standard output, problems to standard error.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mox::launch {

// What to answer when a name already exists (in the archive, or on disk).
enum class Existing { ask, skip, replace, replace_all, abort };

struct AddArgs {
    std::string archive;
    std::vector<std::string> patterns;
    bool store = false;
    bool move = false;
    bool ark_files = false;
    std::optional<Existing> existing;  // unset: ask on a terminal, else skip
    bool batch = false;                // no live view, no question, no key wait
    bool json = false;                 // the report as JSON, with the worker's status
    std::string dir = ".";
    bool no_wait = false;               // another mox holds the archive: fail at once (EXIT_IN_USE)
    bool recursive = false;             // directories named: their whole tree
    bool dos_names = false;             // names that are no 8.3 names get one of their own
    std::string map;                    // name map to keep: archive name and original path
    std::vector<std::string> excludes;  // names and paths left out of the walk
    bool update = false;  // only files newer than their archived copy, which they replace
    unsigned jobs = 1;    // workers at once (-j); the archive's bytes do not depend on it
    // The source "-": the one file is standard input, copied into `dir`; it
    // is shown as "-", as the user named it, never by the copy's path.
    bool standard_input = false;
};

struct ExtractArgs {
    std::string archive;
    std::vector<std::string> patterns;
    bool move = false;
    std::optional<Existing> existing;
    bool batch = false;
    bool json = false;
    std::string dir = ".";
    bool no_wait = false;               // with --move: another mox holds the archive, fail at once
    std::string map;                    // name map: each entry to its path under `dir`
    bool flat = false;                  // the tree index left alone: every entry under its 8.3 name
    std::vector<std::string> excludes;  // paths (and 8.3 names) left out
    bool to_stdout = false;             // the contents onto standard output, no file written
    unsigned jobs = 1;                  // workers at once (-j); the files do not depend on it
};

struct RepairArgs {
    std::string archive;
    std::string salvage;  // "": repair in place; else the new archive to write
    bool no_wait = false;
};

struct CompareArgs {
    std::string archive;
    std::string dir = ".";
    std::string map;                    // name map: where each entry's file lies under `dir`
    bool all = false;                   // also list the files under `dir` that no entry stands for
    std::vector<std::string> patterns;  // paths or shell patterns; empty: everything
};

int cmd_add(const AddArgs& args);
// `all`: the removed entries too.
int cmd_list(const std::string& archive, bool json, bool all);
int cmd_extract(const ExtractArgs& args);
int cmd_test(const std::string& archive);
int cmd_compare(const CompareArgs& args);
// A torn tail cut back in place; with `salvage`, every complete entry (also
// those after damage) copied into a new archive, the archive left as it is.
int cmd_repair(const RepairArgs& args);

struct DeleteArgs {
    std::string archive;
    std::vector<std::string> patterns;  // at least one
    bool no_wait = false;
};
// The chosen live entries marked removed (7Fh), the archive synced.
int cmd_delete(const DeleteArgs& args);

struct CompactArgs {
    std::string archive;
    bool no_wait = false;
};
// The archive rewritten without removed entries and torn tail, by rename.
int cmd_compact(const CompactArgs& args);

}  // namespace mox::launch

// Host names and the archive's DOS 8.3 names: why a host name is not one,
// and unique 8.3 names for the files that have none (BASE~N.EXT on a clash).
// The name map that records where a renamed file came from is name_map.h.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mox::launch {

// Why `name` is not a DOS 8.3 name an archive entry can hold, in a few words
// ("longer than 8 characters before the dot", "holds a blank", ...); empty
// when it is one (the rules of fits_83 in select.h).
std::string dos_name_problem(const std::string& name);

// The 8.3 form of a host name before any clash is settled: leading dots
// dropped, base and extension split at the last dot, ASCII letters upper
// case, each character the format forbids (a blank, a dot in the base, one
// of "*+,/:;<=>?[\]|, a control character, each non-ASCII character) turned
// into '_', the base cut to 8 characters and the extension to 3.
std::string dos_form(const std::string& host_name);

// Gives each host name a unique 8.3 name. Names compare as DOS compares
// them, ASCII case ignored. Reserve the names already in use (the archive's,
// the run's own 8.3 names) first; then `assign` hands out the 8.3 form, or on
// a clash BASE~N.EXT with the smallest N that is free (the base cut so that
// BASE~N keeps 8 characters).
class DosNamer {
   public:
    void reserve(const std::string& name);
    bool taken(const std::string& name) const;
    std::string assign(const std::string& host_name);

   private:
    // The names taken, upper case, one after another in one arena (each
    // led by its length in two bytes), found through an open addressing
    // table of their places (0: an empty slot): a few bytes a name.
    std::string arena_;
    std::vector<uint32_t> slots_;
    size_t count_ = 0;
    std::map<std::string, unsigned> next_;  // upper-case form -> first N to try

    // Adds `name` (upper case); false when it is taken already.
    bool insert(const std::string& name);
    size_t slot_of(std::string_view name) const;
    std::string_view at(uint32_t place) const;
};

}  // namespace mox::launch

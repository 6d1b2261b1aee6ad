// 8.3 names for host files.
#include "launcher/names/dos_names.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "launcher/archive/durable.h"
#include "launcher/archive/outside_files.h"
#include "launcher/names/stage.h"

namespace mox::launch {

namespace {

// Printable ASCII that an 8.3 name may not hold, besides the blank.
constexpr const char* FORBIDDEN = "\"*+,/:;<=>?[\\]|";
constexpr size_t BASE_MAX = 8;
constexpr size_t EXT_MAX = 3;

std::string upper(const std::string& s) {
    std::string out = s;
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Length of the UTF-8 sequence that starts with `lead` at most `left` bytes
// long, 1 for a byte that starts none (so that each stands for itself).
size_t utf8_length(const std::string& s, size_t at) {
    const auto lead = static_cast<unsigned char>(s[at]);
    size_t n = lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (at + n > s.size()) return 1;
    for (size_t i = 1; i < n; ++i) {
        if ((static_cast<unsigned char>(s[at + i]) & 0xC0) != 0x80) return 1;
    }
    return n;
}

// Each character of `part` as an 8.3 name may hold it, at most `max` of them.
std::string dos_part(const std::string& part, size_t max) {
    std::string out;
    for (size_t i = 0; i < part.size() && out.size() < max;) {
        const auto u = static_cast<unsigned char>(part[i]);
        if (u >= 0x80) {
            // One underscore for a whole UTF-8 sequence: the two bytes of an accented letter take
            // one of the `max` places, not two.
            out += '_';
            i += utf8_length(part, i);
            continue;
        }
        char c = part[i++];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        // The control test comes first because strchr also finds the closing zero of FORBIDDEN. A
        // dot is replaced too, as dos_form has already split off the extension.
        if (u <= 0x20 || u == 0x7F || c == '.' || std::strchr(FORBIDDEN, c) != nullptr) c = '_';
        out += c;
    }
    return out;
}

}  // namespace

// Gives the first problem found, worded to follow the name in a sentence, or "" when the name
// fits. Lower case is no problem here.
std::string dos_name_problem(const std::string& name) {
    if (name.empty()) return "is empty";
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return "holds a control character";
        if (u >= 0x80) return "holds characters outside ASCII";
        if (c == ' ') return "holds a blank";
        if (std::strchr(FORBIDDEN, c) != nullptr) return std::string("holds the character ") + c;
    }
    const size_t dot = name.find('.');
    if (dot == 0) return "starts with a dot";
    if (dot != std::string::npos && name.find('.', dot + 1) != std::string::npos) {
        return "holds more than one dot";
    }
    const size_t base = dot == std::string::npos ? name.size() : dot;
    if (base > BASE_MAX) {
        return dot == std::string::npos ? "is longer than 8 characters"
                                        : "has more than 8 characters before the dot";
    }
    if (dot != std::string::npos) {
        const size_t ext = name.size() - dot - 1;
        if (ext == 0) return "ends with a dot";
        if (ext > EXT_MAX) return "has more than 3 characters after the dot";
    }
    return "";
}

// Leading dots are dropped and the last remaining dot starts the extension: "archive.tar.gz" gives
// ARCHIVE_.GZ, ".bashrc" gives BASHRC, and "notes." gives NOTES. A name of dots alone, or an empty
// one, gives "_".
std::string dos_form(const std::string& host_name) {
    size_t start = host_name.find_first_not_of('.');
    std::string rest = start == std::string::npos ? "" : host_name.substr(start);
    size_t dot = rest.rfind('.');
    std::string base = dos_part(rest.substr(0, dot), BASE_MAX);
    std::string ext = dot == std::string::npos ? "" : dos_part(rest.substr(dot + 1), EXT_MAX);
    if (base.empty()) base.assign(1, '_');
    if (!ext.empty()) {
        base += '.';
        base += ext;
    }
    return base;
}

// A place is the index of the high byte of a name's length: the low byte lies just before it and
// the name just after. It is thus at least 1, which leaves 0 to mark an empty slot.
std::string_view DosNamer::at(uint32_t place) const {
    const size_t len = static_cast<unsigned char>(arena_[place - 1]) |
                       static_cast<size_t>(static_cast<unsigned char>(arena_[place])) << 8;
    return std::string_view(arena_).substr(place + 1, len);
}

// Gives the slot that holds `name`, or the empty one where it would go. The table must not be
// empty, its size must be a power of two for the mask, and the half of it that insert keeps free
// is what ends the search.
size_t DosNamer::slot_of(std::string_view name) const {
    const size_t mask = slots_.size() - 1;
    size_t k = std::hash<std::string_view>()(name) & mask;
    while (slots_[k] != 0 && at(slots_[k]) != name) k = (k + 1) & mask;
    return k;
}

bool DosNamer::insert(const std::string& name) {
    // Grows before the slot is looked up, because growing moves the slots. 64 slots take 32 names;
    // the 33rd doubles them to 128. The arena stays as it is, so the places remain valid.
    if (2 * (count_ + 1) > slots_.size()) {
        std::vector<uint32_t> old;
        old.swap(slots_);
        slots_.assign(std::max<size_t>(64, old.size() * 2), 0);
        for (uint32_t place : old) {
            if (place != 0) slots_[slot_of(at(place))] = place;
        }
    }
    const size_t k = slot_of(name);
    if (slots_[k] != 0) return false;
    // A host name is at most a few hundred bytes: its length fits in two.
    const size_t len = std::min<size_t>(name.size(), 0xFFFF);
    arena_.push_back(static_cast<char>(len & 0xFF));
    // Taken between the two length bytes, so that it is the index of the high one, as at()
    // expects.
    slots_[k] = static_cast<uint32_t>(arena_.size());
    arena_.push_back(static_cast<char>(len >> 8));
    arena_.append(name, 0, len);
    ++count_;
    return true;
}

void DosNamer::reserve(const std::string& name) {
    // Stored in upper case like the names dos_form makes, so names that differ only in ASCII case
    // count as the same.
    insert(upper(name));
}

bool DosNamer::taken(const std::string& name) const {
    // Before the first insert there are no slots, and slot_of could not search.
    return !slots_.empty() && slots_[slot_of(upper(name))] != 0;
}

std::string DosNamer::assign(const std::string& host_name) {
    const std::string form = dos_form(host_name);
    if (insert(form)) return form;
    const size_t dot = form.find('.');
    const std::string base = form.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : form.substr(dot);
    // Each form keeps its own next number, so many files of one form do not try from ~1 again each
    // time.
    unsigned& n = next_[form];
    if (n == 0) n = 1;
    for (;; ++n) {
        std::string suffix(1, '~');
        suffix += std::to_string(n);
        // The base gives way to the suffix: when LONGNAME.TXT is taken, the first try is
        // LONGNA~1.TXT and the tenth LONGN~10.TXT. Another form may have made the same name
        // already; insert then refuses it and the next number is tried.
        std::string name = base.substr(0, BASE_MAX - std::min(suffix.size(), BASE_MAX)) + suffix;
        name = name.substr(0, BASE_MAX) + ext;
        if (insert(name)) {
            ++n;
            return name;
        }
    }
}

}  // namespace mox::launch

// Directory listing and name selection for the launcher.
#include "launcher/names/select.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>

#include "launcher/names/dos_names.h"

namespace mox::launch {

// Lists the regular files of a directory, matches names against shell patterns, and judges names
// by the DOS 8.3 rule or, for raw archive bytes, by a looser one. The functions share no state and
// work from their arguments. The listing leans on the 8.3 check, and both pattern functions call
// fnmatch with the same flag, so they agree about a name.
bool fits_83(const std::string& name) {
    return dos_name_problem(name).empty();
}

bool is_ark_name(const std::string& name) {
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
    return tail == ".ARK";
}

DirListing list_directory(const std::string& dir, dev_t archive_dev, ino_t archive_ino) {
    DirListing out;
    DIR* d = ::opendir(dir.c_str());
    // A directory that cannot be opened gives the same empty listing as one without files.
    if (d == nullptr) return out;
    int dfd = ::dirfd(d);
    while (dirent* de = ::readdir(d)) {
        std::string name = de->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        // Flags of 0 follow symbolic links: a link to a regular file is listed under the link's
        // name with its target's size, and a link to the archive is caught by the next test.
        // Dangling links drop out without a note.
        if (::fstatat(dfd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        if (st.st_dev == archive_dev && st.st_ino == archive_ino) continue;
        if (!fits_83(name)) {
            out.notes.push_back({name, "name does not fit DOS 8.3"});
            continue;
        }
        // The largest size listed is 2,147,483,647 bytes; 2,147,483,648 is noted instead.
        if (st.st_size >= (int64_t{1} << 31)) {
            out.notes.push_back({name, "2 GiB or more"});
            continue;
        }
        out.files.push_back({name, static_cast<int64_t>(st.st_size)});
    }
    ::closedir(d);
    std::sort(out.files.begin(), out.files.end(),
              [](const DirFile& a, const DirFile& b) { return a.name < b.name; });
    std::sort(out.notes.begin(), out.notes.end(),
              [](const LeftOut& a, const LeftOut& b) { return a.name < b.name; });
    return out;
}

bool named_by(const std::string& name, const std::vector<std::string>& patterns) {
    if (patterns.empty()) return true;
    for (const std::string& p : patterns) {
        if (::fnmatch(p.c_str(), name.c_str(), FNM_CASEFOLD) == 0) return true;
    }
    return false;
}

Selection select_names(const std::vector<std::string>& names,
                       const std::vector<std::string>& patterns) {
    Selection s;
    s.chosen.assign(names.size(), patterns.empty());
    for (const std::string& p : patterns) {
        bool any = false;
        for (size_t i = 0; i < names.size(); ++i) {
            if (::fnmatch(p.c_str(), names[i].c_str(), FNM_CASEFOLD) == 0) {
                s.chosen[i] = true;
                any = true;
            }
        }
        // A pattern counts as matched even when earlier patterns had chosen all its names.
        if (!any) s.unmatched.push_back(p);
    }
    return s;
}

std::string entry_name_problem(const uint8_t raw[13]) {
    size_t len = 0;
    while (len < 13 && raw[len] != 0) ++len;
    if (len == 0) return "the name is empty";
    // No NUL among the 13 bytes, so the field has no end mark.
    if (len == 13) return "the name is longer than 12 characters";
    const std::string name(reinterpret_cast<const char*>(raw), len);
    if (name == "." || name == "..") return "the name " + name + " names a directory";
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) return "the name holds a control character";
    }
    for (unsigned char c : name) {
        if (c == '/' || c == '\\') return "the name holds a path separator";
        if (c == ':') return "the name holds a drive colon";
    }
    return "";
}

}  // namespace mox::launch

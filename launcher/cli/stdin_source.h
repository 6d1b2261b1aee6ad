// The source "-" of an add: standard input, added as one entry. The worker
// reads files by name, so the input is copied first into a file of a
// private folder ($TMPDIR, else /tmp, mode 0700), under the path the entry
// is to have; the file is written with mode 0600 and removed, with the
// folders made for it, when the record goes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mox::launch {

// The path standard input gets when --name gives none.
inline constexpr const char* STDIN_DEFAULT_NAME = "STDIN";
// An entry holds less than 2 GiB.
inline constexpr int64_t STDIN_SIZE_LIMIT = int64_t{1} << 31;

class StdinSource {
   public:
    StdinSource() = default;
    StdinSource(const StdinSource&) = delete;
    StdinSource& operator=(const StdinSource&) = delete;
    ~StdinSource();

    // Everything readable from `in` copied into FOLDER/`path` (`path` is a
    // sound relative path, its folders made); the file's mode is then that
    // of a new file under the umask, its time the time of the copy. At most
    // `limit` - 1 bytes are taken: more is refused, as an entry cannot hold
    // them. False, said ("mox: add: -: ..."), when it cannot be made, read or
    // is too long; what was made is removed then.
    bool spool(int in, const std::string& path, int64_t limit);

    // The private folder: an add run there takes `path` from it.
    const std::string& folder() const { return dir_; }

   private:
    // The private folder (mode 0700, under TMPDIR or /tmp) and the folders
    // of `path` in it. False, said, when one cannot be made; what was made
    // is removed then.
    bool make_folders(const std::string& path);
    void remove_all();

    std::string dir_;
    std::string file_;
    std::vector<std::string> made_;  // the folders made under dir_, outermost first
};

}  // namespace mox::launch

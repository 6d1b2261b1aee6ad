// ARCHIVE given as "-": read from standard input (list, test, extract),
// or written to standard output (add). The format is read and written in
// place, so the archive goes through a temporary file in a private folder
// ($TMPDIR, else /tmp), removed when the record goes.
#pragma once

#include <cstdint>
#include <string>

namespace mox::launch {

// Copies everything readable from `in` to `out`, or, when `cap` is not
// negative, stops with `too_long` set before the copy would pass `cap`
// bytes. False (errno set, or too_long) when it did not copy all.
bool copy_at_most(int in, int out, int64_t cap, bool& too_long);

class PipedArchive {
   public:
    PipedArchive() = default;
    PipedArchive(const PipedArchive&) = delete;
    PipedArchive& operator=(const PipedArchive&) = delete;
    ~PipedArchive();

    // Standard input copied whole into the temporary file, whose path goes
    // into `path`. False, said, when it cannot be made or read, or standard
    // input is a terminal.
    bool spool_in(std::string& path);
    // The path of a temporary archive, not yet made, into `path`; standard
    // output is kept aside for the archive and the command's own lines go
    // to standard error. False, said, when it cannot be made or standard
    // output is a terminal.
    bool prepare_out(std::string& path);
    // Whether the temporary archive of prepare_out() was made.
    bool made() const;
    // The temporary archive copied to the standard output kept aside. False,
    // said, when it cannot be.
    bool deliver();

   private:
    bool make_dir();

    std::string dir_;
    std::string file_;
    int out_ = -1;  // the standard output kept aside
};

}  // namespace mox::launch

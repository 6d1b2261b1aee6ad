// How far a worker is through its run, from the host report: the launcher
// knows the files of the walk and their sizes before the run; the worker's
// host layer publishes, per handle, how many bytes it read (the add worker
// reads each file it adds) or wrote (the extract worker writes each file it
// creates). The handle of that kind opened last is the file in work; the
// files before it in the walk are done (added, or passed over).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "launcher/run/host_report.h"
#include "launcher/view/live.h"

namespace mox::launch {

// A file of a run as its progress counts it (not a WalkedFile of the folder
// walk, which is the host file found).
struct WatchedFile {
    std::string name;   // the name the worker opens it by (DOS bytes)
    uint64_t size = 0;  // bytes the worker reads or writes for it
};

class WalkProgress {
   public:
    // `kind`: SLOT_KIND_READ (the add worker's files) or SLOT_KIND_CREATED
    // (the extract worker's).
    WalkProgress(std::vector<WatchedFile> files, uint16_t kind);

    // Takes the slots as the host report holds them now. The file in work
    // moves forward only (a name met again, as when a file is read a second
    // time, stays where it is), and its bytes never go back.
    void update(const std::vector<ReportSlot>& slots);
    // The worker went through the whole walk: every file is done.
    void finish();

    // How many files of the walk are behind the one in work (all once
    // finished).
    size_t passed() const;
    // Index of the file in work; files().size() when none is yet (once
    // finished, the files are let go and both are 0).
    size_t current() const { return current_; }
    const std::vector<WatchedFile>& files() const { return files_; }
    Progress progress() const;

   private:
    std::vector<WatchedFile> files_;
    uint16_t kind_;
    std::vector<uint64_t> before_;  // bytes of the files before each index
    size_t current_;
    uint64_t current_done_ = 0;
    size_t count_ = 0;         // once finished: how many files the walk had
    uint64_t total_ = 0;       // ... and their bytes
    uint32_t seen_opens_ = 0;  // open number of the newest handle taken
    bool finished_ = false;
};

}  // namespace mox::launch

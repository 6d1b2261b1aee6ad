// The launcher's side of the host report (platform/host_report.h): a page of
// shared memory that run_worker hands a worker in MOX_HOST_REPORT, and
// consistent reads of what the worker's host layer published there (bytes
// read and written per handle, the host calls that failed and their errno),
// both while the worker runs and after it ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/host_report.h"

namespace mox::launch {

struct ReportSlot {
    int handle = -1;
    uint16_t state = SLOT_FREE;
    uint16_t kind = 0;
    uint32_t opens = 0;  // open number: higher opened later
    uint64_t read = 0;
    uint64_t written = 0;
    std::string name;  // DOS text as the worker named the file ("" for the archive)
};

struct ReportFailure {
    uint16_t op = HOST_OP_NONE;
    int error = 0;  // errno; 0 for a transfer that came up short
    int handle = -1;
    uint32_t asked = 0;
    uint32_t done = 0;
    std::string name;  // the file the call named, or the handle's file ("" for the archive)
};

class HostReport {
   public:
    // A zeroed page of REPORT_SIZE bytes (a memfd). Throws std::runtime_error
    // when it cannot be made.
    HostReport();
    HostReport(const HostReport&) = delete;
    HostReport& operator=(const HostReport&) = delete;
    ~HostReport();

    int fd() const { return fd_; }
    // The page itself (a test may attach the host layer's writer to it).
    uint8_t* page() const { return page_; }
    // Zeroes the page (before a run).
    void clear();
    // True once a worker attached to the page.
    bool attached() const;
    // The slots in use (open or closed), in the order their handles opened.
    std::vector<ReportSlot> slots() const;
    uint32_t failures() const;
    std::optional<ReportFailure> first_failure() const;
    std::optional<ReportFailure> last_failure() const;

   private:
    int fd_ = -1;
    uint8_t* page_ = nullptr;
};

}  // namespace mox::launch

// Reading the host report page that a worker's host layer writes.
#include "launcher/run/host_report.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "launcher/run/shared_memory.h"
#include "platform/layout.h"

namespace mox::launch {

namespace {

// Copies one record whole under its sequence word: retried while the worker
// is writing it or wrote it meanwhile.
void read_record(const uint8_t* record, uint8_t out[RPT_RECORD_SIZE]) {
    for (;;) {
        uint32_t before = report_load32(record, 0);
        // An odd sequence word means the writer is inside the record, so copying now would be
        // wasted.
        if ((before & 1u) != 0) continue;
        std::memcpy(out, record, RPT_RECORD_SIZE);
        // Keeps the copy's reads ahead of the second load; without it a torn copy could pass the
        // check below.
        std::atomic_thread_fence(std::memory_order_acquire);
        // If the word was 4 before the copy and is 6 now, a whole write fell in between and the
        // record is copied again.
        if (report_load32(record, 0) == before) return;
    }
}

// Stops at the field's end too, so a name that fills it needs no NUL.
std::string text_of(const uint8_t* at, uint32_t size) {
    size_t n = 0;
    while (n < size && at[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(at), n);
}

std::optional<ReportFailure> failure_at(const uint8_t* page, uint32_t at) {
    uint8_t r[RPT_RECORD_SIZE];
    read_record(page + at, r);
    // Zero is what clear() leaves, so no failure was recorded in this place.
    if (le32(r + FAIL_SEQUENCE) == 0) return std::nullopt;
    ReportFailure f;
    f.op = le16(r + FAIL_OP);
    f.error = static_cast<int32_t>(le32(r + FAIL_ERRNO));
    // The cast brings the sign back: 0xFFFFFFFF reads as -1, no handle.
    f.handle = static_cast<int32_t>(le32(r + FAIL_HANDLE));
    f.asked = le32(r + FAIL_ASKED);
    f.done = le32(r + FAIL_DONE);
    f.name = text_of(r + FAIL_NAME, FAIL_NAME_SIZE);
    return f;
}

}  // namespace

HostReport::HostReport() {
    fd_ = make_shared_memory("the host report", REPORT_SIZE);
    // The mapping must be shared: a private one would not reliably show what the worker writes
    // through the same descriptor.
    void* p = ::mmap(nullptr, REPORT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) {
        ::close(fd_);
        throw std::runtime_error(std::string("mmap: ") + std::strerror(errno));
    }
    page_ = static_cast<uint8_t*>(p);
}

HostReport::~HostReport() {
    ::munmap(page_, REPORT_SIZE);
    ::close(fd_);
}

// Resets the sequence words as well, so it belongs before the worker starts, as run_worker does
// it.
void HostReport::clear() {
    std::memset(page_, 0, REPORT_SIZE);
}

bool HostReport::attached() const {
    return report_load32(page_, RPT_MAGIC) == REPORT_MAGIC;
}

std::vector<ReportSlot> HostReport::slots() const {
    std::vector<ReportSlot> out;
    for (uint32_t i = 0; i < REPORT_SLOTS; ++i) {
        const uint8_t* at = page_ + RPT_SLOTS + i * RPT_RECORD_SIZE;
        uint8_t r[RPT_RECORD_SIZE];
        read_record(at, r);
        ReportSlot s;
        s.state = le16(r + SLOT_STATE);
        if (s.state == SLOT_FREE) continue;
        s.handle = static_cast<int32_t>(le32(r + SLOT_HANDLE));
        s.kind = le16(r + SLOT_KIND);
        s.opens = le32(r + SLOT_OPENS);
        // The counts change outside the sequence: read them live.
        s.read = report_load64(at, SLOT_READ);
        // Each count is loaded on its own, so during a run the two may come from slightly
        // different moments.
        s.written = report_load64(at, SLOT_WRITTEN);
        s.name = text_of(r + SLOT_NAME, SLOT_NAME_SIZE);
        out.push_back(s);
    }
    // Open numbers decide the order, not places on the page: 7, 3, 5 come out as 3, 5, 7.
    std::sort(out.begin(), out.end(),
              [](const ReportSlot& a, const ReportSlot& b) { return a.opens < b.opens; });
    return out;
}

// Read apart from the failure records, so while the worker runs the count may not match them.
uint32_t HostReport::failures() const {
    return report_load32(page_, RPT_FAILURES);
}

std::optional<ReportFailure> HostReport::first_failure() const {
    return failure_at(page_, RPT_FIRST_FAIL);
}

std::optional<ReportFailure> HostReport::last_failure() const {
    return failure_at(page_, RPT_LAST_FAIL);
}

}  // namespace mox::launch

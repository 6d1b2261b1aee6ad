// The millisecond process clock and the waits on it.
#include <time.h>

#include <cerrno>

#include "platform/platform.h"

namespace mox {

namespace {

// Reads a millisecond clock and waits until a given span has passed since an earlier reading. A
// caller passes a clock_ms value to clock_wait_from, so work done in between counts towards the
// wait. Both follow the same switch between monotonic and virtual time.
timespec monotonic_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

// Wraps to 0 after 2^32 ms, about 49.7 days; only differences are meaningful.
uint32_t to_ms(const timespec& ts) {
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

// In-process runs that must not sleep (fuzzing): the clock is a count that
// only the waits advance.
struct VirtualClock {
    bool on;
    uint32_t now;
};
VirtualClock g_virtual = {false, 0};

}  // namespace

void clock_use_virtual(bool on) {
    g_virtual = {on, 0};
}

uint32_t clock_ms() {
    if (g_virtual.on) return g_virtual.now;
    return to_ms(monotonic_now());
}

void clock_wait_from(uint32_t start, uint32_t ms) {
    if (g_virtual.on) {
        uint32_t elapsed = g_virtual.now - start;
        if (elapsed < ms) g_virtual.now += ms - elapsed;
        return;
    }
    for (;;) {
        timespec now = monotonic_now();
        // Unsigned subtraction survives the wrap: from 0xFFFFFFF0 to 0x10 gives 32.
        uint32_t elapsed = to_ms(now) - start;
        if (elapsed >= ms) return;
        uint32_t remaining = ms - elapsed;
        timespec deadline = now;
        deadline.tv_sec += static_cast<time_t>(remaining / 1000u);
        deadline.tv_nsec += static_cast<long>(remaining % 1000u) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        int rc;
        do {
            // An absolute deadline keeps interrupted sleeps from lengthening the wait; the error
            // is returned, not put in errno.
            rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
        } while (rc == EINTR);
    }
}

}  // namespace mox

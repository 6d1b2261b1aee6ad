// Runs side by side, out of the view (side_runs.h).
#include "launcher/cli/side_runs.h"

#include <signal.h>

#include <atomic>

#include "platform/layout.h"
#include "platform/platform.h"

namespace mox::launch {

void keep_a_key(uint8_t* image) {
    auto word = [image](uint32_t at) {
        return std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(image + at))
            .load(std::memory_order_acquire);
    };
    if (word(BDA_KBD_HEAD) == word(BDA_KBD_TAIL)) bios_key_store(image, SIDE_RUN_KEY);
}

int signal_waiting(bool take) {
    sigset_t pending;
    if (::sigpending(&pending) != 0) return 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        if (sigismember(&pending, sig) != 1) continue;
        if (!take) return sig;
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        const timespec now{0, 0};
        if (::sigtimedwait(&one, nullptr, &now) == sig) return sig;
    }
    return 0;
}

}  // namespace mox::launch

// Runs side by side, out of the view (side_runs.h).
#include "launcher/cli/side_runs.h"

#include <signal.h>

#include <atomic>

#include "launcher/cli/job.h"
#include "launcher/cli/side_view.h"
#include "launcher/cli/status.h"
#include "launcher/say/say.h"
#include "platform/layout.h"
#include "platform/platform.h"

namespace mox::launch {

// Head equal to tail means an empty ring, so ticks that come while the space is still unread add
// no second one.
void keep_a_key(uint8_t* image) {
    auto word = [image](uint32_t at) {
        return std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(image + at))
            .load(std::memory_order_acquire);
    };
    if (word(BDA_KBD_HEAD) == word(BDA_KBD_TAIL)) bios_key_store(image, SIDE_RUN_KEY);
}

// Finds only blocked signals, since others are delivered rather than left pending. With several
// waiting, SIGINT goes before SIGTERM and SIGHUP, and one call takes at most one.
int signal_waiting(bool take) {
    sigset_t pending;
    if (::sigpending(&pending) != 0) return 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        if (sigismember(&pending, sig) != 1) continue;
        if (!take) return sig;
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        // A zero timeout polls without waiting; if the signal is gone, the loop tries the next.
        const timespec now{0, 0};
        if (::sigtimedwait(&one, nullptr, &now) == sig) return sig;
    }
    return 0;
}

int side_stop_step(Job& job, const SideView& view, int stop) {
    if (stop == 0) stop = signal_waiting(true);
    // A signal outranks Esc: this branch needs `stop` still 0 after the poll.
    if (stop == 0 && view.escaped()) {
        job.last.escaped = true;
        job.last.result.status = 0;
        return JOB_FINISH;
    }
    if (stop != 0) {
        job.last.interrupted = true;
        job.last.result.signal = stop;
        job.last.result.status = EXIT_SIGNAL_BASE + stop;
        say("interrupted");
        return JOB_FINISH;
    }
    return JOB_GO_ON;
}

}  // namespace mox::launch

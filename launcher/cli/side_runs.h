// What a command needs around runs it starts side by side (run_workers): a
// key kept in every worker's ring, so that no worker waits for one, and the
// signals that stop mox taken between the settling of one run and the
// next.
#pragma once

#include <cstdint>

namespace mox::launch {

struct Job;
class SideView;

// The space bar, as the keyboard puts it in the ring.
inline constexpr uint16_t SIDE_RUN_KEY = 0x3920;

// A space in the worker's keyboard ring whenever it is empty, as the plain
// view keeps it (RunSpec::on_tick): nobody can press a key, and a worker
// that waits for one (its disk-full stop) ends at once with status 255.
void keep_a_key(uint8_t* image);

// A stopping signal (SIGINT, SIGTERM, SIGHUP) that came while the signals
// were held (SignalsHeld): its number, or 0. Taken from the pending ones
// when `take`; else left to arrive once the signals are let through (while
// workers run, to go on to them).
int signal_waiting(bool take);

// How a command goes on once its side-by-side runs are settled: a stopping
// signal (`stop`, taken already, else one waiting now) ends the job as
// interrupted, said, with the signal's status; Esc on `view` ends it with
// status 0 (what was not reached is the command's to say). JOB_FINISH then,
// else JOB_GO_ON.
int side_stop_step(Job& job, const SideView& view, int stop);

}  // namespace mox::launch

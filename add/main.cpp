// mox1: the add worker.
#include "add/add.h"
#include "worker/worker.h"

int main(int argc, char** argv) {
#ifdef MOX_FAULT_SWITCH
    // Test builds only (bin/faults/): MOX_FAULT fails one host call.
    mox::fault_switch_arm();
#endif
    return mox::worker_main(argc, argv, mox::WORKER_ADD, mox::add_run, mox::add_sink_write_failed);
}

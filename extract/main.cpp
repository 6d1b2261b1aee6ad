// mox2: the extract worker.
#include "extract/extract.h"
#include "worker/worker.h"

int main(int argc, char** argv) {
#ifdef MOX_FAULT_SWITCH
    // Test builds only (bin/faults/): MOX_FAULT fails one host call.
    mox::fault_switch_arm();
#endif
    return mox::worker_main(argc, argv, mox::WORKER_EXTRACT, mox::extract_run,
                            mox::extract_disk_full_exit);
}

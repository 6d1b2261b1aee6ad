// mox2: the extract worker.
#include "extract/extract.h"
#include "worker/worker.h"

int main(int argc, char** argv) {
    return mox::worker_main(argc, argv, mox::WORKER_EXTRACT, mox::extract_run,
                            mox::extract_disk_full_exit);
}

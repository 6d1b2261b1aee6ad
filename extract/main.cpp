// mox2: the extract worker.
#include "core/launch.h"
#include "extract/extract.h"

int main(int argc, char** argv) {
    return mox::worker_main(argc, argv, mox::WORKER_EXTRACT, mox::extract_run);
}

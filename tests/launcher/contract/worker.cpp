// A worker of the host contract alone, for the launcher's tests: the real
// driver over a host layer without this project's additions to the contract.
// Its create opens the final name itself (create or truncate, never through
// a symbolic link), as the contract's create does, so that a file stands
// under its name while it is written; its commit file and flush buffers do
// nothing. Its wrapper script (the tests write one) strips the variables of
// the name view, the host report and the held files, and carries none of the
// texts by which mox knows its own workers. Built as bin/contract/mox1 (with
// MOX_CONTRACT_ADD) and bin/contract/mox2 (tests/launcher/CMakeLists.txt).
#include "worker/worker.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/platform.h"
#ifdef MOX_CONTRACT_ADD
#include "add/add.h"
#else
#include "extract/extract.h"
#endif

namespace {

int contract_create(const char* name) {
    char path[mox::CURRENT_DIR_MAX + 64];
    mox::dos_to_host_path(name, path, sizeof path);
    int fd;
    do {
        fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int no_commit(int) {
    return 0;
}

int no_flush() {
    return 0;
}

mox::PlatformOps g_contract_ops;

}  // namespace

int main(int argc, char** argv) {
    g_contract_ops = *mox::platform_posix_ops();
    g_contract_ops.create = contract_create;
    g_contract_ops.commit = no_commit;
    g_contract_ops.flush_buffers = no_flush;
    mox::platform_set_ops(&g_contract_ops);
#ifdef MOX_CONTRACT_ADD
    return mox::worker_main(argc, argv, mox::WORKER_ADD, mox::add_run, mox::add_sink_write_failed);
#else
    return mox::worker_main(argc, argv, mox::WORKER_EXTRACT, mox::extract_run,
                            mox::extract_disk_full_exit);
#endif
}

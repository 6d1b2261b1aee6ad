// flock on archive descriptors.
#include "launcher/archive/lock.h"

#include <sys/file.h>

#include <cerrno>

namespace mox::launch {

namespace {

// Locks are tried with LOCK_NB first, and only a caller willing to wait goes on to a blocking
// flock, where a signal ends the wait with EINTR instead of being retried here.
int flock_retry(int fd, int op) {
    int rc;
    do {
        rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR && (op & LOCK_NB) != 0);
    return rc;
}

}  // namespace

LockResult lock_archive(int fd, LockMode mode, bool wait, const std::function<void()>& on_wait) {
    const int op = mode == LockMode::exclusive ? LOCK_EX : LOCK_SH;
    if (flock_retry(fd, op | LOCK_NB) == 0) return LockResult::taken;
    if (errno != EWOULDBLOCK) return LockResult::failed;
    if (!wait) return LockResult::in_use;
    // Reached only after the probe met a conflicting lock, so a free archive causes no message; an
    // empty on_wait is allowed.
    if (on_wait) on_wait();
    return flock_retry(fd, op) == 0 ? LockResult::taken : LockResult::failed;
}

LockResult try_shared_lock(int fd) {
    if (flock_retry(fd, LOCK_SH | LOCK_NB) == 0) return LockResult::taken;
    return errno == EWOULDBLOCK ? LockResult::in_use : LockResult::failed;
}

}  // namespace mox::launch

// One writer at a time on an archive: advisory locks (flock) on the archive's
// open file description. A lock follows the description, not the path: a
// second launcher that opens the same file through another name or a link
// meets it, and a worker that inherits the descriptor holds it with the
// launcher until both have closed it (so a worker that outlives its launcher
// for a moment still keeps others out).
//
// Writers (add, extract --move, repair, anything that changes the archive)
// hold the exclusive lock from before their scan to their end. Readers (list,
// test, plain extract) take the shared lock when they can get it at once and
// keep it to their end, so that no writer changes the archive under them;
// while a writer holds the archive they do not wait for it: they read the
// complete entries and pass over the tail it is writing.
#pragma once

#include <functional>

namespace mox::launch {

enum class LockMode { shared, exclusive };

enum class LockResult {
    taken,   // the lock is held
    in_use,  // another process holds a conflicting lock (and the caller would not wait)
    failed,  // flock failed for another reason (errno set)
};

// Takes `mode` on `fd`. When another process holds a conflicting lock:
// without `wait`, in_use at once; with `wait`, calls `on_wait` once (to say
// so) and blocks until the lock is free. A signal that interrupts the wait
// ends it with failed (errno EINTR).
LockResult lock_archive(int fd, LockMode mode, bool wait, const std::function<void()>& on_wait);

// The reader's probe: the shared lock when it is free at once (taken), or
// in_use while a writer holds the exclusive one.
LockResult try_shared_lock(int fd);

}  // namespace mox::launch

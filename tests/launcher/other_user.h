// A second user for the tests of what another user can do to mox: root
// (as in CI) can become one; other runs leave such cases out, saying so.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace mox::launch {
namespace {

// The user the other side runs as (nobody).
constexpr uid_t OTHER_UID = 65534;
constexpr gid_t OTHER_GID = 65534;

inline bool can_be_other_user() {
    return ::geteuid() == 0;
}

// Runs `act` in a child process as OTHER_UID; true when it returned true.
inline bool as_other_user(const std::function<bool()>& act) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(OTHER_GID) != 0 || ::setuid(OTHER_UID) != 0) {
            ::_exit(2);
        }
        ::_exit(act() ? 0 : 1);
    }
    int w = 0;
    return pid > 0 && ::waitpid(pid, &w, 0) == pid && WIFEXITED(w) && WEXITSTATUS(w) == 0;
}

}  // namespace
}  // namespace mox::launch

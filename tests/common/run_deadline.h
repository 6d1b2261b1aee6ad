// Runs a shell command line as a user's script would, with no terminal, and
// kills it at a deadline: a run that waits for a key nobody can press is
// reported as a hang instead of hanging the suite. Shared by the end-to-end
// suites that drive the mox program.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/common/files.h"

namespace mox::test {

struct ShellRun {
    int status = -1;  // exit status, 128 + signal when killed
    bool hung = false;
    std::string out;
    std::string err;
};

// Long enough for a sanitizer build on a busy machine; a run that waits for
// a key never ends at all.
inline constexpr std::chrono::seconds RUN_DEADLINE{60};

// Runs `sh -c SCRIPT` in a process group of its own with standard input on
// /dev/null and standard output and error in the files `scratch`.out and
// `scratch`.err (the script may redirect or close them itself). Kills the
// group at the deadline.
inline ShellRun run_shell(const std::filesystem::path& scratch, const std::string& script) {
    const std::string out = scratch.string() + ".out", err = scratch.string() + ".err";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        int in = ::open("/dev/null", O_RDONLY);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || o < 0 || e < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ShellRun r;
    const auto until = std::chrono::steady_clock::now() + RUN_DEADLINE;
    int w = 0;
    for (;;) {
        pid_t got = ::waitpid(pid, &w, WNOHANG);
        if (got == pid) break;
        if (std::chrono::steady_clock::now() > until) {
            r.hung = true;
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &w, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

}  // namespace mox::test

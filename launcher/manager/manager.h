// `mox` alone on a terminal, or `mox ARCHIVE`: the full-screen manager.
#pragma once

#include <string>

namespace mox::launch {

// Runs the manager on the working directory, with `archive` open when it is
// not empty (a folder named instead is shown, with no archive). Returns the
// program's exit status: 0 when the user left it, 128 + N when signal N
// ended it, EXIT_FAILED when it could not start (not a terminal, one too
// small: said in one line).
int run_manager(const std::string& archive);

}  // namespace mox::launch

// How a command's runs were stopped before their end, as the report and
// --json say it: by the user (Esc, Quit at the question) or by a signal.
#pragma once

#include <string>

#include "launcher/cli/session.h"

namespace mox::launch {

// "Esc", "Quit", "SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT" ("signal N" for
// another), or "" when `run` was not stopped.
std::string stop_name(const ViewedRun& run);
// The report's line for a stop: "stopped by the user: Esc, after the file in
// work", "stopped by the user: Quit at the question about NOTE.TXT",
// "stopped by SIGINT"; "" when `run` was not stopped.
std::string stop_line(const ViewedRun& run);

}  // namespace mox::launch

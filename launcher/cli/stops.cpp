// The words of a stop.
#include "launcher/cli/stops.h"

#include <signal.h>

#include "launcher/cli/status.h"
#include "launcher/say/say.h"

namespace mox::launch {

namespace {

// Puts the way a viewed run was stopped into words. stop_name picks one short name, and stop_line
// builds its sentence from that same name, so the two agree; an empty name means no stop and gives
// an empty line.
std::string signal_name(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGQUIT:
            return "SIGQUIT";
        default:
            return "signal " + std::to_string(sig);
    }
}

}  // namespace

std::string stop_name(const ViewedRun& run) {
    // A signal goes before Quit and Esc when more than one is set. Status 130 gives 130 - 128 = 2,
    // SIGINT.
    if (run.interrupted && run.result.status > EXIT_SIGNAL_BASE) {
        return signal_name(run.result.status - EXIT_SIGNAL_BASE);
    }
    if (run.quit) return "Quit";
    if (run.escaped) return "Esc";
    return "";
}

std::string stop_line(const ViewedRun& run) {
    const std::string name = stop_name(run);
    if (name.empty()) return "";
    if (name == "Esc") return "stopped by the user: Esc, after the file in work";
    if (name == "Quit") {
        return "stopped by the user: Quit at the question" +
               (run.abort_name.empty() ? std::string() : " about " + shown_name(run.abort_name));
    }
    return "stopped by " + name;
}

}  // namespace mox::launch

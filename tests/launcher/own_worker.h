// The lines that a wrapper script starting this project's own worker carries,
// so that mox takes it for one of its own: it holds its files and publishes a
// host report (mox looks for these texts in a worker's file; a worker without
// them is taken for one of the host contract alone). The name view's text is
// left out: such a wrapper is given links, unless it says it follows a view.
#pragma once

#include <string>

#include "platform/host_report.h"
#include "platform/partial.h"

namespace mox::launch {

inline std::string own_worker_lines() {
    return std::string("# ") + HOLD_CLOSED_SPOKEN + "\n# " + HOST_REPORT_SPOKEN + "\n";
}

}  // namespace mox::launch

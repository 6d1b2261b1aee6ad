// The problem of a worker that cannot be run: where mox looked for it.
#pragma once

#include <string>

namespace mox::launch {

// Why worker `name` (mox1, mox2) cannot be run: every place looked in, in
// order, with what was found there, and how MOX_WORKER_DIR sets the place.
std::string worker_missing(const std::string& name);

}  // namespace mox::launch

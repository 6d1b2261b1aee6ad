// Where mox looked for a worker it cannot run, said in one line.
#include "launcher/cli/worker_missing.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "launcher/run/run.h"
#include "launcher/say/say.h"

namespace mox::launch {

// Takes the candidate paths from worker_places, tries each for execute permission, and joins path,
// origin and outcome into one line that ends with advice on MOX_WORKER_DIR.
std::string worker_missing(const std::string& name) {
    const std::vector<WorkerPlace> places = worker_places(name);
    std::string looked;
    for (const WorkerPlace& p : places) {
        // errno is kept at once, before the string building below can change it.
        const int err = ::access(p.path.c_str(), X_OK) == 0 ? 0 : errno;
        if (!looked.empty()) looked += ", then ";
        looked += shown_path(p.path) + " (" + p.where + ": " +
                  (err == 0 ? "found" : std::strerror(err)) + ")";
    }
    // A single place is read as one that MOX_WORKER_DIR chose, so the advice is then to unset or
    // correct it.
    const bool from_setting = places.size() == 1;
    return "looked for " + name + " in " + looked +
           (from_setting ? "; unset MOX_WORKER_DIR to look beside mox and in the installed place, "
                           "or set it to the folder that holds mox1 and mox2"
                         : "; set MOX_WORKER_DIR to the folder that holds mox1 and mox2");
}

}  // namespace mox::launch

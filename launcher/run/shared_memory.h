// Pages the launcher shares with a worker: a memfd of a fixed size (the
// memory image, the host report page), which the worker opens as /dev/fd/N.
#pragma once

#include <cstddef>

namespace mox::launch {

// A close-on-exec memfd of exactly `size` zero bytes named `name`. A file
// size limit (ulimit -f) below `size` would refuse the memfd its length: the
// soft limit is raised for that one call when the hard limit allows, and put
// back. Throws std::runtime_error saying why when the memfd cannot be made.
int make_shared_memory(const char* name, size_t size);

}  // namespace mox::launch

// The memfds shared with a worker.
#include "launcher/run/shared_memory.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace mox::launch {

int make_shared_memory(const char* name, size_t size) {
    int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
    // The memfd is not a file of the user's: a file size limit meant for the
    // archive and the extracted files must not keep the image from its size.
    struct rlimit saved {};
    bool raised = false;
    if (::getrlimit(RLIMIT_FSIZE, &saved) == 0 && saved.rlim_cur != RLIM_INFINITY &&
        saved.rlim_cur < size) {
        if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < size) {
            ::close(fd);
            throw std::runtime_error("the file size limit (ulimit -f) is below the " +
                                     std::to_string(size) + " bytes of " + name);
        }
        struct rlimit room = saved;
        room.rlim_cur = size;
        raised = ::setrlimit(RLIMIT_FSIZE, &room) == 0;
    }
    int rc = ::ftruncate(fd, static_cast<off_t>(size));
    int error = errno;
    if (raised) ::setrlimit(RLIMIT_FSIZE, &saved);
    if (rc != 0) {
        ::close(fd);
        throw std::runtime_error(std::string("cannot size ") + name + ": " + std::strerror(error));
    }
    return fd;
}

}  // namespace mox::launch

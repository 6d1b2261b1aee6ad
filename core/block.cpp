// Worker state of the launch contract and the helpers over it.
#include "core/block.h"

#include <cstring>

namespace mox {

WorkerState g_worker;

void worker_state_reset() {
    std::memset(&g_worker, 0, sizeof g_worker);
}

int16_t ask_existing() {
    return host_ask_existing(g_worker.ask_existing);
}

bool name_allowed(const char* name13) {
    if (name13 == nullptr) return false;
    size_t len = 0;
    while (len < SEL_NAME_SIZE && name13[len] != '\0') ++len;
    if (len == 0 || len > 12) return false;  // no NUL within the 13 bytes, or empty
    if (std::strcmp(name13, ".") == 0 || std::strcmp(name13, "..") == 0) return false;
    for (size_t i = 0; i < len; ++i) {
        // Compared unsigned: bytes 80h-FFh are allowed, control characters
        // (00h-1Fh, 7Fh) are not, since they would reach terminals and disks.
        auto c = static_cast<unsigned char>(name13[i]);
        if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

void dos_full_path(const char* name, char* out, uint32_t size) {
    if (size == 0) return;
    size_t dir_len = std::strlen(g_worker.current_dir);
    size_t pos = 0;
    auto put = [&](char c) {
        if (pos + 1 < size) out[pos++] = c;
    };
    for (size_t i = 0; i < dir_len; ++i) put(g_worker.current_dir[i]);
    if (dir_len == 0 || g_worker.current_dir[dir_len - 1] != '\\') put('\\');
    for (const char* p = name; *p; ++p) put(*p);
    out[pos] = '\0';
}

}  // namespace mox

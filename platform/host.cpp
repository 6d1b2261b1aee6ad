// The launcher's ask_existing channel and one-line diagnostics.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace mox {

namespace {

int16_t (*g_ask_hook)() = nullptr;

// The descriptor named by MOX_CALLBACK_FD: decimal digits only, 0..65535;
// -1 when unset or not a number.
int callback_fd() {
    const char* text = std::getenv("MOX_CALLBACK_FD");
    if (text == nullptr || text[0] == '\0') return -1;
    long value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return -1;
        value = value * 10 + (*p - '0');
        if (value > 65535) return -1;
    }
    return static_cast<int>(value);
}

bool send_all(int fd, const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool recv_all(int fd, uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = recv(fd, data + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;  // the launcher closed its end
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int16_t host_ask_existing(const uint8_t pointer_bytes[4]) {
    if ((pointer_bytes[0] | pointer_bytes[1] | pointer_bytes[2] | pointer_bytes[3]) == 0) {
        return -1;  // nobody to ask
    }
    if (g_ask_hook != nullptr) return g_ask_hook();
    int fd = callback_fd();
    if (fd < 0) return -1;
    uint8_t answer[2];
    if (!send_all(fd, pointer_bytes, 4) || !recv_all(fd, answer, 2)) return -1;
    return static_cast<int16_t>(le16(answer));
}

void host_set_ask_hook(int16_t (*hook)()) {
    g_ask_hook = hook;
}

void host_error_line(const char* text) {
    size_t len = std::strlen(text);
    char line[512];
    const char* data = text;
    size_t size = len + 1;
    // One write for the text and its newline when it fits, so lines of
    // concurrent writers do not interleave.
    if (len + 1 <= sizeof line) {
        std::memcpy(line, text, len);
        line[len] = '\n';
        data = line;
    } else {
        size = len;
    }
    for (int part = 0; part < 2; ++part) {
        size_t done = 0;
        while (done < size) {
            ssize_t n = write(STDERR_FILENO, data + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
        if (data == line) return;
        data = "\n";
        size = 1;
    }
}

}  // namespace mox

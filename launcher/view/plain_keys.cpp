// The keyboard of a plain run on a terminal.
#include "launcher/view/plain_keys.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

namespace mox::launch {

namespace {

// Holds the modes to put back, meaningful only while g_taken is true.
struct termios g_modes;
bool g_taken = false;

void give_back() {
    plain_keys_end();
}

}  // namespace

bool plain_keys_begin() {
    if (g_taken || ::isatty(STDIN_FILENO) == 0) return false;
    // A background process group that sets terminal modes gets SIGTTOU, which by default stops it.
    if (::tcgetpgrp(STDIN_FILENO) != ::getpgrp()) return false;  // in the background
    if (::tcgetattr(STDIN_FILENO, &g_modes) != 0) return false;
    struct termios raw = g_modes;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    // VMIN and VTIME of 0 let read return at once when no key waits, which ends the loop in
    // plain_keys_escape.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return false;
    static bool registered = false;
    if (!registered) registered = std::atexit(give_back) == 0;
    g_taken = true;
    return true;
}

bool plain_keys_escape() {
    if (!g_taken) return false;
    bool escape = false;
    char buf[64];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != 0x1B) continue;
            // The bytes 1Bh 5Bh 41h in one read are a key's sequence and leave `escape` false; 1Bh
            // alone sets it.
            const bool sequence = i + 1 < n && (buf[i + 1] == '[' || buf[i + 1] == 'O');
            escape = escape || !sequence;
        }
    }
    return escape;
}

void plain_keys_end() {
    if (!g_taken) return;
    // Cleared first, so the later call at exit changes nothing.
    g_taken = false;
    ::tcflush(STDIN_FILENO, TCIFLUSH);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_modes);
}

}  // namespace mox::launch

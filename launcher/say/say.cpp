// Escaped names and the one-line shape of every problem the mox program says.
#include "launcher/say/say.h"

#include <unistd.h>

#include <cerrno>

namespace mox::launch {

namespace {

// Read at the moment said() builds a line, so a change of command affects later lines and leaves
// those in g_said as they were.
std::string g_command;
// Lines without their newline. Only say() adds to it; text given straight to say_raw is not
// recorded.
std::vector<std::string> g_said;
// say_hold: lines kept until say_release.
bool g_held = false;
std::string g_pending;

// Always two upper-case digits, high half first: 9Bh becomes \x9B.
void put_hex(std::string& out, uint8_t c) {
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[c >> 4];
    out += digits[c & 15];
}

// One byte as shown_name shows it.
void put_byte(std::string& out, uint8_t c) {
    // The backslash needs its own case because it is printable: left single, a name holding a
    // backslash and an "n" would look the same as one holding a newline.
    switch (c) {
        case '\\':
            out += "\\\\";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            break;
    }
    if (c < 0x20 || c >= 0x7F) {
        put_hex(out, c);
    } else {
        out += static_cast<char>(c);
    }
}

}  // namespace

// `at` must be below s.size(), since the lead byte is read before any length check. For example
// C3h A9h gives 2, while C2h 85h gives 0 because after C2h the second byte must be at least A0h.
size_t utf8_printable(std::string_view s, size_t at) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[at + k]); };
    const uint8_t lead = byte(0);
    size_t len;
    uint8_t low = 0x80, high = 0xBF;  // range of the second byte
    // C0h and C1h could only begin overlong forms, so they fall through to 0 with the stray
    // continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
        if (lead == 0xC2) low = 0xA0;  // U+0080-U+009F are the C1 controls
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // Must come before byte(1) is read: a sequence cut off by the end of `s` counts as none.
    if (at + len > s.size()) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (size_t k = 2; k < len; ++k) {
        if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
    }
    return len;
}

std::string shown_name(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) put_byte(out, static_cast<uint8_t>(c));
    return out;
}

namespace {
std::string g_alias_path;  // show_path_as
std::string g_alias_shown;
}  // namespace

void show_path_as(std::string_view path, std::string_view shown) {
    g_alias_path = path;
    g_alias_shown = path.empty() ? std::string_view() : shown;
}

// The result is a view of g_alias_shown or of the caller's own text, so it must not outlive the
// next show_path_as or that text.
std::string_view shown_as(std::string_view path) {
    return !g_alias_path.empty() && path == g_alias_path ? std::string_view(g_alias_shown) : path;
}

std::string shown_path(std::string_view whole) {
    const std::string_view path = shown_as(whole);
    std::string out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size();) {
        // When no sequence starts here, just this one byte is escaped and the scan resumes at the
        // next, so E2h followed by "A" becomes \xE2A.
        size_t len = static_cast<uint8_t>(path[i]) >= 0x80 ? utf8_printable(path, i) : 0;
        if (len > 0) {
            out.append(path.substr(i, len));
            i += len;
        } else {
            put_byte(out, static_cast<uint8_t>(path[i]));
            i += 1;
        }
    }
    return out;
}

std::string shown_bytes(const uint8_t* data, size_t size) {
    std::string out = "\"";
    for (size_t i = 0; i < size; ++i) {
        // put_byte leaves a double quote alone, so it is escaped here to keep it from ending the
        // quoted text early.
        if (data[i] == '"') {
            out += "\\\"";
        } else {
            put_byte(out, data[i]);
        }
    }
    return out + "\"";
}

void say_command(std::string_view command) {
    g_command.assign(command);
}

std::string said(std::string_view text) {
    std::string line = "mox: ";
    if (!g_command.empty()) line += g_command + ": ";
    // Whatever the caller passed, the line stays one line: control
    // characters that reached it are shown as in a name (a backslash is
    // left alone, it may belong to an escape made already).
    for (char ch : text) {
        auto c = static_cast<uint8_t>(ch);
        // Bytes from 80h up pass unchanged, which keeps the UTF-8 that shown_path left in a
        // subject.
        if (c < 0x20 || c == 0x7F) {
            put_byte(line, c);
        } else {
            line += ch;
        }
    }
    return line;
}

std::string said(std::string_view subject, std::string_view what) {
    std::string text(subject);
    text += ": ";
    text += what;
    return said(text);
}

const std::vector<std::string>& said_lines() {
    return g_said;
}

void say(std::string_view text) {
    // Recorded even during a hold, so said_lines() has the line before the terminal does.
    g_said.push_back(said(text));
    say_raw(g_said.back() + "\n");
}

void say_raw(std::string_view line) {
    if (g_held) {
        g_pending.append(line);
        return;
    }
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        // An interrupted call wrote nothing and is retried; after a short write the loop goes on
        // with the remaining bytes.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere to say it
        done += static_cast<size_t>(n);
    }
}

void say_hold() {
    g_held = true;
}

void say_release() {
    // Cleared before say_raw is called, which would otherwise append the text to g_pending again.
    // Holds do not nest: one release ends however many say_hold calls came before.
    g_held = false;
    std::string pending;
    pending.swap(g_pending);
    if (!pending.empty()) say_raw(pending);
}

void say(std::string_view subject, std::string_view what) {
    std::string text(subject);
    text += ": ";
    text += what;
    say(text);
}

}  // namespace mox::launch

// The keys the manager reads, as one number each: a typed character is its
// Unicode code point; the other keys are the values below, above every code
// point. The terminal (terminal.h) makes them from what curses reads, so
// that everything behind it runs on plain numbers in tests.
#pragma once

namespace mox::launch {

enum : int {
    MKEY_NONE = -1,  // nothing typed
    MKEY_ESC = 0x1B,
    MKEY_TAB = 0x09,
    MKEY_RETURN = 0x0D,
    MKEY_BACK = 0x08,  // Backspace (also DEL, 7Fh)
    MKEY_CTRL_C = 0x03,
    MKEY_SPECIAL = 0x110000,
    MKEY_GO_UP = MKEY_SPECIAL,
    MKEY_GO_DOWN,
    MKEY_GO_LEFT,
    MKEY_GO_RIGHT,
    MKEY_PAGE_UP,
    MKEY_PAGE_DOWN,
    MKEY_GO_HOME,
    MKEY_GO_END,
    MKEY_INSERT,
    MKEY_HELP,      // F1
    MKEY_QUIT,      // F10
    MKEY_RESIZED,   // the terminal changed its size
    MKEY_BACK_TAB,  // Shift-Tab
};

}  // namespace mox::launch

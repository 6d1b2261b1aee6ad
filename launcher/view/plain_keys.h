// Keys on a terminal while a run is shown in plain lines (a terminal smaller
// than the screen, TERM=dumb): Esc stops the walk as on the live screen, and
// nothing typed during the run is echoed or left for the shell after it.
#pragma once

namespace mox::launch {

// Takes the keys of standard input when it is a terminal and mox runs in its
// foreground: no echo, no line editing; Ctrl-C still sends SIGINT. False,
// and nothing changed, otherwise.
bool plain_keys_begin();
// True when a lone Esc was typed since the last call (the bytes of a key
// that sends a sequence, as the arrows do, are passed over).
bool plain_keys_escape();
// Drops what was typed and gives the terminal its modes back. Safe to call
// when plain_keys_begin did nothing, and more than once.
void plain_keys_end();

}  // namespace mox::launch

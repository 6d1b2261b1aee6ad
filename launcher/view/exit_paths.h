// What gives the terminal back however the program ends: at its exit and
// when an uncaught exception ends it. The live view and the manager each
// register the function that restores what they changed.
#pragma once

namespace mox::launch {

// Calls `stop` when the program exits, and before it aborts on an uncaught
// exception (then the terminate handler that was in force before, if any).
// A function registered again is called once; at most four are kept.
void restore_on_exit(void (*stop)());

}  // namespace mox::launch

// The exit statuses of the mox program, one table for every command (the
// workers' own statuses, 0 and 255, are reported in words and in --json; the
// program's status is this table's). The README and `mox --help` give it.
#pragma once

namespace mox::launch {

// Everything asked was done.
inline constexpr int EXIT_DONE = 0;
// Done, but some names were skipped (they exist already, the user said
// skip) or matched nothing.
inline constexpr int EXIT_PARTIAL = 1;
// Failed: a worker failed or was stopped, the archive is missing or damaged,
// a file could not be read or written; what failed is said on stderr.
inline constexpr int EXIT_FAILED = 2;
// The command line was wrong.
inline constexpr int EXIT_USAGE = 64;
// The archive is in use by another mox and --no-wait was given.
inline constexpr int EXIT_IN_USE = 75;
// A run that a signal ended: 128 + the signal (130 for Ctrl-C).
inline constexpr int EXIT_SIGNAL_BASE = 128;

}  // namespace mox::launch

// The exit statuses of the mox program, one table for every command (the
// workers' own statuses, 0 and 255, are reported in words and in --json; the
// program's status is this table's). The README and `mox --help` give it.
#pragma once

namespace mox::launch {

// Everything asked was done.
inline constexpr int EXIT_DONE = 0;
// Done, but some names were passed over: they exist already and were
// skipped, are encrypted, are .ARK files without --ark-files, cannot be held
// by the archive (not a DOS 8.3 name, 2 GiB or more, no room left below
// 2 GiB), or a pattern matched nothing; or a file changed while it was read
// (its entry holds what was read).
inline constexpr int EXIT_PARTIAL = 1;
// Failed: a worker failed or was stopped, the archive is missing, not an
// archive or damaged, an entry cannot be written safely under its name, a
// file could not be read or written; what failed is said on stderr.
inline constexpr int EXIT_FAILED = 2;
// Stopped by the user: Esc during a run, or Quit at the question about a
// name that exists; what was done is whole and reported.
inline constexpr int EXIT_STOPPED = 3;
// The command line was wrong.
inline constexpr int EXIT_USAGE = 64;
// The archive is in use by another mox and --no-wait was given.
inline constexpr int EXIT_IN_USE = 75;
// A run that a signal ended: 128 + the signal (130 for Ctrl-C).
inline constexpr int EXIT_SIGNAL_BASE = 128;

// The table as `mox --help` ends and the README shows it.
inline constexpr const char* EXIT_STATUS_TABLE =
    "Exit status:\n"
    "  0        everything asked was done\n"
    "  1        done, but names were passed over: skipped as they exist already,\n"
    "           encrypted, .ARK files without --ark-files, not held by the archive\n"
    "           (not a DOS 8.3 name, 2 GiB or more, no room left below 2 GiB), a\n"
    "           pattern matched nothing, or a file changed while it was read (its\n"
    "           entry holds what was read)\n"
    "  2        failed: a worker failed (its own status is in the message), the\n"
    "           archive is missing, not an archive or damaged, an entry cannot be\n"
    "           written safely under its name, a file could not be read or written;\n"
    "           each failure is one line on standard error\n"
    "  3        stopped by the user: Esc during the run, or Quit at the question;\n"
    "           what was done before is whole, and the report says what was left\n"
    "  64       the command line is wrong\n"
    "  75       the archive is in use by another mox (--no-wait)\n"
    "  128+N    ended by signal N (130 for Ctrl-C)\n";

}  // namespace mox::launch

// The words of the mox program. Every problem is one line on standard error in
// one shape, "mox: COMMAND: SUBJECT: WHAT" (for instance "mox: add: A.TXT: not
// added: disk full on T.ARK"), and every name that comes from an archive or
// from the disk is shown escaped, so that no byte of it can move the
// terminal's cursor, change its modes or break the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mox::launch {

// A name from an archive entry or a selection list (DOS bytes, code page
// 437): printable ASCII stays, a backslash is doubled, newline, carriage
// return and tab become \n, \r and \t, and every other byte (00h-1Fh, 7Fh,
// 80h-FFh) becomes \xHH. Bytes 80h-FFh are allowed in names; they are shown
// escaped because on a terminal they are not the characters they stand for
// in code page 437, and some terminals take 9Bh for the start of a control
// sequence.
std::string shown_name(std::string_view raw);

// A host path or pattern (as given on the command line, or a file name of a
// directory): escaped as shown_name, except that valid UTF-8 sequences of
// printable characters stay as they are, so that the user's own names read
// as typed. C1 control characters (U+0080-U+009F) and bytes that are not
// UTF-8 become \xHH.
std::string shown_path(std::string_view path);

// A path that the user named otherwise: the temporary file that stands for
// the archive "-" is shown (by shown_path, and as the archive of a JSON
// report) as "-", never by a name that is gone when mox ends. One such path
// a process; "" forgets it. shown_as() gives what `path` is shown as: the
// alias, or `path` itself.
void show_path_as(std::string_view path, std::string_view shown);
std::string_view shown_as(std::string_view path);

// Length of the valid UTF-8 sequence of a printable character of U+00A0 or
// above that starts at `at` in `s`, or 0 when none starts there (an ASCII
// byte, a C1 control character, a byte that is not UTF-8).
size_t utf8_printable(std::string_view s, size_t at);

// The first `size` bytes of `data` in double quotes, escaped as shown_name
// (a double quote inside as \").
std::string shown_bytes(const uint8_t* data, size_t size);

// The command whose problems are said ("add", "list", ...). Before one is
// set, lines have no command part.
void say_command(std::string_view command);

// "mox: COMMAND: TEXT", with any control character that reached TEXT
// escaped, so that the result is always a single line (no newline).
std::string said(std::string_view text);
// said(subject + ": " + what).
std::string said(std::string_view subject, std::string_view what);

// Writes said(...) and a newline to standard error with one write call, so
// that lines of processes writing at once do not interleave. Callers pass
// the subject already shown (shown_name or shown_path).
void say(std::string_view text);
void say(std::string_view subject, std::string_view what);
// Writes `text` to standard error as it is, held as said lines are.
void say_raw(std::string_view text);

// While held, what say and say_raw are given is kept and written, in order,
// when the hold is released: the live view is up, and a line on its
// terminal would break the screen.
void say_hold();
void say_release();

// Every line said so far in this process, in order (for --json).
const std::vector<std::string>& said_lines();

}  // namespace mox::launch

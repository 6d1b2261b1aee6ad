// What is made from the command line's definition (command_line.h): the help
// texts, the man page mox(1) and the shell completions. The build writes the
// man page and the completions with mox_gen_docs, so that they always match
// the program.
#pragma once

#include <string>

namespace mox::launch {

// `mox --help` (command ""), or `mox help COMMAND`, wrapped to `width`
// columns.
std::string help_text(const std::string& command, size_t width = 80);
// "mox 1.2.3".
std::string version_text();

// mox(1) in man(7) macros.
std::string man_page();
// Completions: a bash script for bash-completion's directory (or `source`),
// a zsh function file _mox for a directory of fpath, a fish script for
// fish's vendor_completions.d.
std::string bash_completion();
std::string zsh_completion();
std::string fish_completion();

// Words wrapped to lines of at most `width` characters (a longer word
// stands alone), each line after the first led by `indent` blanks.
std::string wrap_text(const std::string& text, size_t width, size_t indent);

}  // namespace mox::launch

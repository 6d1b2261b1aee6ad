// The command line of mox, defined once. Every command, argument and option,
// with its help text, is a row of cli_definition(); from those rows come the
// parser (parse_command_line), `mox --help` and `mox help COMMAND`, the man
// page mox(1) and the bash, zsh and fish completions (cli_docs.h), so that
// none of them can offer or describe what the others do not.
//
// To add an option: add a row to the options of the command's builder
// (add_command() and the others) in command_line.cpp, and read it in main.cpp
// with CommandLine::flag / value / values by its key.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mox::launch {

// What a value on the command line names (the completions offer it).
enum class ValueKind { none, file, directory, choice, text };

struct OptionDef {
    std::string key;         // the long name without its dashes: "directory"
    char short_name = 0;     // 'C'; 0 when the option has none
    std::string value_name;  // "DIR"; empty for a flag
    ValueKind kind = ValueKind::none;
    std::vector<std::string> choices;   // the values allowed (ValueKind::choice)
    std::string help;                   // one sentence, lower case, no full stop
    std::vector<std::string> excludes;  // keys of options that cannot go with it
    bool repeated = false;              // may be given more than once, each value kept
};

struct ArgumentDef {
    std::string key;         // "archive"
    std::string value_name;  // "ARCHIVE"
    ValueKind kind = ValueKind::file;
    bool required = true;
    bool repeated = false;  // takes any number of values
    std::vector<std::string> choices;
    std::string help;
};

struct CommandDef {
    std::string name;
    std::string summary;  // one line, lower case, no full stop
    // Paragraphs (separated by a blank line) for `mox help COMMAND` and the
    // man page.
    std::string details;
    std::vector<ArgumentDef> arguments;
    std::vector<OptionDef> options;
};

struct StatusDef {
    std::string status;  // "0", or "128+N" for a range
    std::string meaning;
};

struct EnvironmentDef {
    std::string name;
    std::string meaning;
};

// A key of the full-screen manager (`mox` alone on a terminal).
struct KeyDef {
    std::string keys;  // "A", "Space, Ins"
    std::string meaning;
};

struct CliDefinition {
    std::string program;  // "mox"
    std::string version;  // the project's version
    std::string summary;
    std::string details;
    std::vector<OptionDef> common;  // taken by every command, before or after its name
    std::vector<CommandDef> commands;
    std::vector<EnvironmentDef> environment;
    std::vector<StatusDef> statuses;   // the rows of EXIT_STATUS_TABLE (status.h)
    std::vector<std::string> example;  // a session, one shell line each
    std::vector<KeyDef> keys;          // the manager's keys, for its help and the man page
};

const CliDefinition& cli_definition();
// The command of that name, nullptr when there is none.
const CommandDef* find_command(const std::string& name);

// A command line as parsed against the definition.
class CommandLine {
   public:
    enum class Action {
        run,          // run `command`
        help,         // show the help of `command` ("": the program's)
        version,      // show the version
        usage_error,  // `message` says what is wrong
    };
    Action action = Action::usage_error;
    std::string command;
    std::string message;

    // A flag of the command or a common flag, by key: true when given.
    bool flag(const std::string& key) const;
    // The value of an option or argument, by key; unset when not given.
    std::optional<std::string> value(const std::string& key) const;
    // Every value of a repeated argument (or of an option given more than once).
    std::vector<std::string> values(const std::string& key) const;

    // Filled by the parser.
    std::map<std::string, std::vector<std::string>> given;

   private:
    // Throws std::logic_error when `key` names nothing of the command: a
    // misspelt key in the program, not a user's mistake.
    void check_key(const std::string& key) const;
};

// Parses the arguments after the program name.
CommandLine parse_command_line(const std::vector<std::string>& args);

}  // namespace mox::launch

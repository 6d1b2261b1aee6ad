// The command line's definition and its parser: what each command line
// becomes, the usage errors, and the help made from the same rows.
#include "launcher/cli/command_line.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <stdexcept>

#include "launcher/cli/cli_docs.h"
#include "launcher/cli/status.h"

namespace mox::launch {
namespace {

// Splits plain strings into words, hands them to parse_command_line and checks the action,
// command, values or message that come back. The remaining tests walk cli_definition(), the rows
// that describe commands, options and exit statuses, to check that they do not clash and that
// help_text prints them. A row added to the definition is therefore covered by those loops at
// once, while new parsing behaviour needs a case in the tables. Line wrapping is tested by itself
// through wrap_text.
std::vector<std::string> words(const std::string& line) {
    // Splits on white space only, with no shell quoting: '*.C' keeps its quote marks, and an empty
    // line gives no words at all.
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

CommandLine parse(const std::string& line) {
    return parse_command_line(words(line));
}

using Action = CommandLine::Action;

TEST(CommandLine, RunsCommandsWithTheirOptionsAndArguments) {
    struct Case {
        const char* line;
        const char* command;
        // The whole map is compared, so an option that was not given must have no entry. A flag
        // that was given holds "true", and a short name is filed under its key: -C SRC becomes
        // directory.
        std::map<std::string, std::vector<std::string>> given;
    };
    const Case cases[] = {
        {"add T.ARK", "add", {{"archive", {"T.ARK"}}}},
        {"add --store --move T.ARK A.TXT '*.C'",
         "add",
         {{"archive", {"T.ARK"}},
          {"names", {"A.TXT", "'*.C'"}},
          {"store", {"true"}},
          {"move", {"true"}}}},
        {"add -C SRC --existing=replace-all T.ARK",
         "add",
         {{"archive", {"T.ARK"}}, {"directory", {"SRC"}}, {"existing", {"replace-all"}}}},
        {"add --directory SRC T.ARK", "add", {{"archive", {"T.ARK"}}, {"directory", {"SRC"}}}},
        // The common options go before or after the command's name.
        {"-q list T.ARK", "list", {{"archive", {"T.ARK"}}, {"quiet", {"true"}}}},
        {"list T.ARK --json -v",
         "list",
         {{"archive", {"T.ARK"}}, {"json", {"true"}}, {"verbose", {"true"}}}},
        {"--color never extract T.ARK A.TXT",
         "extract",
         {{"archive", {"T.ARK"}}, {"names", {"A.TXT"}}, {"color", {"never"}}}},
        {"extract --color=always --existing skip T.ARK",
         "extract",
         {{"archive", {"T.ARK"}}, {"color", {"always"}}, {"existing", {"skip"}}}},
        {"test T.ARK", "test", {{"archive", {"T.ARK"}}}},
    };
    for (const Case& c : cases) {
        CommandLine line = parse(c.line);
        // A line refused by mistake carries its reason in message, so a failure prints it.
        EXPECT_EQ(line.action, Action::run) << c.line << ": " << line.message;
        EXPECT_EQ(line.command, c.command) << c.line;
        EXPECT_EQ(line.given, c.given) << c.line;
    }
}

TEST(CommandLine, ReadsValuesByKeyAndRefusesKeysItDoesNotDefine) {
    // The first plain word after the options goes to archive and the rest to names, so X and Y are
    // the names here.
    CommandLine line = parse("add --ark-files -C D T.ARK X Y");
    EXPECT_TRUE(line.flag("ark-files"));
    EXPECT_FALSE(line.flag("store"));
    // quiet is a common option, so it can be asked for under add and is false when not given.
    EXPECT_FALSE(line.flag("quiet"));
    EXPECT_EQ(line.value("directory"), "D");
    // An option that was not given has no value; the parser fills in no default.
    EXPECT_EQ(line.value("existing"), std::nullopt);
    EXPECT_EQ(line.values("names"), (std::vector<std::string>{"X", "Y"}));
    EXPECT_THROW(line.flag("all"), std::logic_error);  // a list option
    // Keys must be written in full. Asking for an undefined key is an error in the calling code
    // and throws, whereas a user's mistake comes back as a usage_error.
    EXPECT_THROW(line.value("dir"), std::logic_error);
}

TEST(CommandLine, HelpAndVersion) {
    struct Case {
        const char* line;
        Action action;
        const char* command;
    };
    // Help and version win over missing arguments: add --help has no archive and is still no usage
    // error. Version belongs to the program, so list --version leaves the command empty.
    const Case cases[] = {
        {"--help", Action::help, ""},
        {"-h", Action::help, ""},
        {"help", Action::help, ""},
        {"help extract", Action::help, "extract"},
        {"help help", Action::help, "help"},
        {"add --help", Action::help, "add"},
        {"add T.ARK -h", Action::help, "add"},
        {"--version", Action::version, ""},
        {"list --version", Action::version, ""},
    };
    for (const Case& c : cases) {
        CommandLine line = parse(c.line);
        EXPECT_EQ(line.action, c.action) << c.line << ": " << line.message;
        EXPECT_EQ(line.command, c.command) << c.line;
    }
}

TEST(CommandLine, UsageErrorsSayWhatIsWrong) {
    struct Case {
        const char* line;
        const char* words;  // in the message
    };
    // In "--color never frob" the word never is taken as the option's value, so the message must
    // name frob as the unknown command.
    const Case cases[] = {
        {"", "no command given: the commands are add, list, extract, test, "},
        {"-q", "no command given"},
        {"frobnicate T.ARK", "no command frobnicate"},
        {"--color never frob", "no command frob"},
        {"list", "archive is required"},
        {"add --existing=maybe T.ARK", "maybe"},
        {"add --store --squeeze T.ARK", "excludes"},
        {"list -q -v T.ARK", "excludes"},
        {"list --color=grey T.ARK", "grey"},
        {"test --all T.ARK", "--all"},
        {"help frob", "frob"},
    };
    for (const Case& c : cases) {
        CommandLine line = parse(c.line);
        EXPECT_EQ(line.action, Action::usage_error) << c.line;
        EXPECT_NE(line.message.find(c.words), std::string::npos) << c.line << ": " << line.message;
    }
}

// Every row of the definition can be told apart: no two options of a command
// (its own and the common ones) share a key or a short name, and what an
// option excludes exists beside it.
TEST(CliDefinition, NamesAreUniqueWithinEachCommand) {
    const CliDefinition& d = cli_definition();
    std::set<std::string> commands;
    for (const CommandDef& c : d.commands) {
        EXPECT_TRUE(commands.insert(c.name).second) << c.name;
        // Common and own options can stand on one command line, so they are checked as one list.
        std::vector<OptionDef> all = d.common;
        all.insert(all.end(), c.options.begin(), c.options.end());
        std::set<std::string> keys;
        std::set<char> shorts;
        // Arguments share the key set with the options because the parser files both in the same
        // map, given.
        for (const ArgumentDef& a : c.arguments) EXPECT_TRUE(keys.insert(a.key).second) << a.key;
        for (const OptionDef& o : all) {
            EXPECT_TRUE(keys.insert(o.key).second) << c.name << " --" << o.key;
            // Zero means the option has no short name; many options may have none.
            if (o.short_name != 0) {
                EXPECT_TRUE(shorts.insert(o.short_name).second) << o.short_name;
            }
            // These two hold in both directions: a value name exactly when the option takes a
            // value, and choices exactly when its kind is choice.
            EXPECT_EQ(o.value_name.empty(), o.kind == ValueKind::none) << o.key;
            EXPECT_EQ(o.choices.empty(), o.kind != ValueKind::choice) << o.key;
        }
        // A second pass, because an option may exclude one that comes later in the list; keys is
        // complete only now.
        for (const OptionDef& o : all) {
            for (const std::string& x : o.excludes) EXPECT_EQ(keys.count(x), 1u) << o.key << x;
        }
        // Written as i + 1 < size() so that a command without arguments does not wrap round below
        // zero. A repeated argument takes all the words that are left, so none can follow it.
        for (size_t i = 0; i + 1 < c.arguments.size(); ++i) {
            EXPECT_FALSE(c.arguments[i].repeated) << c.name << ": only the last repeats";
        }
    }
}

// The help says every command, argument and option, in the words of the
// definition.
TEST(Help, SaysEveryCommandArgumentAndOption) {
    const CliDefinition& d = cli_definition();
    const std::string program = help_text("");
    // Position 0: the program's help must begin with the version text, not merely contain it.
    EXPECT_EQ(program.find(version_text()), 0u) << program;
    for (const CommandDef& c : d.commands) {
        EXPECT_NE(program.find("  " + c.name + "  "), std::string::npos) << c.name;
        const std::string text = help_text(c.name);
        EXPECT_NE(text.find("Usage: mox " + c.name + " [OPTIONS]"), std::string::npos) << text;
        for (const ArgumentDef& a : c.arguments) {
            EXPECT_NE(text.find("  " + a.value_name + "  "), std::string::npos) << a.key;
        }
        std::vector<OptionDef> all = d.common;
        all.insert(all.end(), c.options.begin(), c.options.end());
        for (const OptionDef& o : all) {
            // An option without a value is shown as its bare key, one with a value as key=value
            // name.
            std::string label = "--" + o.key + (o.value_name.empty() ? "" : "=" + o.value_name);
            EXPECT_NE(text.find(label), std::string::npos) << c.name << " " << label;
            // Only the start of the help is looked for, since a longer text may be wrapped over
            // several lines.
            EXPECT_NE(text.find(o.help.substr(0, 20)), std::string::npos) << o.help;
        }
    }
    for (const StatusDef& s : d.statuses) {
        EXPECT_NE(program.find("  " + s.status + " "), std::string::npos) << s.status;
    }
}

TEST(Help, LinesKeepToTheWidth) {
    struct Case {
        const char* command;
        size_t width;
    };
    // The program's help ends with the exit status table as status.h has it,
    // 80 columns wide.
    const Case cases[] = {{"", 80}, {"add", 80}, {"add", 60}, {"extract", 50}};
    for (const Case& c : cases) {
        std::istringstream in(help_text(c.command, c.width));
        for (std::string line; std::getline(in, line);) {
            // getline drops the line break, so the size is that of the visible line and may equal
            // the width.
            EXPECT_LE(line.size(), c.width) << c.command << ": " << line;
        }
    }
}

TEST(CliDefinition, StatusesAreTheRowsOfTheExitStatusTable) {
    std::vector<std::string> codes;
    for (const StatusDef& s : cli_definition().statuses) {
        codes.push_back(s.status);
        // The table may break a long meaning over lines, so only its first 30 characters are
        // compared.
        EXPECT_NE(std::string(EXIT_STATUS_TABLE).find(s.meaning.substr(0, 30)), std::string::npos)
            << s.meaning;
        // A meaning joined from several table lines must not keep the padding between them.
        EXPECT_EQ(s.meaning.find("  "), std::string::npos) << s.meaning;
    }
    const std::vector<std::string> expected = {std::to_string(EXIT_DONE),
                                               std::to_string(EXIT_PARTIAL),
                                               std::to_string(EXIT_FAILED),
                                               std::to_string(EXIT_STOPPED),
                                               std::to_string(EXIT_USAGE),
                                               std::to_string(EXIT_IN_USE),
                                               std::to_string(EXIT_SIGNAL_BASE) + "+N"};
    // Compares order and count too, so a status added to the table needs a row in expected.
    EXPECT_EQ(codes, expected);
}

TEST(Help, WrapText) {
    struct Case {
        const char* text;
        size_t width, indent;
        const char* wrapped;
    };
    // A line may fill the width exactly: "one two" is 7 wide and stays whole at 7. The indent
    // applies from the second line on, runs of spaces shrink to one, and a word longer than the
    // width is left unbroken on its own line.
    const Case cases[] = {
        {"one two three", 80, 0, "one two three"},
        {"one two three", 7, 0, "one two\nthree"},
        {"one two three", 8, 2, "one two\n  three"},
        {"  spaced   out  ", 80, 0, "spaced out"},
        {"averyveryverylongword x", 5, 0, "averyveryverylongword\nx"},
        {"", 10, 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wrap_text(c.text, c.width, c.indent), c.wrapped) << c.text;
    }
}

}  // namespace
}  // namespace mox::launch

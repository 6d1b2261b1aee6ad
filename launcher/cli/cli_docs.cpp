// Help texts, the man page and the shell completions, each rendered from
// cli_definition().
#include "launcher/cli/cli_docs.h"

#include <cctype>
#include <set>
#include <utility>
#include <vector>

#include "launcher/cli/command_line.h"
#include "launcher/cli/status.h"

namespace mox::launch {

namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// Makes a definition's phrase a sentence: "list the entries" becomes "List the entries.", a text
// that already ends in a dot gets no second one, and an empty text stays empty. The cast is needed
// because toupper() takes no negative char.
std::string sentence(std::string text) {
    if (!text.empty()) {
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
        if (text.back() != '.') text += '.';
    }
    return text;
}

// Cuts at blank lines, which are dropped. "a\n\nb" gives "a" and "b": the first cut is at 1, the
// next start at 3. After the last paragraph `at` lands two past the end, which ends the loop; an
// empty text gives no paragraph at all.
std::vector<std::string> paragraphs(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\n\n", at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return out;
}

// "-C, --directory=DIR", "    --store".
std::string option_label(const OptionDef& o) {
    // The four spaces are as wide as "-C, ", so the long names stand in one column whether or not
    // an option has a short one.
    std::string label = o.short_name != 0 ? std::string("-") + o.short_name + ", " : "    ";
    label += "--" + o.key;
    if (!o.value_name.empty()) label += "=" + o.value_name;
    return label;
}

// "ARCHIVE", "[NAME|PATTERN ...]".
std::string argument_usage(const ArgumentDef& a) {
    // The dots go inside the brackets, as an optional argument that repeats may be left out
    // altogether. roff_usage() builds the same form with fonts, so a change here belongs there
    // too.
    std::string text = a.value_name + (a.repeated ? " ..." : "");
    return a.required ? text : "[" + text + "]";
}

std::string command_usage(const CommandDef& c) {
    std::string usage = cli_definition().program + " " + c.name + " [OPTIONS]";
    for (const ArgumentDef& a : c.arguments) usage += " " + argument_usage(a);
    return usage;
}

std::string table(const Rows& rows, size_t width) {
    size_t column = 0;
    for (const auto& [label, text] : rows) column = std::max(column, label.size());
    // The column holds two spaces of indent, the label and a gap of at least two. A label of 24
    // characters gives 28 and just fits; the cap keeps one very long label from pushing every text
    // to the right.
    column = std::min<size_t>(column, 24) + 4;
    std::string out;
    for (const auto& [label, text] : rows) {
        std::string line = "  " + label;
        // A label too long for the column gets a line of its own, and its text starts on the next
        // one. With the column at 28, a label of 25 makes a line of 27, and 27 + 2 is over it.
        if (line.size() + 2 > column) {
            out += line + "\n";
            line.clear();
        }
        line.resize(column, ' ');
        // The text gets what the column leaves of the width, but at least 20. The comparison also
        // keeps the unsigned subtraction from wrapping round on a very narrow terminal: 80 less 28
        // gives 52, while a width of 40 gives 20.
        out += line + wrap_text(text, width > column + 20 ? width - column : 20, column) + "\n";
    }
    return out;
}

Rows option_rows(const std::vector<OptionDef>& options) {
    Rows rows;
    for (const OptionDef& o : options) rows.emplace_back(option_label(o), o.help);
    return rows;
}

std::string program_help(size_t width) {
    const CliDefinition& d = cli_definition();
    std::string out = version_text() + ": " + d.summary + "\n\n";
    out += "Usage: " + d.program + " [OPTIONS] COMMAND [ARGUMENTS]\n\n";
    out += wrap_text(d.details, width, 0) + "\n\nCommands:\n";
    Rows commands;
    for (const CommandDef& c : d.commands) commands.emplace_back(c.name, c.summary);
    out += table(commands, width);
    out += "\nOptions of every command (before or after its name):\n";
    out += table(option_rows(d.common), width);
    out += "\n";
    out += EXIT_STATUS_TABLE;
    out += "\n" +
           wrap_text("`" + d.program +
                         " help COMMAND` tells a command's arguments and "
                         "options, `man " +
                         d.program + "` the rest.",
                     width, 0) +
           "\n";
    return out;
}

std::string command_help(const CommandDef& c, size_t width) {
    const CliDefinition& d = cli_definition();
    // The indent of 7 is the length of "Usage: ", so that a usage that wraps goes on under the
    // program's name.
    std::string out = wrap_text("Usage: " + command_usage(c), width, 7) + "\n\n" +
                      wrap_text(sentence(c.summary), width, 0) + "\n";
    // The details are split before they are wrapped: wrap_text() breaks at spaces alone and would
    // take a blank line for part of a word.
    for (const std::string& p : paragraphs(c.details)) out += "\n" + wrap_text(p, width, 0) + "\n";
    if (!c.arguments.empty()) {
        Rows rows;
        for (const ArgumentDef& a : c.arguments) rows.emplace_back(a.value_name, a.help);
        out += "\nArguments:\n" + table(rows, width);
    }
    if (!c.options.empty()) out += "\nOptions:\n" + table(option_rows(c.options), width);
    out += "\nOptions of every command:\n" + table(option_rows(d.common), width);
    return out;
}

// --- man page ------------------------------------------------------------

// Text for roff: backslashes doubled as \e, hyphens of options and names
// kept from being broken, a leading dot or quote made harmless.
std::string roff(const std::string& text) {
    // Takes plain text only. Font changes such as \fB must be added around the result, since their
    // backslashes would be turned into \e and printed.
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    // roff reads a line that begins with a dot or an apostrophe as a request. The \& in front has
    // no width, so ".ARK" becomes "\&.ARK" and prints as it was.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
    return out;
}

std::string roff_option(const OptionDef& o) {
    std::string label;
    // With the short name C, the key directory and the value DIR the label is "\fB\-C\fR,
    // \fB\-\-directory\fR=\fIDIR\fR": names in bold, the value in italics, the comma and the
    // equals sign plain.
    if (o.short_name != 0) label = "\\fB\\-" + std::string(1, o.short_name) + "\\fR, ";
    label += "\\fB\\-\\-" + roff(o.key) + "\\fR";
    if (!o.value_name.empty()) label += "=\\fI" + roff(o.value_name) + "\\fR";
    return label;
}

std::string roff_options(const std::vector<OptionDef>& options) {
    std::string out;
    for (const OptionDef& o : options) {
        // .TP takes the line after it as the tag and what follows as the indented body, so the
        // label must stay on one line and the help must begin on the next.
        out += ".TP\n" + roff_option(o) + "\n" + roff(sentence(o.help)) + "\n";
    }
    return out;
}

std::string roff_usage(const CommandDef& c) {
    std::string out =
        "\\fB" + cli_definition().program + " " + roff(c.name) + "\\fR [\\fIOPTIONS\\fR]";
    for (const ArgumentDef& a : c.arguments) {
        std::string text = "\\fI" + roff(a.value_name) + "\\fR" + (a.repeated ? " ..." : "");
        out += " " + (a.required ? text : "[" + text + "]");
    }
    return out;
}

// --- completions ---------------------------------------------------------

// A word inside single quotes of a shell (bash, zsh, fish): ' ends and
// reopens the quotes around an escaped one.
std::string single_quoted(const std::string& text) {
    std::string out = "'";
    // The word don't comes out as 'don'\''t': close the quotes, an escaped quote, open them again.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string joined(const std::vector<std::string>& words, const std::string& between = " ") {
    std::string out;
    // An empty `out` stands for "no word yet", so the separator goes between words and neither
    // before the first nor after the last. Other callers pass "|" to get a pattern for a bash
    // `case`.
    for (const std::string& w : words) out += (out.empty() ? "" : between) + w;
    return out;
}

std::vector<std::string> option_words(const std::vector<OptionDef>& options) {
    std::vector<std::string> words;
    for (const OptionDef& o : options) {
        if (o.short_name != 0) words.push_back(std::string("-") + o.short_name);
        // The "=" at the end marks an option that wants a value. The bash script looks for it in
        // the first reply and then adds no space, so that the value can be typed straight after
        // it.
        words.push_back("--" + o.key + (o.value_name.empty() ? "" : "="));
    }
    return words;
}

// Every option name that takes a value, of any command.
std::vector<std::string> value_option_words() {
    // The set drops names that several commands share. They carry no "=", unlike those of
    // option_words(), because bash hands the equals sign over as a word of its own.
    // bash_read_words() joins them into a `case` pattern, so the definition needs at least one
    // option with a value.
    std::set<std::string> words;
    auto take = [&words](const std::vector<OptionDef>& options) {
        for (const OptionDef& o : options) {
            if (o.value_name.empty()) continue;
            if (o.short_name != 0) words.insert(std::string("-") + o.short_name);
            words.insert("--" + o.key);
        }
    };
    take(cli_definition().common);
    for (const CommandDef& c : cli_definition().commands) take(c.options);
    return {words.begin(), words.end()};
}

// The bash words that complete a value of this kind into COMPREPLY.
std::string bash_value(ValueKind kind, const std::vector<std::string>& choices) {
    switch (kind) {
        case ValueKind::choice:
            // The choices are quoted into a single argument, as _mox_words hands its $1 to compgen
            // -W, which does the splitting.
            return "_mox_words " + single_quoted(joined(choices));
        case ValueKind::directory:
            return "_mox_dirs";
        case ValueKind::file:
            return "_mox_files";
        default:
            return "COMPREPLY=()";
    }
}

std::string bash_option_values(const std::vector<OptionDef>& options, const std::string& indent) {
    std::string out;
    for (const OptionDef& o : options) {
        if (o.value_name.empty()) continue;
        std::string names = "--" + o.key;
        if (o.short_name != 0) names = std::string("-") + o.short_name + "|" + names;
        // One branch of `case $opt`, such as "-C|--directory) _mox_dirs; return ;;". The return
        // leaves _mox at once, or the code after it would replace the value's replies with options
        // or arguments.
        out += indent + names + ") " + bash_value(o.kind, o.choices) + "; return ;;\n";
    }
    return out;
}

std::string zsh_describe(const std::string& text) {
    std::string out;
    for (char c : text) {
        // The text goes between [ and ] in an _arguments spec, where a bare bracket would end it
        // early.
        if (c == '[' || c == ']' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string zsh_action(ValueKind kind, const std::vector<std::string>& choices) {
    switch (kind) {
        case ValueKind::choice:
            return "(" + joined(choices) + ")";
        case ValueKind::directory:
            return "_files -/";
        case ValueKind::file:
            return "_files";
        default:
            // To _arguments a single space as the action means that a value is wanted but nothing
            // can be offered: the message shows, without matches.
            return " ";
    }
}

std::string zsh_option_specs(const std::vector<OptionDef>& options, const std::string& indent) {
    std::string out;
    for (const OptionDef& o : options) {
        std::vector<std::string> names;
        if (o.short_name != 0) names.push_back(std::string("-") + o.short_name);
        names.push_back("--" + o.key);
        // The list in parentheses names what is no longer offered once this option is on the line.
        // It starts with the option's own names, so that -C also rules out --directory.
        std::vector<std::string> excluded = names;
        for (const std::string& key : o.excludes) {
            // Excluded keys are looked up among the options of the same list; a key that is not
            // found there adds nothing.
            for (const OptionDef& other : options) {
                if (other.key != key) continue;
                if (other.short_name != 0) excluded.push_back(std::string("-") + other.short_name);
                excluded.push_back("--" + other.key);
            }
        }
        std::string group = "(" + joined(excluded) + ")";
        // The form "(- *)" rules out all other options and arguments, as nothing else is of use
        // beside these two.
        if (o.key == "help" || o.key == "version") group = "(- *)";
        std::string tail = "[" + zsh_describe(o.help) + "]";
        if (!o.value_name.empty()) tail += ":" + o.value_name + ":" + zsh_action(o.kind, o.choices);
        for (const std::string& n : names) {
            std::string name = n;
            // A name of two characters is the short one. Its "+" lets the value follow in the same
            // word or the next; the "=" of a long name lets it follow after an equals sign or as
            // the next word. Hence one spec for each name, like '(-C
            // --directory)-C+[...]:DIR:_files -/'.
            if (!o.value_name.empty()) name += n.size() == 2 ? "+" : "=";
            out += indent + single_quoted(group + name + tail) + "\n";
        }
    }
    return out;
}

std::string fish_option(const OptionDef& o, const std::string& condition) {
    std::string line = "complete -c " + cli_definition().program;
    // Common options come with an empty condition and are offered everywhere; a command's own are
    // offered once its name has been typed.
    if (!condition.empty()) line += " -n " + single_quoted(condition);
    if (o.short_name != 0) line += std::string(" -s ") + o.short_name;
    line += " -l " + o.key;
    if (!o.value_name.empty()) {
        // -r says that the option needs a value. The kinds without a branch below get no more than
        // that, and so no suggestions, since fish_completion() turns files off for the whole
        // program.
        line += " -r";
        if (o.kind == ValueKind::choice) {
            line += " -f -a " + single_quoted(joined(o.choices));
        } else if (o.kind == ValueKind::directory) {
            // The quotes keep the substitution from running when the script is loaded; fish runs
            // it at each completion.
            line += " -f -a '(__fish_complete_directories)'";
        } else if (o.kind == ValueKind::file) {
            // -F brings back the file names that the program's general -f turns off.
            line += " -F";
        }
    }
    return line + " -d " + single_quoted(o.help) + "\n";
}

}  // namespace

// Fills lines greedily and leaves no newline at the end. `width` bounds the words of a line
// without the indent, so table() takes its column off first. "one two three" at width 7 and indent
// 2 gives "one two", as 3 + 1 + 3 is not over 7, and then "  three". Lengths are counted in bytes.
std::string wrap_text(const std::string& text, size_t width, size_t indent) {
    std::string out;
    size_t line = 0;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && text[at] == ' ') ++at;
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        // Only spaces were left: the end of the text is no word.
        if (end == at) break;
        const std::string word = text.substr(at, end - at);
        // A break needs something on the line already, so a word longer than the width stands
        // whole on its own line and no empty line comes before it.
        if (line > 0 && line + 1 + word.size() > width) {
            out += "\n" + std::string(indent, ' ');
            line = 0;
        } else if (line > 0) {
            out += ' ';
            ++line;
        }
        out += word;
        line += word.size();
        at = end;
    }
    return out;
}

std::string version_text() {
    return cli_definition().program + " " + cli_definition().version;
}

std::string help_text(const std::string& command, size_t width) {
    // A name that is not found gets the program's help, not an error; a caller that wants to
    // refuse it must check first.
    const CommandDef* c = find_command(command);
    return c == nullptr ? program_help(width) : command_help(*c, width);
}

namespace {

// A tagged paragraph of the man page: `term` in bold, `text` a sentence.
std::string roff_term(const std::string& term, const std::string& text) {
    return ".TP\n.B " + roff(term) + "\n" + roff(sentence(text)) + "\n";
}

// The man page's title, name, synopsis and description.
std::string man_head(const CliDefinition& d) {
    const std::string& p = d.program;
    std::string upper;
    for (char c : p) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string out = ".\\\" " + p + "(1), made from the definition of its command line\n";
    // The version goes in quotes because it holds a space, and .TH would otherwise take it for two
    // fields.
    out += ".TH " + upper + " 1 \"\" \"" + roff(version_text()) + "\" \"User Commands\"\n";
    // Tools that index man pages expect this line as "name \- summary", so the escaped hyphen
    // stays between the two.
    out += ".SH NAME\n" + p + " \\- " + roff(d.summary) + "\n";
    out += ".SH SYNOPSIS\n";
    // The first form has no command: the manager, with or without an archive to open. Each .br
    // ends a line, as roff would otherwise run all usages together into one paragraph.
    out += ".B " + roff(p) + "\n[\\fIARCHIVE\\fR]\n.br\n";
    for (const CommandDef& c : d.commands) out += roff_usage(c) + "\n.br\n";
    out += ".SH DESCRIPTION\n" + roff(d.details) + "\n";
    return out;
}

// Each command: its usage, summary, details, arguments and options.
std::string man_commands(const CliDefinition& d) {
    std::string out = ".SH COMMANDS\n";
    for (const CommandDef& c : d.commands) {
        out += ".SS \"" + roff(c.name) + "\"\n" + roff_usage(c) + "\n.PP\n" +
               roff(sentence(c.summary)) + "\n";
        // No wrap_text() here: roff fills the lines itself and needs only a .PP where a paragraph
        // starts.
        for (const std::string& para : paragraphs(c.details)) out += ".PP\n" + roff(para) + "\n";
        for (const ArgumentDef& a : c.arguments) {
            out += ".TP\n\\fI" + roff(a.value_name) + "\\fR\n" + roff(sentence(a.help)) + "\n";
        }
        out += roff_options(c.options);
    }
    return out;
}

// The full-screen manager and its keys.
std::string man_manager(const CliDefinition& d) {
    // This description is written out here and not taken from the definition, unlike the keys
    // below it. A change in how the manager works has to be made in this text by hand.
    std::string out =
        ".SH \"THE MANAGER\"\n" +
        roff(
            "With no command on a terminal of 80 x 25 or more (or with one argument that is "
            "no command: the archive to open), mox shows the folder's files and the "
            "archive's entries in the panel where the workers show theirs, one list at a "
            "time, the commands and their keys beside it and the archive's figures and the "
            "free space under it. Each job is the command of that name, run as the command "
            "line runs it; the worker's screen comes up over the list, its question about a "
            "name that exists asked there, and the command's report is shown in a box "
            "afterwards. Keys, case ignored:") +
        "\n";
    for (const KeyDef& k : d.keys) out += roff_term(k.keys, k.meaning);
    return out;
}

}  // namespace

std::string man_page() {
    const CliDefinition& d = cli_definition();
    std::string out = man_head(d) + man_commands(d) + man_manager(d);
    out += ".SH \"OPTIONS OF EVERY COMMAND\"\nThese go before or after the command's name.\n";
    out += roff_options(d.common);
    out += ".SH ENVIRONMENT\n";
    for (const EnvironmentDef& e : d.environment) out += roff_term(e.name, e.meaning);
    out += ".SH \"EXIT STATUS\"\n";
    for (const StatusDef& s : d.statuses) out += roff_term(s.status, s.meaning);
    out += ".SH EXAMPLES\n.nf\n";
    // .nf keeps each example on its own line until .fi. The "$ " goes in before roff() is called,
    // so no example can begin with a dot.
    for (const std::string& line : d.example) out += ".RS 4\n" + roff("$ " + line) + "\n.RE\n";
    out += ".fi\n";
    return out;
}

namespace {

// The bash helpers that offer words, files and folders for the word in work.
std::string bash_helpers(const std::string& program) {
    // The helpers read $cur, a local of _mox that bash shows to the functions it calls, so they
    // work only from there. mapfile takes one reply per line, which keeps names with spaces whole,
    // and `filenames` has bash quote them and mark folders with a slash.
    return "# bash completion for " + program +
           ", made from the definition of its command line\n"
           "_mox_words() { mapfile -t COMPREPLY < <(compgen -W \"$1\" -- \"$cur\"); }\n"
           "_mox_files() {\n"
           "    compopt -o filenames 2>/dev/null\n"
           "    mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
           "}\n"
           "_mox_dirs() {\n"
           "    compopt -o filenames 2>/dev/null\n"
           "    mapfile -t COMPREPLY < <(compgen -d -- \"$cur\")\n"
           "}\n";
}

// The start of _mox: sets opt to the option whose value is the word in work
// ("" when none), cmd to the command's name and n to how many of its
// arguments stand before the word; an option's value is no argument.
std::string bash_read_words() {
    // These locals steer the rest of _mox, so this part comes first. In "mox add -C dir x", with x
    // in work, add becomes cmd, -C sets skip, dir is passed over and n stays 0. In
    // "--directory=dir" the option sees that = follows and leaves the skip to it; otherwise the
    // skip would be spent on the = and dir would count as an argument. The value options must
    // stand before "-*", which would match them too.
    return "    local cur=${COMP_WORDS[COMP_CWORD]} opt=\"\" i w cmd=\"\" skip=0 n=0\n"
           "    # The option whose value is in work: --opt VALUE, or --opt=VALUE, which\n"
           "    # arrives as three words (= breaks words).\n"
           "    if [[ $cur == = ]] && ((COMP_CWORD > 1)); then\n"
           "        opt=${COMP_WORDS[COMP_CWORD - 1]}\n"
           "        cur=\"\"\n"
           "    elif ((COMP_CWORD > 2)) && [[ ${COMP_WORDS[COMP_CWORD - 1]} == = ]]; then\n"
           "        opt=${COMP_WORDS[COMP_CWORD - 2]}\n"
           "    elif ((COMP_CWORD > 1)); then\n"
           "        case ${COMP_WORDS[COMP_CWORD - 1]} in\n"
           "            " +
           joined(value_option_words(), "|") +
           ") opt=${COMP_WORDS[COMP_CWORD - 1]} ;;\n"
           "        esac\n"
           "    fi\n"
           "    # The command, and how many of its arguments stand before the word.\n"
           "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "        w=${COMP_WORDS[i]}\n"
           "        if ((skip)); then skip=0; continue; fi\n"
           "        case $w in\n"
           "            =) skip=1 ;;\n"
           "            " +
           joined(value_option_words(), "|") +
           ") [[ ${COMP_WORDS[i + 1]} == = ]] || skip=1 ;;\n"
           "            -*) ;;\n"
           "            *) if [[ -z $cmd ]]; then cmd=$w; else n=$((n + 1)); fi ;;\n"
           "        esac\n"
           "    done\n";
}

// Before the command's name: the common options' values, the common
// options, or the commands.
std::string bash_before_command(const CliDefinition& d) {
    std::vector<std::string> names;
    for (const CommandDef& c : d.commands) names.push_back(c.name);
    // The values of the common options are dealt with before cmd is looked at, so they complete
    // after a command's name as well, and the command branches need not repeat them.
    return "    case $opt in\n" + bash_option_values(d.common, "        ") +
           "    esac\n"
           "    if [[ -z $cmd ]]; then\n"
           "        if [[ $cur == -* ]]; then\n"
           "            _mox_words " +
           single_quoted(joined(option_words(d.common))) +
           "\n"
           "        else\n"
           "            _mox_words " +
           single_quoted(joined(names)) +
           "\n"
           "        fi\n"
           "        [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null\n"
           "        return\n"
           "    fi\n";
}

// One command's branch of `case $cmd`: its options' values, its options and
// the common ones, or the value of its argument number $n.
std::string bash_command_branch(const CommandDef& c, const std::vector<OptionDef>& common) {
    // Names are offered from both lists, as common options may also follow the command. Their
    // values were already answered by bash_before_command(), so the `case $opt` below has the
    // command's own alone.
    std::vector<OptionDef> all = c.options;
    all.insert(all.end(), common.begin(), common.end());
    std::string out = "        " + c.name + ")\n";
    out += "            case $opt in\n" + bash_option_values(c.options, "                ") +
           "            esac\n";
    out += "            if [[ $cur == -* ]]; then\n";
    out += "                _mox_words " + single_quoted(joined(option_words(all))) + "\n";
    out += "                [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null\n";
    out += "                return\n            fi\n";
    out += "            case $n in\n";
    for (size_t i = 0; i < c.arguments.size(); ++i) {
        const ArgumentDef& a = c.arguments[i];
        const bool last = i + 1 == c.arguments.size();
        // $n counts from 0. With ARCHIVE and a repeated NAME the branches are "0)" and "*)", so
        // the second, third and later names complete alike. Only the last argument can take "*",
        // as bash stops at the first pattern that matches.
        out += "                " + (last && a.repeated ? std::string("*") : std::to_string(i)) +
               ") " + bash_value(a.kind, a.choices) + " ;;\n";
    }
    // Words beyond the last argument get no suggestions. After a repeated argument this branch is
    // not reached.
    out += "                *) COMPREPLY=() ;;\n            esac\n            ;;\n";
    return out;
}

}  // namespace

std::string bash_completion() {
    const CliDefinition& d = cli_definition();
    // The helpers stand outside _mox; inside it the words must be read first, as both later parts
    // use the opt and cmd set there, and the command branches n too.
    std::string out = bash_helpers(d.program) + "_mox() {\n" + bash_read_words() +
                      bash_before_command(d) + "    case $cmd in\n";
    for (const CommandDef& c : d.commands) out += bash_command_branch(c, d.common);
    out += "    esac\n}\ncomplete -F _mox " + d.program + "\n";
    return out;
}

std::string zsh_completion() {
    const CliDefinition& d = cli_definition();
    // compinit looks for this tag on the first line of a file, so nothing may be put before it.
    std::string out = "#compdef " + d.program + "\n";
    out += "# zsh completion for " + d.program + ", made from the definition of its command line\n";
    out += "_mox() {\n    local curcontext=$curcontext state line\n    typeset -A opt_args\n";
    out +=
        "    local -a common\n    common=(\n" + zsh_option_specs(d.common, "        ") + "    )\n";
    // The first word goes to the state `command`, the rest to `argument`. The double colon of
    // '*::' narrows $words to that rest, which is why $words[1] below is the command's name.
    out += "    _arguments -C $common '1: :->command' '*:: :->argument' && return\n";
    out += "    case $state in\n        command)\n            local -a commands\n";
    out += "            commands=(\n";
    for (const CommandDef& c : d.commands) {
        out += "                " + single_quoted(c.name + ":" + c.summary) + "\n";
    }
    out +=
        "            )\n            _describe -t commands 'mox command' commands\n            ;;\n";
    // Puts the command into the context's name, so that a user's styles can be set for each
    // command apart.
    out += "        argument)\n            curcontext=${curcontext%:*:*}:mox-$words[1]:\n";
    out += "            case $words[1] in\n";
    for (const CommandDef& c : d.commands) {
        out += "                " + c.name + ")\n                    _arguments $common \\\n";
        std::string specs = zsh_option_specs(c.options, "                        ");
        for (size_t i = 0; i < c.arguments.size(); ++i) {
            const ArgumentDef& a = c.arguments[i];
            // zsh counts arguments from 1, where the bash script counts from 0.
            std::string position = a.repeated ? "*" : std::to_string(i + 1);
            // A second colon marks an argument as optional, as in "2::NAME:". A repeated one goes
            // without it: "*" already allows none, and "*::" would narrow $words instead.
            std::string optional = a.required || a.repeated ? "" : ":";
            specs += "                        " +
                     single_quoted(position + ":" + optional + a.value_name + ":" +
                                   zsh_action(a.kind, a.choices)) +
                     "\n";
        }
        // One spec per line, joined by line continuations.
        std::string joined_specs;
        size_t at = 0;
        // Every spec ends in a newline, so the search cannot fail. The backslash is put before
        // each spec but the first and thus not after the last, where it would draw the ";;" into
        // the call.
        while (at < specs.size()) {
            size_t end = specs.find('\n', at);
            if (!joined_specs.empty()) joined_specs += " \\\n";
            joined_specs += specs.substr(at, end - at);
            at = end + 1;
        }
        out += joined_specs + "\n                    ;;\n";
    }
    // The call at the end is for the first completion: zsh loads the file as the function's body,
    // which then defines _mox and has to run it too.
    out += "            esac\n            ;;\n    esac\n}\n_mox \"$@\"\n";
    return out;
}

std::string fish_completion() {
    const CliDefinition& d = cli_definition();
    std::vector<std::string> names;
    for (const CommandDef& c : d.commands) names.push_back(c.name);
    const std::string p = d.program;
    std::string out =
        "# fish completion for " + p + ", made from the definition of its command line\n";
    // Turns file names off for the program as a whole; options and arguments that want them ask
    // for them again with -F.
    out += "complete -c " + p + " -f\n";
    // True until one of the commands stands on the line, so that commands are offered only once.
    const std::string none = "not __fish_seen_subcommand_from " + joined(names);
    for (const CommandDef& c : d.commands) {
        out += "complete -c " + p + " -n " + single_quoted(none) + " -a " + c.name + " -d " +
               single_quoted(c.summary) + "\n";
    }
    for (const OptionDef& o : d.common) out += fish_option(o, "");
    for (const CommandDef& c : d.commands) {
        const std::string in = "__fish_seen_subcommand_from " + c.name;
        for (const OptionDef& o : c.options) out += fish_option(o, in);
        for (const ArgumentDef& a : c.arguments) {
            if (a.kind == ValueKind::file) {
                out += "complete -c " + p + " -n " + single_quoted(in) + " -F\n";
                // The condition knows the command but not the argument's position, so one such
                // line already opens file names for all of its words, and a second would add
                // nothing.
                break;
            }
            if (a.kind == ValueKind::choice) {
                out += "complete -c " + p + " -n " + single_quoted(in) + " -f -a " +
                       single_quoted(joined(a.choices)) + "\n";
            }
        }
    }
    return out;
}

}  // namespace mox::launch

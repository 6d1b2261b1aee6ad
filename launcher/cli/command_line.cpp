// The definition of mox's command line and its parser (CLI11 under it).
#include "launcher/cli/command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <optional>
#include <stdexcept>

#include "launcher/cli/status.h"

#ifndef MOX_VERSION
#error "MOX_VERSION is set by the build from the project's version"
#endif

namespace mox::launch {

namespace {

// Leaves value_name empty, which is how add_options and command_word tell a flag from an option
// that takes a value. A short_name of 0 means there is no short form. `excludes` holds keys, not
// dashed names, and each must belong to an option of the same list, since add_options looks them
// up there.
OptionDef flag(std::string key, char short_name, std::string help,
               std::vector<std::string> excludes = {}) {
    OptionDef o;
    o.key = std::move(key);
    o.short_name = short_name;
    o.help = std::move(help);
    o.excludes = std::move(excludes);
    return o;
}

// A non-empty value_name is what makes add_options create an option that takes a word; an empty
// one would turn it into a flag. The kind is only recorded: the parser makes no check from it, so
// a missing file or a word that is no number passes the parse. Only `choices`, when not empty,
// limits what is accepted.
OptionDef option(std::string key, char short_name, std::string value_name, ValueKind kind,
                 std::string help, std::vector<std::string> choices = {}) {
    OptionDef o;
    o.key = std::move(key);
    o.short_name = short_name;
    o.value_name = std::move(value_name);
    o.kind = kind;
    o.help = std::move(help);
    o.choices = std::move(choices);
    return o;
}

// --exclude PATTERN, which may be given more than once.
OptionDef exclude_option(std::string help) {
    // CLI11 refuses a single-valued option given twice, as in --map A --map B. `repeated` makes
    // add_options switch to keeping them all, so that CommandLine::values gives each pattern in
    // the order typed, while CommandLine::value would give only the last.
    OptionDef o = option("exclude", 0, "PATTERN", ValueKind::text, std::move(help));
    o.repeated = true;
    return o;
}

// The two bools stand side by side and swap without a compile error: `true, false` is a required
// argument taking one word, `false, true` an optional one taking any number. Choices stay empty; a
// builder that wants them fills them in afterwards, as help_command does.
ArgumentDef argument(std::string key, std::string value_name, ValueKind kind, bool required,
                     bool repeated, std::string help) {
    ArgumentDef a;
    a.key = std::move(key);
    a.value_name = std::move(value_name);
    a.kind = kind;
    a.required = required;
    a.repeated = repeated;
    a.help = std::move(help);
    return a;
}

// The head of a command: its name, its one-line summary and the
// paragraphs of its details.
CommandDef command_def(std::string name, std::string summary, std::string details) {
    // Arguments and options are still empty here; each builder sets them next. Their keys share
    // one map in the parser, so within a command no argument may have the key of an option, and
    // neither may reuse a common option's key, because all land in the same CommandLine::given.
    CommandDef c;
    c.name = std::move(name);
    c.summary = std::move(summary);
    c.details = std::move(details);
    return c;
}

// ARCHIVE, the first argument of every command but help.
ArgumentDef archive_argument(std::string help) {
    return argument("archive", "ARCHIVE", ValueKind::file, true, false, std::move(help));
}

// For commands that write one plain report. Commands that run workers use run_json_option, which
// has the same key with another help text, so the calling code asks for "json" in both cases.
OptionDef json_option() {
    return flag("json", 0, "write the report as JSON");
}

// A namespace-scope vector that is filled during static initialisation. The definition copies it
// when first built, so cli_definition() must not be called first from another source file's static
// initialiser, where this may not be constructed yet.
const std::vector<std::string> EXISTING_CHOICES = {"ask", "skip", "replace", "replace-all",
                                                   "abort"};

// `where` is fitted into the middle of the help sentence ("in the archive", "on disk"). The
// choices are spelled out in that sentence by hand and must follow EXISTING_CHOICES. The default
// named there is not set in the parser: without --existing, value("existing") is empty and the
// caller decides.
OptionDef existing_option(const std::string& where) {
    return option("existing", 0, "WHAT", ValueKind::choice,
                  "what to do with a name that exists already " + where +
                      ": ask, skip (left out before the run), replace or replace-all (both "
                      "replace every one, asked once), or abort (default: ask on a terminal, "
                      "else skip)",
                  EXISTING_CHOICES);
}

OptionDef run_json_option() {
    return flag("json", 0,
                "write the report as JSON (with the worker's own exit status and the problems "
                "said) instead of lines");
}

OptionDef batch_option() {
    return flag("batch", 0,
                "run as without a terminal: no live view, no question (--existing answers it, "
                "else skip) and no wait for a key (a full disk ends the run at once); the default "
                "when standard input or output is not a terminal");
}

// `when` narrows the condition in the help text: extract passes "with --move", while the commands
// that pass "" have no such condition. The status number is taken from EXIT_IN_USE, so the help
// follows that constant.
OptionDef no_wait_option(const std::string& when) {
    return flag("no-wait", 0,
                "fail at once (status " + std::to_string(EXIT_IN_USE) + ") " + when +
                    " while another mox writes ARCHIVE, instead of waiting for it");
}

// The rows of the exit status table (status.h): a row starts with its status
// after two blanks, its meaning goes on in the lines led by more blanks.
std::vector<StatusDef> status_rows(const std::string& table) {
    // Works line by line on the indentation alone: text in column 0 is a heading, in column 2 a
    // new row, at any other indent more of the row before. Reindenting the table in status.h
    // therefore changes what the help shows.
    std::vector<StatusDef> rows;
    size_t at = 0;
    while (at < table.size()) {
        size_t end = table.find('\n', at);
        // The last line may lack its newline; it then runs to the end of the table, and `at`
        // becomes size + 1, which ends the loop.
        if (end == std::string::npos) end = table.size();
        const std::string line = table.substr(at, end - at);
        at = end + 1;
        const size_t text = line.find_first_not_of(' ');
        if (text == std::string::npos || text == 0) continue;  // blank, or the heading
        if (text == 2) {
            // With the line "  7   some text", text is 2, gap is 3 and meaning is 6, which gives
            // the row {"7", "some text"}. A status with nothing after it makes no row, and lines
            // that continue it would be joined to the row before.
            const size_t gap = line.find(' ', text);
            const size_t meaning = line.find_first_not_of(' ', gap);
            if (gap == std::string::npos || meaning == std::string::npos) continue;
            // The status is kept as text, so a row may also start with a word or a range, provided
            // it has no blank in it.
            rows.push_back({line.substr(text, gap - text), line.substr(meaning)});
        } else if (!rows.empty()) {
            // One blank replaces the line break and the indent, so a meaning spread over several
            // lines becomes one running sentence. A continuation before the first row has nothing
            // to join and is dropped by the test above.
            rows.back().meaning += " " + line.substr(text);
        }
    }
    return rows;
}

// The options that every command takes, before or after its name.
std::vector<OptionDef> common_options() {
    // help and version are listed so that the help shows them and check_key accepts their keys,
    // but add_options passes them over: CLI11 handles both itself and ends the parse with an
    // exception. Of these options only --color takes a value, which command_word has to step over
    // when it looks for the command.
    return {
        flag("quiet", 'q', "print only problems and the summary (not with -v)", {"verbose"}),
        flag("verbose", 'v',
             "say more: the texts of the worker's status line (add, extract; not of workers "
             "side by side), each entry's "
             "offset (list, test; the list of a tree: each path's mode, sizes, time and 8.3 name); "
             "compare, delete, compact and repair say the same with it",
             {"quiet"}),
        option("color", 0, "WHEN", ValueKind::choice,
               "colour the screen: auto (unless NO_COLOR is set), always or never",
               {"auto", "always", "never"}),
        flag("help", 'h', "show this help, or the command's"),
        flag("version", 0, "print the version of mox"),
    };
}

// One builder a command, each with its summary, details, arguments and
// options, in the order of `mox --help`.
CommandDef add_command() {
    // The adjacent literals join into one string, so each piece needs its own blank at the end or
    // two words run together; "\n\n" starts a new paragraph. The same holds for the texts of the
    // other builders.
    CommandDef add = command_def(
        "add", "add files and folders to ARCHIVE",
        "Without PATH, the regular files of the working directory (or of DIR); a PATH names a "
        "file, a shell pattern (in its last component, case ignored) or a folder, whose files "
        "are taken, and with -r those of its whole tree. Each entry has a DOS 8.3 name. With -r, "
        "and into an archive that has one, a tree index keeps each file's path, the folders, "
        "the links, the modes and the times, and a file whose name is no 8.3 name gets one. "
        "Without it the archive is one flat list of names: a file whose name is none is "
        "refused, or with --dos-names given a unique one (upper case, forbidden characters as "
        "_, BASE~N.EXT on a clash), and --map FILE keeps each archive name with the file's "
        "path, for extract --map. Files of 300 bytes "
        "and more are squeezed, unless squeezing does not pay, and the rest stored. The "
        "archive is created when it is missing.\n\n"
        "The source - alone is standard input, added as one entry under the path --name "
        "gives (default STDIN); it is copied first into a private temporary file, removed "
        "afterwards, and must be less than 2 GiB. ./- names a file -.\n\n"
        "Names ending in .ARK are taken only with --ark-files. A name that is in the archive "
        "already, or that an earlier file of the same run took, is settled by --existing.");
    add.arguments = {
        archive_argument(
            "archive file (created when missing); - writes the new archive to standard output "
            "(not a terminal), the lines said going to standard error"),
        argument("names", "PATH", ValueKind::file, false, true,
                 "files, shell patterns or folders (default: the working directory's files); "
                 "- alone: standard input, as one entry"),
    };
    // Defaults named in these texts (STDIN for --name, the number of cores for --jobs) are not
    // given to CLI11. An option left out has no entry in CommandLine::given, and the code that
    // runs the command must supply the default. --jobs is plain text to the parser, so its number
    // must be checked there too.
    add.options = {
        option("name", 0, "PATH", ValueKind::text,
               "the path in the archive of standard input, the source - (default: STDIN)"),
        flag("recursive", 'r',
             "take the files of the folders named, and of all their folders, and keep the tree "
             "(paths, folders, links) in the archive's tree index"),
        flag("dos-names", 0, "give each file whose name is no DOS 8.3 name a unique one"),
        option("map", 0, "FILE", ValueKind::file,
               "keep the name map FILE: each archive name with the path its file came from"),
        exclude_option("leave out the files and folders whose name or path PATTERN matches"),
        flag("update", 'u',
             "add only the files that are newer than their copy in the archive, or not in it, "
             "and replace the older copy"),
        flag("store", 0, "store every file unchanged", {"squeeze"}),
        flag("squeeze", 0, "squeeze files of 300 bytes and more (the default)", {"store"}),
        flag("move", 0,
             "delete each file once it is added and synced; one that changed while it was read is "
             "kept"),
        flag("ark-files", 0, "also add files whose names end in .ARK"),
        option("jobs", 'j', "N", ValueKind::text,
               "run up to N add workers at once (default: the cores mox may use); the "
               "archive is the same whatever N"),
        existing_option("in the archive"),
        option("directory", 'C', "DIR", ValueKind::directory,
               "work in DIR instead of the current directory"),
        batch_option(),
        run_json_option(),
        no_wait_option(""),
    };
    return add;
}

CommandDef list_command() {
    CommandDef list = command_def(
        "list", "list the entries of ARCHIVE",
        "One line per entry (name, method, packed and unpacked size, ratio, date and time), "
        "then the totals; with a tree index one line per path (a folder ends in /, a link "
        "shows its target), and with -v each path's mode, sizes, time and 8.3 name. Removed "
        "entries are shown only with --all. A damaged archive is listed "
        "up "
        "to the damage, which is reported.");
    // That - stands for standard input is not known to the parser, which passes it on as the value
    // of "archive" like any file name.
    list.arguments = {
        archive_argument("archive file; - reads it from standard input (not a terminal)")};
    list.options = {flag("json", 0, "write the listing as JSON"),
                    flag("all", 0, "also list the removed entries, as removed")};
    return list;
}

CommandDef extract_command() {
    CommandDef extract = command_def(
        "extract", "write entries of ARCHIVE out as files",
        "Each entry that NAME or PATTERN chooses (default: all) is written into the working "
        "directory, or into DIR, with the date and time the archive records; with a tree index "
        "under its path, the folders and links made again, with their modes and times. A NAME "
        "is a path, a folder on it, or an entry's 8.3 name; a PATTERN a shell pattern of one "
        "(case ignored). Encrypted entries are skipped. A file that exists already is settled by "
        "--existing.");
    extract.arguments = {
        archive_argument("archive file; - reads it from standard input (not a terminal)"),
        argument("names", "NAME|PATTERN", ValueKind::text, false, true,
                 "names or shell patterns of the entries (default: all)"),
    };
    // --to-stdout names --move as excluded, and --move says nothing in return: CLI11 applies an
    // exclusion in both directions, so giving both is a usage error whichever comes first.
    extract.options = {
        flag("move", 0, "mark each extracted entry removed"),
        existing_option("on disk"),
        option("directory", 'C', "DIR", ValueKind::directory,
               "extract into DIR (made with its parents when missing) instead of the "
               "current directory"),
        option("map", 0, "FILE", ValueKind::file,
               "put each entry back under its path in the name map FILE (written by add "
               "--map), making folders; a map whose paths would leave DIR is refused"),
        exclude_option("leave out the entries whose path, a folder on it, or 8.3 name PATTERN "
                       "matches"),
        flag("to-stdout", 'O',
             "write the contents of the chosen entries, in archive order, to standard output "
             "instead of files",
             {"move"}),
        flag("flat", 0,
             "leave the tree index alone: every entry under its 8.3 name, the index among them "
             "as a plain file"),
        option("jobs", 'j', "N", ValueKind::text,
               "run up to N extract workers at once (default: the cores mox may use); the "
               "files, lines and status are the same whatever N"),
        batch_option(),
        run_json_option(),
        no_wait_option("with --move"),
    };
    return extract;
}

CommandDef test_command() {
    CommandDef test = command_def(
        "test", "decode every entry of ARCHIVE and check its size",
        "Squeezed entries are decoded in memory and their length compared with the size their "
        "header gives; stored entries are checked by their sizes. Nothing is written.");
    test.arguments = {
        archive_argument("archive file; - reads it from standard input (not a terminal)")};
    test.options = {json_option()};
    return test;
}

CommandDef compare_command() {
    CommandDef compare = command_def(
        "compare", "decode every entry of ARCHIVE and compare it with the files in DIR",
        "The format holds no checksum, so test cannot see a changed byte. compare decodes every "
        "live entry and holds it against the file in DIR: bytes, size and date, one line per "
        "entry (same, differs at byte N, counted from 1, date differs, missing on disk). It exits "
        "0 when everything is the same, 1 when something differs, 2 when it could not compare.\n\n"
        "The word after ARCHIVE is DIR; the words after it are paths or shell patterns on paths "
        "(a folder chooses what it holds, an 8.3 name its entry), and only what they choose is "
        "compared. With -C DIR every word after ARCHIVE is a path: mox compare -C out A.ARK src "
        "is mox compare A.ARK out src. A path that chooses nothing is said (status 1).");
    // The order matters, since CLI11 fills the arguments in turn: the first word after ARCHIVE
    // goes to "dir" and the rest to "names". The parser does not know the rule for -C: with
    // compare -C out A.ARK src, value("dir") is src, and the calling code has to take that word as
    // the first path.
    compare.arguments = {
        archive_argument("archive file"),
        argument("dir", "DIR", ValueKind::directory, false, false,
                 "folder of the files (default: the current directory, or -C DIR)"),
        argument("names", "PATH|PATTERN", ValueKind::text, false, true,
                 "paths or shell patterns of what to compare (default: all)"),
    };
    compare.options = {
        option("directory", 'C', "DIR", ValueKind::directory,
               "compare with the files in DIR; every word after ARCHIVE is then a path"),
        option("map", 0, "FILE", ValueKind::file,
               "name map written by add: where each entry's file lies"),
        flag("all", 0, "also list the files in DIR that no entry stands for"),
        json_option(),
    };
    return compare;
}

CommandDef repair_command() {
    CommandDef repair = command_def(
        "repair", "cut a torn tail off ARCHIVE, or salvage its complete entries into OUT",
        "An archive whose writer was stopped inside an entry ends in a torn tail: repair cuts "
        "the archive back to the end of its last complete entry (mox add does the same before "
        "it adds). Damage in the middle, with complete entries after it, is not cut: with "
        "--salvage OUT every complete entry that can be found, also those after the damage, is "
        "copied into the new archive OUT, and ARCHIVE stays as it is. What was kept and what "
        "was dropped is listed.");
    repair.arguments = {archive_argument("archive file")};
    // Without --salvage, value("salvage") is empty, and that absence alone chooses between cutting
    // the archive in place and copying from it.
    repair.options = {
        option("salvage", 0, "OUT", ValueKind::file,
               "copy every complete entry into the new archive OUT (ARCHIVE is not changed)"),
        no_wait_option(""),
        json_option(),
    };
    return repair;
}

CommandDef delete_command() {
    CommandDef del = command_def(
        "delete", "mark entries of ARCHIVE removed",
        "Each live entry that NAME or PATTERN chooses (a path, a folder on it or an 8.3 name, "
        "case ignored) is marked removed, as add "
        "marks an entry it replaces: its method byte becomes 7Fh, and its bytes stay in the "
        "archive until mox compact reclaims them. Encrypted entries are not removed. The "
        "archive is synced before the report.");
    // Here the names are required, unlike those of add and extract, where none means the default
    // set. mox delete A.ARK without a name is thus a usage error and cannot be taken as a wish to
    // remove every entry.
    del.arguments = {
        archive_argument("archive file"),
        argument("names", "NAME|PATTERN", ValueKind::text, true, true,
                 "names or shell patterns of the entries"),
    };
    del.options = {no_wait_option(""), json_option()};
    return del;
}

CommandDef compact_command() {
    CommandDef compact = command_def(
        "compact", "rewrite ARCHIVE without its removed entries",
        "The live entries are copied byte for byte, in their order, into a new file beside "
        "ARCHIVE, which is synced and renamed over it: at any moment ARCHIVE is the old archive "
        "or the new one, whole. Removed entries and a torn tail are left out and the space "
        "they took is reported. An archive damaged in the middle is not compacted (mox repair "
        "--salvage OUT keeps the entries after the damage).");
    compact.arguments = {archive_argument("archive file")};
    compact.options = {no_wait_option(""), json_option()};
    return compact;
}

// help: its one argument names any command, itself included.
CommandDef help_command(const std::vector<CommandDef>& others) {
    // The other commands come in as a parameter because cli_definition() is still being built when
    // this runs; calling it from here would enter the initialisation of its static a second time,
    // which is undefined behaviour.
    CommandDef help = command_def("help", "show the help of mox or of COMMAND",
                                  "The same as mox --help, or mox COMMAND --help.");
    ArgumentDef which =
        argument("command", "COMMAND", ValueKind::choice, false, false, "a command of mox");
    // The names are copied now, so a command put into the list after this call would be refused by
    // mox help NAME. help itself is not in the list yet and is added by hand.
    for (const CommandDef& c : others) which.choices.push_back(c.name);
    which.choices.push_back(help.name);
    help.arguments = {which};
    return help;
}

std::vector<EnvironmentDef> environment_rows() {
    // These rows are text for the help only and nothing in the parser reads the variables. A
    // change in how one is used has to be carried over to its row by hand.
    return {
        {"MOX_WORKER_DIR",
         "directory holding the workers mox1 and mox2; without it mox looks beside itself, then "
         "in ../libexec/mox from its own directory"},
        {"NO_COLOR",
         "when set and not empty, the screen is shown without colour, as with --color=never"},
        {"TERM",
         "the terminal's type; with dumb, no terminal, or a terminal smaller than 80 x 25, mox "
         "prints plain lines instead of the screen"},
        {"TMPDIR",
         "the folder of mox's temporary files: the copy of standard input, an archive - read or "
         "written, an add run's folder; without it /tmp (an add run's folder in /dev/shm where "
         "mox may write)"},
    };
}

// The keys of the full-screen manager, for its help and the man page.
std::vector<KeyDef> manager_keys() {
    return {
        {"Tab", "the other list: the folder's files or the archive's entries"},
        {"arrows", "move; PgUp, PgDn a page of 56 names; Home, End the ends"},
        {"Enter", "a folder: go in; an archive file: open it; else view it"},
        {"Space, Ins", "tag or untag the highlighted name (a folder: with its tree)"},
        {"+  -", "tag, untag the names that a pattern matches (case ignored)"},
        {"*", "invert the tags"},
        {"/", "find: jump to the first name that starts with what is typed"},
        {"A", "add the tagged (or the highlighted) files to the archive"},
        {"E", "extract the tagged (or the highlighted) entries into the folder"},
        {"V", "view the highlighted file or entry, as text or hex (H)"},
        {"D", "delete the tagged (or the highlighted) entries, after a Y"},
        {"T", "test the archive"},
        {"C", "compare the archive with the folder shown"},
        {"K", "compact the archive: the removed entries' room given back"},
        {"S", "the next add squeezes, or stores"},
        {"M", "move: add and extract delete what they copied"},
        {"B", ".ARK files (in parentheses) are added too"},
        {"F1", "this help"},
        {"Esc", "leave a box, the viewer or a prompt; on the lists, leave mox"},
        {"F10", "leave mox"},
    };
}

// Builds everything that the parser, the help and the messages draw on, so a command or option
// added here is known to all of them. It must not call cli_definition(), find_command or
// command_names, which all need the finished result.
CliDefinition make_definition() {
    CliDefinition d;
    d.program = "mox";
    d.version = MOX_VERSION;
    d.summary = "file archives of stored and squeezed entries";
    d.details =
        "mox adds files to an archive, lists it, tests it and extracts it. An archive is a "
        "sequence of entries, each a file stored unchanged or squeezed (compressed with the "
        "archive's own LZW-family method), with its DOS 8.3 name, date and time; a recursive add "
        "(-r) also keeps the tree (each file's path, the folders and the links) in a tree index. "
        "Adding and "
        "extracting are done by two worker programs, mox1 and mox2, which paint their 80 x 25 "
        "text screen; mox shows it on a terminal that fits it, and plain lines elsewhere. On a "
        "terminal, mox alone (or mox ARCHIVE) opens the manager: the folder's files and the "
        "archive's entries on one 80 x 25 screen, tagged and worked on with a key each.";

    d.common = common_options();
    // This order is also the order of the names in the "no command" message. help has to come
    // last, because its choices are taken from the commands already in the list.
    d.commands = {add_command(),     list_command(),   extract_command(), test_command(),
                  compare_command(), repair_command(), delete_command(),  compact_command()};
    d.commands.push_back(help_command(d.commands));
    d.environment = environment_rows();
    d.statuses = status_rows(EXIT_STATUS_TABLE);
    d.example = {
        "mox add DOCS.ARK '*.TXT'",
        "mox list DOCS.ARK",
        "mox test DOCS.ARK",
        "mox extract DOCS.ARK -C restored",
        "mox add PROJECT.ARK -r project",
        "mox extract PROJECT.ARK -C one project/src --exclude '*.sh'",
        "mox add - -r project | mox extract - -C copy",
    };
    d.keys = manager_keys();
    return d;
}

// Gives the form that CLI11 reads names in: "-q,--quiet" for an option with a short name, "--json"
// for one without. The dashes are what make it an option; arguments are added under their bare
// key.
std::string cli_names(const OptionDef& o) {
    std::string names;
    if (o.short_name != 0) names = std::string("-") + o.short_name + ",";
    return names + "--" + o.key;
}

// Adds the options of `defs` to `app`; excludes are joined once all are in.
void add_options(CLI::App& app, const std::vector<OptionDef>& defs,
                 std::map<std::string, CLI::Option*>& made) {
    // Each option is entered in `made` under its key, the name that the rest of the program asks
    // by. help and version never get there, so they must not name an exclusion or be named in one.
    for (const OptionDef& o : defs) {
        if (o.key == "help" || o.key == "version") continue;  // CLI11's own, set up by the caller
        // expected(1) makes each use take exactly one word, so that in --exclude '*.o' src the
        // word src stays an argument.
        CLI::Option* opt = o.value_name.empty() ? app.add_flag(cli_names(o), o.help)
                                                : app.add_option(cli_names(o), o.help)->expected(1);
        if (!o.choices.empty()) opt->check(CLI::IsMember(o.choices));
        if (o.repeated) opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        made[o.key] = opt;
    }
    // A second pass is needed because an exclusion may point forward: quiet names verbose, which
    // is created after it. A key that is not in `made` throws std::out_of_range while the parser
    // is built, so a misspelt exclusion shows on every run that gets that far.
    for (const OptionDef& o : defs) {
        for (const std::string& other : o.excludes) made.at(o.key)->excludes(made.at(other));
    }
}

void collect(const std::map<std::string, CLI::Option*>& made, CommandLine& line) {
    // Only what was typed gets a key in `given`; flag() relies on that, as it tests for the key
    // alone. Values already there under the same key are overwritten, not added to.
    for (const auto& [key, opt] : made) {
        if (opt->count() == 0) continue;
        std::vector<std::string> results = opt->results();
        if (opt->get_type_size() == 0) results = {"true"};  // a flag
        line.given[key] = results;
    }
}

// The argument that names the command: the first that is neither an option
// nor the value of a common option given apart from it ("--color never").
std::optional<std::string> command_word(const std::vector<std::string>& args) {
    const CliDefinition& d = cli_definition();
    // For `--color never list` the first word matches a common option with a value, `never` is
    // skipped and `list` is returned. `--color=never` is a single word that matches nothing and
    // skips nothing. Options of a command are not known here, so they belong after its name: in
    // `-C out list` the word found is `out`.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // After -- the next word counts whatever it starts with; when nothing follows, there is no
        // command word.
        if (a == "--") return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
        // An empty word is returned as well and then fails as an unknown command. A lone - starts
        // with a dash and is passed over.
        if (a.empty() || a[0] != '-') return a;
        for (const OptionDef& o : d.common) {
            if (o.value_name.empty()) continue;
            if (a == "--" + o.key || (o.short_name != 0 && a == std::string("-") + o.short_name)) {
                // `a` still refers to the option itself after this step, so the remaining
                // comparisons are unaffected; as the common keys differ, at most one value is
                // skipped.
                ++i;
            }
        }
    }
    return std::nullopt;
}

std::string command_names() {
    std::string names;
    const std::vector<CommandDef>& commands = cli_definition().commands;
    for (size_t i = 0; i < commands.size(); ++i) {
        // The first name gets no separator, the last one " or " and those between ", ", as in
        // "add, list or help". Testing for the first name before the last keeps a list of one free
        // of a leading "or".
        names += i == 0 ? "" : i + 1 == commands.size() ? " or " : ", ";
        names += commands[i].name;
    }
    return names;
}

// mox's command line as CLI11 parses it: every command a subcommand, and
// the options made for the common ones and for each command, by key.
struct Parser {
    // The options hold references to the vectors in `repeated`, and the maps hold pointers into
    // `app`, so a Parser stays where it was built: parse_command_line makes one for each parse and
    // hands it on by reference.
    explicit Parser(const CliDefinition& d);
    CLI::App app;
    std::map<std::string, CLI::Option*> common;
    // Keyed by command first, because several commands have options with the same key, such as
    // json or no-wait, each a CLI11 option of its own.
    std::map<const CLI::App*, std::map<std::string, CLI::Option*>> made;
    // Where CLI11 puts each repeated argument's values, by "command key".
    std::map<std::string, std::vector<std::string>> repeated;
};

Parser::Parser(const CliDefinition& d) : app(d.summary, d.program) {
    // Exactly one command is needed. Its absence is reported as a RequiredError, which
    // parse_command_line words anew, and its presence lets parsed_line take the first subcommand
    // without a check.
    app.require_subcommand(1);
    // Has to come before the commands are added: CLI11 gives a subcommand its help flag from the
    // parent at the moment it is created, and mox list --help depends on that.
    app.set_help_flag("-h,--help");
    app.set_version_flag("--version", d.program + " " + d.version);
    add_options(app, d.common, common);
    for (const CommandDef& c : d.commands) {
        CLI::App* sub = app.add_subcommand(c.name, c.summary);
        sub->fallthrough();  // the common options may follow the command's name
        std::map<std::string, CLI::Option*>& opts = made[sub];
        for (const ArgumentDef& a : c.arguments) {
            // A repeated argument collects into a vector, which CLI11 lets
            // take every value left.
            CLI::Option* opt = a.repeated
                                   ? sub->add_option(a.key, repeated[c.name + " " + a.key], a.help)
                                   : sub->add_option(a.key, a.help);
            if (a.required) opt->required();
            if (!a.choices.empty()) opt->check(CLI::IsMember(a.choices));
            opts[a.key] = opt;
        }
        // Arguments are already in `opts` here, so the options are added to the same map and one
        // collect call picks up both.
        add_options(*sub, c.options, opts);
    }
}

// The name of the command the parse reached, "" when none.
std::string chosen_command(const CLI::App& app) {
    // Also used after a parse that threw, when a command may or may not have been reached: mox
    // list --help gives "list", mox --help gives "". The caller can thus show the help, or the
    // usage error, of the right command.
    const std::vector<CLI::App*> chosen = app.get_subcommands();
    return chosen.empty() ? "" : chosen.front()->get_name();
}

// The line of a parse that went through: the command to run with what was
// given, or, for `help`, the help of the command it names.
CommandLine parsed_line(Parser& p) {
    CommandLine line;
    CLI::App* sub = p.app.get_subcommands().front();
    line.command = sub->get_name();
    // The common options go in first; if a command had an option with the same key, its value
    // would replace the common one.
    collect(p.common, line);
    collect(p.made[sub], line);
    line.action = CommandLine::Action::run;
    if (line.command == "help") {
        line.action = CommandLine::Action::help;
        // The value has to be read while line.command is still "help", since check_key looks the
        // key up among the arguments of the current command. mox help list becomes the help of
        // list, exactly like mox list --help; mox help alone leaves "", the help of mox itself.
        line.command = line.value("command").value_or("");
        // Drops the "command" key, which would belong to no argument of the command now named,
        // along with any common options given.
        line.given.clear();
    }
    return line;
}

}  // namespace

const CliDefinition& cli_definition() {
    // Built at the first call and kept until the program ends, so references and the pointers of
    // find_command stay valid. C++ makes this first initialisation safe between threads.
    static const CliDefinition definition = make_definition();
    return definition;
}

const CommandDef* find_command(const std::string& name) {
    // The match is exact, case included. nullptr is an ordinary answer: parse_command_line uses it
    // to detect an unknown command, and check_key gets it for the empty name of a line without a
    // command.
    for (const CommandDef& c : cli_definition().commands) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

void CommandLine::check_key(const std::string& key) const {
    const CliDefinition& d = cli_definition();
    // Generic, since it runs over both OptionDef and ArgumentDef rows, which have only to offer a
    // `key`.
    auto named = [&key](const auto& rows) {
        return std::any_of(rows.begin(), rows.end(),
                           [&key](const auto& r) { return r.key == key; });
    };
    if (named(d.common)) return;
    const CommandDef* c = find_command(command);
    if (c != nullptr && (named(c->options) || named(c->arguments))) return;
    // Reached by a mistake in the program, not by anything typed: a misspelt key, or one of
    // another command, throws at its first use instead of reading as "not given". With an empty
    // command only the common keys are accepted.
    throw std::logic_error("the command line of mox " + command + " has no option " + key);
}

// True when the key was given at all, so it also answers whether an option with a value was used.
// A flag that was not typed has no entry, rather than one saying false.
bool CommandLine::flag(const std::string& key) const {
    check_key(key);
    return given.count(key) != 0;
}

std::optional<std::string> CommandLine::value(const std::string& key) const {
    check_key(key);
    auto it = given.find(key);
    if (it == given.end() || it->second.empty()) return std::nullopt;
    // With several values the last one wins; for a repeated option or argument use values(), which
    // keeps them all.
    return it->second.back();
}

std::vector<std::string> CommandLine::values(const std::string& key) const {
    check_key(key);
    auto it = given.find(key);
    // Values come in the order typed. An empty result means that the option or argument was not
    // given, and what that stands for is up to the command.
    return it == given.end() ? std::vector<std::string>{} : it->second;
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
    Parser p(cli_definition());
    CommandLine line;
    const std::optional<std::string> word = command_word(args);
    // Checked before CLI11 sees the line, so that mox lst A.ARK is answered with the names of the
    // commands. It also comes before --help and --version: next to an unknown command they have no
    // effect. `action` keeps its initial value on this return.
    if (word && find_command(*word) == nullptr) {
        line.message = "no command " + *word + ": the commands are " + command_names();
        return line;
    }
    // CLI11's parse on a vector takes the words from its back, so they must be handed over in
    // reverse; in their typed order the last word would be read first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        p.app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        line.action = CommandLine::Action::help;
        line.command = chosen_command(p.app);
        return line;
    } catch (const CLI::CallForVersion&) {
        line.action = CommandLine::Action::version;
        return line;
    } catch (const CLI::ParseError& err) {
        line.action = CommandLine::Action::usage_error;
        line.message = err.what();
        line.command = chosen_command(p.app);
        // A RequiredError is also thrown when a command lacks its ARCHIVE. For mox list, `word` is
        // set and CLI11's own text stays; for mox -q there is neither a word nor a command, and
        // the message lists the commands instead. Other errors keep their text in either case.
        if (!word && line.command.empty() &&
            dynamic_cast<const CLI::RequiredError*>(&err) != nullptr)
            line.message = "no command given: the commands are " + command_names();
        return line;
    }
    return parsed_line(p);
}

}  // namespace mox::launch

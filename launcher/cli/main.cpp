// mox: adds files to an archive, lists, extracts and tests it, running the
// add and extract workers for the first two. The command line is defined in
// command_line.cpp; this file turns a parsed one into a command's run.
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "launcher/archive/segment.h"
#include "launcher/archive/tree_index.h"
#include "launcher/cli/archive_pipe.h"
#include "launcher/cli/cli_docs.h"
#include "launcher/cli/command_line.h"
#include "launcher/cli/commands.h"
#include "launcher/cli/session.h"
#include "launcher/cli/status.h"
#include "launcher/cli/stdin_source.h"
#include "launcher/manager/manager.h"
#include "launcher/say/say.h"
#include "launcher/view/json_report.h"
#include "launcher/view/output.h"

using namespace mox::launch;

namespace {

// Takes one mox command from its arguments to its exit status. main makes sure descriptors 0 to 2
// are open, run_command parses the arguments and answers help, version and usage errors itself,
// and run copies the options of a valid line into its command's arguments and calls it. The output
// choice has to be set before that call, because the run view reads it from shared state. The
// command's status goes back through finish_standard_output, which can still turn it into a
// failure.
std::optional<Existing> existing_of(const CommandLine& line) {
    static const std::map<std::string, Existing> answers{{"ask", Existing::ask},
                                                         {"skip", Existing::skip},
                                                         {"replace", Existing::replace},
                                                         {"replace-all", Existing::replace_all},
                                                         {"abort", Existing::abort}};
    std::optional<std::string> v = line.value("existing");
    // A missing option stays distinct from an explicit ask: without a live view both end in
    // skipping, but only the explicit ask makes ask_policy say so.
    if (!v) return std::nullopt;
    // at() throws for a word the table lacks and nothing here catches it, so the table has to hold
    // each word the parser lets through.
    return answers.at(*v);
}

// -j N: a whole number from 1 to 256; without it, the cores mox may use.
bool jobs_of(const CommandLine& line, unsigned& jobs) {
    const std::optional<std::string> v = line.value("jobs");
    jobs = std::min(usable_cores(), 256u);
    if (!v) return true;
    char* end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(v->c_str(), &end, 10);
    if (v->empty() || !std::isdigit(static_cast<unsigned char>((*v)[0])) || *end != '\0' ||
        errno != 0 || n < 1 || n > 256) {
        say("--jobs", "'" + *v + "' is not a number of workers from 1 to 256");
        return false;
    }
    jobs = static_cast<unsigned>(n);
    return true;
}

OutputChoice output_of(const CommandLine& line) {
    OutputChoice choice;
    if (line.flag("quiet")) choice.verbosity = Verbosity::quiet;
    if (line.flag("verbose")) choice.verbosity = Verbosity::verbose;
    // A JSON report is all that standard output holds (not every command
    // has --json, hence the look at what was given).
    if (line.given.count("json") != 0) {
        choice.json = true;
        choice.verbosity = Verbosity::quiet;
    }
    const std::string colour = line.value("color").value_or("auto");
    if (colour == "always") choice.colour = ColourChoice::always;
    if (colour == "never") choice.colour = ColourChoice::never;
    return choice;
}

// The source "-" of an add stands alone: standard input becomes the one file
// of the add, under the path --name gives (default STDIN, said), taken from
// the private folder it was copied into. EXIT_DONE when the add can go on.
int take_stdin_source(const CommandLine& line, AddArgs& add, StdinSource& input) {
    const std::optional<std::string> name = line.value("name");
    const bool stdin_named =
        std::find(add.patterns.begin(), add.patterns.end(), "-") != add.patterns.end();
    if (!stdin_named) {
        if (!name) return EXIT_DONE;
        say("--name " + shown_path(*name), "names standard input, which is the source -");
        return EXIT_USAGE;
    }
    if (add.patterns.size() != 1) {
        say("-", "standard input is added alone: no other PATH with it (./- names a file -)");
        return EXIT_USAGE;
    }
    if (add.move) {
        say("-", "--move needs files, not standard input");
        return EXIT_USAGE;
    }
    const std::string path = name.value_or(STDIN_DEFAULT_NAME);
    if (const std::string problem = tree_path_problem(path); !problem.empty()) {
        say("--name " + shown_path(path), "not a path for an entry: it " + problem);
        return EXIT_USAGE;
    }
    if (!name)
        say("-", std::string("standard input is added as ") + STDIN_DEFAULT_NAME +
                     " (--name PATH gives it a path)");
    if (!input.spool(STDIN_FILENO, path, STDIN_SIZE_LIMIT)) return EXIT_FAILED;
    add.dir = input.folder();
    add.standard_input = true;
    add.patterns = {path};
    add.recursive = true;  // its path goes into the tree index
    return EXIT_DONE;
}

// The options of the two commands that run workers, add and extract, into
// either's arguments.
template <class Args>
void worker_args_of(const CommandLine& line, Args& args) {
    args.patterns = line.values("names");
    args.move = line.flag("move");
    args.existing = existing_of(line);
    args.dir = line.value("directory").value_or(".");
    args.batch = line.flag("batch");
    args.json = line.flag("json");
    args.no_wait = line.flag("no-wait");
    args.map = line.value("map").value_or("");
    args.excludes = line.values("exclude");
}

// The add's arguments as the line gives them; false (said) when -j is wrong.
bool add_args_of(const CommandLine& line, AddArgs& add) {
    add.archive = *line.value("archive");
    worker_args_of(line, add);
    add.store = line.flag("store");
    add.ark_files = line.flag("ark-files");
    add.recursive = line.flag("recursive");
    add.dos_names = line.flag("dos-names");
    add.update = line.flag("update");
    if (!jobs_of(line, add.jobs)) return false;
    // What --update takes replaces its older copy.
    if (add.update && !add.existing) add.existing = Existing::replace;
    return true;
}

int run_add(const CommandLine& line) {
    AddArgs add;
    if (!add_args_of(line, add)) return EXIT_USAGE;
    // The source "-": standard input, copied into a private folder first.
    StdinSource input;
    if (int status = take_stdin_source(line, add, input); status != EXIT_DONE) return status;
    // "-": the new archive goes to standard output, whole, at the end.
    PipedArchive pipe;
    if (add.archive == "-") {
        if (!pipe.prepare_out(add.archive)) return EXIT_FAILED;
        // Whatever the add made goes out, a failed or stopped add's too:
        // the files it added are in it (with --move, nowhere else).
        const int status = cmd_add(add);
        if (!pipe.made()) return status;
        return pipe.deliver() ? status : EXIT_FAILED;
    }
    return cmd_add(add);
}

int run_extract(const CommandLine& line, const std::string& archive, unsigned jobs) {
    ExtractArgs ext;
    ext.archive = archive;
    worker_args_of(line, ext);
    ext.flat = line.flag("flat");
    ext.to_stdout = line.flag("to-stdout");
    ext.jobs = jobs;
    return cmd_extract(ext);
}

int run_compare(const CommandLine& line) {
    CompareArgs cmp;
    cmp.archive = *line.value("archive");
    cmp.patterns = line.values("names");
    // With -C every word after ARCHIVE is a path, else the first is DIR.
    if (std::optional<std::string> dir = line.value("directory")) {
        cmp.dir = *dir;
        if (std::optional<std::string> first = line.value("dir")) {
            cmp.patterns.insert(cmp.patterns.begin(), *first);
        }
    } else {
        cmp.dir = line.value("dir").value_or(".");
    }
    cmp.map = line.value("map").value_or("");
    cmp.all = line.flag("all");
    return cmd_compare(cmp);
}

// The commands that only write ARCHIVE in place: repair, delete, compact.
// EXIT_FAILED (said) for a command that is none of them.
int run_writer(const CommandLine& line) {
    const std::string& c = line.command;
    if (c == "repair") {
        RepairArgs rep;
        rep.archive = *line.value("archive");
        rep.salvage = line.value("salvage").value_or("");
        rep.no_wait = line.flag("no-wait");
        return cmd_repair(rep);
    }
    if (c == "delete") {
        DeleteArgs del;
        del.archive = *line.value("archive");
        del.patterns = line.values("names");
        del.no_wait = line.flag("no-wait");
        return cmd_delete(del);
    }
    if (c == "compact") {
        CompactArgs cmp;
        cmp.archive = *line.value("archive");
        cmp.no_wait = line.flag("no-wait");
        return cmd_compact(cmp);
    }
    say("no command " + c + " to run");  // defined, but nothing here runs it
    return EXIT_FAILED;
}

int run(const CommandLine& line) {
    set_output_choice(output_of(line));
    const std::string& c = line.command;
    if (c == "add") return run_add(line);
    unsigned extract_jobs = 1;
    if (c == "extract" && !jobs_of(line, extract_jobs)) return EXIT_USAGE;
    // "-" as the archive of a reader: standard input, spooled first.
    PipedArchive pipe;
    std::string archive = line.value("archive").value_or("");
    if (archive == "-" && (c == "list" || c == "test" || c == "extract")) {
        if (c == "extract" && line.flag("move")) {
            say("-", "--move needs an archive file, not standard input");
            return EXIT_USAGE;
        }
        if (!pipe.spool_in(archive)) return EXIT_FAILED;
    }
    if (c == "list") return cmd_list(archive, line.flag("json"), line.flag("all"));
    if (c == "extract") return run_extract(line, archive, extract_jobs);
    if (c == "test") return cmd_test(archive);
    if (c == "compare") return run_compare(line);
    return run_writer(line);
}

// True when `word` ends in ".ARK", in any case: the archives' suffix.
bool archive_suffix(const std::string& word) {
    if (word.size() < 4) return false;
    std::string tail = word.substr(word.size() - 4);
    for (char& ch : tail) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return tail == ".ARK";
}

// `mox` alone, or `mox ARCHIVE` with nothing else: the full-screen manager.
// The one word must name something that is there, or an archive to make (its
// name ends in .ARK): a mistyped command ("mox lsit") is a usage error, not
// a new archive.
bool manager_asked(int argc, char** argv) {
    if (argc == 1) return true;
    if (argc != 2 || argv[1][0] == '-' || argv[1][0] == 0 || find_command(argv[1]) != nullptr) {
        return false;
    }
    struct stat st;
    return ::lstat(argv[1], &st) == 0 || archive_suffix(argv[1]);
}

int run_command(int argc, char** argv) {
    const bool manager = manager_asked(argc, argv);
    if (manager && ::isatty(STDIN_FILENO) != 0 && ::isatty(STDOUT_FILENO) != 0) {
        return run_manager(argc == 2 ? argv[1] : "");
    }
    const CommandLine line = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    switch (line.action) {
        case CommandLine::Action::help:
            std::fputs(help_text(line.command).c_str(), stdout);
            return EXIT_DONE;
        case CommandLine::Action::version:
            std::printf("%s\n", version_text().c_str());
            return EXIT_DONE;
        case CommandLine::Action::usage_error:
            say_command(line.command);
            say(line.message + " (`mox help" + (line.command.empty() ? "" : " " + line.command) +
                "` tells the usage" +
                (manager ? "; on a terminal, mox alone opens the manager" : "") + ")");
            return EXIT_USAGE;
        case CommandLine::Action::run:
            break;
    }
    say_command(line.command);
    const int status = run(line);
    // With --json standard output holds one JSON object, also when the run
    // ended before its report.
    if (output_choice().json && !json_written()) {
        auto archive = line.given.find("archive");
        print_bare_json(
            stdout, line.command,
            archive == line.given.end() || archive->second.empty() ? "" : archive->second.back(),
            status);
    }
    return status;
}

// Large blocks (a scan's entries, an index body, a run's lists) are mapped
// on their own and given back whole when freed, and freed room at the top
// of the heap goes back: the allocator would otherwise raise both limits
// after the first large block is freed and keep the room of every later
// one, so that the memory a command holds would grow with what it once held.
void give_back_large_blocks() {
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

// A write past the file size limit (ulimit -f) fails with EFBIG instead of
// ending mox by SIGXFSZ halfway through putting the archive right: the
// worker's run that met the limit is then said as such, and the archive is
// cut back to its last complete entry. The workers inherit the disposition
// and see the same short or failed write, which is a full disk to them.
void fail_writes_past_the_size_limit() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    give_back_large_blocks();
    fail_writes_past_the_size_limit();
    if (!open_standard_descriptors() || !enough_open_files()) return EXIT_FAILED;
    return finish_standard_output(run_command(argc, argv));
}

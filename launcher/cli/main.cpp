// mox: adds files to an archive, lists, extracts and tests it, running the
// add and extract workers for the first two.
#include <CLI/CLI.hpp>
#include <map>

#include "launcher/cli/commands.h"
#include "launcher/cli/session.h"
#include "launcher/cli/status.h"
#include "launcher/lib/say.h"

using namespace mox::launch;

namespace {

int run_command(int argc, char** argv) {
    CLI::App app{"mox: file archives of stored and squeezed entries"};
    app.require_subcommand(1);
    app.footer(EXIT_STATUS_TABLE);
    const std::map<std::string, Existing> existing_map{{"ask", Existing::ask},
                                                       {"skip", Existing::skip},
                                                       {"replace", Existing::replace},
                                                       {"replace-all", Existing::replace_all},
                                                       {"abort", Existing::abort}};
    const std::string existing_help =
        "what to do with a name that exists already: ask|skip|replace|replace-all|abort "
        "(default: ask on a terminal, else skip)";

    AddArgs add;
    std::string add_existing;
    bool squeeze = false;
    CLI::App* a = app.add_subcommand("add", "add files of the working directory to ARCHIVE");
    a->add_option("archive", add.archive, "archive file (created when missing)")->required();
    a->add_option("names", add.patterns, "names or shell patterns of the files (default: all)");
    auto* store_flag = a->add_flag("--store", add.store, "store every file unchanged");
    a->add_flag("--squeeze", squeeze, "squeeze files of 300 bytes and more (the default)")
        ->excludes(store_flag);
    a->add_flag("--move", add.move, "delete each file once it is added");
    a->add_flag("--ark-files", add.ark_files, "also add files whose names end in .ARK");
    a->add_option("--existing", add_existing, existing_help)
        ->check(CLI::IsMember({"ask", "skip", "replace", "replace-all", "abort"}));
    a->add_option("-C,--directory", add.dir, "work in DIR instead of the current directory");

    std::string list_archive;
    bool json = false;
    CLI::App* l = app.add_subcommand("list", "list the entries of ARCHIVE");
    l->add_option("archive", list_archive, "archive file")->required();
    l->add_flag("--json", json, "write the listing as JSON");
    bool list_all = false;
    l->add_flag("--all", list_all, "also list the removed entries, as removed");

    ExtractArgs ext;
    std::string ext_existing;
    CLI::App* e = app.add_subcommand("extract", "write entries of ARCHIVE out as files");
    e->add_option("archive", ext.archive, "archive file")->required();
    e->add_option("names", ext.patterns, "names or shell patterns of the entries (default: all)");
    e->add_flag("--move", ext.move, "mark each extracted entry removed");
    e->add_option("--existing", ext_existing, existing_help)
        ->check(CLI::IsMember({"ask", "skip", "replace", "replace-all", "abort"}));
    e->add_option("-C,--directory", ext.dir, "extract into DIR instead of the current directory");

    std::string test_archive;
    CLI::App* t = app.add_subcommand("test", "decode every entry of ARCHIVE and check its size");
    t->add_option("archive", test_archive, "archive file")->required();

    CompareArgs cmp;
    CLI::App* c = app.add_subcommand(
        "compare",
        "decode every entry of ARCHIVE and compare it with the files in DIR (exit 1: one "
        "differs)");
    c->add_option("archive", cmp.archive, "archive file")->required();
    c->add_option("dir", cmp.dir, "folder of the files (default: the current directory)");
    c->add_option("--map", cmp.map, "name map written by add: where each entry's file lies");
    c->add_flag("--all", cmp.all, "also list the files in DIR that no entry stands for");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& err) {
        int code = app.exit(err);
        return code == 0 ? EXIT_DONE : EXIT_USAGE;
    }

    say_command(app.get_subcommands().front()->get_name());
    if (*a) {
        if (!add_existing.empty()) add.existing = existing_map.at(add_existing);
        return cmd_add(add);
    }
    if (*l) return cmd_list(list_archive, json, list_all);
    if (*e) {
        if (!ext_existing.empty()) ext.existing = existing_map.at(ext_existing);
        return cmd_extract(ext);
    }
    if (*c) return cmd_compare(cmp);
    return cmd_test(test_archive);
}

}  // namespace

int main(int argc, char** argv) {
    if (!open_standard_descriptors()) return EXIT_FAILED;
    return finish_standard_output(run_command(argc, argv));
}

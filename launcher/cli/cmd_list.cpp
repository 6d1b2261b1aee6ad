// mox list: the archive's live entries (with --all the removed ones too) as a
// table (-q: the totals alone, -v: with each entry's offset) or as JSON.
#include <fcntl.h>

#include <cstdio>

#include "launcher/cli/add_room.h"
#include "launcher/cli/commands.h"
#include "launcher/cli/session.h"
#include "launcher/cli/status.h"
#include "launcher/view/output.h"
#include "launcher/view/report.h"
#include "launcher/view/tree_listing.h"

namespace mox::launch {

int cmd_list(const std::string& archive, bool json, bool all) {
    OpenArchive arc;
    if (int status = open_archive(archive, Access::read, false, arc); status != EXIT_DONE) {
        return status;
    }
    if (arc.scan.foreign && !json) {
        say(damage_text(archive, arc.scan));
        return EXIT_FAILED;
    }
    // An entry past 2 GiB - 1 is listed, and said: no worker can read it.
    bool beyond = false;
    for (const ArchiveEntry& e : arc.scan.live()) {
        if (const std::string why = beyond_limit_text(e); !why.empty()) {
            say(shown_name(e.name), why);
            beyond = true;
        }
    }
    auto status_of = [beyond](int status) {
        return beyond && status == EXIT_DONE ? EXIT_FAILED : status;
    };
    const TreeView tree = read_tree_view(arc.fd, arc.scan);
    if (tree.present && !tree.sound) say_unsound_index(archive, tree);
    if (json) {
        // Where the archive stops is said first, so that the report holds it.
        const int status = status_of(report_stop(archive, arc));
        print_listing_json(stdout, archive, arc.scan, all, arc.writer_active, status, &tree);
        return status;
    }
    const Verbosity v = output_choice().verbosity;
    if (tree.sound) {
        // -q the totals, -v each path's mode, sizes, time and 8.3 name.
        print_tree_listing(stdout, arc.scan, tree,
                           v == Verbosity::quiet     ? ListingDetail::totals
                           : v == Verbosity::verbose ? ListingDetail::offsets
                                                     : ListingDetail::entries,
                           all);
        return status_of(report_stop(archive, arc));
    }
    print_listing(stdout, arc.scan, all,
                  v == Verbosity::quiet     ? ListingDetail::totals
                  : v == Verbosity::verbose ? ListingDetail::offsets
                                            : ListingDetail::entries);
    return status_of(report_stop(archive, arc));
}

}  // namespace mox::launch

// mox list: the archive's live entries (with --all the removed ones too) as a
// table or as JSON.
#include <fcntl.h>

#include <cstdio>

#include "launcher/cli/commands.h"
#include "launcher/cli/session.h"
#include "launcher/cli/status.h"
#include "launcher/view/report.h"

namespace mox::launch {

int cmd_list(const std::string& archive, bool json, bool all) {
    OpenArchive arc;
    if (int status = open_archive(archive, Access::read, false, arc); status != EXIT_DONE) {
        return status;
    }
    if (arc.scan.foreign && !json) {
        problem(damage_text(archive, arc.scan));
        return EXIT_FAILED;
    }
    if (json) {
        print_listing_json(stdout, archive, arc.scan, all, arc.writer_active);
    } else {
        print_listing(stdout, arc.scan, all);
    }
    return report_stop(archive, arc);
}

}  // namespace mox::launch

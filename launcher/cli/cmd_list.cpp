// mox list: the archive's live entries as a table or as JSON.
#include <fcntl.h>

#include <cstdio>

#include "launcher/cli/commands.h"
#include "launcher/cli/session.h"
#include "launcher/lib/report.h"

namespace mox::launch {

int cmd_list(const std::string& archive, bool json) {
    OpenArchive arc;
    if (!open_existing(archive, O_RDONLY, arc)) return 1;
    if (json) {
        print_listing_json(stdout, archive, arc.scan);
    } else {
        print_listing(stdout, arc.scan);
    }
    if (arc.scan.damaged()) {
        problem(damage_text(archive, arc.scan));
        return 1;
    }
    return 0;
}

}  // namespace mox::launch

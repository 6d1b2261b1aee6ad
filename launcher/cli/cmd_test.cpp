// The test command: every live entry of an archive decoded in memory with the
// project's own decoder, its length checked against the header. The format
// holds no checksum, so this proves structure, decoding and sizes, not
// content; the summary says so and points at compare.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "launcher/archive/archive.h"
#include "launcher/cli/commands.h"
#include "launcher/cli/content.h"
#include "launcher/cli/session.h"
#include "launcher/cli/status.h"
#include "launcher/view/report.h"

namespace mox::launch {

namespace {

// "" when the entry decodes to its unpacked size, else what went wrong.
std::string check_squeezed(int fd, const ArchiveEntry& e, ContentTables& tables) {
    uint64_t produced = 0;
    std::string why =
        read_content(fd, e, tables, [&produced](const uint8_t*, size_t n) { produced += n; });
    if (!why.empty()) return why;
    if (produced != static_cast<uint64_t>(e.unpacked_size)) {
        return "decodes to " + std::to_string(produced) + " bytes, header says " +
               std::to_string(e.unpacked_size);
    }
    return "";
}

}  // namespace

int cmd_test(const std::string& archive) {
    OpenArchive arc;
    if (int status = open_archive(archive, Access::read, false, arc); status != EXIT_DONE) {
        return status;
    }
    const int fd = arc.fd;
    const ArchiveScan& scan = arc.scan;
    if (scan.foreign) {
        problem(damage_text(archive, scan));
        return EXIT_FAILED;
    }
    ContentTables tables;
    int tested = 0, failed = 0;
    for (const ArchiveEntry& e : scan.live()) {
        std::string why;
        if (e.method == METHOD_STORED) {
            if (e.packed_size != e.unpacked_size) {
                why = "stored body of " + std::to_string(e.packed_size) + " bytes, header says " +
                      std::to_string(e.unpacked_size);
            }
        } else {
            why = check_squeezed(fd, e, tables);
        }
        ++tested;
        const std::string name = padded(shown_name(e.name), 12);
        if (why.empty()) {
            std::printf("%s  ok (%s, %d bytes)\n", name.c_str(), method_name(e.method).c_str(),
                        e.unpacked_size);
        } else {
            std::printf("%s  FAILED: %s\n", name.c_str(), why.c_str());
            say(shown_name(e.name), why);
            ++failed;
        }
    }
    // Everything sound is checked first; then one line on where the archive
    // stops (a tail that another mox is writing is passed over).
    const bool stop_sound = report_stop(archive, arc) == EXIT_DONE;
    if (!stop_sound) {
        std::printf("%s archive at offset %lld: %s\n", scan.damaged() ? "damaged" : "torn",
                    static_cast<long long>(scan.stop), scan.problem.c_str());
    }
    if (failed == 0 && stop_sound) {
        std::printf("%d %s tested, all sound\n", tested, tested == 1 ? "entry" : "entries");
    } else {
        const char* stop = stop_sound       ? ""
                           : scan.damaged() ? ", archive damaged"
                                            : ", archive ends in a torn entry";
        std::printf("%d of %d %s failed%s\n", failed, tested, tested == 1 ? "entry" : "entries",
                    stop);
    }
    std::printf(
        "tested: the archive's structure, that each entry decodes, and its size; the format "
        "holds no checksum, so changed content is not seen: mox compare %s DIR holds the "
        "entries against the files in DIR\n",
        shown_path(archive).c_str());
    return failed == 0 && stop_sound ? EXIT_DONE : EXIT_FAILED;
}

}  // namespace mox::launch

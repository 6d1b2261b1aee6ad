// The test command: every live entry of an archive decoded in memory with the
// project's own decoder, its length checked against the header. The format
// holds no checksum, so this proves structure, decoding and sizes, not
// content; the summary says so and points at compare. -q keeps the failed
// entries and the summary, -v adds each entry's offset, --json writes the
// report as JSON.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "launcher/archive/archive.h"
#include "launcher/cli/add_room.h"
#include "launcher/cli/commands.h"
#include "launcher/cli/content.h"
#include "launcher/cli/session.h"
#include "launcher/cli/status.h"
#include "launcher/view/json_report.h"
#include "launcher/view/output.h"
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

// What is wrong with entry `e`, "" when it is sound.
std::string test_entry(int fd, const ArchiveEntry& e, ContentTables& tables) {
    if (const std::string beyond = beyond_limit_text(e); !beyond.empty()) return beyond;
    if (e.method != METHOD_STORED) return check_squeezed(fd, e, tables);
    if (e.packed_size == e.unpacked_size) return "";
    return "stored body of " + std::to_string(e.packed_size) + " bytes, header says " +
           std::to_string(e.unpacked_size);
}

// One entry's line: with -v the entry's offset too.
void print_tested(const TestedEntry& t, bool verbose) {
    const ArchiveEntry& e = t.entry;
    const std::string name = padded(shown_name(e.name), 12);
    if (!t.problem.empty()) {
        std::printf("%s  FAILED: %s\n", name.c_str(), t.problem.c_str());
        return;
    }
    const std::string at = verbose ? ", at offset " + std::to_string(e.offset) : "";
    std::printf("%s  ok (%s, %lld bytes%s)\n", name.c_str(), method_name(e.method).c_str(),
                static_cast<long long>(e.unpacked_size), at.c_str());
}

// The summary, then (unless -q) what a test can and cannot see.
void print_test_summary(const std::string& archive, const ArchiveScan& scan, bool stop_sound,
                        int tested, int failed) {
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
    if (output_choice().verbosity == Verbosity::quiet) return;
    std::printf(
        "tested: the archive's structure, that each entry decodes, and its size; the format "
        "holds no checksum, so changed content is not seen: mox compare %s DIR holds the "
        "entries against the files in DIR\n",
        shown_path(archive).c_str());
}

}  // namespace

int cmd_test(const std::string& archive) {
    OpenArchive arc;
    if (int status = open_archive(archive, Access::read, false, arc); status != EXIT_DONE) {
        return status;
    }
    const ArchiveScan& scan = arc.scan;
    if (scan.foreign) {
        say(damage_text(archive, scan));
        return EXIT_FAILED;
    }
    const OutputChoice& out = output_choice();
    ContentTables tables;
    std::vector<TestedEntry> tested;
    int failed = 0;
    for (const ArchiveEntry& e : scan.live()) {
        tested.push_back({e, test_entry(arc.fd, e, tables)});
        const TestedEntry& t = tested.back();
        if (!t.problem.empty()) {
            say(shown_name(e.name), t.problem);
            ++failed;
        }
        // -q keeps the failed entries alone.
        if (!out.json && (out.verbosity != Verbosity::quiet || !t.problem.empty())) {
            print_tested(t, out.verbosity == Verbosity::verbose);
        }
    }
    // Everything sound is checked first; then one line on where the archive
    // stops (a tail that another mox is writing is passed over).
    const bool stop_sound = report_stop(archive, arc) == EXIT_DONE;
    const int status = failed == 0 && stop_sound ? EXIT_DONE : EXIT_FAILED;
    if (out.json) {
        print_test_json(stdout, archive, tested, scan, arc.writer_active, status);
    } else {
        print_test_summary(archive, scan, stop_sound, static_cast<int>(tested.size()), failed);
    }
    return status;
}

}  // namespace mox::launch

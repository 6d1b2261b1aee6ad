// The test command: every live entry of an archive decoded in memory with the
// project's own decoder, its length checked against the header.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/arena.h"
#include "extract/unsqueeze.h"
#include "launcher/cli/commands.h"
#include "launcher/cli/session.h"
#include "launcher/cli/status.h"
#include "launcher/lib/archive.h"
#include "launcher/lib/report.h"

namespace mox::launch {

namespace {

constexpr uint16_t BUFFER_SIZE = 63 * 1024;

// The decoder's source and sink over the archive descriptor; the sink counts
// what it would have written.
struct VerifyState {
    int fd = -1;
    int64_t at = 0;  // next body byte to read
    bool read_failed = false;
    uint64_t produced = 0;
};
VerifyState g_verify;

int16_t verify_source() {
    TransferState& t = g_transfer;
    if (t.in_pos == t.in_fill) {
        uint32_t m = t.in_remaining < t.in_size ? t.in_remaining : t.in_size;
        t.in_remaining -= m;
        ssize_t n = 0;
        while (m > 0) {
            n = ::pread(g_verify.fd, t.in_buf, m, static_cast<off_t>(g_verify.at));
            if (n >= 0 || errno != EINTR) break;
        }
        if (n < 0) {
            g_verify.read_failed = true;
            n = 0;
        }
        g_verify.at += n;
        t.in_fill = static_cast<uint16_t>(n);
        t.in_pos = 0;
        if (t.in_fill == 0) return -1;
    }
    return t.in_buf[t.in_pos++];
}

void verify_sink(int16_t value) {
    TransferState& t = g_transfer;
    t.out_buf[t.out_pos++] = static_cast<uint8_t>(value);
    if (t.out_pos == t.out_size) {
        g_verify.produced += t.out_size;
        t.out_pos = 0;
    }
}

// The decoder's tables and buffers, owned here instead of by a worker arena.
struct Tables {
    std::vector<uint16_t> prefix = std::vector<uint16_t>(EXTRACT_CODES);
    std::vector<uint8_t> suffix = std::vector<uint8_t>(EXTRACT_CODES);
    std::vector<uint8_t> stack = std::vector<uint8_t>(EXTRACT_CODES);
    std::vector<uint32_t> copy = std::vector<uint32_t>(EXTRACT_CODES);
    std::vector<uint8_t> in = std::vector<uint8_t>(BUFFER_SIZE);
    std::vector<uint8_t> out = std::vector<uint8_t>(BUFFER_SIZE);
};

// "" when the entry decodes to its unpacked size, else what went wrong.
std::string check_squeezed(int fd, const ArchiveEntry& e, Tables& tables) {
    g_arena.ext_prefix = tables.prefix.data();
    g_arena.ext_suffix = tables.suffix.data();
    g_arena.string_stack = tables.stack.data();
    g_arena.ext_copy = tables.copy.data();
    TransferState& t = g_transfer;
    t.in_buf = tables.in.data();
    t.in_size = BUFFER_SIZE;
    t.in_fill = 0;
    t.in_pos = 0;
    t.in_remaining = static_cast<uint32_t>(e.packed_size);
    t.out_buf = tables.out.data();
    t.out_size = BUFFER_SIZE;
    t.out_pos = 0;
    g_verify = VerifyState{};
    g_verify.fd = fd;
    g_verify.at = e.body_pos();
    int16_t r = unsqueeze(verify_source, verify_sink);
    g_verify.produced += t.out_pos;
    t.out_pos = 0;
    if (g_verify.read_failed) return "read error";
    if (r < 0) return "corrupt squeezed stream";
    if (g_verify.produced != static_cast<uint64_t>(e.unpacked_size)) {
        return "decodes to " + std::to_string(g_verify.produced) + " bytes, header says " +
               std::to_string(e.unpacked_size);
    }
    return "";
}

}  // namespace

int cmd_test(const std::string& archive) {
    OpenArchive arc;
    if (!open_existing(archive, O_RDONLY, arc)) return EXIT_FAILED;
    const int fd = arc.fd;
    const ArchiveScan& scan = arc.scan;
    Tables tables;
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
    if (scan.damaged()) {
        std::printf("damaged archive at offset %lld: %s\n", static_cast<long long>(scan.stop),
                    scan.problem.c_str());
        problem(damage_text(archive, scan));
    }
    if (failed == 0 && !scan.damaged()) {
        std::printf("%d %s tested, all sound\n", tested, tested == 1 ? "entry" : "entries");
        return EXIT_DONE;
    }
    std::printf("%d of %d %s failed%s\n", failed, tested, tested == 1 ? "entry" : "entries",
                scan.damaged() ? ", archive damaged" : "");
    return EXIT_FAILED;
}

}  // namespace mox::launch

// The decoder run in process over an archive descriptor.
#include "launcher/cli/content.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/arena.h"
#include "extract/unsqueeze.h"
#include "launcher/cli/content_parallel.h"
#include "launcher/view/report.h"

namespace mox::launch {

namespace {

constexpr uint16_t BUFFER_SIZE = 63 * 1024;
// Squeezed bodies from this size up are decoded on several threads when the
// host has them, up to the second size (the body is read whole first).
constexpr int64_t PARALLEL_FROM = 1 << 20;
constexpr int64_t PARALLEL_UP_TO = 64 << 20;
constexpr size_t PARALLEL_PIECE = 128 * 1024;

// The decoder's source and sink, on the launcher's own transfer state and
// decoder state (the workers' g_transfer and g_arena are never touched): the
// source reads the body through `fd`, the sink hands each full output buffer
// to `sink`.
struct ContentState {
    int fd = -1;
    int64_t at = 0;  // next body byte to read
    int read_errno = 0;
    const ContentSink* sink = nullptr;
    TransferState transfer{};
    DecoderState decoder{};
};
// The two callbacks have no context parameter, so they find the descriptor, position and sink
// here; only one decode can run at a time.
ContentState g_content;

int16_t content_source() {
    TransferState& t = g_content.transfer;
    if (t.in_pos == t.in_fill) {
        uint32_t m = t.in_remaining < t.in_size ? t.in_remaining : t.in_size;
        t.in_remaining -= m;
        ssize_t n = 0;
        while (m > 0) {
            n = ::pread(g_content.fd, t.in_buf, m, static_cast<off_t>(g_content.at));
            if (n >= 0 || errno != EINTR) break;
        }
        if (n < 0) {
            g_content.read_errno = errno;
            n = 0;
        }
        g_content.at += n;
        t.in_fill = static_cast<uint16_t>(n);
        t.in_pos = 0;
        if (t.in_fill == 0) return -1;
    }
    return t.in_buf[t.in_pos++];
}

void content_sink(int16_t value) {
    TransferState& t = g_content.transfer;
    t.out_buf[t.out_pos++] = static_cast<uint8_t>(value);
    if (t.out_pos == t.out_size) {
        (*g_content.sink)(t.out_buf, t.out_size);
        t.out_pos = 0;
    }
}

std::string read_error(int err) {
    return std::string("read error: ") + std::strerror(err);
}

std::string read_stored(int fd, const ArchiveEntry& e, ContentTables& tables,
                        const ContentSink& sink) {
    int64_t at = e.body_pos();
    int64_t left = e.packed_size;
    while (left > 0) {
        size_t want = static_cast<size_t>(std::min<int64_t>(left, BUFFER_SIZE));
        ssize_t n = ::pread(fd, tables.out.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return read_error(errno);
        if (n == 0) return "body cut short";
        sink(tables.out.data(), static_cast<size_t>(n));
        // Advances by what was read, not by what was wanted, so a short read just means another
        // round.
        at += n;
        left -= n;
    }
    return "";
}

// The whole body of `e` into `body` (packed_size bytes): false on a read
// error or when the archive ends first (the one-thread decode then meets it
// as it always has).
bool read_body(int fd, const ArchiveEntry& e, uint8_t* body) {
    const size_t size = static_cast<size_t>(e.packed_size);
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd, body + got, size - got,
                            static_cast<off_t>(e.body_pos() + static_cast<int64_t>(got)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// A large squeezed body on several threads; the output and the result are
// the one-thread decode's. false when it was not taken (nothing was passed
// on): the caller decodes on one thread.
bool read_squeezed_parallel(int fd, const ArchiveEntry& e, const ContentSink& sink,
                            std::string& why) {
    if (e.packed_size < PARALLEL_FROM || e.packed_size > PARALLEL_UP_TO) return false;
    const unsigned threads = decode_threads();
    if (threads < 2) return false;
    // Not cleared first: the read fills all of it, or it is not used.
    const std::unique_ptr<uint8_t[]> body(new uint8_t[static_cast<size_t>(e.packed_size)]);
    if (!read_body(fd, e, body.get())) return false;
    const ParallelResult r =
        decode_parallel(body.get(), static_cast<size_t>(e.packed_size), threads, PARALLEL_PIECE,
                        [&sink](const uint8_t* d, size_t n) { sink(d, n); });
    if (r == PARALLEL_NOT_TAKEN) return false;
    why = r == PARALLEL_CORRUPT ? "corrupt squeezed stream" : "";
    return true;
}

std::string read_squeezed(int fd, const ArchiveEntry& e, ContentTables& tables,
                          const ContentSink& sink) {
    std::string why;
    if (read_squeezed_parallel(fd, e, sink, why)) return why;
    const DecodeTables decode = {tables.prefix.data(), tables.suffix.data(), tables.stack.data(),
                                 tables.copy.data()};
    g_content = ContentState{};
    TransferState& t = g_content.transfer;
    t.in_buf = tables.in.data();
    t.in_size = BUFFER_SIZE;
    t.in_fill = 0;
    t.in_pos = 0;
    t.in_remaining = static_cast<uint32_t>(e.packed_size);
    t.out_buf = tables.out.data();
    t.out_size = BUFFER_SIZE;
    t.out_pos = 0;
    t.src_handle = -1;
    t.sink_handle = -1;
    g_content.fd = fd;
    g_content.at = e.body_pos();
    g_content.sink = &sink;
    int16_t r = unsqueeze_with(&g_content.decoder, decode, &t, content_source, content_sink);
    if (t.out_pos > 0) sink(t.out_buf, t.out_pos);
    t.out_pos = 0;
    g_content.sink = nullptr;
    if (g_content.read_errno != 0) return read_error(g_content.read_errno);
    if (r < 0) return "corrupt squeezed stream";
    return "";
}

}  // namespace

ContentTables::ContentTables()
    : prefix(EXTRACT_CODES),
      suffix(EXTRACT_CODES),
      stack(EXTRACT_CODES),
      copy(EXTRACT_CODES),
      in(BUFFER_SIZE),
      out(BUFFER_SIZE) {}

std::string read_content(int fd, const ArchiveEntry& e, ContentTables& tables,
                         const ContentSink& sink) {
    if (e.method == METHOD_STORED) return read_stored(fd, e, tables, sink);
    if (e.method == METHOD_SQUEEZED) return read_squeezed(fd, e, tables, sink);
    return "unknown method " + method_name(e.method);
}

}  // namespace mox::launch

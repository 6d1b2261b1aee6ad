// The parallel decode of one squeezed body (content_parallel.h): the cuts
// of extract/unsqueeze_split.h group the body into pieces; worker threads
// take the pieces in order, each decoding with tables and buffers of its
// own through unsqueeze_from over the piece's bytes; the calling thread
// hands each piece's output on as soon as it and every piece before it are
// done, and decodes the next pieces itself while it waits. Every thread's tables and buffers and
// the outputs of the pieces in flight lie in one region taken at the start: a slot of fixed size
// per piece in flight, used again by later pieces, so that memory stays bounded whatever the body's
// size and is not taken and given back per piece.
#include "launcher/cli/content_parallel.h"

#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/arena.h"
#include "core/bitstream.h"
#include "extract/unsqueeze.h"
#include "extract/unsqueeze_split.h"
#include "launcher/run/run.h"

namespace mox::launch {

namespace {

constexpr uint16_t PIECE_BUFFER = 63 * 1024;
constexpr unsigned MOST_THREADS = 4;
constexpr size_t SLOTS_BEYOND_THREADS = 2;  // pieces in flight: one per thread and these
// Bytes of one thread's tables and buffers in the region: prefix_table,
// suffix_table, string_stack, the copy table, the two transfer buffers.
constexpr size_t DECODER_BYTES = EXTRACT_CODES * (2 + 1 + 1 + 4) + 2 * PIECE_BUFFER;
constexpr size_t DECODER_ROOM = (DECODER_BYTES + 4095) / 4096 * 4096;
// A piece whose output outgrows its slot (a body of long strings: a few
// bytes can stand for thousands) is not kept: the calling thread decodes it
// again in its turn, handing the output on as it comes, in STREAM_CHUNK
// pieces.
constexpr size_t STREAM_CHUNK = 1 << 20;

// One piece: the body bytes its decode reads, how it starts, what it gives.
struct Piece {
    size_t from;    // first body byte the source hands over
    size_t to;      // the source ends here
    uint16_t word;  // unsqueeze_from's word and used
    uint16_t used;
    uint32_t extra;          // bytes the decode gives beyond the piece
    uint8_t* out = nullptr;  // its slot, while in flight
    size_t out_size = 0;     // bytes in it
    int16_t result = 0;
    bool overflow = false;  // its output outgrew most_out: decoded again, streaming
    bool done = false;
};

// A decoding thread's own tables, buffers and state; the source and sink
// (plain function pointers) find it through t_decode.
struct PieceDecoder {
    uint16_t* prefix;
    uint8_t* suffix;
    uint8_t* stack;
    uint32_t* copy;
    uint8_t* in;
    uint8_t* out;
    TransferState transfer{};
    DecoderState decoder{};
    const uint8_t* body = nullptr;
    size_t at = 0;  // next body byte for the source
    size_t to = 0;
    Piece* piece = nullptr;
    size_t slot_bytes = 0;  // room in the piece's slot
    // Streaming: the output goes on to `stream` through `held`, but for
    // the last `keep` bytes, which may be the bytes beyond the piece.
    const DecodedSink* stream = nullptr;
    std::vector<uint8_t> held;
    size_t keep = 0;
};

// A thread's decoder over DECODER_BYTES at `room`, for slots of
// `slot_bytes`.
void decoder_place(PieceDecoder& p, uint8_t* room, size_t slot_bytes) {
    p.slot_bytes = slot_bytes;
    p.prefix = reinterpret_cast<uint16_t*>(room);
    p.copy = reinterpret_cast<uint32_t*>(room + EXTRACT_CODES * 2);
    p.suffix = room + EXTRACT_CODES * 6;
    p.stack = room + EXTRACT_CODES * 7;
    p.in = room + EXTRACT_CODES * 8;
    p.out = p.in + PIECE_BUFFER;
}

// Anonymous memory, given back at the end of the decode.
struct Region {
    void* p = MAP_FAILED;
    size_t size = 0;
    explicit Region(size_t n) : size(n) {
        p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;
    ~Region() {
        if (p != MAP_FAILED) ::munmap(p, size);
    }
    uint8_t* at(size_t offset) const { return static_cast<uint8_t*>(p) + offset; }
};

thread_local PieceDecoder* t_decode = nullptr;

int16_t piece_source() {
    PieceDecoder& p = *t_decode;
    TransferState& t = p.transfer;
    if (t.in_pos == t.in_fill) {
        const size_t n = std::min<size_t>(p.to - p.at, t.in_size);
        std::memcpy(t.in_buf, p.body + p.at, n);
        p.at += n;
        t.in_fill = static_cast<uint16_t>(n);
        t.in_pos = 0;
        if (n == 0) return -1;
    }
    return t.in_buf[t.in_pos++];
}

// Takes the output buffer's bytes: into the piece's slot while they fit;
// or, streaming, on to the sink but for the last `keep`.
void piece_take(PieceDecoder& p, const uint8_t* data, size_t n) {
    Piece& piece = *p.piece;
    if (p.stream != nullptr) {
        p.held.insert(p.held.end(), data, data + n);
        if (p.held.size() >= STREAM_CHUNK + p.keep) {
            const size_t give = p.held.size() - p.keep;
            (*p.stream)(p.held.data(), give);
            p.held.erase(p.held.begin(), p.held.begin() + static_cast<ptrdiff_t>(give));
        }
        return;
    }
    if (piece.overflow) return;
    if (piece.out_size + n > p.slot_bytes) {
        piece.overflow = true;
        return;
    }
    std::memcpy(piece.out + piece.out_size, data, n);
    piece.out_size += n;
}

void piece_sink(int16_t value) {
    PieceDecoder& p = *t_decode;
    TransferState& t = p.transfer;
    t.out_buf[t.out_pos++] = static_cast<uint8_t>(value);
    if (t.out_pos == t.out_size) {
        piece_take(p, t.out_buf, t.out_size);
        t.out_pos = 0;
    }
}

// Decodes `piece` into its slot, or, with `stream`, on to it.
void decode_piece(PieceDecoder& p, const uint8_t* body, Piece& piece,
                  const DecodedSink* stream = nullptr) {
    t_decode = &p;
    p.body = body;
    p.at = piece.from;
    p.to = piece.to;
    p.piece = &piece;
    p.stream = stream;
    p.held.clear();
    p.keep = piece.extra;
    piece.overflow = false;
    piece.out_size = 0;
    TransferState& t = p.transfer;
    t = TransferState{};
    t.in_buf = p.in;
    t.in_size = PIECE_BUFFER;
    t.out_buf = p.out;
    t.out_size = PIECE_BUFFER;
    t.src_handle = -1;
    t.sink_handle = -1;
    const DecodeTables tables = {p.prefix, p.suffix, p.stack, p.copy};
    p.decoder = DecoderState{};
    piece.result =
        unsqueeze_from(&p.decoder, tables, &t, piece_source, piece_sink, piece.word, piece.used);
    piece_take(p, t.out_buf, t.out_pos);
    t.out_pos = 0;
    const bool cut = piece.result == 0;
    if (stream != nullptr) {
        size_t n = p.held.size();
        if (cut && n >= piece.extra) n -= piece.extra;
        if (n != 0) (*stream)(p.held.data(), n);
        p.held.clear();
    } else if (cut && piece.out_size >= piece.extra) {
        piece.out_size -= piece.extra;
    }
    t_decode = nullptr;
}

// The pieces of the body from its cuts: each at least `piece_bytes` long
// (but the last), ending at a cut.
std::vector<Piece> make_pieces(const uint8_t* body, size_t size, const StreamCut* cuts,
                               uint32_t count, size_t piece_bytes) {
    std::vector<Piece> pieces;
    size_t from = 0;
    uint16_t word = 0;
    uint16_t used = 16;
    for (uint32_t i = 0; i < count; ++i) {
        const StreamCut& c = cuts[i];
        if (c.end - from < piece_bytes && i + 1 < count) continue;
        if (c.end - from < piece_bytes) break;
        Piece p;
        p.from = from;
        p.to = c.end;
        p.word = word;
        p.used = used;
        p.extra = c.extra;
        pieces.push_back(p);
        if (c.used == 16) {
            from = c.start;
            word = 0;
            used = 16;
        } else {
            from = c.start + 2u;
            word = bits_load_word(body + c.start);
            used = static_cast<uint16_t>(c.used);
        }
    }
    Piece last;
    last.from = from;
    last.to = size;
    last.word = word;
    last.used = used;
    last.extra = 0;
    pieces.push_back(last);
    return pieces;
}

// The pieces of one body and the slots their outputs go to, shared under
// `m` by the workers and the calling thread: they take pieces in order
// while a slot is free; `stop` ends the workers early once a piece proved
// corrupt.
struct PieceWork {
    PieceWork(const uint8_t* b, std::vector<Piece>& p) : body(b), pieces(p) {}
    const uint8_t* body;
    std::vector<Piece>& pieces;
    std::mutex m;
    std::condition_variable changed;
    size_t next = 0;  // the next piece to take
    bool stop = false;
    std::vector<uint8_t*> free_slots;

    // Takes the next piece into a free slot and decodes it, `lock` (on m,
    // held) let go meanwhile; then says it is done to every thread.
    void decode_next(std::unique_lock<std::mutex>& lock, PieceDecoder& decoder) {
        Piece& piece = pieces[next++];
        piece.out = free_slots.back();
        free_slots.pop_back();
        lock.unlock();
        decode_piece(decoder, body, piece);
        lock.lock();
        piece.done = true;
        changed.notify_all();
    }
};

// A worker thread: decodes pieces until none is left or `stop`.
void work(PieceWork& w, PieceDecoder& decoder) {
    std::unique_lock<std::mutex> lock(w.m);
    for (;;) {
        w.changed.wait(
            lock, [&] { return w.stop || w.next >= w.pieces.size() || !w.free_slots.empty(); });
        if (w.stop || w.next >= w.pieces.size()) return;
        w.decode_next(lock, decoder);
    }
}

// Up to `workers` threads, each with decoder `index` of the region. A host
// that gives fewer threads than asked decodes on those it gives. The
// stopping signals stay with the calling thread: the workers start with
// them held.
std::vector<std::thread> start_workers(PieceWork& w, unsigned workers, const Region& region,
                                       size_t slot_bytes) {
    std::vector<std::thread> pool;
    const SignalsHeld held;
    try {
        for (unsigned i = 0; i < workers; ++i) {
            pool.emplace_back([&w, &region, slot_bytes, i] {
                PieceDecoder decoder;
                decoder_place(decoder, region.at(i * DECODER_ROOM), slot_bytes);
                work(w, decoder);
            });
        }
    } catch (const std::system_error&) {
        // fewer threads, the same pieces
    }
    return pool;
}

// Ends the workers early (they take no further piece) and waits for them.
void stop_workers(PieceWork& w, std::vector<std::thread>& pool) {
    {
        std::lock_guard<std::mutex> lock(w.m);
        w.stop = true;
    }
    w.changed.notify_all();
    for (std::thread& t : pool) t.join();
}

// Hands each piece's output on to `sink` in order, as soon as it is done;
// until then the calling thread decodes the next piece itself, while a slot
// is free, rather than wait. A piece that outgrew its slot is decoded again
// with `again`, streaming. PARALLEL_CORRUPT at the first corrupt piece
// (what came before it handed on), else PARALLEL_DONE.
ParallelResult hand_on(PieceWork& w, PieceDecoder& again, const DecodedSink& sink) {
    for (size_t i = 0; i < w.pieces.size(); ++i) {
        std::unique_lock<std::mutex> lock(w.m);
        while (!w.pieces[i].done) {
            if (w.next < w.pieces.size() && !w.free_slots.empty()) {
                w.decode_next(lock, again);
            } else {
                w.changed.wait(lock);
            }
        }
        lock.unlock();
        Piece& piece = w.pieces[i];
        if (piece.overflow) {
            decode_piece(again, w.body, piece, &sink);
        } else if (piece.out_size != 0) {
            sink(piece.out, piece.out_size);
        }
        lock.lock();
        w.free_slots.push_back(piece.out);
        piece.out = nullptr;
        if (piece.result < 0) return PARALLEL_CORRUPT;
        w.changed.notify_all();
    }
    return PARALLEL_DONE;
}

}  // namespace

unsigned decode_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned n = 1;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
    // Cores that other work keeps busy give no time to more threads, only
    // their cost: as many as the load of the last minute leaves idle.
    double load = 0;
    if (getloadavg(&load, 1) == 1 && load > 0) {
        const auto busy = static_cast<unsigned>(load);
        n = busy < n ? n - busy : 1u;
    }
    return std::clamp(n, 1u, MOST_THREADS);
}

ParallelResult decode_parallel(const uint8_t* body, size_t size, unsigned threads,
                               size_t piece_bytes, const DecodedSink& sink, size_t most_out) {
    if (threads < 1 || size > UINT32_MAX) return PARALLEL_NOT_TAKEN;
    std::vector<StreamCut> cuts(size / 256 + 2);
    const StreamCuts found =
        unsqueeze_cuts(body, static_cast<uint32_t>(size), cuts.data(), cuts.size());
    if (!found.sound || found.count == 0) return PARALLEL_NOT_TAKEN;
    std::vector<Piece> pieces = make_pieces(body, size, cuts.data(), found.count, piece_bytes);
    if (pieces.size() < 2) return PARALLEL_NOT_TAKEN;

    // One decoder per thread and the calling thread's (it decodes pieces
    // too while it waits, and decodes again those that outgrew their slot),
    // then the slots.
    const unsigned workers = static_cast<unsigned>(std::min<size_t>(threads, pieces.size()));
    const size_t slots = workers + SLOTS_BEYOND_THREADS;
    const size_t slot_bytes = (std::max<size_t>(most_out, 1) + 4095) / 4096 * 4096;
    const Region region((workers + 1) * DECODER_ROOM + slots * slot_bytes);
    if (region.p == MAP_FAILED) return PARALLEL_NOT_TAKEN;
    const size_t slots_at = (workers + 1) * DECODER_ROOM;

    PieceWork w(body, pieces);
    for (size_t i = 0; i < slots; ++i) w.free_slots.push_back(region.at(slots_at + i * slot_bytes));
    // Given no thread, the body is left to the one-thread decode.
    std::vector<std::thread> pool = start_workers(w, workers, region, slot_bytes);
    if (pool.empty()) return PARALLEL_NOT_TAKEN;
    ParallelResult result = PARALLEL_DONE;
    try {
        PieceDecoder again;
        decoder_place(again, region.at(workers * DECODER_ROOM), slot_bytes);
        result = hand_on(w, again, sink);
    } catch (...) {
        stop_workers(w, pool);  // the sink threw
        throw;
    }
    stop_workers(w, pool);
    return result;
}

}  // namespace mox::launch

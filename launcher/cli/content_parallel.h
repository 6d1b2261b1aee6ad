// A squeezed body decoded on several threads: cut at its resets (each piece
// starts from an empty dictionary), the pieces decoded side by side into
// buffers of their own and handed on in order. The output is the one-thread
// decode's, byte for byte, for every body; a body whose pieces would not
// decode alone (a corrupt stream whose run starts with a dictionary code)
// is left to the one-thread decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace mox::launch {

// Receives the decoded content piece by piece, in order.
using DecodedSink = std::function<void(const uint8_t* data, size_t size)>;

// What a parallel decode came to.
enum ParallelResult : int32_t {
    PARALLEL_DONE = 0,      // decoded to the end of the body
    PARALLEL_CORRUPT = -1,  // the stream proved corrupt (what came before it was handed on)
    PARALLEL_NOT_TAKEN = 1  // nothing handed on: decode it on one thread
};

// Decodes the squeezed `body` (`size` bytes, all in memory) on up to
// `threads` threads, in pieces of at least `piece_bytes` body bytes (a piece
// ends at the first reset after that many), and hands the content to
// `sink` on the calling thread. A piece is held whole until its turn unless
// its content outgrows `most_out` bytes: then the calling thread decodes it
// again in its turn and hands it on as it comes, so that memory stays
// bounded (threads + 2 pieces of `most_out`, and the tables) however much a
// few bytes of body stand for. PARALLEL_NOT_TAKEN when the body has fewer
// than two pieces or its pieces would not decode alone, or the memory or
// threads cannot be had.
inline constexpr size_t PIECE_MOST_OUT = 2 << 20;
ParallelResult decode_parallel(const uint8_t* body, size_t size, unsigned threads,
                               size_t piece_bytes, const DecodedSink& sink,
                               size_t most_out = PIECE_MOST_OUT);

// The threads a parallel decode uses on this host: the cores the process
// may run on less those the load of the last minute keeps busy, at most 4
// (more add little beside the reads and the hand-on, which stay on one
// thread); 1 means one-thread decoding.
unsigned decode_threads();

}  // namespace mox::launch

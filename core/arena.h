// The memory arena and the buffered byte source and sink shared by a codec and
// its driver.
//
// The arena takes all working memory once at start: a DOS block of n x 4096
// bytes (n from 69 down to 2) and one near-heap block, carved by bump
// allocation into the transfer buffers and the codec tables in a fixed order.
// Buffer size B = k x 1024 with k = min(63, 2n - 30) (add) or
// min(63, 2n - 23) (extract); k < 2 fails.
#pragma once

#include <cstdint>

#include "core/block.h"

namespace mox {

inline constexpr uint32_t ADD_SLOTS = 16384;
inline constexpr uint32_t ADD_CODES = 12288;
inline constexpr uint32_t ADD_SLOT_LIST = 768;
inline constexpr uint32_t EXTRACT_CODES = 22528;
// The encoder's optional accelerator block (add worker), laid out by the
// encoder (add/squeeze_dict.h).
inline constexpr uint32_t SQUEEZE_ACCEL_BYTES = 278528;

struct Arena {
    uint8_t* large_pool;
    uint32_t large_size;
    uint32_t large_used;
    uint8_t* small_pool;
    uint16_t small_size;
    uint16_t small_used;
    uint32_t blocks;  // n
    // Add worker tables.
    uint16_t* slot_heads;  // 16,384 entries, small pool
    uint8_t* add_suffix;   // 12,288 entries, small pool
    uint16_t* slot_links;  // 16,384 entries, large pool
    uint16_t* add_prefix;  // 12,288 entries, large pool
    uint16_t* slot_list;   // 768 entries, large pool
    // Extract worker tables.
    uint16_t* ext_prefix;   // 22,528 entries, small pool
    uint8_t* ext_suffix;    // 22,528 entries, large pool
    uint8_t* string_stack;  // 22,528 bytes, large pool
    // Optional decoder acceleration, large pool after the regions above, or
    // null when what is left of the pool cannot hold it: for each code, the
    // offset in the output buffer where its string was last written (bits
    // 16-31) and its length (bits 0-15; all ones in both: no usable copy).
    uint32_t* ext_copy;  // 22,528 entries
    // Optional encoder acceleration (add worker): one DOS block of
    // SQUEEZE_ACCEL_BYTES asked for after every region above, outside the
    // pools and the image; null when it is not granted (MOX_DOS_FREE leaves
    // too little beside the large pool, or MOX_ACCEL=0). The encoder then
    // finds its strings through the slot tables alone.
    uint8_t* squeeze_accel;
};

struct TransferState {
    uint8_t* in_buf;
    uint16_t in_size;
    uint16_t in_fill;
    uint16_t in_pos;
    uint32_t in_remaining;
    int src_handle;
    uint8_t* out_buf;
    uint16_t out_size;
    uint16_t out_pos;
    int sink_handle;
    int32_t header_pos;  // add worker: H of the entry being written
};

extern Arena g_arena;
extern TransferState g_transfer;

// A codec's byte source: the next input byte 0-255, or -1 when the data has
// ended; and its byte sink: stages the low byte of its argument. Both work
// on the transfer state the codec was given (src_next_byte and
// sink_put_byte: g_transfer).
using ByteSource = int16_t (*)();
using ByteSink = void (*)(int16_t);

// Called by sink_put_byte (both workers) and sink_flush (extract worker) when a
// write fails or comes up short. Never returns. The worker installs it at
// start: the add worker's closes the source and runs add_disk_full_exit, the
// extract worker's is extract_disk_full_exit (add/ and extract/ own them,
// since both show the disk-full prompt).
using WriteFailHandler = void (*)();
void transfer_set_write_fail(WriteFailHandler handler);

// Buffer size in KB for n blocks of 4096 bytes; < 2 means the set-up fails.
int buffer_kb(WorkerKind kind, int blocks);

// 0, or -1 when any part of the memory cannot be had (nothing is given back).
int16_t arena_setup();
void arena_release();
uint8_t* far_take(uint16_t size);
uint8_t* near_take(uint16_t size);
// Clears the arena and the transfer state (in-process tests).
void arena_reset();

// The next input byte 0-255, or -1 when the data has ended or a read failed.
int16_t src_next_byte();
// Stages the low byte; writes the full buffer at once; never returns when that
// write fails.
void sink_put_byte(int16_t value);
// Writes the staged bytes. 0 on success; -1 on failure in the add worker (the
// extract worker does not return on failure).
int16_t sink_flush();

}  // namespace mox

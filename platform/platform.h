// The host layer: the only part of MOX that knows it runs on a POSIX machine.
//
// Everything the workers were designed to get from DOS, the BIOS and the PC's
// ports comes through here: the shared 1 MiB conventional-memory image (with
// the BIOS data area and the text video buffer inside it), the DOS file
// services over descriptors, DOS and near-heap memory, the millisecond clock,
// the timer/speaker ports, the launcher's callback channel and the process end.
//
// The file and process services sit behind one small table of plain function
// pointers (`PlatformOps`), so that a test can swap in a backend that fails
// the Nth write or catches the process end. Only platform/*.cpp include POSIX
// headers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/dos_time.h"
#include "platform/host_report.h"
#include "platform/layout.h"

namespace mox {

// ---------------------------------------------------------------------------
// Conventional memory image
// ---------------------------------------------------------------------------

// Maps the image named by MOX_MEMORY (read-write, shared). When MOX_MEMORY is
// not set, or cannot be opened and mapped, a private zeroed image is used
// instead. Returns true when the shared image is in use, false when private.
bool mem_attach();
// Uses a private zeroed image (tests, or a worker started by hand).
void mem_attach_private();
// Uses caller-owned memory of MEM_SIZE bytes as the image (in-process tests).
// `base` must be at least 2-byte aligned (the keyboard ring words are atomics).
void mem_attach_buffer(uint8_t* base);
// True when the image in use is the launcher's shared one.
bool mem_is_shared();
// The image in use; the private one when nothing was attached yet.
uint8_t* mem_base();

// True when [linear, linear + size) lies inside the image.
inline bool mem_range_ok(uint32_t linear, uint32_t size) {
    return linear <= MEM_SIZE && size <= MEM_SIZE - linear;
}
// Pointer to [linear, linear + size) of the image, or nullptr when any byte of
// it lies outside.
uint8_t* mem_span(uint32_t linear, uint32_t size);

// Bounds-checked little-endian accessors. An access outside the image reads 0
// and writes nothing (callers check ranges first; this is the last fence).
uint8_t mem_rd8(uint32_t linear);
uint16_t mem_rd16(uint32_t linear);
uint32_t mem_rd32(uint32_t linear);
void mem_wr8(uint32_t linear, uint8_t v);
void mem_wr16(uint32_t linear, uint16_t v);
void mem_wr32(uint32_t linear, uint32_t v);

// ---------------------------------------------------------------------------
// BIOS data area services (the addresses are in platform/layout.h)
// ---------------------------------------------------------------------------

// BIOS 10h/0Fh: current video mode (449h) and active page (462h).
void bios_get_video_mode(uint8_t* mode, uint8_t* page);
// BIOS 10h/02h: writes the cursor bytes of `page` (column, then row). A page
// above 7 has no cursor bytes: nothing is written.
void bios_set_cursor(uint8_t page, uint8_t row, uint8_t column);
// BIOS 16h/01h: true when a key waits (head differs from tail; atomic loads).
bool bios_key_available();
// BIOS 16h/00h: takes the key word at 400h + head and advances head (release
// store), wrapping 3Eh to 1Eh. Returns 0 when no key waits.
uint16_t bios_key_read();
// Launcher side of the ring: stores a key at 400h + tail and advances tail
// (release store). Returns false (nothing stored) while the ring is full (15
// keys) or when tail does not name a slot of the ring.
bool bios_key_store(uint8_t* image, uint16_t key);

// ---------------------------------------------------------------------------
// Ports: timer channel 2 (42h, 43h) and the speaker gate (61h)
// ---------------------------------------------------------------------------

// Writing port 61h with bits 0 and 1 both set, when they were not both set
// before, turns the speaker on: the speaker count at 4F0h grows by one.
// Ports 42h and 43h keep the last value written; port_in of an unknown port
// gives FFh.
void port_out(uint16_t port, uint8_t value);
uint8_t port_in(uint16_t port);
// All ports back to 0 (in-process tests).
void platform_ports_reset();

// ---------------------------------------------------------------------------
// Clock
// ---------------------------------------------------------------------------

// Monotonic milliseconds since an arbitrary start; differences in 32 bits.
uint32_t clock_ms();
// Waits until clock_ms() has advanced by at least `ms` from `start`; sleeps
// until the deadline instead of spinning.
void clock_wait_from(uint32_t start, uint32_t ms);
// For in-process runs that must not sleep (the fuzz targets): with `on`, the
// clock starts at 0 and only the waits advance it, at once, by what they
// wait; off, it is the monotonic clock again.
void clock_use_virtual(bool on);

// ---------------------------------------------------------------------------
// DOS file, memory and process services: the operations table
// ---------------------------------------------------------------------------

// Result of a find-first with normal attributes.
struct DosFind {
    uint16_t date;  // DOS packed, local time
    uint16_t time;  // DOS packed, local time
    int32_t size;   // -1 for a file of 2 GiB or more
};

// A host time (seconds since the epoch) as DOS packed local date and time:
// before 1980 gives 1980-01-01 00:00:00, after 2107 gives 2107-12-31 23:59:58.
void dos_pack_time(int64_t seconds, uint16_t* date, uint16_t* time);
// DOS packed local date and time as a host time (mktime, daylight saving
// found by the library); -1 when the library cannot represent it.
int64_t dos_unpack_time(uint16_t date, uint16_t time);

inline constexpr int SEEK_FROM_START = 0;
inline constexpr int SEEK_FROM_CURRENT = 1;
inline constexpr int SEEK_FROM_END = 2;

// Every name or path argument is DOS text: a bare name of the working
// directory, or a full path "C:\dir\NAME" which the host view maps to
// "/dir/NAME" (drop the drive, each '\' becomes '/').
//
// create writes the new file under a partial name (platform/partial.h) that
// close renames to the final name: until then the final name is untouched
// (an existing file stays as it was, an existence test of the name sees it,
// a missing one stays missing), and a replaced file gets a new inode. Close
// fails, and the partial file is removed, when the rename fails.
struct PlatformOps {
    int (*open_read)(const char* name);  // handle, or -1
    int (*create)(const char* name);  // write-only, create or truncate, rw for all less umask; -1
    int32_t (*read)(int handle, void* buf, uint32_t count);         // bytes read, -1 on error
    int32_t (*write)(int handle, const void* buf, uint32_t count);  // bytes written, -1 on error
    int (*close)(int handle);                                       // 0 or -1
    int32_t (*seek)(int handle, int32_t offset, int whence);        // new position, or -1
    int (*set_length)(int handle, int32_t length);                  // 0 or -1
    int (*remove)(const char* path);                                // 0 or -1
    int (*find_first)(const char* name, DosFind* out);  // 0 when a regular file matches, else -1
    int (*exists)(const char* path);                    // 1 when lstat succeeds, else 0
    int32_t (*file_length)(const char* name);           // stat size, or -1 (also >= 2 GiB)
    int (*set_date_time)(int handle, uint16_t date, uint16_t time);  // 0 or -1
    // Ends the process with `status`. Never returns (a test backend may throw).
    void (*exit_process)(int status);
    // DOS commit file: what was written through the handle is on disk
    // (fsync). 0 or -1.
    int (*commit)(int handle);
    // DOS flush buffers: every file created and closed since the last flush
    // is on disk under its name (each synced, then the directories that hold
    // the names). 0; -1 when one could not be synced, or a close since the
    // last flush could not put its file under its name.
    int (*flush_buffers)();
};

// The table in use; the POSIX one unless a test installed another.
const PlatformOps* platform_ops();
const PlatformOps* platform_posix_ops();
void platform_set_ops(const PlatformOps* ops);

// The fault switch (platform/fault_switch.cpp), for test builds of the
// workers only: MOX_FAULT="KIND:N" makes the Nth call of one kind fail, in a
// table put in front of the one in use, so that the workers' logic meets a
// failing host without knowing it. Kinds: write, read, seek, set-length,
// create, close, set-time, commit, flush (the call returns -1 with errno
// EIO; a close releases the handle all the same), and short-write (the Nth
// write of at least one byte writes half of it, rounded down, and returns
// that count).
// When the fault is met, the file named by MOX_FAULT_MARK (if set) is
// created. Calls are counted from the arming on.
enum FaultKind : uint8_t {
    FAULT_NONE,
    FAULT_WRITE,
    FAULT_SHORT_WRITE,
    FAULT_READ,
    FAULT_SEEK,
    FAULT_SET_LENGTH,
    FAULT_CREATE,
    FAULT_CLOSE,
    FAULT_SET_TIME,
    FAULT_COMMIT,
    FAULT_FLUSH,
};
// Reads "KIND:N" (N decimal, 1 to FFFFFFFFh); false for anything else.
bool fault_parse(const char* text, FaultKind* kind, uint32_t* nth);
// Arms the switch from MOX_FAULT and MOX_FAULT_MARK; false (nothing armed)
// when MOX_FAULT is unset or not "KIND:N".
bool fault_switch_arm();
// Puts the table back that was in use when the switch was armed.
void fault_switch_disarm();

// The DOS file services as the workers call them: the operation of the table
// in use, and what it did published in the host report (when one is attached).
int dos_open_read(const char* name);
int dos_create(const char* name);
int32_t dos_read(int handle, void* buf, uint32_t count);
int32_t dos_write(int handle, const void* buf, uint32_t count);
int dos_close(int handle);
int32_t dos_seek(int handle, int32_t offset, int whence);
int dos_set_length(int handle, int32_t length);
int dos_delete(const char* path);
int dos_find_first(const char* name, DosFind* found);
inline int dos_exists(const char* p) {
    return platform_ops()->exists(p);
}
int32_t dos_file_length(const char* name);
int dos_set_date_time(int handle, uint16_t date, uint16_t time);
int dos_commit(int handle);
int dos_flush_buffers();
// Forgets the files created and placed so far, without closing any (in-process
// tests between runs).
void platform_files_reset();

// The host report (platform/host_report.h): maps the page named by
// MOX_HOST_REPORT (a path opened read-write, REPORT_SIZE bytes) and marks it
// attached; without the variable, or when it cannot be mapped, nothing is
// published. report_attach_buffer uses caller memory of REPORT_SIZE bytes (8-
// byte aligned; in-process tests); report_detach stops publishing.
void report_attach();
void report_attach_buffer(uint8_t* page);
void report_detach();
[[noreturn]] void process_exit(int status);

// Current directory as DOS text: "C:" and the absolute working directory with
// every '/' turned into '\' ("/" gives "C:\"). Writes at most `size` - 1
// characters and the NUL; returns the full length (the text is kept whole when
// the buffer is large enough: CURRENT_DIR_MAX covers any host path). Returns 0
// with an empty text when the working directory cannot be read.
inline constexpr size_t CURRENT_DIR_MAX = 4100;
size_t dos_current_dir(char* buf, size_t size);

// DOS "allocate a block of paragraphs": granted when the bytes already granted
// plus `bytes` stay within MOX_DOS_FREE (default 655,360). Real host memory,
// 16-byte aligned. nullptr when refused. MOX_DOS_FREE is decimal bytes
// (saturating at FFFFFFFFh); anything else gives the default.
inline constexpr uint32_t DOS_FREE_DEFAULT = 655360;
uint8_t* dos_alloc(uint32_t bytes);
// The limit in force (MOX_DOS_FREE as read when first needed).
uint32_t dos_free_limit();
// A DOS block for a codec's optional accelerator, asked for after the arena:
// granted as dos_alloc grants blocks (counted against MOX_DOS_FREE, given
// back with dos_free), except that it is refused while the environment holds
// MOX_ACCEL=0, so that the codec runs on the tables of its arena alone.
uint8_t* dos_alloc_accel(uint32_t bytes);
void dos_free(uint8_t* block);
// The near heap: a fixed pool of NEAR_POOL_AVAILABLE bytes, blocks 16-byte
// aligned. Available space, allocate (nullptr when it does not fit), free.
inline constexpr uint32_t NEAR_POOL_AVAILABLE = 49152;
uint32_t near_available();
uint8_t* near_alloc(uint32_t bytes);
void near_free(uint8_t* block);
// Frees all DOS blocks, empties the near heap and forgets MOX_DOS_FREE so that
// it is read again (in-process tests between runs).
void platform_memory_reset();

// ---------------------------------------------------------------------------
// Launcher callback and diagnostics
// ---------------------------------------------------------------------------

// Calls the launcher's ask_existing through the socket in MOX_CALLBACK_FD:
// writes the 4 bytes of the pointer as they stand in the block, reads the
// 2-byte signed answer. A zero pointer, no or a broken channel, or a short
// answer gives -1.
int16_t host_ask_existing(const uint8_t pointer_bytes[4]);
// For in-process tests: answers come from this function instead of the socket.
void host_set_ask_hook(int16_t (*hook)());

// One line (the text and a newline) on standard error.
void host_error_line(const char* text);

// Converts a DOS path to the host view (drop "X:", each '\' becomes '/').
// Writes at most size - 1 characters and the NUL.
void dos_to_host_path(const char* dos, char* out, size_t size);

}  // namespace mox

// The add driver: walks dir_list and appends every selected file to the
// archive, stored or squeezed.
#pragma once

#include <cstdint>

#include "core/entry.h"

namespace mox {

// The walk over dir_list, its terminator slot included: Esc between entries
// returns 0 at once; a selected file is added unless it is bracketed and
// OPT_ARK_FILES is clear (passed over, not added); with OPT_MOVE each file
// added is deleted. 0 after the whole walk or an Esc; -1 when a file failed
// or the user aborted (files before it stay added).
int16_t add_run();

// File i of `list`: with refuse_add the skip notice and 1; else the host's
// limits (a name that may be used, under 2 GiB, an entry that ends by 2 GiB -
// 1), the name already archived settled, the status line, the marker and
// method byte, the body. 0 added; 1 skipped (refused, answered skip, or the
// archived name is encrypted); -1 failed: the archive position cannot be
// read or restored, a limit is passed, the abort answer, a removal mark, the
// marker, method byte or body could not be written.
int16_t add_file(int handle, uint32_t list, int i);

// Index of the first archive_list entry with that name (byte for byte up to
// and including the NUL, case counting); -1 when none.
int find_existing(const char* name);

// For dir_list entry i: 0 go on and add (no such entry, or replace / replace
// all, with the old entry marked removed); 1 skip (answer 1, which flips bit
// 80h of the archive entry); -2 skip (the archived entry is encrypted, after
// the skip notice); -1 abort or a removal mark that failed. Any answer other
// than -1..2 is returned as it is (-2 skips, anything else adds without a
// removal mark).
int16_t resolve_existing(int handle, int i);

// METHOD_STORED without OPT_SQUEEZE, for an .ARK name with OPT_ARK_FILES, and
// for a file under 300 bytes (or whose length cannot be read); otherwise
// METHOD_SQUEEZED.
uint8_t choose_method(const char* name);
// choose_method for a file of `length` bytes (-1: its length is unknown).
uint8_t choose_method_of(const char* name, int32_t length);

// The header and body of entry `i` behind its marker and method byte: stored,
// or squeezed with the stored retry when squeezing does not pay (02h over the
// method byte). 0, or negative (store_file's or squeeze_file's result; -1 for
// a method that is neither).
int16_t write_body(int handle, uint8_t method, uint32_t list, int i);

// The stored header and body. 0; -2 the file cannot be opened (or its length
// read); -6 the header cannot be written (the archive may end in part of it);
// -1 the body write failed or came up short (entry cut back to an end mark,
// the disk-full message, no key wait) or the file came up short (cut back, no
// message).
int16_t store_file(int handle, EntryHeader* header);

// The squeezed header and body: placeholder header, body, final header. 0;
// -2 the body is longer than the file, or would take the entry past 2 GiB - 1
// where the stored entry fits (the archive is cut back to the header
// position and stands on the method byte for the stored retry; a body that
// would pass the limit is not written past it); -1 the body would pass the
// limit and the stored entry does not fit (cut back to an end mark, no
// message), the file
// cannot be opened, a header write or seek failed, the body is empty, or the
// file gave fewer bytes than the length in the header (it shrank while it
// was read, or a read failed: the entry is cut back to an end mark, no
// message). A file that grew is read up to that length only. A sink write
// that fails never returns (add_disk_full_exit).
int16_t squeeze_file(int handle, EntryHeader* header);

// Date, time and length from find-first with normal attributes; reserved
// words 0. 0, or -1 (header left as it was) when no regular file matches.
int16_t fill_from_directory(const char* name, EntryHeader* header);

// The file's length (stat); -1 when it cannot be read or is 2 GiB or more.
int32_t file_length(const char* name);

// Deletes current_dir\NAME of dir_list entry i once the archive is on disk
// (commit of archive_handle; when that fails the file stays); a failure is
// ignored.
void delete_source(uint32_t list, int i);

// Cuts the entry at header position H back to an end mark (00h first, then
// the truncation), shows the disk-full prompt and waits for a key, releases
// memory and ends the process with 255.
[[noreturn]] void add_disk_full_exit(int handle, int32_t header_pos);
// The sink's stop for a full output buffer that cannot be written: closes the
// source and runs add_disk_full_exit with archive_handle and header_pos.
[[noreturn]] void add_sink_write_failed();

// Clears the driver's module state (in-process tests).
void add_reset();

}  // namespace mox

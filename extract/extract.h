// The extract driver: walks archive_list and writes every selected entry back
// out as a file of the working directory.
#pragma once

#include <cstdint>

#include "core/entry.h"

namespace mox {

// The walk over archive_list, its terminator slot included: Esc between
// entries returns 0 at once (no highlight clear, no removal pass); encrypted
// entries get the skip notice. After a complete walk the highlight is cleared
// and, with OPT_MOVE, the extracted entries are marked removed. 0 after the
// walk or an Esc; -1 when an entry failed, the user aborted, or a removal mark
// could not be written (the highlight is cleared first).
int16_t extract_run();

// Entry i: seeks to offsets[i], reads the method byte and the 31-byte header,
// refuses a header name that is not a plain name of the working directory,
// settles an existing file, then writes the body. 0 extracted or skipped (a
// skipped entry has bit 80h of its flag byte flipped); -1 failed: method 00h,
// a method other than 02h and 50h, a short header, a name not allowed, the
// abort answer, a body routine that failed, or a squeezed body that was not
// read to its end although the archive holds it (a failed read, which the
// decoder takes for the end of its data: the file keeps what was decoded;
// a body cut short by the end of the archive just ends the data there).
int16_t extract_entry(int handle, uint32_t list, uint32_t offsets, int i);

// Asks the launcher when the file exists and replace_all is 0 (beep first;
// answer 2 sets replace_all; answers other than -1..2 beep twice more and
// write over), then shows the status line. 0 go on, 1 skip, -1 abort.
int16_t confirm_overwrite(const EntryHeader* header);

// Copies packed_size body bytes from the archive's position in chunks of the
// output buffer, then sets the entry's date and time on the open file. 0; -5
// the file could not be created; -1 a write failed or came up short (file
// kept, disk-full message, no key wait) or the archive ended inside the body
// (the file keeps the bytes read, no message).
int16_t unstore_entry(int handle, const EntryHeader* header);

// Decodes the body through the byte source (archive_handle, packed_size bytes)
// and sink. A failed write never returns (extract_disk_full_exit). The file
// gets the entry's date and time, also after a corrupt body, and keeps what
// was decoded. 0; -1 the file could not be created or the body is corrupt.
int16_t unsqueeze_entry(int handle, const EntryHeader* header);

// Marks every selected entry without SEL_ENCRYPTED removed (7Fh at its
// offset), which sets `changed`; before the first mark the files written are
// put on disk (flush buffers). 0, or -1 when they cannot be (nothing is
// marked) or at the first mark that fails.
int16_t remove_extracted(int handle);

// The extract worker's disk-full stop, installed as the sink's write-fail
// handler: closes the file being extracted and the archive handle, shows the
// prompt and waits for a key, releases memory, ends with status 255.
[[noreturn]] void extract_disk_full_exit();

// Starts a new run's state (in-process tests): replace_all back to 0 and the
// decoder's state cleared. The driver keeps no state of its own beyond these.
void extract_reset();

}  // namespace mox

// The name view: a table that lets a bare name of the add worker's working
// directory stand for a host file elsewhere, as a symbolic link of that name
// in the working directory would, without a link on the disk. The launcher
// writes it for a run whose files come from several folders or go under new
// names, and names it in MOX_NAME_VIEW (a path, "/dev/fd/N"); the worker
// maps it read-only at its first file service.
//
// Layout (little-endian, offsets from the start of the table):
//   0   "MOXVIEW1"
//   8   u32 count of names, u32 count of folders
//   16  count records of NAME_VIEW_RECORD bytes, in the worker's list order:
//       the name (13 bytes, NUL-padded), 3 zero bytes, u32 folder number,
//       u32 offset of the host name in its folder (a NUL-terminated text)
//   then count u32 record numbers, sorted by the records' 13 name bytes
//   then folders u32 offsets of the folders' absolute host paths (texts)
//   then the texts.
// A table that is shorter than its counts say, or not of this form, is no
// view: every name is then looked up in the working directory. An offset
// that leads outside the table, or to a text without its NUL, makes that one
// name look like a link that leads nowhere.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mox {

inline constexpr char NAME_VIEW_MAGIC[8] = {'M', 'O', 'X', 'V', 'I', 'E', 'W', '1'};
inline constexpr size_t NAME_VIEW_HEAD = 16;
inline constexpr size_t NAME_VIEW_NAME = 13;
inline constexpr size_t NAME_VIEW_RECORD = 24;
inline constexpr size_t NAME_VIEW_FOLDER_AT = 16;  // within a record
inline constexpr size_t NAME_VIEW_TEXT_AT = 20;    // within a record

// Where a viewed name leads: its folder (a descriptor opened by path, for
// the *at calls; -1 when the folder cannot be opened, errno set) and the
// file's name in it.
struct NameViewHit {
    int dir_fd;
    const char* host_name;
};

// The text that a worker which follows names through a view carries in its
// program file. The contract's worker looks up every name in its working
// directory and knows nothing of a view: the launcher gives a view only to
// a worker whose file holds this text, and makes links for any other.
extern const char NAME_VIEW_SPOKEN[];

// Whether `name` (a bare name, no path) is in the view of MOX_NAME_VIEW,
// loaded at the first call; false when there is no view or the name is not
// in it (then the working directory holds what the name is).
bool name_view_find(const char* name, NameViewHit* hit);
// Forgets the view and closes its folder (in-process tests; the next call
// loads MOX_NAME_VIEW again).
void name_view_reset();

}  // namespace mox

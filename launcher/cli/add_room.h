// What an add needs of the archive's room below 2 GiB, and how a source that
// changed while it was read is told.
//
// Every entry ends by 2 GiB - 1: its end, where the next entry or the end
// mark begins, is a signed 32-bit position, as the workers seek to it (the
// add worker refuses an entry that would pass it, extract reads none that
// does). A stored entry takes its header and its file's bytes; a squeezed
// one never more (a body longer than the file is stored instead), and may
// take much less, which only the encoder can tell: a file that the worker
// sends to the encoder and that does not fit stored is still handed over,
// alone at the end of its run, and the worker fails it when its body does
// not fit either.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "launcher/archive/archive.h"
#include "launcher/names/walk.h"

namespace mox::launch {

// Bytes that entries may still take when the next one begins at `next`.
int64_t archive_room(int64_t next);

// The most that the entry of a file of `size` bytes takes: marker, method,
// header and the stored body.
int64_t entry_take(int64_t size);

// Whether the add worker sends a file of `size` bytes named `name` to the
// encoder (its choice of method, before it looks at the room).
bool goes_to_encoder(const std::string& name, int64_t size, bool store, bool ark_files);

// The words of a file that the archive has no room for: what its entry
// would take, stored (or, `tried`, squeezed too), and the room left.
std::string no_room_text(int64_t take, int64_t room, bool tried);

// "" when entry `e` ends by 2 GiB - 1; else the words for an entry that
// ends past it, which no worker can read (list, test and extract say it).
std::string beyond_limit_text(const ArchiveEntry& e);

// "" when the file at `path` has the size and the modification time it was
// listed with; else the words for a file that changed while it was read,
// whose entry holds its first `held` bytes.
std::string changed_while_read(const WalkedFile& listed, const std::string& path, int64_t held);
// The same for a file as `now` (a stat of it) shows it.
std::string changed_while_read(const WalkedFile& listed, const struct stat& now, int64_t held);

// Whether `now` (a stat of the file) has the length and the modification
// time, to the nanosecond, that the file was listed with.
bool same_as_listed(const WalkedFile& listed, const struct stat& now);

}  // namespace mox::launch

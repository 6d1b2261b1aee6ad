// The replace record: what an add that replaces entries leaves beside the
// archive while it runs, so that a kill of everything (the launcher and the
// worker at once, or the machine) cannot lose an old entry.
//
// Why: the add worker marks the old entry of a name removed (method 7Fh)
// before it writes the new one. When the run stops between the two and the
// launcher lives, the launcher gives the old entry back itself (its method
// byte written again, put_right in mox add). When nobody lives to do it,
// the record does.
//
// Who writes it: mox add alone, under the archive's exclusive lock, before
// each worker run that may mark entries removed (write_run_record). It
// holds the archive's device and inode, the offset where the run's first
// new entry goes (the archive's length when the replace began), the names
// the run adds in the worker's order, and each entry the run may mark
// removed: offset, method and whole header as they were. It is written
// whole (a temporary file synced, renamed, the directory synced), mode 0644
// less the umask, as ".mox-replace-DEV-INO" in the directory of the
// archive (symbolic links resolved), so that every name of the archive in
// that directory, hard links included, finds the same record.
//
// Who reads it: every writer (add, delete, compact, repair, extract --move)
// once it holds the exclusive lock and has scanned the archive
// (recover_replace); readers under the shared lock say what it would give
// back (say_replace_record); repair --salvage takes the same entries into
// its new archive (replace_record_gives_back).
//
// What a reader may trust: nothing another user could have written. The
// file is read only when it is a regular file of one name, not a symbolic
// link, owned by the user running mox or by the archive's owner, writable by
// nobody else, and at most REPLACE_RECORD_CAP bytes (outside_files.h
// read_beside); such a file that fails is said and left in place, and the
// command goes on as if there were none. A record that passes is acted on
// only when the archive shows what that stopped run leaves and nothing
// else: the record names this archive's device and inode; the archive,
// after its torn tail, ends where the run began or after complete live
// entries of the run's own names in its order; every recorded entry lies on
// an entry of the archive with the recorded header, its body inside the
// archive, its method the recorded stored or squeezed one or removed; and
// every name of the archive is in the record's directory (a writer through
// a hard link elsewhere found no record, and may have deleted since). Then
// each recorded entry that is removed and that no complete live entry of
// its name follows gets its method byte back, and nothing else is written.
// Any other record of this archive is stale (the archive changed since):
// said, never acted on, removed.
//
// Who removes it: the add that wrote it, once its archive is put right and
// synced; else the next writer, after acting on it or finding it stale. A
// writer that must remove a record and cannot (a folder it may not write)
// stops before it changes anything else, so that a record can never come
// back to life after a later change (a delete). Records in the form of
// earlier versions (".NAME.mox-replace") hold no length, so whether they
// are current cannot be told: writers never act on one and remove it when
// it is a regular file of the user's.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "launcher/archive/archive.h"

namespace mox::launch {

// The largest record mox reads: a run meets at most the 32,767 entries of
// the worker's list, each a line of about 80 bytes, and names as many.
inline constexpr size_t REPLACE_RECORD_CAP = 8u << 20;

// What one worker run of mox add may leave half done.
struct ReplaceRun {
    int64_t end = 0;                    // where the run's first new entry goes
    std::vector<std::string> names;     // the names the run adds, in the worker's order
    std::vector<ArchiveEntry> entries;  // the entries it may mark removed, as they are now
};

// The record's contents.
struct ReplaceRecord {
    uint64_t dev = 0;  // the archive's device and inode
    uint64_t ino = 0;
    ReplaceRun run;
};

// Where the record of the archive `archive`, whose fstat is `st`, stands.
std::string replace_record_path(const std::string& archive, const struct stat& st);

// mox add: puts the record of the archive open on `fd` in place, holding
// `run`. false with errno set.
bool write_replace_record(const std::string& archive, int fd, const ReplaceRun& run);
// mox add, before each worker run: the record of `run` (its entries those
// the run may mark removed, as they are now), with the entries of the runs
// before it (`recorded`, as they were) that `now` (the archive's entries, in
// archive order, as the command has them) shows removed and followed by no
// live entry of their name: the command has yet to give those back.
// `recorded` becomes what the record holds. none: nothing to hold, nothing
// written; failed: errno set.
enum class RunRecord { none, written, failed };
RunRecord write_run_record(const std::string& archive, int fd, const std::vector<ArchiveEntry>& now,
                           ReplaceRun& run, std::vector<ArchiveEntry>& recorded);
// Removes the archive's record and syncs the directory, so that a removed
// record does not come back after a crash. true when no record is left.
bool remove_replace_record(const std::string& archive, int fd);

// Every writer, under the exclusive lock, with `scan` fresh: acts on a
// record as the header says, each entry given back said ("NAME: the old
// entry is given back: ..."), the archive synced and `scan` read again; a
// record not used is said with the reason. false when the command must stop
// (said): a record to remove that could not be removed, or a give-back that
// could not be written.
bool recover_replace(const std::string& archive, int fd, ArchiveScan& scan);
// Readers: says each entry the record would give back, or why it is not
// used. Writes nothing.
void say_replace_record(const std::string& archive, int fd, const ArchiveScan& scan);
// Readers that show an old entry while a writer works, and repair
// --salvage: the entries the record would give back of the archive whose
// entries are `found` (every complete entry, in file order), each with its
// method before the run. Says nothing and writes nothing; when a record is
// there and not used, `problem` (if given) gets the line to say ("PATH:
// replace record not used: WHY"), else "".
std::vector<ArchiveEntry> replace_record_gives_back(const std::string& archive, int fd,
                                                    const std::vector<ArchiveEntry>& found,
                                                    std::string* problem = nullptr);

// The record as text, and back. parse: false when the text is not a record
// of this form (any line out of its shape, a method that is neither stored
// nor squeezed, a name of no bytes or more than 13).
std::string format_replace_record(const ReplaceRecord& record);
bool parse_replace_record(const std::string& text, ReplaceRecord& out);

// Whether the archive of fstat `st` and `scan` shows what the record's run
// leaves (see the top): true with `back` the entries to give back (maybe
// none), each with its method before the run; else false with `why`.
bool judge_replace_record(const ReplaceRecord& record, const struct stat& st,
                          const ArchiveScan& scan, std::vector<ArchiveEntry>& back,
                          std::string& why);

// The entries to give back, in archive order: of each name, the last of
// `was` (entries as they were before a run, by offset) that `scan` shows
// marked removed with the same header, when no complete, live entry of the
// name follows it; each with its method before the run (so that
// restore_method gives it back). A name is never made live twice.
std::vector<ArchiveEntry> entries_to_give_back(const ArchiveScan& scan,
                                               const std::vector<ArchiveEntry>& was);

}  // namespace mox::launch

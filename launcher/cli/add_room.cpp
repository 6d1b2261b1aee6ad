// The archive's room for an add, and sources that changed while read
// (add_room.h).
#include "launcher/cli/add_room.h"

#include <sys/stat.h>

#include "core/format.h"

namespace mox::launch {

namespace {

// A file of 299 bytes is stored, one of 300 can go to the encoder. The bound must follow the add
// worker's own, or the launcher foretells the wrong method.
constexpr int64_t SQUEEZE_FROM = 300;  // the add worker stores smaller files

}  // namespace

int64_t archive_room(int64_t next) {
    // The limit is tested first, so a position at or past it gives 0 and never a negative room.
    return next >= ARCHIVE_POS_MAX ? 0 : ARCHIVE_POS_MAX - next;
}

int64_t entry_take(int64_t size) {
    return static_cast<int64_t>(ENTRY_OVERHEAD) + size;
}

bool goes_to_encoder(const std::string& name, int64_t size, bool store, bool ark_files) {
    if (store) return false;
    // The match heeds case and looks anywhere in the name: "A.ARK.TXT" counts, "a.ark" does not.
    if (ark_files && name.find(".ARK") != std::string::npos) return false;
    return size >= SQUEEZE_FROM;
}

std::string no_room_text(int64_t take, int64_t room, bool tried) {
    return std::string("not added: the archive has room for ") + std::to_string(room) +
           " more bytes (its entries end by 2 GiB - 1, offset " + std::to_string(ARCHIVE_POS_MAX) +
           "); its entry takes " + std::to_string(take) + " bytes stored" +
           (tried ? ", and squeezed it does not fit either" : "");
}

std::string beyond_limit_text(const ArchiveEntry& e) {
    // An end exactly at ARCHIVE_POS_MAX still passes; one byte more gets the words.
    if (e.end() <= ARCHIVE_POS_MAX) return "";
    return "ends past 2 GiB - 1 in the archive (at offset " + std::to_string(e.end()) +
           "), where no worker can read it";
}

std::string changed_while_read(const WalkedFile& listed, const std::string& path, int64_t held) {
    struct stat now;
    if (::stat(path.c_str(), &now) != 0) return "";  // gone: nothing left to compare
    return changed_while_read(listed, now, held);
}

std::string changed_while_read(const WalkedFile& listed, const struct stat& now, int64_t held) {
    if (same_as_listed(listed, now)) return "";
    return "changed while it was read: its entry holds the first " + std::to_string(held) +
           " bytes, as they were read (" + std::to_string(listed.size) + " bytes when listed, " +
           std::to_string(static_cast<int64_t>(now.st_size)) + " now)";
}

bool same_as_listed(const WalkedFile& listed, const struct stat& now) {
    // All three must agree. A file rewritten at the same length is still told by its newer time,
    // and two writes within one second by the nanoseconds.
    return static_cast<int64_t>(now.st_size) == listed.size &&
           static_cast<int64_t>(now.st_mtim.tv_sec) == listed.mtime &&
           static_cast<uint32_t>(now.st_mtim.tv_nsec) == listed.mtime_nsec;
}

}  // namespace mox::launch

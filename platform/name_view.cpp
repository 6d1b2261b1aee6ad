// The name view of MOX_NAME_VIEW: a bare name of the working directory that
// stands for a host file elsewhere (platform/name_view.h).
#include "platform/name_view.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/layout.h"

namespace mox {

// Kept in the program file whether or not anything reads it (the launcher
// looks for it there).
[[gnu::used, gnu::retain]] extern const char NAME_VIEW_SPOKEN[] =
    "MOXVIEW1: this worker follows bare names through MOX_NAME_VIEW";

namespace {

struct NameViewState {
    bool loaded;
    const uint8_t* table;  // mapped, read-only; nullptr: no view
    size_t size;
    uint32_t count;
    uint32_t folders;
    size_t sorted_at;   // the sorted record numbers
    size_t folders_at;  // the folders' text offsets
    uint32_t last;      // the record found last (names come in list order)
    uint32_t folder;    // the folder dir_fd is open on
    int dir_fd;
    // The table's pages before these offsets are given back (the records
    // and texts of the names asked for before).
    size_t records_given;
    size_t texts_given;
};

const NameViewState NO_VIEW = {false, nullptr, 0, 0, 0, 0, 0, 0, UINT32_MAX, -1, 0, 0};
NameViewState g_view = NO_VIEW;

// The worker asks for its names in turn, and the launcher writes their
// records and names in that order: the pages behind the one in use are
// given back every 64 KiB, so that the table costs the worker a few pages
// of memory whatever its length. A page asked for again is read again from
// the table (a name asked for out of turn).
constexpr size_t GIVE_BACK = 65536;

void give_back(size_t& given, size_t offset) {
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t start = given / page * page;
    const size_t end = offset / page * page;
    if (end < start + GIVE_BACK || end > g_view.size) return;
    madvise(const_cast<uint8_t*>(g_view.table) + start, end - start, MADV_DONTNEED);
    given = end;
}

// Maps the table of MOX_NAME_VIEW when it is one (its counts fit its size).
void view_load() {
    g_view.loaded = true;
    const char* path = std::getenv("MOX_NAME_VIEW");
    if (path == nullptr || *path == '\0') return;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    void* map = MAP_FAILED;
    if (fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(NAME_VIEW_HEAD)) {
        map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    }
    close(fd);
    if (map == MAP_FAILED) return;
    const auto* table = static_cast<const uint8_t*>(map);
    const size_t size = static_cast<size_t>(st.st_size);
    const uint64_t count = le32(table + 8);
    const uint64_t folders = le32(table + 12);
    const uint64_t need = NAME_VIEW_HEAD + count * (NAME_VIEW_RECORD + 4) + folders * 4;
    if (std::memcmp(table, NAME_VIEW_MAGIC, sizeof NAME_VIEW_MAGIC) != 0 || need > size) {
        munmap(map, size);
        return;
    }
    g_view.table = table;
    g_view.size = size;
    g_view.count = static_cast<uint32_t>(count);
    g_view.folders = static_cast<uint32_t>(folders);
    g_view.sorted_at = NAME_VIEW_HEAD + static_cast<size_t>(count) * NAME_VIEW_RECORD;
    g_view.folders_at = g_view.sorted_at + static_cast<size_t>(count) * 4;
}

const uint8_t* record_at(uint32_t k) {
    return g_view.table + NAME_VIEW_HEAD + static_cast<size_t>(k) * NAME_VIEW_RECORD;
}

// The text at `offset`, or nullptr when it is outside the table or has no NUL
// in it.
const char* text_at(uint32_t offset) {
    if (offset >= g_view.size) return nullptr;
    const void* nul = std::memchr(g_view.table + offset, '\0', g_view.size - offset);
    return nul == nullptr ? nullptr : reinterpret_cast<const char*>(g_view.table + offset);
}

// The record of the 13 name bytes `key`: the last one found or the next
// (the worker asks for its list's names in turn), else by the sorted
// numbers. UINT32_MAX when none.
uint32_t record_of(const uint8_t* key) {
    for (uint32_t k = g_view.last; k < g_view.count && k <= g_view.last + 1; ++k) {
        if (std::memcmp(record_at(k), key, NAME_VIEW_NAME) == 0) return k;
    }
    uint32_t low = 0;
    uint32_t high = g_view.count;
    while (low < high) {
        const uint32_t mid = low + (high - low) / 2;
        const uint32_t k = le32(g_view.table + g_view.sorted_at + static_cast<size_t>(mid) * 4);
        if (k >= g_view.count) return UINT32_MAX;
        const int order = std::memcmp(record_at(k), key, NAME_VIEW_NAME);
        if (order == 0) return k;
        if (order < 0) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return UINT32_MAX;
}

// A descriptor of folder `folder`, kept while the names asked for are its.
int folder_fd(uint32_t folder) {
    if (folder == g_view.folder && g_view.dir_fd >= 0) return g_view.dir_fd;
    if (g_view.dir_fd >= 0) close(g_view.dir_fd);
    g_view.dir_fd = -1;
    g_view.folder = UINT32_MAX;
    const char* path =
        folder < g_view.folders
            ? text_at(le32(g_view.table + g_view.folders_at + static_cast<size_t>(folder) * 4))
            : nullptr;
    if (path == nullptr) {
        errno = ENOENT;
        return -1;
    }
    int fd;
    do {
        fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    g_view.dir_fd = fd;
    g_view.folder = folder;
    return fd;
}

}  // namespace

bool name_view_find(const char* name, NameViewHit* hit) {
    if (!g_view.loaded) view_load();
    if (g_view.table == nullptr) return false;
    const size_t length = strnlen(name, NAME_VIEW_NAME);
    if (length == 0 || length >= NAME_VIEW_NAME || std::strpbrk(name, "/\\:") != nullptr) {
        return false;
    }
    uint8_t key[NAME_VIEW_NAME] = {};
    std::memcpy(key, name, length);
    const uint32_t k = record_of(key);
    if (k == UINT32_MAX) return false;
    g_view.last = k;
    const uint8_t* record = record_at(k);
    const uint32_t text = le32(record + NAME_VIEW_TEXT_AT);
    give_back(g_view.records_given, static_cast<size_t>(record - g_view.table));
    if (g_view.texts_given == 0) g_view.texts_given = text;  // the first name's page
    give_back(g_view.texts_given, text);
    hit->host_name = text_at(text);
    hit->dir_fd = hit->host_name == nullptr ? -1 : folder_fd(le32(record + NAME_VIEW_FOLDER_AT));
    if (hit->host_name == nullptr) errno = ENOENT;
    return true;
}

void name_view_reset() {
    if (g_view.table != nullptr) munmap(const_cast<uint8_t*>(g_view.table), g_view.size);
    if (g_view.dir_fd >= 0) close(g_view.dir_fd);
    g_view = NO_VIEW;
}

}  // namespace mox

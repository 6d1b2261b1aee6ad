// The add driver: walks dir_list and appends every selected file to the
// archive as a new entry, stored or squeezed; settles names already archived
// through the launcher; cuts a failed entry back to an end mark.
#include "add/add.h"

#include <cstring>

#include "add/squeeze.h"
#include "core/arena.h"
#include "screen/panel.h"

namespace mox {

namespace {

inline constexpr int32_t SQUEEZE_FROM = 300;  // smaller files are always stored
inline constexpr size_t PATH_MAX_TEXT = CURRENT_DIR_MAX + SEL_NAME_SIZE + 1;

// The driver's per-run state.
struct AddState {
    int store_source;  // file of the stored copy in work, -1 when none
    // The squeezed body in work: bytes it may still take so that its entry
    // ends by ARCHIVE_POS_MAX, and whether it reached that.
    uint32_t body_room;
    bool body_over;
};

AddState g_add = {-1, 0, false};

bool write_byte(int handle, uint8_t value) {
    return dos_write(handle, &value, 1) == 1;
}

bool write_header(int handle, const EntryHeader& header) {
    uint8_t bytes[HEADER_SIZE];
    header_encode(header, bytes);
    return dos_write(handle, bytes, HEADER_SIZE) == static_cast<int32_t>(HEADER_SIZE);
}

// Compares two 13-byte names byte for byte up to and including the NUL.
bool same_name(const char* a, const char* b) {
    for (uint32_t k = 0; k < SEL_NAME_SIZE; ++k) {
        if (a[k] != b[k]) return false;
        if (a[k] == '\0') return true;
    }
    return true;
}

// Whether an entry of `size` bytes whose marker stands at `position` ends by
// 2 GiB - 1 when it is stored: its bytes and the position after them, where
// the next entry or the end mark begins, are signed 32-bit positions.
bool stored_fits(int64_t position, int64_t size) {
    return position + ENTRY_OVERHEAD + size <= ARCHIVE_POS_MAX;
}

// The host's limits on an entry, checked before its marker is written: the
// name may be used for a file, the file is under 2 GiB, and the entry written
// at `position` ends by 2 GiB - 1. A file that goes to
// the encoder may be smaller squeezed than stored: it needs only room for its
// header and a body byte here (the body is held inside the limit as it is
// written, squeeze_file).
bool entry_allowed(const char* name, int32_t position) {
    if (!name_allowed(name)) return false;
    DosFind found;
    if (dos_find_first(name, &found) != 0) return true;  // the writers report it
    if (found.size < 0) return false;
    if (choose_method_of(name, found.size) == METHOD_SQUEEZED) {
        return static_cast<int64_t>(position) + ENTRY_OVERHEAD < ARCHIVE_POS_MAX;
    }
    return stored_fits(position, found.size);
}

// Writes `count` staged bytes of the squeezed body, unless they would take
// the body past its room: then nothing more of the body is written
// (body_over). A write that fails or comes up short is a full disk.
bool body_write(uint16_t count) {
    if (g_add.body_over || count > g_add.body_room) {
        g_add.body_over = true;
        return true;
    }
    int32_t put = dos_write(g_transfer.sink_handle, g_transfer.out_buf, count);
    if (put < 0 || static_cast<uint32_t>(put) < count) return false;
    g_add.body_room -= count;
    return true;
}

// The encoder's sink: sink_put_byte's rule (the full buffer is written at
// once; a failed write is the disk-full stop), held to the body's room.
void body_put_byte(int16_t value) {
    TransferState& t = g_transfer;
    t.out_buf[t.out_pos++] = static_cast<uint8_t>(value);
    if (t.out_pos == t.out_size) {
        if (!body_write(t.out_size)) add_sink_write_failed();
        t.out_pos = 0;
    }
}

// Writes what is staged; 0, or -1 when the write fails.
int16_t body_flush() {
    TransferState& t = g_transfer;
    bool ok = t.out_pos == 0 || body_write(t.out_pos);
    t.out_pos = 0;
    return ok ? 0 : -1;
}

}  // namespace

void add_reset() {
    g_add.store_source = -1;
}

void add_sink_write_failed() {
    dos_close(g_transfer.src_handle);
    add_disk_full_exit(g_worker.archive_handle, g_transfer.header_pos);
}

int16_t add_run() {
    const uint32_t list = g_worker.dir_list;
    g_highlight.page_start = 0;
    panel_draw(list, g_worker.dir_count, 0);
    for (int i = 0; i <= g_worker.dir_count; ++i) {
        if (poll_key() == KEY_ESC) return 0;
        uint8_t flags = sel_flags(list, i);
        if ((flags & SEL_SELECTED) == 0) continue;
        highlight_move(list, g_worker.dir_count, static_cast<int16_t>(i));
        if ((flags & SEL_BRACKETED) != 0 && (g_worker.options & OPT_ARK_FILES) == 0) continue;
        int16_t r = add_file(g_worker.archive_handle, list, i);
        if (r < 0) return -1;
        if ((g_worker.options & OPT_MOVE) != 0 && r == 0) delete_source(list, i);
    }
    return 0;
}

int16_t add_file(int handle, uint32_t list, int i) {
    const char* name = sel_name(list, i);
    if (g_worker.refuse_add != 0) {
        skip_notice();
        return 1;
    }
    int32_t position = dos_seek(handle, 0, SEEK_FROM_CURRENT);
    if (position < 0) return -1;
    if (!entry_allowed(name, position)) return -1;
    if (g_worker.archive_count != 0) {
        int16_t r = resolve_existing(handle, i);
        if (r == 1 || r == -2) return 1;
        if (r == -1) return -1;
        if (dos_seek(handle, position, SEEK_FROM_START) != position) return -1;
    }
    status_show(name);
    if (!write_byte(handle, ENTRY_MARKER)) return -1;
    uint8_t method = choose_method(name);
    if (!write_byte(handle, method)) return -1;
    return write_body(handle, method, list, i) < 0 ? -1 : 0;
}

int find_existing(const char* name) {
    for (int j = 0; j < g_worker.archive_count; ++j) {
        if (same_name(name, sel_name(g_worker.archive_list, j))) return j;
    }
    return -1;
}

int16_t resolve_existing(int handle, int i) {
    int j = find_existing(sel_name(g_worker.dir_list, i));
    if (j < 0) return 0;
    uint8_t flags = sel_flags(g_worker.archive_list, j);
    if ((flags & SEL_ENCRYPTED) != 0) {
        skip_notice();
        return -2;
    }
    if (g_worker.replace_all == 0) {
        beep();
        int16_t answer = ask_existing();
        if (answer == ANSWER_ABORT) return -1;
        if (answer == ANSWER_SKIP) {
            // The flag byte as it stands after the answer: the launcher may
            // have changed its own list while it asked.
            uint8_t now = sel_flags(g_worker.archive_list, j);
            sel_set_flags(g_worker.archive_list, j, static_cast<uint8_t>(now ^ SEL_SELECTED));
            return 1;
        }
        if (answer == ANSWER_REPLACE_ALL) {
            g_worker.replace_all = 1;
        } else if (answer != ANSWER_REPLACE) {
            return answer;
        }
    }
    return entry_mark_removed(handle, j) != 0 ? -1 : 0;
}

uint8_t choose_method(const char* name) {
    if ((g_worker.options & OPT_SQUEEZE) == 0) return METHOD_STORED;
    return choose_method_of(name, file_length(name));
}

uint8_t choose_method_of(const char* name, int32_t length) {
    if ((g_worker.options & OPT_SQUEEZE) == 0) return METHOD_STORED;
    if ((g_worker.options & OPT_ARK_FILES) != 0 && std::strstr(name, ".ARK") != nullptr) {
        return METHOD_STORED;
    }
    return length >= SQUEEZE_FROM ? METHOD_SQUEEZED : METHOD_STORED;
}

int16_t write_body(int handle, uint8_t method, uint32_t list, int i) {
    EntryHeader header;
    std::memset(&header, 0, sizeof header);
    std::strncpy(header.name, sel_name(list, i), SEL_NAME_SIZE - 1);
    if (method == METHOD_STORED) return store_file(handle, &header);
    if (method != METHOD_SQUEEZED) return -1;
    int16_t r = squeeze_file(handle, &header);
    if (r != -2) return r;
    if (!write_byte(handle, METHOD_STORED)) return -1;
    return store_file(handle, &header);
}

int16_t store_file(int handle, EntryHeader* header) {
    int source = dos_open_read(header->name);
    if (source < 0) return -2;
    int32_t length = file_length(header->name);
    if (length < 0) {
        dos_close(source);
        return -2;
    }
    header->unpacked_size = length;
    header->packed_size = length;
    header->encrypted = (g_worker.options & OPT_ENCRYPT) != 0 ? 1 : 0;
    fill_from_directory(header->name, header);
    header->packed_size = header->unpacked_size;

    int32_t header_pos = dos_seek(handle, 0, SEEK_FROM_CURRENT);
    if (header_pos < 0 || !write_header(handle, *header)) {
        dos_close(source);
        return -6;
    }
    g_add.store_source = source;

    uint32_t remaining = static_cast<uint32_t>(header->unpacked_size);
    bool disk_full = false;
    bool short_read = false;
    do {
        uint32_t chunk = remaining < g_transfer.out_size ? remaining : g_transfer.out_size;
        remaining -= chunk;
        if (chunk == 0) break;
        int32_t got = dos_read(source, g_transfer.out_buf, chunk);
        if (got < 0) got = 0;
        if (got > 0 && dos_write(handle, g_transfer.out_buf, static_cast<uint32_t>(got)) != got) {
            disk_full = true;
        } else if (static_cast<uint32_t>(got) < chunk) {
            short_read = true;
        }
    } while (remaining > 0 && !disk_full && !short_read);

    if (disk_full || short_read) {
        // The header promises bytes the archive does not hold: back to an end
        // mark where the entry began, truncating first; a full disk shows its
        // message before the 00h goes over the method byte. The file stays
        // open until the end.
        if (!disk_full) {
            entry_cut_back(handle, header_pos, false);
            return -1;
        }
        dos_set_length(handle, header_pos);
        bool at_method = dos_seek(handle, header_pos - 1, SEEK_FROM_START) == header_pos - 1;
        show_message(&msg_disk_full, g_worker.highlight_colour);
        if (at_method) write_byte(handle, METHOD_END);
        return -1;
    }
    dos_close(source);
    g_add.store_source = -1;
    return 0;
}

int16_t squeeze_file(int handle, EntryHeader* header) {
    fill_from_directory(header->name, header);
    TransferState& t = g_transfer;
    t.in_fill = 0;
    t.in_pos = 0;
    t.out_pos = 0;
    t.in_remaining = static_cast<uint32_t>(header->unpacked_size);
    t.src_handle = dos_open_read(header->name);
    if (t.src_handle < 0) return -1;

    int32_t header_pos = dos_seek(handle, 0, SEEK_FROM_CURRENT);
    t.header_pos = header_pos;
    if (header_pos < 0 || !write_header(handle, *header)) {
        dos_close(t.src_handle);
        return -1;
    }
    int32_t body_start = header_pos + static_cast<int32_t>(HEADER_SIZE);
    // The body ends by ARCHIVE_POS_MAX (the end position too is a file
    // position the worker seeks to).
    g_add.body_room = static_cast<uint32_t>(ARCHIVE_POS_MAX - body_start);
    g_add.body_over = false;

    squeeze_stream(src_next_byte, body_put_byte);
    // The source reads from the start of the file: its position is the
    // number of bytes it delivered.
    int32_t delivered = dos_seek(t.src_handle, 0, SEEK_FROM_CURRENT);
    dos_close(t.src_handle);
    if (body_flush() != 0) add_disk_full_exit(handle, header_pos);

    // A file that came up short (it shrank while it was read, or a read
    // failed) would leave a header promising bytes the body does not hold:
    // back to an end mark where the entry began, as for a stored copy. One
    // that grew meanwhile gave exactly the length in the header (the source
    // reads no further), which makes a sound entry of its first bytes.
    if (delivered != header->unpacked_size) {
        entry_cut_back(handle, header_pos, false);
        return -1;
    }
    if (g_add.body_over) {
        // The body did not fit by 2 GiB - 1: it is longer than any room the
        // stored entry would take, so the stored retry follows when that
        // fits, as for any body longer than the file; otherwise the entry
        // fails, cut back to an end mark, with no disk-full message.
        if (!stored_fits(header_pos - 2, header->unpacked_size)) {
            entry_cut_back(handle, header_pos, false);
            return -1;
        }
        if (dos_set_length(handle, header_pos) != 0) return -1;
        if (dos_seek(handle, header_pos - 1, SEEK_FROM_START) != header_pos - 1) return -1;
        return -2;
    }
    int32_t end = dos_seek(handle, 0, SEEK_FROM_CURRENT);
    if (end < 0) return -1;
    header->packed_size = end - body_start;
    if (header->packed_size <= 0) return -1;

    header->encrypted = (g_worker.options & OPT_ENCRYPT) != 0 ? 1 : 0;
    if (dos_seek(handle, header_pos, SEEK_FROM_START) != header_pos) return -1;
    if (!write_header(handle, *header)) return -1;
    if (dos_seek(handle, 0, SEEK_FROM_END) < 0) return -1;
    if (header->packed_size <= header->unpacked_size) return 0;

    // Squeezing did not pay: back to the method byte for a stored retry.
    if (dos_set_length(handle, header_pos) != 0) return -1;
    if (dos_seek(handle, header_pos - 1, SEEK_FROM_START) != header_pos - 1) return -1;
    return -2;
}

int16_t fill_from_directory(const char* name, EntryHeader* header) {
    DosFind found;
    if (dos_find_first(name, &found) != 0) return -1;
    header->date = found.date;
    header->time = found.time;
    header->unpacked_size = found.size;
    header->reserved1 = 0;
    header->reserved2 = 0;
    return 0;
}

int32_t file_length(const char* name) {
    return dos_file_length(name);
}

void delete_source(uint32_t list, int i) {
    // The entry is on disk before its file goes; when that cannot be said,
    // the file stays.
    if (dos_commit(g_worker.archive_handle) != 0) return;
    char path[PATH_MAX_TEXT];
    dos_full_path(sel_name(list, i), path, sizeof path);
    dos_delete(path);
}

void add_disk_full_exit(int handle, int32_t header_pos) {
    entry_cut_back(handle, header_pos, true);
    disk_full_prompt();
    arena_release();
    process_exit(WORKER_FAILED);
}

}  // namespace mox

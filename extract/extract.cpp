// The extract driver: walks archive_list and writes every selected entry back
// out as a file of the working directory, stored bodies copied in chunks of
// the output buffer, squeezed bodies through the decoder; skips encrypted
// entries, asks before writing over an existing file, gives each file its
// entry's date and time, and marks the extracted entries removed after a
// complete walk with OPT_MOVE.
#include "extract/extract.h"

#include <cstring>

#include "core/arena.h"
#include "extract/unsqueeze.h"
#include "screen/panel.h"

namespace mox {

namespace {

inline constexpr size_t PATH_MAX_TEXT = CURRENT_DIR_MAX + SEL_NAME_SIZE + 1;

// The panel reads archive_count again from the block; only the entries that
// the start-up checked are ever drawn.
int16_t panel_count() {
    int16_t count = block_archive_count();
    if (count < 0 || count > g_worker.archive_count) return g_worker.archive_count;
    return count;
}

}  // namespace

void extract_reset() {
    g_worker.replace_all = 0;
    unsqueeze_state_reset();
}

int16_t extract_run() {
    const uint32_t list = g_worker.archive_list;
    g_highlight.page_start = 0;
    panel_draw(list, panel_count(), 0);
    for (int i = 0; i <= g_worker.archive_count; ++i) {
        if (poll_key() == KEY_ESC) return 0;
        uint8_t flags = sel_flags(list, i);
        if ((flags & SEL_SELECTED) == 0) continue;
        highlight_move(list, panel_count(), static_cast<int16_t>(i));
        if ((flags & SEL_ENCRYPTED) != 0) {
            skip_notice();
            continue;
        }
        if (extract_entry(g_worker.archive_handle, list, g_worker.archive_offsets, i) < 0) {
            highlight_clear();
            return -1;
        }
    }
    highlight_clear();
    if ((g_worker.options & OPT_MOVE) != 0) return remove_extracted(g_worker.archive_handle);
    return 0;
}

int16_t extract_entry(int handle, uint32_t list, uint32_t offsets, int i) {
    int32_t position = static_cast<int32_t>(mem_rd32(offsets + static_cast<uint32_t>(i) * 4));
    if (position < 0 || dos_seek(handle, position, SEEK_FROM_START) != position) return -1;

    // A method byte that cannot be read is neither stored nor squeezed; the
    // header read after it then fails the entry too.
    uint8_t method = METHOD_END;
    bool have_method = dos_read(handle, &method, 1) == 1;
    if (have_method && method == METHOD_END) return -1;

    uint8_t bytes[HEADER_SIZE];
    if (dos_read(handle, bytes, HEADER_SIZE) != static_cast<int32_t>(HEADER_SIZE)) return -1;
    EntryHeader header;
    header_decode(bytes, &header);
    // The name comes from the archive: a path, "..", a drive or a name without
    // its NUL would reach outside the working directory.
    if (!name_allowed(header.name)) return -1;

    int16_t r = confirm_overwrite(&header);
    if (r == 1) {
        sel_set_flags(list, i, static_cast<uint8_t>(sel_flags(list, i) ^ SEL_SELECTED));
        return 0;
    }
    if (r < 0) return -1;

    if (!have_method) return -1;
    if (method == METHOD_STORED) {
        r = unstore_entry(handle, &header);
    } else if (method == METHOD_SQUEEZED) {
        r = unsqueeze_entry(handle, &header);
        // The byte source ends the decoder's data at the first read that
        // brings nothing: at the end of the body, where the archive itself
        // ends inside the body, or where a read failed. A failed read is no
        // end of the body: the file is not whole and the entry fails (with
        // OPT_MOVE it would be marked removed). The packed size is an
        // unsigned count of bytes.
        const int64_t body_end = static_cast<int64_t>(position) + 1 + HEADER_SIZE +
                                 static_cast<int64_t>(static_cast<uint32_t>(header.packed_size));
        if (r == 0) {
            const int32_t at = dos_seek(handle, 0, SEEK_FROM_CURRENT);
            if (at < 0 || (at != body_end && dos_seek(handle, 0, SEEK_FROM_END) >= body_end)) {
                r = -1;
            }
        }
    } else {
        return -1;
    }
    return r < 0 ? -1 : 0;
}

int16_t confirm_overwrite(const EntryHeader* header) {
    char path[PATH_MAX_TEXT];
    dos_full_path(header->name, path, sizeof path);
    if (g_worker.replace_all == 0 && dos_exists(path)) {
        beep();
        int16_t answer = ask_existing();
        if (answer == ANSWER_ABORT) return -1;
        if (answer == ANSWER_SKIP) return 1;
        if (answer == ANSWER_REPLACE_ALL) {
            g_worker.replace_all = 1;
        } else if (answer != ANSWER_REPLACE) {
            beep();
            beep();
        }
    }
    status_show(header->name);
    return 0;
}

int16_t unstore_entry(int handle, const EntryHeader* header) {
    int out = dos_create(header->name);
    if (out < 0) return -5;

    uint32_t remaining = static_cast<uint32_t>(header->packed_size);
    bool disk_full = false;
    bool short_read = false;
    while (remaining > 0) {
        uint32_t chunk = remaining < g_transfer.out_size ? remaining : g_transfer.out_size;
        remaining -= chunk;
        int32_t got = dos_read(handle, g_transfer.out_buf, chunk);
        if (got < 0) got = 0;
        // Only the bytes that came are written: a body cut short by the end of
        // the archive leaves the file with what the archive held.
        if (got > 0 && dos_write(out, g_transfer.out_buf, static_cast<uint32_t>(got)) != got) {
            disk_full = true;
            break;
        }
        if (static_cast<uint32_t>(got) < chunk) {
            short_read = true;
            break;
        }
    }

    if (disk_full || short_read) {
        dos_close(out);
        if (disk_full) show_message(&msg_disk_full, g_worker.highlight_colour);
        return -1;
    }
    dos_set_date_time(out, header->date, header->time);
    dos_close(out);
    return 0;
}

int16_t unsqueeze_entry(int handle, const EntryHeader* header) {
    (void)handle;  // the byte source reads archive_handle, set by arena_setup
    TransferState& t = g_transfer;
    t.in_fill = 0;
    t.in_pos = 0;
    t.in_remaining = static_cast<uint32_t>(header->packed_size);
    t.out_pos = 0;
    t.sink_handle = dos_create(header->name);
    if (t.sink_handle < 0) return -1;

    int16_t r = unsqueeze(src_next_byte, sink_put_byte);
    sink_flush();
    dos_set_date_time(t.sink_handle, header->date, header->time);
    dos_close(t.sink_handle);
    t.sink_handle = -1;
    return r == -1 ? -1 : 0;
}

int16_t remove_extracted(int handle) {
    const uint32_t list = g_worker.archive_list;
    bool on_disk = false;
    for (int i = 0; i <= g_worker.archive_count; ++i) {
        uint8_t flags = sel_flags(list, i);
        if ((flags & SEL_SELECTED) == 0 || (flags & SEL_ENCRYPTED) != 0) continue;
        // The files written are on disk before the first entry is marked
        // removed: a crash after the mark must not lose both copies.
        if (!on_disk) {
            if (dos_flush_buffers() != 0) return -1;
            on_disk = true;
        }
        if (entry_mark_removed(handle, i) != 0) return -1;
    }
    return 0;
}

void extract_disk_full_exit() {
    dos_close(g_transfer.sink_handle);
    dos_close(g_worker.archive_handle);
    disk_full_prompt();
    arena_release();
    process_exit(WORKER_FAILED);
}

}  // namespace mox

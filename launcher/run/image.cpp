// Layout of the memory image handed to a worker.
#include "launcher/run/image.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/platform.h"

namespace mox::launch {

void image_wr8(uint8_t* image, uint32_t at, uint8_t v) {
    if (at < MEM_SIZE) image[at] = v;
}
void image_wr16(uint8_t* image, uint32_t at, uint16_t v) {
    image_wr8(image, at, static_cast<uint8_t>(v));
    image_wr8(image, at + 1, static_cast<uint8_t>(v >> 8));
}
void image_wr32(uint8_t* image, uint32_t at, uint32_t v) {
    image_wr16(image, at, static_cast<uint16_t>(v));
    image_wr16(image, at + 2, static_cast<uint16_t>(v >> 16));
}
uint8_t image_rd8(const uint8_t* image, uint32_t at) {
    return at < MEM_SIZE ? image[at] : 0;
}
uint16_t image_rd16(const uint8_t* image, uint32_t at) {
    return static_cast<uint16_t>(image_rd8(image, at) | (image_rd8(image, at + 1) << 8));
}

namespace {

// The far return instruction that the callback's far address points at.
inline constexpr uint8_t RETF_BYTE = 0xCB;

uint32_t align16(uint32_t v) {
    return (v + 15u) & ~15u;
}

void write_entry(uint8_t* image, uint32_t at, const SelItem& item) {
    image_wr8(image, at, item.flags);
    for (uint32_t i = 0; i < sizeof item.name; ++i) image_wr8(image, at + 1 + i, item.name[i]);
}

// The bytes each record below the block takes, each rounded up to a
// paragraph: the two selection lists with their terminators, the offsets,
// the archive's name with its NUL. Sizes wrap at 32 bits as the image's do.
struct RecordBytes {
    uint32_t dir, arc, off, name;
};

RecordBytes record_bytes(size_t dir_n, size_t arc_n, size_t off_n, size_t name_len) {
    return {align16(static_cast<uint32_t>((dir_n + 1) * SEL_ENTRY_SIZE)),
            align16(static_cast<uint32_t>((arc_n + 1) * SEL_ENTRY_SIZE)),
            align16(static_cast<uint32_t>(off_n * OFFSET_SIZE)),
            align16(static_cast<uint32_t>(name_len + 1))};
}

// The BIOS data area a worker reads: an empty key ring, the video mode,
// the columns and the active page.
void write_bios_data(uint8_t* image, const RunSpec& spec) {
    image_wr16(image, BDA_KBD_HEAD, KBD_RING_FIRST);
    image_wr16(image, BDA_KBD_TAIL, KBD_RING_FIRST);
    image_wr8(image, BDA_VIDEO_MODE, spec.video_mode);
    image_wr16(image, BDA_COLUMNS, SCREEN_COLUMNS);
    image_wr8(image, BDA_ACTIVE_PAGE, spec.page);
}

// Where the block and the records go: the records from FREE_MEMORY_START
// (after the block, when the block's far address puts it there), one after
// the other. Throws std::length_error when they would reach RECORDS_END.
Layout place_records(const RunSpec& spec) {
    const uint32_t dir_n = static_cast<uint32_t>(spec.dir_list.size());
    const uint32_t arc_n = static_cast<uint32_t>(spec.archive_list.size());
    const RecordBytes r = record_bytes(dir_n, arc_n, spec.offsets.size(), spec.archive_name.size());
    const uint32_t total = r.dir + r.arc + r.off + r.name + 16;
    Layout l;
    l.block = far_linear(spec.test.block_far);
    uint32_t start = FREE_MEMORY_START;
    if (l.block + BLOCK_SIZE > start && l.block < start + total)
        start = align16(l.block + BLOCK_SIZE);
    if (static_cast<uint64_t>(start) + total > RECORDS_END) {
        throw std::length_error("the selection lists (" + std::to_string(dir_n) + " and " +
                                std::to_string(arc_n) +
                                " names) do not fit in conventional memory");
    }
    l.dir_list = start;
    l.archive_list = l.dir_list + r.dir;
    l.offsets = l.archive_list + r.arc;
    l.name = l.offsets + r.off;
    l.routine = l.name + r.name;
    return l;
}

// The records at their places: the lists and their terminators, the
// offsets, the name and the RETF the question's far address points at.
void write_records(uint8_t* image, const Layout& l, const RunSpec& spec) {
    const uint32_t dir_n = static_cast<uint32_t>(spec.dir_list.size());
    const uint32_t arc_n = static_cast<uint32_t>(spec.archive_list.size());
    for (uint32_t i = 0; i < dir_n; ++i)
        write_entry(image, l.dir_list + i * SEL_ENTRY_SIZE, spec.dir_list[i]);
    write_entry(image, l.dir_list + dir_n * SEL_ENTRY_SIZE, spec.test.dir_terminator);
    for (uint32_t i = 0; i < arc_n; ++i)
        write_entry(image, l.archive_list + i * SEL_ENTRY_SIZE, spec.archive_list[i]);
    write_entry(image, l.archive_list + arc_n * SEL_ENTRY_SIZE, spec.test.archive_terminator);
    for (size_t i = 0; i < spec.offsets.size(); ++i)
        image_wr32(image, l.offsets + static_cast<uint32_t>(i) * OFFSET_SIZE,
                   static_cast<uint32_t>(spec.offsets[i]));
    for (size_t i = 0; i < spec.archive_name.size(); ++i)
        image_wr8(image, l.name + static_cast<uint32_t>(i),
                  static_cast<uint8_t>(spec.archive_name[i]));
    image_wr8(image, l.name + static_cast<uint32_t>(spec.archive_name.size()), 0);
    image_wr8(image, l.routine, RETF_BYTE);
}

// The parameter block: colours, options, the handle and counts (a test may
// give its own), the records' far addresses, and the question's routine
// when the run asks.
void write_block(uint8_t* image, const Layout& l, const RunSpec& spec) {
    const uint32_t dir_n = static_cast<uint32_t>(spec.dir_list.size());
    const uint32_t arc_n = static_cast<uint32_t>(spec.archive_list.size());
    const uint32_t b = l.block;
    image_wr8(image, b + PB_NORMAL_COLOUR, spec.normal_colour);
    image_wr8(image, b + PB_HIGHLIGHT_COLOUR, spec.highlight_colour);
    image_wr8(image, b + PB_LIST_COLOUR, spec.list_colour);
    image_wr16(image, b + PB_OPTIONS, spec.options);
    image_wr16(image, b + PB_ARCHIVE_HANDLE,
               static_cast<uint16_t>(
                   spec.test.handle_field.value_or(static_cast<int16_t>(spec.archive_fd))));
    image_wr16(image, b + PB_DIR_COUNT,
               static_cast<uint16_t>(spec.test.dir_count.value_or(static_cast<int16_t>(dir_n))));
    image_wr16(
        image, b + PB_ARCHIVE_COUNT,
        static_cast<uint16_t>(spec.test.archive_count.value_or(static_cast<int16_t>(arc_n))));
    image_wr32(image, b + PB_DIR_LIST, linear_far(l.dir_list));
    image_wr32(image, b + PB_ARCHIVE_LIST, linear_far(l.archive_list));
    image_wr32(image, b + PB_ARCHIVE_OFFSETS, linear_far(l.offsets));
    image_wr32(image, b + PB_ARCHIVE_NAME, linear_far(l.name));
    image_wr8(image, b + PB_REFUSE_ADD, spec.refuse_add);
    image_wr16(image, b + PB_CHANGED, 0);
    image_wr32(image, b + PB_ASK_EXISTING, spec.ask ? linear_far(l.routine) : 0);
}

}  // namespace

uint32_t records_size(size_t dir_n, size_t arc_n, size_t name_len) {
    const RecordBytes r = record_bytes(dir_n, arc_n, arc_n, name_len);
    const uint64_t total = uint64_t{r.dir} + r.arc + r.off + r.name + 16;
    return total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
}

bool records_fit(size_t dir_n, size_t arc_n, size_t name_len) {
    if (dir_n > MEM_SIZE || arc_n > MEM_SIZE || name_len > MEM_SIZE) return false;
    return FREE_MEMORY_START + records_size(dir_n, arc_n, name_len) <= RECORDS_END;
}

Layout lay_out_image(uint8_t* image, const RunSpec& spec) {
    write_bios_data(image, spec);
    const Layout l = place_records(spec);
    write_records(image, l, spec);
    write_block(image, l, spec);
    for (uint16_t key : spec.keys) {
        if (!bios_key_store(image, key)) break;
    }
    return l;
}

void collect_result(const uint8_t* image, const Layout& layout, const RunSpec& spec,
                    RunResult& result) {
    result.block_linear = layout.block;
    result.changed = image_rd16(image, layout.block + PB_CHANGED);
    const uint32_t dir_n = static_cast<uint32_t>(spec.dir_list.size());
    const uint32_t arc_n = static_cast<uint32_t>(spec.archive_list.size());
    result.dir_flags.clear();
    for (uint32_t i = 0; i <= dir_n; ++i)
        result.dir_flags.push_back(image_rd8(image, layout.dir_list + i * SEL_ENTRY_SIZE));
    result.archive_flags.clear();
    for (uint32_t i = 0; i <= arc_n; ++i)
        result.archive_flags.push_back(image_rd8(image, layout.archive_list + i * SEL_ENTRY_SIZE));
    result.archive_terminator_name0 =
        image_rd8(image, layout.archive_list + arc_n * SEL_ENTRY_SIZE + 1);
    result.speaker_count = image_rd16(image, BDA_SPEAKER_COUNT);
    if (spec.keep_image) {
        result.image.keep_image(image);
    } else if (spec.keep_screen) {
        result.image.keep_screen(image);
    }
}

}  // namespace mox::launch

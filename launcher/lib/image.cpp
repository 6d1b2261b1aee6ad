// Layout of the memory image handed to a worker.
#include "launcher/lib/image.h"

#include <atomic>
#include <cstring>

namespace mox::launch {

// Turns a run specification into bytes at fixed and computed linear addresses of the image, and
// turns the bytes left there back into a result. lay_out_image sets up an empty keyboard ring,
// places the records one after another, points the parameter block at them and then queues the
// keys; collect_result later reads at the addresses kept in the returned Layout. Record fields go
// through the byte helpers, so the bounds check sits in one place and the wider helpers inherit
// it. The ring's head and tail are also accessed as atomics, because the worker maps the same
// memory.
void image_wr8(uint8_t* image, uint32_t at, uint8_t v) {
    if (at < IMAGE_SIZE) image[at] = v;
}
void image_wr16(uint8_t* image, uint32_t at, uint16_t v) {
    // Low byte first: 0x1234 is stored as 34 12. Each byte is checked by itself, so a word that
    // begins on the last byte of the image keeps only its low half.
    image_wr8(image, at, static_cast<uint8_t>(v));
    image_wr8(image, at + 1, static_cast<uint8_t>(v >> 8));
}
void image_wr32(uint8_t* image, uint32_t at, uint32_t v) {
    image_wr16(image, at, static_cast<uint16_t>(v));
    image_wr16(image, at + 2, static_cast<uint16_t>(v >> 16));
}
uint8_t image_rd8(const uint8_t* image, uint32_t at) {
    // A read past the end yields 0, so a block aimed outside the image reads back as zeros.
    return at < IMAGE_SIZE ? image[at] : 0;
}
uint16_t image_rd16(const uint8_t* image, uint32_t at) {
    return static_cast<uint16_t>(image_rd8(image, at) | (image_rd8(image, at + 1) << 8));
}

namespace {

// Does no bounds check, unlike the byte helpers: callers may pass only the fixed head and tail
// addresses.
std::atomic_ref<uint16_t> ring_word(uint8_t* image, uint32_t at) {
    // The head and tail words sit at even addresses of the mapping.
    return std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(image + at));
}

// Rounds up to a multiple of 16: 56 becomes 64, while 64 and 0 stay as they are.
uint32_t align16(uint32_t v) {
    return (v + 15u) & ~15u;
}

// Copies the whole name array, not just up to a terminator, so every byte of the slot's name field
// is defined by the item.
void write_entry(uint8_t* image, uint32_t at, const SelItem& item) {
    image_wr8(image, at, item.flags);
    for (uint32_t i = 0; i < sizeof item.name; ++i) image_wr8(image, at + 1 + i, item.name[i]);
}

}  // namespace

bool ring_store_key(uint8_t* image, uint16_t key) {
    uint16_t head = ring_word(image, BDA_KBD_HEAD).load(std::memory_order_acquire);
    uint16_t tail = ring_word(image, BDA_KBD_TAIL).load(std::memory_order_acquire);
    // Head and tail are offsets from 0x400 that run from 0x1E to 0x3C in steps of 2. A tail of
    // 0x3C gives 0x3E, which wraps to 0x1E.
    uint16_t next = static_cast<uint16_t>(tail + 2);
    if (next >= KBD_END) next = KBD_FIRST;
    // One of the 16 slots stays unused, since a full ring would otherwise look like an empty one
    // (head equal to tail). 15 keys fit.
    if (next == head) return false;
    // The tail comes from shared memory, so it is checked before it serves as an address; a value
    // outside the ring would put the key into other data.
    if (tail < KBD_FIRST || tail >= KBD_END) return false;
    image_wr16(image, 0x400u + tail, key);
    // Published only after the key word is written: a reader that acquires the new tail also sees
    // the key.
    ring_word(image, BDA_KBD_TAIL).store(next, std::memory_order_release);
    return true;
}

// Works in three steps: sizes and addresses first, then the records, then the block that refers to
// them by far pointer. Fields not written here rely on the image being zeroed beforehand.
Layout lay_out_image(uint8_t* image, const RunSpec& spec) {
    Layout l;
    // Equal head and tail mean an empty ring. This has to come before the keys are queued at the
    // end.
    image_wr16(image, BDA_KBD_HEAD, KBD_FIRST);
    image_wr16(image, BDA_KBD_TAIL, KBD_FIRST);
    image_wr8(image, BDA_MODE, spec.video_mode);
    image_wr16(image, BDA_COLUMNS, 80);
    image_wr8(image, BDA_PAGE, spec.page);

    const uint32_t dir_n = static_cast<uint32_t>(spec.dir_list.size());
    const uint32_t arc_n = static_cast<uint32_t>(spec.archive_list.size());
    // The extra slot is for the terminator, so an empty list still takes space. Three items need 4
    // * 14 = 56 bytes, rounded to 64.
    const uint32_t dir_bytes = align16((dir_n + 1) * ENTRY_BYTES);
    const uint32_t arc_bytes = align16((arc_n + 1) * ENTRY_BYTES);
    const uint32_t off_bytes = align16(static_cast<uint32_t>(spec.offsets.size()) * 4);
    const uint32_t name_bytes = align16(static_cast<uint32_t>(spec.archive_name.size()) + 1);
    const uint32_t total = dir_bytes + arc_bytes + off_bytes + name_bytes + 16;

    l.block = far_to_linear(spec.block_far);
    uint32_t start = FREE_MEMORY_START;
    // The records move behind the block only if the two ranges overlap. A block at 0x20010 ends at
    // 0x20034, so the records start at 0x20040; a block that ends at or below 0x20000 leaves the
    // start alone.
    if (l.block + BLOCK_BYTES > start && l.block < start + total)
        start = align16(l.block + BLOCK_BYTES);
    // Each size is a multiple of 16, so every record starts on a paragraph and its far pointer has
    // offset 0.
    l.dir_list = start;
    l.archive_list = l.dir_list + dir_bytes;
    l.offsets = l.archive_list + arc_bytes;
    l.name = l.offsets + off_bytes;
    l.routine = l.name + name_bytes;

    for (uint32_t i = 0; i < dir_n; ++i)
        write_entry(image, l.dir_list + i * ENTRY_BYTES, spec.dir_list[i]);
    write_entry(image, l.dir_list + dir_n * ENTRY_BYTES, spec.dir_terminator);
    for (uint32_t i = 0; i < arc_n; ++i)
        write_entry(image, l.archive_list + i * ENTRY_BYTES, spec.archive_list[i]);
    write_entry(image, l.archive_list + arc_n * ENTRY_BYTES, spec.archive_terminator);
    for (size_t i = 0; i < spec.offsets.size(); ++i)
        image_wr32(image, l.offsets + static_cast<uint32_t>(i) * 4,
                   static_cast<uint32_t>(spec.offsets[i]));
    for (size_t i = 0; i < spec.archive_name.size(); ++i)
        image_wr8(image, l.name + static_cast<uint32_t>(i),
                  static_cast<uint8_t>(spec.archive_name[i]));
    image_wr8(image, l.name + static_cast<uint32_t>(spec.archive_name.size()), 0);
    image_wr8(image, l.routine, 0xCB);  // RETF

    const uint32_t b = l.block;
    image_wr8(image, b + 0, spec.normal_colour);
    image_wr8(image, b + 1, spec.highlight_colour);
    image_wr8(image, b + 2, spec.list_colour);
    image_wr16(image, b + 4, spec.options);
    // The optional fields let a run state a handle or count that differs from the real one;
    // without them the real value is used, narrowed to 16 bits.
    image_wr16(
        image, b + 6,
        static_cast<uint16_t>(spec.handle_field.value_or(static_cast<int16_t>(spec.archive_fd))));
    image_wr16(image, b + 8,
               static_cast<uint16_t>(spec.dir_count.value_or(static_cast<int16_t>(dir_n))));
    image_wr16(image, b + 10,
               static_cast<uint16_t>(spec.archive_count.value_or(static_cast<int16_t>(arc_n))));
    // The pointers are stored in segment:offset form: linear 0x20000 becomes 0x20000000, segment
    // 0x2000 with offset 0.
    image_wr32(image, b + 12, linear_to_far(l.dir_list));
    image_wr32(image, b + 16, linear_to_far(l.archive_list));
    image_wr32(image, b + 20, linear_to_far(l.offsets));
    image_wr32(image, b + 24, linear_to_far(l.name));
    image_wr8(image, b + 28, spec.refuse_add);
    // Cleared here and read back by collect_result as `changed`.
    image_wr16(image, b + 30, 0);
    // A zero pointer stands for no callback.
    image_wr32(image, b + 32, spec.ask ? linear_to_far(l.routine) : 0);

    for (uint16_t key : spec.keys) {
        // A full ring ends the queueing; the keys after that point are not stored.
        if (!ring_store_key(image, key)) break;
    }
    return l;
}

// Takes the list lengths from the spec rather than from the block, so counts altered in the image
// cannot change how much is read. Needs the same spec and the Layout that lay_out_image returned
// for it.
void collect_result(const uint8_t* image, const Layout& layout, const RunSpec& spec,
                    RunResult& result) {
    result.block_linear = layout.block;
    result.changed = image_rd16(image, layout.block + 30);
    const uint32_t dir_n = static_cast<uint32_t>(spec.dir_list.size());
    const uint32_t arc_n = static_cast<uint32_t>(spec.archive_list.size());
    result.dir_flags.clear();
    // Runs to dir_n inclusive: the last flag is the terminator slot's, so the vector holds one
    // more element than the list.
    for (uint32_t i = 0; i <= dir_n; ++i)
        result.dir_flags.push_back(image_rd8(image, layout.dir_list + i * ENTRY_BYTES));
    result.archive_flags.clear();
    for (uint32_t i = 0; i <= arc_n; ++i)
        result.archive_flags.push_back(image_rd8(image, layout.archive_list + i * ENTRY_BYTES));
    result.archive_terminator_name0 =
        image_rd8(image, layout.archive_list + arc_n * ENTRY_BYTES + 1);
    result.speaker_count = image_rd16(image, BDA_SPEAKER);
    // The full copy is made only on request; without it the screen accessors of RunResult return
    // 0.
    if (spec.keep_image) result.image.assign(image, image + IMAGE_SIZE);
}

}  // namespace mox::launch

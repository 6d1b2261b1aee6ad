// The conventional-memory image, its bounds-checked accessors, the DOS block
// allocator and the near heap.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/platform.h"

namespace mox {

namespace {

enum ImageKind : uint8_t { IMAGE_NONE, IMAGE_SHARED, IMAGE_PRIVATE, IMAGE_BUFFER };

struct ImageState {
    uint8_t* base;  // image in use, or nullptr before the first attach
    ImageKind kind;
    uint8_t* shared_map;   // the mapping of MOX_MEMORY while attached
    uint8_t* private_map;  // the private image, kept for reuse once made
};

ImageState g_image;

void image_drop_shared() {
    if (g_image.shared_map != nullptr) {
        munmap(g_image.shared_map, MEM_SIZE);
        g_image.shared_map = nullptr;
    }
}

// Maps the file named by `path` shared; nullptr when it cannot be opened
// read-write, is not exactly MEM_SIZE bytes, or cannot be mapped.
uint8_t* map_shared_image(const char* path) {
    int fd;
    do {
        fd = open(path, O_RDWR | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    struct stat st;
    void* map = MAP_FAILED;
    if (fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(MEM_SIZE)) {
        map = mmap(nullptr, MEM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    close(fd);  // the mapping stays valid without the descriptor
    return map == MAP_FAILED ? nullptr : static_cast<uint8_t*>(map);
}

}  // namespace

bool mem_attach() {
    const char* path = std::getenv("MOX_MEMORY");
    if (path != nullptr && path[0] != '\0') {
        uint8_t* map = map_shared_image(path);
        if (map != nullptr) {
            image_drop_shared();
            g_image.shared_map = map;
            g_image.base = map;
            g_image.kind = IMAGE_SHARED;
            return true;
        }
    }
    mem_attach_private();
    return false;
}

void mem_attach_private() {
    image_drop_shared();
    if (g_image.private_map == nullptr) {
        void* map =
            mmap(nullptr, MEM_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) throw std::bad_alloc();
        g_image.private_map = static_cast<uint8_t*>(map);
    } else {
        std::memset(g_image.private_map, 0, MEM_SIZE);
    }
    g_image.base = g_image.private_map;
    g_image.kind = IMAGE_PRIVATE;
}

void mem_attach_buffer(uint8_t* base) {
    image_drop_shared();
    g_image.base = base;
    g_image.kind = IMAGE_BUFFER;
}

bool mem_is_shared() {
    return g_image.kind == IMAGE_SHARED;
}

uint8_t* mem_base() {
    if (g_image.base == nullptr) mem_attach_private();
    return g_image.base;
}

uint8_t* mem_span(uint32_t linear, uint32_t size) {
    if (!mem_range_ok(linear, size)) return nullptr;
    return mem_base() + linear;
}

uint8_t mem_rd8(uint32_t linear) {
    const uint8_t* p = mem_span(linear, 1);
    return p ? *p : 0;
}
uint16_t mem_rd16(uint32_t linear) {
    const uint8_t* p = mem_span(linear, 2);
    return p ? le16(p) : 0;
}
uint32_t mem_rd32(uint32_t linear) {
    const uint8_t* p = mem_span(linear, 4);
    return p ? le32(p) : 0;
}
void mem_wr8(uint32_t linear, uint8_t v) {
    if (uint8_t* p = mem_span(linear, 1)) *p = v;
}
void mem_wr16(uint32_t linear, uint16_t v) {
    if (uint8_t* p = mem_span(linear, 2)) put_le16(p, v);
}
void mem_wr32(uint32_t linear, uint32_t v) {
    if (uint8_t* p = mem_span(linear, 4)) put_le32(p, v);
}

// ---------------------------------------------------------------------------
// DOS blocks and the near heap
// ---------------------------------------------------------------------------

namespace {

inline constexpr int DOS_BLOCKS_MAX = 16;
inline constexpr int NEAR_BLOCKS_MAX = 16;

struct DosBlock {
    uint8_t* block;
    uint32_t bytes;
};

struct NearBlock {
    uint32_t start;  // offset in the pool
    uint32_t bytes;
    bool live;
};

struct MemoryState {
    bool limit_known;
    uint32_t limit;    // MOX_DOS_FREE, read when first needed
    uint32_t granted;  // bytes of the live DOS blocks
    DosBlock dos[DOS_BLOCKS_MAX];
    NearBlock near[NEAR_BLOCKS_MAX];
    int near_count;     // blocks in `near`, in pool order
    uint32_t near_top;  // first free byte of the pool
};

MemoryState g_memory;
alignas(16) uint8_t g_near_pool[NEAR_POOL_AVAILABLE];

// MOX_DOS_FREE as a byte count: decimal digits only, anything else gives the
// default. A count beyond 32 bits saturates at FFFFFFFFh: more memory than
// any request can ask for.
uint32_t read_dos_free() {
    const char* text = std::getenv("MOX_DOS_FREE");
    if (text == nullptr || text[0] == '\0') return DOS_FREE_DEFAULT;
    uint64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return DOS_FREE_DEFAULT;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > UINT32_MAX) value = UINT32_MAX;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

uint32_t dos_free_limit() {
    if (!g_memory.limit_known) {
        g_memory.limit = read_dos_free();
        g_memory.limit_known = true;
    }
    return g_memory.limit;
}

uint8_t* dos_alloc(uint32_t bytes) {
    uint32_t limit = dos_free_limit();
    if (bytes > limit || g_memory.granted > limit - bytes) return nullptr;
    int slot = 0;
    while (slot < DOS_BLOCKS_MAX && g_memory.dos[slot].block != nullptr) ++slot;
    if (slot == DOS_BLOCKS_MAX) return nullptr;
    size_t size = (static_cast<size_t>(bytes) + 15u) & ~static_cast<size_t>(15u);
    if (size == 0) size = 16;
    void* block = std::aligned_alloc(16, size);
    if (block == nullptr) return nullptr;
    g_memory.dos[slot] = {static_cast<uint8_t*>(block), bytes};
    g_memory.granted += bytes;
    return static_cast<uint8_t*>(block);
}

uint8_t* dos_alloc_accel(uint32_t bytes) {
    const char* text = std::getenv("MOX_ACCEL");
    if (text != nullptr && std::strcmp(text, "0") == 0) return nullptr;
    return dos_alloc(bytes);
}

void dos_free(uint8_t* block) {
    if (block == nullptr) return;
    for (DosBlock& b : g_memory.dos) {
        if (b.block == block) {
            std::free(b.block);
            g_memory.granted -= b.bytes;
            b = {nullptr, 0};
            return;
        }
    }
}

uint32_t near_available() {
    return NEAR_POOL_AVAILABLE - g_memory.near_top;
}

uint8_t* near_alloc(uint32_t bytes) {
    uint32_t available = near_available();
    if (bytes > available || g_memory.near_count == NEAR_BLOCKS_MAX) return nullptr;
    // Blocks start 16-byte aligned; the last one may end at the pool's end.
    uint32_t size = (bytes + 15u) & ~15u;
    if (size > available) size = available;
    uint32_t start = g_memory.near_top;
    g_memory.near[g_memory.near_count++] = {start, bytes, true};
    g_memory.near_top = start + size;
    return g_near_pool + start;
}

void near_free(uint8_t* block) {
    if (block == nullptr) return;
    for (int i = 0; i < g_memory.near_count; ++i) {
        NearBlock& b = g_memory.near[i];
        if (b.live && g_near_pool + b.start == block) {
            b.live = false;
            break;
        }
    }
    // Give the freed blocks at the top of the pool back.
    while (g_memory.near_count > 0 && !g_memory.near[g_memory.near_count - 1].live) {
        --g_memory.near_count;
        g_memory.near_top = g_memory.near[g_memory.near_count].start;
    }
}

void platform_memory_reset() {
    for (DosBlock& b : g_memory.dos) std::free(b.block);
    std::memset(&g_memory, 0, sizeof g_memory);
}

}  // namespace mox

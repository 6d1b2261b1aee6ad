// A worker's memory image as the launcher's views read it in the tests:
// zeroed, with the BIOS data area's keyboard ring empty and the video mode
// the text mode (3), enough for a view's tick.
#pragma once

#include <cstdint>
#include <vector>

#include "launcher/run/image.h"
#include "platform/layout.h"

namespace mox::test {

inline std::vector<uint8_t> fresh_image() {
    std::vector<uint8_t> image(MEM_SIZE);
    launch::image_wr16(image.data(), BDA_KBD_HEAD, KBD_RING_FIRST);
    launch::image_wr16(image.data(), BDA_KBD_TAIL, KBD_RING_FIRST);
    launch::image_wr8(image.data(), BDA_VIDEO_MODE, 3);
    return image;
}

}  // namespace mox::test

// A private memory image with the BIOS data area of a colour text screen, and
// direct reads of its cells.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/block.h"
#include "platform/platform.h"
#include "screen/panel.h"
#include "screen/video.h"

namespace mox {

inline constexpr uint8_t TEST_NORMAL = 0x07;
inline constexpr uint8_t TEST_HIGHLIGHT = 0x70;
inline constexpr uint8_t TEST_LIST = 0x1E;

class ScreenTest : public ::testing::Test {
   protected:
    void SetUp() override {
        mem_attach_buffer(image_.data());
        platform_ports_reset();
        put_le16(&image_[BDA_KBD_HEAD], KBD_RING_FIRST);
        put_le16(&image_[BDA_KBD_TAIL], KBD_RING_FIRST);
        set_mode(3, 0);
        worker_state_reset();
        g_worker.kind = WORKER_ADD;
        g_worker.normal_colour = TEST_NORMAL;
        g_worker.highlight_colour = TEST_HIGHLIGHT;
        g_worker.list_colour = TEST_LIST;
        screen_reset(WORKER_ADD);
    }
    void TearDown() override { mem_attach_private(); }

    void set_mode(uint8_t mode, uint8_t page) {
        image_[BDA_VIDEO_MODE] = mode;
        image_[BDA_ACTIVE_PAGE] = page;
        vid_init();
    }
    uint32_t cell(int row, int column) const {
        return static_cast<uint32_t>(g_video.segment) * 16u + g_video.page_offset +
               static_cast<uint32_t>(row * 80 + column) * 2u;
    }
    uint8_t ch(int row, int column) const { return image_[cell(row, column)]; }
    uint8_t attr(int row, int column) const { return image_[cell(row, column) + 1]; }
    // Characters of `count` cells from (row, column).
    std::string text_at(int row, int column, int count) const {
        std::string s;
        for (int i = 0; i < count; ++i) s += static_cast<char>(ch(row, column + i));
        return s;
    }
    // Every cell of the page gets a character and attribute that tell its place.
    void fill_pattern() {
        for (int r = 0; r < 25; ++r) {
            for (int c = 0; c < 80; ++c) {
                image_[cell(r, c)] = static_cast<uint8_t>('A' + r);
                image_[cell(r, c) + 1] = static_cast<uint8_t>(c);
            }
        }
    }
    bool is_pattern(int r, int c) const { return ch(r, c) == 'A' + r && attr(r, c) == c; }

    std::vector<uint8_t> image_ = std::vector<uint8_t>(MEM_SIZE, 0);
};

}  // namespace mox

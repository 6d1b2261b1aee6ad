// The file's own path on the worker's status line, where the worker names
// the file by its place in a stage folder.
#include "launcher/view/status_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mox::launch {
namespace {

constexpr int ROW = 23;

// A page whose row 23 holds `text` in attribute 1Fh, the rest of it 07h.
std::vector<uint8_t> page_with(const std::string& text) {
    std::vector<uint8_t> page(80 * 25 * 2, 0);
    for (int i = 0; i < 80 * 25; ++i) page[2 * i + 1] = 0x07;
    for (size_t i = 0; i < text.size(); ++i) {
        page[2 * (ROW * 80 + i)] = static_cast<uint8_t>(text[i]);
        page[2 * (ROW * 80 + i) + 1] = 0x1F;
    }
    return page;
}

std::string row_text(const std::vector<uint8_t>& page) {
    std::string text;
    for (int col = 0; col < 80; ++col) text += static_cast<char>(page[2 * (ROW * 80 + col)]);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return text;
}

TEST(StatusPath, TheFilesOwnPathForItsStageName) {
    const std::string stage = "C:\\W\\OUT\\.mox-stage-Ab12Cd";
    const auto path_of = [](const std::string& name) -> std::string {
        if (name == "NOTE.TXT") return "Notes for me/n\xC3\xB6te.txt";
        if (name == "LONG.TXT") return std::string(70, 'd') + "/the end.txt";
        return "";
    };
    struct Case {
        std::string row, shown;
    };
    const Case cases[] = {
        {"Unsqueezing :  " + stage + "\\NOTE.TXT", "Unsqueezing :  Notes for me/n\x94te.txt"},
        {"Unsqueezing :  NOTE.TXT", "Unsqueezing :  Notes for me/n\x94te.txt"},
        // Shortened from the left to the row's end.
        {"Unsqueezing :  LONG.TXT", "Unsqueezing :  ..." + std::string(50, 'd') + "/the end.txt"},
        // A name without a path of its own, another folder, no label: as it is.
        {"Unsqueezing :  " + stage + "\\OTHER.TXT", "Unsqueezing :  " + stage + "\\OTHER.TXT"},
        {"Unsqueezing :  C:\\ELSE\\NOTE.TXT", "Unsqueezing :  C:\\ELSE\\NOTE.TXT"},
        {"NOTE.TXT", "NOTE.TXT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        std::vector<uint8_t> page = page_with(c.row);
        show_own_path(page.data(), stage, path_of);
        EXPECT_EQ(row_text(page), c.shown);
        EXPECT_LE(row_text(page).size(), 80u);
        // The path takes the attribute of the text; the other rows stay.
        if (c.row.size() > 15) {
            EXPECT_EQ(page[2 * (ROW * 80 + 15) + 1], 0x1F);
        }
        EXPECT_EQ(page[2 * (22 * 80) + 1], 0x07);
    }
}

TEST(StatusPath, DosFolderText) {
    EXPECT_EQ(dos_folder_text("/tmp/w/OUT/.mox-stage-x"), "C:\\tmp\\w\\OUT\\.mox-stage-x");
    EXPECT_EQ(dos_folder_text("/tmp/w/"), "C:\\tmp\\w");
}

TEST(StatusPath, TheWorkersTextOfAFileInAFolder) {
    // The workers name the folder while its text is shorter than 53
    // characters, and put no second "\\" after a drive's root.
    const std::string d52 = "C:\\" + std::string(49, 'd');
    const struct {
        std::string dir, name, text;
    } cases[] = {
        {"C:\\", "A.TXT", "C:\\A.TXT"},
        {"C:\\home\\me", "A.TXT", "C:\\home\\me\\A.TXT"},
        {d52, "A.TXT", d52 + "\\A.TXT"},
        {d52 + "d", "A.TXT", "A.TXT"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(worker_status_text(c.dir, c.name), c.text) << c.dir;
    }
}

}  // namespace
}  // namespace mox::launch

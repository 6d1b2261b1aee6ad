// The file's own path on the worker's status line.
#include "launcher/view/status_path.h"

#include <vector>

#include "launcher/view/cp437.h"

namespace mox::launch {

namespace {

constexpr int STATUS_ROW = 23;
constexpr int COLUMNS = 80;
constexpr const char* LABEL_END = " :  ";
constexpr size_t STATUS_DIR_LIMIT = 53;  // the workers leave a folder this long out

// The code points of UTF-8 `text`; a byte that starts no valid sequence
// stands for itself.
std::vector<char32_t> code_points(const std::string& text) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<uint8_t>(text[i]);
        size_t len = b < 0x80           ? 1
                     : (b >> 5) == 0x6  ? 2
                     : (b >> 4) == 0xE  ? 3
                     : (b >> 3) == 0x1E ? 4
                                        : 0;
        if (len == 0 || i + len > text.size()) {
            out.push_back(b);
            ++i;
            continue;
        }
        char32_t c = len == 1 ? b : b & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) c = c << 6 | (static_cast<uint8_t>(text[i + k]) & 0x3F);
        out.push_back(c);
        i += len;
    }
    return out;
}

}  // namespace

std::string dos_folder_text(const std::string& dir) {
    std::string text = "C:" + dir;
    for (char& c : text) c = c == '/' ? '\\' : c;
    while (text.size() > 3 && text.back() == '\\') text.pop_back();
    return text;
}

std::string worker_status_text(const std::string& dos_dir, const std::string& name) {
    if (dos_dir.size() >= STATUS_DIR_LIMIT) return name;
    return dos_dir + (dos_dir.size() > 3 ? "\\" : "") + name;
}

void show_own_path(uint8_t* page, const std::string& dos_dir,
                   const std::function<std::string(const std::string& name)>& path_of) {
    if (!path_of) return;
    uint8_t* row = page + STATUS_ROW * COLUMNS * 2;
    std::string text;
    for (int col = 0; col < COLUMNS; ++col) text += static_cast<char>(row[2 * col]);
    const size_t label = text.find(LABEL_END);
    if (label == std::string::npos) return;
    const size_t from = label + std::string(LABEL_END).size();
    std::string shown = text.substr(from);
    while (!shown.empty() && (shown.back() == ' ' || shown.back() == '\0')) shown.pop_back();
    const std::string lead = dos_dir + "\\";
    if (shown.rfind(lead, 0) == 0) shown.erase(0, lead.size());
    if (shown.empty() || shown.find('\\') != std::string::npos) return;
    const std::string path = path_of(shown);
    if (path.empty()) return;
    std::vector<char32_t> chars = code_points(path);
    const size_t room = COLUMNS - from;
    if (chars.size() > room) {
        chars.erase(chars.begin(), chars.end() - static_cast<std::ptrdiff_t>(room - 3));
        chars.insert(chars.begin(), {U'.', U'.', U'.'});
    }
    const uint8_t attr = row[2 * from + 1];
    for (size_t i = 0; i < room; ++i) {
        if (i >= chars.size()) {
            row[2 * (from + i)] = ' ';  // in the attribute the cell had
            continue;
        }
        const int b = cp437_from_unicode(chars[i]);
        row[2 * (from + i)] = static_cast<uint8_t>(b < 0 || chars[i] < 0x20 ? '?' : b);
        row[2 * (from + i) + 1] = attr;
    }
}

}  // namespace mox::launch

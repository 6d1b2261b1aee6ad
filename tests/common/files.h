// Files and text for the end-to-end tests: a file read or written whole, and
// seeded text that squeezes well.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace mox::test {

// The whole file (empty when it cannot be read).
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The file made anew with `data`.
inline void write_file(const std::filesystem::path& p, const std::string& data) {
    std::ofstream f(p, std::ios::binary);
    f << data;
}

// Text that squeezes well: words from a small vocabulary, seeded.
inline std::string prose(size_t n, unsigned seed) {
    static const char* words[] = {"archive ", "entry ", "squeeze ", "stored ", "the ",
                                  "of ",      "file ",  "header ",  "body\n",  "mark "};
    std::string s;
    while (s.size() < n) {
        seed = seed * 1103515245u + 12345u;
        s += words[(seed >> 16) % 10];
    }
    s.resize(n);
    return s;
}

}  // namespace mox::test

// Test data shared by the worker test suites: deterministic text that
// squeezes well and noise that does not, little-endian byte builders, and DOS
// packed dates and times.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace mox::test {

using Bytes = std::vector<uint8_t>;

// Words from a small vocabulary, chosen by a seeded generator: squeezes well.
inline Bytes text_bytes(size_t size, uint32_t seed = 1) {
    static const char* const words[] = {"alpha ", "beta ",    "gamma ", "delta ",
                                        "mox ",   "archive ", "\r\n"};
    Bytes out;
    uint32_t x = seed;
    while (out.size() < size) {
        x = x * 1103515245u + 12345u;
        const char* w = words[(x >> 16) % 7];
        for (const char* p = w; *p && out.size() < size; ++p) out.push_back(uint8_t(*p));
    }
    return out;
}

// Seeded xorshift bytes: do not squeeze.
inline Bytes noise_bytes(size_t size, uint32_t seed = 7) {
    Bytes out(size);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

inline Bytes str_bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

inline void put16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void put32(Bytes& b, uint32_t v) {
    put16(b, uint16_t(v));
    put16(b, uint16_t(v >> 16));
}

inline constexpr uint16_t dos_date(int y, int m, int d) {
    return static_cast<uint16_t>(((y - 1980) << 9) | (m << 5) | d);
}
inline constexpr uint16_t dos_time(int h, int mi, int s) {
    return static_cast<uint16_t>((h << 11) | (mi << 5) | (s / 2));
}

// A host path as the workers show it: "C:" and the path with '/' turned into '\'.
inline std::string dos_view(const std::string& host) {
    std::string d = "C:" + host;
    for (char& c : d)
        if (c == '/') c = '\\';
    return d;
}

// The host time of a DOS packed local date and time.
inline time_t host_time(uint16_t date, uint16_t time) {
    std::tm tm = {};
    tm.tm_year = (date >> 9) + 80;
    tm.tm_mon = ((date >> 5) & 15) - 1;
    tm.tm_mday = date & 31;
    tm.tm_hour = time >> 11;
    tm.tm_min = (time >> 5) & 63;
    tm.tm_sec = (time & 31) * 2;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

}  // namespace mox::test

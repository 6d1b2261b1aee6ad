// DOS packed dates and times, as the entry header and find-first carry them:
// date bits 15-9 year - 1980, 8-5 month, 4-0 day; time bits 15-11 hour, 10-5
// minute, 4-0 second / 2. Pure arithmetic over the fields; the conversion
// from and to host time (local time) is dos_pack_time / dos_unpack_time in
// platform.h.
#pragma once

#include <cstdint>

namespace mox {

struct DosDateTime {
    int year;    // 1980..2107
    int month;   // 1..12
    int day;     // 1..31
    int hour;    // 0..23
    int minute;  // 0..59
    int second;  // 0..59, even
};

inline constexpr uint16_t DOS_DATE_FIRST = (1 << 5) | 1;                // 1980-01-01
inline constexpr uint16_t DOS_TIME_FIRST = 0;                           // 00:00:00
inline constexpr uint16_t DOS_DATE_LAST = (127 << 9) | (12 << 5) | 31;  // 2107-12-31
inline constexpr uint16_t DOS_TIME_LAST = (23 << 11) | (59 << 5) | 29;  // 23:59:58

inline constexpr uint16_t dos_pack_date(int year, int month, int day) {
    return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
inline constexpr uint16_t dos_pack_clock(int hour, int minute, int second) {
    return static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}
// The fields as they stand in the packed words (no validation).
inline constexpr DosDateTime dos_fields(uint16_t date, uint16_t time) {
    return DosDateTime{1980 + (date >> 9), (date >> 5) & 15, date & 31,
                       time >> 11,         (time >> 5) & 63, (time & 31) * 2};
}

}  // namespace mox

// The code page 437 tables: known glyphs, the control-range glyphs, the way
// back from Unicode, single-column glyphs and the ASCII stand-ins.
#include "launcher/view/cp437.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cwchar>
#include <set>
#include <string>

namespace mox::launch {
namespace {

// Decodes UTF-8 (well-formed input only).
std::u32string decode(const std::string& s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<uint8_t>(s[i]);
        // The lead byte alone gives the length: below 80h one byte, below E0h two, below F0h
        // three, else four. Continuation bytes are not checked, so a cut-off sequence would read
        // past the end.
        int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        // The mask keeps the payload bits of the lead byte: 1Fh for two bytes, 0Fh for three, 07h
        // for four. E2 98 BA starts as 2, becomes 98h with the second byte and 263Ah with the
        // third.
        char32_t c = len == 1 ? b : b & (0x3F >> (len - 1));
        for (int k = 1; k < len; ++k) c = c << 6 | (static_cast<uint8_t>(s[i + k]) & 0x3F);
        out.push_back(c);
        i += static_cast<size_t>(len);
    }
    return out;
}

TEST(Cp437, KnownGlyphs) {
    struct Case {
        uint8_t byte;
        char32_t glyph;
    };
    const Case cases[] = {
        {0x00, U' '},      {0x01, U'\u263A'}, {0x03, U'\u2665'}, {0x07, U'\u2022'},
        {0x0D, U'\u266A'}, {0x10, U'\u25BA'}, {0x1B, U'\u2190'}, {0x1F, U'\u25BC'},
        {0x20, U' '},      {0x41, U'A'},      {0x7E, U'~'},      {0x7F, U'\u2302'},
        {0x80, U'\u00C7'}, {0x82, U'\u00E9'}, {0x9C, U'\u00A3'}, {0x9E, U'\u20A7'},
        {0x9F, U'\u0192'}, {0xA9, U'\u2310'}, {0xB0, U'\u2591'}, {0xB3, U'\u2502'},
        {0xBA, U'\u2551'}, {0xC4, U'\u2500'}, {0xC9, U'\u2554'}, {0xCD, U'\u2550'},
        {0xDB, U'\u2588'}, {0xDF, U'\u2580'}, {0xE1, U'\u00DF'}, {0xE3, U'\u03C0'},
        {0xE6, U'\u00B5'}, {0xF8, U'\u00B0'}, {0xFB, U'\u221A'}, {0xFE, U'\u25A0'},
        {0xFF, U'\u00A0'},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cp437_unicode(c.byte), c.glyph) << std::hex << int{c.byte};
    }
}

TEST(Cp437, ControlRangeShowsTheGraphicGlyphs) {
    const std::u32string glyphs = decode("☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼");
    // One glyph for each of 01h to 1Fh. The assertion stops the test before a short string could
    // be indexed past its end.
    ASSERT_EQ(glyphs.size(), 31u);
    for (int b = 1; b < 0x20; ++b) {
        EXPECT_EQ(cp437_unicode(static_cast<uint8_t>(b)), glyphs[static_cast<size_t>(b - 1)])
            << std::hex << b;
    }
}

TEST(Cp437, HighHalfRowsMatchTheCodePage) {
    // One string per 16 bytes from 80h up; the last glyph is an escape because a no-break space
    // looks like a plain one in the source.
    const char* rows[] = {
        "ÇüéâäàåçêëèïîìÄÅ", "ÉæÆôöòûùÿÖÜ¢£¥₧ƒ", "áíóúñÑªº¿⌐¬½¼¡«»", "░▒▓│┤╡╢╖╕╣║╗╝╜╛┐",
        "└┴┬├─┼╞╟╚╔╩╦╠═╬╧", "╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀", "αßΓπΣσµτΦΘΩδ∞φε∩", "≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0",
    };
    for (int r = 0; r < 8; ++r) {
        const std::u32string glyphs = decode(rows[r]);
        ASSERT_EQ(glyphs.size(), 16u) << r;
        for (int k = 0; k < 16; ++k) {
            // Row 6, column 1 is 80h + 96 + 1 = E1h, the sharp s.
            const int b = 0x80 + 16 * r + k;
            EXPECT_EQ(cp437_unicode(static_cast<uint8_t>(b)), glyphs[static_cast<size_t>(k)])
                << std::hex << b;
        }
    }
}

TEST(Cp437, EveryByteButZeroHasItsOwnGlyphAndComesBack) {
    std::set<char32_t> seen;
    // Starts at 1 because 00h shows as a space just like 20h, so it has no glyph of its own and a
    // space comes back as 20h.
    for (int b = 1; b < 256; ++b) {
        const char32_t c = cp437_unicode(static_cast<uint8_t>(b));
        EXPECT_TRUE(seen.insert(c).second) << std::hex << b;
        EXPECT_EQ(cp437_from_unicode(c), b) << std::hex << b;
    }
    EXPECT_EQ(cp437_from_unicode(U'\u4E2D'), -1);
    EXPECT_EQ(cp437_from_unicode(U'\u00A9'), -1);
    // U+0000 has no byte either, since byte 00h maps to a space.
    EXPECT_EQ(cp437_from_unicode(U'\0'), -1);
}

TEST(Cp437, GlyphsTakeOneColumn) {
    // wcwidth follows LC_CTYPE, and in the plain C locale it may refuse glyphs outside ASCII.
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
    for (int b = 0; b < 256; ++b) {
        const auto c = static_cast<wchar_t>(cp437_unicode(static_cast<uint8_t>(b)));
        EXPECT_EQ(::wcwidth(c), 1) << std::hex << b;
    }
    // The locale belongs to the whole process, so it is put back for the tests that run after this
    // one.
    std::setlocale(LC_CTYPE, "C");
}

TEST(Cp437, AsciiStandIns) {
    struct Case {
        uint8_t byte;
        char ascii;
    };
    const Case cases[] = {
        {0x00, ' '}, {0x10, '>'}, {0x11, '<'}, {0x1E, '^'}, {0x1F, 'v'}, {0x41, 'A'}, {0x7F, '^'},
        {0x80, 'C'}, {0x82, 'e'}, {0x9A, 'U'}, {0xA4, 'n'}, {0xB0, '#'}, {0xB3, '|'}, {0xBA, '|'},
        {0xBF, '+'}, {0xC4, '-'}, {0xC5, '+'}, {0xC9, '+'}, {0xCD, '='}, {0xDA, '+'}, {0xDB, '#'},
        {0xDF, '#'}, {0xE3, 'p'}, {0xFD, '2'}, {0xFE, '#'}, {0xFF, ' '},
    };
    for (const Case& c : cases) EXPECT_EQ(cp437_ascii(c.byte), c.ascii) << std::hex << int{c.byte};
    for (int b = 0; b < 256; ++b) {
        const char a = cp437_ascii(static_cast<uint8_t>(b));
        // Printable ASCII only. Where char is signed, a byte of 80h or more turns negative and
        // fails the lower bound.
        EXPECT_TRUE(a >= 0x20 && a < 0x7F) << std::hex << b;
    }
}

}  // namespace
}  // namespace mox::launch

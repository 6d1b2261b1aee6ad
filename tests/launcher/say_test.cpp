// Escaped names and the one-line shape of the launcher's problems.
#include "launcher/say/say.h"

#include <gtest/gtest.h>

#include "launcher/view/report.h"

namespace mox::launch {
namespace {

// Checks the text the launcher shows for names, paths, raw bytes and problems, and their JSON
// forms, by comparing literal input with literal output. Archive names are treated as bytes and
// host paths as UTF-8, so the same byte can be escaped in one and kept in the other. said builds
// on a command name that say_command keeps between calls, so the order of those calls matters.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int c : list) s += static_cast<char>(c);
    return s;
}

TEST(Say, NamesFromAnArchiveAreShownEscaped) {
    struct Case {
        // A std::string, because one case is a single zero byte, which a plain C string would
        // lose.
        std::string raw;
        const char* shown;
    };
    // A backslash is doubled so that a name holding the characters \x01 can't look like an escaped
    // control byte.
    const Case cases[] = {
        {"A.TXT", "A.TXT"},
        {"A B.TXT", "A B.TXT"},
        {bytes({'A', 0x01, 0x1B, '[', '2', 'J', '.', 'T', 'X'}), "A\\x01\\x1b[2J.TX"},
        {"A\nB.TXT", "A\\nB.TXT"},
        {"A\rB\tC", "A\\rB\\tC"},
        {bytes({'X', 0x7F}), "X\\x7f"},
        {bytes({0x82, 'T', 0x9B, 0xFF}), "\\x82T\\x9b\\xff"},  // 80h-FFh are not CP437 on a tty
        {"..\\EVIL", "..\\\\EVIL"},
        {bytes({0}), "\\x00"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(shown_name(c.raw), c.shown) << c.shown;
}

TEST(Say, HostPathsKeepTheirUtf8ButNoControlCharacter) {
    struct Case {
        std::string raw;
        const char* shown;
    };
    // Well-formed is not enough: C2 9B decodes to U+009B, a control character, and is escaped. F4
    // 90 80 80 would be 110000h, one past the last code point, so its four bytes are escaped one
    // by one.
    const Case cases[] = {
        {"dir/arch.ark", "dir/arch.ark"},
        {"\xC3\xA9t\xC3\xA9.ark", "\xC3\xA9t\xC3\xA9.ark"},  // été
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},                    // euro sign
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},            // U+1F600
        {"a\xC2\x9B"
         "2J",
         "a\\xc2\\x9b2J"},                             // C1 CSI in UTF-8
        {"\xC3", "\\xc3"},                             // cut short
        {"\xC0\xAF", "\\xc0\\xaf"},                    // overlong '/'
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"},           // a surrogate
        {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
        {"a\x1b]0;x\x07", "a\\x1b]0;x\\x07"},
        {"new\nline", "new\\nline"},
    };
    for (const Case& c : cases) EXPECT_EQ(shown_path(c.raw), c.shown) << c.shown;
}

TEST(Say, FirstBytesInQuotes) {
    // The final 0 is data and counts in sizeof, so it must show up as \x00.
    const uint8_t zip[] = {'P', 'K', 3, 4, '"', 0x14, 0};
    EXPECT_EQ(shown_bytes(zip, sizeof zip), "\"PK\\x03\\x04\\\"\\x14\\x00\"");
    EXPECT_EQ(shown_bytes(zip, 0), "\"\"");
}

TEST(Say, EveryProblemIsOneLineInOneShape) {
    // An empty command leaves its part out of the line altogether.
    say_command("");
    EXPECT_EQ(said("T.ARK", "cannot open: No such file or directory"),
              "mox: T.ARK: cannot open: No such file or directory");
    say_command("add");
    EXPECT_EQ(said("B.TXT", "not added: disk full on T.ARK"),
              "mox: add: B.TXT: not added: disk full on T.ARK");
    // A control character that slipped past the caller is escaped, a
    // backslash (perhaps of an escape already made) is left alone.
    EXPECT_EQ(said("A\nB", "x\x1b[2J \\x01"), "mox: add: A\\nB: x\\x1b[2J \\x01");
    EXPECT_EQ(said(shown_name("A\nB"), "x"), "mox: add: A\\nB: x");
    // The command name outlives this test, so it is cleared for whatever runs next.
    say_command("");
}

TEST(Say, JsonKeepsTheBytesOfANameAndTheCharactersOfAPath) {
    EXPECT_EQ(json_string(bytes({'A', '\n', 0x1B, '"', '\\', 0x7F, 0x82})),
              "\"A\\n\\u001b\\\"\\\\\\u007f\\u0082\"");
    EXPECT_EQ(json_string("\b\f\r\t"), "\"\\b\\f\\r\\t\"");
    // The well-formed é stays as it is, while the lone C3 is written by its byte value.
    EXPECT_EQ(json_path("\xC3\xA9t\xC3\xA9\n\xC3.ark"), "\"\xC3\xA9t\xC3\xA9\\n\\u00c3.ark\"");
}

}  // namespace
}  // namespace mox::launch

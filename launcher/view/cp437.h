// Code page 437, the character set of the PC text screen, as Unicode for the
// live terminal view, with a plain-ASCII stand-in for terminals that cannot
// show Unicode, and the way back for typed characters.
#pragma once

#include <cstdint>

namespace mox::launch {

// The glyph the PC shows for byte `b` in a text cell: 00h as a blank, 01h-1Fh
// and 7Fh as the code page's graphic glyphs (not as control characters),
// 20h-7Eh as ASCII, 80h-FFh as the standard high half (FFh a no-break space).
// Every value is a single-column character.
char32_t cp437_unicode(uint8_t b);

// A printable ASCII character (20h-7Eh) that looks like the glyph of `b`:
// ASCII itself, letters without their accents, '+' '-' '|' '=' for box
// drawing, '#' for blocks and shades, '?' where nothing fits.
char cp437_ascii(uint8_t b);

// The byte of code page 437 whose glyph is `c`, or -1 when `c` is not in the
// code page. 20h-7Eh map to themselves; a blank maps to 20h, never to 00h.
int cp437_from_unicode(char32_t c);

}  // namespace mox::launch

// The built-in font's glyph order: code page 437.
#pragma once

#include <stdint.h>

// The glyph index for a code point: below 128 the code point itself, else its place in
// code page 437 (the first index wins), else '?'.
int gui_glyph(uint32_t cp);
// The code point the built-in font draws at a glyph position (0 for position 0).
uint32_t gui_code_point(int glyph);
// The built-in 8 x 16 font: 256 glyphs of 16 rows, one byte per row, the most significant
// bit leftmost (generated at build time).
extern const uint8_t gui_vga_font[256][16];

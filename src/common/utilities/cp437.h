// The built-in font's glyph order: code page 437.
#pragma once

#include <stdint.h>

// The glyph index for a code point: below 128 the code point itself, else its place in
// code page 437 (the first index wins), else '?'.
int gui_glyph(uint32_t cp);

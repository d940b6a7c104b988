// Controller buttons for the launcher's dialogs, read the way the dialogs expect them: one
// 16-bit word per controller in the common desktop layout (d-pad up 0x0001, down 0x0002,
// left 0x0004, right 0x0008, start 0x0010, back 0x0020, stick presses 0x0040 and 0x0080,
// shoulders 0x0100 and 0x0200, A 0x1000, B 0x2000, X 0x4000, Y 0x8000), with A the bottom
// face button whatever is printed on it.
#pragma once

#include <stdint.h>

// 1 when controllers can be read (the game-controller subsystem started), else 0.
int pad_reader_open(void);
// 1 with the buttons of the index-th connected controller (0 to 3), 0 when there is none.
int pad_reader_read(int index, uint16_t *buttons);
void pad_reader_close(void);

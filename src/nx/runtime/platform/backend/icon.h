// The program's window icon: one picture drawn at any size, plain or with the mark that
// says add-on content is installed, and how the game window takes it. The launcher's
// dialogs take the same picture through their own layer.
#pragma once

#include <stdint.h>

struct SDL_Window;

// The sizes the icon is offered in, smallest first.
enum { ICON_SIZE_COUNT = 7 };
extern const int g_icon_sizes[ICON_SIZE_COUNT]; // 16, 24, 32, 48, 64, 128, 256
// The size the game window's icon is drawn at (a window manager scales it from there).
enum { ICON_WINDOW_SIZE = 64 };

// Draws the icon into size x size pixels, row by row, each 0xAARRGGBB with straight
// (not premultiplied) alpha. size is 1 to 1024; other sizes draw nothing.
void icon_render(int has_dlc, int size, uint32_t *argb);
// Gives the game window its icon (has_dlc picks the picture with the add-on mark).
void backend_icon_apply(SDL_Window *window, int has_dlc);

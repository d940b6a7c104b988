// What the code module's loader offers beyond the platform layer's plat_dl_ calls: looking
// up an exported function (refused unless it lies in an executable section) and checking
// pointers the module hands over against the image it was loaded into. Every page of a
// loaded image is readable, so what passes these checks may be read.
#pragma once

#include <stdint.h>

#include "nx/runtime/platform/platform.h"

// Like plat_dl_sym, but an export outside every executable section is refused with its
// reason in plat_dl_error: calling it would run data.
void *plat_dl_func(void *lib, const char *name);
// 1 when [p, p + n) lies inside the image and p is a multiple of align (0 or 1: any).
int plat_dl_inside(void *lib, const void *p, uint64_t n, uint64_t align);
// 1 when p lies inside one of the image's executable sections.
int plat_dl_code(void *lib, const void *p);
// 1 when p lies inside the image and a NUL ends it within max characters and the image.
int plat_dl_text(void *lib, const char *p, uint64_t max);

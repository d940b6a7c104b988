// Rendering scopes (see render.h). The draw path that opens scopes is not built yet, so no
// scope is ever open and ending one has nothing to do; callers already call it wherever
// they must record outside rendering.
#include "nx/gpu/vk/render.h"

void vk_render_end(void) {}

// The display service as the runtime sees it: its start step and the vsync signal of every
// main-loop turn. Its events and names arrive with the display service itself; until then
// both do nothing.
#pragma once

void svc_vi_init(void);
void vi_vsync_tick(void);

// The GPU driver service's start step. Its locks, handle table and names arrive with the
// service itself; until then it does nothing.
#pragma once

void nv_init(void);

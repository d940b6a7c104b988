// The macro interpreter: small programs the game uploads into its channel and the 3D
// engine calls (method 0xE00 and up) with parameters. Macros read 3D registers and send 3D
// methods; one that parks the channel pauses and is resumed when the channel runs again.
#pragma once

#include <stdint.h>

struct GpuChannel;

enum { MME_MAX_STEPS = 5000000 }; // a macro that runs longer is stopped

// Runs macro `index` with the channel's first `count` collected parameters.
void mme_run(GpuChannel *ch, uint32_t index, uint32_t count);
// Runs instructions until the macro ends or the channel parks.
void mme_go(GpuChannel *ch);
void mme_resume(GpuChannel *ch);
void mme_result(GpuChannel *ch, uint32_t op, uint32_t dst, uint32_t value);

// Inline-to-memory transfers: data that follows in the command stream written into guest
// memory as a linear run, as pitch-linear lines or into a block-linear surface. The 3D,
// compute and inline-to-memory engines share the two steps: a launch that reads the
// transfer registers (from `base` in the engine's register file) and data words that fill
// the channel's buffer and, once complete, write it out.
#pragma once

#include <stdint.h>

struct GpuChannel;

// Transfer registers, relative to the engine's base.
enum {
    I2M_LINE_LEN = 0,
    I2M_LINES = 1,
    I2M_ADDR_HI = 2,
    I2M_ADDR_LO = 3,
    I2M_PITCH = 4,
    I2M_BLOCK = 5, // bits 4..7 block height log2, bits 8..11 block depth log2
    I2M_WIDTH = 6,
    I2M_HEIGHT = 7,
    I2M_Z = 9,
    I2M_X = 10,
    I2M_Y = 11,
    I2M_LAUNCH = 12, // bit 0: linear destination
};
#define I2M_MAX_BYTES 0x4000000u

void i2m_launch(GpuChannel *ch, const uint32_t *regs, uint32_t base);
void i2m_data(GpuChannel *ch, uint32_t word);
// The inline-to-memory engine's class (0xA140): its registers, launch and data.
void kepler_i2m_method(GpuChannel *ch, uint32_t method, uint32_t value);

// The compute engine (class 0xB1C0): its registers, the queue meta-data block (QMD) of a
// launch, the launch handed to the renderer, and the diagnostic capture of each new program.
#pragma once

#include <stdint.h>

struct GpuChannel;

#define QMD_BYTES 256u
#define QMD_WORDS (QMD_BYTES / 4)

enum {
    COMP_I2M_BASE = 0x60,
    COMP_I2M_LAUNCH = 0x6C,
    COMP_I2M_DATA = 0x6D,
    COMP_QMD_ADDR = 0xAD, // QMD address >> 8
    COMP_LAUNCH = 0xAF,
    COMP_CODE_HI = 0x582,
    COMP_CODE_LO = 0x583,
    COMP_QUERY_BASE = 0x6C0,
    COMP_QUERY_GET = 0x6C3,
};

// A QMD's fields.
struct Qmd {
    uint32_t prog_off;
    uint32_t grid[3], block[3];
    uint32_t shared;
    uint32_t cb_mask;
    uint64_t cb_addr[8];
    uint32_t cb_size[8]; // 0 and sizes above 0x10000 count as 0x10000
};

void qmd_decode(const uint32_t *w, Qmd *q);
// The program's entry: code region + program offset; 0 when that leaves the 40-bit GPU
// address space or wraps.
uint64_t qmd_entry(uint64_t code, uint32_t prog_off);

void compute_method(GpuChannel *ch, uint32_t method, uint32_t value, int last);

// Forgets the programs captured so far (a new run).
void compute_capture_reset(void);

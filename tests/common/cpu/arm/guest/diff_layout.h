// The memory layout and the input record shared by the differential harness's guest
// program (diff_guest.c, under qemu-arm) and the test that drives it and runs the same
// blocks through the translator.
#pragma once

#include <stdint.h>

#define DIFF_MAGIC 0x46464944u  // "DIFF"
#define DIFF_CODE_A 0x00200000u // A32 blocks and branch targets
#define DIFF_CODE_T 0x00210000u // Thumb blocks and branch targets
#define DIFF_CODE_SIZE 0x10000u
#define DIFF_DATA 0x00220000u // the data window every access of a block stays in
#define DIFF_DATA_SIZE 0x10000u
#define DIFF_END (DIFF_DATA + DIFF_DATA_SIZE) // nothing is mapped above, up to far away
#define DIFF_FILL_A 0xE7F000F0u               // UDF #0
#define DIFF_FILL_T 0xDEDEDEDEu               // UDF #0xDE, twice
#define DIFF_MAX_WORDS 1024
#define DIFF_MAX_PATCHES 64
#define DIFF_CPSR_T (1u << 5)
#define DIFF_CPSR_IT 0x0600FC00u

// One case, followed by npatches (offset, value) pairs of data-window words to set first and
// nwords code words placed at the word-aligned address at (Thumb: halfwords two to a word,
// the first in the low half).
typedef struct DiffCase {
    uint32_t nwords, npatches, at;
    uint32_t flags;    // NZCVQ and GE, set by MSR APSR_nzcvqg
    uint32_t regs[16]; // r15: the block's address, bit 0 set for Thumb
    uint32_t fpscr;    // set by VMSR
    uint32_t d[64];    // D0-D31, low word first
} DiffCase;
#define DIFF_VFP_MAGIC 0x56465001u // the VFP record of a signal frame's register space

// The data window's contents before every case.
static inline uint32_t diff_pattern(uint32_t i)
{
    uint32_t x = i * 0x9E3779B9u + 0x7F4A7C15u;
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    x ^= x >> 12;
    return x;
}

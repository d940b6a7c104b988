// The run-time helpers that translated AArch32 code calls for floating-point lanes and for
// the cryptography instructions, and the soft-float entry points they are built on.
//
// - kiv_arm_fp computes one VFP or Advanced SIMD floating-point lane bit for bit as the
//   architecture does (NaNs, flush-to-zero, rounding modes, alternative half precision),
//   and ORs the cumulative exception flags into cpu->fpscr; it never clears one.
// - kiv_arm_crypto runs one AES, SHA-1 or SHA-256 instruction on the vector register file.
// Both touch only the KivArmCPU they are given: any number of guest threads may call them.
// They are called by name from generated code, with the code module's calling convention.
#pragma once

#include <stdint.h>

#include "nx/runtime/module_abi.h"

extern "C" {
// param: bits 0-7 destination width (conversions) or the exact flag (rounding), 8-15 integer
// width, 16-23 fraction bits, 24-27 rounding code (8: FPSCR.RMode), 28 unsigned, 30 Advanced
// SIMD (the standard FPSCR value: FZ, DN, round to nearest, AHP from FPSCR).
KIV_ABI uint64_t kiv_arm_fp(KivArmCPU *cpu, uint64_t x, uint64_t y, uint64_t add, uint32_t op,
                            uint32_t width, uint32_t param);
// d, n, m: byte offsets of Q registers in the file of D0-D31; op: the decoded crypto
// operation (0 AESE .. 13 SHA256SU0).
KIV_ABI void kiv_arm_crypto(KivArmCPU *cpu, uint32_t d, uint32_t n, uint32_t m, uint32_t op);

// The soft-float library on raw bit patterns (widths 16, 32, 64). It reads the control bits
// of c->fpcr (FZ 24, DN 25, AHP 26, RMode 23-22) and ORs flags into c->fpsr.
enum {
    KIV_FP_ADD,
    KIV_FP_SUB,
    KIV_FP_MUL,
    KIV_FP_DIV,
    KIV_FP_MULX,
    KIV_FP_ABD,
    KIV_FP_RECPS,
    KIV_FP_RSQRTS
};
enum { KIV_FP_SQRT, KIV_FP_RECPE, KIV_FP_RSQRTE, KIV_FP_RECPX };
uint64_t kiv_arm_soft_binary(CPU *c, uint64_t x, uint64_t y, int w, int op);
uint64_t kiv_arm_soft_unary(CPU *c, uint64_t bits, int w, int op);
uint32_t kiv_arm_soft_compare(CPU *c, uint64_t a, uint64_t b, int width, int signal);
uint64_t kiv_arm_soft_minmax(CPU *c, uint64_t a, uint64_t b, int width, int minimum, int numeric);
uint64_t kiv_arm_soft_round(CPU *c, uint64_t bits, int width, int rm, int exact);
uint64_t kiv_arm_soft_fma(CPU *c, uint64_t add, uint64_t a, uint64_t b, int w);
uint64_t kiv_arm_soft_convert(CPU *c, uint64_t bits, int src, int dst, int rm);
uint64_t kiv_arm_soft_to_int(CPU *c, uint64_t bits, int fw, int iw, int uns, int fbits, int rm);
uint64_t kiv_arm_soft_from_int(CPU *c, uint64_t bits, int iw, int fw, int uns, int fbits);
uint32_t kiv_arm_soft_urecpe32(uint32_t x);
uint32_t kiv_arm_soft_ursqrte32(uint32_t x);
}

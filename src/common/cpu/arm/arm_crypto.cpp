// kiv_arm_crypto: the AArch32 AES, SHA-1 and SHA-256 instructions on the vector register
// file. The round functions are the same instructions as AArch64's, so the AArch64 run-time
// library's crypto.c (compiled for the host beside this file) computes them; this file maps
// the AArch32 operands onto it: the three Q registers are copied out first (any of them may
// coincide) and only the destination is written back.
#include <string.h>

#include "common/cpu/arm/arm_fp.h"

extern "C" {
void v_aes(CPU *c, uint32_t d, uint32_t n, uint32_t decrypt);
void v_aesmc(CPU *c, uint32_t d, uint32_t n, uint32_t inverse);
void v_sha1(CPU *c, uint32_t op, uint32_t d, uint32_t n, uint32_t m);
void v_sha256(CPU *c, uint32_t op, uint32_t d, uint32_t n, uint32_t m);
}

extern "C" KIV_ABI void kiv_arm_crypto(KivArmCPU *cpu, uint32_t d, uint32_t n, uint32_t m,
                                       uint32_t op)
{
    // Offsets come from the decoder (even D registers); anything else is a caller's fault
    // that must not reach past the file.
    if (d > 240 || n > 240 || m > 240 || op > 13)
        return;
    static_assert(sizeof(V128) == 16);
    CPU c;
    uint8_t *file = (uint8_t *)cpu->d;
    memcpy(&c.v[0], file + d, 16);
    memcpy(&c.v[1], file + n, 16);
    memcpy(&c.v[2], file + m, 16);
    enum { QD, QN, QM };
    switch (op) {
    case 0: v_aes(&c, QD, QM, 0); break;
    case 1: v_aes(&c, QD, QM, 1); break;
    case 2: v_aesmc(&c, QD, QM, 0); break;
    case 3: v_aesmc(&c, QD, QM, 1); break;
    case 4:
    case 5:
    case 6:
    case 7: v_sha1(&c, op - 4, QD, QN, QM); break;
    case 8: v_sha256(&c, 0, QD, QN, QM); break;
    case 9: v_sha256(&c, 1, QD, QN, QM); break;
    case 10: v_sha256(&c, 3, QD, QN, QM); break;
    case 11: v_sha1(&c, 4, QD, QM, QM); break;
    case 12: v_sha1(&c, 5, QD, QM, QM); break;
    case 13: v_sha256(&c, 2, QD, QM, QM); break;
    }
    memcpy(file + d, &c.v[0], 16);
}

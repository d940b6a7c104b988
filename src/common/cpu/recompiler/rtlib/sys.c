/* System registers, CRC32, the 128-bit compare-and-swap, the logical-immediate decoder and
 * the unsigned reciprocal estimates of the run-time support library.
 *
 * The system registers are the ones a user-mode game reads on the console: the counter
 * runs at the console's 19.2 MHz and the identification registers give its CPU's values.
 * FPCR keeps only AHP, DN, FZ and RMode; FPSR only the cumulative flags, QC and NZCV. */
#include "common/cpu/recompiler/rtlib/rtlib.h"

#pragma comment(linker, "-exclude-symbols:kiv_mrs")
#pragma comment(linker, "-exclude-symbols:kiv_msr")
#pragma comment(linker, "-exclude-symbols:kiv_crc32")
#pragma comment(linker, "-exclude-symbols:kiv_cas128")
#pragma comment(linker, "-exclude-symbols:kiv_decode_bitmask")
#pragma comment(linker, "-exclude-symbols:urecpe32")
#pragma comment(linker, "-exclude-symbols:ursqrte32")

enum {
    SR_TPIDR_EL0 = 0x5E82,
    SR_TPIDRRO_EL0 = 0x5E83,
    SR_NZCV = 0x5A10,
    SR_FPCR = 0x5A20,
    SR_FPSR = 0x5A21,
    SR_CNTFRQ_EL0 = 0x5F00,
    SR_CNTPCT_EL0 = 0x5F01,
    SR_CNTVCT_EL0 = 0x5F02,
    SR_DCZID_EL0 = 0x5807,
    SR_CTR_EL0 = 0x5801,
    SR_MIDR_EL1 = 0x4000,
    SR_MPIDR_EL1 = 0x4005,
};

u64 kiv_mrs(CPU *c, u32 sysreg)
{
    switch (sysreg) {
    case SR_TPIDR_EL0: return c->tpidr;
    case SR_TPIDRRO_EL0: return c->tpidrro;
    case SR_NZCV: return (u64)(c->n << 31 | c->z << 30 | c->cf << 29 | c->vf << 28);
    case SR_FPCR: return c->fpcr;
    case SR_FPSR: return c->fpsr;
    case SR_CNTFRQ_EL0: return 19200000;
    case SR_CNTPCT_EL0:
    case SR_CNTVCT_EL0: return c->rt->ticks();
    case SR_DCZID_EL0: return 4; /* DC ZVA clears 64 bytes */
    case SR_CTR_EL0: return 0x8444C004u;
    case SR_MIDR_EL1: return 0x411FD071u;
    case SR_MPIDR_EL1: return 0x80000000u;
    default: return 0;
    }
}

void kiv_msr(CPU *c, u32 sysreg, u64 v)
{
    switch (sysreg) {
    case SR_TPIDR_EL0: c->tpidr = v; break;
    case SR_NZCV: set_nzcv(c, (u32)(v >> 28) & 15); break;
    case SR_FPCR:
        c->fpcr = (u32)v & 0x07C00000u;
        if (c->rt->fpcr_changed)
            c->rt->fpcr_changed(c);
        break;
    case SR_FPSR: c->fpsr = (u32)v & 0xF800009Fu; break;
    default: break; /* TPIDRRO_EL0 among them: read-only to the guest */
    }
}

/* One nibble of a reflected CRC per table step: 0xEDB88320 and 0x82F63B78. */
static const u32 crc32_nibble[2][16] = {
    {0x00000000, 0x1DB71064, 0x3B6E20C8, 0x26D930AC, 0x76DC4190, 0x6B6B51F4, 0x4DB26158, 0x5005713C,
     0xEDB88320, 0xF00F9344, 0xD6D6A3E8, 0xCB61B38C, 0x9B64C2B0, 0x86D3D2D4, 0xA00AE278,
     0xBDBDF21C},
    {0x00000000, 0x105EC76F, 0x20BD8EDE, 0x30E349B1, 0x417B1DBC, 0x5125DAD3, 0x61C69362, 0x7198540D,
     0x82F63B78, 0x92A8FC17, 0xA24BB5A6, 0xB21572C9, 0xC38D26C4, 0xD3D3E1AB, 0xE330A81A,
     0xF36E6F75},
};

u32 kiv_crc32(u32 acc, u64 v, u32 bytes, u32 castagnoli)
{
    const u32 *t = crc32_nibble[castagnoli ? 1 : 0];
    for (u32 i = 0; i < bytes * 2 && i < 16; i++) {
        acc ^= (u32)(v >> (4 * i)) & 15;
        acc = (acc >> 4) ^ t[acc & 15];
    }
    return acc;
}

u32 kiv_cas128(u8 *p, u64 exp_lo, u64 exp_hi, u64 new_lo, u64 new_hi)
{
    /* The host's 16-byte compare-and-swap faults on an unaligned operand, and a guest pair
     * store-exclusive may name any address: there it compares and stores without the
     * atomicity (the console would raise an alignment fault) rather than fault the host. */
    if ((u64)p & 15) {
        volatile gu64 *q = (volatile gu64 *)p;
        if (q[0] != exp_lo || q[1] != exp_hi)
            return 0;
        q[0] = new_lo;
        q[1] = new_hi;
        return 1;
    }
    u128 expected = (u128)exp_hi << 64 | exp_lo;
    u128 desired = (u128)new_hi << 64 | new_lo;
    return __atomic_compare_exchange_n((u128 *)p, &expected, desired, 0, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

u64 kiv_decode_bitmask(u32 n, u32 imms, u32 immr, u32 datasize)
{
    u32 x = (n & 1) << 6 | (~imms & 63);
    if (!x)
        return 0;
    u32 len = 31 - (u32)__builtin_clz(x);
    if (len < 1)
        return 0; /* reserved: the decoder never passes it */
    u32 esize = 1u << len, levels = esize - 1;
    u32 s = imms & levels, r = immr & levels;
    u64 emask = bmask(esize);
    u64 welem = bmask(s + 1);
    if (r)
        welem = ((welem >> r) | (welem << (esize - r))) & emask;
    for (u32 i = esize; i < 64; i *= 2)
        welem |= welem << i;
    return welem & bmask(datasize);
}

/* 1 / a for a in [256, 512) standing for [0.5, 1), as a 9-bit value in [256, 512). */
static u32 recip_estimate(u32 a)
{
    a = a * 2 + 1;
    u32 b = (1u << 19) / a;
    return (b + 1) / 2;
}

/* 1 / sqrt(a) for a in [128, 512) standing for [0.25, 1), in [256, 512). */
static u32 recip_sqrt_estimate(u32 a)
{
    if (a < 256)
        a = a * 2 + 1;
    else
        a = (((a >> 1) << 1) + 1) * 2; /* the bottom bit dropped, then the middle of the pair */
    u32 b = 512;
    while ((u64)a * (b + 1) * (b + 1) < (1ull << 28))
        b++;
    return (b + 1) / 2;
}

u32 urecpe32(u32 x)
{
    if (!(x >> 31))
        return 0xFFFFFFFFu;
    return (recip_estimate(x >> 23) & 511) << 23;
}

u32 ursqrte32(u32 x)
{
    if (!(x >> 30))
        return 0xFFFFFFFFu;
    return (recip_sqrt_estimate(x >> 23) & 511) << 23;
}

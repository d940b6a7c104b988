// kiv_arm_fp, the one entry point of AArch32 floating point, and the kiv_arm_soft_* names
// of the soft-float library.
//
// What both execution states share (the arithmetic itself, NaN priority, flushing,
// rounding and the flags) is the AArch64 run-time library's fp.c, compiled for the host
// beside this file. What is AArch32's own lives here: the FPSCR control word and the
// standard value Advanced SIMD arithmetic runs under, the chained (non-fused) multiply-
// accumulate forms, the non-fused step operations VRECPS and VRSQRTS, 16-bit fixed-point
// conversions, the rounding of fixed-point to floating-point conversions (always to nearest),
// and the unsigned estimates.
#include "common/cpu/arm/arm_fp.h"

#include "common/cpu/arm/arm_decode.h"

extern "C" {
uint64_t kiv_fp_binary(CPU *c, uint64_t a, uint64_t b, uint32_t width, uint32_t op);
uint64_t kiv_fp_fma(CPU *c, uint64_t addend, uint64_t a, uint64_t b, uint32_t width);
uint64_t kiv_fp_minmax(CPU *c, uint64_t a, uint64_t b, uint32_t width, uint32_t minimum,
                       uint32_t numeric);
uint64_t kiv_fp_unary(CPU *c, uint64_t x, uint32_t width, uint32_t op);
uint32_t kiv_fp_compare(CPU *c, uint64_t a, uint64_t b, uint32_t width, uint32_t signalling);
uint64_t kiv_fp_convert(CPU *c, uint64_t x, uint32_t from, uint32_t to, uint32_t mode);
uint64_t kiv_fp_round(CPU *c, uint64_t x, uint32_t width, uint32_t mode, uint32_t exact);
uint64_t kiv_fp_to_int(CPU *c, uint64_t x, uint32_t fwidth, uint32_t iwidth, uint32_t is_unsigned,
                       uint32_t fbits, uint32_t mode);
uint64_t kiv_fp_from_int(CPU *c, uint64_t v, uint32_t iwidth, uint32_t fwidth, uint32_t is_unsigned,
                         uint32_t fbits);
}

namespace {

constexpr uint32_t FPSCR_FZ = 1u << 24, FPSCR_DN = 1u << 25, FPSCR_AHP = 1u << 26;
constexpr uint32_t FPSCR_RMODE = 3u << 22;
constexpr uint32_t FLAG_IOC = 1, FLAG_IXC = 1u << 4, FLAG_IDC = 1u << 7;
constexpr uint32_t FLAGS = 0x9F;

uint64_t sign_of(uint32_t w)
{
    return 1ull << (w - 1);
}

uint64_t mask_of(uint32_t w)
{
    return w >= 64 ? ~0ull : (1ull << w) - 1;
}

// The AArch32 step operations: the product is rounded on its own (zero when an infinity
// meets a zero, after flushing), then 2 - p, or (3 - p) / 2 with one rounding.
uint64_t step(CPU *c, uint64_t x, uint64_t y, bool rsqrt)
{
    auto kind = [&](uint64_t v, bool *zero, bool *inf, bool *nan) {
        const uint32_t e = v >> 23 & 0xFF, f = v & 0x7FFFFF;
        *nan = e == 0xFF && f;
        *inf = e == 0xFF && !f;
        *zero = e == 0 && (!f || (c->fpcr & FPSCR_FZ));
    };
    bool zx, ix, nx, zy, iy, ny;
    kind(x, &zx, &ix, &nx);
    kind(y, &zy, &iy, &ny);
    uint64_t p;
    if (!nx && !ny && ((ix && zy) || (zx && iy))) {
        // The flush the product would have done still counts.
        if ((x >> 23 & 0xFF) == 0 && (x & 0x7FFFFF) && (c->fpcr & FPSCR_FZ))
            c->fpsr |= FLAG_IDC;
        if ((y >> 23 & 0xFF) == 0 && (y & 0x7FFFFF) && (c->fpcr & FPSCR_FZ))
            c->fpsr |= FLAG_IDC;
        p = 0;
    } else {
        p = kiv_fp_binary(c, x, y, 32, KIV_FP_MUL);
        if (nx || ny)
            return p;
    }
    if (!rsqrt)
        return kiv_fp_binary(c, 0x40000000, p, 32, KIV_FP_SUB);
    return kiv_fp_fma(c, 0x3FC00000, p ^ 0x80000000u, 0x3F000000, 32);
}

// To a 16-bit fixed-point value: the 32-bit conversion, then saturation, which turns an
// inexact result into an invalid one as the architecture's order of checks does.
uint64_t to_int16(CPU *c, uint64_t x, uint32_t fw, bool uns, uint32_t fbits, uint32_t rm)
{
    const uint32_t before = c->fpsr;
    c->fpsr = 0;
    const uint64_t r = kiv_fp_to_int(c, x, fw, 32, uns, fbits, rm) & 0xFFFFFFFF;
    uint32_t flags = c->fpsr;
    uint64_t out = r;
    if (uns) {
        if (r > 0xFFFF) {
            out = 0xFFFF;
            flags = (flags & ~FLAG_IXC) | FLAG_IOC;
        }
    } else {
        const int64_t s = (int32_t)(uint32_t)r;
        if (s > 32767 || s < -32768) {
            out = s > 0 ? 0x7FFF : 0x8000;
            flags = (flags & ~FLAG_IXC) | FLAG_IOC;
        }
    }
    c->fpsr = before | flags;
    return out & 0xFFFF;
}

uint32_t rsqrt_est(uint32_t A)
{
    // The largest b in [512, 1024) with A * b * b <= 2^28 - 1.
    uint32_t lo = 512, hi = 1024;
    while (hi - lo > 1) {
        const uint32_t mid = (lo + hi) / 2;
        if ((uint64_t)A * mid * mid <= 0x0FFFFFFF)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

// The reciprocal exponent (the AArch64 form; the library has no such routine): sign kept,
// fraction cleared, exponent complemented, or the largest normal one for a zero exponent.
uint64_t recpx(CPU *c, uint64_t x, uint32_t w)
{
    const uint32_t frac = w == 16 ? 10 : w == 32 ? 23 : 52, ebits = w - 1 - frac;
    const uint64_t emask = (1ull << ebits) - 1, fmask = (1ull << frac) - 1, sign = x & sign_of(w);
    const uint64_t e = x >> frac & emask, f = x & fmask;
    if (e == emask && f) {
        if (!(f >> (frac - 1) & 1))
            c->fpsr |= FLAG_IOC;
        if (c->fpcr & FPSCR_DN)
            return emask << frac | 1ull << (frac - 1);
        return x | 1ull << (frac - 1);
    }
    if (e == 0 && f && w != 16 && (c->fpcr & FPSCR_FZ))
        c->fpsr |= FLAG_IDC; // flushed first; the zero gets the same answer
    const uint64_t out = e == 0 ? emask - 1 : ~e & emask;
    return sign | out << frac;
}

} // namespace

extern "C" {

uint64_t kiv_arm_soft_binary(CPU *c, uint64_t x, uint64_t y, int w, int op)
{
    return kiv_fp_binary(c, x, y, (uint32_t)w, (uint32_t)op);
}
uint64_t kiv_arm_soft_unary(CPU *c, uint64_t bits, int w, int op)
{
    if (op == KIV_FP_RECPX)
        return recpx(c, bits, (uint32_t)w);
    return kiv_fp_unary(c, bits, (uint32_t)w, (uint32_t)op);
}
uint32_t kiv_arm_soft_compare(CPU *c, uint64_t a, uint64_t b, int width, int signal)
{
    return kiv_fp_compare(c, a, b, (uint32_t)width, (uint32_t)signal);
}
uint64_t kiv_arm_soft_minmax(CPU *c, uint64_t a, uint64_t b, int width, int minimum, int numeric)
{
    return kiv_fp_minmax(c, a, b, (uint32_t)width, (uint32_t)minimum, (uint32_t)numeric);
}
uint64_t kiv_arm_soft_round(CPU *c, uint64_t bits, int width, int rm, int exact)
{
    return kiv_fp_round(c, bits, (uint32_t)width, (uint32_t)rm, (uint32_t)exact);
}
uint64_t kiv_arm_soft_fma(CPU *c, uint64_t add, uint64_t a, uint64_t b, int w)
{
    return kiv_fp_fma(c, add, a, b, (uint32_t)w);
}
uint64_t kiv_arm_soft_convert(CPU *c, uint64_t bits, int src, int dst, int rm)
{
    return kiv_fp_convert(c, bits, (uint32_t)src, (uint32_t)dst, (uint32_t)rm);
}
uint64_t kiv_arm_soft_to_int(CPU *c, uint64_t bits, int fw, int iw, int uns, int fbits, int rm)
{
    if (iw == 16)
        return to_int16(c, bits, (uint32_t)fw, uns != 0, (uint32_t)fbits, (uint32_t)rm);
    return kiv_fp_to_int(c, bits, (uint32_t)fw, (uint32_t)iw, (uint32_t)uns, (uint32_t)fbits,
                         (uint32_t)rm);
}
uint64_t kiv_arm_soft_from_int(CPU *c, uint64_t bits, int iw, int fw, int uns, int fbits)
{
    // Widen the integer to 64 bits first so any width takes the same path.
    uint64_t v = bits & mask_of((uint32_t)iw);
    if (!uns && iw < 64 && (v & sign_of((uint32_t)iw)))
        v |= ~mask_of((uint32_t)iw);
    return kiv_fp_from_int(c, v, 64, (uint32_t)fw, (uint32_t)uns, (uint32_t)fbits);
}

uint32_t kiv_arm_soft_urecpe32(uint32_t x)
{
    if (x < 0x80000000u)
        return 0xFFFFFFFFu;
    const uint32_t a = (x >> 22) | 1, b = 0x80000 / a;
    return (((b << 22) + 0x400000) & 0x7F800000) | 0x80000000u;
}

uint32_t kiv_arm_soft_ursqrte32(uint32_t x)
{
    if (x < 0x40000000u)
        return 0xFFFFFFFFu;
    const uint32_t A = ((x >> 22) & ~1u) | ((x >> 31) + 1);
    const uint32_t b = rsqrt_est(A);
    return (((b << 22) + 0x400000) & 0x7F800000) | 0x80000000u;
}

KIV_ABI uint64_t kiv_arm_fp(KivArmCPU *cpu, uint64_t x, uint64_t y, uint64_t add, uint32_t op,
                            uint32_t width, uint32_t param)
{
    const uint32_t fpscr = cpu->fpscr;
    CPU c;
    // Advanced SIMD arithmetic ignores FPSCR's FZ, DN and RMode; FZ16 does not exist here.
    c.fpcr = (param >> 30 & 1) ? (fpscr & FPSCR_AHP) | FPSCR_FZ | FPSCR_DN
                               : fpscr & (FPSCR_AHP | FPSCR_DN | FPSCR_FZ | FPSCR_RMODE);
    c.fpsr = 0;
    uint32_t rm = param >> 24 & 15;
    if (rm == AV_RFPSCR)
        rm = c.fpcr >> 22 & 3;
    const uint32_t w = width, iw = param >> 8 & 0xFF, fbits = param >> 16 & 0xFF;
    const bool uns = param >> 28 & 1;
    const uint64_t s = sign_of(w), ones = mask_of(w);
    uint64_t r = 0;
    switch (op) {
    case AV_FADD: r = kiv_fp_binary(&c, x, y, w, KIV_FP_ADD); break;
    case AV_FSUB: r = kiv_fp_binary(&c, x, y, w, KIV_FP_SUB); break;
    case AV_FMUL: r = kiv_fp_binary(&c, x, y, w, KIV_FP_MUL); break;
    case AV_FDIV: r = kiv_fp_binary(&c, x, y, w, KIV_FP_DIV); break;
    case AV_FMLA:
    case AV_FMLS:
    case AV_FNMLA:
    case AV_FNMLS:
    case AV_FNMUL: {
        // Chained: the product rounds, then the sum; both raise their flags.
        const uint64_t p = kiv_fp_binary(&c, x, y, w, KIV_FP_MUL);
        if (op == AV_FNMUL)
            r = p ^ s;
        else if (op == AV_FMLA)
            r = kiv_fp_binary(&c, add, p, w, KIV_FP_ADD);
        else if (op == AV_FMLS)
            r = kiv_fp_binary(&c, add, p ^ s, w, KIV_FP_ADD);
        else if (op == AV_FNMLA)
            r = kiv_fp_binary(&c, add ^ s, p ^ s, w, KIV_FP_ADD);
        else
            r = kiv_fp_binary(&c, add ^ s, p, w, KIV_FP_ADD);
        break;
    }
    case AV_FMA: r = kiv_fp_fma(&c, add, x, y, w); break;
    case AV_FMS: r = kiv_fp_fma(&c, add, x ^ s, y, w); break;
    case AV_FNMA: r = kiv_fp_fma(&c, add ^ s, x ^ s, y, w); break;
    case AV_FNMS: r = kiv_fp_fma(&c, add ^ s, x, y, w); break;
    case AV_FSQRT: r = kiv_fp_unary(&c, x, w, KIV_FP_SQRT); break;
    case AV_FCMP:
    case AV_FCMPE: r = kiv_fp_compare(&c, x, y, w, op == AV_FCMPE); break;
    case AV_FCVT: r = kiv_fp_convert(&c, x, w, param & 0xFF, rm); break;
    case AV_FTOI: r = kiv_arm_soft_to_int(&c, x, (int)w, (int)iw, uns, (int)fbits, (int)rm); break;
    case AV_ITOF: {
        // The packer rounds by the control word's mode: the code's mode for this one call.
        const uint32_t fpcr = c.fpcr;
        c.fpcr = (fpcr & ~FPSCR_RMODE) | rm << 22;
        r = kiv_arm_soft_from_int(&c, x, (int)iw, (int)w, uns, (int)fbits);
        c.fpcr = fpcr;
        break;
    }
    case AV_FROUND: r = kiv_fp_round(&c, x, w, rm, param & 1); break;
    case AV_FMIN:
    case AV_FMAX: r = kiv_fp_minmax(&c, x, y, w, op == AV_FMIN, 0); break;
    case AV_FMINNM:
    case AV_FMAXNM: r = kiv_fp_minmax(&c, x, y, w, op == AV_FMINNM, 1); break;
    case AV_FABD: r = kiv_fp_binary(&c, x, y, w, KIV_FP_ABD); break;
    case AV_FCEQ: r = kiv_fp_compare(&c, x, y, w, 0) == 6 ? ones : 0; break;
    case AV_FCGE:
    case AV_FCGT:
    case AV_FACGE:
    case AV_FACGT: {
        const bool abs = op == AV_FACGE || op == AV_FACGT;
        const uint32_t code = kiv_fp_compare(&c, abs ? x & ~s : x, abs ? y & ~s : y, w, 1);
        const bool ge = op == AV_FCGE || op == AV_FACGE;
        r = (code == 2 || (ge && code == 6)) ? ones : 0;
        break;
    }
    case AV_FRECPE: r = kiv_fp_unary(&c, x, w, KIV_FP_RECPE); break;
    case AV_FRSQRTE: r = kiv_fp_unary(&c, x, w, KIV_FP_RSQRTE); break;
    case AV_FRECPS: r = step(&c, x, y, false); break;
    case AV_FRSQRTS: r = step(&c, x, y, true); break;
    case AV_URECPE: r = kiv_arm_soft_urecpe32((uint32_t)x); break;
    case AV_URSQRTE: r = kiv_arm_soft_ursqrte32((uint32_t)x); break;
    default: return 0;
    }
    cpu->fpscr = fpscr | (c.fpsr & FLAGS);
    return r;
}

} // extern "C"

/* Scalar floating-point kernels: arithmetic, fused multiply-add, square roots, minimum and
 * maximum, comparisons, rounding to integral values, conversions between half, single and
 * double precision and to and from integers, under each rounding mode and with FZ and DN;
 * the checksums cover result bits and the cumulative flags. */
#include "shim.h"

/* Hashes the results of a fixed sequence of operations under one FPCR setting after another. For
   each setting main clears FPSR, calls kernel and reads the flags back, then prints both and folds
   them into a total. The helpers that reinterpret bits let mix see exact patterns, so NaN payloads
   and signed zeros count. The state of rnd() runs on from one setting to the next and mix depends
   on order, so adding, dropping or moving a draw or a mix changes all later output. */
static u64 get_fpsr(void)
{
    u64 v;
    __asm__ volatile("mrs %0, fpsr" : "=r"(v));
    return v;
}
static void set_fpsr(u64 v)
{
    __asm__ volatile("msr fpsr, %0" ::"r"(v));
}
static void set_fpcr(u64 v)
{
    __asm__ volatile("msr fpcr, %0" ::"r"(v));
}

static u64 bits_d(double d)
{
    union {
        double d;
        u64 u;
    } v = {d};
    return v.u;
}
static u32 bits_f(float f)
{
    union {
        float f;
        u32 u;
    } v = {f};
    return v.u;
}
static double from_bits_d(u64 u)
{
    union {
        u64 u;
        double d;
    } v = {u};
    return v.d;
}
static float from_bits_f(u32 u)
{
    union {
        u32 u;
        float f;
    } v = {u};
    return v.f;
}

/* Operands: mostly moderate numbers, now and then a subnormal, an infinity or a NaN. */
static double operand_d(void)
{
    /* The low four bits choose the class, so each special case comes up about once in 16 draws.
       The default case uses biased exponents 1000 to 1255, that is 2^-23 to 2^232. */
    u64 r = rnd();
    switch (r & 15) {
    case 0: return from_bits_d(r >> 12);                           /* subnormal */
    /* The shift leaves 51 bits, all below the quiet bit, so a NaN made here is signalling and
       raises the invalid flag when used in arithmetic. */
    case 1: return from_bits_d(0x7FF0000000000000ull | (r >> 13)); /* NaN or infinity */
    case 2: return (double)(i64)(r >> 8);
    default:
        return from_bits_d(((r >> 4) & 0x800FFFFFFFFFFFFFull) | ((u64)(1000 + (r >> 56)) << 52));
    }
}
static float operand_f(void)
{
    u64 r = rnd();
    switch (r & 15) {
    case 0: return from_bits_f((u32)(r >> 41));
    case 1: return from_bits_f(0x7F800000u | (u32)(r >> 42));
    case 2: return (float)(i32)(r >> 40);
    default: return from_bits_f((u32)(((r >> 4) & 0x807FFFFFu) | ((100 + (r >> 58)) << 23)));
    }
}

static double sqrt_d(double x)
{
    double r;
    __asm__("fsqrt %d0, %d1" : "=w"(r) : "w"(x));
    return r;
}
static float sqrt_f(float x)
{
    float r;
    __asm__("fsqrt %s0, %s1" : "=w"(r) : "w"(x));
    return r;
}
static double frintx_d(double x)
{
    double r;
    /* FRINTX rounds in the FPCR mode and raises the inexact flag when the value changes; FRINTI
       below rounds the same way without that flag. */
    __asm__ volatile("frintx %d0, %d1" : "=w"(r) : "w"(x));
    return r;
}
static float frinti_f(float x)
{
    float r;
    __asm__ volatile("frinti %s0, %s1" : "=w"(r) : "w"(x));
    return r;
}
static u32 fcmpe_d(double a, double b)
{
    u64 v;
    /* FCMPE raises invalid for quiet NaNs too. NZCV sits in bits 31 to 28, so the shift yields 8
       for less, 6 for equal, 2 for greater and 3 for unordered. */
    __asm__ volatile("fcmpe %d1, %d2\n mrs %0, nzcv" : "=r"(v) : "w"(a), "w"(b) : "cc");
    return (u32)(v >> 28);
}

static u64 mix(u64 h, u64 v)
{
    /* A product carries only upwards, so the shifted term brings high bits of the old hash back
       down. */
    return (h ^ v) * 0x100000001B3ull + (h >> 29);
}

static u64 kernel(int rounds)
{
    u64 h = 0;
    double acc = 0;
    float facc = 0;
    for (int i = 0; i < rounds; i++) {
        double a = operand_d(), b = operand_d(), c = operand_d();
        float x = operand_f(), y = operand_f(), z = operand_f();
        h = mix(h, bits_d(a + b));
        h = mix(h, bits_d(a - c));
        h = mix(h, bits_d(a * b));
        h = mix(h, bits_d(a / b));
        h = mix(h, bits_d(__builtin_fma(a, b, c)));
        h = mix(h, bits_d(sqrt_d(a)));
        h = mix(h, bits_d(__builtin_fmin(a, b)));
        h = mix(h, bits_d(__builtin_fmax(b, c)));
        h = mix(h, bits_f(x + y));
        h = mix(h, bits_f(x * y - z));
        h = mix(h, bits_f(x / z));
        h = mix(h, bits_f(__builtin_fmaf(x, y, z)));
        h = mix(h, bits_f(sqrt_f(y)));
        h = mix(h, bits_d(__builtin_floor(a)) ^ bits_d(__builtin_ceil(b)));
        h = mix(h, bits_d(__builtin_trunc(c)) ^ bits_d(__builtin_round(a)));
        h = mix(h, bits_f(__builtin_roundevenf(x)) ^ bits_f(frinti_f(y)));
        h = mix(h, bits_d(frintx_d(b)));
        h = mix(h, fcmpe_d(a, b));
        h = mix(h, (u64)(a < b) | (u64)(x <= y) << 1 | (u64)(c == c) << 2);
        h = mix(h, bits_f((float)a) ^ bits_d((double)x));
        __fp16 hx = (__fp16)x, hd = (__fp16)a;
        u16 hb, hdb;
        __builtin_memcpy(&hb, &hx, 2);
        __builtin_memcpy(&hdb, &hd, 2);
        /* The shift binds tighter than the xor: hb 0x3C00 and hdb 0x4000 give 0x40003C00. */
        h = mix(h, hb ^ (u64)hdb << 16);
        h = mix(h, bits_f((float)hx) ^ bits_d((double)hd));
        h = mix(h, (u64)(i64)a ^ (u64)(i32)x);
        h = mix(h, (u64)a ^ (u64)(u32)y);
        h = mix(h, bits_d((double)(i64)rnd()) ^ bits_f((float)(u32)rnd()));
        h = mix(h, bits_f((float)(u64)rnd()) ^ bits_d((double)(i32)rnd()));
        /* These two carry over between rounds; once a NaN gets in, it stays until the end. */
        acc = acc * 0.5 + a * b;
        facc = facc * 0.25f + x;
    }
    return mix(mix(h, bits_d(acc)), bits_f(facc));
}

int main(void)
{
    u64 total = 0;
    /* Every rounding mode, then flush-to-zero and the default NaN, then AHP. */
    static const u64 fpcrs[] = {
        0, 1u << 22, 2u << 22, 3u << 22, 1u << 24, 1u << 25, 3u << 24 | 2u << 22, 1u << 26};
    for (unsigned k = 0; k < sizeof fpcrs / sizeof fpcrs[0]; k++) {
        set_fpcr(fpcrs[k]);
        /* The flags are cumulative, so those of the previous setting would otherwise show up in
           this one. */
        set_fpsr(0);
        u64 h = kernel(400);
        u64 flags = get_fpsr();
        put_kv("kernel", h);
        put_kv("fpsr", flags);
        total = mix(total, h ^ flags);
    }
    set_fpcr(0);
    put_kv("total", total);
    return (int)total;
}

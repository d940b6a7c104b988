/* The runtime-library functions a code module needs, since it links no C library and
 * imports nothing: the memory functions LLVM calls for block copies, 128-bit division,
 * the rounding, fused multiply-add, remainder and half-precision conversion functions that
 * LLVM's intrinsics and instructions become on a host without the matching instructions,
 * the DLL entry, and _fltused, which the Windows target references from every object that
 * uses floating point.
 *
 * Everything is integer arithmetic on bit patterns: a floating-point intrinsic here could
 * be lowered back into a call of the very function that implements it. Rounding is to
 * nearest with ties to even, the host state every guest thread starts with. */
#include "common/cpu/recompiler/rtlib/rtlib.h"

#pragma comment(linker, "-exclude-symbols:memcpy")
#pragma comment(linker, "-exclude-symbols:memmove")
#pragma comment(linker, "-exclude-symbols:memset")
#pragma comment(linker, "-exclude-symbols:memcmp")
#pragma comment(linker, "-exclude-symbols:__udivti3")
#pragma comment(linker, "-exclude-symbols:__umodti3")
#pragma comment(linker, "-exclude-symbols:round")
#pragma comment(linker, "-exclude-symbols:roundf")
#pragma comment(linker, "-exclude-symbols:floor")
#pragma comment(linker, "-exclude-symbols:floorf")
#pragma comment(linker, "-exclude-symbols:ceil")
#pragma comment(linker, "-exclude-symbols:ceilf")
#pragma comment(linker, "-exclude-symbols:trunc")
#pragma comment(linker, "-exclude-symbols:truncf")
#pragma comment(linker, "-exclude-symbols:rint")
#pragma comment(linker, "-exclude-symbols:rintf")
#pragma comment(linker, "-exclude-symbols:nearbyint")
#pragma comment(linker, "-exclude-symbols:nearbyintf")
#pragma comment(linker, "-exclude-symbols:roundeven")
#pragma comment(linker, "-exclude-symbols:roundevenf")
#pragma comment(linker, "-exclude-symbols:fma")
#pragma comment(linker, "-exclude-symbols:fmaf")
#pragma comment(linker, "-exclude-symbols:__divti3")
#pragma comment(linker, "-exclude-symbols:__modti3")
#pragma comment(linker, "-exclude-symbols:fmod")
#pragma comment(linker, "-exclude-symbols:fmodf")
#pragma comment(linker, "-exclude-symbols:lround")
#pragma comment(linker, "-exclude-symbols:lroundf")
#pragma comment(linker, "-exclude-symbols:llround")
#pragma comment(linker, "-exclude-symbols:llroundf")
#pragma comment(linker, "-exclude-symbols:__extendhfsf2")
#pragma comment(linker, "-exclude-symbols:__truncsfhf2")
#pragma comment(linker, "-exclude-symbols:__truncdfhf2")
#pragma comment(linker, "-exclude-symbols:DllMainCRTStartup")
#pragma comment(linker, "-exclude-symbols:_fltused")

int _fltused = 0x9875;

int DllMainCRTStartup(void *instance, u32 reason, void *reserved)
{
    (void)instance;
    (void)reason;
    (void)reserved;
    return 1;
}

void *memcpy(void *restrict dst, const void *restrict src, size_t n)
{
    u8 *d = (u8 *)dst;
    const u8 *s = (const u8 *)src;
    for (; n >= 8; n -= 8, d += 8, s += 8)
        *(gu64 *)d = *(const gu64 *)s;
    while (n--)
        *d++ = *s++;
    return dst;
}

void *memmove(void *dst, const void *src, size_t n)
{
    u8 *d = (u8 *)dst;
    const u8 *s = (const u8 *)src;
    if (d == s || !n)
        return dst;
    if ((uintptr_t)d - (uintptr_t)s >= n)
        return memcpy(dst, src, n); /* no overlap that a forward copy would trample */
    while (n--)
        d[n] = s[n];
    return dst;
}

void *memset(void *dst, int v, size_t n)
{
    u8 *d = (u8 *)dst;
    u64 w = (u8)v * 0x0101010101010101ull;
    for (; n >= 8; n -= 8, d += 8)
        *(gu64 *)d = w;
    while (n--)
        *d++ = (u8)v;
    return dst;
}

int memcmp(const void *a, const void *b, size_t n)
{
    const u8 *p = (const u8 *)a, *q = (const u8 *)b;
    for (size_t i = 0; i < n; i++)
        if (p[i] != q[i])
            return p[i] < q[i] ? -1 : 1;
    return 0;
}

static u32 msb128(u128 v)
{
    return (v >> 64) ? 127 - (u32)__builtin_clzll((u64)(v >> 64))
                     : 63 - (u32)__builtin_clzll((u64)v | 1);
}

/* Shift-and-subtract division; a 64-bit divisor and dividend use the host's divide. */
static u128 udivmod128(u128 a, u128 b, u128 *rem)
{
    if (b == 0) {
        *rem = 0;
        return 0; /* the caller's division by zero is undefined; this one stays quiet */
    }
    if ((a >> 64) == 0 && (b >> 64) == 0) {
        *rem = (u64)a % (u64)b;
        return (u64)a / (u64)b;
    }
    if (b > a) {
        *rem = a;
        return 0;
    }
    u32 k = msb128(a) - msb128(b); /* b << k has its top bit where a has */
    u128 d = b << k, q = 0;
    for (u32 i = 0; i <= k; i++) {
        q <<= 1;
        if (a >= d) {
            a -= d;
            q |= 1;
        }
        d >>= 1;
    }
    *rem = a;
    return q;
}

u128 __udivti3(u128 a, u128 b)
{
    u128 r;
    return udivmod128(a, b, &r);
}

u128 __umodti3(u128 a, u128 b)
{
    u128 r;
    udivmod128(a, b, &r);
    return r;
}

typedef __int128 i128;

/* Signed division truncates toward zero; the remainder takes the dividend's sign. */
i128 __divti3(i128 a, i128 b)
{
    u128 ua = a < 0 ? 0 - (u128)a : (u128)a, ub = b < 0 ? 0 - (u128)b : (u128)b, r;
    u128 q = udivmod128(ua, ub, &r);
    return (i128)((a < 0) != (b < 0) ? 0 - q : q);
}

i128 __modti3(i128 a, i128 b)
{
    u128 ua = a < 0 ? 0 - (u128)a : (u128)a, ub = b < 0 ? 0 - (u128)b : (u128)b, r;
    udivmod128(ua, ub, &r);
    return (i128)(a < 0 ? 0 - r : r);
}

/* Rounding to an integral value, on the bits of a binary format with fb fraction bits
 * and eb exponent bits. */
enum { RND_EVEN, RND_ZERO, RND_DOWN, RND_UP, RND_AWAY };

static u64 round_bits(u64 i, u32 fb, u32 eb, u32 mode)
{
    u64 signbit = 1ull << (fb + eb);
    u32 emax = (1u << eb) - 1, bias = emax >> 1;
    u32 e = (u32)(i >> fb) & emax;
    u32 neg = (i & signbit) != 0;
    if (e == emax)
        return (i & ((1ull << fb) - 1)) ? i | (1ull << (fb - 1)) : i; /* NaNs come back quiet */
    if (e >= bias + fb)
        return i; /* already an integer */
    if (e < bias) {
        if (!(i & ~signbit))
            return i;
        u32 one;
        switch (mode) {
        case RND_ZERO: one = 0; break;
        case RND_DOWN: one = neg; break;
        case RND_UP: one = !neg; break;
        case RND_AWAY: one = e == bias - 1; break;
        default: one = e == bias - 1 && (i & ((1ull << fb) - 1)); break;
        }
        return (i & signbit) | (one ? (u64)bias << fb : 0);
    }
    u64 m = ((1ull << fb) - 1) >> (e - bias);
    u64 frac = i & m, half = (m + 1) >> 1;
    if (!frac)
        return i;
    u32 up;
    switch (mode) {
    case RND_ZERO: up = 0; break;
    case RND_DOWN: up = neg; break;
    case RND_UP: up = !neg; break;
    case RND_AWAY: up = frac >= half; break;
    default: up = frac > half || (frac == half && (i & (m + 1))); break;
    }
    i &= ~m;
    return up ? i + (m + 1) : i; /* a carry into the exponent is the right answer */
}

static u64 dbits(double x)
{
    union {
        double d;
        u64 u;
    } v = {x};
    return v.u;
}
static double dval(u64 x)
{
    union {
        u64 u;
        double d;
    } v = {x};
    return v.d;
}
static u32 fbits(float x)
{
    union {
        float f;
        u32 u;
    } v = {x};
    return v.u;
}
static float fval(u32 x)
{
    union {
        u32 u;
        float f;
    } v = {x};
    return v.f;
}

#define ROUND_PAIR(name, mode)                                                                     \
    double name(double x)                                                                          \
    {                                                                                              \
        return dval(round_bits(dbits(x), 52, 11, mode));                                           \
    }                                                                                              \
    float name##f(float x)                                                                         \
    {                                                                                              \
        return fval((u32)round_bits(fbits(x), 23, 8, mode));                                       \
    }
ROUND_PAIR(round, RND_AWAY)
ROUND_PAIR(floor, RND_DOWN)
ROUND_PAIR(ceil, RND_UP)
ROUND_PAIR(trunc, RND_ZERO)
ROUND_PAIR(rint, RND_EVEN)
ROUND_PAIR(nearbyint, RND_EVEN)
ROUND_PAIR(roundeven, RND_EVEN)

/* Fused multiply-add, x * y + z rounded once, for a format of fb fraction bits and eb
 * exponent bits. Values are m * 2^e with integer m. */
typedef struct Unpacked {
    u32 neg, cls; /* cls: 0 zero, 1 finite, 2 infinity, 3 NaN */
    u64 m;
    i32 e;
} Unpacked;

static Unpacked unpack(u64 i, u32 fb, u32 eb)
{
    Unpacked u;
    u32 emax = (1u << eb) - 1, bias = emax >> 1;
    u32 e = (u32)(i >> fb) & emax;
    u64 f = i & ((1ull << fb) - 1);
    u.neg = (u32)(i >> (fb + eb)) & 1;
    u.m = f;
    u.e = 1 - (i32)bias - (i32)fb;
    if (e == emax)
        u.cls = f ? 3 : 2;
    else if (e == 0)
        u.cls = f ? 1 : 0;
    else {
        u.cls = 1;
        u.m = f | (1ull << fb);
        u.e = (i32)e - (i32)bias - (i32)fb;
    }
    return u;
}

/* r * 2^e (r non-zero) rounded to nearest-even into the format. */
static u64 pack_round(u32 neg, u128 r, i32 e, u32 fb, u32 eb)
{
    u32 emax = (1u << eb) - 1, bias = emax >> 1;
    i32 emin = 1 - (i32)bias - (i32)fb; /* weight of the lowest subnormal bit */
    i32 shift = (i32)msb128(r) - (i32)fb;
    if (e + shift < emin)
        shift = emin - e;
    u128 mant;
    if (shift <= 0) {
        mant = r << -shift;
    } else if (shift >= 128) {
        mant = 0; /* r is below 2^127, less than half the lowest bit */
    } else {
        mant = r >> shift;
        u128 rem = r & (((u128)1 << shift) - 1), half = (u128)1 << (shift - 1);
        if (rem > half || (rem == half && (mant & 1)))
            mant++;
        if (mant >> (fb + 1)) {
            mant >>= 1;
            shift++;
        }
    }
    u64 sign = (u64)neg << (fb + eb);
    if (!(mant >> fb))
        return sign | (u64)mant; /* subnormal or zero */
    i64 biased = (i64)e + shift + fb + bias;
    if (biased >= emax)
        return sign | ((u64)emax << fb);
    return sign | ((u64)biased << fb) | ((u64)mant & ((1ull << fb) - 1));
}

static u64 fma_bits(u64 xi, u64 yi, u64 zi, u32 fb, u32 eb)
{
    Unpacked x = unpack(xi, fb, eb), y = unpack(yi, fb, eb), z = unpack(zi, fb, eb);
    u64 qnan = ((1ull << eb) - 1) << fb | 1ull << (fb - 1);
    u64 quiet = 1ull << (fb - 1);
    if (x.cls == 3)
        return xi | quiet;
    if (y.cls == 3)
        return yi | quiet;
    if (z.cls == 3)
        return zi | quiet;
    u32 pneg = x.neg ^ y.neg;
    u64 inf = ((1ull << eb) - 1) << fb;
    if (x.cls == 2 || y.cls == 2) {
        if (x.cls == 0 || y.cls == 0)
            return qnan; /* zero times infinity */
        if (z.cls == 2 && z.neg != pneg)
            return qnan;
        return ((u64)pneg << (fb + eb)) | inf;
    }
    if (z.cls == 2)
        return zi;
    if (x.cls == 0 || y.cls == 0) {
        /* An exact zero product: z, or a zero whose sign follows the rules of addition. */
        if (z.cls != 0)
            return zi;
        return ((u64)(pneg & z.neg) << (fb + eb));
    }
    u128 p = (u128)x.m * y.m;
    i32 pe = x.e + y.e;
    if (z.cls == 0)
        return pack_round(pneg, p, pe, fb, eb);
    /* Both to a top bit at 124, then align the smaller with a sticky bit. */
    u128 zm = z.m;
    i32 ze = z.e;
    u32 ps = 124 - msb128(p), zs = 124 - msb128(zm);
    p <<= ps;
    pe -= (i32)ps;
    zm <<= zs;
    ze -= (i32)zs;
    u32 big_neg = pneg, small_neg = z.neg;
    u128 big = p, small = zm;
    i32 e = pe, d = pe - ze;
    if (d < 0 || (d == 0 && zm > p)) {
        big = zm, small = p, big_neg = z.neg, small_neg = pneg, e = ze, d = -d;
    }
    if (d >= 127)
        small = small != 0;
    else if (d > 0)
        small = (small >> d) | ((small & (((u128)1 << d) - 1)) != 0);
    u128 r = big_neg == small_neg ? big + small : big - small;
    if (r == 0)
        return 0; /* exact cancellation gives +0 when rounding to nearest */
    return pack_round(big_neg, r, e, fb, eb);
}

double fma(double x, double y, double z)
{
    return dval(fma_bits(dbits(x), dbits(y), dbits(z), 52, 11));
}
float fmaf(float x, float y, float z)
{
    return fval((u32)fma_bits(fbits(x), fbits(y), fbits(z), 23, 8));
}

/* x - n * y with n = trunc(x / y), which is always exact: the remainder of the mantissas,
 * brought down from x's exponent to y's a few bits at a time. */
static u64 fmod_bits(u64 xi, u64 yi, u32 fb, u32 eb)
{
    Unpacked x = unpack(xi, fb, eb), y = unpack(yi, fb, eb);
    u64 signbit = 1ull << (fb + eb), qnan = ((1ull << eb) - 1) << fb | 1ull << (fb - 1);
    if (x.cls == 3)
        return xi | 1ull << (fb - 1);
    if (y.cls == 3)
        return yi | 1ull << (fb - 1);
    if (x.cls == 2 || y.cls == 0)
        return qnan;
    if (y.cls == 2 || x.cls == 0 || (xi & ~signbit) < (yi & ~signbit))
        return xi;
    u64 r = x.m % y.m;
    for (i32 e = x.e; e > y.e && r;) {
        u32 k = e - y.e > 10 ? 10 : (u32)(e - y.e); /* r < 2^53, so r << 10 fits */
        r = (r << k) % y.m;
        e -= (i32)k;
    }
    if (!r)
        return xi & signbit;
    return pack_round(x.neg, r, y.e, fb, eb); /* exact */
}

double fmod(double x, double y)
{
    return dval(fmod_bits(dbits(x), dbits(y), 52, 11));
}
float fmodf(float x, float y)
{
    return fval((u32)fmod_bits(fbits(x), fbits(y), 23, 8));
}

/* Conversions through the library's floating-point routines, at the state every guest
 * thread's host side starts with: round to nearest, no flushing, no default NaN. Only
 * fpcr and fpsr of the record are touched. */
static u64 convert_bits(u64 x, u32 from, u32 to)
{
    CPU t;
    t.fpcr = 0;
    t.fpsr = 0;
    return kiv_fp_convert(&t, x, from, to, 0);
}
static u64 to_int_bits(u64 x, u32 fwidth, u32 iwidth, u32 mode)
{
    CPU t;
    t.fpcr = 0;
    t.fpsr = 0;
    return kiv_fp_to_int(&t, x, fwidth, iwidth, 0, 0, mode);
}

typedef union Half {
    _Float16 h;
    u16 u;
} Half;

float __extendhfsf2(_Float16 h)
{
    Half v = {h};
    return fval((u32)convert_bits(v.u, 16, 32));
}
_Float16 __truncsfhf2(float f)
{
    Half v;
    v.u = (u16)convert_bits(fbits(f), 32, 16);
    return v.h;
}
_Float16 __truncdfhf2(double d)
{
    Half v;
    v.u = (u16)convert_bits(dbits(d), 64, 16);
    return v.h;
}

/* LLVM calls lround and lroundf for results of 32 and of 64 bits alike, so they return
 * 64 bits (a caller of the 32-bit form reads the low half); out-of-range values saturate,
 * as the guest's own conversions do. */
long long lround(double x)
{
    return (long long)to_int_bits(dbits(x), 64, 64, 4);
}
long long lroundf(float x)
{
    return (long long)to_int_bits(fbits(x), 32, 64, 4);
}
long long llround(double x)
{
    return (long long)to_int_bits(dbits(x), 64, 64, 4);
}
long long llroundf(float x)
{
    return (long long)to_int_bits(fbits(x), 32, 64, 4);
}

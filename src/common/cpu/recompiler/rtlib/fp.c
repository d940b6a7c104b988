/* Floating-point routines of the run-time support library: the architecture's arithmetic in
 * half, single and double precision as integer software arithmetic on bit patterns.
 *
 * Every routine follows one path: unpack the operands (flushing subnormal inputs with FZ,
 * or FZ16 for half precision), settle NaNs and the special cases, compute the exact result
 * as magnitude x 2^exponent (a sticky bit in the magnitude's lowest place where bits were
 * dropped, always far below the rounding position), and round once. Rounding detects
 * tininess before rounding, as the architecture does. Flags are ORed into fpsr and never
 * cleared; no routine traps, reads the host's floating-point state or uses a host
 * floating-point instruction, so the result does not depend on the optimiser or on the
 * host's rounding mode. */
#include "common/cpu/recompiler/rtlib/rtlib.h"

#pragma comment(linker, "-exclude-symbols:kiv_fp_binary")
#pragma comment(linker, "-exclude-symbols:kiv_fp_fma")
#pragma comment(linker, "-exclude-symbols:kiv_fp_minmax")
#pragma comment(linker, "-exclude-symbols:kiv_fp_unary")
#pragma comment(linker, "-exclude-symbols:kiv_fp_compare")
#pragma comment(linker, "-exclude-symbols:kiv_fp_convert")
#pragma comment(linker, "-exclude-symbols:kiv_fp_round")
#pragma comment(linker, "-exclude-symbols:kiv_fp_to_int")
#pragma comment(linker, "-exclude-symbols:kiv_fp_from_int")

enum {
    FPSR_IOC = 1u << 0,
    FPSR_DZC = 1u << 1,
    FPSR_OFC = 1u << 2,
    FPSR_UFC = 1u << 3,
    FPSR_IXC = 1u << 4,
    FPSR_IDC = 1u << 7,
};
enum {
    FPCR_FZ16 = 1u << 19,
    FPCR_FZ = 1u << 24,
    FPCR_DN = 1u << 25,
    FPCR_AHP = 1u << 26,
};
enum { RM_EVEN, RM_PLUS, RM_MINUS, RM_ZERO, RM_AWAY, RM_ODD };
enum { FT_ZERO, FT_NUM, FT_INF, FT_QNAN, FT_SNAN };

/* One format: F fraction bits, E exponent bits. */
typedef struct Fmt {
    u32 width, F, E;
    i32 bias;
} Fmt;
static Fmt fmt_of(u32 width)
{
    Fmt f;
    f.width = width;
    if (width == 16)
        f.F = 10, f.E = 5;
    else if (width == 32)
        f.F = 23, f.E = 8;
    else
        f.width = 64, f.F = 52, f.E = 11;
    f.bias = (i32)(1u << (f.E - 1)) - 1;
    return f;
}
static u64 sign_bit(Fmt f)
{
    return 1ull << (f.width - 1);
}
static u64 fp_zero(Fmt f, u32 sign)
{
    return sign ? sign_bit(f) : 0;
}
static u64 fp_inf(Fmt f, u32 sign)
{
    return fp_zero(f, sign) | ((1ull << f.E) - 1) << f.F;
}
static u64 fp_max_normal(Fmt f, u32 sign)
{
    return fp_zero(f, sign) | (((1ull << f.E) - 2) << f.F) | ((1ull << f.F) - 1);
}
static u64 fp_default_nan(Fmt f)
{
    return fp_inf(f, 0) | 1ull << (f.F - 1);
}
/* 2.0, 1.5 and 1.0 with a sign: the fixed results of FMULX, FRSQRTS and FRECPS. */
static u64 fp_const(Fmt f, u32 sign, i32 exp, u64 top_frac)
{
    return fp_zero(f, sign) | (u64)(exp + f.bias) << f.F | top_frac << (f.F - 1);
}

/* An unpacked operand: value = mant x 2^exp for FT_NUM. */
typedef struct Val {
    u32 type, sign;
    u64 mant;
    i32 exp;
} Val;

static u32 msb64(u64 v)
{
    return 63 - (u32)__builtin_clzll(v | 1);
}
static u32 msb128(u128 v)
{
    return (v >> 64) ? 64 + msb64((u64)(v >> 64)) : msb64((u64)v);
}

/* flush: whether a subnormal input becomes a zero; ahp: half precision's alternative
 * format, which has no infinities or NaNs. */
static Val unpack(CPU *c, u64 x, Fmt f, u32 flush, u32 ahp)
{
    Val v;
    u32 e = (u32)(x >> f.F) & ((1u << f.E) - 1);
    u64 frac = x & ((1ull << f.F) - 1);
    v.sign = (u32)(x >> (f.width - 1)) & 1;
    v.mant = 0;
    v.exp = 0;
    if (e == 0) {
        if (!frac) {
            v.type = FT_ZERO;
        } else if (flush) {
            v.type = FT_ZERO;
            if (f.width != 16) /* FZ16 flushes half precision without the flag */
                c->fpsr |= FPSR_IDC;
        } else {
            v.type = FT_NUM;
            v.mant = frac;
            v.exp = 1 - f.bias - (i32)f.F;
        }
    } else if (e == (1u << f.E) - 1 && !(f.width == 16 && ahp)) {
        if (!frac)
            v.type = FT_INF;
        else
            v.type = (frac >> (f.F - 1)) & 1 ? FT_QNAN : FT_SNAN;
    } else {
        v.type = FT_NUM;
        v.mant = frac | 1ull << f.F;
        v.exp = (i32)e - f.bias - (i32)f.F;
    }
    return v;
}
/* The flush setting of arithmetic on this format: FZ16 for half precision, FZ otherwise. */
static u32 flush_of(CPU *c, Fmt f)
{
    return f.width == 16 ? (c->fpcr & FPCR_FZ16) != 0 : (c->fpcr & FPCR_FZ) != 0;
}
static Val unpack_op(CPU *c, u64 x, Fmt f)
{
    return unpack(c, x, f, flush_of(c, f), 0);
}
static u32 is_nan(const Val *v)
{
    return v->type == FT_QNAN || v->type == FT_SNAN;
}

static u64 process_nan(CPU *c, const Val *v, u64 x, Fmt f)
{
    u64 r = x & ((sign_bit(f) << 1) - 1);
    if (v->type == FT_SNAN) {
        r |= 1ull << (f.F - 1);
        c->fpsr |= FPSR_IOC;
    }
    return (c->fpcr & FPCR_DN) ? fp_default_nan(f) : r;
}
/* The first signalling NaN, else the first quiet NaN; 1 when one was found. */
static u32 process_nans(CPU *c, const Val *a, u64 xa, const Val *b, u64 xb, Fmt f, u64 *r)
{
    if (a->type == FT_SNAN)
        *r = process_nan(c, a, xa, f);
    else if (b->type == FT_SNAN)
        *r = process_nan(c, b, xb, f);
    else if (a->type == FT_QNAN)
        *r = process_nan(c, a, xa, f);
    else if (b->type == FT_QNAN)
        *r = process_nan(c, b, xb, f);
    else
        return 0;
    return 1;
}
static u32 process_nans3(CPU *c, const Val *a, u64 xa, const Val *b, u64 xb, const Val *d, u64 xd,
                         Fmt f, u64 *r)
{
    if (a->type == FT_SNAN)
        *r = process_nan(c, a, xa, f);
    else if (b->type == FT_SNAN)
        *r = process_nan(c, b, xb, f);
    else if (d->type == FT_SNAN)
        *r = process_nan(c, d, xd, f);
    else if (a->type == FT_QNAN)
        *r = process_nan(c, a, xa, f);
    else if (b->type == FT_QNAN)
        *r = process_nan(c, b, xb, f);
    else if (d->type == FT_QNAN)
        *r = process_nan(c, d, xd, f);
    else
        return 0;
    return 1;
}
static u64 invalid(CPU *c, Fmt f)
{
    c->fpsr |= FPSR_IOC;
    return fp_default_nan(f);
}

/* mag x 2^exp (mag non-zero) rounded once into the format. flush: a tiny result becomes a
 * zero; ahp: half precision's alternative format, whose overflow is invalid instead. */
static u64 round_to(CPU *c, u32 sign, u128 mag, i32 exp, Fmt f, u32 mode, u32 flush, u32 ahp)
{
    const i32 min_exp = 1 - f.bias;
    i32 e = (i32)msb128(mag) + exp; /* the value is 1.xxx x 2^e */
    if (flush && e < min_exp) {
        c->fpsr |= FPSR_UFC;
        return fp_zero(f, sign);
    }
    i32 biased = e - min_exp + 1;
    if (biased < 0)
        biased = 0;
    /* The integer mantissa is the value over 2^(eff - F); the rest is the rounding error. */
    i32 eff = biased ? e : min_exp;
    i32 shift = eff - (i32)f.F - exp;
    u64 int_mant;
    u32 err_zero, err_cmp; /* error against one half: 0 below, 1 equal, 2 above */
    if (shift <= 0) {
        int_mant = (u64)(mag << -shift);
        err_zero = 1, err_cmp = 0;
    } else if (shift < 128) {
        int_mant = (u64)(mag >> shift);
        u128 rem = mag & (((u128)1 << shift) - 1), half = (u128)1 << (shift - 1);
        err_zero = rem == 0;
        err_cmp = rem < half ? 0 : rem == half ? 1 : 2;
    } else {
        int_mant = 0;
        err_zero = 0;
        err_cmp = shift > 128 ? 0 : mag < ((u128)1 << 127) ? 0 : mag == ((u128)1 << 127) ? 1 : 2;
    }
    if (biased == 0 && !err_zero)
        c->fpsr |= FPSR_UFC;
    u32 round_up, overflow_to_inf;
    switch (mode) {
    case RM_EVEN:
        round_up = err_cmp == 2 || (err_cmp == 1 && (int_mant & 1));
        overflow_to_inf = 1;
        break;
    case RM_PLUS:
        round_up = !err_zero && !sign;
        overflow_to_inf = !sign;
        break;
    case RM_MINUS:
        round_up = !err_zero && sign;
        overflow_to_inf = sign;
        break;
    case RM_AWAY:
        round_up = err_cmp >= 1;
        overflow_to_inf = 1;
        break;
    default: /* toward zero, and to odd */
        round_up = 0;
        overflow_to_inf = 0;
        break;
    }
    if (round_up) {
        int_mant++;
        if (int_mant == 1ull << f.F)
            biased = 1; /* a subnormal rounded up to the smallest normal */
        if (int_mant == 1ull << (f.F + 1)) {
            biased++;
            int_mant >>= 1;
        }
    }
    if (!err_zero && mode == RM_ODD)
        int_mant |= 1;
    u64 r;
    u32 inexact = !err_zero;
    if (!(f.width == 16 && ahp)) {
        if (biased >= (i32)(1u << f.E) - 1) {
            r = overflow_to_inf ? fp_inf(f, sign) : fp_max_normal(f, sign);
            c->fpsr |= FPSR_OFC;
            inexact = 1;
        } else {
            r = fp_zero(f, sign) | (u64)biased << f.F | (int_mant & ((1ull << f.F) - 1));
        }
    } else if (biased >= (i32)(1u << f.E)) {
        r = fp_zero(f, sign) | (sign_bit(f) - 1);
        c->fpsr |= FPSR_IOC;
        inexact = 0;
    } else {
        r = fp_zero(f, sign) | (u64)biased << f.F | (int_mant & ((1ull << f.F) - 1));
    }
    if (inexact)
        c->fpsr |= FPSR_IXC;
    return r;
}
/* Rounding of an arithmetic result: the format's flush setting, the IEEE half format. */
static u64 round_op(CPU *c, u32 sign, u128 mag, i32 exp, Fmt f, u32 mode)
{
    return round_to(c, sign, mag, exp, f, mode, flush_of(c, f), 0);
}
static u32 fpcr_mode(CPU *c)
{
    return (c->fpcr >> 22) & 3;
}
/* An exact zero sum takes its sign from the rounding mode. */
static u64 zero_sum(CPU *c, Fmt f)
{
    return fp_zero(f, fpcr_mode(c) == RM_MINUS);
}

/* Two signed magnitudes summed exactly enough for one rounding: both brought to a top bit
 * at 124, the smaller shifted down with a sticky bit. Operands have at most 106
 * significant bits, so a sticky bit only arises where cancellation is at most one bit. */
static u64 add_values(CPU *c, u32 sa, u128 ma, i32 ea, u32 sb, u128 mb, i32 eb, Fmt f)
{
    u32 ka = 124 - msb128(ma), kb = 124 - msb128(mb);
    ma <<= ka, ea -= (i32)ka;
    mb <<= kb, eb -= (i32)kb;
    if (eb > ea || (eb == ea && mb > ma)) {
        u128 tm = ma;
        ma = mb, mb = tm;
        i32 te = ea;
        ea = eb, eb = te;
        u32 ts = sa;
        sa = sb, sb = ts;
    }
    i32 d = ea - eb;
    if (d >= 127)
        mb = mb != 0;
    else if (d > 0)
        mb = (mb >> d) | ((mb & (((u128)1 << d) - 1)) != 0);
    u128 r = sa == sb ? ma + mb : ma - mb;
    if (r == 0)
        return zero_sum(c, f);
    return round_op(c, sa, r, ea, f, fpcr_mode(c));
}

static u64 fp_add(CPU *c, u64 xa, u64 xb, Fmt f, u32 negate_b)
{
    Val a = unpack_op(c, xa, f), b = unpack_op(c, xb, f);
    u64 r;
    if (process_nans(c, &a, xa, &b, xb, f, &r))
        return r;
    b.sign ^= negate_b;
    if (a.type == FT_INF && b.type == FT_INF && a.sign != b.sign)
        return invalid(c, f);
    if (a.type == FT_INF)
        return fp_inf(f, a.sign);
    if (b.type == FT_INF)
        return fp_inf(f, b.sign);
    if (a.type == FT_ZERO && b.type == FT_ZERO)
        return a.sign == b.sign ? fp_zero(f, a.sign) : zero_sum(c, f);
    if (a.type == FT_ZERO)
        return round_op(c, b.sign, b.mant, b.exp, f, fpcr_mode(c));
    if (b.type == FT_ZERO)
        return round_op(c, a.sign, a.mant, a.exp, f, fpcr_mode(c));
    return add_values(c, a.sign, a.mant, a.exp, b.sign, b.mant, b.exp, f);
}

static u64 fp_mul(CPU *c, u64 xa, u64 xb, Fmt f, u32 extended)
{
    Val a = unpack_op(c, xa, f), b = unpack_op(c, xb, f);
    u64 r;
    if (process_nans(c, &a, xa, &b, xb, f, &r))
        return r;
    u32 s = a.sign ^ b.sign;
    if ((a.type == FT_INF && b.type == FT_ZERO) || (a.type == FT_ZERO && b.type == FT_INF))
        return extended ? fp_const(f, s, 1, 0) : invalid(c, f);
    if (a.type == FT_INF || b.type == FT_INF)
        return fp_inf(f, s);
    if (a.type == FT_ZERO || b.type == FT_ZERO)
        return fp_zero(f, s);
    return round_op(c, s, (u128)a.mant * b.mant, a.exp + b.exp, f, fpcr_mode(c));
}

static u64 fp_div(CPU *c, u64 xa, u64 xb, Fmt f)
{
    Val a = unpack_op(c, xa, f), b = unpack_op(c, xb, f);
    u64 r;
    if (process_nans(c, &a, xa, &b, xb, f, &r))
        return r;
    u32 s = a.sign ^ b.sign;
    if ((a.type == FT_INF && b.type == FT_INF) || (a.type == FT_ZERO && b.type == FT_ZERO))
        return invalid(c, f);
    if (a.type == FT_INF || b.type == FT_ZERO) {
        if (a.type != FT_INF)
            c->fpsr |= FPSR_DZC;
        return fp_inf(f, s);
    }
    if (a.type == FT_ZERO || b.type == FT_INF)
        return fp_zero(f, s);
    /* A dividend at bit 116 over a divisor of at most 53 bits: 64 quotient bits or more. */
    u32 k = 116 - msb64(a.mant);
    u128 n = (u128)a.mant << k;
    u128 q = n / b.mant, rem = n % b.mant;
    return round_op(c, s, q << 1 | (rem != 0), a.exp - (i32)k - b.exp - 1, f, fpcr_mode(c));
}

/* addend + a x b with one rounding; FRECPS and FRSQRTS are this with a fixed addend. */
static u64 fma_values(CPU *c, const Val *d, const Val *a, const Val *b, Fmt f)
{
    u32 sp = a->sign ^ b->sign;
    u32 infp = a->type == FT_INF || b->type == FT_INF;
    u32 zerop = a->type == FT_ZERO || b->type == FT_ZERO;
    if ((a->type == FT_INF && b->type == FT_ZERO) || (a->type == FT_ZERO && b->type == FT_INF) ||
        (d->type == FT_INF && infp && d->sign != sp))
        return invalid(c, f);
    if ((d->type == FT_INF && !d->sign) || (infp && !sp))
        return fp_inf(f, 0);
    if ((d->type == FT_INF && d->sign) || (infp && sp))
        return fp_inf(f, 1);
    if (d->type == FT_ZERO && zerop)
        return d->sign == sp ? fp_zero(f, d->sign) : zero_sum(c, f);
    if (zerop)
        return round_op(c, d->sign, d->mant, d->exp, f, fpcr_mode(c));
    u128 p = (u128)a->mant * b->mant;
    if (d->type == FT_ZERO)
        return round_op(c, sp, p, a->exp + b->exp, f, fpcr_mode(c));
    return add_values(c, sp, p, a->exp + b->exp, d->sign, d->mant, d->exp, f);
}

u64 kiv_fp_fma(CPU *c, u64 addend, u64 a, u64 b, u32 width)
{
    Fmt f = fmt_of(width);
    Val vd = unpack_op(c, addend, f), va = unpack_op(c, a, f), vb = unpack_op(c, b, f);
    u64 r;
    u32 done = process_nans3(c, &vd, addend, &va, a, &vb, b, f, &r);
    /* A quiet NaN addend does not hide an invalid product. */
    if (vd.type == FT_QNAN &&
        ((va.type == FT_INF && vb.type == FT_ZERO) || (va.type == FT_ZERO && vb.type == FT_INF)))
        return invalid(c, f);
    if (done)
        return r;
    return fma_values(c, &vd, &va, &vb, f);
}

/* FRECPS (2 - a x b) and FRSQRTS ((3 - a x b) / 2), fused; a is negated before NaNs are
 * looked at, so a NaN first operand comes back with its sign flipped. */
static u64 fp_step(CPU *c, u64 xa, u64 xb, Fmt f, u32 rsqrt)
{
    xa ^= sign_bit(f);
    Val a = unpack_op(c, xa, f), b = unpack_op(c, xb, f);
    u64 r;
    if (process_nans(c, &a, xa, &b, xb, f, &r))
        return r;
    if ((a.type == FT_INF && b.type == FT_ZERO) || (a.type == FT_ZERO && b.type == FT_INF))
        return rsqrt ? fp_const(f, 0, 0, 1) : fp_const(f, 0, 1, 0);
    if (a.type == FT_INF || b.type == FT_INF)
        return fp_inf(f, a.sign ^ b.sign);
    Val k = {FT_NUM, 0, rsqrt ? 3u : 2u, 0};
    if (a.type == FT_ZERO || b.type == FT_ZERO)
        return rsqrt ? fp_const(f, 0, 0, 1) : fp_const(f, 0, 1, 0);
    if (rsqrt) {
        a.exp -= 1; /* (3 + p) / 2 = 1.5 + p / 2, exactly */
        k.exp = -1;
    }
    return fma_values(c, &k, &a, &b, f);
}

u64 kiv_fp_binary(CPU *c, u64 a, u64 b, u32 width, u32 op)
{
    Fmt f = fmt_of(width);
    switch (op) {
    case 0: return fp_add(c, a, b, f, 0);
    case 1: return fp_add(c, a, b, f, 1);
    case 2: return fp_mul(c, a, b, f, 0);
    case 3: return fp_div(c, a, b, f);
    case 4: return fp_mul(c, a, b, f, 1);
    case 5: return fp_add(c, a, b, f, 1) & (sign_bit(f) - 1);
    case 6: return fp_step(c, a, b, f, 0);
    default: return fp_step(c, a, b, f, 1);
    }
}

/* -1 below, 0 equal, 1 above, for two values that are not NaNs. */
static i32 compare_values(const Val *a, const Val *b)
{
    if (a->type == FT_INF || b->type == FT_INF) {
        if (a->type == FT_INF && b->type == FT_INF && a->sign == b->sign)
            return 0;
        if (a->type == FT_INF)
            return a->sign ? -1 : 1;
        return b->sign ? 1 : -1;
    }
    u32 za = a->type == FT_ZERO, zb = b->type == FT_ZERO;
    if (za && zb)
        return 0;
    if (za)
        return b->sign ? 1 : -1;
    if (zb)
        return a->sign ? -1 : 1;
    if (a->sign != b->sign)
        return a->sign ? -1 : 1;
    /* Same sign: the exponent of the top bit, then the mantissas aligned at bit 63. */
    i32 ta = (i32)msb64(a->mant) + a->exp, tb = (i32)msb64(b->mant) + b->exp;
    i32 mag;
    if (ta != tb) {
        mag = ta < tb ? -1 : 1;
    } else {
        u64 ma = a->mant << (63 - msb64(a->mant)), mb = b->mant << (63 - msb64(b->mant));
        mag = ma < mb ? -1 : ma > mb;
    }
    return a->sign ? -mag : mag;
}

u64 kiv_fp_minmax(CPU *c, u64 a, u64 b, u32 width, u32 minimum, u32 numeric)
{
    Fmt f = fmt_of(width);
    Val va = unpack_op(c, a, f), vb = unpack_op(c, b, f);
    if (numeric) {
        /* One quiet NaN against anything else counts as the infinity that never wins. */
        if (va.type == FT_QNAN && vb.type != FT_QNAN)
            a = fp_inf(f, !minimum), va = unpack_op(c, a, f);
        else if (va.type != FT_QNAN && vb.type == FT_QNAN)
            b = fp_inf(f, !minimum), vb = unpack_op(c, b, f);
    }
    u64 r;
    if (process_nans(c, &va, a, &vb, b, f, &r))
        return r;
    i32 cmp = compare_values(&va, &vb);
    u32 first = minimum ? cmp < 0 : cmp > 0; /* equal values take the second */
    const Val *w = first ? &va : &vb;
    if (w->type == FT_INF)
        return fp_inf(f, w->sign);
    if (w->type == FT_ZERO) {
        /* Equal zeros of opposite sign: +0 for max, -0 for min. */
        u32 s = minimum ? (va.sign | vb.sign) : (va.sign & vb.sign);
        return fp_zero(f, vb.type == FT_ZERO && va.type == FT_ZERO ? s : w->sign);
    }
    return first ? a : b; /* a number, exact as it stands */
}

u32 kiv_fp_compare(CPU *c, u64 a, u64 b, u32 width, u32 signalling)
{
    Fmt f = fmt_of(width);
    Val va = unpack_op(c, a, f), vb = unpack_op(c, b, f);
    if (is_nan(&va) || is_nan(&vb)) {
        if (va.type == FT_SNAN || vb.type == FT_SNAN || signalling)
            c->fpsr |= FPSR_IOC;
        return 3;
    }
    i32 cmp = compare_values(&va, &vb);
    return cmp == 0 ? 6 : cmp < 0 ? 8 : 2;
}

/* Integer square root of n with a sticky bit for the remainder. */
static u128 isqrt_sticky(u128 n)
{
    u128 r = 0, bit = (u128)1 << 126;
    while (bit > n)
        bit >>= 2;
    while (bit) {
        if (n >= r + bit) {
            n -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
        bit >>= 2;
    }
    return r << 1 | (n != 0);
}

static u64 fp_sqrt(CPU *c, u64 x, Fmt f)
{
    Val v = unpack_op(c, x, f);
    if (is_nan(&v))
        return process_nan(c, &v, x, f);
    if (v.type == FT_ZERO)
        return fp_zero(f, v.sign);
    if (v.type == FT_INF && !v.sign)
        return fp_inf(f, 0);
    if (v.sign)
        return invalid(c, f);
    /* An even exponent and a radicand of about 120 bits: a root of 60 bits or more. */
    u128 m = v.mant;
    i32 e = v.exp;
    u32 k = 120 - msb64(v.mant);
    if ((e - (i32)k) & 1)
        k++;
    m <<= k;
    e -= (i32)k;
    return round_op(c, 0, isqrt_sticky(m), e / 2 - 1, f, fpcr_mode(c));
}

/* The reciprocal estimate with the architecture's special cases and its 8-bit table-free
 * estimate; the fraction is worked on as 52 bits, as for a double. */
static u64 fp_recpe(CPU *c, u64 x, Fmt f)
{
    Val v = unpack_op(c, x, f);
    if (is_nan(&v))
        return process_nan(c, &v, x, f);
    if (v.type == FT_INF)
        return fp_zero(f, v.sign);
    if (v.type == FT_ZERO) {
        c->fpsr |= FPSR_DZC;
        return fp_inf(f, v.sign);
    }
    i32 top = (i32)msb64(v.mant) + v.exp; /* |value| is in [2^top, 2^(top+1)) */
    i32 tiny = f.width == 16 ? -16 : f.width == 32 ? -128 : -1024;
    if (top < tiny) {
        u32 to_inf;
        switch (fpcr_mode(c)) {
        case RM_EVEN: to_inf = 1; break;
        case RM_PLUS: to_inf = !v.sign; break;
        case RM_MINUS: to_inf = v.sign; break;
        default: to_inf = 0; break;
        }
        c->fpsr |= FPSR_OFC | FPSR_IXC;
        return to_inf ? fp_inf(f, v.sign) : fp_max_normal(f, v.sign);
    }
    if (flush_of(c, f) && top >= f.bias - 1) {
        c->fpsr |= FPSR_UFC;
        return fp_zero(f, v.sign);
    }
    u64 fraction = (x & ((1ull << f.F) - 1)) << (52 - f.F);
    i32 exp = (i32)((x >> f.F) & ((1u << f.E) - 1));
    if (exp == 0) {
        if (!((fraction >> 51) & 1)) {
            exp = -1;
            fraction = (fraction << 2) & ((1ull << 52) - 1);
        } else {
            fraction = (fraction << 1) & ((1ull << 52) - 1);
        }
    }
    u32 scaled = (u32)(256 | (fraction >> 44));
    i32 result_exp = 2 * f.bias - 1 - exp;
    u64 est = recip_estimate(scaled);
    fraction = (est & 0xFF) << 44;
    if (result_exp == 0) {
        fraction = (1ull << 51) | (fraction >> 1);
    } else if (result_exp == -1) {
        fraction = (1ull << 50) | (fraction >> 2);
        result_exp = 0;
    }
    return fp_zero(f, v.sign) | (u64)result_exp << f.F | (fraction >> (52 - f.F));
}

static u64 fp_rsqrte(CPU *c, u64 x, Fmt f)
{
    Val v = unpack_op(c, x, f);
    if (is_nan(&v))
        return process_nan(c, &v, x, f);
    if (v.type == FT_ZERO) {
        c->fpsr |= FPSR_DZC;
        return fp_inf(f, v.sign);
    }
    if (v.sign)
        return invalid(c, f);
    if (v.type == FT_INF)
        return fp_zero(f, 0);
    u64 fraction = (x & ((1ull << f.F) - 1)) << (52 - f.F);
    i32 exp = (i32)((x >> f.F) & ((1u << f.E) - 1));
    if (exp == 0) {
        while (!((fraction >> 51) & 1)) {
            fraction = (fraction << 1) & ((1ull << 52) - 1);
            exp--;
        }
        fraction = (fraction << 1) & ((1ull << 52) - 1);
    }
    /* An even exponent leaves the value in [0.5, 1) x 4^k, an odd one in [0.25, 0.5) x 4^k. */
    u32 scaled = (exp & 1) ? (u32)(128 | (fraction >> 45)) : (u32)(256 | (fraction >> 44));
    i32 result_exp = (3 * f.bias - 1 - exp) / 2;
    u64 est = recip_sqrt_estimate(scaled);
    return (u64)result_exp << f.F | (est & 0xFF) << (f.F - 8);
}

u64 kiv_fp_unary(CPU *c, u64 x, u32 width, u32 op)
{
    Fmt f = fmt_of(width);
    switch (op) {
    case 0: return fp_sqrt(c, x, f);
    case 1: return fp_recpe(c, x, f);
    default: return fp_rsqrte(c, x, f);
    }
}

/* A NaN carried to another width: sign and the top payload bits kept, made quiet. */
static u64 convert_nan(u64 x, Fmt from, Fmt to)
{
    u64 payload = (x & ((1ull << (from.F - 1)) - 1)) << (52 - from.F); /* 51 bits */
    u32 sign = (u32)(x >> (from.width - 1)) & 1;
    return fp_inf(to, sign) | 1ull << (to.F - 1) | payload >> (52 - to.F);
}

u64 kiv_fp_convert(CPU *c, u64 x, u32 from, u32 to, u32 mode)
{
    Fmt ff = fmt_of(from), ft = fmt_of(to);
    u32 ahp_in = ff.width == 16 && (c->fpcr & FPCR_AHP);
    u32 ahp_out = ft.width == 16 && (c->fpcr & FPCR_AHP);
    /* Conversions flush single and double subnormals with FZ; FZ16 does not apply. */
    Val v = unpack(c, x, ff, ff.width != 16 && (c->fpcr & FPCR_FZ), ahp_in);
    if (is_nan(&v)) {
        u64 r;
        if (ahp_out)
            r = fp_zero(ft, v.sign);
        else if (c->fpcr & FPCR_DN)
            r = fp_default_nan(ft);
        else
            r = convert_nan(x, ff, ft);
        if (v.type == FT_SNAN || ahp_out)
            c->fpsr |= FPSR_IOC;
        return r;
    }
    if (v.type == FT_INF) {
        if (ahp_out) {
            c->fpsr |= FPSR_IOC;
            return fp_zero(ft, v.sign) | (sign_bit(ft) - 1);
        }
        return fp_inf(ft, v.sign);
    }
    if (v.type == FT_ZERO)
        return fp_zero(ft, v.sign);
    return round_to(c, v.sign, v.mant, v.exp, ft, mode, ft.width != 16 && (c->fpcr & FPCR_FZ),
                    ahp_out);
}

/* The magnitude of value x 2^scale split into its integer part and the error class of the
 * fraction, then moved to the integer the rounding mode picks. big: the integer does not
 * fit in 64 bits (it saturates whatever the mode). */
typedef struct IntPart {
    u64 mag;
    u32 big, inexact;
} IntPart;
static IntPart round_integer(const Val *v, i32 scale, u32 mode)
{
    IntPart p = {0, 0, 0};
    i32 e = v->exp + scale;
    u32 err_cmp = 0; /* 0 below half, 1 half, 2 above */
    if (e >= 0) {
        if (msb64(v->mant) + (u32)e >= 64) {
            p.big = 1;
            return p;
        }
        p.mag = v->mant << e;
    } else if (-e < 64) {
        u32 sh = (u32)-e;
        p.mag = v->mant >> sh;
        u64 rem = v->mant & ((1ull << sh) - 1), half = 1ull << (sh - 1);
        p.inexact = rem != 0;
        err_cmp = rem < half ? 0 : rem == half ? 1 : 2;
    } else {
        p.inexact = 1; /* the mantissa has at most 53 bits: below one half */
        if (-e == 64)
            err_cmp = v->mant < (1ull << 63) ? 0 : v->mant == (1ull << 63) ? 1 : 2;
    }
    u32 up = 0;
    if (p.inexact) {
        switch (mode) {
        case RM_EVEN: up = err_cmp == 2 || (err_cmp == 1 && (p.mag & 1)); break;
        case RM_PLUS: up = !v->sign; break;
        case RM_MINUS: up = v->sign; break;
        case RM_AWAY: up = err_cmp >= 1; break;
        default: up = 0; break;
        }
    }
    if (up) {
        p.mag++;
        if (p.mag == 0)
            p.big = 1;
    }
    return p;
}

u64 kiv_fp_round(CPU *c, u64 x, u32 width, u32 mode, u32 exact)
{
    Fmt f = fmt_of(width);
    Val v = unpack_op(c, x, f);
    if (is_nan(&v))
        return process_nan(c, &v, x, f);
    if (v.type == FT_INF)
        return fp_inf(f, v.sign);
    if (v.type == FT_ZERO)
        return fp_zero(f, v.sign);
    if (v.exp >= 0)
        return x; /* already an integer */
    IntPart p = round_integer(&v, 0, mode);
    if (p.inexact && exact)
        c->fpsr |= FPSR_IXC;
    if (!p.mag)
        return fp_zero(f, v.sign);
    return round_op(c, v.sign, p.mag, 0, f, RM_ZERO); /* exact: fewer bits than the format */
}

u64 kiv_fp_to_int(CPU *c, u64 x, u32 fwidth, u32 iwidth, u32 is_unsigned, u32 fbits, u32 mode)
{
    Fmt f = fmt_of(fwidth);
    u32 w = iwidth == 32 ? 32 : 64;
    Val v = unpack_op(c, x, f);
    if (is_nan(&v)) {
        c->fpsr |= FPSR_IOC;
        return 0;
    }
    u64 max = is_unsigned ? (w == 64 ? ~0ull : 0xFFFFFFFFull) : (1ull << (w - 1)) - 1;
    u64 neg_limit = is_unsigned ? 0 : 1ull << (w - 1); /* largest magnitude below zero */
    IntPart p = {0, 1, 0};
    if (v.type == FT_NUM)
        p = round_integer(&v, (i32)fbits, mode);
    else if (v.type == FT_ZERO)
        p.big = 0;
    u64 r;
    u32 overflow;
    if (!v.sign) {
        overflow = p.big || p.mag > max;
        r = overflow ? max : p.mag;
    } else {
        overflow = p.big || p.mag > neg_limit;
        r = overflow ? (is_unsigned ? 0 : neg_limit) : 0 - p.mag;
    }
    if (overflow)
        c->fpsr |= FPSR_IOC;
    else if (p.inexact)
        c->fpsr |= FPSR_IXC;
    return w == 32 ? (u64)(u32)r : r;
}

u64 kiv_fp_from_int(CPU *c, u64 v, u32 iwidth, u32 fwidth, u32 is_unsigned, u32 fbits)
{
    Fmt f = fmt_of(fwidth);
    u32 sign = 0;
    u64 mag;
    if (iwidth == 32)
        v = is_unsigned ? (u64)(u32)v : (u64)(i64)(i32)v;
    if (!is_unsigned && (i64)v < 0) {
        sign = 1;
        mag = 0 - v;
    } else {
        mag = v;
    }
    if (!mag)
        return fp_zero(f, 0);
    return round_op(c, sign, mag, -(i32)fbits, f, fpcr_mode(c));
}

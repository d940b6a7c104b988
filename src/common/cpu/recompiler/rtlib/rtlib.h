/* The run-time support library's vocabulary: the types, guest-memory macros and small
 * helpers that the interpreter text generated from the instruction table is written in,
 * and the library's entry points.
 *
 * The library is compiled for the code module's target (x86-64 Windows, freestanding) to
 * LLVM bitcode and code-generated into every module, which imports nothing: nothing here
 * may call a function the library does not define itself, and only fixed-width types are
 * used (long is 32 bits there). Locals of the helpers and macros end in "_" plus a letter
 * pair of their own, so a macro argument never collides with a name the texts use. */
#ifndef TROQ_RTLIB_H
#define TROQ_RTLIB_H

#include "nx/runtime/module_abi.h"

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t i8;
typedef int16_t i16;
typedef int32_t i32;
typedef int64_t i64;
typedef unsigned __int128 u128;

#define RESTRICT __restrict
#define UNLIKELY(x) __builtin_expect(!!(x), 0)
#define RTLIB_INLINE static inline __attribute__((always_inline))

/* Guest memory: unaligned and volatile, so that accesses are neither merged nor moved and
 * assume no alignment, like the generated code's own. */
typedef u8 __attribute__((aligned(1))) gu8;
typedef u16 __attribute__((aligned(1))) gu16;
typedef u32 __attribute__((aligned(1))) gu32;
typedef u64 __attribute__((aligned(1))) gu64;
/* Every guest address is masked to the runtime's reservation, whose inaccessible guard
 * tail takes the bytes a wide access reaches past its end: a wild pointer faults there. */
#define GADDR(a) ((u64)(a)&KIV_GUEST_MASK)
#define GPTR(t, a) ((volatile t *)(M + GADDR(a)))

#define RX(r) ((r) == 31 ? (u64)0 : c->x[(r)])
#define SETX(reg, val)                                                                             \
    do {                                                                                           \
        u64 v_sx = (u64)(val);                                                                     \
        u32 r_sx = (reg);                                                                          \
        if (r_sx != 31)                                                                            \
            c->x[r_sx] = v_sx;                                                                     \
    } while (0)

#define RD8(a) (*GPTR(gu8, a))
#define RD16(a) (*GPTR(gu16, a))
#define RD32(a) (*GPTR(gu32, a))
#define RD64(a) (*GPTR(gu64, a))
#define RDS8(a) ((i64)(i8)*GPTR(gu8, a))
#define RDS16(a) ((i64)(i16)*GPTR(gu16, a))
#define RDS32(a) ((i64)(i32)*GPTR(gu32, a))
#define WR8(a, v) (*GPTR(gu8, a) = (u8)(v))
#define WR16(a, v) (*GPTR(gu16, a) = (u16)(v))
#define WR32(a, v) (*GPTR(gu32, a) = (u32)(v))
#define WR64(a, v) (*GPTR(gu64, a) = (u64)(v))
#define RDQ(dst, a)                                                                                \
    do {                                                                                           \
        u64 a_rq = (u64)(a);                                                                       \
        V128 t_rq;                                                                                 \
        t_rq.d[0] = RD64(a_rq);                                                                    \
        t_rq.d[1] = RD64(a_rq + 8);                                                                \
        (dst) = t_rq;                                                                              \
    } while (0)
#define WRQ(a, src)                                                                                \
    do {                                                                                           \
        u64 a_wq = (u64)(a);                                                                       \
        V128 s_wq = (src);                                                                         \
        WR64(a_wq, s_wq.d[0]);                                                                     \
        WR64(a_wq + 8, s_wq.d[1]);                                                                 \
    } while (0)
/* Acquire and release accesses are sequentially consistent: AArch64's LDAR and STLR keep
 * their order against each other, which x86's plain acquire and release do not. */
#define LDACQ(t, a) __atomic_load_n((t *)(M + GADDR(a)), __ATOMIC_SEQ_CST)
#define STREL(t, a, v) __atomic_store_n((t *)(M + GADDR(a)), (t)(v), __ATOMIC_SEQ_CST)

#define SETV_(reg, val, lane)                                                                      \
    do {                                                                                           \
        u64 v_sv = (u64)(val);                                                                     \
        V128 *p_sv = &c->v[(reg)];                                                                 \
        p_sv->d[0] = 0;                                                                            \
        p_sv->d[1] = 0;                                                                            \
        p_sv->lane[0] = v_sv;                                                                      \
    } while (0)
#define SETSB(r, v) SETV_(r, v, s)
#define SETDB(r, v) SETV_(r, v, d)
#define SETH(r, v) SETV_(r, v, h)
#define SETHB(r, v) SETV_(r, v, b)

#define YIELD() __asm__ volatile("pause" ::: "memory")
#define KIV_FENCE() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define FPRM ((c->fpcr >> 22) & 3)
#define CALLDYN(t)                                                                                 \
    do {                                                                                           \
        u64 t_cd = (t);                                                                            \
        kiv_lookup(c, t_cd)(c, t_cd);                                                              \
    } while (0)

enum { KIV_FP_ADD, KIV_FP_SUB, KIV_FP_MUL, KIV_FP_DIV };
enum { KIV_FP_SQRT };

/* Entry points (external names of every module). */
u64 kiv_step(CPU *RESTRICT c, u32 w, u64 pc);
void kiv_interp(CPU *RESTRICT c, u64 e);
extern GuestFn kiv_interp_entry;
u64 kiv_fp_binary(CPU *c, u64 a, u64 b, u32 width, u32 op);
u64 kiv_fp_fma(CPU *c, u64 addend, u64 a, u64 b, u32 width);
u64 kiv_fp_minmax(CPU *c, u64 a, u64 b, u32 width, u32 minimum, u32 numeric);
u64 kiv_fp_unary(CPU *c, u64 x, u32 width, u32 op);
u32 kiv_fp_compare(CPU *c, u64 a, u64 b, u32 width, u32 signalling);
u64 kiv_fp_convert(CPU *c, u64 x, u32 from, u32 to, u32 mode);
u64 kiv_fp_round(CPU *c, u64 x, u32 width, u32 mode, u32 exact);
u64 kiv_fp_to_int(CPU *c, u64 x, u32 fwidth, u32 iwidth, u32 is_unsigned, u32 fbits, u32 mode);
u64 kiv_fp_from_int(CPU *c, u64 v, u32 iwidth, u32 fwidth, u32 is_unsigned, u32 fbits);
u32 kiv_simd(CPU *c, u8 *mem, u32 w);
u64 kiv_mrs(CPU *c, u32 sysreg);
void kiv_msr(CPU *c, u32 sysreg, u64 v);
u32 kiv_cas128(u8 *p, u64 exp_lo, u64 exp_hi, u64 new_lo, u64 new_hi);
u32 kiv_crc32(u32 acc, u64 v, u32 bytes, u32 castagnoli);
u64 kiv_decode_bitmask(u32 n, u32 imms, u32 immr, u32 datasize);
u32 urecpe32(u32 x);
u32 ursqrte32(u32 x);
/* The Advanced SIMD executor's helpers (external names, used only inside the library):
 * the modified-immediate expansion, TBL and TBX over Vn..Vn+len, AESE/AESD, AESMC/AESIMC,
 * the SHA-1 (op 0 C, 1 P, 2 M, 3 SU0, 4 H, 5 SU1) and SHA-256 (0 H, 1 H2, 2 SU0, 3 SU1)
 * updates, and PMULL/PMULL2 of bytes (size 0) or doublewords (size 3). */
u64 v_expand_imm(u32 op, u32 cmode, u32 imm8);
void v_tbl(CPU *c, u32 d, u32 n, u32 len, u32 m, u32 q, u32 tbx);
void v_aes(CPU *c, u32 d, u32 n, u32 decrypt);
void v_aesmc(CPU *c, u32 d, u32 n, u32 inverse);
void v_sha1(CPU *c, u32 op, u32 d, u32 n, u32 m);
void v_sha256(CPU *c, u32 op, u32 d, u32 n, u32 m);
void v_pmull(CPU *c, u32 d, u32 n, u32 m, u32 size, u32 upper);

/* Flags and condition codes. */
RTLIB_INLINE void set_flags_(CPU *c, u32 n, u32 z, u32 cf, u32 v)
{
    c->n = n;
    c->z = z;
    c->cf = cf;
    c->vf = v;
}
RTLIB_INLINE u64 adds64(CPU *c, u64 a, u64 b, u32 carry)
{
    u64 r = a + b + (u64)carry;
    set_flags_(c, (u32)(r >> 63), r == 0, carry ? r <= a : r < a,
               (u32)((~(a ^ b) & (a ^ r)) >> 63));
    return r;
}
RTLIB_INLINE u32 adds32(CPU *c, u32 a, u32 b, u32 carry)
{
    u32 r = a + b + carry;
    set_flags_(c, r >> 31, r == 0, carry ? r <= a : r < a, (~(a ^ b) & (a ^ r)) >> 31);
    return r;
}
RTLIB_INLINE u64 subs64(CPU *c, u64 a, u64 b)
{
    u64 r = a - b;
    set_flags_(c, (u32)(r >> 63), r == 0, a >= b, (u32)(((a ^ b) & (a ^ r)) >> 63));
    return r;
}
RTLIB_INLINE u32 subs32(CPU *c, u32 a, u32 b)
{
    u32 r = a - b;
    set_flags_(c, r >> 31, r == 0, a >= b, ((a ^ b) & (a ^ r)) >> 31);
    return r;
}
/* a - b - !carry is a + ~b + carry, flags included. */
RTLIB_INLINE u64 sbcs64(CPU *c, u64 a, u64 b, u32 carry)
{
    return adds64(c, a, ~b, carry);
}
RTLIB_INLINE u32 sbcs32(CPU *c, u32 a, u32 b, u32 carry)
{
    return adds32(c, a, ~b, carry);
}
RTLIB_INLINE void logic64(CPU *c, u64 r)
{
    set_flags_(c, (u32)(r >> 63), r == 0, 0, 0);
}
RTLIB_INLINE void logic32(CPU *c, u32 r)
{
    set_flags_(c, r >> 31, r == 0, 0, 0);
}
RTLIB_INLINE void set_nzcv(CPU *c, u32 nzcv)
{
    set_flags_(c, nzcv >> 3 & 1, nzcv >> 2 & 1, nzcv >> 1 & 1, nzcv & 1);
}
RTLIB_INLINE u32 cond_ok(CPU *c, u32 cond)
{
    u32 k = cond >> 1 & 7, r;
    if (k == 7)
        return 1;
    switch (k) {
    case 0: r = c->z; break;
    case 1: r = c->cf; break;
    case 2: r = c->n; break;
    case 3: r = c->vf; break;
    case 4: r = c->cf && !c->z; break;
    case 5: r = c->n == c->vf; break;
    default: r = !c->z && c->n == c->vf; break;
    }
    return (cond & 1) ? !r : r;
}

/* Operands and bit operations. */
RTLIB_INLINE u64 ror64(u64 x, u32 s)
{
    s &= 63;
    return s ? (x >> s) | (x << (64 - s)) : x;
}
RTLIB_INLINE u32 ror32(u32 x, u32 s)
{
    s &= 31;
    return s ? (x >> s) | (x << (32 - s)) : x;
}
RTLIB_INLINE u64 shf64(u64 x, u32 type, u32 s)
{
    s &= 63;
    switch (type) {
    case 0: return x << s;
    case 1: return x >> s;
    case 2: return (u64)((i64)x >> s);
    default: return ror64(x, s);
    }
}
RTLIB_INLINE u32 shf32(u32 x, u32 type, u32 s)
{
    s &= 31;
    switch (type) {
    case 0: return x << s;
    case 1: return x >> s;
    case 2: return (u32)((i32)x >> s);
    default: return ror32(x, s);
    }
}
RTLIB_INLINE u64 ext64(u64 x, u32 option, u32 shift)
{
    switch (option) {
    case 0: x = (u8)x; break;
    case 1: x = (u16)x; break;
    case 2: x = (u32)x; break;
    case 4: x = (u64)(i64)(i8)x; break;
    case 5: x = (u64)(i64)(i16)x; break;
    case 6: x = (u64)(i64)(i32)x; break;
    default: break;
    }
    return x << (shift & 63);
}
RTLIB_INLINE u32 clz64(u64 x)
{
    return x ? (u32)__builtin_clzll(x) : 64;
}
RTLIB_INLINE u32 clz32(u32 x)
{
    return x ? (u32)__builtin_clz(x) : 32;
}
RTLIB_INLINE u32 cls64(u64 x)
{
    return clz64(x ^ (u64)((i64)x >> 1)) - 1;
}
RTLIB_INLINE u32 cls32(u32 x)
{
    return clz32(x ^ (u32)((i32)x >> 1)) - 1;
}
RTLIB_INLINE u64 rbit64(u64 x)
{
    x = ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
    x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
    x = ((x >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((x & 0x0F0F0F0F0F0F0F0Full) << 4);
    return __builtin_bswap64(x);
}
RTLIB_INLINE u32 rbit32(u32 x)
{
    return (u32)(rbit64(x) >> 32);
}
RTLIB_INLINE u64 rev16_64(u64 x)
{
    return ((x >> 8) & 0x00FF00FF00FF00FFull) | ((x & 0x00FF00FF00FF00FFull) << 8);
}
RTLIB_INLINE u32 bswap32(u32 x)
{
    return __builtin_bswap32(x);
}
RTLIB_INLINE u64 bswap64(u64 x)
{
    return __builtin_bswap64(x);
}
RTLIB_INLINE u64 rev32_64(u64 x)
{
    u64 y = bswap64(x);
    return (y >> 32) | (y << 32);
}

/* Division by the architecture's rules: by zero gives 0, the most negative value over
 * -1 gives itself. */
RTLIB_INLINE u64 udiv64(u64 a, u64 b)
{
    return b ? a / b : 0;
}
RTLIB_INLINE u32 udiv32(u32 a, u32 b)
{
    return b ? a / b : 0;
}
RTLIB_INLINE i64 sdiv64(i64 a, i64 b)
{
    return b == 0 ? 0 : b == -1 ? (i64)(0 - (u64)a) : a / b;
}
RTLIB_INLINE i32 sdiv32(i32 a, i32 b)
{
    return b == 0 ? 0 : b == -1 ? (i32)(0 - (u32)a) : a / b;
}
RTLIB_INLINE u64 umulh64(u64 a, u64 b)
{
    return (u64)(((u128)a * b) >> 64);
}
RTLIB_INLINE i64 smulh64(i64 a, i64 b)
{
    u64 h = umulh64((u64)a, (u64)b);
    if (a < 0)
        h -= (u64)b;
    if (b < 0)
        h -= (u64)a;
    return (i64)h;
}

/* Bit-field moves with immr, imms and the data size as run-time values. */
RTLIB_INLINE u64 bmask(u32 n)
{
    return n >= 64 ? ~0ull : (1ull << n) - 1;
}
RTLIB_INLINE u64 ubfm_(u64 src, u32 immr, u32 imms, u32 datasize)
{
    if (imms >= immr)
        return (src >> immr) & bmask(imms - immr + 1);
    return (src & bmask(imms + 1)) << ((datasize - immr) & 63);
}
RTLIB_INLINE u64 sbfm_(u64 src, u32 immr, u32 imms, u32 datasize)
{
    u64 r;
    u32 top;
    if (imms >= immr) {
        r = (src >> immr) & bmask(imms - immr + 1);
        top = imms - immr;
    } else {
        r = (src & bmask(imms + 1)) << ((datasize - immr) & 63);
        top = datasize - immr + imms;
    }
    if (top < 64 && ((r >> top) & 1))
        r |= ~bmask(top + 1);
    return datasize == 32 ? (u64)(u32)r : r;
}
RTLIB_INLINE u64 bfm_(u64 dst, u64 src, u32 immr, u32 imms, u32 datasize)
{
    u64 m, r;
    if (imms >= immr) {
        m = bmask(imms - immr + 1);
        r = (dst & ~m) | ((src >> immr) & m);
    } else {
        u32 sh = (datasize - immr) & 63;
        m = bmask(imms + 1) << sh;
        r = (dst & ~m) | ((src << sh) & m);
    }
    return datasize == 32 ? (u64)(u32)r : r;
}

/* The exclusive monitor of one guest thread. A store-exclusive succeeds when the monitor
 * is armed for the same address and size (pairs carry size | 16) and memory still holds
 * what the load-exclusive read, which a compare-and-swap decides atomically. */
RTLIB_INLINE u64 ldx(CPU *c, u8 *mem, u64 a, u32 size)
{
    u8 *p = mem + GADDR(a);
    u64 v;
    switch (size) {
    case 0: v = __atomic_load_n((u8 *)p, __ATOMIC_SEQ_CST); break;
    case 1: v = __atomic_load_n((u16 *)p, __ATOMIC_SEQ_CST); break;
    case 2: v = __atomic_load_n((u32 *)p, __ATOMIC_SEQ_CST); break;
    default: v = __atomic_load_n((u64 *)p, __ATOMIC_SEQ_CST); break;
    }
    c->excl_addr = a;
    c->excl_val = v;
    c->excl_size = size;
    c->excl_on = 1;
    return v;
}
RTLIB_INLINE u32 stx(CPU *c, u8 *mem, u64 a, u32 size, u64 v)
{
    u32 ok = 0;
    if (c->excl_on && c->excl_addr == a && c->excl_size == size) {
        u8 *p = mem + GADDR(a);
        switch (size) {
        case 0: {
            u8 e = (u8)c->excl_val;
            ok = __atomic_compare_exchange_n((u8 *)p, &e, (u8)v, 0, __ATOMIC_SEQ_CST,
                                             __ATOMIC_SEQ_CST);
            break;
        }
        case 1: {
            u16 e = (u16)c->excl_val;
            ok = __atomic_compare_exchange_n((u16 *)p, &e, (u16)v, 0, __ATOMIC_SEQ_CST,
                                             __ATOMIC_SEQ_CST);
            break;
        }
        case 2: {
            u32 e = (u32)c->excl_val;
            ok = __atomic_compare_exchange_n((u32 *)p, &e, (u32)v, 0, __ATOMIC_SEQ_CST,
                                             __ATOMIC_SEQ_CST);
            break;
        }
        default: {
            u64 e = c->excl_val;
            ok =
                __atomic_compare_exchange_n((u64 *)p, &e, v, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
            break;
        }
        }
    }
    c->excl_on = 0;
    return !ok;
}
RTLIB_INLINE void ldxp(CPU *c, u8 *mem, u64 a, u32 size, u64 *first, u64 *second)
{
    u8 *p = mem + GADDR(a);
    if (size == 2) {
        u64 v = __atomic_load_n((u64 *)p, __ATOMIC_SEQ_CST);
        *first = (u32)v;
        *second = v >> 32;
        c->excl_val = v;
        c->excl_val2 = 0;
    } else {
        *first = __atomic_load_n((u64 *)p, __ATOMIC_SEQ_CST);
        *second = __atomic_load_n((u64 *)(p + 8), __ATOMIC_SEQ_CST);
        c->excl_val = *first;
        c->excl_val2 = *second;
    }
    c->excl_addr = a;
    c->excl_size = size | 16;
    c->excl_on = 1;
}
RTLIB_INLINE u32 stxp(CPU *c, u8 *mem, u64 a, u32 size, u64 first, u64 second)
{
    u32 ok = 0;
    if (c->excl_on && c->excl_addr == a && c->excl_size == (size | 16)) {
        u8 *p = mem + GADDR(a);
        if (size == 2) {
            u64 e = c->excl_val;
            ok = __atomic_compare_exchange_n((u64 *)p, &e, (u64)(u32)first | (second << 32), 0,
                                             __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        } else {
            ok = kiv_cas128(p, c->excl_val, c->excl_val2, first, second) != 0;
        }
    }
    c->excl_on = 0;
    return !ok;
}

/* The host function for a guest pc: the dispatch-table entry, else the interpreter. */
RTLIB_INLINE GuestFn kiv_lookup(CPU *c, u64 pc)
{
    u64 lo = c->code_lo, hi = c->code_hi;
    if (pc - lo < hi - lo && (pc & 3) == 0) {
        GuestFn f = c->disp[(pc - lo) >> 2];
        if (f)
            return f;
    }
    return kiv_interp_entry;
}

RTLIB_INLINE void dc_zva(u8 *M, u64 a)
{
    a &= ~(u64)63;
    for (u32 i_dz = 0; i_dz < 64; i_dz += 8)
        WR64(a + i_dz, 0);
}

/* The architecture's 9-bit estimates, shared by the floating-point and the unsigned
 * estimate instructions. 1 / a for a in [256, 512) standing for [0.5, 1), in [256, 512). */
RTLIB_INLINE u32 recip_estimate(u32 a)
{
    a = a * 2 + 1;
    u32 b = (1u << 19) / a;
    return (b + 1) / 2;
}
/* 1 / sqrt(a) for a in [128, 512) standing for [0.25, 1), in [256, 512): (b + 1) / 2 for
 * the smallest b >= 512 with a x (b + 1)^2 >= 2^28, found by bisection. */
RTLIB_INLINE u32 recip_sqrt_estimate(u32 a)
{
    if (a < 256)
        a = a * 2 + 1;
    else
        a = (((a >> 1) << 1) + 1) * 2; /* the bottom bit dropped, then the middle of the pair */
    u32 lo = 513, hi = 1024;           /* a x 1024^2 >= 2^28 for every a >= 256 */
    while (lo < hi) {
        u32 t = (lo + hi) / 2;
        if ((u64)a * t * t >= (1ull << 28))
            hi = t;
        else
            lo = t + 1;
    }
    return lo / 2; /* b = lo - 1 */
}

RTLIB_INLINE u32 vfp_imm32(u32 imm8)
{
    u32 b6 = imm8 >> 6 & 1;
    u32 exp = ((b6 ^ 1) << 7) | ((b6 ? 0x1Fu : 0) << 2) | (imm8 >> 4 & 3);
    return ((imm8 >> 7 & 1) << 31) | (exp << 23) | ((imm8 & 15) << 19);
}
RTLIB_INLINE u64 vfp_imm64(u32 imm8)
{
    u64 b6 = imm8 >> 6 & 1;
    u64 exp = ((b6 ^ 1) << 10) | ((b6 ? 0xFFull : 0) << 2) | (imm8 >> 4 & 3);
    return ((u64)(imm8 >> 7 & 1) << 63) | (exp << 52) | ((u64)(imm8 & 15) << 48);
}

#endif

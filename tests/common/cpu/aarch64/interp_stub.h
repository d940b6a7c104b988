/* A stand-in for the run-time support library's vocabulary, just enough for the generated
 * interpreter and step functions to compile for the code module's target. Names the texts
 * use for their own locals (a_, r_, t_, ...) are avoided here, so a macro never captures one. */
#ifndef TROQ_TESTS_A64_INTERP_STUB_H
#define TROQ_TESTS_A64_INTERP_STUB_H

#include "nx/runtime/module_abi.h"

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t i8;
typedef int16_t i16;
typedef int32_t i32;
typedef int64_t i64;

#define RESTRICT __restrict
#define UNLIKELY(x) __builtin_expect(!!(x), 0)

/* Register 31 reads as zero here. These macros expect a CPU pointer named c in the function that
   uses them. */
#define RX(r) ((r) == 31 ? (u64)0 : c->x[(r)])
/* The value is computed before the write, so it may read the register being set. A write to
   register 31 is dropped, though its value is still evaluated. */
#define SETX(reg, val) do { u64 sx_v = (u64)(val); u32 sx_r = (reg); if (sx_r != 31) c->x[sx_r] = sx_v; } while (0)

/* A guest address is an offset from M, the byte pointer to guest memory that the using function
   must have in scope. */
#define GUEST(t, a) ((t *)(M + (u64)(a)))
#define RD8(a) (*GUEST(u8, a))
#define RD16(a) (*GUEST(u16, a))
#define RD32(a) (*GUEST(u32, a))
#define RD64(a) (*GUEST(u64, a))
/* The signed reads extend to 64 bits: a byte of 0x80 becomes -128, where RD8 gives 128. */
#define RDS8(a) ((i64)*GUEST(i8, a))
#define RDS16(a) ((i64)*GUEST(i16, a))
#define RDS32(a) ((i64)*GUEST(i32, a))
#define WR8(a, v) (*GUEST(u8, a) = (u8)(v))
#define WR16(a, v) (*GUEST(u16, a) = (u16)(v))
#define WR32(a, v) (*GUEST(u32, a) = (u32)(v))
#define WR64(a, v) (*GUEST(u64, a) = (u64)(v))
/* Copying 16 bytes with memcpy puts no alignment demand on the address; d must be something whose
   address can be taken. */
#define RDQ(d, a) __builtin_memcpy(&(d), M + (u64)(a), 16)
/* The source is first stored in a local because it may be an expression without an address. */
#define WRQ(a, src) do { V128 wq_s = (src); __builtin_memcpy(M + (u64)(a), &wq_s, 16); } while (0)
#define LDACQ(t, a) __atomic_load_n(GUEST(t, a), __ATOMIC_ACQUIRE)
#define STREL(t, a, v) __atomic_store_n(GUEST(t, a), (v), __ATOMIC_RELEASE)

/* The value is taken before the register is cleared, so it may come from the same register.
   Clearing both halves first leaves every bit above the written lane zero, as a scalar write on
   AArch64 does. */
#define SETV_(reg, val, lane) do { u64 sv_v = (u64)(val); V128 *sv_p = &c->v[(reg)]; sv_p->d[0] = 0; sv_p->d[1] = 0; sv_p->lane[0] = sv_v; } while (0)
#define SETSB(r, v) SETV_(r, v, s)
#define SETDB(r, v) SETV_(r, v, d)
#define SETH(r, v) SETV_(r, v, h)
#define SETHB(r, v) SETV_(r, v, b)

#define YIELD() ((void)0)
#define KIV_FENCE() __atomic_thread_fence(__ATOMIC_SEQ_CST)
/* Bits 22 and 23 of FPCR hold the rounding mode, giving 0 to 3. */
#define FPRM ((c->fpcr >> 22) & 3)
/* The target expression is evaluated twice, once for the lookup and once as the argument, so it
   must have no side effects. */
#define CALLDYN(t) kiv_lookup(c, (t))(c, (t))

/* Both enumerations count from 0, so KIV_FP_ADD and KIV_FP_SQRT are the same number; an operation
   has meaning only together with the function it is passed to. */
enum { KIV_FP_ADD, KIV_FP_SUB, KIV_FP_MUL, KIV_FP_DIV };
enum { KIV_FP_SQRT };

/* From here on there are only declarations: they let the generated text compile, while linking it
   needs definitions from elsewhere. */
u64 adds64(CPU *c, u64 a, u64 b, u32 carry);
u32 adds32(CPU *c, u32 a, u32 b, u32 carry);
u64 subs64(CPU *c, u64 a, u64 b);
u32 subs32(CPU *c, u32 a, u32 b);
u64 sbcs64(CPU *c, u64 a, u64 b, u32 carry);
u32 sbcs32(CPU *c, u32 a, u32 b, u32 carry);
void logic64(CPU *c, u64 r);
void logic32(CPU *c, u32 r);
u32 cond_ok(CPU *c, u32 cond);
void set_nzcv(CPU *c, u32 nzcv);
u64 shf64(u64 x, u32 type, u32 s);
u32 shf32(u32 x, u32 type, u32 s);
u64 ext64(u64 x, u32 option, u32 shift);
u64 ror64(u64 x, u32 s);
u32 ror32(u32 x, u32 s);
u32 clz64(u64 x);
u32 clz32(u32 x);
u32 cls64(u64 x);
u32 cls32(u32 x);
u64 rbit64(u64 x);
u32 rbit32(u32 x);
u64 rev16_64(u64 x);
u64 rev32_64(u64 x);
u32 bswap32(u32 x);
u64 bswap64(u64 x);
u64 udiv64(u64 a, u64 b);
u32 udiv32(u32 a, u32 b);
i64 sdiv64(i64 a, i64 b);
i32 sdiv32(i32 a, i32 b);
u64 umulh64(u64 a, u64 b);
i64 smulh64(i64 a, i64 b);
u64 ubfm_(u64 src, u32 immr, u32 imms, u32 datasize);
u64 sbfm_(u64 src, u32 immr, u32 imms, u32 datasize);
u64 bfm_(u64 dst, u64 src, u32 immr, u32 imms, u32 datasize);
u64 ldx(CPU *c, u8 *mem, u64 a, u32 size);
u32 stx(CPU *c, u8 *mem, u64 a, u32 size, u64 v);
void ldxp(CPU *c, u8 *mem, u64 a, u32 size, u64 *first, u64 *second);
u32 stxp(CPU *c, u8 *mem, u64 a, u32 size, u64 first, u64 second);
GuestFn kiv_lookup(CPU *c, u64 pc);
void dc_zva(u8 *mem, u64 a);
u32 vfp_imm32(u32 imm8);
u64 vfp_imm64(u32 imm8);

u64 kiv_fp_binary(CPU *c, u64 a, u64 b, u32 width, u32 op);
u64 kiv_fp_fma(CPU *c, u64 addend, u64 a, u64 b, u32 width);
u64 kiv_fp_minmax(CPU *c, u64 a, u64 b, u32 width, u32 minimum, u32 numeric);
u64 kiv_fp_unary(CPU *c, u64 x, u32 width, u32 op);
u32 kiv_fp_compare(CPU *c, u64 a, u64 b, u32 width, u32 signalling);
u64 kiv_fp_convert(CPU *c, u64 x, u32 from, u32 to, u32 mode);
u64 kiv_fp_round(CPU *c, u64 x, u32 width, u32 mode, u32 exact);
u64 kiv_fp_to_int(CPU *c, u64 x, u32 fwidth, u32 iwidth, u32 is_unsigned, u32 fbits, u32 mode);
u64 kiv_fp_from_int(CPU *c, u64 v, u32 iwidth, u32 fwidth, u32 is_unsigned, u32 fbits);
u32 kiv_crc32(u32 acc, u64 v, u32 bytes, u32 castagnoli);
u64 kiv_decode_bitmask(u32 n, u32 imms, u32 immr, u32 datasize);
u64 kiv_mrs(CPU *c, u32 sysreg);
void kiv_msr(CPU *c, u32 sysreg, u64 v);
u32 kiv_simd(CPU *c, u8 *mem, u32 w);
void kiv_fetch(CPU *c, u64 pc, u32 *w);

/* This is a variable holding a function pointer, not a function, so its value can be changed at
   run time. */
extern GuestFn kiv_interp_entry;

#endif

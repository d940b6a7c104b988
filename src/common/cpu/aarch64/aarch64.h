/* The AArch64 instruction table and its decoder.
 *
 * One constant table of 52 encoding patterns, each split into 2^(field bits) cases by a
 * few bit fields (1,585 cases in all). Every case carries its control-flow kind and its
 * semantics as short C texts over the guest record `CPU`; the table is the one place that
 * knows instructions. Discovery and code generation classify words with kiv_a64_decode;
 * the lowering finds pattern and case number with kiv_a64_case_pattern; the text writers
 * at the end produce the interpreter that is compiled into the run-time support library.
 *
 * Invariants: patterns are pairwise disjoint; a pattern's case index is the concatenation
 * of its fields, first field most significant, so every index is in range; a decoded
 * pointer is never null (unmatched and reserved words give one shared undefined case).
 * The decoder index is built once (a one-time initialisation), after which everything
 * here is read-only and safe from any thread. */
#ifndef TROQ_COMMON_CPU_AARCH64_H
#define TROQ_COMMON_CPU_AARCH64_H

#include <stdint.h>
#include <stdio.h>

typedef enum KivFlow {
    KIV_FLOW_UNDEF = 0,
    KIV_FLOW_PLAIN = 1,
    KIV_FLOW_B = 2,
    KIV_FLOW_BL = 3,
    KIV_FLOW_BC = 4,
    KIV_FLOW_BR = 5,
    KIV_FLOW_BLR = 6,
    KIV_FLOW_RET = 7,
    KIV_FLOW_SVC = 8,
    KIV_FLOW_BRK = 9,
} KivFlow;

typedef struct KivA64Field {
    unsigned lo;    /* lowest bit of the field in the word */
    unsigned width; /* number of bits */
} KivA64Field;

typedef struct KivA64Case {
    KivFlow kind;
    const char *decl;   /* declarations of the fields the texts use, each computed from w */
    const char *first;  /* statements, target or condition, by kind */
    const char *second; /* the target of a conditional branch, else empty */
} KivA64Case;

typedef struct KivA64Pattern {
    const char *name;
    uint32_t mask;
    uint32_t value;
    unsigned validation; /* reserved-encoding check 0..10, 0 = none */
    unsigned field_count;
    KivA64Field fields[4];
    const char *index_expr; /* the case index as C text over w */
    const KivA64Case *cases;
    unsigned case_count;
} KivA64Pattern;

#define KIV_A64_PATTERNS 52

/* The table; stores 52 in *count when count is not null. */
const KivA64Pattern *kiv_a64_patterns(unsigned *count);
/* The case of a word, never null: an unmatched or reserved word gives the shared
 * undefined case (kind KIV_FLOW_UNDEF, all texts empty). */
const KivA64Case *kiv_a64_decode(uint32_t w);
/* The pattern whose case array holds cs, with the case number in *index; null and 0 for
 * any other pointer (the shared undefined case among them). index may be null. */
const KivA64Pattern *kiv_a64_case_pattern(const KivA64Case *cs, unsigned *index);
/* pc + 4 x the word's branch offset: imm26 for B and BL, imm14 for TBZ and TBNZ, imm19 for
 * every other word (B.cond, CBZ, CBNZ, LDR literal); 64-bit wrap-around. */
uint64_t kiv_a64_target(uint32_t w, uint64_t pc);

/* Text writers, for the build step that produces the run-time support library; the
 * program itself never calls them. Each writes C to the stream f; the text compiles only
 * inside a unit that provides the library's vocabulary (the CPU record and u8..u64, i32,
 * i64, RESTRICT, UNLIKELY, RX, SETX, RD8..RD64, RDS8..RDS32, WR8..WR64, RDQ, WRQ, LDACQ,
 * STREL, SETSB, SETDB, SETH, SETHB, YIELD, KIV_FENCE, FPRM, CALLDYN, the flag and bit
 * helpers, the kiv_fp_ routines, kiv_crc32, kiv_decode_bitmask, kiv_mrs, kiv_msr,
 * kiv_simd, kiv_lookup, kiv_fetch and kiv_interp_entry).
 *
 * The whole interpreter is two calls:
 *     kiv_a64_interp(f, 1);   u64 kiv_step(CPU* RESTRICT c,u32 w,u64 pc): one word, returns the next pc
 *     kiv_a64_interp(f, 0);   void kiv_interp(CPU* RESTRICT c,u64 e): runs from e (or
 *                             kiv_a64_interp_checked(f) for the variant that fetches through kiv_fetch)
 * kiv_interp has external linkage so that the module descriptor, in another unit, can take
 * its address. */
void kiv_a64_interp(FILE *f, int step);
void kiv_a64_interp_checked(FILE *f);
/* "u64 NAME(CPU* RESTRICT c)": executes the one word at the one pc, returns the next pc. */
void kiv_a64_static_step(FILE *f, uint32_t w, uint64_t pc, const char *name);
/* Lane-by-lane statements for a few Advanced SIMD forms (MOVI #0, DUP, INS, UMOV, vector
 * logic, integer ADD/SUB, FADD/FSUB/FMUL/FDIV/FMLA/FMLS and by-element FMUL/FMLA/FMLS);
 * returns 1 when it wrote them, 0 (writing nothing) for any other word. */
int kiv_a64_fast_simd(FILE *f, uint32_t w);
/* Pieces the writers are made of: v in hexadecimal without prefix; v as a C literal
 * (decimal up to 2^31 - 1, else 0x...ULL); the opening of a one-word scope declaring w, pc
 * and the case's fields; a case body with undef_text in place of each "UNDEF()". */
void kiv_a64_hex(FILE *f, uint64_t v);
void kiv_a64_literal(FILE *f, uint64_t v);
void kiv_a64_scope(FILE *f, uint32_t w, uint64_t pc, const KivA64Case *cs);
void kiv_a64_body(FILE *f, const char *body, const char *undef_text);

#endif

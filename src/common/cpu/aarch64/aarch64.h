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

const KivA64Pattern *kiv_a64_patterns(unsigned *count);
const KivA64Case *kiv_a64_decode(uint32_t w);
const KivA64Pattern *kiv_a64_case_pattern(const KivA64Case *cs, unsigned *index);
uint64_t kiv_a64_target(uint32_t w, uint64_t pc);

/* Text writers for the build step that produces the run-time support library. */
void kiv_a64_hex(FILE *f, uint64_t v);
void kiv_a64_literal(FILE *f, uint64_t v);
void kiv_a64_scope(FILE *f, uint32_t w, uint64_t pc, const KivA64Case *cs);
void kiv_a64_body(FILE *f, const char *body, const char *undef_text);
void kiv_a64_interp(FILE *f, int step);
void kiv_a64_interp_checked(FILE *f);
void kiv_a64_static_step(FILE *f, uint32_t w, uint64_t pc, const char *name);
int kiv_a64_fast_simd(FILE *f, uint32_t w);

#endif

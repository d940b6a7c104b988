/* The records the one-word runner reads and writes, shared by the runner (AArch64, built
 * freestanding) and the test program on the host. Plain C with fixed-width types; the
 * layout is checked on both sides.
 *
 * A case file is an LhHeader followed by `count` LhCase records; the runner answers with
 * an LhHeader followed by one LhResult per case, in the same order. */
#ifndef TROQ_TESTS_LOWERING_CASES_H
#define TROQ_TESTS_LOWERING_CASES_H

#include <stdint.h>

#define LH_MAGIC 0x3143484Cu /* "LHC1" */
#define LH_WINDOW 512        /* bytes of guest memory each case sees */
#define LH_WORDS 4           /* instruction words per case at most */

/* Where the runner maps the memory that cases place their words and windows in: read,
 * write and execute, zero-filled (a zero word is a permanently undefined instruction, so
 * control that arrives anywhere else in the arena stops there). */
#define LH_ARENA 0x40000000ull
#define LH_ARENA_SIZE 0x400000ull

typedef struct LhHeader {
    uint32_t magic;
    uint32_t count;
    uint32_t window;    /* LH_WINDOW */
    uint32_t case_size; /* sizeof(LhCase), or sizeof(LhResult) in the answer */
} LhHeader;

typedef struct LhState {
    uint64_t x[31];
    uint64_t sp;
    uint64_t pc;   /* in a result: where execution stopped (see LhResult) */
    uint32_t nzcv; /* N, Z, C, V in bits 31..28 */
    uint32_t fpcr;
    uint32_t fpsr;
    uint32_t pad;
    uint64_t tpidr;
    uint64_t v[32][2]; /* low 64 bits first */
} LhState;

typedef struct LhCase {
    uint32_t words[LH_WORDS];
    uint32_t nwords;
    uint32_t pad;
    uint64_t window; /* guest address of the window, inside the arena */
    LhState in;      /* in.pc: the address of the first word, inside the arena */
    uint8_t mem[LH_WINDOW];
} LhCase;

/* How a case ended. */
enum {
    LH_DONE = 0,  /* stopped at out.pc, an address that holds none of the case's words */
    LH_UNDEF = 1, /* the word at out.pc raised an undefined-instruction exception */
    LH_FAULT = 2, /* a memory fault at fault_addr (the word at out.pc) */
    LH_TRAP = 3,  /* any other signal (number in sig) */
};

typedef struct LhResult {
    uint32_t outcome;
    uint32_t sig;
    uint64_t fault_addr;
    LhState out;
    uint8_t mem[LH_WINDOW];
} LhResult;

#ifdef __cplusplus
#define LH_ASSERT static_assert
#else
#define LH_ASSERT _Static_assert
#endif
LH_ASSERT(sizeof(LhHeader) == 16, "LhHeader");
LH_ASSERT(sizeof(LhState) == 800, "LhState");
LH_ASSERT(sizeof(LhCase) == 32 + 800 + LH_WINDOW, "LhCase");
LH_ASSERT(sizeof(LhResult) == 16 + 800 + LH_WINDOW, "LhResult");

#endif

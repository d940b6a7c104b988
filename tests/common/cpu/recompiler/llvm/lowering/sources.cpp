// See sources.h. The families, the table of words left out, and the shaping of each case's
// state so that one run of its words is defined and stays inside the runner's arena.
#include "common/cpu/recompiler/llvm/lowering/sources.h"

#include <string.h>

#include "common/cpu/aarch64/aarch64.h"

namespace {

using Rng = std::mt19937_64;

// Extracts an n-bit field starting at bit lo. n has to stay below 32, because the mask is built by
// shifting a 32-bit one; the callers here pass 1 to 15. With lo 5 and n 5 it gives Rn, the base
// register of a load or store.
unsigned bits(uint32_t w, unsigned lo, unsigned n)
{
    return (w >> lo) & ((1u << n) - 1);
}
// Replaces an n-bit field and leaves the rest of the word alone. Bits of v beyond the field are
// masked off, and callers rely on that: a negative immediate arrives as a wrapped 32-bit value (-2
// in a 19-bit field is stored as 0x7FFFE), and lh_group_cases passes a case index whose higher
// fields are still attached.
uint32_t set_bits(uint32_t w, unsigned lo, unsigned n, uint32_t v)
{
    uint32_t m = ((1u << n) - 1) << lo;
    return (w & ~m) | ((v << lo) & m);
}

// One family: a decoder pattern, how many random words per defined case index, and
// assembly forms (one case per line, ';' between the words of one case). A class (mask and
// value) narrows the random words further, for patterns as wide as the Advanced SIMD ones.
struct Family {
    // Selects the rows lh_group_cases works on, and its prefix decides how fill shapes the state:
    // "fp_" and "simd_" groups get floating-point or lane-shaped registers, and "system" gets
    // random FPCR and FPSR.
    const char *group;
    // Has to match a decoder pattern by exact spelling; pattern_named returns null otherwise and
    // the whole group fails with an error.
    const char *pattern;
    // Counts words for one defined case index, so the total grows with the pattern's case count.
    // An undefined index gets two words instead. Zero switches off random words for both kinds,
    // leaving the row with its assembly forms alone.
    unsigned per_case;
    // An empty string is allowed and adds no forms, as in the LDR_LIT row.
    const char *forms;
    // Forced onto a drawn word after the pattern and case bits are set, so it can overwrite them.
    // The word is then decoded again and kept only if it still lands on the wanted case index. The
    // zero defaults leave the word as drawn.
    uint32_t class_mask = 0, class_value = 0;
};

// Row order matters in two ways: lh_groups reports groups in order of first appearance, and the
// rows of one group share a random generator, so inserting or resizing a row changes the words and
// states drawn for the rows after it in that group. Several rows may name the same pattern with
// different classes.
const Family k_families[] = {
    {"integer", "ADR", 48, "adr x0, #0\nadr x30, #-4\nadr xzr, #1048575"},
    {"integer", "ADRP", 48, "adrp x1, #0\nadrp x2, #-4294967296\nadrp x3, #4294963200"},
    {"integer", "ADDSUB_IMM", 10,
     "add x0, sp, #16\nadd sp, sp, #16\ncmn sp, #16\nadds xzr, sp, #16\nsub w1, w2, #4095\n"
     "subs w3, w4, #1, lsl #12\ncmp x5, #0\nadd w6, wsp, #0\nadds x7, x8, #4095, lsl #12"},
    {"integer", "LOGIC_IMM", 16,
     "orr w0, wzr, #0xff\nand x1, x2, #0x5555555555555555\neor x3, x4, #0xfffffffffffffffe\n"
     "ands w5, w6, #0x80000000\ntst x7, #0x1\nand sp, x8, #0xfffffffffffffff0\n"
     "orr w9, w10, #0x7ffffffe\neor w11, w12, #0x3c3c3c3c"},
    {"integer", "MOVW", 16,
     "movz x0, #0xffff, lsl #48\nmovn w1, #0\nmovk w2, #0x1234\nmovk w3, #0x1234, lsl #16\n"
     "movk x4, #0xbeef, lsl #32\nmovn x5, #0x8000, lsl #16\nmovz wzr, #1"},
    {"integer", "BITFIELD", 16,
     "sbfx x0, x1, #63, #1\nubfx w2, w3, #0, #32\nbfi x4, x5, #60, #4\nbfxil w6, w7, #31, #1\n"
     "lsl x8, x9, #63\nlsr w10, w11, #31\nasr x12, x13, #0\nsxtb w14, w15\nuxth w16, w17\n"
     "sxtw x18, w19\nbfm x20, x21, #63, #0\nsbfiz w22, w23, #1, #31"},
    {"integer", "EXTR", 32,
     "extr x0, x1, x2, #0\nextr w3, w4, w5, #31\nror x6, x6, #63\nror w7, w7, #1\n"
     "extr x8, x9, x10, #32"},
    {"integer", "LOGIC_REG", 8,
     "and x0, x1, x2, lsl #63\nbic w3, w4, w5, ror #31\norr x6, xzr, x7\norn w8, w9, w10, asr #7\n"
     "eor x11, x12, x13, lsr #1\neon w14, w15, w16\nands x17, x18, x19, ror #63\n"
     "bics w20, w21, w22, lsl #31\nmvn x23, x24\ntst w25, w26"},
    {"integer", "ADDSUB_SREG", 12,
     "add x0, x1, x2, lsl #63\nsub w3, w4, w5, asr #31\nadds x6, x7, x8, lsr #1\n"
     "subs w9, w10, w11\nneg x12, x13\ncmp x14, x15, asr #63\ncmn w16, w17, lsl #5\n"
     "negs w18, w19"},
    {"integer", "ADDSUB_EXT", 12,
     "add x0, sp, w1, uxtw #2\nadd sp, x2, x3, sxtx #4\nsub w4, wsp, w5, uxtb\n"
     "adds x6, x7, w8, sxth #1\nsubs w9, w10, w11, sxtb #3\ncmp sp, x12, uxtx\n"
     "cmn x13, w14, sxtw #4\nadd x15, x16, w17, uxth"},
    {"integer", "ADC", 12,
     "adc x0, x1, x2\nadcs w3, w4, w5\nsbc x6, x7, x8\nsbcs w9, w10, w11\nngc x12, x13\n"
     "ngcs w14, w15\nadcs xzr, x16, x17\nsbc x18, xzr, x19"},
    {"integer", "CCMP", 12,
     "ccmp x0, x1, #0xf, eq\nccmn w2, w3, #0, ne\nccmp x4, #31, #4, hs\nccmn w5, #0, #2, lo\n"
     "ccmp x6, x7, #8, al\nccmp w8, w9, #1, nv\nccmp x10, x11, #5, gt\nccmn x12, #1, #3, le"},
    {"integer", "CSEL", 12,
     "csel x0, x1, x2, eq\ncsinc w3, w4, w5, ne\ncsinv x6, x7, x8, hi\ncsneg w9, w10, w11, ls\n"
     "cset x12, ge\ncsetm w13, lt\ncinc x14, x15, mi\ncneg w16, w17, pl\ncsel x18, xzr, x19, vs\n"
     "csinc w20, w21, wzr, al"},
    {"integer", "DP1", 24,
     "rbit x0, x1\nrbit w2, w3\nrev16 x4, x5\nrev16 w6, w7\nrev32 x8, x9\nrev x10, x11\n"
     "rev w12, w13\nclz x14, x15\nclz w16, w17\ncls x18, x19\ncls w20, w21\nclz x22, xzr\n"
     "cls w23, wzr"},
    {"integer", "DP2", 24,
     "udiv x0, x1, x2\nsdiv w3, w4, w5\nudiv w6, w7, wzr\nsdiv x8, x9, xzr\nlslv w10, w11, w12\n"
     "lsrv x13, x14, x15\nasrv w16, w17, w18\nrorv x19, x20, x21\nror w22, w23, w24\n"
     "crc32b w0, w1, w2\ncrc32h w3, w4, w5\ncrc32w w6, w7, w8\ncrc32x w9, w10, x11\n"
     "crc32cb w12, w13, w14\ncrc32ch w15, w16, w17\ncrc32cw w18, w19, w20\n"
     "crc32cx w21, w22, x23\ncrc32b w24, wzr, wzr"},
    {"integer", "DP3", 16,
     "madd x0, x1, x2, x3\nmsub w4, w5, w6, w7\nmul x8, x9, x10\nmneg w11, w12, w13\n"
     "smaddl x14, w15, w16, x17\nsmsubl x18, w19, w20, x21\numaddl x22, w23, w24, x25\n"
     "umsubl x26, w27, w28, x29\nsmulh x0, x1, x2\numulh x3, x4, x5\nsmull x6, w7, w8\n"
     "umull x9, w10, w11\nmadd x12, x13, x14, xzr"},

    {"system", "HINT", 96,
     "nop\nyield\nwfe\nwfi\nsev\nsevl\nhint #6\nhint #0x7f\nhint #16\nhint #17\ncsdb"},
    {"system", "CLREX", 32, "clrex\nclrex #5"},
    {"system", "BARRIER", 64,
     "dsb sy\ndsb ish\ndmb ishld\ndmb oshst\nisb\nisb #5\ndsb #0\ndmb #15\nssbb\npssbb"},
    {"system", "SYS", 0,
     "dc zva, x0\ndc zva, x30\ndc civac, x1\ndc cvac, x2\ndc cvau, x3\nic ivau, x4"},
    {"system", "MRS", 0,
     "mrs x0, tpidr_el0\nmrs x1, tpidrro_el0\nmrs x2, nzcv\nmrs x3, fpcr\nmrs x4, fpsr\n"
     "mrs x5, dczid_el0\nmrs x6, ctr_el0\nmrs x7, mpidr_el1\nmrs xzr, nzcv\nmrs x30, fpsr"},
    {"system", "MSR", 0,
     "msr tpidr_el0, x0\nmsr nzcv, x1\nmsr fpcr, x2\nmsr fpsr, x3\nmsr nzcv, xzr\n"
     "msr tpidr_el0, x4; mrs x5, tpidr_el0\nmsr fpcr, x6; mrs x7, fpcr\n"
     "msr fpsr, x8; mrs x9, fpsr\nmsr nzcv, x10; mrs x11, nzcv"},

    {"memory", "LDST_UIMM", 12,
     "ldr x0, [x1]\nldr q0, [x0, #16]\nstr xzr, [sp, #8]\nldr xzr, [x0]\nldrsw x0, [x1, #16380]\n"
     "ldrsh w2, [x3, #8190]\nldrsb x4, [x5, #4095]\nldr b6, [x7, #1]\nstr h8, [x9, #2]\n"
     "ldr d10, [sp, #32760]\nstr q11, [x12, #65520]\nprfm pldl1keep, [x13, #8]\nstrb w14, [x15]\n"
     "ldrb w16, [x17, #4095]\nldrh w18, [x19, #8190]\nldrsb w20, [x21]\nldrsh x22, [x23, #2]\n"
     "str s24, [x25, #4]\nldr h26, [x27, #2]\nstrh w28, [x29]\nstr w30, [sp, #16380]"},
    {"memory", "LDST_IMM9", 6,
     "ldr x0, [x1], #8\nldr x2, [x3, #-256]!\nstr w4, [x5], #255\nldur q6, [x7, #-1]\n"
     "stur b8, [x9, #3]\nldtr x10, [x11, #-8]\nsttrb w12, [x13, #1]\nldrsw x14, [x15, #4]!\n"
     "ldrsh w16, [sp], #-2\nstr q17, [x18, #-16]!\nldr s19, [x20], #4\nprfum pldl2strm, [x21, #7]\n"
     "str xzr, [sp, #-16]!\nldur xzr, [x22, #9]\nldrb w23, [x24], #-1\nstrh w25, [x26, #2]!\n"
     "ldursb x27, [x28, #-5]\nldtrsh w29, [x30, #2]\nsturh w0, [x1, #255]"},
    {"memory", "LDST_REG", 10,
     "ldr x0, [x1, x2]\nldr x3, [x4, x5, lsl #3]\nldr w6, [x7, w8, uxtw #2]\n"
     "ldrb w9, [x10, w11, sxtw]\nstrh w12, [sp, x13, sxtx #1]\nldr q14, [x15, x16, lsl #4]\n"
     "str d17, [x18, w19, sxtw #3]\nldrsw x20, [x21, x22]\nprfm pldl1strm, [x23, x24]\n"
     "ldr x25, [x26, xzr]\nldrsb x0, [x1, w2, uxtw]\nldrsh w3, [x4, x5, lsl #1]\nstr b6, [x7, x8]\n"
     "ldr h9, [x10, w11, sxtw #1]\nldr s12, [x13, x14, lsl #2]\nstrb w15, [x16, x17, sxtx]"},
    {"memory", "LDR_LIT", 24, ""},
    {"memory", "LDSTP", 8,
     "ldp x0, x1, [x2]\nstp x3, x4, [sp, #-16]!\nldp w5, w6, [x7], #8\nldpsw x8, x9, [x10, #-256]\n"
     "ldp q10, q11, [x12, #1008]\nstp q12, q13, [x14], #-1024\nldp d14, d15, [sp, #16]\n"
     "stp s16, s17, [x18, #-4]!\nldnp x19, x20, [x21, #8]\nstnp q22, q23, [x24]\n"
     "stp xzr, xzr, [x25]\nldpsw x26, x27, [x28], #4\nstp w0, w1, [x2, #252]\n"
     "ldp s3, s4, [x5], #-256\nstp d6, d7, [x8, #504]!\nldnp q9, q10, [x11, #-1024]\n"
     "ldnp w12, w13, [x14]"},
    {"memory", "LDSTX", 10,
     "ldxr x0, [x1]\nldaxrb w2, [x3]\nstxr w4, x5, [x6]\nstlxrh w7, w8, [sp]\nldar x9, [x10]\n"
     "stlr w11, [x12]\nldarb w13, [x14]\nstlrh w15, [x16]\nldxp x17, x18, [x19]\n"
     "ldaxp w20, w21, [x22]\nstxp w23, x24, x25, [x26]\nstlxp w27, w28, w29, [x30]\n"
     "ldxr x0, [x1]; stxr w2, x3, [x1]\nldaxr w4, [x5]; stlxr w6, w7, [x5]\n"
     "ldxrb w8, [x9]; stxrb w10, w11, [x9]\nldxrh w12, [sp]; stxrh w13, w14, [sp]\n"
     "ldxp x15, x16, [x17]; stxp w18, x19, x20, [x17]\n"
     "ldaxp w21, w22, [x23]; stlxp w24, w25, w26, [x23]\n"
     "ldxr x0, [x1]; clrex; stxr w2, x3, [x1]\nldxr w4, [x5]; stxr w6, x7, [x5]\n"
     "ldxr x8, [x9]; stxp w10, x11, x12, [x9]\nldxr x13, [x14]; stxr w15, x16, [x14]; "
     "stxr w17, x18, [x14]"},

    {"flow", "BCOND", 96, "b.eq #8\nb.ne #-4\nb.hs #1048572\nb.lt #-1048576\nb.al #12\nb.nv #16"},
    {"flow", "CBZ", 48, "cbz x0, #8\ncbnz w1, #-8\ncbz wzr, #12\ncbnz xzr, #16"},
    {"flow", "TBZ", 64, "tbz x0, #63, #8\ntbnz w1, #5, #-8\ntbz x2, #0, #32764\ntbnz xzr, #1, #12"},
    {"flow", "BR", 48, "br x0\nbr x30\nbr xzr"},
    {"flow", "BLR", 48, "blr x1\nblr x30\nblr xzr"},
    {"flow", "RET", 48, "ret\nret x2\nret xzr"},
    {"flow", "B", 32, "b #8\nb #-1048576"},
    {"flow", "BL", 32, "bl #12\nbl #-8"},
    {"flow", "BRK", 16, "brk #0\nbrk #0xffff"},

    // Floating point: each drawn word runs from many states (fp_states below), the boundary
    // values in every operand crossed with the rounding modes, FZ, DN, AHP and IXC.
    {"fp_arith", "FP2", 2,
     "fnmul s0, s1, s2\nfnmul d3, d4, d5\nfmaxnm s6, s7, s8\nfmin d9, d10, d11\n"
     "fdiv s12, s13, s14; fsqrt s15, s12"},
    {"fp_fma", "FP3", 2, "fmadd s0, s1, s2, s3\nfnmsub d4, d5, d6, d7\nfmsub s8, s8, s8, s8"},
    {"fp_unary", "FP1", 2,
     "fcvt d0, s1\nfcvt s2, d3\nfcvt h4, s5\nfcvt s6, h7\nfsqrt d8, d9\nfrintx s10, s11\n"
     "fabs d12, d13; fneg d14, d12"},
    {"fp_unary", "FCSEL", 24, "fcsel s0, s1, s2, eq\nfcsel d3, d4, d5, al"},
    {"fp_unary", "FMOV_IMM", 64, "fmov s0, #1.0\nfmov d1, #-31.0\nfmov s2, #0.125"},
    {"fp_compare", "FCMP", 2, "fcmp s0, #0.0\nfcmpe d1, d2\nfcmp d3, d3"},
    {"fp_compare", "FCCMP", 2, "fccmp s0, s1, #0xf, ne\nfccmpe d2, d3, #0, al"},
    {"fp_convert", "FCVT_INT", 2,
     "fmov v0.d[1], x1\nfmov x2, v3.d[1]\nfmov s4, w5\nfmov d6, xzr\nfcvtzs w7, s8\n"
     "scvtf s9, x10\nucvtf d11, w12\nfcvtau x13, d14"},
    {"fp_fixed", "FCVT_FIX", 2, "scvtf s0, w1, #32\nfcvtzu x2, d3, #64\nfcvtzs w4, s5, #1"},

    // Advanced SIMD: every vector register is compared in all 128 bits, and FPSR with its
    // sticky QC (the states start with QC and the other cumulative flags set or clear).
    {"simd_fast", "SIMD_DP", 600,
     "add v0.16b, v1.16b, v2.16b\nsub v3.4s, v4.4s, v5.4s\nadd v6.2d, v7.2d, v8.2d\n"
     "add v12.8b, v13.8b, v14.8b\nsub v15.4h, v16.4h, v17.4h\nsub v18.2s, v19.2s, v20.2s",
     0x9F20FC00, 0x0E208400},
    {"simd_fast", "SIMD_DP", 600,
     "orr v0.8b, v1.8b, v1.8b\nmov v2.16b, v3.16b\nand v4.16b, v5.16b, v6.16b\n"
     "bic v7.8b, v8.8b, v9.8b\norn v10.16b, v11.16b, v12.16b\neor v13.8b, v14.8b, v15.8b\n"
     "bsl v16.16b, v17.16b, v18.16b\nbit v19.8b, v20.8b, v21.8b\nbif v22.16b, v23.16b, v24.16b\n"
     "orr v25.16b, v26.16b, v27.16b\nmov v28.8b, v28.8b\nand v29.8b, v29.8b, v30.8b",
     0x9F20FC00, 0x0E201C00},
    {"simd_fast", "SIMD_DP", 3000,
     "fadd v0.4s, v1.4s, v2.4s\nfsub v3.2d, v4.2d, v5.2d\nfmul v6.2s, v7.2s, v8.2s\n"
     "fdiv v9.4s, v10.4s, v11.4s\nfmla v12.2d, v13.2d, v14.2d\nfmls v15.4s, v16.4s, v17.4s\n"
     "fmls v18.2s, v18.2s, v18.2s\nfmulx v19.4s, v20.4s, v21.4s\nfdiv v22.2d, v23.2d, v24.2d\n"
     "fadd v0.4s, v1.4s, v2.4s; fmul v3.4s, v0.4s, v0.4s",
     0x9F20C400, 0x0E20C400},
    {"simd_fast", "SIMD_DP", 2000,
     "fmul v0.4s, v1.4s, v2.s[3]\nfmla v3.2d, v4.2d, v5.d[1]\nfmls v6.2s, v7.2s, v31.s[1]\n"
     "fmla v20.4s, v20.4s, v20.s[0]\nfmul v21.2d, v22.2d, v23.d[0]",
     0xBF803400, 0x0F801000},
    {"simd_fast", "SIMD_DP2", 2000,
     "fmla s8, s9, v10.s[3]\nfmls d11, d12, v13.d[0]\nfmul s14, s15, v16.s[2]\n"
     "fmul d17, d18, v19.d[1]\nfmls s20, s20, v20.s[1]",
     0xFF803400, 0x5F801000},
    {"simd_fast", "SIMD_DP", 1200,
     "umov w0, v1.b[15]\numov w2, v3.h[7]\nmov w4, v5.s[3]\nmov x6, v7.d[1]\numov wzr, v8.b[0]\n"
     "mov v9.d[1], xzr\nmov v10.b[3], w11\nmov v12.s[1], v13.s[3]\nmov v14.h[7], v15.h[0]\n"
     "dup v16.4s, wzr\ndup v17.16b, w18\ndup v19.2d, x20\ndup v21.8h, v22.h[7]\n"
     "dup v23.2s, v24.s[1]\ndup v25.2d, v26.d[1]\nmov v27.d[0], v27.d[1]",
     0x9FE08400, 0x0E000400},
    {"simd_fast", "SIMD_DP", 64, "movi v0.2d, #0\nmovi d1, #0\nmovi v2.2d, #0xff00ff00ff00ff00",
     0xBFFFFFE0, 0x2F00E400},

    // Post-indexed, without offset, and anywhere in the pattern (mostly unallocated).
    {"simd_ldst", "SIMD_LDST", 1200, "", 0x00A00000, 0x00800000},
    {"simd_ldst", "SIMD_LDST", 600, "", 0x00BF0000, 0},
    {"simd_ldst", "SIMD_LDST1", 1200, "", 0x00800000, 0x00800000},
    {"simd_ldst", "SIMD_LDST1", 600, "", 0x009F0000, 0},
    {"simd_ldst", "SIMD_LDST", 300,
     "ld1 {v30.16b, v31.16b, v0.16b}, [x0]\nld2 {v0.8b, v1.8b}, [x1]\nst2 {v2.8b, v3.8b}, [x2]\n"
     "ld3 {v4.4h, v5.4h, v6.4h}, [x3]\nst3 {v7.4s, v8.4s, v9.4s}, [x4], #48\n"
     "ld4 {v10.16b, v11.16b, v12.16b, v13.16b}, [x5], x6\nst4 {v14.2d, v15.2d, v16.2d, v17.2d}, "
     "[sp]\n"
     "ld1 {v18.16b, v19.16b}, [x9], #32\nld1 {v24.1d}, [x11], x3\n"
     "st1 {v3.8b, v4.8b, v5.8b, v6.8b}, [x15], #32\nld1 {v14.2d}, [sp], #16\n"
     "st2 {v15.4s, v16.4s}, [x20], x21\nld4 {v28.2s, v29.2s, v30.2s, v31.2s}, [x22]\n"
     "ld2 {v0.8b, v1.8b}, [x0]; st2 {v0.8b, v1.8b}, [x1]\n"
     "ld3 {v0.16b, v1.16b, v2.16b}, [x2], #48; st3 {v0.16b, v1.16b, v2.16b}, [x3], x4\n"
     "st1 {v0.16b}, [x0]\nst1 {v1.4h, v2.4h}, [x1], #16\nst1 {v3.2s, v4.2s, v5.2s}, [x2], x3\n"
     "ld1 {v6.8h, v7.8h, v8.8h, v9.8h}, [x4]\nst4 {v20.8h, v21.8h, v22.8h, v23.8h}, [x9], #64\n"
     "ld2 {v31.2d, v0.2d}, [x10], #32\nld3 {v1.8b, v2.8b, v3.8b}, [x11]"},
    {"simd_ldst", "SIMD_LDST1", 300,
     "ld1 {v5.s}[2], [x7]\nld1r {v5.4h}, [x8]\nld4 {v20.b, v21.b, v22.b, v23.b}[7], [x10], #4\n"
     "st1 {v25.d}[1], [x12]\nld4r {v26.2s, v27.2s, v28.2s, v29.2s}, [x13], #16\n"
     "ld3r {v0.1d, v1.1d, v2.1d}, [x14]\nld2 {v7.h, v8.h}[5], [x16]\n"
     "st3 {v9.s, v10.s, v11.s}[3], [x17], x18\nld2r {v12.16b, v13.16b}, [x19], #2\n"
     "st4 {v30.h, v31.h, v0.h, v1.h}[7], [sp], #8\nld1 {v2.b}[15], [x0], x1\n"
     "st2 {v10.d, v11.d}[1], [x5], #16\nld3 {v12.b, v13.b, v14.b}[15], [x6]\n"
     "ld4 {v15.d, v16.d, v17.d, v18.d}[0], [x7], x8\nld1r {v19.1d}, [sp]\n"
     "ld4 {v20.s, v21.s, v22.s, v23.s}[3], [x9]\nst1 {v24.h}[0], [x10], #2"},

    {"simd_perm", "SIMD_DP", 800,
     "zip1 v0.4s, v1.4s, v2.4s\nzip2 v3.4s, v4.4s, v5.4s\nuzp1 v6.16b, v7.16b, v8.16b\n"
     "uzp2 v9.4s, v10.4s, v11.4s\ntrn1 v12.8h, v13.8h, v14.8h\ntrn2 v15.4s, v16.4s, v17.4s\n"
     "zip1 v18.8b, v19.8b, v20.8b\nuzp2 v21.4h, v22.4h, v23.4h\ntrn1 v24.2s, v25.2s, v26.2s\n"
     "zip2 v27.2d, v28.2d, v29.2d\nuzp1 v30.2d, v31.2d, v0.2d\nzip1 v1.16b, v1.16b, v1.16b",
     0xBF208C00, 0x0E000800},
    {"simd_perm", "SIMD_DP", 400,
     "ext v0.8b, v1.8b, v2.8b, #3\next v3.16b, v4.16b, v5.16b, #15\n"
     "ext v6.16b, v7.16b, v8.16b, #0\next v9.8b, v9.8b, v9.8b, #7",
     0xBFE08400, 0x2E000000},
    {"simd_perm", "SIMD_DP", 1200,
     "tbl v0.16b, {v1.16b}, v2.16b\ntbl v3.8b, {v4.16b, v5.16b}, v6.8b\n"
     "tbx v7.16b, {v8.16b, v9.16b, v10.16b}, v11.16b\n"
     "tbx v12.8b, {v13.16b, v14.16b, v15.16b, v16.16b}, v17.8b\n"
     "tbl v18.16b, {v31.16b, v0.16b}, v19.16b\ntbl v20.16b, {v20.16b, v21.16b}, v20.16b\n"
     "tbx v22.16b, {v22.16b}, v22.16b\n"
     "tbl v1.8b, {v2.16b, v3.16b, v4.16b}, v5.8b\ntbx v6.16b, {v7.16b, v8.16b}, v9.16b\n"
     "tbl v10.16b, {v11.16b, v12.16b, v13.16b, v14.16b}, v15.16b\ntbx v16.8b, {v17.16b}, v18.8b",
     0xBFE08C00, 0x0E000000},
    {"simd_perm", "SIMD_DP", 400,
     "smov w0, v1.h[7]\nsmov x2, v3.s[1]\nsmov x4, v5.b[15]\nsmov wzr, v6.h[0]\n"
     "smov w7, v8.b[0]",
     0xBFE0FC00, 0x0E002C00},
    {"simd_perm", "SIMD_DP2", 300,
     "dup s0, v1.s[3]\nmov b2, v3.b[15]\ndup h4, v5.h[0]\ndup d6, v7.d[1]", 0xFFE0FC00, 0x5E000400},

    // The arithmetic families: crypto, shifts and immediates, integer, floating point.
    // AES
    {"simd_crypto", "SIMD_DP", 200,
     "aese v0.16b, v1.16b\naesd v2.16b, v2.16b\naesmc v3.16b, v4.16b\naesimc v5.16b, v5.16b",
     0xFFFF0C00, 0x4E280800},
    // SHA three-register
    {"simd_crypto", "SIMD_DP2", 400,
     "sha1c q0, s1, v2.4s\nsha1p q3, s3, v3.4s\nsha1m q4, s5, v6.4s\nsha1su0 v7.4s, v8.4s, v9.4s\n"
     "sha256h q10, q11, v12.4s\nsha256h2 q13, q14, v15.4s\nsha256su1 v16.4s, v17.4s, v18.4s\n"
     "sha256h q0, q0, v0.4s",
     0xFFE08C00, 0x5E000000},
    // SHA two-register
    {"simd_crypto", "SIMD_DP2", 200,
     "sha1h s0, s1\nsha1su1 v2.4s, v3.4s\nsha256su0 v4.4s, v5.4s\nsha256su0 v6.4s, v6.4s",
     0xFFFF0C00, 0x5E280800},
    // PMULL 64-bit
    {"simd_crypto", "SIMD_DP", 200,
     "pmull v0.1q, v1.1d, v2.1d\npmull2 v3.1q, v4.2d, v5.2d\npmull2 v6.1q, v6.2d, v6.2d",
     0xBFE0FC00, 0x0EE0E000},
    // PMULL 8-bit
    {"simd_crypto", "SIMD_DP", 100, "pmull v0.8h, v1.8b, v2.8b\npmull2 v3.8h, v4.16b, v5.16b",
     0xBFE0FC00, 0x0E20E000},
    // PMUL
    {"simd_crypto", "SIMD_DP", 100, "pmul v0.16b, v1.16b, v2.16b\npmul v3.8b, v4.8b, v5.8b",
     0xBF20FC00, 0x2E209C00},
    // vector shift by immediate
    {"simd_shift", "SIMD_DP", 1500,
     "ushr v0.16b, v1.16b, #8\nsshr v2.16b, v3.16b, #8\nursra v4.8b, v5.8b, #8\n"
     "srshr v6.16b, v7.16b, #8\nsri v8.16b, v9.16b, #8\nsli v10.8h, v11.8h, #4\n"
     "shl v12.16b, v13.16b, #7\nsqshlu v14.4s, v15.4s, #31\nuqshl v16.2d, v17.2d, #63\n"
     "sqshl v18.16b, v19.16b, #1\nshrn2 v20.16b, v21.8h, #8\nrshrn v22.4h, v23.4s, #16\n"
     "sqrshrun2 v24.8h, v25.4s, #1\nuqshrn v26.2s, v27.2d, #32\nsshll2 v28.2d, v29.4s, #31\n"
     "ushll v30.8h, v31.8b, #0\nssra v0.2d, v1.2d, #64\nsrsra v2.4s, v3.4s, #32",
     0x9F800400, 0x0F000400},
    // scalar shift by immediate
    {"simd_shift", "SIMD_DP2", 800,
     "sshr d0, d1, #64\nursra d2, d3, #1\nsqshl b4, b5, #7\nuqshl h6, h7, #15\n"
     "sqshlu s8, s9, #3\nsqrshrn b10, h11, #8\nuqrshrn s12, d13, #32\nsqshrun h14, s15, #16\n"
     "sli d16, d17, #63\nsri d18, d19, #64",
     0xDF800400, 0x5F000400},
    // modified immediate
    {"simd_shift", "SIMD_DP", 600,
     "movi v0.2d, #0xff00ff00ff00ff00\nmvni v1.4s, #0x12, msl #8\nfmov v2.4s, #1.0\n"
     "fmov v3.2d, #-0.125\norr v4.8h, #0x80, lsl #8\nbic v5.2s, #0xff, lsl #24\n"
     "movi v6.8b, #0x7f\nmovi d7, #0xffffffff00000000\nmvni v8.4h, #0x1",
     0x9FF80400, 0x0F000400},
    // vector two-register
    {"simd_shift", "SIMD_DP", 2000,
     "cnt v0.16b, v1.16b\nnot v2.8b, v3.8b\nrbit v4.16b, v5.16b\nrbit v6.8b, v7.8b\n"
     "saddlp v8.4s, v9.8h\nuadalp v10.1d, v11.2s\nsuqadd v12.16b, v13.16b\n"
     "usqadd v14.2d, v15.2d\nxtn2 v16.16b, v17.8h\nsqxtun v18.4h, v19.4s\nsqxtn2 v20.4s, v21.2d\n"
     "uqxtn v22.8b, v23.8h\nshll2 v24.2d, v25.4s, #32\nrev32 v26.16b, v27.16b\n"
     "rev64 v28.4s, v29.4s\nrev16 v30.8b, v31.8b\ncls v0.8b, v1.8b\nclz v2.4s, v3.4s\n"
     "sqabs v4.16b, v5.16b\nsqneg v6.2d, v7.2d\ncmgt v8.8h, v9.8h, #0\ncmle v10.4s, v11.4s, #0\n"
     "cmlt v12.2d, v13.2d, #0\nabs v14.16b, v15.16b\nneg v16.2d, v17.2d\ncmeq v18.8b, v19.8b, #0",
     0x9F3E0C00, 0x0E200800},
    // scalar two-register
    {"simd_shift", "SIMD_DP2", 800,
     "sqabs b0, b1\nsqneg h2, h3\nsuqadd s4, s5\nusqadd d6, d7\nsqxtn b8, h9\nuqxtn s10, d11\n"
     "sqxtun h12, s13\nabs d14, d15\nneg d16, d17\ncmge d18, d19, #0\ncmlt d20, d21, #0",
     0xDF3E0C00, 0x5E200800},
    // vector three-same 0-15
    {"simd_int", "SIMD_DP", 2500,
     "sqadd v0.16b, v1.16b, v2.16b\nuqsub v3.8h, v4.8h, v5.8h\nsrhadd v6.16b, v7.16b, v8.16b\n"
     "shadd v9.4s, v10.4s, v11.4s\nurhadd v12.8b, v13.8b, v14.8b\nbsl v15.8b, v16.8b, v17.8b\n"
     "bit v18.16b, v19.16b, v20.16b\nbif v21.16b, v22.16b, v23.16b\ncmhi v24.16b, v25.16b, "
     "v26.16b\n"
     "cmgt v27.2d, v28.2d, v29.2d\nsshl v30.4s, v31.4s, v0.4s\nushl v1.16b, v2.16b, v3.16b\n"
     "sqshl v4.8h, v5.8h, v6.8h\nuqrshl v7.2d, v8.2d, v9.2d\nsrshl v10.2s, v11.2s, v12.2s\n"
     "smax v13.4s, v14.4s, v15.4s\numinp v16.8b, v17.8b, v18.8b\nsabd v19.8h, v20.8h, v21.8h\n"
     "uaba v22.16b, v23.16b, v24.16b\nsqadd v25.2d, v26.2d, v27.2d\nuhsub v28.4h, v29.4h, v30.4h",
     0x9F208400, 0x0E200400},
    // vector three-same 16-23
    {"simd_int", "SIMD_DP", 1200,
     "cmtst v0.16b, v1.16b, v2.16b\ncmeq v3.2d, v4.2d, v5.2d\nmla v6.8h, v7.8h, v8.8h\n"
     "mls v9.4s, v10.4s, v11.4s\nmul v12.16b, v13.16b, v14.16b\nsmaxp v15.4s, v16.4s, v17.4s\n"
     "uminp v18.8h, v19.8h, v20.8h\nsqdmulh v21.8h, v22.8h, v23.8h\nsqrdmulh v24.4s, v25.4s, "
     "v26.4s\n"
     "addp v27.2d, v28.2d, v29.2d\naddp v0.4s, v1.4s, v2.4s",
     0x9F20C400, 0x0E208400},
    // scalar three-same
    {"simd_int", "SIMD_DP2", 1500,
     "sqadd b0, b1, b2\nuqsub d3, d4, d5\ncmgt d6, d7, d8\nsshl d9, d10, d11\n"
     "uqrshl s12, s13, s14\nadd d15, d16, d17\nsub d18, d19, d20\ncmtst d21, d22, d23\n"
     "sqdmulh h24, h25, h26\nsqrdmulh s27, s28, s29\nsqshl h30, h31, h0",
     0xDF200400, 0x5E200400},
    // vector three-different
    {"simd_int", "SIMD_DP", 2000,
     "saddl v0.8h, v1.8b, v2.8b\nuaddw2 v3.4s, v4.4s, v5.8h\nsubhn v6.8b, v7.8h, v8.8h\n"
     "raddhn2 v9.16b, v10.8h, v11.8h\naddhn v12.4h, v13.4s, v14.4s\nsabal2 v15.2d, v16.4s, v17.4s\n"
     "uabdl v18.8h, v19.8b, v20.8b\nsmlal v21.4s, v22.4h, v23.4h\numlsl2 v24.2d, v25.4s, v26.4s\n"
     "sqdmlal v27.4s, v28.4h, v29.4h\nsqdmlsl2 v30.2d, v31.4s, v0.4s\nsqdmull v1.4s, v2.4h, v3.4h\n"
     "umull2 v4.8h, v5.16b, v6.16b\nssubl v7.2d, v8.2s, v9.2s",
     0x9F200C00, 0x0E200000},
    // scalar three-different
    {"simd_int", "SIMD_DP2", 400, "sqdmull s0, h1, h2\nsqdmlal d3, s4, s5\nsqdmlsl s6, h7, h8",
     0xDF200C00, 0x5E200000},
    // vector by element
    {"simd_int", "SIMD_DP", 1500,
     "mul v0.8h, v1.8h, v2.h[7]\nmla v3.4s, v4.4s, v5.s[3]\nmls v6.4h, v7.4h, v15.h[0]\n"
     "sqdmulh v8.4s, v9.4s, v31.s[1]\nsqrdmulh v10.8h, v11.8h, v12.h[5]\n"
     "smlal2 v13.4s, v14.8h, v15.h[2]\numull v16.2d, v17.2s, v18.s[2]\n"
     "sqdmlsl2 v19.2d, v20.4s, v21.s[3]\nsqdmull v22.4s, v23.4h, v9.h[6]",
     0x9F000400, 0x0F000000},
    // scalar by element
    {"simd_int", "SIMD_DP2", 600,
     "sqdmulh h0, h1, v2.h[3]\nsqrdmulh s3, s4, v5.s[1]\nsqdmull s6, h7, v8.h[7]\n"
     "sqdmlal d9, s10, v11.s[3]",
     0xDF000400, 0x5F000000},
    // across lanes
    {"simd_int", "SIMD_DP", 800,
     "uaddlv h0, v1.16b\nsaddlv d2, v3.4s\naddv b4, v5.8b\nsmaxv h6, v7.8h\numinv s8, v9.4s\n"
     "umaxv b10, v11.16b",
     0x9F3E0C00, 0x0E300800},
    // scalar pairwise
    {"simd_int", "SIMD_DP2", 300, "addp d0, v1.2d", 0xDF3E0C00, 0x5E300800},
    // Floating point: numbers and boundary values in the lanes, half of the states in the
    // default mode (the fast paths), the others under random FPCR settings.
    {"simd_fp", "SIMD_DP", 4000,
     "fmaxnm v0.4s, v1.4s, v2.4s\nfminnmp v3.2d, v4.2d, v5.2d\nfaddp v6.4s, v7.4s, v8.4s\n"
     "fabd v9.2s, v10.2s, v11.2s\nfmulx v12.2d, v13.2d, v14.2d\nfcmeq v15.4s, v16.4s, v17.4s\n"
     "fcmge v18.2d, v19.2d, v20.2d\nfcmgt v21.4s, v22.4s, v23.4s\nfacge v24.2s, v25.2s, v26.2s\n"
     "facgt v27.4s, v28.4s, v29.4s\nfmax v30.2d, v31.2d, v0.2d\nfminp v1.4s, v2.4s, v3.4s\n"
     "frecps v4.4s, v5.4s, v6.4s\nfrsqrts v7.2d, v8.2d, v9.2d\nfmaxp v10.2s, v11.2s, v12.2s",
     0x9F20C400, 0x0E20C400},
    {"simd_fp", "SIMD_DP2", 2000,
     "fabd s0, s1, s2\nfmulx d3, d4, d5\nfcmeq s6, s7, s8\nfacgt d9, d10, d11\n"
     "frecps s12, s13, s14\nfrsqrts d15, d16, d17\nfcmge d18, d19, d20",
     0xDF20C400, 0x5E20C400},
    {"simd_fp", "SIMD_DP", 4000,
     "fcvtns v0.4s, v1.4s\nfcvtpu v2.2d, v3.2d\nfcvtms v4.2s, v5.2s\nfcvtzu v6.4s, v7.4s\n"
     "fcvtas v8.2d, v9.2d\nscvtf v10.4s, v11.4s\nucvtf v12.2d, v13.2d\nfrecpe v14.4s, v15.4s\n"
     "frsqrte v16.2d, v17.2d\nfsqrt v18.4s, v19.4s\nfcvtn v20.4h, v21.4s\nfcvtn2 v22.4s, v23.2d\n"
     "fcvtxn v24.2s, v25.2d\nfcvtxn2 v26.4s, v27.2d",
     0x9F3F0C00, 0x0E210800},
    {"simd_fp", "SIMD_DP", 1500,
     "fcmgt v0.4s, v1.4s, #0.0\nfcmge v2.2d, v3.2d, #0.0\nfcmeq v4.2s, v5.2s, #0.0\n"
     "fcmle v6.4s, v7.4s, #0.0\nfcmlt v8.2d, v9.2d, #0.0\nfabs v10.4s, v11.4s\nfneg v12.2d, "
     "v13.2d\n"
     "fabs v14.2s, v15.2s",
     0x9F3FCC00, 0x0E20C800},
    {"simd_fp", "SIMD_DP2", 2000,
     "fcvtzs s0, s1\nfcvtau d2, d3\nscvtf s4, s5\nucvtf d6, d7\nfrecpe s8, s9\nfrsqrte d10, d11\n"
     "fcvtxn s12, d13\nfcmgt d14, d15, #0.0\nfcmlt s16, s17, #0.0",
     0xDF3E0C00, 0x5E200800},
    {"simd_fp", "SIMD_DP", 1500,
     "scvtf v0.4s, v1.4s, #16\nucvtf v2.2d, v3.2d, #64\nfcvtzs v4.2s, v5.2s, #1\n"
     "fcvtzu v6.4s, v7.4s, #32",
     0x9F80E400, 0x0F00E400},
    {"simd_fp", "SIMD_DP2", 1000, "scvtf s0, s1, #16\nfcvtzu d2, d3, #64\nfcvtzs s4, s5, #32",
     0xDF80E400, 0x5F00E400},
    {"simd_fp", "SIMD_DP", 1000,
     "fmulx v0.4s, v1.4s, v2.s[3]\nfmulx v3.2d, v4.2d, v5.d[1]\nfmulx v6.2s, v7.2s, v31.s[0]",
     0xBF00F400, 0x2F009000},
    {"simd_fp", "SIMD_DP2", 600, "fmulx s0, s1, v2.s[3]\nfmulx d3, d4, v5.d[1]", 0xFF00F400,
     0x7F009000},
    {"simd_fp", "SIMD_DP2", 1000,
     "faddp s0, v1.2s\nfaddp d2, v3.2d\nfmaxp s4, v5.2s\nfminnmp d6, v7.2d\nfmaxnmp s8, v9.2s",
     0xFF3E0C00, 0x7E300800},
    {"simd_fp", "SIMD_DP", 1000,
     "fmaxv s0, v1.4s\nfminv s2, v3.4s\nfmaxnmv s4, v5.4s\nfminnmv s6, v7.4s", 0xFF3E0C00,
     0x6E300800},
    // The remaining mnemonics of the arithmetic families, one form each.
    {"simd_shift", "SIMD_DP", 0,
     "usra v0.4s, v1.4s, #32\nurshr v2.2d, v3.2d, #1\nsqrshrn2 v4.16b, v5.8h, #3\n"
     "uqshrn2 v6.8h, v7.4s, #16\nsqshrun v8.8b, v9.8h, #8\nrshrn2 v10.4s, v11.2d, #32\n"
     "sxtl v12.4s, v13.4h\nuxtl2 v14.2d, v15.4s\nsqshl v16.2d, v17.2d, #0\n"
     "sadalp v18.8h, v19.16b\nuaddlp v20.2s, v21.4h\nuqxtn2 v22.16b, v23.8h\n"
     "sqxtun2 v24.8h, v25.4s\nrev64 v26.8b, v27.8b\nrev16 v28.16b, v29.16b\ncls v30.4h, v31.4h\n"
     "clz v0.16b, v1.16b\ncmge v2.2s, v3.2s, #0\ncmeq v4.2d, v5.2d, #0\nneg v6.8b, v7.8b\n"
     "movi v8.4h, #0x3c, lsl #8\nmovi v9.2s, #0x4d, msl #16\nmvni v10.8h, #0xff\n"
     "bic v11.4h, #0x1, lsl #8\norr v12.2s, #0x80"},
    {"simd_int", "SIMD_DP", 0,
     "uqadd v0.8h, v1.8h, v2.8h\nsqsub v3.2d, v4.2d, v5.2d\nuhadd v6.8b, v7.8b, v8.8b\n"
     "shsub v9.16b, v10.16b, v11.16b\ncmge v12.4s, v13.4s, v14.4s\ncmhs v15.8h, v16.8h, v17.8h\n"
     "urshl v18.2d, v19.2d, v20.2d\nsqrshl v21.16b, v22.16b, v23.16b\nuqshl v24.4s, v25.4s, "
     "v26.4s\n"
     "umax v27.16b, v28.16b, v29.16b\nsmin v30.8h, v31.8h, v0.8h\numin v1.2s, v2.2s, v3.2s\n"
     "uabd v4.4s, v5.4s, v6.4s\nsaba v7.8b, v8.8b, v9.8b\nmul v10.8h, v11.8h, v12.8h\n"
     "umaxp v13.16b, v14.16b, v15.16b\naddp v16.16b, v17.16b, v18.16b\n"
     "uaddl2 v19.4s, v20.8h, v21.8h\nusubl v22.2d, v23.2s, v24.2s\nusubw2 v25.8h, v26.8h, v27.16b\n"
     "ssubw v28.4s, v29.4s, v30.4h\nrsubhn v31.2s, v0.2d, v1.2d\nsubhn2 v2.8h, v3.4s, v4.4s\n"
     "uabal v5.8h, v6.8b, v7.8b\nsabdl2 v8.2d, v9.4s, v10.4s\nsmlsl v11.4s, v12.4h, v13.4h\n"
     "umlal2 v14.8h, v15.16b, v16.16b\nsmull2 v17.2d, v18.4s, v19.4s\nuaddw v20.2d, v21.2d, "
     "v22.2s\n"
     "umlal v23.4s, v24.4h, v7.h[3]\numlsl2 v25.2d, v26.4s, v27.s[0]\nsmull2 v28.4s, v29.8h, "
     "v1.h[4]\n"
     "sqdmlal2 v30.4s, v31.8h, v15.h[7]\nsqdmull2 v0.2d, v1.4s, v2.s[1]\nmls v3.8h, v4.8h, "
     "v5.h[2]\n"
     "uaddlv s6, v7.8h\nsaddlv s8, v9.4h\nsminv b10, v11.8b\numaxv h12, v13.4h"},
    {"simd_int", "SIMD_DP2", 0,
     "uqadd h0, h1, h2\nsqsub s3, s4, s5\ncmhs d6, d7, d8\nurshl d9, d10, d11\nsqrshl b12, b13, "
     "b14\n"
     "ushl d15, d16, d17\ncmeq d18, d19, d20\nsqdmlsl d21, s22, v23.s[2]"},
    {"simd_fp", "SIMD_DP", 0,
     "fmaxnmp v0.4s, v1.4s, v2.4s\nfminnm v3.2d, v4.2d, v5.2d\nfmin v6.2s, v7.2s, v8.2s\n"
     "fabd v9.2d, v10.2d, v11.2d\nfcvtmu v12.4s, v13.4s\nfcvtnu v14.2d, v15.2d\nfcvtzu v16.2s, "
     "v17.2s\n"
     "fcvtau v18.4s, v19.4s\nfcvtps v20.2d, v21.2d\nfcmle v22.2d, v23.2d, #0.0\n"
     "fcmgt v24.2s, v25.2s, #0.0\nfrecpe v26.2s, v27.2s\nfrsqrte v28.4s, v29.4s\nfsqrt v30.2s, "
     "v31.2s\n"
     "scvtf v0.2s, v1.2s\nucvtf v2.4s, v3.4s, #1\nfcvtzs v4.2d, v5.2d, #64"},
    {"simd_fp", "SIMD_DP2", 0,
     "fcvtns s0, s1\nfcvtps d2, d3\nfcvtmu s4, s5\nfcvtzu d6, d7\nfcvtas s8, s9\nucvtf s10, s11\n"
     "fcmeq d12, d13, #0.0\nfcmge s14, s15, #0.0\nfcmle d16, d17, #0.0\nfacge s18, s19, s20\n"
     "fcmgt s21, s22, s23\nucvtf d24, d25, #32\nfcvtzs d26, d27, #1\nfminp d28, v29.2d"},
};

// Words left out of the comparison: the architecture's CONSTRAINED UNPREDICTABLE forms,
// and the forms and registers where the console's model and qemu's differ by design.
struct Exclusion {
    // Compared with the name of the pattern the word decodes to; several rows may share a pattern,
    // and any one of them is enough to leave the word out.
    const char *pattern;
    // Receives the whole word and its case index within the pattern. The index packs the decoder's
    // selecting fields, so a predicate reads things like size, V or the indexing mode from idx and
    // the register numbers from w.
    bool (*hit)(uint32_t w, unsigned idx);
    // Doubles as the result of lh_excluded, where a non-null pointer means "left out", so it has
    // to be set in every row.
    const char *reason;
};

// Tells whether an MRS (read) or MSR (write) names a register whose value can be compared. The key
// is the 15 bits from bit 5 up: the low bit of op0, then op1, CRn, CRm and op2. FPCR, for
// instance, is op1 3, CRn 4, CRm 4, op2 0, which packs to 0x5A20, the value shape_word also tests.
bool sysreg_compared(uint32_t w, bool read)
{
    // What a user-mode game can read or write on the console and qemu's cortex-a57 models
    // alike; the counters, CNTFRQ_EL0 and MIDR_EL1 hold the console's own values.
    static const unsigned k_read[] = {0x5E82, 0x5E83, 0x5A10, 0x5A20,
                                      0x5A21, 0x5807, 0x5801, 0x4005};
    // A subset of the readable list: the other four registers are compared on reads only. A
    // register added here becomes a target for random MSR words, so its written value has to be
    // one both sides keep alike.
    static const unsigned k_write[] = {0x5E82, 0x5A10, 0x5A20, 0x5A21};
    unsigned r = bits(w, 5, 15);
    if (read) {
        for (unsigned x : k_read)
            if (x == r)
                return true;
    } else {
        for (unsigned x : k_write)
            if (x == r)
                return true;
    }
    return false;
}

// Consulted through lh_excluded, which returns the reason of the first row that matches, so order
// affects only the message. Predicates must be narrow: a word they hit disappears from the random
// draw, and an assembly form they hit makes the whole group fail.
const Exclusion k_exclusions[] = {
    {"LDST_IMM9", [](uint32_t, unsigned i) { return i >= 105 && i <= 107; },
     "size 3, opc 2 post-indexed, unprivileged or pre-indexed is unallocated; the table "
     "takes it as a prefetch"},
    {"LDST_IMM9", [](uint32_t, unsigned i) { return (i & 3) == 2 && (i >> 4 & 1); },
     "unprivileged forms of SIMD&FP registers are unallocated; the table takes them as "
     "ordinary accesses"},
    {"LDSTP", [](uint32_t, unsigned i) { return i == 17; },
     "LDNP with opc 01 is unallocated; the table takes it as LDPSW"},
    {"LDST_IMM9",
     [](uint32_t w, unsigned i) {
         // The low two bits of the index are the addressing mode, where 1 is post-indexed and 3
         // pre-indexed, so an odd index means write-back. Bit 4 is V: a SIMD&FP Rt is a different
         // register from Rn even with the same number. Number 31 is exempt because it means SP as
         // Rn but the zero register as Rt.
         unsigned rn = bits(w, 5, 5);
         return (i & 1) && !(i >> 4 & 1) && rn != 31 && rn == bits(w, 0, 5);
     },
     "write-back with Rt = Rn is CONSTRAINED UNPREDICTABLE"},
    {"LDSTP",
     [](uint32_t w, unsigned i) {
         // The index packs opc, V, a two-bit type and the load bit, from high to low. Index 17 in
         // the row above is therefore opc 1, V 0, type 0, load.
         unsigned rn = bits(w, 5, 5), type = i >> 1 & 3;
         // Type 1 is post-indexed and type 3 pre-indexed; type 0 (non-temporal) and type 2 (signed
         // offset) leave the base register unchanged.
         bool wb = type == 1 || type == 3;
         // Both data registers count, since either could collide with the updated base. As with
         // single accesses, SIMD&FP pairs and a base of 31 cannot collide.
         return wb && !(i >> 3 & 1) && rn != 31 && (rn == bits(w, 0, 5) || rn == bits(w, 10, 5));
     },
     "pair write-back with Rt or Rt2 = Rn is CONSTRAINED UNPREDICTABLE"},
    {"LDSTP", [](uint32_t w, unsigned i) { return (i & 1) && bits(w, 0, 5) == bits(w, 10, 5); },
     "a load pair with Rt = Rt2 is CONSTRAINED UNPREDICTABLE"},
    {"LDSTX",
     [](uint32_t w, unsigned i) {
         // o2 clear selects the exclusive forms, l a load, and o1 a pair.
         unsigned o2 = i >> 2 & 1, l = i >> 1 & 1, o1 = i & 1;
         unsigned rs = bits(w, 16, 5), rn = bits(w, 5, 5);
         // Rs equal to Rn is harmless at 31, where one is WZR and the other SP, so that case stays
         // in. Rs equal to Rt has no such exemption and is dropped at 31 as well. Rt2 is looked at
         // only for pairs, because in the single forms that field names no register.
         return !o2 && !l &&
                (rs == bits(w, 0, 5) || (rs == rn && rn != 31) || (o1 && rs == bits(w, 10, 5)));
     },
     "a store-exclusive whose status register is Rt, Rt2 or Rn is CONSTRAINED UNPREDICTABLE"},
    {"LDSTX",
     [](uint32_t w, unsigned i) {
         // Exclusive (o2 clear), load and pair together; a single-register load has no Rt2 to
         // clash with.
         return !(i >> 2 & 1) && (i >> 1 & 1) && (i & 1) && bits(w, 0, 5) == bits(w, 10, 5);
     },
     "a load-exclusive pair with Rt = Rt2 is CONSTRAINED UNPREDICTABLE"},
    {"LDSTX", [](uint32_t w, unsigned i) { return (i >> 2 & 1) && !(w >> 15 & 1); },
     "LDLAR and STLLR (ARMv8.1 LORegions) are undefined on the Cortex-A57; the table takes "
     "them as LDAR and STLR"},
    {"MSR_IMM", [](uint32_t, unsigned) { return true; },
     "PSTATE fields are undefined at EL0 on the Cortex-A57 (DAIF, SPSel) or absent (PAN, UAO "
     "and later); the table gives every MSR immediate no effect"},
    {"SYS",
     [](uint32_t w, unsigned) {
         // Fourteen bits, three for op1, four each for CRn and CRm and three for op2, which is why
         // the constants below are built with shifts of 11, 7 and 3.
         unsigned op = bits(w, 5, 14); // op1:CRn:CRm:op2
         // The predicate is an allow list turned round: a word is left out unless it equals one of
         // five operations, all with op1 3, CRn 7 and op2 1 and differing only in CRm. To compare
         // a further operation, add another inequality here and make sure shape_word gives it an
         // address inside the window.
         return op != (3u << 11 | 7 << 7 | 4 << 3 | 1) && op != (3u << 11 | 7 << 7 | 14 << 3 | 1) &&
                op != (3u << 11 | 7 << 7 | 10 << 3 | 1) &&
                op != (3u << 11 | 7 << 7 | 11 << 3 | 1) && op != (3u << 11 | 7 << 7 | 5 << 3 | 1);
     },
     "SYS beyond DC ZVA and the EL0 cache maintenance (DC CVAC, CVAU, CIVAC, IC IVAU) is "
     "undefined at EL0; the table gives it no effect"},
    {"MRS", [](uint32_t w, unsigned) { return !sysreg_compared(w, true); },
     "system registers EL0 cannot read are undefined there (the library reads 0), and the "
     "counters, CNTFRQ_EL0 and MIDR_EL1 give the console's values"},
    {"MSR", [](uint32_t w, unsigned) { return !sysreg_compared(w, false); },
     "system registers EL0 cannot write are undefined there (the library ignores them)"},
    {"BARRIER", [](uint32_t w, unsigned) { return bits(w, 5, 3) == 7; },
     "SB (ARMv8.5) is undefined on the Cortex-A57; the table takes it as a barrier"},
    {"FCVT_INT", [](uint32_t, unsigned i) { return (i >> 5 & 3) == 3 && (i & 6) == 6; },
     "FMOV between a general register and a half-precision register (FEAT_FP16) is undefined "
     "on the Cortex-A57; the table defines it"},
};

// Linear search of the decoder's pattern table by name. The result points into that table, so the
// caller does not own it, and null means the name is unknown.
const KivA64Pattern *pattern_named(const char *name)
{
    unsigned n = 0;
    const KivA64Pattern *p = kiv_a64_patterns(&n);
    for (unsigned i = 0; i < n; i++)
        if (!strcmp(p[i].name, name))
            return &p[i];
    return nullptr;
}

// Draws a general register value: a quarter of the time an edge value, a quarter a small number
// below 256, and otherwise 64 random bits. Purely random values would almost never hit a carry out
// of bit 31, a zero operand or a small shift count.
uint64_t any_value(Rng &rng)
{
    // The 32-bit and 64-bit signed and unsigned limits, plus the counts around 31, 32, 63 and 64
    // where variable shifts wrap at the register width.
    static const uint64_t k_edges[] = {0,
                                       1,
                                       ~0ull,
                                       0x7FFFFFFF,
                                       0x80000000,
                                       0xFFFFFFFF,
                                       0x100000000ull,
                                       0x7FFFFFFFFFFFFFFFull,
                                       0x8000000000000000ull,
                                       63,
                                       64,
                                       31,
                                       32,
                                       33};
    // Values 2 and 3 both reach the default, which is what gives full random numbers half of the
    // draws.
    switch (rng() % 4) {
    case 0: return k_edges[rng() % (sizeof k_edges / sizeof *k_edges)];
    case 1: return rng() % 256;
    default: return rng();
    }
}

// The zone for a case's words and for indirect branch targets: 2 MB starting 1 MB into the arena.
// far_window depends on these bounds through its own constants 0x100000 less a margin and
// 0x300000, so the two have to change together.
constexpr uint64_t k_code_lo = LH_ARENA + 0x100000, k_code_size = 0x200000;

// Tests half-open ranges, so ranges that merely touch do not overlap: four bytes at 0 and four
// bytes at 4 give false, because 4 < 4 fails.
bool overlaps(uint64_t a, uint64_t an, uint64_t b, uint64_t bn)
{
    return a < b + bn && b < a + an;
}

// Picks a 16-byte aligned data window that cannot meet the code zone. The offset is at least
// 0x1000 and the window ends below 0xF1000, so the lower choice stops short of LH_ARENA +
// 0x100000, and the upper one starts at 0x301000 or later, past the zone's end.
uint64_t far_window(Rng &rng)
{
    // Below or above the zone that holds the words.
    uint64_t off = 0x1000 + (rng() % (0xF0000 - LH_WINDOW));
    // One random bit chooses the side. Rounding down to 16 keeps the offset at 0x1000 or above, as
    // that value is itself a multiple of 16.
    return ((rng() & 1) ? LH_ARENA + 0x300000 : LH_ARENA) + (off & ~15ull);
}

// Matches on the prefix, so "simd_fp" is not one of these groups: it takes the lane shaping of
// simd_group and none of the scalar state expansion in fp_states.
bool fp_group(const char *group)
{
    return !strncmp(group, "fp_", 3);
}

// A new group whose name starts this way picks up the SIMD state shaping in fill without further
// changes.
bool simd_group(const char *group)
{
    return !strncmp(group, "simd_", 5);
}

// Boundary values of a floating-point width as bit patterns: zeros, the subnormal and
// normal extremes, the binades where the fast paths' exactness tests change their answer
// (the lowest two, mantissa + 3, the top two), infinities, quiet and signalling NaNs with
// payloads, values around 1 and the ties of rounding to integral, and the powers of two
// where conversions to integers saturate; each with both signs.
std::vector<uint64_t> fp_boundaries(unsigned w)
{
    // Fraction and exponent widths for half, single and double. A width other than 16 or 32 is
    // treated as double.
    unsigned F = w == 16 ? 10 : w == 32 ? 23 : 52, E = w == 16 ? 5 : w == 32 ? 8 : 11;
    // For single precision this gives bias 127, emax 255 and inf 0x7F800000; emax is the all-ones
    // exponent that infinities and NaNs share, so emax - 1 is the largest finite binade.
    uint64_t bias = (1ull << (E - 1)) - 1, emax = (1ull << E) - 1, inf = emax << F;
    // Takes a biased exponent and returns the smallest value in that binade, so subtracting one
    // from the pattern steps to the largest value of the binade below.
    auto binade = [&](uint64_t e) { return e << F; };
    // Takes an unbiased exponent, which may be negative: pow2(-1) is 0.5. The sum with the bias is
    // formed as a signed number before it is shifted into place.
    auto pow2 = [&](int k) { return binade((uint64_t)(k + (int64_t)bias)); };
    // Positive patterns only, 22 of them; the sign is added to a copy of each at the end.
    // Everything is expressed through F and emax so that one list serves the three widths.
    std::vector<uint64_t> v = {
        0,
        1,                            // smallest subnormal
        (1ull << F) - 1,              // largest subnormal
        binade(1),                    // smallest normal
        binade(2) - 1,                // largest number of the lowest binade
        binade(2),                    //
        binade(F + 3) - 1,            // just below the binade where residuals stay exact
        binade(F + 3) | 5,            //
        binade(emax - 2) | 7,         // the top binade a residual test accepts
        binade(emax - 1),             // the top binade
        inf - 1,                      // largest normal
        inf,                          //
        inf | 1ull << (F - 1),        // default NaN
        inf | 1ull << (F - 1) | 0x15, // quiet NaN with a payload
        inf | 1,                      // signalling NaN
        inf | 1ull << (F - 2) | 0x2A, // signalling NaN with a payload
        pow2(0),                      // 1.0
        pow2(0) | 1,                  // next above 1
        pow2(-1) | ((1ull << F) - 1), // next below 1
        pow2(0) | 1ull << (F - 1),    // 1.5
        pow2(1) | 1ull << (F - 2),    // 2.5
        pow2(1) | 1ull << (F - 1),    // 3
    };
    // The bias is the largest finite exponent, so the test drops powers the format cannot hold.
    // Half precision has bias 15 and takes none of these; single and double take all five.
    for (int k : {24, 31, 32, 63, 64})
        if (k <= (int)bias) {
            // The power of two itself, for instance 2^31, the first positive value too large for a
            // signed 32-bit result.
            v.push_back(pow2(k));
            // Subtracting one from the pattern gives the next value below, not the integer below:
            // for single precision 2^31 becomes 2147483520, the largest float that still fits a
            // signed 32-bit integer.
            v.push_back(pow2(k) - 1);
        }
    // The size has to be taken before the loop, which appends to the same vector and would
    // otherwise chase its own end. The result holds 64 values for single and double precision and
    // 44 for half.
    size_t n = v.size();
    for (size_t i = 0; i < n; i++)
        v.push_back(v[i] | 1ull << (w - 1));
    // Positive values fill the first half and their negatives the second in the same order. Both
    // halves have an even length, so a value and its negative sit at indexes of equal parity,
    // which matters to the pairing in fp_states.
    return v;
}

// Integer sources for conversions to floating point, as 64-bit patterns: 35 entries, some
// repeated. The same list serves 32-bit sources, whose instructions read only the low half.
std::vector<uint64_t> int_boundaries()
{
    // Zero, one, minus one and the two signed 64-bit limits.
    std::vector<uint64_t> v = {0, 1, ~0ull, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull};
    // Around 2^24 and 2^53 the integers stop being exact in single and double precision: 2^24 + 1
    // is the first that a float has to round. The other powers are the signed and unsigned limits
    // of the 32-bit and 64-bit sources.
    for (int k : {24, 31, 32, 53, 63})
        for (int64_t d : {-1, 0, 1}) {
            // With d = -1 the addition wraps in unsigned arithmetic and gives 2^k - 1.
            v.push_back((1ull << k) + d);
            // Negation by unsigned subtraction is defined for every input, including 2^63, which
            // is its own negative and so appears twice from this loop.
            v.push_back(0 - ((1ull << k) + d));
        }
    return v;
}

// A number of moderate exponent, where most arithmetic is finite and normal and rounds.
uint64_t fp_moderate(Rng &rng, unsigned w)
{
    // The same format parameters as in fp_boundaries; the two have to agree on what a width means.
    unsigned F = w == 16 ? 10 : w == 32 ? 23 : 52, E = w == 16 ? 5 : w == 32 ? 8 : 11;
    uint64_t bias = (1ull << (E - 1)) - 1, x = rng();
    // Half the number of exponents used. Half precision has bias 15 and needs the smaller span: 12
    // keeps the biased exponent within 3 to 26, clear of 0 (subnormals) and 31 (infinities and
    // NaNs). With 40 the exponents stay well inside single and double precision.
    int span = w == 16 ? 12 : 40;
    // The unbiased exponent runs from -span to span - 1, so -40 to 39 for single precision. The
    // cast wraps a negative number, and adding the bias brings it back into range.
    uint64_t e = bias + (uint64_t)((int)(rng() % (2 * span)) - span);
    // One draw in four keeps only the top four fraction bits. Two such numbers have five-bit
    // significands, so their product fits in ten bits and is exact, which exercises the path where
    // IXC must not be raised.
    uint64_t frac = rng() % 4 ? x & ((1ull << F) - 1) : (x & 0xF) << (F - 4); // short ones too
    // The sign comes from bit 63 of x and the fraction from its low bits, at most 52 of them, so a
    // single draw supplies both without overlap.
    return ((x >> 63) << (w - 1)) | e << F | frac;
}

// One draw in three is a boundary value, the rest moderate numbers. The result occupies the low w
// bits with zeros above, so callers can merge it with other bits by OR.
uint64_t fp_any(Rng &rng, unsigned w)
{
    if (rng() % 3 == 0) {
        std::vector<uint64_t> b = fp_boundaries(w);
        return b[rng() % b.size()];
    }
    return fp_moderate(rng, w);
}

// FPCR settings: RMode, FZ, DN and (with ahp) AHP; FPSR: IXC set or clear.
struct FpSetting {
    // fp_states copies these over the FPCR and FPSR that fill drew, replacing them completely.
    uint32_t fpcr, fpsr;
};
// The full cross product: 4 rounding modes by FZ, DN and IXC gives 32 settings, or 64 when AHP is
// included. AHP is left out for words it cannot affect, to avoid doubling their states for
// nothing. Rounding mode 3 with FZ set, for example, is FPCR 0x01C00000.
std::vector<FpSetting> fp_settings(bool ahp)
{
    std::vector<FpSetting> v;
    // IXC changes fastest, so settings at even positions have it clear and those at odd positions
    // have it set.
    for (uint32_t mode = 0; mode < 4; mode++)
        for (uint32_t fz = 0; fz < 2; fz++)
            for (uint32_t dn = 0; dn < 2; dn++)
                for (uint32_t a = 0; a < (ahp ? 2u : 1u); a++)
                    for (uint32_t ixc = 0; ixc < 2; ixc++)
                        v.push_back({mode << 22 | fz << 24 | dn << 25 | a << 26, ixc << 4});
    return v;
}

// Gives the case a complete random starting state: registers, flags, code address, data window and
// memory. It has to run before shape_word, which replaces just the registers a word needs and
// reads the pc and window chosen here. What the words do not touch keeps its random content, so a
// stray write shows up in the comparison.
void fill(LhSource &s, const char *group, Rng &rng)
{
    LhCase &c = s.c;
    LhState &st = c.in;
    for (uint64_t &x : st.x)
        x = any_value(rng);
    // SP must be 16-byte aligned when it is used as a base address, or the access can fault on
    // alignment whatever the offset.
    st.sp = any_value(rng) & ~15ull;
    // The four flags sit in bits 31 to 28, all 16 combinations being possible.
    st.nzcv = (uint32_t)(rng() & 15) << 28;
    // Default floating-point mode and no flags raised for the integer, memory and flow groups; the
    // tests below overwrite both for the groups that look at them.
    st.fpcr = 0;
    st.fpsr = 0;
    if (!strcmp(group, "system")) {
        // The mask covers bits 22 to 26: RMode, FZ, DN and AHP. Other FPCR bits stay clear.
        st.fpcr = (uint32_t)rng() & 0x07C00000u;
        // The mask covers the AArch32 condition flags in bits 31 to 28, QC in bit 27 and the
        // cumulative exception flags, so that MRS of FPSR has every one of them to show.
        st.fpsr = (uint32_t)rng() & 0xF800009Fu;
    }
    if (fp_group(group)) {
        st.fpcr = (uint32_t)rng() & 0x07C00000u;
        // Half of the draws can set IXC alone, the other half any cumulative exception flag. QC
        // stays clear, as scalar floating-point arithmetic does not raise it.
        st.fpsr = (uint32_t)rng() & (rng() % 2 ? 0x10u : 0x9Fu); // cumulative flags only
    }
    st.tpidr = rng();
    // Random bits go in first, so the parts of a register that the shaping below leaves alone hold
    // non-zero junk. An instruction that should clear the upper bits and fails to do so is then
    // visible.
    for (auto &v : st.v) {
        v[0] = rng(), v[1] = rng();
        if (fp_group(group)) {
            // The width is drawn for each register independently of the instruction, so a word may
            // also meet a register shaped for the other precision.
            unsigned w = rng() % 2 ? 32 : 64;
            uint64_t x = fp_any(rng, w);
            // A single-precision value replaces only bits 0 to 31; the random bits above it stay.
            v[0] = w == 64 ? x : (v[0] & ~0xFFFFFFFFull) | x;
        }
    }
    // Overrides the zero FPCR and FPSR set above. The integer lane operations get random FPCR
    // settings too, which must make no difference to them.
    if (simd_group(group)) {
        st.fpcr = (uint32_t)rng() & 0x07C00000u;
        // Starting with QC both clear and set separates an instruction that raises the flag from
        // one that wrongly clears it.
        st.fpsr = rng() % 2 ? 0 : (uint32_t)rng() & 0x0800009Fu; // QC and the cumulative flags
        // Without this, only one state in 32 would have all five random FPCR bits clear, and the
        // default-mode paths would hardly be run.
        if (!strcmp(group, "simd_fp") && rng() % 2)
            st.fpcr = 0; // the floating-point fast paths run only in the default mode
        for (auto &v : st.v) {
            uint8_t b[16];
            // Four equally likely shapes, chosen per register, so the operands of one instruction
            // often differ in kind.
            switch (rng() % 4) {
            case 0: // single-precision lanes
                // Two lanes to each 64-bit half, four to the register.
                for (unsigned i = 0; i < 2; i++)
                    v[i] = fp_any(rng, 32) | fp_any(rng, 32) << 32;
                break;
            case 1: // double-precision lanes
                // One double in each half of the register.
                v[0] = fp_any(rng, 64), v[1] = fp_any(rng, 64);
                break;
            case 2: // small bytes: table indexes in range and just past it
                // Bytes from 0 to 79. A four-register table lookup has indexes 0 to 63, so 64 to
                // 79 fall just outside it, where TBL yields zero and TBX keeps the destination
                // byte; shorter tables go out of range sooner.
                for (uint8_t &x : b)
                    x = (uint8_t)(rng() % 80);
                memcpy(v, b, 16);
                break;
            default: break;
            }
        }
    }
    // Word-aligned, and at least 64 bytes before the end of the code zone, which leaves room for
    // 16 instructions.
    st.pc = k_code_lo + ((rng() % (k_code_size - 64)) & ~3ull);
    // Provisional for a literal load, which moves the window to wherever its target falls.
    c.window = far_window(rng);
    for (uint8_t &b : c.mem)
        b = (uint8_t)rng();
}

// Writes a base register, for which number 31 means SP. Callers dealing with a field where 31 is
// the zero register have to handle that themselves before calling.
void set_reg(LhState &st, unsigned r, uint64_t v)
{
    if (r == 31)
        st.sp = v;
    else
        st.x[r] = v;
}

// Points register rn at a base from which offset off (the first access being at base +
// off) lands inside the window with room for 32 bytes; 16-byte aligned bases.
void aim(LhSource &s, unsigned rn, int64_t off, Rng &rng, uint32_t &based)
{
    // Keeping the first base lets a load-exclusive and the store-exclusive after it use one
    // address: in "ldxr x0, [x1]; stxr w2, x3, [x1]" a second aim would replace x1 for both words,
    // since there is only one initial state.
    if (based >> rn & 1)
        return; // an earlier word of the case set it
    // The target lies at least 64 bytes after the window's start and more than 128 bytes before
    // its end. That margin covers the rounding below and accesses longer than one register, up to
    // the 64 bytes of a four-register structure load.
    uint64_t t = s.c.window + 64 + 16 * (rng() % ((LH_WINDOW - 192) / 16));
    // Rounding the base down moves the access at most 15 bytes below t. With off 4 and t at window
    // + 64, the base becomes window + 48 and the access starts at window + 52. The alignment is
    // needed when rn is SP, and with off 0 it also satisfies exclusive pairs.
    set_reg(s.c.in, rn, (t - (uint64_t)off) & ~15ull);
    // One bit per register number, with bit 31 standing for SP.
    based |= 1u << rn;
}

// Sign-extends the low n bits, with n from 1 to 64: the field's top bit is moved to bit 63 and
// shifted back arithmetically. A nine-bit 0x1FF becomes -1 and 0x100 becomes -256. Bits of v above
// the field are pushed out and do not matter.
int64_t sext(uint64_t v, unsigned n)
{
    return (int64_t)(v << (64 - n)) >> (64 - n);
}

// Makes word i of the case defined and inside the arena; false drops the case.
bool shape_word(LhSource &s, unsigned i, Rng &rng, uint32_t &based)
{
    LhCase &c = s.c;
    // A reference into the case, because literal loads and direct branches get a new immediate
    // written back. Callers therefore must not assume that the word they stored is still the same
    // afterwards.
    uint32_t &w = c.words[i];
    unsigned idx = 0;
    // Also fills idx, whose bit layout differs from pattern to pattern; the branches below unpack
    // it accordingly.
    const KivA64Pattern *p = kiv_a64_case_pattern(kiv_a64_decode(w), &idx);
    if (!p)
        return true; // undefined: its outcome is compared as it is
    std::string name = p->name;
    unsigned rn = bits(w, 5, 5), rt = bits(w, 0, 5);
    // The address this word will run at, which PC-relative targets are computed from.
    uint64_t pc = c.in.pc + 4ull * i;
    if (name == "LDST_UIMM") {
        // The index is size, V and opc from high to low, with opc in the bottom two bits.
        unsigned size = idx >> 3, v = idx >> 2 & 1, opc = idx & 3;
        // The offset is scaled by the access size. A 128-bit register is encoded as size 0 with
        // opc 2 or 3, and so needs scale 4 rather than 0: "ldr q0, [x0, #16]" holds the immediate
        // 1.
        unsigned scale = v && size == 0 && opc >= 2 ? 4 : size;
        // The drawn immediate stays as it is and the base moves back to meet it, by up to 4095 *
        // 16 = 65520 bytes, so large offsets are tested with a small window.
        aim(s, rn, (int64_t)bits(w, 10, 12) << scale, rng, based);
    } else if (name == "LDST_IMM9") {
        // Mode 1 is post-indexed: the access is at the unmodified base and the immediate is only
        // added afterwards. In the other modes the signed nine-bit offset is part of the address.
        aim(s, rn, (idx & 3) == 1 ? 0 : sext(bits(w, 12, 9), 9), rng, based);
    } else if (name == "LDST_REG") {
        // option says how the index register is extended, and bit 12, read below, whether it is
        // scaled by the access size.
        unsigned rm = bits(w, 16, 5), option = bits(w, 13, 3);
        // One register cannot hold both an independently chosen base and an index, so the case is
        // dropped. With number 31 the base is SP and the index XZR, which do not conflict.
        if (rm == rn && rm != 31)
            return false;
        unsigned size = idx >> 3, v = idx >> 2 & 1, opc = idx & 3;
        unsigned shift = bits(w, 12, 1) ? (v && size == 0 && opc >= 2 ? 4 : size) : 0;
        // An index from -16 to 16; scaled by the largest access it moves the address 256 bytes at
        // most.
        int64_t e = (int64_t)(rng() % 33) - 16;
        uint64_t xm = (uint64_t)e;
        // Option 2 zero-extends the low word, so the index has to be non-negative, and option 6
        // sign-extends it. Both get random upper halves that the instruction must ignore: a
        // lowering that used the whole register would miss the window. The remaining options use
        // all 64 bits.
        if (option == 2)
            e = e < 0 ? -e : e, xm = (rng() << 32) | (uint64_t)e;
        else if (option == 6)
            xm = (rng() << 32) | (uint32_t)(int32_t)e;
        // XZR as the index contributes zero, and there is no register to write.
        if (rm == 31)
            e = 0;
        else
            c.in.x[rm] = xm;
        // The base is placed so that base plus the extended and scaled index lands in the window.
        aim(s, rn, e * (int64_t)(1u << shift), rng, based);
    } else if (name == "LDR_LIT") {
        // A literal load has no base register to aim, so the window is moved over the target
        // instead. That would undo the aim of other words, which is why it suits cases of one
        // word. After 50 failed draws the case is given up.
        for (int tries = 0;; tries++) {
            if (tries == 50)
                return false;
            // The whole signed 19-bit range, which reaches 1 MB either way once multiplied by
            // four.
            int64_t imm = (int64_t)(rng() % (1u << 19)) - (1 << 18);
            uint64_t t = pc + (uint64_t)(imm * 4);
            // Starts the window at the target's 16-byte block or up to 15 blocks before it, so the
            // target is less than 256 bytes into the window.
            uint64_t win = (t & ~15ull) - 16 * (rng() % 16);
            // The window has to lie wholly inside the arena and away from the case's words,
            // including the one slot after them, or the data would overwrite the code.
            if (win < LH_ARENA || win + LH_WINDOW > LH_ARENA + LH_ARENA_SIZE ||
                overlaps(win, LH_WINDOW, c.in.pc, 4ull * c.nwords + 4))
                continue;
            // Replaces the drawn immediate with the accepted one, so word and window agree.
            w = set_bits(w, 5, 19, (uint32_t)imm);
            c.window = win;
            break;
        }
    } else if (name == "LDSTP") {
        // The index is opc, V, type and the load bit, as in the exclusion table.
        unsigned opc = idx >> 4, v = idx >> 3 & 1, type = idx >> 1 & 3;
        // The size of one register of the pair, which scales the immediate: 4, 8 or 16 bytes for
        // SIMD&FP, 8 for X registers, and 4 for W registers and LDPSW.
        unsigned bytes = v ? 4u << opc : opc == 2 ? 8 : 4;
        // Type 1 is post-indexed and accesses the plain base. Otherwise the signed seven-bit
        // immediate counts registers, down to -64 * 16 = -1024 bytes for Q pairs.
        aim(s, rn, type == 1 ? 0 : sext(bits(w, 15, 7), 7) * (int64_t)bytes, rng, based);
    } else if (name == "LDSTX" || name == "SIMD_LDST" || name == "SIMD_LDST1") {
        // These forms address the base directly, and post-indexing changes it only after the
        // access. The 16-byte alignment that aim provides is required by the exclusive and ordered
        // accesses.
        aim(s, rn, 0, rng, based); // at most 64 bytes from the base
    } else if (name == "SYS") {
        // Register 31 is XZR here, so the address is 0 and cannot be changed. DC ZVA would store
        // there and is dropped; the cache maintenance operations stay in.
        if (rt == 31)
            return bits(w, 5, 14) != (3u << 11 | 7 << 7 | 4 << 3 | 1); // DC ZVA of address 0
        // The first 64-byte boundary at least 64 bytes into the window. A window at offset 16 of a
        // block gives (16 + 127) rounded down to 128, which is 112 bytes in.
        uint64_t block = (c.window + 127) & ~63ull;
        // Any address within the block will do, as DC ZVA zeroes the whole aligned block that
        // contains it. A random low part checks that the address is rounded down.
        set_reg(c.in, rt, block + rng() % 64);
    } else if (name == "MSR") {
        // FPCR's Len and Stride (bits 16-21) belong to AArch32: qemu's model keeps them and
        // the library drops them, so the values written leave them clear.
        if (bits(w, 5, 15) == 0x5A20 && rt != 31)
            c.in.x[rt] &= ~0x3F0000ull;
    } else if (name == "BCOND" || name == "CBZ" || name == "TBZ" || name == "B" || name == "BL") {
        // Position and width of the immediate: 14 bits at bit 5 for TBZ, 19 bits at bit 5 for
        // conditional branches and CBZ, 26 bits at bit 0 for B and BL.
        unsigned lo = 5, n = name == "TBZ" ? 14 : 19;
        if (name == "B" || name == "BL")
            lo = 0, n = 26;
        // Most draws succeed at once; the limit keeps an unlucky layout from looping without end
        // and drops the case instead.
        for (int tries = 0;; tries++) {
            if (tries == 50)
                return false;
            // B and BL could reach much further but share the 19-bit range, so their targets stay
            // within 1 MB of the word. From the code zone that is at most LH_ARENA + 0x400000.
            int64_t span = name == "TBZ" ? (1 << 13) : (1 << 18);
            int64_t imm = (int64_t)(rng() % (uint64_t)(2 * span)) - span;
            uint64_t t = pc + (uint64_t)(imm * 4);
            // A target among the case's own words would run them again, and one in the window
            // would execute data. The address straight after the last word is accepted here.
            if (overlaps(t, 4, c.in.pc, 4ull * c.nwords) || overlaps(t, 4, c.window, LH_WINDOW))
                continue;
            // Assembly forms pass through here too, so the offset written in a form such as "b.eq
            // #8" is replaced and only its condition or register survives.
            w = set_bits(w, lo, n, (uint32_t)imm);
            break;
        }
    } else if (name == "BR" || name == "BLR" || name == "RET") {
        if (rn == 31)
            return true; // XZR: control goes to 0, where qemu faults on the fetch
        // No limit on tries is needed: the zone holds 0x80000 word addresses and the tests reject
        // only the few around the case's words and in the window.
        for (;;) {
            uint64_t t = k_code_lo + ((rng() % k_code_size) & ~3ull);
            // Unlike the direct branches, this also rejects the slot right after the words, so a
            // taken indirect branch can be told from falling through.
            if (overlaps(t, 4, c.in.pc, 4ull * c.nwords + 4) || overlaps(t, 4, c.window, LH_WINDOW))
                continue;
            // Written straight to x[rn], because 31 has been dealt with above and does not mean SP
            // for these instructions.
            c.in.x[rn] = t;
            break;
        }
    }
    return true;
}

// Where a floating-point word takes its operands, and of what kind.
struct FpOperands {
    unsigned width = 0;    // of the floating-point operands, or of the integer source
    unsigned regs[3] = {}; // V registers, or with int_source the general register
    // Only the first count entries of regs are meaningful. The same register may appear more than
    // once.
    unsigned count = 0;
    // Set for conversions from an integer, whose operand lives in a general register; put_operand
    // and any_operand switch on it.
    bool int_source = false;
    bool ahp = false; // a conversion to or from half precision
};

// Describes the operands of a word so that fp_states can place values in them. False means the
// random states of fill are enough, as for FCSEL and FMOV. It writes only the fields its pattern
// needs and resets nothing, so the caller supplies a fresh structure for each case index and
// reuses it only within that index.
bool fp_operands(const char *name, uint32_t w, unsigned idx, FpOperands *o)
{
    std::string p = name;
    unsigned rn = bits(w, 5, 5), rm = bits(w, 16, 5), ra = bits(w, 10, 5);
    // The type field is 0 for single, 1 for double and 3 for half precision.
    auto fp_width = [](unsigned type) { return type == 3 ? 16u : type ? 64u : 32u; };
    if (p == "FP2" || p == "FCCMP") {
        // In FP2 the type sits above a four-bit opcode in the index, while for FCCMP the index is
        // the type alone.
        o->width = fp_width(p == "FP2" ? idx >> 4 : idx);
        o->regs[0] = rn, o->regs[1] = rm, o->count = 2;
    } else if (p == "FCMP") {
        o->width = fp_width(idx >> 2);
        // The low index bit marks the comparison with #0.0, which has no second register; treating
        // Rm as an operand there would only repeat states.
        o->regs[0] = rn, o->regs[1] = rm, o->count = idx & 1 ? 1 : 2;
    } else if (p == "FP3") {
        o->width = fp_width(idx >> 2);
        // The addend Ra counts as an operand as well, which makes this the pattern with the most
        // states.
        o->regs[0] = rn, o->regs[1] = rm, o->regs[2] = ra, o->count = 3;
    } else if (p == "FP1") {
        // Six bits of opcode with the type above them.
        unsigned type = idx >> 6, opc = idx & 63;
        o->width = fp_width(type);
        o->regs[0] = rn, o->count = 1;
        // Type 3 means the source is half precision, and opcode 7 converts to half. These are the
        // conversions where AHP changes the result.
        o->ahp = type == 3 || opc == 7;
    } else if (p == "FCVT_INT" || p == "FCVT_FIX") {
        // The type is in bits 5 and 6 of the index, with the general register's size above it and
        // the opcode in the low three bits.
        unsigned type = idx >> 5 & 3, opc = idx & 7;
        if (opc >= 6)
            return false; // moves: the random states serve
        // Opcodes 2 and 3 are SCVTF and UCVTF, which read a general register; the others accepted
        // here read a V register.
        o->int_source = opc == 2 || opc == 3;
        o->width = o->int_source ? (idx >> 7 ? 64 : 32) : fp_width(type);
        o->regs[0] = rn, o->count = 1;
    } else {
        return false;
    }
    return true;
}

// Stores one operand value into the state without disturbing what surrounds it.
void put_operand(LhCase &c, const FpOperands &o, unsigned r, uint64_t v)
{
    if (o.int_source) {
        // Register 31 is XZR as an integer source, so the value is simply dropped. The full 64
        // bits are written even for a 32-bit source, whose upper half the instruction has to
        // ignore.
        if (r != 31)
            c.in.x[r] = v;
        return;
    }
    // Width 64 is handled apart because shifting a 64-bit one by 64 is undefined.
    uint64_t mask = o.width == 64 ? ~0ull : (1ull << o.width) - 1;
    // Only the low lane changes. The bits above it keep the junk from fill, which a scalar
    // instruction must not read.
    c.in.v[r][0] = (c.in.v[r][0] & ~mask) | (v & mask);
}

uint64_t any_operand(Rng &rng, const FpOperands &o)
{
    if (o.int_source) {
        std::vector<uint64_t> b = int_boundaries();
        // Two draws in three shift a random number right by 0 to 63, which spreads the values over
        // all magnitudes; unshifted numbers would nearly all be close to 2^63 in size. The rest
        // are boundary values.
        return rng() % 3 ? rng() >> (rng() % 64) : b[rng() % b.size()];
    }
    return fp_any(rng, o.width);
}

// The states of one floating-point case index, spread over its drawn words: every boundary
// value in every operand under every setting (the other operands drawn), pairs of
// boundary values under drawn settings, and moderate values that mostly take the fast
// paths, some with other cumulative flags already set.
void fp_states(const std::vector<LhSource> &words, const FpOperands &o, Rng &rng,
               std::vector<LhSource> *out)
{
    // Sizes follow from the operand count. A double-precision operation with two operands gives 2
    // * 64 * 32 = 4096 single-boundary states, 32 * 32 = 1024 pairs and 200 moderate ones, 5320 in
    // all.
    std::vector<FpSetting> settings = fp_settings(o.ahp);
    std::vector<uint64_t> vals = o.int_source ? int_boundaries() : fp_boundaries(o.width);
    // A marker that must not occur among the boundary values, or that value would be skipped. It
    // reads as -2 for an integer, which int_boundaries does not contain, and as a NaN that
    // fp_boundaries does not produce.
    const uint64_t none = ~0ull - 1; // an operand left to the draw
    size_t next = 0;
    // Builds one state from a copy of a word's case, taking the words in turn. Shaping and
    // exclusion have been done already and are not repeated, so nothing here may change the
    // instruction or its addresses.
    auto emit = [&](const FpSetting &st, const uint64_t *fixed) {
        LhSource t = words[next++ % words.size()];
        t.c.in.fpcr = st.fpcr;
        t.c.in.fpsr = st.fpsr;
        // All operands are drawn before any fixed value is placed. In a single loop, a word with
        // Rn = Rm would have the fixed value of slot 0 overwritten by the draw for slot 1.
        for (unsigned i = 0; i < o.count; i++)
            put_operand(t.c, o, o.regs[i], any_operand(rng, o));
        for (unsigned i = 0; i < o.count; i++)
            if (fixed[i] != none)
                put_operand(t.c, o, o.regs[i], fixed[i]);
        out->push_back(t);
    };
    for (unsigned slot = 0; slot < o.count; slot++)
        for (uint64_t v : vals)
            for (const FpSetting &st : settings) {
                // Slots left at the marker keep their drawn value, so only one operand is pinned
                // to the boundary.
                uint64_t fixed[3] = {none, none, none};
                fixed[slot] = v;
                emit(st, fixed);
            }
    // The first operand takes the values at even positions and the second those at odd positions,
    // a quarter of the full cross product. Both signs of each value take part, since a value and
    // its negative have positions of the same parity.
    if (o.count >= 2)
        for (size_t i = 0; i < vals.size(); i += 2)
            for (size_t j = 1; j < vals.size(); j += 2) {
                // With three operands the third is drawn.
                uint64_t fixed[3] = {vals[i], vals[j], none};
                emit(settings[rng() % settings.size()], fixed);
            }
    for (int i = 0; i < 200; i++) {
        FpSetting st = settings[rng() % settings.size()];
        // One state in four may start with other flags raised. The mask leaves out IXC, which the
        // setting controls, so this cannot disturb the half of the settings where it is clear.
        if (i % 4 == 0)
            st.fpsr |= (uint32_t)rng() & 0x8Fu;
        uint64_t fixed[3] = {none, none, none};
        // Pins all operands, which keeps out the boundary values that any_operand would otherwise
        // mix in.
        for (unsigned k = 0; k < o.count; k++)
            fixed[k] = o.int_source ? rng() >> (rng() % 64) : fp_moderate(rng, o.width);
        emit(st, fixed);
    }
}

// Turns a case holding only words into a runnable one, in three steps whose order matters: random
// state, then a fix-up for each word in turn, then the exclusion test. On false the case is partly
// modified and has to be thrown away.
bool shape(LhSource &s, const char *group, Rng &rng)
{
    fill(s, group, rng);
    // Shared by all the words of the case, so a base register aimed for one word is left alone by
    // the later ones.
    uint32_t based = 0;
    for (unsigned i = 0; i < s.c.nwords; i++)
        if (!shape_word(s, i, rng, based))
            return false;
    // Tested after shaping because shape_word may have rewritten an immediate field.
    for (unsigned i = 0; i < s.c.nwords; i++)
        if (lh_excluded(s.c.words[i]))
            return false;
    return true;
}

} // namespace

// Returns why a word is kept out of the comparison, or null when it is to be compared. A word that
// decodes to no case pattern gives null as well: being undefined is an outcome both sides have to
// agree on.
const char *lh_excluded(uint32_t w)
{
    unsigned idx = 0;
    const KivA64Pattern *p = kiv_a64_case_pattern(kiv_a64_decode(w), &idx);
    if (!p)
        return nullptr;
    for (const Exclusion &e : k_exclusions)
        if (!strcmp(e.pattern, p->name) && e.hit(w, idx))
            return e.reason;
    return nullptr;
}

// The distinct group names in table order. The pointers refer to the string literals in the table
// and stay valid for the whole run. Names are compared by content, since equal literals need not
// share an address.
std::vector<const char *> lh_groups()
{
    std::vector<const char *> groups;
    for (const Family &f : k_families) {
        bool seen = false;
        for (const char *g : groups)
            seen |= !strcmp(g, f.group);
        if (!seen)
            groups.push_back(f.group);
    }
    return groups;
}

// Builds all cases of one group: random words for the decoder's case indexes first, then the
// assembly forms, assembled together at the end. It clears the output before starting and returns
// false with a message on failure, when the vector may already hold some cases. A group name that
// no row carries succeeds with no cases.
bool lh_group_cases(const char *group, std::vector<LhSource> *cases, std::string *error)
{
    // The seed depends only on the group's name, so a group starts from the same point on every
    // run and adding another group does not disturb it. Within a group a single generator serves
    // all rows.
    uint64_t seed = 1469598103934665603ull;
    for (const char *g = group; *g; g++)
        seed = (seed ^ (uint8_t)*g) * 1099511628211ull;
    Rng rng(seed);
    cases->clear();
    std::vector<std::string> lines;
    // One hand-written case. Its instructions are stored flat in lines, and nlines says how many
    // belong to it, which is enough to find them again after assembly.
    struct Form {
        std::string text;
        unsigned nlines;
    };
    std::vector<Form> forms;
    // The assembly forms: one case per line, ';' between the words of one case.
    std::string form_error;
    // Splits a row's text into cases at line breaks and each case into instructions at semicolons,
    // appending to lines and forms in step. Text without a final line break works, and an empty
    // string adds nothing.
    auto add_forms = [&](const char *text) {
        for (const char *at = text; *at;) {
            const char *end = strchr(at, '\n');
            std::string line = end ? std::string(at, end) : std::string(at);
            // Steps over the line break if there was one, otherwise to the terminating zero, which
            // ends the loop.
            at = end ? end + 1 : at + line.size();
            Form form = {line, 0};
            for (size_t start = 0;;) {
                size_t semi = line.find(';', start);
                // The blank after a semicolon stays at the start of the next instruction, where an
                // assembler ignores it.
                lines.push_back(
                    line.substr(start, semi == std::string::npos ? semi : semi - start));
                form.nlines++;
                if (semi == std::string::npos)
                    break;
                start = semi + 1;
            }
            // A case has room for LH_WORDS instructions, and the words are copied later without a
            // further check. The lambda cannot fail its caller directly, so it leaves a message
            // that is examined before anything is assembled.
            if (form.nlines > LH_WORDS) {
                form_error = "too many words in one form: " + line;
                return;
            }
            forms.push_back(form);
        }
    };
    for (const Family &f : k_families) {
        // strcmp is non-zero for a different name, so this skips the rows of other groups.
        if (strcmp(f.group, group))
            continue;
        const KivA64Pattern *p = pattern_named(f.pattern);
        if (!p) {
            *error = std::string("no decoder pattern ") + f.pattern;
            return false;
        }
        // Random words inside the pattern: every defined case index, every other field random.
        // Undefined indexes too, a few words each: their outcome is compared as well.
        for (unsigned k = 0; k < p->case_count; k++) {
            bool undef = p->cases[k].kind == KIV_FLOW_UNDEF;
            // Rows with per_case 0 skip undefined indexes too, which keeps them to their
            // hand-written forms.
            unsigned want = undef ? (f.per_case ? 2 : 0) : f.per_case;
            std::vector<LhSource> drawn;
            FpOperands ops;
            // The cap ends the search when a case index cannot be reached, for example because the
            // row's class forces a different value into one of its fields. Falling short of want
            // is not an error: the index simply contributes fewer words, possibly none.
            for (unsigned got = 0, tries = 0; got < want && tries < 200000; tries++) {
                // Random everywhere except in the bits the pattern fixes.
                uint32_t w = ((uint32_t)rng() & ~p->mask) | p->value;
                // Spreads the case index k over the pattern's selecting fields, the last field
                // taking the lowest bits. With fields of widths 2, 1 and 2, k = 25 (binary 11001)
                // puts 1 in the last, 0 in the middle and 3 in the first. set_bits discards the
                // higher bits of k >> sh.
                for (unsigned fi = p->field_count, sh = 0; fi-- > 0;) {
                    unsigned width = p->fields[fi].width;
                    w = set_bits(w, p->fields[fi].lo, width, k >> sh);
                    sh += width;
                }
                w = (w & ~f.class_mask) | f.class_value;
                // Comparing addresses checks that the word reached exactly this case of this
                // pattern: the class may have changed a selecting field, or the random bits may
                // match another pattern.
                if (kiv_a64_decode(w) != &p->cases[k] || lh_excluded(w))
                    continue;
                LhSource s;
                // Clears the plain case data alone; LhSource also holds a string, which must not
                // be zeroed this way.
                memset(&s.c, 0, sizeof s.c);
                s.c.words[0] = w;
                s.c.nwords = 1;
                if (!shape(s, group, rng))
                    continue;
                s.what = std::string(p->name) + " case " + std::to_string(k);
                // A floating-point word with known operands is set aside for the expansion below.
                // Undefined words and moves go in with the single random state they have.
                if (fp_group(group) && !undef && fp_operands(p->name, w, k, &ops))
                    drawn.push_back(s);
                else
                    cases->push_back(s);
                // Counted only on success, so rejected draws use up tries but not the quota.
                got++;
            }
            if (!drawn.empty()) {
                // The words differ in their registers: each takes its share of the
                // states, placed in its own operands.
                for (size_t i = 0; i < drawn.size(); i++) {
                    // The state list is built for this word alone, then thinned out below.
                    std::vector<LhSource> one = {drawn[i]}, states;
                    // Needed again because ops still describes the last word drawn, whose
                    // registers differ. The width and operand count depend on the case index and
                    // are the same for all these words, so their state lists have equal length.
                    fp_operands(p->name, drawn[i].c.words[0], k, &ops);
                    fp_states(one, ops, rng, &states);
                    // Word i takes states i, i + n, i + 2n and so on, n being the number of words,
                    // so together they cover each position once. With two words, the first gets
                    // positions 0, 2, 4, which in the boundary sweep are the settings with IXC
                    // clear, and the second gets those with it set.
                    for (size_t j = i; j < states.size(); j += drawn.size())
                        cases->push_back(states[j]);
                }
            }
        }
        // Only collects text; assembling once for the whole group avoids a run of the assembler
        // per row.
        add_forms(f.forms);
    }
    // Checked before assembly, because a form that was too long has put its instructions in lines
    // without a matching entry in forms.
    if (!form_error.empty()) {
        *error = form_error;
        return false;
    }
    // A group without forms is complete with its random words, and the assembler need not run.
    if (lines.empty())
        return true;
    std::vector<uint32_t> words;
    // The loop below relies on getting one word per entry of lines, in the same order.
    if (!lh_assemble(lines, &words, error))
        return false;
    size_t next = 0;
    for (const Form &form : forms) {
        // The scalar floating-point forms do not go through fp_states, so they get 64 random
        // states instead of 4 to meet enough values and modes.
        unsigned nstates = fp_group(group) ? 64 : 4;
        // A state that cannot be shaped is drawn again, up to 1000 tries in all; a form may end up
        // with fewer states than planned without an error.
        for (unsigned state = 0, tries = 0; state < nstates && tries < 1000; tries++) {
            LhSource s;
            memset(&s.c, 0, sizeof s.c);
            s.c.nwords = form.nlines;
            // Copied afresh for each state, since shaping may have rewritten the immediates in the
            // previous copy.
            for (unsigned i = 0; i < form.nlines; i++)
                s.c.words[i] = words[next + i];
            // A random word that is excluded is just drawn again, but a form was written down to
            // be compared, so silently losing it would hide a gap. The group fails and names the
            // form and the reason.
            for (unsigned i = 0; i < form.nlines; i++)
                if (const char *why = lh_excluded(s.c.words[i])) {
                    *error = "the form \"" + form.text + "\" is left out: " + why;
                    return false;
                }
            if (!shape(s, group, rng))
                continue;
            // The prefix tells these cases apart from the random ones, which are labelled with
            // pattern name and case index.
            s.what = "llvm-mc: " + form.text;
            cases->push_back(s);
            state++;
        }
        // Moves on by the form's own instruction count, keeping the index into words in line with
        // the list of forms.
        next += form.nlines;
    }
    return true;
}

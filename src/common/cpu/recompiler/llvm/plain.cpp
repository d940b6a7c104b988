// kiv_ir_plain: the lowering of one ordinary instruction (flow kind KIV_FLOW_PLAIN) at the
// builder's position, dispatched by the pattern name of its decoded case. Integer and
// system classes are in lower_int.cpp and lower_sys.cpp, memory classes in lower_mem.cpp;
// floating point and Advanced SIMD go to their own lowerings. An answer of 0 means nothing
// was emitted and the caller compiles the word as a call of the library's kiv_step.
#include <string.h>

#include "common/cpu/recompiler/llvm/codegen.h"
#include "common/cpu/recompiler/llvm/lower.h"

namespace {

// One lowering per integer, system or memory pattern: 1 when it emitted the word, 0 when it
// declines (an index it does not know).
typedef int (*Lowering)(KivIr *ir, uint32_t w, uint64_t pc, unsigned idx);

#define L(stmt)                                                                                    \
    [](KivIr *ir, uint32_t w, uint64_t pc, unsigned idx) {                                         \
        (void)w, (void)pc, (void)idx;                                                              \
        stmt;                                                                                      \
        return 1;                                                                                  \
    }
#define R(expr)                                                                                    \
    [](KivIr *ir, uint32_t w, uint64_t pc, unsigned idx) {                                         \
        (void)pc;                                                                                  \
        return expr;                                                                               \
    }

const struct {
    const char *name;
    Lowering lower;
} k_lowerings[] = {
    {"ADR", L(kiv_lower_adr(ir, w, pc))},
    {"ADRP", L(kiv_lower_adrp(ir, w, pc))},
    {"ADDSUB_IMM", L(kiv_lower_addsub_imm(ir, w, idx))},
    {"LOGIC_IMM", L(kiv_lower_logic_imm(ir, w, idx))},
    {"MOVW", L(kiv_lower_movw(ir, w, idx))},
    {"BITFIELD", L(kiv_lower_bitfield(ir, w, idx))},
    {"EXTR", L(kiv_lower_extr(ir, w, idx))},
    {"HINT", L(kiv_lower_hint(ir, w))},
    {"CLREX", L(kiv_lower_clrex(ir))},
    {"BARRIER", L(kiv_lower_barrier(ir))},
    {"SYS", L(kiv_lower_sys(ir, w))},
    {"MRS", L(kiv_lower_mrs(ir, w))},
    {"MSR", L(kiv_lower_msr(ir, w))},
    {"LDST_UIMM", L(kiv_lower_ldst_uimm(ir, w, idx))},
    {"LDST_IMM9", L(kiv_lower_ldst_imm9(ir, w, idx))},
    {"LDST_REG", L(kiv_lower_ldst_reg(ir, w, idx))},
    {"LDR_LIT", L(kiv_lower_ldr_lit(ir, w, idx, pc))},
    {"LDSTP", L(kiv_lower_ldstp(ir, w, idx))},
    {"LDSTX", L(kiv_lower_ldstx(ir, w, idx))},
    {"LOGIC_REG", L(kiv_lower_logic_reg(ir, w, idx))},
    {"ADDSUB_SREG", L(kiv_lower_addsub_sreg(ir, w, idx))},
    {"ADDSUB_EXT", L(kiv_lower_addsub_ext(ir, w, idx))},
    {"ADC", L(kiv_lower_adc(ir, w, idx))},
    {"CCMP", L(kiv_lower_ccmp(ir, w, idx))},
    {"CSEL", L(kiv_lower_csel(ir, w, idx))},
    {"DP1", R(kiv_lower_dp1(ir, w, idx))},
    {"DP2", R(kiv_lower_dp2(ir, w, idx))},
    {"DP3", R(kiv_lower_dp3(ir, w, idx))},
};

#undef L
#undef R

} // namespace

int kiv_ir_plain(KivIr *ir, uint32_t word, uint64_t pc, const KivA64Case *cs)
{
    unsigned idx = 0;
    const KivA64Pattern *p = kiv_a64_case_pattern(cs, &idx);
    if (!p)
        return 0;
    if (kiv_ir_fast_simd(ir, word))
        return 1;
    // MSR to a PSTATE field and the prefetches have no effect.
    if (!cs->first || !*cs->first)
        return 1;
    for (const auto &l : k_lowerings)
        if (!strcmp(l.name, p->name))
            return l.lower(ir, word, pc, idx);
    if (!strncmp(p->name, "SIMD", 4))
        return kiv_ir_more_simd(ir, word) || kiv_ir_simd_plain(ir, word, pc, p, idx);
    return kiv_ir_fp_plain(ir, word, pc, p, idx);
}

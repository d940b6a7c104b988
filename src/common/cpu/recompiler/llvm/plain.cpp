// kiv_ir_plain: the lowering of one ordinary instruction (flow kind KIV_FLOW_PLAIN) at the
// builder's position, dispatched by the pattern name of its decoded case. Integer and
// system classes are in lower_int.cpp and lower_sys.cpp, memory classes in lower_mem.cpp;
// floating point and Advanced SIMD go to their own lowerings. An answer of 0 means nothing
// was emitted and the caller compiles the word as a call of the library's kiv_step.
#include <string.h>

#include "common/cpu/recompiler/llvm/codegen.h"
#include "common/cpu/recompiler/llvm/lower.h"

namespace {

enum Class {
    C_ADR,
    C_ADRP,
    C_ADDSUB_IMM,
    C_LOGIC_IMM,
    C_MOVW,
    C_BITFIELD,
    C_EXTR,
    C_HINT,
    C_CLREX,
    C_BARRIER,
    C_SYS,
    C_MRS,
    C_MSR,
    C_LDST_UIMM,
    C_LDST_IMM9,
    C_LDST_REG,
    C_LDR_LIT,
    C_LDSTP,
    C_LDSTX,
    C_LOGIC_REG,
    C_ADDSUB_SREG,
    C_ADDSUB_EXT,
    C_ADC,
    C_CCMP,
    C_CSEL,
    C_DP1,
    C_DP2,
    C_DP3,
};

const struct {
    const char *name;
    Class cls;
} k_classes[] = {
    {"ADR", C_ADR},
    {"ADRP", C_ADRP},
    {"ADDSUB_IMM", C_ADDSUB_IMM},
    {"LOGIC_IMM", C_LOGIC_IMM},
    {"MOVW", C_MOVW},
    {"BITFIELD", C_BITFIELD},
    {"EXTR", C_EXTR},
    {"HINT", C_HINT},
    {"CLREX", C_CLREX},
    {"BARRIER", C_BARRIER},
    {"SYS", C_SYS},
    {"MRS", C_MRS},
    {"MSR", C_MSR},
    {"LDST_UIMM", C_LDST_UIMM},
    {"LDST_IMM9", C_LDST_IMM9},
    {"LDST_REG", C_LDST_REG},
    {"LDR_LIT", C_LDR_LIT},
    {"LDSTP", C_LDSTP},
    {"LDSTX", C_LDSTX},
    {"LOGIC_REG", C_LOGIC_REG},
    {"ADDSUB_SREG", C_ADDSUB_SREG},
    {"ADDSUB_EXT", C_ADDSUB_EXT},
    {"ADC", C_ADC},
    {"CCMP", C_CCMP},
    {"CSEL", C_CSEL},
    {"DP1", C_DP1},
    {"DP2", C_DP2},
    {"DP3", C_DP3},
};

// 1 when emitted, 0 to decline, -1 for a pattern that is not an integer, system or memory
// class.
int lower_class(KivIr *ir, const char *name, uint32_t w, uint64_t pc, unsigned idx)
{
    for (const auto &k : k_classes) {
        if (strcmp(k.name, name))
            continue;
        switch (k.cls) {
        case C_ADR: kiv_lower_adr(ir, w, pc); return 1;
        case C_ADRP: kiv_lower_adrp(ir, w, pc); return 1;
        case C_ADDSUB_IMM: kiv_lower_addsub_imm(ir, w, idx); return 1;
        case C_LOGIC_IMM: kiv_lower_logic_imm(ir, w, idx); return 1;
        case C_MOVW: kiv_lower_movw(ir, w, idx); return 1;
        case C_BITFIELD: kiv_lower_bitfield(ir, w, idx); return 1;
        case C_EXTR: kiv_lower_extr(ir, w, idx); return 1;
        case C_HINT: kiv_lower_hint(ir, w); return 1;
        case C_CLREX: kiv_lower_clrex(ir); return 1;
        case C_BARRIER: kiv_lower_barrier(ir); return 1;
        case C_SYS: kiv_lower_sys(ir, w); return 1;
        case C_MRS: kiv_lower_mrs(ir, w); return 1;
        case C_MSR: kiv_lower_msr(ir, w); return 1;
        case C_LDST_UIMM: kiv_lower_ldst_uimm(ir, w, idx); return 1;
        case C_LDST_IMM9: kiv_lower_ldst_imm9(ir, w, idx); return 1;
        case C_LDST_REG: kiv_lower_ldst_reg(ir, w, idx); return 1;
        case C_LDR_LIT: kiv_lower_ldr_lit(ir, w, idx, pc); return 1;
        case C_LDSTP: kiv_lower_ldstp(ir, w, idx); return 1;
        case C_LDSTX: kiv_lower_ldstx(ir, w, idx); return 1;
        case C_LOGIC_REG: kiv_lower_logic_reg(ir, w, idx); return 1;
        case C_ADDSUB_SREG: kiv_lower_addsub_sreg(ir, w, idx); return 1;
        case C_ADDSUB_EXT: kiv_lower_addsub_ext(ir, w, idx); return 1;
        case C_ADC: kiv_lower_adc(ir, w, idx); return 1;
        case C_CCMP: kiv_lower_ccmp(ir, w, idx); return 1;
        case C_CSEL: kiv_lower_csel(ir, w, idx); return 1;
        case C_DP1: return kiv_lower_dp1(ir, w, idx);
        case C_DP2: return kiv_lower_dp2(ir, w, idx);
        case C_DP3: return kiv_lower_dp3(ir, w, idx);
        }
    }
    return -1;
}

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
    int r = lower_class(ir, p->name, word, pc, idx);
    if (r >= 0)
        return r;
    if (!strncmp(p->name, "SIMD", 4))
        return kiv_ir_more_simd(ir, word) || kiv_ir_simd_plain(ir, word, pc, p, idx);
    return kiv_ir_fp_plain(ir, word, pc, p, idx);
}

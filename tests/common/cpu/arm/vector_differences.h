// The VFP and Advanced SIMD encodings that llvm-mc decodes and the vector decoder refuses
// on purpose, each with its reason. Insn::w is the word in its A32 form (Thumb words are
// rewritten before they are looked up here).
#pragma once

#include "common/cpu/arm/oracle.h"

namespace oracle {

inline bool is_one_of(const std::string &m, std::initializer_list<const char *> names)
{
    for (const char *n : names)
        if (m == n)
            return true;
    return false;
}

// VLDM/VSTM and their aliases: the register count and range.
inline bool vfp_list_out_of_range(const Insn &i)
{
    if (!is_one_of(i.m, {"vldmia", "vldmdb", "vstmia", "vstmdb", "vpush", "vpop", "fldmiax",
                         "fldmdbx", "fstmiax", "fstmdbx"}))
        return false;
    const uint32_t w = i.w, imm8 = bits(w, 7, 0);
    if (bit(w, 21) && bits(w, 19, 16) == 15)
        return true; // writeback to the PC
    if (!bit(w, 8)) {
        const uint32_t d = bits(w, 15, 12) << 1 | bit(w, 22);
        return imm8 == 0 || d + imm8 > 32;
    }
    const uint32_t d = bit(w, 22) << 4 | bits(w, 15, 12), regs = imm8 / 2;
    return regs == 0 || regs > 16 || d + regs > 32 || ((imm8 & 1) && d + regs > 16);
}

// VLDn/VSTn: the PC as base, or a register list past D31.
inline bool structure_out_of_range(const Insn &i)
{
    if (i.m.size() != 4 || (i.m.compare(0, 3, "vld") != 0 && i.m.compare(0, 3, "vst") != 0))
        return false;
    if (base_register(i) == 15)
        return true;
    // The list as printed: registers that rise within D0-D31 (llvm-mc names the ones past
    // D31 after other registers, or wraps around to D0).
    const std::vector<std::string> list =
        split_operands(i.ops.empty() ? std::string() : i.ops[0].substr(1, i.ops[0].size() - 2));
    int last = -1;
    for (const std::string &r : list) {
        if (r.size() < 2 || r[0] != 'd' || !isdigit((unsigned char)r[1]))
            return true;
        const int n = atoi(r.c_str() + 1);
        if (n <= last)
            return true;
        last = n;
    }
    return false;
}

// The fixed bits of the core-register transfers.
inline bool transfer_fixed_field_differs(uint32_t w)
{
    struct Fixed {
        uint32_t mask, value, field, want;
    };
    static const Fixed k_fixed[] = {
        {0x0FEF0F00, 0x0EE10A00, 0x000000FF, 0x00000010}, // VMRS, VMSR
        {0x0FE00F10, 0x0E000A10, 0x0000006F, 0x00000000}, // VMOV Rt <-> Sn
        {0x0FE00E10, 0x0C400A10, 0x000000C0, 0x00000000}, // VMOV Rt, Rt2 <-> Sm, Dm
        {0x0F900F10, 0x0E800B10, 0x0000004F, 0x00000000}, // VDUP from a core register
        {0x0F000F10, 0x0E000B10, 0x0000000F, 0x00000000}, // VMOV Rt <-> scalar
    };
    for (const Fixed &f : k_fixed)
        if ((w & f.mask) == f.value && (w & f.field) != f.want)
            return true;
    return false;
}

const Difference k_vector_differences[] = {
    {"vector-fixed-field",
     "a core-register transfer whose should-be-zero bits are not zero: UNPREDICTABLE",
     [](const Insn &i) { return transfer_fixed_field_differs(i.w); }},
    {"vfp-register-list",
     "VLDM/VSTM of more than 16 doubles, past D31 or S31, an empty list, the odd (FLDMX) "
     "form past D15, or writeback to the PC: UNPREDICTABLE",
     vfp_list_out_of_range},
    {"structure-registers",
     "VLDn/VSTn with the PC as base or a register list past D31: UNPREDICTABLE",
     structure_out_of_range},
    {"table-registers",
     "VTBL/VTBX with a table past D31 (llvm-mc names system registers there): UNPREDICTABLE",
     [](const Insn &i) {
         return (i.m == "vtbl" || i.m == "vtbx") && i.ops.size() > 1 &&
                (mentions(i.ops[1], "fpinst2") || i.ops[1].find("mvfr") != std::string::npos ||
                 mentions(i.ops[1], "fpscr") || mentions(i.ops[1], "fpexc") ||
                 mentions(i.ops[1], "fpinst"));
     }},
    {"fixed-point-fraction",
     "VCVT to or from fixed point with more fraction bits than the fixed-point size "
     "(llvm-mc prints a negative count): UNPREDICTABLE",
     [](const Insn &i) { return i.m == "vcvt" && i.text.find("#-") != std::string::npos; }},
    {"vfp-system-registers",
     "VMRS/VMSR of a system register other than FPSCR: not decoded (user code has FPSCR only)",
     [](const Insn &i) {
         return (i.m == "vmrs" || i.m == "vmsr") && !mentions(i.text, "fpscr") &&
                !mentions(i.text, "APSR_nzcv");
     }},
    {"core-register-pc", "a VFP transfer naming the PC as a core register: UNPREDICTABLE",
     [](const Insn &i) {
         return (i.m == "vmov" || i.m == "vmsr" || i.m == "vdup") && mentions(i.text, "pc");
     }},
    {"core-pair",
     "VMOV of two core registers that are equal on a load, or of the pair S31/S32: "
     "UNPREDICTABLE",
     [](const Insn &i) {
         if (i.m != "vmov" || i.ops.size() < 3)
             return false;
         const bool to_core = reg_number(i.ops[0]) >= 0 && reg_number(i.ops[1]) >= 0;
         return (to_core && i.ops[0] == i.ops[1]) || mentions(i.text, "s31");
     }},
};

} // namespace oracle

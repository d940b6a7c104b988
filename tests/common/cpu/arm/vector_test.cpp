/* The VFP and Advanced SIMD decoder against llvm-mc (--triple=armv8a with
 * +neon,+vfp4,+crypto,+fp-armv8): random words of every VFP and Advanced SIMD space (fixed
 * seeds), a table of boundary encodings, and for every word both accept the operation that
 * llvm-mc's mnemonic names and the fields its operands show: the destination register and
 * its size (S, D, Q), the sources and scalar elements, the element width, the immediate
 * and shift amounts, and the base register, list, lane, alignment and writeback of the
 * loads and stores. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/cpu/arm/arm_decode.h"
#include "common/cpu/arm/oracle.h"
#include "common/cpu/arm/vector_differences.h"

namespace {

using oracle::bit;
using oracle::bits;
using oracle::Insn;

// Decodes each word twice, with kiv_arm_vector_decode and with llvm-mc, and reports where the two
// disagree. compare drives this: it disassembles the words in one batch, asks expected which
// operation and flags the printed mnemonic calls for, and lets field_fault check the record's
// fields against the printed operands. Findings gather in an oracle::Report, which each test
// requires to be clean at its end. One test feeds it a table of boundary words whose fields are
// also stated by hand, the other feeds it random words from each encoding space.
const char *const k_mattr = "+neon,+vfp4,+crypto,+fp-armv8";

// ---- Reading llvm-mc's operands ----------------------------------------------------------

// A vector register operand: its byte offset, size and scalar index (-1 for none, -2 for
// "[]"); false for anything else.
struct VReg {
    // Counted in bytes from the start of the register file, the same scale as the record's d, n
    // and m. Overlapping names therefore meet at one number: s4, d2 and q1 all start at byte 16.
    uint32_t offset = 0, size = 0;
    int index = -1;
};
// Parses one printed operand. When it returns false, r has not been touched.
bool vreg(const std::string &o, VReg *r)
{
    // The digit test keeps out names that merely start with one of these letters, such as sp.
    if (o.size() < 2 || (o[0] != 's' && o[0] != 'd' && o[0] != 'q') ||
        !isdigit((unsigned char)o[1]))
        return false;
    // atoi stops at the bracket, so "d2[1]" gives 2 here and its index is read separately below.
    const int n = atoi(o.c_str() + 1);
    r->size = o[0] == 's' ? 4 : o[0] == 'd' ? 8 : 16;
    r->offset = n * r->size;
    const size_t b = o.find('[');
    // "d2" gives -1, "d2[]" gives -2 and "d2[1]" gives 1.
    r->index = b == std::string::npos ? -1 : o[b + 1] == ']' ? -2 : atoi(o.c_str() + b + 1);
    return true;
}

// "#..." as a 64-bit value (hex or decimal) or as a float; false when it is none.
bool immediate(const std::string &o, uint64_t *v, double *f)
{
    if (o.empty() || o[0] != '#')
        return false;
    const char *s = o.c_str() + 1;
    // An 'e' marks a decimal float only when there is no "0x", since 'e' is also a hex digit:
    // "#0xfe" must be read as an integer.
    if (strchr(s, 'e') && !strstr(s, "0x")) {
        *f = strtod(s, nullptr);
        *v = 0;
        return true;
    }
    *v = strtoull(s, nullptr, 0);
    // A negative number becomes its 64-bit two's complement, so callers have to mask it to the
    // element width before comparing.
    if (*s == '-')
        *v = (uint64_t)strtoll(s, nullptr, 0);
    *f = NAN;
    // f is NaN on this path; field_fault tests for that to tell an integer constant from a
    // floating-point one.
    return true;
}

// Reads the first run of digits in a type: "s16" gives 16 and "f32" gives 32. A type without
// digits, or an empty one, gives 0, which the width check in field_fault takes as nothing to
// compare.
unsigned type_bits(const std::string &t)
{
    size_t k = 0;
    while (k < t.size() && !isdigit((unsigned char)t[k]))
        k++;
    return k < t.size() ? (unsigned)atoi(t.c_str() + k) : 0;
}
// The destination type when two are printed: "f32" of "f32.s32". Without a dot, find returns npos
// and the whole string comes back.
std::string first_type(const std::string &types)
{
    return types.substr(0, types.find('.'));
}
// The source type when two are printed: "s32" of "f32.s32". It is empty when there is only one,
// and field_fault uses that to tell the two cases apart.
std::string second_type(const std::string &types)
{
    const size_t dot = types.find('.');
    return dot == std::string::npos ? std::string() : types.substr(dot + 1);
}

// ---- The operations a mnemonic names -----------------------------------------------------

using Ops = std::set<KivArmVectorOp>;

/* The operations (and the flags among AV_PAIR, AV_ZERO, AV_REVERSE, AV_ROUND, AV_SCALAR
 * that must be set) that llvm-mc's mnemonic means; an empty set for mnemonics the test does
 * not know (a fault of its own). Written from the architecture's instruction list. */
Ops expected(const Insn &i, uint32_t *need_flags)
{
    const std::string &m = i.m, t = first_type(i.types);
    // Many mnemonics cover both integer and floating-point operations, and only the type letter
    // separates them: vadd.f32 is AV_FADD and vadd.i32 is AV_ADD.
    const bool f = !t.empty() && t[0] == 'f';
    const bool imm = !i.ops.empty() && i.ops.back()[0] == '#';
    // A bracket in the last operand means multiplication by a scalar, as in "d2[1]". The operation
    // stays the same as for the vector form, so the AV_SCALAR flag has to carry the difference.
    const bool scalar = !i.ops.empty() && i.ops.back().find('[') != std::string::npos;
    *need_flags = 0;
    auto one = [](KivArmVectorOp op) { return Ops{op}; };
    if (m == "vadd")
        return one(f ? AV_FADD : AV_ADD);
    if (m == "vsub")
        return one(f ? AV_FSUB : AV_SUB);
    if (m == "vmul") {
        if (scalar)
            *need_flags = AV_SCALAR;
        return one(f ? AV_FMUL : t == "p8" ? AV_PMUL : AV_MUL);
    }
    if (m == "vmla" || m == "vmls") {
        if (scalar)
            *need_flags = AV_SCALAR;
        return m == "vmla" ? one(f ? AV_FMLA : AV_MLA) : one(f ? AV_FMLS : AV_MLS);
    }
    // Mnemonics that name one operation whatever their types or operands. Those that depend on
    // either are handled by the code around this table. vmovl stands with vshll because the record
    // treats it as a widening shift by 0, which field_fault checks.
    static const std::map<std::string, KivArmVectorOp> plain = {
        {"vnmul", AV_FNMUL},    {"vnmla", AV_FNMLA},      {"vnmls", AV_FNMLS},
        {"vfma", AV_FMA},       {"vfms", AV_FMS},         {"vfnma", AV_FNMA},
        {"vfnms", AV_FNMS},     {"vdiv", AV_FDIV},        {"vsqrt", AV_FSQRT},
        {"vcmp", AV_FCMP},      {"vcmpe", AV_FCMPE},      {"vcvtb", AV_FCVT},
        {"vcvtt", AV_FCVT},     {"vcvtr", AV_FTOI},       {"vcvta", AV_FTOI},
        {"vcvtn", AV_FTOI},     {"vcvtp", AV_FTOI},       {"vcvtm", AV_FTOI},
        {"vrintr", AV_FROUND},  {"vrintz", AV_FROUND},    {"vrintx", AV_FROUND},
        {"vrinta", AV_FROUND},  {"vrintn", AV_FROUND},    {"vrintp", AV_FROUND},
        {"vrintm", AV_FROUND},  {"vseleq", AV_FSELECT},   {"vselvs", AV_FSELECT},
        {"vselge", AV_FSELECT}, {"vselgt", AV_FSELECT},   {"vmaxnm", AV_FMAXNM},
        {"vminnm", AV_FMINNM},  {"vacge", AV_FACGE},      {"vacgt", AV_FACGT},
        {"vrecps", AV_FRECPS},  {"vrsqrts", AV_FRSQRTS},  {"vhadd", AV_HADD},
        {"vhsub", AV_HSUB},     {"vrhadd", AV_RHADD},     {"vqadd", AV_QADD},
        {"vqsub", AV_QSUB},     {"vand", AV_AND},         {"vorn", AV_ORN},
        {"veor", AV_EOR},       {"vbsl", AV_BSL},         {"vbit", AV_BIT},
        {"vbif", AV_BIF},       {"vtst", AV_TST},         {"vaba", AV_ABA},
        {"vrshl", AV_RSHL},     {"vqrshl", AV_QRSHL},     {"vshr", AV_SHR},
        {"vrshr", AV_RSHR},     {"vsra", AV_SRA},         {"vrsra", AV_RSRA},
        {"vsli", AV_SLI},       {"vsri", AV_SRI},         {"vqshlu", AV_QSHLU},
        {"vqabs", AV_QABS},     {"vqneg", AV_QNEG},       {"vclz", AV_CLZ},
        {"vcls", AV_CLS},       {"vcnt", AV_CNT},         {"vext", AV_EXT},
        {"vdup", AV_DUP},       {"vtbl", AV_TBL},         {"vtbx", AV_TBX},
        {"vtrn", AV_TRN},       {"vzip", AV_ZIP},         {"vuzp", AV_UZP},
        {"vswp", AV_SWP},       {"vaddl", AV_ADDL},       {"vaddw", AV_ADDW},
        {"vsubl", AV_SUBL},     {"vsubw", AV_SUBW},       {"vabdl", AV_ABDL},
        {"vabal", AV_ABAL},     {"vmlal", AV_MLAL},       {"vmlsl", AV_MLSL},
        {"vqdmull", AV_QDMULL}, {"vqdmlal", AV_QDMLAL},   {"vqdmlsl", AV_QDMLSL},
        {"vqdmulh", AV_QDMULH}, {"vqrdmulh", AV_QRDMULH}, {"vaddhn", AV_ADDHN},
        {"vsubhn", AV_SUBHN},   {"vpaddl", AV_PADDL},     {"vpadal", AV_PADAL},
        {"vmovn", AV_MOVN},     {"vqmovn", AV_QMOVN},     {"vqmovun", AV_QMOVUN},
        {"vshrn", AV_SHRN},     {"vqshrn", AV_QSHRN},     {"vqshrun", AV_QSHRUN},
        {"vshll", AV_SHLL},     {"vmovl", AV_SHLL},       {"vldr", AV_MEM},
        {"vstr", AV_MEM},       {"vldmia", AV_MEM},       {"vldmdb", AV_MEM},
        {"vstmia", AV_MEM},     {"vstmdb", AV_MEM},       {"vpush", AV_MEM},
        {"vpop", AV_MEM},       {"fldmiax", AV_MEM},      {"fldmdbx", AV_MEM},
        {"fstmiax", AV_MEM},    {"fstmdbx", AV_MEM},      {"vmrs", AV_STATUS},
        {"vmsr", AV_STATUS},    {"vrev64", AV_REV},       {"vrev32", AV_REV},
        {"vrev16", AV_REV},
    };
    auto it = plain.find(m);
    if (it != plain.end()) {
        // Of the operations in the table, these can take a scalar as their last operand. The plain
        // multiplies were dealt with before the lookup.
        if (it->second == AV_MLAL || it->second == AV_MLSL || it->second == AV_QDMULL ||
            it->second == AV_QDMLAL || it->second == AV_QDMLSL || it->second == AV_QDMULH ||
            it->second == AV_QRDMULH)
            if (scalar)
                *need_flags = AV_SCALAR;
        return one(it->second);
    }
    // These rounding forms share the operation of their truncating counterpart and differ by
    // AV_ROUND alone. Rounding mnemonics with an operation of their own, such as vrshr or vrhadd,
    // are in the first table and need no flag.
    static const std::map<std::string, KivArmVectorOp> rounding = {
        {"vraddhn", AV_ADDHN}, {"vrsubhn", AV_SUBHN},   {"vrshrn", AV_SHRN},
        {"vqrshrn", AV_QSHRN}, {"vqrshrun", AV_QSHRUN},
    };
    if ((it = rounding.find(m)) != rounding.end()) {
        *need_flags = AV_ROUND;
        return one(it->second);
    }
    if (m == "vabs")
        return one(f ? AV_FABS : AV_ABS);
    if (m == "vneg")
        return one(f ? AV_FNEG : AV_NEG);
    if (m == "vmax" || m == "vmin")
        return one(m == "vmax" ? (f ? AV_FMAX : AV_MAX) : (f ? AV_FMIN : AV_MIN));
    // The pairwise forms are recorded in two ways: a floating-point one is the ordinary operation
    // with AV_PAIR set, while an integer one has its own operation and needs no flag. So vpadd.f32
    // is AV_FADD with AV_PAIR, and vpadd.i8 is AV_PADD.
    if (m == "vpadd" || m == "vpmax" || m == "vpmin") {
        if (f)
            *need_flags = AV_PAIR;
        if (m == "vpadd")
            return one(f ? AV_FADD : AV_PADD);
        return m == "vpmax" ? one(f ? AV_FMAX : AV_PMAX) : one(f ? AV_FMIN : AV_PMIN);
    }
    if (m == "vabd")
        return one(f ? AV_FABD : AV_ABD);
    // An immediate operand here is the zero of a comparison with zero. "Less" forms are recorded
    // as the opposite comparison with the operands swapped, since x < 0 is 0 > x: vclt.s8 with #0
    // must come out as AV_CGT with both AV_ZERO and AV_REVERSE.
    if (m == "vceq" || m == "vcge" || m == "vcgt" || m == "vcle" || m == "vclt") {
        if (imm)
            *need_flags = AV_ZERO | (m == "vcle" || m == "vclt" ? AV_REVERSE : 0);
        if (m == "vceq")
            return one(f ? AV_FCEQ : AV_CEQ);
        // vcle counts as greater-or-equal because of that swap.
        const bool ge = m == "vcge" || m == "vcle";
        return one(ge ? (f ? AV_FCGE : AV_CGE) : (f ? AV_FCGT : AV_CGT));
    }
    if (m == "vrecpe")
        return one(f ? AV_FRECPE : AV_URECPE);
    if (m == "vrsqrte")
        return one(f ? AV_FRSQRTE : AV_URSQRTE);
    // A shift by a register and a shift by an immediate share one operation; AV_SCALAR marks the
    // immediate form.
    if (m == "vshl" || m == "vqshl") {
        if (imm)
            *need_flags = AV_SCALAR;
        return one(m == "vshl" ? AV_SHL : AV_QSHL);
    }
    if (m == "vmull")
        return one(t[0] == 'p' ? AV_PMULL : AV_MULL);
    if (m == "vbic" || m == "vorr")
        return one(imm ? AV_IMM : m == "vbic" ? AV_BIC : AV_ORR);
    if (m == "vmvn")
        return one(imm ? AV_IMM : AV_NOT);
    // The destination type is printed first. "s32.f32" has an integer destination and is AV_FTOI,
    // "f32.u32" has an integer source and is AV_ITOF, and "f64.f32" has neither and is AV_FCVT.
    if (m == "vcvt") {
        const std::string a = first_type(i.types), b = second_type(i.types);
        if (a[0] == 's' || a[0] == 'u')
            return one(AV_FTOI);
        if (b[0] == 's' || b[0] == 'u')
            return one(AV_ITOF);
        return one(AV_FCVT);
    }
    // vmov covers several unrelated encodings, told apart by the number of core registers among
    // the operands. An immediate is tested first.
    if (m == "vmov") {
        int core = 0;
        for (const std::string &o : i.ops)
            core += oracle::reg_number(o) >= 0;
        if (imm)
            return one(AV_IMM);
        if (core == 2)
            return one(AV_CORE_PAIR);
        if (core == 1)
            return one(AV_CORE);
        // An untyped move between D or Q registers is VORR with both sources the same, so the
        // decoder reports AV_ORR for it. Only S registers or a printed type mean a real VFP move.
        return i.ops[0][0] == 's' || i.types.size() ? one(AV_MOV) : one(AV_ORR);
    }
    // vldr and vstr would match this test as well. They never reach it because the lookup in the
    // table above has already returned AV_MEM, so the lookup has to stay first.
    if (m.size() == 4 && (m.compare(0, 3, "vld") == 0 || m.compare(0, 3, "vst") == 0))
        return one(AV_STRUCT);
    if (m.compare(0, 3, "aes") == 0 || m.compare(0, 3, "sha") == 0)
        return one(AV_CRYPTO);
    // compare reports an empty set as an unknown mnemonic when the decoder accepted the word, so a
    // new instruction needs an entry here before its words can pass.
    return {};
}

// ---- The fields -------------------------------------------------------------------------

/* Checks the record's fields against the operands; returns a description of the first
 * difference, or an empty string. */
std::string field_fault(const Insn &i, const KivArmVector &v)
{
    // Holds only operands that are a vector register by themselves. Core registers, immediates and
    // braced lists are left out, so regs[0] is the first plain vector register and not always the
    // first operand.
    std::vector<VReg> regs;
    std::vector<std::string> reg_text;
    for (const std::string &o : i.ops) {
        VReg r;
        if (vreg(o, &r)) {
            regs.push_back(r);
            reg_text.push_back(o);
        }
    }
    uint64_t imm = 0;
    double fimm = NAN;
    const bool has_imm = !i.ops.empty() && immediate(i.ops.back(), &imm, &fimm);
    char buf[160];
    // Formats into the shared buffer but returns a string of its own, so a result stays valid
    // after the next call.
    auto fault = [&](const char *what, uint64_t got, uint64_t want) {
        snprintf(buf, sizeof buf, "%s %llu, llvm-mc says %llu", what, (unsigned long long)got,
                 (unsigned long long)want);
        return std::string(buf);
    };
    const KivArmVectorOp op = v.op;
    const std::string t1 = first_type(i.types), t2 = second_type(i.types);

    // VDUP from a core register is encoded among the VFP transfers and lacks AV_SIMD; VDUP from a
    // scalar has the flag and is checked further down like other data processing.
    const bool dup_core = op == AV_DUP && !(v.flags & AV_SIMD);
    if (op == AV_CORE || op == AV_CORE_PAIR || op == AV_STATUS || dup_core) {
        // The destination is printed first, so a core register in that place means a move out of
        // the vector file, which the record marks with AV_LOAD. "vmov r0, r1, d1" needs the flag
        // and "vmov d1, r0, r0" must not have it.
        const int core = oracle::reg_number(i.ops[0]);
        const bool to_core = core >= 0 || i.ops[0] == "APSR_nzcv";
        if (!!(v.flags & AV_LOAD) != (dup_core ? false : to_core))
            return fault("direction (AV_LOAD)", !!(v.flags & AV_LOAD), to_core);
        if (op == AV_STATUS) {
            // A VMRS to APSR_nzcv names no core register; the record keeps the encoding's 15 for
            // it.
            const int rt =
                i.ops[0] == "APSR_nzcv" ? 15 : oracle::reg_number(i.ops[to_core ? 0 : 1]);
            return v.n == (uint32_t)rt ? "" : fault("core register", v.n, rt);
        }
        // Core registers in printed order: the first must be n and, for a pair, the second must be
        // m.
        std::vector<int> cores;
        for (const std::string &o : i.ops)
            if (oracle::reg_number(o) >= 0)
                cores.push_back(oracle::reg_number(o));
        if (cores.empty() || regs.empty() || (op == AV_CORE_PAIR && cores.size() < 2))
            return "operands of an unexpected shape";
        if (v.n != (uint32_t)cores[0])
            return fault("core register", v.n, cores[0]);
        if (op == AV_CORE_PAIR && v.m != (uint32_t)cores[1])
            return fault("second core register", v.m, cores[1]);
        const VReg &r = regs[0];
        // A scalar is addressed by the byte where it starts. For "d1[7]" with 8-bit elements that
        // is 8 + 7 x 1 = 15, and for "d3[1]" with 32-bit elements 24 + 1 x 4 = 28.
        const uint32_t elem = op == AV_CORE && r.index >= 0 ? v.width / 8 : 0;
        const uint32_t want = r.offset + (r.index >= 0 ? r.index * elem : 0);
        if (v.d != want)
            return fault("vector register offset", v.d, want);
        if (dup_core && v.bytes != r.size)
            return fault("bytes", v.bytes, r.size);
        if ((op == AV_CORE || dup_core) && !t1.empty() && v.width != type_bits(t1))
            return fault("width", v.width, type_bits(t1));
        if (op == AV_CORE && !t1.empty() && t1[0] == 'u' && !(v.flags & AV_UNSIGNED))
            return "AV_UNSIGNED missing";
        return "";
    }
    if (op == AV_MEM) {
        // vpush and vpop print no base register; it is SP, number 13, and they always write it
        // back.
        const bool push = i.m == "vpush" || i.m == "vpop";
        const int base = i.m == "vldr" || i.m == "vstr" ? oracle::base_register(i)
                                                        : oracle::reg_number(i.ops[0]);
        if (v.n != (uint32_t)(push ? 13 : base))
            return fault("base register", v.n, push ? 13 : base);
        if (i.m == "vldr" || i.m == "vstr") {
            // The offset is taken from the instruction's whole text. When no '#' is printed the
            // offset is 0 and counts as upwards.
            const size_t h = i.text.find('#');
            const long off =
                h == std::string::npos ? 0 : strtol(i.text.c_str() + h + 1, nullptr, 0);
            // The sign is looked for in the text because "#-0" loses it as a number: it means
            // offset 0 with AV_UP clear, which differs from a plain 0.
            const bool up = i.text.find("#-") == std::string::npos;
            if (v.imm != (uint64_t)labs(off) || !!(v.flags & AV_UP) != up)
                return fault("offset", v.imm, labs(off));
            if (v.d != regs[0].offset || v.bytes != regs[0].size)
                return fault("register offset", v.d, regs[0].offset);
            return "";
        }
        // The list is the last operand, with or without a base before it; the substr takes off its
        // braces.
        const std::string &list = i.ops.back();
        const std::vector<std::string> names =
            oracle::split_operands(list.substr(1, list.size() - 2));
        VReg first;
        vreg(names[0], &first);
        if (v.d != first.offset)
            return fault("first register", v.d, first.offset);
        // Counts only the registers that are moved. FLDMIAX over D0 and D1 has an encoded length
        // of 20 bytes, which the record keeps in imm, while bytes stays 2 x 8 = 16.
        const uint32_t moved = (uint32_t)names.size() * first.size;
        if (v.bytes != moved)
            return fault("bytes", v.bytes, moved);
        const bool load =
            i.m == "vpop" || i.m.compare(0, 3, "vld") == 0 || i.m.compare(0, 4, "fldm") == 0;
        if (!!(v.flags & AV_LOAD) != load)
            return fault("direction (AV_LOAD)", !!(v.flags & AV_LOAD), load);
        const bool wb = push || i.text.find('!') != std::string::npos;
        if (!!(v.flags & AV_WB) != wb)
            return fault("writeback", !!(v.flags & AV_WB), wb);
        return "";
    }
    if (op == AV_STRUCT) {
        // The third letter separates "vld" from "vst", and the digit after it is the number of
        // structure members.
        if (!!(v.flags & AV_LOAD) != (i.m[2] == 'd'))
            return fault("direction (AV_LOAD)", !!(v.flags & AV_LOAD), i.m[2] == 'd');
        const unsigned count = (unsigned)(i.m[3] - '0');
        if (v.count != count)
            return fault("count", v.count, count);
        const std::string &list = i.ops[0];
        const std::vector<std::string> names =
            oracle::split_operands(list.substr(1, list.size() - 2));
        std::vector<VReg> rl(names.size());
        for (size_t k = 0; k < names.size(); k++)
            vreg(names[k], &rl[k]);
        // "vst1.32 {d0, d1}" has one member in two groups, so two registers. This has to hold
        // before the sets are compared below.
        if (names.size() != v.count * v.groups)
            return fault("registers", names.size(), v.count * v.groups);
        // The registers as a set: member k of group g is D(d + k x stride + g).
        std::vector<uint32_t> want_regs, got_regs;
        // For "{d0[1], d2[1]}" the record holds d = 0, count = 2, stride = 2 and groups = 1, which
        // gives D0 and D2.
        for (uint32_t k = 0; k < v.count; k++)
            for (uint32_t g = 0; g < v.groups; g++)
                want_regs.push_back(v.d / 8 + k * v.stride + g);
        for (const VReg &x : rl)
            got_regs.push_back(x.offset / 8);
        // Both lists are sorted so that the order in which the loops visit the registers does not
        // matter.
        std::sort(want_regs.begin(), want_regs.end());
        std::sort(got_regs.begin(), got_regs.end());
        // The message shows only where each list starts, so its two numbers can be equal when the
        // difference lies further on.
        if (want_regs != got_regs)
            return fault("register list starting at", v.d / 8, rl[0].offset / 8);
        if (rl[0].index == -2 && !(v.flags & AV_REPLICATE))
            return "AV_REPLICATE missing";
        if (rl[0].index >= 0 && (!(v.flags & AV_LANE) || v.lane != (uint32_t)rl[0].index))
            return fault("lane", v.lane, rl[0].index);
        if (v.width != type_bits(t1))
            return fault("width", v.width, type_bits(t1));
        const std::string &mem = i.ops[1];
        const size_t colon = mem.find(':');
        // The alignment is printed in bits and recorded in bytes: ":128" becomes 16. Nothing
        // printed means 1, no alignment asked for.
        const uint32_t align = colon == std::string::npos ? 1 : atoi(mem.c_str() + colon + 1) / 8;
        if (v.alignment != align)
            return fault("alignment", v.alignment, align);
        if (v.n != (uint32_t)oracle::base_register(i))
            return fault("base register", v.n, oracle::base_register(i));
        // Writeback has two spellings: a trailing '!' advances the base by the transfer size, and
        // a third operand advances it by that index register.
        const bool wb = mem.back() == '!' || i.ops.size() > 2;
        if (!!(v.flags & AV_WB) != wb)
            return fault("writeback", !!(v.flags & AV_WB), wb);
        if (i.ops.size() > 2 && v.m != (uint32_t)oracle::reg_number(i.ops[2]))
            return fault("index register", v.m, oracle::reg_number(i.ops[2]));
        return "";
    }
    // From here on regs[0] is read without further tests.
    if (regs.empty())
        return "no register operand";

    // The destination and its size.
    const bool to_half = op == AV_FCVT && !(v.flags & AV_SIMD) && t1 == "f16";
    // VCVTT works on the top half of an S register, two bytes above its start: S1 begins at byte
    // 4, so the destination is 6.
    const uint32_t want_d = regs[0].offset + (to_half && i.m == "vcvtt" ? 2 : 0);
    if (v.d != want_d)
        return fault("destination offset", v.d, want_d);
    const uint32_t want_bytes = to_half ? 2 : regs[0].size;
    if (op != AV_CRYPTO && v.bytes != want_bytes)
        return fault("bytes", v.bytes, want_bytes);

    // The sources.
    const bool from_half = op == AV_FCVT && !(v.flags & AV_SIMD) && t2 == "f16";
    // The byte where a source starts, scalar index included: "d2[3]" with 16-bit elements is 16 +
    // 3 x 2 = 22. It relies on the record's own width, so a wrong width can surface here as a
    // wrong source before the width check is reached.
    auto source = [&](const VReg &r) {
        return r.offset + (r.index >= 0 ? r.index * (v.width / 8) : 0) +
               (from_half && i.m == "vcvtt" ? 2 : 0);
    };
    // The table is printed as a braced list and so is not in regs, whose last entry is the index
    // register. A table from D28 to D31 must give n = 28 x 8 = 224 and aux = 4. The message quotes
    // the offset even when it is the length that differs.
    if (op == AV_TBL || op == AV_TBX) {
        VReg table;
        vreg(i.ops[1].substr(1), &table);
        const uint32_t len =
            (uint32_t)oracle::split_operands(i.ops[1].substr(1, i.ops[1].size() - 2)).size();
        if (v.n != table.offset || v.aux != len)
            return fault("table", v.n, table.offset);
        return v.m == regs.back().offset ? "" : fault("index register", v.m, regs.back().offset);
    }
    // A comparison writes no vector register. The first printed register must be both d, checked
    // above, and n. Against #0 there is no second register to check.
    if (op == AV_FCMP || op == AV_FCMPE) {
        if (v.n != regs[0].offset)
            return fault("first operand", v.n, regs[0].offset);
        if (regs.size() > 1 && v.m != regs[1].offset)
            return fault("second operand", v.m, regs[1].offset);
    } else if (regs.size() == 3) {
        if (v.n != regs[1].offset)
            return fault("first source", v.n, regs[1].offset);
        if (v.m != source(regs[2]))
            return fault("second source", v.m, source(regs[2]));
    } else if (regs.size() == 2) {
        // With AV_ZERO the zero takes the place of the second operand, so the only register is
        // recorded in n. Other two-register operations keep their source in m.
        const bool zero = v.flags & AV_ZERO;
        const uint32_t got = zero ? v.n : v.m;
        if (got != source(regs[1]))
            return fault("source", got, source(regs[1]));
    }

    // The element width.
    unsigned want_w = type_bits(t1);
    const bool two = !t2.empty();
    // With two types the record's width is that of the source, as in f16.f32, which gives 32. VFP
    // integer-to-float conversions are the exception and use the destination, so for conversions
    // between integers and floats it is the floating-point side that counts.
    if (two)
        want_w = (op == AV_ITOF && !(v.flags & AV_SIMD)) ? type_bits(t1) : type_bits(t2);
    // Narrowing operations are printed with the width of their source, but the record holds that
    // of the result: VSHRN.I32 has width 16.
    if (op == AV_MOVN || op == AV_QMOVN || op == AV_QMOVUN || op == AV_SHRN || op == AV_QSHRN ||
        op == AV_QSHRUN || op == AV_ADDHN || op == AV_SUBHN)
        want_w /= 2;
    if (op == AV_AND || op == AV_BIC || op == AV_ORR || op == AV_ORN || op == AV_EOR ||
        op == AV_BSL || op == AV_BIT || op == AV_BIF || op == AV_NOT || op == AV_SWP ||
        op == AV_EXT)
        want_w = 8; // printed without a type (VEXT: by its byte index)
    // Taking the record's own value makes the check below pass: nothing printed gives a width to
    // hold it to.
    if (op == AV_CRYPTO || (op == AV_MOV && i.types.empty()))
        want_w = v.width;
    if (want_w && v.width != want_w)
        return fault("width", v.width, want_w);

    // Signedness: the integer side of an operation printed with an S or U type.
    {
        // Picks the integer side of a conversion, "u32" in both "u32.f32" and "f32.u32". Types
        // with the letter i have no sign and leave the flag unchecked.
        const std::string &it = (t1[0] == 's' || t1[0] == 'u') ? t1 : t2;
        // Operations whose signedness the operation itself fixes (the record may carry
        // the U bit or not) are not checked.
        const bool fixed = op == AV_QMOVUN || op == AV_QSHRUN || op == AV_QSHLU ||
                           op == AV_URECPE || op == AV_URSQRTE || op == AV_QDMULH ||
                           op == AV_QRDMULH;
        if (!it.empty() && (it[0] == 's' || it[0] == 'u') && !fixed) {
            const bool want = it[0] == 'u';
            if (!!(v.flags & AV_UNSIGNED) != want)
                return fault("AV_UNSIGNED", !!(v.flags & AV_UNSIGNED), want);
        }
    }

    // Immediates.
    if (op == AV_IMM) {
        // Shifting a 64-bit value by 64 is undefined in C++, so the full width needs its own case.
        const uint64_t mask = v.width == 64 ? ~0ull : (1ull << v.width) - 1;
        uint64_t got = v.imm & mask;
        // The printed VMVN constant is the one before inversion, while the record holds the value
        // that is written. For #0x1200 in 16-bit lanes that is 0xEDFF, so it is inverted back
        // before the comparison.
        if (i.m == "vmvn")
            got = ~v.imm & mask;
        if (!std::isnan(fimm)) {
            uint64_t want;
            // The constant was parsed as a double, so it is converted to the element's format
            // before the bits are compared: -1.5 is 0xBFF8000000000000 as a double and 0xBFC00000
            // as a float.
            if (v.width == 64) {
                memcpy(&want, &fimm, 8);
            } else {
                const float f = (float)fimm;
                uint32_t u;
                memcpy(&u, &f, 4);
                want = u;
            }
            return got == want ? "" : fault("constant", got, want);
        }
        // aux tells what is done with the constant: 1 ORs it into the destination, 2 clears its
        // bits there, and 0 writes it. The VBIC constant is recorded as printed, without
        // inversion.
        const uint32_t aux = i.m == "vorr" ? 1 : i.m == "vbic" ? 2 : 0;
        if (v.aux != aux)
            return fault("aux", v.aux, aux);
        return got == (imm & mask) ? "" : fault("constant", got, imm & mask);
    }
    if (op == AV_SHLL && i.m == "vmovl")
        return v.imm == 0 ? "" : fault("shift", v.imm, 0);
    // Relies on the order of KivArmVectorOp: from AV_SHL up to AV_SHR the count may come from a
    // register, and AV_SCALAR says it does not; from AV_SHR to AV_QSHLU it is always an immediate.
    // An operation inserted in this range has to respect that split.
    if ((op >= AV_SHL && op <= AV_QSHLU && (v.flags & AV_SCALAR || op >= AV_SHR)) ||
        op == AV_SHRN || op == AV_QSHRN || op == AV_QSHRUN || op == AV_SHLL) {
        if (has_imm && v.imm != imm)
            return fault("shift", v.imm, imm);
        return "";
    }
    // For conversions imm packs two values, with the fraction bits from bit 8 up. For VCVT.F32.S32
    // with #32 the record holds 8200 = 32 x 256 + 8.
    if ((op == AV_FTOI || op == AV_ITOF) && has_imm && (v.imm >> 8) != imm)
        return fault("fraction bits", v.imm >> 8, imm);
    // The digits after "vrev" are the size in bits of the group being reversed, so vrev32 must
    // give aux = 4.
    if (op == AV_REV && v.aux != (uint32_t)atoi(i.m.c_str() + 4) / 8)
        return fault("group bytes", v.aux, atoi(i.m.c_str() + 4) / 8);
    // VEXT prints its index in elements and the record counts bytes: #3 with 16-bit elements is
    // byte 6.
    if (op == AV_EXT && v.imm != imm * (type_bits(t1) / 8))
        return fault("first byte", v.imm, imm);
    return "";
}

// ---- The comparison ---------------------------------------------------------------------

const char *op_name(unsigned op)
{
    // Indexed by the value of KivArmVectorOp, so the order must follow that enum exactly. The
    // boundary rows name operations by these strings, so a slip here makes correct rows fail.
    static const char *const names[AV_OP_COUNT] = {
        "NONE",   "MOV",     "IMM",     "CORE",    "CORE_PAIR", "STATUS",  "MEM",   "STRUCT",
        "FADD",   "FSUB",    "FMUL",    "FDIV",    "FMLA",      "FMLS",    "FNMLA", "FNMLS",
        "FNMUL",  "FMA",     "FMS",     "FNMA",    "FNMS",      "FABS",    "FNEG",  "FSQRT",
        "FCMP",   "FCMPE",   "FCVT",    "FTOI",    "ITOF",      "FROUND",  "FMIN",  "FMAX",
        "FMINNM", "FMAXNM",  "FABD",    "FCEQ",    "FCGE",      "FCGT",    "FACGE", "FACGT",
        "FRECPE", "FRSQRTE", "FRECPS",  "FRSQRTS", "FSELECT",   "ADD",     "SUB",   "HADD",
        "HSUB",   "RHADD",   "QADD",    "QSUB",    "AND",       "BIC",     "ORR",   "ORN",
        "EOR",    "BSL",     "BIT",     "BIF",     "CGT",       "CGE",     "CEQ",   "TST",
        "MIN",    "MAX",     "ABD",     "ABA",     "MUL",       "MLA",     "MLS",   "PMUL",
        "PADD",   "PMIN",    "PMAX",    "SHL",     "RSHL",      "QSHL",    "QRSHL", "SHR",
        "RSRA",   "SRA",     "RSHR",    "SLI",     "SRI",       "QSHLU",   "ABS",   "NEG",
        "QABS",   "QNEG",    "CLZ",     "CLS",     "CNT",       "NOT",     "REV",   "EXT",
        "DUP",    "TBL",     "TBX",     "TRN",     "ZIP",       "UZP",     "SWP",   "ADDL",
        "ADDW",   "SUBL",    "SUBW",    "ABDL",    "ABAL",      "MULL",    "MLAL",  "MLSL",
        "PMULL",  "QDMULL",  "QDMLAL",  "QDMLSL",  "QDMULH",    "QRDMULH", "ADDHN", "SUBHN",
        "PADDL",  "PADAL",   "MOVN",    "QMOVN",   "QMOVUN",    "SHRN",    "QSHRN", "QSHRUN",
        "SHLL",   "URECPE",  "URSQRTE", "CRYPTO"};
    return op < AV_OP_COUNT ? names[op] : "?";
}

// Judges each word in stages: whether both sides accept it, then the operation and its flags, then
// the fields. A word leaves at the first stage that settles it, so it adds at most one finding.
void compare(const std::vector<uint32_t> &words, oracle::Report &r)
{
    std::vector<std::vector<uint8_t>> items;
    for (uint32_t w : words)
        items.push_back(mc::a32_bytes(w));
    // All words go to llvm-mc in one call, and answers[k] belongs to words[k].
    const std::vector<mc::Answer> answers = mc::disassemble("armv8a", k_mattr, items);
    for (size_t k = 0; k < words.size(); k++) {
        const uint32_t w = words[k];
        KivArmVector v;
        const int ok = kiv_arm_vector_decode(w, &v);
        const mc::Answer &a = answers[k];
        r.compared++;
        const std::string text = oracle::hex(w) + " " + a.mnemonic + " " + a.operands + " -> " +
                                 (ok ? op_name(v.op) : "refused");
        // When llvm-mc rejects a word, a refusal is agreement and only an acceptance is reported.
        if (a.status == mc::INVALID) {
            if (ok)
                r.add("accepted what llvm-mc rejects", text);
            continue;
        }
        // Conditions 0 to 13 are passed on as they are. AL and the unconditional space, whose top
        // four bits are 14 and 15, both go in as 14.
        const Insn i = oracle::make_insn(w, a, (w >> 28) < 14 ? w >> 28 : 14);
        uint32_t need = 0;
        const Ops want = expected(i, &need);
        if (!ok) {
            // The random spaces also hold words that are not vector instructions, and refusing
            // those is right. They are recognised by an empty set together with a mnemonic that
            // has none of the vector prefixes, so an unknown mnemonic starting with v is still
            // reported.
            if (want.empty() &&
                (i.m[0] != 'v' && i.m.compare(0, 3, "aes") != 0 && i.m.compare(0, 3, "sha") != 0 &&
                 i.m.compare(0, 4, "fldm") != 0 && i.m.compare(0, 4, "fstm") != 0))
                continue; // not a VFP or Advanced SIMD instruction (another decoder's word)
            // Refusals that match an entry in the list of accepted differences are dropped. The
            // rest are filed in two groups, so that words llvm-mc calls UNPREDICTABLE stay apart
            // from valid ones.
            if (!r.explain(oracle::k_vector_differences, std::size(oracle::k_vector_differences),
                           i))
                r.add(a.status == mc::SOFT ? "refused (llvm-mc: UNPREDICTABLE)"
                                           : "refused a valid instruction",
                      text);
            continue;
        }
        if (want.empty()) {
            r.add("mnemonic unknown to the test", text);
            continue;
        }
        // The needed flags must all be present; extra ones are not an error at this stage.
        if (!want.count(v.op) || (v.flags & need) != need) {
            r.add("wrong operation", text);
            continue;
        }
        // Runs only once the operation is agreed, because field_fault chooses its checks, and the
        // operands it reads, by the record's operation.
        const std::string f = field_fault(i, v);
        if (!f.empty())
            r.add("wrong field", text + ": " + f);
    }
}

/* Boundary encodings: the edge of every family, with the fields the record must hold
 * ("key=value", keys named after the record's members; op by name). A row with an empty
 * field list must be refused. Every row is also compared with llvm-mc. */
struct Boundary {
    uint32_t w;
    // Numbers may be decimal or hex. Only the listed keys are compared, so a row can be limited to
    // the fields its edge is about.
    const char *fields;
    const char *name;
};
// Registers are given as byte offsets, so D16 is d=128, and flags as the plain sum of the AV_
// bits. Renumbering those bits means rewriting each row that states flags.
const Boundary k_boundary[] = {
    {0xEC400B11, "op=CORE_PAIR d=8 n=0 m=0 flags=0", "VMOV D1, R0, R0"},
    {0xEC510B11, "op=CORE_PAIR d=8 n=0 m=1 flags=16", "VMOV R0, R1, D1"},
    {0xEC500B11, "", "VMOV R0, R0, D1 (equal core registers)"},
    {0xEC510A3F, "", "VMOV R0, R1, S31, S32"},
    {0xEEF1FA10, "op=STATUS n=15 flags=16", "VMRS APSR_nzcv, FPSCR"},
    {0xEEE10A10, "op=STATUS n=0 flags=0", "VMSR FPSCR, R0"},
    {0xEEE1FA10, "", "VMSR FPSCR, PC"},
    {0xED1F0B02, "op=MEM d=0 n=15 imm=8 bytes=8 width=64 flags=144", "VLDR D0, [PC, #-8]"},
    {0xED500A01, "op=MEM d=4 n=0 imm=4 bytes=4 flags=144", "VLDR S1, [R0, #-4]"},
    {0xEC900B00, "", "VLDM with imm8 0"},
    {0xECD00B20, "op=MEM d=128 bytes=128 imm=128", "VLDMIA R0, {D16-D31}"},
    {0xECD01B20, "", "VLDM past D31"},
    {0xECD0FA02, "", "VLDM past S31"},
    {0xEDB00B04, "", "VLDM increment before (P = 1, U = 1, W = 1)"},
    {0xECBF0B04, "", "VLDMIA PC!"},
    {0xEC900B05, "op=MEM bytes=16 imm=20", "FLDMIAX over D0-D1"},
    {0xECD00B05, "", "FLDMIAX over D16-D17"},
    {0xEEBA0AC0, "op=ITOF d=0 m=0 aux=32 imm=8200 width=32", "VCVT.F32.S32 S0, S0, #32"},
    {0xEEBE1A67, "op=FTOI d=8 m=8 aux=16 imm=259", "VCVT.S16.F32 S2, S2, #1"},
    {0xEEBA0A6F, "", "VCVT.F32.S16 with more fraction bits than 16"},
    {0xEEB50A40, "op=FCMP n=0 aux=1", "VCMP.F32 S0, #0"},
    {0xEEB50A41, "", "VCMP.F32 S0, #0 with a non-zero Vm"},
    {0xEEB41BC2, "op=FCMPE n=8 m=16 width=64", "VCMPE.F64 D1, D2"},
    {0xF2310802, "op=ADD width=64 bytes=8 flags=1", "VADD.I64"},
    {0xF2320254, "op=QSUB width=64 bytes=16", "VQSUB.S64"},
    {0xF2330912, "", "VMUL.I64"},
    {0xF2330002, "", "VHADD.S64"},
    {0xF2330602, "", "VMAX.S64"},
    {0xF2320401, "op=SHL n=8 m=16 width=64", "VSHL.S64 D0, D1, D2 (register)"},
    {0xF3110912, "", "VMUL.P16"},
    {0xF2A10E02, "op=PMULL width=64 bytes=16", "VMULL.P64"},
    {0xF2810E02, "op=PMULL width=8", "VMULL.P8"},
    {0xF2910E02, "", "VMULL.P16"},
    {0xF2000B52, "", "VPADD.I8 on Q registers"},
    {0xF3000F42, "", "VPMAX.F32 on Q registers"},
    {0xF2210842, "", "VADD.I32 Q0, Q1, Q2 naming D1"},
    {0xF3B40101, "", "VREV16.16"},
    {0xF3B80081, "", "VREV32.32"},
    {0xF3B40081, "op=REV aux=4 width=16", "VREV32.16"},
    {0xF3BE0BA1, "", "VTBL with four registers from D30"},
    {0xF3BC0B81, "op=TBL n=224 aux=4 bytes=8", "VTBL with four registers from D28"},
    {0xF3BF0C01, "op=DUP m=15 width=8", "VDUP.8 D0, D1[7]"},
    {0xF3B80C01, "", "VDUP with imm4 1000"},
    {0xEEA22B30, "op=DUP d=16 n=2 width=16 bytes=16 flags=0", "VDUP.16 Q1, R2"},
    {0xF4A0001F, "", "VLD1 one lane, size 0, index_align<0> = 1"},
    {0xF4A00FCF, "", "VLD4 to all lanes, size 3, a = 0"},
    {0xF4A00FDF, "op=STRUCT count=4 width=32 alignment=16 flags=4113", "VLD4.32 {D0[]-D3[]}"},
    {0xF4A0006F, "op=STRUCT count=1 lane=3 width=8 flags=8209", "VLD1.8 {D0[3]}, [R0]"},
    {0xF4A00571, "op=STRUCT count=2 lane=1 stride=2 alignment=4 m=1", "VLD2.16 {D0[1], D2[1]}"},
    {0xF4000AAD, "op=STRUCT count=1 groups=2 bytes=16 alignment=16 m=13 flags=33",
     "VST1.32 {D0, D1}, [R0:128]!"},
    {0xF40F0A8F, "", "VST1 with Rn = PC"},
    {0xF2B20F44, "op=EXT imm=15 width=8 bytes=16", "VEXT.8 Q0, Q1, Q2, #15"},
    {0xF2B10802, "", "VEXT.8 D0, D1, D2, #8"},
    {0xF3B60602, "op=FCVT width=32 aux=16 bytes=8", "VCVT.F16.F32 D0, Q1"},
    {0xF3B60701, "op=FCVT width=16 aux=32 bytes=16", "VCVT.F32.F16 Q0, D1"},
    {0xEEF30AC1, "op=FCVT d=6 m=8 bytes=2 aux=16 width=32", "VCVTT.F16.F32 S1, S2"},
    {0xEEB21B61, "op=FCVT d=8 m=12 width=16 aux=64", "VCVTB.F64.F16 D1, S3"},
    {0xEEBF0B08, "op=IMM imm=0xBFF8000000000000 width=64", "VMOV.F64 D0, #-1.5"},
    {0xF3820E3A, "op=IMM imm=0xFF00FF00FF00FF00 width=64", "VMOV.I64"},
    {0xF2810A72, "op=IMM imm=0xFFFFFFFFFFFFEDFF width=16 bytes=16", "VMVN.I16 Q0, #0x1200"},
    {0xF382053B, "op=IMM aux=2 imm=0xAB0000 width=32", "VBIC.I32 D0, #0xAB0000"},
    {0xF2900812, "op=SHRN width=16 imm=16 bytes=8", "VSHRN.I32 D0, Q1, #16"},
    {0xF3BD0852, "op=QSHRUN width=32 imm=3 flags=7", "VQRSHRUN.S64 D0, Q1, #3"},
    {0xF3B20301, "op=SHLL imm=8 bytes=16 flags=3", "VSHLL.I8 Q0, D1, #8"},
    {0xF3BF0511, "op=SLI imm=31 flags=259", "VSLI.32 D0, D1, #31"},
    {0xF3A20162, "op=FMLA m=20 bytes=16 flags=257", "VMLA.F32 Q0, Q1, D2[1]"},
    {0xF2910B6A, "op=QDMULL m=22 bytes=16 width=16", "VQDMULL.S16 Q0, D1, D2[3]"},
    {0xFE300A81, "op=FSELECT aux=3 width=32", "VSELGT.F32"},
    {0xFE810B02, "op=FMAXNM width=64", "VMAXNM.F64"},
    {0xEEB60AE0, "op=FROUND imm=3", "VRINTZ.F32 S0, S1"},
    {0xF3BA0542, "op=FROUND imm=4 bytes=16", "VRINTA.F32 Q0, Q1"},
    {0xFEBC0BC1, "op=FTOI d=0 bytes=4 width=64 aux=32 imm=4 flags=0", "VCVTA.S32.F64 S0, D1"},
    {0xF3BB0381, "op=FTOI imm=2 aux=32 flags=3", "VCVTM.U32.F32 D0, D1"},
    {0xF3B00302, "op=CRYPTO aux=0", "AESE"},
    {0xF3020C44, "op=CRYPTO aux=8", "SHA256H"},
    {0xF3B902C2, "op=CRYPTO aux=11", "SHA1H"},
    {0xF3010D02, "op=FADD flags=513", "VPADD.F32"},
    {0xF3B90542, "op=FCEQ n=16 flags=1025", "VCEQ.F32 Q0, Q1, #0"},
    {0xF3B10201, "op=CGT n=8 flags=3073", "VCLT.S8 D0, D1, #0"},
    {0xEEF10B70, "op=CORE d=15 n=0 width=8 flags=18", "VMOV.U8 R0, D1[7]"},
    {0xEE230B10, "op=CORE d=28 n=0 width=32 flags=0", "VMOV.32 D3[1], R0"},
    {0xEE930B10, "", "VMOV.U32 R0, D3[0] (U on a word)"},
};

// Looks a member up by the name used in the rows. An unknown key makes at() throw, so a misspelt
// field fails the test instead of being skipped.
uint64_t field_of(const KivArmVector &v, const std::string &key)
{
    if (key == "op")
        return v.op;
    const std::map<std::string, uint64_t> f = {{"d", v.d},
                                               {"n", v.n},
                                               {"m", v.m},
                                               {"width", v.width},
                                               {"bytes", v.bytes},
                                               {"flags", v.flags},
                                               {"aux", v.aux},
                                               {"imm", v.imm},
                                               {"count", v.count},
                                               {"groups", v.groups},
                                               {"stride", v.stride},
                                               {"lane", v.lane},
                                               {"alignment", v.alignment}};
    return f.at(key);
}

TEST(VectorDecode, BoundaryEncodings)
{
    std::vector<uint32_t> words;
    for (const Boundary &b : k_boundary) {
        SCOPED_TRACE(std::string(b.name) + " " + oracle::hex(b.w));
        words.push_back(b.w);
        KivArmVector v;
        const int ok = kiv_arm_vector_decode(b.w, &v);
        // The decoder must return exactly 1 for an accepted word. This is an ASSERT because the
        // record of a refused word says nothing; a failure also ends the test before the
        // comparison with llvm-mc.
        ASSERT_EQ(ok, *b.fields != 0);
        std::string list = b.fields;
        // Splits the list at single spaces. The last pair has no space after it and ends at the
        // end of the string; p then passes the size and stops the loop. An empty list never enters
        // it.
        for (size_t p = 0; p < list.size();) {
            size_t sp = list.find(' ', p);
            if (sp == std::string::npos)
                sp = list.size();
            const std::string kv = list.substr(p, sp - p);
            p = sp + 1;
            const std::string key = kv.substr(0, kv.find('=')), val = kv.substr(kv.find('=') + 1);
            if (key == "op")
                EXPECT_STREQ(op_name(v.op), val.c_str());
            else
                EXPECT_EQ(field_of(v, key), strtoull(val.c_str(), nullptr, 0)) << key;
        }
    }
    oracle::Report r;
    // The stated fields cover only what a row lists; this pass also holds the refusals and the
    // remaining fields of each word to llvm-mc.
    compare(words, r);
    r.expect_clean();
}

/* Random words of each space, written from the architecture's encoding index: mask and
 * value of the fixed bits, and how many words of each. */
struct Space {
    uint32_t mask, value;
    // The shares add up to 1,000, so n is the total number of words. Raising one means lowering
    // another to keep the total.
    unsigned share; // words per 1,000
    const char *name;
};
// Some spaces lie inside others, to give rare encodings enough words. AES fixes 18 bits and
// Advanced SIMD data processing 7, so only one word in 2^11 = 2048 of the larger space would land
// there: about 51 of its 105,000 in a short run, against 2,500 from the AES share.
const Space k_spaces[] = {
    {0x0E000E00, 0x0C000A00, 120, "VFP loads, stores and two-register transfers"},
    {0x0F000E00, 0x0E000A00, 200, "VFP data processing and transfers (cp10, cp11)"},
    {0xFE000000, 0xF2000000, 420, "Advanced SIMD data processing"},
    {0xFF100000, 0xF4000000, 160, "Advanced SIMD element and structure loads and stores"},
    {0xFF000E10, 0xFE000A00, 60, "ARMv8 floating-point additions"},
    {0xFFB30F10, 0xF3B00300, 10, "AES"},
    {0xFE800F50, 0xF2000C40, 10, "three-register SHA"},
    {0xFFB30C00, 0xF3B20000, 20, "two-register miscellaneous, SHA1SU1/SHA256SU0 and VRINT"},
};

TEST(VectorDecode, RandomWordsAgreeWithLlvmMc)
{
    // The seed is fixed, so a failing word turns up again on the next run. Changing the order or
    // the shares of the spaces changes the words drawn.
    std::mt19937 rng(0x5EC70Au);
    const size_t n = oracle::long_run() ? 4000000 : 250000;
    std::vector<uint32_t> words;
    for (const Space &s : k_spaces)
        for (size_t k = 0; k < n * s.share / 1000; k++) {
            uint32_t w = (rng() & ~s.mask) | s.value;
            // Where the condition field is random, 0xF would move the word into the unconditional
            // space, which has entries of its own. It is turned into AL, so AL is drawn twice as
            // often as any other condition.
            if (s.value >> 28 != 0xF && w >> 28 == 0xF)
                w = (w & 0x0FFFFFFF) | 0xE0000000; // keep it in the conditional space
            words.push_back(w);
        }
    oracle::Report r;
    compare(words, r);
    r.expect_clean();
}

} // namespace

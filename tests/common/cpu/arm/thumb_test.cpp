/* The Thumb decoder against llvm-mc (--triple=thumbv8a, and thumbv7a for the forms only
 * the earlier architecture knows):
 * - random 16- and 32-bit instructions (fixed seeds) and a table of boundary encodings:
 *   llvm-mc's mnemonic must name the record's shape and operation, and the decoder must
 *   never accept what llvm-mc rejects nor reject a covered instruction unless a row of
 *   k_thumb_differences explains it;
 * - every record of shape TH_A32 carries the A32 word of the same instruction: llvm-mc
 *   must print the A32 word (--triple=armv8a) exactly as it prints the Thumb one, and the
 *   record's class must be the A32 decoder's class of that word;
 * - random halfword sequences with many IT instructions: the lengths must follow llvm-mc's
 *   reading, and the conditions of the IT blocks (kiv_thumb_it_block) the conditions
 *   llvm-mc gives the instructions inside them. */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/cpu/arm/arm_decode.h"
#include "common/cpu/arm/oracle.h"
#include "common/cpu/arm/vector_differences.h"

namespace {

using oracle::bit;
using oracle::bits;
using oracle::Insn;
using oracle::mentions;
using oracle::reg_number;

const char *const k_mattr = "+neon,+vfp4,+crypto,+fp-armv8";
constexpr uint32_t ANY = ~0u;

const char *shape_name(uint32_t s)
{
    static const char *const names[TH_SHAPE_COUNT] = {
        "UNDEF", "SHIFT_IMM", "ADDSUB",  "IMM8",   "ALU",       "HI",  "LOAD",     "STORE",
        "ADDR",  "EXTEND",    "PUSHPOP", "LDMSTM", "BRANCH",    "MUL", "BITFIELD", "WIMM",
        "WDATA", "TABLE",     "IT",      "HINT",   "LEGACY_BL", "REV", "A32",      "DUAL"};
    return s < TH_SHAPE_COUNT ? names[s] : "?";
}

using Allowed = std::vector<std::pair<uint32_t, uint32_t>>; // (shape, op or ANY)

/* The records llvm-mc's mnemonic allows (outside IT blocks); an empty list for
 * instructions that no shape covers, and {{TH_UNDEF, 0}} for mnemonics the test does not
 * know (a fault of its own). Written from the architecture's instruction list. */
Allowed allowed(const Insn &i, bool wide)
{
    const std::string &m = i.m;
    const bool imm = !i.ops.empty() && i.ops.back()[0] == '#';
    static const std::set<std::string> none = {
        "ssat",   "usat",    "ssat16",   "usat16",  "pkhbt",   "pkhtb",   "sel",    "qadd",
        "qsub",   "qdadd",   "qdsub",    "usad8",   "usada8",  "umaal",   "smlad",  "smladx",
        "smlsd",  "smlsdx",  "smuad",    "smuadx",  "smusd",   "smusdx",  "smlald", "smlaldx",
        "smlsld", "smlsldx", "smmla",    "smmlar",  "smmul",   "smmulr",  "smmls",  "smmlsr",
        "smlawb", "smlawt",  "smulwb",   "smulwt",  "ldc",     "ldcl",    "stc",    "stcl",
        "cdp",    "ldc2",    "ldc2l",    "stc2",    "stc2l",   "cdp2",    "mcr2",   "mrc2",
        "mcrr2",  "mrrc2",   "srsia",    "srsdb",   "rfeia",   "rfedb",   "smc",    "hvc",
        "udf",    "eret",    "cps",      "cpsie",   "cpsid",   "setend",  "hlt",    "bxj",
        "crc32b", "crc32h",  "crc32w",   "crc32cb", "crc32ch", "crc32cw", "dcps1",  "dcps2",
        "dcps3",  "trap",    "__brkdiv0"};
    if (none.count(m) || (m == "subs" && wide && i.ops.size() && i.ops[0] == "pc"))
        return {}; // SUBS PC, LR is an exception return
    for (const char *p : {"s", "q", "sh", "u", "uq", "uh"})
        for (const char *o : {"add16", "asx", "sax", "sub16", "add8", "sub8"})
            if (m == std::string(p) + o)
                return {};
    for (const char *h : {"smla", "smlal", "smul"})
        for (const char *xy : {"bb", "bt", "tb", "tt"})
            if (m == std::string(h) + xy)
                return {};
    if (m[0] == 'v' || m.compare(0, 3, "aes") == 0 || m.compare(0, 3, "sha") == 0 ||
        m.compare(0, 4, "fldm") == 0 || m.compare(0, 4, "fstm") == 0)
        return {{TH_A32, KIV_A32_VECTOR}};
    if (m == "mcr" || m == "mrc" || m == "mcrr" || m == "mrrc")
        return {{TH_A32, KIV_A32_COPROC}};
    if (m.compare(0, 2, "it") == 0 && m.find_first_not_of("te", 2) == std::string::npos)
        return {{TH_IT, 0}};
    static const std::map<std::string, uint32_t> hints = {{"nop", 0}, {"yield", 1}, {"wfe", 2},
                                                          {"wfi", 3}, {"sev", 4},   {"sevl", 5}};
    auto hint = hints.find(m);
    if (!wide) {
        if (hint != hints.end())
            return {{TH_HINT, hint->second}};
        if (m == "hint")
            return {{TH_HINT, ANY}};
        static const std::map<std::string, uint32_t> alu = {
            {"ands", ALU_AND}, {"eors", ALU_EOR}, {"adcs", ALU_ADC}, {"sbcs", ALU_SBC},
            {"rors", ALU_ROR}, {"tst", ALU_TST},  {"rsbs", ALU_NEG}, {"cmn", ALU_CMN},
            {"orrs", ALU_ORR}, {"muls", ALU_MUL}, {"bics", ALU_BIC}, {"mvns", ALU_MVN}};
        auto a = alu.find(m);
        if (a != alu.end())
            return {{TH_ALU, a->second}};
        if (m == "lsls" || m == "lsrs" || m == "asrs") {
            const uint32_t op = m == "lsls" ? ALU_LSL : m == "lsrs" ? ALU_LSR : ALU_ASR;
            return {{imm ? TH_SHIFT_IMM : TH_ALU, op}};
        }
        if (m == "movs")
            return {{imm ? TH_IMM8 : TH_SHIFT_IMM, imm ? I8_MOV : ALU_LSL}};
        if (m == "adds" || m == "subs") {
            const bool add = m == "adds";
            return {{TH_ADDSUB, add ? ALU_ADD : ALU_SUB}, {TH_IMM8, add ? I8_ADD : I8_SUB}};
        }
        if (m == "cmp")
            return {{TH_IMM8, I8_CMP}, {TH_ALU, ALU_CMP}, {TH_HI, 1}};
        if (m == "add")
            return {{TH_HI, 0}, {TH_ADDR, ALU_ADD}};
        if (m == "sub")
            return {{TH_ADDR, ALU_SUB}};
        if (m == "adr")
            return {{TH_ADDR, ALU_ADD}};
        if (m == "mov")
            return {{TH_HI, 2}};
        if (m == "bx")
            return {{TH_BRANCH, BR_BX}};
        if (m == "blx")
            return {{TH_BRANCH, BR_BLX_REG}};
        if (m == "ldr" || m == "ldrb" || m == "ldrh" || m == "ldrsb" || m == "ldrsh")
            return {{TH_LOAD, 0}};
        if (m == "str" || m == "strb" || m == "strh")
            return {{TH_STORE, 0}};
        static const std::map<std::string, uint32_t> ext = {
            {"sxth", 0}, {"sxtb", 1}, {"uxth", 2}, {"uxtb", 3}};
        if (ext.count(m))
            return {{TH_EXTEND, ext.at(m)}};
        if (m == "push" || m == "pop")
            return {{TH_PUSHPOP, m == "pop"}};
        if (m == "stm" || m == "ldm")
            return {{TH_LDMSTM, m == "ldm"}};
        if (m == "rev" || m == "rev16" || m == "revsh")
            return {{TH_REV, m == "rev" ? 0u : m == "rev16" ? 1u : 3u}};
        if (m == "bkpt")
            return {{TH_BRANCH, BR_BKPT}};
        if (m == "svc")
            return {{TH_BRANCH, BR_SVC}};
        if (m == "b")
            return {{TH_BRANCH, i.raw == "b" ? BR_B : BR_BCOND}};
        if (m == "cbz" || m == "cbnz")
            return {{TH_BRANCH, m == "cbz" ? BR_CBZ : BR_CBNZ}};
        return {{TH_UNDEF, 0}};
    }
    if (hint != hints.end() || m == "hint" || m == "dbg" || m == "csdb" || m == "esb")
        return {{TH_A32, KIV_A32_HINT}};
    static const std::map<std::string, uint32_t> data = {
        {"and", 0},   {"ands", 0}, {"tst", 0},   {"bic", 1},  {"bics", 1},  {"orr", 2},
        {"orrs", 2},  {"mov", 2},  {"movs", 2},  {"lsl", 2},  {"lsls", 2},  {"lsr", 2},
        {"lsrs", 2},  {"asr", 2},  {"asrs", 2},  {"ror", 2},  {"rors", 2},  {"rrx", 2},
        {"rrxs", 2},  {"orn", 3},  {"orns", 3},  {"mvn", 3},  {"mvns", 3},  {"eor", 4},
        {"eors", 4},  {"teq", 4},  {"add", 8},   {"adds", 8}, {"cmn", 8},   {"adc", 10},
        {"adcs", 10}, {"sbc", 11}, {"sbcs", 11}, {"sub", 13}, {"subs", 13}, {"cmp", 13},
        {"rsb", 14},  {"rsbs", 14}};
    auto d = data.find(m);
    if (d != data.end())
        return {{TH_WDATA, d->second}};
    if (m == "addw" || m == "subw")
        return {{TH_WIMM, m == "addw" ? ALU_ADD : ALU_SUB}};
    if (m == "adr")
        return {{TH_WIMM, ALU_ADD}, {TH_WIMM, ALU_SUB}};
    if (m == "movw" || m == "movt")
        return {{TH_WIMM, m == "movt"}};
    static const std::set<std::string> loads = {"ldr",  "ldrb",  "ldrh",  "ldrsb",  "ldrsh",
                                                "ldrt", "ldrbt", "ldrht", "ldrsbt", "ldrsht"};
    static const std::set<std::string> stores = {"str", "strb", "strh", "strt", "strbt", "strht"};
    if (loads.count(m))
        return {{TH_LOAD, 0}};
    if (stores.count(m))
        return {{TH_STORE, 0}};
    if (m == "push" || m == "pop")
        return {{TH_A32, KIV_A32_MULTIPLE}, {m == "pop" ? TH_LOAD : TH_STORE, 0}};
    if (m == "pld" || m == "pli" || m == "pldw")
        return {{TH_HINT, 0}};
    if (m == "ldrd" || m == "strd")
        return {{TH_DUAL, m == "ldrd"}};
    static const std::set<std::string> excl = {
        "ldrex", "strex", "ldrexb", "strexb", "ldrexh", "strexh", "ldrexd", "strexd",
        "ldaex", "stlex", "ldaexb", "stlexb", "ldaexh", "stlexh", "ldaexd", "stlexd"};
    if (excl.count(m))
        return {{TH_A32, KIV_A32_EXCLUSIVE}};
    if (m == "lda" || m == "stl" || m == "ldab" || m == "stlb" || m == "ldah" || m == "stlh")
        return {{TH_A32, KIV_A32_ACQUIRE_RELEASE}};
    if (m == "ldm" || m == "stm" || m == "ldmdb" || m == "stmdb" || m == "ldmia" || m == "stmia")
        return {{TH_A32, KIV_A32_MULTIPLE}};
    if (m == "tbb" || m == "tbh")
        return {{TH_TABLE, m == "tbh"}};
    if (m == "mul" || m == "mla" || m == "mls")
        return {{TH_MUL, m == "mul" ? 0u : m == "mla" ? 1u : 2u}};
    if (m == "smull" || m == "umull" || m == "smlal" || m == "umlal")
        return {{TH_A32, KIV_A32_MULL}};
    if (m == "sdiv" || m == "udiv")
        return {{TH_A32, KIV_A32_DIV}};
    if (m == "clz")
        return {{TH_A32, KIV_A32_CLZ}};
    if (m == "rev" || m == "rev16" || m == "revsh" || m == "rbit")
        return {{TH_A32, KIV_A32_REV}};
    static const std::set<std::string> extends = {"sxtb",   "sxth",   "uxtb",    "uxth",
                                                  "sxtb16", "uxtb16", "sxtab",   "sxtah",
                                                  "uxtab",  "uxtah",  "sxtab16", "uxtab16"};
    if (extends.count(m))
        return {{TH_A32, KIV_A32_EXTEND}};
    static const std::map<std::string, uint32_t> fields = {
        {"sbfx", 0}, {"ubfx", 1}, {"bfi", 2}, {"bfc", 3}};
    if (fields.count(m))
        return {{TH_BITFIELD, fields.at(m)}};
    if (m == "mrs")
        return {{TH_A32, KIV_A32_MRS}};
    if (m == "msr")
        return {{TH_A32, KIV_A32_MSR}};
    if (m == "dmb" || m == "dsb" || m == "isb" || m == "ssbb" || m == "pssbb")
        return {{TH_A32, KIV_A32_BARRIER}};
    if (m == "clrex")
        return {{TH_A32, KIV_A32_CLREX}};
    if (m == "b")
        return {{TH_BRANCH, i.raw == "b" ? BR_BW : BR_BCOND_W}};
    if (m == "bl")
        return {{TH_BRANCH, BR_BL}};
    if (m == "blx")
        return {{TH_BRANCH, BR_BLX_IMM}};
    return {{TH_UNDEF, 0}};
}

// The A32 form of a Thumb word of the coprocessor and Advanced SIMD spaces (the
// architecture's correspondence), for the vector rows.
uint32_t a32_form(uint32_t hw1, uint32_t hw2)
{
    if ((hw1 & 0xEF00) == 0xEF00)
        return 0xF2000000 | bit(hw1, 12) << 24 | (hw1 & 0xFF) << 16 | hw2;
    if ((hw1 & 0xFF10) == 0xF900)
        return 0xF4000000 | (hw1 & 0xFF) << 16 | hw2;
    return hw1 << 16 | hw2;
}

inline uint32_t h1(const Insn &i)
{
    return i.w >> 16;
}
inline uint32_t h2(const Insn &i)
{
    return i.w & 0xFFFF;
}

bool shape_of(const Insn &i, bool wide, uint32_t shape, uint32_t op = ANY)
{
    for (const auto &p : allowed(i, wide))
        if (p.first == shape && (op == ANY || p.second == op))
            return true;
    return false;
}
bool is_wide(const Insn &i)
{
    return kiv_thumb_is_32bit(h1(i));
}
bool loads(const Insn &i)
{
    return i.m.compare(0, 2, "ld") == 0 || i.m == "pop";
}

// The fixed bits of the 32-bit Thumb encodings: (0) and (1) bits a word must repeat.
bool thumb_fixed_field_differs(const Insn &i)
{
    const uint32_t w = i.w, hw1 = h1(i), hw2 = h2(i);
    struct Fixed {
        uint32_t mask, value, field, want;
    };
    static const Fixed k_fixed[] = {
        {0xFE000000, 0xEA000000, 0x00008000, 0x00000000}, // shifted register: hw2 bit 15
        {0xFBF08000, 0xF3400000, 0x04000020, 0x00000000}, // SBFX
        {0xFBF08000, 0xF3C00000, 0x04000020, 0x00000000}, // UBFX
        {0xFBF08000, 0xF3600000, 0x04000020, 0x00000000}, // BFI, BFC
        {0xFF000000, 0xFA000000, 0x0000F000, 0x0000F000}, // register group: hw2 15:12
        {0xFF80F080, 0xFA00F080, 0x00000040, 0x00000000}, // extends: hw2 bit 6
        {0xFB80D000, 0xF3808000, 0x04002000, 0x00000000}, // control: hw1 bit 10, hw2 bit 13
        {0xFFF0D000, 0xF3A08000, 0x00000800, 0x00000000}, // hints: hw2 bit 11
        {0xFF000000, 0x47000000, 0x00070000, 0x00000000}, // BX, BLX: bits 2:0
        {0xFFF0F000, 0xE8500000, 0x00000F00, 0x00000F00}, // LDREX: hw2 11:8
        {0xFFF00000, 0xE8D00000, 0x0000FFE0, 0x0000F000}, // TBB, TBH (op 0 or 1 only)
    };
    for (const Fixed &f : k_fixed) {
        if ((w & f.mask) != f.value || (w & f.field) == f.want)
            continue;
        if (f.value == 0xE8D00000 && bits(hw2, 7, 4) > 1)
            continue; // the byte and halfword exclusives share this first halfword
        return true;
    }
    // REV, REV16, RBIT, REVSH, CLZ name Rm twice.
    if ((w & 0xFFC0F0C0) == 0xFA80F080 && (hw1 & 15) != (hw2 & 15))
        return true;
    // PLD (literal) has bit 5 of the first halfword fixed at 0.
    if ((hw1 & 0xFF7F) == 0xF83F && bits(hw2, 15, 12) == 15)
        return true;
    // The plain release stores have no status register: bits 3:0 are 1111.
    if ((hw1 & 0xFFF0) == 0xE8C0 && bits(hw2, 7, 6) == 2 && (hw2 & 15) != 15)
        return true;
    return false;
}

/* Where the decoder refuses on purpose what llvm-mc decodes, each with its reason. */
const oracle::Difference k_thumb_differences[] = {
    {"fixed-field",
     "a should-be-zero or should-be-one bit differs from the encoding's fixed value: "
     "UNPREDICTABLE",
     thumb_fixed_field_differs},
    {"pc-destination",
     "a data-processing, move-wide, bit-field or multiply instruction writing the PC outside "
     "the compare forms: UNPREDICTABLE",
     [](const Insn &i) {
         const bool w = is_wide(i);
         return !i.ops.empty() && reg_number(i.ops[0]) == 15 &&
                (shape_of(i, w, TH_WDATA) || shape_of(i, w, TH_WIMM) ||
                 shape_of(i, w, TH_BITFIELD) || shape_of(i, w, TH_MUL));
     }},
    {"pc-operand",
     "the PC as a register of a multiply, divide, extend, byte-reverse, bit-field, status or "
     "exclusive instruction: UNPREDICTABLE",
     [](const Insn &i) {
         const bool w = is_wide(i);
         return mentions(i.text, "pc") &&
                (shape_of(i, w, TH_MUL) || shape_of(i, w, TH_BITFIELD) ||
                 shape_of(i, w, TH_A32, KIV_A32_MULL) || shape_of(i, w, TH_A32, KIV_A32_DIV) ||
                 shape_of(i, w, TH_A32, KIV_A32_REV) || shape_of(i, w, TH_A32, KIV_A32_CLZ) ||
                 shape_of(i, w, TH_A32, KIV_A32_EXTEND) || shape_of(i, w, TH_A32, KIV_A32_MRS) ||
                 shape_of(i, w, TH_A32, KIV_A32_MSR) || shape_of(i, w, TH_A32, KIV_A32_EXCLUSIVE) ||
                 shape_of(i, w, TH_A32, KIV_A32_ACQUIRE_RELEASE));
     }},
    {"load-store-registers",
     "a store of the PC, the PC or SP as an offset register, a byte or halfword load into the "
     "PC that writes back or is unprivileged: UNPREDICTABLE",
     [](const Insn &i) {
         const bool w = is_wide(i);
         if (!shape_of(i, w, TH_LOAD) && !shape_of(i, w, TH_STORE) && !shape_of(i, w, TH_HINT))
             return false;
         if (i.ops.empty())
             return false;
         if (!loads(i) && reg_number(i.ops[0]) == 15)
             return true;
         const size_t b = i.text.find('[');
         const std::string addr = b == std::string::npos ? "" : i.text.substr(b);
         const size_t comma = addr.find(',');
         if (comma != std::string::npos) {
             const int off = reg_number(oracle::split_operands(addr.substr(comma + 1))[0]);
             if (off == 13 || off == 15)
                 return true;
         }
         const bool narrow = i.m != "ldr" && i.m != "ldrt";
         return reg_number(i.ops[0]) == 15 && narrow &&
                (oracle::writes_back(i) || i.m.back() == 't');
     }},
    {"writeback-conflict",
     "a load or store writing back into a register it transfers, or into the PC: "
     "UNPREDICTABLE",
     [](const Insn &i) {
         if (!oracle::writes_back(i) && i.m != "strd")
             return false;
         const int base = oracle::base_register(i);
         if (base == 15 && (oracle::writes_back(i) || i.m == "strd"))
             return true;
         for (size_t k = 0; k + 1 < i.ops.size() && i.ops[k][0] != '['; k++)
             if (reg_number(i.ops[k]) == base)
                 return true;
         return false;
     }},
    {"doubleword-registers",
     "a doubleword access naming SP or the PC, loading one register twice, or whose status "
     "register is a data or base register: UNPREDICTABLE",
     [](const Insn &i) {
         if (i.m != "ldrd" && i.m != "strd" && i.m.find("exd") == std::string::npos)
             return false;
         std::vector<int> regs;
         for (const std::string &o : i.ops)
             if (o[0] != '[' && o[0] != '#')
                 regs.push_back(reg_number(o));
         for (int r : regs)
             if (r == 13 || r == 15)
                 return true;
         for (size_t a = 0; a < regs.size(); a++)
             for (size_t b = a + 1; b < regs.size(); b++)
                 if (regs[a] == regs[b])
                     return true;
         return oracle::base_register(i) == 15 ||
                (i.m.compare(0, 2, "st") == 0 && i.m.find("ex") != std::string::npos &&
                 regs[0] == oracle::base_register(i));
     }},
    {"exclusive-forms",
     "an exclusive with an offset (no A32 word has one), a status register that is a data "
     "or base register, the PC or SP, or the PC as base: UNPREDICTABLE or not expressible",
     [](const Insn &i) {
         if (!is_wide(i) || (!shape_of(i, true, TH_A32, KIV_A32_EXCLUSIVE) &&
                             !shape_of(i, true, TH_A32, KIV_A32_ACQUIRE_RELEASE)))
             return false;
         if (i.text.find('#') != std::string::npos || oracle::base_register(i) == 15)
             return true;
         for (const std::string &o : i.ops)
             if (reg_number(o) == 13 || reg_number(o) == 15)
                 return true;
         return i.m.compare(0, 2, "st") == 0 && i.ops.size() >= 3 &&
                i.m.find("ex") != std::string::npos &&
                (i.ops[0] == i.ops[1] || reg_number(i.ops[0]) == oracle::base_register(i));
     }},
    {"multiple-list",
     "LDM/STM with SP in the list, the PC as base, fewer than two registers, a load of both "
     "PC and LR, a store of the PC, or writeback with the base in the list: UNPREDICTABLE",
     [](const Insn &i) {
         if (!is_wide(i) || !shape_of(i, true, TH_A32, KIV_A32_MULTIPLE))
             return false;
         const std::string &list = i.ops.back();
         const std::vector<std::string> regs =
             oracle::split_operands(list.substr(1, list.size() - 2));
         bool sp = false, lr = false, pc = false, base_in = false;
         const int base = i.m == "push" || i.m == "pop" ? 13 : reg_number(i.ops[0]);
         for (const std::string &r : regs) {
             sp |= reg_number(r) == 13;
             lr |= reg_number(r) == 14;
             pc |= reg_number(r) == 15;
             base_in |= reg_number(r) == base;
         }
         const bool wb = i.m == "push" || i.m == "pop" || i.ops[0].back() == '!';
         return sp || base == 15 || regs.size() < 2 || (loads(i) ? pc && lr : pc) ||
                (wb && base_in);
     }},
    {"equal-destinations",
     "a long multiply whose two destination registers are the same: UNPREDICTABLE",
     [](const Insn &i) {
         return oracle::is_one_of(i.m, {"smull", "umull", "smlal", "umlal"}) && i.ops.size() == 4 &&
                i.ops[0] == i.ops[1];
     }},
    {"hints",
     "hints the decoder leaves undefined: 16-bit hint numbers above 4 (SEVL and the "
     "unallocated ones), 32-bit ones above 5 (CSDB, DBG and the rest)",
     [](const Insn &i) {
         return oracle::is_one_of(i.m, {"hint", "sevl", "csdb", "esb", "dbg"});
     }},
    {"status-masks",
     "MSR of the system-level mask bits (CPSR_x, CPSR_s, ...) and MRS/MSR of the SPSR or a "
     "banked register: not available to user code",
     [](const Insn &i) {
         if (i.m != "msr" && i.m != "mrs")
             return false;
         for (const char *bank : {"_usr", "_fiq", "_irq", "_svc", "_abt", "_und", "_mon", "_hyp"})
             if (i.text.find(bank) != std::string::npos)
                 return true;
         return i.text.find("CPSR") != std::string::npos || mentions(i.text, "spsr") ||
                i.text.find("SPSR") != std::string::npos;
     }},
    {"barrier-options",
     "DSB/DMB options whose low two bits are 0 (SSBB, PSSBB and the reserved options) and ISB "
     "options other than SY: not decoded",
     [](const Insn &i) {
         const uint32_t low = h2(i) & 0xFF;
         return shape_of(i, true, TH_A32, KIV_A32_BARRIER) &&
                ((low >> 5 == 2 && (low & 3) == 0) || (low >> 4 == 6 && low != 0x6F));
     }},
    {"it-condition", "IT with the condition 1111: UNPREDICTABLE",
     [](const Insn &i) { return i.m.compare(0, 2, "it") == 0 && (h1(i) & 0xFFF0) == 0xBFF0; }},
};

// ---- The record's fields against the operands --------------------------------------------

int64_t sext(uint32_t v, unsigned bits_)
{
    return (int64_t)((uint64_t)v << (64 - bits_)) >> (64 - bits_);
}

// "#N" (decimal or hex, possibly negative) as a number; false when the operand is none.
bool number(const std::string &o, int64_t *v)
{
    if (o.empty() || o[0] != '#')
        return false;
    *v = strtoll(o.c_str() + 1, nullptr, 0);
    return true;
}

// The register list "{r0, r4, lr}" as a bit mask.
uint32_t list_mask(const std::string &list)
{
    uint32_t mask = 0;
    for (const std::string &r : oracle::split_operands(list.substr(1, list.size() - 2)))
        if (reg_number(r) >= 0)
            mask |= 1u << reg_number(r);
    return mask;
}

// A memory operand: base, offset register or immediate, and its indexing.
struct Address {
    int base = -1, index = -1;
    int64_t offset = 0;
    bool negative = false, pre = true, writeback = false, shifted = false;
    unsigned shift = 0;
};
Address address(const Insn &i)
{
    Address a;
    size_t k = 0;
    while (k < i.ops.size() && i.ops[k][0] != '[')
        k++;
    if (k == i.ops.size())
        return a;
    std::string mem = i.ops[k];
    a.writeback = mem.back() == '!';
    mem = mem.substr(1, mem.find(']') - 1);
    std::vector<std::string> in = oracle::split_operands(mem);
    std::vector<std::string> rest(i.ops.begin() + k + 1, i.ops.end());
    if (!rest.empty()) { // post-indexed
        a.pre = false;
        a.writeback = true;
        in.insert(in.end(), rest.begin(), rest.end());
    }
    a.base = reg_number(in[0]);
    if (in.size() > 1) {
        if (in[1][0] == '#') {
            number(in[1], &a.offset);
            a.negative = in[1][1] == '-';
            if (a.negative)
                a.offset = -a.offset;
        } else {
            a.negative = in[1][0] == '-';
            a.index = reg_number(in[1]);
        }
    }
    if (in.size() > 2 && in[2].compare(0, 4, "lsl ") == 0) {
        a.shifted = true;
        a.shift = (unsigned)atoi(in[2].c_str() + 5);
    }
    return a;
}

std::string thumb_field_fault(const Insn &i, const KivThumb &t)
{
    const std::vector<std::string> &o = i.ops;
    char buf[160];
    auto fault = [&](const char *what, int64_t got, int64_t want) {
        snprintf(buf, sizeof buf, "%s %lld, llvm-mc says %lld", what, (long long)got,
                 (long long)want);
        return std::string(buf);
    };
    auto reg = [&](size_t k) { return k < o.size() ? reg_number(o[k]) : -1; };
    int64_t n = 0;
    const bool has_n = !o.empty() && number(o.back(), &n);
    const uint32_t hw1 = h1(i), hw2 = h2(i);
    switch (t.shape) {
    case TH_SHIFT_IMM:
        if ((int)t.rd != reg(0) || (int)t.rm != reg(1))
            return fault("registers", t.rd * 16 + t.rm, reg(0) * 16 + reg(1));
        if (t.imm != (has_n ? (n == 32 ? 0 : n) : 0))
            return fault("shift", t.imm, n);
        return "";
    case TH_ADDSUB:
        if ((int)t.rd != reg(0) || (int)t.rn != reg(1))
            return fault("registers", t.rd * 16 + t.rn, reg(0) * 16 + reg(1));
        if (has_n ? t.imm != n : (int)t.rm != reg(2))
            return fault("operand", has_n ? t.imm : t.rm, has_n ? n : reg(2));
        return "";
    case TH_IMM8:
        return (int)t.rd == reg(0) && t.imm == n
                   ? ""
                   : fault("rd, imm", t.rd * 256 + t.imm, reg(0) * 256 + n);
    case TH_ALU:
    case TH_HI:
    case TH_EXTEND:
    case TH_REV:
        return (int)t.rd == reg(0) && (int)t.rm == reg(1)
                   ? ""
                   : fault("registers", t.rd * 16 + t.rm, reg(0) * 16 + reg(1));
    case TH_LOAD:
    case TH_STORE:
    case TH_DUAL: {
        const Address a = address(i);
        if ((int)t.rd != reg(0))
            return fault("transferred register", t.rd, reg(0));
        if (t.shape == TH_DUAL && (int)t.rm != reg(1))
            return fault("second register", t.rm, reg(1));
        if ((int)t.rn != a.base && !(t.flags & TH_BASE_SP && a.base == 13))
            return fault("base", t.rn, a.base);
        if (a.index >= 0) {
            if (!(t.flags & TH_REG_OFFSET) || (int)t.rm != a.index || t.imm != a.shift)
                return fault("offset register", t.rm, a.index);
            return "";
        }
        if (t.imm != (uint64_t)(a.offset < 0 ? -a.offset : a.offset))
            return fault("offset", t.imm, a.offset);
        if (!!(t.flags & TH_U) != !a.negative)
            return fault("U", !!(t.flags & TH_U), !a.negative);
        if (!!(t.flags & TH_P) != a.pre || !!(t.flags & TH_W) != a.writeback)
            return fault("P, W", !!(t.flags & TH_P) * 2 + !!(t.flags & TH_W),
                         a.pre * 2 + a.writeback);
        return "";
    }
    case TH_ADDR:
        if (i.m == "adr")
            return t.rn == 15 && (int)t.rd == reg(0) && t.imm == n ? "" : fault("adr", t.imm, n);
        if (o.size() == 3)
            return t.rn == 13 && (int)t.rd == reg(0) && t.imm == n ? ""
                                                                   : fault("add from sp", t.imm, n);
        return t.rd == 13 && t.imm == n ? "" : fault("sp adjust", t.imm, n);
    case TH_PUSHPOP: {
        const uint32_t mask = list_mask(o[0]), extra = t.op ? 1u << 15 : 1u << 14;
        return (t.imm | (t.ra ? extra : 0)) == mask ? "" : fault("list", t.imm, mask);
    }
    case TH_LDMSTM: {
        const bool wb = o[0].back() == '!';
        if ((int)t.rn != reg(0) || t.imm != list_mask(o[1]) || !!(t.flags & TH_W) != wb)
            return fault("rn, list, writeback", t.rn, reg(0));
        return "";
    }
    case TH_BRANCH: {
        int64_t want = n, got;
        switch (t.op) {
        case BR_B: got = sext(t.imm, 11) * 2; break;
        case BR_BCOND:
        case BR_BCOND_W: {
            static const char *const k_cond[14] = {"eq", "ne", "hs", "lo", "mi", "pl", "vs",
                                                   "vc", "hi", "ls", "ge", "lt", "gt", "le"};
            if (t.ra >= 14 || i.raw != std::string("b") + k_cond[t.ra])
                return fault("condition", t.ra, -1);
            got = t.op == BR_BCOND ? sext(t.imm, 8) * 2 : sext(t.imm, 20) * 2;
            break;
        }
        case BR_CBZ:
        case BR_CBNZ:
            if ((int)t.rn != reg(0))
                return fault("register", t.rn, reg(0));
            got = t.imm;
            break;
        case BR_BL:
        case BR_BLX_IMM:
        case BR_BW: {
            const uint32_t s_ = bit(t.rn, 10), j1 = bit(t.rm, 13), j2 = bit(t.rm, 11);
            const uint32_t i1 = !(j1 ^ s_), i2 = !(j2 ^ s_);
            uint32_t lo = bits(t.rm, 10, 0);
            if (t.op == BR_BLX_IMM)
                lo &= ~1u;
            got = sext(s_ << 24 | i1 << 23 | i2 << 22 | bits(t.rn, 9, 0) << 12 | lo << 1, 25);
            break;
        }
        case BR_BX:
        case BR_BLX_REG: return (int)t.rm == reg(0) ? "" : fault("register", t.rm, reg(0));
        default: got = t.imm;
        }
        return got == want ? "" : fault("offset", got, want);
    }
    case TH_MUL:
        if ((int)t.rd != reg(0) || (int)t.rn != reg(1) || (int)t.rm != reg(2) ||
            (t.op != 0 && (int)t.ra != reg(3)))
            return fault("registers", t.rd, reg(0));
        return "";
    case TH_BITFIELD: {
        // BFI and BFC with msb below lsb are UNPREDICTABLE, and llvm-mc prints no meaningful
        // field for them; the emitter defines what they do.
        if (t.op >= 2 && t.ra < t.imm)
            return "";
        int64_t lsb = 0, width = 0;
        const size_t k = t.op == 3 ? 1 : 2;
        number(o[k], &lsb);
        number(o[k + 1], &width);
        const int64_t ra = t.op < 2 ? width - 1 : lsb + width - 1;
        if ((int)t.rd != reg(0) || (t.op != 3 && (int)t.rn != reg(1)) || t.imm != lsb || t.ra != ra)
            return fault("field", t.imm * 32 + t.ra, lsb * 32 + ra);
        return "";
    }
    case TH_WIMM:
        if ((int)t.rd != reg(0))
            return fault("rd", t.rd, reg(0));
        if (i.m == "adr") {
            const bool sub = n < 0;
            return t.rn == 15 && t.op == (sub ? ALU_SUB : ALU_ADD) && t.imm == (sub ? -n : n)
                       ? ""
                       : fault("adr", t.imm, n);
        }
        if (i.m == "addw" || i.m == "subw")
            return (int)t.rn == reg(1) && t.imm == n ? "" : fault("rn, imm", t.imm, n);
        return t.imm == n ? "" : fault("imm", t.imm, n);
    case TH_WDATA: {
        const bool compare = oracle::is_one_of(i.m, {"tst", "teq", "cmp", "cmn"});
        const bool move = oracle::is_one_of(i.m, {"mov", "movs", "mvn", "mvns"});
        const bool alias = oracle::is_one_of(
            i.m, {"lsl", "lsls", "lsr", "lsrs", "asr", "asrs", "ror", "rors", "rrx", "rrxs"});
        const int want_rd = compare ? 15 : reg(0);
        const int want_rn = (move || alias) ? 15 : reg(compare ? 0 : 1);
        if ((int)t.rd != want_rd || (int)t.rn != want_rn)
            return fault("rd, rn", t.rd * 16 + t.rn, want_rd * 16 + want_rn);
        if (t.flags & TH_IMMEDIATE)
            return (int64_t)t.imm == (n & 0xFFFFFFFF) ? "" : fault("constant", t.imm, n);
        if (t.flags & TH_REG_SHIFT)
            return (int)t.rm == reg(1) && (int)t.imm == reg(2)
                       ? ""
                       : fault("register shift", t.imm, reg(2));
        // The shift: a trailing "lsl #3" operand, or the alias mnemonic and "#3".
        static const char *const k_type[4] = {"lsl", "lsr", "asr", "ror"};
        unsigned type = 0, amount = 0;
        int rm = -1;
        if (alias) {
            rm = reg(1);
            const std::string m3 = i.m.substr(0, 3);
            if (m3 == "rrx") {
                type = 3;
            } else {
                for (unsigned k = 0; k < 4; k++)
                    type = m3 == k_type[k] ? k : type;
                amount = has_n ? (unsigned)n : 0;
            }
        } else {
            const std::string &last = o.back();
            const bool shift = last == "rrx" || (last.size() > 3 && last[3] == ' ');
            rm = reg(shift ? o.size() - 2 : o.size() - 1);
            if (last == "rrx") {
                type = 3;
            } else if (shift) {
                for (unsigned k = 0; k < 4; k++)
                    type = last.compare(0, 3, k_type[k]) == 0 ? k : type;
                amount = (unsigned)atoi(last.c_str() + 5);
            }
        }
        const unsigned want_imm = (type == 1 || type == 2) && amount == 32 ? 0 : amount;
        if ((int)t.rm != rm || t.ra != type || t.imm != want_imm)
            return fault("shifted register", t.rm * 1024 + t.ra * 64 + t.imm,
                         rm * 1024 + type * 64 + want_imm);
        return "";
    }
    case TH_TABLE: {
        const Address a = address(i);
        return (int)t.rn == a.base && (int)t.rm == a.index
                   ? ""
                   : fault("table", t.rn * 16 + t.rm, a.base * 16 + a.index);
    }
    case TH_IT: {
        static const char *const k_cond[15] = {"eq", "ne", "hs", "lo", "mi", "pl", "vs", "vc",
                                               "hi", "ls", "ge", "lt", "gt", "le", "al"};
        unsigned first = 99;
        for (unsigned c = 0; c < 15; c++)
            first = o.size() && o[0] == k_cond[c] ? c : first;
        uint32_t cond[4];
        const uint32_t len = kiv_thumb_it_block(t.imm, cond);
        const std::string pattern = i.m.substr(1); // "t", "te", "tte" ...
        if (len != pattern.size())
            return fault("IT length", len, pattern.size());
        for (uint32_t k = 0; k < len; k++) {
            const unsigned want = pattern[k] == 't' ? first : first ^ 1;
            if (cond[k] != want)
                return fault("IT condition", cond[k], want);
        }
        return "";
    }
    case TH_HINT:
        if (!is_wide(i)) {
            static const std::map<std::string, uint32_t> hints = {
                {"nop", 0}, {"yield", 1}, {"wfe", 2}, {"wfi", 3}, {"sev", 4}};
            return hints.count(i.m) && hints.at(i.m) == t.op ? "" : fault("hint", t.op, -1);
        }
        return (int)t.rn == address(i).base ? "" : fault("base", t.rn, address(i).base);
    default:
        (void)hw1;
        (void)hw2;
        return "";
    }
}

// The condition a conditional branch carries in its encoding (14 for every other
// instruction), which llvm-mc prints as a suffix.
unsigned branch_condition(uint32_t hw1, uint32_t hw2, bool wide)
{
    if (!wide)
        return (hw1 & 0xF000) == 0xD000 && bits(hw1, 11, 8) < 14 ? bits(hw1, 11, 8) : 14;
    if (hw1 >= 0xF000 && hw1 < 0xF800 && bits(hw2, 15, 14) == 2 && !bit(hw2, 12) &&
        bits(hw1, 9, 7) != 7)
        return bits(hw1, 9, 6);
    return 14;
}

/* Vector forms that only Thumb leaves undefined. */
const oracle::Difference k_thumb_vector_differences[] = {
    {"vector-pc-base",
     "a VFP load or store with the PC as base other than the plain VLDR literal: "
     "UNPREDICTABLE in Thumb",
     [](const Insn &i) {
         return oracle::is_one_of(i.m, {"vstr", "vldmia", "vldmdb", "vstmia", "vstmdb", "fldmiax",
                                        "fldmdbx", "fstmiax", "fstmdbx"}) &&
                (mentions(i.text, "pc") || i.text.find("[pc") != std::string::npos);
     }},
};

struct Item {
    uint32_t hw1, hw2;
    bool wide, pad;
};

std::vector<std::vector<uint8_t>> bytes_of(const std::vector<Item> &items)
{
    std::vector<std::vector<uint8_t>> b;
    for (const Item &it : items)
        b.push_back(mc::thumb_bytes(it.hw1, it.hw2, it.wide));
    return b;
}

// Four NOPs after every IT encoding, so that llvm-mc's IT state never reaches the next
// instruction of a batch of independent ones.
std::vector<Item> with_pads(const std::vector<std::pair<uint32_t, uint32_t>> &insns)
{
    std::vector<Item> items;
    for (const auto &p : insns) {
        const bool wide = kiv_thumb_is_32bit(p.first);
        items.push_back({p.first, wide ? p.second : 0, wide, false});
        if ((p.first & 0xFF00) == 0xBF00 && (p.first & 15))
            for (int k = 0; k < 4; k++)
                items.push_back({0xBF00, 0, false, true});
    }
    return items;
}

void compare(const std::vector<std::pair<uint32_t, uint32_t>> &insns, oracle::Report &r)
{
    const std::vector<Item> items = with_pads(insns);
    std::vector<mc::Answer> answers = mc::disassemble("thumbv8a", k_mattr, bytes_of(items));
    std::vector<size_t> older;
    std::vector<Item> older_items;
    for (size_t k = 0; k < items.size(); k++) {
        KivThumb t;
        if (answers[k].status == mc::INVALID && !items[k].pad &&
            kiv_thumb_decode(items[k].hw1, items[k].hw2, &t)) {
            older.push_back(k);
            older_items.push_back(items[k]);
        }
    }
    if (!older.empty()) {
        const std::vector<mc::Answer> v7 =
            mc::disassemble("thumbv7a", k_mattr, bytes_of(older_items));
        for (size_t k = 0; k < older.size(); k++)
            answers[older[k]] = v7[k];
    }
    // The A32 words of the TH_A32 records, checked below against the Thumb text.
    std::vector<uint32_t> a32_words;
    std::vector<size_t> a32_of;
    for (size_t k = 0; k < items.size(); k++) {
        const Item &it = items[k];
        if (it.pad)
            continue;
        KivThumb t;
        const uint32_t len = kiv_thumb_decode(it.hw1, it.hw2, &t);
        const mc::Answer &a = answers[k];
        r.compared++;
        const uint32_t w = it.hw1 << 16 | it.hw2;
        const std::string text = (it.wide ? oracle::hex(w) : oracle::hex(it.hw1, 4)) + " " +
                                 a.mnemonic + " " + a.operands + " -> " +
                                 (len ? shape_name(t.shape) : "undefined") + " " +
                                 std::to_string(t.op);
        if (!a.encoding.empty())
            r.add("length differs from llvm-mc's", text + " (llvm-mc: " + a.encoding + ")");
        if (len && len != (it.wide ? 2u : 1u))
            r.add("wrong length", text);
        if (a.status == mc::INVALID) {
            if (len)
                r.add("accepted what llvm-mc rejects", text);
            continue;
        }
        Insn i = oracle::make_insn(w, a, branch_condition(it.hw1, it.hw2, it.wide));
        const Allowed want = allowed(i, it.wide);
        if (want.size() == 1 && want[0].first == TH_UNDEF) {
            r.add("mnemonic unknown to the test", text);
            continue;
        }
        if (!len) {
            if (want.empty())
                continue; // an instruction that no shape covers
            const bool vector =
                want[0] == std::make_pair((uint32_t)TH_A32, (uint32_t)KIV_A32_VECTOR);
            Insn vi = i;
            vi.w = a32_form(it.hw1, it.hw2);
            const oracle::Difference *d =
                vector ? r.explain(oracle::k_vector_differences,
                                   std::size(oracle::k_vector_differences), vi)
                       : r.explain(k_thumb_differences, std::size(k_thumb_differences), i);
            if (!d && vector)
                d = r.explain(k_thumb_vector_differences, std::size(k_thumb_vector_differences), i);
            if (!d)
                r.add(a.status == mc::SOFT ? "rejected (llvm-mc: UNPREDICTABLE)"
                                           : "rejected a valid instruction",
                      text);
            continue;
        }
        bool match = false;
        for (const auto &p : want)
            match |= p.first == t.shape && (p.second == ANY || p.second == t.op);
        if (!match) {
            r.add("wrong shape or operation", text);
            continue;
        }
        const std::string f = thumb_field_fault(i, t);
        if (!f.empty())
            r.add("wrong field", text + ": " + f);
        if (t.shape == TH_A32) {
            if (t.ra == 0 && kiv_a32_decode(t.imm) != t.op)
                r.add("TH_A32 class differs from the A32 decoder's", text);
            a32_words.push_back(t.imm);
            a32_of.push_back(k);
        }
    }
    // The re-encoded words must read exactly as the Thumb instructions.
    std::vector<std::vector<uint8_t>> a32_items;
    for (uint32_t w : a32_words)
        a32_items.push_back(mc::a32_bytes(w));
    const std::vector<mc::Answer> a32 = mc::disassemble("armv8a", k_mattr, a32_items);
    for (size_t k = 0; k < a32_words.size(); k++) {
        const Item &it = items[a32_of[k]];
        const mc::Answer &th = answers[a32_of[k]];
        KivThumb t;
        kiv_thumb_decode(it.hw1, it.hw2, &t);
        const std::string text = oracle::hex(it.hw1 << 16 | it.hw2) + " " + th.mnemonic + " " +
                                 th.operands + " -> A32 " + oracle::hex(t.imm) + " " +
                                 a32[k].mnemonic + " " + a32[k].operands;
        if (t.ra) { // a doubleword exclusive: the second register travels in ra
            const std::vector<std::string> ops = oracle::split_operands(th.operands);
            const size_t second = th.mnemonic.compare(0, 2, "st") == 0 ? 2 : 1;
            if (ops.size() <= second || reg_number(ops[second]) != (int)t.ra - 1)
                r.add("doubleword pair register", text);
            continue;
        }
        std::string tm;
        const std::string thumb_m = mc::base_mnemonic(th.mnemonic, 14, &tm);
        std::string am;
        const std::string arm_m = mc::base_mnemonic(a32[k].mnemonic, 14, &am);
        if (a32[k].status == mc::INVALID || thumb_m != arm_m || tm != am ||
            th.operands != a32[k].operands)
            r.add("A32 word reads differently", text);
    }
}

/* Random instructions of each space, written from the architecture's encoding index: the
 * fixed bits of the two halfwords (hw1 << 16 | hw2) and how many of every 1,000. */
struct Space {
    uint32_t mask, value;
    unsigned share;
    const char *name;
};
constexpr uint32_t k_all16 = 1, k_all32 = 2; // the two spaces without fixed bits (value)
const Space k_spaces[] = {
    {0x00000000, k_all16, 330, "16-bit (first halfword below 0xE800)"},
    {0x00000000, k_all32, 280, "32-bit (first halfword 0xE800 and above)"},
    {0xFFE000FF, 0xE8400000, 15, "LDREX, STREX without an offset"},
    {0xFFE00000, 0xE8C00000, 20, "byte, halfword and doubleword exclusives, acquire/release"},
    {0xFFE00F0F, 0xE8C00F0F, 10, "the same with the fixed register fields"},
    {0xFFF0FFE0, 0xE8D0F000, 5, "TBB, TBH"},
    {0xFE400000, 0xE8000000, 25, "LDM, STM"},
    {0xFE000000, 0xE8000000, 15, "LDRD, STRD, exclusives, table branches"},
    {0xFE008000, 0xEA000000, 25, "data processing, shifted register"},
    {0xFA008000, 0xF0000000, 25, "data processing, modified immediate"},
    {0xFB008000, 0xF2000000, 15, "plain binary immediates"},
    {0xFB008000, 0xF3000000, 15, "bit fields, saturation"},
    {0xF8008000, 0xF0008000, 25, "branches and miscellaneous control"},
    {0xFFE0D3FF, 0xF3808000, 5, "MSR (register)"},
    {0xFFFFD7F8, 0xF3AF8000, 5, "hints"},
    {0xFFFFDF00, 0xF3BF8F00, 5, "CLREX, DSB, DMB, ISB"},
    {0xFFFFD0FF, 0xF3EF8000, 5, "MRS"},
    {0xFE000000, 0xF8000000, 40, "single loads and stores"},
    {0xFE00F000, 0xF800F000, 10, "the same with Rt = PC (memory hints)"},
    {0xFF00F000, 0xFA00F000, 30, "register shifts, extends, REV, CLZ"},
    {0xFF800000, 0xFB000000, 15, "multiplies"},
    {0xFF800000, 0xFB800000, 15, "long multiplies and divides"},
    {0xEF000000, 0xEF000000, 40, "Advanced SIMD data processing"},
    {0xFF100000, 0xF9000000, 20, "Advanced SIMD element and structure loads and stores"},
    {0xFC000E00, 0xEC000A00, 20, "VFP loads, stores and transfers"},
    {0xFF000E00, 0xEE000A00, 20, "VFP data processing"},
    {0xFF000000, 0xBF000000, 5, "IT and 16-bit hints"},
};

std::vector<std::pair<uint32_t, uint32_t>> random_instructions(uint32_t seed, size_t n)
{
    std::mt19937 rng(seed);
    std::vector<std::pair<uint32_t, uint32_t>> v;
    for (const Space &s : k_spaces)
        for (size_t k = 0; k < n * s.share / 1000; k++) {
            const bool uniform = s.mask == 0;
            uint32_t w = uniform ? rng() : (rng() & ~s.mask) | s.value;
            uint32_t hw1 = w >> 16;
            if (uniform && s.value == k_all16)
                hw1 %= 0xE800;
            else if (uniform)
                hw1 = 0xE800 + hw1 % 0x1800;
            v.push_back({hw1, w & 0xFFFF});
        }
    return v;
}

TEST(ThumbDecode, RandomInstructionsAgreeWithLlvmMc)
{
    oracle::Report r;
    compare(random_instructions(0x7B0u, oracle::long_run() ? 3000000 : 240000), r);
    r.expect_clean();
}

/* Boundary encodings with the record they must give ("key=value", keys named after the
 * record's members; shape by name). A row with an empty list must be undefined. Every row is
 * also compared with llvm-mc. */
struct Boundary {
    uint32_t hw1, hw2;
    const char *fields;
    const char *name;
};
const Boundary k_boundary[] = {
    {0x4770, 0, "shape=BRANCH op=4 rm=14 len=1", "BX LR"},
    {0x4771, 0, "", "BX with bits 2:0 set"},
    {0x47F0, 0, "shape=BRANCH op=5 rm=14", "BLX LR"},
    {0x4801, 0, "shape=LOAD rd=0 rn=15 imm=4 flags=0x70", "LDR R0, [PC, #4]"},
    {0xC901, 0, "shape=LDMSTM op=1 rn=1 imm=1 flags=0x80", "LDM R1!, {R0}"},
    {0xC903, 0, "shape=LDMSTM op=1 rn=1 imm=3 flags=0", "LDM R1, {R0, R1}"},
    {0xC800, 0, "", "LDM R0!, {} (empty list)"},
    {0xB400, 0, "", "PUSH {} (empty list)"},
    {0xB500, 0, "shape=PUSHPOP op=0 imm=0 ra=1", "PUSH {LR}"},
    {0xBD10, 0, "shape=PUSHPOP op=1 imm=0x10 ra=1", "POP {R4, PC}"},
    {0xBF08, 0, "shape=IT imm=0x08", "IT EQ"},
    {0xBFE8, 0, "shape=IT imm=0xE8", "IT AL"},
    {0xBFF8, 0, "", "IT with condition 1111"},
    {0xBF00, 0, "shape=HINT op=0", "NOP"},
    {0xBF40, 0, "shape=HINT op=4", "SEV"},
    {0xBF50, 0, "", "hint 5 (SEVL)"},
    {0xDE00, 0, "", "UDF"},
    {0xDF05, 0, "shape=BRANCH op=9 imm=5", "SVC #5"},
    {0xD0FE, 0, "shape=BRANCH op=1 ra=0 imm=0xFE", "BEQ to itself"},
    {0xE7FE, 0, "shape=BRANCH op=0 imm=0x7FE", "B to itself"},
    {0xB108, 0, "shape=BRANCH op=6 rn=0 imm=2", "CBZ R0"},
    {0x0008, 0, "shape=SHIFT_IMM op=2 rd=0 rm=1 imm=0 flags=0x100", "MOVS R0, R1 (LSL #0)"},
    {0x1888, 0, "shape=ADDSUB op=16 rd=0 rn=1 rm=2 flags=0x300", "ADDS R0, R1, R2"},
    {0x4348, 0, "shape=ALU op=13 rd=0 rn=0 rm=1 flags=0x100", "MULS R0, R1, R0"},
    {0x4687, 0, "shape=HI op=2 rd=15 rm=0", "MOV PC, R0"},
    {0xBA48, 0, "shape=REV op=1 rd=0 rm=1", "REV16 R0, R1"},
    {0xBA88, 0, "", "REV with bits 7:6 = 10 (HLT)"},
    {0xF000, 0xF800, "shape=BRANCH op=2 rn=0xF000 rm=0xF800 len=2", "BL"},
    {0xF000, 0xE800, "shape=BRANCH op=3", "BLX (immediate)"},
    {0xF000, 0xE801, "", "BLX (immediate) with H set"},
    {0xF43F, 0xAFFE, "shape=BRANCH op=11 ra=0", "BEQ.W"},
    {0xE8BD, 0x8030, "shape=A32 op=4 imm=0xE8BD8030", "POP.W {R4, R5, PC}"},
    {0xE8BD, 0xC000, "", "POP.W {LR, PC}"},
    {0xE8D1, 0xF012, "shape=TABLE op=1 rn=1 rm=2", "TBH [R1, R2, LSL #1]"},
    {0xE853, 0x0F00, "shape=A32 op=20 imm=0xE1930F9F ra=0", "LDREX R0, [R3]"},
    {0xE853, 0x0F01, "", "LDREX with an offset"},
    {0xE843, 0x1000, "shape=A32 op=20 imm=0xE1830F91", "STREX R0, R1, [R3]"},
    {0xE8D0, 0x127F, "shape=A32 op=20 imm=0xE1B01F9F ra=3", "LDREXD R1, R2, [R0]"},
    {0xE8C1, 0x0F8F, "shape=A32 op=21 imm=0xE1C1FC90", "STLB R0, [R1]"},
    {0xE8C1, 0x0F8E, "", "STLB with bits 3:0 not 1111"},
    {0xE9D2, 0x0102, "shape=DUAL op=1 rd=0 rm=1 rn=2 imm=8 flags=0x60", "LDRD R0, R1, [R2, #8]"},
    {0xF3BF, 0x8F5F, "shape=A32 op=23 imm=0xF57FF05F", "DMB SY"},
    {0xF3BF, 0x8F2F, "shape=A32 op=22 imm=0xF57FF01F", "CLREX"},
    {0xF3BF, 0x8F2E, "", "CLREX with bits 3:0 not 1111"},
    {0xF3BF, 0x8F1F, "", "miscellaneous control op 0001 (CLREX's A32 number)"},
    {0xF3BF, 0xAF5F, "", "DMB SY with hw2 bit 13 set"},
    {0xF3AF, 0x8000, "shape=A32 op=24 imm=0xE320F000", "NOP.W"},
    {0xF3AF, 0x8800, "", "NOP.W with hw2 bit 11 set"},
    {0xF380, 0x8C00, "shape=A32 op=19 imm=0xE12CF000", "MSR APSR_nzcvqg, R0"},
    {0xF380, 0x8300, "", "MSR CPSR_xc (system-level mask)"},
    {0xF3EF, 0x8000, "shape=A32 op=18 imm=0xE10F0000", "MRS R0, APSR"},
    {0xFB00, 0xF102, "shape=MUL op=0 rd=1 rn=0 rm=2 ra=15", "MUL R1, R0, R2"},
    {0xFB00, 0x3102, "shape=MUL op=1 rd=1 rn=0 rm=2 ra=3", "MLA R1, R0, R2, R3"},
    {0xFB00, 0x0F02, "", "MUL into the PC"},
    {0xFB10, 0x3102, "", "SMLABB"},
    {0xFB81, 0x0102, "shape=A32 op=11 imm=0xE0C10291", "SMULL R0, R1, R1, R2"},
    {0xFB91, 0xF0F2, "shape=A32 op=13 imm=0xE710F211", "SDIV R0, R1, R2"},
    {0xF04F, 0x4080, "shape=WDATA op=2 rn=15 rd=0 imm=0x40000000 flags=0x1800",
     "MOV.W R0, #0x40000000"},
    {0xF010, 0x0F01, "shape=WDATA op=0 rd=15 imm=1 flags=0x900", "TST.W R0, #1"},
    {0xF0A0, 0x0000, "", "modified immediate, opcode 0101"},
    {0xF000, 0x0F01, "", "AND.W PC, R0, #1 (not a compare)"},
    {0xEA40, 0x0001, "shape=WDATA op=2 rn=0 rd=0 rm=1 flags=0", "ORR.W R0, R0, R1"},
    {0xEA40, 0x8001, "", "ORR.W with hw2 bit 15 set"},
    {0xEAC0, 0x0000, "", "PKHBT (no A32 re-encoding here)"},
    {0xFA01, 0xF002, "shape=WDATA op=2 rn=15 rm=1 rd=0 imm=2 ra=0 flags=0x400", "LSL.W R0, R1, R2"},
    {0xFA01, 0xF082, "shape=A32 op=16 imm=0xE6B10072", "SXTAH R0, R1, R2"},
    {0xFA91, 0xF081, "shape=A32 op=15 imm=0xE6BF0F31", "REV.W R0, R1"},
    {0xFA91, 0xF082, "", "REV.W with two different Rm"},
    {0xF240, 0x0F00, "", "MOVW PC"},
    {0xF2AF, 0x0001, "shape=WIMM op=17 rn=15 rd=0 imm=1", "ADR.W R0, #-1 (SUBW)"},
    {0xF341, 0x0203, "shape=BITFIELD op=0 rd=2 rn=1 imm=0 ra=3", "SBFX R2, R1, #0, #4"},
    {0xF36F, 0x0203, "shape=BITFIELD op=3 rd=2 rn=15 imm=0 ra=3", "BFC R2, #0, #4"},
    {0xF890, 0xF000, "shape=HINT", "PLD [R0]"},
    {0xF990, 0xF000, "shape=HINT", "PLI [R0]"},
    {0xF8B0, 0xF000, "shape=HINT", "PLDW [R0]"},
    {0xF9B4, 0xF446, "", "LDRSH with Rt = PC (an unallocated hint)"},
    {0xF810, 0xFD01, "", "LDRB PC with writeback"},
    {0xF8D1, 0xF004, "shape=LOAD rd=15 rn=1 imm=4 flags=0x60", "LDR.W PC, [R1, #4]"},
    {0xF841, 0xFD04, "", "STR PC, [R1, #-4]!"},
    {0xF851, 0x0022, "shape=LOAD rd=0 rn=1 rm=2 imm=2 flags=0x240", "LDR.W R0, [R1, R2, LSL #2]"},
    {0xED9F, 0x0B01, "shape=A32 op=28 imm=0xED9F0B01", "VLDR D0, [PC, #4]"},
    {0xED8F, 0x0B01, "", "VSTR D0, [PC, #4]"},
    {0xEF00, 0x0110, "shape=A32 op=28 imm=0xF2000110", "VAND D0, D0, D0"},
    {0xF920, 0x070F, "shape=A32 op=28 imm=0xF420070F", "VLD1.8 {D0}, [R0]"},
    {0xEE1D, 0x0F70, "shape=A32 op=32 imm=0xEE1D0F70", "MRC p15, 0, R0, c13, c0, 3"},
    {0xE800, 0x0000, "", "SRS (the second halfword 0, as at the end of the input)"},
};

uint32_t record_field(const KivThumb &t, const std::string &key)
{
    const std::map<std::string, uint32_t> f = {
        {"op", t.op},   {"rd", t.rd},       {"rn", t.rn},   {"rm", t.rm},      {"ra", t.ra},
        {"imm", t.imm}, {"flags", t.flags}, {"len", t.len}, {"shape", t.shape}};
    return f.at(key);
}

TEST(ThumbDecode, BoundaryEncodings)
{
    std::vector<std::pair<uint32_t, uint32_t>> insns;
    for (const Boundary &b : k_boundary) {
        SCOPED_TRACE(std::string(b.name) + " " + oracle::hex(b.hw1, 4) + " " +
                     oracle::hex(b.hw2, 4));
        insns.push_back({b.hw1, b.hw2});
        KivThumb t;
        const uint32_t len = kiv_thumb_decode(b.hw1, b.hw2, &t);
        ASSERT_EQ(len != 0, *b.fields != 0) << shape_name(t.shape);
        if (!len) {
            EXPECT_EQ(t.shape, (uint32_t)TH_UNDEF);
            continue;
        }
        EXPECT_EQ(t.len, len);
        std::string list = b.fields;
        for (size_t p = 0; p < list.size();) {
            size_t sp = list.find(' ', p);
            if (sp == std::string::npos)
                sp = list.size();
            const std::string kv = list.substr(p, sp - p);
            p = sp + 1;
            const std::string key = kv.substr(0, kv.find('=')), val = kv.substr(kv.find('=') + 1);
            if (key == "shape")
                EXPECT_STREQ(shape_name(t.shape), val.c_str());
            else
                EXPECT_EQ(record_field(t, key), strtoul(val.c_str(), nullptr, 0)) << key;
        }
    }
    oracle::Report r;
    compare(insns, r);
    r.expect_clean();
}

TEST(ThumbDecode, ProfilesAndItBlocks)
{
    KivThumb t;
    EXPECT_EQ(kiv_thumb_decode_profile(KIV_ARM_PROFILE_A57, 0x4770, 0, &t), 1u);
    EXPECT_EQ(t.shape, (uint32_t)TH_BRANCH);
    for (KivArmProfile p : {KIV_ARM_PROFILE_ARM11, (KivArmProfile)2}) {
        EXPECT_EQ(kiv_thumb_decode_profile(p, 0x4770, 0, &t), 0u);
        EXPECT_EQ(t.shape, (uint32_t)TH_UNDEF);
        EXPECT_EQ(t.len, 0u);
    }
    // firstcond:mask, the block's conditions.
    struct Row {
        uint32_t imm, len, cond[4];
    };
    const Row rows[] = {
        {0x08, 1, {0}},          // IT EQ
        {0x0C, 2, {0, 1}},       // ITE EQ
        {0x04, 2, {0, 0}},       // ITT EQ
        {0x02, 3, {0, 0, 0}},    // ITTT EQ
        {0x1E, 3, {1, 1, 1}},    // ITTT NE
        {0x8A, 3, {8, 9, 8}},    // ITET HI
        {0x5F, 4, {5, 5, 5, 5}}, // ITTTT PL
        {0x51, 4, {5, 4, 4, 4}}, // ITEEE PL
        {0x4F, 4, {4, 5, 5, 5}}, // ITEEE MI
        {0xE8, 1, {14}},         // IT AL
        {0x00, 0, {0}},          // no mask: no block
    };
    for (const Row &r : rows) {
        uint32_t cond[4];
        EXPECT_EQ(kiv_thumb_it_block(r.imm, cond), r.len) << r.imm;
        for (uint32_t k = 0; k < r.len; k++)
            EXPECT_EQ(cond[k], r.cond[k]) << r.imm << " entry " << k;
    }
}

// BKPT, and the ARMv8 additions to AArch32 (VSEL, VMAXNM, VMINNM, the VRINT and VCVT
// forms with their own rounding, AES, SHA, VMULL.P64), which take no condition.
bool unconditional_in_it(const KivThumb &t)
{
    if (t.shape == TH_BRANCH)
        return t.op == BR_BKPT;
    if (t.shape != TH_A32 || t.op != KIV_A32_VECTOR)
        return false;
    if ((t.imm & 0xFF000000) == 0xFE000000)
        return true;
    KivArmVector v;
    kiv_arm_vector_decode(t.imm, &v);
    const bool simd = v.flags & AV_SIMD;
    return v.op == AV_CRYPTO || v.op == AV_FMAXNM || v.op == AV_FMINNM ||
           (v.op == AV_PMULL && v.width == 64) || (simd && v.op == AV_FROUND) ||
           (simd && v.op == AV_FTOI && (v.imm & 0xFF) != AV_RZ);
}

/* Random halfword sequences, one IT instruction in about every six: every instruction's
 * length must be llvm-mc's reading of the stream, and the IT blocks the decoder's records
 * open must give the instructions inside them the conditions llvm-mc prints (and leave the
 * 16-bit data-processing instructions after them flag-setting again). */
TEST(ThumbDecode, HalfwordSequencesFollowLlvmMcLengthsAndItBlocks)
{
    static const char *const k_cond[15] = {"eq", "ne", "hs", "lo", "mi", "pl", "vs", "vc",
                                           "hi", "ls", "ge", "lt", "gt", "le", "al"};
    std::mt19937 rng(0x17B10Cu);
    const size_t n = oracle::long_run() ? 2000000 : 120000;
    std::vector<uint32_t> hw;
    while (hw.size() < n) {
        const uint32_t r = rng(), pick = r % 12;
        if (pick < 2)
            hw.push_back(0xBF00 | (rng() % 15) << 4 | (1 + rng() % 15));
        else if (pick < 6)
            hw.push_back(rng() % 0x4400); // shifts, add/sub, immediates, ALU: flag-setting
        else if (pick < 9)
            hw.push_back(rng() % 0xE800);
        else {
            hw.push_back(0xE800 + rng() % 0x1800);
            hw.push_back(rng() & 0xFFFF);
        }
    }
    std::vector<Item> items;
    for (size_t p = 0; p < hw.size();) {
        const bool wide = kiv_thumb_is_32bit(hw[p]) && p + 1 < hw.size();
        items.push_back({hw[p], wide ? hw[p + 1] : 0, wide, false});
        p += wide ? 2 : 1;
    }
    const std::vector<mc::Answer> a = mc::disassemble("thumbv8a", k_mattr, bytes_of(items), true);

    oracle::Report r;
    uint32_t cond[4] = {}, len = 0, at = 0;
    bool block_ok = false;
    // After a block llvm-mc decoded with warnings its IT state is its own until the next IT
    // it decodes plainly; nothing is checked in between.
    bool unknown = false;
    size_t blocks = 0, conditional = 0, after = 0;
    for (size_t k = 0; k < items.size(); k++) {
        const Item &it = items[k];
        KivThumb t;
        const uint32_t got = kiv_thumb_decode(it.hw1, it.hw2, &t);
        const std::string text = oracle::hex(it.hw1, 4) + (it.wide ? oracle::hex(it.hw2, 4) : "") +
                                 " " + a[k].mnemonic + " " + a[k].operands;
        r.compared++;
        if (got && got != (it.wide ? 2u : 1u))
            r.add("length differs from the first halfword's", text);
        if (!a[k].encoding.empty())
            r.add("length differs from llvm-mc's", text + " (llvm-mc: " + a[k].encoding + ")");
        const bool it_form = !it.wide && (it.hw1 & 0xFF00) == 0xBF00 && (it.hw1 & 15);
        if (len && at >= len) { // the block has ended
            unknown |= !block_ok;
            len = at = 0;
        }
        const bool inside = at < len;
        if (unknown && !(it_form && a[k].status == mc::VALID))
            continue;
        if (inside) {
            const uint32_t c = cond[at++];
            // BKPT and the ARMv8 additions are unconditional even inside a block (the
            // additions are UNPREDICTABLE there), and llvm-mc does not count them as the
            // block's instructions: the rest of the block is its own.
            block_ok &= a[k].status == mc::VALID && !(got && unconditional_in_it(t));
            if (block_ok && got && t.shape != TH_IT && c < 14) {
                conditional++;
                std::string base = a[k].mnemonic.substr(0, a[k].mnemonic.find('.'));
                const std::string name = k_cond[c];
                if (base.size() < 2 || base.compare(base.size() - 2, 2, name) != 0)
                    r.add("IT condition not the one llvm-mc prints", text + " (want " + name + ")");
            }
        }
        // The 16-bit data-processing forms set the flags only outside IT blocks.
        const bool flag_form =
            got && !it.wide &&
            ((t.shape == TH_SHIFT_IMM || t.shape == TH_ADDSUB) ||
             (t.shape == TH_IMM8 && t.op != I8_CMP) ||
             (t.shape == TH_ALU && t.op != ALU_TST && t.op != ALU_CMP && t.op != ALU_CMN));
        if (flag_form && a[k].status == mc::VALID && (!inside || block_ok)) {
            const std::string &m = a[k].mnemonic;
            const bool s_suffix = m.back() == 's';
            if (!inside) {
                after++;
                if (!s_suffix)
                    r.add("flag-setting form printed without S outside an IT block", text);
            } else if (cond[at - 1] < 14 ? m.size() > 2 && m[m.size() - 3] == 's' : s_suffix) {
                r.add("flag-setting form inside an IT block", text);
            }
        }
        if (it_form) { // a new block (also inside one, as llvm-mc does)
            // llvm-mc opens a block even for the IT forms the decoder refuses; such a
            // block is followed but not checked.
            len = kiv_thumb_it_block(it.hw1 & 0xFF, cond);
            at = 0;
            block_ok = got && a[k].status == mc::VALID;
            blocks += block_ok;
            unknown = false;
        }
    }
    r.expect_clean();
    printf("%zu IT blocks, %zu conditional instructions, %zu flag-setting ones after blocks\n",
           blocks, conditional, after);
    EXPECT_GT(blocks, n / 20);
    EXPECT_GT(conditional, n / 20);
}

} // namespace

/* The A32 decoder against llvm-mc: a hand-made table of boundary words per class, then
 * random words (fixed seeds), disassembled with --triple=armv8a (and armv7a for the words
 * that only the earlier architecture knows). The test maps llvm-mc's mnemonics to the
 * classes and fails on any word the decoder accepts that llvm-mc rejects, on a valid
 * instruction of a covered class that the decoder rejects unless a row of
 * k_expected_differences explains it, and on any word put in the wrong class. */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/cpu/arm/arm_decode.h"
#include "common/cpu/arm/oracle.h"
#include "common/cpu/arm/vector_differences.h"

namespace {

// Used for both architecture versions. Without these features llvm-mc would reject vector, crypto
// and CRC words, and compare would report the decoder for accepting them.
const char *const k_mattr = "+neon,+vfp4,+crypto,+fp-armv8,+crc";

// One bit per class, so that a mnemonic can belong to several. The 64-bit constant is needed
// because there are more than 32 kinds, and a kind numbered 64 or above would not fit.
constexpr uint64_t K(KivA32Kind k)
{
    return 1ull << k;
}

/* The classes a mnemonic (condition stripped) may belong to; 0 for mnemonics of
 * instructions that no class covers. Written from the architecture's instruction list. */
uint64_t classes_of(const std::string &m, const std::string &raw, const std::string &operands)
{
    // Built once, on the first call, and then shared by all lookups.
    static const std::map<std::string, uint64_t> table = [] {
        std::map<std::string, uint64_t> t;
        // Assigns rather than merges, so a name that may belong to two classes needs both bits in
        // a single call.
        auto add = [&](std::initializer_list<const char *> names, uint64_t c) {
            for (const char *n : names)
                t[n] = c;
        };
        // The shifts and ADR are here because llvm-mc prints them for data-processing words: MOV
        // with a shifted register, and ADD or SUB with the PC.
        add({"and", "ands", "eor", "eors", "sub", "subs", "rsb", "rsbs", "add", "adds",
             "adc", "adcs", "sbc", "sbcs", "rsc", "rscs", "tst", "teq",  "cmp", "cmn",
             "orr", "orrs", "mov", "movs", "bic", "bics", "mvn", "mvns", "lsl", "lsls",
             "lsr", "lsrs", "asr", "asrs", "ror", "rors", "rrx", "rrxs", "adr"},
            K(KIV_A32_DATA));
        add({"ldr", "str", "ldrb", "strb", "ldrt", "strt", "ldrbt", "strbt"}, K(KIV_A32_SINGLE));
        // The same mnemonic is printed for a single-register load or store with writeback on SP
        // and for a register list, so either class is right.
        add({"push", "pop"}, K(KIV_A32_SINGLE) | K(KIV_A32_MULTIPLE));
        add({"ldrh", "strh", "ldrsb", "ldrsh", "ldrd", "strd", "ldrht", "strht", "ldrsbt",
             "ldrsht"},
            K(KIV_A32_EXTRA));
        add({"ldm", "stm", "ldmib", "ldmda", "ldmdb", "stmib", "stmda", "stmdb"},
            K(KIV_A32_MULTIPLE));
        add({"b", "bl"}, K(KIV_A32_BRANCH));
        add({"bx"}, K(KIV_A32_BX));
        add({"movw"}, K(KIV_A32_MOVW));
        add({"movt"}, K(KIV_A32_MOVT));
        add({"mul", "muls", "mla", "mlas"}, K(KIV_A32_MUL));
        add({"umull", "umulls", "umlal", "umlals", "smull", "smulls", "smlal", "smlals", "umaal"},
            K(KIV_A32_MULL));
        add({"mls"}, K(KIV_A32_MLS));
        add({"sdiv", "udiv"}, K(KIV_A32_DIV));
        add({"clz"}, K(KIV_A32_CLZ));
        add({"rev", "rev16", "rbit", "revsh"}, K(KIV_A32_REV));
        add({"sxtb", "sxth", "sxtb16", "uxtb", "uxth", "uxtb16", "sxtab", "sxtah", "sxtab16",
             "uxtab", "uxtah", "uxtab16"},
            K(KIV_A32_EXTEND));
        add({"sbfx", "ubfx", "bfi", "bfc"}, K(KIV_A32_BITFIELD));
        add({"mrs"}, K(KIV_A32_MRS));
        add({"msr"}, K(KIV_A32_MSR));
        // The acquire and release forms of the exclusives stay in this class; those that are not
        // exclusive have the class below.
        add({"ldrex", "strex", "ldrexb", "strexb", "ldrexh", "strexh", "ldrexd", "strexd", "ldaex",
             "stlex", "ldaexb", "stlexb", "ldaexh", "stlexh", "ldaexd", "stlexd"},
            K(KIV_A32_EXCLUSIVE));
        add({"lda", "stl", "ldab", "stlb", "ldah", "stlh"}, K(KIV_A32_ACQUIRE_RELEASE));
        add({"clrex"}, K(KIV_A32_CLREX));
        add({"dmb", "dsb", "isb", "ssbb", "pssbb"}, K(KIV_A32_BARRIER));
        // Preloads share the class of the hints, which is why the load and store rules further
        // down have to look for them by mnemonic.
        add({"nop", "yield", "wfe", "wfi", "sev", "sevl", "hint", "dbg", "csdb", "esb", "pld",
             "pldw", "pli"},
            K(KIV_A32_HINT));
        add({"svc"}, K(KIV_A32_SVC));
        add({"bkpt"}, K(KIV_A32_BKPT));
        add({"mcr", "mrc", "mcrr", "mrrc"}, K(KIV_A32_COPROC));
        add({"ssat", "usat", "ssat16", "usat16"}, K(KIV_A32_SATURATE));
        add({"pkhbt", "pkhtb"}, K(KIV_A32_PACK));
        add({"sel"}, K(KIV_A32_SELECT));
        // Six prefixes times six operations give the 36 names, for example "sh" + "asx" = "shasx".
        for (const char *p : {"s", "q", "sh", "u", "uq", "uh"})
            for (const char *o : {"add16", "asx", "sax", "sub16", "add8", "sub8"})
                t[std::string(p) + o] = K(KIV_A32_PARALLEL);
        add({"qadd", "qsub", "qdadd", "qdsub"}, K(KIV_A32_QARITH));
        // The two letters choose the bottom or top half of each operand, so each of the three
        // stems gets four names.
        for (const char *xy : {"bb", "bt", "tb", "tt"}) {
            t[std::string("smla") + xy] = K(KIV_A32_HALF_MUL);
            t[std::string("smlal") + xy] = K(KIV_A32_HALF_MUL);
            t[std::string("smul") + xy] = K(KIV_A32_HALF_MUL);
        }
        add({"smlawb", "smlawt", "smulwb", "smulwt"}, K(KIV_A32_HALF_MUL));
        add({"smlad", "smladx", "smlsd", "smlsdx", "smuad", "smuadx", "smusd", "smusdx", "smlald",
             "smlaldx", "smlsld", "smlsldx", "smmla", "smmlar", "smmul", "smmulr", "smmls",
             "smmlsr"},
            K(KIV_A32_DUAL_MUL));
        add({"usad8", "usada8"}, K(KIV_A32_ABS_DIFF));
        add({"crc32b", "crc32h", "crc32w", "crc32cb", "crc32ch", "crc32cw"}, K(KIV_A32_CRC32));
        add({"setend"}, K(KIV_A32_SETEND));
        // Instructions of no class: coprocessors other than 14 and 15 and the unconditional
        // coprocessor forms, exception and system instructions, SWP.
        add({"swp",   "swpb",  "ldc",   "ldcl",  "stc",   "stcl",  "cdp",   "ldc2",  "ldc2l",
             "stc2",  "stc2l", "cdp2",  "mcr2",  "mrc2",  "mcrr2", "mrrc2", "srsia", "srsib",
             "srsda", "srsdb", "rfeia", "rfeib", "rfeda", "rfedb", "cps",   "cpsie", "cpsid",
             "smc",   "hvc",   "udf",   "eret",  "hlt",   "bxj"},
            0);
        // The entries with value 0 above are kept on purpose: a known mnemonic without a class
        // must not look like an unknown one.
        return t;
    }();
    // Handled before the table, because one name covers two classes and only the operand tells
    // them apart: "#" starts an immediate target, anything else is a register.
    if (m == "blx")
        return operands.size() && operands[0] == '#' ? K(KIV_A32_BLX_IMM) : K(KIV_A32_BX);
    auto it = table.find(m);
    if (it == table.end())
        it = table.find(raw); // a mnemonic that ends like a condition: "hvc", "teq"
    // Tests whether the name was found, not whether its value is non-zero, so that instructions of
    // no class return 0 here instead of falling through to the unknown result.
    if (it != table.end())
        return it->second;
    // Vector and crypto mnemonics are too many to list, so they are taken by prefix, and only
    // after the table had its chance.
    if (m[0] == 'v' || m.compare(0, 3, "aes") == 0 || m.compare(0, 3, "sha") == 0 ||
        m.compare(0, 4, "fldm") == 0 || m.compare(0, 4, "fstm") == 0)
        return K(KIV_A32_VECTOR);
    return ~0ull; // unknown: a failure of its own
}

// Indexed by the value of KivA32Kind, so the names must stand in the order of the enumeration.
const char *kind_name(unsigned k)
{
    static const char *const names[] = {"UNDEFINED", "DATA",
                                        "SINGLE",    "EXTRA",
                                        "MULTIPLE",  "BRANCH",
                                        "BX",        "BLX_IMM",
                                        "MOVW",      "MOVT",
                                        "MUL",       "MULL",
                                        "MLS",       "DIV",
                                        "CLZ",       "REV",
                                        "EXTEND",    "BITFIELD",
                                        "MRS",       "MSR",
                                        "EXCLUSIVE", "ACQUIRE_RELEASE",
                                        "CLREX",     "BARRIER",
                                        "HINT",      "SVC",
                                        "BKPT",      "TLS",
                                        "VECTOR",    "UADD8",
                                        "SEL",       "MULH",
                                        "COPROC",    "SATURATE",
                                        "PACK",      "SELECT",
                                        "PARALLEL",  "QARITH",
                                        "HALF_MUL",  "DUAL_MUL",
                                        "ABS_DIFF",  "CRC32",
                                        "SETEND"};
    // 43 is the number of names above; it has to grow with the list, and a kind beyond it prints
    // as "?" instead of reading past the array.
    return k < 43 ? names[k] : "?";
}

using oracle::bit;
using oracle::bits;
using oracle::Insn;
using oracle::mentions;
using oracle::reg_number;

bool in_classes(const Insn &i, uint64_t set)
{
    // An unknown mnemonic has all bits set and would seem to belong to any set, so it is ruled out
    // before the intersection.
    const uint64_t c = classes_of(i.m, i.raw, i.text);
    return c != ~0ull && (c & set) != 0;
}

// The fixed fields of the A32 encodings: (0) and (1) bits that a word must repeat.
bool fixed_field_differs(uint32_t w)
{
    // A word is in the family when its bits under mask equal value; it then differs if its bits
    // under field are not equal to want.
    struct Fixed {
        uint32_t mask, value; // the family
        uint32_t field, want; // its fixed bits
    };
    // The masks leave out bits 31:28, so a row holds for all conditions. For 0xE1A1000E the MOV
    // row matches, since the word under 0x0DE00000 is 0x01A00000, and its Rn field holds
    // 0x00010000 instead of 0, so the word differs.
    static const Fixed k_fixed[] = {
        {0x0D900000, 0x01100000, 0x0000F000, 0x00000000}, // TST, TEQ, CMP, CMN: Rd
        {0x0DE00000, 0x01A00000, 0x000F0000, 0x00000000}, // MOV: Rn
        {0x0DE00000, 0x01E00000, 0x000F0000, 0x00000000}, // MVN: Rn
        {0x0FE000F0, 0x00000090, 0x0000F000, 0x00000000}, // MUL: Rd field
        {0x0FF00090, 0x01600080, 0x0000F000, 0x00000000}, // SMULxy
        {0x0FF000B0, 0x012000A0, 0x0000F000, 0x00000000}, // SMULWy
        {0x0E400090, 0x00000090, 0x00000F00, 0x00000000}, // extra load/store, register form
        {0x0F800010, 0x06000010, 0x00000F00, 0x00000F00}, // parallel add/subtract
        {0x0FF000F0, 0x068000B0, 0x00000F00, 0x00000F00}, // SEL
        {0x0FB000F0, 0x06A00030, 0x00000F00, 0x00000F00}, // SSAT16, USAT16
        {0x0F8000F0, 0x06800070, 0x00000300, 0x00000000}, // extends
        {0x0FF000F0, 0x06B00030, 0x000F0F00, 0x000F0F00}, // REV
        {0x0FF000F0, 0x06B000B0, 0x000F0F00, 0x000F0F00}, // REV16
        {0x0FF000F0, 0x06F00030, 0x000F0F00, 0x000F0F00}, // RBIT
        {0x0FF000F0, 0x06F000B0, 0x000F0F00, 0x000F0F00}, // REVSH
        {0x0FF000F0, 0x01600010, 0x000F0F00, 0x000F0F00}, // CLZ
        {0x0F9000F0, 0x01000050, 0x00000F00, 0x00000000}, // QADD, QSUB, QDADD, QDSUB
        {0x0F9000F0, 0x01000040, 0x00000D00, 0x00000000}, // CRC32
        {0x0FB000F0, 0x01000000, 0x000F0FFF, 0x000F0000}, // MRS
        {0x0FB000F0, 0x01200000, 0x0000FF00, 0x0000F000}, // MSR (register)
        {0x0FF000D0, 0x01200010, 0x000FFF00, 0x000FFF00}, // BX, BLX
        {0x0FD000F0, 0x07100010, 0x0000F000, 0x0000F000}, // SDIV, UDIV
        {0x0FFF0000, 0x03200000, 0x0000FF00, 0x0000F000}, // hints
    };
    // A word can fall into more than one family; a single mismatch is enough.
    for (const Fixed &f : k_fixed)
        if ((w & f.mask) == f.value && (w & f.field) != f.want)
            return true;
    return false;
}

/* Words llvm-mc decodes in a covered class that the decoder sends to UNDEFINED on
 * purpose, each with its reason. */
const oracle::Difference k_a32_differences[] = {
    {"fixed-field",
     "a should-be-zero or should-be-one field differs from the encoding's fixed value: "
     "UNPREDICTABLE",
     [](const Insn &i) { return fixed_field_differs(i.w); }},
    {"pc-operand",
     "the PC as a register of a multiply, divide, media, saturating, bit-field, move-wide, "
     "status, exclusive or acquire/release instruction: UNPREDICTABLE",
     [](const Insn &i) {
         // The class test is needed because the PC is a legal operand in other classes, such as
         // data processing and word loads.
         return mentions(i.text, "pc") &&
                in_classes(i, K(KIV_A32_MUL) | K(KIV_A32_MULL) | K(KIV_A32_MLS) | K(KIV_A32_DIV) |
                                  K(KIV_A32_CLZ) | K(KIV_A32_REV) | K(KIV_A32_EXTEND) |
                                  K(KIV_A32_BITFIELD) | K(KIV_A32_SATURATE) | K(KIV_A32_PACK) |
                                  K(KIV_A32_SELECT) | K(KIV_A32_PARALLEL) | K(KIV_A32_QARITH) |
                                  K(KIV_A32_HALF_MUL) | K(KIV_A32_DUAL_MUL) | K(KIV_A32_ABS_DIFF) |
                                  K(KIV_A32_CRC32) | K(KIV_A32_MOVW) | K(KIV_A32_MOVT) |
                                  K(KIV_A32_MRS) | K(KIV_A32_MSR) | K(KIV_A32_EXCLUSIVE) |
                                  K(KIV_A32_ACQUIRE_RELEASE));
     }},
    {"branch-exchange-pc",
     "BX/BLX with the PC: BLX PC is UNPREDICTABLE, and BX PC (a jump 8 bytes ahead in A32 "
     "state) is not decoded",
     [](const Insn &i) { return (i.m == "bx" || i.m == "blx") && i.text == "pc"; }},
    {"pc-register-shift",
     "the PC as a register of a register-shifted register data-processing instruction: "
     "UNPREDICTABLE",
     [](const Insn &i) {
         // Bit 25 clear with bit 4 set is the form that takes its shift amount from a register.
         // 0xE08F0312 is one, with the PC as Rn; without the bit tests, valid words such as MOV
         // PC, LR would be covered too.
         return in_classes(i, K(KIV_A32_DATA)) && !bit(i.w, 25) && bit(i.w, 4) &&
                mentions(i.text, "pc");
     }},
    {"exception-return",
     "a flag-setting data-processing write to the PC is an exception return, which user "
     "code cannot make",
     [](const Insn &i) {
         // Bit 20 is the S bit and bits 15:12 the destination. Bits 24:23 equal to 2 are TST, TEQ,
         // CMP and CMN, which always set the flags and have no destination, so they are left out.
         // MOVS PC, LR (0xE1B0F00E) has 3 there and is covered.
         return in_classes(i, K(KIV_A32_DATA)) && bit(i.w, 20) && bits(i.w, 15, 12) == 15 &&
                bits(i.w, 24, 23) != 2;
     }},
    {"pc-load-store",
     "the PC as the offset register of a load, store or preload, the PC as the base of PLDW, "
     "or the PC as the transferred register of a byte, halfword or doubleword access: "
     "UNPREDICTABLE",
     [](const Insn &i) {
         // Preloads come first because they are in the HINT class and would be turned away by the
         // class test below.
         if (oracle::is_one_of(i.m, {"pld", "pldw", "pli"})) {
             const std::string &o = i.ops[0];
             const size_t comma = o.find(',');
             // Only the text after the first comma is searched, so the PC as base stays allowed
             // for PLD and PLI, while "[r0, pc]" is caught. PLDW has its base checked separately.
             return (comma != std::string::npos && mentions(o.substr(comma), "pc")) ||
                    (i.m == "pldw" && oracle::base_register(i) == 15);
         }
         // The operand count is checked as well because the code below reads the transferred
         // register and at least one address operand.
         if (!in_classes(i, K(KIV_A32_SINGLE) | K(KIV_A32_EXTRA)) || i.ops.size() < 2)
             return false;
         // Narrow means anything but a whole-word transfer. A word load into the PC is a valid
         // jump and must not be explained away here.
         const bool narrow = in_classes(i, K(KIV_A32_EXTRA)) || i.m.compare(0, 4, "ldrb") == 0 ||
                             i.m.compare(0, 4, "strb") == 0;
         if (narrow && reg_number(i.ops[0]) == 15)
             return true;
         // Starts at 1 because operand 0 is the transferred register, which was dealt with above.
         for (size_t k = 1; k < i.ops.size(); k++) {
             const std::string &o = i.ops[k];
             const size_t comma = o.find(',');
             // Three shapes: "[r1, r2]" leaves the part after the comma, "[pc]" leaves nothing
             // because a PC base is allowed, and an operand without a bracket, such as a
             // post-indexed offset, is searched whole.
             const std::string after_base = o[0] == '[' && comma != std::string::npos
                                                ? o.substr(comma + 1)
                                            : o[0] == '[' ? std::string()
                                                          : o;
             if (mentions(after_base, "pc"))
                 return true;
         }
         return false;
     }},
    {"writeback-conflict",
     "a load or store that writes back into the register it transfers, or into the PC: "
     "UNPREDICTABLE",
     [](const Insn &i) {
         // Without writeback the base keeps its value, so loading into the base register is no
         // conflict.
         if (!in_classes(i, K(KIV_A32_SINGLE) | K(KIV_A32_EXTRA)) || !oracle::writes_back(i))
             return false;
         const int base = oracle::base_register(i);
         // LDRD and STRD may print two registers before the address; a second operand that does
         // not start with a bracket is the second of the pair and is compared as well. LDR R0,
         // [R0, #4]! is caught by the first comparison.
         return base == 15 || base == reg_number(i.ops[0]) ||
                (i.ops.size() > 2 && i.ops[1][0] != '[' && base == reg_number(i.ops[1]));
     }},
    {"doubleword-pair",
     "LDRD/STRD need an even first register below R14, and have no P = 0, W = 1 form: "
     "UNPREDICTABLE",
     [](const Insn &i) {
         // An odd first register breaks the pairing rule, and R14 would make the PC the second of
         // the pair. The last test is bit 24 (P) clear with bit 21 (W) set.
         return (i.m == "ldrd" || i.m == "strd") &&
                ((bits(i.w, 15, 12) & 1) || bits(i.w, 15, 12) == 14 ||
                 (!bit(i.w, 24) && bit(i.w, 21)));
     }},
    {"multiple-forms",
     "LDM/STM of the user bank or with exception return (^), with the PC as base, or with an "
     "empty list: UNPREDICTABLE or not available to user code",
     [](const Insn &i) {
         // Read from the printed operands: llvm-mc writes "^" for a set S bit, as in 0xE8FD8000,
         // and "{}" for an empty list, as in 0xE8BD0000.
         return in_classes(i, K(KIV_A32_MULTIPLE)) &&
                (i.text.find('^') != std::string::npos || reg_number(i.ops[0]) == 15 ||
                 i.text.find("{}") != std::string::npos);
     }},
    {"equal-destinations",
     "a long multiply whose two destination registers are the same: UNPREDICTABLE",
     [](const Insn &i) {
         // The mnemonic test is needed because four operands alone do not make a long multiply:
         // SMLABB also has four, but its first two are the destination and a source, which may be
         // equal. "smull" is compared in full, since a shorter prefix would take in SMULBB.
         return in_classes(i, K(KIV_A32_MULL) | K(KIV_A32_HALF_MUL) | K(KIV_A32_DUAL_MUL)) &&
                i.ops.size() == 4 && i.ops[0] == i.ops[1] &&
                (i.m.compare(0, 5, "smlal") == 0 || i.m.compare(0, 5, "smlsl") == 0 ||
                 i.m.compare(0, 2, "um") == 0 || i.m == "smull" || i.m == "smulls");
     }},
    {"bit-field-range",
     "a bit field that ends past bit 31, or BFI/BFC with msb below lsb: UNPREDICTABLE",
     [](const Insn &i) {
         // Bits 11:7 hold the lowest bit and bits 20:16 the width minus one, so their sum is the
         // highest bit of the field and may be 31 at most. 0xE7FF0FD1 has 31 + 31 = 62.
         if (i.m == "sbfx" || i.m == "ubfx")
             return bits(i.w, 11, 7) + bits(i.w, 20, 16) >= 32;
         // Here bits 20:16 hold the highest bit itself, not a width: 0xE7C00091 has msb 0 and lsb
         // 1.
         return (i.m == "bfi" || i.m == "bfc") && bits(i.w, 20, 16) < bits(i.w, 11, 7);
     }},
    {"status-registers",
     "MRS/MSR of the SPSR or a banked register, and MSR with an empty mask: not available to "
     "user code",
     [](const Insn &i) {
         if (i.m != "mrs" && i.m != "msr")
             return false;
         // Banked registers are recognised by the suffix of their mode in the printed operand.
         for (const char *bank : {"_usr", "_fiq", "_irq", "_svc", "_abt", "_und", "_mon", "_hyp"})
             if (i.text.find(bank) != std::string::npos)
                 return true;
         // Both spellings of SPSR are looked for. The mask test is for MSR only, because bits
         // 19:16 are not a mask in MRS.
         return mentions(i.text, "spsr") || i.text.find("SPSR") != std::string::npos ||
                (i.m == "msr" && bits(i.w, 19, 16) == 0);
     }},
    {"exclusive-registers",
     "an exclusive store whose status register is its data or base register, a doubleword "
     "pair not even-odd below R14, or a release store naming its status: UNPREDICTABLE",
     [](const Insn &i) {
         // From here on the encoding is read directly, because the roles of the fields depend on
         // load or store and on bits 11:8.
         if (!in_classes(i, K(KIV_A32_EXCLUSIVE) | K(KIV_A32_ACQUIRE_RELEASE)))
             return false;
         // For a load, bits 15:12 are the data register and bits 3:0 are fixed. For an exclusive
         // store, bits 15:12 are the status register and bits 3:0 the data.
         const uint32_t w = i.w, t = bits(w, 15, 12), low = bits(w, 3, 0);
         // Bits 11:8 may be 1111 for the plain exclusives, 1110 for those with acquire or release,
         // or 1100 for LDA and STL. 0xE1930D9F has 1101 and is covered here.
         if ((w & 0x0F000F00) != 0x01000F00 && (w & 0x0F000F00) != 0x01000E00 &&
             (w & 0x0F000F00) != 0x01000C00)
             return true; // fixed bits 11:8
         // Loads need bits 3:0 all set. Bits 22:21 equal to 1 mean a doubleword, whose first
         // register must be even and not R14: LDREXD with R1 first fails on that.
         if (bit(w, 20))
             return low != 15 || (bits(w, 22, 21) == 1 && ((t & 1) || t == 14));
         // STL writes no status, so the field must be all ones. This has to come before the status
         // checks, which make sense for exclusive stores only.
         if (bits(w, 11, 8) == 0xC)
             return t != 15;
         // The status register must differ from the data register, the base and, for a doubleword,
         // the second data register low + 1. STREX R0, R0, [R3] fails on the first comparison.
         return t == low || t == bits(w, 19, 16) ||
                (bits(w, 22, 21) == 1 && ((low & 1) || low == 14 || t == low + 1));
     }},
    {"condition-al-only", "BKPT and CRC32 with a condition other than AL: UNPREDICTABLE",
     [](const Insn &i) {
         // The top four bits are the condition, and 14 is AL.
         return (i.m == "bkpt" || i.m.compare(0, 5, "crc32") == 0) && (i.w >> 28) != 14;
     }},
    {"barrier-options",
     "DSB/DMB options whose low two bits are 0 (SSBB, PSSBB and the reserved options) and ISB "
     "options other than SY: not decoded",
     [](const Insn &i) {
         // The low byte holds the operation in bits 7:4 and the option in bits 3:0. low >> 5 == 2
         // covers 4 (DSB) and 5 (DMB) together, so 0x44 and 0x50 are both caught; 6 is ISB, where
         // only 0x6F is decoded.
         const uint32_t low = i.w & 0xFF;
         return in_classes(i, K(KIV_A32_BARRIER)) &&
                ((low >> 5 == 2 && (low & 3) == 0) || (low >> 4 == 6 && low != 0x6F));
     }},
};

// Runs all words through llvm-mc in batches, then holds each answer against kiv_a32_decode.
// Failures are collected in the report instead of being raised here, so one run shows all of them,
// and the caller must call expect_clean afterwards.
void compare(const std::vector<uint32_t> &words, oracle::Report &r)
{
    std::vector<std::vector<uint8_t>> items;
    for (uint32_t w : words)
        items.push_back(mc::a32_bytes(w));
    // The answers come back in the order of the words, and the rest of the function relies on that
    // shared index.
    std::vector<mc::Answer> v8 = mc::disassemble("armv8a", k_mattr, items);
    // Words that only the earlier architecture decodes, where the decoder accepts them.
    std::vector<size_t> older;
    std::vector<std::vector<uint8_t>> older_items;
    for (size_t i = 0; i < words.size(); i++)
        if (v8[i].status == mc::INVALID && kiv_a32_decode(words[i]) != KIV_A32_UNDEFINED) {
            // Keeps the position in the full list, so that the second answer can be put back in
            // its place.
            older.push_back(i);
            older_items.push_back(items[i]);
        }
    // Skips a second run of the disassembler when there is nothing to ask. A word that armv7a
    // rejects too stays INVALID and is reported below.
    if (!older.empty()) {
        std::vector<mc::Answer> v7 = mc::disassemble("armv7a", k_mattr, older_items);
        for (size_t k = 0; k < older.size(); k++)
            v8[older[k]] = v7[k];
    }
    for (size_t k = 0; k < words.size(); k++) {
        const uint32_t w = words[k];
        const KivA32Kind got = kiv_a32_decode(w);
        const mc::Answer &a = v8[k];
        r.compared++;
        const std::string text =
            oracle::hex(w) + " " + a.mnemonic + " " + a.operands + " -> " + kind_name(got);
        // Must come first, because an invalid word has no mnemonic to classify. If both sides
        // reject the word they agree, and nothing is recorded.
        if (a.status == mc::INVALID) {
            if (got != KIV_A32_UNDEFINED)
                r.add("accepted what llvm-mc rejects", text);
            continue;
        }
        // Condition values 14 and 15 are both passed as 14: an unconditional word, such as BLX
        // with an immediate, has no condition suffix in its mnemonic.
        const Insn i = oracle::make_insn(w, a, (w >> 28) < 14 ? w >> 28 : 14);
        const uint64_t want = classes_of(i.m, i.raw, i.text);
        // Has to precede the class test, because the unknown value has all bits set and would
        // accept any class.
        if (want == ~0ull) {
            r.add("mnemonic unknown to the test", text);
            continue;
        }
        if (got != KIV_A32_UNDEFINED) {
            // The shift binds tighter than the &, so this picks the bit of the decoded class. A
            // want of 0 fails for all classes, which reports a decoder that accepts an instruction
            // no class covers.
            if (!(want >> got & 1))
                r.add("wrong class", text);
            continue;
        }
        if (want == 0)
            continue; // an instruction no class covers
        // Vector words have their own list of accepted differences; the A32 list is for the other
        // classes.
        const bool vector = want == K(KIV_A32_VECTOR);
        const oracle::Difference *d =
            vector ? r.explain(oracle::k_vector_differences,
                               std::size(oracle::k_vector_differences), i)
                   : r.explain(k_a32_differences, std::size(k_a32_differences), i);
        // Both are failures; the headings only separate words that llvm-mc decodes with a warning
        // from those it decodes without one.
        if (!d)
            r.add(a.status == mc::SOFT ? "rejected (llvm-mc: UNPREDICTABLE)"
                                       : "rejected a valid instruction",
                  text);
    }
}

/* Boundary words per class: each class's plain form and the neighbours that must not be
 * in it. Every row is also checked against llvm-mc. */
struct Boundary {
    uint32_t w;
    KivA32Kind want;
    const char *name;
};
// Neighbouring rows often differ in a single field: 0xE0810312 is an ADD with a register shift,
// and setting bit 7 gives 0xE0810392, a UMULL. A change to one class test that reaches into
// another class shows up here first.
const Boundary k_boundary[] = {
    {0xE0810002, KIV_A32_DATA, "ADD R0, R1, R2"},
    {0xE0810312, KIV_A32_DATA, "ADD R0, R1, R2, LSL R3"},
    {0xE08F0312, KIV_A32_UNDEFINED, "register-shifted register with Rn = PC"},
    {0xE0810392, KIV_A32_MULL, "bit 7 set: UMULL"},
    {0xE1500001, KIV_A32_DATA, "CMP R0, R1"},
    {0xE1000001, KIV_A32_UNDEFINED, "TST without S (miscellaneous space)"},
    {0xE1A0F00E, KIV_A32_DATA, "MOV PC, LR"},
    {0xE1B0F00E, KIV_A32_UNDEFINED, "MOVS PC, LR"},
    {0xE1A1000E, KIV_A32_UNDEFINED, "MOV with Rn = 1"},
    {0xE5910004, KIV_A32_SINGLE, "LDR R0, [R1, #4]"},
    {0xE590F000, KIV_A32_SINGLE, "LDR PC, [R0]"},
    {0xE5D0F000, KIV_A32_UNDEFINED, "LDRB PC, [R0]"},
    {0xE5B00004, KIV_A32_UNDEFINED, "LDR R0, [R0, #4]!"},
    {0xE6B10002, KIV_A32_SINGLE, "LDRT R0, [R1], R2"},
    {0xE791001F, KIV_A32_UNDEFINED, "LDR with register offset PC"},
    {0xE1C020D0, KIV_A32_EXTRA, "LDRD R2, R3, [R0]"},
    {0xE1C030D0, KIV_A32_UNDEFINED, "LDRD with an odd first register"},
    {0xE0F100B2, KIV_A32_EXTRA, "LDRHT R0, [R1], #2"},
    {0xE19100B2, KIV_A32_EXTRA, "LDRH R0, [R1, R2]"},
    {0xE19101B2, KIV_A32_UNDEFINED, "LDRH register form with bits 11:8 set"},
    {0xE8BD8000, KIV_A32_MULTIPLE, "POP {PC}"},
    {0xE8BD0000, KIV_A32_UNDEFINED, "LDM with an empty list"},
    {0xE8FD8000, KIV_A32_UNDEFINED, "LDM with the S bit"},
    {0xE92D4010, KIV_A32_MULTIPLE, "PUSH {R4, LR}"},
    {0xEA000000, KIV_A32_BRANCH, "B"},
    {0x0B000000, KIV_A32_BRANCH, "BLEQ"},
    {0xE12FFF1E, KIV_A32_BX, "BX LR"},
    {0xE12FFF3E, KIV_A32_BX, "BLX LR"},
    {0xE12FFF1F, KIV_A32_UNDEFINED, "BX PC"},
    {0xE12FFF2E, KIV_A32_UNDEFINED, "BXJ LR"},
    {0xFA000000, KIV_A32_BLX_IMM, "BLX (immediate)"},
    {0xFB000000, KIV_A32_BLX_IMM, "BLX (immediate) with H"},
    {0xE3001234, KIV_A32_MOVW, "MOVW R1, #0x1234"},
    {0xE3401234, KIV_A32_MOVT, "MOVT R1, #0x1234"},
    {0xE300F234, KIV_A32_UNDEFINED, "MOVW PC"},
    {0xE0000291, KIV_A32_MUL, "MUL R0, R1, R2"},
    {0xE0203291, KIV_A32_MUL, "MLA R0, R1, R2, R3"},
    {0xE0001291, KIV_A32_UNDEFINED, "MUL with a non-zero bits 15:12"},
    {0xE0410392, KIV_A32_MULL, "UMAAL R0, R1, R2, R3"},
    {0xE0400392, KIV_A32_UNDEFINED, "UMAAL with RdLo = RdHi"},
    {0xE0603291, KIV_A32_MLS, "MLS R0, R1, R2, R3"},
    {0xE710F211, KIV_A32_DIV, "SDIV R0, R1, R2"},
    {0xE730F211, KIV_A32_DIV, "UDIV R0, R1, R2"},
    {0xE16F0F11, KIV_A32_CLZ, "CLZ R0, R1"},
    {0xE6BF0F31, KIV_A32_REV, "REV R0, R1"},
    {0xE6FF0FB1, KIV_A32_REV, "REVSH R0, R1"},
    {0xE6AF0071, KIV_A32_EXTEND, "SXTB R0, R1"},
    {0xE6A20471, KIV_A32_EXTEND, "SXTAB R0, R2, R1, ROR #8"},
    {0xE6900071, KIV_A32_UNDEFINED, "extend with op1 001"},
    {0xE7A00051, KIV_A32_BITFIELD, "SBFX R0, R1, #0, #1"},
    {0xE7FF0FD1, KIV_A32_UNDEFINED, "UBFX past bit 31"},
    {0xE7C0001F, KIV_A32_BITFIELD, "BFC R0, #0, #1"},
    {0xE7C00091, KIV_A32_UNDEFINED, "BFI with msb below lsb"},
    {0xE10F0000, KIV_A32_MRS, "MRS R0, APSR"},
    {0xE14F0000, KIV_A32_UNDEFINED, "MRS R0, SPSR"},
    {0xE128F000, KIV_A32_MSR, "MSR APSR_nzcvq, R0"},
    {0xE328F001, KIV_A32_MSR, "MSR APSR_nzcvq, #1"},
    {0xE120F000, KIV_A32_UNDEFINED, "MSR with an empty mask"},
    {0xE1930F9F, KIV_A32_EXCLUSIVE, "LDREX R0, [R3]"},
    {0xE1B30F9F, KIV_A32_EXCLUSIVE, "LDREXD R0, R1, [R3]"},
    {0xE1B31F9F, KIV_A32_UNDEFINED, "LDREXD with R1 first"},
    {0xE1830F90, KIV_A32_UNDEFINED, "STREX R0, R0, [R3]"},
    {0xE1831F90, KIV_A32_EXCLUSIVE, "STREX R1, R0, [R3]"},
    {0xE1930E9F, KIV_A32_EXCLUSIVE, "LDAEX R0, [R3]"},
    {0xE1930D9F, KIV_A32_UNDEFINED, "exclusive form 1101"},
    {0xE1930C9F, KIV_A32_ACQUIRE_RELEASE, "LDA R0, [R3]"},
    {0xE183FC90, KIV_A32_ACQUIRE_RELEASE, "STL R0, [R3]"},
    {0xE1B30C9F, KIV_A32_UNDEFINED, "LDA of a doubleword"},
    {0xF57FF01F, KIV_A32_CLREX, "CLREX"},
    {0xF57FF05F, KIV_A32_BARRIER, "DMB SY"},
    {0xF57FF04B, KIV_A32_BARRIER, "DSB ISH"},
    {0xF57FF06F, KIV_A32_BARRIER, "ISB SY"},
    {0xF57FF050, KIV_A32_UNDEFINED, "DMB with option 0"},
    {0xF57FF044, KIV_A32_UNDEFINED, "DSB with option 4"},
    {0xF57FF06E, KIV_A32_UNDEFINED, "ISB with option 14"},
    {0xE320F000, KIV_A32_HINT, "NOP"},
    {0xE320F003, KIV_A32_HINT, "WFI"},
    {0xE320F0F5, KIV_A32_HINT, "DBG #5"},
    {0xF5D0F000, KIV_A32_HINT, "PLD [R0]"},
    {0xF590F000, KIV_A32_HINT, "PLDW [R0]"},
    {0xF4D0F000, KIV_A32_HINT, "PLI [R0]"},
    {0xF7D0F00F, KIV_A32_UNDEFINED, "PLD [R0, PC]"},
    {0xEF000000, KIV_A32_SVC, "SVC #0"},
    {0xE1200070, KIV_A32_BKPT, "BKPT #0"},
    {0x01200070, KIV_A32_UNDEFINED, "BKPT with condition EQ"},
    {0xEEB00A40, KIV_A32_VECTOR, "VMOV.F32 S0, S0"},
    {0xF2200110, KIV_A32_VECTOR, "VAND D0, D0, D0"},
    {0xEE1D0F70, KIV_A32_COPROC, "MRC p15, 0, R0, c13, c0, 3"},
    {0xEC510F1E, KIV_A32_COPROC, "MRRC p15, 1, R0, R1, c14"},
    {0xEE100E10, KIV_A32_COPROC, "MRC p14, 0, R0, c0, c0, 0"},
    {0xEE100810, KIV_A32_UNDEFINED, "MRC p8"},
    {0xE6AF0011, KIV_A32_SATURATE, "SSAT R0, #16, R1"},
    {0xE6A00F31, KIV_A32_SATURATE, "SSAT16 R0, #1, R1"},
    {0xE6810012, KIV_A32_PACK, "PKHBT R0, R1, R2"},
    {0xE6810FB2, KIV_A32_SELECT, "SEL R0, R1, R2"},
    {0xE6110F12, KIV_A32_PARALLEL, "SADD16 R0, R1, R2"},
    {0xE6510F92, KIV_A32_PARALLEL, "UADD8 R0, R1, R2"},
    {0xE6010F12, KIV_A32_UNDEFINED, "parallel with op1 00"},
    {0xE6110FB2, KIV_A32_UNDEFINED, "parallel with op2 101"},
    {0xE1020051, KIV_A32_QARITH, "QADD R0, R1, R2"},
    {0xE1600080, KIV_A32_HALF_MUL, "SMULBB R0, R0, R0"},
    {0xE1003281, KIV_A32_HALF_MUL, "SMLABB R0, R1, R2, R3"},
    {0xE700F211, KIV_A32_DUAL_MUL, "SMUAD R0, R1, R2"},
    {0xE750F211, KIV_A32_DUAL_MUL, "SMMUL R0, R1, R2"},
    {0xE780F211, KIV_A32_ABS_DIFF, "USAD8 R0, R1, R2"},
    {0xE1010042, KIV_A32_CRC32, "CRC32B R0, R1, R2"},
    {0x01010042, KIV_A32_UNDEFINED, "CRC32B with condition EQ"},
    {0xF1010000, KIV_A32_SETEND, "SETEND LE"},
    {0xF1010200, KIV_A32_SETEND, "SETEND BE"},
    {0xE7F000F0, KIV_A32_UNDEFINED, "UDF"},
    {0xF1080000, KIV_A32_UNDEFINED, "CPSIE"},
};

// Checks each word twice: against the class written in the table, and through compare against
// llvm-mc, so a wrong expectation in the table does not go unnoticed.
TEST(A32Decode, BoundaryWords)
{
    std::vector<uint32_t> words;
    for (const Boundary &b : k_boundary) {
        // Compared by name, so that a failure prints the two classes and not two numbers.
        EXPECT_STREQ(kind_name(kiv_a32_decode(b.w)), kind_name(b.want))
            << b.name << " " << oracle::hex(b.w);
        words.push_back(b.w);
    }
    oracle::Report r;
    compare(words, r);
    r.expect_clean();
}

// Checks rules that hold for any word at all, so random words serve and llvm-mc is not needed.
TEST(A32Decode, ProfilesAndReservedClasses)
{
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; i++) {
        const uint32_t w = rng();
        const KivA32Kind k = kiv_a32_decode(w);
        // The plain decoder and the A57 profile must give the same class; the other two profile
        // values must refuse all words.
        EXPECT_EQ(kiv_a32_decode_profile(KIV_ARM_PROFILE_A57, w), k);
        EXPECT_EQ(kiv_a32_decode_profile(KIV_ARM_PROFILE_ARM11, w), KIV_A32_UNDEFINED);
        EXPECT_EQ(kiv_a32_decode_profile((KivArmProfile)2, w), KIV_A32_UNDEFINED);
        // These five kinds are in the enumeration, but the A32 decoder never returns them. The
        // last comparison keeps the result inside the enumeration.
        EXPECT_TRUE(k != KIV_A32_TLS && k != KIV_A32_UADD8 && k != KIV_A32_SEL &&
                    k != KIV_A32_MULH && k < KIV_A32_KIND_COUNT)
            << oracle::hex(w);
        KivArmVector v;
        // The class decoder and the vector decoder must accept exactly the same vector words;
        // otherwise a word classed as VECTOR could reach the second decoder and be refused. The
        // decoded fields themselves are not looked at here.
        EXPECT_EQ(k == KIV_A32_VECTOR, kiv_arm_vector_decode(w, &v) == 1) << oracle::hex(w);
    }
}

// Looks for disagreements that the hand-made table does not think of. The fixed seed brings a
// failing word back on the next run.
TEST(A32Decode, RandomWordsAgreeWithLlvmMc)
{
    std::mt19937 rng(0xA32A32u);
    std::vector<uint32_t> words;
    // A long run tests 4000000 words, a normal one 240000.
    const size_t n = oracle::long_run() ? 4000000 : 240000;
    for (size_t i = 0; i < n; i++) {
        uint32_t w = rng();
        // Random bits alone give condition AL to one word in 16. Forcing it on every third word
        // raises that to about three in eight, so forms such as BKPT and CRC32 get enough words
        // that can be valid.
        if (i % 3 == 1) // condition AL, where several forms are defined only
            w = (w & 0x0FFFFFFF) | 0xE0000000;
        words.push_back(w);
    }
    oracle::Report r;
    compare(words, r);
    r.expect_clean();
}

} // namespace

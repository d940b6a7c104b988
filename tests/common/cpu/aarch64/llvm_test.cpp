/* The decoder against LLVM's disassembler: a sweep of words over every case of every
 * pattern plus random words must agree on which words are instructions and on which
 * instruction each is, except where the table deliberately differs (k_differences); direct
 * branch targets must agree with llvm-objdump on a program built from our own sources. */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/cpu/aarch64/aarch64.h"
#include "common/cpu/aarch64/fast_forms.h"

namespace {

// Both tests keep their working files here under different names, and the files stay after a run
// for looking into a failure.
const std::string k_dir = std::string(TROQ_BINARY_DIR) + "/a64_llvm";

// A file that cannot be opened reads as empty text and raises no failure here; the callers notice
// through their line and branch counts.
std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

int run(const std::string &cmd)
{
    // The command goes through the shell, which the callers need for their redirections. Zero
    // means that it ran and succeeded.
    return system(cmd.c_str());
}

// What the table says of one word: its pattern (null when none matches), the index of the case
// within that pattern, and whether that case is an instruction at all.
struct Decoded {
    const KivA64Pattern *p;
    unsigned idx;
    bool defined;
};
Decoded decode(uint32_t w)
{
    Decoded d;
    // The decoder is relied on to return a case for any word; a word that is no instruction gets
    // one of kind KIV_FLOW_UNDEF.
    const KivA64Case *c = kiv_a64_decode(w);
    d.p = kiv_a64_case_pattern(c, &d.idx);
    d.defined = c->kind != KIV_FLOW_UNDEF;
    return d;
}
bool is(const Decoded &d, const char *name)
{
    return d.p && !strcmp(d.p->name, name);
}

/* Where the table means to differ from LLVM (which decodes the base architecture plus the
 * features of the -mattr list). `ours` is whether the table defines the word. */
struct Difference {
    // The text is also the row's identity: the sweep counts uses by this pointer, so each row
    // needs its own wording.
    const char *why;
    bool ours;
    // Called only for words on which the two sides already disagree, so a match may be broader
    // than the difference it describes.
    bool (*match)(uint32_t w, const Decoded &d);
};
// A row excuses a disagreement only when `ours` equals the table's verdict. Each row must also be
// used at least once in a sweep, so a row whose difference is gone has to be removed.
const Difference k_differences[] = {
    {"UDF: permanently undefined, which LLVM names", false,
     [](uint32_t w, const Decoded &) { return w >> 16 == 0; }},
    {"HVC, SMC, HLT, DCPS: exception levels a game never enters", false,
     [](uint32_t w, const Decoded &) { return (w & 0xFF000000u) == 0xD4000000u; }},
    {"SYSL", false, [](uint32_t w, const Decoded &) { return (w & 0xFFF80000u) == 0xD5280000u; }},
    {"op0 = 0 system space outside hints, barriers and PSTATE writes (LLVM's generic S0_ names)",
     false, [](uint32_t w, const Decoded &) { return (w & 0xFFD80000u) == 0xD5000000u; }},
    {"LDLAR, STLLR (o0 clear) run as LDAR, STLR", true,
     [](uint32_t w, const Decoded &d) {
         // In an LDSTX index bit 2 is o2 and bit 0 is o1, so this asks for the ordered, non-pair
         // accesses. Bit 15 of the word is o0, which is not part of the index.
         return is(d, "LDSTX") && (d.idx & 5) == 4 && !(w & 0x8000u);
     }},
    {"LDNP of signed words runs as LDPSW", true,
     [](uint32_t, const Decoded &d) { return is(d, "LDSTP") && d.idx == 17; }},
    {"unprivileged vector loads and stores run as the unscaled form", true,
     [](uint32_t, const Decoded &d) {
         // The low two index bits are the addressing mode, where 2 is unprivileged. Above them
         // come size, v and opc, so the 4 tests the vector bit.
         return is(d, "LDST_IMM9") && (d.idx & 3) == 2 && (d.idx >> 2 & 4);
     }},
    {"prefetch with writeback or unprivileged: base update or nothing", true,
     [](uint32_t, const Decoded &d) { return is(d, "LDST_IMM9") && d.idx >= 105 && d.idx <= 107; }},
    {"Advanced SIMD: every word of the four patterns goes to the run-time executor, which decides",
     true, [](uint32_t, const Decoded &d) { return d.p && !strncmp(d.p->name, "SIMD_", 5); }},
};

/* The mnemonics (LLVM's spelling, aliases included) that a case may disassemble to; an
 * empty list accepts any. Written from the encoding tables, independently of the generator. */
std::vector<std::string> mnemonics(const char *pat, unsigned i)
{
    // The index i packs the encoding fields that tell the pattern's cases apart, and each branch
    // below unpacks them by shifts. The sweep asks only about words that both sides accept, so
    // unallocated field values need no entry.
    std::string p = pat;
    auto L = [](std::initializer_list<const char *> l) {
        return std::vector<std::string>(l.begin(), l.end());
    };
    // Only bytes and halfwords get a letter, since LLVM shows word and doubleword accesses by the
    // register name.
    auto sfx = [](unsigned size) { return std::string(size == 0 ? "b" : size == 1 ? "h" : ""); };
    if (p == "ADR")
        return L({"adr"});
    if (p == "ADRP")
        return L({"adrp"});
    if (p == "ADDSUB_IMM") {
        // Bit 2 selects subtraction and bit 1 the flag-setting form; bit 0 does not affect the
        // name. Index 6 thus gives subs or its alias cmp. Plain add may also print as mov, the
        // alias for copying to or from the stack pointer.
        unsigned op = i >> 2 & 1, s = i >> 1 & 1;
        return op ? (s ? L({"subs", "cmp"}) : L({"sub"}))
                  : (s ? L({"adds", "cmn"}) : L({"add", "mov"}));
    }
    if (p == "LOGIC_IMM")
        return std::vector<std::vector<std::string>>{L({"and"}), L({"orr", "mov"}), L({"eor"}),
                                                     L({"ands", "tst"})}[i & 3];
    if (p == "MOVW")
        return (i & 3) == 3 ? L({"movk"}) : (i & 3) == 0 ? L({"movn", "mov"}) : L({"movz", "mov"});
    // The value 3 has no row here and would index past the list; it is unallocated, so LLVM
    // rejects such a word before this is reached.
    if (p == "BITFIELD")
        return std::vector<std::vector<std::string>>{
            L({"sbfm", "asr", "sbfiz", "sbfx", "sxtb", "sxth", "sxtw"}),
            L({"bfm", "bfi", "bfxil", "bfc"}),
            L({"ubfm", "lsl", "lsr", "ubfiz", "ubfx", "uxtb", "uxth"})}[i & 3];
    if (p == "EXTR")
        return L({"extr", "ror"});
    if (p == "B")
        return L({"b"});
    if (p == "BL")
        return L({"bl"});
    // Any condition is accepted, so this confirms the kind of branch but not which condition it
    // tests.
    if (p == "BCOND")
        return L({"b.eq", "b.ne", "b.hs", "b.lo", "b.mi", "b.pl", "b.vs", "b.vc", "b.hi", "b.ls",
                  "b.ge", "b.lt", "b.gt", "b.le", "b.al", "b.nv"});
    if (p == "CBZ")
        return (i & 1) ? L({"cbnz"}) : L({"cbz"});
    if (p == "TBZ")
        return i ? L({"tbnz"}) : L({"tbz"});
    if (p == "BR")
        return L({"br"});
    if (p == "BLR")
        return L({"blr"});
    if (p == "RET")
        return L({"ret"});
    if (p == "SVC")
        return L({"svc"});
    if (p == "BRK")
        return L({"brk"});
    if (p == "HINT")
        return L({"nop", "yield", "wfe", "wfi", "sev", "sevl", "hint", "csdb", "dgh", "esb", "psb",
                  "tsb", "bti", "clrbhb", "chkfeat"});
    if (p == "CLREX")
        return L({"clrex"});
    if (p == "BARRIER")
        return L({"dsb", "dmb", "isb", "ssbb", "pssbb", "sb",
                  "msr"}); /* op2 7: SB, a generic msr to LLVM */
    if (p == "MSR_IMM")
        return L({"msr", "cfinv", "xaflag", "axflag", "smstart", "smstop"});
    if (p == "SYS")
        return L({"sys", "dc", "ic", "at", "tlbi", "cfp", "dvp", "cpp", "brb", "trcit"});
    if (p == "MRS")
        return L({"mrs"});
    if (p == "MSR")
        return L({"msr"});
    if (p == "LDST_UIMM" || p == "LDST_REG" || p == "LDST_IMM9") {
        unsigned mode = 0, j = i;
        if (p == "LDST_IMM9")
            mode = i & 3, j = i >> 2;
        // For LDST_IMM9 the mode has been shifted off first. Index 105 is mode 1 with j 26, which
        // splits into size 3, v 0 and opc 2: the prefetch slot.
        unsigned size = j >> 3, v = j >> 2 & 1, opc = j & 3;
        std::string base;
        // Vector accesses carry no size letter whatever their width, as the register name shows
        // it.
        if (v)
            base = opc & 1 ? "ldr" : "str";
        else if (opc == 0)
            base = "str" + sfx(size);
        else if (opc == 1)
            base = "ldr" + sfx(size);
        else if (size == 3)
            return mode == 0 && p == "LDST_IMM9" ? L({"prfum"}) : L({"prfm", "rprfm"});
        else
            base = "ldrs" + (size == 2 ? std::string("w") : sfx(size));
        // The letter goes in after "ld" or "st", so ldrsw becomes ldursw and strb becomes sturb.
        // Mode 2 below works the same way, turning ldrb into ldtrb.
        if (mode == 0 && p == "LDST_IMM9")
            base.insert(2, "u");
        if (mode == 2)
            base.insert(2, "t");
        return {base};
    }
    if (p == "LDR_LIT")
        return i == 4 ? L({"ldrsw"}) : i == 6 ? L({"prfm"}) : L({"ldr"});
    if (p == "LDSTP") {
        // Mode 0 is the no-allocate form. Index 17 is opc 1, v 0, mode 0 and a load, the
        // signed-word LDNP that k_differences lists because LLVM has no such instruction.
        unsigned opc = i >> 4, v = i >> 3 & 1, mode = i >> 1 & 3, l = i & 1;
        if (opc == 1 && !v && l)
            return L({"ldpsw"});
        return {std::string(l ? "ld" : "st") + (mode == 0 ? "np" : "p")};
    }
    if (p == "LDSTX") {
        // The acquire and release bit o0 is not in the index, so the exclusive forms accept both
        // names, such as ldxr and ldaxr.
        unsigned size = i >> 3, o2 = i >> 2 & 1, l = i >> 1 & 1, o1 = i & 1;
        if (o1)
            return l ? L({"ldxp", "ldaxp"}) : L({"stxp", "stlxp"});
        if (o2)
            return {(l ? "ldar" : "stlr") + sfx(size)};
        return l ? std::vector<std::string>{"ldxr" + sfx(size), "ldaxr" + sfx(size)}
                 : std::vector<std::string>{"stxr" + sfx(size), "stlxr" + sfx(size)};
    }
    if (p == "LOGIC_REG")
        return std::vector<std::vector<std::string>>{
            L({"and"}), L({"bic"}), L({"orr", "mov"}),  L({"orn", "mvn"}),
            L({"eor"}), L({"eon"}), L({"ands", "tst"}), L({"bics"})}[i & 7];
    if (p == "ADDSUB_SREG")
        return std::vector<std::vector<std::string>>{
            L({"add"}), L({"adds", "cmn"}), L({"sub", "neg"}), L({"subs", "cmp", "negs"})}[i & 3];
    if (p == "ADDSUB_EXT")
        return std::vector<std::vector<std::string>>{L({"add", "mov"}), L({"adds", "cmn"}),
                                                     L({"sub"}), L({"subs", "cmp"})}[i & 3];
    if (p == "ADC")
        return std::vector<std::vector<std::string>>{L({"adc"}), L({"adcs"}), L({"sbc", "ngc"}),
                                                     L({"sbcs", "ngcs"})}[i & 3];
    if (p == "CCMP")
        return (i >> 1 & 1) ? L({"ccmp"}) : L({"ccmn"});
    if (p == "CSEL")
        return std::vector<std::vector<std::string>>{L({"csel"}), L({"csinc", "cinc", "cset"}),
                                                     L({"csinv", "cinv", "csetm"}),
                                                     L({"csneg", "cneg"})}[i & 3];
    if (p == "DP1") {
        // Bits above the low six select the 64-bit table. Opcode 2 is rev for 32-bit registers but
        // rev32 for 64-bit ones, and the empty name fills the slot of opcode 3, which has no
        // 32-bit form.
        const char *w32[] = {"rbit", "rev16", "rev", "", "clz", "cls"},
                   *w64[] = {"rbit", "rev16", "rev32", "rev", "clz", "cls"};
        return {(i >> 6 ? w64 : w32)[i & 63]};
    }
    if (p == "DP2") {
        // The opcodes are sparse, so they are looked up by number; those left out are unallocated.
        std::map<unsigned, const char *> m = {
            {2, "udiv"},     {3, "sdiv"},     {8, "lsl"},      {9, "lsr"},     {10, "asr"},
            {11, "ror"},     {16, "crc32b"},  {17, "crc32h"},  {18, "crc32w"}, {19, "crc32x"},
            {20, "crc32cb"}, {21, "crc32ch"}, {22, "crc32cw"}, {23, "crc32cx"}};
        return {m[i & 63]};
    }
    if (p == "DP3") {
        // The key is op31 followed by o0: 10 is binary 101 0, umaddl, and 11 is its subtracting
        // partner umsubl.
        std::map<unsigned, std::vector<std::string>> m = {
            {0, L({"madd", "mul"})},       {1, L({"msub", "mneg"})}, {2, L({"smaddl", "smull"})},
            {3, L({"smsubl", "smnegl"})},  {4, L({"smulh"})},        {10, L({"umaddl", "umull"})},
            {11, L({"umsubl", "umnegl"})}, {12, L({"umulh"})}};
        return m[i & 15];
    }
    if (p == "FP2") {
        const char *n[] = {"fmul", "fdiv",   "fadd",   "fsub", "fmax",
                           "fmin", "fmaxnm", "fminnm", "fnmul"};
        return {n[i & 15]};
    }
    if (p == "FP1") {
        std::map<unsigned, const char *> m = {
            {0, "fmov"},    {1, "fabs"},    {2, "fneg"},    {3, "fsqrt"},  {4, "fcvt"},
            {5, "fcvt"},    {7, "fcvt"},    {8, "frintn"},  {9, "frintp"}, {10, "frintm"},
            {11, "frintz"}, {12, "frinta"}, {14, "frintx"}, {15, "frinti"}};
        return {m[i & 63]};
    }
    if (p == "FCMP")
        return (i >> 1 & 1) ? L({"fcmpe"}) : L({"fcmp"});
    if (p == "FCCMP")
        return L({"fccmp", "fccmpe"});
    if (p == "FCSEL")
        return L({"fcsel"});
    if (p == "FMOV_IMM")
        return L({"fmov"});
    if (p == "FP3") {
        const char *n[] = {"fmadd", "fmsub", "fnmadd", "fnmsub"};
        return {n[i & 3]};
    }
    if (p == "FCVT_INT" || p == "FCVT_FIX") {
        // The rounding letter is picked by rmode from "npmz": rmode 3 with opc 1 builds fcvtzu.
        // The branches before it take out the opc values whose names do not depend on rmode.
        unsigned rmode = i >> 3 & 3, opc = i & 7;
        if (opc >= 6)
            return L({"fmov"});
        if (opc == 2 || opc == 3)
            return {opc == 2 ? "scvtf" : "ucvtf"};
        if (opc >= 4)
            return {opc == 4 ? "fcvtas" : "fcvtau"};
        return {std::string("fcvt") + "npmz"[rmode] + (opc ? "u" : "s")};
    }
    // A pattern without a branch above, the SIMD_ ones among them, accepts any mnemonic; for those
    // the sweep compares names only when a word is written lane by lane.
    return {};
}

std::string hex(uint32_t w)
{
    char b[16];
    snprintf(b, sizeof b, "%08X", w);
    return b;
}

// The names LLVM may print for a word that the lane-by-lane writer accepts. The set is shared by
// all forms, so it shows that a word is one of these instructions, not which one. Aliases such as
// mov have to be listed too.
const std::set<std::string> k_fast_mnemonics = {"movi", "dup",  "mov",  "ins",  "umov", "and",
                                                "bic",  "orr",  "orn",  "eor",  "add",  "sub",
                                                "fadd", "fsub", "fmul", "fdiv", "fmla", "fmls"};

// All words are built first and passed to one llvm-mc run. Its warnings tell which words are
// invalid and its output holds one line for each of the others, in order; the two are then joined
// again by position and compared with the table word by word.
TEST(A64Llvm, SweepAgreesWithTheDisassembler)
{
    unsigned n = 0;
    const KivA64Pattern *p = kiv_a64_patterns(&n);
    // The fixed seed makes every run test the same words, so a failure can be repeated.
    std::mt19937 rng(20261231);
    std::vector<uint32_t> words;
    for (unsigned i = 0; i < n; i++) {
        // About 12288 words are spread over a pattern's cases, with at least 24 each: 16 cases get
        // 768 apiece, while 1024 cases would get only 12 and so are raised to 24.
        unsigned per = std::max(24u, 12288u / p[i].case_count);
        for (unsigned k = 0; k < p[i].case_count; k++)
            for (unsigned s = 0; s < per; s++) {
                /* The first two samples leave the free bits all clear and all set. */
                uint32_t w = s == 0 ? 0 : s == 1 ? ~0u : (uint32_t)rng();
                // The pattern's fixed bits are forced after sampling, so even the all-clear and
                // all-set samples belong to it.
                w = (w & ~p[i].mask) | p[i].value;
                unsigned sh = 0;
                // The case number is unpacked with the last field in its lowest bits. With a first
                // field of 2 bits and a last field of 3, case 22 (binary 10110) puts 110 in the
                // last field and 10 in the first.
                for (unsigned f = p[i].field_count; f-- > 0;) {
                    uint32_t m = (1u << p[i].fields[f].width) - 1;
                    w = (w & ~(m << p[i].fields[f].lo)) | (((k >> sh) & m) << p[i].fields[f].lo);
                    sh += p[i].fields[f].width;
                }
                words.push_back(w);
            }
    }
    for (int r = 0; r < 200000; r++)
        words.push_back((uint32_t)rng());
    /* The forms the lane-by-lane writer knows, with their free bits random. */
    for (const FastForm &f : k_fast_forms)
        for (int r = 0; r < 400; r++) {
            // Bits under the mask identify the form and are forced, while the rest stay random.
            uint32_t w = ((uint32_t)rng() & ~f.mask) | f.value;
            // The cleared bits, 16-18 and 5-9, are the eight immediate bits. Chance alone would
            // make them all zero in one word of 256, so every second sample is given that case.
            if (f.value == 0x0F000400u && (r & 1))
                w &= ~0x000703E0u; /* MOVI with a zero immediate */
            words.push_back(w);
        }

    // The result is ignored because the directory usually exists from an earlier run; a real
    // failure shows when the input file is opened.
    mkdir(k_dir.c_str(), 0755);
    std::string in = k_dir + "/sweep.txt", out = k_dir + "/sweep.out", err = k_dir + "/sweep.err";
    {
        FILE *f = fopen(in.c_str(), "w");
        ASSERT_TRUE(f) << in;
        // Each word takes one line, lowest byte first as it lies in memory: 0xD65F03C0 is written
        // 0xc0 0x03 0x5f 0xd6. The line number in a warning then identifies the word.
        for (uint32_t w : words)
            fprintf(f, "0x%02x 0x%02x 0x%02x 0x%02x\n", w & 255, w >> 8 & 255, w >> 16 & 255,
                    w >> 24);
        // Closing flushes the text, which must be complete before llvm-mc reads it.
        fclose(f);
    }
    // The feature list decides which words LLVM calls valid, so changing it can also change which
    // rows of k_differences are needed. Output and warnings go to separate files because they are
    // parsed differently.
    std::string cmd = std::string(TROQ_LLVM_MC) +
                      " --disassemble -triple=aarch64 -mattr=+crc,+aes,+sha2,+fp-armv8,+neon < " +
                      in + " > " + out + " 2> " + err;
    // Invalid encodings are only warnings, so a sweep full of them still ends with status 0.
    ASSERT_EQ(run(cmd), 0) << cmd;

    std::vector<bool> invalid(words.size());
    std::istringstream es(slurp(err));
    std::regex bad(R"(^<stdin>:(\d+):\d+: warning: invalid instruction encoding)");
    std::string line;
    while (std::getline(es, line)) {
        std::smatch m;
        if (std::regex_search(line, m, bad)) {
            // LLVM counts lines from 1 and the words are counted from 0.
            size_t at = std::stoul(m[1]) - 1;
            ASSERT_LT(at, words.size());
            invalid[at] = true;
        }
        // Any real error would leave lines out of the output and shift the pairing of text and
        // words, so the test stops here.
        ASSERT_EQ(line.find("error:"), std::string::npos) << line;
    }
    std::vector<std::string> text;
    std::istringstream os(slurp(out));
    // Instructions are the lines that begin with a tab; the .text directive does too and has to be
    // skipped. The tab is dropped, so each kept line starts with its mnemonic.
    while (std::getline(os, line))
        if (line.size() > 1 && line[0] == '\t' && line.compare(0, 6, "\t.text") != 0)
            text.push_back(line.substr(1));

    size_t t = 0, mismatches = 0, wrong = 0, fast = 0;
    // kiv_a64_fast_simd writes its code to a file, but only its answer is wanted here, so the text
    // is thrown away.
    FILE *null = fopen("/dev/null", "w");
    ASSERT_TRUE(null);
    std::map<const char *, size_t> used;
    // Holds the keys of failures already printed. The checks below build different keys, so they
    // can share one set.
    std::set<std::string> reported;
    for (size_t k = 0; k < words.size(); k++) {
        uint32_t w = words[k];
        Decoded d = decode(w);
        std::string llvm;
        if (!invalid[k]) {
            ASSERT_LT(t, text.size()) << "disassembly shorter than the valid words";
            // Only valid words have a line of output, so t moves on for those alone. One step too
            // many or too few would pair all later words with the wrong text, which the size check
            // after the loop would show.
            llvm = text[t++];
        }
        bool valid = !invalid[k];
        /* A word written out lane by lane must be one of those forms, as LLVM reads it. */
        if (d.p && !strncmp(d.p->name, "SIMD_", 5) && kiv_a64_fast_simd(null, w)) {
            // Counted so that the test can tell at the end whether this check saw enough words to
            // mean anything.
            fast++;
            std::string mn = valid ? llvm.substr(0, llvm.find_first_of("\t ")) : "invalid";
            if (!k_fast_mnemonics.count(mn) && reported.insert("fast " + mn).second)
                ADD_FAILURE() << hex(w) << " is written lane by lane, but LLVM: "
                              << (valid ? llvm : "invalid");
        }
        if (valid != d.defined) {
            const Difference *why = nullptr;
            // The loop does not stop at the first match, so when several rows fit, the last one is
            // credited with the word.
            for (const Difference &x : k_differences)
                if (x.ours == d.defined && x.match(w, d))
                    why = &x;
            if (why) {
                used[why->why]++;
            } else if (mismatches++ < 400 &&
                       reported
                           .insert(std::string(d.p ? d.p->name : "-") + std::to_string(d.idx) +
                                   " " + llvm.substr(0, llvm.find_first_of("\t ")))
                           .second) {
                ADD_FAILURE() << hex(w) << ": " << (d.p ? d.p->name : "no pattern") << " case "
                              << d.idx << " is " << (d.defined ? "defined" : "undefined")
                              << ", LLVM: " << (valid ? llvm : "invalid");
            }
            // One side has no instruction here, so there are no names to compare.
            continue;
        }
        // Both sides agree by now, so an invalid word is finished, and a word without a pattern
        // has no case to look up.
        if (!valid || !d.p)
            continue;
        std::string mn = llvm.substr(0, llvm.find_first_of("\t "));
        std::vector<std::string> ok = mnemonics(d.p->name, d.idx);
        if (ok.empty() || std::find(ok.begin(), ok.end(), mn) != ok.end())
            continue;
        /* One report per case and mnemonic. */
        if (wrong++ < 400 &&
            reported.insert(std::string(d.p->name) + std::to_string(d.idx) + " " + mn).second)
            ADD_FAILURE() << hex(w) << ": " << d.p->name << " case " << d.idx
                          << " but LLVM: " << llvm;
    }
    fclose(null);
    // If kiv_a64_fast_simd began to refuse its forms, the check on its words would pass with
    // nothing tested; this minimum catches that.
    EXPECT_GT(fast, 2000u);
    EXPECT_EQ(t, text.size()) << "disassembly longer than the valid words";
    // These totals also include the disagreements that were not printed, either as repeats or
    // beyond the limit of 400.
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(wrong, 0u);
    /* Every listed difference still happens; a stale row would hide nothing but mislead. */
    for (const Difference &x : k_differences)
        EXPECT_GT(used[x.why], 0u) << x.why;
}

/* Branch words from a program of our own assembly and C, with the targets llvm-objdump prints. */
TEST(A64Llvm, BranchTargetsAgreeWithObjdump)
{
    mkdir(k_dir.c_str(), 0755);
    std::string src = std::string(TROQ_SOURCE_DIR) + "/tests/common/cpu/aarch64/fixtures/";
    std::string elf = k_dir + "/branches.elf", dis = k_dir + "/branches.dis";
    // Building for the bare target without host headers or libraries lets the fixtures compile on
    // any host whose clang supports AArch64.
    std::string cc =
        std::string(TROQ_CLANG) + " --target=aarch64-none-elf -O2 -ffreestanding -fno-builtin -c ";
    ASSERT_EQ(run(cc + src + "branches.S -o " + k_dir + "/branches_s.o"), 0);
    ASSERT_EQ(run(cc + src + "branches.c -o " + k_dir + "/branches_c.o"), 0);
    // The text address needs more than 32 bits, so a target calculation that cut the program
    // counter short would give a wrong answer.
    ASSERT_EQ(run(std::string(TROQ_LLD) + " -Ttext=0x7100000000 -e _start -o " + elf + " " + k_dir +
                  "/branches_s.o " + k_dir + "/branches_c.o"),
              0);
    ASSERT_EQ(run(std::string(TROQ_LLVM_OBJDUMP) + " -d " + elf + " > " + dis), 0);

    /* "  7100000010: 14000004     \tb\t0x7100000020 <x>" */
    std::regex row(R"(^\s*([0-9a-f]+):\s+([0-9a-f]{8})\s+(\S+)\s*(.*)$)");
    // The address in front of the symbol name is the target. Matching up to the "<" passes over
    // other operands, such as the bit number of tbz.
    std::regex target(R"(0x([0-9a-f]+)\s*<)");
    std::istringstream is(slurp(dis));
    std::string line;
    std::map<int, unsigned> kinds;
    while (std::getline(is, line)) {
        std::smatch m, tm;
        // Headings, symbol lines and blank lines do not have the form of an instruction row.
        if (!std::regex_match(line, m, row))
            continue;
        uint64_t pc = std::stoull(m[1], nullptr, 16);
        uint32_t w = (uint32_t)std::stoul(m[2], nullptr, 16);
        std::string mn = m[3], ops = m[4];
        const KivA64Case *c = kiv_a64_decode(w);
        // The test for "b." at position 0 takes in all conditional branches, such as b.eq, without
        // matching bl or br.
        bool direct = mn == "b" || mn == "bl" || mn.rfind("b.", 0) == 0 || mn == "cbz" ||
                      mn == "cbnz" || mn == "tbz" || mn == "tbnz";
        if (!direct) {
            // A direct branch kind given to any other instruction fails here, so the check works
            // in both directions.
            EXPECT_TRUE(c->kind == KIV_FLOW_PLAIN || c->kind == KIV_FLOW_RET ||
                        c->kind == KIV_FLOW_BR || c->kind == KIV_FLOW_BLR)
                << line;
            continue;
        }
        ASSERT_TRUE(std::regex_search(ops, tm, target)) << line;
        // In the sample row above, 14000004 holds an offset of 4 words, 16 bytes, so from
        // 0x7100000010 the target is 0x7100000020.
        EXPECT_EQ(kiv_a64_target(w, pc), std::stoull(tm[1], nullptr, 16)) << line;
        // Conditional, compare-and-branch and test-and-branch instructions all share the one kind
        // KIV_FLOW_BC.
        int want = mn == "b" ? KIV_FLOW_B : mn == "bl" ? KIV_FLOW_BL : KIV_FLOW_BC;
        EXPECT_EQ(c->kind, want) << line;
        kinds[want]++;
    }
    /* The fixture has enough of each kind for the comparison to mean something. */
    EXPECT_GE(kinds[KIV_FLOW_B], 8u);
    EXPECT_GE(kinds[KIV_FLOW_BL], 8u);
    EXPECT_GE(kinds[KIV_FLOW_BC], 40u);
}

} // namespace

/* The interpreter text and the one-instruction step functions, compiled for the code
 * module's target (x86-64 Windows, freestanding) against the run-time library's own
 * vocabulary (rtlib.h), with every warning an error. */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "common/cpu/aarch64/aarch64.h"
#include "common/printed.h"

namespace {

// One directory in the build tree for all units; each caller passes its own file name, so one unit
// does not overwrite another.
const std::string k_dir = std::string(TROQ_BINARY_DIR) + "/a64_text";

/* Compiles one unit; returns the compiler's output, empty on success. */
std::string compile(const std::string &name, const std::string &text, const char *extra = "")
{
    // The result is ignored because the directory usually exists already; if it could not be made,
    // opening the source file below fails and reports it.
    mkdir(k_dir.c_str(), 0755);
    std::string src = k_dir + "/" + name + ".c";
    FILE *f = fopen(src.c_str(), "w");
    if (!f)
        return "cannot write " + src;
    /* rtlib.h has no kiv_fetch: only the checked loop calls it, and the library does not build that loop. */
    fprintf(f,
            "#include \"common/cpu/recompiler/rtlib/rtlib.h\"\nvoid kiv_fetch(CPU *c, u64 pc, u32 "
            "*w);\n%s",
            text.c_str());
    // Closing flushes the text to disk, which must happen before the compiler reads the file.
    fclose(f);
    // -c stops at the object file, so the generated code is compiled but never linked or run. The
    // redirection is needed because popen reads standard output only, while compilers report on
    // standard error.
    std::string cmd = std::string(TROQ_CLANG) +
                      " --target=x86_64-pc-windows-msvc -ffreestanding -std=c11 -O0 " +
                      "-Wall -Wextra -Werror " + extra + " -I" + TROQ_SOURCE_DIR + "/src -c " +
                      src + " -o " + k_dir + "/" + name + ".obj 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char line[4096];
    // Reads to the end of the output before pclose, so the compiler is not stopped by a full or
    // closed pipe. A line longer than the buffer just arrives in several pieces.
    while (p && fgets(line, sizeof line, p))
        out += line;
    int rc = p ? pclose(p) : -1;
    // An empty string means success to the callers, so a failure that printed nothing must be
    // given a text of its own.
    if (rc != 0 && out.empty())
        out = "compiler failed: " + cmd;
    // Output of a successful run is dropped; that of a failed run is cut to 20000 characters to
    // keep the test log readable.
    return rc == 0 ? std::string() : out.substr(0, 20000);
}

// Generates the interpreter in its three modes and checks the function head, the way each mode
// gets its instruction word and the number of dispatch entries, then compiles the text.
TEST(A64Interp, EveryModeCompilesWarningFree)
{
    struct Mode {
        const char *name;
        void (*write)(FILE *);
        const char *head;
    } modes[] = {
        {"step", [](FILE *f) { kiv_a64_interp(f, 1); },
         "u64 kiv_step(CPU* RESTRICT c,u32 w,u64 pc){\n"},
        {"loop", [](FILE *f) { kiv_a64_interp(f, 0); },
         "void kiv_interp(CPU* RESTRICT c,u64 e){\n"},
        {"checked", [](FILE *f) { kiv_a64_interp_checked(f); },
         "void kiv_interp(CPU* RESTRICT c,u64 e){\n"},
    };
    for (const Mode &m : modes) {
        SCOPED_TRACE(m.name);
        std::string text = printed(m.write);
        // With start position 0, rfind can match only at the beginning, which makes this a prefix
        // test.
        EXPECT_EQ(text.rfind(m.head, 0), 0u);
        bool checked = std::string(m.name) == "checked";
        // The modes differ in where the word comes from: the checked loop calls kiv_fetch, the
        // plain loop reads RD32(pc), and the step function gets it as an argument and must contain
        // neither.
        EXPECT_EQ(text.find("kiv_fetch(c,pc,&w);") != std::string::npos, checked);
        EXPECT_EQ(text.find("w=RD32(pc);") != std::string::npos, std::string(m.name) == "loop");
        /* Each of the 983 non-empty buckets dispatches; the rest fall to the default. */
        size_t buckets = 0;
        // The searched text is a label followed by its first mask test, so it occurs once per
        // bucket however many patterns that bucket tries.
        for (size_t p = text.find(":\n if((w&"); p != std::string::npos;
             p = text.find(":\n if((w&", p + 1))
            buckets++;
        EXPECT_EQ(buckets, 983u);
        EXPECT_EQ(compile(std::string("interp_") + m.name, text), "");
    }
}

/* A word that decodes to case k of pattern p, found from the pattern's value and fields. */
bool word_of(const KivA64Pattern &p, unsigned k, std::mt19937 &rng, uint32_t *out)
{
    // The first try leaves the free bits zero, the later ones take them at random. Some zero words
    // hit a reserved encoding, which the decoder sends to another case.
    for (int tries = 0; tries < 4000; tries++) {
        uint32_t w = tries ? (uint32_t)rng() : 0;
        // Fixed bits come from the pattern; the other bits keep what was drawn.
        w = (w & ~p.mask) | p.value;
        unsigned sh = 0;
        for (unsigned f = p.field_count; f-- > 0;) {
            uint32_t m = (1u << p.fields[f].width) - 1;
            // The inverse of the table's index expression, with the last field taking the low bits
            // of k. For k = 5, a last field of width 1 gets 1 and a first field of width 2 gets 2.
            w = (w & ~(m << p.fields[f].lo)) | (((k >> sh) & m) << p.fields[f].lo);
            sh += p.fields[f].width;
        }
        // Compared by address, so a word that lands in another case, even one with the same text,
        // does not count.
        if (kiv_a64_decode(w) == &p.cases[k]) {
            *out = w;
            return true;
        }
    }
    // No word was found; the caller decides whether that is acceptable for this pattern.
    return false;
}

// Puts one step function for each reachable defined case into a single source text and compiles it
// once, which is far quicker than one compiler run per case.
TEST(A64Interp, StaticStepOfEveryDefinedCaseCompiles)
{
    unsigned n = 0;
    const KivA64Pattern *p = kiv_a64_patterns(&n);
    // The fixed seed gives the same words, and so the same source text, on each run.
    std::mt19937 rng(7);
    std::string text;
    char name[64];
    unsigned count = 0;
    // The running number gives each function its own name, since they all share one unit.
    auto add = [&](uint32_t w, uint64_t pc) {
        snprintf(name, sizeof name, "step_%u", count++);
        text += printed([&](FILE *f) { kiv_a64_static_step(f, w, pc, name); });
    };
    for (unsigned i = 0; i < n; i++)
        for (unsigned k = 0; k < p[i].case_count; k++) {
            uint32_t w;
            if (p[i].cases[k].kind == KIV_FLOW_UNDEF)
                continue;
            /* FMOV of a half-precision register: its cases exist but check 10 keeps them out of reach. */
            if (!word_of(p[i], k, rng, &w)) {
                // FCVT_INT is the only pattern that may have defined cases no word reaches; in any
                // other pattern this is a failure.
                EXPECT_STREQ(p[i].name, "FCVT_INT") << "case " << k;
                continue;
            }
            // Addresses from 0x80000000 up are printed as ULL literals, so this form is compiled
            // too; the SIMD words below use 0x1000, which prints in decimal.
            add(w, 0x80000000ull + 4 * count);
        }
    // Words for the SIMD forms, with 0 at the end so that the body of an undefined instruction is
    // compiled as well.
    const uint32_t simd[] = {0x6F00E403, 0x4E080C20, 0x4E0C1C41, 0x6E0C2462, 0x4E183C83,
                             0x4EA11C20, 0x0E221C20, 0x6E221C20, 0x4EE28420, 0x6E22D420,
                             0x4E22CC20, 0x4F8210A0, 0x5FC21820, 0x00000000};
    for (uint32_t w : simd)
        add(w, 0x1000);
    /* A PLAIN body never jumps to N_, so the label can go unused there. */
    EXPECT_EQ(compile("static_steps", text, "-Wno-unused-label"), "");
}

// Fixes the exact text for four bodies: a plain one, an undefined one, a return and a direct SIMD
// form. The N_ label returns pc + 4, so 0x1000 gives 4100, while the undefined body returns pc
// itself and does not move on.
TEST(A64Interp, StaticStepText)
{
    struct Row {
        uint32_t w;
        uint64_t pc;
        const char *want;
    } rows[] = {
        {0xD503305F, 0x1000,
         "u64 s(CPU* RESTRICT c){ u8* const M=c->mem; (void)M;\n { const u32 w=0xD503305Fu; const "
         "u64 pc=4096;  "
         "(void)w; (void)pc; c->excl_on=0; return pc+4; }\n N_: return 4100;\n}\n"},
        {0x00000000, 0x80000000ull,
         "u64 s(CPU* RESTRICT c){ u8* const M=c->mem; (void)M;\n { const u32 w=0x00000000u; const "
         "u64 pc=0x80000000ULL;"
         "  (void)w; (void)pc; c->rt->undef(c,pc,w); return pc; }\n N_: return "
         "0x80000004ULL;\n}\n"},
        {0xD65F03C0, 0x2000,
         "u64 s(CPU* RESTRICT c){ u8* const M=c->mem; (void)M;\n { const u32 w=0xD65F03C0u; const "
         "u64 pc=8192; "
         "const u32 f_rn=(w>>5)&31;  (void)w; (void)pc; return RX(f_rn); }\n N_: return "
         "8196;\n}\n"},
        {0x6F00E403, 0x10,
         "u64 s(CPU* RESTRICT c){ u8* const M=c->mem; (void)M;\n { const u32 w=0x6F00E403u; const "
         "u64 pc=16;  "
         "(void)w; (void)pc; c->v[3].d[0]=0; c->v[3].d[1]=0; return pc+4; }\n N_: return 20;\n}\n"},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(printed([&](FILE *f) { kiv_a64_static_step(f, r.w, r.pc, "s"); }), r.want)
            << std::hex << r.w;
    }
}

// A recognised word makes the writer return 1 and print its statements; any other word must return
// 0 and print nothing. Forms that write only 64 bits must also clear d[1], as the architecture
// zeroes the upper half. In the scalar FMLA row, bit 11 is the high index bit and bit 21 the low
// one, so 1 and 0 select lane 2.
TEST(A64Interp, FastSimdForms)
{
    struct Row {
        uint32_t w;
        const char *asm_text; /* what the word is */
        const char *want;     /* the text, or null when the word is not one of the forms */
    } rows[] = {
        {0x6F00E403, "movi v3.2d, #0", "c->v[3].d[0]=0; c->v[3].d[1]=0;"},
        {0x4F00E403, "movi v3.16b, #0", "c->v[3].d[0]=0; c->v[3].d[1]=0;"},
        {0x4F00E423, "movi v3.16b, #1", nullptr},
        {0x4EA11C20, "mov v0.16b, v1.16b", "c->v[0].d[0]=c->v[1].d[0]; c->v[0].d[1]=c->v[1].d[1];"},
        {0x0EA11C20, "mov v0.8b, v1.8b", "c->v[0].d[0]=c->v[1].d[0]; c->v[0].d[1]=0;"},
        {0x4E183C83, "mov x3, v4.d[1]", "SETX(3,(u64)c->v[4].d[1]);"},
        {0x0E0C3C83, "mov w3, v4.s[1]", "SETX(3,(u64)c->v[4].s[1]);"},
        {0x0E183C83, "umov with q = 0 and a doubleword lane", nullptr},
        {0x4E0C1C41, "mov v1.s[1], w2", "c->v[1].s[1]=(u32)RX(2);"},
        {0x6E0C2462, "mov v2.s[1], v3.s[1]", "c->v[2].s[1]=c->v[3].s[1];"},
        {0x4E080C20, "dup v0.2d, x1",
         "{ u64 e_=(u64)RX(1); V128 r; r.d[0]=e_; r.d[1]=e_; c->v[0]=r; }"},
        {0x0E221C20, "and v0.8b, v1.8b, v2.8b",
         "{ V128 a_=c->v[1], b_=c->v[2], r; r.d[0]=a_.d[0]&b_.d[0]; r.d[1]=0; c->v[0]=r; }"},
        {0x6E221C20, "eor v0.16b, v1.16b, v2.16b",
         "{ V128 a_=c->v[1], b_=c->v[2], r; r.d[0]=a_.d[0]^b_.d[0]; r.d[1]=a_.d[1]^b_.d[1]; "
         "c->v[0]=r; }"},
        {0x4EE28420, "add v0.2d, v1.2d, v2.2d",
         "{ V128 a_=c->v[1], b_=c->v[2], r; r.d[0]=(u64)(a_.d[0]+b_.d[0]); "
         "r.d[1]=(u64)(a_.d[1]+b_.d[1]); c->v[0]=r; }"},
        {0x4E62D420, "fadd v0.2d, v1.2d, v2.2d",
         "{ V128 a_=c->v[1], b_=c->v[2], d_=c->v[0], r; "
         "r.d[0]=(u64)kiv_fp_binary(c,a_.d[0],b_.d[0],64,KIV_FP_ADD); "
         "r.d[1]=(u64)kiv_fp_binary(c,a_.d[1],b_.d[1],64,KIV_FP_ADD); c->v[0]=r; }"},
        {0x5F8210A0 | (1u << 11), "fmla s0, s5, v2.s[2]",
         "{ u32 e_=c->v[2].s[2]; SETSB(0,kiv_fp_fma(c,c->v[0].s[0],c->v[5].s[0],e_,32)); }"},
        {0x4EA2CC20, "fmls v0.4s, v1.4s, v2.4s",
         "{ V128 a_=c->v[1], b_=c->v[2], d_=c->v[0], r; "
         "r.s[0]=(u32)kiv_fp_fma(c,d_.s[0],a_.s[0]^0x80000000u,b_.s[0],32); "
         "r.s[1]=(u32)kiv_fp_fma(c,d_.s[1],a_.s[1]^0x80000000u,b_.s[1],32); "
         "r.s[2]=(u32)kiv_fp_fma(c,d_.s[2],a_.s[2]^0x80000000u,b_.s[2],32); "
         "r.s[3]=(u32)kiv_fp_fma(c,d_.s[3],a_.s[3]^0x80000000u,b_.s[3],32); c->v[0]=r; }"},
        {0x4E20A400, "smaxp v0.16b, v0.16b, v0.16b", nullptr},
        {0xD503201F, "nop", nullptr},
    };
    for (const Row &r : rows) {
        // Assigned inside the lambda, so it is read only after printed has run the writer.
        int ok = 0;
        std::string got = printed([&](FILE *f) { ok = kiv_a64_fast_simd(f, r.w); });
        EXPECT_EQ(ok, r.want ? 1 : 0) << r.asm_text;
        // Checking for the empty string as well shows that a refused word left no partial text
        // behind.
        EXPECT_EQ(got, r.want ? r.want : "") << r.asm_text;
    }
}

} // namespace

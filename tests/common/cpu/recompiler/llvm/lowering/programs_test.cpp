// Whole programs of our own through discovery, code generation and the lowering: their
// modules must send no instruction through the library's kiv_step (Advanced SIMD words
// the lowering does not take become calls of kiv_simd, which the fallback count does not
// hold), and they must print what they print under qemu-aarch64, registers and flags
// included.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "common/cpu/aarch64/aarch64.h"
#include "common/cpu/recompiler/llvm/support.h"

namespace {

// What the program prints and its exit status under qemu-aarch64 as the console's CPU (DC ZVA
// clears 64 bytes there, as the library's DCZID_EL0 says).
bool qemu(const std::string &elf, std::string *out, int *status)
{
    std::string cmd =
        "timeout -k 5 120 " + std::string(TROQ_QEMU_AARCH64) + " -cpu cortex-a57 " + elf;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return false;
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out->append(buf, n);
    int st = pclose(p);
    if (!WIFEXITED(st) || WEXITSTATUS(st) == 126 || WEXITSTATUS(st) == 127)
        return false; // killed or not run
    *status = WEXITSTATUS(st);
    return true;
}

std::string shell_out(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// The guest's digests and cipher block (FIPS 180-4 and FIPS 197 inputs) against openssl's.
void expect_openssl_digests(const std::string &out)
{
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    struct Row {
        const char *label;
        std::string cmd;
    } rows[] = {
        {"sha256-abc", "printf abc | openssl dgst -sha256 -r"},
        {"sha256-448", "printf " + two + " | openssl dgst -sha256 -r"},
        {"sha1-abc", "printf abc | openssl dgst -sha1 -r"},
        {"aes128", "printf '\\000\\021\\042\\063\\104\\125\\146\\167\\210\\231\\252"
                   "\\273\\314\\335\\356\\377' | openssl enc -aes-128-ecb -nopad "
                   "-K 000102030405060708090a0b0c0d0e0f | od -An -tx1 | tr -d ' \\n'"},
    };
    for (const Row &row : rows) {
        std::string want = shell_out(row.cmd);
        want = want.substr(0, want.find_first_of(" \n"));
        ASSERT_GE(want.size(), 32u) << row.cmd << ": " << want;
        EXPECT_NE(out.find(std::string(row.label) + " " + want + "\n"), std::string::npos)
            << row.label << " want " << want << " in\n"
            << out;
    }
    EXPECT_NE(out.find("aes128-back 00112233445566778899aabbccddeeff\n"), std::string::npos) << out;
}

TEST(LoweringPrograms, ModulesPrintWhatQemuPrints)
{
    const std::string rt = "../../rtlib/guest/";
    const std::string flags = "-O2 -march=armv8-a+crc -mno-outline-atomics -fno-stack-protector "
                              "-ffp-contract=off -Wno-unused-command-line-argument";
    struct Program {
        const char *name, *source;
        bool general_only;        // C code kept off the vector registers (else: scalar code)
        bool simd_native = false; // every Advanced SIMD word is lowered without kiv_simd
        const char *extra = "";   // more compiler flags
    } programs[] = {
        {"arith", "arith.c", true},
        {"bits", "bits.c", true},
        {"ldst", "ldst.S", true},
        {"ldst_fp", "ldst_fp.S", false},
        {"excl", "excl.c", true},
        {"branches", "branches.c", true},
        {"crc", "crc.c", true},
        // Scalar floating point under every rounding mode, FZ, DN and AHP (the library's
        // own test program), and our kernels: n-body, a matrix product, an FFT.
        {"fp", "fp.c", false},
        {"fp_kernels", "../../llvm/lowering/guest/fp_main.c", false},
        // Structure copies, channel swaps, byte shuffles, table lookups and element copies.
        {"simd", "../../llvm/lowering/guest/simd_main.c", false, true},
        // SHA-256, SHA-1 and AES-128 over the FIPS vectors, dot products, saturating
        // arithmetic, narrowing, rounding and conversions.
        {"vec", "../../llvm/lowering/guest/vec_main.c", false, true, " -march=armv8-a+crc+crypto"},
    };
    for (const Program &p : programs) {
        SCOPED_TRACE(p.name);
        std::string elf, log, why;
        ASSERT_TRUE(guest_build(std::string("lowering_") + p.name,
                                {rt + "start.S", rt + "shim.c", rt + p.source},
                                flags + p.extra +
                                    (p.general_only ? " -mgeneral-regs-only"
                                                    : " -fno-math-errno -fno-vectorize"
                                                      " -fno-slp-vectorize"),
                                &elf, &log))
            << log;
        GuestElf g;
        ASSERT_TRUE(guest_load(elf, &g, &why)) << why;
        KivCodeImage view = g.view();
        KivCodegen cg = {};
        kiv_codegen_analyze(&cg, &view, 1, nullptr, 0, 1);
        std::string want;
        int want_status = -1;
        ASSERT_TRUE(qemu(g.path, &want, &want_status)) << TROQ_QEMU_AARCH64 << " " << g.path;
        ASSERT_NE(want.find("nzcv="), std::string::npos) << want; // the registers were printed
        if (p.simd_native) {
            std::string text = module_text(&cg, &why);
            ASSERT_FALSE(text.empty()) << why;
            // The words that went to the executor (its third argument).
            std::string left;
            for (size_t at = text.find("call i32 @kiv_simd("); at != std::string::npos;
                 at = text.find("call i32 @kiv_simd(", at + 1)) {
                size_t arg = text.find("i32 ", text.find(',', text.find(',', at) + 1));
                char b[16];
                snprintf(b, sizeof b, " %08x",
                         (uint32_t)strtoul(text.c_str() + arg + 4, nullptr, 10));
                left += b;
            }
            EXPECT_EQ(left, "") << "Advanced SIMD words went to the executor";
            if (!strcmp(p.name, "simd")) {
                EXPECT_EQ(text.find("@llvm.x86.ssse3.pshuf.b.128(") != std::string::npos,
                          kiv_ir_host.x86 && kiv_ir_host.sse42)
                    << "the table lookups use the host's byte shuffle exactly when it has one";
            }
        }
        unsigned fallbacks = 0;
        void *dll = module_build(&cg, std::string("lowering_") + p.name, &fallbacks, &why);
        ASSERT_NE(dll, nullptr) << why;
        EXPECT_EQ(fallbacks, 0u);
        ThreadRun r = run_on_thread(g, &cg, dll, g.entry);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.status, want_status);
        if (!strcmp(p.name, "vec"))
            expect_openssl_digests(r.out);
        kiv_codegen_free(&cg);
    }
}

} // namespace

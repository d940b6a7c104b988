// Guest programs built from our own C and assembly run through the library's interpreter,
// loop and single-step forms, and must print the same text (registers included) and exit
// with the same status as under qemu-aarch64.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "harness.h"

namespace {

const std::string k_src =
    std::string(TROQ_SOURCE_DIR) + "/tests/common/cpu/recompiler/rtlib/guest/";

// Links start.S, the shim and one program into a static Linux executable at a fixed address.
bool build(const char *name, const char *source, bool general_only, std::string *elf,
           std::string *log)
{
    *elf = rt_dir("rtlib_guest") + "/" + name;
    std::string cmd =
        std::string(TROQ_CLANG) +
        " --target=aarch64-linux-gnu -march=armv8-a+crc+aes+sha2 -O2 -ffreestanding -fno-builtin"
        " -nostdlib -static -fno-pic -fno-stack-protector -mno-outline-atomics"
        " -fuse-ld=lld -Wl,--build-id=none -Wall -Wextra -Werror"
        " -fno-vectorize -fno-slp-vectorize " + // scalar code: the vector forms have tests of their own

        (general_only ? "-mgeneral-regs-only " : "") +
        k_src + "start.S " + k_src + "shim.c " + k_src + source + " -o " + *elf;
    return rt_shell(cmd, log) == 0;
}

bool qemu(const std::string &elf, std::string *out, int *status)
{
    // The console's CPU: DC ZVA clears 64 bytes there, as the library's DCZID_EL0 says.
    std::string cmd = std::string(TROQ_QEMU_AARCH64) + " -cpu cortex-a57 " + elf;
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

TEST(RtlibQemu, ProgramsMatchQemu)
{
    std::string why;
    ASSERT_NE(rtlib_dll(&why), nullptr) << why;
    struct Program {
        const char *name, *source;
        bool general_only; // C code kept off the vector registers
    } programs[] = {
        {"arith", "arith.c", true},      {"bits", "bits.c", true}, {"ldst", "ldst.S", true},
        {"ldst_fp", "ldst_fp.S", false}, {"excl", "excl.c", true}, {"branches", "branches.c", true},
        {"crc", "crc.c", true},          {"fp", "fp.c", false},    {"crypto", "crypto.c", false},
    };
    int nonzero_statuses = 0;
    for (const Program &p : programs) {
        SCOPED_TRACE(p.name);
        std::string elf, log, want;
        int want_status = -1;
        ASSERT_TRUE(build(p.name, p.source, p.general_only, &elf, &log)) << log;
        ASSERT_TRUE(qemu(elf, &want, &want_status)) << TROQ_QEMU_AARCH64 << " " << elf;
        ASSERT_NE(want.find("nzcv="), std::string::npos) << want; // the registers were printed
        // The exit status is main's result (the last x00 printed), so comparing it means
        // something.
        size_t x0 = want.rfind("x00=");
        ASSERT_NE(x0, std::string::npos) << want;
        EXPECT_EQ(want_status, (int)(strtoull(want.c_str() + x0 + 4, nullptr, 16) & 0xFF));
        nonzero_statuses += want_status != 0;
        for (int step : {0, 1}) {
            SCOPED_TRACE(step ? "kiv_step" : "kiv_interp");
            GuestRun r = rt_run_guest(elf, step);
            EXPECT_EQ(r.error, "");
            EXPECT_EQ(r.out, want);
            EXPECT_EQ(r.status, want_status);
        }
    }
    EXPECT_GT(nonzero_statuses, 0) << "every program exited with 0";
}

TEST(RtlibQemu, UnsignedEstimatesMatchQemu)
{
    std::string why;
    ASSERT_NE(rtlib_dll(&why), nullptr) << why;
    std::string elf, log, out;
    int status = -1;
    ASSERT_TRUE(build("estimate", "estimate.S", false, &elf, &log)) << log;
    ASSERT_TRUE(qemu(elf, &out, &status)) << TROQ_QEMU_AARCH64 << " " << elf;
    ASSERT_EQ(status, 0);
    ASSERT_GE(out.size(), 512u);
    auto urecpe = (uint32_t(KIV_ABI *)(uint32_t))rtlib_sym("urecpe32");
    auto ursqrte = (uint32_t(KIV_ABI *)(uint32_t))rtlib_sym("ursqrte32");
    ASSERT_TRUE(urecpe && ursqrte);
    for (uint32_t i = 0; i < 64; i++) {
        uint32_t x = i << 26 | ((i * 0x9e3779b9u) & 0x3ffffffu);
        uint32_t group = i / 4, lane = i % 4, re, rs;
        memcpy(&re, out.data() + group * 32 + lane * 4, 4);
        memcpy(&rs, out.data() + group * 32 + 16 + lane * 4, 4);
        EXPECT_EQ(urecpe(x), re) << std::hex << x;
        EXPECT_EQ(ursqrte(x), rs) << std::hex << x;
    }
}

// Our AES-128 and SHA-256 on the cryptographic instructions, run by the interpreter, give
// openssl's bytes for the same key and messages.
std::string line_value(const std::string &out, const std::string &key)
{
    size_t p = out.find(key + "=");
    if (p == std::string::npos)
        return "";
    p += key.size() + 1;
    return out.substr(p, out.find('\n', p) - p);
}

std::string hex_of_file(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    std::string h;
    int ch;
    while (f && (ch = fgetc(f)) != EOF) {
        char b[3];
        snprintf(b, sizeof b, "%02x", ch);
        h += b;
    }
    if (f)
        fclose(f);
    return h;
}

bool write_bytes(const std::string &path, const std::string &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    bool ok = f && fwrite(data.data(), 1, data.size(), f) == data.size();
    if (f && fclose(f))
        ok = false;
    return ok;
}

TEST(RtlibQemu, CryptoMatchesOpenssl)
{
    std::string why;
    ASSERT_NE(rtlib_dll(&why), nullptr) << why;
    std::string elf, log;
    // A name of its own: the comparison with qemu builds "crypto" at the same time.
    ASSERT_TRUE(build("crypto_openssl", "crypto.c", false, &elf, &log)) << log;
    GuestRun r = rt_run_guest(elf, 0);
    ASSERT_EQ(r.error, "");

    std::string dir = rt_dir("rtlib_crypto");
    std::string plain, big;
    for (int i = 0; i < 64; i++)
        plain += (char)(i < 16 ? i * 0x11 : i * 7 + 3);
    for (int i = 0; i < 1000; i++)
        big += (char)(i * 13 + 1);
    struct Msg {
        const char *key, *file;
        std::string data;
    } msgs[] = {
        {"sha256_abc", "abc.bin", "abc"},
        {"sha256_two", "two.bin", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"},
        {"sha256_big", "big.bin", big},
    };
    ASSERT_TRUE(write_bytes(dir + "/plain.bin", plain));
    std::string cmd = "openssl enc -aes-128-ecb -nopad -K 000102030405060708090a0b0c0d0e0f -in " +
                      dir + "/plain.bin -out " + dir + "/cipher.bin";
    ASSERT_EQ(rt_shell(cmd, &log), 0) << log;
    std::string want_aes = hex_of_file(dir + "/cipher.bin");
    EXPECT_EQ(want_aes.substr(0, 32), "69c4e0d86a7b0430d8cdb78070b4c55a"); // FIPS 197 C.1
    EXPECT_EQ(line_value(r.out, "aes"), want_aes);
    for (const Msg &m : msgs) {
        SCOPED_TRACE(m.key);
        ASSERT_TRUE(write_bytes(dir + "/" + m.file, m.data));
        std::string out;
        ASSERT_EQ(rt_shell("openssl dgst -sha256 -r " + dir + "/" + m.file, &out), 0) << out;
        EXPECT_EQ(line_value(r.out, m.key), out.substr(0, 64));
    }
}

// A word that reaches the undefined path is reported with its own pc and word.
TEST(RtlibQemu, RefusedWordNamesItsPcAndWord)
{
    std::string why;
    ASSERT_NE(rtlib_dll(&why), nullptr) << why;
    std::string elf, log, syms;
    ASSERT_TRUE(build("undef", "undef.S", false, &elf, &log)) << log;
    ASSERT_EQ(rt_shell(std::string(TROQ_LLVM_READELF) + " -s " + elf, &syms), 0) << syms;
    size_t p = syms.find(" refused");
    ASSERT_NE(p, std::string::npos) << syms;
    size_t start = syms.rfind(':', p) + 1; // "Num: Value Size ..." rows
    unsigned long long addr = strtoull(syms.c_str() + start, nullptr, 16);
    char want[80];
    snprintf(want, sizeof want, "undefined instruction 4e421420 at %llx", addr);
    for (int step : {0, 1}) {
        SCOPED_TRACE(step ? "kiv_step" : "kiv_interp");
        EXPECT_EQ(rt_run_guest(elf, step).error, want);
    }
}

} // namespace

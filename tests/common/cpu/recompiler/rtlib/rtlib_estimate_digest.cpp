// FRECPE and FRSQRTE of the library against qemu-aarch64 over every single-precision input:
// the guest runs the vector instruction over all 2^32 patterns in blocks of 2^18 and
// writes, per block, a multiply-add hash of each lane's results and the block's FPSR; the
// library's kiv_fp_unary computes the same digest. Minutes of work: this test carries the
// label "long" and is not part of the default pass.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

// Compares two tables of digests, one made by a generated guest program under qemu and one by the
// library. program() formats the block size, the block count and the hash multiplier into the
// assembly, so both sides work from the same constants. Both hash four interleaved lanes starting
// from zero and clear FPSR at each block, and BlockDigest describes the bytes the guest writes. A
// change to the hash, the lane order or the layout must be made on both sides.
constexpr uint32_t k_block_bits = 18;
// 2^14 = 16384 blocks of 262144 inputs each.
constexpr uint32_t k_blocks = 1u << (32 - k_block_bits);
// An odd multiplier can be undone modulo 2^32, so a single differing result always changes its
// lane's final hash.
constexpr uint32_t k_mul = 0x01000193u; // the hash multiplier of every lane

// Matches the guest's stores, 16 bytes of lanes and then 8 of FPSR. There is no padding, which
// lets the test compare with memcmp.
struct BlockDigest {
    uint32_t lane[4];
    uint64_t fpsr;
};
static_assert(sizeof(BlockDigest) == 24, "the guest's output layout");

std::string program(const char *insn)
{
    char a[2048];
    // The arguments below follow the order of the conversions in the text. x10 walks the output
    // buffer, w0 holds the first input of the block and v2 the hashes. Each inner loop handles
    // 65536 vectors of four inputs. All 393216 bytes are collected first and then written in a
    // loop that copes with partial writes.
    snprintf(a, sizeof a,
             "\t.text\n\t.globl _start\n_start:\n"
             "\tadrp x10, out\n\tadd x10, x10, :lo12:out\n\tmov x11, x10\n"
             "\tadrp x1, lanes\n\tldr q4, [x1, :lo12:lanes]\n"
             "\tmovi v5.4s, #4\n\tldr w1, =%u\n\tdup v6.4s, w1\n"
             "\tmov w0, #0\n\tldr x12, =%u\n"
             "1:\tmsr fpsr, xzr\n\tmovi v2.4s, #0\n\tdup v0.4s, w0\n\tadd v0.4s, v0.4s, v4.4s\n"
             "\tldr x1, =%u\n"
             "2:\t%s v1.4s, v0.4s\n\tmul v2.4s, v2.4s, v6.4s\n\tadd v2.4s, v2.4s, v1.4s\n"
             "\tadd v0.4s, v0.4s, v5.4s\n\tsubs x1, x1, #1\n\tb.ne 2b\n"
             "\tstr q2, [x10], #16\n\tmrs x3, fpsr\n\tstr x3, [x10], #8\n"
             "\tadd w0, w0, #%u\n\tsubs x12, x12, #1\n\tb.ne 1b\n"
             "\tmov x1, x11\n\tsub x2, x10, x11\n"
             "3:\tmov x0, #1\n\tmov x8, #64\n\tsvc #0\n\tcmp x0, #0\n\tb.le 4f\n"
             "\tadd x1, x1, x0\n\tsubs x2, x2, x0\n\tb.gt 3b\n"
             "4:\tmov x0, #0\n\tmov x8, #93\n\tsvc #0\n\t.ltorg\n"
             "\t.data\n\t.balign 16\nlanes:\t.word 0, 1, 2, 3\n"
             "\t.bss\n\t.balign 16\nout:\t.space %u\n",
             k_mul, k_blocks, (1u << k_block_bits) / 4, insn, 1u << k_block_bits,
             (unsigned)(k_blocks * sizeof(BlockDigest)));
    return a;
}

bool qemu_digest(const char *insn, std::vector<BlockDigest> *out, std::string *why)
{
    std::string dir = rt_dir("rtlib_estimate_digest"), log;
    // The instruction's name is part of each file name, so the two operations do not overwrite
    // each other's files.
    std::string base = dir + "/" + insn;
    std::string src = program(insn);
    FILE *f = fopen((base + ".S").c_str(), "w");
    if (!f || fputs(src.c_str(), f) < 0 || fclose(f))
        return *why = "cannot write " + base + ".S", false;
    std::string cmd = std::string(TROQ_CLANG) + " --target=aarch64-none-elf -c " + base + ".S -o " +
                      base + ".o && " + TROQ_LLD +
                      " -Ttext=0x400000 -Tdata=0x10000000 -e _start -o " + base + ".elf " + base +
                      ".o && " + TROQ_QEMU_AARCH64 + " -cpu cortex-a57 " + base + ".elf > " + base +
                      ".out";
    if (rt_shell(cmd, &log))
        return *why = cmd + ": " + log, false;
    out->assign(k_blocks, BlockDigest{});
    f = fopen((base + ".out").c_str(), "rb");
    // Counts whole records, so a truncated last one also shows up as short output.
    size_t n = f ? fread(out->data(), sizeof(BlockDigest), k_blocks, f) : 0;
    if (f)
        fclose(f);
    if (n != k_blocks)
        return *why = "short output from qemu", false;
    return true;
}

using FpUnary = uint64_t(KIV_ABI *)(CPU *, uint64_t, uint32_t, uint32_t);

// The same digest from the library, blocks shared out among a few threads.
std::vector<BlockDigest> library_digest(FpUnary unary, uint32_t op)
{
    std::vector<BlockDigest> d(k_blocks);
    // Hands each block number to exactly one thread. Each thread then writes only its own elements
    // of d, which therefore needs no lock.
    std::atomic<uint32_t> next{0};
    auto work = [&]() {
        CPU c;
        // A zero FPCR means rounding to nearest with no flushing to zero.
        memset(&c, 0, sizeof c);
        for (uint32_t b; (b = next.fetch_add(1)) < k_blocks;) {
            BlockDigest r = {};
            c.fpsr = 0;
            // The last block starts at 0xFFFC0000, so its highest input is 0xFFFFFFFF and the sum
            // below never wraps.
            uint32_t x = b << k_block_bits;
            for (uint32_t i = 0; i < (1u << k_block_bits); i += 4)
                for (uint32_t l = 0; l < 4; l++)
                    r.lane[l] = r.lane[l] * k_mul + (uint32_t)unary(&c, x + i + l, 32, op);
            // The flags gather over the whole block, as they do in the guest, so a wrong flag is
            // pinned down to a block and not to one input.
            r.fpsr = c.fpsr;
            d[b] = r;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back(work);
    for (std::thread &t : threads)
        t.join();
    return d;
}

TEST(RtlibEstimates, EverySingleInputMatchesQemu)
{
    std::string why;
    ASSERT_NE(rtlib_dll(&why), nullptr) << why;
    auto unary = (FpUnary)rtlib_sym("kiv_fp_unary");
    ASSERT_TRUE(unary);
    struct Op {
        const char *insn;
        uint32_t op;
    } ops[] = {{"frecpe", 1}, {"frsqrte", 2}};
    // The number is the operation code that kiv_fp_unary takes for the instruction.
    for (const Op &o : ops) {
        SCOPED_TRACE(o.insn);
        std::vector<BlockDigest> want;
        ASSERT_TRUE(qemu_digest(o.insn, &want, &why)) << why;
        std::vector<BlockDigest> got = library_digest(unary, o.op);
        // Counts every differing block, while only the first eight are printed.
        unsigned bad = 0;
        for (uint32_t b = 0; b < k_blocks; b++)
            if (memcmp(&got[b], &want[b], sizeof(BlockDigest)) && bad++ < 8)
                ADD_FAILURE() << "inputs from " << std::hex << (b << k_block_bits) << ": fpsr "
                              << got[b].fpsr << ", qemu " << want[b].fpsr;
        EXPECT_EQ(bad, 0u) << "blocks of 2^" << k_block_bits << " inputs that differ";
    }
}

} // namespace

// The AArch32 block translator against qemu-arm (the differential harness) and against the
// contract of the frame (entry checks, exits, refusals, consumed counts).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <llvm-c/ExecutionEngine.h>

#include "common/cpu/arm/arm_block.h"
#include "nx/runtime/module_abi.h"
#include "common/cpu/arm/arm_gen.h"
#include "common/cpu/arm/diff_harness.h"

namespace {

// Only the first character of the variable counts, so "1" and "10" both turn long runs on, while
// an unset or empty variable leaves them off.
bool long_run()
{
    const char *e = getenv("TROQ_ARM_LONG");
    return e && *e == '1';
}

// A group's campaign: fixed seeds, a few batches (one qemu run each).
void campaign(ArmGroup group, size_t per_batch, int batches)
{
    // An explicit count replaces the group's own size and cuts the campaign to one batch, which
    // gives a quick run. atoi turns text that is not a number into 0.
    if (const char *n = getenv("TROQ_ARM_CASES"))
        per_batch = (size_t)atoi(n), batches = 1;
    // This comes after the override, so with both variables set the campaign runs 20 batches of
    // the requested size. Otherwise a group of 3 batches of 5000 grows from 15,000 cases to
    // 300,000.
    if (long_run())
        batches *= 20;
    for (int b = 0; b < batches; b++) {
        // The seed depends only on the batch index: batch 0 uses 1000, batch 1 uses 1001. A long
        // run therefore starts with the seeds of the short one, and the batch number in a failure
        // message is enough to generate the same cases again, given the same group and batch size.
        const std::vector<ArmCase> cases = arm_generate(group, 1000 + (uint64_t)b, per_batch);
        const std::string diff = arm_differences(cases);
        // ASSERT_EQ returns from campaign at the first batch that differs, so later batches are
        // not run. It also requires campaign to return void.
        ASSERT_EQ(diff, "") << "group " << group << ", batch " << b;
    }
}

TEST(ArmTranslate, A32DataProcessingMediaAndMiscellaneousMatchQemu)
{
    campaign(GROUP_A32_DATA, 5000, 3);
}

TEST(ArmTranslate, A32LoadsStoresAndExclusivesMatchQemu)
{
    campaign(GROUP_A32_MEMORY, 5000, 3);
}

TEST(ArmTranslate, A32BranchesAndSvcMatchQemu)
{
    campaign(GROUP_A32_BRANCH, 5000, 2);
}

TEST(ArmTranslate, ThumbDataProcessingAndItBlocksMatchQemu)
{
    campaign(GROUP_THUMB_DATA, 5000, 3);
}

TEST(ArmTranslate, ThumbLoadsAndStoresMatchQemu)
{
    campaign(GROUP_THUMB_MEMORY, 5000, 3);
}

TEST(ArmTranslate, ThumbBranchesAndSvcMatchQemu)
{
    campaign(GROUP_THUMB_BRANCH, 5000, 2);
}

// The vector groups: operands from boundary classes, random FPSCR controls and flags; every
// D register, FPSCR (cumulative flags included) and touched memory word must match.
TEST(ArmTranslate, VfpArithmeticConversionsAndMovesMatchQemu)
{
    campaign(GROUP_VFP, 5000, 4);
}

TEST(ArmTranslate, AdvancedSimdMatchesQemu)
{
    campaign(GROUP_SIMD, 5000, 3);
}

TEST(ArmTranslate, CryptoInstructionsMatchQemu)
{
    // With a single batch, only seed 1000 is used here unless a long run is asked for, which
    // extends it to seeds 1000 to 1019.
    campaign(GROUP_CRYPTO, 4000, 1);
}

TEST(ArmTranslate, VectorLoadsAndStoresMatchQemu)
{
    campaign(GROUP_VECTOR_MEMORY, 5000, 2);
}

// Exhaustive tables: the shifter's amounts 0, 1, 31, 32, 33, 255, the adder's carries and
// overflows, every condition under every flag set, IT blocks of every condition, length and
// mask.
TEST(ArmTranslate, ShifterAdderConditionAndItEdgesMatchQemu)
{
    // The checks in this loop are EXPECTs, so a difference in the A32 table does not stop the
    // Thumb table from being run.
    for (ArmGroup g : {GROUP_A32_EDGES, GROUP_THUMB_EDGES}) {
        // The count of 0 asks for no random cases: the size of these groups comes from their
        // tables, which the next check relies on.
        const std::vector<ArmCase> cases = arm_generate(g, 7, 0);
        // An empty or badly shortened table would have no differences and pass unnoticed, so its
        // size is checked as well.
        EXPECT_GT(cases.size(), 1000u);
        EXPECT_EQ(arm_differences(cases), "") << "group " << g;
    }
}

// ---- The edge cases of the emitters, each against qemu and against its stated answer -------

constexpr uint32_t A = DIFF_CODE_A + 0x4000; // where A32 rows run
constexpr uint32_t T = DIFF_CODE_T + 0x4000; // and Thumb rows
// The data sits 0x4000 bytes into DIFF_DATA, which is word 0x1000. That is why rows loading from D
// expect diff_pattern(0x1000) and then diff_pattern(0x1001).
constexpr uint32_t D = DIFF_DATA + 0x4000;   // a data address
// The rows also use CPSR fields that have no name here: GE is 0xF0000 (bits 19 to 16), and the IT
// state is 0x0600FC00 (bits 26 to 25 and 15 to 10).
constexpr uint32_t CPSR_N = 1u << 31, CPSR_Z = 1u << 30, CPSR_C = 1u << 29, CPSR_V = 1u << 28,
                   CPSR_Q = 1u << 27, CPSR_T = 1u << 5;
// The value is one past R15, so it cannot collide with a core register number in the same list.
constexpr unsigned CPSR = 16; // in Row::want: the CPSR, compared under want_mask

// The table fills rows by position and leaves trailing members at their defaults. A new member
// belongs at the end, with a default, or the existing initialisers would shift onto the wrong
// members.
struct Row {
    const char *name;
    bool thumb;
    // One element is a 32-bit word for A32 and a halfword for Thumb. A 32-bit Thumb instruction
    // takes two elements, leading halfword first, as in 0xE8DF, 0xF010 for TBH.
    std::vector<uint32_t> code;
    std::vector<std::pair<unsigned, uint32_t>> set;  // registers at entry; CPSR: the flags word
    std::vector<std::pair<unsigned, uint32_t>> want; // registers after; CPSR under want_mask
    // A CPSR entry in want must lie entirely inside this mask. The outcome is masked before the
    // comparison, so a wanted bit outside the mask could never match.
    uint32_t want_mask = 0;
    // 0 is the ordinary end of a block. Rows that fault name the expected code here and want R15
    // at the faulting instruction, not after it.
    uint32_t exit = 0;
    // Pairs of a byte offset from DIFF_DATA and the word to place there. Offset 0x4000 is
    // therefore the word at D, and 0x4004 is the second word that POP {R4, PC} reads.
    std::vector<std::pair<uint32_t, uint32_t>> patches = {};
    bool qemu = true; // false: the architecture leaves it open, qemu answers otherwise
    uint32_t addr = 0;
    size_t units = 0; // the block's units (0: all of code; the rest is data)
};

// The Thumb BL / BLX (immediate) pair from pc to target.
std::vector<uint32_t> thumb_bl(uint32_t pc, uint32_t target, bool blx)
{
    // The displacement counts from the instruction's address plus 4, and BLX first rounds that
    // address down to a multiple of 4 because it lands in A32 code. A backward branch wraps to a
    // large unsigned value whose low 25 bits are still the right two's complement field. Nothing
    // checks the range, so the target must be within about 16 MB.
    const uint32_t off = target - (blx ? (pc & ~3u) + 4 : pc + 4);
    // The encoding stores bits 23 and 22 inverted and XORed with the sign, so for a short branch
    // in either direction both J bits come out as 1.
    const uint32_t s = off >> 24 & 1, j1 = !((off >> 23 & 1) ^ s), j2 = !((off >> 22 & 1) ^ s);
    // For BL from T to 0x100 into the same region, off is 0x100 - 0x4004 = 0xFFFFC0FC. Then s, j1
    // and j2 are all 1, and the pair is 0xF7FC, 0xF87E.
    return {0xF000 | s << 10 | (off >> 12 & 0x3FF),
            (blx ? 0xC000u : 0xD000u) | j1 << 13 | j2 << 11 | (off >> 1 & 0x7FF)};
}

// EmitterEdgeCases picks out the STMIA row by its index, 26, so a row added or removed before it
// means changing that index too.
std::vector<Row> edge_rows()
{
    // Both targets lie before the rows' own code, so the BL and BLX rows encode negative
    // displacements. Bit 0 is added in the rows where a register or memory word has to select
    // Thumb. The A32 target must be a multiple of 4, since BLX cannot encode anything finer.
    const uint32_t tt = DIFF_CODE_T + 0x100, at = DIFF_CODE_A + 0x100; // branch targets
    // Expected values are worked out by hand from the operands. QDADD doubles 0x40000000, which
    // saturates to 0x7FFFFFFF, and adding 0xF0000000 gives 0x6FFFFFFF. SMLABB adds 0x7FFF * 0x7FFF
    // = 0x3FFF0001 to 0x7FFFFFFF and wraps to 0xBFFF0000. USADA8 sums the byte differences 1 + 255
    // + 255 + 16 = 527.
    std::vector<Row> rows = {
        {"SDIV 0x80000000 by -1 gives 0x80000000",
         false,
         {0xE710F211},
         {{1, 0x80000000}, {2, 0xFFFFFFFF}},
         {{0, 0x80000000}}},
        {"UDIV and SDIV by 0 give 0",
         false,
         {0xE730F211, 0xE713F211},
         {{0, 7}, {1, 5}, {2, 0}, {3, 7}},
         {{0, 0}, {3, 0}}},
        {"CRC32B of a zero byte from all ones (no inversion)",
         false,
         {0xE1010042},
         {{1, 0xFFFFFFFF}, {2, 0}},
         {{0, 0x2DFD1072}}},
        {"CRC32CW of a zero word uses 0x82F63B78",
         false,
         {0xE1410242},
         {{1, 0xFFFFFFFF}, {2, 0}},
         {{0, 0xB798B438}}},
        {"SSAT #8 of 1000 gives 127 and sets Q",
         false,
         {0xE6A70011},
         {{1, 1000}, {CPSR, 0}},
         {{0, 127}, {CPSR, CPSR_Q}},
         CPSR_Q},
        {"USAT16 #8 of -1 gives 0 in each half", false, {0xE6E80F31}, {{1, 0xFFFFFFFF}}, {{0, 0}}},
        {"QDADD saturates the doubling and sets Q though the sum fits",
         false,
         {0xE1420051},
         {{1, 0xF0000000}, {2, 0x40000000}, {CPSR, 0}},
         {{0, 0x6FFFFFFF}, {CPSR, CPSR_Q}},
         CPSR_Q},
        {"SMLABB wraps an overflowing sum and sets Q",
         false,
         {0xE1003281},
         {{1, 0x7FFF}, {2, 0x7FFF}, {3, 0x7FFFFFFF}, {CPSR, 0}},
         {{0, 0xBFFF0000}, {CPSR, CPSR_Q}},
         CPSR_Q},
        {"SMULBB never touches Q",
         false,
         {0xE1600281},
         {{1, 0x8000}, {2, 0x8000}, {CPSR, 0}},
         {{0, 0x40000000}, {CPSR, 0}},
         CPSR_Q},
        {"SMMULR rounds, SMMUL (Ra 15) truncates",
         false,
         {0xE750F231, 0xE753F211},
         {{1, 0x10000}, {2, 0x8000}},
         {{0, 1}, {3, 0}}},
        {"UADD16 carrying out of the high halves sets GE[3:2] only",
         false,
         {0xE6510F12},
         {{1, 0x80000001}, {2, 0x80000001}, {CPSR, 0}},
         {{0, 2}, {CPSR, 0xC0000}},
         0xF0000},
        {"USUB8 sets GE for each byte without a borrow",
         false,
         {0xE6510FF2},
         {{1, 0x01020304}, {2, 0x02020202}, {CPSR, 0}},
         {{0, 0xFF000102}, {CPSR, 0x70000}},
         0xF0000},
        {"UQADD8 clamps each byte to 255 and leaves Q",
         false,
         {0xE6610F92},
         {{1, 0xFF01FF80}, {2, 0x01010180}, {CPSR, 0}},
         {{0, 0xFF02FFFF}, {CPSR, 0}},
         CPSR_Q},
        {"SEL after UADD8 picks Rn where the addition carried",
         false,
         {0xE6510F92, 0xE6843FB5},
         {{1, 0xFF00FF00}, {2, 0x01000100}, {4, 0xAAAAAAAA}, {5, 0x55555555}},
         {{3, 0xAA55AA55}}},
        {"USADA8 with Ra 15 is the plain sum of absolute differences",
         false,
         {0xE780F211},
         {{1, 0x01FF0010}, {2, 0x0200FF00}},
         {{0, 527}}},
        {"REVSH of 0x000080FF, RBIT of 1, CLZ of 0",
         false,
         {0xE6FF0FB1, 0xE6FF2F33, 0xE16F4F15},
         {{1, 0x000080FF}, {3, 1}, {5, 0}},
         {{0, 0xFFFFFF80}, {2, 0x80000000}, {4, 32}}},
        {"UBFX of 32 bits, SBFX sign-extends, BFC clears",
         false,
         {0xE7FF0051, 0xE7A72253, 0xE7CB421F},
         {{1, 0x87654321}, {3, 0x00000F80}, {4, 0xFFFFFFFF}},
         {{0, 0x87654321}, {2, 0xFFFFFFF8}, {4, 0xFFFFF00F}}},
        {"MOV PC, LR with LR bit 0 set switches to Thumb",
         false,
         {0xE1A0F00E},
         {{14, tt | 1}},
         {{15, tt}, {CPSR, CPSR_T}},
         CPSR_T},
        {"ADDS 0xFFFFFFFF + 1 and SUBS 0 - 1",
         false,
         {0xE2900001, 0xE2511001},
         {{0, 0xFFFFFFFF}, {1, 0}, {CPSR, 0}},
         {{0, 0}, {1, 0xFFFFFFFF}, {CPSR, CPSR_N}},
         CPSR_N | CPSR_Z | CPSR_C | CPSR_V},
        {"ADDS 0xFFFFFFFF + 1 sets Z and C, not V",
         false,
         {0xE2900001},
         {{0, 0xFFFFFFFF}, {CPSR, 0}},
         {{0, 0}, {CPSR, CPSR_Z | CPSR_C}},
         CPSR_N | CPSR_Z | CPSR_C | CPSR_V},
        {"MOVS R0, R1, LSR #32 gives 0 with C = bit 31",
         false,
         {0xE1B00021},
         {{1, 0x80000000}, {CPSR, 0}},
         {{0, 0}, {CPSR, CPSR_Z | CPSR_C}},
         CPSR_N | CPSR_Z | CPSR_C},
        {"ANDS with an unrotated immediate keeps C",
         false,
         {0xE21100FF},
         {{1, 0x100}, {CPSR, CPSR_C}},
         {{0, 0}, {CPSR, CPSR_Z | CPSR_C}},
         CPSR_N | CPSR_Z | CPSR_C},
        {"LDR PC, [SP], #4 pops, interworks and writes SP",
         false,
         {0xE49DF004},
         {{13, D}},
         {{15, tt}, {13, D + 4}, {CPSR, CPSR_T}},
         CPSR_T,
         0,
         {{0x4000, tt | 1}}},
        {"LDR PC at a misaligned SP is an alignment fault",
         false,
         {0xE49DF004},
         {{13, D + 2}},
         {{15, A}, {13, D + 2}},
         0,
         KIV_ARM_ALIGNMENT,
         {},
         false},
        {"LDM R0!, {R0, R1} keeps the loaded R0",
         false,
         {0xE8B00003},
         {{0, D}},
         {{0, diff_pattern(0x1000)}, {1, diff_pattern(0x1001)}},
         0,
         0,
         {},
         false},
        {"STMDB SP!, {R0-R3, LR} stores five words below SP",
         false,
         {0xE92D400F},
         {{13, D}, {0, 10}, {1, 11}, {2, 12}, {3, 13}, {14, 14}},
         {{13, D - 20}}},
        {"STMIA with R15 stores the address plus 8", false, {0xE8808002}, {{0, D}, {1, 5}}, {}},
        {"UMULLS of a zero product sets Z and keeps C and V",
         false,
         {0xE0910392},
         {{2, 0}, {3, 5}, {CPSR, CPSR_C | CPSR_V | CPSR_N}},
         {{0, 0}, {1, 0}, {CPSR, CPSR_Z | CPSR_C | CPSR_V}},
         CPSR_N | CPSR_Z | CPSR_C | CPSR_V},
        {"a conditional SVC whose condition fails goes on after it",
         false,
         {0x0F000000},
         {{7, k_svc_number}, {CPSR, 0}},
         {{15, A + 4}}},
        {"a plain store closes the monitor",
         false,
         {0xE1910F9F, 0xE5854000, 0xE1812F93},
         {{1, D}, {5, D + 0x100}},
         {{2, 1}},
         0,
         0,
         {},
         false},
        {"a misaligned STREX is an alignment fault",
         false,
         {0xE1812F93},
         {{1, D + 1}},
         {{15, A}},
         0,
         KIV_ARM_ALIGNMENT,
         {},
         false},
        {"STREX after LDREX of the same address succeeds",
         false,
         {0xE1910F9F, 0xE1812F93},
         {{1, D}, {3, 0x1234}},
         {{2, 0}}},
        {"ITE EQ with flag-preserving MOVs",
         true,
         {0xBF0C, 0x2001, 0x2000},
         {{CPSR, CPSR_Z}},
         {{0, 1}, {CPSR, CPSR_Z}},
         CPSR_N | CPSR_Z | CPSR_C | CPSR_V},
        {"ADDS R0, R0, #1 outside an IT block sets Z and C",
         true,
         {0x3001},
         {{0, 0xFFFFFFFF}, {CPSR, 0}},
         {{0, 0}, {CPSR, CPSR_Z | CPSR_C}},
         CPSR_N | CPSR_Z | CPSR_C | CPSR_V},
        {"Thumb MOV PC, LR clears bit 0 and stays in Thumb",
         true,
         {0x46F7},
         {{14, tt + 1}},
         {{15, tt}, {CPSR, CPSR_T}},
         CPSR_T},
        {"BX LR with bit 0 set stays in Thumb",
         true,
         {0x4770},
         {{14, tt + 1}},
         {{15, tt}, {CPSR, CPSR_T}},
         CPSR_T},
        {"BX LR with bit 0 clear goes to A32",
         true,
         {0x4770},
         {{14, at}},
         {{15, at}, {CPSR, 0}},
         CPSR_T},
        {"BL writes the return address with bit 0 set",
         true,
         thumb_bl(T, tt, false),
         {},
         {{14, (T + 4) | 1}, {15, tt}}},
        {"BLX (immediate) writes LR and clears T",
         true,
         thumb_bl(T, at, true),
         {},
         {{14, (T + 4) | 1}, {15, at}, {CPSR, 0}},
         CPSR_T},
        {"POP {R4, PC}",
         true,
         {0xBD10},
         {{13, D}},
         {{4, diff_pattern(0x1000)}, {15, tt}, {13, D + 8}},
         0,
         0,
         {{0x4004, tt | 1}}},
        {"LDM R1, {R0, R1} leaves R1 with the loaded word",
         true,
         {0xC903},
         {{1, D}},
         {{0, diff_pattern(0x1000)}, {1, diff_pattern(0x1001)}}},
        {"TBH [PC, R0] with R0 = 3 reads the halfword at address + 4 + 6",
         true,
         {0xE8DF, 0xF010, 0x0000, 0x0000, 0x0000, 0x0040},
         {{0, 3}},
         {{15, T + 4 + 0x80}}},
        {"LDR R0, [PC, #4] at an address of 2 mod 4 reads the aligned PC + 4 + 4",
         true,
         {0x4801, 0xDEDE, 0xDEDE, 0x5678, 0x1234},
         {},
         {{0, 0x12345678}},
         0,
         0,
         {},
         true,
         T + 2,
         1},
        {"SVC #5 ends the block after it",
         true,
         {0xDF05},
         {{7, k_svc_number}},
         {{15, T + 2}, {0, k_svc_result}}},
        {"CBZ with R0 = 0 branches, CBNZ with R0 = 0 goes on",
         true,
         {0xB908, 0xB180},
         {{0, 0}},
         {{15, T + 2 + 4 + 0x20}}},
        {"an SVC in the middle of an IT block (then)",
         true,
         {0xBF07, 0x3101, 0xDF00, 0x2205, 0x3301},
         {{7, k_svc_number}, {1, 10}, {2, 0}, {3, 20}, {CPSR, CPSR_Z}},
         {{0, k_svc_result}, {1, 11}, {2, 0}, {3, 20}, {CPSR, 0}},
         0x0600FC00},
        {"an SVC in the middle of an IT block (else)",
         true,
         {0xBF07, 0x3101, 0xDF00, 0x2205, 0x3301},
         {{7, k_svc_number}, {0, 9}, {1, 10}, {2, 0}, {3, 20}, {CPSR, 0}},
         {{0, 9}, {1, 10}, {2, 5}, {3, 21}, {CPSR, 0}},
         0x0600FC00},
        {"an SVC first in a four-instruction IT block, CMP inside changing later conditions",
         true,
         {0xBF01, 0xDF00, 0x2800, 0x2201, 0x2302},
         {{7, k_svc_number}, {CPSR, CPSR_Z}},
         {{0, k_svc_result}, {2, 0x1222}, {3, 0x1333}}},
        {"a fault in the middle of an IT block keeps its IT state",
         true,
         {0xBF1C, 0x3101, 0x6820},
         {{4, DIFF_END + 0x10000}, {1, 10}, {CPSR, 0}},
         {{1, 11}, {15, T + 4}, {CPSR, CPSR_T | 0x1800}},
         0x0600FC20,
         KIV_ARM_DATA_ABORT},
    };
    // The last row's 0x1800 is the IT state after one step. 0xBF1C starts it at 0x1C, and the ADD
    // that completes shifts the low five bits left, giving 0x18. Its upper six bits, 000110, land
    // in CPSR bits 15 to 10 as 0x1800, and its low two bits are 0.
    return rows;
}

ArmCase row_case(const Row &r)
{
    ArmCase c;
    c.name = r.name;
    c.thumb = r.thumb;
    // The LDR literal row sets its own address, T + 2, because its point is a PC that is not a
    // multiple of 4.
    c.addr = r.addr ? r.addr : r.thumb ? T : A;
    c.code = r.code;
    // Each register gets a distinct value, so a mixed-up register number shows in the result. One
    // row depends on the formula: its skipped MOVs must leave R2 at 0x1222 and R3 at 0x1333.
    for (int i = 0; i < 15; i++)
        c.regs[i] = 0x1000 + 0x111 * (uint32_t)i;
    // Applied after the fill, so a row lists only the registers that matter to it.
    for (auto &s : r.set) {
        if (s.first == CPSR)
            c.flags = s.second;
        else
            c.regs[s.first] = s.second;
    }
    c.patches = r.patches;
    c.units = r.units;
    return c;
}

TEST(ArmTranslate, EmitterEdgeCases)
{
    const std::vector<Row> rows = edge_rows();
    // all stays parallel to rows and can be indexed with the same i. with_qemu skips some rows and
    // cannot.
    std::vector<ArmCase> all, with_qemu;
    for (const Row &r : rows) {
        all.push_back(row_case(r));
        // Rows left out here still run through the translator below and are held to their stated
        // answers alone.
        if (r.qemu)
            with_qemu.push_back(row_case(r));
    }
    // A difference from qemu does not end the test, so the stated answers are still checked and
    // show which side departs from them.
    EXPECT_EQ(arm_differences(with_qemu, 50), "");
    std::vector<ArmOutcome> got;
    std::string error;
    // This has to stop the test on failure, since the loop below reads got[i] as the outcome of
    // rows[i].
    ASSERT_TRUE(arm_run_translated(all, &got, &error)) << error;
    for (size_t i = 0; i < rows.size(); i++) {
        const Row &r = rows[i];
        const ArmOutcome &o = got[i];
        EXPECT_EQ(o.exit, r.exit) << r.name;
        // Only the listed registers are compared here. An unexpected change elsewhere is left to
        // the qemu comparison, so rows without qemu should list everything that matters.
        for (auto &w : r.want) {
            // For ADDS of 0xFFFFFFFF + 1 the mask is 0xF0000000 and the wanted value 0x60000000: Z
            // and C must be set, N and V clear, and the other CPSR bits are ignored.
            if (w.first == CPSR)
                EXPECT_EQ(o.cpsr & r.want_mask, w.second)
                    << r.name << ": CPSR " << std::hex << o.cpsr;
            else
                EXPECT_EQ(o.regs[w.first], w.second)
                    << r.name << ": r" << w.first << std::hex << " = " << o.regs[w.first];
        }
    }
    // STMIA {R1, PC}: the second word is the address plus 8.
    const ArmOutcome &stm = got[26];
    // The size is asserted before diffs[1] is read. The two entries are the stored words: R1 at D
    // and the PC at D + 4, as the lower register number goes to the lower address.
    ASSERT_EQ(stm.diffs.size(), 2u) << rows[26].name;
    // The row's want list is empty, so this is where the stored PC gets its stated answer.
    EXPECT_EQ(stm.diffs[1].second, A + 8) << rows[26].name;
}

} // namespace

// The AArch32 block translator against qemu-arm (the differential harness) and against the
// contract of the frame (entry checks, exits, refusals, consumed counts).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <llvm-c/ExecutionEngine.h>

#include "common/cpu/arm/arm_block.h"
#include "common/cpu/arm/arm_gen.h"
#include "common/cpu/arm/diff_harness.h"

namespace {

bool long_run()
{
    const char *e = getenv("TROQ_ARM_LONG");
    return e && *e == '1';
}

// A group's campaign: fixed seeds, a few batches (one qemu run each).
void campaign(ArmGroup group, size_t per_batch, int batches)
{
    if (const char *n = getenv("TROQ_ARM_CASES"))
        per_batch = (size_t)atoi(n), batches = 1;
    if (long_run())
        batches *= 20;
    for (int b = 0; b < batches; b++) {
        const std::vector<ArmCase> cases = arm_generate(group, 1000 + (uint64_t)b, per_batch);
        const std::string diff = arm_differences(cases);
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

// Exhaustive tables: the shifter's amounts 0, 1, 31, 32, 33, 255, the adder's carries and
// overflows, every condition under every flag set, IT blocks of every condition, length and
// mask.
TEST(ArmTranslate, ShifterAdderConditionAndItEdgesMatchQemu)
{
    for (ArmGroup g : {GROUP_A32_EDGES, GROUP_THUMB_EDGES}) {
        const std::vector<ArmCase> cases = arm_generate(g, 7, 0);
        EXPECT_GT(cases.size(), 1000u);
        EXPECT_EQ(arm_differences(cases), "") << "group " << g;
    }
}

} // namespace

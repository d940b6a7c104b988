// The soft-float interface's one routine no AArch32 instruction reaches (the AArch64
// reciprocal exponent); everything else is covered through guest instructions against
// qemu-arm (translate_test.cpp, vector_rows_test.cpp).
#include <gtest/gtest.h>

#include "common/cpu/arm/arm_fp.h"

namespace {

TEST(ArmSoftFloat, ReciprocalExponentOfEachClass)
{
    constexpr uint32_t FZ = 1u << 24, DN = 1u << 25;
    const struct {
        uint64_t in;
        int width;
        uint32_t fpcr;
        uint64_t out;
        uint32_t flags;
    } rows[] = {
        {0x3F800000, 32, 0, 0x40000000, 0},     // 1.0 -> 2.0
        {0xC0400000, 32, 0, 0xBF800000, 0},     // -3.0 -> -1.0
        {0x00000000, 32, 0, 0x7F000000, 0},     // zero -> the largest normal exponent
        {0x80000001, 32, 0, 0xFF000000, 0},     // a denormal alike
        {0x80000001, 32, FZ, 0xFF000000, 0x80}, // flushed first: IDC
        {0x7F800000, 32, 0, 0x00000000, 0},     // infinity -> zero
        {0x7F800001, 32, 0, 0x7FC00001, 1},     // SNaN quieted, IOC
        {0x7F800001, 32, DN, 0x7FC00000, 1},    // default NaN
        {0xFFC00005, 32, 0, 0xFFC00005, 0},     // QNaN as it is
        {0x3FF0000000000000, 64, 0, 0x4000000000000000, 0},
        {0x0000000000000001, 64, FZ, 0x7FE0000000000000, 0x80},
        {0x3C00, 16, 0, 0x4000, 0},
        {0x0001, 16, FZ, 0x7800, 0}, // FZ does not reach half precision
    };
    for (const auto &r : rows) {
        CPU c{};
        c.fpcr = r.fpcr;
        EXPECT_EQ(kiv_arm_soft_unary(&c, r.in, r.width, KIV_FP_RECPX), r.out) << std::hex << r.in;
        EXPECT_EQ(c.fpsr, r.flags) << std::hex << r.in;
    }
}

} // namespace

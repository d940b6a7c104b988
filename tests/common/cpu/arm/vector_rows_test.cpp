// The edge cases of VFP and Advanced SIMD emission and of the floating-point helpers, each
// checked against its stated answer and, where the architecture leaves nothing open,
// against qemu-arm as well.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/cpu/arm/diff_harness.h"
#include "nx/runtime/module_abi.h"

namespace {

// Turns a table of hand-written rows into ArmCase records, runs them through the translator as one
// batch, and checks each outcome against the registers, FPSCR bits, CPSR bits and exit code that
// its row states. A row is built with S and Dr, written into the case's register file by set and
// read back from the outcome by get. Rows whose qemu member is true are also copied to a second
// batch, which arm_differences must find free of differences. Outcomes are matched to rows by
// position, so the first batch has to keep the table's order.
constexpr uint32_t A = DIFF_CODE_A + 0x4000;
// The load rows point R1 here and expect diff_pattern(0x1000): its argument is a word index into
// the data window, 0x4000 / 4 = 0x1000. Moving D means changing that index in those rows too.
constexpr uint32_t D = DIFF_DATA + 0x4000;
// The cumulative exception bits of the FPSCR. The first six add up to FLAGS (1 + 2 + 4 + 8 + 16 +
// 128 = 0x9F). QC lies outside that sum, so a row about saturation has to name QC as its own mask
// or the bit goes unchecked.
constexpr uint32_t IOC = 1, DZC = 2, OFC = 4, UFC = 8, IXC = 16, IDC = 128, QC = 1u << 27;
constexpr uint32_t FLAGS = 0x9F;
constexpr uint32_t FZ = 1u << 24, DN = 1u << 25, AHP = 1u << 26;
// The rounding mode is the two-bit field at bit 22. Round to nearest is 0, so a row with a plain 0
// for its FPSCR already asks for it.
constexpr uint32_t RP = 1u << 22, RM = 2u << 22, RZ = 3u << 22;
constexpr uint32_t F1 = 0x3F800000, FM1 = 0xBF800000, FMAX = 0x7F7FFFFF, FINF = 0x7F800000;
constexpr uint32_t DNAN = 0x7FC00000;

// A register of the file: S(i) is a 32-bit half of D(i / 2), D(i) a whole one.
struct Reg {
    // Chooses how index is read: S(3) is the high word of D1, while Dr(3) is the whole of D3.
    bool single;
    unsigned index;
    // For a single register the high 32 bits have to be zero: set drops them, but get returns a
    // zero-extended word, so an expected value with high bits could not match.
    uint64_t value;
};
Reg S(unsigned i, uint64_t v)
{
    return {true, i, v};
}
Reg Dr(unsigned i, uint64_t v)
{
    return {false, i, v};
}

// Rows are filled by position and stop early once the defaults suit them. A new member therefore
// belongs at the end with a default; put in the middle, it would shift the values of the longer
// rows. A row that sets qemu to false has to spell out every member before it, even the empty
// lists.
struct VRow {
    const char *name;
    std::vector<uint32_t> code;
    std::vector<Reg> in;
    uint32_t fpscr;
    // Only the registers listed here are compared with the stated answer. To prove that an
    // instruction leaves a register alone, list that register with its entry value.
    std::vector<Reg> out;
    uint32_t want_fpscr; // compared under fpscr_mask
    uint32_t fpscr_mask = FLAGS;
    std::vector<std::pair<unsigned, uint32_t>> regs = {}; // core registers at entry
    std::vector<std::pair<unsigned, uint32_t>> want_regs = {};
    // The exit code the translated run must give; rows that expect a fault put a KIV_ARM_ code
    // here.
    uint32_t exit = 0;
    bool qemu = true; // false: the architecture leaves it open, or qemu-arm does otherwise
    uint32_t cpsr_flags = 0;
    // With a mask of 0 the CPSR is not compared, so a row that cares about the core flags has to
    // give both values.
    uint32_t want_cpsr = 0, cpsr_mask = 0;
};

// Reads a register in the form its row names it. S(3) takes d[1] shifted right by 32 and cut to 32
// bits, so the other half of D1 cannot disturb the comparison.
uint64_t get(const uint64_t *d, const Reg &r)
{
    if (!r.single)
        return d[r.index];
    return (uint32_t)(d[r.index / 2] >> (32 * (r.index % 2)));
}

// Writes one register and keeps the rest of the file. For a single register only its own half of
// the D register is cleared and replaced, so S(0, 0x12340000) followed by S(1, FINF) leaves D0 =
// 0x7F80000012340000. Narrowing the value to 32 bits before the shift keeps stray high bits out of
// the neighbouring half.
void set(uint64_t *d, const Reg &r)
{
    if (!r.single) {
        d[r.index] = r.value;
        return;
    }
    const unsigned sh = 32 * (r.index % 2);
    d[r.index / 2] = (d[r.index / 2] & ~(0xFFFFFFFFull << sh)) | (uint64_t)(uint32_t)r.value << sh;
}

// Builds the table anew on each call. Rows that expect a fault repeat their entry values in the
// expected registers, so that a partial load or an early base writeback shows up as a difference.
// Rows for which qemu-arm gives no usable reference end in false and rest on the stated answer
// alone.
std::vector<VRow> rows()
{
    // The exponent is all ones and the top fraction bit (bit 22) is clear, which makes it
    // signalling. Quieting sets that bit and keeps the payload, hence the expected 0x7FC00001.
    const uint32_t snan = 0x7F800001;
    // Expected values can be worked out by hand. The double 0x3730000000000001 has exponent 0x373
    // - 1023 = -140; a single denormal counts in units of 2^-149, so the result is 2^9 = 0x200,
    // and the lost last bit gives UFC and IXC. For the conversion with #16, 0x47000000 is 32768.0,
    // and times 65536 that is 2^31, one past the largest signed word, so it saturates to
    // 0x7FFFFFFF with IOC.
    return {
        // Floating-point helpers through VFP (S0 = S1 op S2) and Advanced SIMD forms.
        {"VADD.F32 of 1.0 and an SNaN quiets it and sets IOC",
         {0xEE300A81},
         {S(1, F1), S(2, snan)},
         0,
         {S(0, 0x7FC00001)},
         IOC},
        {"the same with DN gives the default NaN",
         {0xEE300A81},
         {S(1, F1), S(2, snan)},
         DN,
         {S(0, DNAN)},
         IOC},
        {"VADD.F32 (Advanced SIMD) flushes a denormal input though FZ is clear",
         {0xF2010D02},
         {Dr(1, 0x0000000100000001), Dr(2, 0)},
         0,
         {Dr(0, 0)},
         IDC},
        {"VADD.F32 (VFP) with FZ clear keeps it",
         {0xEE300A81},
         {S(1, 1), S(2, 0)},
         0,
         {S(0, 1)},
         0},
        {"1.0 + -1.0 is +0 to nearest", {0xEE300A81}, {S(1, F1), S(2, FM1)}, 0, {S(0, 0)}, 0},
        {"1.0 + -1.0 is +0 towards plus infinity",
         {0xEE300A81},
         {S(1, F1), S(2, FM1)},
         RP,
         {S(0, 0)},
         0},
        {"1.0 + -1.0 is +0 towards zero", {0xEE300A81}, {S(1, F1), S(2, FM1)}, RZ, {S(0, 0)}, 0},
        {"1.0 + -1.0 is -0 towards minus infinity",
         {0xEE300A81},
         {S(1, F1), S(2, FM1)},
         RM,
         {S(0, 0x80000000)},
         0},
        {"FLT_MAX x 2 towards zero is FLT_MAX with OFC and IXC",
         {0xEE200A81},
         {S(1, FMAX), S(2, 0x40000000)},
         RZ,
         {S(0, FMAX)},
         OFC | IXC},
        {"FLT_MAX x 2 to nearest is infinity with OFC and IXC",
         {0xEE200A81},
         {S(1, FMAX), S(2, 0x40000000)},
         0,
         {S(0, FINF)},
         OFC | IXC},
        {"a tiny inexact double-to-single conversion sets UFC and IXC",
         {0xEEB70BC1},
         {Dr(1, 0x3730000000000001)},
         0,
         {S(0, 0x00000200)},
         UFC | IXC},
        {"the same under FZ gives +0 with UFC only",
         {0xEEB70BC1},
         {Dr(1, 0x3730000000000001)},
         FZ,
         {S(0, 0)},
         UFC},
        {"VDIV 1.0 / +0 is +infinity with DZC",
         {0xEE800A81},
         {S(1, F1), S(2, 0)},
         0,
         {S(0, FINF)},
         DZC},
        {"VDIV 0 / 0 is the default NaN with IOC",
         {0xEE800A81},
         {S(1, 0), S(2, 0)},
         0,
         {S(0, DNAN)},
         IOC},
        {"VSQRT of -0 is -0 without flags",
         {0xEEB10AE0},
         {S(1, 0x80000000)},
         0,
         {S(0, 0x80000000)},
         0},
        {"VSQRT of -1 is the default NaN with IOC",
         {0xEEB10AE0},
         {S(1, FM1)},
         0,
         {S(0, DNAN)},
         IOC},
        {"VCMP of +0 and -0 gives Z and C",
         {0xEEB40A60},
         {S(0, 0), S(1, 0x80000000)},
         0,
         {},
         0x60000000,
         0xF000009F},
        {"VCMP of a quiet NaN gives C and V and no flag",
         {0xEEB40A60},
         {S(0, DNAN), S(1, F1)},
         0,
         {},
         0x30000000,
         0xF000009F},
        {"VCMPE of a quiet NaN sets IOC",
         {0xEEB40AE0},
         {S(0, DNAN), S(1, F1)},
         0,
         {},
         0x30000000 | IOC,
         0xF000009F},
        {"VMRS APSR_nzcv after VCMP of a NaN sets C and V in the CPSR",
         {0xEEB40A60, 0xEEF1FA10},
         {S(0, DNAN), S(1, F1)},
         0,
         {},
         0x30000000,
         0xF000009F,
         {},
         {},
         0,
         true,
         0xC0000000,
         0x30000000,
         0xF0000000},
        {"VMAXNM of a quiet NaN and 3.0 is 3.0 without flags",
         {0xFE800A81},
         {S(1, DNAN), S(2, 0x40400000)},
         0,
         {S(0, 0x40400000)},
         0},
        {"VMAX.F32 (Advanced SIMD) of the same is the default NaN",
         {0xF2010F02},
         {Dr(1, 0x7FC0000140400000), Dr(2, 0x4040000040400000)},
         0,
         {Dr(0, 0x7FC0000040400000)},
         0},
        {"VMIN.F32 of +0 and -0 is -0, VMAX.F32 is +0",
         {0xF2210F02, 0xF2013F02},
         {Dr(1, 0x0000000080000000), Dr(2, 0x8000000000000000)},
         0,
         {Dr(0, 0x8000000080000000), Dr(3, 0)},
         0},
        {"VRINTA of 2.5 is 3.0", {0xFEB80A60}, {S(1, 0x40200000)}, 0, {S(0, 0x40400000)}, 0},
        {"VRINTN of 2.5 is 2.0 without IXC",
         {0xFEB90A60},
         {S(1, 0x40200000)},
         0,
         {S(0, 0x40000000)},
         0},
        {"VRINTM of -0.5 is -1.0", {0xFEBB0A60}, {S(1, 0xBF000000)}, 0, {S(0, FM1)}, 0},
        {"VRINTZ of -0.7 is -0", {0xEEB60AE0}, {S(1, 0xBF333333)}, 0, {S(0, 0x80000000)}, 0},
        {"VRINTX of 2.5 sets IXC", {0xEEB70A60}, {S(1, 0x40200000)}, 0, {S(0, 0x40000000)}, IXC},
        {"VCVT.S32.F32 of 2^31 saturates with IOC",
         {0xEEBD0AE0},
         {S(1, 0x4F000000)},
         0,
         {S(0, 0x7FFFFFFF)},
         IOC},
        {"VCVT.S32.F32 of -0.5 towards zero is 0 with IXC",
         {0xEEBD0AE0},
         {S(1, 0xBF000000)},
         0,
         {S(0, 0)},
         IXC},
        {"VCVT.U32.F32 of -1.0 is 0 with IOC", {0xEEBC0AE0}, {S(1, FM1)}, 0, {S(0, 0)}, IOC},
        {"VCVT.U32.F32 of a NaN is 0 with IOC", {0xEEBC0AE0}, {S(1, DNAN)}, 0, {S(0, 0)}, IOC},
        {"VCVT.S32.F32 S0, S0, #16 above the range saturates with IOC",
         {0xEEBE0AC8},
         {S(0, 0x47000000)},
         0,
         {S(0, 0x7FFFFFFF)},
         IOC},
        {"VCVT.F32.S32 S0, S0, #16 rounds to nearest whatever FPSCR says",
         {0xEEBA0AC8},
         {S(0, 0x7FFFFFFF)},
         RM,
         {S(0, 0x47000000)},
         IXC},
        {"VRECPS of infinity and zero is 2.0, VRSQRTS 1.5",
         {0xF2010F12, 0xF2213F12},
         {Dr(1, FINF), Dr(2, 0)},
         0,
         {Dr(0, 0x4000000040000000), Dr(3, 0x3FC000003FC00000)},
         0},
        {"VRECPE.F32 of +0 is +infinity with DZC, of +infinity +0",
         {0xF3BB0501},
         {Dr(1, (uint64_t)FINF << 32)},
         0,
         {Dr(0, FINF)},
         DZC},
        {"VRECPE.F32 of 2^127 flushes to +0 with UFC",
         {0xF3BB0501},
         {Dr(1, 0x7F0000007F000000)},
         0,
         {Dr(0, 0)},
         UFC},
        {"VRSQRTE.F32 of 4.0 and of 2.0",
         {0xF3BB0581},
         {Dr(1, 0x4000000040800000)},
         0,
         {Dr(0, 0x3F3480003EFF8000)},
         0},
        {"VRECPE.U32 of 0x7FFFFFFF and VRSQRTE.U32 of 0x3FFFFFFF are all ones",
         {0xF3BB0401, 0xF3BB3484},
         {Dr(1, 0x7FFFFFFF7FFFFFFF), Dr(4, 0x3FFFFFFF3FFFFFFF)},
         0,
         {Dr(0, 0xFFFFFFFFFFFFFFFF), Dr(3, 0xFFFFFFFFFFFFFFFF)},
         0},
        {"VCVTB.F16.F32 of infinity with AHP is 0x7FFF with IOC",
         {0xEEB30A60},
         {S(0, 0x12340000), S(1, FINF)},
         AHP,
         {S(0, 0x12347FFF)},
         IOC},
        {"a flag already set stays set",
         {0xEE300A81},
         {S(1, F1), S(2, F1)},
         IXC | DZC,
         {S(0, 0x40000000)},
         IXC | DZC},

        // Emission.
        {"VADD.F32 Q0, Q0, Q1 reads the old Q0 in every lane",
         {0xF2000D42},
         {Dr(0, 0x3F8000003F800000), Dr(1, 0x3F8000003F800000), Dr(2, 0x3F8000003F800000),
          Dr(3, 0x3F8000003F800000)},
         0,
         {Dr(0, 0x4000000040000000), Dr(1, 0x4000000040000000)},
         0},
        {"VMOV.S8 sign-extends, VMOV.U8 zero-extends, VMOV.32 D0[1] writes the high word",
         {0xEE700B70, 0xEEF02B70, 0xEE201B10},
         {Dr(0, 0x8011223344556677)},
         0,
         {Dr(0, 0xCAFEF00D44556677)},
         0,
         FLAGS,
         {{1, 0xCAFEF00D}},
         {{0, 0xFFFFFF80}, {2, 0x80}}},
        {"VMSR FPSCR of all ones keeps only the writable bits",
         {0xEEE10A10, 0xEEF11A10},
         {},
         0,
         {},
         0xFFC0009F,
         0xFFFFFFFF,
         {{0, 0xFFFFFFFF}},
         {{1, 0xFFC0009F}},
         0,
         false},
        {"VQADD.S8 of 127 and 1 is 127 and sets QC; VADD.I8 is -128 and leaves QC",
         {0xF2010012, 0xF2013802},
         {Dr(1, 0x7F), Dr(2, 0x01)},
         0,
         {Dr(0, 0x7F), Dr(3, 0x80)},
         QC,
         QC},
        {"VADD.I8 alone leaves QC clear",
         {0xF2010802},
         {Dr(1, 0x7F), Dr(2, 0x01)},
         0,
         {Dr(0, 0x80)},
         0,
         QC},
        {"VSHL.S8 by -9 fills with the sign, by +8 gives 0",
         {0xF2020401},
         {Dr(1, 0x0000000001007F80), Dr(2, 0x0000000008F7F7F7)},
         0,
         {Dr(0, 0x00000000000000FF)},
         0,
         QC},
        {"VQSHL.S8 of 1 by +8 saturates to 127 with QC",
         {0xF2020411},
         {Dr(1, 1), Dr(2, 8)},
         0,
         {Dr(0, 0x7F)},
         QC,
         QC},
        {"VRSHL.U8 of 255 by -8 is 1",
         {0xF3020501},
         {Dr(1, 0xFF), Dr(2, 0xF8)},
         0,
         {Dr(0, 1)},
         0,
         QC},
        {"VQDMULH.S16 of -32768 by -32768 is 32767 with QC",
         {0xF2110B02},
         {Dr(1, 0x8000), Dr(2, 0x8000)},
         0,
         {Dr(0, 0x7FFF)},
         QC,
         QC},
        {"VSRI.8 by 8 leaves the destination",
         {0xF3880411},
         {Dr(0, 0x0123456789ABCDEF), Dr(1, 0xFFFFFFFFFFFFFFFF)},
         0,
         {Dr(0, 0x0123456789ABCDEF)},
         0},
        {"VZIP.8 D0, D0 sets D0 to zero",
         {0xF3B20180},
         {Dr(0, 0x0123456789ABCDEF)},
         0,
         {Dr(0, 0)},
         0,
         FLAGS,
         {},
         {},
         0,
         false},
        {"VTBL.8 with index 255 gives 0, VTBX.8 keeps the old byte",
         {0xF3B10802, 0xF3B13842},
         {Dr(1, 0x1122334455667788), Dr(2, 0x08080808080801FF), Dr(3, 0xAAAAAAAAAAAAAAAA)},
         0,
         {Dr(0, 0x0000000000007700), Dr(3, 0xAAAAAAAAAAAA77AA)},
         0},
        {"AESE with Qd = Qm gives sixteen bytes 0x63",
         {0xF3B00300},
         {Dr(0, 0x0123456789ABCDEF), Dr(1, 0xFEDCBA9876543210)},
         0,
         {Dr(0, 0x6363636363636363), Dr(1, 0x6363636363636363)},
         0},

        // Loads and stores: the whole range and the alignment are checked first.
        {"VLDM R0!, {D0-D3} from an unaligned address faults and changes nothing",
         {0xECB00B08},
         {Dr(0, 1), Dr(3, 3)},
         0,
         {Dr(0, 1), Dr(3, 3)},
         0,
         FLAGS,
         {{0, D + 2}},
         {{0, D + 2}},
         KIV_ARM_ALIGNMENT},
        {"VLDM across the end of guest memory faults and changes nothing",
         {0xECB00B08},
         {Dr(0, 1), Dr(1, 2)},
         0,
         {Dr(0, 1), Dr(1, 2)},
         0,
         FLAGS,
         {{0, DIFF_END - 16}},
         {{0, DIFF_END - 16}},
         KIV_ARM_DATA_ABORT,
         false},
        {"VLD1.64 {D0, D1}, [R1:128] at an 8-aligned address faults and changes nothing",
         {0xF4210AEF},
         {Dr(0, 5), Dr(1, 6)},
         0,
         {Dr(0, 5), Dr(1, 6)},
         0,
         FLAGS,
         {{1, D + 8}},
         {{1, D + 8}},
         KIV_ARM_ALIGNMENT,
         false},
        {"VST1.32 {D0}, [R1:64]! at a 4-aligned address faults and changes nothing",
         {0xF401079D},
         {Dr(0, 5)},
         0,
         {Dr(0, 5)},
         0,
         FLAGS,
         {{1, D + 4}},
         {{1, D + 4}},
         KIV_ARM_ALIGNMENT,
         false},
        {"VLD1.8 {D0[3]}, [R1]! loads one lane and advances R1 by 1",
         {0xF4A1006D},
         {Dr(0, 0)},
         0,
         {Dr(0, (uint64_t)(diff_pattern(0x1000) & 0xFF) << 24)},
         0,
         FLAGS,
         {{1, D}},
         {{1, D + 1}}},
        {"VLD2.16 {D0[], D2[]} replicates two halfwords",
         {0xF4A10D6F},
         {},
         0,
         {Dr(0, 0x0001000100010001ull * (diff_pattern(0x1000) & 0xFFFF)),
          Dr(2, 0x0001000100010001ull * (diff_pattern(0x1000) >> 16))},
         0,
         FLAGS,
         {{1, D}},
         {{1, D}}},
    };
}

// Builds the cases, runs them all through the translator, checks each stated answer, and only then
// compares with qemu. The checks inside the loop are EXPECTs, so one failing row hides neither the
// later rows nor the qemu comparison.
TEST(ArmVectorRows, EachEdgeCaseGivesItsStatedAnswerAndMatchesQemu)
{
    const std::vector<VRow> table = rows();
    // cases has one entry per row in table order, which is what lets out[i] be judged by table[i].
    // compared skips rows and must not be indexed that way.
    std::vector<ArmCase> cases, compared;
    for (const VRow &r : table) {
        ArmCase c;
        c.name = r.name;
        c.addr = A;
        c.code = r.code;
        // Each of R0 to R14 starts with its own address, 0x100 apart from D upwards (R14 gets D +
        // 0xE00), so two core registers mixed up by the translator hold different values. The
        // row's own values are laid over these afterwards and have to come second.
        for (int i = 0; i < 15; i++)
            c.regs[i] = D + 0x100 * (uint32_t)i;
        for (auto &[reg, v] : r.regs)
            c.regs[reg] = v;
        for (const Reg &x : r.in)
            set(c.d, x);
        c.fpscr = r.fpscr;
        // The VMRS row enters with N and Z set (0xC0000000) and expects only C and V (0x30000000),
        // so a translation that merely ORs the new flags into the old ones fails.
        c.flags = r.cpsr_flags;
        cases.push_back(c);
        if (r.qemu)
            compared.push_back(c);
    }
    std::vector<ArmOutcome> out;
    std::string error;
    // A failed run has to end the test here, because the loop below indexes out by row.
    ASSERT_TRUE(arm_run_translated(cases, &out, &error)) << error;
    for (size_t i = 0; i < table.size(); i++) {
        const VRow &r = table[i];
        const ArmOutcome &o = out[i];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(o.exit, r.exit);
        for (const Reg &x : r.out)
            EXPECT_EQ(get(o.d, x), x.value) << (x.single ? "S" : "D") << x.index;
        // The mask is applied to the outcome only, so a bit in want_fpscr that lies outside
        // fpscr_mask makes the row fail every time. With the default mask the mode bits drop out:
        // a row that runs under RM can expect 0 although RM is still set in the register.
        EXPECT_EQ(o.fpscr & r.fpscr_mask, r.want_fpscr) << std::hex << o.fpscr;
        for (auto &[reg, v] : r.want_regs)
            EXPECT_EQ(o.regs[reg], v) << "r" << reg;
        if (r.cpsr_mask) {
            EXPECT_EQ(o.cpsr & r.cpsr_mask, r.want_cpsr);
        }
        // Faults have to leave no trace: besides the registers the row lists, the outcome's diffs
        // must be empty.
        if (r.exit) {
            EXPECT_TRUE(o.diffs.empty());
        }
    }
    // The returned text describes the differences, so comparing it with an empty string prints
    // them when the test fails.
    EXPECT_EQ(arm_differences(compared), "");
}

} // namespace

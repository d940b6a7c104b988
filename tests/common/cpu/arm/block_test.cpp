// The block frame's contract: argument refusals, entry checks, consumed counts, exits and
// their syndromes, the coprocessor and undefined-instruction helpers, block-ending status
// writes, determinism, and a Thumb block resumed inside an IT block after a fault.
#include <gtest/gtest.h>
#include <string.h>

#include "common/cpu/arm/arm_block.h"
#include "common/cpu/arm/diff_harness.h"
#include "nx/runtime/module_abi.h"

namespace {

constexpr uint32_t A = DIFF_CODE_A + 0x4000, T = DIFF_CODE_T + 0x4000, D = DIFF_DATA + 0x4000;

// A small guest memory of its own: DIFF_END bytes, zero-filled.
struct Cpu {
    std::vector<uint8_t> mem = std::vector<uint8_t>(DIFF_END);
    KivArmCPU c;
    explicit Cpu(uint32_t pc, bool thumb)
    {
        memset(&c, 0, sizeof c);
        c.r[15] = pc;
        c.cpsr = 0x10 | (thumb ? 0x20u : 0);
        c.mem = mem.data();
        c.mem_size = mem.size();
    }
};

ArmBlockFn jit(bool thumb, uint32_t pc, std::vector<uint32_t> units, size_t *consumed = nullptr)
{
    return arm_jit(thumb, pc, units.data(), units.size(), consumed);
}

TEST(ArmBlock, RefusesBadArgumentsAndAddsNothing)
{
    LLVMContextRef ctx = LLVMContextCreate();
    LLVMModuleRef m = LLVMModuleCreateWithNameInContext("m", ctx);
    const uint32_t words[2] = {0xE1A00000, 0xE1A00000};
    const uint16_t halves[2] = {0xBF00, 0xBF00};
    const KivArmCodegenOptions bad_abi = {2, KIV_ARM_PROFILE_A57, KIV_ARM_MEMORY_FLAT},
                               arm11 = {1, KIV_ARM_PROFILE_ARM11, KIV_ARM_MEMORY_FLAT},
                               checked = {1, KIV_ARM_PROFILE_A57, KIV_ARM_MEMORY_CHECKED},
                               good = {1, KIV_ARM_PROFILE_A57, KIV_ARM_MEMORY_FLAT};
    struct {
        const char *name;
        LLVMModuleRef mod;
        const char *fn;
        size_t count;
        uint32_t pc;
        const KivArmCodegenOptions *o;
    } rows[] = {
        {"no module", nullptr, "f", 1, A, nullptr},
        {"no name", m, nullptr, 1, A, nullptr},
        {"empty name", m, "", 1, A, nullptr},
        {"count 0", m, "f", 0, A, nullptr},
        {"count 0x10001", m, "f", 0x10001, A, nullptr},
        {"misaligned pc", m, "f", 1, A + 2, nullptr},
        {"abi 2", m, "f", 1, A, &bad_abi},
        {"ARM11 profile", m, "f", 1, A, &arm11},
        {"checked memory", m, "f", 1, A, &checked},
    };
    for (auto &r : rows) {
        size_t used = 99;
        EXPECT_EQ(kiv_arm_llvm_block_ex(r.mod, r.fn, words, r.count, r.pc, &used, r.o), nullptr)
            << r.name;
        EXPECT_EQ(used, 0u) << r.name;
    }
    EXPECT_EQ(LLVMGetFirstFunction(m), nullptr);
    size_t used = 0;
    EXPECT_EQ(kiv_thumb_llvm_block(m, "t", halves, 2, T + 1, &used), nullptr) << "odd Thumb pc";
    EXPECT_EQ(kiv_arm_llvm_block(m, "g", nullptr, 1, A, &used), nullptr) << "no code";
    ASSERT_NE(kiv_arm_llvm_block_ex(m, "g", words, 2, A, &used, &good), nullptr);
    EXPECT_EQ(used, 2u);
    EXPECT_EQ(kiv_arm_llvm_block(m, "g", words, 2, A, &used), nullptr) << "name in use";
    LLVMAddGlobal(m, LLVMInt32TypeInContext(ctx), "v");
    EXPECT_EQ(kiv_thumb_llvm_block(m, "v", halves, 2, T, &used), nullptr)
        << "a global of that name";
    LLVMDisposeModule(m);
    LLVMContextDispose(ctx);
}

TEST(ArmBlock, EntryChecksRunNothing)
{
    ArmBlockFn a = jit(false, A, {0xE3A00001}), t = jit(true, T, {0x2001});
    ASSERT_TRUE(a && t);
    struct {
        const char *name;
        ArmBlockFn fn;
        uint32_t pc, cpsr, exit, syndrome;
    } rows[] = {
        {"A32 at the wrong pc", a, A + 4, 0x10, KIV_ARM_BAD_ENTRY, A},
        {"A32 in Thumb state", a, A, 0x30, KIV_ARM_BAD_ENTRY, 0xE3A00001},
        {"A32 big-endian", a, A, 0x210, KIV_ARM_ENDIAN_UNSUPPORTED, 0xE3A00001},
        {"Thumb at the wrong pc", t, T + 2, 0x30, KIV_ARM_BAD_ENTRY, T},
        {"Thumb in A32 state", t, T, 0x10, KIV_ARM_BAD_ENTRY, 0x2001},
        {"Thumb big-endian", t, T, 0x230, KIV_ARM_ENDIAN_UNSUPPORTED, 0x2001},
    };
    for (auto &r : rows) {
        Cpu c(r.pc, false);
        c.c.cpsr = r.cpsr;
        c.c.r[0] = 7;
        r.fn(&c.c);
        EXPECT_EQ(c.c.exit, r.exit) << r.name;
        EXPECT_EQ(c.c.syndrome, r.syndrome) << r.name;
        EXPECT_EQ(c.c.r[0], 7u) << r.name;
        EXPECT_EQ(c.c.r[15], r.pc) << r.name;
    }
}

TEST(ArmBlock, ConsumedCountsAndWhereBlocksStop)
{
    size_t used = 0;
    // No stopping instruction: all of them, r15 after the last.
    ArmBlockFn f = jit(false, A, {0xE2800001, 0xE2800001, 0xE2800001}, &used);
    Cpu c(A, false);
    f(&c.c);
    EXPECT_EQ(used, 3u);
    EXPECT_EQ(c.c.r[15], A + 12);
    EXPECT_EQ(c.c.r[0], 3u);
    // A conditional branch stops the block; not taken, r15 is after it.
    f = jit(false, A, {0x0A000010, 0xE2800001}, &used);
    EXPECT_EQ(used, 1u);
    Cpu b(A, false);
    f(&b.c);
    EXPECT_EQ(b.c.r[15], A + 4);
    EXPECT_EQ(b.c.exit, 0u);
    // A Thumb block whose last halfword begins a 32-bit instruction: undefined, counted.
    f = jit(true, T, {0x2001, 0xF000}, &used);
    EXPECT_EQ(used, 2u);
    Cpu t(T, true);
    f(&t.c);
    EXPECT_EQ(t.c.exit, KIV_ARM_UNDEFINED);
    EXPECT_EQ(t.c.syndrome, 0xF000u);
    EXPECT_EQ(t.c.r[15], T + 2);
    EXPECT_EQ(t.c.r[0], 1u);
}

TEST(ArmBlock, ExitsAndSyndromes)
{
    struct {
        const char *name;
        bool thumb;
        std::vector<uint32_t> code;
        uint32_t exit, syndrome, r15;
    } rows[] = {
        {"SVC #0x123456", false, {0xEF123456}, KIV_ARM_SVC, 0x123456, A + 4},
        {"BKPT #0x1234", false, {0xE1212374}, KIV_ARM_BREAKPOINT, 0x1234, A + 4},
        {"Thumb SVC #5", true, {0xDF05}, KIV_ARM_SVC, 5, T + 2},
        {"Thumb BKPT #0x42", true, {0xBE42}, KIV_ARM_BREAKPOINT, 0x42, T + 2},
        {"an undefined word", false, {0xE7F000F0}, KIV_ARM_UNDEFINED, 0xE7F000F0, A},
        {"LDR two bytes before the end", false, {0xE5910000}, KIV_ARM_DATA_ABORT, DIFF_END - 2, A},
        {"MCR p15 to TPIDRURO", false, {0xEE0D0F70}, KIV_ARM_UNDEFINED, 0xEE0D0F70, A},
        {"MRC p15 into the PC", false, {0xEE1DFF50}, KIV_ARM_UNDEFINED, 0xEE1DFF50, A},
        {"VLDR from a base that is not word-aligned",
         false,
         {0xED910B00},
         KIV_ARM_ALIGNMENT,
         DIFF_END - 2,
         A},
    };
    for (auto &r : rows) {
        const uint32_t pc = r.thumb ? T : A;
        ArmBlockFn f = jit(r.thumb, pc, r.code);
        ASSERT_TRUE(f) << r.name;
        Cpu c(pc, r.thumb);
        c.c.r[1] = DIFF_END - 2;
        f(&c.c);
        EXPECT_EQ(c.c.exit, r.exit) << r.name;
        EXPECT_EQ(c.c.syndrome, r.syndrome) << r.name;
        EXPECT_EQ(c.c.r[15], r.r15) << r.name;
    }
    // An odd address below mem_size - 4 needs no alignment.
    ArmBlockFn f = jit(false, A, {0xE5910000});
    Cpu c(A, false);
    c.c.r[1] = DIFF_END - 7;
    c.mem[DIFF_END - 7] = 0x78;
    c.mem[DIFF_END - 4] = 0x12;
    f(&c.c);
    EXPECT_EQ(c.c.exit, 0u);
    EXPECT_EQ(c.c.r[0], 0x12000078u);
}

TEST(ArmBlock, ThreadRegistersThroughTheCoprocessorHelper)
{
    // MCR p15, 0, R0, c13, c0, 2; MRC p15, 0, R1, c13, c0, 3; MRC p15, 0, R2, c13, c0, 2.
    ArmBlockFn f = jit(false, A, {0xEE0D0F50, 0xEE1D1F70, 0xEE1D2F50});
    Cpu c(A, false);
    c.c.r[0] = 0x1234;
    c.c.tpidruro = 0xABCD;
    f(&c.c);
    EXPECT_EQ(c.c.exit, 0u);
    EXPECT_EQ(c.c.tpidrurw, 0x1234u);
    EXPECT_EQ(c.c.r[1], 0xABCDu);
    EXPECT_EQ(c.c.r[2], 0x1234u);
}

KIV_ABI void emulate_undefined(KivArmCPU *cpu, uint32_t word, uint32_t)
{
    cpu->r[9] = word; // handled: the block goes on after the instruction
}

TEST(ArmBlock, AHandledUndefinedInstructionContinuesAfterIt)
{
    static const KivArmRt rt = {emulate_undefined, nullptr};
    ArmBlockFn f = jit(false, A, {0xE7F000F0, 0xE3A00001});
    Cpu c(A, false);
    c.c.rt = &rt;
    f(&c.c);
    EXPECT_EQ(c.c.exit, 0u);
    EXPECT_EQ(c.c.r[9], 0xE7F000F0u);
    EXPECT_EQ(c.c.r[15], A + 4) << "the block ends after the handled instruction";
}

// Emulated inside an IT block, an undefined instruction leaves the IT state of the one after
// it, and the block there takes its condition from CPSR.
TEST(ArmBlock, AHandledUndefinedInstructionInsideAnItBlockAdvancesTheItState)
{
    static const KivArmRt rt = {emulate_undefined, nullptr};
    // ITT EQ; UDF #0; MOVEQ R0, #1
    ArmBlockFn f = jit(true, T, {0xBF04, 0xDE00, 0x2001}), rest = jit(true, T + 4, {0x2001});
    for (uint32_t z : {0u, 1u}) {
        Cpu c(T, true);
        c.c.rt = &rt;
        c.c.cpsr |= z << 30;
        f(&c.c);
        EXPECT_EQ(c.c.exit, 0u);
        EXPECT_EQ(c.c.r[15], T + 4);
        EXPECT_EQ(c.c.cpsr & 0x0600FC00, 0x800u) << "one instruction of the IT block left";
        rest(&c.c);
        EXPECT_EQ(c.c.r[0], z) << "MOVEQ under Z = " << z;
        EXPECT_EQ(c.c.cpsr & 0x0600FC00, 0u);
        EXPECT_EQ(c.c.r[15], T + 6);
    }
}

TEST(ArmBlock, StatusWritesThatEndTheBlock)
{
    // MSR APSR_nzcvq, R0 writes NZCVQ and leaves GE and E; the block goes on.
    ArmBlockFn f = jit(false, A, {0xE128F000, 0xE3A01001});
    Cpu c(A, false);
    c.c.r[0] = 0xFFFFFFFF;
    c.c.cpsr |= 0x000F0000;
    f(&c.c);
    EXPECT_EQ(c.c.cpsr, 0xF80F0010u);
    EXPECT_EQ(c.c.r[1], 1u);
    // MSR with the x field (E) ends the block; the next block refuses big-endian data.
    f = jit(false, A, {0xE122F000, 0xE3A01002});
    Cpu e(A, false);
    e.c.r[0] = 0x200;
    f(&e.c);
    EXPECT_EQ(e.c.r[15], A + 4);
    EXPECT_EQ(e.c.r[1], 0u);
    EXPECT_EQ(e.c.cpsr & 0x200, 0x200u);
    // SETEND BE ends the block the same way.
    f = jit(false, A, {0xF1010200, 0xE3A01002});
    Cpu s(A, false);
    f(&s.c);
    EXPECT_EQ(s.c.r[15], A + 4);
    ArmBlockFn next = jit(false, A + 4, {0xE3A01002});
    next(&s.c);
    EXPECT_EQ(s.c.exit, KIV_ARM_ENDIAN_UNSUPPORTED);
    EXPECT_EQ(s.c.r[1], 0u);
    // MRS never shows T, the IT bits or bit 24.
    f = jit(true, T, {0xF3EF, 0x8100});
    Cpu m(T, true);
    m.c.cpsr = 0xFF0FFC30 | 0x10;
    m.c.r[15] = T;
    f(&m.c);
    EXPECT_EQ(m.c.r[1], (0xFF0FFC30u | 0x10) & 0xF8FF03DFu);
}

TEST(ArmBlock, TranslationIsDeterministic)
{
    const uint16_t code[] = {0xBF1C, 0x3101, 0x6820, 0xDF00, 0x2205, 0xF000, 0xF800};
    std::string text[2];
    size_t used[2];
    for (int k = 0; k < 2; k++) {
        LLVMContextRef ctx = LLVMContextCreate();
        LLVMModuleRef m = LLVMModuleCreateWithNameInContext("m", ctx);
        ASSERT_NE(kiv_thumb_llvm_block(m, "T_00214000", code, 7, T, &used[k]), nullptr);
        char *s = LLVMPrintModuleToString(m);
        text[k] = s;
        LLVMDisposeMessage(s);
        LLVMDisposeModule(m);
        LLVMContextDispose(ctx);
    }
    EXPECT_EQ(used[0], used[1]);
    EXPECT_EQ(text[0], text[1]);
}

// A data abort inside an IT block leaves the IT state of the faulting instruction; once the
// fault is mended (the base register made valid), the block at r15 resumes with those
// conditions and ends as qemu does when the access never faulted.
TEST(ArmBlock, AFaultInsideAnItBlockResumesWithItsConditions)
{
    // ITTE NE; ADDNE R1, #1; LDRNE R0, [R4]; MOVEQ R2, #5; ADDS R3, #1
    const std::vector<uint32_t> code = {0xBF1A, 0x3101, 0x6820, 0x2205, 0x3301};
    ArmCase ok;
    ok.name = "no fault";
    ok.thumb = true;
    ok.addr = T;
    ok.code = code;
    ok.regs[1] = 10;
    ok.regs[2] = 2;
    ok.regs[3] = 0xFFFFFFFF;
    ok.regs[4] = D;
    std::vector<ArmOutcome> want;
    std::string error;
    ASSERT_TRUE(arm_run_qemu({ok}, &want, &error)) << error;

    ArmBlockFn first = jit(true, T, code);
    Cpu c(T, true);
    memcpy(c.c.r, ok.regs, sizeof ok.regs);
    c.c.r[15] = T;
    c.c.r[4] = DIFF_END + 0x100;
    for (uint32_t i = 0; i < DIFF_DATA_SIZE / 4; i++)
        ((uint32_t *)(c.mem.data() + DIFF_DATA))[i] = diff_pattern(i);
    first(&c.c);
    ASSERT_EQ(c.c.exit, KIV_ARM_DATA_ABORT);
    EXPECT_EQ(c.c.r[15], T + 4);
    EXPECT_NE(c.c.cpsr & 0x0600FC00, 0u) << "the IT state stays for the LDR";
    c.c.exit = 0;
    c.c.r[4] = D;
    ArmBlockFn resumed = jit(true, T + 4, {code.begin() + 2, code.end()});
    resumed(&c.c);
    EXPECT_EQ(c.c.exit, 0u);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(c.c.r[i], want[0].regs[i]) << "r" << i;
    EXPECT_EQ(c.c.cpsr, want[0].cpsr);
}

} // namespace

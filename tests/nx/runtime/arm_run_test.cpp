// The AArch32 adapter: the converted descriptor, the block tables over the executables'
// code, the nearest block for the crash report, and the coprocessor words the runtime
// answers itself.
#include <gtest/gtest.h>

#include <string.h>

#include "common/cpu/arm/arm_exec.h"
#include "nx/hle/kernel/thread.h"
#include "nx/runtime/arm_run.h"
#include "nx/runtime/guest_clock.h"
#include "nx/runtime/runtime.h"

namespace {

KivArmBlock fake(uintptr_t at)
{
    return (KivArmBlock)at; // never called
}

struct Restore {
    ~Restore() { g_arm_mod = nullptr; }
};

TEST(ArmModule, ConvertsOnlyA32Descriptors)
{
    Restore r;
    EXPECT_EQ(arm_module(nullptr), nullptr);
    KivArmModule other = {};
    other.abi = 8;
    EXPECT_EQ(arm_module(&other), nullptr);
    EXPECT_EQ(g_arm_mod, nullptr);

    static const KivModInfo mods[1] = {};
    static const uint32_t addr[1] = {0x200000};
    static const KivArmBlock fns[1] = {fake(0x1000)};
    KivArmModule m = {};
    m.abi = KIV_ARM_MODULE_ABI;
    m.nmods = 1;
    m.mods = mods;
    m.nentries = 1;
    m.entry_addr = addr;
    m.entry_fn = fns;
    m.title = "Sample";
    m.title_id = 0x0100000000001234ull;
    m.main_stack = 0x10000;
    m.main_prio = 44;
    m.main_core = 1;
    const KivModule *d = arm_module(&m);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(g_arm_mod, &m);
    EXPECT_EQ(d->abi, (uint32_t)KIV_MODULE_ABI);
    EXPECT_EQ(d->nmods, 1u);
    EXPECT_EQ(d->mods, mods);
    EXPECT_STREQ(d->title, "Sample");
    EXPECT_EQ(d->title_id, m.title_id);
    EXPECT_EQ(d->main_stack, 0x10000u);
    EXPECT_EQ(d->main_prio, 44u);
    EXPECT_EQ(d->main_core, 1u);
    // The AArch64 dispatch sees nothing to run.
    EXPECT_EQ(d->nentries, 0u);
    EXPECT_EQ(d->entry_fn, nullptr);
    EXPECT_EQ(d->interp, nullptr);
    EXPECT_EQ(d->code_lo, d->code_hi);
    ASSERT_NE(g_arm_rt, nullptr);
    EXPECT_EQ(g_arm_rt->coproc, rt_coproc);
    EXPECT_EQ(g_arm_rt->undefined, rt_undefined);
    EXPECT_NE(g_arm_thread_run, nullptr);
}

TEST(ArmModule, BlockTablesCoverTheExecutablesCode)
{
    Restore r;
    KivModInfo mods[2] = {};
    mods[0].base = 0x200000;
    mods[0].text_off = 0x100;
    mods[0].text_size = 0x1000;
    mods[1].base = 0x400000;
    mods[1].text_size = 0x800;
    const uint32_t addr[] = {0x200100, 0x200201, 0x4007FC, 0x400800, 0x1000};
    const KivArmBlock fns[] = {fake(0x1000), fake(0x2000), fake(0x3000), fake(0x4000),
                               fake(0x5000)};
    KivArmModule m = {};
    m.abi = KIV_ARM_MODULE_ABI;
    m.nmods = 2;
    m.mods = mods;
    m.nentries = 5;
    m.entry_addr = addr;
    m.entry_fn = fns;
    ASSERT_NE(arm_module(&m), nullptr);
    arm_dispatch_init();
    EXPECT_EQ(g_lo, 0x200100u);
    EXPECT_EQ(g_hi, 0x400800u);
    EXPECT_EQ(g_a32[0], fns[0]);
    EXPECT_EQ(g_t32[(0x200200 - 0x200100) / 2], fns[1]); // bit 0: Thumb at the even address
    EXPECT_EQ(g_a32[(0x200200 - 0x200100) / 4], nullptr);
    EXPECT_EQ(g_a32[(0x4007FC - 0x200100) / 4], fns[2]);
    EXPECT_EQ(g_a32[(0x400800 - 0x200100) / 4], nullptr); // the end is outside

    // The crash report's nearest block.
    struct Row {
        uintptr_t host;
        uint32_t key, offset;
    } rows[] = {
        {0x1000, 0x200100, 0}, {0x1FFF, 0x200100, 0xFFF}, {0x2010, 0x200201, 0x10},
        {0xFFF, 0, 0},         {0x5000 + 0x10000, 0, 0},  {0x5000 + 0xFFFF, 0x1000, 0xFFFF},
    };
    for (const Row &w : rows) {
        uint32_t off = 0;
        EXPECT_EQ(arm_block_at(w.host, &off), w.key) << std::hex << w.host;
        if (w.key) {
            EXPECT_EQ(off, w.offset) << std::hex << w.host;
        }
    }

    // Code that ends above 4 GiB: no tables, every block compiled while running.
    mods[1].base = 0xFFFFF000;
    mods[1].text_size = 0x2000;
    arm_dispatch_init();
    EXPECT_EQ(g_lo, 0u);
    EXPECT_EQ(g_hi, 0u);
}

TEST(ArmModule, RuntimeCoprocessorWords)
{
    clock_start();
    struct Row {
        uint32_t word;
        uint32_t exit;
        uint32_t reg, value; // register and its value afterwards (counter: checked apart)
    } rows[] = {
        {0xEE1E3F10, 0, 3, 19200000},             // MRC p15,0,r3,c14,c0,0: counter frequency
        {0xEE1EFF10, KIV_ARM_UNDEFINED, 15, 0},   // ... into pc
        {0xEE070F9A, 0, 0, 0x11},                 // DSB
        {0xEE070FBA, 0, 0, 0x11},                 // DMB
        {0xEE070F95, 0, 0, 0x11},                 // ISB
        {0xEC500F0E, KIV_ARM_UNDEFINED, 0, 0x11}, // MRRC counter with Rt = Rt2
        {0xEE1D1F70, 0, 1, 0x77},                 // TPIDRURO: the translator's handler
    };
    for (const Row &w : rows) {
        KivArmCPU c;
        memset(&c, 0, sizeof c);
        for (int i = 0; i < 15; i++)
            c.r[i] = 0x11;
        c.tpidruro = 0x77;
        rt_coproc(&c, w.word);
        EXPECT_EQ(c.exit, w.exit) << std::hex << w.word;
        EXPECT_EQ(c.syndrome, w.exit ? w.word : 0) << std::hex << w.word;
        EXPECT_EQ(c.r[w.reg], w.value) << std::hex << w.word;
    }

    // MRRC p15,0,r0,r1,c14 and MRRC p15,1,r4,r5,c14: the 64-bit counter, low half first.
    for (uint32_t word : {0xEC510F0Eu, 0xEC554F1Eu}) {
        KivArmCPU c;
        memset(&c, 0, sizeof c);
        const uint32_t lo = word >> 12 & 15, hi = word >> 16 & 15;
        const uint64_t before = guest_ticks();
        rt_coproc(&c, word);
        const uint64_t after = guest_ticks();
        const uint64_t got = (uint64_t)c.r[hi] << 32 | c.r[lo];
        EXPECT_EQ(c.exit, 0u) << std::hex << word;
        EXPECT_GE(got, before) << std::hex << word;
        EXPECT_LE(got, after) << std::hex << word;
    }
}

} // namespace

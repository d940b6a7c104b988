// The AArch32 run loop end to end: guest threads of a 32-bit game run code the module does
// not hold, so every block is compiled while running, by several threads at once.
#include <gtest/gtest.h>

#include <string.h>

#include "common/tmp_dir.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/kernel/thread_exit.h"
#include "nx/memory/memory.h"
#include "nx/runtime/arm_run.h"
#include "nx/runtime/hints.h"
#include "nx/runtime/runtime.h"

namespace {

// The hints file goes to a folder of the test's own.
void game_dir(const char *name)
{
    snprintf(g_exedir, sizeof g_exedir, "%s", lasting_tmp_dir(name).c_str());
    snprintf(g_exename, sizeof g_exename, "arm");
}

// r1 = r0 * 100 by a loop, stored at data + 4 * r0; then a return to 0 ends the thread.
uint32_t k_program[] = {
    0xE3A01000, // mov r1, #0
    0xE3A02064, // mov r2, #100
    0xE0811000, // loop: add r1, r1, r0
    0xE2522001, // subs r2, r2, #1
    0x1AFFFFFC, // bne loop
    0xE3003000, // movw r3, #data & 0xFFFF
    0xE3403000, // movt r3, #data >> 16
    0xE7831100, // str r1, [r3, r0, lsl #2]
    0xE12FFF1E, // bx lr (lr = 0)
};

TEST(ArmRunLoop, ThreadsRunBlocksCompiledWhileRunning)
{
    game_dir("arm_run_loop");
    mem_init();
    kernel_init();
    hints_init();
    static KivArmModule m = {};
    m.abi = KIV_ARM_MODULE_ABI;
    ASSERT_NE(arm_module(&m), nullptr);
    arm_dispatch_init();
    mem_layout32(m.aspace);
    const uint64_t k_code = kmem_alloc(0x1000, MS_CODE, PERM_RW);
    const uint64_t k_data = kmem_alloc(0x1000, MS_NORMAL, PERM_RW);
    ASSERT_NE(k_code, 0u);
    ASSERT_NE(k_data, 0u);
    ASSERT_LT(k_data, 1ull << 32);
    ASSERT_LT(k_code, 1ull << 32);
    const uint32_t lo = k_data & 0xFFFF, hi = (uint32_t)(k_data >> 16);
    k_program[5] |= (lo >> 12) << 16 | (lo & 0xFFF);
    k_program[6] |= (hi >> 12) << 16 | (hi & 0xFFF);
    ASSERT_EQ(mem_write(k_code, k_program, sizeof k_program), 0);
    ASSERT_EQ(mem_set_state(k_code, 0x1000, 0xFFFFFFFF, PERM_R | PERM_X), 0);

    constexpr int n = 6;
    KThread *t[n];
    for (int i = 0; i < n; i++)
        t[i] = kthread_create(k_code, i + 1, 0, 44, i % 4);
    for (int i = 0; i < n; i++)
        ASSERT_EQ(kthread_start(t[i]), 0);
    for (int i = 0; i < n; i++)
        ASSERT_TRUE(exits(t[i])) << i;
    for (int i = 0; i < n; i++) {
        uint32_t v = 0;
        ASSERT_EQ(mem_read(&v, k_data + 4 * (i + 1), 4), 0);
        EXPECT_EQ(v, 100u * (i + 1)) << i;
    }
    // Every block reached is a hint for the next recompilation.
    pm_lock(&g_hint_lock);
    const uint32_t hints = g_hints.count;
    pm_unlock(&g_hint_lock);
    EXPECT_GE(hints, 2u);
    g_arm_mod = nullptr;
}

// Runs one thread from a fresh page holding word then "bx lr"; word 0 leaves the page
// without execute permission.
void run_one(uint32_t word)
{
    game_dir("arm_run_stops");
    mem_init();
    kernel_init();
    hints_init();
    static KivArmModule m = {};
    m.abi = KIV_ARM_MODULE_ABI;
    arm_module(&m);
    arm_dispatch_init();
    mem_layout32(m.aspace);
    const uint64_t code = kmem_alloc(0x1000, MS_CODE, PERM_RW);
    const uint32_t words[2] = {word, 0xE12FFF1E};
    mem_write(code, words, sizeof words);
    if (word)
        mem_set_state(code, 0x1000, 0xFFFFFFFF, PERM_R | PERM_X);
    KThread *t = kthread_create(code, 0, 0, 44, 0);
    kthread_start(t);
    exits(t);
}

// Stops that end the game, each in a child process: the reason names what went wrong.
TEST(ArmRunLoopDeathTest, StopsNameTheirReason)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Row {
        const char *name;
        uint32_t word;
        const char *reason;
    } rows[] = {
        {"not executable", 0, "a branch to an address with no code"},
        {"undefined", 0xE7F000F0, "Unsupported instruction e7f000f0"},
        {"breakpoint", 0xE1200070, "BKPT"},
    };
    for (const Row &r : rows)
        EXPECT_DEATH(run_one(r.word), r.reason) << r.name;
}

} // namespace

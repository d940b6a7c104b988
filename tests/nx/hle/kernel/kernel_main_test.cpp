// The game's main thread: its core checked against the game's settings, its stack in the
// stack region within the memory budget, its own handle in x1, and the fatal refusals.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "nx/hle/kernel/kernel.h"
#include "nx/hle/kernel/thread_exit.h"
#include "nx/memory/memory.h"
#include "nx/runtime/code_module.h"

namespace {

class MainThread : public ::testing::Test {
  protected:
    void SetUp() override
    {
        mem_init();
        kernel_init();
    }
};

std::atomic<uint64_t> g_main_x1;
std::atomic<int> g_main_named;

KIV_ABI void f_main(CPU *c, uint64_t)
{
    KThread *t = (KThread *)c->thread;
    g_main_x1 = c->x[1];
    g_main_named = strcmp(t->name, "main") == 0 && t == g_main;
    c->pc = 0;
}

TEST_F(MainThread, GetsItsStackAHandleAndItsCore)
{
    GuestFn table[1] = {f_main};
    g_disp = table;
    g_code_lo = 0x3000;
    g_code_hi = 0x3004;
    g_core_mask = 0xF;
    kernel_run_main(0x3000, 0x10010, 44, 3);
    ASSERT_NE(g_main, nullptr);
    ASSERT_TRUE(exits(g_main));
    EXPECT_EQ(g_default_core, 3);
    EXPECT_EQ(g_main_stack_size, 0x11000u);
    EXPECT_TRUE(g_main_named.load());
    EXPECT_EQ(h_get_type((uint32_t)g_main_x1.load(), KO_THREAD), &g_main->o);
    EXPECT_EQ(g_main->prio, 44);
    EXPECT_EQ(g_main->core, 3);
    // The stack lies one guard page into the stack region, the pointer at its top.
    uint64_t top = g_main->stack_top;
    MemBlock b;
    mem_query(top - 1, &b);
    EXPECT_EQ(b.state, (uint32_t)MS_STACK);
    EXPECT_EQ(b.addr + b.size, top);
    EXPECT_EQ(b.size, 0x11000u);
    EXPECT_GE(b.addr, g_layout.stack + 0x1000);
    EXPECT_LE(top, g_layout.stack + g_layout.stack_size);
}

TEST_F(MainThread, IsRefusedCoresAndMemoryItMayNotHave)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    g_core_mask = 0b0111;
    EXPECT_DEATH(kernel_run_main(0x3000, 0x1000, 44, 3),
                 "The game's main thread asks for CPU core 3, which its own settings don't allow");
    EXPECT_DEATH(kernel_run_main(0x3000, 0x1000, 44, 4),
                 "The game's main thread asks for CPU core 4, which its own settings don't allow");
    g_core_mask = 0xF;
    EXPECT_DEATH(kernel_run_main(0x3000, 0x400000000ull, 44, 0),
                 "The game's image, system resource and main stack exceed its memory limit");
}

} // namespace

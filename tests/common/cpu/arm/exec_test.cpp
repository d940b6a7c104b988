// The run-time block cache: compile once per (pc, state), range limits, growth, the helpers
// resolved by name inside compiled blocks, the self-contained run loop, many threads asking
// at once, and code that is replaced.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/mman.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/cpu/arm/arm_exec.h"

namespace {

constexpr size_t k_mem = 1 << 20;
constexpr uint32_t k_ret = 0x80000; // where "bx lr" lands; never executed

constexpr uint32_t A_BX_LR = 0xE12FFF1E;
constexpr uint32_t a_mov_r0(uint32_t imm)
{
    return 0xE3A00000 | imm;
}

struct ArmExec : ::testing::Test {
    unsigned char *mem = nullptr;
    KivArmExec *e = nullptr;
    KivArmExecRange range = {0, nullptr, k_mem};

    void SetUp() override
    {
        void *p = mmap(nullptr, k_mem, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        mem = (unsigned char *)p;
        char error[256] = "x";
        e = kiv_arm_exec_new(error, sizeof error);
        ASSERT_NE(e, nullptr) << error;
        EXPECT_STREQ(error, "");
    }
    void TearDown() override
    {
        kiv_arm_exec_free(e);
        munmap(mem, k_mem);
    }
    void put32(uint32_t at, std::vector<uint32_t> words)
    {
        memcpy(mem + at, words.data(), words.size() * 4);
    }
    void put16(uint32_t at, std::vector<uint16_t> halves)
    {
        memcpy(mem + at, halves.data(), halves.size() * 2);
    }
    KivArmBlock get(uint32_t pc, int thumb)
    {
        return kiv_arm_exec_block(e, &range, 1, pc, thumb, mem);
    }
    KivArmCPU cpu_at(uint32_t pc, int thumb)
    {
        KivArmCPU c;
        memset(&c, 0, sizeof c);
        c.mem = mem;
        c.mem_size = k_mem;
        c.r[14] = k_ret;
        c.r[15] = pc;
        c.cpsr = 0x10 | (thumb ? 0x20 : 0);
        return c;
    }
    // Runs one block from pc; the cpu record afterwards.
    KivArmCPU run(KivArmBlock fn, uint32_t pc, int thumb)
    {
        KivArmCPU c = cpu_at(pc, thumb);
        fn(&c);
        return c;
    }
};

TEST_F(ArmExec, CompilesOncePerAddressAndState)
{
    put32(0x1000, {0xE2800001 /* add r0, r0, #1 */, A_BX_LR});
    KivArmBlock a = get(0x1000, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(get(0x1000, 0), a);
    EXPECT_EQ(kiv_arm_exec_count(e), 1u);
    KivArmCPU c = run(a, 0x1000, 0);
    EXPECT_EQ(c.exit, 0u);
    EXPECT_EQ(c.r[0], 1u);
    EXPECT_EQ(c.r[15], k_ret);

    KivArmBlock t = get(0x1000, 1); // the same bytes as Thumb: a block of its own
    ASSERT_NE(t, nullptr);
    EXPECT_NE(t, a);
    EXPECT_EQ(kiv_arm_exec_count(e), 2u);
    // Entered in the wrong state, a block refuses at once.
    EXPECT_EQ(run(a, 0x1000, 1).exit, (uint32_t)KIV_ARM_BAD_ENTRY);
}

TEST_F(ArmExec, RangeLimits)
{
    put16(0x2004, {0x4770 /* bx lr */});
    const KivArmExecRange small = {0x2000, nullptr, 6};
    struct Row {
        uint32_t pc;
        int thumb;
        bool compiles;
    } rows[] = {
        {0x2004, 0, false}, // two bytes left: less than one A32 word
        {0x2004, 1, true},  // one halfword
        {0x2006, 1, false}, // past the end
        {0x1FFE, 1, false}, // before the start
    };
    for (const Row &r : rows) {
        KivArmBlock fn = kiv_arm_exec_block(e, &small, 1, r.pc, r.thumb, mem);
        EXPECT_EQ(fn != nullptr, r.compiles) << std::hex << r.pc << " thumb " << r.thumb;
    }
    EXPECT_EQ(kiv_arm_exec_block(e, nullptr, 0, 0x2100, 1, mem), nullptr); // no range at all
    KivArmCPU c = run(kiv_arm_exec_block(e, &small, 1, 0x2004, 1, mem), 0x2004, 1);
    EXPECT_EQ(c.r[15], k_ret);
}

TEST_F(ArmExec, EarlierBlocksSurviveGrowth)
{
    constexpr uint32_t n = 150; // past 64 and 128 entries
    std::vector<KivArmBlock> fns;
    for (uint32_t i = 0; i < n; i++) {
        put32(0x4000 + 8 * i, {a_mov_r0(i), A_BX_LR});
        fns.push_back(get(0x4000 + 8 * i, 0));
        ASSERT_NE(fns.back(), nullptr);
    }
    EXPECT_EQ(kiv_arm_exec_count(e), n);
    for (uint32_t i = 0; i < n; i++) {
        EXPECT_EQ(get(0x4000 + 8 * i, 0), fns[i]);
        EXPECT_EQ(run(fns[i], 0x4000 + 8 * i, 0).r[0], i);
    }
}

TEST(ArmCoproc, UserThreadRegisters)
{
    struct Row {
        uint32_t word;
        uint32_t exit;
        uint32_t r0, r1, r15, tpidrurw;
    } rows[] = {
        {0xEE0D0F50, 0, 7, 1, 0, 7},                  // MCR p15,0,r0,c13,c0,2
        {0xEE1D1F50, 0, 7, 11, 0, 11},                // MRC p15,0,r1,c13,c0,2
        {0xEE1D1F70, 0, 7, 22, 0, 11},                // MRC p15,0,r1,c13,c0,3
        {0x0E1D1F70, 0, 7, 22, 0, 11},                // condition field ignored
        {0xEE0D0F70, KIV_ARM_UNDEFINED, 7, 1, 0, 11}, // MCR to the read-only register
        {0xEE1DFF50, KIV_ARM_UNDEFINED, 7, 1, 0, 11}, // MRC to pc
        {0xEE1D1F10, KIV_ARM_UNDEFINED, 7, 1, 0, 11}, // another register
        {0xEE1D1E50, KIV_ARM_UNDEFINED, 7, 1, 0, 11}, // another coprocessor
    };
    static const KivArmRt no_coproc = {nullptr, nullptr};
    for (const KivArmRt *rt : {(const KivArmRt *)nullptr, &no_coproc}) {
        for (auto helper : {kiv_arm_coproc, kiv_arm_coproc_user}) {
            for (const Row &r : rows) {
                KivArmCPU c;
                memset(&c, 0, sizeof c);
                c.rt = rt;
                c.r[0] = 7;
                c.r[1] = 1;
                c.tpidrurw = r.word == 0xEE0D0F50 ? 0 : 11;
                c.tpidruro = 22;
                helper(&c, r.word);
                EXPECT_EQ(c.exit, r.exit) << std::hex << r.word;
                EXPECT_EQ(c.syndrome, r.exit ? r.word : 0) << std::hex << r.word;
                EXPECT_EQ(c.r[0], r.r0) << std::hex << r.word;
                EXPECT_EQ(c.r[1], r.r1) << std::hex << r.word;
                EXPECT_EQ(c.r[15], r.r15) << std::hex << r.word;
                EXPECT_EQ(c.tpidrurw, r.tpidrurw) << std::hex << r.word;
            }
        }
    }
}

uint32_t g_seen_word, g_seen_reason;
KIV_ABI void note_coproc(KivArmCPU *cpu, uint32_t word)
{
    g_seen_word = word;
    cpu->r[2] = 0x1234;
}
KIV_ABI void note_undefined(KivArmCPU *cpu, uint32_t word, uint32_t reason)
{
    g_seen_word = word;
    g_seen_reason = reason;
    cpu->exit = 99;
}

TEST_F(ArmExec, CompiledBlocksReachTheHelpers)
{
    put32(0x3000, {0xEE0D0F50, 0xEE1D1F70, 0xEE1D2F50, A_BX_LR}); // TPIDRURW = r0; r1, r2 back
    put32(0x3100, {0xE7F000F0 /* udf #0 */, A_BX_LR});
    KivArmBlock cp = get(0x3000, 0), ud = get(0x3100, 0);
    ASSERT_NE(cp, nullptr);
    ASSERT_NE(ud, nullptr);

    KivArmCPU c = cpu_at(0x3000, 0);
    c.r[0] = 0xABCD;
    c.tpidruro = 0x55;
    cp(&c);
    EXPECT_EQ(c.exit, 0u);
    EXPECT_EQ(c.tpidrurw, 0xABCDu);
    EXPECT_EQ(c.r[1], 0x55u);
    EXPECT_EQ(c.r[2], 0xABCDu);

    c = cpu_at(0x3100, 0);
    ud(&c);
    EXPECT_EQ(c.exit, (uint32_t)KIV_ARM_UNDEFINED);
    EXPECT_EQ(c.syndrome, 0xE7F000F0u);
    EXPECT_EQ(c.r[15], 0x3100u);

    // The runtime's callbacks take over when present.
    static const KivArmRt rt = {note_undefined, note_coproc};
    c = cpu_at(0x3000, 0);
    c.rt = &rt;
    cp(&c);
    EXPECT_EQ(g_seen_word, 0xEE1D2F50u); // the last of the three
    EXPECT_EQ(c.r[2], 0x1234u);
    EXPECT_EQ(c.tpidrurw, 0u);
    c = cpu_at(0x3100, 0);
    c.rt = &rt;
    ud(&c);
    EXPECT_EQ(g_seen_reason, (uint32_t)KIV_ARM_UNDEFINED);
    EXPECT_EQ(c.exit, 99u);
}

struct Calls {
    std::vector<uint32_t> imm, r7, r0;
    size_t stop_at;
};
int on_svc(void *ctx, uint32_t imm, uint32_t r7, const uint64_t *args)
{
    Calls *k = (Calls *)ctx;
    k->imm.push_back(imm);
    k->r7.push_back(r7);
    k->r0.push_back((uint32_t)args[0]);
    return k->imm.size() >= k->stop_at;
}

TEST_F(ArmExec, RunLoopHandsSystemCallsOver)
{
    // r7 = 3; loop: r0 += 1; svc #0x21; b loop
    put32(0x6000, {0xE3A07003, 0xE2800001, 0xEF000021, 0xEAFFFFFC});
    Calls k{{}, {}, {}, 3};
    KivArmCPU c = cpu_at(0x6000, 0);
    EXPECT_EQ(kiv_arm_exec_run(e, &c, &range, 1, on_svc, &k), 0);
    EXPECT_EQ(k.imm, (std::vector<uint32_t>{0x21, 0x21, 0x21}));
    EXPECT_EQ(k.r7, (std::vector<uint32_t>{3, 3, 3}));
    EXPECT_EQ(k.r0, (std::vector<uint32_t>{1, 2, 3}));

    // Without a callback the SVC exit stops the loop.
    c = cpu_at(0x6000, 0);
    EXPECT_EQ(kiv_arm_exec_run(e, &c, &range, 1, nullptr, nullptr), KIV_ARM_SVC);
    EXPECT_EQ(c.syndrome, 0x21u);

    // A branch out of every range: no block, exit 8.
    put32(0x6100, {A_BX_LR});
    c = cpu_at(0x6100, 0);
    c.r[14] = 0xFFFF0000;
    EXPECT_EQ(kiv_arm_exec_run(e, &c, &range, 1, on_svc, &k), KIV_ARM_BAD_ENTRY);
    EXPECT_EQ(c.exit, (uint32_t)KIV_ARM_BAD_ENTRY);
}

TEST_F(ArmExec, ManyThreadsAskAtOnce)
{
    constexpr uint32_t n = 48;
    constexpr int threads = 6;
    for (uint32_t i = 0; i < n; i++) {
        put32(0x8000 + 8 * i, {a_mov_r0(i), A_BX_LR});
        put16(0xA000 + 4 * i, {(uint16_t)(0x2000 | i) /* movs r0, #i */, 0x4770});
    }
    std::vector<std::vector<KivArmBlock>> got(threads, std::vector<KivArmBlock>(2 * n));
    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            for (uint32_t k = 0; k < 2 * n; k++) {
                const uint32_t i = (k * 7 + t * 5) % (2 * n); // each thread its own order
                const int thumb = i >= n;
                const uint32_t pc = thumb ? 0xA000 + 4 * (i - n) : 0x8000 + 8 * i;
                KivArmBlock fn = kiv_arm_exec_block(e, &range, 1, pc, thumb, mem);
                got[t][i] = fn;
                if (!fn || run(fn, pc, thumb).r[0] != (thumb ? i - n : i))
                    wrong++;
            }
        });
    }
    for (std::thread &th : pool)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(kiv_arm_exec_count(e), 2 * n); // each block installed once
    for (int t = 1; t < threads; t++)
        EXPECT_EQ(got[t], got[0]);
}

TEST_F(ArmExec, ReplacedCodeIsCompiledAgain)
{
    put32(0x7000, {a_mov_r0(1), A_BX_LR});
    put32(0x7100, {a_mov_r0(5), A_BX_LR});
    KivArmBlock old = get(0x7000, 0), other = get(0x7100, 0);
    ASSERT_NE(old, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(kiv_arm_exec_invalidate(e, 0x6000, 0x7000), 0u); // ends where the block starts
    EXPECT_EQ(get(0x7000, 0), old);

    put32(0x7000, {a_mov_r0(2), A_BX_LR});
    EXPECT_EQ(kiv_arm_exec_invalidate(e, 0x7004, 0x7008), 1u); // its last word
    KivArmBlock now = get(0x7000, 0);
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now, old);
    EXPECT_EQ(run(now, 0x7000, 0).r[0], 2u);
    EXPECT_EQ(run(old, 0x7000, 0).r[0], 1u); // a thread still inside it is not pulled away
    EXPECT_EQ(get(0x7100, 0), other);

    // A second replacement of the same block gets a fresh name in the engine too.
    put32(0x7000, {a_mov_r0(3), A_BX_LR});
    EXPECT_EQ(kiv_arm_exec_invalidate(e, 0x7000, 0x7001), 1u);
    EXPECT_EQ(run(get(0x7000, 0), 0x7000, 0).r[0], 3u);
}

} // namespace

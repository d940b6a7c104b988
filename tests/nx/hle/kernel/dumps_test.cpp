// Guest symbols and the diagnostic dumps over a small executable written into guest
// memory by the test: its MOD0 header, dynamic section, symbol and string tables, hash
// table and relocations are laid out here, so every case knows what the dump must say.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "nx/hle/kernel/dumps.h"
#include "nx/hle/kernel/gsym.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/memory/memory.h"
#include "nx/runtime/runtime.h"

namespace {

// The tests build a small module in guest memory, register it as g_mod and load its symbols, then
// compare captured log text with lines worked out from the same addresses. Guest memory, g_mod and
// the thread list are global, so the tests that need the module start with build, which maps the
// range anew. They then fill in a CPU, stack words or thread fields by hand, as no guest code
// runs. DumpFormat stands apart: it compares dump_fmt with snprintf and needs neither memory nor
// kernel.
constexpr uint64_t BASE = 0x10000000;
constexpr uint64_t SIZE = 0x10000;
// Offsets from BASE, spaced so that the tables do not overlap. SYM to STR is 0x1000 bytes, room
// for 170 entries of 24 bytes, although build writes eight; this matters when the symbol count has
// to come from the distance between the tables.
constexpr uint64_t MOD0 = 0x100, DYN = 0x200, HASH = 0x1000, SYM = 0x2000, STR = 0x3000;
constexpr uint64_t RELA = 0x4000, GOT = 0x5000, STACK = 0x8000;

// value is an offset from the module's base. A shndx of 0 marks a symbol without a section, and
// bind is 1 for global and 2 for weak, as in ELF.
struct Sym {
    const char *name;
    uint64_t value;
    uint16_t shndx;
    uint8_t bind;
};
// Index 0 is the null symbol.
const Sym SYMS[] = {
    {"", 0, 0, 0},          {"alpha", 0x400, 1, 1},     {"beta", 0x800, 1, 1},
    {"undefined", 0, 0, 1}, {"absolute", 0x900, 0, 1},  {"missing_fn", 0, 0, 1},
    {"weak_fn", 0, 0, 2},   {"__weak_hidden", 0, 0, 2},
};
// Also written to the hash table as its symbol count. The relocations name symbols by position (5,
// 6 and 7), so a new entry in the middle would shift them.
constexpr int NSYMS = sizeof SYMS / sizeof SYMS[0];

// A failed write ends this helper and marks the test failed, but build carries on.
void put(uint64_t a, const void *p, size_t n)
{
    ASSERT_EQ(mem_write(a, p, n), 0);
}
void put64(uint64_t a, uint64_t v)
{
    put(a, &v, 8);
}
void put32(uint64_t a, uint32_t v)
{
    put(a, &v, 4);
}

// Switches for the two variations: without hash the dynamic section has no hash entry, and without
// good_magic the MOD0 signature is wrong.
struct Image {
    bool hash = true;
    bool good_magic = true;
};

// These are globals because g_mod keeps pointing at them after build has returned.
KivModInfo g_info[1];
KivModule g_test_mod;

void build(const Image &img)
{
    // Drops the mapping left by an earlier build. The result is not checked, since the first call
    // has nothing to unmap.
    mem_unmap(BASE, SIZE);
    ASSERT_EQ(mem_map(BASE, SIZE, MS_NORMAL, PERM_RW), 0);
    // The word at BASE + 4 leads to the MOD0 header, the starting point for finding all the other
    // tables.
    put32(BASE + 4, (uint32_t)MOD0);
    put(BASE + MOD0, img.good_magic ? "MOD0" : "MODX", 4);
    // The dynamic section is given relative to the MOD0 header, not to the module: 0x200 - 0x100 =
    // 0x100.
    put32(BASE + MOD0 + 4, (uint32_t)(DYN - MOD0));
    // Pairs of tag and value, with the ELF tags 5 string table, 6 symbol table, 7 relocations and
    // 8 their size in bytes, 4 * 24 = 96. Tag 4, the hash table, is added on request, and a pair
    // of zeros must close the list.
    std::vector<uint64_t> dyn = {5, STR, 6, SYM, 7, RELA, 8, 4 * 24};
    if (img.hash)
        dyn.insert(dyn.end(), {4, HASH});
    dyn.insert(dyn.end(), {0, 0});
    put(BASE + DYN, dyn.data(), dyn.size() * 8);
    put32(BASE + HASH, 1);
    // The second word of an ELF hash table is its chain count, which equals the number of symbols.
    // It is written even when the dynamic section does not mention the table.
    put32(BASE + HASH + 4, NSYMS);
    // Offset 0 of the string table stands for the empty name, so real names start at 1: "alpha" is
    // at 1 and, with its terminator, puts "beta" at 7.
    uint64_t str = 1;
    for (int i = 0; i < NSYMS; i++) {
        // An ELF symbol of 24 bytes: name offset at 0, info at 4, section at 6, value at 8. The
        // size at 16 stays 0. The binding goes into the upper four bits of info.
        uint8_t e[24] = {};
        uint32_t name = i ? (uint32_t)str : 0;
        memcpy(e, &name, 4);
        e[4] = (uint8_t)(SYMS[i].bind << 4);
        memcpy(e + 6, &SYMS[i].shndx, 2);
        memcpy(e + 8, &SYMS[i].value, 8);
        put(BASE + SYM + 24 * i, e, 24);
        if (i) {
            put(BASE + STR + str, SYMS[i].name, strlen(SYMS[i].name) + 1);
            str += strlen(SYMS[i].name) + 1;
        }
    }
    // GLOB_DAT of missing_fn and weak_fn, JUMP_SLOT of __weak_hidden, all left 0; an
    // ABS64 of missing_fn whose slot was filled.
    const uint64_t rela[4][3] = {{GOT, 5ull << 32 | 1025, 0},
                                 {GOT + 8, 6ull << 32 | 1025, 0},
                                 {GOT + 16, 7ull << 32 | 1026, 0},
                                 {GOT + 24, 5ull << 32 | 257, 0}};
    // The upper half of the middle word is the symbol's index and the lower half the relocation
    // type.
    put(BASE + RELA, rela, sizeof rela);
    // A slot that is not zero counts as resolved. Without this value missing_fn would be
    // unresolved in a second place.
    put64(BASE + GOT + 24, 0x1234);

    g_info[0] = KivModInfo{};
    g_info[0].name = "main";
    g_info[0].base = BASE;
    g_info[0].size = SIZE;
    g_test_mod = KivModule{};
    g_test_mod.abi = KIV_MODULE_ABI;
    g_test_mod.nmods = 1;
    g_test_mod.mods = g_info;
    g_mod = &g_test_mod;
    // Has to come last, because it reads the tables through g_mod.
    kernel_load_symbols();
}

class Dumps : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        // Once for the whole suite, memory first: build needs it to map its range, and the thread
        // test needs the kernel.
        mem_init();
        kernel_init();
    }
};

TEST(DumpFormat, MatchesPrintfForTheFormsTheDumpsUse)
{
    struct Case {
        const char *fmt;
        unsigned long long v;
    };
    const Case cases[] = {
        {"%llx", 0},         {"%llx", 0xDEADBEEFCAFEull},
        {"%016llx", 0x1234}, {"%08x", 0xAB},
        {"%x", 0xFFFFFFFF},  {"%llu", 18446744073709551615ull},
        {"[%6llu]", 42},     {"%-6llu|", 42},
        {"%02x", 0x7},       {"%%%llx%%", 0x10},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.fmt);
        char ours[64], theirs[64];
        // A variadic argument must have the width its format names, so the forms with ll get 64
        // bits and the others are narrowed to unsigned for both functions.
        if (strstr(k.fmt, "ll")) {
            dump_fmt(ours, sizeof ours, k.fmt, k.v);
            snprintf(theirs, sizeof theirs, k.fmt, k.v);
        } else {
            dump_fmt(ours, sizeof ours, k.fmt, (unsigned)k.v);
            snprintf(theirs, sizeof theirs, k.fmt, (unsigned)k.v);
        }
        EXPECT_STREQ(ours, theirs);
    }
    // -2147483647 - 1 is the smallest int; 2147483648 itself does not fit in an int.
    const int ints[] = {0, -1, 7, -2147483647 - 1, 123456};
    for (int v : ints) {
        char ours[64], theirs[64];
        dump_fmt(ours, sizeof ours, "r%-2d=%d|%5d|%-5d|", v, v, v, v);
        snprintf(theirs, sizeof theirs, "r%-2d=%d|%5d|%-5d|", v, v, v, v);
        EXPECT_STREQ(ours, theirs);
    }
    char ours[64], theirs[64];
    dump_fmt(ours, sizeof ours, "'%s' <%.3s> %c %p", "abc", "abcdef", 'z', (void *)0x1f00);
    snprintf(theirs, sizeof theirs, "'%s' <%.3s> %c %p", "abc", "abcdef", 'z', (void *)0x1f00);
    EXPECT_STREQ(ours, theirs);
    // A small buffer cuts and still terminates.
    char small[5];
    // The return value is the number of characters kept, 4 plus the terminator in 5 bytes.
    // snprintf would return the full length, 8.
    EXPECT_EQ(dump_fmt(small, sizeof small, "%s", "abcdefgh"), 4u);
    EXPECT_STREQ(small, "abcd");
}

TEST_F(Dumps, SymbolsNameTheNearestFunctionWithinRange)
{
    // Both ways of finding the symbol count must give the same names.
    for (bool hash : {true, false}) {
        SCOPED_TRACE(hash ? "count from the hash table" : "count from the table distance");
        build(Image{hash, true});
        // alpha and beta only: the undefined and section-less symbols are left out.
        EXPECT_EQ(g_ngsyms, 2u);
        struct Case {
            uint64_t a;
            const char *want;
        };
        // The nearest symbol at or below the address wins: 0x7FC - 0x400 = 0x3FC from alpha. 0x900
        // gives beta+100 because "absolute", which has that value, has no section. A distance of
        // 0x20000 is the last one accepted, even though that address lies beyond the mapped
        // module.
        const Case cases[] = {
            {BASE + 0x3FF, ""},
            {BASE + 0x400, " <alpha+0>"},
            {BASE + 0x7FC, " <alpha+3fc>"},
            {BASE + 0x900, " <beta+100>"},
            {BASE + 0x800 + 0x20000, " <beta+20000>"},
            {BASE + 0x800 + 0x20001, ""},
            {0, ""},
        };
        for (const Case &k : cases)
            EXPECT_STREQ(gsym(k.a), k.want) << std::hex << k.a;
    }
    // Four answers stay valid together, for one log line.
    const char *a = gsym(BASE + 0x400), *b = gsym(BASE + 0x804), *c = gsym(BASE + 0x408),
               *d = gsym(BASE + 0x808);
    EXPECT_STREQ(a, " <alpha+0>");
    EXPECT_STREQ(b, " <beta+4>");
    EXPECT_STREQ(c, " <alpha+8>");
    EXPECT_STREQ(d, " <beta+8>");
}

TEST_F(Dumps, AnExecutableWithoutMod0GivesNoSymbols)
{
    // The signature reads MODX. The count must be 0 even if an earlier test has loaded symbols.
    build(Image{true, false});
    EXPECT_EQ(g_ngsyms, 0u);
    EXPECT_STREQ(gsym(BASE + 0x400), "");
}

TEST_F(Dumps, AJumpToZeroListsTheUnresolvedImports)
{
    build(Image{});
    CPU c{};
    // A pc of 0 is what a call through an unfilled import leads to, and it makes the register dump
    // list the empty slots.
    c.pc = 0;
    LogCapture log;
    kernel_dump_regs(&c);
    std::string out = log.text();
    char want[160];
    snprintf(want, sizeof want, "  unresolved in main: missing_fn (GOT %llx)\n",
             (unsigned long long)(BASE + GOT));
    EXPECT_NE(out.find(want), std::string::npos) << out;
    snprintf(want, sizeof want, "  unresolved in main: weak_fn [weak] (GOT %llx)\n",
             (unsigned long long)(BASE + GOT + 8));
    EXPECT_NE(out.find(want), std::string::npos) << out;
    EXPECT_EQ(out.find("__weak_hidden"), std::string::npos) << out;
    // Of the four relocations, one slot is filled and __weak_hidden is left out, which leaves
    // missing_fn and weak_fn.
    EXPECT_NE(out.find("  2 unresolved imports in total\n"), std::string::npos) << out;

    // A pc inside the game lists none.
    c.pc = BASE + 0x400;
    LogCapture quiet;
    kernel_dump_regs(&c);
    EXPECT_EQ(quiet.text().find("unresolved"), std::string::npos);
}

TEST_F(Dumps, TheBacktraceEndsAtABadFramePointer)
{
    build(Image{});
    struct Case {
        const char *name;
        uint64_t second_fp; // what the second frame links to
        int frames;
    };
    const Case cases[] = {
        {"unaligned", BASE + STACK + 0x103, 2},
        {"unmapped", 0x30000000, 2},
        {"outside the address space", 0xFFFF000000000000ull, 2},
        {"end of the chain", 0, 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // An AArch64 frame record is the caller's frame pointer followed by the return address.
        // The first record links to a second one 0x20 higher, and that one carries the link under
        // test.
        put64(BASE + STACK, BASE + STACK + 0x20);
        put64(BASE + STACK + 8, BASE + 0x404);
        // The bad link is met only after the second return address has been read, so #0 and #1
        // appear and #2 must not.
        put64(BASE + STACK + 0x20, k.second_fp);
        put64(BASE + STACK + 0x28, BASE + 0x808);
        CPU c{};
        c.pc = BASE + 0x400;
        // x29 is the frame pointer and x30 the link register. #0 comes from the stack record,
        // while the lr on the pc line comes from x30; both hold 0x404 here.
        c.x[29] = BASE + STACK;
        c.x[30] = BASE + 0x404;
        LogCapture log;
        kernel_dump_regs(&c);
        std::string out = log.text();
        char want[80];
        snprintf(want, sizeof want, "   #0 %llx <alpha+4>\n", (unsigned long long)(BASE + 0x404));
        EXPECT_NE(out.find(want), std::string::npos) << out;
        snprintf(want, sizeof want, "   #1 %llx <beta+8>\n", (unsigned long long)(BASE + 0x808));
        EXPECT_NE(out.find(want), std::string::npos) << out;
        EXPECT_EQ(out.find("   #2 "), std::string::npos) << out;
        EXPECT_NE(out.find("  pc <alpha+0>  lr <alpha+4>"), std::string::npos) << out;
    }
    // A frame pointer that is itself bad gives no frames at all.
    CPU c{};
    c.x[29] = 0x30000000;
    LogCapture log;
    kernel_dump_regs(&c);
    EXPECT_EQ(log.text().find("   #0 "), std::string::npos);
}

TEST_F(Dumps, ARegisterPointingAtAnObjectShowsItsFunctionTable)
{
    build(Image{});
    // An object at 0x6000 whose first word points at a table of two functions.
    put64(BASE + 0x6000, BASE + 0x7000);
    // Two entries, at 0x400 (alpha itself) and at 0x810, which is beta + 0x10. Nothing is written
    // after them, and the expected line ends there.
    put64(BASE + 0x7000, BASE + 0x400);
    put64(BASE + 0x7008, BASE + 0x810);
    CPU c{};
    c.pc = BASE + 0x400;
    c.x[3] = BASE + 0x6000;
    c.x[5] = BASE + 0x6001; // unaligned: no memory line
    LogCapture log;
    kernel_dump_regs(&c);
    std::string out = log.text();
    EXPECT_NE(out.find("    vtable: [0] <alpha+0> [1] <beta+10>\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  mem x3 "), std::string::npos) << out;
    EXPECT_EQ(out.find("  mem x5 "), std::string::npos) << out;
}

TEST_F(Dumps, ThreadDumpListsStatesAndReportsBusySleepLoops)
{
    build(Image{});
    // The last two arguments show up in the dump as priority 44 and core 1. The threads are never
    // started; the fields set below decide what is printed.
    KThread *idle = kthread_create(BASE + 0x400, 0, 0, 44, 1);
    strcpy(idle->name, "idle");
    KThread *waiter = kthread_create(BASE + 0x400, 0, 0, 30, 2);
    strcpy(waiter->name, "waiter");
    KThread *locker = kthread_create(BASE + 0x400, 0, 0, 20, 3);
    strcpy(locker->name, "locker");
    uint32_t idle_h = h_new(&idle->o);
    put32(BASE + 0x6200, idle_h | 0x40000000u); // held by idle, with waiters
    KThread *gone = kthread_create(BASE + 0x400, 0, 0, 30, 0);
    strcpy(gone->name, "gone");
    put32(BASE + 0x6100, 0x1234);
    // The thread fields are changed under the kernel lock, and the lock is released before the
    // dump is called.
    pm_lock(&g_klock);
    idle->state = 1;
    waiter->state = 1;
    // Kind 4 is printed as "address" with the word at wait_addr, and kind 2 as "mutex" with the
    // owner found from the handle in that word. State 2 keeps "gone" out of the list.
    waiter->wait_kind = 4;
    waiter->wait_addr = BASE + 0x6100;
    gone->state = 2;
    locker->state = 1;
    locker->wait_kind = 2;
    locker->wait_addr = BASE + 0x6200;
    // Printed as "waiting for its core".
    locker->on_core = -2;
    pm_unlock(&g_klock);
    idle->sleep_lr = BASE + 0x808;

    struct Step {
        uint64_t sleeps; // SleepThread calls since the previous dump
        bool reported;
    };
    // The order matters, because the dump remembers the count from the time before. The running
    // totals are 0, 150, 249 and 349, and the differences show the limit: 99 calls are not
    // reported, 100 are.
    const Step steps[] = {{0, false}, {150, true}, {99, false}, {100, true}};
    for (const Step &k : steps) {
        SCOPED_TRACE(k.sleeps);
        idle->sleep_n += k.sleeps;
        LogCapture log;
        kernel_dump_threads();
        std::string out = log.text();
        char want[200];
        snprintf(want, sizeof want, "thread %llu 'idle' prio 44 core 1: running/in svc  lr=",
                 (unsigned long long)idle->id);
        EXPECT_NE(out.find(want), std::string::npos) << out;
        snprintf(want, sizeof want,
                 "thread %llu 'waiter' prio 30 core 2: address [addr %llx value 1234]",
                 (unsigned long long)waiter->id, (unsigned long long)(BASE + 0x6100));
        EXPECT_NE(out.find(want), std::string::npos) << out;
        EXPECT_EQ(out.find("'gone'"), std::string::npos) << out;
        snprintf(want, sizeof want,
                 "thread %llu 'locker' prio 20 core 3: mutex (waiting for its core) [addr %llx "
                 "value %x] owned by thread %llu  lr=",
                 (unsigned long long)locker->id, (unsigned long long)(BASE + 0x6200),
                 idle_h | 0x40000000u, (unsigned long long)idle->id);
        EXPECT_NE(out.find(want), std::string::npos) << out;
        snprintf(want, sizeof want,
                 "thread %llu looping on SleepThread (%llu times since the last dump) from lr=%llx",
                 (unsigned long long)idle->id, (unsigned long long)k.sleeps,
                 (unsigned long long)(BASE + 0x808));
        EXPECT_EQ(out.find(want) != std::string::npos, k.reported) << out;
        // Checked apart from the full line, so a report with another count or for another thread
        // also fails the quiet steps.
        EXPECT_EQ(out.find("looping on SleepThread") != std::string::npos, k.reported) << out;
        // rfind with position 0 can match only at the start, so this tests that the dump opens
        // with the heading.
        EXPECT_EQ(out.rfind("---- game thread state ----\n", 0), 0u) << out;
        EXPECT_NE(out.find("  last SVCs (num args -> result out1, called from):\n"),
                  std::string::npos);
    }
    // The threads outlive this test, so they are put into the state that the dump skips and their
    // waits are cleared. The words they waited on go away with the next build.
    pm_lock(&g_klock);
    idle->state = 2;
    waiter->state = 2;
    waiter->wait_kind = 0;
    locker->state = 2;
    locker->wait_kind = 0;
    locker->on_core = -1;
    pm_unlock(&g_klock);
    h_close(idle_h);
}

TEST_F(Dumps, CodeLinesCoverOnlyMappedMemory)
{
    build(Image{});
    put32(BASE + 0x400, 0xD503201F);
    LogCapture log;
    // The range starts 64 bytes before the mapping and ends 64 bytes into it.
    dump_code(1, BASE - 64, BASE + 64);
    std::string out = log.text();
    char want[64];
    snprintf(want, sizeof want, "  code %llx:", (unsigned long long)(BASE - 64));
    EXPECT_EQ(out.find(want), std::string::npos) << out;
    snprintf(want, sizeof want, "  code %llx:", (unsigned long long)BASE);
    EXPECT_NE(out.find(want), std::string::npos) << out;

    LogCapture around;
    // The listing runs from 0x404 - 384 = 0x284 for 448 bytes, up to 0x444, so it includes the
    // word stored at 0x400. 112 words at 16 to a line make the 7 lines counted below.
    kernel_dump_code(BASE + 0x404);
    out = around.text();
    // From 384 bytes before, 112 words, 16 to a line.
    snprintf(want, sizeof want, "    code %llx:", (unsigned long long)(BASE + 0x404 - 384));
    EXPECT_EQ(out.rfind(want, 0), 0u) << out;
    EXPECT_NE(out.find(" d503201f"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 7) << out;
    // Near the start of the mapping the listing starts at the mapping.
    LogCapture start;
    // 384 bytes before this address would lie outside the mapping.
    kernel_dump_code(BASE + 8);
    snprintf(want, sizeof want, "    code %llx:", (unsigned long long)BASE);
    EXPECT_EQ(start.text().rfind(want, 0), 0u) << start.text();
    LogCapture none;
    // Nothing is mapped here, so not even a heading may be printed.
    kernel_dump_code(0x30000000);
    EXPECT_EQ(none.text(), "");
}

} // namespace

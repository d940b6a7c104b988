// Supervisor calls whose guest pointers lie in memory that another thread unmaps at the
// same time: one host thread grows and shrinks the heap between 2 MiB and 0 while a guest
// thread keeps making one call with its pointer in the heap. The host must never fault;
// each call answers either its normal result or its bad-address result.
#include <stdio.h>

#include <atomic>
#include <set>
#include <thread>

#include "common/utilities/log.h"
#include "nx/hle/svc/svc_fixture.h"

using namespace svct;

namespace {

struct RaceCase {
    const char *name;
    // One call with pointers at the heap's start h; answers w0.
    uint32_t (*call)(CPU *c, uint64_t h);
    std::set<uint32_t> allowed;
};

uint32_t map_memory(CPU *c, uint64_t h)
{
    const uint64_t dst = g_layout.alias + 0x200000;
    uint32_t r = call(c, 0x04, {dst, h, 0x1000});
    if (r == 0) {
        EXPECT_EQ(call(c, 0x05, {dst, h, 0x1000}), 0u);
    }
    return r;
}

const RaceCase kCases[] = {
    {"QueryMemory",
     [](CPU *c, uint64_t h) {
         return call(c, 0x06, {h, 0, h});
     },
     {0, 0xCC01}},
    {"WaitForAddress",
     [](CPU *c, uint64_t h) {
         return call(c, 0x34, {h, 2, 1, 0});
     },
     {0xFA01, 0xCC01}},
    {"SignalToAddress",
     [](CPU *c, uint64_t h) {
         return call(c, 0x35, {h, 1, 0, 0});
     },
     {0, 0xFA01, 0xCC01}},
    {"ArbitrateLock",
     [](CPU *c, uint64_t h) {
         return call(c, 0x1A, {0x1234, h, 0x5678});
     },
     {0, 0xCC01}},
    {"ArbitrateUnlock", [](CPU *c, uint64_t h) { return call(c, 0x1B, {h}); }, {0, 0xCC01}},
    {"WaitProcessWideKey",
     [](CPU *c, uint64_t h) {
         return call(c, 0x1C, {h, h + 4, 0x5678, 0});
     },
     {0xEA01, 0xCC01}},
    {"SignalProcessWideKey",
     [](CPU *c, uint64_t h) {
         return call(c, 0x1D, {h + 4, 1});
     },
     {0}},
    {"WaitSynchronization",
     [](CPU *c, uint64_t h) {
         return call(c, 0x18, {0, h, 1, 0});
     },
     {0xE401, 0xCC01}},
    {"ConnectToNamedPort",
     [](CPU *c, uint64_t h) {
         return call(c, 0x1F, {0, h});
     },
     {0xF201, 0xCC01}},
    {"OutputDebugString",
     [](CPU *c, uint64_t h) {
         return call(c, 0x27, {h, 64});
     },
     {0, 0xCC01}},
    {"MapMemory", map_memory, {0, 0xD401}},
};

TEST(SvcGuestMemory, CallsSurviveTheHeapVanishingUnderThem)
{
    init();
    FILE *quiet = fopen("/dev/null", "w");
    ASSERT_NE(quiet, nullptr);
    const uint64_t budget = 0x100000000ull;
    for (const RaceCase &rc : kCases) {
        SCOPED_TRACE(rc.name);
        std::atomic<int> stop{0}, flips{0};
        std::thread flipper([&] {
            while (!stop.load()) {
                mem_heap_set(0x200000, budget);
                mem_heap_set(0, budget);
                flips++;
            }
        });
        std::set<uint32_t> seen;
        run_guest([&](CPU *c) {
            tls_log_redirect = quiet;
            // A fixed number of calls, but at least a few flips under them: the interleaving
            // differs with the host's speed, the outcome must not.
            uint64_t deadline = plat_ns() + 10000000000ull;
            for (int i = 0; (i < 500 || flips.load() < 10) && plat_ns() < deadline; i++)
                seen.insert(rc.call(c, g_layout.heap));
            tls_log_redirect = nullptr;
        });
        stop = 1;
        flipper.join();
        for (uint32_t r : seen)
            EXPECT_TRUE(rc.allowed.count(r)) << std::hex << "unexpected result 0x" << r;
        EXPECT_GE(flips.load(), 10);
    }
    EXPECT_EQ(mem_heap_set(0, budget), 0);
    fclose(quiet);
}

// A service writes shared memory while the game maps and unmaps it: every write lands in
// whichever copy holds the contents at that moment, never faults, and the last one
// survives the last unmap.
TEST(SvcGuestMemory, SharedMemoryWritesSurviveTheGameUnmappingIt)
{
    init();
    KShmem *o = kshmem_new(0x2000, "race shm");
    kobj_ref(&o->o);
    uint32_t h = h_new(&o->o);
    const uint64_t a = g_layout.alias + 0x200000;
    std::atomic<int> stop{0}, maps{0};
    Guest game = spawn(
        [&](CPU *c) {
            while (!stop.load()) {
                EXPECT_EQ(call(c, 0x13, {h, a, 0x2000, 3}), 0u);
                EXPECT_EQ(call(c, 0x14, {h, a, 0x2000}), 0u);
                maps++;
            }
        },
        44, 1);
    uint64_t last = 0, deadline = plat_ns() + 10000000000ull;
    for (uint64_t i = 1; (i <= 3000 || maps.load() < 10) && plat_ns() < deadline; i++) {
        ASSERT_EQ(kshmem_write(o, 0x1FF8, &i, 8), 0);
        uint64_t back = 0;
        ASSERT_EQ(kshmem_read(o, 0x1FF8, &back, 8), 0);
        EXPECT_EQ(back, i) << "nothing else writes it";
        last = i;
    }
    stop = 1;
    join(game);
    EXPECT_GE(maps.load(), 10);
    uint64_t kept = 0;
    ASSERT_EQ(kshmem_read(o, 0x1FF8, &kept, 8), 0);
    EXPECT_EQ(kept, last);
    EXPECT_EQ(kshmem_write(o, 0x1FF9, &kept, 8), -1) << "past the object's end";
    EXPECT_EQ(h_close(h), 0u);
    kobj_unref(&o->o);
}

} // namespace

// The dispatcher on one guest thread: argument checks and answers of every call family
// from prepared CPU records, event and wait calls, memory and information calls, and the
// AArch32 register map.
#include <vector>

#include <unistd.h>
#include <xmmintrin.h>

#include "common/utilities/log.h"
#include "nx/hle/svc/svc_fixture.h"
#include "nx/gpu/gpu.h"
#include "nx/runtime/runtime.h"
#include "nx/runtime/settings.h"

using namespace svct;

namespace {

// A pseudo handle for the calling thread, so rows can name the caller without creating a thread.
const uint64_t SELF = H_CUR_THREAD;
// The tests never expect this value to resolve as a handle. The two lock rows that pass 0x1234 as
// the owner use the same number.
const uint64_t BAD_H = 0x1234;
// Since all ones switches the x1 check off, a row cannot expect that value itself. It would pass
// whatever the call wrote.
const uint64_t ANY = ~0ull; // x1 not checked

// One call and its expected answer. `x` fills the registers from x0 upwards and those it leaves
// out are 0. `rc` is compared with the low 32 bits of x0 after the call.
struct Row {
    const char *name;
    uint32_t imm;
    std::vector<uint64_t> x;
    uint32_t rc;
    uint64_t x1 = ANY;
};

// The rows run in order on one guest thread, so a row must neither block nor leave state behind
// that a later row depends on. That is why the waits among them either fail a check, find a
// changed word or have a time-out of 0.
TEST(SvcDispatch, TableOfCallsAndTheirErrors)
{
    init();
    const uint64_t S = SCRATCH;
    // Several rows follow from the limits that other rows report. Cores are 0xF, so core 4 and
    // mask 0x10 give 0xE201. A mask that is zero or lacks the chosen core gives 0xE801: core 2
    // with mask 3 fails because 3 holds cores 0 and 1. The priority mask has bits 0 to 3 clear, so
    // priorities 2 and 3 are refused just like 64. A change to one of these limits therefore needs
    // its error rows changed too.
    const std::vector<Row> rows = {
        {"unknown number", 0x7F, {}, 0x4201},
        {"not provided 0x2E", 0x2E, {}, 0xF201},
        {"not provided 0x4B", 0x4B, {}, 0x4201},
        {"cache request", 0x2A, {S, 0x1000}, 0},
        {"synchronisation request 0x5F", 0x5F, {S, 0x1000}, 0},
        {"process id of any handle", 0x24, {0, BAD_H}, 0, 0x51},
        {"thread id, bad handle", 0x25, {0, BAD_H}, 0xE401},
        {"own priority", 0x0C, {0, SELF}, 0, 44},
        {"priority of a bad handle", 0x0C, {0, BAD_H}, 0xE401},
        {"set priority above 63", 0x0D, {SELF, 64}, 0xE001},
        {"set priority outside the mask", 0x0D, {SELF, 2}, 0xE001},
        {"set priority, bad handle", 0x0D, {BAD_H, 44}, 0xE401},
        {"create thread on core 5", 0x08, {0, 0x2000, 0, 0, 44, 5}, 0xE201},
        {"create thread on core 64", 0x08, {0, 0x2000, 0, 0, 44, 64}, 0xE201},
        {"create thread on core -1", 0x08, {0, 0x2000, 0, 0, 44, 0xFFFFFFFF}, 0xE201},
        {"create thread at priority 64", 0x08, {0, 0x2000, 0, 0, 64, 0}, 0xE001},
        {"create thread at priority 3", 0x08, {0, 0x2000, 0, 0, 3, 0}, 0xE001},
        {"start, bad handle", 0x09, {BAD_H}, 0xE401},
        {"core mask outside the cores", 0x0F, {SELF, 0, 0x10}, 0xE201},
        {"zero core mask", 0x0F, {SELF, 0, 0}, 0xE801},
        {"core 4", 0x0F, {SELF, 4, 1}, 0xE201},
        {"core outside its mask", 0x0F, {SELF, 2, 3}, 0xE801},
        {"core mask, bad handle", 0x0F, {BAD_H, 0, 1}, 0xE401},
        {"own core mask", 0x0E, {0, 0, SELF}, 0, 0},
        {"signal, bad handle", 0x11, {BAD_H}, 0xE401},
        {"clear, bad handle", 0x12, {BAD_H}, 0xE401},
        {"reset, bad handle", 0x17, {BAD_H}, 0xE401},
        {"close, bad handle", 0x16, {BAD_H}, 0xE401},
        {"cancel, bad handle", 0x19, {BAD_H}, 0xE401},
        {"GetInfo cores", 0x29, {0, 0, 0, 0}, 0, 0xF},
        {"GetInfo priorities", 0x29, {0, 1, 0, 0}, 0, 0xFFFFFFFFFFFFFFF0ull},
        {"GetInfo alias start", 0x29, {0, 2, 0, 0}, 0, 0x300000000ull},
        {"GetInfo heap size", 0x29, {0, 5, 0, 0}, 0, 0x200000000ull},
        {"GetInfo budget", 0x29, {0, 6, 0, 0}, 0, 0xCD500000ull},
        {"GetInfo space start", 0x29, {0, 12, 0, 0}, 0, 0x8000000},
        {"GetInfo space size", 0x29, {0, 13, 0, 0}, 0, 0x2000000000ull - 0x8000000},
        {"GetInfo no system resource", 0x29, {0, 17, 0, 0}, 0, 0},
        {"GetInfo 23", 0x29, {0, 23, 0, 0}, 0, 1},
        {"GetInfo entropy word 4", 0x29, {0, 11, 0, 4}, 0xE801, 0},
        {"GetInfo ticks sub-id 4", 0x29, {0, 25, 0, 4}, 0xE801, 0},
        {"GetInfo unknown id", 0x29, {0, 99, 0, 0}, 0xF001, 0},
        {"limit: memory", 0x30, {0, 0, 0}, 0, 0xCD500000ull},
        {"limit: threads", 0x30, {0, 0, 1}, 0, 96},
        {"limit: events", 0x37, {0, 0, 2}, 0, 800},
        {"limit: transfer memories", 0x30, {0, 0, 3}, 0, 256},
        {"limit: other", 0x30, {0, 0, 9}, 0, 64},
        {"current: other", 0x31, {0, 0, 9}, 0, 16},
        {"system info: pool 1", 0x6F, {0, 0, 0, 1}, 0, 0x1FB00000},
        {"system info: pool 3", 0x6F, {0, 0, 0, 3}, 0, 0x6000000},
        {"system info: kind 1", 0x6F, {0, 1, 0, 1}, 0, 0x1000000},
        {"system info: kind 2", 0x6F, {0, 2, 0, 0}, 0, 1},
        {"system info: kind 2 other", 0x6F, {0, 2, 0, 7}, 0, 80},
        {"system info: other kind", 0x6F, {0, 5, 0, 0}, 0, 0},
        {"query into unmapped memory", 0x06, {UNMAPPED, 0, S}, 0xCC01},
        {"query beyond the space", 0x06, {GUEST_SPACE - 8, 0, S}, 0xCC01},
        {"port name unmapped", 0x1F, {0, UNMAPPED}, 0xCC01},
        {"debug string unmapped", 0x27, {UNMAPPED, 16}, 0xCC01},
        {"debug string empty", 0x27, {UNMAPPED, 0}, 0},
        {"wait for 65 handles", 0x18, {0, S, 65, 0}, 0xEE01, 0},
        {"wait, handles unmapped", 0x18, {0, UNMAPPED, 2, 0}, 0xCC01, 0},
        {"wait, bad handle", 0x18, {0, S + 0x800, 1, 0}, 0xE401, 0},
        {"wait on the process", 0x18, {0, S + 0x804, 1, 0}, 0xE401, 0},
        {"lock, misaligned", 0x1A, {1, S + 2, 2}, 0xCC01},
        {"lock, unmapped word", 0x1A, {1, UNMAPPED, 2}, 0xCC01},
        {"lock, word changed", 0x1A, {0x1234, S + 0x10, 2}, 0},
        {"lock, owner not a thread", 0x1A, {0x1234, S + 0x20, 2}, 0xE401},
        {"unlock, misaligned", 0x1B, {S + 1}, 0xCC01},
        {"unlock, unmapped", 0x1B, {UNMAPPED}, 0xCC01},
        {"condvar, misaligned mutex", 0x1C, {S + 2, S + 0x30, 1, 0}, 0xCC01},
        {"condvar, unmapped key", 0x1C, {S + 0x40, UNMAPPED, 1, 0}, 0xCC01},
        {"address wait, bad type", 0x34, {S + 0x50, 3, 0, 0}, 0xF001},
        {"address wait, misaligned", 0x34, {S + 0x51, 0, 0, 0}, 0xCC01},
        {"address wait, less-than fails", 0x34, {S + 0x50, 0, 0, 0}, 0xFA01},
        {"address wait, equal fails", 0x34, {S + 0x50, 2, 1, 0}, 0xFA01},
        {"address wait, equal, no time", 0x34, {S + 0x50, 2, 0, 0}, 0xEA01},
        {"address signal, bad type", 0x35, {S + 0x50, 3, 0, 1}, 0xF001},
        {"address signal, increment fails", 0x35, {S + 0x50, 1, 7, 1}, 0xFA01},
        {"heap size not 2 MiB", 0x01, {0, 0x200001}, 0xCA01},
        {"heap size of 8 GiB", 0x01, {0, 0x200000000ull}, 0xCA01},
        {"permission outside the space", 0x02, {0x1000, 0x1000, 1}, 0xD401},
        {"attribute outside the space", 0x03, {0x1000, 0x1000, 8, 8}, 0xD401},
        {"map memory, misaligned", 0x04, {0x300000800ull, S, 0x1000}, 0xCC01},
        {"map memory, size 0", 0x04, {0x300000000ull, S, 0}, 0xCA01},
        {"map memory, source misaligned", 0x04, {0x300000000ull, S + 8, 0x1000}, 0xCC01},
        {"map memory, wraps", 0x04, {0xFFFFFFFFFFFFF000ull, S, 0x2000}, 0xD401},
        {"map memory, outside the regions", 0x04, {0x200000000ull, S, 0x1000}, 0xDC01},
        {"map memory, source unmapped", 0x04, {0x300000000ull, UNMAPPED, 0x1000}, 0xD401},
        {"unmap memory, nothing mapped", 0x05, {0x300000000ull, S, 0x1000}, 0xD401},
        {"physical, no system resource", 0x2C, {0x300000000ull, 0x1000}, 0xFA01},
        {"physical, misaligned", 0x2C, {0x300000010ull, 0x1000}, 0xCC01},
        {"physical, wraps", 0x2C, {0xFFFFFFFFFFFFF000ull, 0x2000}, 0xDC01},
        {"shared memory, bad handle", 0x13, {BAD_H, 0x300000000ull, 0x1000, 3}, 0xE401},
        {"shared memory, size 0", 0x13, {BAD_H, 0x300000000ull, 0, 3}, 0xCA01},
        {"transfer memory, misaligned", 0x15, {0, S + 4, 0x1000, 0}, 0xCC01},
        {"transfer memory, size 0", 0x15, {0, S, 0, 0}, 0xCA01},
        {"transfer memory, unmapped", 0x15, {0, UNMAPPED, 0x1000, 0}, 0xD401},
        {"pause, bad activity", 0x32, {SELF, 2}, 0xF001},
        {"pause, bad handle", 0x32, {BAD_H, 1}, 0xE401},
        {"pause the caller", 0x32, {SELF, 1}, 0xF401},
        {"context of the caller", 0x33, {S, SELF}, 0xF401},
        {"context, bad handle", 0x33, {S, BAD_H}, 0xE401},
        {"break with the notice bit", 0x26, {0x80000001u, 0, 0}, 0},
    };
    // The two handle words for the single-handle waits. The first resolves to nothing. The second
    // is the process pseudo handle, which names a real object but is refused here with the same
    // 0xE401.
    wr32(S + 0x800, (uint32_t)BAD_H);
    wr32(S + 0x804, H_CUR_PROCESS);
    // The lock call is told that the owner is 0x1234, so it looks for 0x1234 | 0x40000000 in this
    // word. It finds 5 and returns 0 at once, because the lock has moved on and the guest should
    // try again. Blocking here would hang the test, as no other thread would unlock it.
    wr32(S + 0x10, 0x5);                 // not owner | bit 30
    // This word does match the owner the row passes, so the call gets past the comparison and goes
    // on to look up the owner's handle, which fails with 0xE401.
    wr32(S + 0x20, 0x1234 | 0x40000000); // the owner is not a handle
    // With 0 in the word, "less than 0" and "equal to 1" both fail with 0xFA01. "Equal to 0"
    // holds, so that row reaches the wait itself and its time-out of 0 gives 0xEA01.
    wr32(S + 0x50, 0);
    run_guest([&](CPU *c) {
        for (const Row &r : rows) {
            // Clears what the previous row left, results included, so that arguments a row omits
            // really are 0.
            memset(c->x, 0, sizeof c->x);
            // A marker for rows that give no second argument: if the call leaves x1 alone, a check
            // of x1 sees this odd value and not a plausible 0. Rows with a second argument
            // overwrite it just below.
            c->x[1] = ANY - 1;
            for (size_t i = 0; i < r.x.size(); i++)
                c->x[i] = r.x[i];
            // The dispatcher is entered directly with the prepared record. The answers come back
            // in the same record, which is why the expected values are read from `c->x`.
            kiv_svc(c, r.imm);
            EXPECT_EQ((uint32_t)c->x[0], r.rc) << r.name;
            if (r.x1 != ANY) {
                EXPECT_EQ(c->x[1], r.x1) << r.name;
            }
        }
    });
    // The lock word that had changed is left alone.
    EXPECT_EQ(rd32(S + 0x10), 0x5u);
}

// The renderer's hooks run around every mapping change and may signal kernel events, so
// no call may hold the kernel lock across one. Before the information page's first use.
std::atomic<int> g_hook_calls, g_hook_under_klock;

// Stands in for the renderer's hook and probes the kernel lock from the thread that is changing
// the mapping. It records the outcome in counters, and the test reads them once the guest thread
// is done.
void hook_begin(uint64_t, uint64_t, int)
{
    g_hook_calls++;
    // A failed try may be another thread's short hold; only this thread's own hold fails
    // every try for a whole second.
    for (int i = 0; i < 10000; i++) {
        // Getting the lock proves that this thread did not hold it on entry. It has to be given
        // back at once, or the hook itself would leave the kernel lock held for the rest of the
        // call.
        if (pm_trylock(&g_klock)) {
            pm_unlock(&g_klock);
            return;
        }
        // 10000 tries with 100 microseconds between them make up the one second. A violation
        // therefore shows as a slow test and a raised counter, not as a deadlock.
        usleep(100);
    }
    g_hook_under_klock++;
}

// Walks through the calls that change mappings, with the probing hook installed, and checks that
// each of them reaches the hook without the kernel lock.
TEST(SvcDispatch, MappingChangesRunWithoutTheKernelLock)
{
    init();
    // Installed after init(), so the count below covers the guest's calls and not the set-up.
    g_gpu_mapping_begin = hook_begin;
    run_guest([](CPU *c) {
        // Later calls return the page made by the first one and map nothing. If a page existed
        // already, this call would not reach the hook and the count below could fall short.
        EXPECT_EQ(call(c, 0x29, {0, 20, 0, 0}), 0u) << "allocates the information page";
        EXPECT_EQ(call(c, 0x08, {0, 0x2000, 0, 0, 44, 0}), 0u) << "allocates thread-local memory";
        uint32_t th = (uint32_t)c->x[1];
        KShmem *o = kshmem_new(0x1000, "hooked shm");
        uint32_t h = h_new(&o->o);
        const uint64_t a = g_layout.alias + 0x200000;
        EXPECT_EQ(call(c, 0x13, {h, a, 0x1000, 3}), 0u);
        EXPECT_EQ(call(c, 0x14, {h, a, 0x1000}), 0u);
        // Gives the process 2 MiB of heap, which the next two calls need as their source. The
        // destination `a` is free again because the shared memory was unmapped from it.
        EXPECT_EQ(call(c, 0x01, {0, 0x200000}), 0u);
        EXPECT_EQ(call(c, 0x04, {a, g_layout.heap, 0x1000}), 0u);
        EXPECT_EQ(call(c, 0x05, {a, g_layout.heap, 0x1000}), 0u);
        // The heap can go back to 0 here because the unmap before it returned the borrowed page.
        EXPECT_EQ(call(c, 0x01, {0, 0}), 0u);
        call(c, 0x16, {h});
        call(c, 0x16, {th});
    });
    // Removed before the checks, so that later tests run without the probe and its possible
    // one-second delays.
    g_gpu_mapping_begin = nullptr;
    // Eight calls above change mappings: information page, thread creation, shared memory map and
    // unmap, heap growth, memory map and unmap, heap release. Each counts at least once. The bound
    // is a minimum because one call may run the hook more than once.
    EXPECT_GE(g_hook_calls.load(), 8);
    EXPECT_EQ(g_hook_under_klock.load(), 0);
}

// The ring keeps the latest calls for diagnosis. Calls that guests make all the time are left out,
// since they would soon push the telling ones out.
TEST(SvcDispatch, RingRecordsCallsButNotTheFrequentOnes)
{
    init();
    run_guest([](CPU *c) {
        // The counter is the number of calls recorded so far, so its value before a call is also
        // the position that call's record will take.
        uint32_t before = g_svc_ring_n.load();
        // x30 is the link register. The record keeps it so that a call can be traced back to the
        // guest code that made it.
        c->x[30] = 0x4444;
        call(c, 0x24, {7, 8, 9, 10});
        call(c, 0x1E);
        call(c, 0x10);
        call(c, 0x0B, {0});
        EXPECT_EQ(g_svc_ring_n.load(), before + 1);
        // The counter runs on and its low six bits choose one of 64 slots: a count of 70 lands in
        // slot 6. The mask stays right when the 32-bit counter wraps, because 64 divides 2^32.
        const SvcRec &r = g_svc_ring[before & 63];
        EXPECT_EQ(r.imm, 0x24u);
        EXPECT_EQ(r.res, 0u);
        // `o1` is x1 after the call, while `a` holds the arguments from before it. The call went
        // in with x1 = 8 and came out with 0x51, so the arguments must be saved before the call
        // runs.
        EXPECT_EQ(r.o1, 0x51u);
        EXPECT_EQ(r.lr, 0x4444u);
        EXPECT_EQ(r.a[0], 7u);
        EXPECT_EQ(r.a[3], 10u);
    });
}

// An event has two handles, one to signal and one to wait on. The test pins down which side each
// call accepts and that waiting does not use the signal up.
TEST(SvcDispatch, EventsSignalResetClearAndWait)
{
    init();
    run_guest([](CPU *c) {
        ASSERT_EQ(call(c, 0x45), 0u);
        // The handles have to be copied out now, because the next call overwrites x1 and x2.
        uint32_t wh = (uint32_t)c->x[1], rh = (uint32_t)c->x[2];
        EXPECT_EQ(h_get_type(wh, KO_WEVENT)->name, std::string("user event (writable)"));
        EXPECT_EQ(h_get_type(rh, KO_EVENT)->name, std::string("user event"));

        EXPECT_EQ(call(c, 0x11, {rh}), 0xE401u) << "only the writable side signals";
        EXPECT_EQ(call(c, 0x17, {wh}), 0xE401u) << "reset refuses the writable side";
        // Reset and clear differ on an event that is not signalled: reset reports 0xFA01, while
        // clear succeeds without doing anything.
        EXPECT_EQ(call(c, 0x17, {rh}), 0xFA01u) << "reset of an unsignalled event";
        EXPECT_EQ(call(c, 0x12, {rh}), 0u) << "clear of an unsignalled event";

        // The handle array: an unsignalled event first, this one second.
        uint64_t arr = SCRATCH + 0x900;
        ASSERT_EQ(call(c, 0x45), 0u);
        uint32_t other_r = (uint32_t)c->x[2], other_w = (uint32_t)c->x[1];
        wr32(arr, other_r);
        wr32(arr + 4, rh);
        // A time-out of 0 only polls. Nothing in the array is signalled yet, so it answers 0xEA01
        // at once.
        EXPECT_EQ(call(c, 0x18, {0, arr, 2, 0}), 0xEA01u);
        EXPECT_EQ(call(c, 0x11, {wh}), 0u);
        EXPECT_EQ(call(c, 0x18, {0, arr, 2, 0}), 0u);
        // x1 is the position in the array, not a handle. The signalled event was stored second,
        // hence 1.
        EXPECT_EQ(c->x[1], 1u);
        // A time-out of -1 waits without end. It returns only because the poll before it left the
        // event signalled. If a wait consumed the signal, the test would hang here.
        EXPECT_EQ(call(c, 0x18, {0, arr, 2, (uint64_t)-1}), 0u) << "events stay signalled";
        // Now that the event is signalled, reset succeeds and takes the signal away, which the
        // poll after it confirms.
        EXPECT_EQ(call(c, 0x17, {rh}), 0u);
        EXPECT_EQ(call(c, 0x18, {0, arr, 2, 0}), 0xEA01u);
        EXPECT_EQ(call(c, 0x11, {wh}), 0u);
        EXPECT_EQ(call(c, 0x12, {wh}), 0u) << "clear through the writable side";
        EXPECT_EQ(call(c, 0x18, {0, arr, 2, 0}), 0xEA01u);

        // Closing the readable handle keeps the event alive for the writable side.
        EXPECT_EQ(call(c, 0x16, {rh}), 0u);
        // The first close removed the handle, so a second close of the same value is an unknown
        // handle and not a silent success.
        EXPECT_EQ(call(c, 0x16, {rh}), 0xE401u);
        EXPECT_EQ(call(c, 0x11, {wh}), 0u);
        EXPECT_EQ(call(c, 0x16, {wh}), 0u);
        EXPECT_EQ(call(c, 0x16, {other_r}), 0u);
        EXPECT_EQ(call(c, 0x16, {other_w}), 0u);
    });
}

// Fixes the order in which a wait looks at its possible outcomes: a signalled object first, then a
// time-out of 0, then a pending cancellation, and only then does it sleep.
TEST(SvcDispatch, WaitTimesOutAndHonoursCancellation)
{
    init();
    run_guest([](CPU *c) {
        uint64_t t0 = plat_ns();
        // With a count of 0 nothing can wake the wait, so it acts as a sleep of 20,000,000 ns. The
        // handle array is not needed in that case.
        EXPECT_EQ(call(c, 0x18, {0, SCRATCH, 0, 20000000}), 0xEA01u) << "no handles, 20 ms";
        EXPECT_GE(plat_ns() - t0, 20000000u);

        ASSERT_EQ(call(c, 0x45), 0u);
        uint32_t wh = (uint32_t)c->x[1], rh = (uint32_t)c->x[2];
        uint64_t arr = SCRATCH + 0xA00;
        wr32(arr, rh);
        // A cancellation of a thread that is not waiting is kept for its next wait...
        EXPECT_EQ(call(c, 0x19, {SELF}), 0u);
        // The poll must leave the cancellation pending. If it consumed it, the one-second wait
        // further down would run to its time-out and not give 0xEC01.
        EXPECT_EQ(call(c, 0x18, {0, arr, 1, 0}), 0xEA01u) << "time-out 0 comes first";
        EXPECT_EQ(call(c, 0x11, {wh}), 0u);
        EXPECT_EQ(call(c, 0x18, {0, arr, 1, 1000000000}), 0u) << "a signalled object comes first";
        // The event has to be cleared first, or the next wait would succeed on it again and never
        // get as far as the cancellation.
        EXPECT_EQ(call(c, 0x12, {rh}), 0u);
        t0 = plat_ns();
        EXPECT_EQ(call(c, 0x18, {0, arr, 1, 1000000000}), 0xEC01u);
        // Half of the one-second time-out leaves plenty of room on a slow machine and still tells
        // an immediate return from a wait that slept.
        EXPECT_LT(plat_ns() - t0, 500000000u) << "the cancelled wait does not sleep";
        // ...and consumed by it.
        EXPECT_EQ(call(c, 0x18, {0, arr, 1, 1000000}), 0xEA01u);
        call(c, 0x16, {rh});
        call(c, 0x16, {wh});
    });
}

// A condition wait with a time-out of 0 still does the first half of its work: it gives up the
// mutex and marks the key before it reports 0xEA01.
TEST(SvcDispatch, ConditionVariableWithoutTimeReleasesTheMutex)
{
    init();
    const uint64_t m = SCRATCH + 0x100, key = SCRATCH + 0x104;
    run_guest([&](CPU *c) {
        // 0x77 is the tag of the mutex's owner and is passed again as the third argument of the
        // wait. The mutex and the key are two neighbouring 32-bit words.
        wr32(m, 0x77);
        wr32(key, 0);
        EXPECT_EQ(call(c, 0x1C, {m, key, 0x77, 0}), 0xEA01u);
        // Nobody waits for the mutex, so the word becomes 0. The call does not take the mutex back
        // after timing out, so the guest has to lock it again itself.
        EXPECT_EQ(rd32(m), 0u);
        EXPECT_EQ(rd32(key), 1u) << "the key stays set";
        // Signalling with nobody waiting clears it.
        EXPECT_EQ(call(c, 0x1D, {key, 1}), 0u);
        EXPECT_EQ(rd32(key), 0u);
    });
}

TEST(SvcDispatch, ConnectToNamedPort)
{
    init();
    run_guest([](CPU *c) {
        // Port names are copied as 12 bytes, padded with zeros, so the bytes after the name do not
        // depend on what was in the scratch memory before.
        memcpy(g_mem + SCRATCH + 0x200, "sm:\0\0\0\0\0\0\0\0\0", 12);
        memcpy(g_mem + SCRATCH + 0x210, "sm:x\0\0\0\0\0\0\0\0", 12);
        EXPECT_EQ(call(c, 0x1F, {0, SCRATCH + 0x200}), 0u);
        KObj *s = h_get_type((uint32_t)c->x[1], KO_SESSION);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(call(c, 0x16, {c->x[1]}), 0u);
        // The whole name has to match. "sm:x" begins with a known name and is still refused.
        EXPECT_EQ(call(c, 0x1F, {0, SCRATCH + 0x210}), 0xF201u);
    });
}

TEST(SvcDispatch, DebugStringAndCacheCallsAnswerZero)
{
    init();
    run_guest([](CPU *c) {
        memcpy(g_mem + SCRATCH + 0x300, "hello\n", 6);
        EXPECT_EQ(call(c, 0x27, {SCRATCH + 0x300, 6}), 0u);
        // The length bounds the text, not a terminator: this passes "hel", with no line end.
        EXPECT_EQ(call(c, 0x27, {SCRATCH + 0x300, 3}), 0u);
    });
}

// Checks heap size, memory query, usage and budget against each other, because they report on the
// same memory by different routes.
TEST(SvcDispatch, HeapAndMemoryQueries)
{
    init();
    run_guest([](CPU *c) {
        const uint64_t info = SCRATCH + 0x400;
        EXPECT_EQ(call(c, 0x01, {0, 0x200000}), 0u);
        EXPECT_EQ(c->x[1], g_layout.heap);
        // x0 is where the record goes and x2 is the address asked about. That address is one page
        // into the heap, and the answer describes the whole block around it, so the start comes
        // back as the heap's base.
        EXPECT_EQ(call(c, 0x06, {info, 0, g_layout.heap + 0x1000}), 0u);
        EXPECT_EQ(c->x[1], 0u);
        uint64_t addr, size;
        uint32_t w[6];
        memcpy(&addr, g_mem + info, 8);
        memcpy(&size, g_mem + info + 8, 8);
        // The record is 40 bytes: two 64-bit values for address and size, then six 32-bit words.
        // Word 0 is the state and word 2 the permission, where 3 means read and write.
        memcpy(w, g_mem + info + 16, 24);
        EXPECT_EQ(addr, g_layout.heap);
        EXPECT_EQ(size, 0x200000u);
        EXPECT_EQ(w[0], 5u) << "the low byte of the normal state";
        EXPECT_EQ(w[2], 3u);
        EXPECT_EQ(w[5], 0u);
        // A gap.
        EXPECT_EQ(call(c, 0x06, {info, 0, UNMAPPED}), 0u);
        memcpy(w, g_mem + info + 16, 24);
        EXPECT_EQ(w[0], 0u);

        EXPECT_EQ(call(c, 0x29, {0, 7, 0, 0}), 0u);
        EXPECT_EQ(c->x[1], used_memory());
        EXPECT_GE(c->x[1], 0x200000u);
        // The resource limit's current value for memory must agree with the usage that GetInfo
        // reports.
        EXPECT_EQ(call(c, 0x31, {0, 0, 0}), 0u);
        EXPECT_EQ(c->x[1], used_memory());

        // The budget follows the memory setting.
        struct {
            int gb;
            uint64_t total;
        } modes[] = {
            {0, 0xCD500000}, {4, 0xCD500000}, {6, 0x133400000}, {7, 0x133400000}, {8, 0x1B3400000}};
        for (auto m : modes) {
            // The setting is changed while the guest runs, so the budget has to be worked out on
            // each call and not remembered from the first.
            g_opt_mem_gb = m.gb;
            EXPECT_EQ(call(c, 0x29, {0, 6, 0, 0}), 0u);
            EXPECT_EQ(c->x[1], m.total) << "memory_gb " << m.gb;
            EXPECT_EQ(call(c, 0x29, {0, 21, 0, 0}), 0u);
            EXPECT_EQ(c->x[1], m.total);
        }
        // Back to the default before the report, which prints the 3285 MB of that setting, and so
        // that later tests see the usual budget.
        g_opt_mem_gb = 0;
        char line[128];
        mem_report(line, sizeof line);
        EXPECT_STREQ(line, "heap 2 MB, mapped physical memory 0 MB, used 2 MB of 3285 MB");

        // A heap beyond the budget is refused by the budget, not by the region.
        EXPECT_EQ(call(c, 0x01, {0, 0x100000000ull}), 0x10801u);
        EXPECT_EQ(call(c, 0x01, {0, 0}), 0u);
        EXPECT_EQ(g_heap_size.load(), 0u);
    });
}

// Guest code starts with the host's default floating-point state, whatever the creating
// thread had and whatever the thread's start-up did on the host before it.
TEST(SvcDispatch, GuestThreadsStartWithTheDefaultFloatingPointState)
{
    init();
    // The log's time stamp is inexact (it raises a flag) once time has passed since the
    // log's first line.
    logf_(2, "floating-point state test\n");
    plat_sleep_ns(1000000);
    int verbose = g_verbose;
    // Lets the log lines of level 2 through, so that the start-up code really does the inexact
    // arithmetic this test is about.
    g_verbose = 2;
    // The register belongs to the host thread that runs all the tests. It is saved and restored so
    // that later tests do not compute with the altered rounding.
    unsigned int mine = _mm_getcsr();
    _mm_setcsr(0xDFE0); // flush-to-zero, round up, every flag set
    uint32_t csr = 0;
    // The first thing the guest body does is read the register, before any arithmetic of its own
    // could raise a flag.
    run_guest([&](CPU *) { csr = _mm_getcsr(); });
    _mm_setcsr(mine);
    g_verbose = verbose;
    // 0x1F80 masks all six exceptions, rounds to nearest and has no flag raised. A thread that
    // merely inherited its creator's state would show bits of 0xDFE0, such as 0x8000 for
    // flush-to-zero.
    EXPECT_EQ(csr, 0x1F80u);
}

// While mapped, the source is locked with no permission and attribute 1, and its contents are
// reached through the destination. Unmapping brings the contents and the permission back.
TEST(SvcDispatch, MapMemoryBorrowsTheSourceUntilUnmapped)
{
    init();
    run_guest([](CPU *c) {
        ASSERT_EQ(call(c, 0x01, {0, 0x200000}), 0u);
        const uint64_t src = g_layout.heap, dst = g_layout.alias + 0x10000;
        memcpy(g_mem + src, "source bytes", 12);
        EXPECT_EQ(call(c, 0x04, {dst, src, 0x2000}), 0u);
        EXPECT_EQ(memcmp(g_mem + dst, "source bytes", 12), 0);
        // These are copies of the block's description at this moment, so they have to be queried
        // again after each change.
        MemBlock s = query(src), d = query(dst);
        EXPECT_EQ(s.perm, 0u);
        EXPECT_EQ(s.attr, 1u);
        EXPECT_EQ(d.state, MS_NORMAL);
        EXPECT_EQ(d.perm, 3u);
        EXPECT_EQ(call(c, 0x04, {dst, src, 0x2000}), 0xD401u) << "the destination is taken";
        // A source lent already cannot be lent again (it could never be given back whole),
        // in part or whole, nor become transfer memory.
        const uint64_t dst2 = dst + 0x100000;
        EXPECT_EQ(call(c, 0x04, {dst2, src, 0x2000}), 0xD401u);
        // This range covers one lent page and one free page. A single lent page is enough to
        // refuse it all.
        EXPECT_EQ(call(c, 0x04, {dst2, src + 0x1000, 0x2000}), 0xD401u);
        EXPECT_EQ(query(dst2).state, MS_FREE) << "the refused destination stays free";
        EXPECT_EQ(call(c, 0x15, {0, src, 0x1000, 0}), 0xD401u);

        memcpy(g_mem + dst, "CHANGE", 6);
        // The pair has to match the one that was mapped. Here the destination is right, but the
        // source lies 0x2000 too high, so nothing is unmapped.
        EXPECT_EQ(call(c, 0x05, {dst, src + 0x2000, 0x2000}), 0xD401u) << "wrong source";
        EXPECT_EQ(call(c, 0x05, {dst, src, 0x2000}), 0u);
        // "CHANGE" was written through the destination over the six letters of "source", and the
        // rest of the text survives. The write must be visible at the source after the unmap.
        EXPECT_EQ(memcmp(g_mem + src, "CHANGE bytes", 12), 0);
        s = query(src);
        EXPECT_EQ(s.perm, 3u);
        EXPECT_EQ(s.attr, 0u);
        EXPECT_EQ(query(dst).state, MS_FREE);

        // Into the stack region the destination is stack memory.
        const uint64_t sd = g_layout.stack + 0x800000;
        EXPECT_EQ(call(c, 0x04, {sd, src, 0x1000}), 0u);
        EXPECT_EQ(query(sd).state, MS_STACK);
        EXPECT_EQ(call(c, 0x05, {sd, src, 0x1000}), 0u);
        EXPECT_EQ(call(c, 0x01, {0, 0}), 0u);
    });
}

// The object holds its contents in host memory while unmapped and in guest memory while mapped.
// Each change carries the contents over, and one object has at most one mapping.
TEST(SvcDispatch, SharedMemoryMapsOnceAndKeepsItsContents)
{
    init();
    run_guest([](CPU *c) {
        KShmem *o = kshmem_new(0x3000, "test shm");
        uint32_t h = h_new(&o->o);
        memcpy(o->host, "from the service", 16);
        const uint64_t a = g_layout.alias + 0x100000, b = a + 0x10000;
        EXPECT_EQ(call(c, 0x14, {h, 0, 0x3000}), 0xD401u) << "unmapping what is not mapped";
        // The call asks for 0x1000 bytes, but the object has 0x3000 and is mapped whole.
        EXPECT_EQ(call(c, 0x13, {h, a, 0x1000, 3}), 0u);
        MemBlock m = query(a);
        EXPECT_EQ(m.state, MS_SHARED);
        EXPECT_EQ(m.size, 0x3000u) << "the larger of the sizes";
        EXPECT_EQ(memcmp(g_mem + a, "from the service", 16), 0);
        // The pointer follows the mapping, so host code has to ask for it again after a map or
        // unmap and must not keep an old one.
        EXPECT_EQ(kshmem_ptr(o), g_mem + a);
        EXPECT_EQ(call(c, 0x13, {h, b, 0x3000, 3}), 0xD401u) << "already mapped";
        EXPECT_EQ(query(b).state, MS_FREE);

        // Written into the third page, beyond the 0x1000 bytes that were asked for. It shows below
        // that the whole object is copied back, not just the requested size.
        memcpy(g_mem + a + 0x2000, "from the game", 13);
        EXPECT_EQ(call(c, 0x14, {h, b, 0x3000}), 0xD401u) << "not where it is mapped";
        EXPECT_EQ(call(c, 0x14, {h, a, 0x3000}), 0u);
        EXPECT_EQ(query(a).state, MS_FREE);
        EXPECT_EQ(kshmem_ptr(o), o->host);
        EXPECT_EQ(memcmp(o->host + 0x2000, "from the game", 13), 0);
        EXPECT_EQ(call(c, 0x14, {h, a, 0x3000}), 0xD401u);
        // The last argument is the guest's permission for this mapping. The object can be mapped
        // read-only now, although it was mapped writable before.
        EXPECT_EQ(call(c, 0x13, {h, b, 0x3000, 1}), 0u) << "mappable again";
        EXPECT_EQ(query(b).perm, 1u);
        EXPECT_EQ(call(c, 0x14, {h, b, 0x3000}), 0u);
        EXPECT_EQ(call(c, 0x16, {h}), 0u);
    });
}

// Creating transfer memory lowers the owner's access to the given permission and marks the range
// as lent. Closing the handle undoes both.
TEST(SvcDispatch, TransferMemoryLendsTheRangeUntilClosed)
{
    init();
    run_guest([](CPU *c) {
        const uint64_t a = SCRATCH + 0x10000;
        EXPECT_EQ(call(c, 0x15, {0, a, 0x2000, 1}), 0u);
        uint32_t h = (uint32_t)c->x[1];
        // The object is borrowed through the handle, so `m` must not be used after the close
        // below.
        KTmem *m = (KTmem *)h_get_type(h, KO_TMEM);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->addr, a);
        EXPECT_EQ(m->size, 0x2000u);
        MemBlock b = query(a);
        EXPECT_EQ(b.attr, 1u);
        EXPECT_EQ(b.perm, 1u);
        EXPECT_EQ(b.state, MS_NORMAL);
        EXPECT_EQ(call(c, 0x16, {h}), 0u);
        b = query(a);
        EXPECT_EQ(b.attr, 0u);
        EXPECT_EQ(b.perm, 3u);
    });
}

// These calls work only for a process with a system resource, which the test switches on and off
// through the global size.
TEST(SvcDispatch, PhysicalMemoryNeedsASystemResource)
{
    init();
    run_guest([](CPU *c) {
        g_sysres_size = 0x100000;
        const uint64_t a = g_layout.alias + 0x400000;
        // The heap address is mapped or mappable by other calls, but physical memory may go into
        // the alias region alone.
        EXPECT_EQ(call(c, 0x2C, {g_layout.heap, 0x1000}), 0xDC01u) << "outside the alias region";
        EXPECT_EQ(call(c, 0x2C, {a, 0x4000}), 0u);
        EXPECT_EQ(g_phys_mapped.load(), 0x4000u);
        EXPECT_EQ(query(a).state, MS_NORMAL);
        EXPECT_EQ(call(c, 0x29, {0, 16, 0, 0}), 0u);
        EXPECT_EQ(c->x[1], 0x100000u);
        EXPECT_EQ(call(c, 0x29, {0, 17, 0, 0}), 0u);
        EXPECT_EQ(c->x[1], 0x80000u);
        EXPECT_EQ(call(c, 0x29, {0, 22, 0, 0}), 0u);
        // Id 22 is the usage without the system resource, so it is lower than the full figure by
        // exactly the size set above.
        EXPECT_EQ(c->x[1], used_memory() - 0x100000);
        EXPECT_EQ(call(c, 0x2D, {a, 0x4000}), 0u);
        EXPECT_EQ(g_phys_mapped.load(), 0u);
        // Has to go back to 0, because other tests expect a process without a system resource. The
        // call after it shows that unmapping is refused in that state too.
        g_sysres_size = 0;
        EXPECT_EQ(call(c, 0x2D, {a, 0x4000}), 0xFA01u);
    });
}

TEST(SvcDispatch, InfoPageEntropyAndTicks)
{
    init();
    run_guest([](CPU *c) {
        EXPECT_EQ(call(c, 0x29, {0, 20, 0, 0}), 0u);
        uint64_t page = c->x[1];
        EXPECT_EQ(call(c, 0x29, {0, 20, 0, 0}), 0u);
        // The second request returns the page of the first, so a guest may ask as often as it
        // likes without using up memory.
        EXPECT_EQ(c->x[1], page);
        MemBlock b = query(page);
        EXPECT_EQ(b.state, MS_TLS);
        EXPECT_GE(page, g_layout.kern);

        uint64_t e[4];
        // The sub-id in x3 picks one of four words, 0 to 3. The table has the refusal of 4.
        for (uint64_t i = 0; i < 4; i++) {
            EXPECT_EQ(call(c, 0x29, {0, 11, 0, i}), 0u);
            e[i] = c->x[1];
        }
        EXPECT_EQ(e[0] & 1, 1u);
        EXPECT_NE(e[1], e[2]);
        EXPECT_EQ(call(c, 0x29, {0, 11, 0, 1}), 0u);
        EXPECT_EQ(c->x[1], e[1]) << "made once";

        EXPECT_EQ(call(c, 0x29, {0, 0xF0000002u, 0, ~0ull}), 0u);
        uint64_t t1 = c->x[1];
        EXPECT_EQ(call(c, 0x29, {0, 25, 0, 3}), 0u);
        // Both ids count ticks and the second is read later, so it must not be smaller. They may
        // be equal if no tick passed in between.
        EXPECT_GE(c->x[1], t1);
        EXPECT_EQ(call(c, 0x29, {0, 24, 0, 0}), 0u);
        // The number of threads that can still be created: the limit of 96, as in the table, less
        // those alive now.
        EXPECT_EQ(c->x[1], (uint64_t)(96 - kthread_live_count()));
    });
}

TEST(SvcDispatch, CreatedThreadsStartOnceAndReportTheirSettings)
{
    init();
    run_guest([](CPU *c) {
        // Core -2 means the main thread's core.
        g_default_core = 2;
        // The arguments from x1 on are entry, argument, stack top, priority and core. The core is
        // passed as an unsigned 32-bit value, so -2 arrives as 0xFFFFFFFE and has to be read as
        // signed.
        ASSERT_EQ(call(c, 0x08, {0, 0x5000, 0x77, 0, 50, (uint32_t)-2}), 0u);
        uint32_t h = (uint32_t)c->x[1];
        KThread *t = (KThread *)h_get_type(h, KO_THREAD);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->state, 0) << "created, not started";
        EXPECT_EQ(call(c, 0x0E, {0, 0, h}), 0u);
        EXPECT_EQ(c->x[1], 2u);
        // The mask of a new thread holds just its own core: 1 << 2 = 4.
        EXPECT_EQ(c->x[2], 4u);
        EXPECT_EQ(call(c, 0x0C, {0, h}), 0u);
        EXPECT_EQ(c->x[1], 50u);
        EXPECT_EQ(call(c, 0x0D, {h, 48}), 0u);
        EXPECT_EQ(call(c, 0x0C, {0, h}), 0u);
        EXPECT_EQ(c->x[1], 48u);
        EXPECT_EQ(call(c, 0x25, {0, h}), 0u);
        EXPECT_EQ(c->x[1], t->id);

        // Core masks: -3 keeps the ideal core; a negative core keeps the mask only.
        EXPECT_EQ(call(c, 0x0F, {h, (uint32_t)-3, 0xC}), 0u);
        EXPECT_EQ(call(c, 0x0E, {0, 0, h}), 0u);
        EXPECT_EQ(c->x[1], 2u);
        EXPECT_EQ(c->x[2], 0xCu);
        EXPECT_EQ(call(c, 0x0F, {h, (uint32_t)-1, 0x3}), 0u);
        EXPECT_EQ(call(c, 0x0E, {0, 0, h}), 0u);
        // The answer is sign-extended to all 64 bits, which is why it is compared as a signed
        // 64-bit value.
        EXPECT_EQ((int64_t)c->x[1], -1);
        EXPECT_EQ(c->x[2], 3u);
        // The thread was on core 2, which mask 3 (cores 0 and 1) no longer allows, so it had to
        // move. It goes to 1, the higher of the two.
        EXPECT_EQ(t->core, 1) << "moved to the highest core of the mask";
        g_default_core = 0;

        // The thread starts at its entry with its argument; a second start is ignored.
        static std::atomic<int> runs;
        // Static, because the started thread reads the body through a plain address kept in its
        // argument.
        static Body body = [](CPU *) { runs++; };
        // The fixture's guest entry runs the body that the argument points to. The 0x77 from the
        // creation is not such an address, so it must be replaced before the start.
        t->arg = (uint64_t)&body;
        EXPECT_EQ(call(c, 0x09, {h}), 0u);
        join({t, h});
        EXPECT_EQ(call(c, 0x09, {h}), 0u);
        EXPECT_EQ(runs.load(), 1);
        EXPECT_EQ(call(c, 0x16, {h}), 0u);
    });
}

// Reads a field by its byte offset. The copy avoids reading a byte array through a wider type,
// which could be misaligned.
uint64_t ctx64(const uint8_t *ctx, uint32_t off)
{
    uint64_t v;
    memcpy(&v, ctx + off, 8);
    return v;
}

uint32_t ctx32(const uint8_t *ctx, uint32_t off)
{
    uint32_t v;
    memcpy(&v, ctx + off, 4);
    return v;
}

// Fills a thread that was never started with recognisable values and checks where each lands in
// the record, for both register sets and for each place a thread can be stopped.
TEST(SvcDispatch, ThreadContextRecord)
{
    init();
    KThread *t = kthread_create(0x1000, 0, 0, 44, 0);
    for (int i = 0; i < 32; i++) {
        // Each register bank has its own range: 0x100 for x, 0x200 for v, 0x300 for r and 0x400
        // for d. A wrong value in the record thus tells which register it came from.
        t->cpu.x[i] = 0x100 + i;
        t->cpu.v[i].d[0] = 0x200 + i;
        t->arm.d[i] = 0x400 + i;
    }
    for (int i = 0; i < 16; i++)
        t->arm.r[i] = 0x300 + i;
    t->cpu.pc = 0x8004;
    // With the carry flag below, these give the status word 0xA0000000: N is bit 31 and C is bit
    // 29.
    t->cpu.n = 1;
    t->cpu.cf = 1;
    t->cpu.fpcr = 0x3000000;
    t->cpu.fpsr = 0x10;
    t->cpu.tpidr = 0x77;
    // Replaces the 0x30F set by the loop, as r15 is the program counter and needs a realistic
    // address.
    t->arm.r[15] = 0x9000;
    // All ones show how the record splits this register: 0x07FF9F00 goes to the control word and
    // 0xF800009F to the status word. The two share no bit, and the bits in 0x6060 go to neither.
    t->arm.fpscr = 0xFFFFFFFF;
    t->arm.tpidrurw = 0x55;
    static const KivArmModule arm_mod{};

    // `pause_at` is 2 for a thread parked at a call's exit, 1 at its entry and 0 inside the call.
    // Except at the exit, the pc is moved back onto the call instruction: 0x8004 - 4 = 0x8000, or
    // 0x9000 - 2 = 0x8FFE for Thumb, which cpsr bit 0x20 marks. Inside a call, registers that a
    // callee may change read as 0, such as x0, v0 and r12, while x19, v8 and r4 keep their values.
    struct Case {
        const char *name;
        bool arm;
        int pause_at;
        uint32_t cpsr;
        uint64_t pc, slot0, slot4, slot19, vec0, vec8;
    } cases[] = {
        {"parked at the exit", false, 2, 0, 0x8004, 0x100, 0x104, 0x113, 0x200, 0x208},
        {"parked at the entry", false, 1, 0, 0x8000, 0x100, 0x104, 0x113, 0x200, 0x208},
        {"stopped inside a call", false, 0, 0, 0x8000, 0, 0, 0x113, 0, 0x208},
        {"32-bit parked at the exit", true, 2, 0x10, 0x9000, 0x300, 0x304, 0, 0x400, 0x408},
        {"32-bit Thumb inside a call", true, 0, 0x30, 0x8FFE, 0, 0x304, 0, 0, 0x408},
        {"32-bit ARM inside a call", true, 0, 0x10, 0x8FFC, 0, 0x304, 0, 0, 0x408},
    };
    uint8_t ctx[THREAD_CONTEXT_SIZE];
    for (const Case &k : cases) {
        // A module being set is what selects the 32-bit layout. The same thread serves both kinds
        // because it carries both register sets.
        g_arm_mod = k.arm ? &arm_mod : nullptr;
        t->pause_at = k.pause_at;
        t->arm.cpsr = k.cpsr;
        thread_context_nl(t, ctx);
        EXPECT_EQ(ctx64(ctx, 0x100), k.pc) << k.name;
        EXPECT_EQ(ctx64(ctx, 0), k.slot0) << k.name;
        EXPECT_EQ(ctx64(ctx, 4 * 8), k.slot4) << k.name;
        EXPECT_EQ(ctx64(ctx, 19 * 8), k.slot19) << k.name;
        if (k.arm) {
            EXPECT_EQ(ctx64(ctx, 0x110), k.vec0) << k.name;
            // 32-bit code has d registers of 8 bytes packed one after another, so d8 is at 8 * 8.
            // The 64-bit layout has 16 bytes for each vector and finds v8 at 8 * 16.
            EXPECT_EQ(ctx64(ctx, 0x110 + 8 * 8), k.vec8) << k.name;
            EXPECT_EQ(ctx64(ctx, 12 * 8), k.pause_at ? 0x30Cu : 0u) << k.name;
            EXPECT_EQ(ctx64(ctx, 13 * 8), 0x30Du) << k.name << ": r13 always";
            // r13 and r14 appear twice over: r13 in its own slot and in the stack pointer field,
            // and r14 in the link register field.
            EXPECT_EQ(ctx64(ctx, 0xF8), 0x30Du) << k.name;
            EXPECT_EQ(ctx64(ctx, 0xF0), 0x30Eu) << k.name;
            EXPECT_EQ(ctx32(ctx, 0x108), k.cpsr) << k.name;
            EXPECT_EQ(ctx32(ctx, 0x310), 0x07FF9F00u) << k.name;
            EXPECT_EQ(ctx32(ctx, 0x314), 0xF800009Fu) << k.name;
            EXPECT_EQ(ctx64(ctx, 0x318), 0x55u) << k.name;
        } else {
            EXPECT_EQ(ctx64(ctx, 0x110), k.vec0) << k.name;
            EXPECT_EQ(ctx64(ctx, 0x110 + 8 * 16), k.vec8) << k.name;
            EXPECT_EQ(ctx64(ctx, 0x110 + 16 * 16), k.pause_at ? 0x210u : 0u) << k.name << ": v16";
            // Frame pointer, link register and stack pointer are reported even inside a call, so a
            // stack walk works wherever the thread stopped.
            EXPECT_EQ(ctx64(ctx, 0xE8), 0x11Du) << k.name;
            EXPECT_EQ(ctx64(ctx, 0xF0), 0x11Eu) << k.name;
            EXPECT_EQ(ctx64(ctx, 0xF8), 0x11Fu) << k.name;
            EXPECT_EQ(ctx32(ctx, 0x108), 0xA0000000u) << k.name;
            EXPECT_EQ(ctx32(ctx, 0x310), 0x3000000u) << k.name;
            EXPECT_EQ(ctx32(ctx, 0x314), 0x10u) << k.name;
            EXPECT_EQ(ctx64(ctx, 0x318), 0x77u) << k.name;
        }
    }
    g_arm_mod = nullptr;
    t->pause_at = 0;
    // State 2 marks an exited thread. The buffer still holds the last case's record, so the check
    // below also proves that the whole of it is overwritten with zeros.
    t->state = 2;
    thread_context_nl(t, ctx);
    uint8_t zero[THREAD_CONTEXT_SIZE] = {};
    EXPECT_EQ(memcmp(ctx, zero, sizeof ctx), 0) << "an exited thread";
}

// A 32-bit call is carried out through the 64-bit dispatcher, so registers are moved in before and
// out after it. Which ones depends on the call, since 64-bit values take two 32-bit registers.
TEST(SvcDispatch, Arm32RegisterMap)
{
    init();
    run_guest([](CPU *c) {
        KThread *t = (KThread *)c->thread;
        // The 32-bit registers are a record of their own. The calls still act for the guest thread
        // that runs this body.
        KivArmCPU a{};
        // GetInfo: x1 = r1, x3 = r0:r3; the answer comes back as r1 (low) and r2 (high).
        a.r[1] = 4;
        kiv_svc32(&a, 0x29);
        EXPECT_EQ(a.r[0], 0u);
        EXPECT_EQ(a.r[1], 0u);
        EXPECT_EQ(a.r[2], 1u) << "heap start 0x100000000, high half";
        a.r[1] = 11;
        // The sub-id is joined from r0 as the low half and r3 as the high half, giving
        // 0x100000000, which is beyond 3. If the high half were dropped it would be 0, a valid
        // sub-id, and the call would succeed.
        a.r[0] = 0;
        a.r[3] = 1; // id1 = 1 << 32
        kiv_svc32(&a, 0x29);
        EXPECT_EQ(a.r[0], 0xE801u);
        // Sleep takes its 64-bit time in r0 (low) and r1 (high): all ones is negative.
        a.r[0] = 0xFFFFFFFF;
        a.r[1] = 0xFFFFFFFF;
        a.r[14] = 0x1234;
        kiv_svc32(&a, 0x0B);
        EXPECT_EQ(t->sleep_x[0], ~0ull);
        EXPECT_EQ(t->sleep_lr, 0x1234u);
        EXPECT_EQ(a.r[0], 0xFFFFFFFFu) << "sleep writes no result";
        // A call without a row maps r0..r7 both ways.
        a.r[0] = 0;
        a.r[1] = BAD_H;
        kiv_svc32(&a, 0x25);
        EXPECT_EQ(a.r[0], 0xE401u);
        a.r[0] = 99;
        a.r[1] = 98;
        kiv_svc32(&a, 0x10);
        EXPECT_EQ(a.r[0], 0u) << "the core it runs on";
        // r1 went in as 98 and came back unchanged, since this call answers in r0 alone.
        EXPECT_EQ(a.r[1], 98u);
    });
}

// A break without the notice bit ends the process, so it has to run in a child. The parent matches
// the child's exit code and its log.
TEST(SvcDispatchDeathTest, BreakLogsDataAndGameTextsThenStops)
{
    // This style starts the test binary afresh for the child. Forking a process that already has
    // other threads could leave locks held in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            init();
            run_guest([](CPU *c) {
                memcpy(g_mem + SCRATCH + 0x500, "assert failed\0", 14);
                memcpy(g_mem + SCRATCH + 0x600, "\x01\x02\x03\x04", 4);
                // No terminator follows, so the search for the end of the text must stop at the
                // end of the mapped block.
                memcpy(g_mem + SCRATCH + SCRATCH_SIZE - 6, "at end", 6);
                c->x[3] = SCRATCH + 0x500;
                c->x[4] = SCRATCH + SCRATCH_SIZE - 6; // text that runs into the end of the block
                // Points at no memory at all. The log has to pass over it without faulting and
                // still reach the closing message.
                c->x[5] = UNMAPPED;
                // Fills x0 to x2 with reason, data address and size, while x3 to x5 keep the
                // values set above. The four bytes at the address come out as "data: 01020304".
                call(c, 0x26, {1, SCRATCH + 0x600, 4});
            });
        },
        testing::ExitedWithCode(1),
        "svcBreak \\(reason=1, info=10000600 size=4\\).*data: 01020304.*x3 -> \"assert failed\".*"
        "x4 -> \"at end\".*The game stopped \\(svcBreak\\)");
}

} // namespace

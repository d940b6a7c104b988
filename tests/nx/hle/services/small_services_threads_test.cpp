// Services asked for by two guest threads at once: the IR sensor's shared memory is one
// published object, and of two ro objects registering the process only one wins.
#include <gtest/gtest.h>

#include <thread>

#include "nx/hle/services/ro.h"
#include "nx/hle/services/small.h"
#include "nx/hle/services/request.h"
#include "nx/memory/memory.h"

namespace {

using namespace ipcmsg;

// Races two sessions, one on a second thread and one on the test's own, and compares the outcomes
// after the join. Each thread writes only its own array slot, so the results need no lock.
Req shm_request()
{
    Req r;
    r.cmd = 304;
    r.pid = true;
    r.args.assign(8, 0);
    return r;
}

TEST(SmallServicesThreads, IrSharedMemoryIsOneObject)
{
    mem_init();
    KSession *irs[2] = {open_session(new_irs()), open_session(new_irs())};
    uint32_t h[2] = {0, 0};
    std::thread t([&] { h[0] = call(irs[0], shm_request()).copy.at(0); });
    h[1] = call(irs[1], shm_request()).copy.at(0);
    t.join();
    // The two handles may differ in value, so the objects behind them are compared. Each lookup
    // takes a reference, which is dropped again below.
    KObj *a = h_get_ref(h[0], KO_SHMEM), *b = h_get_ref(h[1], KO_SHMEM);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(((KShmem *)a)->size, 0x8000u);
    kobj_unref(a);
    kobj_unref(b);
    EXPECT_EQ(h_close(h[0]), 0u);
    EXPECT_EQ(h_close(h[1]), 0u);
    kobj_unref(&irs[0]->o);
    kobj_unref(&irs[1]->o);
}

TEST(SmallServicesThreads, OneRoObjectRegistersTheProcess)
{
    mem_init();
    for (int round = 0; round < 20; round++) {
        KSession *ro[2] = {open_session(new_ldr()), open_session(new_ro1())};
        // Starts as a failure, so a slot that was never written cannot count as a win.
        uint32_t rc[2] = {1, 1};
        auto reg = [&](int i) {
            Req r;
            r.cmd = 4;
            r.pid = true;
            r.args.assign(8, 0);
            r.copy = {H_CUR_PROCESS};
            rc[i] = call(ro[i], r).rc;
        };
        std::thread t(reg, 0);
        reg(1);
        t.join();
        EXPECT_EQ((rc[0] == 0) + (rc[1] == 0), 1) << round;
        EXPECT_TRUE(rc[0] == 0x80C16 || rc[1] == 0x80C16) << round;
        // Both sessions go before the next round, which again needs exactly one winner, so a
        // registration must not outlive its object.
        kobj_unref(&ro[0]->o);
        kobj_unref(&ro[1]->o);
    }
}

} // namespace

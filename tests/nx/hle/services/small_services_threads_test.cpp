// The IR sensor's shared memory asked for by two guest threads at once: both must get
// handles of the one published object.
#include <gtest/gtest.h>

#include <thread>

#include "nx/hle/services/small.h"
#include "nx/hle/services/svc_call.h"
#include "nx/memory/memory.h"

namespace {

using namespace ipcmsg;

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

} // namespace

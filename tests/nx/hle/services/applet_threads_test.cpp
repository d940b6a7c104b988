// Applet services from several guest threads at once: the message queue hands each message
// to exactly one reader, and an inline keyboard's replies pushed and popped concurrently
// are neither lost nor duplicated. Run again under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "nx/hle/services/applet_fixture.h"
#include "nx/hle/services/applet_lib.h"

namespace {

using namespace amtest;

class AppletThreads : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        mem_init();
        ASSERT_EQ(mem_map(BUF, 0x10000, MS_NORMAL, PERM_RW), 0);
    }
    void SetUp() override
    {
        g_opt_auto_stub_ipc = 1;
        am_init();
        am_reset();
        proxy = cl.proxy(true);
        ASSERT_TRUE(proxy);
    }
    Client cl;
    Obj proxy;
};

TEST_F(AppletThreads, EachMessageGoesToOneReader)
{
    for (uint32_t m = 100; m < 114; m++)
        am_push_msg(m);
    Obj common = cl.get(proxy, 0);
    std::vector<std::vector<uint32_t>> got(4);
    std::vector<std::thread> ts;
    for (auto &g : got)
        ts.emplace_back([&] {
            Client own;
            for (Answer a; (a = own.call(common, 1)).rc == 0;)
                g.push_back(a.u32());
        });
    for (auto &t : ts)
        t.join();
    std::multiset<uint32_t> all;
    for (auto &g : got)
        all.insert(g.begin(), g.end());
    EXPECT_EQ(all.size(), 16u);
    EXPECT_EQ(std::set<uint32_t>(all.begin(), all.end()).size(), 16u);
}

TEST_F(AppletThreads, InlineRepliesAreNeitherLostNorDuplicated)
{
    Obj creator = cl.get(proxy, 11);
    Obj acc = cl.get(creator, 0, {17, 0, 0, 0, 1, 0, 0, 0});
    ASSERT_TRUE(acc);
    // A request that queues one reply (type 6), made before the threads start.
    Obj req = cl.get(creator, 10, le(4, 8));
    Obj req_acc = cl.get(req, 0);
    memcpy(g_mem + BUF, "\6\0\0\0", 4);
    Req w;
    w.cmd = 10;
    w.args = le(0, 8);
    w.a = {{BUF, 4}};
    w.x = {{0, 0}};
    ASSERT_EQ(cl.call(req_acc, w).rc, 0u);

    // Fewer requests than the IPC layer's ring of recent requests has lines: its lines are
    // formatted without a lock, so requests that wrap it from several threads race there.
    std::atomic<int> queued{0}, popped{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++)
        ts.emplace_back([&, i] {
            Client own;
            for (int n = 0; n < 7; n++) {
                if (i % 2 == 0) {
                    if (own.push(acc, 103, req) == 0)
                        queued++;
                } else if (own.call(acc, 104).rc == 0) {
                    popped++;
                }
            }
        });
    for (auto &t : ts)
        t.join();
    while (cl.call(acc, 104).rc == 0)
        popped++;
    EXPECT_GT(queued.load(), 0);
    EXPECT_EQ(popped.load(), queued.load());
}

} // namespace

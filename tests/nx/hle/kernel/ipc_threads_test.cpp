// The IPC layer with several guest threads on one domain session at once: requests to the
// domain's objects, and a dump reading the request ring meanwhile. Every line a reader sees
// is one whole line as some request wrote it.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "nx/hle/kernel/ipc.h"
#include "nx/hle/kernel/ipc_msg.h"
#include "nx/hle/services/service.h"
#include "nx/memory/memory.h"

namespace {

using namespace ipcmsg;

uint32_t answer_disp(SvcObj *, IpcCtx *c)
{
    out32(c, c->cmd);
    return c->cmd == 7 ? 0x1234u : 0u;
}

// A line as dispatch writes it: "NAME cmd N (in A B) -> running" or "... -> RC".
bool well_formed(const char *line, std::string *why)
{
    unsigned cmd, a, b, rc;
    char tail[32];
    if (sscanf(line, "objects cmd %u (in %x %x) -> %31s", &cmd, &a, &b, tail) != 4) {
        *why = "unknown shape";
        return false;
    }
    if (a != cmd) {
        *why = "argument of another request";
        return false;
    }
    if (strcmp(tail, "running") == 0)
        return true;
    if (sscanf(tail, "%x", &rc) != 1 || rc != (cmd == 7 ? 0x1234u : 0u)) {
        *why = "result of another request";
        return false;
    }
    return true;
}

TEST(IpcThreads, ManyThreadsOnOneDomainSessionAndTheRing)
{
    mem_init();
    KSession *s = session_create(svcobj_new("objects", answer_disp, 0));
    kobj_ref(&s->o);
    Req conv;
    conv.type = 5;
    conv.cmd = 0;
    std::vector<uint8_t> m = build(conv);
    ASSERT_EQ(ipc_serve(s, m.data(), 256), 0u);

    std::atomic<int> stop{0}, bad{0};
    std::string first_bad;
    std::thread reader([&] {
        char line[IPC_RING_CHARS];
        std::string why;
        while (!stop.load()) {
            for (uint32_t i = 0; i < IPC_RING_LINES; i++) {
                if (ipc_ring_read(i, line) && strncmp(line, "objects cmd", 11) == 0 &&
                    !well_formed(line, &why) && bad++ == 0)
                    first_bad = std::string(line) + ": " + why;
            }
        }
    });
    std::vector<std::thread> th;
    std::atomic<int> wrong{0};
    for (int k = 0; k < 6; k++) {
        th.emplace_back([&, k] {
            for (int i = 0; i < 5000; i++) {
                Req r;
                r.dcmd = 1;
                r.dobj = 1;
                r.cmd = (uint32_t)(k * 3 + i % 3 + 5);
                uint32_t v = r.cmd;
                r.args.assign((uint8_t *)&v, (uint8_t *)&v + 4);
                std::vector<uint8_t> msg = build(r);
                if (ipc_serve(s, msg.data(), 256) != 0)
                    wrong++;
                else if (parse(msg, false, true).rc != (r.cmd == 7 ? 0x1234u : 0u))
                    wrong++;
            }
        });
    }
    for (auto &t : th)
        t.join();
    stop = 1;
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(bad.load(), 0) << first_bad;
    kobj_unref(&s->o);
}

} // namespace

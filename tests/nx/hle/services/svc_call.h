// Requests to one service object built as bytes and answered through the IPC layer, with
// a mapped guest range for the buffers they name, for the system services' table tests.
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "nx/hle/kernel/ipc.h"
#include "nx/hle/kernel/ipc_msg.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/memory/memory.h"
#include "nx/runtime/settings.h"

namespace svccall {

using namespace ipcmsg;

// Guest buffers the requests name, inside the mapped range.
constexpr uint64_t BUF_A = BUF, BUF_B = BUF + 0x1000, BUF_C = BUF + 0x2000;
constexpr uint64_t MAPPED = 0x10000;

struct Answer {
    uint32_t rc = 0;
    std::vector<uint8_t> args; // the first 128 bytes of the reply's arguments
    uint32_t words = 0;        // the reply's data size in words
    std::vector<uint32_t> copy, move;

    uint64_t u64(size_t off = 0) const
    {
        uint64_t v;
        memcpy(&v, args.data() + off, 8);
        return v;
    }
    uint32_t u32(size_t off = 0) const
    {
        uint32_t v;
        memcpy(&v, args.data() + off, 4);
        return v;
    }
    std::string text(size_t off, size_t n) const
    {
        return std::string((const char *)args.data() + off,
                           strnlen((const char *)args.data() + off, n));
    }
};

inline void map_guest()
{
    static bool done;
    if (done)
        return;
    mem_init();
    ASSERT_EQ(mem_map(BUF, MAPPED, MS_NORMAL, PERM_RW), 0);
    done = true;
}

// A session on a new object (one reference held by the test until it drops the session).
inline KSession *open(SvcObj *o)
{
    KSession *s = session_create(o);
    kobj_ref(&s->o);
    return s;
}

inline Answer call(KSession *s, const Req &r)
{
    auto m = build(r);
    EXPECT_EQ(ipc_serve(s, m.data(), 256), 0u);
    bool tipc = r.type >= 16;
    Reply rep = parse(m, tipc);
    Answer a;
    a.rc = tipc ? rep.tipc_rc : rep.rc;
    a.words = rep.words;
    a.copy = rep.copy;
    a.move = rep.move;
    a.args.assign(rep.args, rep.args + 128);
    return a;
}

inline Req req(uint32_t cmd, std::vector<uint8_t> args = {})
{
    Req r;
    r.cmd = cmd;
    r.args = std::move(args);
    return r;
}

// The session of a reply's first moved handle (an out-object), held by the caller.
inline KSession *session_of(uint32_t h)
{
    return h ? (KSession *)h_get_ref(h, KO_SESSION) : nullptr;
}

inline std::vector<uint8_t> guest(uint64_t at, size_t n)
{
    return std::vector<uint8_t>(g_mem + at, g_mem + at + n);
}

inline void fill_guest(uint64_t at, uint8_t v, size_t n)
{
    memset(g_mem + at, v, n);
}

} // namespace svccall

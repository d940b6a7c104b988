// One request to a service object, built as bytes and answered through the IPC layer, and
// what came back: result, reply arguments and handles.
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "nx/hle/kernel/ipc.h"
#include "nx/hle/kernel/ipc_msg.h"
#include "nx/hle/kernel/kernel.h"

struct Answer {
    uint32_t rc = 0;
    std::vector<uint8_t> args; // the first 128 bytes of the reply's arguments
    std::vector<uint32_t> copy, move;
    uint32_t u32(size_t at = 0) const
    {
        uint32_t v;
        memcpy(&v, args.data() + at, 4);
        return v;
    }
    uint64_t u64(size_t at = 0) const
    {
        uint64_t v;
        memcpy(&v, args.data() + at, 8);
        return v;
    }
};

inline Answer call(KSession *s, const ipcmsg::Req &r)
{
    auto m = ipcmsg::build(r);
    EXPECT_EQ(ipc_serve(s, m.data(), 256), 0u);
    bool tipc = r.type >= 16;
    ipcmsg::Reply rep = ipcmsg::parse(m, tipc);
    Answer a;
    a.rc = tipc ? rep.tipc_rc : rep.rc;
    a.args.assign(rep.args, rep.args + 128);
    a.copy = rep.copy;
    a.move = rep.move;
    return a;
}

// Little-endian argument bytes from (value, width) pairs; bytes past the eighth are 0.
inline std::vector<uint8_t> le(std::initializer_list<std::pair<uint64_t, int>> fields)
{
    std::vector<uint8_t> v;
    for (auto [x, n] : fields)
        for (int i = 0; i < n; i++)
            v.push_back(i < 8 ? (uint8_t)(x >> (8 * i)) : 0);
    return v;
}

// A session on a new object; the caller owns one reference.
inline KSession *open_session(SvcObj *o)
{
    KSession *s = session_create(o);
    kobj_ref(&s->o);
    return s;
}

// The session behind a moved handle (an out-object), with one reference of the caller's.
inline KSession *session_of(uint32_t h)
{
    return h ? (KSession *)h_get_ref(h, KO_SESSION) : nullptr;
}

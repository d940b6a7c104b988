// One request to a service object, built as bytes and answered through the IPC layer, and
// what came back: result, reply arguments and handles.
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "nx/hle/kernel/ipc.h"
#include "nx/hle/kernel/ipc_msg.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/service.h"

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

// What a handler itself put into its reply, before the IPC layer drops the outputs of a
// failed one: its out-objects (the null ones also counted apart) and copied handles.
struct Handed {
    int objs = 0, null_objs = 0;
    std::vector<uint32_t> copy;
};

namespace handed_detail {
inline thread_local SvcDispatch t_real;
inline thread_local Handed *t_seen;
inline uint32_t spy(SvcObj *o, IpcCtx *c)
{
    uint32_t rc = t_real(o, c);
    t_seen->objs = c->nout_objs;
    for (int i = 0; i < c->nout_objs; i++)
        t_seen->null_objs += c->out_objs[i] == nullptr;
    t_seen->copy.assign(c->out_copy, c->out_copy + c->nout_copy);
    return rc;
}
} // namespace handed_detail

// As call, and *h receives what the session's object's handler handed out (a session
// without a domain, so that its object is the target).
inline Answer call_handed(KSession *s, const ipcmsg::Req &r, Handed *h)
{
    *h = Handed();
    handed_detail::t_real = s->obj->dispatch;
    handed_detail::t_seen = h;
    s->obj->dispatch = handed_detail::spy;
    Answer a = call(s, r);
    s->obj->dispatch = handed_detail::t_real;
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

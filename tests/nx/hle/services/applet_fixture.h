// A client of the applet services for tests: requests built as bytes and answered through
// the IPC layer, on plain sessions or, as games do, on a domain, with the objects of each
// reply kept as handles to call in turn.
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "nx/hle/kernel/ipc.h"
#include "nx/hle/kernel/ipc_msg.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/applet.h"
#include "nx/memory/memory.h"
#include "nx/runtime/settings.h"

namespace amtest {

using namespace ipcmsg;

// One object as the game holds it: its own session, or an id in a domain session.
struct Obj {
    KSession *s = nullptr;
    uint32_t id = 0;
    explicit operator bool() const { return s != nullptr; }
};

struct Answer {
    uint32_t rc = ~0u;
    std::vector<uint8_t> args; // the reply's arguments
    std::vector<uint32_t> copy;
    std::vector<Obj> objs;
    uint32_t u32(size_t off = 0) const
    {
        uint32_t v = 0;
        if (args.size() >= off + 4)
            memcpy(&v, &args[off], 4);
        return v;
    }
    uint64_t u64(size_t off = 0) const
    {
        uint64_t v = 0;
        if (args.size() >= off + 8)
            memcpy(&v, &args[off], 8);
        return v;
    }
};

inline std::vector<uint8_t> le(uint64_t v, int n)
{
    std::vector<uint8_t> b;
    for (int i = 0; i < n; i++)
        b.push_back(i < 8 ? (uint8_t)(v >> (8 * i)) : 0); // bytes past the eighth are zero
    return b;
}

struct Client {
    std::vector<KSession *> held;

    ~Client()
    {
        for (KSession *s : held)
            kobj_unref(&s->o);
    }

    KSession *keep(KSession *s)
    {
        if (s)
            held.push_back(s);
        return s;
    }

    // A new plain session on a service object.
    Obj open(SvcObj *o)
    {
        KSession *s = session_create(o);
        kobj_ref(&s->o);
        return {keep(s), 0};
    }

    // Turns a plain session into a domain whose object 1 is the session's object.
    Obj to_domain(Obj o)
    {
        Req r;
        r.type = 5;
        r.cmd = 0;
        auto m = build(r);
        EXPECT_EQ(ipc_serve(o.s, m.data(), 256), 0u);
        EXPECT_EQ(word(parse(m).args, 0), 1u);
        return {o.s, 1};
    }

    Answer call(Obj o, Req r)
    {
        Answer a;
        if (!o)
            return a;
        if (o.id) {
            r.dcmd = 1;
            r.dobj = o.id;
        }
        auto m = build(r);
        EXPECT_EQ(ipc_serve(o.s, m.data(), 256), 0u);
        Reply rep = parse(m, false, o.id != 0);
        a.rc = rep.rc;
        a.copy = rep.copy;
        size_t nargs = rep.words * 4 - 32 - (o.id ? 16 + 4 * rep.nobjs : 0);
        a.args.assign(rep.args, rep.args + nargs);
        if (o.id) {
            for (uint32_t i = 0; i < rep.nobjs; i++)
                a.objs.push_back({word(rep.args + nargs, (int)i) ? o.s : nullptr,
                                  word(rep.args + nargs, (int)i)});
        } else {
            for (uint32_t h : rep.move)
                a.objs.push_back({h ? keep((KSession *)h_get_ref(h, KO_SESSION)) : nullptr, 0});
        }
        return a;
    }

    Answer call(Obj o, uint32_t cmd, std::vector<uint8_t> args = {})
    {
        Req r;
        r.cmd = cmd;
        r.args = std::move(args);
        return call(o, r);
    }

    // The object a command hands out (empty when it fails).
    Obj get(Obj o, uint32_t cmd, std::vector<uint8_t> args = {})
    {
        Answer a = call(o, cmd, std::move(args));
        return a.rc == 0 && !a.objs.empty() ? a.objs[0] : Obj{};
    }

    // The application proxy from appletOE, on a domain or not.
    Obj proxy(bool domain)
    {
        Obj oe = open(new_appletoe());
        if (domain)
            oe = to_domain(oe);
        Req r;
        r.cmd = 0;
        r.pid = true;
        r.copy = {H_CUR_PROCESS};
        r.args = le(0, 8);
        Answer a = call(oe, r);
        EXPECT_EQ(a.rc, 0u);
        return a.objs.empty() ? Obj{} : a.objs[0];
    }

    // Pushes obj into the accessor with command 100 or 103 (both on one domain).
    uint32_t push(Obj acc, uint32_t cmd, Obj obj)
    {
        Req r;
        r.cmd = cmd;
        r.in_objs = {obj.id};
        return call(acc, r).rc;
    }
};

inline bool event_signalled(uint32_t h)
{
    KEvent *e = (KEvent *)h_get_type(h, KO_EVENT);
    EXPECT_TRUE(e) << "handle " << h;
    return e && e->signaled;
}

} // namespace amtest

// Start step and constructors of the network services (see network.h).
#include "nx/hle/services/network/network.h"

#include <string.h>

#include "nx/hle/kernel/ipc.h"
#include "nx/hle/services/service.h"
#include "nx/runtime/platform/platform.h"

// The socket objects' private block: a lock for the object's socket table and whether
// it is the system variant "bsd:s"; the rest is the table's room.
struct BsdState {
    PMutex lk;
    int is_system;
};
static_assert(sizeof(BsdState) <= BSD_STATE_SIZE, "the socket state must fit its block");

void network_init(void)
{
    // POSIX sockets need no start-up; nothing can fail here.
}

static uint32_t network_disp(SvcObj *o, IpcCtx *c)
{
    return stub_ok(o, c);
}

static void bsd_destroy(SvcObj *o)
{
    BsdState *st = (BsdState *)o->data;
    pm_destroy(&st->lk);
}

static SvcObj *new_bsd(const char *name, int is_system)
{
    SvcObj *o = svcobj_new(name, network_disp, BSD_STATE_SIZE);
    o->destroy = bsd_destroy;
    BsdState *st = (BsdState *)o->data;
    pm_init(&st->lk);
    st->is_system = is_system;
    return o;
}

SvcObj *new_nifm(void)
{
    return svcobj_new("nn::nifm::detail::IStaticService", network_disp, 0);
}

SvcObj *new_bsd_u(void)
{
    return new_bsd("bsd:u", 0);
}

SvcObj *new_bsd_s(void)
{
    return new_bsd("bsd:s", 1);
}

SvcObj *new_bsdcfg(void)
{
    return svcobj_new("nn::bsdsocket::cfg::ServerInterface", network_disp, 0);
}

SvcObj *new_sfdnsres(void)
{
    return svcobj_new("nn::socket::resolver::IResolver", network_disp, 0);
}

SvcObj *new_nsd(void)
{
    return svcobj_new("nn::nsd::detail::IManager", network_disp, 0);
}

SvcObj *new_ssl(void)
{
    return svcobj_new("nn::ssl::sf::ISslService", network_disp, 0);
}

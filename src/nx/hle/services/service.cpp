// Service objects, the service registry and the service manager "sm:".
//
// The registry is a fixed table filled in registration order during start-up and read
// without a lock afterwards; the first entry with a name wins. Names the runtime does not
// provide get a generic stub object, so a game asking for a service it can live without
// keeps running.
#include "nx/hle/services/service.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/utilities/alloc.h"
#include "common/utilities/log.h"
#include "nx/hle/kernel/ipc.h"
#include "nx/hle/services/account.h"
#include "nx/hle/services/applet.h"
#include "nx/hle/services/audio.h"
#include "nx/hle/services/network/network.h"
#include "nx/hle/services/ro.h"
#include "nx/hle/services/set.h"
#include "nx/hle/services/small.h"
#include "nx/hle/services/time.h"
#include "nx/runtime/platform/platform.h"
#include "nx/runtime/settings.h"

// Keeps the table from service name to constructor and answers the service manager's requests from
// it. At start-up svc_core_init brings up the subsystems and then fills the table; later a game's
// request reaches sm_dispatch, which checks the name, has svc_open construct the object and
// replies with a handle to a session on it. A name missing from the table gets an object
// dispatched by generic_disp. Objects live by a reference count: svcobj_new hands out the first
// reference, and svcobj_unref tears the object down when the last one goes.
static SvcReg s_reg[SVC_REG_MAX];
// Entries below this index are in use; lookups stop here, so the zeroed rest of the table is not
// compared.
static int s_nreg;

// The caller owns the one reference. The name pointer is stored as it is, not copied, so the
// string must live as long as the object.
SvcObj *svcobj_new(const char *name, SvcDispatch dispatch, uint64_t data_size)
{
    // The parentheses zero the whole object, so destroy and data are null and u[] is 0 until a
    // constructor sets them.
    SvcObj *o = new SvcObj();
    o->name = name;
    o->dispatch = dispatch;
    o->refs.store(1);
    if (data_size) {
        o->data = kiv_alloc(data_size);
        memset(o->data, 0, data_size);
    }
    return o;
}

void svcobj_ref(SvcObj *o)
{
    if (o)
        o->refs.fetch_add(1);
}

void svcobj_unref(SvcObj *o)
{
    // fetch_sub returns the count before the decrement: 2 means another holder remains, 1 means
    // this call dropped the last reference and must clean up.
    if (!o || o->refs.fetch_sub(1) != 1)
        return;
    // destroy runs while the data block and the spare words still exist, since it may need them to
    // find what it has to release.
    if (o->destroy)
        o->destroy(o);
    free(o->data);
    delete o;
}

// A repeated name is stored, but find returns the earlier entry. A name longer than 15 characters
// is cut, and a lookup of its full form then fails.
void svc_register(const char *name, SvcCtor ctor)
{
    if (s_nreg >= SVC_REG_MAX)
        fatal("too many services registered (%s)", name);
    SvcReg *r = &s_reg[s_nreg++];
    // Clearing first and copying at most 15 bytes leaves a NUL at the end, which strncpy alone
    // does not write for a long name.
    memset(r->name, 0, sizeof(r->name));
    strncpy(r->name, name, sizeof(r->name) - 1);
    r->ctor = ctor;
}

static const SvcReg *find(const char *name)
{
    for (int i = 0; i < s_nreg; i++)
        if (strcmp(s_reg[i].name, name) == 0)
            return &s_reg[i];
    return nullptr;
}

// Runs the constructor on each call; null means the name is not registered, which sm_dispatch
// turns into a stub.
SvcObj *svc_open(const char *name)
{
    const SvcReg *r = find(name);
    return r ? r->ctor() : nullptr;
}

int svc_registered(const char *name)
{
    return find(name) != nullptr;
}

int svc_reg_count(void)
{
    return s_nreg;
}

// The pointer refers to the table itself, so svc_reset_registry blanks a string obtained earlier.
const char *svc_reg_name(int i)
{
    return i >= 0 && i < s_nreg ? s_reg[i].name : nullptr;
}

void svc_reset_registry(void)
{
    s_nreg = 0;
    memset(s_reg, 0, sizeof(s_reg));
}

static void audio_clock_thread(void *)
{
    audio_clock();
}

void svc_core_init(void)
{
    // Start steps of the services registered below.
    am_init();
    // Comes before the audio clock thread is started below, so that thread begins with audio_init
    // already done.
    audio_init();
    time_init();
    network_init();
    // The renderer's frame runs host libraries (and sanitizers) on this stack: 64 KiB is
    // too little for them.
    if (plat_thread(audio_clock_thread, nullptr, 256 * 1024) != 0)
        logf_(0, "audio: could not start the audio clock thread\n");

    // As the first entry wins, a later registration cannot replace one of these names.
    // Constructors take no argument, so where several names share one, as time:u, time:a and
    // time:s do, it is not told which name was opened.
    svc_register("sm:", new_sm);
    svc_register("ldr:ro", new_ldr);
    svc_register("ro:1", new_ro1);
    svc_register("appletOE", new_appletoe);
    svc_register("appletAE", new_appletae);
    svc_register("set", new_set);
    svc_register("set:sys", new_setsys);
    svc_register("time:u", new_time);
    svc_register("time:a", new_time);
    svc_register("time:s", new_time);
    svc_register("acc:u0", new_acc);
    svc_register("acc:u1", new_acc);
    svc_register("acc:su", new_acc);
    svc_register("apm", new_apm);
    svc_register("apm:p", new_apm);
    svc_register("apm:am", new_apm);
    svc_register("lm", new_lm);
    svc_register("pctl", new_pctl);
    svc_register("pctl:a", new_pctl);
    svc_register("pctl:s", new_pctl);
    svc_register("pctl:r", new_pctl);
    svc_register("nifm:u", new_nifm);
    svc_register("nifm:a", new_nifm);
    svc_register("nifm:s", new_nifm);
    svc_register("friend:u", new_friend);
    svc_register("friend:v", new_friend);
    svc_register("friend:a", new_friend);
    svc_register("ns:am2", new_ns);
    svc_register("ns:ec", new_ns);
    svc_register("ns:rid", new_ns);
    svc_register("ns:rt", new_ns);
    svc_register("ns:web", new_ns);
    svc_register("ns:ro", new_ns);
    svc_register("audren:u", new_audren);
    svc_register("audout:u", new_audout);
    svc_register("audin:u", new_audin);
    svc_register("hwopus", new_hwopus);
    svc_register("bsd:u", new_bsd_u);
    svc_register("bsd:a", new_bsd_u);
    svc_register("bsd:s", new_bsd_s);
    svc_register("bsdcfg", new_bsdcfg);
    svc_register("sfdnsres", new_sfdnsres);
    svc_register("nsd:u", new_nsd);
    svc_register("nsd:a", new_nsd);
    svc_register("ssl", new_ssl);
    svc_register("prepo:u", new_prepo);
    svc_register("prepo:a", new_prepo);
    svc_register("prepo:a2", new_prepo);
    svc_register("psm", new_psm);
    svc_register("fatal:u", new_fatal);
    svc_register("csrng", new_csrng);
    svc_register("mm:u", new_mm);
    svc_register("nfp:user", new_nfp);
    svc_register("nfc:user", new_nfc);
    svc_register("caps:u", new_caps);
    svc_register("caps:a", new_caps);
    svc_register("caps:su", new_caps);
    svc_register("caps:ss", new_caps);
    svc_register("bcat:u", new_bcat);
    svc_register("bcat:a", new_bcat);
    svc_register("aoc:u", new_aoc);
    svc_register("irs", new_irs);
    svc_register("mii:e", new_mii);
    svc_register("mii:u", new_mii);
    svc_register("ldn:u", new_ldn);
    svc_register("ectx:aw", new_ectx);
    svc_register("spl:", new_spl);
    svc_register("spl:mig", new_spl);
    svc_register("btm:u", new_btmu);
}

// ---- the service manager ----

// A name is the first 8 argument bytes: non-empty, and nothing but NULs after its first
// NUL (8 non-NUL bytes are a valid name).
static int name_valid(const char n[8])
{
    if (n[0] == 0)
        return 0;
    // After a NUL, another character makes the name invalid: "set" and five NULs passes, while
    // "set", a NUL and "x" fails.
    int seen_nul = 0;
    for (int i = 0; i < 8; i++) {
        if (n[i] == 0)
            seen_nul = 1;
        else if (seen_nul)
            return 0;
    }
    return 1;
}

static int plain_shape(IpcCtx *c, uint32_t raw)
{
    return ipc_counts(c, 0, 0, 0, 0, 0, raw, raw);
}

static uint32_t sm_dispatch(SvcObj *o, IpcCtx *c)
{
    switch (c->cmd) {
    case 0:
    case 4: // carry the client's process id
        if (!ipc_counts(c, 1, 0, 0, 0, 0, 8, 0))
            return ipc_bad_request(o, c);
        return 0;
    case 1: {
        if (!ipc_objects(c, 0))
            return ipc_bad_objects(o, c);
        if (!plain_shape(c, 8))
            return ipc_bad_request(o, c);
        // Nine bytes for an eight-byte field: a full-length name such as appletOE arrives without
        // a NUL, and the last zero ends it.
        char name[9] = {0};
        ipc_in(c, 0, name, 8);
        if (!name_valid(name)) {
            out_move_h(c, 0);
            return 0xC15;
        }
        SvcObj *s = svc_open(name);
        if (!s) {
            logf_(0, "sm: service '%s' does not exist in TROQRecomp: using a stub\n", name);
            s = svcobj_new("generic", generic_disp, 16);
            // The local name is gone after return, so the stub keeps the text in its own 16-byte
            // block and its name points there; svcobj_unref frees that block with the object.
            memcpy(s->data, name, sizeof(name)); // at most 8 characters and the NUL
            s->name = (const char *)s->data;
        }
        logf_(1, "sm: GetServiceHandle(%s)\n", name);
        out_move_h(c, session_new(s));
        return 0;
    }
    case 2: {
        // The request must hold 16 bytes although just the name is read. Registration is refused
        // whatever the name: the table is not touched and the reply's handle is 0.
        if (!plain_shape(c, 16))
            return ipc_bad_request(o, c);
        char name[9] = {0};
        ipc_in(c, 0, name, 8);
        out_move_h(c, 0);
        return name_valid(name) ? 0x1015 : 0xC15;
    }
    case 3: {
        if (!plain_shape(c, 8))
            return ipc_bad_request(o, c);
        char name[9] = {0};
        ipc_in(c, 0, name, 8);
        if (!name_valid(name))
            return 0xC15;
        // Nothing is removed either way; the result just tells a known name (0x1015) from an
        // unknown one (0xE15).
        return svc_registered(name) ? 0x1015 : 0xE15;
    }
    default: return stub_ok(o, c);
    }
}

SvcObj *new_sm(void)
{
    return svcobj_new("nn::sm::detail::IUserInterface", sm_dispatch, 0);
}

// With g_opt_auto_stub_ipc set, a command succeeds without writing reply data, and ipc_warn_obj
// decides whether it is logged. With it clear, ipc_unknown gives the result.
uint32_t generic_disp(SvcObj *o, IpcCtx *c)
{
    if (!g_opt_auto_stub_ipc)
        return ipc_unknown(o, c);
    if (ipc_warn_obj(o, c->cmd))
        logf_(0, "  [not implemented] %s cmd %u -> ok\n", o->name, c->cmd);
    return 0;
}

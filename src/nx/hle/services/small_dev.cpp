// The small device services, answering as a console whose optional hardware is idle or
// absent: mm:u clock requests are remembered and echoed, the NFC services find no device,
// the IR sensor's shared memory stays empty, the mii database builds its six default
// records, local communication and Bluetooth low energy only hand out events, and no
// audio input can be opened.
//
// The clock-request table is guarded by g_klock; the IR shared memory is published once
// with a compare-and-swap; each NFC and local-communication object keeps its state in
// its own spare words, unlocked (one object, one game thread at a time).
#include <string.h>

#include <atomic>
#include <iterator>

#include "common/utilities/log.h"
#include "nx/hle/kernel/ipc.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/service.h"
#include "nx/hle/services/small.h"

// Describes each service as a constant SmallIface whose rows pair a command id with a request
// shape and a reply. The new_ functions wrap such an interface in an object through small_new, and
// just the rows marked SA_HANDLER reach the handlers here, which read the row's val or the command
// id to pick their action. Services that hand out further objects name the inner interface in a
// row's sub, so inner interfaces are defined before the outer ones. State is either in the shared
// misc or in the spare words of one object.
#define IFACE(var, name, cmds, silent, handler, destroy)                                           \
    static const SmallIface var = {name, cmds, (int)std::size(cmds), silent, handler, destroy}

// Results given to the game, either returned by a handler or placed in a row's val for the
// dispatcher to return.
enum : uint32_t {
    NFC_RC_INITIALIZED = 0x8073,
    NFC_RC_NOT_INITIALIZED = 0x9A73,
    MII_RC_BAD_INDEX = 0x27E,
    AUDIN_RC_REFUSED = 0x299,
};

// ---- mm:u ----

enum { MM_SLOTS = 32 };
struct MmSlot {
    uint32_t id; // 0 while free
    uint32_t module;
    uint32_t rate;
};
// Static storage starts zeroed, which is already a valid state: all slots free, no request id used
// and no IR memory published. No start-up step is needed.
static struct {
    MmSlot mm[MM_SLOTS]; // under g_klock
    uint32_t mm_next;    // under g_klock; the next request id (0 stands for 1)
    std::atomic<KShmem *> irs_shm;
} misc;

// Uses up an id even when the table is full. The 33rd simultaneous request still gets its id, but
// no slot holds it, so a later set does nothing for it and a get by that id answers 0.
static uint32_t mm_initialize(uint32_t module)
{
    pm_lock(&g_klock);
    // Also covers wrap-around: after id 0xFFFFFFFF the counter is 0 and the next request gets 1,
    // so 0 is not handed out and can keep marking a free slot.
    if (misc.mm_next == 0)
        misc.mm_next = 1;
    uint32_t id = misc.mm_next++;
    MmSlot *free_slot = nullptr;
    for (MmSlot &s : misc.mm)
        if (s.id == 0) {
            free_slot = &s;
            break;
        }
    if (free_slot)
        *free_slot = {id, module, 0};
    pm_unlock(&g_klock);
    // The pointer is just compared with null here, so it can be tested after the lock is gone, and
    // logging does not hold up other users of g_klock.
    if (!free_slot)
        logf_(0, "mm:u: more than %d clock requests\n", MM_SLOTS);
    return id;
}

// With g_klock held: the first used slot whose module (by_id 0) or id matches.
static MmSlot *mm_find_nl(uint32_t key, bool by_id)
{
    // The s.id test matters for both kinds of key: an id key of 0 would match a free slot, and a
    // released slot still carries its old module. Several slots may share a module; the lowest one
    // wins.
    for (MmSlot &s : misc.mm)
        if (s.id && (by_id ? s.id : s.module) == key)
            return &s;
    return nullptr;
}

// Commands 0 to 3 name a request by module and 4 to 7 by id, with the same four actions in each
// group. Command 6, for example, has by_id true and 6 % 4 = 2, so it stores a rate in the slot
// with that id.
static uint32_t mm_handler(SvcObj *, IpcCtx *c, const SmallCmd *)
{
    uint32_t key = 0, rate = 0;
    ipc_in(c, 0, &key, 4);
    // The rate counts for commands 2 and 6 alone, whose rows demand 12 payload bytes; the 4-byte
    // commands carry just the key.
    ipc_in(c, 4, &rate, 4);
    // Handled before the lock below because mm_initialize takes g_klock itself. Here the key is
    // the module in both forms, and command 4 alone reports the new id.
    if (c->cmd == 0 || c->cmd == 4) {
        uint32_t id = mm_initialize(key);
        if (c->cmd == 4)
            out32(c, id);
        return 0;
    }
    bool by_id = c->cmd >= 4;
    pm_lock(&g_klock);
    MmSlot *s = mm_find_nl(key, by_id);
    uint32_t got = 0;
    switch (c->cmd % 4) {
    case 1:
        // Zeroing the id is enough to free the slot; mm_initialize overwrites the other fields on
        // reuse.
        if (s)
            s->id = 0;
        break;
    case 2:
        if (s)
            s->rate = rate;
        break;
    // An unknown request reads as rate 0 and the command still succeeds, just as releasing or
    // setting one does.
    case 3: got = s ? s->rate : 0; break;
    }
    pm_unlock(&g_klock);
    // The rate was copied to got under the lock, so the reply is written without touching the slot
    // again.
    if (c->cmd % 4 == 3)
        out32(c, got);
    return 0;
}

static const SmallCmd mm_cmds[] = {
    {0, sh_bytes(12), SA_HANDLER, 0, nullptr, nullptr},
    {1, sh_bytes(4), SA_HANDLER, 0, nullptr, nullptr},
    {2, sh_bytes(12), SA_HANDLER, 0, nullptr, nullptr},
    {3, sh_bytes(4), SA_HANDLER, 0, nullptr, nullptr},
    {4, sh_bytes(12), SA_HANDLER, 0, nullptr, nullptr},
    {5, sh_bytes(4), SA_HANDLER, 0, nullptr, nullptr},
    {6, sh_bytes(12), SA_HANDLER, 0, nullptr, nullptr},
    {7, sh_bytes(4), SA_HANDLER, 0, nullptr, nullptr},
};
IFACE(mm_request, "nn::mmnv::IRequest", mm_cmds, 0, mm_handler, nullptr);

// The object holds no request state; the table in misc serves all mm:u objects, so a request made
// through one can be changed through another.
SvcObj *new_mm(void)
{
    return small_new(&mm_request);
}

// ---- nfp:user and nfc:user: no device is ever found ----
// Spare word 0: state (0 not initialised, 1 initialised); word 1: the owned event.

static void nfp_user_destroy(SvcObj *o)
{
    // Drops the reference that nfc_manager_handler stored. The word is read as KEvent * elsewhere
    // and as KObj * here, so both must start at the same address.
    kobj_unref((KObj *)(uintptr_t)o->u[1]);
}

// The case numbers are the values of the NFC_INIT to NFC_NO_HANDLE enum below, in that order;
// change both together. Dispatch goes by val rather than command id because the two tables number
// the same actions differently: reading the state is id 19 for nfp and ids 2 and 402 for nfc.
static uint32_t nfc_user_handler(SvcObj *o, IpcCtx *c, const SmallCmd *k)
{
    switch (k->val) {
    case 0: o->u[0] = 1; return 0;                 // Initialize
    case 1: o->u[0] = 0; return 0;                 // Finalize
    case 2: out32(c, (uint32_t)o->u[0]); return 0; // GetState
    case 3:                                        // ListDevices
        // Listing fails in either state; the state just selects the code.
        return o->u[0] ? NFC_RC_INITIALIZED : NFC_RC_NOT_INITIALIZED;
    case 4: // AttachAvailabilityChangeEvent
        // The handle refers to the event made with the object, so repeated calls share one event.
        // No code here signals it.
        out_copy_h(c, ev_handle((KEvent *)(uintptr_t)o->u[1]));
        return 0;
    case 5: // copied handle 0 and the refusal
        out_copy_h(c, 0);
        return NFC_RC_INITIALIZED;
    }
    return 0;
}

// Handler rows of the NFC user objects name their action in val.
enum { NFC_INIT, NFC_FINALIZE, NFC_STATE, NFC_LIST, NFC_ATTACH, NFC_NO_HANDLE };

// The dispatcher answers such a row itself, with the same result whether or not the object is
// initialised.
#define NFC_RC(id, shape)                                                                          \
    {                                                                                              \
        id, shape, SA_RC, NFC_RC_INITIALIZED, nullptr, nullptr                                     \
    }
// The action goes into val, which nfc_user_handler switches on.
#define NFC_DO(id, shape, what)                                                                    \
    {                                                                                              \
        id, shape, SA_HANDLER, what, nullptr, nullptr                                              \
    }

static const SmallCmd nfp_user_cmds[] = {
    NFC_DO(0, SmallShape({1, 1, 0, 0, 0, 16, 8}), NFC_INIT),
    NFC_DO(1, SH_NONE, NFC_FINALIZE),
    NFC_DO(2, SH_NONE, NFC_LIST),
    NFC_RC(3, sh_bytes(8)),
    NFC_RC(4, sh_bytes(8)),
    NFC_RC(5, sh_bytes(16)),
    NFC_RC(6, sh_bytes(8)),
    NFC_RC(7, sh_bytes(12)),
    NFC_RC(8, SmallShape({0, 0, 1, 0, 0, 8, 8})),
    NFC_RC(9, SmallShape({0, 1, 0, 0, 0, 8, 8})),
    NFC_RC(10, sh_bytes(8)),
    NFC_RC(11, sh_bytes(8)),
    NFC_RC(12, SmallShape({0, 1, 0, 0, 0, 12, 12})),
    NFC_RC(13, sh_bytes(8)),
    NFC_RC(14, sh_bytes(8)),
    NFC_RC(15, sh_bytes(8)),
    NFC_RC(16, sh_bytes(8)),
    NFC_DO(17, sh_bytes(8), NFC_NO_HANDLE),
    NFC_DO(18, sh_bytes(8), NFC_NO_HANDLE),
    NFC_DO(19, SH_NONE, NFC_STATE),
    {20, sh_bytes(8), SA_U32, 6, nullptr, nullptr},
    NFC_RC(21, sh_bytes(8)),
    NFC_RC(22, sh_bytes(8)),
    NFC_DO(23, SH_NONE, NFC_ATTACH),
    NFC_RC(24, SmallShape({0, 1, 0, 0, 0, 12, 12})),
};

// Ids 400 to 403 repeat the rows of 0 to 3 and act on the same spare word, so initialising through
// 400 also shows in the state read by 2.
static const SmallCmd nfc_user_cmds[] = {
    NFC_DO(0, SmallShape({1, 1, 0, 0, 0, 16, 8}), NFC_INIT),
    NFC_DO(1, SH_NONE, NFC_FINALIZE),
    NFC_DO(2, SH_NONE, NFC_STATE),
    {3, SH_NONE, SA_U8, 1, nullptr, nullptr},
    NFC_DO(400, SmallShape({1, 1, 0, 0, 0, 16, 8}), NFC_INIT),
    NFC_DO(401, SH_NONE, NFC_FINALIZE),
    NFC_DO(402, SH_NONE, NFC_STATE),
    {403, SH_NONE, SA_U8, 1, nullptr, nullptr},
    NFC_DO(404, SH_NONE, NFC_LIST),
    {405, sh_bytes(8), SA_U32, 6, nullptr, nullptr},
    NFC_RC(406, sh_bytes(8)),
    NFC_DO(407, SH_NONE, NFC_ATTACH),
    NFC_RC(408, sh_bytes(12)),
    NFC_RC(409, sh_bytes(8)),
    NFC_RC(410, sh_bytes(8)),
    NFC_DO(411, sh_bytes(8), NFC_NO_HANDLE),
    NFC_DO(412, sh_bytes(8), NFC_NO_HANDLE),
};

// nfp's IUser answers ids above 24 with stub_ok and is otherwise table-driven; the
// table's own lookup gives exactly that.
IFACE(nfp_user, "nn::nfp::detail::IUser", nfp_user_cmds, 0, nfc_user_handler, nfp_user_destroy);
// Shares the handler and the destroy function with nfp_user, which requires both to use spare
// words 0 and 1 alike.
IFACE(nfc_user, "nn::nfc::detail::IUser", nfc_user_cmds, 0, nfc_user_handler, nfp_user_destroy);

// CreateUserInterface: a new user object (the row's interface) with state 0 and its event.
static uint32_t nfc_manager_handler(SvcObj *, IpcCtx *c, const SmallCmd *k)
{
    // The row's sub picks the interface, so one handler serves both managers. A plain SA_OBJ row
    // would not do, since the new object also needs its event.
    SvcObj *u = small_new(k->sub);
    // Must be set before the object is handed out: the attach command and nfp_user_destroy both
    // use this word.
    u->u[1] = (uint64_t)(uintptr_t)owned_event("nfp availability");
    out_obj(c, u);
    return 0;
}

static const SmallCmd nfp_manager_cmds[] = {
    {0, SH_NONE, SA_HANDLER, 0, nullptr, &nfp_user},
};
static const SmallCmd nfc_manager_cmds[] = {
    {0, SH_NONE, SA_HANDLER, 0, nullptr, &nfc_user},
};
// Unlisted ids are answered by quiet_ok here because silent is 1, unlike on the user objects.
IFACE(nfp_manager, "nn::nfp::detail::IUserManager", nfp_manager_cmds, 1, nfc_manager_handler,
      nullptr);
IFACE(nfc_manager, "nn::nfc::detail::IUserManager", nfc_manager_cmds, 1, nfc_manager_handler,
      nullptr);

SvcObj *new_nfp(void)
{
    return small_new(&nfp_manager);
}

SvcObj *new_nfc(void)
{
    return small_new(&nfc_manager);
}

// ---- irs ----

static uint32_t irs_handler(SvcObj *, IpcCtx *c, const SmallCmd *)
{
    // The first call creates the memory and later ones reuse it, whichever irs object they come
    // through.
    KShmem *s = misc.irs_shm.load();
    if (!s) {
        KShmem *mine = kshmem_new(0x8000, "irs");
        kobj_ref(&mine->o); // the one kept reference
        // On failure compare_exchange_strong loads the published pointer into s, so after either
        // outcome s is the block that all callers share.
        if (misc.irs_shm.compare_exchange_strong(s, mine))
            s = mine;
        else
            kobj_unref(&mine->o); // lost the race: use the published one
    }
    // Each call makes a new handle, but to the same shared memory.
    out_copy_h(c, h_new(&s->o));
    return 0;
}

static const SmallCmd irs_cmds[] = {
    {303, sh_pid(8, 8), SA_OK, 0, nullptr, nullptr},
    {304, sh_pid(8, 8), SA_HANDLER, 0, nullptr, nullptr},
    {311, sh_bytes(4), SA_U32, 0, nullptr, nullptr},
};
IFACE(irs_server, "nn::irsensor::IIrSensorServer", irs_cmds, 0, irs_handler, nullptr);

SvcObj *new_irs(void)
{
    return small_new(&irs_server);
}

// ---- mii ----

// The 50-byte default records, by index.
static const char *const mii_defaults[6] = {
    "00040040400000000400004408000208040304020c0608040306020a010409171304030d080000040a0008040a0004"
    "021400",
    "0005004040000000000000370600020c040304020c0606040306020a010409171304030d080000040a0008040a0004"
    "021400",
    "00000040400000000100002101000208040304020c0601040306020a010409171304030d080000040a0008040a0004"
    "021400",
    "00020140400000000200001808000408040303020c0008040306020a010409171304030d080000040a0008040a0004"
    "021400",
    "00060140400000000000000e0700040d040303020c0007040306020a010409171304030d080000040a0008040a0004"
    "021400",
    "00070140400000000000000c01000408040303020c0001040306020a010409171304030d080000040a0008040a0004"
    "021400",
};

// Takes lower-case digits and does not check its input: '7' gives 7 and 'c' gives 'c' - 'a' + 10 =
// 12. An upper-case digit would give a wrong value, so the records above must stay lower-case.
static int hexval(char h)
{
    return h <= '9' ? h - '0' : h - 'a' + 10;
}

static uint32_t mii_handler(SvcObj *, IpcCtx *c, const SmallCmd *)
{
    uint32_t index = 0;
    ipc_in(c, 0, &index, 4);
    // The index is unsigned, so this one test keeps it within the six records before it is used
    // below.
    if (index > 5)
        return MII_RC_BAD_INDEX;
    // nn_mii_CharInfo: identifier, name "no name" in UTF-16LE, the default record.
    uint8_t info[88] = {0};
    // Makes the identifiers differ: indexes 0 to 5 give a first byte of 1 to 6.
    info[0] = (uint8_t)(index + 1);
    info[6] = 0x40;
    info[8] = 0x80;
    const char name[] = "no name";
    // sizeof name is 8 with its NUL, so seven characters go to offsets 16, 18 and so on up to 28.
    // The zeroed buffer supplies the high byte of each UTF-16 unit and the terminator.
    for (size_t i = 0; i + 1 < sizeof name; i++)
        info[16 + 2 * i] = (uint8_t)name[i];
    // Two digits make one byte, high half first. The 50 bytes fill offsets 38 to 87, exactly the
    // end of the 88-byte structure, so a longer record would overrun it.
    for (int i = 0; i < 50; i++)
        info[38 + i] = (uint8_t)(hexval(mii_defaults[index][2 * i]) << 4 |
                                 hexval(mii_defaults[index][2 * i + 1]));
    ipc_out(c, 0, info, sizeof info);
    c->out_size = sizeof info;
    return 0;
}

static const SmallCmd mii_db_cmds[] = {
    {0, sh_bytes(4), SA_U32, 0, nullptr, nullptr},
    {2, sh_bytes(4), SA_U32, 0, nullptr, nullptr},
    {3, SmallShape({0, 0, 1, 0, 0, 4, 4}), SA_U32, 0, nullptr, nullptr},
    {7, sh_bytes(4), SA_HANDLER, 0, nullptr, nullptr},
    {22, sh_bytes(4), SA_OK, 0, nullptr, nullptr},
};
IFACE(mii_db, "nn::mii::detail::IDatabaseService", mii_db_cmds, 0, mii_handler, nullptr);

static const SmallCmd mii_cmds[] = {
    {0, sh_bytes(4), SA_OBJ, 0, nullptr, &mii_db},
};
// The handler may be null because no row is SA_HANDLER; the dispatcher creates the database object
// from sub.
IFACE(mii_static, "nn::mii::detail::IStaticService", mii_cmds, 1, nullptr, nullptr);

SvcObj *new_mii(void)
{
    return small_new(&mii_static);
}

// ---- ldn: spare word 0 holds the state ----

static uint32_t ldn_handler(SvcObj *o, IpcCtx *c, const SmallCmd *k)
{
    // Command 0 reports the state; the other handler rows store their val, so 400 and 402 set it
    // to 1 and 401 clears it. The arguments of 400 and 402 are checked for size but not read.
    if (c->cmd == 0)
        out32(c, o->u[0] ? 1 : 0);
    else
        o->u[0] = k->val;
    return 0;
}

static const SmallCmd ldn_comm_cmds[] = {
    {0, SH_NONE, SA_HANDLER, 0, nullptr, nullptr},
    {100, SH_NONE, SA_EVENT, 0, "ldn state", nullptr},
    {400, sh_pid(8, 0), SA_HANDLER, 1, nullptr, nullptr},
    {401, SH_NONE, SA_HANDLER, 0, nullptr, nullptr},
    {402, sh_pid(16, 4), SA_HANDLER, 1, nullptr, nullptr},
};
// Needs no destroy function, as the state is a plain number and the object does not keep the event
// that command 100 hands out.
IFACE(ldn_comm, "nn::ldn::detail::IUserLocalCommunicationService", ldn_comm_cmds, 0, ldn_handler,
      nullptr);

static const SmallCmd ldn_cmds[] = {
    {0, SH_NONE, SA_OBJ, 0, nullptr, &ldn_comm},
};
IFACE(ldn_creator, "nn::ldn::detail::IUserServiceCreator", ldn_cmds, 0, nullptr, nullptr);

SvcObj *new_ldn(void)
{
    return small_new(&ldn_creator);
}

// ---- btm:u ----

static const SmallCmd btm_core_cmds[] = {
    {0, SH_NONE, SA_EVENT_U8, 1, "btm BLE scan", nullptr},
    {17, SH_NONE, SA_EVENT_U8, 1, "btm BLE connection", nullptr},
    {21, SH_NONE, SA_EVENT_U8, 1, "btm BLE pairing", nullptr},
    {26, SH_NONE, SA_EVENT_U8, 1, "btm BLE service discovery", nullptr},
    {33, SH_NONE, SA_EVENT_U8, 1, "btm BLE MTU", nullptr},
};
// In these rows val is the u8 of the reply, 1 each time; it is not the signalled flag it would be
// in an SA_EVENT row.
IFACE(btm_core, "nn::btm::IBtmUserCore", btm_core_cmds, 0, nullptr, nullptr);

static const SmallCmd btm_cmds[] = {
    {0, SH_NONE, SA_OBJ, 0, nullptr, &btm_core},
};
IFACE(btm_user, "nn::btm::IBtmUser", btm_cmds, 0, nullptr, nullptr);

SvcObj *new_btmu(void)
{
    return small_new(&btm_user);
}

// ---- audin:u: no audio input ----

static const SmallCmd audin_cmds[] = {
    {0, SmallShape({0, 0, 1, 0, 0, 0, 0}), SA_U32, 0, nullptr, nullptr},
    {1, SmallShape({1, 1, 1, 0, 1, 16, 16}), SA_NULL_RC, AUDIN_RC_REFUSED, nullptr, nullptr},
    {2, SmallShape({0, 0, 1, 0, 0, 0, 0}), SA_U32, 0, nullptr, nullptr},
    {3, SmallShape({1, 1, 1, 1, 1, 16, 16}), SA_NULL_RC, AUDIN_RC_REFUSED, nullptr, nullptr},
    {4, SmallShape({0, 0, 1, 0, 0, 0, 0}), SA_U32, 0, nullptr, nullptr},
    {5, SmallShape({1, 1, 1, 1, 1, 24, 24}), SA_NULL_RC, AUDIN_RC_REFUSED, nullptr, nullptr},
};
// Commands 1, 3 and 5 check their full request shape and then refuse with a null object, while 0,
// 2 and 4 succeed and answer 0. No row needs a handler or leaves state to release.
IFACE(audin_manager, "nn::audio::detail::IAudioInManager", audin_cmds, 0, nullptr, nullptr);

SvcObj *new_audin(void)
{
    return small_new(&audin_manager);
}

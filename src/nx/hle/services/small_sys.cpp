// The small system services (performance mode, the game's log, parental controls,
// friends, the application-management getters, prepo, album, error contexts, psm, the
// fatal-error service, random bytes and the delivery cache) and the table-driven
// dispatcher they share with the small device services and add-on content.
//
// None of them keeps state beyond the kernel objects their commands create; every command
// runs on the calling guest thread and nothing here is locked.
#include <openssl/rand.h>
#include <string.h>

#include <algorithm>
#include <vector>
#include <iterator>

#include "common/utilities/log.h"
#include "nx/hle/kernel/ipc.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/service.h"
#include "nx/hle/services/small.h"
#include "nx/memory/memory.h"
#include "nx/runtime/settings.h"

// Services are described here as constant tables and run by one interpreter. A row in a command
// table gives a command id, the request shape it accepts, an action and that action's value, text
// or sub-interface. A factory such as new_bcat makes the root object; its SA_OBJ rows make child
// objects through small_new, and small_dispatch serves requests on them in turn. Actions that need
// code go to the interface's handler, which returns the result code. Tables point at the
// interfaces below them, so leaves are defined before their parents.
#define IFACE(var, name, cmds, silent, handler)                                                    \
    static const SmallIface var = {name, cmds, (int)std::size(cmds), silent, handler, nullptr}
// With no rows, a call always takes the unknown-command path of small_dispatch, so silent alone
// picks between quiet_ok and stub_ok.
#define EMPTY_IFACE(var, name, silent)                                                             \
    static const SmallIface var = {name, nullptr, 0, silent, nullptr, nullptr}

// ---- the shared dispatcher ----

SvcObj *small_new(const SmallIface *iface)
{
    // Objects made here share small_dispatch as their entry point; what tells them apart is the
    // interface pointer kept in one user word. The object holds no copy of the interface, so the
    // SmallIface must outlive it, which the static tables here do.
    SvcObj *o = svcobj_new(iface->name, small_dispatch, 0);
    o->u[SMALL_IFACE_WORD] = (uint64_t)(uintptr_t)iface;
    o->destroy = iface->destroy;
    return o;
}

// Writes at offset 0 and sets the reply size to exactly n, so a second call would replace the
// first reply instead of extending it.
static void out_bytes(IpcCtx *c, const void *p, uint32_t n)
{
    ipc_out(c, 0, p, n);
    c->out_size = n;
}

uint32_t small_dispatch(SvcObj *o, IpcCtx *c)
{
    const SmallIface *f = (const SmallIface *)(uintptr_t)o->u[SMALL_IFACE_WORD];
    const SmallCmd *k = nullptr;
    // The search stops at the first match, so a second row with the same id could never be
    // reached. With zero rows the null cmds pointer is not touched.
    for (int i = 0; i < f->ncmds && !k; i++)
        if (f->cmds[i].id == c->cmd)
            k = &f->cmds[i];
    // An id without a row is answered before the object and shape checks, so its request may have
    // any form.
    if (!k)
        return f->silent ? quiet_ok(o, c) : stub_ok(o, c);
    // Both checks come before the action, so a rejected request has created no event or child
    // object.
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    const SmallShape &s = k->in;
    // A row holds two raw sizes because the same arguments can take a different number of bytes in
    // the two request formats. The first fatal command, for example, gives 16 for one and 4 for
    // the other.
    if (!ipc_counts(c, s.pid, s.na, s.nb, s.nx, s.ncopy, s.raw, s.tipc_raw))
        return ipc_bad_request(o, c);
    uint32_t h = 0;
    // The meaning of val depends on the action: reply value, result code, event argument or byte
    // count.
    switch (k->act) {
    case SA_OK: return 0;
    case SA_U8: {
        uint8_t v = (uint8_t)k->val;
        out_bytes(c, &v, 1);
        return 0;
    }
    case SA_U32: out32(c, (uint32_t)k->val); return 0;
    case SA_U64: out_bytes(c, &k->val, 8); return 0;
    case SA_RC: return (uint32_t)k->val;
    // Each call makes a new event, and its handle is kept nowhere in this file, so nothing here
    // signals the event later.
    case SA_EVENT:
        new_event(&h, k->text, (int)k->val);
        out_copy_h(c, h);
        return 0;
    // Here val is already taken by the reply byte, so the event argument is a fixed 0.
    case SA_EVENT_U8: {
        uint8_t v = (uint8_t)k->val;
        out_bytes(c, &v, 1);
        new_event(&h, k->text, 0);
        out_copy_h(c, h);
        return 0;
    }
    // A fresh child is made on every call; asking twice gives the game two separate objects over
    // the same static table.
    case SA_OBJ: out_obj(c, small_new(k->sub)); return 0;
    // The size is capped by the zero block: a val of 16 sends 16 bytes, while 300 would send 256.
    case SA_ZERO: {
        static const uint8_t zero[256] = {0};
        out_bytes(c, zero, (uint32_t)std::min<uint64_t>(k->val, sizeof zero));
        return 0;
    }
    // One handler serves the whole interface and can tell rows apart by k or c->cmd. An interface
    // with an SA_HANDLER row must therefore have a non-null handler.
    case SA_HANDLER: return f->handler(o, c, k);
    // The reply is filled in with a zero handle and a null object even though the result code
    // comes from val.
    case SA_H0_NULL_RC:
        out_copy_h(c, 0);
        out_obj(c, nullptr);
        return (uint32_t)k->val;
    case SA_NULL_RC: out_obj(c, nullptr); return (uint32_t)k->val;
    }
    // Reached only when a row holds an action that the switch has no case for.
    return stub_ok(o, c);
}

// ---- apm ----

static const SmallCmd apm_session_cmds[] = {
    {0, sh_bytes(8), SA_OK, 0, nullptr, nullptr},
    {1, sh_bytes(4), SA_U32, 0x00020003, nullptr, nullptr},
};
IFACE(apm_session, "nn::apm::ISession", apm_session_cmds, 1, nullptr);

static uint32_t apm_handler(SvcObj *, IpcCtx *c, const SmallCmd *)
{
    // Read on every call, since a value in the constant table could not follow the setting.
    out32(c, (uint32_t)g_opt_docked); // GetPerformanceMode follows the docked setting
    return 0;
}

static const SmallCmd apm_cmds[] = {
    {0, SH_NONE, SA_OBJ, 0, nullptr, &apm_session},
    {1, SH_NONE, SA_HANDLER, 0, nullptr, nullptr},
    {6, SH_NONE, SA_U32, 0, nullptr, nullptr},
};
IFACE(apm_manager, "nn::apm::IManager", apm_cmds, 0, apm_handler);

SvcObj *new_apm(void)
{
    return small_new(&apm_manager);
}

// ---- lm: the game's own log lines ----

// Reads guest memory a byte at a time through a cached window, so a log packet of any
// declared size is walked without copying it whole.
struct GuestBytes {
    // Offsets passed to get count from addr, and windows are aligned to those offsets, not to
    // guest pages.
    uint64_t addr, size;
    // No window start can equal this value, because starts are multiples of 0x1000, so the first
    // get always loads.
    uint64_t win = UINT64_MAX;
    uint8_t buf[0x1000];
    bool get(uint64_t off, uint8_t *v)
    {
        // This bound also keeps size - w above zero in the window load, as w is never greater than
        // off.
        if (off >= size)
            return false;
        uint64_t w = off & ~0xFFFull;
        if (w != win) {
            // The last window may be short: with size 0x1800, offset 0x1000 loads 0x800 bytes. The
            // index into buf stays inside what was loaded because off is below size.
            uint64_t n = std::min<uint64_t>(sizeof buf, size - w);
            if (mem_read(buf, addr + w, n) != 0)
                return false;
            win = w;
        }
        *v = buf[off - w];
        return true;
    }
};

// At most ten bytes; stops at the end of the buffer.
static uint64_t uleb128(GuestBytes &g, uint64_t *off)
{
    // Seven bits per byte, lowest group first, with the top bit meaning that more follow. The
    // bytes AC 02 give 0x2C + (2 << 7) = 300.
    uint64_t v = 0;
    // The tenth byte is shifted by 63, so the shift stays below the width of v; only that byte's
    // lowest bit still fits.
    for (int i = 0; i < 10; i++) {
        uint8_t b;
        if (!g.get(*off, &b))
            break;
        // Advances only past bytes that were read, which lets the caller detect a failed read by
        // an unchanged offset.
        ++*off;
        v |= (uint64_t)(b & 0x7F) << (7 * i);
        if (!(b & 0x80))
            break;
    }
    return v;
}

static uint32_t lm_handler(SvcObj *, IpcCtx *c, const SmallCmd *)
{
    IpcBuf b = ipc_buf_auto(c->a, c->na, 0, c->x, c->nx, 0);
    // The first 24 bytes are skipped as a header, so a packet no longer than that has no fields to
    // walk. Success is returned on every path: a malformed log line must not become an error in
    // the game.
    if (!b.addr || b.size <= 24)
        return 0;
    GuestBytes g;
    g.addr = b.addr;
    g.size = b.size;
    char text[1000];
    size_t len = 0;
    // A field is a key, a length and that many payload bytes. With 02 03 61 62 63 at offset 24,
    // the key is 2, the length 3, "abc" is added to the text and the walk goes on at 29.
    for (uint64_t off = 24; off < b.size;) {
        uint64_t at = off;
        uint64_t key = uleb128(g, &off);
        if (off == at)
            break; // unreadable guest memory
        // A key that ends the packet has no length byte and counts as an empty field.
        uint64_t n = off < b.size ? uleb128(g, &off) : 0;
        // The subtraction cannot wrap, since uleb128 never moves off beyond b.size. A length
        // running past the end stops the walk, but text gathered before it is still logged.
        if (n > b.size - off)
            break;
        // Text that would not fit is skipped whole rather than cut.
        if (key == 2 && len + n <= sizeof text - 1) {
            // On a failed read, n shrinks to the bytes already copied, which ends this loop. The
            // outer loop then resumes at the unreadable byte, makes no progress and stops.
            for (uint64_t i = 0; i < n; i++)
                if (!g.get(off + i, (uint8_t *)&text[len + i]))
                    n = i;
            // Several text fields in one packet are joined in order into a single line.
            len += n;
        }
        off += n;
    }
    if (len) {
        // There is room for the terminator because the copy above leaves at least one byte of text
        // free.
        text[len] = 0;
        // The game's text is passed as an argument and not as the format, so percent signs in it
        // are printed as they are.
        logf_(1, "[game lm] %s%s", text, text[len - 1] == '\n' ? "" : "\n");
    }
    return 0;
}

static const SmallCmd lm_logger_cmds[] = {
    {0, {0, 1, 0, 1, 0, 0, 0}, SA_HANDLER, 0, nullptr, nullptr},
};
IFACE(lm_logger, "nn::lm::ILogger", lm_logger_cmds, 1, lm_handler);

static const SmallCmd lm_cmds[] = {
    {0, sh_pid(8, 0), SA_OBJ, 0, nullptr, &lm_logger},
};
IFACE(lm_service, "nn::lm::ILogService", lm_cmds, 1, nullptr);

SvcObj *new_lm(void)
{
    return small_new(&lm_service);
}

// ---- pctl ----

static const SmallCmd pctl_service_cmds[] = {
    {1, SH_NONE, SA_OK, 0, nullptr, nullptr},
    {1001, SH_NONE, SA_OK, 0, nullptr, nullptr},
    {1002, {0, 0, 0, 1, 0, 16, 16}, SA_OK, 0, nullptr, nullptr},
    {1004, SH_NONE, SA_OK, 0, nullptr, nullptr},
    {1031, SH_NONE, SA_U32, 0, nullptr, nullptr},
    {1032, SH_NONE, SA_U32, 0, nullptr, nullptr},
    {1039, SH_NONE, SA_U32, 0, nullptr, nullptr},
    {1065, SH_NONE, SA_U8, 1, nullptr, nullptr},
    {1403, SH_NONE, SA_U32, 0, nullptr, nullptr},
    {1432, SH_NONE, SA_EVENT, 0, "pctl ev", nullptr},
    {1453, SH_NONE, SA_U32, 0, nullptr, nullptr},
    {1457, SH_NONE, SA_EVENT, 0, "pctl ev", nullptr},
    {1473, SH_NONE, SA_EVENT, 0, "pctl ev", nullptr},
};
// Commands missing from this table go to stub_ok, whereas the factory below answers unknown ids
// through quiet_ok.
IFACE(pctl_service, "nn::pctl::detail::ipc::IParentalControlService", pctl_service_cmds, 0,
      nullptr);

static const SmallCmd pctl_cmds[] = {
    {0, sh_pid(8, 0), SA_OBJ, 0, nullptr, &pctl_service},
    {1, sh_pid(8, 0), SA_OBJ, 0, nullptr, &pctl_service},
};
IFACE(pctl_factory, "nn::pctl::detail::ipc::IParentalControlServiceFactory", pctl_cmds, 1, nullptr);

SvcObj *new_pctl(void)
{
    return small_new(&pctl_factory);
}

// ---- friend ----

static const SmallCmd friend_service_cmds[] = {
    {0, SH_NONE, SA_EVENT, 0, "friend", nullptr},
    {10100, sh_pid(48, 40), SA_U32, 0, nullptr, nullptr},
    {10101, {1, 0, 1, 0, 0, 48, 40}, SA_U32, 0, nullptr, nullptr},
    {10102, {1, 0, 1, 1, 0, 24, 16}, SA_OK, 0, nullptr, nullptr},
};
// Commands 10100 and 10101 reply with zero; the buffer that comes with 10101 is left untouched.
IFACE(friend_service, "nn::friends::detail::ipc::IFriendService", friend_service_cmds, 0, nullptr);

static const SmallCmd friend_notif_cmds[] = {
    {0, SH_NONE, SA_EVENT, 0, "friend notif", nullptr},
    {2, SH_NONE, SA_RC, 0x1E79, nullptr, nullptr},
};
// Command 2 returns its val as the result code and writes no reply data.
IFACE(friend_notif, "nn::friends::detail::ipc::INotificationService", friend_notif_cmds, 0,
      nullptr);
EMPTY_IFACE(friend_suspend, "nn::friends::detail::ipc::IDaemonSuspendSessionService", 1);

static const SmallCmd friend_cmds[] = {
    {0, SH_NONE, SA_OBJ, 0, nullptr, &friend_service},
    {1, sh_bytes(16), SA_OBJ, 0, nullptr, &friend_notif},
    {2, SH_NONE, SA_OBJ, 0, nullptr, &friend_suspend},
};
IFACE(friend_creator, "nn::friends::detail::ipc::IServiceCreator", friend_cmds, 1, nullptr);

SvcObj *new_friend(void)
{
    return small_new(&friend_creator);
}

// ---- ns ----

EMPTY_IFACE(ns_rights, "nn::ns::detail::IDynamicRightsInterface", 1);
// These children differ only in name: whatever the game calls on them is answered by quiet_ok.
EMPTY_IFACE(ns_control, "nn::ns::detail::IReadOnlyApplicationControlDataInterface", 1);
EMPTY_IFACE(ns_record, "nn::ns::detail::IReadOnlyApplicationRecordInterface", 1);
EMPTY_IFACE(ns_ec, "nn::ns::detail::IECommerceInterface", 1);
EMPTY_IFACE(ns_version, "nn::ns::detail::IApplicationVersionInterface", 1);
EMPTY_IFACE(ns_reset, "nn::ns::detail::IFactoryResetInterface", 1);
EMPTY_IFACE(ns_proxy, "nn::ns::detail::IAccountProxyInterface", 1);
EMPTY_IFACE(ns_manager, "nn::ns::detail::IApplicationManagerInterface", 1);
EMPTY_IFACE(ns_download, "nn::ns::detail::IDownloadTaskInterface", 1);
EMPTY_IFACE(ns_content, "nn::ns::detail::IContentManagementInterface", 1);
EMPTY_IFACE(ns_document, "nn::ns::detail::IDocumentInterface", 1);

static const SmallCmd ns_cmds[] = {
    {7988, SH_NONE, SA_OBJ, 0, nullptr, &ns_rights},
    {7989, SH_NONE, SA_OBJ, 0, nullptr, &ns_control},
    {7991, SH_NONE, SA_OBJ, 0, nullptr, &ns_record},
    {7992, SH_NONE, SA_OBJ, 0, nullptr, &ns_ec},
    {7993, SH_NONE, SA_OBJ, 0, nullptr, &ns_version},
    {7994, SH_NONE, SA_OBJ, 0, nullptr, &ns_reset},
    {7995, SH_NONE, SA_OBJ, 0, nullptr, &ns_proxy},
    {7996, SH_NONE, SA_OBJ, 0, nullptr, &ns_manager},
    {7997, SH_NONE, SA_OBJ, 0, nullptr, &ns_download},
    {7998, SH_NONE, SA_OBJ, 0, nullptr, &ns_content},
    {7999, SH_NONE, SA_OBJ, 0, nullptr, &ns_document},
};
// The getter itself is not silent, so an id without a row, such as 7990, goes to stub_ok.
IFACE(ns_getter, "nn::ns::detail::IServiceGetterInterface", ns_cmds, 0, nullptr);

SvcObj *new_ns(void)
{
    return small_new(&ns_getter);
}

// ---- prepo, album, error contexts ----

EMPTY_IFACE(prepo_service, "nn::prepo::detail::ipc::IPrepoService", 0);
// Like prepo above, this has no rows and is not silent, so every command reaches stub_ok.
EMPTY_IFACE(caps_service, "nn::capsrv::sf::IAlbumApplicationService", 0);
EMPTY_IFACE(ectx_registrar, "nn::err::context::IContextRegistrar", 1);

static const SmallCmd ectx_cmds[] = {
    {0, SH_NONE, SA_OBJ, 0, nullptr, &ectx_registrar},
};
IFACE(ectx_writer, "nn::err::context::IWriterForApplication", ectx_cmds, 0, nullptr);

SvcObj *new_prepo(void)
{
    return small_new(&prepo_service);
}

SvcObj *new_caps(void)
{
    return small_new(&caps_service);
}

SvcObj *new_ectx(void)
{
    return small_new(&ectx_writer);
}

// ---- psm ----

static const SmallCmd psm_session_cmds[] = {
    {0, SH_NONE, SA_EVENT, 0, "psm", nullptr},
};
// The charge and charger values in the server table are constants, so there is no change for the
// session's event to report.
IFACE(psm_session, "nn::psm::IPsmSession", psm_session_cmds, 0, nullptr);

static const SmallCmd psm_cmds[] = {
    {0, SH_NONE, SA_U32, 100, nullptr, nullptr}, // battery charge, percent
    {1, SH_NONE, SA_U32, 1, nullptr, nullptr},   // charger type
    {4, SH_NONE, SA_U32, 0, nullptr, nullptr},      {5, SH_NONE, SA_OK, 0, nullptr, nullptr},
    {7, SH_NONE, SA_OBJ, 0, nullptr, &psm_session},
};
IFACE(psm_server, "nn::psm::IPsmServer", psm_cmds, 0, nullptr);

SvcObj *new_psm(void)
{
    return small_new(&psm_server);
}

// ---- fatal ----

static uint32_t fatal_handler(SvcObj *, IpcCtx *c, const SmallCmd *)
{
    // Stays 0 if nothing is copied in. The three commands carry different arguments, but the first
    // four bytes are read as the code for each of them.
    uint32_t code = 0;
    ipc_in(c, 0, &code, 4);
    // There is no return statement after this, so the handler depends on fatal never coming back.
    fatal("The game called fatal:u (code %x)", code);
}

static const SmallCmd fatal_cmds[] = {
    {0, sh_pid(16, 4), SA_HANDLER, 0, nullptr, nullptr},
    {1, sh_pid(16, 8), SA_HANDLER, 0, nullptr, nullptr},
    {2, {1, 1, 0, 0, 0, 16, 8}, SA_HANDLER, 0, nullptr, nullptr},
};
IFACE(fatal_service, "nn::fatalsrv::IService", fatal_cmds, 0, fatal_handler);

SvcObj *new_fatal(void)
{
    return small_new(&fatal_service);
}

// ---- random bytes ----

void random_fill(uint64_t addr, uint64_t size)
{
    // Staged through a host block (on the heap: thread storage comes out of the small
    // stacks of the host's helper threads); each piece is far below RAND_bytes' own limit.
    std::vector<uint8_t> piece((size_t)std::min<uint64_t>(size, 0x10000));
    // A request of 0x18000 bytes is filled as 0x10000 and then 0x8000. Size 0 gives an empty block
    // and no pass through the loop.
    for (uint64_t done = 0; done < size;) {
        uint64_t n = std::min<uint64_t>(piece.size(), size - done);
        // Anything but 1 means the block was not filled with random data, so the program stops
        // here and the game never receives predictable bytes.
        if (RAND_bytes(piece.data(), (int)n) != 1)
            fatal("csrng: OpenSSL has no random source\n");
        if (mem_write(addr + done, piece.data(), n) != 0)
            return; // the rest of the buffer is not mapped: nothing more to fill
        done += n;
    }
}

static uint32_t random_handler(SvcObj *, IpcCtx *c, const SmallCmd *)
{
    // Command 0 of csrng brings its destination as a B buffer, while command 7 of spl uses a C
    // buffer. Command 0 of spl never gets here, because its row answers with a constant.
    IpcBuf b = c->cmd == 0 && c->nb ? c->b[0] : ipc_buf(c->c, c->nc, 0);
    if (b.addr && b.size)
        random_fill(b.addr, b.size);
    return 0;
}

static const SmallCmd csrng_cmds[] = {
    {0, {0, 0, 1, 0, 0, 0, 0}, SA_HANDLER, 0, nullptr, nullptr},
};
IFACE(csrng_service, "nn::spl::detail::IRandomInterface", csrng_cmds, 0, random_handler);

static const SmallCmd spl_cmds[] = {
    {0, sh_bytes(4), SA_U64, 0, nullptr, nullptr},
    {7, SH_NONE, SA_HANDLER, 0, nullptr, nullptr},
};
// Command 0 replies with a 64-bit zero whatever its four-byte argument asks for.
IFACE(spl_service, "nn::spl::detail::IGeneralInterface", spl_cmds, 0, random_handler);

SvcObj *new_csrng(void)
{
    return small_new(&csrng_service);
}

SvcObj *new_spl(void)
{
    return small_new(&spl_service);
}

// ---- bcat: an empty delivery cache whose download has finished ----

static uint32_t bcat_progress_handler(SvcObj *, IpcCtx *c, const SmallCmd *)
{
    IpcBuf b = ipc_buf(c->c, c->nc, 0);
    uint8_t impl[512] = {0};
    // At most 512 bytes are written, and a smaller buffer gets only the part that fits.
    uint64_t n = std::min<uint64_t>(b.size, sizeof impl);
    // Below 8 bytes the state is left at zero, so a truncated buffer is not marked as finished.
    if (n >= 8)
        impl[0] = 9; // finished
    if (b.addr && n)
        mem_write(b.addr, impl, n);
    return 0;
}

// The event argument is 1 here, unlike the other event rows in this file, to go with a download
// that is already over.
static const SmallCmd bcat_progress_cmds[] = {
    {0, SH_NONE, SA_EVENT, 1, "bcat progress", nullptr},
    {1, SH_NONE, SA_HANDLER, 0, nullptr, nullptr},
};
IFACE(bcat_progress, "nn::bcat::detail::ipc::IDeliveryCacheProgressService", bcat_progress_cmds, 0,
      bcat_progress_handler);

static const SmallCmd bcat_notifier_cmds[] = {
    {0, SH_NONE, SA_EVENT, 0, "bcat storage update", nullptr},
};
IFACE(bcat_notifier, "nn::bcat::detail::ipc::INotifierService", bcat_notifier_cmds, 0, nullptr);
EMPTY_IFACE(bcat_suspension, "nn::bcat::detail::ipc::IDeliveryTaskSuspensionService", 0);

static const SmallCmd bcat_file_cmds[] = {
    {0, sh_bytes(64), SA_RC, 0x47A, nullptr, nullptr},
    {1, {0, 0, 1, 0, 0, 8, 8}, SA_U64, 0, nullptr, nullptr},
    {2, SH_NONE, SA_U64, 0, nullptr, nullptr},
    {3, SH_NONE, SA_ZERO, 16, nullptr, nullptr},
};
// Opening a file always fails with the row's code, while the size and digest-like queries still
// answer with zeros.
IFACE(bcat_file, "nn::bcat::detail::ipc::IDeliveryCacheFileService", bcat_file_cmds, 0, nullptr);

static const SmallCmd bcat_dir_cmds[] = {
    {0, sh_bytes(32), SA_OK, 0, nullptr, nullptr},
    {1, {0, 0, 1, 0, 0, 0, 0}, SA_U32, 0, nullptr, nullptr},
    {2, SH_NONE, SA_U32, 0, nullptr, nullptr},
};
// Opening a directory succeeds whatever its name, but both the listing and the count reply with 0
// and the buffer is not written.
IFACE(bcat_dir, "nn::bcat::detail::ipc::IDeliveryCacheDirectoryService", bcat_dir_cmds, 0, nullptr);

static const SmallCmd bcat_storage_cmds[] = {
    {0, SH_NONE, SA_OBJ, 0, nullptr, &bcat_file},
    {1, SH_NONE, SA_OBJ, 0, nullptr, &bcat_dir},
    {10, {0, 0, 1, 0, 0, 0, 0}, SA_U32, 0, nullptr, nullptr}, // no directories
};
IFACE(bcat_storage, "nn::bcat::detail::ipc::IDeliveryCacheStorageService", bcat_storage_cmds, 0,
      nullptr);

static const SmallCmd bcat_service_cmds[] = {
    {10100, SH_NONE, SA_OBJ, 0, nullptr, &bcat_progress},
    {10101, sh_bytes(32), SA_OBJ, 0, nullptr, &bcat_progress},
    {20100, sh_bytes(16), SA_OBJ, 0, nullptr, &bcat_progress},
    {20101, sh_bytes(48), SA_OBJ, 0, nullptr, &bcat_progress},
    {20300, sh_bytes(8), SA_OBJ, 0, nullptr, &bcat_notifier},
    {20301, sh_bytes(8), SA_OBJ, 0, nullptr, &bcat_suspension},
};
// Four different requests lead to the same progress object, so any sync looks complete at once.
// Their arguments are checked for size and otherwise ignored.
IFACE(bcat_service, "nn::bcat::detail::ipc::IBcatService", bcat_service_cmds, 0, nullptr);

static const SmallCmd bcat_cmds[] = {
    {0, sh_pid(8, 0), SA_OBJ, 0, nullptr, &bcat_service},
    {1, sh_pid(8, 0), SA_OBJ, 0, nullptr, &bcat_storage},
    {2, sh_bytes(8), SA_OBJ, 0, nullptr, &bcat_storage},
};
// Commands 1 and 2 take different arguments but give the same empty storage.
IFACE(bcat_creator, "nn::bcat::detail::ipc::IServiceCreator", bcat_cmds, 0, nullptr);

SvcObj *new_bcat(void)
{
    return small_new(&bcat_creator);
}

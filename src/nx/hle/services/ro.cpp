// The ro loader: the game registers NRR files (lists of SHA-256 digests of the modules it
// may load) and then asks to map NRO images it has read into fresh code regions. Nothing
// is compiled here; the mapped code runs through the code module's interpreter entry.
//
// Invariants: ro_lock serialises every command of every ro object and their destruction;
// at most one ro object (ro_owner) has registered the process at a time. Every size and
// offset taken from a request or a header is checked in 64 bits before it is used; guest
// memory is read only through the guarded helpers.
#include "nx/hle/services/ro.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "common/utilities/log.h"
#include "nx/hle/kernel/ipc.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/service.h"
#include "nx/runtime/runtime.h"

enum : uint32_t {
    RO_RC_MISALIGNED = 0x80216,
    RO_RC_BAD_SIZE = 0x80416,
    RO_RC_NRO_FULL = 0xE16,
    RO_RC_NO_ROOM = 0x416,
    RO_RC_BAD_RANGE = 0x80616,
    RO_RC_NOMEM = 0x7FE16,
    RO_RC_BAD_NRO = 0x816,
    RO_RC_NOT_LISTED = 0x1216,
    RO_RC_LOADED = 0x616,
    RO_RC_NO_NRO = 0x80816,
    RO_RC_NRR_FULL = 0x1016,
    RO_RC_BAD_NRR = 0xC16,
    RO_RC_NRR_KIND = 0x1416,
    RO_RC_NO_NRR = 0x80A16,
    RO_RC_NO_PROCESS = 0x80E16,
    RO_RC_REGISTERED = 0x80C16,
};

static const uint32_t RO_CODE_STATE = MS_ALIASCODE;     // 0x04DD7E08
static const uint32_t RO_DATA_STATE = MS_ALIASCODEDATA; // 0x07FFBD09
static const uint64_t PAGE = 0x1000;
static const uint64_t GAME_PID = 81;

// Guards every RoState and ro_owner; taken by the dispatcher and the destructor. The
// memory functions take g_memlock themselves, after this lock.
static PMutex ro_lock;
static SvcObj *ro_owner; // under ro_lock

static uint32_t rd32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

static uint64_t rd64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

// a + b without wrapping past 64 bits.
static bool add_ok(uint64_t a, uint64_t b)
{
    return a + b >= a;
}

static bool ro_validate_nro(const uint8_t h[0x60], uint64_t size, uint64_t bss_size)
{
    if (memcmp(h + 0x10, "NRO0", 4) != 0 || (h[0x1C] & 2))
        return false;
    // Header fields are u32; sums are formed in 64 bits so they cannot wrap.
    uint64_t image = rd32(h + 0x18), text_off = rd32(h + 0x20), text = rd32(h + 0x24);
    uint64_t ro_off = rd32(h + 0x28), ro = rd32(h + 0x2C), data_off = rd32(h + 0x30);
    uint64_t data = rd32(h + 0x34), bss = rd32(h + 0x38);
    return image == size && bss == bss_size && text >= 0x1000 && text % 0x1000 == 0 &&
           ro % 0x1000 == 0 && data % 0x1000 == 0 && text_off == 0 && ro_off == text &&
           data_off == text + ro && image == text + ro + data;
}

// SHA-256 of size bytes of guest memory at a; false when the memory cannot be read.
static bool guest_sha256(uint64_t a, uint64_t size, uint8_t out[32])
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
        fatal("ldr: SHA-256 failed (out of memory)\n");
    // On the heap: a thread-local block this size would not fit the small stacks of the
    // host's helper threads, whose static thread storage comes out of their stacks.
    std::vector<uint8_t> chunk(0x10000);
    bool ok = true;
    for (uint64_t done = 0; done < size && ok;) {
        uint64_t n = std::min<uint64_t>(chunk.size(), size - done);
        ok = mem_read(chunk.data(), a + done, n) == 0;
        if (ok && EVP_DigestUpdate(ctx, chunk.data(), n) != 1)
            fatal("ldr: SHA-256 failed (out of memory)\n");
        done += n;
    }
    unsigned int len = 0;
    if (ok && EVP_DigestFinal_ex(ctx, out, &len) != 1)
        fatal("ldr: SHA-256 failed (out of memory)\n");
    EVP_MD_CTX_free(ctx);
    return ok;
}

static bool nrr_lists_nl(const RoState *st, const uint8_t digest[32])
{
    for (const RoNrr &r : st->nrr)
        if (r.address)
            for (uint32_t i = 0; i < r.count; i++)
                if (memcmp(r.hashes + (uint64_t)i * 32, digest, 32) == 0)
                    return true;
    return false;
}

// The steps after the mapping; answers 0 with the page states set, else the result.
static uint32_t ro_check_and_protect_nl(const RoState *st, const MemCodeMap &m, uint8_t id[32])
{
    uint8_t h[0x60];
    if (m.size < sizeof h || mem_read(h, m.base, sizeof h) != 0 ||
        !ro_validate_nro(h, m.size, m.bss_size))
        return RO_RC_BAD_NRO;
    uint8_t digest[32];
    if (!guest_sha256(m.base, m.size, digest))
        return RO_RC_BAD_NRO;
    if (!nrr_lists_nl(st, digest))
        return RO_RC_NOT_LISTED;
    memcpy(id, h + 0x40, 32);
    for (const RoNro &n : st->nro)
        if (n.map.base && memcmp(n.id, id, 32) == 0)
            return RO_RC_LOADED;
    uint64_t text = rd32(h + 0x24), ro = rd32(h + 0x2C), data_off = rd32(h + 0x30);
    uint64_t rw = rd32(h + 0x34) + m.bss_size;
    if (mem_set_state(m.base, text, RO_CODE_STATE, PERM_RX) != 0)
        return RO_RC_NOMEM;
    if (ro && mem_set_state(m.base + text, ro, RO_CODE_STATE, PERM_R) != 0)
        return RO_RC_NOMEM;
    if (rw && mem_set_state(m.base + data_off, rw, RO_DATA_STATE, PERM_RW) != 0)
        return RO_RC_NOMEM;
    return 0;
}

static uint32_t ro_load_nro_nl(RoState *st, uint64_t addr, uint64_t size, uint64_t bss,
                               uint64_t bss_size, uint64_t *out_base)
{
    if (addr % PAGE)
        return RO_RC_MISALIGNED;
    if (size % PAGE || !add_ok(addr, size))
        return RO_RC_BAD_SIZE;
    if (bss % PAGE)
        return RO_RC_MISALIGNED;
    if (!add_ok(bss_size, size) || !add_ok(bss_size, bss) || bss_size % PAGE)
        return RO_RC_BAD_SIZE;
    RoNro *slot = nullptr;
    for (RoNro &n : st->nro)
        if (!n.map.base) {
            slot = &n;
            break;
        }
    if (!slot)
        return RO_RC_NRO_FULL;
    MemCodeMap m = {0, addr, size, bss, bss_size};
    int mr = mem_map_code(&m);
    if (mr == MEM_LIMIT)
        return RO_RC_NO_ROOM;
    if (mr == MEM_BADSTATE)
        return RO_RC_BAD_RANGE;
    if (mr != 0)
        return RO_RC_NOMEM;
    uint8_t id[32] = {0};
    uint32_t rc = ro_check_and_protect_nl(st, m, id);
    if (rc != 0) {
        if (mem_unmap_code(&m) != 0) {
            // Kept in the slot so that the object's destruction releases it.
            slot->map = m;
            memcpy(slot->id, id, 32);
            logf_(0, "ldr:ro: failed to roll back NRO mapping\n");
        }
        return rc;
    }
    slot->map = m;
    memcpy(slot->id, id, 32);
    logf_(1, "ldr:ro: mapped NRO at %llx (%llu bytes, interpreter)\n", (unsigned long long)m.base,
          (unsigned long long)(size + bss_size));
    *out_base = m.base;
    return 0;
}

// Every block of [a, a + size) is in use and readable.
static bool ro_readable(uint64_t a, uint64_t size)
{
    for (uint64_t p = a; p < a + size;) {
        MemInfo mi;
        mem_query(p, &mi);
        if ((mi.state & ~0x10u) == 0 || !(mi.perm & PERM_R) || mi.addr + mi.size <= p)
            return false;
        p = mi.addr + mi.size;
    }
    return true;
}

uint32_t ro_register_nrr(RoState *st, uint64_t addr, uint64_t size, int kind)
{
    if (addr % PAGE)
        return RO_RC_MISALIGNED;
    if (size % PAGE || !add_ok(addr, size))
        return RO_RC_BAD_SIZE;
    RoNrr *slot = nullptr;
    for (RoNrr &r : st->nrr)
        if (!r.address) {
            slot = &r;
            break;
        }
    if (!slot)
        return RO_RC_NRR_FULL;
    if (size < 0x350 || size >= 1ull << 32 || addr < g_layout.base || addr >= GUEST_SPACE ||
        addr + size > GUEST_SPACE)
        return RO_RC_BAD_NRR;
    if (!ro_readable(addr, size))
        return RO_RC_BAD_NRR;
    uint8_t h[0x350];
    if (mem_read(h, addr, sizeof h) != 0)
        return RO_RC_BAD_NRR;
    uint64_t off = rd32(h + 0x340), count = rd32(h + 0x344);
    if (memcmp(h, "NRR0", 4) != 0 || rd32(h + 0x338) != size || off < 0x350 || off > size ||
        rd64(h + 0x330) != g_title_id || count * 32 > size - off)
        return RO_RC_BAD_NRR;
    if (h[0x33C] != kind)
        return RO_RC_NRR_KIND;
    uint8_t *hashes = (uint8_t *)malloc(count ? count * 32 : 1);
    if (!hashes)
        return RO_RC_NOMEM;
    if (mem_read(hashes, addr + off, count * 32) != 0) {
        free(hashes);
        return RO_RC_BAD_NRR;
    }
    slot->address = addr;
    slot->count = (uint32_t)count;
    slot->hashes = hashes;
    return 0;
}

static uint32_t ro_dispatch_nl(SvcObj *o, IpcCtx *c)
{
    RoState *st = (RoState *)o->data;
    uint32_t args, ncopy = 0;
    switch (c->cmd) {
    case 0: args = 32; break;
    case 1: args = 8; break;
    case 2: args = 16; break;
    case 3: args = 8; break;
    case 4: args = 0, ncopy = 1; break;
    case 10: args = 16, ncopy = 1; break;
    default: return ipc_unknown(o, c);
    }
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    if (!ipc_counts(c, 1, 0, 0, 0, (int)ncopy, 8 + args, args))
        return ipc_bad_request(o, c);
    if (c->pid != GAME_PID || (c->cmd != 4 && !st->initialized))
        return RO_RC_NO_PROCESS;
    uint32_t at = c->tipc ? 0 : 8; // CMIF requests carry one word before the arguments
    uint64_t a[4] = {0, 0, 0, 0};
    ipc_in(c, at, a, args);
    switch (c->cmd) {
    case 0: {
        uint64_t base = 0;
        uint32_t rc = ro_load_nro_nl(st, a[0], a[1], a[2], a[3], &base);
        if (rc == 0) {
            ipc_out(c, 0, &base, 8);
            c->out_size = 8;
        }
        return rc;
    }
    case 1: {
        if (a[0] % PAGE)
            return RO_RC_MISALIGNED;
        for (RoNro &n : st->nro)
            if (n.map.base && n.map.base == a[0]) {
                if (mem_unmap_code(&n.map) != 0)
                    return RO_RC_BAD_RANGE;
                memset(&n, 0, sizeof n);
                return 0;
            }
        return RO_RC_NO_NRO;
    }
    case 2: return ro_register_nrr(st, a[0], a[1], 0);
    case 3: {
        if (a[0] % PAGE)
            return RO_RC_MISALIGNED;
        for (RoNrr &r : st->nrr)
            if (r.address && r.address == a[0]) {
                free(r.hashes);
                memset(&r, 0, sizeof r);
                return 0;
            }
        return RO_RC_NO_NRR;
    }
    case 4:
    case 10: {
        KObj *p = h_get_ref(c->copy_h[0], KO_PROCESS);
        if (!p)
            return RO_RC_NO_PROCESS;
        kobj_unref(p);
        if (c->cmd == 10)
            return ro_register_nrr(st, a[0], a[1], st->kind);
        if (st->initialized || (ro_owner && ro_owner != o))
            return RO_RC_REGISTERED;
        st->initialized = 1;
        ro_owner = o;
        return 0;
    }
    }
    return ipc_unknown(o, c);
}

static uint32_t ro_dispatch(SvcObj *o, IpcCtx *c)
{
    pm_lock(&ro_lock);
    uint32_t rc = ro_dispatch_nl(o, c);
    pm_unlock(&ro_lock);
    return rc;
}

static void ro_destroy(SvcObj *o)
{
    RoState *st = (RoState *)o->data;
    pm_lock(&ro_lock);
    for (RoNrr &r : st->nrr) {
        free(r.hashes);
        memset(&r, 0, sizeof r);
    }
    for (RoNro &n : st->nro)
        if (n.map.base) {
            if (mem_unmap_code(&n.map) != 0)
                logf_(0, "ldr:ro: could not release NRO on session close\n");
            memset(&n, 0, sizeof n);
        }
    if (ro_owner == o)
        ro_owner = nullptr;
    pm_unlock(&ro_lock);
}

static SvcObj *ro_new(const char *name, int kind)
{
    SvcObj *o = svcobj_new(name, ro_dispatch, sizeof(RoState));
    o->destroy = ro_destroy;
    ((RoState *)o->data)->kind = kind;
    return o;
}

SvcObj *new_ldr(void)
{
    return ro_new("ldr:ro", 0);
}

SvcObj *new_ro1(void)
{
    return ro_new("ro:1", 1);
}

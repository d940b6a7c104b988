// The IPC message layer (see ipc.h).
//
// Decoding never reads outside [msg, msg + msg_size): the sizes a header declares are
// checked against the buffer before any descriptor or argument is read. A request in the
// thread's local page is served in place (that page is the kernel's; the game cannot unmap
// it); one in a user buffer is served from a copy, since another guest thread may unmap the
// buffer meanwhile. Buffers named by descriptors are checked against the guest address
// space here; handlers reach them through the guest-memory helpers.
//
// No global lock is held while a handler runs. Each domain has its own lock; the request
// ring is claimed with an atomic counter.
#include "nx/hle/kernel/ipc.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>

#include "common/utilities/alloc.h"
#include "common/utilities/bytes.h"
#include "common/utilities/log.h"
#include "nx/hle/svc/svc.h"
#include "nx/memory/memory.h"
#include "nx/runtime/settings.h"

std::atomic<uint64_t> g_ipc_ring[IPC_RING_LINES][IPC_RING_CHARS / 8];
std::atomic<uint32_t> g_ipc_ring_n;
std::atomic<uint32_t> g_ipc_ring_seq[IPC_RING_LINES];
std::atomic<uint32_t> g_ipc_ring_ver[IPC_RING_LINES];

enum : uint32_t {
    RC_SESSION_CLOSED = 0xF601,
    RC_HDR_SHORT = 0x1940A,
    RC_HDR_MAGIC = 0x1A60A,
    RC_NO_OBJECT = 0x20A0A,
    RC_COPY_NO_DOMAIN = 0x3D60B,
    RC_COPY_NO_OBJECT = 0x3D80B,
};

static const uint32_t SFCI = 0x49434653, SFCO = 0x4F434653;

// A log line that may be given at most `max` times per run (per call site).
#define LOG_LIMITED(max, ...)                                                                      \
    do {                                                                                           \
        static std::atomic<int> n_;                                                                \
        if (n_.fetch_add(1, std::memory_order_relaxed) < (max))                                    \
            logf_(0, __VA_ARGS__);                                                                 \
    } while (0)

constexpr auto rd32 = kiv_rd32;

static void wr32(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, 4);
}

static uint64_t align16(uint64_t v)
{
    return (v + 15) & ~15ull;
}

// Zeroes a few hundred bytes through the C library, whose memset uses the host's widest
// stores; the compiler's inline form for a known size is a string instruction that is slow
// to start, and this runs on every request.
static void zero(void *p, size_t n)
{
    __asm__("" : "+r"(n));
    memset(p, 0, n);
}

static const char *obj_name(const SvcObj *o)
{
    return o && o->name ? o->name : "?";
}

// ---- request ring ----

// Two requests meet on one line only when 32 others were claimed in between, so a writer
// almost never waits here; the version word makes the line's writer exclusive and lets
// readers detect a line that changed under them.
static uint32_t line_take(uint32_t slot)
{
    std::atomic<uint32_t> &ver = g_ipc_ring_ver[slot];
    uint32_t v = ver.load(std::memory_order_relaxed);
    for (;;) {
        if (!(v & 1) && ver.compare_exchange_weak(v, v + 1, std::memory_order_acquire,
                                                  std::memory_order_relaxed))
            return v + 1;
        if (v & 1) {
            __builtin_ia32_pause();
            v = ver.load(std::memory_order_relaxed);
        }
    }
}

static void line_give(uint32_t slot, uint32_t v)
{
    g_ipc_ring_ver[slot].store(v + 1, std::memory_order_release);
}

// A ring line being built. The lines are written on every request, so they are formatted
// here rather than by printf; the bytes are exactly what snprintf would give for the
// formats noted at each use, cut at IPC_RING_CHARS - 1 characters.
//
// Text is appended up to eight characters at a time, packed in a word (first character in
// the low byte), and reaches `w` only as whole words: the line is read back by words, and
// words assembled from byte stores could not be forwarded to those loads.
struct RingText {
    uint64_t w[IPC_RING_CHARS / 8];
    size_t n; // characters; w[n / 8] holds the terminator
};

// The writing position in a RingText: the word being filled and the count. Pens live in
// registers (every function taking one is inlined and none keeps its address), where a
// count and word kept in the text would be stored and reloaded on every append.
struct RingPen {
    uint64_t *w;
    uint64_t acc; // the characters n & ~7 .. n, zero above them
    size_t n;
};

#define RT_INLINE [[gnu::always_inline]] static inline

RT_INLINE RingPen rt_pen(RingText &t)
{
    return {t.w, 0, 0};
}

// Finishes the text: its last word, with the terminator.
RT_INLINE void rt_end(RingText &t, const RingPen &p)
{
    t.w[p.n / 8] = p.acc;
    t.n = p.n;
}

// Appends the k (1 to 8) characters packed in v, whose bytes above them are zero.
RT_INLINE void rt_word(RingPen &p, uint64_t v, unsigned k)
{
    size_t room = IPC_RING_CHARS - 1 - p.n;
    if (k > room) { // cut at the line's length; here k < 8
        if (room == 0)
            return;
        k = (unsigned)room;
        v &= (1ull << (8 * k)) - 1;
    }
    unsigned at = (unsigned)(p.n & 7), sh = 8 * at;
    p.acc |= v << sh;
    if (at + k >= 8) {
        p.w[p.n / 8] = p.acc;
        p.acc = sh ? v >> (64 - sh) : 0;
    }
    p.n += k;
}

// Appends the k characters at s.
RT_INLINE void rt_chars(RingPen &p, const char *s, size_t k)
{
    size_t i = 0;
    for (; i + 8 <= k; i += 8) {
        uint64_t v;
        memcpy(&v, s + i, 8);
        rt_word(p, v, 8);
    }
    if (i == k)
        return;
    size_t r = k - i;
    uint64_t v = 0;
    if (k >= 8) {
        // The last eight characters, less those already written: one load, in bounds.
        memcpy(&v, s + k - 8, 8);
        v >>= 8 * (8 - r);
    } else {
        for (size_t j = 0; j < r; j++)
            v |= (uint64_t)(uint8_t)s[i + j] << (8 * j);
    }
    rt_word(p, v, (unsigned)r);
}

// A literal piece of a format, packed into its words when the code is compiled.
template <size_t N>
struct RtLit {
    char s[N];
    consteval RtLit(const char (&x)[N])
    {
        for (size_t i = 0; i < N; i++)
            s[i] = x[i];
    }
};

template <RtLit L>
RT_INLINE void rt_lit(RingPen &p)
{
    constexpr size_t len = sizeof(L.s) - 1, words = (len + 7) / 8;
    static constexpr std::array<uint64_t, words> packed = [] {
        std::array<uint64_t, words> a{};
        for (size_t i = 0; i < len; i++)
            a[i / 8] |= (uint64_t)(uint8_t)L.s[i] << (8 * (i % 8));
        return a;
    }();
    for (size_t i = 0; i < words; i++)
        rt_word(p, packed[i], i + 1 < words ? 8 : (unsigned)(len - 8 * i));
}

RT_INLINE void rt_str(RingPen &p, const char *s) // %s
{
    // Never reads past the terminator, nor more than the line can still take.
    rt_chars(p, s, strnlen(s, IPC_RING_CHARS - 1 - p.n));
}

RT_INLINE void rt_dec(RingPen &p, uint32_t v) // %u
{
    // Digits from the last one up, each pushing the others a byte higher: the first digit
    // ends in the low byte.
    unsigned __int128 d = 0;
    unsigned k = 0;
    do {
        d = d << 8 | (unsigned)('0' + v % 10);
        k++;
    } while (v /= 10);
    rt_word(p, (uint64_t)d, k < 8 ? k : 8);
    if (k > 8)
        rt_word(p, (uint64_t)(d >> 64), k - 8);
}

RT_INLINE void rt_hex(RingPen &p, uint32_t v) // %x
{
    // The eight nibbles spread one per byte, the first digit into the low byte.
    uint64_t x = v;
    x = (x | x << 16) & 0x0000FFFF0000FFFFull;
    x = (x | x << 8) & 0x00FF00FF00FF00FFull;
    x = (x | x << 4) & 0x0F0F0F0F0F0F0F0Full;
    x = __builtin_bswap64(x);
    uint64_t letters = ((x + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;
    x += 0x3030303030303030ull + letters * ('a' - '0' - 10);
    unsigned k = v ? (35 - (unsigned)__builtin_clz(v)) / 4 : 1;
    rt_word(p, x >> (8 * (8 - k)), k);
}

// Stores the text's words from byte `from` on (rounded down to a word), through the one
// with its terminator, into the line; the bytes before `from` are the line's already.
static void line_store(uint32_t slot, const RingText &t, size_t from)
{
    for (size_t i = from / 8; i <= t.n / 8; i++)
        g_ipc_ring[slot][i].store(t.w[i], std::memory_order_relaxed);
}

static uint32_t ring_claim(const RingText &t)
{
    uint32_t seq = g_ipc_ring_n.fetch_add(1, std::memory_order_relaxed) + 1;
    uint32_t slot = seq & (IPC_RING_LINES - 1);
    uint32_t v = line_take(slot);
    // A later request that reached the line first keeps it.
    if ((int32_t)(g_ipc_ring_seq[slot].load(std::memory_order_relaxed) - seq) < 0) {
        g_ipc_ring_seq[slot].store(seq, std::memory_order_relaxed);
        line_store(slot, t, 0);
    }
    line_give(slot, v);
    return seq;
}

// Rewrites a line from byte `from` on, only while it still belongs to the request that
// claimed it (so its first bytes are the claim's).
static void ring_update(uint32_t seq, const RingText &t, size_t from)
{
    uint32_t slot = seq & (IPC_RING_LINES - 1);
    if (g_ipc_ring_seq[slot].load(std::memory_order_relaxed) != seq)
        return;
    uint32_t v = line_take(slot);
    if (g_ipc_ring_seq[slot].load(std::memory_order_relaxed) == seq)
        line_store(slot, t, from);
    line_give(slot, v);
}

uint32_t ipc_ring_read(uint32_t slot, char out[IPC_RING_CHARS])
{
    slot &= IPC_RING_LINES - 1;
    uint64_t words[IPC_RING_CHARS / 8];
    // A writer holds a line for the time of a short copy; a reader that keeps meeting
    // writers gives up with an empty line rather than wait (dumps must not block).
    for (int attempt = 0; attempt < 1000; attempt++) {
        uint32_t v1 = g_ipc_ring_ver[slot].load(std::memory_order_acquire);
        if (v1 & 1) {
            __builtin_ia32_pause();
            continue;
        }
        for (size_t i = 0; i < IPC_RING_CHARS / 8; i++)
            words[i] = g_ipc_ring[slot][i].load(std::memory_order_relaxed);
        uint32_t seq = g_ipc_ring_seq[slot].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (g_ipc_ring_ver[slot].load(std::memory_order_relaxed) != v1)
            continue;
        memcpy(out, words, IPC_RING_CHARS);
        out[IPC_RING_CHARS - 1] = 0;
        // Bytes past the terminator may be left from a longer, older line.
        return seq;
    }
    out[0] = 0;
    return 0;
}

// ---- sessions and domains ----

static void session_destroy(KObj *ko)
{
    KSession *s = (KSession *)ko;
    svcobj_unref(s->obj);
    Domain *d = s->domain.load();
    if (d)
        domain_unref(d);
    free(s->o.waiters);
    delete s;
}

KSession *session_create(SvcObj *o)
{
    KSession *s = new KSession();
    s->o.type = KO_SESSION;
    s->o.destroy = session_destroy;
    s->o.name = "session";
    s->obj = o;
    return s;
}

uint32_t session_new(SvcObj *o)
{
    return h_new(&session_create(o)->o);
}

static Domain *domain_create(SvcObj *first)
{
    Domain *d = (Domain *)kiv_alloc(sizeof(Domain));
    memset(d, 0, sizeof(*d));
    d->cap = 16;
    d->obj = (SvcObj **)kiv_alloc(sizeof(SvcObj *) * d->cap);
    memset(d->obj, 0, sizeof(SvcObj *) * d->cap);
    d->refs = 1;
    d->obj[0] = first;
    d->n = 1;
    return d;
}

void domain_unref(Domain *d)
{
    pm_lock(&d->lk);
    int left = --d->refs;
    pm_unlock(&d->lk);
    if (left > 0)
        return;
    for (int i = 0; i < d->n; i++)
        svcobj_unref(d->obj[i]);
    free(d->obj);
    free(d);
}

SvcObj *domain_get(KSession *s, uint32_t id)
{
    Domain *d = s ? s->domain.load() : nullptr;
    if (!d || id == 0)
        return nullptr;
    SvcObj *o = nullptr;
    pm_lock(&d->lk);
    if ((int64_t)id <= d->n && d->obj[id - 1]) {
        o = d->obj[id - 1];
        svcobj_ref(o);
    }
    pm_unlock(&d->lk);
    return o;
}

// Stores an object (taking over its reference) in the first free slot after the converted
// object's own (id 1 is never handed out again); answers its id.
static uint32_t domain_add(Domain *d, SvcObj *o)
{
    pm_lock(&d->lk);
    int i = 1;
    while (i < d->n && d->obj[i])
        i++;
    if (i == d->n) {
        if (d->n == d->cap) {
            d->cap *= 2;
            d->obj = (SvcObj **)kiv_realloc(d->obj, sizeof(SvcObj *) * d->cap);
            memset(d->obj + d->n, 0, sizeof(SvcObj *) * (d->cap - d->n));
        }
        d->n++;
    }
    d->obj[i] = o;
    pm_unlock(&d->lk);
    return (uint32_t)i + 1;
}

static void domain_close(Domain *d, uint32_t id)
{
    SvcObj *o = nullptr;
    pm_lock(&d->lk);
    if (id != 0 && (int64_t)id <= d->n) {
        o = d->obj[id - 1];
        d->obj[id - 1] = nullptr;
    }
    pm_unlock(&d->lk);
    svcobj_unref(o);
}

// ---- decoding ----

// A descriptor's range must lie in the address space and be mapped, as the console's
// kernel refuses a buffer it cannot map. Handlers still reach it only through the guarded
// helpers, which check again: another thread may unmap it before they get to it.
static int range_ok(uint64_t addr, uint64_t size)
{
    if (size == 0)
        return 1;
    if (addr >= GUEST_SPACE || size > GUEST_SPACE - addr)
        return 0;
    return mem_range_mapped(addr, size);
}

// What the envelope's header words declare, and the sizes that follow from them.
struct MsgLayout {
    uint32_t type;
    int nx, na, nb, nw, nc;
    int special, has_pid, ncopy, nmove;
    uint64_t data_bytes, recv_off;
    uint64_t desc_start, data_start;
    uint64_t through; // the end of the data
    uint64_t need;    // the end of the receive list: what the buffer must hold
};

// Reads the first 8 bytes of m, and with a special header the next 4 when msg_size has
// them (0 when it does not: the message is refused then).
[[gnu::always_inline]] static inline int msg_layout(const uint8_t *m, uint64_t msg_size,
                                                    MsgLayout *l)
{
    uint32_t w0 = rd32(m), w1 = rd32(m + 4);
    *l = {};
    l->type = w0 & 0xFFFF;
    l->nx = (w0 >> 16) & 15;
    l->na = (w0 >> 20) & 15;
    l->nb = (w0 >> 24) & 15;
    l->nw = (w0 >> 28) & 15;
    l->data_bytes = (uint64_t)(w1 & 0x3FF) * 4;
    uint32_t cmode = (w1 >> 10) & 15;
    l->recv_off = (uint64_t)((w1 >> 20) & 0x7FF) * 4;
    l->special = (int)(w1 >> 31);
    if (l->special) {
        if (msg_size < 12)
            return 0;
        uint32_t sh = rd32(m + 8);
        l->has_pid = sh & 1;
        l->ncopy = (sh >> 1) & 15;
        l->nmove = (sh >> 5) & 15;
    }
    l->nc = cmode <= 1 ? 0 : cmode == 2 ? 1 : (int)cmode - 2;
    uint64_t through = 8;
    if (l->special)
        through += 4 + (l->has_pid ? 8 : 0) + 4ull * l->ncopy + 4ull * l->nmove;
    l->desc_start = through;
    through += 8ull * l->nx + 12ull * (l->na + l->nb + l->nw);
    l->data_start = through;
    through += l->data_bytes;
    l->through = through;
    l->need = (l->recv_off ? l->recv_off : through) + 8ull * l->nc;
    return 1;
}

static void decode(IpcCtx *c)
{
    const uint8_t *m = c->msg;
    MsgLayout l;
    if (!msg_layout(m, c->msg_size, &l)) {
        c->type = l.type;
        c->kernel_rc = KRC_BAD_COMBINATION;
        return;
    }
    c->type = l.type;
    int nx = l.nx, na = l.na, nb = l.nb, nw = l.nw, nc = l.nc;
    int has_pid = l.has_pid, ncopy = l.ncopy, nmove = l.nmove;
    uint64_t data_bytes = l.data_bytes, recv_off = l.recv_off;
    uint64_t desc_start = l.desc_start, data_start = l.data_start;
    uint64_t through = l.through, need = l.need;
    if (need > c->msg_size)
        c->kernel_rc = KRC_BAD_COMBINATION;
    else if (through > 256)
        c->kernel_rc = RC_MSG_TOO_LARGE;
    else if (through > c->msg_size ||
             nmove) // an early receive list leaves the data past a short buffer
        c->kernel_rc = KRC_BAD_COMBINATION;
    if (c->kernel_rc)
        return;

    uint64_t p = 12;
    if (has_pid) {
        c->pid = 81;
        c->has_pid = 1;
        p += 8;
    }
    for (int i = 0; i < ncopy; i++, p += 4)
        if (c->ncopy < 8)
            c->copy_h[c->ncopy++] = rd32(m + p);
    p = desc_start;
    for (int i = 0; i < nx; i++, p += 8) {
        uint32_t d0 = rd32(m + p), d1 = rd32(m + p + 4);
        IpcBuf b;
        b.addr = d1 | ((uint64_t)((d0 >> 12) & 15) << 32) | ((uint64_t)((d0 >> 6) & 7) << 36);
        b.size = d0 >> 16;
        b.flags = 0;
        if (!range_ok(b.addr, b.size))
            c->kernel_rc = KRC_BAD_MEMORY;
        if (c->nx < 8)
            c->x[c->nx++] = b;
    }
    IpcBuf *lists[3] = {c->a, c->b, c->w};
    int *counts[3] = {&c->na, &c->nb, &c->nw};
    int nums[3] = {na, nb, nw};
    for (int k = 0; k < 3; k++) {
        for (int i = 0; i < nums[k]; i++, p += 12) {
            uint32_t d0 = rd32(m + p), d1 = rd32(m + p + 4), d2 = rd32(m + p + 8);
            IpcBuf b;
            b.size = d0 | ((uint64_t)((d2 >> 24) & 15) << 32);
            b.addr = d1 | ((uint64_t)((d2 >> 28) & 15) << 32) | ((uint64_t)((d2 >> 2) & 7) << 36);
            b.flags = d2 & 3;
            if (!range_ok(b.addr, b.size))
                c->kernel_rc = KRC_BAD_MEMORY;
            if (*counts[k] < 8)
                lists[k][(*counts[k])++] = b;
        }
    }
    if (c->kernel_rc)
        return;

    if (recv_off && recv_off < data_start + data_bytes) {
        c->kernel_rc = KRC_BAD_COMBINATION;
        return;
    }
    p = recv_off ? recv_off : data_start + data_bytes;
    for (int i = 0; i < nc; i++, p += 8) {
        uint32_t d0 = rd32(m + p), d1 = rd32(m + p + 4);
        IpcBuf b;
        b.addr = d0 | ((uint64_t)(d1 & 0xFFFF) << 32);
        b.size = d1 >> 16;
        b.flags = 0;
        if (!range_ok(b.addr, b.size))
            c->kernel_rc = KRC_BAD_MEMORY;
        if (c->nc < 8)
            c->c[c->nc++] = b;
    }
    if (c->kernel_rc)
        return;

    if (c->type >= 16) {
        c->tipc = 1;
        c->cmd = c->type - 16;
        c->raw = m + data_start;
        c->raw_size = (uint32_t)data_bytes;
        return;
    }

    // CMIF: the payload starts at the first 16-byte boundary in the data region; 16
    // bytes of the declared data are the reserve for that alignment.
    uint64_t pay = align16(data_start);
    int64_t pay_len = (int64_t)data_bytes - 16;
    Domain *dom = c->sess ? c->sess->domain.load() : nullptr;
    if (dom && (c->type == 4 || c->type == 6)) {
        if (pay_len < 16) {
            c->header_rc = RC_HDR_SHORT;
            return;
        }
        const uint8_t *dh = m + pay;
        uint32_t dcmd = dh[0], nin = dh[1], psize = dh[2] | (uint32_t)dh[3] << 8;
        c->is_domain = (int)dcmd + 1;
        c->domain_obj = rd32(dh + 4);
        if (16 + (int64_t)psize + 4 * (int64_t)nin > pay_len) {
            c->domain_rc = RC_HDR_SHORT;
            return;
        }
        if (nin > 8) {
            c->domain_rc = IPC_RC_BAD_IN_OBJECTS;
            return;
        }
        for (uint32_t i = 0; i < nin; i++)
            c->in_objs[i] = rd32(dh + 16 + psize + 4 * i);
        c->nin_objs = (int)nin;
        if (psize < 16) {
            c->domain_rc = RC_HDR_SHORT;
            return;
        }
        const uint8_t *h = dh + 16;
        if (rd32(h) != SFCI || rd32(h + 4) > 1) {
            c->domain_rc = RC_HDR_MAGIC;
            return;
        }
        c->cmd = rd32(h + 8);
        c->token = rd32(h + 12);
        c->raw = h + 16;
        c->raw_size = psize - 16;
        return;
    }
    if (pay_len < 16) {
        c->header_rc = RC_HDR_SHORT;
        return;
    }
    const uint8_t *h = m + pay;
    if (rd32(h) != SFCI || rd32(h + 4) > 1) {
        c->header_rc = RC_HDR_MAGIC;
        return;
    }
    c->cmd = rd32(h + 8);
    c->token = rd32(h + 12);
    c->raw = h + 16;
    uint64_t rs = (uint64_t)pay_len - 16;
    c->raw_size = (uint32_t)(rs > 256 ? 256 : rs);
}

// ---- reply ----

// Stores v into bits [shift, shift + width) of *w; 0 (and nothing stored) when v does not
// fit the field. Every count of the reply's header goes through here.
static int put_field(uint32_t *w, unsigned shift, unsigned width, uint64_t v)
{
    if (v >> width)
        return 0;
    *w |= (uint32_t)v << shift;
    return 1;
}

int respond(IpcCtx *c)
{
    uint8_t *m = c->msg;
    uint64_t cap = c->msg_size < 256 ? c->msg_size : 256;
    zero(m, cap);
    int domain = c->is_domain && !c->tipc;
    int nsess, nmove, special;
    uint32_t sh;
    uint64_t b, extra;
    // At most two rounds: a reply whose handles or layout do not fit loses everything the
    // handler added (closed, so nothing leaks) and answers RC_MSG_TOO_LARGE instead.
    for (int round = 0;; round++) {
        nsess = domain ? 0 : c->nout_objs;
        nmove = nsess + c->nout_move;
        int nhandles = c->nout_copy + nmove;
        special = nhandles > 0;
        sh = 0;
        b = 8 + (special ? 4 + 4ull * nhandles : 0);
        if (c->tipc)
            extra = 4;
        else
            extra = (align16(b) - b) + 16 + (domain ? 16 + 4ull * c->nout_objs : 0);
        bool fits = put_field(&sh, 1, 4, (uint64_t)c->nout_copy) &&
                    put_field(&sh, 5, 4, (uint64_t)nmove) && b + extra <= cap;
        if (fits)
            break;
        if (round == 1)
            return -1; // not even an empty reply fits the buffer
        static std::atomic<int> once;
        if (!once.exchange(1))
            logf_(0,
                  "IPC: the reply to cmd %u (%d copied and %d moved handles, %d objects) does not "
                  "fit the message: refused\n",
                  c->cmd, c->nout_copy, c->nout_move, c->nout_objs);
        drop_outputs(c);
        c->rc = RC_MSG_TOO_LARGE;
    }
    uint64_t room = cap - b - extra;
    uint64_t args = ((uint64_t)c->out_size + 3) & ~3ull;
    if (args > room) {
        static std::atomic<int> once;
        if (!once.exchange(1))
            logf_(0, "IPC: the reply to cmd %u is larger than the message buffer, cut short\n",
                  c->cmd);
        args = room & ~3ull;
    }

    uint64_t data_words;
    if (c->tipc)
        data_words = args / 4 + 1;
    else
        data_words = (args + (domain ? 16 + 4ull * c->nout_objs : 0) + 35) / 4;
    uint32_t w1 = 0;
    // At most (256 + 16 + 32 + 35) / 4 words: always fits its ten bits.
    put_field(&w1, 0, 10, data_words);
    put_field(&w1, 31, 1, (uint64_t)special);
    wr32(m + 4, w1);
    uint64_t p = 8;
    if (special) {
        wr32(m + 8, sh);
        p = 12;
        for (int i = 0; i < c->nout_copy; i++, p += 4)
            wr32(m + p, c->out_copy[i]);
        for (int i = 0; i < nsess; i++, p += 4)
            wr32(m + p, c->out_objs[i] ? session_new(c->out_objs[i]) : 0);
        for (int i = 0; i < c->nout_move; i++, p += 4)
            wr32(m + p, c->out_move[i]);
    }
    if (!domain) // the new sessions own the objects now
        c->nout_objs = 0;

    if (c->tipc) {
        wr32(m + p, c->rc);
        memcpy(m + p + 4, c->out, args);
        return 0;
    }
    p = align16(p);
    if (domain) {
        wr32(m + p, (uint32_t)c->nout_objs);
        p += 16;
    }
    wr32(m + p, SFCO);
    wr32(m + p + 8, c->rc);
    wr32(m + p + 12, c->token);
    p += 16;
    memcpy(m + p, c->out, args);
    p += args;
    if (domain) {
        Domain *d = c->sess ? c->sess->domain.load() : nullptr;
        for (int i = 0; i < c->nout_objs; i++, p += 4) {
            SvcObj *o = c->out_objs[i];
            uint32_t id = 0;
            if (o && d)
                id = domain_add(d, o);
            else
                svcobj_unref(o);
            wr32(m + p, id);
        }
        c->nout_objs = 0;
    }
    return 0;
}

void drop_outputs(IpcCtx *c)
{
    for (int i = 0; i < c->nout_copy; i++)
        h_close(c->out_copy[i]);
    for (int i = 0; i < c->nout_move; i++)
        h_close(c->out_move[i]);
    for (int i = 0; i < c->nout_objs; i++)
        svcobj_unref(c->out_objs[i]);
    c->nout_copy = c->nout_move = c->nout_objs = 0;
    c->out_size = 0;
}

// ---- control messages ----

void control(IpcCtx *c, KSession *s)
{
    switch (c->cmd) {
    case 0: { // convert to domain
        if (!s->domain.load()) {
            svcobj_ref(s->obj);
            Domain *d = domain_create(s->obj);
            Domain *expected = nullptr;
            if (!s->domain.compare_exchange_strong(expected, d))
                domain_unref(d); // a domain installed meanwhile wins
        }
        out32(c, 1);
        c->rc = 0;
        break;
    }
    case 1: { // copy from the current domain
        uint32_t id = 0;
        ipc_in(c, 0, &id, 4);
        if (!s->domain.load()) {
            c->rc = RC_COPY_NO_DOMAIN;
            break;
        }
        SvcObj *o = domain_get(s, id);
        if (!o) {
            c->rc = RC_COPY_NO_OBJECT;
            break;
        }
        out_move_h(c, session_new(o));
        c->rc = 0;
        break;
    }
    case 2:
    case 4: { // clone the current object, sharing the domain
        svcobj_ref(s->obj);
        KSession *n = session_create(s->obj);
        Domain *d = s->domain.load();
        if (d) {
            pm_lock(&d->lk);
            d->refs++;
            pm_unlock(&d->lk);
            n->domain.store(d);
        }
        out_move_h(c, h_new(&n->o));
        c->rc = 0;
        break;
    }
    case 3: // pointer-buffer size
        out32(c, 0x8000);
        c->rc = 0;
        break;
    default:
        if (ipc_warn_once("IPC control", c->cmd))
            logf_(0, "IPC: control command %u not handled\n", c->cmd);
        c->rc = IPC_RC_UNKNOWN_CMD;
        break;
    }
}

// ---- serving ----

static uint32_t first_word(const IpcCtx *c, int i)
{
    uint32_t v = 0;
    if (c->raw && c->raw_size >= 4u * (i + 1))
        memcpy(&v, c->raw + 4 * i, 4);
    return v;
}

static int dispatch_to(IpcCtx *c, SvcObj *o)
{
    if (g_verbose >= 2)
        logf_(2, "IPC %s cmd %u\n", obj_name(o), c->cmd);
    uint32_t a0 = first_word(c, 0), a1 = first_word(c, 1);
    // "%s cmd %u (in %x %x) -> running", then "%s cmd %u (in %x %x) -> %x" with the result.
    RingText t;
    RingPen p = rt_pen(t);
    rt_str(p, obj_name(o));
    rt_lit<" cmd ">(p);
    rt_dec(p, c->cmd);
    rt_lit<" (in ">(p);
    rt_hex(p, a0);
    rt_lit<" ">(p);
    rt_hex(p, a1);
    rt_lit<") -> ">(p);
    RingPen head = p;
    rt_lit<"running">(p);
    rt_end(t, p);
    uint32_t seq = ring_claim(t);
    c->rc = o->dispatch ? o->dispatch(o, c) : IPC_RC_UNKNOWN_CMD;
    p = head;
    rt_hex(p, c->rc);
    rt_end(t, p);
    ring_update(seq, t, head.n);
    if (c->rc)
        drop_outputs(c);
    return respond(c);
}

uint32_t ipc_serve(KSession *s, uint8_t *msg, uint64_t msg_size)
{
    if (s->closed.load()) {
        RingText t; // "%s -> %x (session closed)"
        RingPen p = rt_pen(t);
        rt_str(p, obj_name(s->obj));
        rt_lit<" -> ">(p);
        rt_hex(p, RC_SESSION_CLOSED);
        rt_lit<" (session closed)">(p);
        rt_end(t, p);
        ring_claim(t);
        return RC_SESSION_CLOSED;
    }
    // On the stack and zeroed but for the lists read only up to their counts; zeroing
    // all of them would cost as much as a small request.
    IpcCtx ctx;
    IpcCtx *c = &ctx;
    zero(c, offsetof(IpcCtx, a));
    c->msg = msg;
    c->msg_size = msg_size;
    c->sess = s;
    uint32_t x0 = 0;
    int served = 0, unsent = 0;
    SvcObj *dobj = nullptr;
    const char *name = obj_name(s->obj);

    if (msg_size < 8)
        c->kernel_rc = KRC_BAD_COMBINATION;
    else
        decode(c);

    if (c->kernel_rc) {
        const char *why =
            c->kernel_rc == KRC_BAD_COMBINATION ? "its header describes more than its buffer, a "
                                                  "receive list inside its data, or a move handle"
            : c->kernel_rc == RC_MSG_TOO_LARGE  ? "the message is larger than the server's buffer"
                                                : "a buffer is outside the address space";
        LOG_LIMITED(8, "IPC: request to %s refused by the kernel (%x): %s\n", name, c->kernel_rc,
                    why);
        x0 = c->kernel_rc;
    } else if (!((c->type >= 4 && c->type <= 7) || c->type >= 16)) {
        s->closed.store(1);
        x0 = RC_SESSION_CLOSED;
        if (c->type != 2 && c->type != 15)
            LOG_LIMITED(
                4,
                "IPC: request to %s of message type %u, which sf doesn't serve: session closed\n",
                name, c->type);
    } else if (c->header_rc) {
        LOG_LIMITED(8, "IPC: request to %s with a broken header -> %x\n", name, c->header_rc);
        c->rc = c->header_rc;
        unsent |= respond(c);
    } else if (!c->tipc && (c->type == 5 || c->type == 7)) {
        control(c, s);
        if (c->rc)
            drop_outputs(c);
        unsent |= respond(c);
    } else if (!c->is_domain) {
        served = 1;
        unsent |= dispatch_to(c, s->obj);
    } else if (c->is_domain == 2) {
        dobj = domain_get(s, c->domain_obj);
        if (!dobj) {
            LOG_LIMITED(8, "IPC: domain object %u of %s isn't there\n", c->domain_obj, name);
            c->rc = RC_NO_OBJECT;
            unsent |= respond(c);
        } else if (c->domain_rc) {
            LOG_LIMITED(8, "IPC: domain request to object %u (%s): bad header (%x)\n",
                        c->domain_obj, name, c->domain_rc);
            c->rc = c->domain_rc;
            unsent |= respond(c);
        } else {
            served = 1;
            unsent |= dispatch_to(c, dobj);
        }
    } else if (c->is_domain == 3) {
        domain_close(s->domain.load(), c->domain_obj);
        c->is_domain = 1;
        c->rc = 0;
        unsent |= respond(c);
    } else {
        LOG_LIMITED(8, "IPC: domain request type %u to %s\n", (unsigned)c->is_domain - 1, name);
        c->rc = RC_HDR_MAGIC;
        unsent |= respond(c);
    }

    if (unsent && !x0) {
        LOG_LIMITED(8, "IPC: the message buffer of a request to %s is too small for any reply\n",
                    name);
        x0 = RC_MSG_TOO_LARGE;
    }
    if (!served) {
        RingText t; // "%s type %u cmd %u -> %x (not served)"
        RingPen p = rt_pen(t);
        rt_str(p, name);
        rt_lit<" type ">(p);
        rt_dec(p, c->type);
        rt_lit<" cmd ">(p);
        rt_dec(p, c->cmd);
        rt_lit<" -> ">(p);
        rt_hex(p, x0 ? x0 : c->rc);
        rt_lit<" (not served)">(p);
        rt_end(t, p);
        ring_claim(t);
    }
    svcobj_unref(dobj);
    return x0;
}

void ipc_handle(KThread *t, uint32_t handle, uint64_t msg_addr, uint64_t msg_size)
{
    KObj *ko = h_get_ref(handle, KO_SESSION);
    if (!ko) {
        LOG_LIMITED(8, "SendSyncRequest to invalid handle %x (pc=%llx)\n", handle,
                    (unsigned long long)t->cpu.pc);
        t->cpu.x[0] = KRC_BAD_HANDLE;
        RingText r; // "handle %x -> %x (not a session)"
        RingPen p = rt_pen(r);
        rt_lit<"handle ">(p);
        rt_hex(p, handle);
        rt_lit<" -> ">(p);
        rt_hex(p, KRC_BAD_HANDLE);
        rt_lit<" (not a session)">(p);
        rt_end(r, p);
        ring_claim(r);
        return;
    }
    KSession *s = (KSession *)ko;
    if (msg_addr == t->tls) {
        // Served in place: the thread-local page is kernel-owned, the game cannot unmap it.
        t->cpu.x[0] = ipc_serve(s, g_mem + msg_addr, msg_size);
    } else {
        // Room for the farthest byte a header can make decoding read (a receive list at
        // its largest offset), so the copy answers exactly as the buffer itself would. Only
        // what this header makes decoding read is copied: the reply's 256 bytes and, when
        // the buffer holds it, the receive list.
        const uint64_t COPY = 0x2080;
        uint8_t buf[COPY], orig[256];
        uint64_t n = msg_size < COPY ? msg_size : COPY, back = n < 256 ? n : 256;
        uint64_t reach = back;
        MsgLayout l;
        uint32_t x0;
        int bad = mem_read(buf, msg_addr, back) != 0;
        if (!bad && back >= 8 && msg_layout(buf, n, &l) && l.need <= n && l.need > reach) {
            reach = l.need;
            bad = mem_read(buf + back, msg_addr + back, reach - back) != 0;
        }
        if (bad) {
            x0 = KRC_BAD_MEMORY;
        } else {
            memcpy(orig, buf, back);
            x0 = ipc_serve(s, buf, n);
            if (memcmp(orig, buf, back) != 0 && mem_write(msg_addr, buf, back) && x0 == 0)
                x0 = KRC_BAD_MEMORY;
        }
        t->cpu.x[0] = x0;
    }
    kobj_unref(ko);
}

uint32_t ipc_user_buffer(uint64_t a, uint64_t size)
{
    if (a & 0xFFF)
        return KRC_BAD_ADDRESS;
    if (size == 0 || (size & 0xFFF))
        return KRC_BAD_SIZE;
    if (a + size < a || a + size > GUEST_SPACE)
        return KRC_BAD_MEMORY;
    uint64_t p = a;
    uint32_t state0 = 0;
    while (p < a + size) {
        MemInfo mi;
        mem_query(p, &mi);
        if (!(mi.state & 0x200000) || mi.perm != 3 || mi.attr != 0)
            return KRC_BAD_MEMORY;
        if (p == a)
            state0 = mi.state;
        else if (mi.state != state0)
            return KRC_BAD_MEMORY;
        if (mi.addr + mi.size <= p)
            return KRC_BAD_MEMORY;
        p = mi.addr + mi.size;
    }
    return 0;
}

// ---- handler API ----

int ipc_objects(IpcCtx *c, int nobj)
{
    return c->is_domain == 0 || c->nin_objs == nobj;
}

int ipc_counts(IpcCtx *c, int pid, int na, int nb, int nx, int ncopy, uint32_t raw,
               uint32_t tipc_raw)
{
    return c->has_pid == pid && c->na == na && c->nb == nb && c->nx == nx && c->nw == 0 &&
           c->ncopy == ncopy && c->raw_size >= (c->tipc ? tipc_raw : raw);
}

void ipc_in(IpcCtx *c, uint32_t off, void *dst, uint32_t n)
{
    if (c->raw && (uint64_t)off + n <= c->raw_size)
        memcpy(dst, c->raw + off, n);
    else
        memset(dst, 0, n);
}

void ipc_out(IpcCtx *c, uint32_t off, const void *src, uint32_t n)
{
    if ((uint64_t)off + n <= sizeof(c->out))
        memcpy(c->out + off, src, n);
    else
        ipc_out_overflow(c);
}

int out_fits(IpcCtx *c, uint32_t n)
{
    return (uint64_t)c->out_size + n <= sizeof(c->out);
}

void out32(IpcCtx *c, uint32_t v)
{
    if (!out_fits(c, 4)) {
        ipc_out_overflow(c);
        return;
    }
    memcpy(c->out + c->out_size, &v, 4);
    c->out_size += 4;
}

void ipc_out_overflow(IpcCtx *c)
{
    static std::atomic<int> once;
    if (!once.exchange(1))
        logf_(0, "IPC: the reply to cmd %u does not fit in 256 bytes, the rest is dropped\n",
              c->cmd);
}

IpcBuf ipc_buf(const IpcBuf *list, int n, int i)
{
    IpcBuf b = {0, 0, 0};
    if (i >= 0 && i < n)
        b = list[i];
    return b;
}

IpcBuf ipc_buf_auto(const IpcBuf *map, int nmap, int i, const IpcBuf *ptr, int nptr, int j)
{
    IpcBuf b = ipc_buf(map, nmap, i);
    return b.addr ? b : ipc_buf(ptr, nptr, j);
}

void out_copy_h(IpcCtx *c, uint32_t h)
{
    if (c->nout_copy < 8)
        c->out_copy[c->nout_copy++] = h;
}

void out_move_h(IpcCtx *c, uint32_t h)
{
    if (c->nout_move < 8)
        c->out_move[c->nout_move++] = h;
}

void out_obj(IpcCtx *c, SvcObj *o)
{
    if (c->nout_objs < 8)
        c->out_objs[c->nout_objs++] = o;
    else
        svcobj_unref(o);
}

SvcObj *ipc_in_obj(IpcCtx *c, int i)
{
    if (i < 0 || i >= c->nin_objs)
        return nullptr;
    return domain_get(c->sess, c->in_objs[i]);
}

// ipc_warn_once for an object's own command, skipping the table's lock and search once
// the object has seen that command's lines used up (the usual case: a game repeating a
// command the runtime does not have).
int ipc_warn_obj(SvcObj *o, uint32_t cmd)
{
    if (o && o->quiet_cmd.load(std::memory_order_relaxed) == cmd + 1)
        return 0;
    int r = ipc_warn_once(obj_name(o), cmd);
    if (!r && o)
        o->quiet_cmd.store(cmd + 1, std::memory_order_relaxed);
    return r;
}

uint32_t stub_ok(SvcObj *o, IpcCtx *c)
{
    if (g_opt_auto_stub_ipc) {
        if (ipc_warn_obj(o, c->cmd))
            logf_(1, "  [undeclared] %s cmd %u -> ok\n", obj_name(o), c->cmd);
        return 0;
    }
    if (ipc_warn_obj(o, c->cmd))
        logf_(0, "  [unknown] %s cmd %u -> UnknownCommandId\n", obj_name(o), c->cmd);
    return IPC_RC_UNKNOWN_CMD;
}

uint32_t ipc_unknown(SvcObj *o, IpcCtx *c)
{
    if (ipc_warn_obj(o, c->cmd))
        logf_(0, "  [unknown] %s cmd %u -> UnknownCommandId\n", obj_name(o), c->cmd);
    return IPC_RC_UNKNOWN_CMD;
}

uint32_t quiet_ok(SvcObj *, IpcCtx *)
{
    return 0;
}

uint32_t ipc_bad_request(SvcObj *o, IpcCtx *c)
{
    if (ipc_warn_obj(o, c->cmd))
        logf_(0,
              "  [bad request] %s cmd %u: pid %d, A %d, B %d, X %d, W %d, copy %d, 0x%x bytes of "
              "data is not what it "
              "declares -> InvalidCmifRequest\n",
              obj_name(o), c->cmd, c->has_pid, c->na, c->nb, c->nx, c->nw, c->ncopy, c->raw_size);
    return IPC_RC_BAD_REQUEST;
}

uint32_t ipc_bad_objects(SvcObj *o, IpcCtx *c)
{
    if (c->is_domain) {
        if (ipc_warn_obj(o, c->cmd))
            logf_(0,
                  "  [bad request] %s cmd %u: %d objects is not what it declares -> "
                  "InvalidNumInObjects\n",
                  obj_name(o), c->cmd, c->nin_objs);
        return IPC_RC_BAD_IN_OBJECTS;
    }
    if (ipc_warn_obj(o, c->cmd))
        logf_(0,
              "  [bad request] %s cmd %u takes objects, on a session that isn't a domain -> "
              "NotSupported\n",
              obj_name(o), c->cmd);
    return IPC_RC_NOT_SUPPORTED;
}

// The not-implemented log: each (service, command) pair at most three times per run.
struct WarnEntry {
    char name[128];
    uint32_t cmd;
    int count;
};
static PMutex s_warn_lk; // guards s_warn and s_warn_n; a leaf lock
static WarnEntry s_warn[512];
static int s_warn_n;
static int s_warn_full;

int ipc_warn_once(const char *name, uint32_t cmd)
{
    int answer = 0, full_now = 0;
    pm_lock(&s_warn_lk);
    int i = 0;
    for (; i < s_warn_n; i++)
        if (s_warn[i].cmd == cmd && strncmp(s_warn[i].name, name, 127) == 0)
            break;
    if (i < s_warn_n) {
        if (s_warn[i].count <= 2) {
            s_warn[i].count++;
            answer = 1;
        }
    } else if (s_warn_n < 512) {
        WarnEntry *e = &s_warn[s_warn_n++];
        snprintf(e->name, sizeof(e->name), "%s", name);
        e->cmd = cmd;
        e->count = 1;
        answer = 1;
    } else if (!s_warn_full) {
        s_warn_full = 1;
        full_now = 1;
    }
    pm_unlock(&s_warn_lk);
    if (full_now)
        logf_(0, "IPC: more than 512 service commands unhandled, the rest aren't logged\n");
    return answer;
}

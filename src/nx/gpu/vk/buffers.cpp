// Guest buffers mirrored into Vulkan buffers (see buffers.h).
//
// A request first proves its range sound (not empty, not wrapping, every GPU page mapped,
// no longer than a storage buffer may be); then the entry of exactly that range is
// validated, cheapest test first, and copied again only when a test fails. Guest bytes are
// read only through the guarded GPU-memory readers, into a bounce buffer, so a range the
// game unmaps meanwhile reads as zeros and never faults the host.
#include <stdlib.h>
#include <string.h>

#include "common/utilities/log.h"
#include "nx/gpu/gpu_mem.h"
#include "nx/gpu/vk/buffers.h"
#include "nx/gpu/vk/vk.h"
#include "nx/gpu/write_pages.h"
#include "nx/hle/services/nvdrv.h"
#include "nx/memory/memory.h"

VkBufCounters g_vk_buf;

namespace {

// Under the renderer lock.
Vb *g_vbh[VK_VB_BUCKETS];
uint8_t *g_tmp;
uint64_t g_tmp_cap;

const uint32_t STABLE_CAP = 100000;

uint32_t bucket(uint64_t start, uint64_t len)
{
    uint64_t x = start ^ (0x9E3779B97F4A7C15ull + (start >> 2) + (start << 6) + len);
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return (uint32_t)((x ^ (x >> 31)) & 0xFFFF);
}

Vb *find(uint64_t start, uint64_t len)
{
    for (Vb *v = g_vbh[bucket(start, len)]; v; v = v->next)
        if (v->start == start && v->len == len)
            return v;
    return nullptr;
}

uint8_t *bounce(uint64_t len)
{
    if (len > g_tmp_cap) {
        uint8_t *p = (uint8_t *)realloc(g_tmp, len);
        if (!p)
            return nullptr;
        g_tmp = p;
        g_tmp_cap = len;
    }
    return g_tmp;
}

// 1 when [gva, gva + len) is a range a buffer may mirror: it does not wrap, every GPU page
// of it is mapped, and it is no longer than a storage buffer may be.
int range_sound(uint64_t gva, uint64_t len)
{
    if (!len || gva + len < gva || len > g_vk.props.limits.maxStorageBufferRange)
        return 0;
    for (uint64_t at = 0; at < len;) {
        uint64_t cpu = 0, n = gmmu_run(gva + at, len - at, &cpu);
        if (!n)
            return 0;
        at += n;
    }
    return 1;
}

// Write-clock answer over a GPU range, run by run of contiguous guest memory.
int written_since_gva(uint64_t gva, uint64_t len, uint32_t since)
{
    int any = 0;
    for (uint64_t at = 0; at < len;) {
        uint64_t cpu = 0, n = gmmu_run(gva + at, len - at, &cpu);
        if (!n)
            return -1;
        int w = vk_written_since(g_mem + cpu, n, since);
        if (w < 0)
            return -1;
        any |= w;
        at += n;
    }
    return any;
}

struct SampleCtx {
    uint64_t gva;
    const uint8_t *bytes; // read these instead of guest memory when set
};

void sample_read(void *ctx, uint64_t at, void *dst, uint64_t n)
{
    SampleCtx *c = (SampleCtx *)ctx;
    if (c->bytes)
        memcpy(dst, c->bytes + at, n);
    else
        gmem_read(c->gva + at, dst, n);
}

uint64_t sample_hash(uint64_t gva, const uint8_t *bytes, uint64_t len)
{
    SampleCtx c{gva, bytes};
    return vk_sample_hash_with(sample_read, &c, len);
}

void drop_own(Vb *v)
{
    if (v->own) {
        vk_defer_buffer(v->buf, v->mem);
        v->buf = VK_NULL_HANDLE;
        v->mem = nullptr;
        v->own = 0;
    }
}

// A buffer of the entry's own holding the bytes.
int make_own(Vb *v, const uint8_t *bytes)
{
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = v->len;
    // Uniform and storage texel, uniform, storage, index and vertex buffer, and a copy
    // source so its bytes can be copied on (and read back).
    bi.usage = 0xFC | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VkBuffer b = VK_NULL_HANDLE;
    VkmAlloc *m = nullptr;
    if (vkm_create_buffer(g_vk.vma, &bi, VKM_UPLOAD, &b, &m) != VK_SUCCESS)
        return 0;
    if (!m->map) {
        vkm_destroy_buffer(g_vk.vma, b, m);
        return 0;
    }
    memcpy(m->map, bytes, v->len);
    if (!VK_OK(vkm_flush(g_vk.vma, m, 0, v->len))) {
        vkm_destroy_buffer(g_vk.vma, b, m);
        return 0;
    }
    drop_own(v);
    v->buf = b;
    v->mem = m;
    v->off = 0;
    v->own = 1;
    g_vk_buf.owned += v->len;
    return 1;
}

int use(Vb *v, VkBuffer *buf, uint64_t *off)
{
    v->used = g_vk_present;
    *buf = v->buf;
    *off = v->off;
    g_vk_buf.bound += v->len;
    return 1;
}

// The validation of an existing entry: 1 when it may be used as it stands.
int still_valid(Vb *v, int strict, uint32_t cur)
{
    if (!v->buf)
        return 0;
    if (!v->own && v->frame != vk_submit_number())
        return 0;
    if (gpu_mem_dirty_since(v->gw, v->start, v->len))
        return 0;
    v->gw = gpu_mem_generation();
    if (v->epoch == cur && (!strict || v->strict_epoch == v->epoch))
        return 1;
    if (v->own) {
        int w = written_since_gva(v->start, v->len, v->wseen);
        if (w == 0) {
            v->epoch = cur;
            if (strict)
                v->strict_epoch = cur;
            return 1;
        }
        if (w == 1)
            return 0;
    }
    if (strict || !v->own)
        return 0;
    // No write tracking: large stable ranges are trusted for a few epochs, then tested by a
    // sampled hash before anything is read whole.
    uint32_t d = cur - v->chk_epoch;
    if (v->len >= 0x10000 && v->stable >= 16 && d <= 7) {
        v->epoch = cur;
        return 1;
    }
    if (v->len < 0x10000 && v->stable >= 32 && d <= 3) {
        v->epoch = cur;
        return 1;
    }
    if (v->len < 4096 || v->stable < 64)
        return 0;
    if (d >= (v->stable >= 256 ? 240u : 64u))
        return 0;
    if (cur - v->schk >= 4) {
        if (sample_hash(v->start, nullptr, v->len) != v->shash)
            return 0;
        v->schk = cur;
    }
    v->epoch = cur;
    return 1;
}

int buf_get(uint64_t gva, uint64_t len, int strict, VkBuffer *buf, uint64_t *off)
{
    if (!range_sound(gva, len)) {
        g_vk_buf.refused++;
        return 0;
    }
    uint32_t cur = g_vk_epoch.load(std::memory_order_relaxed);
    Vb *v = find(gva, len);
    if (v && still_valid(v, strict, cur))
        return use(v, buf, off);

    uint32_t wnow = vk_ww_now();
    uint64_t gen = gpu_mem_generation();
    uint8_t *bytes = bounce(len);
    if (!bytes)
        return 0;
    gmem_read(gva, bytes, len);
    uint64_t h = vk_hash(bytes, len);
    g_vk_buf.copies++;
    if (!v) {
        v = (Vb *)calloc(1, sizeof *v);
        if (!v)
            return 0;
        v->start = gva;
        v->len = len;
        v->hash = h;
        uint32_t b = bucket(gva, len);
        v->next = g_vbh[b];
        g_vbh[b] = v;
    } else if (v->hash == h) {
        if (v->stable < STABLE_CAP)
            v->stable++;
    } else {
        v->hash = h;
        v->stable = 0;
        drop_own(v);
    }
    v->chk_epoch = v->epoch = cur;
    if (strict)
        v->strict_epoch = cur;
    v->gw = gen;
    v->wseen = wnow;
    if (len >= 4096 && v->stable >= 63) {
        v->shash = sample_hash(gva, bytes, len);
        v->schk = cur;
    }
    if (!v->own && !(v->stable >= 2 && make_own(v, bytes))) {
        VkBuffer sb;
        uint64_t so;
        void *p = vk_stage(len, vk_stage_align(), &sb, &so);
        if (!p) {
            v->buf = VK_NULL_HANDLE; // nothing valid is held any more
            return 0;
        }
        memcpy(p, bytes, len);
        v->buf = sb;
        v->off = so;
        v->frame = vk_submit_number();
        g_vk_buf.staged += len;
    }
    return use(v, buf, off);
}

} // namespace

int vk_buf_get(uint64_t gva, uint64_t len, VkBuffer *buf, uint64_t *off)
{
    return buf_get(gva, len, 0, buf, off);
}

int vk_buf_get_strict(uint64_t gva, uint64_t len, VkBuffer *buf, uint64_t *off)
{
    return buf_get(gva, len, 1, buf, off);
}

int vk_buf_copy(uint64_t gva, uint64_t len, VkBuffer *buf, uint64_t *off)
{
    uint64_t n = len ? len : 16;
    if (gva && gva + n < gva)
        return 0;
    uint8_t *p = (uint8_t *)vk_stage(n, vk_stage_align(), buf, off);
    if (!p)
        return 0;
    if (gva)
        gmem_read(gva, p, n);
    else
        memset(p, 0, n);
    g_vk_buf.uncached += n;
    g_vk_buf.zero += gva ? 0 : n;
    g_vk_buf.calls++;
    if (n > g_vk_buf.peak)
        g_vk_buf.peak = n;
    return 1;
}

void vk_buf_frame(void)
{
    static int stats = -1;
    if (stats < 0)
        stats = getenv("KIV_VK_BUFFER_STATS") != nullptr;
    uint32_t p = g_vk_present;
    if (p < 600 || p % 60)
        return;
    if (stats && p % 600 == 0) {
        const VkBufCounters &c = g_vk_buf;
        logf_(1,
              "vulkan: buffer bytes over 600 presents: uncached=%llu zero=%llu calls=%llu "
              "peak=%llu staged=%llu owned=%llu bound=%llu writeback=%llu/%llu waits=%llu/%llums "
              "reused=%llu\n",
              (unsigned long long)c.uncached, (unsigned long long)c.zero,
              (unsigned long long)c.calls, (unsigned long long)c.peak, (unsigned long long)c.staged,
              (unsigned long long)c.owned, (unsigned long long)c.bound, 0ull, 0ull, 0ull, 0ull,
              0ull);
        logf_(1,
              "vulkan: buffer waits: draw=%llu/%llums read=%llu/%llums write=%llu/%llums "
              "signal=%llu/%llums syncwait=%llu/%llums map=%llu/%llums "
              "draw_landed=old_frame:%llu changed:%llu composed=%llu+%llu\n",
              0ull, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull,
              0ull, 0ull);
        logf_(1, "vulkan: aliased storage draws=%llu pages=%llu\n", 0ull, 0ull);
        g_vk_buf = VkBufCounters{};
    }
    for (uint32_t b = 0; b < VK_VB_BUCKETS; b++) {
        for (Vb **pv = &g_vbh[b]; *pv;) {
            Vb *v = *pv;
            if ((int32_t)(v->used - p + 600) < 0) {
                *pv = v->next;
                drop_own(v);
                free(v);
            } else {
                pv = &v->next;
            }
        }
    }
}

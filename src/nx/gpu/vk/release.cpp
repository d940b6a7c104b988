// The release ring and its thread (see release.h). A release is queued when GPU work is
// outstanding (recorded or submitted and not finished) or other releases wait, else it is
// performed at once. The release thread waits on the timelines without any lock and then
// performs, under the renderer lock, everything whose gates have passed. A CPU access to
// memory a queued write targets, a mapping change and a channel's retirement complete the
// matching release and everything queued before it.
#include "nx/gpu/vk/release.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "common/utilities/log.h"
#include "nx/gpu/vk/vk.h"
#include "nx/runtime/platform/platform.h"

VkReleaseIo g_vk_release_io;

enum ReleaseKind : uint32_t { REL_WRITE, REL_INCR };

struct Release {
    uint64_t gate;  // graphics timeline value to wait for
    uint64_t cgate; // compute timeline value, 0 none
    uint64_t gva;   // a write's GPU address
    uint32_t kind;  // REL_WRITE or REL_INCR: a write to GPU address 0 is still a write
    uint32_t id;    // an increment's syncpoint
    uint32_t len;
    uint8_t data[VK_RELEASE_MAX];
};

// g_rlock guards the ring, its counters and g_rincr; taken after the renderer lock.
static PMutex g_rlock;
static PCond g_rcv; // the ring is no longer empty
static Release g_rq[VK_RELEASE_RING];
static uint64_t g_rtail, g_rhead;
// Writes taken off the ring and not yet performed: they still count as queued, so nobody
// takes the ring for done before the bytes are in memory.
static uint32_t g_rinflight;
static uint32_t g_rincr[VK_RELEASE_COUNTED];
static int g_rthread;
// Set on a thread while it performs releases, so the memory hooks its writes set off do not
// try to complete releases again.
static thread_local int t_performing;

static void set_queued(int v)
{
    if (g_vk_release_io.queued)
        g_vk_release_io.queued->store(v);
}

static void perform(const Release &r)
{
    t_performing++;
    if (r.kind == REL_WRITE)
        g_vk_release_io.write(r.gva, r.data, r.len);
    else
        g_vk_release_io.incr(r.id);
    t_performing--;
}

static void wait_gates(uint64_t gate, uint64_t cgate)
{
    vk_wait_submit(gate);
    if (cgate && g_vk_csem) {
        VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
        wi.semaphoreCount = 1;
        wi.pSemaphores = &g_vk_csem;
        wi.pValues = &cgate;
        VK_OK(vkWaitSemaphores(g_vk.dev, &wi, UINT64_MAX));
    }
}

// Performs, oldest first, every queued release whose gates are at most (gate, cgate).
static void release_through(uint64_t gate, uint64_t cgate)
{
    vk_lock();
    vk_land_through(gate);
    for (;;) {
        pm_lock(&g_rlock);
        if (g_rtail == g_rhead) {
            pm_unlock(&g_rlock);
            break;
        }
        Release r = g_rq[g_rtail % VK_RELEASE_RING];
        if (r.gate > gate || r.cgate > cgate) {
            pm_unlock(&g_rlock);
            break;
        }
        g_rtail++;
        if (r.kind == REL_INCR) {
            perform(r);
            if (r.id < VK_RELEASE_COUNTED)
                g_rincr[r.id]--;
        } else {
            // Performed unlocked: the write's memory hooks may look at the ring.
            g_rinflight++;
            pm_unlock(&g_rlock);
            perform(r);
            pm_lock(&g_rlock);
            g_rinflight--;
        }
        if (g_rtail == g_rhead && !g_rinflight)
            set_queued(0);
        pm_unlock(&g_rlock);
    }
    vk_unlock();
}

static void release_thread(void *)
{
    for (;;) {
        pm_lock(&g_rlock);
        while (g_rtail == g_rhead)
            pc_wait(&g_rcv, &g_rlock, -1);
        const Release &r = g_rq[g_rtail % VK_RELEASE_RING];
        uint64_t gate = r.gate, cgate = r.cgate;
        pm_unlock(&g_rlock);
        wait_gates(gate, cgate);
        release_through(gate, cgate);
    }
}

// GPU work the release must follow: recorded and not submitted, or submitted and running.
static bool work_outstanding(void)
{
    return g_fr[g_cur].recording || vk_completed_submit() < g_gval;
}

static void release(Release &r)
{
    vk_lock();
    r.cgate = 0; // no compute dispatch runs on a timeline of its own in this build
    bool queue = work_outstanding() || r.cgate;
    pm_lock(&g_rlock);
    queue = queue || g_rtail != g_rhead;
    pm_unlock(&g_rlock);
    if (!queue) {
        perform(r);
        vk_unlock();
        return;
    }
    if (g_fr[g_cur].recording)
        vk_submit(VK_NULL_HANDLE, 0, VK_NULL_HANDLE);
    r.gate = g_gval;
    pm_lock(&g_rlock);
    // A full ring is never overwritten: the oldest entries are completed first, waiting for
    // the GPU as the release thread would.
    while (g_rhead - g_rtail == VK_RELEASE_RING) {
        const Release &old = g_rq[g_rtail % VK_RELEASE_RING];
        uint64_t gate = old.gate, cgate = old.cgate;
        pm_unlock(&g_rlock);
        wait_gates(gate, cgate);
        release_through(gate, cgate);
        pm_lock(&g_rlock);
    }
    if (g_rtail != g_rhead) {
        const Release &newest = g_rq[(g_rhead - 1) % VK_RELEASE_RING];
        r.gate = std::max(r.gate, newest.gate);
        r.cgate = std::max(r.cgate, newest.cgate);
    }
    g_rq[g_rhead % VK_RELEASE_RING] = r;
    g_rhead++;
    if (r.kind == REL_INCR && r.id < VK_RELEASE_COUNTED)
        g_rincr[r.id]++;
    set_queued(1);
    if (!g_rthread) {
        if (plat_thread(release_thread, nullptr, 1 << 20) != 0)
            fatal("could not start the GPU release thread");
        g_rthread = 1;
    }
    pc_signal(&g_rcv);
    pm_unlock(&g_rlock);
    vk_unlock();
}

void vk_release_write(uint64_t gva, const void *data, uint32_t len)
{
    if (len > VK_RELEASE_MAX) {
        static int said;
        if (!said++)
            logf_(0, "vulkan: a semaphore release of %u bytes at GPU address %llx is cut to %d\n",
                  len, (unsigned long long)gva, (int)VK_RELEASE_MAX);
        len = VK_RELEASE_MAX;
    }
    Release r{};
    r.kind = REL_WRITE;
    r.gva = gva;
    r.len = len;
    memcpy(r.data, data, len);
    release(r);
}

void vk_release_incr(uint32_t id)
{
    Release r{};
    r.kind = REL_INCR;
    r.id = id;
    release(r);
}

uint32_t vk_release_value(uint32_t id)
{
    pm_lock(&g_rlock);
    uint32_t v = g_vk_release_io.read ? g_vk_release_io.read(id) : 0;
    if (id < VK_RELEASE_COUNTED)
        v += g_rincr[id];
    pm_unlock(&g_rlock);
    return v;
}

uint32_t vk_release_queued(void)
{
    pm_lock(&g_rlock);
    uint32_t n = (uint32_t)(g_rhead - g_rtail) + g_rinflight;
    pm_unlock(&g_rlock);
    return n;
}

static bool ranges_overlap(uint64_t a, uint64_t an, uint64_t b, uint64_t bn)
{
    return a < b + bn && b < a + an;
}

enum Match { MATCH_ALL, MATCH_MEMORY, MATCH_ID };

// Queries larger than this many pages complete every queued write rather than translate
// each page.
static constexpr uint64_t MAX_QUERY_PAGES = 1 << 16;

static void release_match(uint64_t gva, uint64_t len, uint32_t id, Match how)
{
    if (t_performing)
        return;
    vk_lock();
    pm_lock(&g_rlock);
    bool found = false;
    uint64_t gate = 0, cgate = 0;
    std::vector<uint64_t> query_pages; // guest pages of the query, made on first need
    bool pages_made = false, too_big = false;
    for (uint64_t i = g_rtail; i != g_rhead; i++) {
        const Release &r = g_rq[i % VK_RELEASE_RING];
        bool hit = false;
        if (how == MATCH_ALL) {
            hit = true;
        } else if (how == MATCH_ID) {
            hit = r.kind == REL_INCR && r.id == id;
        } else if (r.kind == REL_WRITE) {
            hit = ranges_overlap(gva, len, r.gva, r.len);
            if (!hit && g_vk_release_io.translate) {
                // Two GPU addresses can map the same memory: compare the guest pages.
                if (!pages_made) {
                    pages_made = true;
                    uint64_t first = gva >> 12, last = (gva + len - 1) >> 12;
                    too_big = last - first >= MAX_QUERY_PAGES;
                    for (uint64_t p = first; !too_big && p <= last; p++)
                        if (uint64_t cpu = g_vk_release_io.translate(p << 12))
                            query_pages.push_back(cpu >> 12);
                    std::sort(query_pages.begin(), query_pages.end());
                }
                hit = too_big;
                for (uint64_t p = r.gva >> 12; !hit && p <= (r.gva + r.len - 1) >> 12; p++)
                    if (uint64_t cpu = g_vk_release_io.translate(p << 12))
                        hit = std::binary_search(query_pages.begin(), query_pages.end(), cpu >> 12);
            }
        }
        if (hit) {
            found = true;
            gate = r.gate;
            cgate = r.cgate;
        }
    }
    pm_unlock(&g_rlock);
    if (found) {
        wait_gates(gate, cgate);
        release_through(gate, cgate);
    }
    vk_unlock();
}

void vk_release_need(uint64_t gva, uint64_t len)
{
    if (len)
        release_match(gva, len, 0, MATCH_MEMORY);
}

void vk_release_drain(void)
{
    release_match(0, 0, 0, MATCH_ALL);
}

void vk_release_retire(uint32_t id)
{
    release_match(0, 0, id, MATCH_ID);
}

static void stream_incr_slot(uint32_t id)
{
    vk_release_incr(id);
}

void vk_release_slots(Renderer *r)
{
    if (!g_vk_release_io.write || !g_vk_release_io.incr || !g_vk_release_io.read)
        return;
    r->release_write = vk_release_write;
    r->release_need = vk_release_need;
    r->release_value = vk_release_value;
    r->release_retire = vk_release_retire;
    r->stream_incr = stream_incr_slot;
}

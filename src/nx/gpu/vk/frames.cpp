// Frames, command buffers, staging rings, submission, landing and deferred destruction
// (see frames.h). Everything here runs under the renderer lock, except vk_wait_submit and
// vk_completed_submit, which the release thread calls without it.
#include "nx/gpu/vk/frames.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <set>

#include "common/utilities/log.h"
#include "nx/gpu/vk/render.h"
#include "nx/gpu/vk/vk.h"
#include "nx/runtime/platform/platform.h"

// Records GPU work into one of two alternating frames and submits it to the graphics queue, each
// submission taking the next value of one timeline semaphore. vk_cmd is the hub: staging, deferred
// destruction, descriptor allocation and queued callbacks call it first, so a frame just switched
// to is recycled before anything new is put in it. Recycling waits for the frame's last
// submission, lands it, destroys what was deferred, and resets the pools and rings. vk_submit
// flushes the upload ring, ends the buffer, submits it and lands whatever has already finished.
// Callers run vk_cmd_init before recording and leave a frame through vk_frame_next.
Frame g_fr[2];
int g_cur;
VkSemaphore g_gsem;
uint64_t g_gval, g_landed, g_frame_id;
uint32_t g_cb_begun;
uint64_t g_vk_finishes, g_vk_finish_ns;
uint64_t g_vk_failed_submits;
VkSemaphore g_vk_csem;
uint64_t g_vk_cs_wait_value;

static constexpr uint64_t RING_FIRST = 16ull << 20; // a ring's first capacity
// Counted per ring, and a frame comes round every second switch, so 300 recycles in a row span
// about 600 frame switches.
static constexpr uint32_t RING_SHRINK = 300;        // oversized recycles before a ring goes
// The count must exceed this, so the 64th oversized call in a row replaces the buffer.
static constexpr uint32_t READBACK_SHRINK = 63;     // oversized calls before the buffer goes

// The single large readback buffer.
static VkBuffer g_rb;
static VkmAlloc *g_rb_mem;
static uint8_t *g_rb_ptr;
static uint64_t g_rb_cap;
static uint32_t g_rb_small;

// Work waiting for its submission to land, in submission order.
struct AfterSubmit {
    // g_gval + 1 at the time of queuing. g_gval never falls, so the values in g_after never
    // decrease and land_one need look no further than the front.
    uint64_t value;
    void (*fn)(void *ctx, int ok);
    void *ctx;
};
static std::deque<AfterSubmit> g_after;
static std::set<uint64_t> g_failed; // refused submissions not yet landed

// Writes exactly five entries, so sz must have room for them. Each count is the need of one full
// set times `sets`: with 1024 sets the pool holds 22 * 1024 = 22528 uniform buffers.
void vk_pool_sizes(VkDescriptorPoolSize *sz, uint32_t sets)
{
    const VkDescriptorType types[5] = {
        VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
        VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
        VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER};
    const uint32_t per_set[5] = {22, 17, 576, 8, 8};
    for (int i = 0; i < 5; i++)
        sz[i] = VkDescriptorPoolSize{types[i], sets * per_set[i]};
}

// Rounds up by division, so the alignment need not be a power of two: 100 with 64 gives 163 / 64 *
// 64 = 128. An alignment of 0 leaves the value as it is.
static uint64_t align_up(uint64_t v, uint64_t a)
{
    return a ? (v + a - 1) / a * a : v;
}

static uint64_t atom(void)
{
    uint64_t a = g_vk.props.limits.nonCoherentAtomSize;
    return a ? a : 1;
}

// One alignment that suits every kind of buffer use listed here. Vulkan makes these limits powers
// of two, so the largest is a multiple of the others. The result is kept from the first call, so
// g_vk.props must be filled before that.
uint64_t vk_stage_align(void)
{
    static uint64_t al;
    if (!al) {
        const VkPhysicalDeviceLimits &l = g_vk.props.limits;
        al = std::max<uint64_t>({16, l.minTexelBufferOffsetAlignment,
                                 l.minUniformBufferOffsetAlignment,
                                 l.minStorageBufferOffsetAlignment});
    }
    return al;
}

// Landing.

int vk_submit_failed(uint64_t v)
{
    return g_failed.count(v) != 0;
}

// The value is the one the next vk_submit will take. Opening a command buffer first also recycles
// a fresh frame, which may land older work before this entry is added.
void vk_after_submit(void (*fn)(void *ctx, int ok), void *ctx)
{
    vk_cmd(); // the work belongs to the submission now being recorded
    g_after.push_back(AfterSubmit{g_gval + 1, fn, ctx});
}

// Values land one at a time and in order, so the waiting work of v is at the front.
static void land_one(uint64_t v)
{
    // Erasing both reads and clears the mark, so vk_submit_failed(v) already answers 0 inside the
    // callbacks.
    bool failed = g_failed.erase(v) != 0;
    while (!g_after.empty() && g_after.front().value <= v) {
        // Copied and popped before the call, so fn may queue more work. Such work gets a value of
        // at least g_gval + 1, above v, and this loop leaves it waiting.
        AfterSubmit a = g_after.front();
        g_after.pop_front();
        a.fn(a.ctx, !failed);
    }
}

// Does not wait for the GPU: the caller must know that v has completed. Values not yet submitted
// are cut off by the clamp to g_gval.
void vk_land_through(uint64_t v)
{
    v = std::min(v, g_gval);
    while (g_landed < v)
        land_one(++g_landed);
}

// Timeline queries.

uint64_t vk_submit_number(void)
{
    // The value the work being recorded now will signal, whether or not a command buffer is open
    // yet.
    return g_gval + 1;
}

uint64_t vk_last_submit(void)
{
    return g_gval;
}

// Reads the semaphore's counter without blocking. Before the timeline exists, or when the query
// fails, it answers 0, which counts as nothing completed.
uint64_t vk_completed_submit(void)
{
    uint64_t v = 0;
    if (!g_gsem || !VK_OK(vkGetSemaphoreCounterValue(g_vk.dev, g_gsem, &v)))
        return 0;
    return v;
}

// Blocks without a time limit, so v must be a value that has been or will be submitted. It
// delivers no results: vk_land_through does that afterwards, under the lock.
void vk_wait_submit(uint64_t v)
{
    if (!g_gsem || v == 0)
        return;
    VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    wi.semaphoreCount = 1;
    wi.pSemaphores = &g_gsem;
    wi.pValues = &v;
    VK_OK(vkWaitSemaphores(g_vk.dev, &wi, UINT64_MAX));
}

uint64_t vk_frame_id(void)
{
    return g_frame_id;
}

// Grows each time a buffer is begun, so an unchanged value means that no new command buffer has
// been started in between.
uint32_t vk_cb_begun(void)
{
    return g_cb_begun;
}

// Deferred destruction.

static void dead_push(const Dead &d)
{
    // Must come before the push. On a fresh frame this recycles it and empties the old list; done
    // later, that recycle would destroy the new object along with the old ones. It also leaves a
    // buffer open, so a submission follows for the next recycle to wait on.
    vk_cmd();
    Frame &f = g_fr[g_cur];
    if (f.ndead == f.capdead) {
        // Grows 64, 128, 256 and so on. The array is kept across recycles, which reset just the
        // count.
        uint32_t cap = f.capdead ? f.capdead * 2 : 64;
        Dead *n = (Dead *)realloc(f.dead, (size_t)cap * sizeof(Dead));
        if (!n)
            fatal("vulkan: out of memory for deferred destruction");
        f.dead = n;
        f.capdead = cap;
    }
    f.dead[f.ndead++] = d;
}

// The caller gives up the image, its memory and both views here. They remain valid for commands
// already recorded and for those still to be recorded in this frame.
void vk_defer_image(VkImage img, VkmAlloc *mem, VkImageView v1, VkImageView v2)
{
    dead_push(Dead{img, mem, v1, v2, VK_NULL_HANDLE, VK_NULL_HANDLE});
}

void vk_defer_buffer(VkBuffer buf, VkmAlloc *mem)
{
    dead_push(Dead{VK_NULL_HANDLE, mem, VK_NULL_HANDLE, VK_NULL_HANDLE, buf, VK_NULL_HANDLE});
}

void vk_defer_buffer_view(VkBufferView view)
{
    dead_push(Dead{VK_NULL_HANDLE, nullptr, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, view});
}

// To be called once the frame's GPU work has ended. Views go before the image, since Vulkan wants
// a view destroyed before what it views.
static void destroy_dead(Frame &f)
{
    for (uint32_t i = 0; i < f.ndead; i++) {
        Dead &d = f.dead[i];
        if (d.v1)
            vkDestroyImageView(g_vk.dev, d.v1, nullptr);
        if (d.v2)
            vkDestroyImageView(g_vk.dev, d.v2, nullptr);
        if (d.view)
            vkDestroyBufferView(g_vk.dev, d.view, nullptr);
        if (d.img)
            vkm_destroy_image(g_vk.vma, d.img, d.mem);
        else if (d.buf || d.mem)
            vkm_destroy_buffer(g_vk.vma, d.buf, d.mem);
    }
    f.ndead = 0;
}

// Rings.

static void ring_clear(Ring &r)
{
    r = Ring{};
}

// A ring oversized for what this frame used counts towards giving it up.
static void ring_recycle(Ring &r)
{
    // A 32 MiB ring counts as oversized when the frame used less than 8 MiB of it. One busier
    // frame starts the count again, and a ring of the first capacity is never given up.
    if (r.buf && r.cap > RING_FIRST && r.used < r.cap / 4)
        r.small++;
    else
        r.small = 0;
    if (r.small >= RING_SHRINK) {
        // Destroyed at once rather than deferred: recycle has already waited for the last
        // submission that could use this buffer.
        vkm_destroy_buffer(g_vk.vma, r.buf, r.mem);
        ring_clear(r);
    }
    r.used = 0;
    r.flushed = 0;
}

// Makes the bytes written since the last flush visible to the device, which memory that is not
// host-coherent needs before the submission that reads them.
static void ring_flush(Ring &r)
{
    if (!r.buf || r.used <= r.flushed)
        return;
    VK_OK(vkm_flush(g_vk.vma, r.mem, r.flushed, r.used - r.flushed));
    // The next allocation starts on a new atom, so the next flush starts at a multiple of
    // nonCoherentAtomSize and does not cover flushed bytes again. With an atom of 64, used = 100
    // becomes 128. The clamp keeps it inside the buffer.
    r.used = std::min(align_up(r.used, atom()), r.cap);
    r.flushed = r.used;
}

// Hands out the next aligned piece of the ring, moving to a new buffer when it does not fit.
// Pieces are not freed singly; they last until the frame is recycled. Null means that no mapped
// buffer could be made.
static void *ring_alloc(Ring &r, bool upload, uint64_t size, uint64_t align, VkBuffer *buf,
                        uint64_t *off, VkmAlloc **mem)
{
    // Recycles a fresh frame before `used` is read; otherwise the recycle would later set it back
    // to 0 and the same bytes would be handed out twice.
    vk_cmd();
    align = std::max<uint64_t>(align, 16);
    uint64_t at = align_up(r.used, align);
    if (!r.buf || at + size > r.cap || at + size < at) {
        // vk_submit flushes the frame's current ring buffer alone, so what was written to the old
        // one must be flushed before it is replaced.
        if (upload)
            ring_flush(r);
        // A full ring at least doubles, even for a small request. A 100 MiB request on a 16 MiB
        // ring goes 32, 64, 128 MiB.
        uint64_t cap = r.cap ? r.cap * 2 : RING_FIRST;
        while (cap < size)
            cap *= 2;
        // Commands already recorded may refer to the old buffer, and pointers into it may still be
        // in use, so it lives until this frame is recycled.
        if (r.buf)
            vk_defer_buffer(r.buf, r.mem);
        // Cleared before the creation, so a failure leaves an empty ring and the next call tries
        // again from the first capacity.
        ring_clear(r);
        VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        bi.size = cap;
        bi.usage = upload ? VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT |
                                VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT |
                                VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
                                VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT
                          : VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VkBuffer b;
        VkmAlloc *m;
        if (!VK_OK(vkm_create_buffer(g_vk.vma, &bi, upload ? VKM_UPLOAD : VKM_READBACK, &b, &m)))
            return nullptr;
        if (!m->map) {
            // No command has seen this buffer yet, so it can go without being deferred.
            vkm_destroy_buffer(g_vk.vma, b, m);
            return nullptr;
        }
        r.buf = b;
        r.mem = m;
        r.ptr = (uint8_t *)m->map;
        r.cap = cap;
        if (upload) {
            static int said;
            if (said < 4) {
                said++;
                logf_(1, "vulkan: staging incremental flush enabled; coherent=%u atom=%llu\n",
                      (vkm_memory_properties(m) & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) ? 1u : 0u,
                      (unsigned long long)atom());
            }
        }
        at = 0;
    }
    r.used = at + size;
    *buf = r.buf;
    *off = at;
    if (mem)
        *mem = r.mem;
    return r.ptr + at;
}

void *vk_stage(uint64_t size, uint64_t align, VkBuffer *buf, uint64_t *off)
{
    return ring_alloc(g_fr[g_cur].stage, true, size, align, buf, off, nullptr);
}

void *vk_stage_output(uint64_t size, uint64_t align, VkBuffer *buf, uint64_t *off, VkmAlloc **mem)
{
    return ring_alloc(g_fr[g_cur].stage, true, size, align, buf, off, mem);
}

// Aligned to the atom so that a range invalidated for this piece starts on an atom boundary. The
// bytes mean nothing until the submission that copies into them has completed.
void *vk_stage_back(uint64_t size, VkBuffer *buf, uint64_t *off, VkmAlloc **mem)
{
    return ring_alloc(g_fr[g_cur].back, false, size, atom(), buf, off, mem);
}

// Command buffers.

void vk_cmd_init(void)
{
    VkSemaphoreTypeCreateInfo ti{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    ti.initialValue = 0;
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &ti};
    if (!VK_OK(vkCreateSemaphore(g_vk.dev, &si, nullptr, &g_gsem)))
        fatal("vulkan: the graphics timeline could not be made");
    for (Frame &f : g_fr) {
        VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        pi.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
        pi.queueFamilyIndex = g_vk.gfx_family;
        if (!VK_OK(vkCreateCommandPool(g_vk.dev, &pi, nullptr, &f.pool)))
            fatal("vulkan: the frames' command pools could not be made");
        // The first vk_cmd recycles the new frame. With `last` at 0 there is nothing to wait for,
        // so that amounts to resetting an empty pool.
        f.fresh = 1;
    }
    g_frame_id++;
    g_cb_begun++;
}

// The order matters: the GPU must be done before anything is destroyed or reset, and landing comes
// before the rings restart so that callbacks can still read results held in this frame's readback
// ring.
static void recycle(Frame &f)
{
    if (f.last) {
        vk_wait_submit(f.last);
        vk_land_through(f.last);
        f.last = 0;
    }
    destroy_dead(f);
    VK_OK(vkResetCommandPool(g_vk.dev, f.pool, 0));
    for (uint32_t i = 0; i < f.npool; i++)
        VK_OK(vkResetDescriptorPool(g_vk.dev, f.pool_d[i], 0));
    f.ipool = 0;
    ring_recycle(f.stage);
    // Both rings restart at offset 0, so pointers and offsets handed out in the frame's previous
    // turn are void from here.
    ring_recycle(f.back);
    f.icb = 0;
    f.fresh = 0;
}

// Returns the open command buffer, or begins one. The handle holds until the next vk_submit, after
// which it must be fetched again.
VkCommandBuffer vk_cmd(void)
{
    Frame &f = g_fr[g_cur];
    if (f.recording)
        return f.cbs[f.icb];
    if (f.fresh)
        recycle(f);
    // Buffers are allocated once and reused in later turns, after the pool reset returned them to
    // the initial state. A new one is needed when this turn submits more often than any before it.
    if (f.icb == f.ncb) {
        VkCommandBuffer *n =
            (VkCommandBuffer *)realloc(f.cbs, (size_t)(f.ncb + 1) * sizeof(VkCommandBuffer));
        if (!n)
            fatal("vulkan: out of memory for command buffers");
        f.cbs = n;
        VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        ai.commandPool = f.pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        if (!VK_OK(vkAllocateCommandBuffers(g_vk.dev, &ai, &f.cbs[f.ncb])))
            fatal("vulkan: out of memory for command buffers");
        f.ncb++;
    }
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VK_OK(vkBeginCommandBuffer(f.cbs[f.icb], &bi));
    f.recording = 1;
    g_cb_begun++;
    return f.cbs[f.icb];
}

// Covers all mip levels and array layers, so the whole image must be in layout `from`. Passing
// VK_IMAGE_LAYOUT_UNDEFINED there lets the contents be discarded. Queue family ownership does not
// change.
void vk_barrier(VkCommandBuffer cb, VkImage img, VkImageAspectFlags aspect,
                VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access, VkImageLayout from,
                VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access, VkImageLayout to)
{
    VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b.srcStageMask = src_stage;
    b.srcAccessMask = src_access;
    b.dstStageMask = dst_stage;
    b.dstAccessMask = dst_access;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img;
    b.subresourceRange = {aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &di);
}

// A full memory barrier in the current command buffer: everything before it finishes and its
// writes become visible before anything after it starts. Image layouts stay as they are.
void vk_graphics_dependency(void)
{
    VkMemoryBarrier2 b{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &b;
    vkCmdPipelineBarrier2(vk_cmd(), &di);
}

// Submission.

void vk_submit(VkSemaphore wait, VkPipelineStageFlags2 wait_stage, VkSemaphore signal)
{
    Frame &f = g_fr[g_cur];
    // Begins a buffer when none is open, so even a submission without work takes a value and
    // signals it.
    VkCommandBuffer cb = vk_cmd();
    vk_render_end(); // a scope cannot stay open past the end of its buffer
    ring_flush(f.stage);
    VK_OK(vkEndCommandBuffer(cb));

    VkSemaphoreSubmitInfo waits[2] = {{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO},
                                      {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO}};
    uint32_t nwait = 0;
    if (wait) {
        waits[nwait].semaphore = wait;
        waits[nwait].stageMask = wait_stage;
        nwait++;
    }
    uint32_t compute_waits = 0;
    // The pending compute value is used up by one submission. Later ones need no wait of their
    // own, unless it is set again, because it is cleared below.
    if (g_vk_cs_wait_value && g_vk_csem) {
        waits[nwait].semaphore = g_vk_csem;
        waits[nwait].value = g_vk_cs_wait_value;
        waits[nwait].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        nwait++;
        compute_waits = 1;
    }
    g_vk_cs_wait_value = 0;
    // The same number that vk_submit_number and vk_after_submit gave out while this work was
    // recorded. It becomes g_gval once the queue call is over.
    const uint64_t value = g_gval + 1;
    VkSemaphoreSubmitInfo signals[2] = {{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO},
                                        {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO}};
    signals[0].semaphore = g_gsem;
    signals[0].value = value;
    signals[0].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    uint32_t nsignal = 1;
    if (signal) {
        signals[1].semaphore = signal;
        signals[1].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        nsignal = 2;
    }
    VkCommandBufferSubmitInfo ci{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    ci.commandBuffer = cb;
    VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    si.waitSemaphoreInfoCount = nwait;
    si.pWaitSemaphoreInfos = waits;
    si.commandBufferInfoCount = 1;
    si.pCommandBufferInfos = &ci;
    si.signalSemaphoreInfoCount = nsignal;
    si.pSignalSemaphoreInfos = signals;
    VkResult r = vkQueueSubmit2(g_vk.gfx, 1, &si, VK_NULL_HANDLE);
    if (r == VK_ERROR_DEVICE_LOST) {
        logf_(0, "vulkan: device lost on graphics submit=%llu compute-waits=%u\n",
              (unsigned long long)value, compute_waits);
        vk_report_device_fault();
        fatal("vulkan: the GPU device was lost (driver reset or crash)");
    }
    if (!vk_ok_(r, "vkQueueSubmit2(g_vk.gfx, 1, &si, VK_NULL_HANDLE)", __FILE_NAME__, __LINE__)) {
        // Nothing of it ran: signal its value so that no wait hangs, and remember that its
        // results do not exist.
        g_failed.insert(value);
        g_vk_failed_submits++;
        static int said;
        if (!said++)
            logf_(0,
                  "vulkan: submission %llu was refused; its results are dropped and its "
                  "waits released\n",
                  (unsigned long long)value);
        VkSemaphoreSignalInfo sg{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
        sg.semaphore = g_gsem;
        sg.value = value;
        VK_OK(vkSignalSemaphore(g_vk.dev, &sg));
    }
    // A refused submission takes its number as well, so values stay gapless and vk_land_through
    // can step through them one by one.
    g_gval = value;
    f.recording = 0;
    f.icb++;
    f.last = g_gval;
    // Delivers whatever has finished by now without waiting. Often that is earlier submissions,
    // while this one lands at a later submit, finish or recycle.
    vk_land_through(std::min(vk_completed_submit(), g_gval));
}

// Blocks until the GPU has done everything submitted so far and runs the callbacks waiting for it.
// The counters record how often this happens and how long it takes.
void vk_finish(void)
{
    uint64_t t0 = plat_ns();
    vk_submit(VK_NULL_HANDLE, 0, VK_NULL_HANDLE);
    vk_wait_submit(g_gval);
    vk_land_through(g_gval);
    g_vk_finishes++;
    g_vk_finish_ns += plat_ns() - t0;
}

void vk_frame_next(void)
{
    Frame &f = g_fr[g_cur];
    // Open work is submitted while its frame is still current, so the frame's `last` covers it and
    // its deferred objects outlive it.
    if (f.recording)
        vk_submit(VK_NULL_HANDLE, 0, VK_NULL_HANDLE);
    g_cur ^= 1;
    // Only marked here: the wait for this frame's earlier GPU work is put off until its first
    // vk_cmd.
    g_fr[g_cur].fresh = 1;
    g_frame_id++;
}

// Leaves the frame after 64 submissions or once 32 of its 64 descriptor pools are used up, well
// before next_pool has to refuse. It may submit, so callers must not keep a command buffer, or
// space from the rings, across it.
void vk_frame_check(void)
{
    const Frame &f = g_fr[g_cur];
    if (f.icb >= VK_FRAME_SUBMITS || f.ipool >= VK_FRAME_POOLS / 2)
        vk_frame_next();
}

// Descriptor sets.

static bool next_pool(Frame &f)
{
    if (f.ipool < f.npool)
        return true;
    if (f.npool == VK_FRAME_POOLS) {
        static int said;
        if (!said++)
            logf_(0, "vulkan: a frame used all its descriptor pools (draws skipped)\n");
        return false;
    }
    VkDescriptorPoolSize sizes[5];
    vk_pool_sizes(sizes, VK_POOL_SETS);
    VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pi.maxSets = VK_POOL_SETS;
    pi.poolSizeCount = 5;
    pi.pPoolSizes = sizes;
    if (!VK_OK(vkCreateDescriptorPool(g_vk.dev, &pi, nullptr, &f.pool_d[f.npool])))
        return false;
    f.npool++;
    return true;
}

VkDescriptorSet vk_desc_alloc(VkDescriptorSetLayout layout)
{
    // A fresh frame must have its descriptor pools reset before a set is taken from them, or the
    // reset would free that set.
    vk_cmd();
    Frame &f = g_fr[g_cur];
    // Two attempts: the current pool, then the next one. A set is never freed singly and lasts
    // until its frame is recycled; callers must accept a null handle.
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!next_pool(f))
            return VK_NULL_HANDLE;
        VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        ai.descriptorPool = f.pool_d[f.ipool];
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &layout;
        VkDescriptorSet set = VK_NULL_HANDLE;
        VkResult r = VK_RESULT(vkAllocateDescriptorSets(g_vk.dev, &ai, &set));
        if (r == VK_SUCCESS)
            return set;
        if (r != VK_ERROR_OUT_OF_POOL_MEMORY && r != VK_ERROR_FRAGMENTED_POOL) {
            VK_OK(r);
            return VK_NULL_HANDLE;
        }
        f.ipool++; // this pool is full: the next one, once
    }
    return VK_NULL_HANDLE;
}

// The readback buffer.

void *vk_readback_buffer(uint64_t size, VkBuffer *buf)
{
    // A 128 MiB buffer counts as oversized for requests below 16 MiB; one larger request starts
    // the count again.
    if (g_rb && g_rb_cap > RING_FIRST && g_rb_cap / 8 > size)
        g_rb_small++;
    else
        g_rb_small = 0;
    if (!g_rb || g_rb_cap < size || g_rb_small > READBACK_SHRINK) {
        // Growth doubles on from the old capacity, while a first or shrunken buffer starts from 16
        // MiB.
        uint64_t cap = g_rb && g_rb_cap < size ? g_rb_cap : RING_FIRST;
        if (g_rb)
            vk_defer_buffer(g_rb, g_rb_mem);
        g_rb = VK_NULL_HANDLE;
        g_rb_mem = nullptr;
        g_rb_ptr = nullptr;
        g_rb_cap = 0;
        g_rb_small = 0;
        while (cap < size)
            cap *= 2;
        VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        bi.size = cap;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VkBuffer b;
        VkmAlloc *m;
        if (!VK_OK(vkm_create_buffer(g_vk.vma, &bi, VKM_READBACK, &b, &m)))
            return nullptr;
        if (!m->map) {
            vkm_destroy_buffer(g_vk.vma, b, m);
            return nullptr;
        }
        g_rb = b;
        g_rb_mem = m;
        g_rb_ptr = (uint8_t *)m->map;
        g_rb_cap = cap;
    }
    *buf = g_rb;
    return g_rb_ptr;
}

// To be called after the copy has completed and before the pointer is read, so that the host sees
// the GPU's writes on memory that is not coherent.
void vk_readback_ready(void)
{
    if (g_rb)
        VK_OK(vkm_invalidate(g_vk.vma, g_rb_mem, 0, VK_WHOLE_SIZE));
}

// Hashes.

static constexpr uint64_t P = 0x100000001b3ull;

static uint64_t word_at(const uint8_t *p)
{
    uint64_t w;
    // Copied because p may have any alignment.
    memcpy(&w, p, 8);
    return w; // the host is little-endian, as the guest data is
}

// Takes 32-byte blocks over four lanes, then single words into `a`, then single bytes into `b`.
// For 45 bytes that is one block, one word and 5 bytes. The size is mixed in at the end.
uint64_t vk_hash(const void *data, uint64_t size)
{
    const uint8_t *p = (const uint8_t *)data;
    uint64_t a = 0x9e3779b97f4a7c15ull, b = 0xc2b2ae3d27d4eb4full, c = 0x165667b19e3779f9ull,
             d = 0x27d4eb2f165667c5ull, e = 0x67fec7beca6ed9ccull;
    uint64_t n = size / 8, i = 0;
    for (; i + 4 <= n; i += 4) {
        uint64_t w0 = word_at(p + i * 8), w1 = word_at(p + i * 8 + 8), w2 = word_at(p + i * 8 + 16),
                 w3 = word_at(p + i * 8 + 24);
        a = (a ^ w0) * P;
        b = (b ^ w1) * P;
        c = c ^ w2;
        // Rebuilt from c and d for each block, not accumulated; those two carry the history. It
        // must be computed before d and c are multiplied, or the hash values change.
        e = c * (4 * P) ^ (d ^ w3) * (8 * P);
        d = (d ^ w3) * P;
        c = c * P;
    }
    for (; i < n; i++)
        a = (a ^ word_at(p + i * 8)) * P;
    for (uint64_t k = n * 8; k < size; k++)
        b = (b ^ p[k]) * P;
    return e ^ a ^ size ^ (2 * b);
}

uint64_t vk_sample_hash_with(void (*read)(void *ctx, uint64_t at, void *dst, uint64_t n), void *ctx,
                             uint64_t len)
{
    // 2112 is what the samples fill: 64 bytes from each end plus 62 pieces of 32. Ranges up to
    // 2176 bytes, 64 more than that, are read whole.
    static constexpr uint64_t WHOLE = 2176, SAMPLE = 2112;
    uint8_t buf[WHOLE];
    if (len <= WHOLE) {
        read(ctx, 0, buf, len);
        return vk_hash(buf, len);
    }
    read(ctx, 0, buf, 64);
    read(ctx, len - 64, buf + 64, 64);
    // Spreads the 62 pieces evenly and keeps the last inside the range. For 4096 bytes the step is
    // 2032 / 31 = 65, so the last piece starts at 3965 and ends at 3997. Bytes between the pieces
    // do not enter the hash.
    const uint64_t step = ((len - 32) / 2) / 31;
    for (uint64_t k = 0; k < 62; k++)
        read(ctx, k * step, buf + 128 + k * 32, 32);
    uint64_t lane[4] = {0x27d4eb2f165667c5ull, 0x9e3779b97f4a7c15ull, 0x165667b19e3779f9ull,
                        0xc2b2ae3d27d4eb4full};
    for (uint64_t g = 0; g < SAMPLE / 64; g++)
        for (int w = 0; w < 8; w++) {
            // Two neighbouring words share a lane: words 0 and 1 of each 64-byte group go to lane
            // 0, words 6 and 7 to lane 3. There are 2112 / 64 = 33 groups.
            uint64_t &l = lane[w / 2];
            l = (l ^ word_at(buf + g * 64 + (uint64_t)w * 8)) * P;
        }
    return lane[1] ^ lane[3] * (2 * P) ^ lane[2] * (4 * P) ^ lane[0] * (8 * P) ^ SAMPLE;
}

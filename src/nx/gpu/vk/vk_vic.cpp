// VIC composition on the GPU: the renderer's vic_compose slot. One job is one compute
// dispatch on the compute queue, run synchronously: the job's input planes and the current
// output planes are copied out of guest memory into one host-visible storage buffer, the
// program (vk_vic.comp) composes the output planes in it, and they are copied back. It
// answers 0 whenever it cannot, and the VIC engine then composes the same job on the CPU;
// both give the same bytes.
//
// Buffer layout (each piece aligned to the staging alignment): the 1,216-byte parameter
// block at 0, each enabled slot's luma then chroma input, the output luma, the output
// chroma (at least 4 bytes).
//
// Locks: g_vic_lock serialises jobs and is taken before the renderer lock, which is held
// only for the first-use creation, buffer growth and the submission, so graphics work goes
// on while the GPU composes.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "common/utilities/log.h"
#include "nx/gpu/gpu_mem.h"
#include "nx/gpu/video/host1x.h"
#include "nx/gpu/video/vic.h"
#include "nx/gpu/vk/vk.h"
#include "nx/memory/memory.h"
#include "vk_vic_spv.h"

namespace {

// One plane as the shader sees it: a byte offset plus the pitch, height, byte limit, block-linear
// flag and block height. Input offsets count from the start of the whole buffer, while output
// offsets are 0 because the output planes have bindings of their own.
struct GpuPlane {
    uint32_t offset, pitch, height, lim, blk, bh;
};
// One input slot. A slot that stays zeroed has on = 0, which is how unused and skipped slots reach
// the shader.
struct GpuSlot {
    uint32_t on, sx0, sy0, dx0, dy0, w, h;
    int32_t mat[12];
    uint32_t mat_shift, mat_enable, alpha, clamp_lo, clamp_hi;
    GpuPlane iy, ic;
};
// The parameter block, copied byte for byte to the start of the buffer, so member order and sizes
// must match what the shader declares.
struct GpuParams {
    uint32_t fmt, sw, sh, nslots;
    GpuPlane ol, oc;
    GpuSlot slots[8];
};
// With 4-byte members only, a plane is 24 bytes, a slot 28 + 48 + 20 + 2 * 24 = 144, and the block
// 16 + 48 + 8 * 144 = 1,216. A changed member fails here instead of shifting what the shader
// reads.
static_assert(sizeof(GpuSlot) == 144 && sizeof(GpuParams) == 1216);

// Serialises VIC jobs on the GPU; taken before the renderer lock.
PMutex g_vic_lock;
VkDescriptorSetLayout g_vic_ds;
VkPipelineLayout g_vic_layout;
// Both pipelines come from one shader module and differ in a single specialisation constant;
// vk_vic_compose picks one for each job.
VkPipeline g_vic_pipe, g_vic_pipe_unaligned;
VkCommandPool g_vic_cpool;
VkCommandBuffer g_vic_cb;
VkFence g_vic_fence;
VkDescriptorPool g_vic_pool;
VkDescriptorSet g_vic_set;
// The one staging buffer, reused by every job and replaced only by grow_nl. Its mapping is written
// and read outside the renderer lock, so g_vic_lock must be held for as long as the mapping is in
// use.
VkBuffer g_vic_buf;
VkmAlloc *g_vic_mem;
uint64_t g_vic_size;

void need(bool ok, const char *what)
{
    if (!ok)
        fatal("%s", what);
}

// First use, under the renderer lock; every failure ends the program.
void create_nl(void)
{
    // g_vic_pipe can stand for the whole set because a failure in any step ends the program, so
    // later calls never meet a half-made set.
    if (g_vic_pipe)
        return;
    VkDescriptorSetLayoutBinding b[4] = {};
    // Four storage buffers: 0 the parameters, 1 the inputs, 2 the output luma, 3 the output
    // chroma. The descriptor writes in vk_vic_compose use the same order.
    for (uint32_t i = 0; i < 4; i++) {
        b[i].binding = i;
        b[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        b[i].descriptorCount = 1;
        b[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo dl{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    dl.bindingCount = 4;
    dl.pBindings = b;
    need(vkCreateDescriptorSetLayout(g_vk.dev, &dl, nullptr, &g_vic_ds) == VK_SUCCESS,
         "vulkan: cannot create the VIC descriptor layout");
    VkPipelineLayoutCreateInfo pl{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pl.setLayoutCount = 1;
    pl.pSetLayouts = &g_vic_ds;
    need(vkCreatePipelineLayout(g_vk.dev, &pl, nullptr, &g_vic_layout) == VK_SUCCESS,
         "vulkan: cannot create the VIC pipeline layout");
    VkShaderModuleCreateInfo mi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    mi.codeSize = sizeof g_vic_spv;
    mi.pCode = g_vic_spv;
    VkShaderModule mod = VK_NULL_HANDLE;
    need(vkCreateShaderModule(g_vk.dev, &mi, nullptr, &mod) == VK_SUCCESS,
         "vulkan: cannot load the VIC shader");
    // Constant 0 is 0 for g_vic_pipe_unaligned and 1 for g_vic_pipe.
    for (int aligned = 0; aligned < 2; aligned++) {
        VkBool32 value = aligned;
        VkSpecializationMapEntry e = {0, 0, sizeof value};
        VkSpecializationInfo si = {1, &e, sizeof value, &value};
        VkComputePipelineCreateInfo ci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        ci.stage.module = mod;
        ci.stage.pName = "main";
        ci.stage.pSpecializationInfo = &si;
        ci.layout = g_vic_layout;
        need(vkCreateComputePipelines(g_vk.dev, VK_NULL_HANDLE, 1, &ci, nullptr,
                                      aligned ? &g_vic_pipe : &g_vic_pipe_unaligned) == VK_SUCCESS,
             "vulkan: cannot load the VIC shader");
    }
    // A shader module is no longer needed once the pipelines made from it exist.
    vkDestroyShaderModule(g_vk.dev, mod, nullptr);
    VkCommandPoolCreateInfo cp{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // The single command buffer is recorded again for each job, and resetting it on its own
    // requires this flag.
    cp.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    cp.queueFamilyIndex = g_vk.compute_family;
    need(vkCreateCommandPool(g_vk.dev, &cp, nullptr, &g_vic_cpool) == VK_SUCCESS,
         "vulkan: cannot create the VIC command pool");
    VkCommandBufferAllocateInfo ca{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ca.commandPool = g_vic_cpool;
    ca.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ca.commandBufferCount = 1;
    need(vkAllocateCommandBuffers(g_vk.dev, &ca, &g_vic_cb) == VK_SUCCESS,
         "vulkan: cannot allocate the VIC command buffer");
    VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    need(vkCreateFence(g_vk.dev, &fi, nullptr, &g_vic_fence) == VK_SUCCESS,
         "vulkan: cannot create the VIC fence");
    VkDescriptorPoolSize ps = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 4};
    VkDescriptorPoolCreateInfo dp{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    dp.maxSets = 1;
    dp.poolSizeCount = 1;
    dp.pPoolSizes = &ps;
    need(vkCreateDescriptorPool(g_vk.dev, &dp, nullptr, &g_vic_pool) == VK_SUCCESS,
         "vulkan: cannot create the VIC descriptor pool");
    VkDescriptorSetAllocateInfo da{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    da.descriptorPool = g_vic_pool;
    da.descriptorSetCount = 1;
    da.pSetLayouts = &g_vic_ds;
    need(vkAllocateDescriptorSets(g_vk.dev, &da, &g_vic_set) == VK_SUCCESS,
         "vulkan: cannot allocate the VIC set");
}

// 1 with a buffer of at least `size` bytes (under the renderer lock).
int grow_nl(uint64_t size)
{
    if (g_vic_buf && g_vic_size >= size)
        return 1;
    // Sizes double from 8 MiB or from the current size, so a 20 MiB request gets 32 MiB and slowly
    // growing jobs don't each make a new buffer.
    uint64_t n = std::max<uint64_t>(g_vic_size, 8ull << 20);
    while (n < size)
        n *= 2;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = n;
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    VkBuffer buf = VK_NULL_HANDLE;
    VkmAlloc *mem = nullptr;
    // An allocation without a mapping counts as a failure, since the planes are copied through it.
    // The old buffer is still in place then, and smaller jobs can go on using it.
    if (VK_RESULT(vkm_create_buffer(g_vk.vma, &bi, VKM_READBACK, &buf, &mem)) != VK_SUCCESS ||
        !mem || !mem->map) {
        vkm_destroy_buffer(g_vk.vma, buf, mem);
        return 0;
    }
    // The previous buffer's last job is complete: jobs wait for their fence.
    vkm_destroy_buffer(g_vk.vma, g_vic_buf, g_vic_mem);
    g_vic_buf = buf;
    g_vic_mem = mem;
    g_vic_size = n;
    return 1;
}

// Turns a VIC plane into the shader's form. A missing plane becomes all zeros, limit included. The
// offset fits 32 bits because jobs of 4 GiB or more are refused before this is called.
GpuPlane gpu_plane(const VicPlane &p, uint64_t offset)
{
    if (!p.p)
        return GpuPlane{};
    return {(uint32_t)offset, p.pitch, p.h, (uint32_t)p.lim, p.blk ? 1u : 0u, p.bh};
}

// Rounds v up to a multiple of a, which needn't be a power of two: up(6280, 256) is 6400, and
// up(6400, 256) stays 6400.
uint64_t up(uint64_t v, uint64_t a)
{
    return (v + a - 1) / a * a;
}

// Guest memory is written only after the fence has signalled, so each return of 0 leaves the
// output planes as they were and the CPU can start the job from the same state.
int vk_vic_compose(const VicJob *j)
{
    static std::atomic<int> size_logs, mem_logs, fit_logs;
    if (!vic_format_bytes(j->fmt) || !j->oy.p)
        return 0;
    pm_lock(&g_vic_lock);
    vk_lock();
    create_nl();
    vk_unlock();

    // The layout.
    uint64_t al =
        std::max<uint64_t>(vk_stage_align(), g_vk.props.limits.minStorageBufferOffsetAlignment);
    uint64_t at = up(sizeof(GpuParams), al), in_off[8][2] = {};
    bool use[VIC_SLOTS] = {};
    for (int s = 0; s < VIC_SLOTS; s++) {
        if (!j->slots[s].on)
            continue;
        // The program checks every access too, but only a whole slot skipped leaves the
        // slots below it showing, as on the CPU.
        if (!vic_slot_fits(j, j->slots[s])) {
            if (vid_quota(fit_logs, 4))
                logf_(1, "video: VIC slot %d doesn't fit its planes, slot skipped\n", s);
            continue;
        }
        use[s] = true;
        // The next piece starts at the rounded end of this one. With an alignment of 256 the
        // parameters end at 1216 and the first luma goes to 1280; a limit of 5000 bytes then puts
        // its chroma at 6400.
        in_off[s][0] = at;
        at = up(at + j->slots[s].iy.lim, al);
        in_off[s][1] = at;
        at = up(at + j->slots[s].ic.lim, al);
    }
    // Output sizes are rounded up to whole 32-bit words, so a last partial word still lies inside
    // its binding.
    uint64_t in_end = at, oy_off = at, oy_size = up(j->oy.lim, 4);
    at = up(at + oy_size, al);
    // A job without output chroma still gets 4 bytes, because a descriptor range may not be zero.
    uint64_t oc_off = at, oc_size = std::max<uint64_t>(up(j->oc.p ? j->oc.lim : 0, 4), 4);
    uint64_t total = oc_off + oc_size, range = g_vk.props.limits.maxStorageBufferRange;
    // Bindings must stay within the device's storage buffer range, and plane offsets are passed to
    // the shader as 32-bit values.
    if (in_end > range || oy_size > range || oc_size > range || total > range ||
        total > 0xFFFFFFFFull) {
        if (vid_quota(size_logs, 4))
            logf_(1,
                  "video: VIC job too large for the GPU (%llu bytes), composed in guest memory\n",
                  (unsigned long long)total);
        pm_unlock(&g_vic_lock);
        return 0;
    }
    vk_lock();
    int grown = grow_nl(total);
    vk_unlock();
    if (!grown) {
        if (vid_quota(mem_logs, 4))
            logf_(1, "video: no GPU memory for a VIC job, composed in guest memory\n");
        pm_unlock(&g_vic_lock);
        return 0;
    }

    // Parameters and planes.
    uint8_t *m = (uint8_t *)g_vic_mem->map;
    GpuParams p = {};
    p.fmt = j->fmt, p.sw = j->sw, p.sh = j->sh, p.nslots = 8;
    // Offset 0, since bindings 2 and 3 already start at oy_off and oc_off.
    p.ol = gpu_plane(j->oy, 0);
    p.oc = gpu_plane(j->oc, 0);
    // A linear plane whose pitch isn't a multiple of 4 has rows that start inside a word: with a
    // pitch of 1922, row 1 starts 2 bytes into one. One such plane, input or output, selects the
    // other pipeline for the whole job. Block-linear planes don't count.
    bool unaligned = (!j->oy.blk && j->oy.pitch % 4) || (j->oc.p && !j->oc.blk && j->oc.pitch % 4);
    int ok = 1;
    // Stops at the first plane that can't be read; the job is then given up as a whole, not
    // composed with a slot missing.
    for (int s = 0; s < VIC_SLOTS && ok; s++) {
        const VicSlot &v = j->slots[s];
        if (!use[s])
            continue;
        GpuSlot &g = p.slots[s];
        g.on = 1, g.sx0 = v.sx0, g.sy0 = v.sy0, g.dx0 = v.dx0, g.dy0 = v.dy0, g.w = v.w, g.h = v.h;
        for (int c = 0; c < 3; c++)
            for (int k = 0; k < 4; k++)
                g.mat[4 * c + k] = v.mat[c][k];
        g.mat_shift = (uint32_t)v.mat_shift, g.mat_enable = (uint32_t)v.mat_enable;
        g.alpha = v.alpha, g.clamp_lo = v.clamp_lo, g.clamp_hi = v.clamp_hi;
        g.iy = gpu_plane(v.iy, in_off[s][0]);
        g.ic = gpu_plane(v.ic, in_off[s][1]);
        unaligned |= (!v.iy.blk && v.iy.pitch % 4) || (!v.ic.blk && v.ic.pitch % 4);
        ok = (!v.iy.p || mem_read(m + in_off[s][0], v.iy.p, v.iy.lim) == 0) &&
             (!v.ic.p || mem_read(m + in_off[s][1], v.ic.p, v.ic.lim) == 0);
    }
    memcpy(m, &p, sizeof p);
    // Clears the rounding bytes behind each plane's limit, and the 4 placeholder bytes of a
    // missing chroma plane, which the reads below don't fill.
    memset(m + oy_off, 0, oy_size);
    memset(m + oc_off, 0, oc_size);
    // The outputs are loaded as well because whole planes are copied back: bytes the program
    // doesn't write must return to the guest unchanged.
    ok = ok && mem_read(m + oy_off, j->oy.p, j->oy.lim) == 0 &&
         (!j->oc.p || mem_read(m + oc_off, j->oc.p, j->oc.lim) == 0);
    if (!ok) {
        // A plane the game unmapped since the job was prepared: the CPU path says so.
        pm_unlock(&g_vic_lock);
        return 0;
    }
    // Pushes the host writes out before the submission, in case the memory isn't host-coherent.
    vkm_flush(g_vk.vma, g_vic_mem, 0, total);

    // Binding 1 starts at 0, not behind the parameters, so the offsets in in_off can be used in it
    // directly.
    VkDescriptorBufferInfo bi[4] = {{g_vic_buf, 0, sizeof(GpuParams)},
                                    {g_vic_buf, 0, in_end},
                                    {g_vic_buf, oy_off, oy_size},
                                    {g_vic_buf, oc_off, oc_size}};
    VkWriteDescriptorSet w[4] = {};
    for (uint32_t i = 0; i < 4; i++) {
        w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w[i].dstSet = g_vic_set;
        w[i].dstBinding = i;
        w[i].descriptorCount = 1;
        w[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        w[i].pBufferInfo = &bi[i];
    }
    // The set may be rewritten here because the previous job's fence was waited for under
    // g_vic_lock. It has to be, as the offsets differ between jobs and the buffer may be a new
    // one.
    vkUpdateDescriptorSets(g_vk.dev, 4, w, 0, nullptr);

    VkCommandBufferBeginInfo cb{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    cb.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkResetCommandBuffer(g_vic_cb, 0);
    vkBeginCommandBuffer(g_vic_cb, &cb);
    vkCmdBindPipeline(g_vic_cb, VK_PIPELINE_BIND_POINT_COMPUTE,
                      unaligned ? g_vic_pipe_unaligned : g_vic_pipe);
    vkCmdBindDescriptorSets(g_vic_cb, VK_PIPELINE_BIND_POINT_COMPUTE, g_vic_layout, 0, 1,
                            &g_vic_set, 0, nullptr);
    // Rounds up so that a partial group at the right or bottom edge is dispatched too: a width of
    // 1366 gives 43 columns of groups, where 42 would stop at 1344.
    vkCmdDispatch(g_vic_cb, (j->sw + 31) / 32, (j->sh + 7) / 8, 1);
    // Makes the shader's writes available to the host; waiting for the fence alone doesn't do
    // that.
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(g_vic_cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                         0, 1, &mb, 0, nullptr, 0, nullptr);
    vkEndCommandBuffer(g_vic_cb);

    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &g_vic_cb;
    // Submitting to a queue needs external synchronisation, so the renderer lock covers this call
    // but not the wait that follows.
    vk_lock();
    VkResult r = vkQueueSubmit(g_vk.compute, 1, &si, g_vic_fence);
    vk_unlock();
    if (r == VK_ERROR_DEVICE_LOST) {
        logf_(0, "vulkan: device lost on VIC submit\n");
        vk_report_device_fault();
        fatal("vulkan: the GPU device was lost (driver reset or crash)");
    }
    // The fence wasn't submitted and stays unsignalled, so the next job can use it as it is.
    if (r != VK_SUCCESS) {
        pm_unlock(&g_vic_lock);
        return 0;
    }
    VK_OK(vkWaitForFences(g_vk.dev, 1, &g_vic_fence, VK_TRUE, UINT64_MAX));
    // A fence has to be unsignalled when it is next submitted.
    vkResetFences(g_vk.dev, 1, &g_vic_fence);
    // The counterpart of the flush: drops stale host cache lines before the results are read.
    vkm_invalidate(g_vk.vma, g_vic_mem, 0, total);
    // Copies the plane's own limit, not the rounded size, so no guest byte behind the plane is
    // touched.
    mem_write(j->oy.p, m + oy_off, j->oy.lim);
    gpu_mem_changed(j->oy.p, j->oy.lim);
    if (j->oc.p) {
        mem_write(j->oc.p, m + oc_off, j->oc.lim);
        gpu_mem_changed(j->oc.p, j->oc.lim);
    }
    pm_unlock(&g_vic_lock);
    return 1;
}

} // namespace

void vk_vic_slots(Renderer *r)
{
    r->vic_compose = vk_vic_compose;
}

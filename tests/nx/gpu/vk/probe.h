// Reading textures back the way shaders see them: the probe compute shader (probe.comp, one
// variant per sampler type) samples or fetches the texels the test names and hands back
// their bits, so a test checks what a draw would read, through the sampler and view it
// binds. Also small images of the test's own, uploaded and left ready for sampling.
//
// All calls run under the renderer lock; each run records into the frame's command buffer
// and waits for it (vk_finish).
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <array>
#include <vector>

#include "nx/gpu/vk/surfaces.h"
#include "nx/gpu/vk/vk.h"

namespace probe {

using Texel = std::array<uint32_t, 4>;

// Handles for one shader variant: make() fills them, any number of run() calls share them,
// destroy() gives them up. A copy refers to the same Vulkan objects, so only one copy may be
// destroyed.
struct Probe {
    VkDescriptorSetLayout dsl = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipe = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
};

// `bytes` is the size of the SPIR-V in bytes, not in words. A failing Vulkan call is reported
// through EXPECT_EQ and does not end the function.
inline Probe make(const uint32_t *spv, size_t bytes)
{
    Probe p;
    // The shader and run() must agree on these numbers: 0 is the texture with its sampler, 1 the
    // texels asked for, 2 the results.
    VkDescriptorSetLayoutBinding b[3] = {
        {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT},
        {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT},
        {2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT}};
    VkDescriptorSetLayoutCreateInfo dci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    dci.bindingCount = 3;
    dci.pBindings = b;
    EXPECT_EQ(vkCreateDescriptorSetLayout(g_vk.dev, &dci, nullptr, &p.dsl), VK_SUCCESS);
    // Four bytes, for the entry count that run() pushes as one uint32_t.
    VkPushConstantRange pc{VK_SHADER_STAGE_COMPUTE_BIT, 0, 4};
    VkPipelineLayoutCreateInfo lci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    lci.setLayoutCount = 1;
    lci.pSetLayouts = &p.dsl;
    lci.pushConstantRangeCount = 1;
    lci.pPushConstantRanges = &pc;
    EXPECT_EQ(vkCreatePipelineLayout(g_vk.dev, &lci, nullptr, &p.layout), VK_SUCCESS);
    VkShaderModuleCreateInfo sci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    sci.codeSize = bytes;
    sci.pCode = spv;
    VkShaderModule m = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateShaderModule(g_vk.dev, &sci, nullptr, &m), VK_SUCCESS);
    VkComputePipelineCreateInfo ci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = m;
    ci.stage.pName = "main";
    ci.layout = p.layout;
    EXPECT_EQ(vkCreateComputePipelines(g_vk.dev, VK_NULL_HANDLE, 1, &ci, nullptr, &p.pipe),
              VK_SUCCESS);
    // Vulkan needs the module only while the pipeline is being created, so it can go here and
    // Probe need not keep it.
    vkDestroyShaderModule(g_vk.dev, m, nullptr);
    // A set takes one image sampler and two storage buffers, so 64 sets need 64 and 128
    // descriptors. Change these together with maxSets and the bindings above.
    VkDescriptorPoolSize sz[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 64},
                                  {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 128}};
    VkDescriptorPoolCreateInfo pci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // run() gives its set back with vkFreeDescriptorSets, which is only allowed on a pool made
    // with this flag.
    pci.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pci.maxSets = 64;
    pci.poolSizeCount = 2;
    pci.pPoolSizes = sz;
    EXPECT_EQ(vkCreateDescriptorPool(g_vk.dev, &pci, nullptr, &p.pool), VK_SUCCESS);
    return p;
}
// `words` must be a real array: for a pointer, sizeof would give the size of the pointer instead
// of the code.
#define PROBE_MAKE(words) probe::make(words, sizeof(words))

// Destroys at once, without deferral, so no pending command buffer may still use the probe. run()
// meets this by waiting before it returns its results. The reset leaves null handles, which
// Vulkan's destroy calls ignore.
inline void destroy(Probe &p)
{
    vkDestroyDescriptorPool(g_vk.dev, p.pool, nullptr);
    vkDestroyPipeline(g_vk.dev, p.pipe, nullptr);
    vkDestroyPipelineLayout(g_vk.dev, p.layout, nullptr);
    vkDestroyDescriptorSetLayout(g_vk.dev, p.dsl, nullptr);
    p = Probe{};
}

// Packs floats bit for bit, with no conversion: 1.0f is stored as 0x3F800000, not as the integer
// 1.
inline Texel ftexel(float a, float b, float c, float d)
{
    Texel t;
    const float f[4] = {a, b, c, d};
    memcpy(t.data(), f, 16);
    return t;
}
// The reverse of ftexel(), for results that hold float bits.
inline std::array<float, 4> as_float(const Texel &t)
{
    std::array<float, 4> f;
    memcpy(f.data(), t.data(), 16);
    return f;
}

// One result per entry of `at`, read through view and sampler in `layout`. Records what
// the frame holds so far, then waits.
inline std::vector<Texel> run(const Probe &p, VkImageView view, VkSampler sampler,
                              VkImageLayout layout, const std::vector<Texel> &at)
{
    // A Texel is four 32-bit words, so 16 bytes go in and 16 come out per entry: 3 entries make
    // two buffers of 48 bytes. `at` needs at least one entry, since Vulkan does not allow a buffer
    // of size 0.
    const uint64_t bytes = at.size() * 16;
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bci.size = bytes;
    bci.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    VkBuffer in = VK_NULL_HANDLE, out = VK_NULL_HANDLE;
    VkmAlloc *in_mem = nullptr, *out_mem = nullptr;
    EXPECT_EQ(vkm_create_buffer(g_vk.vma, &bci, VKM_UPLOAD, &in, &in_mem), VK_SUCCESS);
    EXPECT_EQ(vkm_create_buffer(g_vk.vma, &bci, VKM_READBACK, &out, &out_mem), VK_SUCCESS);
    if (!in || !out)
        return {};
    memcpy(in_mem->map, at.data(), bytes);
    // The flush has to follow the memcpy and precede the submission, so that the device sees the
    // entries even in memory that is not host-coherent.
    vkm_flush(g_vk.vma, in_mem, 0, bytes);

    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = p.pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &p.dsl;
    VkDescriptorSet set = VK_NULL_HANDLE;
    EXPECT_EQ(vkAllocateDescriptorSets(g_vk.dev, &ai, &set), VK_SUCCESS);
    VkDescriptorImageInfo ii{sampler, view, layout};
    VkDescriptorBufferInfo bi[2] = {{in, 0, bytes}, {out, 0, bytes}};
    VkWriteDescriptorSet w[3] = {};
    // Binding 0 takes the image info; bindings 1 and 2 take bi[0] (in) and bi[1] (out), hence the
    // i - 1.
    for (int i = 0; i < 3; i++) {
        w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w[i].dstSet = set;
        w[i].dstBinding = (uint32_t)i;
        w[i].descriptorCount = 1;
        w[i].descriptorType =
            i ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER : VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        if (i)
            w[i].pBufferInfo = &bi[i - 1];
        else
            w[i].pImageInfo = &ii;
    }
    vkUpdateDescriptorSets(g_vk.dev, 3, w, 0, nullptr);

    VkCommandBuffer cb = vk_cmd();
    // Earlier transfers into the image (uploads) before the shader reads it.
    VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    // A global memory barrier, because only the view is known here and not its image. It changes
    // no layout: the image must already be in `layout` when the dispatch executes.
    mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
    mb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    mb.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT;
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    vkCmdPipelineBarrier2(cb, &di);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, p.pipe);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, p.layout, 0, 1, &set, 0, nullptr);
    const uint32_t n = (uint32_t)at.size();
    vkCmdPushConstants(cb, p.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 4, &n);
    // Rounds up to whole groups, counting on a shader group of 64 invocations: 64 entries give 1
    // group, 65 give 2. The last group can run past the end of the list, which is why the exact
    // count is pushed as well.
    vkCmdDispatch(cb, (n + 63) / 64, 1, 1);
    // di still points at mb, so changing mb in place changes what the second barrier does. Waiting
    // for the GPU alone does not make shader writes visible to the host; this does.
    mb.srcStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    mb.srcAccessMask = VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    mb.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    vkCmdPipelineBarrier2(cb, &di);
    // The descriptor set and both buffers are in use until this wait is over, so reading the
    // results and freeing anything must stay below it.
    vk_finish();

    vkm_invalidate(g_vk.vma, out_mem, 0, bytes);
    std::vector<Texel> res(at.size());
    memcpy(res.data(), out_mem->map, bytes);
    vkFreeDescriptorSets(g_vk.dev, p.pool, 1, &set);
    vkm_destroy_buffer(g_vk.vma, in, in_mem);
    vkm_destroy_buffer(g_vk.vma, out, out_mem);
    return res;
}

// A test image: 2D, `levels` levels (each level's tight texels in data[level]), in
// shader-read layout when this returns.
struct Image {
    VkImage img = VK_NULL_HANDLE;
    VkmAlloc *mem = nullptr;
    VkImageView view = VK_NULL_HANDLE;
};

// `bpp` is bytes per texel and data[0] the largest level. The texels are copied to staging memory,
// so `data` may go once this returns. The upload is only recorded, with no wait here; a later
// run() executes it ahead of its own dispatch.
inline Image image(VkFormat fmt, uint32_t w, uint32_t h, uint32_t bpp,
                   const std::vector<std::vector<uint8_t>> &data, VkImageAspectFlags aspect)
{
    Image im;
    const uint32_t levels = (uint32_t)data.size();
    VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = fmt;
    ci.extent = {w, h, 1};
    ci.mipLevels = levels;
    ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    EXPECT_EQ(vkm_create_image(g_vk.vma, &ci, VKM_DEVICE, &im.img, &im.mem), VK_SUCCESS);
    VkCommandBuffer cb = vk_cmd();
    // Starting from UNDEFINED lets the old contents be dropped, which is fine for a new image
    // whose levels are filled in full below.
    vk_barrier(cb, im.img, aspect, VK_PIPELINE_STAGE_2_NONE, 0, VK_IMAGE_LAYOUT_UNDEFINED,
               VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    for (uint32_t l = 0; l < levels; l++) {
        // Each side halves per level but stops at 1: an 8x2 image has levels 8x2, 4x1, 2x1 and
        // 1x1. Without the max, the height of level 2 would be 0.
        const uint32_t lw = std::max(1u, w >> l), lh = std::max(1u, h >> l);
        EXPECT_EQ(data[l].size(), (size_t)lw * lh * bpp);
        VkBuffer buf;
        uint64_t off;
        void *p = vk_stage(data[l].size(), 16, &buf, &off);
        EXPECT_NE(p, nullptr);
        if (!p)
            break;
        memcpy(p, data[l].data(), data[l].size());
        // Row length and image height stay 0, which tells Vulkan the rows are tightly packed, as
        // the size check above expects.
        VkBufferImageCopy r{};
        r.bufferOffset = off;
        r.imageSubresource = {aspect, l, 0, 1};
        r.imageExtent = {lw, lh, 1};
        vkCmdCopyBufferToImage(cb, buf, im.img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r);
    }
    // Makes the upload visible to compute shaders only, which is what run() uses; sampling in
    // another stage would need a barrier of its own.
    vk_barrier(cb, im.img, aspect, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,
               VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
               VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
               VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = im.img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = fmt;
    vi.subresourceRange = {aspect, 0, levels, 0, 1};
    EXPECT_EQ(vkCreateImageView(g_vk.dev, &vi, nullptr, &im.view), VK_SUCCESS);
    return im;
}

// Unlike a Probe, an image may still be used by recorded commands, so its handles go to the
// deferred release. Clearing `im` keeps them from being handed over twice.
inline void destroy(Image &im)
{
    vk_defer_image(im.img, im.mem, im.view, VK_NULL_HANDLE);
    im = Image{};
}

// The image bytes of one level and layer (one aspect), copied out of the image.
inline std::vector<uint8_t> image_bytes(Surf *t, uint32_t level, uint32_t layer,
                                        VkImageAspectFlags aspect, uint64_t bytes)
{
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // `bytes` is the caller's figure and must cover the level tightly packed: level 1 of a 16x16
    // surface with 4-byte texels needs 8 * 8 * 4 = 256.
    bci.size = bytes;
    bci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer buf;
    VkmAlloc *mem;
    EXPECT_EQ(vkm_create_buffer(g_vk.vma, &bci, VKM_READBACK, &buf, &mem), VK_SUCCESS);
    VkCommandBuffer cb = vk_cmd();
    // Nothing here moves the surface back, so its next user has to ask for its own layout through
    // vk_surf_use.
    vk_surf_use(cb, t, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,
                VK_ACCESS_2_TRANSFER_READ_BIT);
    VkBufferImageCopy r{};
    r.imageSubresource = {aspect, level, layer, 1};
    // Only a 3D surface has depth that shrinks with the level: 8 slices are 2 at level 2, all
    // copied together, and `layer` must then be 0. Otherwise the one named layer is copied.
    const bool is3d = t->type == VK_IMAGE_VIEW_TYPE_3D;
    r.imageExtent = {std::max(1u, t->w >> level), std::max(1u, t->h >> level),
                     is3d ? std::max(1u, t->depth3d >> level) : 1};
    vkCmdCopyImageToBuffer(cb, t->img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf, 1, &r);
    VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
    mb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    mb.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    vkCmdPipelineBarrier2(cb, &di);
    vk_finish();
    vkm_invalidate(g_vk.vma, mem, 0, bytes);
    // Copied out of the mapping before the buffer behind it is destroyed.
    std::vector<uint8_t> v((const uint8_t *)mem->map, (const uint8_t *)mem->map + bytes);
    vkm_destroy_buffer(g_vk.vma, buf, mem);
    return v;
}

} // namespace probe

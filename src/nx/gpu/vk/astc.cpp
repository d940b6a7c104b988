// ASTC decode on the GPU (see astc.h). The decoder's objects are made on first use and
// kept for the run; a level is decoded in bands of block rows that fit the scratch buffer
// and the device's limits, each band staged, dispatched and copied into the image.
#include "nx/gpu/vk/astc.h"

#include <string.h>

#include <algorithm>
#include <atomic>

#include "astc_spv.h"
#include "common/utilities/log.h"
#include "nx/gpu/vk/vk.h"

namespace {

// Records, into the caller's command buffer, compute passes that expand ASTC blocks to RGBA8 in
// one device-memory scratch buffer, each followed by a copy to the image. vk_astc_upload first
// calls astc_init, then works slice by slice and band by band. Every band writes the scratch from
// offset 0, so two barriers per band keep dispatch and copy from overlapping. AstcParams is the
// push constant block: the layout's range, the value pushed and the shader must agree on its five
// 32-bit words.
struct AstcParams {
    uint32_t width, height, block_width, block_height, srgb;
};

} // namespace

static VkDescriptorSetLayout g_astc_ds;
static VkPipelineLayout g_astc_layout;
static VkPipeline g_astc_pipe;
static VkBuffer g_astc_scratch;
static VkmAlloc *g_astc_mem;
// g_astc_cap is the size the scratch buffer was really made with; g_astc_cap_limit is a ceiling
// for one pass. The smaller of the two counts.
static uint64_t g_astc_cap, g_astc_cap_limit = 8u << 20;
// Set by the first level refused for its width, so the message appears once per run.
static std::atomic<int> g_said_limits;
uint64_t g_vk_astc_passes;

void vk_astc_limit(uint64_t bytes)
{
    // A value above the scratch size changes nothing. One smaller than a single row of blocks
    // makes the upload return 0.
    g_astc_cap_limit = bytes;
}

// A device that cannot make the decoder cannot show these textures at all.
static void astc_init(void)
{
    // The pipeline handle stands for the whole group of objects, since a failure in any other step
    // goes to fatal.
    if (g_astc_pipe)
        return;
    // Binding 0 is the staged blocks and binding 1 the scratch texels, the same order as bi[] in
    // vk_astc_upload.
    VkDescriptorSetLayoutBinding b[2] = {
        {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT},
        {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT}};
    VkDescriptorSetLayoutCreateInfo dci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    dci.bindingCount = 2;
    dci.pBindings = b;
    if (!VK_OK(vkCreateDescriptorSetLayout(g_vk.dev, &dci, nullptr, &g_astc_ds)))
        fatal("vulkan: cannot create the ASTC descriptor layout");
    VkPushConstantRange pc{VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(AstcParams)};
    VkPipelineLayoutCreateInfo lci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    lci.setLayoutCount = 1;
    lci.pSetLayouts = &g_astc_ds;
    lci.pushConstantRangeCount = 1;
    lci.pPushConstantRanges = &pc;
    if (!VK_OK(vkCreatePipelineLayout(g_vk.dev, &lci, nullptr, &g_astc_layout)))
        fatal("vulkan: cannot create the ASTC pipeline layout");
    VkShaderModuleCreateInfo sci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    sci.codeSize = sizeof(astc_spv);
    sci.pCode = astc_spv;
    VkShaderModule mod = VK_NULL_HANDLE;
    if (!VK_OK(vkCreateShaderModule(g_vk.dev, &sci, nullptr, &mod)))
        fatal("vulkan: cannot load the ASTC shader");
    VkComputePipelineCreateInfo ci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = mod;
    ci.stage.pName = "main";
    ci.layout = g_astc_layout;
    const bool made =
        VK_OK(vkCreateComputePipelines(g_vk.dev, VK_NULL_HANDLE, 1, &ci, nullptr, &g_astc_pipe));
    // A shader module is not needed once pipeline creation returns, so it goes before the result
    // is tested and both outcomes release it.
    vkDestroyShaderModule(g_vk.dev, mod, nullptr);
    if (!made)
        fatal("vulkan: cannot create the ASTC compute pipeline");
    // A pass may bind the whole scratch as one storage buffer, so its size may not exceed the
    // device's range for one.
    g_astc_cap = std::min<uint64_t>(8u << 20, g_vk.props.limits.maxStorageBufferRange);
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bci.size = g_astc_cap;
    bci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    if (!VK_OK(vkm_create_buffer(g_vk.vma, &bci, VKM_DEVICE, &g_astc_scratch, &g_astc_mem)))
        fatal("vulkan: cannot allocate ASTC scratch memory");
}

// A VkMemoryBarrier2 names no buffer: it orders all memory accesses of the given stages and kinds.
static void buffer_barrier(VkCommandBuffer cb, VkPipelineStageFlags2 src, VkAccessFlags2 src_access,
                           VkPipelineStageFlags2 dst, VkAccessFlags2 dst_access)
{
    VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    mb.srcStageMask = src;
    mb.srcAccessMask = src_access;
    mb.dstStageMask = dst;
    mb.dstAccessMask = dst_access;
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    vkCmdPipelineBarrier2(cb, &di);
}

// Needs a non-zero w and block size, as both are divided by. A 0 from inside the loops leaves the
// earlier bands recorded in cb.
int vk_astc_upload(VkCommandBuffer cb, Surf *t, const uint8_t *blocks, uint32_t w, uint32_t h,
                   uint32_t depth, uint32_t level, uint32_t layer)
{
    astc_init();
    const uint32_t bw = t->f.bw, bh = t->f.bh;
    // Partial blocks at the edges count as whole ones: 100 texels in blocks of 8 give (100 + 7) /
    // 8 = 13.
    const uint32_t nx = (w + bw - 1) / bw, ny = (h + bh - 1) / bh;
    const VkPhysicalDeviceLimits &lim = g_vk.props.limits;
    // Block rows per band, the least of what the scratch, one storage buffer range and the group
    // count allow. For 4096x4096 with 8x8 blocks a row decodes to 8 * 4096 * 4 = 131072 bytes, so
    // 8 MiB holds 64 rows and the 512 rows take 8 bands.
    const uint64_t rows = std::min<uint64_t>(
        {std::min(g_astc_cap, g_astc_cap_limit) / ((uint64_t)bh * w * 4),
         lim.maxStorageBufferRange / ((uint64_t)nx * 16), lim.maxComputeWorkGroupCount[1]});
    // Zero rows must stop here, because the band loop advances by `rows` and would never end.
    if (!rows || (nx + 31) / 32 > lim.maxComputeWorkGroupCount[0]) {
        // Not fatal: the texture is left out and the game goes on.
        if (!g_said_limits.exchange(1))
            logf_(0,
                  "vulkan: a %ux%u ASTC texture level is wider than the GPU can decode (not "
                  "drawn)\n",
                  w, h);
        return 0;
    }
    const AstcParams base{w, 0, bw, bh, t->f.vk == VK_FORMAT_R8G8B8A8_SRGB};
    // An ASTC block takes 16 bytes whatever its texel footprint.
    const uint64_t slice = (uint64_t)nx * ny * 16;
    for (uint32_t z = 0; z < depth; z++) {
        for (uint32_t y = 0; y < ny; y += (uint32_t)rows) {
            const uint32_t band = (uint32_t)std::min<uint64_t>(rows, ny - y);
            const uint64_t bytes = (uint64_t)band * nx * 16;
            VkBuffer sbuf;
            uint64_t soff;
            void *p = vk_stage(bytes, 16, &sbuf, &soff);
            if (!p)
                return 0;
            memcpy(p, blocks + z * slice + (uint64_t)y * nx * 16, bytes);
            // Each band needs a set of its own: the earlier ones are already bound in commands
            // that have yet to run.
            VkDescriptorSet set = vk_desc_alloc(g_astc_ds);
            if (!set)
                return 0;
            AstcParams pc = base;
            // The last band stops at the level's edge, not the block's. With h = 100, 8-texel
            // blocks and 8 rows per band, the second band is min(100 - 64, 5 * 8) = 36 texels
            // high.
            pc.height = std::min(h - y * bh, band * bh);
            const uint64_t out = (uint64_t)pc.height * w * 4;
            VkDescriptorBufferInfo bi[2] = {{sbuf, soff, bytes}, {g_astc_scratch, 0, out}};
            VkWriteDescriptorSet wr[2] = {};
            for (int i = 0; i < 2; i++) {
                wr[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
                wr[i].dstSet = set;
                wr[i].dstBinding = (uint32_t)i;
                wr[i].descriptorCount = 1;
                wr[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
                wr[i].pBufferInfo = &bi[i];
            }
            vkUpdateDescriptorSets(g_vk.dev, 2, wr, 0, nullptr);
            // The previous band's copy has read the scratch rows before they are written.
            buffer_barrier(cb, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                           VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                           VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
            vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, g_astc_pipe);
            vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, g_astc_layout, 0, 1, &set,
                                    0, nullptr);
            vkCmdPushConstants(cb, g_astc_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(pc), &pc);
            vkCmdDispatch(cb, (nx + 31) / 32, band, 1);
            // Without this the copy could read texels the shader has not finished writing.
            buffer_barrier(cb, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                           VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                           VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
            // Row length and image height stay 0, which means tightly packed rows of w texels.
            VkBufferImageCopy r{};
            // A 3D image has one array layer and picks the slice by z offset; the other types pick
            // by layer, so their depth must be 1.
            r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level,
                                  t->type == VK_IMAGE_VIEW_TYPE_3D ? 0 : layer, 1};
            r.imageOffset = {0, (int32_t)(y * bh), (int32_t)z};
            r.imageExtent = {w, pc.height, 1};
            vkCmdCopyBufferToImage(cb, g_astc_scratch, t->img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                   1, &r);
            g_vk_astc_passes++;
        }
    }
    return 1;
}

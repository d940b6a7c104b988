// Surfaces on lavapipe, for tests: the headless renderer under validation (synchronization
// checks on), guest memory mapped into the GPU address space, a block-linear layout of the
// test's own built by walking memory in GOB order, clears recorded on the GPU into a
// target, and a fresh surface table per case.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <random>
#include <vector>

#include "common/vk_env.h"
#include "nx/gpu/gpu_mem.h"
#include "nx/gpu/vk/surfaces.h"
#include "nx/gpu/vk/vk.h"
#include "nx/hle/services/nvdrv.h"
#include "nx/memory/memory.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/runtime.h"

namespace surftest {

// Guest memory at CPU, seen by the GPU at GVA.
constexpr uint64_t CPU = 0x40000000, GVA = 0x500000000, SIZE = 0x4000000;

inline std::unique_ptr<VkEnv> g_env;

inline void start_renderer(const char *name)
{
    setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1);
    g_env = std::make_unique<VkEnv>(false);
    mem_init();
    EXPECT_EQ(mem_map(CPU, SIZE, MS_NORMAL, PERM_RW), 0);
    EXPECT_EQ(gmmu_map(GVA, CPU, SIZE), 0);
    g_opt_headless = 1;
    video_init(name);
}

// Guest bytes by GPU address, straight through guest memory (no hooks, no stamps: what the
// game's CPU does).
inline std::vector<uint8_t> guest(uint64_t gva, uint64_t n)
{
    std::vector<uint8_t> v(n);
    EXPECT_EQ(mem_read(v.data(), CPU + (gva - GVA), n), 0);
    return v;
}
inline void set_guest(uint64_t gva, const std::vector<uint8_t> &v)
{
    EXPECT_EQ(mem_write(CPU + (gva - GVA), v.data(), v.size()), 0);
}
inline std::vector<uint8_t> noise(uint64_t n, uint32_t seed)
{
    std::mt19937 r(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t &b : v)
        b = (uint8_t)r();
    return v;
}

// Block-linear layout, built independently of the renderer: memory is walked in order,
// block by block (across, then down, then by depth), GOB by GOB inside a block (down, then
// by depth), byte by byte inside a GOB, and each byte's position on the surface recorded.
// at(x_bytes, y, z) is then its offset. Block height and depth are those the surface uses.
struct BlLayout {
    uint32_t wb, h, d, gobs_x, blocks_y, blocks_z, bh, bd;
    std::vector<uint64_t> off; // by (z * h + y) * wb + x

    BlLayout(uint32_t w_bytes, uint32_t height, uint32_t depth, uint32_t bh_, uint32_t bd_)
        : wb(w_bytes), h(height), d(depth), bh(bh_), bd(bd_)
    {
        // A block is never taller or deeper than the surface needs.
        const uint32_t rows = (h + 7) / 8;
        while (bh > 0 && (1u << (bh - 1)) >= rows)
            bh--;
        while (bd > 0 && (1u << (bd - 1)) >= d)
            bd--;
        gobs_x = (wb + 63) / 64;
        blocks_y = (rows + (1u << bh) - 1) >> bh;
        blocks_z = (d + (1u << bd) - 1) >> bd;
        off.assign((uint64_t)wb * h * d, UINT64_MAX);
        uint64_t o = 0;
        for (uint32_t bz = 0; bz < blocks_z; bz++)
            for (uint32_t by = 0; by < blocks_y; by++)
                for (uint32_t bx = 0; bx < gobs_x; bx++)
                    for (uint32_t gz = 0; gz < (1u << bd); gz++)
                        for (uint32_t gy = 0; gy < (1u << bh); gy++)
                            for (uint32_t i = 0; i < 512; i++, o++) {
                                // A GOB offset's bits, low to high: x bits 0-3, y bit 0,
                                // x bit 4, y bits 1-2, x bit 5.
                                uint32_t x = bx * 64 + (((i >> 8) & 1) << 5) +
                                             (((i >> 5) & 1) << 4) + (i & 15);
                                uint32_t y =
                                    (by << bh | gy) * 8 + (((i >> 6) & 3) << 1) + ((i >> 4) & 1);
                                uint32_t z = bz << bd | gz;
                                if (x < wb && y < h && z < d)
                                    off[((uint64_t)z * h + y) * wb + x] = o;
                            }
        size = o;
    }
    uint64_t size; // bytes of the whole layout
    uint64_t at(uint32_t x, uint32_t y, uint32_t z = 0) const
    {
        return off[((uint64_t)z * h + y) * wb + x];
    }
};

inline VkClearValue clear_value(const uint32_t words[4], bool depth)
{
    VkClearValue v{};
    if (depth)
        memcpy(&v.depthStencil.depth, &words[0], 4);
    else
        memcpy(v.color.uint32, words, 16);
    return v;
}

// Clears the host pixels [x0, x1) x [y0, y1) of every layer of s on the GPU, as a draw
// would, and counts the change of content.
inline void gpu_clear(Surf *s, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                      const uint32_t words[4])
{
    VkCommandBuffer cb = vk_cmd();
    const bool depth = s->f.depth;
    if (depth)
        vk_surf_use(cb, s, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                    VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                        VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                    VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                        VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
    else
        vk_surf_use(cb, s, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                    VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                    VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    VkRenderingAttachmentInfo a{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    a.imageView = depth ? s->att : vk_rt_attachment(s, 1);
    a.imageLayout = depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                          : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    a.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {s->sw, s->sh}};
    ri.layerCount = s->layers;
    if (depth) {
        ri.pDepthAttachment = &a;
        if (s->f.stencil)
            ri.pStencilAttachment = &a;
    } else {
        ri.colorAttachmentCount = 1;
        ri.pColorAttachments = &a;
    }
    vkCmdBeginRendering(cb, &ri);
    VkClearAttachment ca{};
    ca.aspectMask = depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    ca.clearValue = clear_value(words, depth);
    VkClearRect r{{{(int32_t)x0, (int32_t)y0}, {x1 - x0, y1 - y0}}, 0, s->layers};
    vkCmdClearAttachments(cb, 1, &ca, 1, &r);
    vkCmdEndRendering(cb);
    s->wgen++;
}

// Every surface freed, so the next case starts from an empty table.
inline void forget_surfaces(void)
{
    for (Surf *head : g_surfh)
        for (Surf *s = head; s; s = s->next)
            s->last_used = 0;
    vk_surf_evict(1);
    EXPECT_EQ(g_rt_first, nullptr);
}

} // namespace surftest

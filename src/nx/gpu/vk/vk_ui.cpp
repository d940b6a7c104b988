// The UI pass (see vk_ui.h): the atlas texture, the quad pipeline, and the drawing of the
// front end's list into the swapchain image.
//
// Objects made once (set layout, pipeline layout, pool, samplers) are retried every frame
// until they exist; the pipeline is remade when the swapchain's format changes. A quad is
// six vertices of 20 bytes (two triangles) from the frame's upload ring.
//
// The atlas's descriptor sets come in two pairs (smooth and sharp): a new atlas is written
// into the pair the last frames did not use, once the submission that used that pair last
// has finished, so a set is never rewritten while a pending command buffer reads it.
#include "nx/gpu/vk/vk_ui.h"

#include <string.h>

#include "common/utilities/log.h"
#include "nx/gpu/vk/pipeline.h"
#include "nx/gpu/vk/present.h"
#include "nx/gpu/vk/vk.h"
#include "nx/runtime/platform/input_prompts.h"
#include "nx/runtime/platform/onscreen.h"
#include "nx/runtime/platform/overlay.h"
#include "nx/runtime/platform/ui.h"

// Records the commands that blend the front end's quads over a swapchain image. The hook installed
// by vk_ui_slots leads to vk_ui_draw, which gathers quads and a changed atlas under the UI lock,
// then gets the pipeline, view and vertices and draws. The statics have no lock of their own and
// rely on the renderer lock. Each draw stamps its descriptor pair and pipeline with a submission
// number, which write_sets and make_pipeline check before changing either. A step that fails ends
// the pass before the swapchain image is touched, and the next frame tries again.
enum { UI_QUADS = 4096, VERTEX_BYTES = 20, QUAD_BYTES = 6 * VERTEX_BYTES };

// The layout is shared with the attribute table in make_pipeline: position at byte 0, atlas
// coordinates at 8, colour at 16. A field moved here must move there too, and the assertion below
// catches only a change of total size.
struct UiVertex {
    float x, y, u, v;
    uint32_t rgba;
};
static_assert(sizeof(UiVertex) == VERTEX_BYTES);

// Push constants for both shader stages: the swapchain extent in pixels, and g_vk.sc_srgb as 1 or
// 0. The pad word fills the block to 16 bytes.
struct UiPush {
    float w, h;
    uint32_t srgb, pad;
};
static_assert(sizeof(UiPush) == 16);

// Filled under the UI lock but read after it is released, which works because the presenting
// thread alone uses this array. At most 4096 quads, or 491520 vertex bytes, are drawn in a frame.
static KivUiQuad g_quads[UI_QUADS];

static VkDescriptorSetLayout g_dsl;
static VkPipelineLayout g_layout;
static VkDescriptorPool g_pool;
static VkDescriptorSet g_sets[2][2]; // [pair][sharp]
static uint64_t g_pair_used[2];      // the submission that used each pair last
static int g_pair;                   // the pair pointed at the current atlas
static VkSampler g_samplers[2];      // 0 linear, 1 nearest
static VkPipeline g_pipe;
// The colour format is baked into g_pipe, so a different swapchain format makes the pipeline
// unusable.
static VkFormat g_pipe_format;
static uint64_t g_pipe_used; // the submission that drew with g_pipe last

static VkImage g_atlas;
static VkmAlloc *g_atlas_mem;
static VkImageView g_atlas_view;
// Set only once the descriptor sets point at the new atlas, so size and version always describe
// the texture being sampled. The version starts at 0, so the front end's first atlas needs another
// number.
static int g_atlas_w, g_atlas_h, g_atlas_version;

// A cache of views keyed by image handle. The slot number has no relation to the swapchain's image
// index.
static VkImage g_sc_img[VK_SC_MAX];
static VkImageView g_sc_view[VK_SC_MAX];

// ---- the objects made once ----

static void drop_objects(void)
{
    // Runs only when make_objects fails, before any command could use these objects, so nothing
    // has to be waited for. The null checks allow for a set made only in part, and clearing the
    // handles lets the next attempt start afresh.
    if (g_pool)
        vkDestroyDescriptorPool(g_vk.dev, g_pool, nullptr);
    if (g_layout)
        vkDestroyPipelineLayout(g_vk.dev, g_layout, nullptr);
    if (g_dsl)
        vkDestroyDescriptorSetLayout(g_vk.dev, g_dsl, nullptr);
    for (VkSampler &s : g_samplers) {
        if (s)
            vkDestroySampler(g_vk.dev, s, nullptr);
        s = VK_NULL_HANDLE;
    }
    g_pool = VK_NULL_HANDLE;
    g_layout = VK_NULL_HANDLE;
    g_dsl = VK_NULL_HANDLE;
}

// Makes all the fixed objects or none. The pool is created last, and a failure anywhere clears it
// through drop_objects, so a non-null g_pool proves that the layouts, samplers and sets exist as
// well.
static bool make_objects(void)
{
    if (g_pool)
        return true;
    VkDescriptorSetLayoutBinding b{};
    b.binding = 0;
    b.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    b.descriptorCount = 1;
    b.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.bindingCount = 1;
    li.pBindings = &b;
    VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                             sizeof(UiPush)};
    // Four sets of one descriptor each: two pairs, each with a smooth and a sharp set.
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 4};
    VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pi.maxSets = 4;
    pi.poolSizeCount = 1;
    pi.pPoolSizes = &size;
    bool ok = VK_OK(vkCreateDescriptorSetLayout(g_vk.dev, &li, nullptr, &g_dsl));
    if (ok) {
        VkPipelineLayoutCreateInfo pl{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        pl.setLayoutCount = 1;
        pl.pSetLayouts = &g_dsl;
        pl.pushConstantRangeCount = 1;
        pl.pPushConstantRanges = &push;
        ok = VK_OK(vkCreatePipelineLayout(g_vk.dev, &pl, nullptr, &g_layout));
    }
    // The index is the sharp flag used throughout: 0 filters linearly, 1 takes the nearest texel.
    // Clamping keeps samples at the atlas's border from wrapping to the opposite side.
    for (int i = 0; ok && i < 2; i++) {
        VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
        si.magFilter = si.minFilter = i ? VK_FILTER_NEAREST : VK_FILTER_LINEAR;
        si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
        si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        ok = VK_OK(vkCreateSampler(g_vk.dev, &si, nullptr, &g_samplers[i]));
    }
    if (ok)
        ok = VK_OK(vkCreateDescriptorPool(g_vk.dev, &pi, nullptr, &g_pool));
    if (ok) {
        VkDescriptorSetLayout layouts[4] = {g_dsl, g_dsl, g_dsl, g_dsl};
        VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        ai.descriptorPool = g_pool;
        ai.descriptorSetCount = 4;
        ai.pSetLayouts = layouts;
        // The four handles land in array order: pair 0 smooth, pair 0 sharp, pair 1 smooth, pair 1
        // sharp. They belong to the pool and go when it is destroyed.
        ok = VK_OK(vkAllocateDescriptorSets(g_vk.dev, &ai, &g_sets[0][0]));
    }
    if (!ok)
        drop_objects();
    return ok;
}

// The size is in bytes, though Vulkan reads the code as 32-bit words: it must be a multiple of 4
// and the array aligned to match. Returns a null handle on failure.
static VkShaderModule shader(const unsigned char *code, unsigned long long size)
{
    VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    ci.codeSize = (size_t)size;
    ci.pCode = (const uint32_t *)code;
    VkShaderModule m = VK_NULL_HANDLE;
    if (!VK_OK(vkCreateShaderModule(g_vk.dev, &ci, nullptr, &m)))
        return VK_NULL_HANDLE;
    return m;
}

// Ensures g_pipe fits the given format. False means no drawing this frame, either because the old
// pipeline is still needed or because creation failed; the next frame's call tries again.
static bool make_pipeline(VkFormat format)
{
    if (g_pipe && g_pipe_format == format)
        return true;
    if (g_pipe) {
        // The submission that drew with the old one last must be done with it.
        if (g_pipe_used > vk_last_submit())
            return false;
        // Destroying a pipeline that a pending command buffer uses is not allowed, so this blocks
        // until that submission is done. The test above comes first because work not yet submitted
        // could never finish while this thread waits.
        vk_wait_submit(g_pipe_used);
        vkDestroyPipeline(g_vk.dev, g_pipe, nullptr);
        g_pipe = VK_NULL_HANDLE;
    }
    VkShaderModule vs = shader(kiv_ui_vert_spv, kiv_ui_vert_spv_size);
    VkShaderModule fs = shader(kiv_ui_frag_spv, kiv_ui_frag_spv_size);
    bool ok = vs && fs;
    if (ok) {
        VkPipelineShaderStageCreateInfo st[2] = {
            {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
            {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
        st[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
        st[0].module = vs;
        st[0].pName = "main";
        st[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
        st[1].module = fs;
        st[1].pName = "main";
        VkVertexInputBindingDescription bind{0, VERTEX_BYTES, VK_VERTEX_INPUT_RATE_VERTEX};
        VkVertexInputAttributeDescription attr[3] = {
            {0, 0, VK_FORMAT_R32G32_SFLOAT, 0},
            {1, 0, VK_FORMAT_R32G32_SFLOAT, 8},
            {2, 0, VK_FORMAT_R8G8B8A8_UNORM, 16},
        };
        VkPipelineVertexInputStateCreateInfo vi{
            VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
        vi.vertexBindingDescriptionCount = 1;
        vi.pVertexBindingDescriptions = &bind;
        vi.vertexAttributeDescriptionCount = 3;
        vi.pVertexAttributeDescriptions = attr;
        VkPipelineInputAssemblyStateCreateInfo ia{
            VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
        ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
        vp.viewportCount = 1;
        vp.scissorCount = 1;
        VkPipelineRasterizationStateCreateInfo rs{
            VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
        rs.polygonMode = VK_POLYGON_MODE_FILL;
        // With no culling, the winding of a quad's two triangles does not matter.
        rs.cullMode = VK_CULL_MODE_NONE;
        rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
        rs.lineWidth = 1.0f;
        VkPipelineMultisampleStateCreateInfo ms{
            VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
        ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        VkPipelineColorBlendAttachmentState blend{};
        blend.blendEnable = VK_TRUE;
        // The blend expects colour already multiplied by alpha. A source of 0.5 with alpha 0.5
        // over a destination of 1.0 gives 0.5 + 1.0 * (1 - 0.5) = 1.0. Straight colour would come
        // out too bright.
        blend.srcColorBlendFactor = blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
        blend.dstColorBlendFactor = blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        blend.colorBlendOp = blend.alphaBlendOp = VK_BLEND_OP_ADD;
        blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                               VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
        VkPipelineColorBlendStateCreateInfo cb{
            VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
        cb.attachmentCount = 1;
        cb.pAttachments = &blend;
        // Viewport and scissor are set while recording, so a resized window needs no new pipeline.
        // That is also why the viewport state above gives counts but no rectangles.
        const VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
        VkPipelineDynamicStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
        ds.dynamicStateCount = 2;
        ds.pDynamicStates = dyn;
        // The pass uses dynamic rendering, so there is no render pass object: this chained
        // structure tells the pipeline its attachment format.
        VkPipelineRenderingCreateInfo ri{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
        ri.colorAttachmentCount = 1;
        ri.pColorAttachmentFormats = &format;
        VkGraphicsPipelineCreateInfo gi{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &ri};
        gi.stageCount = 2;
        gi.pStages = st;
        gi.pVertexInputState = &vi;
        gi.pInputAssemblyState = &ia;
        gi.pViewportState = &vp;
        gi.pRasterizationState = &rs;
        gi.pMultisampleState = &ms;
        gi.pColorBlendState = &cb;
        gi.pDynamicState = &ds;
        gi.layout = g_layout;
        ok = VK_OK(
            vkCreateGraphicsPipelines(g_vk.dev, vk_pipeline_cache(), 1, &gi, nullptr, &g_pipe));
    }
    // Shader modules are needed only while the pipeline is being created, so they go on success
    // and failure alike. One may be null if only the other was made.
    if (vs)
        vkDestroyShaderModule(g_vk.dev, vs, nullptr);
    if (fs)
        vkDestroyShaderModule(g_vk.dev, fs, nullptr);
    if (!ok) {
        g_pipe = VK_NULL_HANDLE;
        static int said;
        // Creation is retried every frame, so the counter keeps a lasting failure from filling the
        // log.
        if (!said++)
            logf_(0, "vulkan: the UI's pipeline could not be made, so no UI is drawn\n");
        return false;
    }
    g_pipe_format = format;
    return true;
}

// ---- the atlas ----

// Points the pair not used last at the current atlas; false when its last user has not
// been submitted yet (then the old pair stays).
static bool write_sets(void)
{
    // Flips between 0 and 1. If pair 0 was last drawn in submission 7 and pair 1 is current, the
    // next atlas goes into pair 0 once submission 7 has finished, while later frames may still be
    // reading pair 1.
    const int pair = g_pair ^ 1;
    const uint64_t used = g_pair_used[pair];
    if (used > vk_last_submit())
        return false;
    vk_wait_submit(used);
    VkDescriptorImageInfo info[2];
    VkWriteDescriptorSet w[2];
    for (int sharp = 0; sharp < 2; sharp++) {
        // Reads g_atlas_view, so the caller must have installed the new view before calling. Both
        // sets show the same image and differ only in their sampler.
        info[sharp] = {g_samplers[sharp], g_atlas_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        w[sharp] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w[sharp].dstSet = g_sets[pair][sharp];
        w[sharp].descriptorCount = 1;
        w[sharp].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        w[sharp].pImageInfo = &info[sharp];
    }
    vkUpdateDescriptorSets(g_vk.dev, 2, w, 0, nullptr);
    // The switch comes last, so the early return above leaves the current pair and its atlas in
    // use.
    g_pair = pair;
    return true;
}

// A new atlas from the front end is uploaded before this frame's quads are drawn. UI lock
// held.
static void upload_atlas_nl(VkCommandBuffer cb)
{
    // Copies the pixels to a staging buffer, records the upload into a fresh image, then swaps it
    // in. The copy must be recorded before rendering begins, since Vulkan forbids it inside a
    // rendering scope.
    int w = 0, h = 0, version = 0;
    const uint8_t *pixels = ui_atlas(&w, &h, &version);
    if (!pixels || version == g_atlas_version || w <= 0 || h <= 0)
        return;
    // Four bytes per texel, widened before multiplying: 4096 x 4096 gives 67108864 bytes.
    const uint64_t bytes = (uint64_t)w * (uint64_t)h * 4;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = bytes;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VkBuffer stage = VK_NULL_HANDLE;
    VkmAlloc *stage_mem = nullptr;
    if (!VK_OK(vkm_create_buffer(g_vk.vma, &bi, VKM_UPLOAD, &stage, &stage_mem)) || !stage_mem->map)
        return;
    memcpy(stage_mem->map, pixels, bytes);
    // Mapped memory that is not host-coherent needs a flush before the GPU can see the bytes just
    // written.
    VK_OK(vkm_flush(g_vk.vma, stage_mem, 0, bytes));

    VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {(uint32_t)w, (uint32_t)h, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    VkImage img = VK_NULL_HANDLE;
    VkmAlloc *mem = nullptr;
    VkImageView view = VK_NULL_HANDLE;
    bool ok = VK_OK(vkm_create_image(g_vk.vma, &ii, VKM_DEVICE, &img, &mem));
    if (ok) {
        VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = img;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = ii.format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        ok = VK_OK(vkCreateImageView(g_vk.dev, &vi, nullptr, &view));
    }
    // No command refers to these objects yet, so they can be destroyed at once, unlike the
    // deferred releases below.
    if (!ok) {
        vkm_destroy_image(g_vk.vma, img, mem);
        vkm_destroy_buffer(g_vk.vma, stage, stage_mem);
        return;
    }
    // The image is new, so its old contents may be discarded by starting from the undefined
    // layout.
    vk_barrier(cb, img, VK_IMAGE_ASPECT_COLOR_BIT, VK_PIPELINE_STAGE_2_NONE, 0,
               VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_COPY_BIT,
               VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // The zeroed row length and image height mean tightly packed rows, matching the plain memcpy
    // above.
    VkBufferImageCopy c{};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = ii.extent;
    vkCmdCopyBufferToImage(cb, stage, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    // Makes the copied texels visible to the fragment shader's reads and moves the image to the
    // layout that write_sets names in the descriptors.
    vk_barrier(cb, img, VK_IMAGE_ASPECT_COLOR_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
               VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
               VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
               VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // The recorded copy reads this buffer when the GPU runs it, so its release has to wait for
    // that submission.
    vk_defer_buffer(stage, stage_mem);

    // The old atlas is kept at hand because write_sets works on the globals and may refuse, in
    // which case they are put back.
    VkImage old = g_atlas;
    VkmAlloc *old_mem = g_atlas_mem;
    VkImageView old_view = g_atlas_view;
    g_atlas = img;
    g_atlas_mem = mem;
    g_atlas_view = view;
    if (!write_sets()) {
        // The new atlas waits for the next frame; the copy recorded here is harmless.
        g_atlas = old;
        g_atlas_mem = old_mem;
        g_atlas_view = old_view;
        vk_defer_image(img, mem, view, VK_NULL_HANDLE);
        return;
    }
    // Earlier frames may still be sampling the old atlas, so it is released later, not destroyed
    // here.
    if (old)
        vk_defer_image(old, old_mem, old_view, VK_NULL_HANDLE);
    g_atlas_w = w;
    g_atlas_h = h;
    // Recorded only on success. After a refusal the version still differs, which is what makes the
    // next frame upload again.
    g_atlas_version = version;
    ui_atlas_done();
    logf_(1, "vulkan: the on-screen controls' atlas is %dx%d\n", w, h);
}

// ---- the swapchain's views ----

static VkImageView view_of(uint32_t image)
{
    // Finds the image's view by handle or makes one in the first free slot. Returns null for an
    // index out of range, a failed creation or a full cache.
    if (image >= g_vk.sc_count || image >= VK_SC_MAX)
        return VK_NULL_HANDLE;
    VkImage img = g_vk.sc_images[image];
    for (int i = 0; i < VK_SC_MAX; i++)
        if (g_sc_img[i] == img && g_sc_view[i])
            return g_sc_view[i];
    for (int i = 0; i < VK_SC_MAX; i++) {
        if (g_sc_view[i])
            continue;
        VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = img;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = g_vk.sc_format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        // A failed creation leaves the slot null and therefore free for another try. The image
        // handle is stored only after success.
        if (!VK_OK(vkCreateImageView(g_vk.dev, &vi, nullptr, &g_sc_view[i])))
            return g_sc_view[i] = VK_NULL_HANDLE;
        g_sc_img[i] = img;
        return g_sc_view[i];
    }
    return VK_NULL_HANDLE;
}

// Must run when a swapchain is retired. Views left here would fill the slots, and a later image
// given the same handle value would be matched with a stale view. Only the views are passed on for
// release, because the images belong to the swapchain.
void vk_ui_swapchain_gone(void)
{
    for (int i = 0; i < VK_SC_MAX; i++) {
        if (g_sc_view[i])
            vk_defer_image(VK_NULL_HANDLE, nullptr, g_sc_view[i], VK_NULL_HANDLE);
        g_sc_view[i] = VK_NULL_HANDLE;
        g_sc_img[i] = VK_NULL_HANDLE;
    }
}

// ---- drawing ----

// The quad's six vertices: corner k takes the atlas corner (k - turn) mod 4.
static void quad_vertices(const KivUiQuad &q, UiVertex *v)
{
    // Corners run around the quad: 0 at (x, y), 1 across from it, 2 diagonally opposite, 3 back at
    // the left edge. The atlas corners below use the same order, which lets a turn be a shift of
    // the index.
    const float x[4] = {q.x, q.x + q.w, q.x + q.w, q.x};
    const float y[4] = {q.y, q.y, q.y + q.h, q.y + q.h};
    const float aw = (float)g_atlas_w, ah = (float)g_atlas_h;
    // Texel positions become fractions of the atlas: in one 512 wide, u = 128 and uw = 64 give
    // 0.25 to 0.375. The caller has checked that an atlas exists, so the divisor is not zero.
    const float u[4] = {(float)q.u / aw, (float)(q.u + q.uw) / aw, (float)(q.u + q.uw) / aw,
                        (float)q.u / aw};
    const float t[4] = {(float)q.v / ah, (float)q.v / ah, (float)(q.v + q.vh) / ah,
                        (float)(q.v + q.vh) / ah};
    static const int CORNERS[6] = {0, 1, 2, 0, 2, 3};
    for (int i = 0; i < 6; i++) {
        // Adding 4 keeps the difference from going negative. With turn 1, corner 0 takes atlas
        // corner (0 - 1 + 4) & 3 = 3 and corner 1 takes atlas corner 0, so the picture moves round
        // by one corner.
        const int k = CORNERS[i], a = (k - (q.turn & 3) + 4) & 3;
        v[i] = {x[k], y[k], u[a], t[a], q.rgba};
    }
}

void vk_ui_draw(VkCommandBuffer cb, uint32_t image, VkRect2D safe, VkImageLayout *layout,
                VkPipelineStageFlags2 *stage, VkAccessFlags2 *access)
{
    if (!make_objects())
        return;
    const VkExtent2D ext = g_vk.sc_extent;
    const int area[4] = {safe.offset.x, safe.offset.y, (int)safe.extent.width,
                         (int)safe.extent.height};
    KivUiList list = {g_quads, 0, UI_QUADS};
    ui_lock();
    // Done under the UI lock because it reads the front end's own pixels, and before any quad's
    // texture coordinates are worked out from the atlas size.
    upload_atlas_nl(cb);
    // List order is paint order, as there is no depth test: the overlay comes last and covers the
    // rest. The controls and prompts are laid out in the safe area, the overlay over the whole
    // swapchain image.
    vpad_draw(&list, area);
    if (!overlay_shown() && !vpad_editing())
        input_prompts_draw(&list, area);
    overlay_draw(&list, (int)ext.width, (int)ext.height);
    ui_unlock();
    if (!list.n || !g_atlas || !make_pipeline(g_vk.sc_format))
        return;
    VkImageView view = view_of(image);
    if (!view)
        return;
    VkBuffer vbuf;
    uint64_t voff;
    auto *v = (UiVertex *)vk_stage((uint64_t)list.n * QUAD_BYTES, 4, &vbuf, &voff);
    // The last early exit. The swapchain image has not been touched so far, so the caller's
    // layout, stage and access still hold.
    if (!v)
        return;
    for (int i = 0; i < list.n; i++)
        quad_vertices(g_quads[i], v + 6 * i);

    VkImage img = g_vk.sc_images[image];
    // Waits for the work the caller named. Read access is needed as well as write, since both
    // loading the attachment and blending read what is already there.
    vk_barrier(cb, img, VK_IMAGE_ASPECT_COLOR_BIT, *stage, *access, *layout,
               VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
               VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
               VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    VkRenderingAttachmentInfo ca{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    ca.imageView = view;
    ca.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // Loading keeps the picture already in the image; clearing would leave the UI on an empty
    // background.
    ca.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, ext};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &ca;
    vkCmdBeginRendering(cb, &ri);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_pipe);
    VkViewport vp = {0, 0, (float)ext.width, (float)ext.height, 0, 1};
    VkRect2D sc = {{0, 0}, ext};
    vkCmdSetViewport(cb, 0, 1, &vp);
    vkCmdSetScissor(cb, 0, 1, &sc);
    const UiPush push = {(float)ext.width, (float)ext.height, g_vk.sc_srgb ? 1u : 0u, 0};
    // Vulkan wants every stage of the layout's push range named here, so this must match the range
    // declared in make_objects.
    vkCmdPushConstants(cb, g_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                       sizeof push, &push);
    VkDeviceSize off = voff;
    vkCmdBindVertexBuffers(cb, 0, 1, &vbuf, &off);
    // Runs of quads with one sampling, each with its set.
    for (int i = 0; i < list.n;) {
        // Quads are grouped only with their neighbours, never sorted, because blending depends on
        // order. Sharp flags 0, 0, 1, 0 give three draws of 12, 6 and 6 vertices, starting at
        // vertices 0, 12 and 18.
        int j = i;
        const int sharp = g_quads[i].sharp ? 1 : 0;
        while (j < list.n && (g_quads[j].sharp ? 1 : 0) == sharp)
            j++;
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_layout, 0, 1,
                                &g_sets[g_pair][sharp], 0, nullptr);
        vkCmdDraw(cb, (uint32_t)(6 * (j - i)), 1, (uint32_t)(6 * i), 0);
        i = j;
    }
    vkCmdEndRendering(cb);
    // Stamps the pair and the pipeline with the number of the submission being recorded. Without
    // it, write_sets or make_pipeline could change or destroy them while the GPU still uses them.
    g_pair_used[g_pair] = g_pipe_used = vk_submit_number();
    *layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    *stage = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    *access = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
}

static void ui_pass(VkCommandBuffer cb, uint32_t image, VkRect2D area, VkImageLayout *layout,
                    VkPipelineStageFlags2 *stage, VkAccessFlags2 *access)
{
    vk_ui_draw(cb, image, area, layout, stage, access);
}

void vk_ui_slots(void)
{
    // Nothing else in this file starts the pass, so no UI is drawn until this hook is in place.
    g_vk_present_hooks.ui_pass = ui_pass;
}

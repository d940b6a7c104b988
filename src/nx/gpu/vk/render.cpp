// Render targets, rendering scopes and clears (see render.h).
#include "nx/gpu/vk/render.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "common/utilities/log.h"
#include "nx/gpu/channel.h"
#include "nx/gpu/vk/frames.h"
#include "nx/gpu/vk/pipeline.h"
#include "nx/gpu/vk/surfaces.h"
#include "nx/gpu/vk/vk.h"

// Turns the guest's 3D registers into Vulkan dynamic rendering. The target registers are decoded
// into surfaces, a rendering scope is opened over them and remembered in the shared g_rp, and
// clears are recorded inside that scope. A request for the same attachments keeps the open scope,
// while any other set ends it and starts a new one. Full-colour, depth and stencil clears go
// through vkCmdClearAttachments, and partial colour clears draw a triangle, which disturbs dynamic
// state and therefore invalidates g_dyn. The viewport, depth clamp and front face helpers derive
// their values from the registers alone.
RenderScope g_rp;
DynState g_dyn;

#include "clear_f_frag_spv.h"
#include "clear_i_frag_spv.h"
#include "clear_u_frag_spv.h"
#include "clear_vert_spv.h"

// The clear programs' modules, made on first use and kept: one vertex module and a
// fragment module per kind (float, unsigned, signed) and colour slot.
static VkShaderModule g_clear_vs, g_clear_fs[3][8];

int vk_module_is_builtin(VkShaderModule m)
{
    // Unfilled module slots are null too, so without this test a null handle would match one of
    // them and count as built in.
    if (!m)
        return 0;
    if (m == g_clear_vs)
        return 1;
    for (auto &kind : g_clear_fs)
        for (VkShaderModule f : kind)
            if (f == m)
                return 1;
    return 0;
}

// Copies the register's bits instead of converting its number: 0x3F800000 reads as 1.0.
static float reg_f(const uint32_t *r, uint32_t i)
{
    float f;
    memcpy(&f, &r[i], 4);
    return f;
}

// Layers of a target register: out-of-range counts mean one layer.
static uint32_t target_layers(uint32_t v)
{
    const uint32_t l = v & 0xFFFF;
    return l >= 1 && l <= g_vk.props.limits.maxImageArrayLayers ? l : 1;
}

// Fills all eight entries of rt, since same_scope and render_begin read the whole array. *n ends
// one past the highest slot that got a surface, so gaps stay null: with slots 0 and 2 filled and 1
// empty, *n is 3.
void read_targets(GpuChannel *ch, Surf **rt, Surf **zt, uint32_t *n)
{
    const uint32_t *r = ch->r3d;
    const uint32_t ctl = r[0x487];
    const uint32_t count = std::min(ctl & 15u, 8u);
    *n = 0;
    for (uint32_t i = 0; i < 8; i++)
        rt[i] = nullptr;
    for (uint32_t i = 0; i < count; i++) {
        // Each colour slot picks its target block through a 3-bit field above the 4-bit count.
        // With ctl 0x82 the count is 2, slot 0 takes block 0 and slot 1 takes block 1, whose
        // registers start at 0x210.
        const uint32_t d = (ctl >> (4 + 3 * i)) & 7;
        const uint32_t *b = &r[0x200 + 16 * d];
        const uint64_t gva = (uint64_t)b[0] << 32 | b[1];
        if (!gva || !b[2] || !b[3] || !b[4])
            continue;
        const VkFmt f = vk_rt_format(b[4]);
        if (!f.bpp)
            continue;
        const uint32_t tile = b[5];
        uint32_t w = b[2], pitch;
        // With this bit set the width register holds bytes per row, not pixels: 5120 at 4 bytes
        // per pixel gives w 1280 and pitch 5120. A row shorter than one pixel gives w 0 and the
        // slot is left empty.
        if (tile & (1u << 12)) {
            w = b[2] / f.bpp;
            pitch = b[2];
        } else {
            pitch = f.bpp * w;
        }
        if (!w)
            continue;
        rt[i] = vk_rt_array(gva, w, b[3], b[4], tile, pitch, target_layers(b[6]),
                            (uint64_t)b[7] * 4, (b[6] >> 16) & 1);
        if (rt[i])
            *n = i + 1;
    }
    *zt = nullptr;
    const uint64_t zgva = (uint64_t)r[0x3F8] << 32 | r[0x3F9];
    // Depth needs its enable, an address and a nonzero width and height; otherwise *zt stays null.
    // Bit 16 of the layer register forces a single layer whatever its count says.
    if (r[0x54E] && zgva && r[0x48A] && r[0x48B]) {
        const uint32_t layers = (r[0x48C] >> 16) & 1 ? 1 : target_layers(r[0x48C]);
        *zt = vk_zt_array(zgva, r[0x48A], r[0x48B], r[0x3FA], r[0x3FB], layers,
                          (uint64_t)r[0x3FC] * 4);
    }
}

// Compares all eight slots, not just the first n, so callers must null the unused ones. The open
// flag is tested first because the other fields keep their old values after a scope ends.
static int same_scope(Surf **rt, Surf *zt, uint32_t n, int zt_ro, int srgb_write)
{
    if (!g_rp.open || g_rp.n != n || g_rp.zt != zt || g_rp.zt_ro != zt_ro ||
        g_rp.srgb_write != srgb_write)
        return 0;
    for (int i = 0; i < 8; i++)
        if (g_rp.rt[i] != rt[i])
            return 0;
    return 1;
}

int render_begin(Surf **rt, Surf *zt, uint32_t n, int zt_ro, int srgb_write)
{
    // Without a depth target the read-only flag means nothing; clearing it keeps two otherwise
    // equal requests from splitting the scope.
    if (!zt)
        zt_ro = 0;
    int any = zt != nullptr;
    for (uint32_t i = 0; i < n; i++)
        any |= rt[i] != nullptr;
    if (!any)
        return 0;
    if (same_scope(rt, zt, n, zt_ro, srgb_write))
        return 1;
    // Layout transitions are not allowed inside dynamic rendering, so the old scope must end
    // before the surfaces below change layout.
    vk_render_end();

    VkCommandBuffer cb = vk_cmd();
    VkRenderingAttachmentInfo ca[8] = {};
    VkRenderingAttachmentInfo da{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    uint32_t w = UINT32_MAX, h = UINT32_MAX, layers = UINT32_MAX;
    for (uint32_t i = 0; i < n; i++) {
        // Set for empty slots as well, since Vulkan reads the structure for all n entries; a null
        // view there simply discards what is written to that slot.
        ca[i].sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        Surf *s = rt[i];
        if (!s)
            continue;
        vk_surf_use(cb, s, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                    VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                    VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
        ca[i].imageView = vk_rt_attachment(s, srgb_write);
        if (!ca[i].imageView)
            return 0;
        ca[i].imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        ca[i].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        ca[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        // The scope covers only what every attachment has: 1280x720 colour with 1024x1024 depth
        // renders to 1024x720. The layer count shrinks the same way.
        w = std::min(w, s->sw);
        h = std::min(h, s->sh);
        layers = std::min(layers, s->layers);
    }
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    if (zt) {
        // Read-only depth can be tested and sampled by shaders in the same scope, so its barrier
        // covers shader stages as well as the depth tests. Store op NONE leaves the contents as
        // they are without counting as a write.
        if (zt_ro) {
            vk_surf_use(cb, zt, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL,
                        VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT |
                            VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT |
                            VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                            VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                        VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                            VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
            da.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL;
            da.storeOp = VK_ATTACHMENT_STORE_OP_NONE;
        } else {
            vk_surf_use(cb, zt, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                        VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                            VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                        VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                            VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
            da.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
            da.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        }
        da.imageView = zt->att;
        if (!da.imageView)
            return 0;
        da.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        ri.pDepthAttachment = &da;
        if (zt->f.stencil)
            ri.pStencilAttachment = &da;
        w = std::min(w, zt->sw);
        h = std::min(h, zt->sh);
        layers = std::min(layers, zt->layers);
    }
    ri.renderArea = {{0, 0}, {w, h}};
    ri.layerCount = layers == UINT32_MAX ? 1 : layers;
    ri.colorAttachmentCount = n;
    ri.pColorAttachments = ca;
    vkCmdBeginRendering(cb, &ri);
    memcpy(g_rp.rt, rt, sizeof g_rp.rt);
    g_rp.zt = zt;
    g_rp.n = n;
    g_rp.ext = {w, h};
    g_rp.layers = ri.layerCount;
    g_rp.srgb_write = srgb_write;
    g_rp.zt_ro = zt_ro;
    g_rp.open = 1;
    return 1;
}

void vk_render_end(void)
{
    if (!g_rp.open)
        return;
    vkCmdEndRendering(vk_cmd());
    g_rp.open = 0;
}

// A null command buffer in g_dyn marks the remembered dynamic state as belonging to no buffer, so
// the draw path sets it anew.
void vk_render_forget_state(void)
{
    g_dyn.cb = VK_NULL_HANDLE;
}

VkViewport vk_render_viewport(const uint32_t *r)
{
    const float sx = reg_f(r, 0x280), sy = reg_f(r, 0x281), sz = reg_f(r, 0x282);
    const float tx = reg_f(r, 0x283), ty = reg_f(r, 0x284), tz = reg_f(r, 0x285);
    // The scale registers decide, not the transform enable, whose disagreement is only logged. The
    // viewport must be at least one pixel in each direction; a not-a-number scale fails the
    // comparison and falls back to the plain rectangle registers.
    const int usable = 2 * fabsf(sx) >= 1 && 2 * fabsf(sy) >= 1;
    static int said;
    if (usable != (r[0x64B] != 0) && !said++)
        logf_(0, "vulkan: viewport scale %g x %g with transform enable %x\n", sx, sy, r[0x64B]);
    VkViewport v{};
    if (usable) {
        // Centre and half size become corner and size: sx 640 and tx 640 give x 0 and width 1280.
        // The vertical scale keeps its sign, so sy -360 with ty 360 gives y 720 and height -720,
        // which Vulkan takes as a vertical flip.
        v.x = tx - fabsf(sx);
        v.width = 2 * fabsf(sx);
        v.y = ty - sy;
        v.height = 2 * sy;
    } else {
        v.x = (float)(r[0x300] & 0xFFFF);
        v.width = (float)(r[0x300] >> 16);
        v.y = (float)(r[0x301] & 0xFFFF);
        v.height = (float)(r[0x301] >> 16);
    }
    v.x = vk_scf(v.x);
    v.y = vk_scf(v.y);
    v.width = vk_scf(v.width);
    v.height = vk_scf(v.height);
    if (r[0x4EB] & 1) {
        v.y += vk_scf((float)(r[0x3FE] >> 16));
        v.height = -v.height;
    }
    // Mirrors within the same rows: y 0 and height 720 become y 720 and height -720.
    if (((r[0x286] >> 4) & 7) == 3) {
        v.y += v.height;
        v.height = -v.height;
    }
    // With the flag clear, sz 0.5 and tz 0.5 give the range 0 to 1; with it set, depth starts at
    // tz itself. A negative scale yields a minimum above the maximum, and that reversed range is
    // kept. When both are zero, the range registers are used instead.
    if (sz != 0 || tz != 0 || isnan(sz) || isnan(tz)) {
        v.minDepth = tz - ((r[0x35F] & 1) ? 0 : sz);
        v.maxDepth = sz + tz;
    } else {
        v.minDepth = reg_f(r, 0x302);
        v.maxDepth = reg_f(r, 0x303);
    }
    // Negative and not-a-number both become 0.
    v.minDepth = v.minDepth > 0 ? std::min(v.minDepth, 1.0f) : 0;
    v.maxDepth = v.maxDepth > 0 ? std::min(v.maxDepth, 1.0f) : 0;
    return v;
}

// Looks at bits 11 to 13: clamping is on when bit 11 is clear or all three are set, and off for
// the other combinations.
int vk_render_depth_clamp(const uint32_t *r)
{
    const uint32_t c = r[0x64F];
    return !((c & 0x3800) == 0x2800 || (c & 0x2800) == 0x800);
}

// Depends on the final viewport height, after every flip vk_render_viewport applied. Register
// value 0x900 means clockwise, and an active flip swaps the result, so 0x900 with a flip gives
// counter-clockwise.
VkFrontFace vk_render_front_face(const uint32_t *r)
{
    const int flip = vk_render_viewport(r).height > 0 && (r[0x4EB] & 0x10);
    return flip != (r[0x647] == 0x900) ? VK_FRONT_FACE_CLOCKWISE : VK_FRONT_FACE_COUNTER_CLOCKWISE;
}

// Some components only: a triangle over the area through a pipeline that writes only
// those components; without its modules or pipeline no colour is cleared.
static void clear_masked(uint32_t slot, uint32_t mask, uint32_t layer, VkRect2D rect,
                         const uint32_t colour[4])
{
    Surf *s = g_rp.rt[slot];
    const int kind = !s->f.is_int ? 0 : s->f.sint ? 2 : 1;
    // It writes the layer from the vertex stage, which not every device can do.
    static int vs_tried;
    // Tried once per run: if the device cannot take the vertex module, g_clear_vs stays null and
    // later calls return without drawing.
    if (!vs_tried++) {
        const uint32_t nw = sizeof clear_vert_spv / 4;
        if (const char *why = vk_spirv_unavailable(clear_vert_spv, nw))
            logf_(0, "vulkan: clears of some colour components are off: %s\n", why);
        else
            g_clear_vs = vk_module_spv(clear_vert_spv, nw);
    }
    // The output location is fixed inside a SPIR-V module, hence one per slot, and the kind must
    // match the target's number type.
    VkShaderModule &fs = g_clear_fs[kind][slot];
    if (!fs) {
        static const uint32_t *const code[3] = {clear_f_frag_spv, clear_u_frag_spv,
                                                clear_i_frag_spv};
        static const uint32_t words[3] = {sizeof clear_f_frag_spv / 4, sizeof clear_u_frag_spv / 4,
                                          sizeof clear_i_frag_spv / 4};
        fs = vk_module_spv_location(code[kind], words[kind], slot);
    }
    if (!g_clear_vs || !fs)
        return;
    PipeKey k;
    // Zeroed fields carry meaning: empty slots keep an undefined format, as their null attachments
    // need, and the other slots keep a write mask of 0, so only this slot is drawn to.
    memset(&k, 0, sizeof k);
    k.vs = g_clear_vs;
    k.fs = fs;
    k.topo_class = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    k.ncolor = g_rp.n;
    // Dynamic rendering requires the pipeline's attachment formats to match those of the open
    // scope, including the sRGB choice made for its views.
    for (uint32_t i = 0; i < g_rp.n; i++)
        if (g_rp.rt[i])
            k.color[i] = vk_srgb_as(g_rp.rt[i]->f.vk, g_rp.srgb_write);
    if (g_rp.zt) {
        k.depth = g_rp.zt->f.vk;
        k.stencil = g_rp.zt->f.stencil ? g_rp.zt->f.vk : 0;
    }
    k.blend[slot].mask = mask;
    VkPipeline p = vk_pipeline_get(&k);
    VkPipelineLayout layout = vk_pipeline_layout_of(&k);
    if (!p || !layout)
        return;

    VkCommandBuffer cb = vk_cmd();
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
    // The viewport spans the whole scope and the scissor alone limits the triangle to the cleared
    // area.
    const VkViewport vp{0, 0, (float)g_rp.ext.width, (float)g_rp.ext.height, 0, 1};
    vkCmdSetViewportWithCount(cb, 1, &vp);
    vkCmdSetScissorWithCount(cb, 1, &rect);
    // Draws may have left any dynamic state behind, so each value that could drop or alter the
    // triangle is set here.
    vkCmdSetCullMode(cb, VK_CULL_MODE_NONE);
    vkCmdSetFrontFace(cb, VK_FRONT_FACE_COUNTER_CLOCKWISE);
    vkCmdSetPrimitiveTopology(cb, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    vkCmdSetPrimitiveRestartEnable(cb, VK_FALSE);
    vkCmdSetRasterizerDiscardEnable(cb, VK_FALSE);
    vkCmdSetLineWidth(cb, 1.0f);
    vkCmdSetDepthBiasEnable(cb, VK_FALSE);
    vkCmdSetDepthBias(cb, 0, 0, 0);
    const float blend[4] = {0, 0, 0, 0};
    vkCmdSetBlendConstants(cb, blend);
    vkCmdSetDepthTestEnable(cb, VK_FALSE);
    vkCmdSetDepthWriteEnable(cb, VK_FALSE);
    vkCmdSetDepthCompareOp(cb, VK_COMPARE_OP_ALWAYS);
    vkCmdSetDepthBoundsTestEnable(cb, VK_FALSE);
    vkCmdSetDepthBounds(cb, 0, 1);
    vkCmdSetStencilTestEnable(cb, VK_FALSE);
    vkCmdSetStencilOp(cb, VK_STENCIL_FACE_FRONT_AND_BACK, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP,
                      VK_STENCIL_OP_KEEP, VK_COMPARE_OP_ALWAYS);
    vkCmdSetStencilCompareMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
    vkCmdSetStencilWriteMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
    vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
    // The layer is in the first word and the colour starts at the fifth. The colour travels as raw
    // bits, so one layout serves float and integer targets.
    uint32_t push[8] = {layer, 0, 0, 0, colour[0], colour[1], colour[2], colour[3]};
    vkCmdPushConstants(cb, layout, VK_SHADER_STAGE_ALL_GRAPHICS, 0, sizeof push, push);
    vkCmdDraw(cb, 3, 1, 0, 0);
    s->wgen++;
    g_dyn.cb = VK_NULL_HANDLE; // the draw path must set its dynamic state again
}

// The command word v holds depth in bit 0, stencil in bit 1, colour components in bits 2 to 5, the
// slot in bits 6 to 9 and the layer above them. For example 0x7F clears depth, stencil and all
// four components of slot 1, layer 0.
void vk_render_clear(GpuChannel *ch, uint32_t v)
{
    const uint32_t *r = ch->r3d;
    float depth = reg_f(r, 0x364);
    depth = depth > 0 ? std::min(depth, 1.0f) : 0;
    Surf *rt[8], *zt;
    uint32_t n;
    read_targets(ch, rt, &zt, &n);

    const uint32_t mask = (v >> 2) & 15, slot = (v >> 6) & 15, layer = (v >> 10) & 0x7FF;
    const uint32_t ctl = r[0x487];
    // An unusual slot mapping is only reported; the clear goes on with the slot as a position in
    // rt.
    if (mask && (slot >= (ctl & 15) || slot >= 8 || ((ctl >> (4 + 3 * slot)) & 7) != slot)) {
        static int said;
        if (!said++)
            logf_(0, "vulkan: a clear of color slot %u under RT_CONTROL %08x\n", slot, ctl);
    }
    if (!render_begin(rt, zt, n, 0, r[0x56E] & 1))
        return;
    // g_rp.layers is the smallest count among the attachments, so a layer beyond it cannot be
    // addressed in this scope.
    if (layer >= g_rp.layers)
        return;

    int32_t x0 = 0, y0 = 0, x1 = (int32_t)g_rp.ext.width, y1 = (int32_t)g_rp.ext.height;
    if ((r[0x43E] & (1u << 8)) && (r[0x380] & 1)) {
        int32_t sx0 = (int32_t)vk_scf((float)(r[0x381] & 0xFFFF));
        int32_t sx1 = (int32_t)vk_scf((float)(r[0x381] >> 16));
        int32_t sy0 = (int32_t)vk_scf((float)(r[0x382] & 0xFFFF));
        int32_t sy1 = (int32_t)vk_scf((float)(r[0x382] >> 16));
        // Bottom-up scissor rows are mirrored, which also swaps the ends: at height 720, rows 0 to
        // 100 become 620 to 720.
        if (r[0x4EB] & 1) {
            const int32_t ch_h = (int32_t)vk_scf((float)(r[0x3FE] >> 16));
            const int32_t a = ch_h - sy1, b = ch_h - sy0;
            sy0 = a;
            sy1 = b;
        }
        x0 = std::max(x0, sx0);
        y0 = std::max(y0, sy0);
        x1 = std::min(x1, sx1);
        y1 = std::min(y1, sy1);
        // An empty area must stop here, as the unsigned sizes below would wrap to huge values when
        // an end lies before its start.
        if (x1 <= x0 || y1 <= y0)
            return;
    }
    const VkClearRect rect{{{x0, y0}, {(uint32_t)(x1 - x0), (uint32_t)(y1 - y0)}}, layer, 1};

    VkClearAttachment att[2] = {};
    uint32_t na = 0;
    Surf *colour = nullptr;
    if (mask && slot < g_rp.n && g_rp.rt[slot]) {
        if (mask != 15) {
            clear_masked(slot, mask, layer, rect.rect, &r[0x360]);
        } else {
            colour = g_rp.rt[slot];
            att[na].aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
            att[na].colorAttachment = slot;
            // Copies the four registers bit for bit; the union is read as float or integer
            // according to the attachment's format.
            memcpy(att[na].clearValue.color.uint32, &r[0x360], 16);
            na++;
        }
    }
    Surf *ds = nullptr;
    if ((v & 3) && zt) {
        VkImageAspectFlags aspect = 0;
        // Asking for both on a format without stencil falls through to depth alone, and asking for
        // stencil alone there clears nothing.
        if ((v & 3) == 3 && zt->f.stencil)
            aspect = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
        else if ((v & 3) == 2 && zt->f.stencil)
            aspect = VK_IMAGE_ASPECT_STENCIL_BIT;
        else if (v & 1)
            aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
        if (aspect) {
            ds = zt;
            att[na].aspectMask = aspect;
            att[na].clearValue.depthStencil = {depth, r[0x368] & 0xFF};
            na++;
        }
    }
    // A partial colour clear is already recorded at this point and has counted its own write, so
    // nothing may be left to do.
    if (!na)
        return;
    vkCmdClearAttachments(vk_cmd(), na, att, 1, &rect);
    if (colour)
        colour->wgen++;
    if (ds)
        ds->wgen++;
}

void vk_render_slots(Renderer *r)
{
    r->clear = vk_render_clear;
}

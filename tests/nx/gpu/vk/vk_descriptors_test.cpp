// Per-stage descriptor sets on lavapipe (headless renderer, validation on): every binding of
// a stage's layout is written (the writes the driver receives are recorded and compared with
// the layout, and a real draw with the sets reads them: a constant-buffer word and a global
// word reach the colour target, the empty texture slot reads zero); constant buffers are
// sized from their binding and the program's reads; repeated draws share the uploads and
// the set; sets that cannot be made are refused; storage images are bound and written back
// keeping the guest's writes, also when another thread reads them; the indexed texture
// tables' entries.
#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "nx/gpu/gpu_mem.h"
#include "nx/gpu/vk/buffers.h"
#include "nx/gpu/vk/descriptors.h"
#include "nx/gpu/vk/gfx_images.h"
#include "nx/gpu/vk/surfaces.h"
#include "renderer_env.h"

#if defined(__SANITIZE_THREAD__)
// lavapipe is not built with the thread sanitizer: its own threads synchronise through code
// the sanitizer cannot see, so what it reports inside the driver is not ours to judge.
extern "C" const char *__tsan_default_suppressions()
{
    // The race rule drops data-race reports whose stack passes through the named library; races in
    // the test's and the renderer's own code are still reported.
    return "race:libvulkan_lvp.so\n";
}
#endif

namespace {

using namespace rtest;

// The renderer starts once for the suite, and the body of each test runs with the renderer lock
// held, so the helpers below record commands without locking. TearDown lets the GPU finish before
// it gives up the lock, and checks for validation messages last, so that those raised by the final
// submission count too.
class VkDescriptors : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { renderer_start("descriptor test"); }
    void SetUp() override { vk_lock(); }
    void TearDown() override
    {
        vk_finish();
        vk_unlock();
        EXPECT_NO_VALIDATION(*g_env);
    }
};

// The writes the driver receives, by set.
struct Written {
    uint32_t binding;
    int type;
    uint32_t count;
    // Stays 0 for an image or sampler write.
    uint64_t range; // of a buffer descriptor
    bool null;      // no buffer or view behind it
    // Orders by binding number alone, which is what expect_all_written sorts by.
    bool operator<(const Written &o) const { return binding < o.binding; }
};
// Grows until the next WatchUpdates clears it; the records outlive the watcher that made them.
std::map<VkDescriptorSet, std::vector<Written>> g_written;
PFN_vkUpdateDescriptorSets g_real_update;

// Stands in for vkUpdateDescriptorSets while a WatchUpdates lives: it notes each write, then
// passes the call on unchanged, so the sets are really filled and can be drawn with. Copies
// between sets are forwarded but not noted.
VKAPI_ATTR void VKAPI_CALL recording_update(VkDevice d, uint32_t n, const VkWriteDescriptorSet *w,
                                            uint32_t nc, const VkCopyDescriptorSet *c)
{
    for (uint32_t i = 0; i < n; i++) {
        Written x{w[i].dstBinding, (int)w[i].descriptorType, w[i].descriptorCount, 0, false};
        // Range and null come from the first element of an array binding; count tells how many
        // there are. A write with neither pointer set keeps range 0 and null false.
        if (w[i].pBufferInfo) {
            x.range = w[i].pBufferInfo->range;
            x.null = !w[i].pBufferInfo->buffer;
        } else if (w[i].pImageInfo) {
            x.null = !w[i].pImageInfo->imageView;
        }
        // Appended, not replaced: a binding written twice gives two records, and the size check in
        // expect_all_written then fails.
        g_written[w[i].dstSet].push_back(x);
    }
    g_real_update(d, n, w, nc, c);
}

// Swaps the global function pointer for the life of the object. One at a time: a second would save
// recording_update as the real function, and the call would then recurse without end. Being a
// scope object, it also restores the pointer when an ASSERT leaves the test early.
struct WatchUpdates {
    WatchUpdates()
    {
        g_written.clear();
        g_real_update = vkUpdateDescriptorSets;
        vkUpdateDescriptorSets = recording_update;
    }
    ~WatchUpdates() { vkUpdateDescriptorSets = g_real_update; }
};

// Every binding of the shader's layout, written once.
void expect_all_written(VkDescriptorSet set, const VkSh *s)
{
    VkSetBinding b[VK_SET_BINDINGS];
    uint32_t n = vk_set_bindings(&s->si, s->stage, b);
    std::vector<Written> got = g_written[set];
    // The order of the writes does not matter to Vulkan, so they are sorted before being paired by
    // index with the layout's bindings, which must come in ascending order for this to work.
    std::sort(got.begin(), got.end());
    // An ASSERT here ends this helper but not the test that called it; it keeps the loop from
    // reading past the shorter list.
    ASSERT_EQ(got.size(), n);
    for (uint32_t i = 0; i < n; i++) {
        EXPECT_EQ(got[i].binding, b[i].binding);
        EXPECT_EQ(got[i].type, (int)b[i].type) << "binding " << b[i].binding;
        EXPECT_EQ(got[i].count, b[i].count) << "binding " << b[i].binding;
    }
}

// The first recorded write to a binding, or null if there was none. The pointer leads into
// g_written, so it is good until another write to the same set is recorded or a new WatchUpdates
// clears the map.
const Written *written(VkDescriptorSet set, uint32_t binding)
{
    for (const Written &w : g_written[set])
        if (w.binding == binding)
            return &w;
    return nullptr;
}

// Loads register d from constant buffer `bank` at the address in register a plus off. The offset
// is in bytes: the vertex program passes 4 * k for component k.
MI ldc(uint32_t d, uint32_t a, uint32_t bank, uint32_t off)
{
    return I(O_LDC).d(d).a(a).f(36, 5, bank).f(20, 16, off).f(48, 3, 4);
}

// Position of each vertex from constant buffer 0, by the vertex index.
MProg cb_vertex_program()
{
    MProg p;
    p.emit(ald(2, 0x2FC));
    // A position is four floats, 16 bytes, so the vertex index shifted left by 4 is its byte
    // offset: vertex 2 reads bytes 32 to 47, the third row that put_positions stores.
    p.emit(I(O_SHL_I).d(3).a(2).f(20, 5, 4));
    for (uint32_t k = 0; k < 4; k++)
        p.emit(ldc(4 + k, 3, 0, 4 * k));
    p.emit(ast(4, 0x70, 4));
    p.emit(I(O_EXIT));
    return p;
}

// Red from global memory: the word at the address in constant buffer 0 at byte 0x110.
MProg global_fragment_program()
{
    MProg p;
    p.header(18, 0xF);
    // movc counts in words, hence the division: byte 0x110 is word 0x44.
    p.emit(movc(30, 0, 0x110 / 4));
    p.emit(mem(O_LDG, 0, 30, 0, 4));
    // The other channels are constant, so whatever varies in the target came from global memory.
    p.emit(movi(1, 0));
    p.emit(movi(2, 0));
    p.emit(movi(3, 0));
    p.emit(I(O_EXIT));
    return p;
}

// The buffers lie 0x10000 apart because CB0 is bound with size 0, which opens a 64 KiB window: it
// ends exactly where CB1 begins.
constexpr uint64_t VS = GVA, FS = GVA + 0x10000, FSG = GVA + 0x20000, CB0 = GVA + 0x100000,
                   CB1 = GVA + 0x110000, CBG = GVA + 0x120000, DATA = GVA + 0x130000;
constexpr uint32_t W = 8, H = 8;

// Puts the program into guest memory, then has the renderer translate it from there. A null or
// failed shader is reported here but still returned, so callers check the pointer before using it.
VkSh *shader(GpuChannel *ch, uint64_t at, const MProg &p, int stage)
{
    std::vector<uint8_t> b = p.bytes(p.w.size() * 8);
    put(at, b.data(), b.size());
    VkSh *s = vk_shader_get(ch, at, 0, stage, 0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_TRUE(s && !s->failed) << (s ? s->si.first_unsupported : "");
    return s;
}

PipeKey key_of(VkShaderModule vs, VkShaderModule fs)
{
    PipeKey k;
    // Clears every byte, padding included, and leaves the state not named below at zero.
    memset(&k, 0, sizeof k);
    k.vs = vs;
    k.fs = fs;
    k.topo_class = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    k.polygon = VK_POLYGON_MODE_FILL;
    k.ncolor = 1;
    k.color[0] = VK_FORMAT_R8G8B8A8_UNORM;
    // Factors ONE and ZERO with ADD let the source replace the target, so the pixels hold what the
    // shader put out.
    k.blend[0] = PipeBlend{0,
                           VK_BLEND_FACTOR_ONE,
                           VK_BLEND_FACTOR_ZERO,
                           VK_BLEND_OP_ADD,
                           VK_BLEND_FACTOR_ONE,
                           VK_BLEND_FACTOR_ZERO,
                           VK_BLEND_OP_ADD,
                           0xF};
    return k;
}

// One draw of three vertices into a new W x H target; its pixels once the GPU has run.
std::vector<uint32_t> draw(const PipeKey &k, VkDescriptorSet vs_set, VkDescriptorSet fs_set)
{
    VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {W, H, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    VkImage img;
    VkmAlloc *mem;
    EXPECT_TRUE(VK_OK(vkm_create_image(g_vk.vma, &ii, VKM_DEVICE, &img, &mem)));
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = ii.format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view;
    EXPECT_TRUE(VK_OK(vkCreateImageView(g_vk.dev, &vi, nullptr, &view)));

    VkPipeline p = vk_pipeline_get(&k);
    VkPipelineLayout layout = vk_pipeline_layout_of(&k);
    EXPECT_NE(p, VK_NULL_HANDLE);
    VkCommandBuffer cb = vk_cmd();
    // The image is new, so there is nothing to wait for and no contents to keep: the transition
    // starts from UNDEFINED with no source access.
    vk_barrier(cb, img, VK_IMAGE_ASPECT_COLOR_BIT, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0,
               VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
               VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    VkRenderingAttachmentInfo ca{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    ca.imageView = view;
    ca.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // The clear colour is left at zero, so a pixel the triangle missed reads 0 and cannot pass for
    // a red one.
    ca.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {W, H}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &ca;
    vkCmdBeginRendering(cb, &ri);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
    // Set 0 belongs to the vertex stage and set 1 to the fragment stage; the order here has to
    // agree with the pipeline layout.
    VkDescriptorSet sets[2] = {vs_set, fs_set};
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 2, sets, 0, nullptr);
    uint8_t push[32] = {};
    vkCmdPushConstants(cb, layout, VK_SHADER_STAGE_ALL_GRAPHICS, 0, 32, push);
    VkViewport vp{0, 0, (float)W, (float)H, 0, 1};
    VkRect2D sc{{0, 0}, {W, H}};
    // State that a pipeline leaves dynamic has no value until the command buffer sets it, so it is
    // all given before the draw. The values let every fragment through: no culling, no discard,
    // depth and stencil tests off.
    vkCmdSetViewportWithCount(cb, 1, &vp);
    vkCmdSetScissorWithCount(cb, 1, &sc);
    vkCmdSetCullMode(cb, VK_CULL_MODE_NONE);
    vkCmdSetFrontFace(cb, VK_FRONT_FACE_COUNTER_CLOCKWISE);
    vkCmdSetPrimitiveTopology(cb, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    vkCmdSetDepthTestEnable(cb, VK_FALSE);
    vkCmdSetDepthWriteEnable(cb, VK_FALSE);
    vkCmdSetDepthCompareOp(cb, VK_COMPARE_OP_ALWAYS);
    vkCmdSetDepthBoundsTestEnable(cb, VK_FALSE);
    vkCmdSetStencilTestEnable(cb, VK_FALSE);
    vkCmdSetStencilOp(cb, VK_STENCIL_FACE_FRONT_AND_BACK, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP,
                      VK_STENCIL_OP_KEEP, VK_COMPARE_OP_ALWAYS);
    vkCmdSetDepthBiasEnable(cb, VK_FALSE);
    vkCmdSetPrimitiveRestartEnable(cb, VK_FALSE);
    vkCmdSetRasterizerDiscardEnable(cb, VK_FALSE);
    vkCmdSetLineWidth(cb, 1.0f);
    vkCmdSetDepthBias(cb, 0, 0, 0);
    const float bc[4] = {0, 0, 0, 0};
    vkCmdSetBlendConstants(cb, bc);
    vkCmdSetStencilCompareMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0xFF);
    vkCmdSetStencilWriteMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0xFF);
    vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
    vkCmdSetDepthBounds(cb, 0, 1);
    vkCmdDraw(cb, 3, 1, 0, 0);
    vkCmdEndRendering(cb);
    // Makes the colour writes visible to the copy and moves the image to the layout the copy names
    // as its source.
    vk_barrier(cb, img, VK_IMAGE_ASPECT_COLOR_BIT, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
               VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
               VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
               VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBuffer back;
    uint64_t boff;
    VkmAlloc *bmem;
    const uint32_t *px = (const uint32_t *)vk_stage_back(W * H * 4, &back, &boff, &bmem);
    VkBufferImageCopy bc2{boff, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {0, 0, 0}, {W, H, 1}};
    vkCmdCopyImageToBuffer(cb, img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, back, 1, &bc2);
    // Makes the copied bytes available to the CPU; waiting for the GPU does not do that by itself.
    VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    mb.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    mb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    mb.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    vkCmdPipelineBarrier2(cb, &di);
    // The commands recorded above still refer to the image and its view and have not run yet, so
    // both are handed over for later release and not destroyed here.
    vk_defer_image(img, mem, view, VK_NULL_HANDLE);
    vk_finish();
    // The order matters: the GPU must be done before the CPU's view of the memory is refreshed,
    // and px may be read only after that. The pixels are returned as a copy, so the caller does
    // not depend on the staging memory.
    EXPECT_TRUE(VK_OK(vkm_invalidate(g_vk.vma, bmem, boff, W * H * 4)));
    return std::vector<uint32_t>(px, px + W * H);
}

void put_positions(uint64_t at)
{
    // One triangle larger than the screen: its long edge runs along x + y = 2 and touches the
    // corner (1, 1), so all 64 pixel centres lie inside and each pixel is shaded.
    const float v[3][4] = {{-1, -1, 0, 1}, {3, -1, 0, 1}, {-1, 3, 0, 1}};
    put(at, v, sizeof v);
}

TEST_F(VkDescriptors, EveryBindingIsWrittenAndADrawReadsThem)
{
    // The empty texture slot is written with a null view, which Vulkan allows only with the null
    // descriptor feature.
    ASSERT_TRUE(g_vk.has_null_descriptor);
    auto ch = new_channel();
    VkSh *vs = shader(ch.get(), VS, cb_vertex_program(), ST_VS);
    VkSh *fs = shader(ch.get(), FS, fragment_program(), ST_FS);
    VkSh *fsg = shader(ch.get(), FSG, global_fragment_program(), ST_FS);
    ASSERT_TRUE(vs && fs && fsg);
    put_positions(CB0);
    bind_cb(ch.get(), ST_VS, 0, CB0, 0); // size 0: the whole 64 KiB window
    put32(CB1 + 8, fbits(1.0f));
    bind_cb(ch.get(), ST_FS, 1, CB1, 0x100);
    // Begins after the shaders are made and lives to the end of the test, so the sets made below
    // are all recorded.
    WatchUpdates watch;

    VkDescriptorSet s0 =
        stage_set(ch.get(), ST_VS, vs, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
    VkDescriptorSet s1 =
        stage_set(ch.get(), ST_FS, fs, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(s0, VK_NULL_HANDLE);
    ASSERT_NE(s1, VK_NULL_HANDLE);
    expect_all_written(s0, vs);
    expect_all_written(s1, fs);
    // written() returns null for a missing binding; checked here because the lines below
    // dereference it.
    ASSERT_TRUE(written(s0, 0) && written(s1, 1) && written(s1, 34));
    EXPECT_EQ(written(s0, 0)->range, 0x10000u) << "bound with size 0, read at any offset";
    // The guest bound 0x100 bytes, yet the descriptor covers 16: the program's reads set the
    // limit, not the binding.
    EXPECT_EQ(written(s1, 1)->range, 16u) << "cut to the program's largest read";
    EXPECT_TRUE(written(s1, 34)->null) << "no texture behind the slot yet";
    EXPECT_FALSE(written(s1, SHADER_BIND_SCALE)->null);
    std::vector<uint32_t> px = draw(key_of(vs->mod, fs->mod), s0, s1);
    // Red is the lowest byte of an RGBA8 texel read as a little-endian word, so full red is
    // 0x0000FF; the mask leaves alpha out of the check.
    for (uint32_t i = 0; i < W * H; i++)
        ASSERT_EQ(px[i] & 0xFFFFFF, 0x0000FFu) << "pixel " << i << ": red from the constant "
                                               << "buffer, nothing from the empty texture";

    // Global memory: the draw's read-only range, and a page map that maps it directly.
    put32(DATA, fbits(0.5f));
    // The program takes its address from this word, so it must name the same place as the buffer
    // range given in ds below.
    put32(CBG + 0x110, (uint32_t)DATA);
    bind_cb(ch.get(), ST_FS, 0, CBG, 0x200);
    VkDrawStorage ds{};
    // Index 1 is the fragment stage.
    ds.n[1] = 1;
    // The third field is 0 for a range that is read; SetsThatCannotBeMadeAreRefused sets it to 1
    // for one the draw writes.
    ds.b[1][0] = VkDrawBuf{DATA, 64, 0, VK_NULL_HANDLE, 0, 0};
    uint32_t *map = (uint32_t *)vk_stage(256, vk_stage_align(), &ds.map_buf[1], &ds.map_off[1]);
    ASSERT_NE(map, nullptr);
    // Staging memory may hold old bytes, so the map is cleared before its first word is set.
    memset(map, 0, 256);
    map[0] = 0xFFFFFFFF; // slot 0 is not paged: its words are the buffer's own
    ds.map_size[1] = 256;
    VkDescriptorSet sg =
        stage_set(ch.get(), ST_FS, fsg, nullptr, nullptr, 0, nullptr, nullptr, &ds, nullptr);
    ASSERT_NE(sg, VK_NULL_HANDLE);
    expect_all_written(sg, fsg);
    EXPECT_EQ(written(sg, SHADER_BIND_GBUF)->range, 64u);
    px = draw(key_of(vs->mod, fsg->mod), s0, sg);
    uint32_t red = px[0] & 0xFF;
    // 0.5 * 255 is 127.5, and either neighbour is a valid rounding.
    EXPECT_TRUE(red == 127 || red == 128) << "red " << red << " from the global word 0.5";
    for (uint32_t i = 1; i < W * H; i++)
        ASSERT_EQ(px[i], px[0]) << "pixel " << i;
}

TEST_F(VkDescriptors, RepeatedDrawsShareUploadsAndSets)
{
    auto ch = new_channel();
    VkSh *fs = shader(ch.get(), FS, fragment_program(), ST_FS);
    ASSERT_TRUE(fs);
    put32(CB1 + 8, fbits(1.0f));
    bind_cb(ch.get(), ST_FS, 1, CB1, 0x100);
    vk_cmd();
    vk_submit(VK_NULL_HANDLE, 0, VK_NULL_HANDLE); // a submission of this test's own
    auto set = [&] {
        return stage_set(ch.get(), ST_FS, fs, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                         nullptr);
    };
    // The counters run on across tests, so differences are checked and not totals.
    uint64_t copies = g_vk_buf.copies, reused = g_vk_dset_reused;
    VkDescriptorSet a = set();
    ASSERT_NE(a, VK_NULL_HANDLE);
    EXPECT_EQ(g_vk_buf.copies, copies + 1);
    // The second request finds the constant buffer already uploaded and the writes equal to the
    // first ones, so it costs neither a guest read nor a new set.
    EXPECT_EQ(set(), a) << "identical writes in one frame: the same set";
    EXPECT_EQ(g_vk_buf.copies, copies + 1) << "the constant buffer of this submission is kept";
    EXPECT_EQ(g_vk_dset_reused, reused + 1);
    // The emulated GPU writes the constant buffer: uploaded again, a new set.
    gmem_w32(CB1 + 8, fbits(0.25f));
    VkDescriptorSet b = set();
    ASSERT_NE(b, VK_NULL_HANDLE);
    // Commands recorded earlier may still use the first set, and Vulkan forbids rewriting a set
    // that pending work reads, so changed contents need another one.
    EXPECT_NE(b, a);
    EXPECT_EQ(g_vk_buf.copies, copies + 2);
}

TEST_F(VkDescriptors, SetsThatCannotBeMadeAreRefused)
{
    auto ch = new_channel();
    struct Row {
        const char *name;
        std::function<void(ShaderInfo &)> program; // the description of a hand-made shader
        std::function<void(VkDrawStorage &)> storage;
        // With null, just the refusal itself is checked.
        const char *log; // a line the refusal logs, or null
    };
    const std::vector<Row> rows = {
        {"a storage image whose header names no surface",
         [](ShaderInfo &si) {
             // The handle is word 4 of bank 2, byte 16 of the buffer bound below, where the test
             // stores 0x1234; that is the 00001234 in the expected line.
             si.nimg = 1;
             si.img[0] = ShImg{4, 3, 1, 2, SHIMG_UINT32};
         },
         nullptr,
         "vulkan: unsupported fragment storage image (draw skipped): atomic handle 00001234"},
        {"global memory the draw writes", [](ShaderInfo &si) { si.ngbuf = 1; },
         [](VkDrawStorage &d) {
             d.n[1] = 1;
             d.b[1][0] = VkDrawBuf{DATA, 64, 1, VK_NULL_HANDLE, 0, 0};
         },
         "vulkan: a draw writes global memory, which is not landed back yet (draw skipped)"},
        {"global memory that wraps the address space", [](ShaderInfo &si) { si.ngbuf = 1; },
         [](VkDrawStorage &d) {
             d.n[1] = 1;
             // The range starts 9 bytes below 2^64, so adding its 64 bytes wraps the end round to
             // address 55.
             d.b[1][0] = VkDrawBuf{~0ull - 8, 64, 0, VK_NULL_HANDLE, 0, 0};
         },
         nullptr},
        {"a multisampled texture slot",
         [](ShaderInfo &si) {
             si.ntex = 1;
             si.tex[0].flags = SHTEX_MS;
             si.tex[0].type = 1;
         },
         nullptr, nullptr},
    };
    put32(CB1 + 16, 0x1234);
    bind_cb(ch.get(), ST_FS, 2, CB1, 0x100);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Made by hand with no module behind it: enough to ask for a set, but not to draw with.
        VkSh s{};
        s.stage = ST_FS;
        r.program(s.si);
        char why[64] = "";
        s.dsl = vk_set_layout(&s.si, ST_FS, why);
        // The layout itself must succeed, otherwise the null set below would prove nothing about
        // the row.
        ASSERT_NE(s.dsl, VK_NULL_HANDLE) << why;
        VkDrawStorage ds{};
        if (r.storage)
            r.storage(ds);
        // Opened after the layout is made, so the text holds what stage_set logs and nothing
        // earlier.
        LogCapture log;
        DrawImages images{};
        EXPECT_EQ(
            stage_set(ch.get(), ST_FS, &s, nullptr, nullptr, 0, nullptr, nullptr, &ds, &images),
            VK_NULL_HANDLE);
        if (r.log) {
            EXPECT_NE(log.text().find(r.log), std::string::npos) << log.text();
        }
    }
    VkSh failed{};
    failed.failed = 1;
    EXPECT_EQ(stage_set(ch.get(), ST_FS, &failed, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                        nullptr),
              VK_NULL_HANDLE);
}

// ---- storage images ----

constexpr uint64_t IMG = DATA + 0x10000, IMG2 = DATA + 0x18000, IMG32 = DATA + 0x20000,
                   TICS = DATA + 0x40000, CBI = DATA + 0x50000;
// Four bytes a texel: a row is 64 bytes and the whole image 512, far less than the 0x8000 between
// IMG and IMG2.
constexpr uint32_t IW = 16, IH = 8, ROW = IW * 4;
constexpr uint32_t TILE_PITCH = 0x1000;

// Header `index` of the channel's pool: a 2D image of w x h at gva.
void put_header(GpuChannel *ch, uint32_t index, uint32_t w0, uint64_t gva, uint32_t w, uint32_t h)
{
    // The pool's address goes in as its high half, then its low half.
    ch->r3d[0x55D] = (uint32_t)(TICS >> 32);
    ch->r3d[0x55E] = (uint32_t)TICS;
    ch->r3d[0x55F] = 15;
    // Sizes are stored less one: a width of 16 goes in as 15. A header is eight words, so header 2
    // lies 64 bytes into the pool.
    const uint32_t tic[8] = {w0, (uint32_t)gva, (uint32_t)(gva >> 32), 0, w - 1, h - 1, 0, 0};
    put(TICS + index * 32ull, tic, sizeof tic);
}

// A fragment program's description with one storage image: its handle at word 4 of bank 2.
VkSh image_shader(uint8_t type, uint8_t kind)
{
    VkSh s{};
    s.stage = ST_FS;
    s.si.nimg = 1;
    // Word 4 is byte 16, which is why the tests put the handle at CBI + 16.
    s.si.img[0] = ShImg{4, type, 1, 2, kind};
    char why[64] = "";
    s.dsl = vk_set_layout(&s.si, ST_FS, why);
    EXPECT_NE(s.dsl, VK_NULL_HANDLE) << why;
    return s;
}

// A draw's storage image at gva, pending write-back: the fragment shader's writes made rows
// 0-3 opaque red over the guest bytes `before`.
Surf *pending_image(GpuChannel *ch, uint64_t gva, std::vector<uint8_t> &before)
{
    before.resize(ROW * IH);
    // The pattern runs from 0x80 to 0xBF, while the writers use 0x00, 0xFF, 0x11 and 0x22.
    for (size_t i = 0; i < before.size(); i++)
        before[i] = (uint8_t)(0x80 | (i & 0x3F)); // never a byte either writer puts below
    // In memory before the surface is made, since the rows the shader leaves alone must come back
    // as these same bytes.
    put(gva, before.data(), before.size());
    Surf *t = vk_rt(gva, IW, IH, 0xD5, TILE_PITCH, 0, 0);
    EXPECT_NE(t, nullptr);
    if (!t)
        return nullptr;
    // The header has the target's address, size and format, so stage_set can match it to t; the
    // layout check below shows that it did.
    put_header(ch, 1, 0x08 | 2u << 7, gva, IW, IH);
    put32(CBI + 16, 1); // header 1, sampler 0
    bind_cb(ch, ST_FS, 2, CBI, 0x100);
    VkSh s = image_shader(3, SHIMG_FLOAT_STORE);
    WatchUpdates watch;
    DrawImages im{};
    VkDescriptorSet set =
        stage_set(ch, ST_FS, &s, nullptr, nullptr, 0, nullptr, nullptr, nullptr, &im);
    EXPECT_NE(set, VK_NULL_HANDLE);
    if (!set)
        return nullptr;
    expect_all_written(set, &s);
    EXPECT_TRUE(written(set, SHADER_BIND_IMG) && !written(set, SHADER_BIND_IMG)->null);
    EXPECT_EQ(im.n, 1u);
    // Shaders may access a storage image in the GENERAL layout, so binding it must have moved the
    // surface there.
    EXPECT_EQ(t->layout, VK_IMAGE_LAYOUT_GENERAL);

    // What the fragment shader writes.
    VkCommandBuffer cb = vk_cmd();
    // No draw is run: a copy of four red rows takes the place of the shader's stores, between the
    // making of the set and the commit, where a draw would be.
    vk_surf_use(cb, t, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                VK_ACCESS_2_TRANSFER_WRITE_BIT);
    VkBuffer buf;
    uint64_t off;
    uint32_t *red = (uint32_t *)vk_stage(ROW * 4, vk_stage_align(), &buf, &off);
    EXPECT_NE(red, nullptr);
    if (!red)
        return nullptr;
    // 16 * 4 is 64 texels, the 256 bytes staged above. In memory each reads FF 00 00 FF, the bytes
    // red_byte gives.
    for (uint32_t i = 0; i < IW * 4; i++)
        red[i] = 0xFF0000FF;
    VkBufferImageCopy r{off, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {0, 0, 0}, {IW, 4, 1}};
    vkCmdCopyBufferToImage(cb, buf, t->img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r);
    // Commit moves the image from the draw's list to the renderer's pending ones, so im.n falls to
    // 0 and the pending count rises to 1. That count is the renderer's own, so this also needs
    // nothing left pending from before.
    draw_images_commit(&im);
    EXPECT_EQ(im.n, 0u);
    EXPECT_EQ(vk_gfx_image_pending(), 1u);
    // Sends the writes off without waiting; the caller gets t with its write-back still due.
    vk_submit(VK_NULL_HANDLE, 0, VK_NULL_HANDLE);
    return t;
}

// Byte x of a red row: bytes 0 and 3 of each texel are red and alpha, 1 and 2 are green and blue.
uint8_t red_byte(uint32_t x)
{
    return (x % 4 == 0 || x % 4 == 3) ? 0xFF : 0x00;
}

TEST_F(VkDescriptors, StorageImagesLandKeepingTheGuestsWrites)
{
    auto ch = new_channel();
    std::vector<uint8_t> before;
    Surf *t = pending_image(ch.get(), IMG, before);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(vk_gfx_image_pending(), 1u);

    // Meanwhile the game's CPU writes row 1 (which the shader wrote too) and row 6 (which it
    // did not), straight into memory.
    std::vector<uint8_t> r1(ROW, 0x11), r6(ROW, 0x22);
    put(IMG + 1 * ROW, r1.data(), ROW);
    put(IMG + 6 * ROW, r6.data(), ROW);

    uint32_t word;
    gmem_read(DATA, &word, 4);
    EXPECT_EQ(vk_gfx_image_pending(), 1u) << "a read elsewhere lands nothing";
    // Four bytes from row 5, which the shader did not touch, are enough: landing goes by the
    // image's whole range and not by the rows written.
    gmem_read(IMG + 5 * ROW, &word, 4);
    EXPECT_EQ(vk_gfx_image_pending(), 0u) << "a read of the image's range lands it";
    // Equal counters mean guest memory has caught up with the surface's latest write.
    EXPECT_EQ(t->mem_wgen, t->wgen);

    std::vector<uint8_t> got(ROW * IH);
    // Reads guest memory directly, not through gmem_read, so the comparison sees what the one
    // small read above left there.
    ASSERT_EQ(mem_read(got.data(), GUEST + (IMG - GVA), got.size()), 0);
    for (uint32_t y = 0; y < IH; y++)
        for (uint32_t x = 0; x < ROW; x++) {
            const uint32_t i = y * ROW + x;
            uint8_t want = before[i];
            // Tested before y < 4, because row 1 is also one of the red rows. Rows 4, 5 and 7 fall
            // through and keep `before`.
            if (y == 1)
                want = 0x11; // written by both: the guest's write stands
            else if (y == 6)
                want = 0x22;
            else if (y < 4)
                want = red_byte(x);
            ASSERT_EQ(got[i], want) << "row " << y << " byte " << x;
        }
}

TEST_F(VkDescriptors, StorageImagesTheDrawCannotWriteBackAreRefused)
{
    auto ch = new_channel();
    Surf *rgba = vk_rt(IMG, IW, IH, 0xD5, TILE_PITCH, 0, 0);
    Surf *r32 = vk_rt(IMG32, IW, IH, 0xE4, TILE_PITCH, 0, 0);
    ASSERT_TRUE(rgba && r32);
    const uint32_t RGBA8 = 0x08 | 2u << 7, R32UI = 0x0F | 4u << 7;
    put_header(ch.get(), 1, RGBA8, IMG, IW, IH);
    // Same address as header 1 but 8 texels wide, so the address alone would match the surface.
    put_header(ch.get(), 2, RGBA8, IMG, IW / 2, IH); // not the target's size
    put_header(ch.get(), 3, R32UI, IMG32, IW, IH);
    bind_cb(ch.get(), ST_FS, 2, CBI, 0x100);
    struct Row {
        const char *name;
        uint32_t header;
        uint8_t type, kind;
        bool own_target; // the image is the draw's colour target
        bool refused;
    };
    // Each refused row differs in one field from one of the two accepted rows at the top, so its
    // refusal can be put down to that field.
    const Row rows[] = {
        {"float stores into RGBA8", 1, 3, SHIMG_FLOAT_STORE, false, false},
        {"atomics into R32_UINT", 3, 3, SHIMG_UINT32, false, false},
        {"atomics into RGBA8", 1, 3, SHIMG_UINT32, false, true},
        {"unsigned stores into RGBA8 UNORM", 1, 3, SHIMG_UINT_STORE, false, true},
        {"float stores into R32_UINT", 3, 3, SHIMG_FLOAT_STORE, false, true},
        {"a header of another size than the target", 2, 3, SHIMG_FLOAT_STORE, false, true},
        {"the draw's own colour target", 1, 3, SHIMG_FLOAT_STORE, true, true},
        {"a buffer image", 1, 1, SHIMG_FLOAT_STORE, false, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The binding stays the same for all rows; just the handle in guest memory changes, and
        // with sampler 0 the handle equals the header's index.
        put32(CBI + 16, r.header);
        VkSh s = image_shader(r.type, r.kind);
        DrawImages im{};
        // The surface header 1 names, passed as a colour target in the one row that sets
        // own_target: the draw would then render to the image and store into it at once.
        Surf *targets[1] = {rgba};
        VkDescriptorSet set =
            stage_set(ch.get(), ST_FS, &s, r.own_target ? targets : nullptr, nullptr,
                      r.own_target ? 1 : 0, nullptr, nullptr, nullptr, &im);
        EXPECT_EQ(set == VK_NULL_HANDLE, r.refused);
        EXPECT_EQ(im.n, r.refused ? 0u : 1u);
        // Run for refused rows too, where the list is already empty. An accepted image must be
        // dropped here, since no draw follows that could commit it.
        draw_images_discard(&im);
        EXPECT_EQ(im.n, 0u);
    }
    EXPECT_EQ(vk_gfx_image_pending(), 0u) << "discarded draws leave nothing to write back";
}

TEST_F(VkDescriptors, AnotherThreadsReadOfAPendingImageSeesTheGpusBytes)
{
    auto ch = new_channel();
    std::vector<uint8_t> before;
    ASSERT_NE(pending_image(ch.get(), IMG2, before), nullptr);
    // A guest thread reads the image's rows while this thread holds the renderer lock: its
    // read waits for the lock, then for the write-back.
    std::vector<uint8_t> got(ROW * IH);
    // launch::async forces a real thread; a deferred task would not start until asked for its
    // result. `got` is declared before the future, so it outlives it: the future's destructor
    // waits for the reader, which writes into `got`.
    auto reader = std::async(std::launch::async, [&] { gmem_read(IMG2, got.data(), got.size()); });
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the read went ahead of the renderer lock";
    // The lock can be held several levels deep, and the reader gets in only when all are released.
    // The depth is noted, the lock dropped, then taken again as many times, so that TearDown's
    // unlock still matches.
    const int depth = vk_lock_depth();
    vk_lock_drop();
    const bool done = reader.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    for (int i = 0; i < depth; i++)
        vk_lock();
    // Checked after the lock is back, since a failure leaves the test at once and TearDown expects
    // to hold it.
    ASSERT_TRUE(done) << "the read never finished";
    EXPECT_EQ(vk_gfx_image_pending(), 0u);
    // The CPU wrote nothing in the meantime here, so all four red rows land, row 1 included.
    for (uint32_t y = 0; y < IH; y++)
        for (uint32_t x = 0; x < ROW; x++)
            ASSERT_EQ(got[y * ROW + x], y < 4 ? red_byte(x) : before[y * ROW + x])
                << "row " << y << " byte " << x;
}

// ---- the indexed texture tables ----

std::map<uint64_t, uint32_t> g_cb; // bank << 32 | byte offset -> word
// Stands in for reading a constant buffer: a word absent from g_cb counts as unreadable and gives
// 0, with *out left alone.
int cb_read(void *, uint32_t bank, uint32_t off, uint32_t *out)
{
    auto it = g_cb.find((uint64_t)bank << 32 | off);
    if (it == g_cb.end())
        return 0;
    *out = it->second;
    return 1;
}
// Handle 0x00100007 has bit 20 set and gives 0x1600, compare on with function 5; handle 0x00000009
// gives 0.
uint32_t tsc0(void *, uint32_t handle)
{
    // Samplers with an odd index compare with function 5; the others do not compare.
    return (handle >> 20) & 1 ? 1u << 9 | 5u << 10 : 0;
}

// A plain TEST: the tables are built from the description and the two callbacks, so neither the
// renderer nor its lock is needed.
TEST(VkTexTables, EntriesMapAndCompareWords)
{
    ShaderInfo si{};
    // Slots 0 and 2 are one table (bank 3 at word 8, elements 4 bytes apart); slot 1 another
    // (bank 3 at word 0x100, 16 bytes apart, a depth-compare table).
    si.ntex = 3;
    // The offset is in words, and the number shifted into the flags is the power of two between
    // elements. Word 8 is byte 32 and 1 << 2 is 4, so table 0 is read at 32, 36, 40 and 44; slot 1
    // starts at byte 0x400 and steps by 1 << 4, which is 16.
    si.tex[0] = ShTex{8, 1, 0, 0, 1, 3, 0, 0, SHTEX_INDEXED | 2 << 4, 0};
    si.tex[1] = ShTex{0x100, 1, 0, 1, 1, 3, 0, 0, SHTEX_INDEXED | 4 << 4, 0};
    si.tex[2] = si.tex[0];
    g_cb.clear();
    g_cb[3ull << 32 | 32] = 0x00100007;     // table 0 element 0
    g_cb[3ull << 32 | 36] = 0x00000009;     // element 1
    g_cb[3ull << 32 | 40] = 0x00100007;     // element 2: the same handle as element 0
    g_cb[3ull << 32 | 44] = 0;              // element 3: no handle
    g_cb[3ull << 32 | (0x400 + 16)] = 0x09; // table 1 element 1: table 0's second handle
    VkTexTables t;
    const char *why = nullptr;
    ASSERT_EQ(vk_tex_tables(&si, cb_read, tsc0, nullptr, &t, &why), 1) << why;
    EXPECT_EQ(t.ntables, 2u);
    // Entry 0, the null entry, and the two distinct handles.
    EXPECT_EQ(t.nentries, 3u);
    EXPECT_EQ(t.handles[1], 0x00100007u);
    EXPECT_EQ(t.handles[2], 0x00000009u);
    // Element 2 repeats element 0's handle and shares entry 1; element 3 holds no handle and
    // points at the null entry.
    const uint32_t want_map[] = {1, 2, 1, 0};
    for (uint32_t l = 0; l < 4; l++)
        EXPECT_EQ(t.map[l], want_map[l]) << "table 0 element " << l;
    // Each table has 256 places in the map, so table 1 starts at 256. Its element 0 was not put in
    // g_cb and ends at the null entry.
    EXPECT_EQ(t.map[256 + 0], 0u);
    EXPECT_EQ(t.map[256 + 1], 2u) << "equal handles share an entry across tables";
    // Set because slot 1 is a depth-compare table.
    EXPECT_TRUE(t.shadow);
    EXPECT_EQ(t.compare[1], 5u + 8) << "compare function 5, no usable depth view";
    EXPECT_EQ(t.compare[2], 3u + 8) << "compare off";
    EXPECT_EQ(t.compare[0], 3u + 8);
    EXPECT_EQ(t.compare[200], 3u + 8) << "past the last entry: the null entry's";

    // Two tables of 150 distinct handles each: 300 do not fit.
    ShaderInfo big{};
    big.ntex = 2;
    // The two tables sit in different banks and hold separate runs of handles, 0x1000 up and
    // 0x2000 up, so no entry can be shared to bring the number down.
    big.tex[0] = ShTex{0, 1, 0, 0, 1, 4, 0, 0, SHTEX_INDEXED | 2 << 4, 0};
    big.tex[1] = ShTex{0, 1, 0, 0, 1, 5, 0, 0, SHTEX_INDEXED | 2 << 4, 0};
    for (uint32_t l = 0; l < 150; l++) {
        g_cb[4ull << 32 | (4 * l)] = 0x1000 + l;
        g_cb[5ull << 32 | (4 * l)] = 0x2000 + l;
    }
    EXPECT_EQ(vk_tex_tables(&big, cb_read, tsc0, nullptr, &t, &why), 0);
    EXPECT_STREQ(why, "indexed texture tables exceed 255 unique handles");

    // Eleven tables do not either.
    ShaderInfo many{};
    many.ntex = 11;
    // Sixteen words apart, so no two slots describe the same table, unlike slots 0 and 2 above.
    for (int s = 0; s < 11; s++)
        many.tex[s] = ShTex{(uint32_t)(16 * s), 1, 0, 0, 1, 3, 0, 0, SHTEX_INDEXED, 0};
    EXPECT_EQ(vk_tex_tables(&many, cb_read, tsc0, nullptr, &t, &why), 0);
    // The count is filled in even though the call refuses.
    EXPECT_EQ(t.ntables, 11u);
}

} // namespace

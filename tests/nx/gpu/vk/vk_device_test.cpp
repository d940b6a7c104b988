// The renderer on lavapipe without a window, as the front end starts it when there is no
// display: the headless start, the device switches checked against what vulkaninfo (an
// independent reader of the same driver) reports, the allocator's placements, and the
// mapping hooks the start installs. The validation layer is on and any message it logs
// fails the test.
#include "nx/gpu/vk/vk.h"

#include <gtest/gtest.h>

#include <stddef.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/vk_env.h"
#include "common/vulkaninfo.h"
#include "nx/gpu/shader/translate.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/runtime.h"

namespace {

// One environment serves the whole suite: SetUpTestSuite fills it, and both the tests and TearDown
// read it. The renderer started along with it is shared too, so each test must leave locks and
// allocations as it found them.
std::unique_ptr<VkEnv> g_env;

class VkHeadless : public ::testing::Test {
  protected:
    // googletest runs this once, before the first test of the suite, so all tests look at a single
    // start. The environment is built before video_init because the first test searches its log
    // for the messages of that start.
    static void SetUpTestSuite()
    {
        g_env = std::make_unique<VkEnv>(false);
        // Starting from 0 gives the later check for 1 its meaning: the value can only have come
        // from the start itself.
        g_opt_headless = 0; // no display: the front end falls back to headless by itself
        video_init("device test");
    }
    // Runs after each test, so a validation message is reported by the test that was running
    // rather than at the end of the suite.
    void TearDown() override { EXPECT_NO_VALIDATION(*g_env); }
};

TEST_F(VkHeadless, WithoutADisplayTheRendererStartsHeadless)
{
    // One copy of the log is taken and searched several times; the first check prints all of it on
    // failure, which shows how far the start got.
    std::string log = g_env->log();
    EXPECT_NE(log.find("video: no display (DISPLAY and WAYLAND_DISPLAY are unset), so the game "
                       "runs without a window\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("renderer: Vulkan headless (no window, surface or swapchain)\n"),
              std::string::npos);
    EXPECT_NE(log.find("vulkan: Khronos validation enabled; synchronization=default\n"),
              std::string::npos);
    EXPECT_EQ(log.find("video: SDL"), std::string::npos) << "SDL was started";
    EXPECT_EQ(g_opt_headless, 1);
    EXPECT_EQ(g_renderer, &vk_renderer);
    EXPECT_EQ(g_renderer_up.load(), 1);
    EXPECT_STREQ(g_renderer->name, "Vulkan");
    // Both begin at -1, a value no window size has, so reading 0 afterwards proves that
    // backend_window_size wrote them.
    int w = -1, h = -1;
    backend_window_size(&w, &h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(backend_window_shown(), 0);
    EXPECT_EQ(g_vk.surface, VK_NULL_HANDLE);
    EXPECT_EQ(g_vk.swapchain, VK_NULL_HANDLE);
    EXPECT_EQ(g_acquired[0], VK_NULL_HANDLE);
    // The device and both pipeline queues' handles must exist even though surface and swapchain
    // are null: headless drops presentation, not rendering.
    EXPECT_NE(g_vk.dev, VK_NULL_HANDLE);
    EXPECT_NE(g_vk.gfx, VK_NULL_HANDLE);
    EXPECT_NE(g_vk.compute, VK_NULL_HANDLE);
    EXPECT_EQ(vk_swapchain_create(0), 0); // never a swapchain without a window
}

TEST_F(VkHeadless, SwitchesFollowTheDeviceAsVulkaninfoReportsIt)
{
    VulkanInfo r;
    std::string why;
    // A failed read ends the test here, since every expected value below comes from r; why carries
    // the reason into the message.
    ASSERT_TRUE(r.read(g_env->dir.path, why)) << why;
    // Comparing the names first makes sure both sides describe the same device. The string check
    // has to be fatal because valuestring is dereferenced next.
    cJSON *name = r.property("VkPhysicalDeviceProperties", "deviceName");
    ASSERT_TRUE(cJSON_IsString(name));
    EXPECT_STREQ(g_vk.props.deviceName, name->valuestring);

    const char *V12 = "VkPhysicalDeviceVulkan12Features";
    const char *P12 = "VkPhysicalDeviceVulkan12Properties";
    const char *CORE = "VkPhysicalDeviceFeatures";
    // A two-bit mask: 1 for the subgroup clock, 2 for the device clock. A device with both gives 1
    // | 2 = 3, and one without the extension stays at 0 whatever its feature list says.
    int clock = 0;
    if (r.extension("VK_KHR_shader_clock"))
        clock =
            (r.feature("VkPhysicalDeviceShaderClockFeaturesKHR", "shaderSubgroupClock") ? 1 : 0) |
            (r.feature("VkPhysicalDeviceShaderClockFeaturesKHR", "shaderDeviceClock") ? 2 : 0);
    // Subgroup operations only with 32 lanes or more and arithmetic, ballot and shuffle.
    uint32_t stages = 0;
    // Either lookup may find nothing. cJSON_IsNumber is false for a null item, so a missing size
    // leaves stages at 0, as does a device with 16 lanes even if it supports all three operations.
    cJSON *sub_size = r.property("VkPhysicalDeviceSubgroupProperties", "subgroupSize");
    cJSON *ops = r.property("VkPhysicalDeviceSubgroupProperties", "supportedOperations");
    if (cJSON_IsNumber(sub_size) && sub_size->valueint >= 32 &&
        r.has_word(ops, "VK_SUBGROUP_FEATURE_ARITHMETIC_BIT") &&
        r.has_word(ops, "VK_SUBGROUP_FEATURE_BALLOT_BIT") &&
        r.has_word(ops, "VK_SUBGROUP_FEATURE_SHUFFLE_BIT")) {
        // Maps the words of the report to Vulkan's stage bits. Only these six can enter the mask,
        // so other stages in the report are ignored. Vertex, fragment and compute together give
        // 0x1 | 0x10 | 0x20 = 0x31.
        const struct {
            const char *word;
            uint32_t bit;
        } STAGES[] = {
            {"VK_SHADER_STAGE_VERTEX_BIT", VK_SHADER_STAGE_VERTEX_BIT},
            {"VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT", VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT},
            {"VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT",
             VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT},
            {"VK_SHADER_STAGE_GEOMETRY_BIT", VK_SHADER_STAGE_GEOMETRY_BIT},
            {"VK_SHADER_STAGE_FRAGMENT_BIT", VK_SHADER_STAGE_FRAGMENT_BIT},
            {"VK_SHADER_STAGE_COMPUTE_BIT", VK_SHADER_STAGE_COMPUTE_BIT}};
        cJSON *list = r.property("VkPhysicalDeviceSubgroupProperties", "supportedStages");
        for (const auto &s : STAGES)
            if (r.has_word(list, s.word))
                stages |= s.bit;
    }
    // Flushing 32-bit denormals counts only if it can be set apart from other float widths. With
    // independence NONE all widths must share one setting, so the result is false even when the
    // flush property is true. The string check comes before strcmp so that a missing property also
    // gives false.
    cJSON *indep = r.property(P12, "denormBehaviorIndependence");
    bool flush = cJSON_IsTrue(r.property(P12, "shaderDenormFlushToZeroFloat32")) &&
                 cJSON_IsString(indep) &&
                 strcmp(indep->valuestring, "VK_SHADER_FLOAT_CONTROLS_INDEPENDENCE_NONE") != 0;
    // The extension alone is not enough: both features must be reported, the second because it
    // allows a custom border colour without naming the image format.
    bool border =
        r.extension("VK_EXT_custom_border_color") &&
        r.feature("VkPhysicalDeviceCustomBorderColorFeaturesEXT", "customBorderColors") &&
        r.feature("VkPhysicalDeviceCustomBorderColorFeaturesEXT", "customBorderColorWithoutFormat");
    // May be null when the device lacks the extension, so the table below tests its type before
    // reading it. It reads valuedouble because cJSON caps valueint at INT_MAX, which would cut a
    // limit such as 4294967295.
    cJSON *border_max = r.property("VkPhysicalDeviceCustomBorderColorPropertiesEXT",
                                   "maxCustomBorderColorSamplers");

    // long long holds the int switches, the unsigned masks and the booleans without changing their
    // values, so one comparison serves every row.
    struct Row {
        const char *name;
        long long got, want;
    };
    const Row rows[] = {
        {"g_shader_geometry", g_shader_geometry, r.feature(CORE, "geometryShader")},
        {"g_shader_tessellation", g_shader_tessellation, r.feature(CORE, "tessellationShader")},
        {"g_shader_stage_point_size", g_shader_stage_point_size,
         r.feature(CORE, "shaderTessellationAndGeometryPointSize")},
        {"g_shader_float16", g_shader_float16, r.feature(V12, "shaderFloat16")},
        {"g_shader_texture_arrays", g_shader_texture_arrays,
         r.feature(V12, "shaderSampledImageArrayNonUniformIndexing")},
        {"g_shader_output_layer", g_shader_output_layer, r.feature(V12, "shaderOutputLayer")},
        {"g_shader_clock_scopes", g_shader_clock_scopes, clock},
        {"g_vk_subgroup_stages", g_vk_subgroup_stages, stages},
        {"g_vk_preserve_infnan", g_vk_preserve_infnan,
         cJSON_IsTrue(r.property(P12, "shaderSignedZeroInfNanPreserveFloat32"))},
        {"g_vk_preserve_infnan64", g_vk_preserve_infnan64,
         cJSON_IsTrue(r.property(P12, "shaderSignedZeroInfNanPreserveFloat64"))},
        {"g_vk_flush_denorm", g_vk_flush_denorm, flush},
        {"has_conditional_rendering", g_vk.has_conditional_rendering,
         r.extension("VK_EXT_conditional_rendering") &&
             r.feature("VkPhysicalDeviceConditionalRenderingFeaturesEXT", "conditionalRendering")},
        {"has_divisor", g_vk.has_divisor,
         r.extension("VK_EXT_vertex_attribute_divisor") &&
             r.feature("VkPhysicalDeviceVertexAttributeDivisorFeaturesEXT",
                       "vertexAttributeInstanceRateDivisor")},
        {"has_border_color", g_vk.has_border_color, border},
        {"border_color_max", g_vk.border_color_max,
         border && cJSON_IsNumber(border_max) ? (long long)border_max->valuedouble : 0},
        {"has_mirror_clamp", g_vk.has_mirror_clamp, r.feature(V12, "samplerMirrorClampToEdge")},
        {"has_shader_draw_parameters", g_vk.has_shader_draw_parameters,
         r.feature("VkPhysicalDeviceVulkan11Features", "shaderDrawParameters")},
        {"g_fault_enabled (KIV_VK_DEVICE_FAULT unset)", g_fault_enabled, 0},
    };
    // The check is not fatal, so one run reports every row that differs; the trace adds the row's
    // name to the failure.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.got, row.want);
        // Printed on success as well, leaving a record of what this device switched on.
        printf("%-44s %lld\n", row.name, row.got);
    }

    // Every core feature the renderer can use is enabled exactly when the device has it.
#define F(n)                                                                                       \
    {                                                                                              \
#n, offsetof(VkPhysicalDeviceFeatures, n)                                                  \
    }
    // F builds the name and the offset from the same token, so a row cannot look up one feature in
    // the report and read another from the struct.
    const struct {
        const char *name;
        size_t at;
    } core[] = {F(robustBufferAccess),
                F(imageCubeArray),
                F(independentBlend),
                F(geometryShader),
                F(tessellationShader),
                F(sampleRateShading),
                F(dualSrcBlend),
                F(logicOp),
                F(depthClamp),
                F(depthBiasClamp),
                F(fillModeNonSolid),
                F(depthBounds),
                F(wideLines),
                F(largePoints),
                F(samplerAnisotropy),
                F(textureCompressionBC),
                F(occlusionQueryPrecise),
                F(vertexPipelineStoresAndAtomics),
                F(fragmentStoresAndAtomics),
                F(shaderTessellationAndGeometryPointSize),
                F(shaderImageGatherExtended),
                F(shaderStorageImageExtendedFormats),
                F(shaderStorageImageReadWithoutFormat),
                F(shaderStorageImageWriteWithoutFormat),
                F(shaderClipDistance),
                F(shaderCullDistance),
                F(shaderFloat64),
                F(shaderInt64),
                F(shaderInt16)};
#undef F
    for (const auto &c : core) {
        SCOPED_TRACE(c.name);
        VkBool32 on;
        // Every member of VkPhysicalDeviceFeatures is a VkBool32, so four bytes at the stored
        // offset are the whole value. The comparison works both ways: a feature enabled without
        // support fails, and so does a supported one left off.
        memcpy(&on, (const char *)&g_vk.feat + c.at, sizeof on);
        EXPECT_EQ(on == VK_TRUE, r.feature(CORE, c.name));
    }
}

TEST_F(VkHeadless, AllocatorPlacesSmallResourcesTogetherAndLargeOnesAlone)
{
    VkmAllocator *a = g_vk.vma;
    ASSERT_NE(a, nullptr);
    // need lists the property flags the memory must have. With 0, as for the device role, the mask
    // check always holds and the mapping checks are skipped.
    struct Case {
        const char *name;
        VkmRole role;
        VkMemoryPropertyFlags need;
    };
    const Case cases[] = {
        {"device", VKM_DEVICE, 0},
        {"upload", VKM_UPLOAD, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT},
        {"readback", VKM_READBACK, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                   VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        // Small enough that two such buffers are expected in one block; the same number bounds the
        // memset calls below.
        bi.size = 1000;
        VkBuffer b1, b2, big;
        VkmAlloc *m1, *m2, *mbig;
        ASSERT_TRUE(VK_OK(vkm_create_buffer(a, &bi, k.role, &b1, &m1)));
        ASSERT_TRUE(VK_OK(vkm_create_buffer(a, &bi, k.role, &b2, &m2)));
        // 200 << 20 is 209715200 bytes, the size expected to get memory of its own. bi keeps this
        // value until it is set back further down.
        bi.size = 200ull << 20;
        ASSERT_TRUE(VK_OK(vkm_create_buffer(a, &bi, k.role, &big, &mbig)));
        EXPECT_EQ(vkm_memory_properties(m1) & k.need, k.need);
        // Two small buffers share one block without overlapping; the large one is alone.
        EXPECT_EQ(m1->memory, m2->memory);
        // Either order is accepted, as the allocator may place the second buffer before the first.
        // With 1000-byte sizes, offsets 0 and 1024 pass because 1000 <= 1024, while 0 and 512 fail
        // both halves.
        EXPECT_TRUE(m1->offset + m1->size <= m2->offset || m2->offset + m2->size <= m1->offset);
        // Vulkan needs linear and optimal resources in one memory object to lie on separate pages
        // of this size, so a start on such a boundary lets a buffer share a block with an image.
        EXPECT_EQ(m2->offset % g_vk.props.limits.bufferImageGranularity, 0u);
        // A null block together with offset 0 is how an allocation with its own memory object
        // shows itself.
        EXPECT_EQ(mbig->block, nullptr);
        EXPECT_EQ(mbig->offset, 0u);
        if (k.need) {
            ASSERT_NE(m1->map, nullptr);
            ASSERT_NE(m2->map, nullptr);
            // Vulkan does not allow a memory object to be mapped twice at once, so both pointers
            // must come from one mapping of the shared block, and their distance must equal that
            // of the offsets.
            EXPECT_EQ((uint8_t *)m2->map - (uint8_t *)m1->map,
                      (ptrdiff_t)(m2->offset - m1->offset));
            memset(m1->map, 0xA5, 1000);
            memset(m2->map, 0x5A, 1000);
            // Byte 999 is the last one of the first buffer, the first to be hit if a second buffer
            // placed after it began too early.
            EXPECT_EQ(((uint8_t *)m1->map)[999], 0xA5); // the neighbour did not write over it
            EXPECT_TRUE(VK_OK(vkm_flush(a, m1, 0, VK_WHOLE_SIZE)));
            // The range is deliberately uneven: the raw Vulkan call wants its offset aligned to
            // nonCoherentAtomSize, and 10 is no multiple of 64, for example.
            EXPECT_TRUE(VK_OK(vkm_invalidate(a, m2, 10, 20)));
        }
        // Host-visible memory is mapped whatever the role (lavapipe's only memory is).
        EXPECT_EQ(m1->map != nullptr,
                  (vkm_memory_properties(m1) & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0);
        // A freed place is taken again.
        VkDeviceSize first = m1->offset;
        // Offset and memory are copied before the destroy, after which m1 must not be read. The
        // second buffer stays alive, so the block remains in use and the new buffer has to find
        // the gap in it.
        VkDeviceMemory mem = m1->memory;
        vkm_destroy_buffer(a, b1, m1);
        bi.size = 1000;
        ASSERT_TRUE(VK_OK(vkm_create_buffer(a, &bi, k.role, &b1, &m1)));
        EXPECT_EQ(m1->memory, mem);
        EXPECT_EQ(m1->offset, first);
        // All three are released before the next role, so no case starts with leftovers from the
        // one before.
        vkm_destroy_buffer(a, b1, m1);
        vkm_destroy_buffer(a, b2, m2);
        vkm_destroy_buffer(a, big, mbig);
    }
    VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {64, 64, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    VkImage img;
    VkmAlloc *mi;
    // Images go through their own create call, so one small sampled texture checks that this path
    // also returns memory.
    ASSERT_TRUE(VK_OK(vkm_create_image(a, &ii, VKM_DEVICE, &img, &mi)));
    EXPECT_NE(mi->memory, VK_NULL_HANDLE);
    vkm_destroy_image(a, img, mi);
}

TEST_F(VkHeadless, MappingHooksHoldTheRendererLockAndNest)
{
    // Both are function pointers called directly below, so a missing hook must stop the test here
    // instead of crashing it.
    ASSERT_NE(g_gpu_mapping_begin, nullptr);
    ASSERT_NE(g_gpu_mapping_end, nullptr);
    // On a thread that already holds the lock the hooks nest.
    vk_lock();
    g_gpu_mapping_begin(0, 0, 1);
    // One level is the test's own vk_lock and the second is the hook's. The end hook must give
    // back just its own level, leaving 1.
    EXPECT_EQ(vk_lock_depth(), 2);
    g_gpu_mapping_end();
    EXPECT_EQ(vk_lock_depth(), 1);
    // Another thread's mapping change waits for the lock.
    std::atomic<int> changed{0};
    // changed is set between the two hooks, so it can become 1 only once the begin hook has
    // returned on this thread.
    std::thread other([&] {
        g_gpu_mapping_begin(0x1000, 0x1000, 0);
        changed = 1;
        g_gpu_mapping_end();
    });
    // Gives the other thread time to reach the begin hook. A thread that starts late also leaves
    // changed at 0, so a slow machine cannot make the check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(changed.load(), 0) << "a mapping change ran while the renderer held its lock";
    // Must come before the wait and the join: the other thread needs this lock to finish, and
    // joining it while holding the lock would hang.
    vk_unlock();
    // The wait is bounded so that a change that never comes through is reported after ten seconds,
    // and it ends early once the flag is set.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!changed.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(changed.load(), 1);
    // The thread uses changed by reference and must end before it goes out of scope. The checks
    // since its creation are EXPECT ones because a fatal ASSERT would return and destroy a
    // joinable std::thread, which terminates the process.
    other.join();
    EXPECT_EQ(vk_lock_depth(), 0);

    // One notification must raise the epoch by exactly one. The arithmetic is unsigned, so the
    // comparison also holds if the counter wraps from 4294967295 to 0.
    uint32_t e = g_vk_epoch.load();
    ASSERT_NE(g_renderer->mem_may_have_changed, nullptr);
    g_renderer->mem_may_have_changed();
    EXPECT_EQ(g_vk_epoch.load(), e + 1);
}

} // namespace

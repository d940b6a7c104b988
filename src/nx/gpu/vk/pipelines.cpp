// Graphics and compute pipelines and the driver's pipeline cache (see pipeline.h).
//
// The cache file is the driver's own blob, opaque here except for the header Vulkan
// defines: a file that is too short, not a cache, or from another device or driver is
// ignored with one line and a new cache is started, so the driver is never handed bytes
// that were not made for it. A save replaces the file in one rename; when the write fails
// the cache stays marked unsaved, so the next save tries again.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "common/filesystem/files.h"
#include "common/utilities/log.h"
#include "nx/gpu/shader/translate.h"
#include "nx/gpu/vk/pipeline.h"
#include "nx/gpu/vk/vk.h"
#include "nx/runtime/platform/platform.h"
#include "nx/runtime/runtime.h"

uint32_t g_vk_stage_sets = 5;
// Filled in by vk_pipeline_init with what is left of the storage-image limit after the plain image
// slots.
uint32_t g_vk_buffer_image_slots;
// Index 0 counts graphics and index 1 compute. Attempts the driver refused are counted too.
uint64_t g_vk_pipelines_made[2];

namespace {

// Under the renderer lock.
Pipe *g_pipeh[4096];
VkShaderModule g_empty_fs;
// Stays -1 until the first vk_pipeline_get, then holds 0 or 1. The memo is off when the variable
// is unset or "0".
int g_memo = -1; // KIV_VK_PIPELINE_MEMO, read once
int g_memo_valid;
// The key last answered and its pipeline, which may be null for a remembered failure; g_memo_valid
// tells whether they hold anything yet.
PipeKey g_memo_key;
VkPipeline g_memo_p;

// Set once by vk_pipeline_init; the handle is used from the main thread too.
VkPipelineCache g_pcache;
// Set when the cache handle is given out under the renderer lock and cleared by a save under
// g_psave. The two sides share no lock, hence the atomic.
std::atomic<int> g_pcache_dirty;
char g_cache_dir[1100];
char g_pcache_path[1200];
// Written first and then renamed over g_pcache_path. The process id in the name keeps two running
// instances from writing into the same temporary file.
char g_pcache_tmp[1300];
PMutex g_psave; // guards writing the cache file; a leaf lock, main thread

// An empty fragment program, for pipelines whose fragment stage is off.
const uint32_t k_empty_fs[] = {
    0x07230203, 0x00010000, 0, 6,          0, 0x00020011, 1, // OpCapability Shader
    0x0003000e, 0,          1,                               // OpMemoryModel Logical GLSL450
    0x0005000f, 4,          4, 0x6e69616d, 0,                // OpEntryPoint Fragment %4 "main"
    0x00030010, 4,          7,                               // OpExecutionMode %4 OriginUpperLeft
    0x00020013, 2,                                           // %2 = OpTypeVoid
    0x00030021, 3,          2,                               // %3 = OpTypeFunction %2
    0x00050036, 2,          4, 0,          3,                // %4 = OpFunction %2 None %3
    0x000200f8, 5,                                           // OpLabel
    0x000100fd,                                              // OpReturn
    0x00010038,                                              // OpFunctionEnd
};

// Copies the bytes instead of casting the pointer, so the data needs no alignment.
uint32_t rd32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Maps the cache file and offers it to the driver if its header fits. In all other cases size and
// data stay zero and the cache starts empty. Needs g_pcache_path and g_vk.props to be set before.
void load_cache(void)
{
    PFileMap map{};
    const uint8_t *data = nullptr;
    uint64_t size = 0;
    if (g_pcache_path[0] && plat_file_map(&map, g_pcache_path) == 0 && map.size) {
        const char *why = nullptr;
        if (vk_pipeline_cache_fits(map.data, map.size, &g_vk.props, &why)) {
            data = map.data;
            size = map.size;
        } else {
            logf_(0, "vulkan: pipeline cache %s ignored (%s), starting a new one\n", g_pcache_path,
                  why);
        }
    }
    VkPipelineCacheCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    ci.initialDataSize = size;
    ci.pInitialData = data;
    // The header check does not look at the body, so the driver may still refuse the data. The
    // second attempt then starts without it; when there was no data to begin with, there is
    // nothing different to try.
    if (!VK_OK(vkCreatePipelineCache(g_vk.dev, &ci, nullptr, &g_pcache)) && data) {
        ci.initialDataSize = 0;
        ci.pInitialData = nullptr;
        data = nullptr;
        if (!VK_OK(vkCreatePipelineCache(g_vk.dev, &ci, nullptr, &g_pcache)))
            g_pcache = VK_NULL_HANDLE;
    }
    if (data)
        logf_(1, "vulkan: pipeline cache loaded (%zu KB)\n", (size_t)(size / 1024));
    // The initial data points into the mapping, so the file can be unmapped only after the cache
    // has been created.
    if (map.data)
        plat_file_unmap(&map);
}

// Made when the first pipeline without a fragment program needs it, then shared by all of them.
// The size is passed in 32-bit words, not bytes.
VkShaderModule empty_fs(void)
{
    if (!g_empty_fs)
        g_empty_fs = vk_module_spv(k_empty_fs, sizeof k_empty_fs / 4);
    return g_empty_fs;
}

// The set layouts of a key's shaders; 0 when one of its modules is not a known shader.
int key_sets(const PipeKey *k, VkDescriptorSetLayout sets[VK_STAGE_SETS])
{
    // The two arrays run in parallel, one module per stage. The position is not the set number:
    // shader_vk_set gives that, for example 1 for the fragment program, which stands last here.
    const VkShaderModule mods[5] = {k->vs, k->tcs, k->tes, k->gs, k->fs};
    const int stages[5] = {ST_VS, ST_TCS, ST_TES, ST_GS, ST_FS};
    // Stages the key leaves out, and built-in programs, keep a null entry, which layout_make turns
    // into the empty layout.
    for (int i = 0; i < VK_STAGE_SETS; i++)
        sets[i] = VK_NULL_HANDLE;
    for (int i = 0; i < 5; i++) {
        if (!mods[i])
            continue;
        VkSh *s = vk_shader_of_module(mods[i]);
        if (!s && vk_module_is_builtin(mods[i]))
            continue; // the renderer's own programs bind no descriptors
        // A known shader without a set layout also stops the pipeline, since its bindings could
        // not be matched.
        if (!s || !s->dsl)
            return 0;
        sets[shader_vk_set(stages[i])] = s->dsl;
    }
    return 1;
}

// Relies on the four source 1 factors being consecutive in VkBlendFactor, from SRC1_COLOR (15) to
// ONE_MINUS_SRC1_ALPHA (18).
bool dual_source(uint32_t f)
{
    return f >= VK_BLEND_FACTOR_SRC1_COLOR && f <= VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA;
}

// Without dual-source blending, source 1 factors become their source 0 forms.
uint32_t single_source(uint32_t f)
{
    switch (f) {
    case VK_BLEND_FACTOR_SRC1_COLOR: return VK_BLEND_FACTOR_SRC_COLOR;
    case VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR: return VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
    case VK_BLEND_FACTOR_SRC1_ALPHA: return VK_BLEND_FACTOR_SRC_ALPHA;
    case VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA: return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    default: return f;
    }
}

// Turns a key into a pipeline. The create-info structures point at local arrays here, so they must
// stay alive until the create call at the end. State set per draw is declared dynamic and is not
// taken from the key, which keeps the number of distinct pipelines down.
VkPipeline make_graphics(const PipeKey *k, VkPipelineLayout layout)
{
    static int simplified_logs;
    VkPipelineShaderStageCreateInfo st[5];
    uint32_t ns = 0;
    // Called at most once per graphics stage, so the five entries of st are enough.
    auto add = [&](VkShaderStageFlagBits bit, VkShaderModule m) {
        st[ns++] =
            VkPipelineShaderStageCreateInfo{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                                            nullptr,
                                            0,
                                            bit,
                                            m,
                                            "main",
                                            nullptr};
    };
    add(VK_SHADER_STAGE_VERTEX_BIT, k->vs);
    if (k->tcs)
        add(VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, k->tcs);
    if (k->tes)
        add(VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT, k->tes);
    if (k->gs)
        add(VK_SHADER_STAGE_GEOMETRY_BIT, k->gs);
    // A key without a fragment program gets the empty one, and its colour write masks are forced
    // to 0 below, so undefined outputs do not reach the attachments.
    VkShaderModule fs = k->fs ? k->fs : empty_fs();
    if (!fs)
        return VK_NULL_HANDLE;
    add(VK_SHADER_STAGE_FRAGMENT_BIT, fs);

    // The counts are clamped to the sizes of the key's arrays, which the local arrays match.
    uint32_t nbind = k->nbind < 33 ? k->nbind : 33, nattr = k->nattr < 32 ? k->nattr : 32;
    VkVertexInputBindingDescription vb[33];
    VkVertexInputBindingDivisorDescriptionEXT div[33];
    uint32_t ndiv = 0;
    for (uint32_t i = 0; i < nbind; i++) {
        uint32_t d = k->bind[i].divisor;
        // The stride is 0 because it is dynamic state, given when vertex buffers are bound.
        // Divisor 0 steps per vertex; 1 steps per instance, which is Vulkan's default and needs no
        // extra entry; 3 also needs a divisor entry, added where the device supports it.
        vb[i] = VkVertexInputBindingDescription{
            i, 0, d ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX};
        if (d > 1 && g_vk.has_divisor)
            div[ndiv++] = VkVertexInputBindingDivisorDescriptionEXT{i, d};
    }
    VkVertexInputAttributeDescription va[32];
    for (uint32_t i = 0; i < nattr; i++)
        va[i] = VkVertexInputAttributeDescription{k->attr[i].loc, k->attr[i].binding,
                                                  (VkFormat)k->attr[i].format, k->attr[i].offset};
    VkPipelineVertexInputDivisorStateCreateInfoEXT dsi{
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_DIVISOR_STATE_CREATE_INFO_EXT};
    dsi.vertexBindingDivisorCount = ndiv;
    dsi.pVertexBindingDivisors = div;
    VkPipelineVertexInputStateCreateInfo vi{
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    // Chained only when a divisor above 1 was recorded, which also implies that the device has the
    // extension.
    vi.pNext = ndiv ? &dsi : nullptr;
    vi.vertexBindingDescriptionCount = nbind;
    vi.pVertexBindingDescriptions = vb;
    vi.vertexAttributeDescriptionCount = nattr;
    vi.pVertexAttributeDescriptions = va;

    VkPipelineInputAssemblyStateCreateInfo ia{
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    // The exact topology is set per draw; Vulkan uses this one to fix the class (points, lines,
    // triangles or patches) that the dynamic topology has to belong to.
    ia.topology = (VkPrimitiveTopology)k->topo_class;
    VkPipelineTessellationStateCreateInfo ts{
        VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO};
    ts.patchControlPoints = k->patch;
    // Viewport and scissor counts stay 0, as Vulkan requires when both are dynamic together with
    // their counts.
    VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    VkPipelineRasterizationStateCreateInfo rs{
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.depthClampEnable = k->depth_clamp ? VK_TRUE : VK_FALSE;
    rs.polygonMode = (VkPolygonMode)k->polygon;
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms{
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    // Left zeroed: the depth, stencil and bounds settings are all in the dynamic list below, so
    // values put here would be ignored.
    VkPipelineDepthStencilStateCreateInfo ds{
        VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};

    uint32_t ncolor = k->ncolor < 8 ? k->ncolor : 8;
    VkPipelineColorBlendAttachmentState att[8];
    bool simplified = false;
    for (uint32_t i = 0; i < ncolor; i++) {
        // Without independentBlend Vulkan demands identical state for every attachment, so
        // attachment 0's blending and write mask serve for all. The comparison below only notes
        // whether that changed anything.
        const PipeBlend &b = k->blend[g_vk.feat.independentBlend ? i : 0];
        if (!g_vk.feat.independentBlend && i && memcmp(&k->blend[i], &k->blend[0], sizeof b))
            simplified = true;
        // The order is source and destination colour, then source and destination alpha, and the
        // attachment state below reads the entries by these positions.
        uint32_t f[4] = {b.sc, b.dc, b.sa, b.da};
        // Taken by reference so the replacement lands in f. On a device without dual-source
        // blending, ONE_MINUS_SRC1_ALPHA becomes ONE_MINUS_SRC_ALPHA, while source 0 factors pass
        // through unchanged.
        for (uint32_t &x : f) {
            if (!g_vk.feat.dualSrcBlend && dual_source(x)) {
                x = single_source(x);
                simplified = true;
            }
        }
        att[i] = VkPipelineColorBlendAttachmentState{
            b.en ? VK_TRUE : VK_FALSE, (VkBlendFactor)f[0],
            (VkBlendFactor)f[1],       (VkBlendOp)b.cop,
            (VkBlendFactor)f[2],       (VkBlendFactor)f[3],
            (VkBlendOp)b.aop,          k->fs ? (VkColorComponentFlags)b.mask : 0};
    }
    if (simplified && simplified_logs++ == 0)
        logf_(0, "vulkan: blending that needs dual-source or independent blend, which this GPU "
                 "lacks, is simplified\n");
    VkPipelineColorBlendStateCreateInfo cb{
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = ncolor;
    cb.pAttachments = att;

    VkDynamicState dyn[] = {VK_DYNAMIC_STATE_VIEWPORT_WITH_COUNT,
                            VK_DYNAMIC_STATE_SCISSOR_WITH_COUNT,
                            VK_DYNAMIC_STATE_CULL_MODE,
                            VK_DYNAMIC_STATE_FRONT_FACE,
                            VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY,
                            VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE,
                            VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE,
                            VK_DYNAMIC_STATE_DEPTH_COMPARE_OP,
                            VK_DYNAMIC_STATE_DEPTH_BOUNDS_TEST_ENABLE,
                            VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE,
                            VK_DYNAMIC_STATE_STENCIL_OP,
                            VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE,
                            VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE,
                            VK_DYNAMIC_STATE_RASTERIZER_DISCARD_ENABLE,
                            VK_DYNAMIC_STATE_LINE_WIDTH,
                            VK_DYNAMIC_STATE_DEPTH_BIAS,
                            VK_DYNAMIC_STATE_BLEND_CONSTANTS,
                            VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK,
                            VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,
                            VK_DYNAMIC_STATE_STENCIL_REFERENCE,
                            VK_DYNAMIC_STATE_DEPTH_BOUNDS,
                            VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE};
    VkPipelineDynamicStateCreateInfo dy{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    // Drops the last entry, the vertex binding stride, when there are no vertex bindings: 21
    // states instead of 22. The stride therefore has to stay last in the list.
    dy.dynamicStateCount = sizeof dyn / sizeof dyn[0] - (nbind ? 0 : 1);
    dy.pDynamicStates = dyn;

    VkFormat colors[8];
    for (uint32_t i = 0; i < ncolor; i++)
        colors[i] = (VkFormat)k->color[i];
    // Pipelines are made for dynamic rendering, without a render pass. The attachment formats
    // given here must match those rendered to, which is why the key holds them.
    VkPipelineRenderingCreateInfo ri{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    ri.colorAttachmentCount = ncolor;
    ri.pColorAttachmentFormats = colors;
    ri.depthAttachmentFormat = (VkFormat)k->depth;
    ri.stencilAttachmentFormat = (VkFormat)k->stencil;

    VkGraphicsPipelineCreateInfo ci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    ci.pNext = &ri;
    ci.stageCount = ns;
    ci.pStages = st;
    ci.pVertexInputState = &vi;
    ci.pInputAssemblyState = &ia;
    // The control-point count matters only with a tessellation evaluation program; otherwise the
    // pointer is null.
    ci.pTessellationState = k->tes ? &ts : nullptr;
    ci.pViewportState = &vp;
    ci.pRasterizationState = &rs;
    ci.pMultisampleState = &ms;
    ci.pDepthStencilState = &ds;
    ci.pColorBlendState = &cb;
    ci.pDynamicState = &dy;
    ci.layout = layout;
    uint64_t t0 = plat_ns();
    VkPipeline p = VK_NULL_HANDLE;
    if (!VK_OK(vkCreateGraphicsPipelines(g_vk.dev, vk_pipeline_cache(), 1, &ci, nullptr, &p)))
        p = VK_NULL_HANDLE;
    // Whole milliseconds, rounded down: compilations of one second or more are logged, and one of
    // 999.9 ms is not.
    uint64_t ms_taken = (plat_ns() - t0) / 1000000;
    if (ms_taken >= 1000)
        logf_(1, "vulkan: graphics pipeline compilation took %llu ms\n",
              (unsigned long long)ms_taken);
    g_vk_pipelines_made[0]++;
    return p;
}

} // namespace

int vk_pipeline_cache_fits(const uint8_t *data, uint64_t size, const VkPhysicalDeviceProperties *p,
                           const char **why)
{
    // VkPipelineCacheHeaderVersionOne: header size, version, vendor, device, 16-byte UUID.
    const uint64_t header = 16 + VK_UUID_SIZE;
    // The size is tested before any field is read, as the reads below reach up to byte 32. This
    // also covers a null pointer.
    if (!data || size < header) {
        *why = "shorter than a pipeline-cache header";
        return 0;
    }
    uint32_t hsize = rd32(data), version = rd32(data + 4);
    // A header longer than 32 bytes is accepted, since the fields compared here come first in it.
    if (hsize < header || version != VK_PIPELINE_CACHE_HEADER_VERSION_ONE) {
        *why = "not a pipeline cache";
        return 0;
    }
    // A header that claims 40 bytes in a file of 36 ends here.
    if (hsize > size) {
        *why = "cut short inside its header";
        return 0;
    }
    if (rd32(data + 8) != p->vendorID || rd32(data + 12) != p->deviceID) {
        *why = "made by another GPU";
        return 0;
    }
    // The vendor and device ids may match while the UUID differs, as drivers change it when their
    // cache data is no longer compatible.
    if (memcmp(data + 16, p->pipelineCacheUUID, VK_UUID_SIZE)) {
        *why = "made by another driver version";
        return 0;
    }
    // Only the header has been compared; load_cache still handles a driver that rejects the rest.
    return 1;
}

const char *vk_pipeline_cache_path(void)
{
    return g_pcache_path;
}

// Runs after the device properties are known. The order matters: the set count is chosen before
// the first pipeline layout is made, and the file path before the cache is loaded.
void vk_pipeline_init(void)
{
    const VkPhysicalDeviceLimits &l = g_vk.props.limits;
    g_memo_valid = 0;
    // With two sets, vertex (0) and fragment (1) programs still fit the contract's numbering.
    g_vk_stage_sets = l.maxBoundDescriptorSets >= VK_STAGE_SETS ? VK_STAGE_SETS : 2;
    if (!vk_set_layout_empty())
        fatal("vulkan: cannot create shader descriptor layout");
    // The smaller of the two storage-image limits is shared out: up to 8 go to plain images, then
    // up to 8 of the rest to texel buffers. A budget of 12 gives 8 and 4, a budget of 5 gives 5
    // and 0, and 16 or more gives 8 and 8.
    uint32_t img_budget = l.maxPerStageDescriptorStorageImages < l.maxDescriptorSetStorageImages
                              ? l.maxPerStageDescriptorStorageImages
                              : l.maxDescriptorSetStorageImages;
    uint32_t nimg = img_budget < 8 ? img_budget : 8;
    g_vk_buffer_image_slots = img_budget - nimg < 8 ? img_budget - nimg : 8;
    // The indexed texture tables need 256 textures per table beside the plain ones.
    if (l.maxPerStageDescriptorSamplers < 576 || l.maxPerStageDescriptorSampledImages < 576 ||
        l.maxDescriptorSetSamplers < 2880 || l.maxDescriptorSetSampledImages < 2880)
        g_shader_texture_arrays = 0;
    // Compares the contract's full table with the device. This only logs: programs get layouts of
    // what they declare, so most of the table may go unused, and vk_set_layout refuses the ones
    // that are too large.
    if (22 > l.maxPerStageDescriptorUniformBuffers || 17 > l.maxPerStageDescriptorStorageBuffers ||
        576 > l.maxPerStageDescriptorSamplers || 576 > l.maxPerStageDescriptorSampledImages ||
        8 > l.maxPerStageDescriptorStorageImages || 22 + 17 + 576 + 8 + 8 > l.maxPerStageResources)
        logf_(1,
              "vulkan: a stage's descriptor set (%u uniform and %u storage buffers, %u textures, "
              "%u images) is past this GPU's per-stage limits (%u, %u, %u, %u): pipelines may "
              "fail\n",
              22u, 17u, 576u, 8u, l.maxPerStageDescriptorUniformBuffers,
              l.maxPerStageDescriptorStorageBuffers, l.maxPerStageDescriptorSamplers,
              l.maxPerStageDescriptorStorageImages);
    // A trial layout of empty sets shows at startup whether pipeline layouts can be made at all.
    // It stays in the cache like any other.
    VkDescriptorSetLayout none[VK_STAGE_SETS] = {};
    if (!vk_pipeline_layout(none))
        fatal("vulkan: cannot create shader pipeline layout");

    // Without user folders (a renderer started on its own) nothing is kept between runs.
    g_pcache_path[0] = 0;
    if (g_cachedir[0]) {
        // The folder name is appended without a separator, so g_cachedir has to end with one.
        snprintf(g_cache_dir, sizeof g_cache_dir, "%sshader_cache", g_cachedir);
        // The path is set only once the folder exists. An empty path makes both load_cache and
        // vk_pipeline_save leave the disk alone.
        if (kiv_mkdirs(g_cache_dir) == 0) {
            snprintf(g_pcache_path, sizeof g_pcache_path, "%s/vk_pipelines.bin", g_cache_dir);
            snprintf(g_pcache_tmp, sizeof g_pcache_tmp, "%s.%u.tmp", g_pcache_path,
                     (unsigned)getpid());
        } else {
            logf_(0,
                  "vulkan: cannot make the folder %s (%s): pipelines are not kept between "
                  "runs\n",
                  g_cache_dir, strerror(errno));
        }
    }
    // Also needed without a file path: it creates the in-memory cache that the pipeline makers
    // pass to the driver.
    load_cache();
}

void vk_pipeline_slots(Renderer *r)
{
    r->save = vk_pipeline_save;
}

VkPipelineCache vk_pipeline_cache(void)
{
    // Whoever asks for the handle is about to compile with it, so giving it out counts as a change
    // and the next save writes the file.
    g_pcache_dirty.store(1, std::memory_order_relaxed);
    return g_pcache;
}

// Gives null when a module of the key is unknown or has no set layout, as well as when the layout
// itself cannot be made.
VkPipelineLayout vk_pipeline_layout_of(const PipeKey *k)
{
    VkDescriptorSetLayout sets[VK_STAGE_SETS];
    if (!key_sets(k, sets))
        return VK_NULL_HANDLE;
    return vk_pipeline_layout(sets);
}

// Looks in the one-entry memo, then in the hash table, and compiles on a miss, so the first use of
// a key can take long. Null is a valid answer that callers must expect; for a key already in the
// table it is final.
VkPipeline vk_pipeline_get(const PipeKey *k)
{
    if (g_memo < 0) {
        const char *e = getenv("KIV_VK_PIPELINE_MEMO");
        g_memo = e && strcmp(e, "0") != 0;
    }
    // Consecutive draws often use the same state; comparing the key with the last one then saves
    // hashing it and walking the bucket.
    if (g_memo && g_memo_valid && !memcmp(k, &g_memo_key, sizeof *k))
        return g_memo_p;
    uint64_t h = vk_hash(k, sizeof *k);
    // Folds the upper half of the hash into the lower and keeps 12 bits for the 4096 buckets:
    // 0x0000000500000003 gives 5 ^ 3, bucket 6.
    Pipe **bucket = &g_pipeh[((h >> 32) ^ h) & 0xFFF];
    Pipe *p = *bucket;
    // The hash is compared first, so the 1008-byte comparison runs only for likely matches, yet it
    // decides: two keys with equal hashes stay separate.
    while (p && !(p->h == h && !memcmp(&p->k, k, sizeof *k)))
        p = p->next;
    if (!p) {
        // Zeroed memory leaves the pipeline null until make_graphics succeeds. When the allocation
        // itself fails no entry is made, so the key is tried again next time.
        p = (Pipe *)calloc(1, sizeof *p);
        if (!p)
            return VK_NULL_HANDLE;
        p->k = *k;
        p->h = h;
        p->layout = vk_pipeline_layout_of(k);
        // A failed creation is remembered and not tried again.
        if (p->layout && k->vs)
            p->p = make_graphics(k, p->layout);
        vk_pipeline_cache(); // new pipelines (or failures) since the last save
        p->next = *bucket;
        *bucket = p;
    }
    // Updated after hits and new entries alike, so the key and its pipeline always change
    // together.
    g_memo_key = *k;
    g_memo_p = p->p;
    g_memo_valid = 1;
    return p->p;
}

// Compiles on each call, without a lookup of its own, so keeping the pipeline is up to the caller.
// The set and pipeline layouts come from the shared caches and must not be destroyed with it. They
// remain filled in when a later step fails.
VkPipeline vk_compute_pipeline(const uint32_t *spv, uint32_t nw, const ShaderInfo *si,
                               VkDescriptorSetLayout *set, VkPipelineLayout *layout, char why[64])
{
    *set = vk_set_layout(si, ST_CS, why);
    *layout = *set ? vk_compute_layout(*set) : VK_NULL_HANDLE;
    if (!*layout) {
        // When the set layout failed, vk_set_layout has already given the reason, which must not
        // be overwritten.
        if (*set)
            snprintf(why, 64, "no pipeline layout");
        return VK_NULL_HANDLE;
    }
    VkShaderModule m = vk_module_spv(spv, nw);
    if (!m) {
        snprintf(why, 64, "the shader module could not be made");
        return VK_NULL_HANDLE;
    }
    VkComputePipelineCreateInfo ci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    ci.stage = VkPipelineShaderStageCreateInfo{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                                               nullptr,
                                               0,
                                               VK_SHADER_STAGE_COMPUTE_BIT,
                                               m,
                                               "main",
                                               nullptr};
    ci.layout = *layout;
    VkPipeline p = VK_NULL_HANDLE;
    if (!VK_OK(vkCreateComputePipelines(g_vk.dev, vk_pipeline_cache(), 1, &ci, nullptr, &p))) {
        p = VK_NULL_HANDLE;
        snprintf(why, 64, "the driver refused the pipeline");
    }
    // The module is needed only while the pipeline is created, so it goes whether or not that
    // succeeded.
    vkDestroyShaderModule(g_vk.dev, m, nullptr);
    g_vk_pipelines_made[1]++;
    return p;
}

void vk_pipeline_save(void)
{
    pm_lock(&g_psave);
    // Marked saved before the data is read, so a pipeline made meanwhile marks it again; a
    // failed write marks it unsaved once more.
    if (g_pcache && g_pcache_path[0] && g_pcache_dirty.exchange(0)) {
        // The first call, without a buffer, asks for the size; the loop then allocates and
        // fetches. Pipelines may be added between the calls, so the size is only a first estimate.
        size_t n = 0;
        void *data = nullptr;
        VkResult r = VK_RESULT(vkGetPipelineCacheData(g_vk.dev, g_pcache, &n, nullptr));
        while (r == VK_SUCCESS || r == VK_INCOMPLETE) {
            // The result goes into a separate pointer, so on failure the old buffer is still held
            // by data and freed below.
            void *p = realloc(data, n ? n : 1);
            if (!p) {
                r = VK_ERROR_OUT_OF_HOST_MEMORY;
                break;
            }
            data = p;
            // The call overwrites n with the bytes it wrote, so the capacity asked for is kept
            // here for the next attempt.
            size_t want = n;
            r = VK_RESULT(vkGetPipelineCacheData(g_vk.dev, g_pcache, &n, data));
            if (r == VK_SUCCESS)
                break;
            // Doubles the capacity that was too small: 1000 bytes become 2000. After any other
            // error the loop condition ends the attempts.
            n = want * 2; // grew meanwhile
        }
        int ok = 0;
        const char *what = "the driver gave no data";
        if (r == VK_SUCCESS) {
            int fd = open(g_pcache_tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            // The data is forced to disk before the rename, so a crash cannot leave the final name
            // on a file whose contents were not written yet.
            ok = fd >= 0 && plat_write_all(fd, data, n) == 0 && fsync(fd) == 0;
            // Read before close can change errno. The text is used only if a step failed.
            what = strerror(errno);
            // The file is closed after a failed write too, but a close error counts only if
            // everything before it worked, so the first cause is the one reported.
            if (fd >= 0 && close(fd) != 0 && ok) {
                ok = 0;
                what = strerror(errno);
            }
            // Both names are in the same folder, so the rename swaps the file in one step and the
            // old cache stays whole until then.
            if (ok && rename(g_pcache_tmp, g_pcache_path) != 0) {
                ok = 0;
                what = strerror(errno);
            }
            if (!ok)
                unlink(g_pcache_tmp);
        }
        free(data);
        if (!ok) {
            // The flag was cleared before the data was read; setting it again covers a driver that
            // gave no data as well as a failed write.
            g_pcache_dirty.store(1);
            logf_(0, "vulkan: pipeline cache %s could not be written: %s\n", g_pcache_path, what);
        }
    }
    pm_unlock(&g_psave);
}

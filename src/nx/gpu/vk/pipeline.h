// Guest shader programs as Vulkan shader modules, the descriptor-set layouts they are bound
// with, and graphics and compute pipelines made through the driver's pipeline cache, which
// lives in the cache folder as "shader_cache/vk_pipelines.bin".
//
// The binding contract: one descriptor set per shader stage (vertex and compute 0, fragment
// 1, tessellation control 2, tessellation evaluation 3, geometry 4) with bindings numbered
// as in shader_info.h. A set layout holds exactly the bindings its program declares: the
// contract's full table (22 uniform buffers, 576 textures per stage) is past the limits of
// common drivers, so each program gets the layout of what it uses, and a program past the
// device's per-stage limits is refused with the reason.
//
// Invariants:
// - Everything here runs under the renderer lock, except vk_pipeline_save (main thread,
//   under its own lock; the driver's cache object is thread-safe).
// - Shaders, set layouts, pipeline layouts and pipelines live for the whole run; failures
//   are remembered as entries too, so nothing that failed is tried again.
// - PipeKey is compared and hashed as raw bytes: every byte no field covers is zero.
#pragma once

#include <volk.h>

#include <stdint.h>

#include "nx/gpu/shader/shader_info.h"

struct GpuChannel;
struct Renderer;

enum { ST_VS = 0, ST_TCS = 1, ST_TES = 2, ST_GS = 3, ST_FS = 4, ST_CS = 5 };
enum { VK_STAGE_SETS = 5, VK_SET_BINDINGS = 121 };

// A constant-buffer word the translation read, and what it read.
struct VkCbRead {
    uint32_t idx, off;
    int ok;
    uint32_t v;
};
struct VkCbReads {
    VkCbRead *r; // grown 16 entries at a time
    uint32_t n, cap;
};

// One translated graphics shader.
struct VkSh {
    uint64_t hash;     // translator hash of the final code
    uint32_t mask[20]; // the key: draw state the module is specialised for
    int stage;         // ST_*
    VkCbReads cbr;
    ShaderInfo si;
    VkShaderModule mod;        // null when failed
    VkDescriptorSetLayout dsl; // the declared bindings of its stage's set
    int failed;
    uint32_t clen, clen_a; // code lengths of the program and of the merged VertexA program
    uint64_t qh, qh_a;     // vk_hash of those codes
    VkSh *next;
};

// An address-cache entry: the shader last found for a program address and key.
struct ShA {
    uint64_t gva, gva_a;
    uint64_t gw; // GPU write generation when validated
    uint32_t mask[20];
    uint32_t epoch;
    uint32_t wseen; // write-clock value when validated
    int stage;
    VkSh *s;
};

struct PipeAttr {
    uint32_t loc, binding, format, offset;
};
struct PipeBind {
    uint32_t divisor; // 0 per vertex, 1 per instance, n > 1 per instance with divisor n
};
struct PipeBlend {
    uint32_t en, sc, dc, cop, sa, da, aop, mask;
};
struct PipeKey {
    VkShaderModule vs, fs, tcs, tes, gs; // fs may be null
    uint32_t patch;                      // control points
    uint32_t topo_class;                 // VkPrimitiveTopology
    uint32_t polygon;                    // VkPolygonMode
    uint32_t depth_clamp;
    uint32_t nattr, nbind;
    PipeAttr attr[32];
    PipeBind bind[33];
    uint32_t ncolor;
    uint32_t color[8]; // attachment formats
    uint32_t depth, stencil;
    PipeBlend blend[8];
};
static_assert(sizeof(PipeKey) == 1008, "PipeKey is hashed as raw bytes");

struct Pipe {
    PipeKey k;
    uint64_t h;
    VkPipeline p; // null when creation failed
    VkPipelineLayout layout;
    Pipe *next;
};

// Sets of the pipeline layout: 5, or 2 when the device binds fewer than five sets (then
// tessellation and geometry programs cannot be bound).
extern uint32_t g_vk_stage_sets;
// Texel-buffer image slots compute programs may use.
extern uint32_t g_vk_buffer_image_slots;
// Driver compilations counted by pipeline kind (graphics, compute), for statistics.
extern uint64_t g_vk_pipelines_made[2];

void vk_pipeline_init(void);
void vk_pipeline_slots(Renderer *r);

// ---- set layouts ----

struct VkSetBinding {
    uint32_t binding;
    VkDescriptorType type;
    uint32_t count;
};
// The bindings a described program declares in its stage's set, in binding order; answers
// their number (at most VK_SET_BINDINGS).
uint32_t vk_set_bindings(const ShaderInfo *si, int stage, VkSetBinding *out);
// The stage flags of the set of a stage's binding.
VkShaderStageFlags vk_set_stage_flags(int stage, uint32_t binding);
// Null with a reason (at most 63 characters) in why when the bindings are past the device's
// per-stage limits; else the cached layout.
VkDescriptorSetLayout vk_set_layout(const ShaderInfo *si, int stage, char why[64]);
// A layout with no bindings, for the stages a pipeline leaves out.
VkDescriptorSetLayout vk_set_layout_empty(void);
// The pipeline layout over one set layout per stage set (null entries: the empty layout)
// and the 32-byte push-constant block of the graphics stages; null when it cannot be made.
VkPipelineLayout vk_pipeline_layout(const VkDescriptorSetLayout sets[VK_STAGE_SETS]);
// The layout of a compute program's one set.
VkPipelineLayout vk_compute_layout(VkDescriptorSetLayout set);
// The layout a graphics key's shaders are bound with (null when they are not known).
VkPipelineLayout vk_pipeline_layout_of(const PipeKey *k);

// ---- shaders ----

// The translated shader for the program at gva (with the VertexA program at gva_a merged
// before it, 0 for none) in this draw state; null only when out of memory. A shader that
// could not be translated comes back with `failed` set.
VkSh *vk_shader_get(GpuChannel *ch, uint64_t gva, uint64_t gva_a, int stage, uint64_t int_mask,
                    uint64_t sint_mask, uint32_t rt_int, uint32_t rt_sint, uint32_t clip,
                    uint64_t dc_color, uint32_t dc_funcs, uint32_t unfed);
// The shader whose module this is, or null.
VkSh *vk_shader_of_module(VkShaderModule m);

// A constant-buffer reader: (buffer, byte offset, word out) -> 1 when read.
typedef int (*VkCbReader)(uint32_t idx, uint32_t off, uint32_t *out);
uint32_t *vk_translate_spirv(const uint8_t *code, uint32_t max_bytes, int stage, ShaderInfo *si,
                             uint32_t *words, VkCbReader read, VkCbReads *reads);
uint64_t vk_shader_hash(const uint8_t *code, uint32_t max_bytes, uint32_t *len, VkCbReader read);
// 1 when every recorded read gives the same answer again.
int vk_cb_reads_hold(const VkCbReads *reads, VkCbReader read);
// Why this device cannot run the module (its leading capabilities), or null.
const char *vk_spirv_unavailable(const uint32_t *spv, uint32_t nw);
VkShaderModule vk_module_spv(const uint32_t *spv, uint32_t nw);
VkShaderModule vk_module_spv_location(const uint32_t *spv, uint32_t nw, uint32_t location);
// 1 for a module of the renderer's own programs (see render.h).
int vk_module_is_builtin(VkShaderModule m);
// The folder shader corpus files go to, or null.
const char *vk_corpus_dir(void);

// ---- pipelines ----

VkPipeline vk_pipeline_get(const PipeKey *k);
// The driver's pipeline cache, marked dirty (for the other pipeline makers).
VkPipelineCache vk_pipeline_cache(void);
void vk_pipeline_save(void);
// A compute pipeline for a translated compute module and its description: the set-0 layout
// of the declared bindings and the pipeline layout over it come back with it. Null (and
// *why set) when it cannot be made.
VkPipeline vk_compute_pipeline(const uint32_t *spv, uint32_t nw, const ShaderInfo *si,
                               VkDescriptorSetLayout *set, VkPipelineLayout *layout, char why[64]);

// The pipeline-cache file's header as Vulkan defines it: 1 when `data` of `size` bytes was
// written by this device and driver, else 0 with what is wrong in `why`.
int vk_pipeline_cache_fits(const uint8_t *data, uint64_t size, const VkPhysicalDeviceProperties *p,
                           const char **why);
// The cache file's path (empty before vk_pipeline_init).
const char *vk_pipeline_cache_path(void);

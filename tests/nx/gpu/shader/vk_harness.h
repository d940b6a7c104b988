// The execution harness of the shader tests: runs a compute module once on lavapipe (Mesa's
// CPU Vulkan device, headless) with the Khronos validation layer, over storage and uniform
// buffers the test fills, and hands the buffers back. A case is a table row: the module,
// the buffers going in and the words expected back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct VkhBuffer {
    uint32_t binding;           // in descriptor set 0
    bool uniform;               // a uniform buffer instead of a storage buffer
    std::vector<uint32_t> data; // contents before the run; after it, the results
};

// Draws one triangle covering a width x height grid of R32G32B32A32_UINT render targets
// (`targets` locations; a location whose flag is false gets no attachment) with the vertex
// and fragment modules. `set1` holds the fragment stage's uniform and storage buffers, `push`
// the four floats at push-constant offset 16 (`vertex_push`, when given, those at 0);
// `geometry` and the tessellation modules, when given, run between the two (the
// triangle is then one patch of three control points). `pixels` receives, per target, four words per
// pixel, row by row; every target starts cleared to `clear`.
std::string vkh_run_fragment(const std::vector<uint32_t> &vertex,
                             const std::vector<uint32_t> &fragment,
                             const std::vector<bool> &targets, uint32_t width, uint32_t height,
                             std::vector<VkhBuffer> &set1, const float push[4], uint32_t clear,
                             std::vector<std::vector<uint32_t>> &pixels,
                             const float *vertex_push = nullptr,
                             const std::vector<uint32_t> *geometry = nullptr,
                             const std::vector<uint32_t> *tess_control = nullptr,
                             const std::vector<uint32_t> *tess_evaluation = nullptr);

// Runs `spirv` (entry point "main") with `groups` workgroups. Returns "" on success, else
// what went wrong: no device, a Vulkan call that failed, a validation message, a timeout.
std::string vkh_run_compute(const std::vector<uint32_t> &spirv, std::vector<VkhBuffer> &buffers,
                            uint32_t groups_x = 1, uint32_t groups_y = 1, uint32_t groups_z = 1);

// An image the compute run binds: a combined image sampler, a storage image or a texel
// buffer, filled with `texels` before the run (every level of every layer in turn, rows
// tightly packed) and, for storage images and texel buffers, read back into it afterwards.
struct VkhImage {
    uint32_t binding;
    uint32_t format;    // a VkFormat value
    uint32_t view_type; // a VkImageViewType value; unused for texel buffers
    uint32_t width, height = 1, depth = 1, layers = 1, levels = 1;
    uint32_t samples = 1;
    enum Kind { SAMPLED, STORAGE, TEXEL_BUFFER, STORAGE_TEXEL_BUFFER } kind = SAMPLED;
    // The sampler of a sampled image: VkFilter, VkSamplerMipmapMode, VkSamplerAddressMode,
    // and a VkCompareOp when `compare` is set.
    uint32_t filter = 0, mipmap = 0, wrap = 0;
    bool compare = false;
    uint32_t compare_op = 0;
    std::vector<uint32_t> texels;
};

// vkh_run_compute with images beside the buffers.
std::string vkh_run_compute_images(const std::vector<uint32_t> &spirv,
                                   std::vector<VkhBuffer> &buffers, std::vector<VkhImage> &images,
                                   uint32_t groups_x = 1);

// vkh_run_fragment with sampled images in the fragment stage's set beside `set1`'s buffers.
std::string
vkh_run_fragment_images(const std::vector<uint32_t> &vertex, const std::vector<uint32_t> &fragment,
                        const std::vector<bool> &targets, uint32_t width, uint32_t height,
                        std::vector<VkhBuffer> &set1, const float push[4], uint32_t clear,
                        std::vector<std::vector<uint32_t>> &pixels, std::vector<VkhImage> &images);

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

// Runs `spirv` (entry point "main") with `groups` workgroups. Returns "" on success, else
// what went wrong: no device, a Vulkan call that failed, a validation message, a timeout.
std::string vkh_run_compute(const std::vector<uint32_t> &spirv, std::vector<VkhBuffer> &buffers,
                            uint32_t groups_x = 1, uint32_t groups_y = 1, uint32_t groups_z = 1);

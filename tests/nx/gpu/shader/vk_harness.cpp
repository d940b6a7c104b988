// Vulkan through volk on lavapipe, for the shader tests. One instance and device per test
// process, made on first use; every run builds and frees its own pipeline and buffers.
#define VK_NO_PROTOTYPES
#include "vk_harness.h"

#include <volk.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

struct Device {
    bool ready = false;
    std::string error;
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t family = 0;
    VkPhysicalDeviceMemoryProperties memory{};
};

std::mutex g_vk_lock; // guards g_messages and the device's queue
std::string g_messages;

VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                          VkDebugUtilsMessageTypeFlagsEXT,
                                          const VkDebugUtilsMessengerCallbackDataEXT *data, void *)
{
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
        g_messages += data->pMessage ? data->pMessage : "validation error";
        g_messages += "\n";
    }
    return VK_FALSE;
}

std::string vk_fail(const char *what, VkResult r)
{
    return std::string(what) + " failed (VkResult " + std::to_string(static_cast<int>(r)) + ")";
}

Device &device()
{
    static Device d;
    static std::once_flag once;
    std::call_once(once, [] {
        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
        if (!getenv("XDG_RUNTIME_DIR")) {
            static char dir[] = "/tmp/troq-xdg-XXXXXX";
            if (mkdtemp(dir))
                setenv("XDG_RUNTIME_DIR", dir, 1);
        }
        if (volkInitialize() != VK_SUCCESS) {
            d.error = "no Vulkan loader";
            return;
        }
        VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
        app.pApplicationName = "troq-shader-tests";
        app.apiVersion = VK_API_VERSION_1_3;
        const char *layers[] = {"VK_LAYER_KHRONOS_validation"};
        const char *exts[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
        VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
        ici.pApplicationInfo = &app;
        ici.enabledLayerCount = 1;
        ici.ppEnabledLayerNames = layers;
        ici.enabledExtensionCount = 1;
        ici.ppEnabledExtensionNames = exts;
        VkResult r = vkCreateInstance(&ici, nullptr, &d.instance);
        if (r != VK_SUCCESS) {
            d.error = vk_fail("vkCreateInstance with the validation layer", r);
            return;
        }
        volkLoadInstance(d.instance);
        VkDebugUtilsMessengerCreateInfoEXT mci{
            VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
        mci.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT |
                              VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
        mci.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                          VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
        mci.pfnUserCallback = on_message;
        vkCreateDebugUtilsMessengerEXT(d.instance, &mci, nullptr, &d.messenger);
        uint32_t count = 0;
        vkEnumeratePhysicalDevices(d.instance, &count, nullptr);
        if (!count) {
            d.error = "no Vulkan device (is mesa-vulkan-drivers installed?)";
            return;
        }
        std::vector<VkPhysicalDevice> all(count);
        vkEnumeratePhysicalDevices(d.instance, &count, all.data());
        d.physical = all[0];
        uint32_t nf = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(d.physical, &nf, nullptr);
        std::vector<VkQueueFamilyProperties> families(nf);
        vkGetPhysicalDeviceQueueFamilyProperties(d.physical, &nf, families.data());
        bool found = false;
        for (uint32_t k = 0; k < nf && !found; k++)
            if (families[k].queueFlags & VK_QUEUE_COMPUTE_BIT) {
                d.family = k;
                found = true;
            }
        if (!found) {
            d.error = "the Vulkan device has no compute queue";
            return;
        }
        float priority = 1.0f;
        VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
        qci.queueFamilyIndex = d.family;
        qci.queueCount = 1;
        qci.pQueuePriorities = &priority;
        // The translated programs may use 64-bit integers, helper-invocation demotion and
        // subgroup operations: enable what the device offers.
        VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
        VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
        f2.pNext = &f13;
        vkGetPhysicalDeviceFeatures2(d.physical, &f2);
        VkPhysicalDeviceVulkan13Features want13{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
        want13.shaderDemoteToHelperInvocation = f13.shaderDemoteToHelperInvocation;
        VkPhysicalDeviceFeatures2 want{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
        want.pNext = &want13;
        want.features.shaderInt64 = f2.features.shaderInt64;
        want.features.sampleRateShading = f2.features.sampleRateShading;
        want.features.fragmentStoresAndAtomics = f2.features.fragmentStoresAndAtomics;
        VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
        dci.pNext = &want;
        dci.queueCreateInfoCount = 1;
        dci.pQueueCreateInfos = &qci;
        r = vkCreateDevice(d.physical, &dci, nullptr, &d.device);
        if (r != VK_SUCCESS) {
            d.error = vk_fail("vkCreateDevice", r);
            return;
        }
        volkLoadDevice(d.device);
        vkGetDeviceQueue(d.device, d.family, 0, &d.queue);
        vkGetPhysicalDeviceMemoryProperties(d.physical, &d.memory);
        d.ready = true;
    });
    return d;
}

// Everything one run creates, freed in reverse order whatever happens.
struct Run {
    Device &d;
    std::vector<VkBuffer> buffers;
    std::vector<VkDeviceMemory> memories;
    VkShaderModule module = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkCommandPool commands = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    ~Run()
    {
        VkDevice v = d.device;
        vkDestroyFence(v, fence, nullptr);
        vkDestroyCommandPool(v, commands, nullptr);
        vkDestroyDescriptorPool(v, pool, nullptr);
        vkDestroyPipeline(v, pipeline, nullptr);
        vkDestroyPipelineLayout(v, layout, nullptr);
        vkDestroyDescriptorSetLayout(v, set_layout, nullptr);
        vkDestroyShaderModule(v, module, nullptr);
        for (VkBuffer b : buffers)
            vkDestroyBuffer(v, b, nullptr);
        for (VkDeviceMemory m : memories)
            vkFreeMemory(v, m, nullptr);
    }
};

int host_memory_type(const Device &d, uint32_t bits)
{
    const VkMemoryPropertyFlags want =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    for (uint32_t k = 0; k < d.memory.memoryTypeCount; k++)
        if ((bits & (1u << k)) && (d.memory.memoryTypes[k].propertyFlags & want) == want)
            return static_cast<int>(k);
    return -1;
}

std::string run_nl(Run &run, const std::vector<uint32_t> &spirv, std::vector<VkhBuffer> &bufs,
                   uint32_t gx, uint32_t gy, uint32_t gz)
{
    Device &d = run.d;
    VkDevice v = d.device;
    VkResult r;
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    for (const VkhBuffer &b : bufs) {
        VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        bci.size = b.data.empty() ? 4 : b.data.size() * 4;
        bci.usage =
            b.uniform ? VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT : VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        VkBuffer buf;
        if ((r = vkCreateBuffer(v, &bci, nullptr, &buf)) != VK_SUCCESS)
            return vk_fail("vkCreateBuffer", r);
        run.buffers.push_back(buf);
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(v, buf, &req);
        int type = host_memory_type(d, req.memoryTypeBits);
        if (type < 0)
            return "no host-visible coherent memory type";
        VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        mai.allocationSize = req.size;
        mai.memoryTypeIndex = static_cast<uint32_t>(type);
        VkDeviceMemory mem;
        if ((r = vkAllocateMemory(v, &mai, nullptr, &mem)) != VK_SUCCESS)
            return vk_fail("vkAllocateMemory", r);
        run.memories.push_back(mem);
        vkBindBufferMemory(v, buf, mem, 0);
        void *p;
        if ((r = vkMapMemory(v, mem, 0, VK_WHOLE_SIZE, 0, &p)) != VK_SUCCESS)
            return vk_fail("vkMapMemory", r);
        memset(p, 0, bci.size);
        if (!b.data.empty())
            memcpy(p, b.data.data(), b.data.size() * 4);
        vkUnmapMemory(v, mem);
        VkDescriptorSetLayoutBinding lb{};
        lb.binding = b.binding;
        lb.descriptorType =
            b.uniform ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        lb.descriptorCount = 1;
        lb.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        bindings.push_back(lb);
    }
    VkShaderModuleCreateInfo smi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    smi.codeSize = spirv.size() * 4;
    smi.pCode = spirv.data();
    if ((r = vkCreateShaderModule(v, &smi, nullptr, &run.module)) != VK_SUCCESS)
        return vk_fail("vkCreateShaderModule", r);
    VkDescriptorSetLayoutCreateInfo dli{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    dli.bindingCount = static_cast<uint32_t>(bindings.size());
    dli.pBindings = bindings.data();
    if ((r = vkCreateDescriptorSetLayout(v, &dli, nullptr, &run.set_layout)) != VK_SUCCESS)
        return vk_fail("vkCreateDescriptorSetLayout", r);
    VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pli.setLayoutCount = 1;
    pli.pSetLayouts = &run.set_layout;
    if ((r = vkCreatePipelineLayout(v, &pli, nullptr, &run.layout)) != VK_SUCCESS)
        return vk_fail("vkCreatePipelineLayout", r);
    VkComputePipelineCreateInfo cpi{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    cpi.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    cpi.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    cpi.stage.module = run.module;
    cpi.stage.pName = "main";
    cpi.layout = run.layout;
    if ((r = vkCreateComputePipelines(v, VK_NULL_HANDLE, 1, &cpi, nullptr, &run.pipeline)) !=
        VK_SUCCESS)
        return vk_fail("vkCreateComputePipelines", r);
    // lavapipe crashes when it runs what validation refused; stop before submitting.
    if (!g_messages.empty())
        return "validation: " + g_messages;
    VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 64},
                                     {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 64}};
    VkDescriptorPoolCreateInfo dpi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    dpi.maxSets = 1;
    dpi.poolSizeCount = 2;
    dpi.pPoolSizes = sizes;
    if ((r = vkCreateDescriptorPool(v, &dpi, nullptr, &run.pool)) != VK_SUCCESS)
        return vk_fail("vkCreateDescriptorPool", r);
    VkDescriptorSetAllocateInfo dai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    dai.descriptorPool = run.pool;
    dai.descriptorSetCount = 1;
    dai.pSetLayouts = &run.set_layout;
    VkDescriptorSet set;
    if ((r = vkAllocateDescriptorSets(v, &dai, &set)) != VK_SUCCESS)
        return vk_fail("vkAllocateDescriptorSets", r);
    std::vector<VkDescriptorBufferInfo> infos(bufs.size());
    std::vector<VkWriteDescriptorSet> writes(bufs.size());
    for (size_t k = 0; k < bufs.size(); k++) {
        infos[k] = {run.buffers[k], 0, VK_WHOLE_SIZE};
        writes[k] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[k].dstSet = set;
        writes[k].dstBinding = bufs[k].binding;
        writes[k].descriptorCount = 1;
        writes[k].descriptorType = bindings[k].descriptorType;
        writes[k].pBufferInfo = &infos[k];
    }
    vkUpdateDescriptorSets(v, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
    if (!g_messages.empty())
        return "validation: " + g_messages;
    VkCommandPoolCreateInfo cpci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    cpci.queueFamilyIndex = d.family;
    if ((r = vkCreateCommandPool(v, &cpci, nullptr, &run.commands)) != VK_SUCCESS)
        return vk_fail("vkCreateCommandPool", r);
    VkCommandBufferAllocateInfo cbai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cbai.commandPool = run.commands;
    cbai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cbai.commandBufferCount = 1;
    VkCommandBuffer cb;
    if ((r = vkAllocateCommandBuffers(v, &cbai, &cb)) != VK_SUCCESS)
        return vk_fail("vkAllocateCommandBuffers", r);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &begin);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, run.pipeline);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, run.layout, 0, 1, &set, 0, nullptr);
    vkCmdDispatch(cb, gx, gy, gz);
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                         &barrier, 0, nullptr, 0, nullptr);
    vkEndCommandBuffer(cb);
    VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if ((r = vkCreateFence(v, &fci, nullptr, &run.fence)) != VK_SUCCESS)
        return vk_fail("vkCreateFence", r);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    if ((r = vkQueueSubmit(d.queue, 1, &submit, run.fence)) != VK_SUCCESS)
        return vk_fail("vkQueueSubmit", r);
    // A deadline, so a shader that never ends fails the test instead of hanging it.
    r = vkWaitForFences(v, 1, &run.fence, VK_TRUE, 20ull * 1000 * 1000 * 1000);
    if (r == VK_TIMEOUT) {
        vkDeviceWaitIdle(v);
        return "the dispatch did not finish within 20 s";
    }
    if (r != VK_SUCCESS)
        return vk_fail("vkWaitForFences", r);
    for (size_t k = 0; k < bufs.size(); k++) {
        void *p;
        if ((r = vkMapMemory(v, run.memories[k], 0, VK_WHOLE_SIZE, 0, &p)) != VK_SUCCESS)
            return vk_fail("vkMapMemory", r);
        memcpy(bufs[k].data.data(), p, bufs[k].data.size() * 4);
        vkUnmapMemory(v, run.memories[k]);
    }
    return "";
}

} // namespace

std::string vkh_run_compute(const std::vector<uint32_t> &spirv, std::vector<VkhBuffer> &buffers,
                            uint32_t gx, uint32_t gy, uint32_t gz)
{
    Device &d = device();
    if (!d.ready)
        return d.error;
    std::lock_guard<std::mutex> hold(g_vk_lock);
    g_messages.clear();
    std::string err;
    {
        Run run{d};
        err = run_nl(run, spirv, buffers, gx, gy, gz);
    }
    if (err.empty() && !g_messages.empty())
        err = "validation: " + g_messages;
    return err;
}

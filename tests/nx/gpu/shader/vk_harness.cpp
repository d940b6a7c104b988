// Vulkan through volk on lavapipe, for the shader tests. One instance and device per test
// process, made on first use; every run builds and frees its own pipeline and buffers.
#include "vk_harness.h"

#include <volk.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/lavapipe.h"

namespace {

// Vulkan state shared by the whole process, filled in once by device(). While ready is false,
// error says which step of the setup failed, and the handles after that step are still null.
struct Device {
    bool ready = false;
    std::string error;
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    // Index of the queue family that queue came from. Command pools must be made for this same
    // family, or their command buffers could not be submitted to the queue.
    uint32_t family = 0;
    // Copy of the device's memory types, searched by host_memory_type and image_nl on each
    // allocation.
    VkPhysicalDeviceMemoryProperties memory{};
};

std::mutex g_vk_lock; // guards g_messages and the device's queue
// Validation errors of the current run, one per line. The public entry points clear it after
// taking the lock, and any text left in it at the end turns the run into a failure, even when each
// Vulkan call returned success.
std::string g_messages;

// Called by the validation layer from inside the Vulkan call that caused the message. During a run
// that is on the thread that holds g_vk_lock, so it appends without locking; taking the lock here
// would deadlock, as std::mutex is not recursive.
VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                          VkDebugUtilsMessageTypeFlagsEXT,
                                          const VkDebugUtilsMessengerCallbackDataEXT *data, void *)
{
    // The messenger also subscribes to warnings, but they are dropped here, so a warning never
    // fails a test.
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
        g_messages += data->pMessage ? data->pMessage : "validation error";
        g_messages += "\n";
    }
    // VK_FALSE lets the Vulkan call that raised the message go on; VK_TRUE would make it return a
    // validation failure.
    return VK_FALSE;
}

// Builds the text for a failed call, for example "vkCreateDevice failed (VkResult -3)" for a
// result of -3.
std::string vk_fail(const char *what, VkResult r)
{
    return std::string(what) + " failed (VkResult " + std::to_string(static_cast<int>(r)) + ")";
}

// Threads that arrive during the first call wait in call_once until the setup is over. A failed
// setup leaves the lambda by a normal return, so it counts as done: it is not tried again, and
// later callers get the same error.
Device &device()
{
    static Device d;
    static std::once_flag once;
    std::call_once(once, [] {
        use_lavapipe();
        if (volkInitialize() != VK_SUCCESS) {
            d.error = "no Vulkan loader";
            return;
        }
        VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
        app.pApplicationName = "troq-shader-tests";
        app.apiVersion = VK_API_VERSION_1_3;
        // The layer is required, not optional. Without it vkCreateInstance fails and no test runs,
        // rather than running with nothing to fill g_messages.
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
        // volk leaves the instance-level function pointers unset until this call, so it must come
        // before the messenger is made and before the devices are listed.
        volkLoadInstance(d.instance);
        VkDebugUtilsMessengerCreateInfoEXT mci{
            VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
        mci.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT |
                              VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
        mci.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                          VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
        mci.pfnUserCallback = on_message;
        vkCreateDebugUtilsMessengerEXT(d.instance, &mci, nullptr, &d.messenger);
        // The first call asks only for the number of devices, the second fills the array. count
        // starts at zero, so an enumeration that fails also ends in the "no Vulkan device" error.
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
        // Takes the first family that can do compute work. The same queue later runs the draws of
        // draw_nl too.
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
        // The 1.3 structure has to be chained before the query, so that one call fills in both
        // structures.
        f2.pNext = &f13;
        vkGetPhysicalDeviceFeatures2(d.physical, &f2);
        // Each wanted feature is copied from what the device reported. Asking for one it lacks
        // would make vkCreateDevice fail, so a missing feature shows up only in a test that needs
        // it.
        VkPhysicalDeviceVulkan13Features want13{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
        want13.shaderDemoteToHelperInvocation = f13.shaderDemoteToHelperInvocation;
        // draw_nl depends on this one: it has no render pass object and starts its rendering with
        // vkCmdBeginRendering.
        want13.dynamicRendering = f13.dynamicRendering;
        VkPhysicalDeviceFeatures2 want{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
        want.pNext = &want13;
        want.features.shaderInt64 = f2.features.shaderInt64;
        want.features.shaderFloat64 = f2.features.shaderFloat64;
        want.features.geometryShader = f2.features.geometryShader;
        want.features.tessellationShader = f2.features.tessellationShader;
        want.features.sampleRateShading = f2.features.sampleRateShading;
        want.features.fragmentStoresAndAtomics = f2.features.fragmentStoresAndAtomics;
        want.features.imageCubeArray = f2.features.imageCubeArray;
        want.features.shaderImageGatherExtended = f2.features.shaderImageGatherExtended;
        want.features.shaderStorageImageWriteWithoutFormat =
            f2.features.shaderStorageImageWriteWithoutFormat;
        VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
        // The features go in through the pNext chain, so pEnabledFeatures has to stay null; Vulkan
        // does not allow both.
        dci.pNext = &want;
        dci.queueCreateInfoCount = 1;
        dci.pQueueCreateInfos = &qci;
        r = vkCreateDevice(d.physical, &dci, nullptr, &d.device);
        if (r != VK_SUCCESS) {
            d.error = vk_fail("vkCreateDevice", r);
            return;
        }
        // Points volk's global functions directly at this device's driver. That works because the
        // process has a single device; a second one would need a function table of its own.
        volkLoadDevice(d.device);
        vkGetDeviceQueue(d.device, d.family, 0, &d.queue);
        vkGetPhysicalDeviceMemoryProperties(d.physical, &d.memory);
        // Set as the very last step, so ready means that the queue and the memory table are filled
        // in as well.
        d.ready = true;
    });
    return d;
}

// Everything one compute, draw or image run creates, freed in reverse order whatever
// happens (destroying a null handle does nothing).
struct Owned {
    Device &d;
    std::vector<VkBuffer> buffers;
    // Allocations in the order they were made. run_nl makes one for each buffer and so finds the
    // memory of buffer k at index k.
    std::vector<VkDeviceMemory> memories;
    std::vector<VkImage> images;
    // image_nl appends its view here, and its sampler to samplers, and callers fetch them with
    // back() right after the call.
    std::vector<VkImageView> views;
    std::vector<VkBufferView> buffer_views;
    std::vector<VkSampler> samplers;
    // For a draw the slots are vertex, fragment, geometry, tessellation control and tessellation
    // evaluation, in the order of the arrays in draw_nl. A compute run uses slot 0 alone.
    VkShaderModule modules[5] = {VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE,
                                 VK_NULL_HANDLE};
    // Compute runs use slot 0 alone. A draw uses both, with the index being the descriptor set
    // number the shaders see.
    VkDescriptorSetLayout set_layouts[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkCommandPool commands = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    // The command buffer and the descriptor sets are not destroyed one by one, since they go with
    // their pools. Views go before the images and buffers they look at, and memory goes last,
    // after everything that was bound to it.
    ~Owned()
    {
        VkDevice v = d.device;
        vkDestroyFence(v, fence, nullptr);
        vkDestroyCommandPool(v, commands, nullptr);
        vkDestroyDescriptorPool(v, pool, nullptr);
        vkDestroyPipeline(v, pipeline, nullptr);
        vkDestroyPipelineLayout(v, layout, nullptr);
        for (VkDescriptorSetLayout l : set_layouts)
            vkDestroyDescriptorSetLayout(v, l, nullptr);
        for (VkShaderModule m : modules)
            vkDestroyShaderModule(v, m, nullptr);
        for (VkSampler s : samplers)
            vkDestroySampler(v, s, nullptr);
        for (VkBufferView bv : buffer_views)
            vkDestroyBufferView(v, bv, nullptr);
        for (VkImageView iv : views)
            vkDestroyImageView(v, iv, nullptr);
        for (VkImage im : images)
            vkDestroyImage(v, im, nullptr);
        for (VkBuffer b : buffers)
            vkDestroyBuffer(v, b, nullptr);
        for (VkDeviceMemory m : memories)
            vkFreeMemory(v, m, nullptr);
    }
};

// Picks the first memory type that the resource allows and that the host can map without flushing.
// Bit k of bits stands for type k: with bits 0b110 and types 0 and 2 both fitting, type 0 is ruled
// out by the mask and the result is 2. Returns -1 if no type fits.
int host_memory_type(const Device &d, uint32_t bits)
{
    const VkMemoryPropertyFlags want =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // All the wanted flags must be present, hence the comparison with want; a test for non-zero
    // would also accept memory that is visible but not coherent.
    for (uint32_t k = 0; k < d.memory.memoryTypeCount; k++)
        if ((bits & (1u << k)) && (d.memory.memoryTypes[k].propertyFlags & want) == want)
            return static_cast<int>(k);
    return -1;
}

// A command pool and one primary command buffer, begun for one submission.
std::string begin_commands(const Device &d, VkCommandPool *pool, VkCommandBuffer *cb)
{
    VkResult r;
    VkCommandPoolCreateInfo cpci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    cpci.queueFamilyIndex = d.family;
    // The pool is written straight into the caller's slot, a field of Owned, so it is released
    // even if a later step here fails. The command buffer needs no slot, as it goes with the pool.
    if ((r = vkCreateCommandPool(d.device, &cpci, nullptr, pool)) != VK_SUCCESS)
        return vk_fail("vkCreateCommandPool", r);
    VkCommandBufferAllocateInfo cbai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cbai.commandPool = *pool;
    cbai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cbai.commandBufferCount = 1;
    if ((r = vkAllocateCommandBuffers(d.device, &cbai, cb)) != VK_SUCCESS)
        return vk_fail("vkAllocateCommandBuffers", r);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(*cb, &begin);
    return "";
}

// Ends cb, submits it and waits for it; what names the work in the message of the deadline,
// which fails a test whose work never ends instead of hanging it.
std::string submit_and_wait(const Device &d, VkCommandBuffer cb, VkFence *fence, const char *what)
{
    VkDevice v = d.device;
    VkResult r;
    // Problems met while recording arrive through on_message, so g_messages is looked at only
    // after the recording has been closed.
    vkEndCommandBuffer(cb);
    // lavapipe crashes when it runs what validation refused; stop before submitting.
    if (!g_messages.empty())
        return "validation: " + g_messages;
    VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // The fence also lands in a field of Owned, which destroys it on each of the returns below.
    if ((r = vkCreateFence(v, &fci, nullptr, fence)) != VK_SUCCESS)
        return vk_fail("vkCreateFence", r);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    if ((r = vkQueueSubmit(d.queue, 1, &submit, *fence)) != VK_SUCCESS)
        return vk_fail("vkQueueSubmit", r);
    // The limit is in nanoseconds: 20 * 1000 * 1000 * 1000 is 20 seconds. The ull suffix makes the
    // product 64-bit, as it would not fit in 32.
    r = vkWaitForFences(v, 1, fence, VK_TRUE, 20ull * 1000 * 1000 * 1000);
    if (r == VK_TIMEOUT) {
        vkDeviceWaitIdle(v);
        return std::string("the ") + what + " did not finish within 20 s";
    }
    if (r != VK_SUCCESS)
        return vk_fail("vkWaitForFences", r);
    return "";
}

// Copies bytes from the start of host-visible memory.
std::string read_memory(VkDevice v, VkDeviceMemory mem, void *out, size_t bytes)
{
    void *p;
    // No invalidate call is needed, because the memory comes from host_memory_type and is
    // coherent. The caller must have waited for the device's work first, and bytes must not exceed
    // the size of the allocation.
    VkResult r = vkMapMemory(v, mem, 0, VK_WHOLE_SIZE, 0, &p);
    if (r != VK_SUCCESS)
        return vk_fail("vkMapMemory", r);
    memcpy(out, p, bytes);
    vkUnmapMemory(v, mem);
    return "";
}

// The compute pipeline of spirv with one descriptor set of the bindings; the handles are
// the caller's to destroy.
std::string compute_pipeline(VkDevice v, const std::vector<uint32_t> &spirv,
                             const std::vector<VkDescriptorSetLayoutBinding> &bindings,
                             VkShaderModule *module, VkDescriptorSetLayout *set_layout,
                             VkPipelineLayout *layout, VkPipeline *pipeline)
{
    VkResult r;
    VkShaderModuleCreateInfo smi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // codeSize counts bytes while the vector holds 32-bit words.
    smi.codeSize = spirv.size() * 4;
    smi.pCode = spirv.data();
    // Each handle is stored through the caller's pointer as soon as it exists, so after an early
    // return the caller still owns, and frees, what was made up to then.
    if ((r = vkCreateShaderModule(v, &smi, nullptr, module)) != VK_SUCCESS)
        return vk_fail("vkCreateShaderModule", r);
    VkDescriptorSetLayoutCreateInfo dli{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    dli.bindingCount = static_cast<uint32_t>(bindings.size());
    dli.pBindings = bindings.data();
    if ((r = vkCreateDescriptorSetLayout(v, &dli, nullptr, set_layout)) != VK_SUCCESS)
        return vk_fail("vkCreateDescriptorSetLayout", r);
    VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pli.setLayoutCount = 1;
    pli.pSetLayouts = set_layout;
    if ((r = vkCreatePipelineLayout(v, &pli, nullptr, layout)) != VK_SUCCESS)
        return vk_fail("vkCreatePipelineLayout", r);
    VkComputePipelineCreateInfo cpi{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    cpi.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    cpi.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    cpi.stage.module = *module;
    // The entry point is looked up by name, so a module must call it "main", as build_kernel in
    // the tests does.
    cpi.stage.pName = "main";
    cpi.layout = *layout;
    if ((r = vkCreateComputePipelines(v, VK_NULL_HANDLE, 1, &cpi, nullptr, pipeline)) != VK_SUCCESS)
        return vk_fail("vkCreateComputePipelines", r);
    // A shader that does not fit its layout, such as one that uses a binding the layout lacks, may
    // still get a pipeline with VK_SUCCESS. The error is then only in g_messages, and stopping
    // here keeps such a pipeline from being run.
    if (!g_messages.empty())
        return "validation: " + g_messages;
    return "";
}

// count descriptor sets, one of each layout, from a pool of the given sizes.
std::string allocate_sets(VkDevice v, const VkDescriptorPoolSize *sizes, uint32_t nsizes,
                          const VkDescriptorSetLayout *layouts, uint32_t count,
                          VkDescriptorPool *pool, VkDescriptorSet *sets)
{
    VkResult r;
    VkDescriptorPoolCreateInfo dpi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // The pool has room for exactly the sets asked for and is not made for freeing them singly, so
    // they live until the pool is destroyed. The sizes must cover the descriptors of all the sets
    // together.
    dpi.maxSets = count;
    dpi.poolSizeCount = nsizes;
    dpi.pPoolSizes = sizes;
    if ((r = vkCreateDescriptorPool(v, &dpi, nullptr, pool)) != VK_SUCCESS)
        return vk_fail("vkCreateDescriptorPool", r);
    VkDescriptorSetAllocateInfo dai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    dai.descriptorPool = *pool;
    dai.descriptorSetCount = count;
    dai.pSetLayouts = layouts;
    if ((r = vkAllocateDescriptorSets(v, &dai, sets)) != VK_SUCCESS)
        return vk_fail("vkAllocateDescriptorSets", r);
    return "";
}

// Runs one compute module over the buffers and writes their final contents back into bufs. Returns
// an empty string on success, otherwise the first error; objects made before a failure stay in
// run, whose destructor frees them. The caller must hold g_vk_lock. Index k means the same buffer
// in bufs, run.buffers, run.memories and bindings, so the first loop must add exactly one entry to
// each.
std::string run_nl(Owned &run, const std::vector<uint32_t> &spirv, std::vector<VkhBuffer> &bufs,
                   uint32_t gx, uint32_t gy, uint32_t gz)
{
    Device &d = run.d;
    VkDevice v = d.device;
    VkResult r;
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    for (const VkhBuffer &b : bufs) {
        VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        // Vulkan does not allow a buffer of size zero, so an empty one still gets a single word.
        // Three words of data make 12 bytes.
        bci.size = b.data.empty() ? 4 : b.data.size() * 4;
        bci.usage =
            b.uniform ? VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT : VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        VkBuffer buf;
        if ((r = vkCreateBuffer(v, &bci, nullptr, &buf)) != VK_SUCCESS)
            return vk_fail("vkCreateBuffer", r);
        // Recorded before the next call that can fail, so that the buffer is not leaked by an
        // early return; the memory below is treated the same way.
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
        // Fresh device memory has undefined contents. Clearing it first gives the one word of an
        // empty buffer a known value.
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
    std::string err = compute_pipeline(v, spirv, bindings, &run.modules[0], &run.set_layouts[0],
                                       &run.layout, &run.pipeline);
    if (!err.empty())
        return err;
    // Upper limits for one run, 64 buffers of each kind, not the number in use.
    VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 64},
                                     {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 64}};
    VkDescriptorSet set;
    err = allocate_sets(v, sizes, 2, &run.set_layouts[0], 1, &run.pool, &set);
    if (!err.empty())
        return err;
    // Sized in full before the loop, because each write keeps a pointer into infos and a vector
    // that grew would move its elements.
    std::vector<VkDescriptorBufferInfo> infos(bufs.size());
    std::vector<VkWriteDescriptorSet> writes(bufs.size());
    for (size_t k = 0; k < bufs.size(); k++) {
        infos[k] = {run.buffers[k], 0, VK_WHOLE_SIZE};
        writes[k] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[k].dstSet = set;
        writes[k].dstBinding = bufs[k].binding;
        writes[k].descriptorCount = 1;
        // Taken from the layout binding, since the type written must equal the type the layout
        // declares.
        writes[k].descriptorType = bindings[k].descriptorType;
        writes[k].pBufferInfo = &infos[k];
    }
    vkUpdateDescriptorSets(v, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
    if (!g_messages.empty())
        return "validation: " + g_messages;
    VkCommandBuffer cb;
    err = begin_commands(d, &run.commands, &cb);
    if (!err.empty())
        return err;
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, run.pipeline);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, run.layout, 0, 1, &set, 0, nullptr);
    vkCmdDispatch(cb, gx, gy, gz);
    // Waiting for the fence does not by itself make shader writes visible to the host. This
    // barrier does, so that read_memory sees the results. Nothing similar is needed for the input,
    // because vkQueueSubmit makes earlier host writes visible to the device.
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                         &barrier, 0, nullptr, 0, nullptr);
    err = submit_and_wait(d, cb, &run.fence, "dispatch");
    if (!err.empty())
        return err;
    // All the buffers are read back, inputs and uniform ones too. The vectors keep their size, so
    // an empty one reads zero bytes even though its buffer has one word.
    for (size_t k = 0; k < bufs.size(); k++) {
        err = read_memory(v, run.memories[k], bufs[k].data.data(), bufs[k].data.size() * 4);
        if (!err.empty())
            return err;
    }
    return "";
}

} // namespace

// Runs spirv on the buffers with gx * gy * gz workgroups. Returns an empty string on success or
// the text of the error. The lock is held from clearing g_messages to the last look at it, so
// messages of two runs cannot mix.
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
        // The inner block makes the destructor run before g_messages is checked below, so errors
        // that validation reports while the objects are destroyed fail the run too.
        Owned run{d};
        err = run_nl(run, spirv, buffers, gx, gy, gz);
    }
    // An error from the run itself is kept, as it names the step that failed; leftover messages
    // count only when the run returned none.
    if (err.empty() && !g_messages.empty())
        err = "validation: " + g_messages;
    return err;
}

namespace {

// Allocates host-visible memory for a resource and records it in run. The binding is left to the
// caller, since buffers and images need different calls. req.size is used rather than the size the
// caller asked for, because the driver may need more.
std::string bind_memory(Owned &run, VkMemoryRequirements req, VkDeviceMemory *out)
{
    int type = host_memory_type(run.d, req.memoryTypeBits);
    if (type < 0)
        return "no host-visible coherent memory type";
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = static_cast<uint32_t>(type);
    VkResult r = vkAllocateMemory(run.d.device, &mai, nullptr, out);
    if (r != VK_SUCCESS)
        return vk_fail("vkAllocateMemory", r);
    run.memories.push_back(*out);
    return "";
}

// Makes a mapped-and-filled buffer with memory of its own. size must be above zero and no smaller
// than the data; a null or empty data leaves the buffer all zeros, which draw_nl uses for its
// readback buffers.
std::string make_buffer(Owned &run, VkDeviceSize size, VkBufferUsageFlags usage,
                        const std::vector<uint32_t> *data, VkBuffer *buf, VkDeviceMemory *mem)
{
    VkDevice v = run.d.device;
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bci.size = size;
    bci.usage = usage;
    VkResult r = vkCreateBuffer(v, &bci, nullptr, buf);
    if (r != VK_SUCCESS)
        return vk_fail("vkCreateBuffer", r);
    run.buffers.push_back(*buf);
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(v, *buf, &req);
    std::string err = bind_memory(run, req, mem);
    if (!err.empty())
        return err;
    vkBindBufferMemory(v, *buf, *mem, 0);
    void *p;
    if ((r = vkMapMemory(v, *mem, 0, VK_WHOLE_SIZE, 0, &p)) != VK_SUCCESS)
        return vk_fail("vkMapMemory", r);
    memset(p, 0, size);
    if (data && !data->empty())
        memcpy(p, data->data(), data->size() * 4);
    vkUnmapMemory(v, *mem);
    return "";
}

// Images of the fragment stage's set for a draw (vkh_run_fragment_images), null otherwise.
struct DrawImages;
// Set only while vkh_run_fragment_images is inside its draw, and only under g_vk_lock. With a null
// pointer the three functions below do nothing, so draw_nl calls them without asking.
DrawImages *g_draw_images = nullptr;
// draw_nl calls these in this order: bind before it makes the layout of set 1, write before it
// updates the descriptors, and upload as the first commands, ahead of the rendering.
void draw_images_bind(std::vector<VkDescriptorSetLayoutBinding> &bindings);
void draw_images_write(VkDescriptorSet set, std::vector<VkWriteDescriptorSet> &writes);
void draw_images_upload(VkCommandBuffer cmd);

// Draws one triangle, or one patch, into width by height targets and returns their raw words in
// pixels. A false entry in targets leaves that colour location without an image, and its pixels
// entry empty. gs, tcs, tes and vertex_push may be null. The buffers of set1 are seen by the
// fragment stage only. The result is an empty string or the first error, and the caller must hold
// g_vk_lock.
std::string draw_nl(Owned &run, const std::vector<uint32_t> &vs, const std::vector<uint32_t> &fs,
                    const std::vector<bool> &targets, uint32_t width, uint32_t height,
                    std::vector<VkhBuffer> &set1, const float push[4], uint32_t clear,
                    std::vector<std::vector<uint32_t>> &pixels, const float *vertex_push,
                    const std::vector<uint32_t> *gs, const std::vector<uint32_t> *tcs,
                    const std::vector<uint32_t> *tes)
{
    Device &d = run.d;
    VkDevice v = d.device;
    VkResult r;
    std::string err;
    // Four unsigned 32-bit channels keep the shader's output bits as they are, with no conversion
    // or blending on the way, so the fragment outputs have to be unsigned integers. One pixel
    // takes 16 bytes.
    const VkFormat format = VK_FORMAT_R32G32B32A32_UINT;
    size_t nt = targets.size();
    // These four are indexed by target number, with null handles left in the places of unused
    // targets.
    std::vector<VkBuffer> readback(nt, VK_NULL_HANDLE);
    std::vector<VkDeviceMemory> readmem(nt, VK_NULL_HANDLE);
    std::vector<VkImage> images(nt, VK_NULL_HANDLE);
    std::vector<VkImageView> views(nt, VK_NULL_HANDLE);
    // Size of one target: 4 by 2 pixels make 128 bytes. Widening the first factor keeps the
    // product from wrapping at 32 bits.
    VkDeviceSize bytes = VkDeviceSize{width} * height * 16;
    for (size_t t = 0; t < nt; t++) {
        if (!targets[t])
            continue;
        VkImageCreateInfo ici{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        ici.imageType = VK_IMAGE_TYPE_2D;
        ici.format = format;
        ici.extent = {width, height, 1};
        ici.mipLevels = 1;
        ici.arrayLayers = 1;
        ici.samples = VK_SAMPLE_COUNT_1_BIT;
        ici.tiling = VK_IMAGE_TILING_OPTIMAL;
        // Rendered to first, then used as the source of the copy into the readback buffer, as an
        // optimally tiled image has no layout the host could read directly.
        ici.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        if ((r = vkCreateImage(v, &ici, nullptr, &images[t])) != VK_SUCCESS)
            return vk_fail("vkCreateImage", r);
        run.images.push_back(images[t]);
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(v, images[t], &req);
        VkDeviceMemory mem;
        if (!(err = bind_memory(run, req, &mem)).empty())
            return err;
        vkBindImageMemory(v, images[t], mem, 0);
        VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vci.image = images[t];
        vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vci.format = format;
        vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        if ((r = vkCreateImageView(v, &vci, nullptr, &views[t])) != VK_SUCCESS)
            return vk_fail("vkCreateImageView", r);
        run.views.push_back(views[t]);
        if (!(err = make_buffer(run, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, nullptr, &readback[t],
                                &readmem[t]))
                 .empty())
            return err;
    }
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    // Buffers in the order of set1. bindings starts in the same order and draw_images_bind only
    // appends to it, so index k keeps meaning set1[k] in both.
    std::vector<VkBuffer> bound;
    for (const VkhBuffer &b : set1) {
        VkBuffer buf;
        VkDeviceMemory mem;
        VkDeviceSize size = b.data.empty() ? 4 : b.data.size() * 4;
        VkBufferUsageFlags usage =
            b.uniform ? VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT : VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        if (!(err = make_buffer(run, size, usage, &b.data, &buf, &mem)).empty())
            return err;
        bound.push_back(buf);
        VkDescriptorSetLayoutBinding lb{};
        lb.binding = b.binding;
        lb.descriptorType =
            b.uniform ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        lb.descriptorCount = 1;
        lb.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
        bindings.push_back(lb);
    }
    draw_images_bind(bindings);
    // code, kinds and run.modules share one index per stage. The first two come from references
    // and are always there; a null pointer in the rest means the stage is left out.
    const std::vector<uint32_t> *code[5] = {&vs, &fs, gs, tcs, tes};
    const VkShaderStageFlagBits kinds[5] = {
        VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_FRAGMENT_BIT, VK_SHADER_STAGE_GEOMETRY_BIT,
        VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT};
    for (int k = 0; k < 5; k++) {
        if (!code[k])
            continue;
        VkShaderModuleCreateInfo smi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        smi.codeSize = code[k]->size() * 4;
        smi.pCode = code[k]->data();
        if ((r = vkCreateShaderModule(v, &smi, nullptr, &run.modules[k])) != VK_SUCCESS)
            return vk_fail("vkCreateShaderModule", r);
    }
    VkDescriptorSetLayoutCreateInfo dli{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    // dli has no bindings yet, so this is an empty layout for set 0. Layouts are matched to sets
    // by position, and without a first entry the resources of set 1 could not sit at number 1.
    if ((r = vkCreateDescriptorSetLayout(v, &dli, nullptr, &run.set_layouts[0])) != VK_SUCCESS)
        return vk_fail("vkCreateDescriptorSetLayout", r);
    dli.bindingCount = static_cast<uint32_t>(bindings.size());
    dli.pBindings = bindings.data();
    if ((r = vkCreateDescriptorSetLayout(v, &dli, nullptr, &run.set_layouts[1])) != VK_SUCCESS)
        return vk_fail("vkCreateDescriptorSetLayout", r);
    // Vertex programs keep their push block at offset 0, fragment programs at 16.
    VkShaderStageFlags push_stages = 0;
    // Collects the stages in use. vkCmdPushConstants has to name the same stages as the range it
    // writes, so this value is used again there.
    for (int k = 0; k < 5; k++)
        if (code[k])
            push_stages |= kinds[k];
    // One range for all the stages: bytes 0 to 15 for the vertex program and 16 to 31 for the
    // fragment program.
    VkPushConstantRange range{push_stages, 0, 32};
    VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pli.setLayoutCount = 2;
    pli.pSetLayouts = run.set_layouts;
    pli.pushConstantRangeCount = 1;
    pli.pPushConstantRanges = &range;
    if ((r = vkCreatePipelineLayout(v, &pli, nullptr, &run.layout)) != VK_SUCCESS)
        return vk_fail("vkCreatePipelineLayout", r);

    VkPipelineShaderStageCreateInfo stages[5] = {};
    uint32_t nstages = 0;
    for (int k = 0; k < 5; k++) {
        if (!code[k])
            continue;
        VkPipelineShaderStageCreateInfo &st = stages[nstages++];
        st.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        st.stage = kinds[k];
        st.module = run.modules[k];
        st.pName = "main";
    }
    // Left empty: there are no vertex buffers, so the vertex program must work out its positions
    // by itself, for example from the vertex index.
    VkPipelineVertexInputStateCreateInfo vin{
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo ia{
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    // Tessellation stages accept patches only. tcs alone decides this, so tcs and tes must be
    // given together or not at all. A patch has 3 control points, which makes the three vertices
    // drawn below exactly one patch.
    ia.topology = tcs ? VK_PRIMITIVE_TOPOLOGY_PATCH_LIST : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineTessellationStateCreateInfo ts{
        VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO};
    ts.patchControlPoints = 3;
    VkViewport viewport{0, 0, static_cast<float>(width), static_cast<float>(height), 0, 1};
    VkRect2D scissor{{0, 0}, {width, height}};
    VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    vp.viewportCount = 1;
    vp.pViewports = &viewport;
    vp.scissorCount = 1;
    vp.pScissors = &scissor;
    VkPipelineRasterizationStateCreateInfo rs{
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    // With no culling, the winding of the triangle does not matter.
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms{
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    std::vector<VkPipelineColorBlendAttachmentState> blend(nt);
    std::vector<VkFormat> formats(nt);
    for (size_t t = 0; t < nt; t++) {
        blend[t] = {};
        blend[t].colorWriteMask = 0xF; // identical states: no independent blending needed
        // An unused target keeps its place with an undefined format, so the targets after it stay
        // at their own locations. With {true, false, true}, the third image is still location 2.
        formats[t] = targets[t] ? format : VK_FORMAT_UNDEFINED;
    }
    VkPipelineColorBlendStateCreateInfo cb{
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = static_cast<uint32_t>(nt);
    cb.pAttachments = blend.data();
    VkPipelineRenderingCreateInfo pri{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    pri.colorAttachmentCount = static_cast<uint32_t>(nt);
    pri.pColorAttachmentFormats = formats.data();
    VkGraphicsPipelineCreateInfo gpi{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    // Stands in for the render pass: with dynamic rendering the pipeline learns its attachment
    // formats from this chained structure, and they must agree with the attachments given to
    // vkCmdBeginRendering.
    gpi.pNext = &pri;
    gpi.stageCount = nstages;
    gpi.pTessellationState = tcs ? &ts : nullptr;
    gpi.pStages = stages;
    gpi.pVertexInputState = &vin;
    gpi.pInputAssemblyState = &ia;
    gpi.pViewportState = &vp;
    gpi.pRasterizationState = &rs;
    gpi.pMultisampleState = &ms;
    gpi.pColorBlendState = &cb;
    gpi.layout = run.layout;
    if ((r = vkCreateGraphicsPipelines(v, VK_NULL_HANDLE, 1, &gpi, nullptr, &run.pipeline)) !=
        VK_SUCCESS)
        return vk_fail("vkCreateGraphicsPipelines", r);
    if (!g_messages.empty())
        return "validation: " + g_messages;

    VkDescriptorPoolSize sizes[3] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 64},
                                     {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 64},
                                     {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 64}};
    VkDescriptorSet sets[2];
    // sets[0] is the empty set and sets[1] holds the buffers and any images.
    err = allocate_sets(v, sizes, 3, run.set_layouts, 2, &run.pool, sets);
    if (!err.empty())
        return err;
    std::vector<VkDescriptorBufferInfo> infos(set1.size());
    std::vector<VkWriteDescriptorSet> writes(set1.size());
    for (size_t k = 0; k < set1.size(); k++) {
        infos[k] = {bound[k], 0, VK_WHOLE_SIZE};
        writes[k] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[k].dstSet = sets[1];
        writes[k].dstBinding = set1[k].binding;
        writes[k].descriptorCount = 1;
        writes[k].descriptorType = bindings[k].descriptorType;
        writes[k].pBufferInfo = &infos[k];
    }
    // May make writes grow and move. That does no harm, as writes is handed over only afterwards
    // and the pointers inside it lead to infos, which no longer changes.
    draw_images_write(sets[1], writes);
    vkUpdateDescriptorSets(v, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);

    VkCommandBuffer cmd;
    err = begin_commands(d, &run.commands, &cmd);
    if (!err.empty())
        return err;
    // Copies and layout changes of the sampled images have to be recorded before
    // vkCmdBeginRendering, since they are not allowed within it.
    draw_images_upload(cmd);
    // Records a layout change for a whole target, which has one level and one layer. Work in
    // stages s1 waits for work in stages s0, and src and dst say which writes are made visible to
    // which accesses.
    auto transition = [&](VkImage im, VkImageLayout from, VkImageLayout to, VkAccessFlags src,
                          VkAccessFlags dst, VkPipelineStageFlags s0, VkPipelineStageFlags s1) {
        VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        b.srcAccessMask = src;
        b.dstAccessMask = dst;
        b.oldLayout = from;
        b.newLayout = to;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = im;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(cmd, s0, s1, 0, 0, nullptr, 0, nullptr, 1, &b);
    };
    // An unused target keeps a null image view, and whatever the shader writes to that location is
    // thrown away.
    std::vector<VkRenderingAttachmentInfo> atts(nt);
    for (size_t t = 0; t < nt; t++) {
        atts[t] = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        if (!targets[t])
            continue;
        // The old layout is given as undefined because the image is new and its contents are about
        // to be cleared anyway.
        transition(images[t], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                   0, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                   VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
        atts[t].imageView = views[t];
        atts[t].imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        atts[t].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        atts[t].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        // The same word goes into all four channels, so a pixel the triangle did not cover reads
        // back as clear four times.
        for (int k = 0; k < 4; k++)
            atts[t].clearValue.color.uint32[k] = clear;
    }
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = scissor;
    ri.layerCount = 1;
    ri.colorAttachmentCount = static_cast<uint32_t>(nt);
    ri.pColorAttachments = atts.data();
    vkCmdBeginRendering(cmd, &ri);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, run.pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, run.layout, 0, 2, sets, 0,
                            nullptr);
    // Both push blocks in one array. A vertex_push of {1, 2, 3, 4} and a push of {5, 6, 7, 8} put
    // 1 at byte 0 and 5 at byte 16; a null vertex_push sends four zeros.
    float both[8] = {};
    for (int k = 0; k < 4; k++) {
        both[k] = vertex_push ? vertex_push[k] : 0.0f;
        both[4 + k] = push[k];
    }
    vkCmdPushConstants(cmd, run.layout, push_stages, 0, 32, both);
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRendering(cmd);
    for (size_t t = 0; t < nt; t++) {
        if (!targets[t])
            continue;
        // Makes the finished colour writes visible to the copy and puts the image in the layout
        // that the copy names.
        transition(images[t], VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                   VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                   VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                   VK_PIPELINE_STAGE_TRANSFER_BIT);
        // The row length and image height stay zero, which means tightly packed rows: row y starts
        // at byte y * width * 16.
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {width, height, 1};
        vkCmdCopyImageToBuffer(cmd, images[t], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback[t], 1,
                               &copy);
    }
    // Makes the copied bytes visible to the host, which the fence alone would not do.
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                         &barrier, 0, nullptr, 0, nullptr);
    err = submit_and_wait(d, cmd, &run.fence, "draw");
    if (!err.empty())
        return err;
    // Untouched until the draw has succeeded. Channel c of pixel (x, y) is then word (y * width +
    // x) * 4 + c: with a width of 4, pixel (1, 1) starts at word 20.
    pixels.assign(nt, {});
    for (size_t t = 0; t < nt; t++) {
        if (!targets[t])
            continue;
        pixels[t].resize(static_cast<size_t>(bytes / 4));
        err = read_memory(v, readmem[t], pixels[t].data(), static_cast<size_t>(bytes));
        if (!err.empty())
            return err;
    }
    return "";
}

} // namespace

// Works under the same rules as vkh_run_compute: one lock around the whole run, and objects
// destroyed before the last look at g_messages. Only pixels carries results out; what the shader
// writes to the buffers of set1 is not copied back.
std::string vkh_run_fragment(const std::vector<uint32_t> &vertex,
                             const std::vector<uint32_t> &fragment,
                             const std::vector<bool> &targets, uint32_t width, uint32_t height,
                             std::vector<VkhBuffer> &set1, const float push[4], uint32_t clear,
                             std::vector<std::vector<uint32_t>> &pixels, const float *vertex_push,
                             const std::vector<uint32_t> *geometry,
                             const std::vector<uint32_t> *tess_control,
                             const std::vector<uint32_t> *tess_evaluation)
{
    Device &d = device();
    if (!d.ready)
        return d.error;
    std::lock_guard<std::mutex> hold(g_vk_lock);
    g_messages.clear();
    std::string err;
    {
        Owned run{d};
        err = draw_nl(run, vertex, fragment, targets, width, height, set1, push, clear, pixels,
                      vertex_push, geometry, tess_control, tess_evaluation);
    }
    if (err.empty() && !g_messages.empty())
        err = "validation: " + g_messages;
    return err;
}

// ---- Compute runs with images ----

namespace {

// Like make_buffer, but fed from raw bytes and allowed a size of zero, for which it makes a 4-byte
// buffer. If data is not null it must point to at least size bytes; a null data leaves zeros.
std::string host_buffer(Owned &run, VkDeviceSize size, VkBufferUsageFlags usage, const void *data,
                        VkBuffer *buf, VkDeviceMemory *mem)
{
    VkDevice v = run.d.device;
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bci.size = size ? size : 4;
    bci.usage = usage;
    VkResult r = vkCreateBuffer(v, &bci, nullptr, buf);
    if (r != VK_SUCCESS)
        return vk_fail("vkCreateBuffer", r);
    run.buffers.push_back(*buf);
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(v, *buf, &req);
    int type = host_memory_type(run.d, req.memoryTypeBits);
    if (type < 0)
        return "no host-visible coherent memory type";
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = static_cast<uint32_t>(type);
    if ((r = vkAllocateMemory(v, &mai, nullptr, mem)) != VK_SUCCESS)
        return vk_fail("vkAllocateMemory", r);
    run.memories.push_back(*mem);
    vkBindBufferMemory(v, *buf, *mem, 0);
    void *p;
    if ((r = vkMapMemory(v, *mem, 0, VK_WHOLE_SIZE, 0, &p)) != VK_SUCCESS)
        return vk_fail("vkMapMemory", r);
    memset(p, 0, bci.size);
    if (data)
        memcpy(p, data, size);
    vkUnmapMemory(v, *mem);
    return "";
}

// Bytes of one texel, used to lay out the staging data. Whatever is not listed counts as 4, so a
// format with another size needs its own case here before a test can use it.
uint32_t texel_bytes(uint32_t format)
{
    switch (format) {
    case VK_FORMAT_R32G32B32A32_SFLOAT:
    case VK_FORMAT_R32G32B32A32_UINT:
    case VK_FORMAT_R32G32B32A32_SINT: return 16;
    default: return 4;
    }
}

// Decides between the depth and the colour aspect, which copies, views and barriers must name
// correctly. Such a texel takes the default of 4 bytes in texel_bytes.
bool is_depth(uint32_t format)
{
    return format == VK_FORMAT_D32_SFLOAT;
}

// An image with the host buffer that its texels pass through. copies has one region for each level
// of each layer, and the same list serves the upload and the readback, so texels come back in the
// order they went in. In images_nl, image stays null for entries that are texel buffers.
struct Staged {
    VkImage image;
    VkBuffer staging;
    VkDeviceMemory staging_memory;
    std::vector<VkBufferImageCopy> copies;
};

// Creates the image for m with its memory, staging buffer, view and, for a sampled kind, a
// sampler. No commands are recorded: the texels wait in the staging buffer and the caller uploads
// them and sets the layout. The view and the sampler end up last in run.views and run.samplers,
// where the caller picks them up.
std::string image_nl(Owned &run, VkhImage &m, Staged &st)
{
    VkDevice v = run.d.device;
    VkResult r;
    uint32_t tb = texel_bytes(m.format);
    VkImageCreateInfo ici{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    // Arrays and cubes are 2D images with several layers; only a 3D view needs a 3D image.
    ici.imageType = m.view_type == VK_IMAGE_VIEW_TYPE_3D ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
    ici.format = static_cast<VkFormat>(m.format);
    ici.extent = {m.width, m.height, m.depth};
    ici.mipLevels = m.levels;
    ici.arrayLayers = m.layers;
    ici.samples = static_cast<VkSampleCountFlagBits>(m.samples);
    ici.tiling = VK_IMAGE_TILING_OPTIMAL;
    ici.usage =
        VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
        (m.kind == VkhImage::STORAGE ? VK_IMAGE_USAGE_STORAGE_BIT : VK_IMAGE_USAGE_SAMPLED_BIT);
    // Replaces the usage chosen above. A multisampled image is filled by a clear, which needs the
    // transfer destination bit, and is never copied out.
    if (m.samples > 1)
        ici.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                    VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    // A cube view can only be made of an image created with this flag. Its layers are the faces,
    // six to a cube.
    if (m.view_type == VK_IMAGE_VIEW_TYPE_CUBE || m.view_type == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY)
        ici.flags = VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    ici.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if ((r = vkCreateImage(v, &ici, nullptr, &st.image)) != VK_SUCCESS)
        return vk_fail("vkCreateImage", r);
    run.images.push_back(st.image);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(v, st.image, &req);
    // Any type the image allows will do, as the host never maps this memory. Vulkan promises at
    // least one allowed type, so the loop finds one.
    int type = -1;
    for (uint32_t k = 0; k < run.d.memory.memoryTypeCount && type < 0; k++)
        if (req.memoryTypeBits & (1u << k))
            type = static_cast<int>(k);
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = static_cast<uint32_t>(type);
    VkDeviceMemory mem;
    if ((r = vkAllocateMemory(v, &mai, nullptr, &mem)) != VK_SUCCESS)
        return vk_fail("vkAllocateMemory", r);
    run.memories.push_back(mem);
    vkBindImageMemory(v, st.image, mem, 0);
    // Works out where each level lies in the staging buffer, with all levels of layer 0 first,
    // then layer 1 and so on; m.texels must be in this order. A 4 by 4 image with two levels and
    // 4-byte texels has level 0 at byte 0 and level 1 at byte 64, 80 bytes in all.
    VkDeviceSize offset = 0;
    for (uint32_t layer = 0; layer < m.layers; layer++)
        for (uint32_t level = 0; level < m.levels; level++) {
            // Each level halves the size but never goes below one: a 4 by 1 image has a level 1 of
            // 2 by 1, not 2 by 0.
            uint32_t w = std::max(1u, m.width >> level), h = std::max(1u, m.height >> level);
            uint32_t dd = std::max(1u, m.depth >> level);
            VkBufferImageCopy c{};
            c.bufferOffset = offset;
            c.imageSubresource = {static_cast<VkImageAspectFlags>(is_depth(m.format)
                                                                      ? VK_IMAGE_ASPECT_DEPTH_BIT
                                                                      : VK_IMAGE_ASPECT_COLOR_BIT),
                                  level, layer, 1};
            c.imageExtent = {w, h, dd};
            st.copies.push_back(c);
            offset += static_cast<VkDeviceSize>(w) * h * dd * tb;
        }
    // Missing texels are filled up with zeros in the caller's own vector. This keeps host_buffer
    // from reading past its end and gives a storage image room for its whole readback.
    if (m.texels.size() * 4 < offset)
        m.texels.resize(offset / 4, 0);
    // Usable in both directions, since a storage image is copied back into the same buffer after
    // the dispatch.
    std::string err = host_buffer(
        run, offset, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
        m.texels.data(), &st.staging, &st.staging_memory);
    if (!err.empty())
        return err;
    VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vci.image = st.image;
    vci.viewType = static_cast<VkImageViewType>(m.view_type);
    vci.format = ici.format;
    vci.subresourceRange = {static_cast<VkImageAspectFlags>(is_depth(m.format)
                                                                ? VK_IMAGE_ASPECT_DEPTH_BIT
                                                                : VK_IMAGE_ASPECT_COLOR_BIT),
                            0, m.levels, 0, m.layers};
    VkImageView view;
    if ((r = vkCreateImageView(v, &vci, nullptr, &view)) != VK_SUCCESS)
        return vk_fail("vkCreateImageView", r);
    run.views.push_back(view);
    // Storage images are read and written without a sampler, so none is added for them, and
    // images_nl checks for that.
    if (m.kind == VkhImage::SAMPLED) {
        VkSamplerCreateInfo sci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
        sci.magFilter = sci.minFilter = static_cast<VkFilter>(m.filter);
        sci.mipmapMode = static_cast<VkSamplerMipmapMode>(m.mipmap);
        sci.addressModeU = sci.addressModeV = sci.addressModeW =
            static_cast<VkSamplerAddressMode>(m.wrap);
        sci.compareEnable = m.compare;
        sci.compareOp = static_cast<VkCompareOp>(m.compare_op);
        // The last level is levels - 1, so this limit does not keep the shader from reaching any
        // of them.
        sci.maxLod = static_cast<float>(m.levels);
        sci.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
        VkSampler s;
        if ((r = vkCreateSampler(v, &sci, nullptr, &s)) != VK_SUCCESS)
            return vk_fail("vkCreateSampler", r);
        run.samplers.push_back(s);
    }
    return "";
}

// Moves all levels and layers of an image to another layout. The masks and stages are wide on
// purpose, so the one function fits before an upload, between upload and shader, and between
// shader and readback. from must be the image's real layout, or undefined if its contents may be
// lost.
void image_barrier(VkCommandBuffer cb, VkImage image, const VkhImage &m, VkImageLayout from,
                   VkImageLayout to)
{
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT |
                      VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {static_cast<VkImageAspectFlags>(is_depth(m.format)
                                                              ? VK_IMAGE_ASPECT_DEPTH_BIT
                                                              : VK_IMAGE_ASPECT_COLOR_BIT),
                          0, m.levels, 0, m.layers};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                         0, 0, nullptr, 0, nullptr, 1, &b);
}

// Compute run with buffers and images in one descriptor set. bindings lists the buffers first and
// the images after them, and the descriptor writes and the readback both count on that order. On
// success the buffers, storage images and storage texel buffers hold what the shader left in them.
std::string images_nl(Owned &run, const std::vector<uint32_t> &spirv, std::vector<VkhBuffer> &bufs,
                      std::vector<VkhImage> &imgs, uint32_t gx)
{
    Device &d = run.d;
    VkDevice v = d.device;
    VkResult r;
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    std::vector<VkDeviceMemory> buffer_memory;
    for (const VkhBuffer &b : bufs) {
        VkBuffer buf;
        VkDeviceMemory mem;
        std::string err = host_buffer(run, b.data.size() * 4,
                                      b.uniform ? VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT
                                                : VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                      b.data.data(), &buf, &mem);
        if (!err.empty())
            return err;
        buffer_memory.push_back(mem);
        VkDescriptorSetLayoutBinding lb{};
        lb.binding = b.binding;
        lb.descriptorType =
            b.uniform ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        lb.descriptorCount = 1;
        lb.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        bindings.push_back(lb);
    }
    size_t nbuf = run.buffers.size();
    std::vector<Staged> staged(imgs.size());
    std::vector<VkDescriptorImageInfo> image_infos(imgs.size());
    // A non-null entry marks an image that is really a texel buffer. Like image_infos, it is sized
    // in advance because the descriptor writes point into it.
    std::vector<VkBufferView> texel_views(imgs.size(), VK_NULL_HANDLE);
    std::vector<VkDeviceMemory> texel_memory(imgs.size(), VK_NULL_HANDLE);
    for (size_t k = 0; k < imgs.size(); k++) {
        VkhImage &m = imgs[k];
        VkDescriptorSetLayoutBinding lb{};
        lb.binding = m.binding;
        lb.descriptorCount = 1;
        lb.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        if (m.kind == VkhImage::TEXEL_BUFFER || m.kind == VkhImage::STORAGE_TEXEL_BUFFER) {
            bool storage = m.kind == VkhImage::STORAGE_TEXEL_BUFFER;
            VkBuffer buf;
            // A texel buffer is width texels in a row, with no levels or layers. The texels are
            // used only if there are enough of them: a width of 8 with 4-byte texels needs 8
            // words, and a vector of 7 is left out altogether, so the buffer starts as zeros.
            std::string err = host_buffer(
                run, static_cast<VkDeviceSize>(m.width) * texel_bytes(m.format),
                storage ? VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT
                        : VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT,
                m.texels.size() * 4 >= m.width * texel_bytes(m.format) ? m.texels.data() : nullptr,
                &buf, &texel_memory[k]);
            if (!err.empty())
                return err;
            VkBufferViewCreateInfo bvi{VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO};
            bvi.buffer = buf;
            bvi.format = static_cast<VkFormat>(m.format);
            bvi.range = VK_WHOLE_SIZE;
            if ((r = vkCreateBufferView(v, &bvi, nullptr, &texel_views[k])) != VK_SUCCESS)
                return vk_fail("vkCreateBufferView", r);
            run.buffer_views.push_back(texel_views[k]);
            lb.descriptorType = storage ? VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER
                                        : VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
        } else {
            // Remembered so that back() is used only if image_nl has really added a sampler, not
            // one that belongs to an earlier image.
            size_t sampler_before = run.samplers.size();
            std::string err = image_nl(run, m, staged[k]);
            if (!err.empty())
                return err;
            bool sampled = m.kind == VkhImage::SAMPLED;
            image_infos[k].imageView = run.views.back();
            image_infos[k].sampler = sampled && run.samplers.size() > sampler_before
                                         ? run.samplers.back()
                                         : VK_NULL_HANDLE;
            // The descriptor must name the layout the image has during the dispatch, so the
            // barrier after the upload takes its target from this field. Storage images can be
            // accessed in the general layout only.
            image_infos[k].imageLayout =
                sampled ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_GENERAL;
            lb.descriptorType = sampled ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER
                                        : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        }
        bindings.push_back(lb);
    }
    std::string err = compute_pipeline(v, spirv, bindings, &run.modules[0], &run.set_layouts[0],
                                       &run.layout, &run.pipeline);
    if (!err.empty())
        return err;
    VkDescriptorPoolSize sizes[6] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 64},
                                     {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 64},
                                     {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 64},
                                     {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 16},
                                     {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 16},
                                     {VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, 16}};
    VkDescriptorSet set;
    err = allocate_sets(v, sizes, 6, &run.set_layouts[0], 1, &run.pool, &set);
    if (!err.empty())
        return err;
    std::vector<VkDescriptorBufferInfo> infos(bufs.size());
    std::vector<VkWriteDescriptorSet> writes(bindings.size(),
                                             {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET});
    // With two buffers, k = 3 is image 1. Exactly one of the three info pointers is set, to suit
    // the kind of descriptor.
    for (size_t k = 0; k < bindings.size(); k++) {
        writes[k].dstSet = set;
        writes[k].dstBinding = bindings[k].binding;
        writes[k].descriptorCount = 1;
        writes[k].descriptorType = bindings[k].descriptorType;
        if (k < bufs.size()) {
            infos[k] = {run.buffers[k], 0, VK_WHOLE_SIZE};
            writes[k].pBufferInfo = &infos[k];
        } else if (texel_views[k - bufs.size()]) {
            writes[k].pTexelBufferView = &texel_views[k - bufs.size()];
        } else {
            writes[k].pImageInfo = &image_infos[k - bufs.size()];
        }
    }
    vkUpdateDescriptorSets(v, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
    if (!g_messages.empty())
        return "validation: " + g_messages;
    VkCommandBuffer cb;
    err = begin_commands(d, &run.commands, &cb);
    if (!err.empty())
        return err;
    // Uploads come before the dispatch in the same command buffer. Texel buffers have no image and
    // were already filled by the host, so they are skipped.
    for (size_t k = 0; k < imgs.size(); k++) {
        if (!staged[k].image)
            continue;
        const VkhImage &m = imgs[k];
        image_barrier(cb, staged[k].image, m, VK_IMAGE_LAYOUT_UNDEFINED,
                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        if (m.samples == 1) {
            vkCmdCopyBufferToImage(
                cb, staged[k].staging, staged[k].image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                static_cast<uint32_t>(staged[k].copies.size()), staged[k].copies.data());
        } else {
            // A multisampled image cannot be copied into: every sample takes the first texel.
            VkClearColorValue colour{};
            // The clear colour holds four words; if there are fewer texel words, the remaining
            // channels stay zero.
            memcpy(colour.uint32, m.texels.data(), std::min<size_t>(16, m.texels.size() * 4));
            // One level is enough, as a multisampled image cannot have more.
            VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, m.layers};
            vkCmdClearColorImage(cb, staged[k].image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour,
                                 1, &all);
        }
        // Also makes the shader wait until the upload has finished.
        image_barrier(cb, staged[k].image, m, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                      image_infos[k].imageLayout);
    }
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, run.pipeline);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, run.layout, 0, 1, &set, 0, nullptr);
    vkCmdDispatch(cb, gx, 1, 1);
    // Only storage images can have been changed by the shader. The barrier waits for its writes,
    // and the copy then overwrites the staging buffer that held the input.
    for (size_t k = 0; k < imgs.size(); k++) {
        if (!staged[k].image || imgs[k].kind != VkhImage::STORAGE)
            continue;
        image_barrier(cb, staged[k].image, imgs[k], VK_IMAGE_LAYOUT_GENERAL,
                      VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        vkCmdCopyImageToBuffer(cb, staged[k].image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               staged[k].staging, static_cast<uint32_t>(staged[k].copies.size()),
                               staged[k].copies.data());
    }
    // Covers two kinds of results: buffers the shader wrote itself and staging buffers filled by
    // the copies above.
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                         &barrier, 0, nullptr, 0, nullptr);
    err = submit_and_wait(d, cb, &run.fence, "dispatch");
    if (!err.empty())
        return err;
    // Reads as many words as out already has, so the vector must have its final size before the
    // call.
    auto read_back = [&](VkDeviceMemory mem, std::vector<uint32_t> &out) {
        return read_memory(v, mem, out.data(), out.size() * 4);
    };
    for (size_t k = 0; k < bufs.size(); k++) {
        std::string err = read_back(buffer_memory[k], bufs[k].data);
        if (!err.empty())
            return err;
    }
    (void)nbuf;
    for (size_t k = 0; k < imgs.size(); k++) {
        // A null handle here means the entry was an input only, and its texels are left as they
        // were.
        VkDeviceMemory mem = imgs[k].kind == VkhImage::STORAGE ? staged[k].staging_memory
                             : imgs[k].kind == VkhImage::STORAGE_TEXEL_BUFFER ? texel_memory[k]
                                                                              : VK_NULL_HANDLE;
        if (!mem)
            continue;
        // The caller's vector may have been too short or empty for a storage texel buffer, so it
        // is set to the full size: 8 texels of 16 bytes make 32 words. A storage image already got
        // its size in image_nl.
        imgs[k].texels.resize(imgs[k].kind == VkhImage::STORAGE_TEXEL_BUFFER
                                  ? imgs[k].width * texel_bytes(imgs[k].format) / 4
                                  : imgs[k].texels.size());
        std::string err = read_back(mem, imgs[k].texels);
        if (!err.empty())
            return err;
    }
    return "";
}

} // namespace

// Entry point for compute runs with images, with groups_x workgroups in a single row. Locking,
// messages and cleanup follow vkh_run_compute. The images are changed in place: short texels are
// padded and storage kinds get their results.
std::string vkh_run_compute_images(const std::vector<uint32_t> &spirv,
                                   std::vector<VkhBuffer> &buffers, std::vector<VkhImage> &images,
                                   uint32_t groups_x)
{
    Device &d = device();
    if (!d.ready)
        return d.error;
    std::lock_guard<std::mutex> hold(g_vk_lock);
    g_messages.clear();
    std::string err;
    {
        Owned run{d};
        err = images_nl(run, spirv, buffers, images, groups_x);
    }
    if (err.empty() && !g_messages.empty())
        err = "validation: " + g_messages;
    return err;
}

// ---- Draws with images ----

namespace {

// What draw_nl needs to know about the sampled images of one draw. Entry k of each list belongs to
// image k. Nothing is owned here: the vector is the caller's, and the Vulkan objects belong to an
// Owned.
struct DrawImages {
    std::vector<VkhImage> *images;
    std::vector<Staged> staged;
    std::vector<VkDescriptorImageInfo> infos;
    std::vector<uint32_t> bindings;
};

// Adds one combined image and sampler for each image to set 1, behind the buffers. Their binding
// numbers must differ from those of the buffers, since both share the set.
void draw_images_bind(std::vector<VkDescriptorSetLayoutBinding> &bindings)
{
    if (!g_draw_images)
        return;
    for (uint32_t b : g_draw_images->bindings) {
        VkDescriptorSetLayoutBinding lb{};
        lb.binding = b;
        lb.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        lb.descriptorCount = 1;
        lb.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
        bindings.push_back(lb);
    }
}

void draw_images_write(VkDescriptorSet set, std::vector<VkWriteDescriptorSet> &writes)
{
    if (!g_draw_images)
        return;
    for (size_t k = 0; k < g_draw_images->bindings.size(); k++) {
        VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstSet = set;
        w.dstBinding = g_draw_images->bindings[k];
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        // Points into the DrawImages of the caller, which outlives the descriptor update in
        // draw_nl.
        w.pImageInfo = &g_draw_images->infos[k];
        writes.push_back(w);
    }
}

void draw_images_upload(VkCommandBuffer cmd)
{
    if (!g_draw_images)
        return;
    // Each image starts undefined, receives its texels and ends in the read-only layout, the one
    // named in infos; the last barrier also makes the fragment shader wait for the copy.
    for (size_t k = 0; k < g_draw_images->staged.size(); k++) {
        const VkhImage &m = (*g_draw_images->images)[k];
        Staged &st = g_draw_images->staged[k];
        image_barrier(cmd, st.image, m, VK_IMAGE_LAYOUT_UNDEFINED,
                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        vkCmdCopyBufferToImage(cmd, st.staging, st.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                               static_cast<uint32_t>(st.copies.size()), st.copies.data());
        image_barrier(cmd, st.image, m, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    }
}

} // namespace

// A draw whose fragment shader also samples images. They are made here and reach draw_nl through
// g_draw_images, not through its parameters, so that pointer and the lock have to be held
// together.
std::string
vkh_run_fragment_images(const std::vector<uint32_t> &vertex, const std::vector<uint32_t> &fragment,
                        const std::vector<bool> &targets, uint32_t width, uint32_t height,
                        std::vector<VkhBuffer> &set1, const float push[4], uint32_t clear,
                        std::vector<std::vector<uint32_t>> &pixels, std::vector<VkhImage> &images)
{
    Device &d = device();
    if (!d.ready)
        return d.error;
    std::lock_guard<std::mutex> hold(g_vk_lock);
    g_messages.clear();
    std::string err;
    {
        // Holds the sampled images, while run below holds the objects of the draw. run is in an
        // inner block and is destroyed first, so the command buffer and descriptors that refer to
        // the images are gone before the images are.
        Owned keep{d};
        DrawImages di;
        di.images = &images;
        di.staged.resize(images.size());
        for (size_t k = 0; k < images.size() && err.empty(); k++) {
            // draw_images_bind declares combined image samplers only, and draw_images_upload fills
            // images by copying, which a multisampled image does not allow.
            if (images[k].kind != VkhImage::SAMPLED || images[k].samples != 1) {
                err = "a draw takes single-sampled sampled images only";
                break;
            }
            err = image_nl(keep, images[k], di.staged[k]);
            di.infos.push_back({keep.samplers.back(), keep.views.back(),
                                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});
            di.bindings.push_back(images[k].binding);
        }
        if (err.empty()) {
            // Set just for this draw and reset right after it, because di is a local and a later
            // plain draw must not find it.
            g_draw_images = &di;
            Owned run{d};
            err = draw_nl(run, vertex, fragment, targets, width, height, set1, push, clear, pixels,
                          nullptr, nullptr, nullptr, nullptr);
            g_draw_images = nullptr;
        }
    }
    if (err.empty() && !g_messages.empty())
        err = "validation: " + g_messages;
    return err;
}

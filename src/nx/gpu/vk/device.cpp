// The Vulkan instance and device: loader, validation messenger, device and queue choice,
// the features and extensions the renderer and the shader translator use, the capability
// switches set from them, the allocator, the renderer lock, the result check and the
// device-lost report.
//
// vk_init runs once, on the main thread, before any other thread uses the renderer.
#include "nx/gpu/vk/vk.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "common/utilities/log.h"
#include "nx/gpu/shader/translate.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/platform/backend/backend_vk.h"
#include "nx/runtime/platform/platform.h"
#include "nx/runtime/runtime.h"

// Filled in stages by vk_init, each stage reading what the earlier ones stored: the headless
// switch, the instance, the surface, then the physical device, families, properties, features,
// device, queues and allocator. A new step has to go after the fields it reads are set.
VkState g_vk;
uint32_t g_vk_subgroup_stages;
// These and g_vk_subgroup_stages are set in read_properties, from what the chosen device reports.
int g_vk_preserve_infnan, g_vk_preserve_infnan64, g_vk_flush_denorm;
// Becomes 1 only when KIV_VK_DEVICE_FAULT is set and the driver offers the feature;
// vk_report_device_fault asks for details only then.
int g_fault_enabled;
// Atomic so that, when several threads see the device lost at once, exactly one of them writes the
// report.
std::atomic<int> g_fault_reported;

// The renderer lock: guards all renderer state. Taken before the guest-memory lock by the
// mapping hooks and before the release ring's lock; recursive through the per-thread depth.
static PMutex g_vklock;
// How many times this thread has taken g_vklock. The mutex itself is locked once however deep the
// nesting, and 0 means this thread does not hold it.
static thread_local int t_vk_depth;

// Only the outermost call touches the mutex; a nested call just raises the depth, so it cannot
// block on a lock its own thread holds.
void vk_lock(void)
{
    if (t_vk_depth++ == 0)
        pm_lock(&g_vklock);
}

void vk_unlock(void)
{
    if (t_vk_depth <= 0)
        return; // not held by this thread: never release someone else's hold
    // Two vk_lock calls need two vk_unlock calls: depth goes 2, 1, 0, and only the last step
    // releases the mutex.
    if (--t_vk_depth == 0)
        pm_unlock(&g_vklock);
}

// Returns 1 with one more level held, to be paired with vk_unlock, or 0 with nothing changed. A
// thread that already holds the lock always succeeds.
int vk_trylock(void)
{
    if (t_vk_depth > 0) {
        t_vk_depth++;
        return 1;
    }
    if (!pm_trylock(&g_vklock))
        return 0;
    // The depth is known to be 0 here, so this first hold starts the count at 1.
    t_vk_depth = 1;
    return 1;
}

int vk_lock_depth(void)
{
    return t_vk_depth;
}

// Gives up every level at once, for example depth 3 straight to 0 with one release, since the
// mutex was locked once. The outer vk_unlock calls that follow then find depth 0 and do nothing,
// unless the thread has taken the lock again in between.
void vk_lock_drop(void)
{
    if (t_vk_depth > 0) {
        // Cleared while the mutex is still held, so the depth never claims a hold that has already
        // been released.
        t_vk_depth = 0;
        pm_unlock(&g_vklock);
    }
}

// Returns string literals, so the caller never frees them. Codes not listed, VK_SUCCESS among
// them, give the plain "VkResult"; vk_ok_ prints the number beside the name for that reason.
const char *vk_result_str(VkResult r)
{
    switch (r) {
    case VK_NOT_READY: return "VK_NOT_READY";
    case VK_TIMEOUT: return "VK_TIMEOUT";
    case VK_SUBOPTIMAL_KHR: return "VK_SUBOPTIMAL_KHR";
    case VK_ERROR_OUT_OF_DATE_KHR: return "VK_ERROR_OUT_OF_DATE_KHR";
    case VK_ERROR_SURFACE_LOST_KHR: return "VK_ERROR_SURFACE_LOST_KHR";
    case VK_ERROR_INCOMPATIBLE_DRIVER: return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case VK_ERROR_FEATURE_NOT_PRESENT: return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_EXTENSION_NOT_PRESENT: return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case VK_ERROR_LAYER_NOT_PRESENT: return "VK_ERROR_LAYER_NOT_PRESENT";
    case VK_ERROR_DEVICE_LOST: return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_INITIALIZATION_FAILED: return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_OUT_OF_HOST_MEMORY: return "VK_ERROR_OUT_OF_HOST_MEMORY";
    default: return "VkResult";
    }
}

// Turns a result into 1 or 0 and logs failures with the place they came from. A lost device does
// not take the ordinary failure path: it is reported and ends in fatal.
int vk_ok_(VkResult r, const char *what, const char *file, int line)
{
    // Vulkan errors are negative and other statuses are zero or positive, so VK_INCOMPLETE (5) or
    // VK_SUBOPTIMAL_KHR passes here as success. A caller that cares about those must look at the
    // result itself.
    if (r >= 0)
        return 1;
    logf_(0, "vulkan: %s failed: %s (%d) at %s:%d\n", what, vk_result_str(r), (int)r, file, line);
    if (r == VK_ERROR_DEVICE_LOST) {
        // Runs before fatal so that the fault details reach the log first.
        vk_report_device_fault();
        fatal("vulkan: the GPU device was lost during %s (driver reset or crash)", what);
    }
    return 0;
}

// For callers that handle the other errors themselves: the result comes back unchanged and
// unlogged, and only a lost device goes through vk_ok_.
VkResult vk_lost_(VkResult r, const char *what, const char *file, int line)
{
    if (r == VK_ERROR_DEVICE_LOST)
        vk_ok_(r, what, file, line);
    return r;
}

// Device fault report.

int vk_device_fault_details(PFN_vkGetDeviceFaultInfoEXT read, VkDevice device)
{
    // The query takes two calls: one with a null info to learn the counts, one to fill arrays of
    // that size. The entry point is a parameter, so the function does not depend on the loaded
    // global pointer.
    VkDeviceFaultCountsEXT counts{VK_STRUCTURE_TYPE_DEVICE_FAULT_COUNTS_EXT};
    VkResult r = read(device, &counts, nullptr);
    if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
        logf_(0, "vulkan device fault: count query failed (%d)\n", (int)r);
        return 0;
    }
    // Bounds the arrays whatever the driver claims: a count of 1000 becomes 256. The second call
    // may then answer VK_INCOMPLETE, which is why that result is accepted below.
    counts.addressInfoCount = counts.addressInfoCount < 256 ? counts.addressInfoCount : 256;
    counts.vendorInfoCount = counts.vendorInfoCount < 256 ? counts.vendorInfoCount : 256;
    // Asks for no vendor binary; the matching data pointer in info stays null.
    counts.vendorBinarySize = 0;
    std::vector<VkDeviceFaultAddressInfoEXT> addr(counts.addressInfoCount);
    std::vector<VkDeviceFaultVendorInfoEXT> vendor(counts.vendorInfoCount);
    VkDeviceFaultInfoEXT info{VK_STRUCTURE_TYPE_DEVICE_FAULT_INFO_EXT};
    // An empty array is passed as an explicit null, in line with its zero count.
    info.pAddressInfos = addr.empty() ? nullptr : addr.data();
    info.pVendorInfos = vendor.empty() ? nullptr : vendor.data();
    // The driver overwrites the counts with the number of entries it wrote, never more than it was
    // given, so the loops below stay within the vectors.
    r = read(device, &counts, &info);
    if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
        logf_(0, "vulkan device fault: detail query failed (%d)\n", (int)r);
        return 0;
    }
    // The precision limits the read to the fixed 256-byte description array.
    logf_(0, "vulkan device fault: %.255s (result %d)\n", info.description, (int)r);
    for (uint32_t i = 0; i < counts.addressInfoCount; i++)
        logf_(0, "vulkan device fault: address type=%u address=%016llx precision=%llu\n",
              (unsigned)addr[i].addressType, (unsigned long long)addr[i].reportedAddress,
              (unsigned long long)addr[i].addressPrecision);
    for (uint32_t i = 0; i < counts.vendorInfoCount; i++)
        logf_(0, "vulkan device fault: vendor %.255s code=%016llx data=%016llx\n",
              vendor[i].description, (unsigned long long)vendor[i].vendorFaultCode,
              (unsigned long long)vendor[i].vendorFaultData);
    return 1;
}

void vk_report_device_fault(void)
{
    // exchange returns the old value: 0 for the first caller, who goes on, and 1 for everyone
    // after, so there is one report per run.
    if (g_fault_reported.exchange(1))
        return;
    // Needs a device, the feature enabled on it, and the entry point loaded; a loss without all
    // three still leaves a line in the log.
    if (g_vk.dev && g_fault_enabled && vkGetDeviceFaultInfoEXT)
        vk_device_fault_details(vkGetDeviceFaultInfoEXT, g_vk.dev);
    else
        logf_(0, "vulkan device fault: detailed reporting unavailable for this run\n");
}

// Device choice.

int vk_pick_families(const VkFamilyInfo *f, uint32_t n, uint32_t *gfx, uint32_t *compute)
{
    // Graphics work needs one family that has both bits and can present. With families 0
    // graphics+compute, 1 transfer and 2 compute, the result is graphics 0 and compute 2.
    const VkQueueFlags gc = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    uint32_t g = UINT32_MAX;
    for (uint32_t i = 0; i < n && g == UINT32_MAX; i++)
        if ((f[i].flags & gc) == gc && f[i].present && f[i].count)
            g = i;
    // The outputs are left unwritten on this path, so the caller's values stay as they were.
    if (g == UINT32_MAX)
        return 0;
    // Falls back to the graphics family, which is known to have compute, when no compute-only
    // family exists.
    uint32_t c = g;
    // The masked test wants compute without graphics, so another graphics+compute family is not
    // taken. Presentation does not matter here.
    for (uint32_t i = 0; i < n; i++)
        if ((f[i].flags & gc) == VK_QUEUE_COMPUTE_BIT && f[i].count) {
            c = i;
            break;
        }
    *gfx = g;
    *compute = c;
    return 1;
}

// Gives -1 to a device that cannot be used at all, otherwise a preference. CPU, virtual and other
// types still score 1, so they are picked when nothing better is there.
int vk_device_score(uint32_t api, VkPhysicalDeviceType type, int has_swapchain, int has_family)
{
    if (api < VK_API_VERSION_1_3 || !has_swapchain || !has_family)
        return -1;
    switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 3;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 2;
    default: return 1;
    }
}

// Index of the highest score that is not negative, or -1 when there is none or n is 0. The strict
// comparison keeps the earlier device on a tie: scores -1, 2, 3, 3 give index 2.
int vk_best_device(const int *scores, uint32_t n)
{
    int best = -1;
    for (uint32_t i = 0; i < n; i++)
        if (scores[i] >= 0 && (best < 0 || scores[i] > scores[best]))
            best = (int)i;
    return best;
}

static bool has_ext(const std::vector<VkExtensionProperties> &exts, const char *name)
{
    for (const VkExtensionProperties &e : exts)
        if (!strcmp(e.extensionName, name))
            return true;
    return false;
}

// A failed query gives an empty list, so the device then looks as if it offered no extensions.
static std::vector<VkExtensionProperties> device_exts(VkPhysicalDevice p)
{
    uint32_t n = 0;
    std::vector<VkExtensionProperties> v;
    if (!VK_OK(vkEnumerateDeviceExtensionProperties(p, nullptr, &n, nullptr)))
        return v;
    v.resize(n);
    if (!VK_OK(vkEnumerateDeviceExtensionProperties(p, nullptr, &n, v.data())))
        n = 0;
    // The second call stores how many entries it really wrote, so the vector is cut to that, or to
    // nothing after a failure.
    v.resize(n);
    return v;
}

// Carries the choice from choose_device to create_device. gfx and compute are queue family indices
// and are equal when compute shares the graphics family.
struct Candidate {
    VkPhysicalDevice phys;
    uint32_t gfx, compute;
};

static int choose_device(Candidate *out)
{
    uint32_t n = 0;
    if (!VK_OK(vkEnumeratePhysicalDevices(g_vk.instance, &n, nullptr)))
        return 0;
    std::vector<VkPhysicalDevice> devs(n);
    // With no devices the fill call is skipped; the loop then does nothing, vk_best_device gives
    // -1 and the error below is logged.
    if (n && !VK_OK(vkEnumeratePhysicalDevices(g_vk.instance, &n, devs.data())))
        return 0;
    // Both vectors run parallel to devs, so the winning score's index also finds its candidate.
    std::vector<int> scores(n);
    std::vector<Candidate> cands(n);
    for (uint32_t d = 0; d < n; d++) {
        VkPhysicalDeviceProperties p;
        vkGetPhysicalDeviceProperties(devs[d], &p);
        // Without a window nothing is presented, so the swapchain extension is not required and
        // its list is not even read.
        int swapchain = g_vk.headless || has_ext(device_exts(devs[d]), "VK_KHR_swapchain");
        uint32_t nf = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(devs[d], &nf, nullptr);
        std::vector<VkQueueFamilyProperties> qf(nf);
        vkGetPhysicalDeviceQueueFamilyProperties(devs[d], &nf, qf.data());
        std::vector<VkFamilyInfo> fi(nf);
        for (uint32_t i = 0; i < nf; i++) {
            fi[i].flags = qf[i].queueFlags;
            fi[i].count = qf[i].queueCount;
            // Headless runs have no surface to query, so each family passes the presentation test.
            fi[i].present = 1;
            if (!g_vk.headless) {
                VkBool32 ok = VK_FALSE;
                // A failing query skips the family.
                if (!VK_OK(vkGetPhysicalDeviceSurfaceSupportKHR(devs[d], i, g_vk.surface, &ok)))
                    ok = VK_FALSE;
                fi[i].present = ok == VK_TRUE;
            }
        }
        // The zero families are placeholders. They mean nothing when vk_pick_families fails, but
        // such a device scores -1 and cannot win.
        cands[d] = Candidate{devs[d], 0, 0};
        int fam = vk_pick_families(fi.data(), nf, &cands[d].gfx, &cands[d].compute);
        scores[d] = vk_device_score(p.apiVersion, p.deviceType, swapchain, fam);
    }
    int best = vk_best_device(scores.data(), n);
    if (best < 0) {
        logf_(0, "vulkan: no Vulkan 1.3 device with a suitable %s queue\n",
              g_vk.headless ? "graphics" : "presentation");
        return 0;
    }
    *out = cands[best];
    return 1;
}

// Validation messages.

static VKAPI_ATTR VkBool32 VKAPI_CALL debug_cb(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                               VkDebugUtilsMessageTypeFlagsEXT,
                                               const VkDebugUtilsMessengerCallbackDataEXT *data,
                                               void *)
{
    const char *id = data && data->pMessageIdName ? data->pMessageIdName : "unknown";
    const char *text = data && data->pMessage ? data->pMessage : "";
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT)
        logf_(0, "vulkan validation ERROR [%s]: %s\n", id, text);
    else
        logf_(1, "vulkan validation WARNING [%s]: %s\n", id, text);
    // VK_FALSE lets the Vulkan call that raised the message carry on.
    return VK_FALSE;
}

// Tests presence only, not the value: KIV_VK_VALIDATION=0 still counts as set.
static bool env_set(const char *name)
{
    return getenv(name) != nullptr;
}

// A failed query reads as not installed, so validation is left out instead of making instance
// creation fail.
static bool layer_installed(const char *name)
{
    uint32_t n = 0;
    if (!VK_OK(vkEnumerateInstanceLayerProperties(&n, nullptr)))
        return false;
    std::vector<VkLayerProperties> v(n);
    if (!VK_OK(vkEnumerateInstanceLayerProperties(&n, v.data())))
        return false;
    // Uses n as the second call left it, so only filled entries are compared.
    for (uint32_t i = 0; i < n; i++)
        if (!strcmp(v[i].layerName, name))
            return true;
    return false;
}

// Compares text, not pointers, since the same name may come from the window backend and from a
// header macro.
static bool listed(const std::vector<const char *> &names, const char *name)
{
    for (const char *n : names)
        if (!strcmp(n, name))
            return true;
    return false;
}

static int create_instance(void)
{
    std::vector<const char *> exts;
    if (!g_vk.headless) {
        uint32_t n = 0;
        const char *const *want = backend_vk_extensions(&n);
        // Of the 16 names the list is held to, this leaves one for the debug extension. With 15
        // window names plus that one, the size test below leaves portability out.
        if (n > 15) {
            logf_(0, "vulkan: the window backend wants %u instance extensions, only 15 are taken\n",
                  n);
            n = 15;
        }
        for (uint32_t i = 0; i < n; i++)
            exts.push_back(want[i]);
    }
    bool validation = false;
    if (env_set("KIV_VK_VALIDATION")) {
        if (layer_installed("VK_LAYER_KHRONOS_validation")) {
            validation = true;
            // The backend may have asked for it already, and the list should not name it twice.
            if (!listed(exts, VK_EXT_DEBUG_UTILS_EXTENSION_NAME))
                exts.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
        } else {
            logf_(0, "vulkan: KIV_VK_VALIDATION is set but VK_LAYER_KHRONOS_validation is not "
                     "installed\n");
        }
    }
    VkInstanceCreateFlags flags = 0;
    uint32_t ne = 0;
    // A failure in these queries only skips the portability support; the instance is still
    // created.
    if (VK_OK(vkEnumerateInstanceExtensionProperties(nullptr, &ne, nullptr))) {
        std::vector<VkExtensionProperties> offered(ne);
        if (VK_OK(vkEnumerateInstanceExtensionProperties(nullptr, &ne, offered.data()))) {
            offered.resize(ne);
            const char *port = VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME;
            if (has_ext(offered, port)) {
                if (!listed(exts, port) && exts.size() < 16)
                    exts.push_back(port);
                // The flag is allowed only with its extension enabled, so it follows the list and
                // not the offer. Without it the loader hides devices that implement Vulkan only in
                // part, such as those layered on Metal.
                if (listed(exts, port))
                    flags |= VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR;
            }
        }
    }
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "TROQRecomp";
    app.pEngineName = "TROQRecomp";
    app.apiVersion = VK_API_VERSION_1_3;
    const char *layer = "VK_LAYER_KHRONOS_validation";
    VkInstanceCreateInfo ci{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ci.flags = flags;
    ci.pApplicationInfo = &app;
    ci.enabledLayerCount = validation ? 1 : 0;
    ci.ppEnabledLayerNames = validation ? &layer : nullptr;
    ci.enabledExtensionCount = (uint32_t)exts.size();
    ci.ppEnabledExtensionNames = exts.data();
    if (!VK_OK(vkCreateInstance(&ci, nullptr, &g_vk.instance)))
        return 0;
    // Loads the instance-level entry points. It must come before the messenger below and before
    // choose_device lists the devices.
    volkLoadInstance(g_vk.instance);
    if (validation) {
        VkDebugUtilsMessengerCreateInfoEXT mi{
            VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
        // Only these two severities are asked for, which is why debug_cb can treat all that is not
        // an error as a warning.
        mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                             VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                         VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                         VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
        mi.pfnUserCallback = debug_cb;
        // Startup goes on when the messenger cannot be made.
        if (VK_OK(vkCreateDebugUtilsMessengerEXT(g_vk.instance, &mi, nullptr, &g_vk.debug))) {
            const char *sync = getenv("VK_LAYER_VALIDATE_SYNC");
            logf_(1, "vulkan: Khronos validation enabled; synchronization=%s\n",
                  sync ? sync : "default");
        }
    }
    return 1;
}

// Properties and the switches the translator reads from them.
static void read_properties(void)
{
    // The second initialiser is pNext, so the chain runs p2, p12, sub, and the single query below
    // fills all three.
    VkPhysicalDeviceSubgroupProperties sub{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES};
    VkPhysicalDeviceVulkan12Properties p12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_PROPERTIES,
                                           &sub};
    VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &p12};
    vkGetPhysicalDeviceProperties2(g_vk.phys, &p2);
    g_vk.props = p2.properties;
    const VkSubgroupFeatureFlags ops = VK_SUBGROUP_FEATURE_ARITHMETIC_BIT |
                                       VK_SUBGROUP_FEATURE_BALLOT_BIT |
                                       VK_SUBGROUP_FEATURE_SHUFFLE_BIT;
    // The mask stays 0 unless groups have at least 32 invocations and all three operation kinds
    // are there: size 16 gives 0 even with every operation, size 32 with all three gives the
    // supported stages.
    g_vk_subgroup_stages =
        sub.subgroupSize >= 32 && (sub.supportedOperations & ops) == ops ? sub.supportedStages : 0;
    g_vk_preserve_infnan = p12.shaderSignedZeroInfNanPreserveFloat32 == VK_TRUE;
    g_vk_preserve_infnan64 = p12.shaderSignedZeroInfNanPreserveFloat64 == VK_TRUE;
    // With no independence, every float width must use the same denormal mode, so flushing could
    // not be set for 32-bit floats alone.
    g_vk_flush_denorm =
        p12.shaderDenormFlushToZeroFloat32 == VK_TRUE &&
        p12.denormBehaviorIndependence != VK_SHADER_FLOAT_CONTROLS_INDEPENDENCE_NONE;
    if (!g_vk_flush_denorm)
        logf_(1, "vulkan: FP32 denormal flush mode unavailable; graphics shaders use "
                 "per-instruction FTZ fallback\n");
    if (!g_vk_preserve_infnan)
        logf_(1, "vulkan: FP32 signed-zero/Inf/NaN preservation unavailable on this GPU\n");
}

// The features of the device as offered (query) and as enabled (on).
struct FeatureChain {
    // Each member starts with its sType and everything else zero, so assigning FeatureChain{}
    // clears all features and links.
    VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    VkPhysicalDeviceVulkan11Features f11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
    VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceConditionalRenderingFeaturesEXT cond{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CONDITIONAL_RENDERING_FEATURES_EXT};
    VkPhysicalDeviceVertexAttributeDivisorFeaturesEXT divisor{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_ATTRIBUTE_DIVISOR_FEATURES_EXT};
    VkPhysicalDeviceCustomBorderColorFeaturesEXT border{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT};
    VkPhysicalDeviceShaderClockFeaturesKHR clock{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_CLOCK_FEATURES_KHR};
    VkPhysicalDeviceFaultFeaturesEXT fault{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT};
    VkPhysicalDeviceRobustness2FeaturesEXT robust2{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT};

    // Links the core structures and those of the offered extensions (`use` bit per one,
    // in the order cond, divisor, border, clock, fault, robustness2).
    void link(unsigned use)
    {
        // The links are addresses inside this object. A linked chain must not be copied or moved,
        // as the copy would still point into the old one.
        f2.pNext = &f11;
        f11.pNext = &f12;
        f12.pNext = &f13;
        void **tail = &f13.pNext;
        *tail = nullptr;
        // Position i answers to bit i of `use`, so this order has to match the E_ values in
        // create_device. A new extension needs both, and a higher loop limit.
        void *ext[] = {&cond, &divisor, &border, &clock, &fault, &robust2};
        for (unsigned i = 0; i < 6; i++) {
            if (!(use & (1u << i)))
                continue;
            *tail = ext[i];
            // Every chained structure starts with sType and pNext, so the common base type reaches
            // the next link. With use = 34 (bits 1 and 5) the chain ends f13, divisor, robust2,
            // null.
            tail = (void **)&((VkBaseOutStructure *)ext[i])->pNext;
            *tail = nullptr;
        }
    }
};

static int create_device(const Candidate &c)
{
    // Stored before read_properties, which queries g_vk.phys.
    g_vk.phys = c.phys;
    g_vk.gfx_family = c.gfx;
    g_vk.compute_family = c.compute;
    read_properties();

    uint32_t nf = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(c.phys, &nf, nullptr);
    std::vector<VkQueueFamilyProperties> qf(nf);
    vkGetPhysicalDeviceQueueFamilyProperties(c.phys, &nf, qf.data());
    // Two entries because the first create info may ask for two queues; both get equal priority.
    const float prio[2] = {1.0f, 1.0f};
    VkDeviceQueueCreateInfo qi[2] = {{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO},
                                     {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO}};
    uint32_t nq = 1, compute_index = 0;
    const char *compute_kind;
    qi[0].queueFamilyIndex = c.gfx;
    qi[0].queueCount = 1;
    qi[0].pQueuePriorities = prio;
    // Vulkan wants each family named in one create info only, so a shared family with two or more
    // queues asks for a count of 2 and compute takes index 1.
    if (c.compute == c.gfx && qf[c.gfx].queueCount >= 2) {
        qi[0].queueCount = 2;
        compute_index = 1;
        compute_kind = " (a second queue)";
    } else if (c.compute == c.gfx) {
        // The family has a single queue, so compute_index stays 0 and g_vk.gfx and g_vk.compute
        // end up as the same handle. Submissions to both must then be serialised as for one queue.
        compute_kind = " (the graphics queue)";
    } else {
        qi[1].queueFamilyIndex = c.compute;
        qi[1].queueCount = 1;
        qi[1].pQueuePriorities = prio;
        nq = 2;
        compute_kind = " (separate family)";
    }

    logf_(1, "vulkan: storage image limits per-stage=%u per-set=%u\n",
          g_vk.props.limits.maxPerStageDescriptorStorageImages,
          g_vk.props.limits.maxDescriptorSetStorageImages);

    std::vector<VkExtensionProperties> offered = device_exts(c.phys);
    // Bit values for FeatureChain::link, in its order. `have` collects what the driver offers,
    // `use` further down what is really enabled.
    enum { E_COND = 1, E_DIVISOR = 2, E_BORDER = 4, E_CLOCK = 8, E_FAULT = 16, E_ROBUST2 = 32 };
    unsigned have = 0;
    if (has_ext(offered, VK_EXT_CONDITIONAL_RENDERING_EXTENSION_NAME))
        have |= E_COND;
    if (has_ext(offered, VK_EXT_VERTEX_ATTRIBUTE_DIVISOR_EXTENSION_NAME))
        have |= E_DIVISOR;
    if (has_ext(offered, VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME))
        have |= E_BORDER;
    if (has_ext(offered, VK_KHR_SHADER_CLOCK_EXTENSION_NAME))
        have |= E_CLOCK;
    if (has_ext(offered, VK_EXT_DEVICE_FAULT_EXTENSION_NAME))
        have |= E_FAULT;
    if (has_ext(offered, VK_EXT_ROBUSTNESS_2_EXTENSION_NAME))
        have |= E_ROBUST2;
    static FeatureChain q, on; // static: large, and vk_init runs once
    q = FeatureChain{};
    on = FeatureChain{};
    // Only structures of offered extensions are chained; the others keep their zeroed features and
    // so read as unsupported.
    q.link(have);
    vkGetPhysicalDeviceFeatures2(c.phys, &q.f2);
    const VkPhysicalDeviceFeatures &a = q.f2.features;
    VkPhysicalDeviceFeatures &e = on.f2.features;
// Copies the offered value. Asking for a feature the device lacks would make vkCreateDevice fail,
// while this just leaves it off.
#define TAKE(f) e.f = a.f
    TAKE(robustBufferAccess);
    TAKE(imageCubeArray);
    TAKE(independentBlend);
    TAKE(geometryShader);
    TAKE(tessellationShader);
    TAKE(sampleRateShading);
    TAKE(dualSrcBlend);
    TAKE(logicOp);
    TAKE(depthClamp);
    TAKE(depthBiasClamp);
    TAKE(fillModeNonSolid);
    TAKE(depthBounds);
    TAKE(wideLines);
    TAKE(largePoints);
    TAKE(samplerAnisotropy);
    TAKE(textureCompressionBC);
    TAKE(occlusionQueryPrecise);
    TAKE(vertexPipelineStoresAndAtomics);
    TAKE(fragmentStoresAndAtomics);
    TAKE(shaderTessellationAndGeometryPointSize);
    TAKE(shaderImageGatherExtended);
    TAKE(shaderStorageImageExtendedFormats);
    TAKE(shaderStorageImageReadWithoutFormat);
    TAKE(shaderStorageImageWriteWithoutFormat);
    TAKE(shaderClipDistance);
    TAKE(shaderCullDistance);
    TAKE(shaderFloat64);
    TAKE(shaderInt64);
    TAKE(shaderInt16);
    TAKE(shaderSampledImageArrayDynamicIndexing);
#undef TAKE
    // Holds the enabled features, not all those offered, so later code can test it before using
    // one.
    g_vk.feat = e;
    g_shader_stage_point_size = e.shaderTessellationAndGeometryPointSize == VK_TRUE;
    g_shader_geometry = e.geometryShader == VK_TRUE;
    g_shader_tessellation = e.tessellationShader == VK_TRUE;

    std::vector<const char *> exts;
    if (!g_vk.headless)
        exts.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    // The specification requires this extension to be enabled whenever the device offers it.
    if (has_ext(offered, "VK_KHR_portability_subset"))
        exts.push_back("VK_KHR_portability_subset");
    unsigned use = 0;
    // An offered extension may still report its feature as false, so both are tested before the
    // switch, the name and the `use` bit are set together.
    if ((have & E_COND) && q.cond.conditionalRendering) {
        g_vk.has_conditional_rendering = 1;
        on.cond.conditionalRendering = VK_TRUE;
        exts.push_back(VK_EXT_CONDITIONAL_RENDERING_EXTENSION_NAME);
        use |= E_COND;
    }
    if ((have & E_DIVISOR) && q.divisor.vertexAttributeInstanceRateDivisor) {
        g_vk.has_divisor = 1;
        on.divisor.vertexAttributeInstanceRateDivisor = VK_TRUE;
        exts.push_back(VK_EXT_VERTEX_ATTRIBUTE_DIVISOR_EXTENSION_NAME);
        use |= E_DIVISOR;
    }
    if ((have & E_BORDER) && q.border.customBorderColors &&
        q.border.customBorderColorWithoutFormat) {
        g_vk.has_border_color = 1;
        on.border.customBorderColors = VK_TRUE;
        on.border.customBorderColorWithoutFormat = VK_TRUE;
        exts.push_back(VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME);
        use |= E_BORDER;
        // The sampler limit is a property, not a feature, so it needs a query of its own.
        VkPhysicalDeviceCustomBorderColorPropertiesEXT bp{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_PROPERTIES_EXT};
        VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &bp};
        vkGetPhysicalDeviceProperties2(c.phys, &p2);
        g_vk.border_color_max = bp.maxCustomBorderColorSamplers;
    }
    if (have & E_CLOCK) {
        // Bit 0 is the subgroup clock and bit 1 the device clock: both give 3, the device clock
        // alone 2. With 0 the extension is not enabled.
        g_shader_clock_scopes =
            (q.clock.shaderSubgroupClock ? 1 : 0) | (q.clock.shaderDeviceClock ? 2 : 0);
        if (g_shader_clock_scopes) {
            on.clock.shaderSubgroupClock = q.clock.shaderSubgroupClock;
            on.clock.shaderDeviceClock = q.clock.shaderDeviceClock;
            exts.push_back(VK_KHR_SHADER_CLOCK_EXTENSION_NAME);
            use |= E_CLOCK;
        }
    }
    // Null descriptors fill the bindings of a set that have no resource behind them.
    if ((have & E_ROBUST2) && q.robust2.nullDescriptor) {
        g_vk.has_null_descriptor = 1;
        on.robust2.nullDescriptor = VK_TRUE;
        exts.push_back(VK_EXT_ROBUSTNESS_2_EXTENSION_NAME);
        use |= E_ROBUST2;
    }
    if (env_set("KIV_VK_DEVICE_FAULT")) {
        if ((have & E_FAULT) && q.fault.deviceFault) {
            g_fault_enabled = 1;
            on.fault.deviceFault = VK_TRUE;
            exts.push_back(VK_EXT_DEVICE_FAULT_EXTENSION_NAME);
            use |= E_FAULT;
        }
        logf_(1, "vulkan: detailed device fault reporting %s\n",
              g_fault_enabled ? "enabled" : "unsupported by driver");
    }

    on.f11.shaderDrawParameters = q.f11.shaderDrawParameters;
    g_vk.has_shader_draw_parameters = q.f11.shaderDrawParameters == VK_TRUE;
    on.f12.samplerMirrorClampToEdge = q.f12.samplerMirrorClampToEdge;
    g_vk.has_mirror_clamp = q.f12.samplerMirrorClampToEdge == VK_TRUE;
    on.f12.shaderFloat16 = q.f12.shaderFloat16;
    on.f12.shaderSampledImageArrayNonUniformIndexing =
        q.f12.shaderSampledImageArrayNonUniformIndexing;
    on.f12.shaderOutputViewportIndex = q.f12.shaderOutputViewportIndex;
    on.f12.shaderOutputLayer = q.f12.shaderOutputLayer;
    // Set without looking at q, as are the three Vulkan 1.3 features below: a 1.3 device must
    // support them, and vk_device_score rejects anything older.
    on.f12.timelineSemaphore = VK_TRUE;
    if (env_set("KIV_VK_GPUAV_FEATURES")) {
        on.f12.vulkanMemoryModel = q.f12.vulkanMemoryModel;
        // Device scope is only requested together with the memory model it extends.
        on.f12.vulkanMemoryModelDeviceScope =
            q.f12.vulkanMemoryModel ? q.f12.vulkanMemoryModelDeviceScope : VK_FALSE;
        on.f12.bufferDeviceAddress = q.f12.bufferDeviceAddress;
        on.f12.scalarBlockLayout = q.f12.scalarBlockLayout;
        on.f12.storageBuffer8BitAccess = q.f12.storageBuffer8BitAccess;
        on.f12.shaderInt8 = q.f12.shaderInt8;
        on.f11.storageBuffer16BitAccess = q.f11.storageBuffer16BitAccess;
        logf_(1,
              "vulkan: GPUAV feature-only experiment memoryModel=%u deviceScope=%u "
              "bufferAddress=%u scalarLayout=%u storage8=%u int8=%u storage16=%u; no shader "
              "instrumentation requested\n",
              on.f12.vulkanMemoryModel, on.f12.vulkanMemoryModelDeviceScope,
              on.f12.bufferDeviceAddress, on.f12.scalarBlockLayout, on.f12.storageBuffer8BitAccess,
              on.f12.shaderInt8, on.f11.storageBuffer16BitAccess);
    }
    // Texture tables are indexed dynamically and per invocation.
    g_shader_texture_arrays = on.f12.shaderSampledImageArrayNonUniformIndexing == VK_TRUE &&
                              e.shaderSampledImageArrayDynamicIndexing == VK_TRUE;
    g_shader_float16 = on.f12.shaderFloat16 == VK_TRUE;
    g_shader_output_layer = on.f12.shaderOutputLayer == VK_TRUE;
    on.f13.shaderDemoteToHelperInvocation = VK_TRUE;
    on.f13.synchronization2 = VK_TRUE;
    on.f13.dynamicRendering = VK_TRUE;
    // Comes after the last change to `use`, so that only structures of enabled extensions are
    // chained into device creation.
    on.link(use);

    VkDeviceCreateInfo di{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    // The core features travel in this chain, so pEnabledFeatures must stay null; Vulkan forbids
    // giving both.
    di.pNext = &on.f2;
    di.queueCreateInfoCount = nq;
    di.pQueueCreateInfos = qi;
    di.enabledExtensionCount = (uint32_t)exts.size();
    di.ppEnabledExtensionNames = exts.data();
    if (!VK_OK(vkCreateDevice(c.phys, &di, nullptr, &g_vk.dev)))
        return 0;
    // Points the device-level functions directly at this device, for the calls that follow.
    volkLoadDevice(g_vk.dev);
    vkGetDeviceQueue(g_vk.dev, c.gfx, 0, &g_vk.gfx);
    vkGetDeviceQueue(g_vk.dev, c.compute, compute_index, &g_vk.compute);
    if (!VK_OK(vkm_create(c.phys, g_vk.dev, &g_vk.vma)))
        return 0;
    const VkPhysicalDeviceProperties &p = g_vk.props;
    logf_(1, "vulkan: %s, Vulkan %u.%u.%u, driver %08x, graphics queue family %u, compute %u%s\n",
          p.deviceName, VK_API_VERSION_MAJOR(p.apiVersion), VK_API_VERSION_MINOR(p.apiVersion),
          VK_API_VERSION_PATCH(p.apiVersion), p.driverVersion, c.gfx, c.compute, compute_kind);
    return 1;
}

// Returns 1 when the renderer is ready and 0 at the first step that fails. A run with a window
// also depends on the swapchain.
int vk_init(void)
{
    g_vk.headless = g_opt_headless;
    if (g_vk.headless) {
        if (volkInitialize() != VK_SUCCESS) {
            logf_(0, "vulkan: no Vulkan loader (is a Vulkan driver installed?)\n");
            return 0;
        }
    } else {
        // With a window, the backend supplies the loader entry point and volk is built on that one
        // instead of finding its own.
        PFN_vkGetInstanceProcAddr gipa = backend_vk_loader();
        if (!gipa) {
            logf_(0, "vulkan: no Vulkan loader (is a Vulkan driver installed?)\n");
            return 0;
        }
        volkInitializeCustom(gipa);
    }
    if (!create_instance())
        return 0;
    // The surface has to exist before choose_device, which asks each queue family whether it can
    // present to it.
    if (!g_vk.headless && !backend_vk_surface(g_vk.instance, &g_vk.surface)) {
        logf_(0, "vulkan: the window backend could not create a surface\n");
        return 0;
    }
    Candidate c;
    if (!choose_device(&c) || !create_device(c))
        return 0;
    // A headless run has neither surface nor swapchain, so it is finished once the device exists.
    if (g_vk.headless)
        return 1;
    return vk_swapchain_create(0);
}

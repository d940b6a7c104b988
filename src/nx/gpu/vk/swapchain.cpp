// The window's surface and swapchain: creation from the surface's capabilities,
// retirement, recreation after a window change or a lost surface, and the release before a
// fatal screen takes the window. Everything here runs under the renderer lock, except
// vk_window_release, which takes it itself.
//
// A surface reported lost is never used again: the next upkeep makes a new one before any
// swapchain is made. The "done" semaphores of a retired swapchain live until the next
// retirement, since a present may still wait on them.
#include "nx/gpu/vk/vk.h"
#include "nx/gpu/vk/vk_ui.h"

#include <algorithm>
#include <vector>

#include "common/utilities/log.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/platform/backend/backend_vk.h"
#include "nx/runtime/platform/platform.h"
#include "nx/runtime/settings.h"

// Upkeep is the usual way in: it compares the window with what g_vk recorded at the last creation
// and rebuilds the surface, the swapchain or both when they differ. Creation asks the driver what
// the surface supports and lets small functions without Vulkan calls pick extent, image count,
// format and present mode. It then publishes the result in g_vk, where a null swapchain or surface
// doubles as the request to try again at the next upkeep. Whatever replaces or drops a swapchain
// goes through swapchain_retire, and a surface is destroyed only after that.
static VkSemaphore g_retired[VK_SC_MAX];
static uint32_t g_nretired;
// Updated only after a successful recreation, so a failed one is tried again at the next upkeep.
static uint32_t g_seen_generation; // window generation the surface was made for

// Rate limit of four lines per message.
#define LOG_4(counter, ...)                                                                        \
    do {                                                                                           \
        static int counter;                                                                        \
        if (counter < 4) {                                                                         \
            counter++;                                                                             \
            logf_(__VA_ARGS__);                                                                    \
        }                                                                                          \
    } while (0)

// Picks the image size for the swapchain. Either side being zero makes both zero, so the caller
// tests the width alone.
VkExtent2D vk_sc_extent(const VkSurfaceCapabilitiesKHR *caps, int win_w, int win_h)
{
    VkExtent2D e = caps->currentExtent;
    // This special width means the surface takes its size from the swapchain, so the window's size
    // is used, with negative values read as 0.
    if (e.width == 0xFFFFFFFFu) {
        e.width = win_w > 0 ? (uint32_t)win_w : 0;
        e.height = win_h > 0 ? (uint32_t)win_h : 0;
    }
    // std::clamp needs its low bound not above its high bound, so the upper one is raised to the
    // minimum if needed. A window 5000 wide with limits 1 to 4096 gives 4096.
    e.width = std::clamp(e.width, caps->minImageExtent.width,
                         std::max(caps->minImageExtent.width, caps->maxImageExtent.width));
    e.height = std::clamp(e.height, caps->minImageExtent.height,
                          std::max(caps->minImageExtent.height, caps->maxImageExtent.height));
    if (!e.width || !e.height)
        return VkExtent2D{0, 0};
    return e;
}

// Asks for one image more than the minimum, so that acquiring is less likely to wait for the
// presentation engine. A minimum of 2 gives 3, or 2 when the maximum is also 2.
uint32_t vk_sc_image_count(const VkSurfaceCapabilitiesKHR *caps)
{
    uint32_t n = caps->minImageCount + 1;
    // A maxImageCount of 0 means the surface sets no upper limit.
    if (caps->maxImageCount && n > caps->maxImageCount)
        n = caps->maxImageCount;
    // Stays within the fixed arrays of VK_SC_MAX entries, but never goes below the surface's
    // minimum. If that minimum is itself larger, it is returned and vk_swapchain_create turns down
    // the resulting swapchain by its count.
    if (n > VK_SC_MAX)
        n = caps->minImageCount > VK_SC_MAX ? caps->minImageCount : (uint32_t)VK_SC_MAX;
    return n;
}

VkPresentModeKHR vk_sc_present_mode(int vsync, const VkPresentModeKHR *modes, uint32_t n)
{
    // FIFO is the one mode Vulkan requires of every surface that can be presented to, so it also
    // serves when the mode list is empty.
    if (vsync || n == 0)
        return VK_PRESENT_MODE_FIFO_KHR;
    bool mailbox = false, immediate = false;
    for (uint32_t i = 0; i < n; i++) {
        mailbox |= modes[i] == VK_PRESENT_MODE_MAILBOX_KHR;
        immediate |= modes[i] == VK_PRESENT_MODE_IMMEDIATE_KHR;
    }
    // Without vsync, mailbox is preferred because it doesn't tear; immediate may.
    return mailbox     ? VK_PRESENT_MODE_MAILBOX_KHR
           : immediate ? VK_PRESENT_MODE_IMMEDIATE_KHR
                       : VK_PRESENT_MODE_FIFO_KHR;
}

// Returns an index into formats, not a VkFormat. The caller must pass at least one entry, because
// 0 is also the answer when nothing matches.
uint32_t vk_sc_format(int srgb, const VkSurfaceFormatKHR *formats, uint32_t n, int *srgb_taken)
{
    *srgb_taken = 0;
    auto find = [&](VkFormat a, VkFormat b) -> int {
        // The wanted format is the outer loop, so the first choice wins wherever the driver lists
        // it.
        for (VkFormat want : {a, b})
            for (uint32_t i = 0; i < n; i++)
                if (formats[i].format == want &&
                    formats[i].colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR)
                    return (int)i;
        return -1;
    };
    if (srgb) {
        int i = find(VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_R8G8B8A8_SRGB);
        if (i >= 0) {
            *srgb_taken = 1;
            return (uint32_t)i;
        }
    }
    int i = find(VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM);
    return i >= 0 ? (uint32_t)i : 0;
}

static const char *mode_name(VkPresentModeKHR m)
{
    return m == VK_PRESENT_MODE_MAILBOX_KHR     ? "mailbox"
           : m == VK_PRESENT_MODE_IMMEDIATE_KHR ? "immediate"
                                                : "fifo";
}

// Leaves g_vk without a swapchain and moves its semaphores into g_retired, after destroying those
// parked there by the previous call. The caller must see to it that the GPU no longer uses the
// images. Calling it without a swapchain is allowed.
void swapchain_retire(void)
{
    // Told first, while the swapchain and its images still exist.
    vk_ui_swapchain_gone();
    for (uint32_t i = 0; i < g_nretired; i++)
        vkDestroySemaphore(g_vk.dev, g_retired[i], nullptr);
    g_nretired = 0;
    for (uint32_t i = 0; i < g_vk.sc_count; i++) {
        g_retired[g_nretired++] = g_vk.sc_done[i];
        g_vk.sc_done[i] = VK_NULL_HANDLE;
    }
    if (g_vk.swapchain)
        vkDestroySwapchainKHR(g_vk.dev, g_vk.swapchain, nullptr);
    g_vk.swapchain = VK_NULL_HANDLE;
    g_vk.sc_count = 0;
}

// Makes a swapchain for the current surface and returns 1, or 0 on failure. A failure before
// vkCreateSwapchainKHR leaves the existing swapchain in place; from that call on, a failure leaves
// none, and the next upkeep tries again.
int vk_swapchain_create(int srgb)
{
    if (g_vk.headless || !g_vk.surface)
        return 0;
    VkSurfaceCapabilitiesKHR caps;
    VkResult r =
        VK_RESULT(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(g_vk.phys, g_vk.surface, &caps));
    if (r != VK_SUCCESS) {
        LOG_4(said_query, 0, "vulkan: the window's surface could not be queried: %s (%d)\n",
              vk_result_str(r), (int)r);
        if (r == VK_ERROR_SURFACE_LOST_KHR)
            g_vk.sc_lost = 1;
        return 0;
    }
    // Only the copy usage needs a test: Vulkan guarantees colour attachment usage for every
    // surface.
    if (!(caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT)) {
        LOG_4(said_usage, 0,
              "vulkan: the window's surface can't be drawn to by copies, which presenting "
              "needs\n");
        return 0;
    }
    int win_w = 0, win_h = 0;
    backend_window_size(&win_w, &win_h);
    VkExtent2D extent = vk_sc_extent(&caps, win_w, win_h);
    if (!extent.width)
        return 0; // a minimised window: nothing to show until it has an area again

    uint32_t nf = 0;
    std::vector<VkSurfaceFormatKHR> formats;
    if (VK_OK(vkGetPhysicalDeviceSurfaceFormatsKHR(g_vk.phys, g_vk.surface, &nf, nullptr))) {
        formats.resize(nf);
        if (!VK_OK(
                vkGetPhysicalDeviceSurfaceFormatsKHR(g_vk.phys, g_vk.surface, &nf, formats.data())))
            nf = 0;
        // The second query may return fewer entries than the first announced, and a failed one
        // sets nf to 0, which empties the list.
        formats.resize(nf);
    }
    if (formats.empty())
        return 0;
    int srgb_taken;
    const VkSurfaceFormatKHR fmt =
        formats[vk_sc_format(srgb, formats.data(), (uint32_t)formats.size(), &srgb_taken)];
    if (srgb && !srgb_taken) {
        static int said;
        if (!said++)
            logf_(0, "vulkan: the window has no sRGB format: frames in sRGB show darker\n");
    }
    uint32_t nm = 0;
    std::vector<VkPresentModeKHR> modes;
    if (VK_OK(vkGetPhysicalDeviceSurfacePresentModesKHR(g_vk.phys, g_vk.surface, &nm, nullptr))) {
        modes.resize(nm);
        if (!VK_OK(vkGetPhysicalDeviceSurfacePresentModesKHR(g_vk.phys, g_vk.surface, &nm,
                                                             modes.data())))
            nm = 0;
        modes.resize(nm);
    }
    // Read once, so the mode chosen here and the value recorded in sc_vsync agree; a later change
    // of the setting shows up as a difference at the next upkeep.
    const int vsync = g_opt_vsync;
    const VkPresentModeKHR mode = vk_sc_present_mode(vsync, modes.data(), (uint32_t)modes.size());

    VkSwapchainCreateInfoKHR ci{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    ci.surface = g_vk.surface;
    ci.minImageCount = vk_sc_image_count(&caps);
    ci.imageFormat = fmt.format;
    ci.imageColorSpace = fmt.colorSpace;
    ci.imageExtent = extent;
    ci.imageArrayLayers = 1;
    ci.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.preTransform = (caps.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR)
                          ? VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR
                          : caps.currentTransform;
    // Without opaque support, x & (~x + 1) keeps the lowest supported bit, since exactly one may
    // be passed: 6 (binary 110) gives 2 (binary 010).
    ci.compositeAlpha = (caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR)
                            ? VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR
                            : (VkCompositeAlphaFlagBitsKHR)(caps.supportedCompositeAlpha &
                                                            (~caps.supportedCompositeAlpha + 1));
    ci.presentMode = mode;
    ci.clipped = VK_TRUE;
    ci.oldSwapchain = g_vk.swapchain;
    // The old swapchain is destroyed further down, so work that still uses its images has to
    // finish first.
    if (g_vk.swapchain)
        VK_OK(vkDeviceWaitIdle(g_vk.dev));

    VkSwapchainKHR sc = VK_NULL_HANDLE;
    r = VK_RESULT(vkCreateSwapchainKHR(g_vk.dev, &ci, nullptr, &sc));
    if (r != VK_SUCCESS) {
        LOG_4(said_make, 0, "vulkan: the swapchain could not be made: %s (%d)\n", vk_result_str(r),
              (int)r);
        if (r == VK_ERROR_SURFACE_LOST_KHR)
            g_vk.sc_lost = 1;
        // Passing oldSwapchain retires it even when the creation fails, so it can't be kept for
        // further frames.
        swapchain_retire();
        return 0;
    }
    uint32_t count = 0;
    if (!VK_OK(vkGetSwapchainImagesKHR(g_vk.dev, sc, &count, nullptr)))
        count = 0;
    // The driver may make more images than were asked for, so the count is checked before the
    // fixed arrays below are filled.
    if (count > VK_SC_MAX || count == 0) {
        if (count)
            logf_(0, "vulkan: the swapchain has %u images, more than the %d taken\n", count,
                  (int)VK_SC_MAX);
        vkDestroySwapchainKHR(g_vk.dev, sc, nullptr);
        swapchain_retire();
        return 0;
    }
    VkImage images[VK_SC_MAX];
    // Zeroed so that the cleanup can pass every entry to vkDestroySemaphore, which ignores null
    // handles, even if the loop stopped halfway.
    VkSemaphore done[VK_SC_MAX] = {};
    bool ok = VK_OK(vkGetSwapchainImagesKHR(g_vk.dev, sc, &count, images));
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    for (uint32_t i = 0; ok && i < count; i++)
        ok = VK_OK(vkCreateSemaphore(g_vk.dev, &si, nullptr, &done[i]));
    if (!ok) {
        for (uint32_t i = 0; i < count; i++)
            vkDestroySemaphore(g_vk.dev, done[i], nullptr);
        vkDestroySwapchainKHR(g_vk.dev, sc, nullptr);
        swapchain_retire();
        return 0;
    }
    // The old swapchain was consumed by this creation; retire it before taking its place.
    swapchain_retire();
    g_vk.swapchain = sc;
    g_vk.sc_extent = extent;
    // The window's size is kept apart from the extent because upkeep compares window sizes. If a
    // 5000 wide window was clamped to 4096, comparing with the extent would rebuild the swapchain
    // at each upkeep.
    g_vk.sc_win_w = (uint32_t)std::max(win_w, 0);
    g_vk.sc_win_h = (uint32_t)std::max(win_h, 0);
    g_vk.sc_srgb = srgb_taken;
    g_vk.sc_format = fmt.format;
    // Set when identity was chosen although the surface's current transform is another; the
    // presentation engine then does the turning.
    g_vk.sc_turned = ci.preTransform != caps.currentTransform;
    g_vk.sc_vsync = vsync;
    g_vk.sc_mode = mode;
    g_vk.sc_count = count;
    for (uint32_t i = 0; i < count; i++) {
        g_vk.sc_images[i] = images[i];
        g_vk.sc_done[i] = done[i];
    }
    logf_(1, "vulkan: swapchain %ux%u, %u images%s, %s\n", extent.width, extent.height, count,
          srgb_taken ? ", sRGB" : "", mode_name(mode));
    return 1;
}

// Replaces the surface and leaves no swapchain; the caller makes one afterwards. On failure
// g_vk.surface stays null, which makes upkeep call this again.
int vk_surface_recreate(void)
{
    if (g_vk.headless)
        return 0;
    VK_OK(vkDeviceWaitIdle(g_vk.dev));
    // Vulkan requires a surface's swapchains to be destroyed before the surface.
    swapchain_retire();
    if (g_vk.surface)
        vkDestroySurfaceKHR(g_vk.instance, g_vk.surface, nullptr);
    g_vk.surface = VK_NULL_HANDLE;
    VkSurfaceKHR s = VK_NULL_HANDLE;
    if (!backend_vk_surface(g_vk.instance, &s)) {
        LOG_4(said_make, 0, "vulkan: the window's surface could not be made again\n");
        return 0;
    }
    VkBool32 ok = VK_FALSE;
    // Support is a property of the surface and queue family together, so a new surface is asked
    // again and stored only once it passes.
    if (!VK_OK(vkGetPhysicalDeviceSurfaceSupportKHR(g_vk.phys, g_vk.gfx_family, s, &ok)) ||
        ok != VK_TRUE) {
        LOG_4(said_present, 0,
              "vulkan: the window's new surface can't be presented to from the graphics "
              "queue\n");
        vkDestroySurfaceKHR(g_vk.instance, s, nullptr);
        return 0;
    }
    g_vk.surface = s;
    return 1;
}

// Brings surface and swapchain up to date, surface first, and does nothing when both still fit.
// The caller holds the renderer lock.
void vk_swapchain_upkeep_nl(int srgb)
{
    if (g_vk.headless)
        return;
    // Read before the surface is made: if the window changes again meanwhile, the recorded value
    // is already old and the next upkeep starts over.
    uint32_t gen = backend_window_generation();
    if (g_vk.sc_lost || !g_vk.surface || gen != g_seen_generation) {
        if (!vk_surface_recreate())
            return; // still lost: nothing is made on it
        g_vk.sc_lost = 0;
        g_seen_generation = gen;
    }
    int w = 0, h = 0;
    backend_window_size(&w, &h);
    // A zero size doesn't count as a change, so a minimised window keeps its swapchain.
    bool size_changed =
        w > 0 && h > 0 && ((uint32_t)w != g_vk.sc_win_w || (uint32_t)h != g_vk.sc_win_h);
    if (!g_vk.swapchain || size_changed || srgb != g_vk.sc_srgb || g_opt_vsync != g_vk.sc_vsync)
        vk_swapchain_create(srgb);
}

int vk_window_release(void)
{
    int held = 0;
    // Up to 200 tries with 10 ms between them, about two seconds, so a frame that is stuck holding
    // the lock can't block the caller forever. On giving up nothing has been destroyed and 0 is
    // returned.
    for (int i = 0; i < 200 && !held; i++) {
        held = vk_trylock();
        if (!held)
            plat_sleep_ns(10 * 1000 * 1000);
    }
    if (!held)
        return 0;
    if (g_vk.dev) {
        VK_OK(vkDeviceWaitIdle(g_vk.dev));
        swapchain_retire();
    }
    if (g_vk.surface)
        vkDestroySurfaceKHR(g_vk.instance, g_vk.surface, nullptr);
    g_vk.surface = VK_NULL_HANDLE;
    // The fatal screen owns the window from here and never returns to the frames that
    // held the lock.
    vk_lock_drop();
    return 1;
}

// The refresh slot keeps the swapchain fit for the window while nothing is presented.
static void refresh_slot(void)
{
    // The lock is tried only for a shown window, and not waited for: when another thread holds it,
    // this refresh is skipped.
    if (!backend_window_shown() || !vk_trylock())
        return;
    // Passing the current sc_srgb keeps the colour choice from being a reason to rebuild here.
    vk_swapchain_upkeep_nl(g_vk.sc_srgb);
    vk_unlock();
}

static int release_window_slot(void)
{
    return vk_window_release();
}

void vk_swapchain_slots(Renderer *r)
{
    r->refresh = refresh_slot;
    r->release_window = release_window_slot;
}

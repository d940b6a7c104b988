// The Vulkan renderer's shared state and the helpers every file of it uses: the device
// record g_vk, the recursive renderer lock, the result check, the capability switches read
// by the shader translator, and the entry points of the device and swapchain.
//
// Invariants:
// - All renderer state (g_vk included, after vk_init) is used under the renderer lock.
//   The lock is recursive per thread: the depth lives in thread-local storage.
// - Every Vulkan and allocator call goes through VK_OK, which logs a failure with the
//   call's own text and ends the program on a lost device.
#pragma once

#include <volk.h>

#include <stdint.h>

#include "nx/gpu/gpu.h"
#include "nx/gpu/vk/allocator.h"
#include "nx/gpu/vk/frames.h"
#include "nx/gpu/vk/release.h"

enum { VK_SC_MAX = 16 }; // swapchain images taken

struct VkState {
    VkInstance instance;
    VkDebugUtilsMessengerEXT debug;
    VkSurfaceKHR surface;
    VkPhysicalDevice phys;
    VkPhysicalDeviceProperties props; // limits the other files read
    VkDevice dev;
    VkmAllocator *vma;
    uint32_t gfx_family, compute_family;
    VkQueue gfx, compute;
    VkSwapchainKHR swapchain;
    VkExtent2D sc_extent;
    uint32_t sc_win_w, sc_win_h; // window size when the swapchain was made
    int sc_srgb;                 // the chosen format is 8-bit sRGB
    VkFormat sc_format;
    int sc_vsync;  // vsync setting at creation
    int sc_turned; // the pre-transform differs from the surface's current transform
    int sc_lost;   // the surface was reported lost
    uint32_t sc_count;
    VkImage sc_images[VK_SC_MAX];
    VkSemaphore sc_done[VK_SC_MAX]; // signalled when the image's frame is drawn
    VkPresentModeKHR sc_mode;
    VkPhysicalDeviceFeatures feat; // enabled at device creation
    int has_divisor, has_border_color, has_mirror_clamp, has_shader_draw_parameters,
        has_conditional_rendering, has_null_descriptor;
    uint32_t border_color_max;
    int headless; // no window, surface or swapchain
};
extern VkState g_vk;

// Capability switches set from the device (the translator's own live in its files).
extern uint32_t g_vk_subgroup_stages; // stages that may use subgroup operations
extern int g_vk_preserve_infnan, g_vk_preserve_infnan64, g_vk_flush_denorm;
extern int g_fault_enabled;
extern std::atomic<int> g_fault_reported;

// Settings copied at start: the render-target scale and the least anisotropy.
extern float g_vk_scale;
extern int g_vk_anisotropy;

// Two binary semaphores, one per frame slot, signalled by image acquisition.
extern VkSemaphore g_acquired[2];

extern Renderer vk_renderer;

// The renderer lock. Nothing else is held when it is taken, except by the guest-memory
// mapping hooks, whose callers take it before the memory lock.
void vk_lock(void);
void vk_unlock(void);
int vk_trylock(void); // 1 when taken (or already held by this thread)
// The lock's depth on the calling thread.
int vk_lock_depth(void);
// Drops every level the calling thread holds.
void vk_lock_drop(void);

int vk_ok_(VkResult r, const char *what, const char *file, int line);
#define VK_OK(call) vk_ok_((call), #call, __FILE_NAME__, __LINE__)
// For calls whose failures have messages of their own: a lost device still ends the
// program through vk_ok_; any other result is handed back.
VkResult vk_lost_(VkResult r, const char *what, const char *file, int line);
#define VK_RESULT(call) vk_lost_((call), #call, __FILE_NAME__, __LINE__)
const char *vk_result_str(VkResult r);

int vk_init(void);
void vk_report_device_fault(void);
int vk_device_fault_details(PFN_vkGetDeviceFaultInfoEXT read, VkDevice device);

int vk_swapchain_create(int srgb);
void swapchain_retire(void);
int vk_surface_recreate(void);
int vk_window_release(void);
// Keeps the swapchain fit for the window: recreates the surface after a loss or a new
// window generation and remakes the swapchain when the window's size, the sRGB need or
// vsync changed. Called with the renderer lock held, while the window is shown.
void vk_swapchain_upkeep_nl(int srgb);

// Each file of the renderer fills its own slots of vk_renderer when it starts.
void vk_swapchain_slots(Renderer *r);
void vk_release_slots(Renderer *r);
void vk_vic_slots(Renderer *r); // vk_vic.cpp

// Device choice, kept apart from the driver so its rules can be checked on their own.
struct VkFamilyInfo {
    VkQueueFlags flags;
    uint32_t count;
    int present; // can present to the surface (any answer when headless)
};
// The graphics family (graphics, compute and presentation) and the compute family (a
// compute-only family, else the graphics one); 0 when no family qualifies.
int vk_pick_families(const VkFamilyInfo *f, uint32_t n, uint32_t *gfx, uint32_t *compute);
// -1 for a device that cannot be used, else 3 discrete, 2 integrated, 1 other.
int vk_device_score(uint32_t api, VkPhysicalDeviceType type, int has_swapchain, int has_family);
// The device with the strictly highest score (the first on ties), or -1 when none is >= 0.
int vk_best_device(const int *scores, uint32_t n);

// Swapchain choices from the surface's capabilities.
// The extent, or 0 x 0 when the window has no area.
VkExtent2D vk_sc_extent(const VkSurfaceCapabilitiesKHR *caps, int win_w, int win_h);
uint32_t vk_sc_image_count(const VkSurfaceCapabilitiesKHR *caps);
VkPresentModeKHR vk_sc_present_mode(int vsync, const VkPresentModeKHR *modes, uint32_t n);
// Index of the chosen format; *srgb_taken says whether it is one of the sRGB ones.
uint32_t vk_sc_format(int srgb, const VkSurfaceFormatKHR *formats, uint32_t n, int *srgb_taken);

// What the Vulkan renderer takes from the window: SDL's loader entry, the instance
// extensions a window surface needs and the surface itself. Only valid after video_init
// opened the window (never in headless mode).
#pragma once

#include <volk.h>

#include <stdint.h>

// SDL's vkGetInstanceProcAddr, or null when SDL could not load Vulkan.
PFN_vkGetInstanceProcAddr backend_vk_loader(void);
// The instance extensions SDL needs for a surface of the window; *n is their count.
const char *const *backend_vk_extensions(uint32_t *n);
// Creates the window's surface; 1 on success, else 0 (logged).
int backend_vk_surface(VkInstance instance, VkSurfaceKHR *surface);

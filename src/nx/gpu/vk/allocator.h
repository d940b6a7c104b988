// Device memory for the renderer's buffers and images: a small allocator with the three
// roles the renderer uses (device-preferred; mapped upload written in order; mapped
// readback read at random). It honours each resource's memoryTypeBits and dedicated
// requirements, places small resources in shared blocks per memory type and rounds flushes
// and invalidations to nonCoherentAtomSize.
//
// Invariants:
// - Host-visible memory stays mapped for its whole life; `map` points at the resource.
// - The allocator's own lock guards its blocks; it is a leaf lock.
#pragma once

#include <volk.h>

#include <stdint.h>

enum VkmRole {
    VKM_DEVICE,   // device-local when the device has it
    VKM_UPLOAD,   // host-visible, mapped; the host writes it in order
    VKM_READBACK, // host-visible, mapped, cached when the device has it
};

struct VkmAllocator;
struct VkmBlock;

// One resource's memory: a handle the allocator makes and frees with the resource.
struct VkmAlloc {
    VkDeviceMemory memory;
    VkDeviceSize offset, size; // the resource's range of `memory`
    VkDeviceSize memory_size;  // size of the whole `memory`
    uint32_t type;             // memory type index
    VkMemoryPropertyFlags props;
    void *map;       // host pointer to the resource's first byte, or null
    VkmBlock *block; // null: memory of its own
};

// 0 on success, else a VkResult.
VkResult vkm_create(VkPhysicalDevice phys, VkDevice dev, VkmAllocator **out);
void vkm_destroy(VkmAllocator *a);

// A resource with its memory bound; on failure both handles are null.
VkResult vkm_create_buffer(VkmAllocator *a, const VkBufferCreateInfo *info, VkmRole role,
                           VkBuffer *buffer, VkmAlloc **out);
VkResult vkm_create_image(VkmAllocator *a, const VkImageCreateInfo *info, VkmRole role,
                          VkImage *image, VkmAlloc **out);
// Destroys the resource and frees its memory; null handles are skipped.
void vkm_destroy_buffer(VkmAllocator *a, VkBuffer buffer, VkmAlloc *alloc);
void vkm_destroy_image(VkmAllocator *a, VkImage image, VkmAlloc *alloc);
// Make host writes of [offset, offset + size) of the resource visible to the device, or
// device writes visible to the host; nothing to do for coherent memory.
VkResult vkm_flush(VkmAllocator *a, const VkmAlloc *alloc, VkDeviceSize offset, VkDeviceSize size);
VkResult vkm_invalidate(VkmAllocator *a, const VkmAlloc *alloc, VkDeviceSize offset,
                        VkDeviceSize size);
VkMemoryPropertyFlags vkm_memory_properties(const VkmAlloc *alloc);

// The rules, kept apart from the driver so they can be checked on their own.
// The memory type for a role among those allowed by `bits`, or -1.
int vkm_pick_type(const VkPhysicalDeviceMemoryProperties *mp, uint32_t bits, VkmRole role);
// The range of the whole memory to flush for [offset, offset + size) of a resource that
// starts at `base` in a memory of `memory_size` bytes: widened to whole atoms and cut at
// the memory's end (VK_WHOLE_SIZE when it reaches the end).
VkMappedMemoryRange vkm_atom_range(VkDeviceMemory memory, VkDeviceSize base, VkDeviceSize offset,
                                   VkDeviceSize size, VkDeviceSize atom, VkDeviceSize memory_size);

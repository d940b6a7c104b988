// The renderer's device-memory allocator (see allocator.h). Small resources share blocks
// of one memory type, carved first-fit from a free list kept in address order; large ones
// and those the driver wants alone get memory of their own. An empty block is kept for
// reuse while it is the only empty one of its type.
#include "nx/gpu/vk/allocator.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

// An upper limit: place uses an eighth of the heap when that is smaller, but at least 1 MiB.
constexpr VkDeviceSize BLOCK_SIZE = 64ull << 20;

struct Range {
    VkDeviceSize off, size;
};

} // namespace

// The allocator owns its blocks, and each VkmAlloc placed in one points back to it. When live is 0
// the free list has merged back into one range covering the whole block.
struct VkmBlock {
    VkDeviceMemory memory;
    VkDeviceSize size;
    uint32_t type;
    // The whole block stays mapped for its lifetime, and resources get pointers into it. Null when
    // the type is not host visible.
    uint8_t *map;
    std::vector<Range> free; // address order, neighbours merged
    uint32_t live;           // resources placed in it
};

struct VkmAllocator {
    VkDevice dev;
    VkPhysicalDeviceMemoryProperties mp;
    // Both are at least 1, as vkm_create replaces a reported 0.
    VkDeviceSize atom, granularity;
    std::mutex lock; // guards blocks and every block's free list; a leaf lock
    std::vector<VkmBlock *> blocks;
};

// Divides instead of masking, so the alignment need not be a power of two; 0 means none. For
// example, 100 aligned to 64 gives 128.
static VkDeviceSize align_up(VkDeviceSize v, VkDeviceSize a)
{
    return a ? (v + a - 1) / a * a : v;
}

// Returns the index of the best memory type among those set in bits, or -1 when none meets the
// role's needs. Missing needs rule a type out, while want and avoid just move its score, so a poor
// match is still taken when there is nothing better.
int vkm_pick_type(const VkPhysicalDeviceMemoryProperties *mp, uint32_t bits, VkmRole role)
{
    VkMemoryPropertyFlags need = 0, want = 0, avoid = 0;
    switch (role) {
    case VKM_DEVICE:
        want = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        avoid = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        break;
    case VKM_UPLOAD:
        // Written once in order by the host: uncached, write-combined memory is best.
        need = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        want = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        avoid = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        break;
    case VKM_READBACK:
        // Read at random by the host: uncached memory would make every read a bus trip.
        need = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        want = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        break;
    }
    // Protected memory cannot be mapped by the host, and lazily allocated memory is meant for
    // transient attachments alone, so neither suits general resources.
    const VkMemoryPropertyFlags never =
        VK_MEMORY_PROPERTY_PROTECTED_BIT | VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT;
    int best = -1, best_score = 0;
    for (uint32_t i = 0; i < mp->memoryTypeCount && i < 32; i++) {
        if (!(bits & (1u << i)))
            continue;
        VkMemoryPropertyFlags f = mp->memoryTypes[i].propertyFlags;
        if ((f & need) != need || (f & never))
            continue;
        // For VKM_DEVICE a device-local type scores 5, one that is also host visible 3, and one
        // with no flags 1. A host-visible type outside device memory gets -1 and can still win,
        // since best starts at -1 and not at a score.
        int score = 1 + 4 * __builtin_popcount(f & want) - 2 * __builtin_popcount(f & avoid);
        // Coherent readback memory spares an invalidation per read.
        if (role == VKM_READBACK && (f & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT))
            score += 1;
        // The strict comparison keeps the lower index on a tie, which respects the driver's own
        // ordering of types.
        if (best < 0 || score > best_score) {
            best = (int)i;
            best_score = score;
        }
    }
    return best;
}

// Widens a range to whole atoms, as Vulkan requires for flushes and invalidations. offset counts
// from the resource and base is the resource's place in the memory. With base 256, offset 10, size
// 100 and atom 64, bytes 266 to 366 become offset 256 and size 128.
VkMappedMemoryRange vkm_atom_range(VkDeviceMemory memory, VkDeviceSize base, VkDeviceSize offset,
                                   VkDeviceSize size, VkDeviceSize atom, VkDeviceSize memory_size)
{
    VkMappedMemoryRange r{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    r.memory = memory;
    if (atom == 0)
        atom = 1;
    VkDeviceSize start = base + offset;
    VkDeviceSize end = start + size;
    r.offset = start / atom * atom;
    end = align_up(end, atom);
    // Rounding up can pass the end of the memory when its size is not a multiple of the atom: with
    // 1000 bytes and atom 64, an end of 990 becomes 1024. VK_WHOLE_SIZE stands for "up to the end"
    // and stays valid there.
    r.size = end >= memory_size ? VK_WHOLE_SIZE : end - r.offset;
    return r;
}

// Reads the device's limits and memory types but allocates no device memory; blocks come with the
// first resources that need them.
VkResult vkm_create(VkPhysicalDevice phys, VkDevice dev, VkmAllocator **out)
{
    VkmAllocator *a = new VkmAllocator;
    a->dev = dev;
    vkGetPhysicalDeviceMemoryProperties(phys, &a->mp);
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(phys, &props);
    a->atom = props.limits.nonCoherentAtomSize ? props.limits.nonCoherentAtomSize : 1;
    a->granularity = props.limits.bufferImageGranularity ? props.limits.bufferImageGranularity : 1;
    *out = a;
    return VK_SUCCESS;
}

// Frees the shared blocks. Memory of its own and the VkmAlloc records belong to their resources,
// so those must be destroyed first: releasing one later would reach into a deleted allocator. The
// lock is not taken, so no other thread may still be using it.
void vkm_destroy(VkmAllocator *a)
{
    if (!a)
        return;
    for (VkmBlock *b : a->blocks) {
        vkFreeMemory(a->dev, b->memory, nullptr);
        delete b;
    }
    delete a;
}

static int host_visible(const VkmAllocator *a, uint32_t type)
{
    return (a->mp.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0;
}

// Allocates memory and maps all of it if the type is host visible; map is null otherwise. If
// mapping fails the memory is freed again, and the mapping error is what the caller gets.
static VkResult allocate_memory(VkmAllocator *a, uint32_t type, VkDeviceSize size,
                                const VkMemoryDedicatedAllocateInfo *dedicated,
                                VkDeviceMemory *memory, void **map)
{
    VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    info.pNext = dedicated;
    info.allocationSize = size;
    info.memoryTypeIndex = type;
    VkResult r = vkAllocateMemory(a->dev, &info, nullptr, memory);
    if (r != VK_SUCCESS)
        return r;
    *map = nullptr;
    if (host_visible(a, type)) {
        // Vulkan does not allow mapping memory that is already mapped, so resources sharing a
        // block must share this one mapping.
        r = vkMapMemory(a->dev, *memory, 0, VK_WHOLE_SIZE, 0, map);
        if (r != VK_SUCCESS) {
            vkFreeMemory(a->dev, *memory, nullptr);
            *memory = VK_NULL_HANDLE;
        }
    }
    return r;
}

// Carves [size, align] from a block's free list; false when no range fits.
static bool carve(VkmBlock *b, VkDeviceSize size, VkDeviceSize align, VkDeviceSize *off)
{
    for (size_t i = 0; i < b->free.size(); i++) {
        Range &f = b->free[i];
        // Offsets count from the start of the memory, so aligning them here is enough. From a free
        // range at 100 of size 1000, a request of 256 aligned to 128 starts at 128 and leaves 28
        // bytes before it and 716 from 384 on.
        VkDeviceSize start = align_up(f.off, align);
        if (start - f.off + size > f.size)
            continue;
        VkDeviceSize end = start + size, fend = f.off + f.size;
        // Both leftovers are worked out before the erase, which makes the reference f invalid.
        Range before{f.off, start - f.off}, after{end, fend - end};
        b->free.erase(b->free.begin() + (ptrdiff_t)i);
        // Both go in at index i, the later one first, so the earlier one ends up in front and
        // address order holds. Empty leftovers are dropped.
        if (after.size)
            b->free.insert(b->free.begin() + (ptrdiff_t)i, after);
        if (before.size)
            b->free.insert(b->free.begin() + (ptrdiff_t)i, before);
        *off = start;
        return true;
    }
    return false;
}

// Returns exactly the range that carve handed out, rounded size included. Returning 256 bytes at
// 256 between free ranges {0, 256} and {512, 256} leaves the single range {0, 768}.
static void give_back(VkmBlock *b, VkDeviceSize off, VkDeviceSize size)
{
    auto it = std::lower_bound(b->free.begin(), b->free.end(), off,
                               [](const Range &r, VkDeviceSize o) { return r.off < o; });
    it = b->free.insert(it, Range{off, size});
    // Merge with the next range, then with the previous one.
    if (it + 1 != b->free.end() && it->off + it->size == (it + 1)->off) {
        it->size += (it + 1)->size;
        b->free.erase(it + 1);
    }
    if (it != b->free.begin() && (it - 1)->off + (it - 1)->size == it->off) {
        (it - 1)->size += it->size;
        b->free.erase(it);
    }
}

// Finds memory for a resource and describes it in out; binding is left to the caller. It tries
// memory of its own for large or lone resources, then the existing blocks of the chosen type, then
// a new block.
static VkResult place(VkmAllocator *a, const VkMemoryRequirements &req, bool alone,
                      const VkMemoryDedicatedAllocateInfo *dedicated, VkmRole role, VkmAlloc *out)
{
    int type = vkm_pick_type(&a->mp, req.memoryTypeBits, role);
    if (type < 0)
        return VK_ERROR_FEATURE_NOT_PRESENT;
    VkMemoryPropertyFlags props = a->mp.memoryTypes[type].propertyFlags;
    const VkDeviceSize heap = a->mp.memoryHeaps[a->mp.memoryTypes[type].heapIndex].size;
    // A 256 MiB heap gets 32 MiB blocks, so a small heap is not used up by a few mostly empty
    // ones.
    VkDeviceSize block_size = std::min(BLOCK_SIZE, std::max<VkDeviceSize>(heap / 8, 1 << 20));
    *out = VkmAlloc{};
    out->type = (uint32_t)type;
    out->props = props;
    // A resource over half a block would leave little room for others. The test also ensures that
    // the sizes passed on to the shared path start at no more than half a block.
    if (alone || req.size > block_size / 2) {
        void *map;
        VkResult r = allocate_memory(a, (uint32_t)type, req.size, dedicated, &out->memory, &map);
        if (r != VK_SUCCESS)
            return r;
        // offset stays 0 and block null; the null block is how release knows that this memory is
        // not shared.
        out->size = out->memory_size = req.size;
        out->map = map;
        return VK_SUCCESS;
    }
    // Linear and optimal resources share blocks, so every placement keeps the granularity;
    // non-coherent host memory also keeps whole atoms apart, so a flush of one resource
    // never writes back bytes of its neighbour.
    VkDeviceSize align = std::max(req.alignment, a->granularity);
    if ((props & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) &&
        !(props & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT))
        align = std::max(align, a->atom);
    // The size is rounded as well as the start, so the next resource begins on a granule of its
    // own. A 100-byte request with alignment 1024 takes 1024 bytes, and give_back needs that
    // rounded size later.
    VkDeviceSize size = align_up(req.size, align);
    // Held through the creation of a new block too, so threads that find no room do not each add
    // one at the same time.
    std::lock_guard<std::mutex> g(a->lock);
    for (VkmBlock *b : a->blocks) {
        VkDeviceSize off;
        if (b->type != (uint32_t)type || !carve(b, size, align, &off))
            continue;
        b->live++;
        out->memory = b->memory;
        out->offset = off;
        out->size = size;
        out->memory_size = b->size;
        out->map = b->map ? b->map + off : nullptr;
        out->block = b;
        return VK_SUCCESS;
    }
    VkmBlock *b = new VkmBlock{};
    void *map;
    VkResult r = allocate_memory(a, (uint32_t)type, block_size, nullptr, &b->memory, &map);
    if (r != VK_SUCCESS) {
        delete b;
        return r;
    }
    b->size = block_size;
    b->type = (uint32_t)type;
    b->map = (uint8_t *)map;
    // The first resource sits at offset 0, which meets any alignment, so out->offset keeps its
    // zero and the rest of the block becomes one free range.
    b->free.push_back(Range{size, block_size - size});
    b->live = 1;
    a->blocks.push_back(b);
    out->memory = b->memory;
    out->size = size;
    out->memory_size = block_size;
    out->map = b->map;
    out->block = b;
    return VK_SUCCESS;
}

// Gives memory back and clears the record, so a second call on it returns at once. Clearing also
// drops the mapped pointer, which may no longer point to valid memory.
static void release(VkmAllocator *a, VkmAlloc *alloc)
{
    if (!alloc->memory)
        return;
    if (!alloc->block) {
        vkFreeMemory(a->dev, alloc->memory, nullptr);
        *alloc = VkmAlloc{};
        return;
    }
    std::lock_guard<std::mutex> g(a->lock);
    VkmBlock *b = alloc->block;
    give_back(b, alloc->offset, alloc->size);
    // live changes under the lock in both place and here, so no other thread can place a resource
    // in this block between the count reaching 0 and the block being freed.
    if (--b->live == 0) {
        // Keep one empty block of a type for the next resource; free any other.
        bool other_empty = false;
        for (VkmBlock *o : a->blocks)
            if (o != b && o->type == b->type && o->live == 0)
                other_empty = true;
        if (other_empty) {
            // The block leaves the list before it is deleted, as place and vkm_destroy follow
            // these pointers.
            a->blocks.erase(std::find(a->blocks.begin(), a->blocks.end(), b));
            vkFreeMemory(a->dev, b->memory, nullptr);
            delete b;
        }
    }
    *alloc = VkmAlloc{};
}

// On success the caller owns both the buffer and the handle and passes them to vkm_destroy_buffer
// together. On failure both are null and nothing is left allocated.
VkResult vkm_create_buffer(VkmAllocator *a, const VkBufferCreateInfo *info, VkmRole role,
                           VkBuffer *buffer, VkmAlloc **handle)
{
    *handle = nullptr;
    VkResult r = vkCreateBuffer(a->dev, info, nullptr, buffer);
    if (r != VK_SUCCESS) {
        *buffer = VK_NULL_HANDLE;
        return r;
    }
    VkmAlloc *out = new VkmAlloc{};
    VkBufferMemoryRequirementsInfo2 ri{VK_STRUCTURE_TYPE_BUFFER_MEMORY_REQUIREMENTS_INFO_2};
    ri.buffer = *buffer;
    VkMemoryDedicatedRequirements dr{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS};
    // dr is chained to the query, so one call returns both the size and alignment and the driver's
    // wish for dedicated memory.
    VkMemoryRequirements2 req{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, &dr};
    vkGetBufferMemoryRequirements2(a->dev, &ri, &req);
    VkMemoryDedicatedAllocateInfo ded{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO};
    ded.buffer = *buffer;
    bool alone = dr.requiresDedicatedAllocation || dr.prefersDedicatedAllocation;
    r = place(a, req.memoryRequirements, alone, alone ? &ded : nullptr, role, out);
    if (r == VK_SUCCESS)
        r = vkBindBufferMemory(a->dev, *buffer, out->memory, out->offset);
    // Handles a failed placement and a failed bind alike: release does nothing if no memory was
    // obtained and returns it if just the bind failed.
    if (r != VK_SUCCESS) {
        release(a, out);
        delete out;
        vkDestroyBuffer(a->dev, *buffer, nullptr);
        *buffer = VK_NULL_HANDLE;
        return r;
    }
    *handle = out;
    return r;
}

// Follows the same steps and ownership as vkm_create_buffer. Images may land in the same blocks as
// buffers, which the granularity kept by place allows.
VkResult vkm_create_image(VkmAllocator *a, const VkImageCreateInfo *info, VkmRole role,
                          VkImage *image, VkmAlloc **handle)
{
    *handle = nullptr;
    VkResult r = vkCreateImage(a->dev, info, nullptr, image);
    if (r != VK_SUCCESS) {
        *image = VK_NULL_HANDLE;
        return r;
    }
    VkmAlloc *out = new VkmAlloc{};
    VkImageMemoryRequirementsInfo2 ri{VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2};
    ri.image = *image;
    VkMemoryDedicatedRequirements dr{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS};
    VkMemoryRequirements2 req{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, &dr};
    vkGetImageMemoryRequirements2(a->dev, &ri, &req);
    VkMemoryDedicatedAllocateInfo ded{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO};
    ded.image = *image;
    bool alone = dr.requiresDedicatedAllocation || dr.prefersDedicatedAllocation;
    r = place(a, req.memoryRequirements, alone, alone ? &ded : nullptr, role, out);
    if (r == VK_SUCCESS)
        r = vkBindImageMemory(a->dev, *image, out->memory, out->offset);
    if (r != VK_SUCCESS) {
        release(a, out);
        delete out;
        vkDestroyImage(a->dev, *image, nullptr);
        *image = VK_NULL_HANDLE;
        return r;
    }
    *handle = out;
    return r;
}

// The buffer goes before its memory, so another thread cannot be given the range while the buffer
// is still bound to it. The caller must make sure the device has finished with the buffer. Either
// argument may be null.
void vkm_destroy_buffer(VkmAllocator *a, VkBuffer buffer, VkmAlloc *alloc)
{
    if (buffer)
        vkDestroyBuffer(a->dev, buffer, nullptr);
    if (alloc) {
        release(a, alloc);
        delete alloc;
    }
}

// The same order and conditions as for buffers.
void vkm_destroy_image(VkmAllocator *a, VkImage image, VkmAlloc *alloc)
{
    if (image)
        vkDestroyImage(a->dev, image, nullptr);
    if (alloc) {
        release(a, alloc);
        delete alloc;
    }
}

// Shared by flush and invalidate. Null, coherent and unmappable memory needs neither, so those
// cases succeed without a Vulkan call and callers need not test the memory type.
static VkResult sync_range(VkmAllocator *a, const VkmAlloc *alloc, VkDeviceSize offset,
                           VkDeviceSize size, bool flush)
{
    if (!alloc || !alloc->memory || !(alloc->props & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) ||
        (alloc->props & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT))
        return VK_SUCCESS;
    if (offset >= alloc->size)
        return VK_SUCCESS;
    // offset is below the resource's size here, so the subtraction cannot wrap, whereas offset +
    // size could for a huge size. With 1024 bytes, offset 1000 and size 100 the range is cut to
    // 24.
    if (size == VK_WHOLE_SIZE || size > alloc->size - offset)
        size = alloc->size - offset;
    if (size == 0)
        return VK_SUCCESS;
    // Widening to atoms does not reach a neighbour in a shared block, since place aligned both the
    // start and the size of non-coherent resources to the atom.
    VkMappedMemoryRange r =
        vkm_atom_range(alloc->memory, alloc->offset, offset, size, a->atom, alloc->memory_size);
    return flush ? vkFlushMappedMemoryRanges(a->dev, 1, &r)
                 : vkInvalidateMappedMemoryRanges(a->dev, 1, &r);
}

// Call after the host has written and before the device reads. offset counts from the start of the
// resource, and VK_WHOLE_SIZE means up to its end.
VkResult vkm_flush(VkmAllocator *a, const VkmAlloc *alloc, VkDeviceSize offset, VkDeviceSize size)
{
    return sync_range(a, alloc, offset, size, true);
}

// Call once the device's writes have finished and before the host reads them. Whole atoms are
// invalidated, so host writes near the range should be flushed first.
VkResult vkm_invalidate(VkmAllocator *a, const VkmAlloc *alloc, VkDeviceSize offset,
                        VkDeviceSize size)
{
    return sync_range(a, alloc, offset, size, false);
}

// Gives the flags of the type actually chosen, which may lack what the role merely preferred; 0
// for a null handle.
VkMemoryPropertyFlags vkm_memory_properties(const VkmAlloc *alloc)
{
    return alloc ? alloc->props : 0;
}

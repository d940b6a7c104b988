// Deferred semaphore releases and syncpoint increments: a release the command stream asks
// for becomes visible only after the GPU work recorded before it has finished. Releases wait
// in a ring behind the graphics (and compute) timeline values that cover that work and are
// performed in order by a release thread; with nothing outstanding they happen at once.
//
// Invariants:
// - Gates never decrease along the ring, so releases are performed in the order queued.
// - A queued increment counts in its syncpoint's queued total until it is performed, under
//   the ring's lock, so vk_release_value never sees it twice or not at all.
// - Lock order: the renderer lock, then the ring's lock. Writes are performed without the
//   ring's lock, so the memory hooks they set off may take it again.
#pragma once

#include <atomic>
#include <stdint.h>

// Where releases land: guest GPU memory and the syncpoints of the GPU side. Until it is set
// the renderer does not take releases (its slots stay null and the GPU side performs them
// itself).
struct VkReleaseIo {
    void (*write)(uint64_t gva, const void *data, uint64_t len);
    void (*incr)(uint32_t id);
    uint32_t (*read)(uint32_t id);
    uint64_t (*translate)(uint64_t gva); // guest address of a GPU address, 0 when unmapped
    std::atomic<int> *queued;            // set to 1 while releases are queued
};
extern VkReleaseIo g_vk_release_io;

enum { VK_RELEASE_RING = 1024, VK_RELEASE_COUNTED = 128, VK_RELEASE_MAX = 16 };

void vk_release_write(uint64_t gva, const void *data, uint32_t len);
void vk_release_incr(uint32_t id);
void vk_release_need(uint64_t gva, uint64_t len);
void vk_release_drain(void);
void vk_release_retire(uint32_t id);
uint32_t vk_release_value(uint32_t id);
// Releases queued and not yet performed.
uint32_t vk_release_queued(void);

// The renderer's two alternating frames and everything that lives per frame: the
// recording command buffer, the upload and readback rings, the descriptor pools, and the
// objects waiting for their frame's GPU work to end before they are destroyed. Also the
// submission to the graphics queue behind one timeline semaphore, the landing of finished
// submissions, the large readback buffer and two hashes used as cache keys.
//
// Invariants (all under the renderer lock):
// - Submission n signals g_gsem with n; g_gval is the last value submitted, g_landed the
//   last whose results were delivered (g_landed <= g_gval).
// - An object deferred while frame F is current is destroyed when F is recycled, after F's
//   last submission completed, so it outlives every command buffer that used it.
// - A submission the queue refused is signalled from the host so that nobody waits for
//   ever, but its results are never delivered: its landing runs no work of it.
#pragma once

#include <volk.h>

#include <stdint.h>

#include "nx/gpu/vk/allocator.h"

enum {
    VK_FRAME_SUBMITS = 64, // submissions in one frame before it is left
    VK_FRAME_POOLS = 64,   // descriptor pools a frame may make
    VK_POOL_SETS = 1024,   // sets per descriptor pool
};

struct Ring {
    VkBuffer buf;
    VkmAlloc *mem;
    uint8_t *ptr;     // mapped
    uint64_t cap;     // bytes
    uint64_t used;    // bytes handed out this frame
    uint64_t flushed; // upload ring: bytes already flushed
    uint32_t small;   // recycles in a row that found it oversized
};

// One object to destroy when its frame comes round again; null members are skipped.
struct Dead {
    VkImage img;
    VkmAlloc *mem;
    VkImageView v1, v2;
    VkBuffer buf;
    VkBufferView view;
};

struct Frame {
    VkCommandPool pool;
    VkCommandBuffer *cbs;
    uint32_t ncb;
    uint32_t icb;  // submissions made in this frame = index of the buffer being recorded
    uint64_t last; // timeline value of the frame's last submission, 0 when none is outstanding
    int recording; // a command buffer is begun and not submitted
    int fresh;     // just switched to: recycled at its first use
    Ring stage;    // uploads
    Ring back;     // readbacks
    Dead *dead;
    uint32_t ndead, capdead;
    VkDescriptorPool pool_d[VK_FRAME_POOLS];
    uint32_t npool, ipool;
};

extern Frame g_fr[2];
extern int g_cur;
extern VkSemaphore g_gsem; // the graphics timeline
extern uint64_t g_gval, g_landed, g_frame_id;
extern uint32_t g_cb_begun;
extern uint64_t g_vk_finishes, g_vk_finish_ns;
extern uint64_t g_vk_failed_submits; // submissions the queue refused (not a lost device)
// The compute side's timeline and the value the next graphics submission must wait for
// (null and 0 until compute dispatches exist).
extern VkSemaphore g_vk_csem;
extern uint64_t g_vk_cs_wait_value;

void vk_cmd_init(void);
VkCommandBuffer vk_cmd(void);
// Space in the current frame's upload ring (null when none could be had).
void *vk_stage(uint64_t size, uint64_t align, VkBuffer *buf, uint64_t *off);
void *vk_stage_output(uint64_t size, uint64_t align, VkBuffer *buf, uint64_t *off, VkmAlloc **mem);
// Space in the current frame's readback ring, aligned to nonCoherentAtomSize.
void *vk_stage_back(uint64_t size, VkBuffer *buf, uint64_t *off, VkmAlloc **mem);
uint64_t vk_stage_align(void);
void vk_submit(VkSemaphore wait, VkPipelineStageFlags2 wait_stage, VkSemaphore signal);
void vk_finish(void);
void vk_graphics_dependency(void);
void vk_barrier(VkCommandBuffer cb, VkImage img, VkImageAspectFlags aspect,
                VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access, VkImageLayout from,
                VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access, VkImageLayout to);
void vk_frame_next(void);
void vk_frame_check(void);
VkDescriptorSet vk_desc_alloc(VkDescriptorSetLayout layout);
void vk_defer_image(VkImage img, VkmAlloc *mem, VkImageView v1, VkImageView v2);
void vk_defer_buffer(VkBuffer buf, VkmAlloc *mem);
void vk_defer_buffer_view(VkBufferView view);
void *vk_readback_buffer(uint64_t size, VkBuffer *buf);
void vk_readback_ready(void);
uint64_t vk_submit_number(void);
uint64_t vk_last_submit(void);
uint64_t vk_completed_submit(void);
void vk_wait_submit(uint64_t v);
void vk_land_through(uint64_t v);
uint64_t vk_frame_id(void);
uint32_t vk_cb_begun(void);
// 1 when submission v was refused by the queue and has not landed yet (its results are
// then dropped).
int vk_submit_failed(uint64_t v);
// Runs fn(ctx, 1) once the submission carrying the work recorded so far has landed, or
// fn(ctx, 0) when that submission failed, so the caller can read its results or drop them.
void vk_after_submit(void (*fn)(void *ctx, int ok), void *ctx);

uint64_t vk_hash(const void *p, uint64_t size);
// The hash of a range of `len` bytes read through `read` (whole, or sampled when long).
uint64_t vk_sample_hash_with(void (*read)(void *ctx, uint64_t at, void *dst, uint64_t n), void *ctx,
                             uint64_t len);

// The five descriptor pool sizes (uniform buffer, storage buffer, combined image sampler,
// storage image, storage texel buffer) for `sets` sets of the full binding table.
void vk_pool_sizes(VkDescriptorPoolSize *sz, uint32_t sets);

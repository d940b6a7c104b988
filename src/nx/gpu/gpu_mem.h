// GPU memory access: reads and writes of GPU virtual ranges through the page table, with
// the renderer told before and the write generations stamped after, and the block-linear
// surface layout.
//
// Reads first ask the renderer to land results it still owes for the range (the need
// hooks, called only while the renderer's flags say it holds such results); writes first
// tell the renderer and afterwards stamp the range as GPU-written. Unmapped GPU pages
// read as zeros and are skipped by writes; guest memory is reached only through the
// locked guest-memory helpers, so a range the game unmaps meanwhile reads as zeros too.
#pragma once

#include <atomic>
#include <stdint.h>

// Set by the renderer, read here without a lock: releases it still owes, and pending
// compute, graphics-buffer and graphics-image results.
extern std::atomic<int> g_gpu_releases;
extern std::atomic<int> g_cs_any;
extern std::atomic<int> g_gfx_any;
extern std::atomic<int> g_gfx_img_any;

void gmem_need(uint64_t gva, uint64_t size);
void gmem_read(uint64_t gva, void *dst, uint64_t size);
void gmem_read_raw(uint64_t gva, void *dst, uint64_t size);
// Shader code: only as far as guest memory is mapped; the rest of dst is zeroed.
void gmem_read_code(uint64_t gva, void *dst, uint64_t size);
uint32_t gmem_r32(uint64_t gva);
void gmem_write(uint64_t gva, const void *src, uint64_t size);
void gmem_write_raw(uint64_t gva, const void *src, uint64_t size);
void gmem_w32(uint64_t gva, uint32_t value);
void gmem_before_write(uint64_t gva, uint64_t size);
// A host pointer to the whole range when it is mapped and contiguous in guest memory, else
// null. It stays valid only while the game keeps the range mapped: use it under g_memlock,
// or copy through gmem_read.
uint8_t *gmem_ptr(uint64_t gva, uint64_t size);
uint8_t *gmem_ptr_untracked(uint64_t gva, uint64_t size);

// A semaphore or report release: the renderer orders it behind its pending work when one is
// up, else it is written at once.
void gpu_release_write(uint64_t gva, const void *data, uint32_t len);
// Tells the renderer that the GPU front end reached a synchronisation point.
void gpu_signal_point(void);

uint32_t gpu_color_bpp(uint32_t format);

// Block-linear layout: 64-byte x 8-row GOBs of 512 bytes, 2^bh GOBs high and 2^bd deep per
// block, blocks row-major across the width, then down, then by depth slices.
uint64_t bl_offset(uint32_t x_bytes, uint32_t y, uint32_t z, uint32_t width_bytes, uint32_t height,
                   uint32_t bh, uint32_t bd);
// A 2D block-linear surface to pitch-linear rows and back, in 16-byte pieces.
void deswizzle(uint8_t *dst, uint32_t dst_pitch, const uint8_t *src, uint32_t w_bytes, uint32_t h,
               uint32_t bh);
void swizzle(uint8_t *dst, const uint8_t *src, uint32_t src_pitch, uint32_t w_bytes, uint32_t h,
             uint32_t bh);

// GPU memory access and the block-linear layout (see gpu_mem.h).
#include "nx/gpu/gpu_mem.h"

#include <string.h>

#include <algorithm>

#include "nx/gpu/gpu.h"
#include "nx/gpu/write_pages.h"
#include "nx/hle/services/nvdrv.h"
#include "nx/memory/memory.h"

// Copies between host buffers and GPU virtual ranges, and computes block-linear offsets. A tracked
// read lets the renderer deliver what it owes and then does a raw copy; a tracked write tells the
// renderer, copies, and then reports the range through gpu_mem_written. The raw functions walk the
// contiguous runs that gmmu_run finds, falling back to single pages when guest memory refuses a
// whole run. The swizzle functions work on host buffers alone and take every position from
// bl_offset.
std::atomic<int> g_gpu_releases;
std::atomic<int> g_cs_any;
std::atomic<int> g_gfx_any;
std::atomic<int> g_gfx_img_any;

static const uint64_t PAGE = 0x1000;

// The renderer's table while one is up, else null.
static Renderer *up(void)
{
    Renderer *r = g_renderer;
    return r && g_renderer_up.load(std::memory_order_acquire) ? r : nullptr;
}

static void release_need(uint64_t gva, uint64_t size)
{
    Renderer *r;
    // The flag is tested first, so with nothing owed the cost is one relaxed load.
    if (g_gpu_releases.load(std::memory_order_relaxed) && (r = up()) && r->release_need)
        r->release_need(gva, size);
}

void gmem_need(uint64_t gva, uint64_t size)
{
    // Owed releases are asked for first, then compute results, then graphics results. Either
    // graphics flag leads to the same call.
    release_need(gva, size);
    Renderer *r = up();
    if (!r)
        return;
    if (g_cs_any.load(std::memory_order_relaxed) && r->cs_mem_need)
        r->cs_mem_need(gva, size);
    if ((g_gfx_any.load(std::memory_order_relaxed) ||
         g_gfx_img_any.load(std::memory_order_relaxed)) &&
        r->gfx_mem_need)
        r->gfx_mem_need(gva, size);
}

void gmem_before_write(uint64_t gva, uint64_t size)
{
    // An empty write must stop here, because the hook takes size 0 to mean the whole address
    // space.
    if (size == 0)
        return;
    // Owed releases land before the new bytes, so an older value does not overwrite them later.
    release_need(gva, size);
    if (g_gpu_before_write)
        g_gpu_before_write(gva, size);
}

// ---- page-wise copies ----

// The bytes left in gva's page, at most size.
static uint64_t page_rest(uint64_t gva, uint64_t size)
{
    // For gva 0x1FF0 and size 0x40 this gives 0x10. Only the low 12 bits of the address matter, so
    // it serves guest addresses as well.
    return std::min(size, PAGE - (gva & (PAGE - 1)));
}

// A contiguous guest range into dst; pages the game no longer maps read as zeros.
static void guest_in(uint8_t *dst, uint64_t cpu, uint64_t n)
{
    // The whole range is tried first. After a failure everything is copied again page by page, so
    // one missing page costs only its own bytes.
    if (mem_read(dst, cpu, n) == 0)
        return;
    while (n) {
        uint64_t k = page_rest(cpu, n);
        if (mem_read(dst, cpu, k) != 0)
            memset(dst, 0, k);
        dst += k;
        cpu += k;
        n -= k;
    }
}

// A contiguous guest range from src; pages the game no longer maps are skipped.
static void guest_out(uint64_t cpu, const uint8_t *src, uint64_t n)
{
    if (mem_write(cpu, src, n) == 0)
        return;
    while (n) {
        uint64_t k = page_rest(cpu, n);
        mem_write(cpu, src, k);
        src += k;
        cpu += k;
        n -= k;
    }
}

void gmem_read_raw(uint64_t gva, void *dst, uint64_t size)
{
    uint8_t *d = (uint8_t *)dst;
    while (size) {
        uint64_t cpu = 0, n = gmmu_run(gva, size, &cpu);
        // An unmapped address advances only to the end of its page, so the next page is looked up
        // afresh. The step is never 0 while size is not, so the loop ends.
        if (n == 0) {
            n = page_rest(gva, size);
            memset(d, 0, n);
        } else {
            guest_in(d, cpu, n);
        }
        gva += n;
        d += n;
        size -= n;
    }
}

void gmem_write_raw(uint64_t gva, const void *src, uint64_t size)
{
    const uint8_t *s = (const uint8_t *)src;
    while (size) {
        uint64_t cpu = 0, n = gmmu_run(gva, size, &cpu);
        if (n == 0)
            n = page_rest(gva, size);
        else
            guest_out(cpu, s, n);
        gva += n;
        s += n;
        size -= n;
    }
}

void gmem_read(uint64_t gva, void *dst, uint64_t size)
{
    gmem_need(gva, size);
    gmem_read_raw(gva, dst, size);
}

void gmem_read_code(uint64_t gva, void *dst, uint64_t size)
{
    // How far the code is backed by guest memory: to the first unmapped GPU page or the
    // first guest page with no memory behind it.
    uint64_t n = 0;
    MemBlock blk = {0, 0, 0, 0, 0, 0, 0};
    int have = 0;
    while (n < size) {
        uint64_t at = gva + n, cpu = gmmu_translate(at);
        if (!cpu)
            break;
        // The last queried block is reused while cpu stays inside it. Testing cpu < blk.addr first
        // keeps the subtraction from wrapping.
        if (!have || cpu < blk.addr || cpu - blk.addr >= blk.size) {
            mem_query(cpu, &blk);
            have = 1;
        }
        if (blk.state == MS_FREE || blk.state == MS_INACCESSIBLE)
            break;
        n += page_rest(at, size - n);
    }
    // Only the backed prefix is requested and copied. If the first page is already missing, n is 0
    // and the whole of dst is zeroed.
    gmem_need(gva, n);
    gmem_read_raw(gva, dst, n);
    memset((uint8_t *)dst + n, 0, size - n);
}

uint32_t gmem_r32(uint64_t gva)
{
    uint32_t v = 0;
    gmem_read(gva, &v, 4);
    return v;
}

void gmem_write(uint64_t gva, const void *src, uint64_t size)
{
    if (size) {
        gmem_before_write(gva, size);
        gmem_write_raw(gva, src, size);
    }
    // Comes after the copy, so the range is reported only once its new bytes are in place.
    gpu_mem_written(gva, size);
}

void gmem_w32(uint64_t gva, uint32_t value)
{
    gmem_write(gva, &value, 4);
}

uint8_t *gmem_ptr_untracked(uint64_t gva, uint64_t size)
{
    uint64_t cpu = 0;
    // The GPU page table can still point at guest memory that is no longer mapped, hence the
    // second check. Results the renderer still owes are not asked for; gmem_ptr does that first.
    if (size == 0 || gmmu_run(gva, size, &cpu) < size || !mem_range_mapped(cpu, size))
        return nullptr;
    return g_mem + cpu;
}

uint8_t *gmem_ptr(uint64_t gva, uint64_t size)
{
    gmem_need(gva, size);
    return gmem_ptr_untracked(gva, size);
}

void gpu_signal_point(void)
{
    // Zero size stands for the whole address space.
    if (g_gpu_before_write)
        g_gpu_before_write(0, 0);
}

void gpu_release_write(uint64_t gva, const void *data, uint32_t len)
{
    Renderer *r = up();
    if (r && r->release_write) {
        r->release_write(gva, data, len);
        return;
    }
    // Without a release slot, the whole space is announced before the value is written, since the
    // value may tell the game that earlier work is complete.
    gpu_signal_point();
    gmem_write(gva, data, len);
}

// Bytes per pixel. The ranges are inclusive, and a format not listed counts as 4.
uint32_t gpu_color_bpp(uint32_t f)
{
    if (f >= 0xC0 && f <= 0xC5)
        return 16;
    if (f >= 0xC6 && f <= 0xCE)
        return 8;
    if (f >= 0xE8 && f <= 0xF2)
        return 2;
    if (f >= 0xF3 && f <= 0xF7)
        return 1;
    switch (f) {
    case 0xF8:
    case 0xFB:
    case 0xFC: return 2;
    default: return 4;
    }
}

// ---- block-linear layout ----

static uint32_t gob_offset(uint32_t x, uint32_t y)
{
    // Takes x from 0 to 63 and y from 0 to 7. For x = 33, y = 3 the sum is 256 + 64 + 16 + 1 =
    // 337. The low four bits of x pass straight through, which is why 16 aligned bytes are
    // contiguous.
    return ((x >> 5) & 1) << 8 | ((y >> 1) & 3) << 6 | ((x >> 4) & 1) << 5 | (y & 1) << 4 |
           (x & 15);
}

uint64_t bl_offset(uint32_t x, uint32_t y, uint32_t z, uint32_t width_bytes, uint32_t height,
                   uint32_t bh, uint32_t bd)
{
    // Blocks are at most 32 GOBs high or deep; larger fields only keep the shifts defined.
    bh = std::min(bh, 31u);
    bd = std::min(bd, 31u);
    uint64_t gobs_wide = ((uint64_t)width_bytes + 63) >> 6;
    // Rounds up twice, rows to GOBs and GOBs to blocks: height 100 with bh 1 is 13 GOBs, so 7
    // blocks.
    uint64_t blocks_high = ((((uint64_t)height + 7) >> 3) + (1ull << bh) - 1) >> bh;
    uint64_t in_block = 512 * ((((uint64_t)z & ((1ull << bd) - 1)) << bh) +
                               (((uint64_t)y >> 3) & ((1ull << bh) - 1)));
    // Example with width 256, height 64, bh 1, bd 0, x 70, y 20: 4 GOBs wide, GOB row 2 is block
    // row 1, so block = 4 * 1 + 1 = 5. The offset is 5 * 1024 + 0 + 134 = 5254.
    uint64_t block = gobs_wide * (blocks_high * (z >> bd) + ((y >> 3) >> bh)) + (x >> 6);
    return gob_offset(x & 63, y & 7) + in_block + (512ull << (bh + bd)) * block;
}

// Walks a 2D surface's rows in 16-byte pieces; a piece never crosses a 16-byte boundary of
// x, so it stays inside one GOB row.
template <class F>
static void pieces(uint32_t w_bytes, uint32_t h, uint32_t bh, F f)
{
    for (uint32_t y = 0; y < h; y++) {
        for (uint32_t x = 0; x < w_bytes; x += 16) {
            // The last piece of a row is shorter when the width is not a multiple of 16.
            uint32_t n = std::min<uint32_t>(16, w_bytes - x);
            f(x, y, n, bl_offset(x, y, 0, w_bytes, h, bh, 0));
        }
    }
}

// src must cover whole blocks, not just w_bytes * h. At 100 bytes by 10 rows with bh 0, the layout
// spans 2 x 2 GOBs, 2048 bytes, and the last row reads beyond byte 1000.
void deswizzle(uint8_t *dst, uint32_t dst_pitch, const uint8_t *src, uint32_t w_bytes, uint32_t h,
               uint32_t bh)
{
    pieces(w_bytes, h, bh, [&](uint32_t x, uint32_t y, uint32_t n, uint64_t off) {
        memcpy(dst + (uint64_t)y * dst_pitch + x, src + off, n);
    });
}

// Padding in dst beyond the width or height keeps its old contents.
void swizzle(uint8_t *dst, const uint8_t *src, uint32_t src_pitch, uint32_t w_bytes, uint32_t h,
             uint32_t bh)
{
    pieces(w_bytes, h, bh, [&](uint32_t x, uint32_t y, uint32_t n, uint64_t off) {
        memcpy(dst + off, src + (uint64_t)y * src_pitch + x, n);
    });
}

// Frame presentation and pacing (see present.h).
//
// vi_show_buffer runs on the GPU worker inside the buffer queue's presentation, and
// vi_convert_cpu inside the renderer's present under the renderer lock; present_pace runs
// on the dequeuing guest thread and sleeps outside its lock. Guest memory is only read
// through mem_read, after the frame's extent was checked against its memory handle, so a
// game that frees or shrinks the buffer meanwhile gets a black frame, never a fault.
#include "nx/runtime/present.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <utility>

#include "common/utilities/log.h"
#include "nx/gpu/gpu.h"
#include "nx/gpu/gpu_mem.h"
#include "nx/hle/services/nvdrv.h"
#include "nx/memory/memory.h"
#include "nx/runtime/platform/platform.h"
#include "nx/runtime/runtime.h"
#include "nx/runtime/settings.h"

static constexpr uint64_t FRAME_NS = 16666666;
static constexpr uint64_t FRAME_BYTES_MAX = 1ull << 40;

static int quota(std::atomic<int> &n, int max)
{
    return n.fetch_add(1, std::memory_order_relaxed) < max;
}

uint32_t vi_format_bytes(uint32_t fmt)
{
    return fmt == 4 || fmt == 6 || fmt == 7 ? 2 : fmt == 3 ? 3 : 4;
}

static bool block_linear(uint32_t layout)
{
    return layout == 2 || layout == 3;
}

uint64_t vi_frame_bytes(uint32_t w, uint32_t h, uint32_t pitch, uint32_t layout, uint32_t bhl,
                        uint32_t fmt)
{
    if (!w || !h)
        return 0;
    const uint64_t row = (uint64_t)w * vi_format_bytes(fmt);
    uint64_t bytes;
    if (block_linear(layout)) {
        if (bhl > 5)
            return 0;
        const uint64_t gobs_wide = (row + 63) >> 6;
        const uint64_t blocks_high = ((((uint64_t)h + 7) >> 3) + (1u << bhl) - 1) >> bhl;
        bytes = gobs_wide * blocks_high * (512ull << bhl);
    } else {
        bytes = (uint64_t)(h - 1) * pitch + row;
    }
    return bytes <= FRAME_BYTES_MAX ? bytes : 0;
}

void vi_show_buffer(uint32_t nvmap_id, uint32_t offset, uint32_t w, uint32_t h, uint32_t pitch,
                    uint32_t layout, uint32_t bhl, uint32_t fmt, const int32_t crop[4],
                    uint32_t transform)
{
    static std::atomic<int> gone_logs, size_logs;
    uint64_t addr, size;
    if (!nvmap_get_by_id(nvmap_id, &addr, &size)) {
        if (quota(gone_logs, 5))
            logf_(0, "vi: buffer without memory (nvmap %u)\n", nvmap_id);
        return;
    }
    const uint64_t need = vi_frame_bytes(w, h, pitch, layout, bhl, fmt);
    if (!need) {
        if (quota(size_logs, 5))
            logf_(0,
                  "vi: a %ux%u frame (format %u, layout %u, block height %u) can't be read: "
                  "not shown\n",
                  w, h, fmt, layout, bhl);
        return;
    }
    if ((uint64_t)offset + need > size) {
        if (quota(size_logs, 5))
            logf_(0,
                  "vi: a %ux%u frame (format %u, layout %u, pitch %u) at offset %u needs %llu "
                  "bytes, more than the %llu of nvmap %u: not shown\n",
                  w, h, fmt, layout, pitch, offset, (unsigned long long)need,
                  (unsigned long long)size, nvmap_id);
        return;
    }
    if (g_renderer_up && g_renderer && g_renderer->present_buffer)
        g_renderer->present_buffer(addr + offset, w, h, pitch, layout, bhl, fmt, crop, transform);
    g_frames.fetch_add(1);
}

// ---- pacing ----

static PMutex g_pace_lock; // guards g_pace_target; a leaf lock
static uint64_t g_pace_target;

void present_pace_reset(void)
{
    pm_lock(&g_pace_lock);
    g_pace_target = 0;
    pm_unlock(&g_pace_lock);
}

void present_pace(uint32_t interval)
{
    const int limit = g_opt_fps;
    if (limit == 0 || (limit == -1 && interval == 0))
        return;
    const uint64_t period = limit == -1 ? FRAME_NS : (uint64_t)1000000000 / (uint32_t)limit;
    const uint64_t step = period * (limit == -1 ? interval : 1);
    const uint64_t now = plat_ns();
    pm_lock(&g_pace_lock);
    if (g_pace_target) {
        const uint64_t next = g_pace_target + step;
        if (next + period >= now) {
            g_pace_target = next;
            pm_unlock(&g_pace_lock);
            if (next > now)
                plat_sleep_ns((int64_t)(next - now));
            return;
        }
    }
    // The first frame, or one more than a period late: restart from now rather than rush.
    g_pace_target = now;
    pm_unlock(&g_pace_lock);
}

// ---- CPU conversion ----

// A per-thread buffer that only grows; fatal when it cannot.
struct Scratch {
    uint8_t *p = nullptr;
    uint64_t cap = 0;
    ~Scratch() { free(p); }
    uint8_t *get(uint64_t n, uint32_t w, uint32_t h)
    {
        if (n > cap) {
            uint8_t *q = (uint8_t *)realloc(p, n);
            if (!q)
                fatal("Out of memory converting a %ux%u frame", w, h);
            p = q;
            cap = n;
        }
        return p;
    }
};

static uint8_t widen5(uint32_t v)
{
    return (uint8_t)(v << 3 | v >> 2);
}

static uint8_t widen6(uint32_t v)
{
    return (uint8_t)(v << 2 | v >> 4);
}

int vi_convert_cpu(uint64_t addr, uint32_t w, uint32_t h, uint32_t pitch, uint32_t layout,
                   uint32_t bhl, uint32_t fmt, uint8_t *out)
{
    static thread_local Scratch pixels, raw;
    const uint32_t bpp = vi_format_bytes(fmt);
    const uint64_t row = (uint64_t)w * bpp, n = (uint64_t)w * h;
    const uint64_t bytes = vi_frame_bytes(w, h, pitch, layout, bhl, fmt);
    if (!bytes || row > UINT32_MAX)
        return -1;
    // 4-byte pixels are read straight into out: they keep their layout there.
    uint8_t *px = bpp == 4 ? out : pixels.get(row * h, w, h);
    bool ok = true;
    if (block_linear(layout)) {
        uint8_t *src = raw.get(bytes, w, h);
        ok = mem_read(src, addr, bytes) == 0;
        if (ok)
            deswizzle(px, (uint32_t)row, src, (uint32_t)row, h, bhl);
    } else if (pitch == row) {
        ok = mem_read(px, addr, row * h) == 0;
    } else {
        for (uint32_t y = 0; y < h && ok; y++)
            ok = mem_read(px + y * row, addr + (uint64_t)y * pitch, row) == 0;
    }
    if (!ok) {
        for (uint64_t i = 0; i < n; i++) {
            out[4 * i] = out[4 * i + 1] = out[4 * i + 2] = 0;
            out[4 * i + 3] = 0xFF;
        }
        return -1;
    }
    switch (bpp) {
    case 4:
        if (fmt == 5)
            for (uint64_t i = 0; i < n; i++)
                std::swap(out[4 * i], out[4 * i + 2]);
        break;
    case 3:
        for (uint64_t i = 0; i < n; i++) {
            out[4 * i] = px[3 * i];
            out[4 * i + 1] = px[3 * i + 1];
            out[4 * i + 2] = px[3 * i + 2];
            out[4 * i + 3] = 0xFF;
        }
        break;
    default:
        for (uint64_t i = 0; i < n; i++) {
            const uint32_t v = (uint32_t)px[2 * i] | (uint32_t)px[2 * i + 1] << 8;
            uint8_t *o = out + 4 * i;
            if (fmt == 4) {
                o[0] = widen5(v >> 11 & 31);
                o[1] = widen6(v >> 5 & 63);
                o[2] = widen5(v & 31);
            } else if (fmt == 6) {
                o[0] = widen5(v >> 11 & 31);
                o[1] = widen5(v >> 6 & 31);
                o[2] = widen5(v >> 1 & 31);
            } else {
                o[0] = (uint8_t)((v >> 12 & 15) * 17);
                o[1] = (uint8_t)((v >> 8 & 15) * 17);
                o[2] = (uint8_t)((v >> 4 & 15) * 17);
            }
            o[3] = 0xFF;
        }
        break;
    }
    return 0;
}

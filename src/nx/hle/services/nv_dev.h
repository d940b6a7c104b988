// What the GPU driver service's files share: the device handlers behind nv_ioctl, the
// argument words of a control code's scratch copy, and the bounded log lines.
//
// A handler gets the scratch copy of the game's argument (NV_SCRATCH bytes, zero past what
// the game sent) and the length the game's code declares; it reads and writes words at
// fixed offsets inside the scratch only. The extra buffer of commands 11 and 12 stays in
// guest memory and is reached through the locked guest-memory helpers only.
#pragma once

#include <atomic>
#include <stdint.h>
#include <string.h>

#include "nx/hle/services/nvdrv.h"

// A guest buffer named by a request: the extra buffer of an ioctl.
struct NvBuf {
    uint64_t addr;
    uint64_t size;
};

inline uint32_t nv_rd32(const uint8_t *a, uint32_t off)
{
    uint32_t v;
    memcpy(&v, a + off, 4);
    return v;
}

inline uint64_t nv_rd64(const uint8_t *a, uint32_t off)
{
    uint64_t v;
    memcpy(&v, a + off, 8);
    return v;
}

inline void nv_wr32(uint8_t *a, uint32_t off, uint32_t v)
{
    memcpy(a + off, &v, 4);
}

inline void nv_wr64(uint8_t *a, uint32_t off, uint64_t v)
{
    memcpy(a + off, &v, 8);
}

// 1 while a bounded log line still has room (counted atomically, across threads).
inline int nv_quota(std::atomic<int> &n, int max)
{
    return n.fetch_add(1, std::memory_order_relaxed) < max;
}

inline int nv_reached(uint32_t value, uint32_t threshold)
{
    return (int32_t)(value - threshold) >= 0;
}

// The device handlers. `extra` is the ioctl's extra buffer (size 0 when none); `extra_out`
// says its direction.
uint32_t ioctl_nvmap(uint32_t code, uint8_t *a, uint32_t len);
uint32_t ioctl_as(uint32_t code, uint8_t *a, uint32_t len, NvBuf extra); // aslock held
uint32_t ioctl_ctrl(uint32_t code, uint8_t *a, uint32_t len);
uint32_t ioctl_ctrlgpu(uint32_t code, uint8_t *a, uint32_t len, NvBuf extra);
uint32_t ioctl_gpu(NvFile *f, uint32_t code, uint8_t *a, uint32_t len, NvBuf extra, int extra_out);

// The free list of GPU virtual space and the mapping records (aslock held).
uint64_t va_alloc(uint64_t size, uint64_t align); // 0 when nothing fits
void va_take(uint64_t a, uint64_t e);
void va_free(uint64_t a, uint64_t size);
GMap *gmap_add(void);
void gmap_cut(uint64_t gva, uint64_t size);

// State set-up of each file's part, called once by nv_init.
void nv_as_init(void);

// Guest memory mirrored into Vulkan buffers for draws and dispatches (vertex, index and
// constant data, read-only storage buffers), and the renderer's write clock: a page record
// of when the CPU last wrote each guest page, shared by every renderer cache that must know
// whether guest memory changed under a copy.
//
// A mirrored range is one `Vb` entry keyed by its exact GPU start and length. A copy made
// in the current memory epoch is trusted; an older one is checked with the GPU write
// generations, then the write clock, and only then by reading and hashing the guest bytes.
// Content that stays the same moves into a buffer of its own so later uses copy nothing.
//
// The write clock: every query advances g_wclock by one and stamps the pages the kernel's
// write watching reports as written (and the ranges guest memory reported as changed) with
// the new value. Without write watching (the kernel refuses, or KIV_NO_WW is set) every
// query answers -1 and the callers check contents instead.
//
// Invariants: everything here runs under the renderer lock, except vk_mem_changed (any
// thread; its list has a lock of its own, a leaf lock).
#pragma once

#include <volk.h>

#include <stdint.h>

#include "nx/gpu/vk/allocator.h"
#include "nx/gpu/vk/surfaces.h"

// ---- the write clock ----

enum {
    VK_WW_LEAF_PAGES = 1024,
    VK_WW_LEAVES = 32768, // 2^25 pages of 4 KiB: guest addresses below 0x20_0000_0000
    VK_WW_CHANGES = 32,
};

// -1 no answer (no write tracking), 0 no page of the host range (g_mem + guest address) was
// written after clock value `since`, 1 some page was.
int vk_written_since(const uint8_t *host, uint64_t len, uint32_t since);
// The clock's value now: store it before copying guest data, pass it later as `since`.
uint32_t vk_ww_now(void);
// The memory-changed hook: guest memory tells that [cpu, cpu + len) changed.
void vk_mem_changed(uint64_t cpu, uint64_t len);
// -1 not probed yet, 1 write tracking works, 0 off for the rest of the run.
int vk_ww_state(void);
// The platform's write-watch scan the clock asks (tests put a failing one in its place).
extern int (*g_vk_ww_scan)(void *base, uint64_t size, void (*fn)(void *, uint8_t *, uint64_t),
                           void *ctx);

// ---- mirrored buffers ----

struct Vb {
    uint64_t start, len;   // the GPU range
    uint64_t hash;         // content hash of the bytes last copied
    uint64_t shash;        // sampled hash at the last copy
    uint32_t epoch;        // memory epoch at the last successful validation
    uint32_t strict_epoch; // memory epoch at the last strict validation
    uint32_t chk_epoch;    // memory epoch of the last full check
    uint32_t schk;         // memory epoch of the last sampled-hash check
    uint32_t stable;       // consecutive full checks that found the same hash
    uint32_t used;         // present counter at the last use
    uint64_t gw;           // GPU write generation at the last validation
    uint64_t frame;        // submission whose staging ring holds the copy
    int own;               // the copy lives in a buffer of its own
    uint32_t wseen;        // clock value read just before the last copy
    VkBuffer buf;
    VkmAlloc *mem; // of the buffer of its own
    uint64_t off;
    Vb *next;
};

enum { VK_VB_BUCKETS = 65536 };

// 1 with a buffer and offset that hold the guest bytes [gva, gva + len) as the next
// recorded command will see them; 0 on failure (nothing bound): an empty range, one that
// wraps, leaves a mapped GPU page or is longer than a storage buffer may be, or no memory.
// The strict form trusts no copy on its stability alone.
int vk_buf_get(uint64_t gva, uint64_t len, VkBuffer *buf, uint64_t *off);
int vk_buf_get_strict(uint64_t gva, uint64_t len, VkBuffer *buf, uint64_t *off);
// An uncached copy into the frame's staging ring; gva 0 gives len zero bytes (16 when len is
// 0).
int vk_buf_copy(uint64_t gva, uint64_t len, VkBuffer *buf, uint64_t *off);
// Once per present, after the present path counted it in g_vk_present (surfaces.h):
// eviction of entries unused for 600 presents, and the statistics.
void vk_buf_frame(void);

// Counters kept always (cheap) for tests and the statistics lines.
struct VkBufCounters {
    uint64_t copies;      // guest ranges read and hashed
    uint64_t staged;      // bytes staged by the cache
    uint64_t owned;       // bytes copied into buffers of their own
    uint64_t bound;       // bytes bound from entries
    uint64_t uncached;    // bytes of uncached copies
    uint64_t zero;        // of those, zero-filled
    uint64_t calls, peak; // uncached copies and the largest
    uint64_t refused;     // requests refused before any copy
};
extern VkBufCounters g_vk_buf;

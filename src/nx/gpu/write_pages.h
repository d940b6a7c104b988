// GPU write generations: every write the emulated GPU makes to memory and every change of
// the GPU page table stamps the pages it touched with a new, ever-increasing generation,
// both by GPU virtual page and by guest page. A copy of memory made at generation g is
// stale when any of its pages carries a stamp greater than g.
//
// Invariants:
// - Generations only grow; g_gw_gen is the latest one handed out.
// - A table covers page numbers below 2^28 (addresses below 1 TiB); a write that reaches
//   beyond, or that cannot be recorded page by page, raises the table's `far` instead, so
//   every later test with an older generation answers "written".
// - A leaf is fully zeroed before it is published; leaf pointers and generations are
//   single aligned stores, so the lock-free readers (KIV_GPU_WRITE_LOCKFREE) see either
//   the old or the new value, never a torn one.
#pragma once

#include <atomic>
#include <stdint.h>

#include "nx/runtime/platform/platform.h"

enum {
    WP_PAGE_BITS = 12,
    WP_LEAF_PAGES = 4096,
    WP_GROUP_PAGES = 64,
    WP_LEAVES = 65536,
};
#define WP_PAGE_LIMIT (1ull << 28) // first page number a table does not cover

struct WritePageLeaf {
    uint64_t max;                                       // latest generation in the leaf
    uint64_t group_max[WP_LEAF_PAGES / WP_GROUP_PAGES]; // latest per group of 64 pages
    uint64_t gen[WP_LEAF_PAGES];                        // generation per page
};

struct WritePages {
    WritePageLeaf *leaf[WP_LEAVES]; // indexed by page number >> 12; created on first stamp
    uint64_t far; // latest write at or past page 2^28, or not recorded page by page
};

extern std::atomic<uint64_t> g_gw_gen;
extern WritePages g_gw_va;                  // by GPU virtual page
extern WritePages g_gw_phys;                // by guest page
extern std::atomic<uint64_t> g_gw_phys_gen; // latest write that stamped g_gw_phys
// Guards both tables and the stamps. Taken after the address-space lock; a leaf lock.
extern PMutex g_gwlock;

// Both stamp [gva, gva + size) as written by the GPU; the second is the entry for writes
// made by shaders.
void gpu_mem_written(uint64_t gva, uint64_t size);
void gpu_mem_written_shader(uint64_t gva, uint64_t size);
uint64_t gpu_mem_generation(void);
// 1 when a page of [gva, gva + size) was stamped after `since`, by GPU virtual page or
// through the guest pages the range maps to.
int gpu_mem_dirty_since(uint64_t since, uint64_t gva, uint64_t size);

// The table steps (g_gwlock held by the caller, or lock-free reading for the test).
void write_pages_stamp(WritePages *t, uint64_t addr, uint64_t size, uint64_t gen);
int write_pages_since(const WritePages *t, uint64_t since, uint64_t addr, uint64_t size);

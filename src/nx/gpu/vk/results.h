// Results the host GPU owes guest memory: the set of guest pages with pending results, the
// write-back of only the bytes a shader changed, and the overlap test of two GPU ranges by
// address or by the guest pages behind them.
#pragma once

#include <stdint.h>

// Guest pages with pending results, counted per page. Pages from 1 TiB of guest address on
// are only counted in `outside`.
#define PEND_LEAVES 65536u
#define PEND_LEAF_PAGES 4096u
#define PEND_OUTSIDE_PAGE 0x10000000ull

struct PendLeaf {
    uint32_t count[PEND_LEAF_PAGES];
    uint16_t group[PEND_LEAF_PAGES / 64]; // pages with a nonzero count per run of 64
    uint32_t pages;                       // pages with a nonzero count in the leaf
};

struct PendPages {
    PendLeaf *leaf[PEND_LEAVES]; // allocated on first use, never freed
    uint64_t total;
    uint64_t outside;
};

// The compute side's pending pages.
extern PendPages g_pages;

// Adds delta to the count of every mapped guest page of [gva, gva + size).
void pend_add(PendPages *t, uint64_t gva, uint64_t size, int delta);
// 1 when a page of the range has a nonzero count.
int pend_hit(const PendPages *t, uint64_t gva, uint64_t size);
int pend_empty(const PendPages *t);

// Writes back the bytes of [addr, addr + size) that the GPU changed (res differs from org)
// and the guest did not (guest memory still equals org).
void vk_write_changed(uint64_t addr, const uint8_t *res, const uint8_t *org, uint32_t size);
// Raised while this thread writes results into guest memory, so that the before-write
// hooks it triggers do not land results again.
void vk_result_begin(void);
void vk_result_end(void);
int vk_result_landing(void);

// 1 when two GPU ranges overlap by address or share a guest page.
int vk_backing_overlap(uint64_t a, uint64_t an, uint64_t b, uint64_t bn);

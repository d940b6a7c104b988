// The device-address map of the video engines: memory handles that the game maps for NVDEC
// and VIC get a 32-bit device address, through which jobs name their buffers.
//
// Invariants:
// - g_iom holds at most IOM_MAX entries sorted by `iova`; each entry occupies iova_span of
//   its size (the size rounded up to 64 KiB, plus a 64 KiB gap), and no two spans overlap.
// - Every span starts at or above IOVA_BASE and ends at or below IOVA_END.
// - Entries outlive the channels; they go only when their handle is forgotten.
// - A device address resolves to a guest address, never to a host pointer: the engines move
//   bytes through the guarded guest-memory helpers, so a range the game unmaps meanwhile
//   makes a job fail instead of the host fault.
#pragma once

#include <stdint.h>

#include "nx/runtime/platform/platform.h"

#define IOVA_BASE 0x10000000ull
#define IOVA_END 0x100000000ull

enum { IOM_MAX = 1024 };

struct IoMap {
    uint32_t iova; // device address of the mapping
    uint32_t size; // byte size of the handle's memory
    uint64_t addr; // guest address of the handle's memory
    uint32_t h;    // memory handle id
};

extern IoMap g_iom[IOM_MAX];
extern int g_niom;
// Guards g_iom and g_niom. Taken after the video lock g_hlk; the GPU driver service's handle
// lock is taken inside it (nvmap_get).
extern PMutex g_iomlk;

// The bytes a mapping of `size` bytes occupies in the device space (64-bit, never wraps).
uint64_t iova_span(uint64_t size);
// Maps one memory handle: 0 with *iova set, 4 when the handle has no memory, 6 when the map
// is full or out of room; *iova is 0 on failure.
uint32_t iova_map(uint32_t handle, uint32_t *iova);
// The guest address of [iova, iova + len) when the whole range lies inside the mapped bytes
// of one entry (not its gap); 0 when len is 0 or the range is not mapped.
uint64_t iova_addr(uint64_t iova, uint64_t len);
// Removes every entry of the handle, keeping the order of the others.
void iova_forget(uint32_t handle);

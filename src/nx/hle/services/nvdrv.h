// The GPU driver service: the device files the game opens by path ("/dev/nvmap",
// "/dev/nvhost-as-gpu", "/dev/nvhost-ctrl", "/dev/nvhost-ctrl-gpu", "/dev/nvhost-gpu" and
// the two video devices), their control codes, and what the rest of the system uses of
// them: memory handles, the GPU page table, syncpoints and the presentation hand-off.
//
// Everything lives in one global record, `nv`. Results of control codes are NvResult
// codes carried in the reply payload while the IPC result stays 0.
//
// Lock order: submit_lk, then sync_lk; `lock` (files and handles) is taken alone and never
// held while a device handler runs; aslock serialises the address-space codes and is taken
// before the renderer's mapping hooks and g_gwlock; nvev_lk is taken after sync_lk is
// released, and before the kernel lock (events are signalled under it).
#pragma once

#include <atomic>
#include <stdint.h>

#include "nx/runtime/platform/platform.h"

struct KEvent;
struct H1Ch;
struct SvcObj;

enum {
    DEV_NONE = 0,
    DEV_NVMAP = 1,
    DEV_AS = 2,
    DEV_CTRL = 3,
    DEV_CTRLGPU = 4,
    DEV_GPU = 5,
    DEV_NVDEC = 6,
    DEV_VIC = 7,
    DEV_OTHER = 8,
};

// NvResult codes.
enum : uint32_t {
    NV_OK = 0,
    NV_BAD_HANDLE = 1, // not a valid handle, or not found
    NV_BAD_ARG = 4,
    NV_TIMEOUT = 5, // timed out, or the wait is pending
    NV_NO_ROOM = 6,
    NV_BAD_FD = 8,
    NV_NO_FILE = 0x30003,
};

enum {
    NV_FILES = 256,
    NV_EVENTS = 64,
    NV_HANDLES = 8192, // handle numbers 1..8191
    NV_SYNCPTS = 256,
    NV_SYNCPT_ALLOC = 128, // ids below this can be allocated (from NV_SYNCPT_FIRST)
    NV_SYNCPT_FIRST = 20,
    NV_SCRATCH = 0x4000, // the copy of one control code's argument
};

// The GPU address space: 40 bits, of which the game's own reservations start at 16 GiB.
#define NV_VA_LIMIT 0x10000000000ull
#define NV_VA_FREE_START 0x400000000ull

struct NvFile {
    int dev;         // DEV_*, 0 = free slot
    uint32_t syncpt; // the channel syncpoint of a GPU channel file, 0 until first needed
    uint64_t user_data;
    KEvent *ev[4];  // entries 1..3: the file's own events, one reference each
    H1Ch *h1x;      // video channel of a video device file
    uint32_t users; // control codes in flight
    int closed;     // closed while codes were in flight: the last one releases the file
};

struct NvEvent {
    KEvent *ev; // created on first use, kept for the whole run
    uint32_t id;
    uint32_t thresh;
    int armed;
};

struct NvMapH {
    uint32_t size;
    uint32_t align;
    uint32_t heap;
    uint32_t flags;
    uint8_t kind;
    uint64_t addr; // guest address
    uint32_t id;   // equal to the handle number
    int alive;
    int allocated;
    uint32_t refs;
};

// One leaf of the GPU page table: entries for 4,096 pages (16 MiB). An entry holds the
// guest page address in bits 12..63, a run hint in bits 1..11 (how many following entries
// of the leaf continue the same guest memory; 0 = not known) and the valid bit 0.
struct GmmuLeaf {
    std::atomic<uint64_t> e[4096];
};
enum { GMMU_LEAVES = 65536, GMMU_HINT_MAX = 2047 };

struct VaRange {
    uint64_t a, e; // [a, e)
};

struct GMap {
    uint64_t gva;
    uint64_t size;
    uint64_t cpu;  // guest address
    uint64_t base; // the address of the mapping call that made it (unmap takes it whole)
    uint64_t va;   // the virtual space this mapping allocated itself, 0 for a reservation
};

struct Nv {
    NvFile nvf[NV_FILES]; // descriptor = index; slot 0 is never used
    NvEvent nvev[NV_EVENTS];
    NvMapH nvh[NV_HANDLES]; // index = handle number; 0 is never given out
    uint32_t nvh_next;      // next never-used number
    uint32_t nvh_free[NV_HANDLES];
    uint32_t nvh_nfree;
    PMutex lock; // guards nvf and the handle table

    std::atomic<GmmuLeaf *> gmmu[GMMU_LEAVES]; // read without a lock; leaves never freed
    PMutex aslock; // serialises the address-space codes; guards gmaps and vafree
    GMap *gmaps;
    int ngmaps, capgmaps;
    std::atomic<uint32_t> big_page_bits;
    VaRange *vafree;
    int nvafree, capvafree;
    int va_ready;

    std::atomic<uint32_t> syncpt[NV_SYNCPTS];     // changed only by atomic add
    std::atomic<uint32_t> syncpt_max[NV_SYNCPTS]; // the highest value promised so far
    PCond sync_cv;
    PMutex sync_lk; // guards the maxima's updates, the flags below and every wait
    uint8_t syncpt_used[NV_SYNCPT_ALLOC];
    uint8_t syncpt_gpu[NV_SYNCPT_ALLOC]; // the id's increments come from a GPU channel
    PMutex submit_lk;                    // serialises submissions and presentation hand-offs
    PMutex nvev_lk;                      // guards nvev
};
extern Nv nv;

// Start-up: the state and the four service names.
void nv_init(void);
// One session's object; every session shares the one set of files.
SvcObj *new_nvdrv(void);

// Memory handles, for the video engines and the display path.
// 1 with the handle's address and size when it is alive and allocated, else 0 and zeros.
int nvmap_get(uint32_t handle, uint64_t *addr, uint64_t *size);
// The address of the alive handle with that id; 0 when none or not allocated.
uint64_t nvmap_addr_by_id(uint32_t id);
// The same with the handle's size: 1 when found, else 0 and zeros.
int nvmap_get_by_id(uint32_t id, uint64_t *addr, uint64_t *size);

// The GPU page table, read without a lock.
uint64_t gmmu_translate(uint64_t gva); // guest address, 0 when unmapped
// The guest address of gva in *cpu and how many bytes from gva (at most max) stay
// contiguous in guest memory; 0 when max is 0 or gva is unmapped.
uint64_t gmmu_run(uint64_t gva, uint64_t max, uint64_t *cpu);
// Past an unmapped gva: the next address worth translating (the next page, or the next
// leaf when this one was never created); 0 past the end of the space.
uint64_t gmmu_next(uint64_t gva);
// Changes of the page table (aslock held by the control codes). Ranges are in whole
// pages; one that wraps or leaves the space, or whose guest side leaves guest memory, is
// refused (-1) before any entry is written.
int gmmu_map(uint64_t gva, uint64_t cpu, uint64_t size);
int gmmu_unmap(uint64_t gva, uint64_t size, int own, uint64_t cpu);

// Syncpoints. A value v has reached threshold t when (int32_t)(v - t) >= 0.
uint32_t syncpt_read(uint32_t id);
void syncpt_add(uint32_t id, uint32_t n);
void syncpt_incr(uint32_t id);
// 1 when reached within timeout_ns (negative: no limit, 0: just test).
int syncpt_wait(uint32_t id, uint32_t threshold, int64_t timeout_ns);
void nv_events_check(void);
uint32_t syncpt_alloc(void);
void syncpt_free(uint32_t id);
uint32_t gpu_channel_syncpt(NvFile *f);
void gpu_channel_retire(uint32_t channel);
// Queues fn(arg) on the GPU worker once the fences (at most 4; id 0xFFFFFFFF = none) are
// met: fences of a channel within its promise run behind that channel's queued work, the
// others are waited for here, at most 1 s.
void nv_gpu_call_after(uint32_t n, const uint32_t *ids, const uint32_t *values, void (*fn)(void *),
                       void *arg);

// Supervisor calls: the dispatcher that generated code reaches through RtAPI's svc slot,
// the AArch32 register map onto it, the ring of recent calls, and the kernel operations
// behind the synchronisation, memory and information calls.
//
// Invariants:
// - Every call runs on the calling guest thread, which holds its core on entry. Calls
//   that block leave the core; the dispatcher's exit takes one back before returning to
//   guest code, so guest code never runs without a core.
// - Guest memory a call reads or writes on the game's behalf (answer records, names,
//   handle arrays, synchronisation words) is reached only through the guest-memory access
//   helpers, which check and access under the memory lock; a bad pointer, or one unmapped
//   by another thread meanwhile, answers KRC_BAD_ADDRESS instead of faulting the host.
// - Nothing here allocates guest memory while holding g_klock: mapping changes call the
//   renderer's hooks, which may signal kernel events.
#pragma once

#include <atomic>
#include <stdint.h>

#include "nx/runtime/module_abi.h"

struct KThread;
struct KObj;

// The console's result codes used by the calls (module 1, description << 9).
enum : uint32_t {
    KRC_NOT_IMPLEMENTED = 0x4201,
    KRC_BAD_SIZE = 0xCA01,
    KRC_BAD_ADDRESS = 0xCC01,
    KRC_NO_MEMORY = 0xD001,
    KRC_BAD_MEMORY = 0xD401, // range wraps, memory not in the required state, mapping failed
    KRC_BAD_REGION = 0xDC01,
    KRC_BAD_PRIORITY = 0xE001,
    KRC_BAD_CORE = 0xE201,
    KRC_BAD_COMBINATION = 0xE801,
    KRC_TIMED_OUT = 0xEA01,
    KRC_CANCELLED = 0xEC01,
    KRC_TOO_MANY = 0xEE01,
    KRC_BAD_ENUM = 0xF001,
    KRC_NOT_FOUND = 0xF201,
    KRC_BUSY = 0xF401,
    KRC_BAD_STATE = 0xFA01,
    KRC_LIMIT = 0x10801,
};

// One entry of the ring of recent calls.
struct SvcRec {
    uint32_t imm;  // call number
    uint32_t res;  // w0 after the call
    uint64_t lr;   // x30 after the call
    uint64_t a[4]; // x0..x3 at entry
    uint64_t o1;   // x1 after the call
};

enum { SVC_RING = 64 };
// Written without a lock; entries may be overwritten while a dump prints them.
extern SvcRec g_svc_ring[SVC_RING];
extern std::atomic<uint32_t> g_svc_ring_n; // calls recorded so far; entry = n & 63

// The AArch32 register map: which AArch32 registers carry each 64-bit argument.
struct Reg32 {
    uint8_t x;  // the 64-bit register number
    uint8_t lo; // AArch32 register of the low half
    uint8_t hi; // register of the high half, 255 = none
};

struct Svc32 {
    uint8_t imm;
    uint8_t nin;
    uint8_t nout;
    Reg32 in[6];
    Reg32 out[3];
};

enum { SVC32_ROWS = 20 };
extern const Svc32 g_svc32[SVC32_ROWS];

// Chooses how the dispatcher and the pause calls order their handshake; once, at start,
// before any guest thread (kernel_init).
void svc_fences_init(void);

// The dispatcher (RtAPI's svc slot) and the AArch32 entry.
KIV_ABI void kiv_svc(CPU *c, uint32_t imm);
void kiv_svc32(KivArmCPU *a, uint32_t imm);

// Pause and context steps, with g_klock held. at: 1 the entry, 2 the exit of a call.
void park_nl(KThread *t, int at);
void wait_stopped_nl(KThread *self, KThread *target);
enum { THREAD_CONTEXT_SIZE = 800 };
void thread_context_nl(KThread *target, uint8_t *out);

// 1 when [a, a + n) lies inside the address space and in mapped blocks; n = 0 is always 1.
int svc_guest_ok(uint64_t a, uint64_t n);

// Synchronisation. Time-outs in nanoseconds: 0 do not wait, negative no limit.
uint32_t svc_arbitrate_lock(KThread *t, uint32_t owner, uint64_t addr, uint32_t tag);
uint32_t svc_arbitrate_unlock(uint64_t addr);
uint32_t svc_wait_cv(KThread *t, uint64_t maddr, uint64_t key, uint32_t tag, int64_t timeout);
uint32_t svc_signal_cv(uint64_t key, int32_t count);
uint32_t svc_wait_addr(KThread *t, uint64_t addr, uint32_t type, int32_t value, int64_t timeout);
uint32_t svc_signal_addr(uint64_t addr, uint32_t type, int32_t value, int32_t count);
uint32_t svc_wait_sync(KThread *t, uint64_t hptr, uint32_t n, int64_t timeout, uint32_t *out_idx);
void prio_set_base_nl(KThread *t, int prio);

// Memory.
uint32_t svc_query(uint64_t info, uint64_t addr);
uint32_t svc_map_memory(uint64_t dst, uint64_t src, uint64_t size);
uint32_t svc_unmap_memory(uint64_t dst, uint64_t src, uint64_t size);
uint32_t svc_set_heap_size(uint64_t size);
uint32_t svc_map_physical(uint64_t a, uint64_t s);
uint32_t svc_unmap_physical(uint64_t a, uint64_t s);
uint32_t svc_map_shm(uint32_t h, uint64_t addr, uint64_t size, uint32_t perm);
uint32_t svc_unmap_shm(uint32_t h, uint64_t addr, uint64_t size);
uint32_t svc_create_tmem(uint64_t addr, uint64_t size, uint32_t perm, uint32_t *out_h);
void tmem_destroy(KObj *o);

// The memory budget from `memory_gb` and what the game uses of it.
uint64_t mem_total(void);
uint64_t used_memory(void);
// "heap %llu MB, mapped physical memory %llu MB, used %llu MB of %llu MB".
void mem_report(char *out, int n);

uint32_t svc_get_info(uint32_t id0, uint32_t h, uint64_t id1, uint64_t *out);

// Guest memory: the game's whole address space is one flat host reservation, so a guest
// address is a byte offset from g_mem (no page table, no translation). What the console
// keeps per page (state, permission, attribute) is kept here as a sorted table of mapped
// ranges; gaps are free memory.
//
// Invariants:
// - The block table is sorted by address, has no overlaps and is always in merged form
//   (no two touching neighbours agree in state, perm, attr, ipc and dev).
// - A mapped range is committed host memory; an unmapped one is decommitted, so memory
//   reads zero when it is first mapped.
// - Every range operation rounds the address down and the size up to 4 KiB.
// - Mapping changes are wrapped in the renderer's hooks, taken outside g_memlock.
// - Host code touches guest memory on the game's behalf only through the access helpers
//   below (or memory it owns and the game cannot unmap, such as thread-local pages): they
//   check the range and access it under g_memlock, so a guest thread that unmaps or
//   shrinks the range at the same time cannot make the host fault.
#pragma once

#include <atomic>
#include <stdint.h>

#include "nx/runtime/platform/platform.h"

// Size of the host reservation; every guest address is below it.
#define GUEST_SPACE 0x2000000000ull

extern uint8_t *g_mem;

struct MemLayout {
    uint64_t base; // lowest usable address
    uint64_t end;  // end of the address space
    uint64_t heap;
    uint64_t heap_size;
    uint64_t alias;
    uint64_t alias_size;
    uint64_t stack;
    uint64_t stack_size;
    uint64_t kern; // region for kernel-owned pages (thread-local storage)
    uint64_t kern_end;
};
extern MemLayout g_layout;

struct MemBlock {
    uint64_t addr;
    uint64_t size;
    uint32_t state;
    uint32_t perm;
    uint32_t attr; // bit 0: borrowed (source of a map, transfer memory, code image)
    uint32_t ipc;
    uint32_t dev;
};
// What mem_query answers: one block or one gap.
typedef MemBlock MemInfo;

// The console's memory states; the low byte is the number the game sees.
enum : uint32_t {
    MS_FREE = 0,
    MS_IO = 0x182001,
    MS_STATIC = 0x42002,
    MS_CODE = 0x4DC7E03,
    MS_CODEDATA = 0x7FEBD04,
    MS_NORMAL = 0x77EBD05,
    MS_SHARED = 0x4402006,
    MS_ALIASCODE = 0x4DD7E08,
    MS_ALIASCODEDATA = 0x7FFBD09,
    MS_IPC = 0x45C3C0A,
    MS_STACK = 0x45C3C0B,
    MS_TLS = 0x400000C,
    MS_TRANSFERED = 0x55C3C0D,
    MS_SHAREDTRANSFERED = 0x45C380E,
    MS_SHAREDCODE = 0x440380F,
    MS_INACCESSIBLE = 16,
    MS_KERNEL = 19,
    MS_GENCODE = 0x4402214,
    MS_CODEOUT = 0x4402015,
};

enum : uint32_t {
    PERM_NONE = 0,
    PERM_R = 1,
    PERM_W = 2,
    PERM_RW = 3,
    PERM_X = 4,
    PERM_RX = 5,
    PERM_DONTCARE = 0x10000000,
};

// Results of this module.
enum {
    MEM_BADSTATE = -1, // outside the address space, overlap, or not in the required state
    MEM_NOMEM = -2,    // host memory or table growth failed
    MEM_LIMIT = -3,    // budget exceeded, or no free room for a code mapping
};

struct MemCodeMap {
    uint64_t base;   // result: guest address of the code mapping
    uint64_t source; // the image in the game's memory
    uint64_t size;
    uint64_t bss; // address of the bss memory
    uint64_t bss_size;
};

// Accounting. g_heap_size and g_phys_mapped change only under g_memlock and are read
// without it by the memory information calls.
extern std::atomic<uint64_t> g_heap_size;
extern std::atomic<uint64_t> g_phys_mapped;
extern uint64_t g_heap_max;    // heap cap from `heap_max_mb`, 0 = none
extern uint64_t g_code_memory; // size of the loaded executables
extern uint64_t g_main_stack_size;

// Guards the block table. Lock order: after g_klock; the renderer hooks run outside it.
extern PMutex g_memlock;
extern thread_local int t_memlock_held; // 1 while this thread holds g_memlock

void mem_init(void);
void mem_layout32(uint32_t aspace);

int mem_map(uint64_t a, uint64_t s, uint32_t state, uint32_t perm);
int mem_unmap(uint64_t a, uint64_t s);
int mem_set_state(uint64_t a, uint64_t s, uint32_t state, uint32_t perm); // 0xFFFFFFFF keeps
int mem_set_attr(uint64_t a, uint64_t s, uint32_t mask, uint32_t attr);
// Marks the page-rounded range borrowed (attribute bit 0) with permission perm, when every
// byte of it is mapped and none of it is borrowed yet; else MEM_BADSTATE and no change. A
// range lent twice could never be given back whole.
int mem_borrow(uint64_t a, uint64_t s, uint32_t perm);
void mem_query(uint64_t a, MemBlock *out);
uint64_t mem_find_free(uint64_t lo, uint64_t hi, uint64_t size, uint64_t align);
// 1 when every byte of [a, a + s) lies in mapped blocks (s = 0: a itself), else 0.
int mem_range_mapped(uint64_t a, uint64_t s);
uint64_t kmem_alloc(uint64_t size, uint32_t state, uint32_t perm);
int mem_heap_set(uint64_t size, uint64_t budget);
int mem_map_physical(uint64_t a, uint64_t s, uint64_t budget);
int mem_unmap_physical(uint64_t a, uint64_t s);
int mem_map_code(MemCodeMap *m);
int mem_unmap_code(MemCodeMap *m);

// Guest memory access for host code. Each checks that the whole range lies in mapped
// blocks and performs the access under g_memlock (taken unless this thread holds it), so
// the check and the access cannot be separated by an unmap. A range that is not mapped
// answers MEM_BADSTATE and nothing is read or written; n = 0 always succeeds.
int mem_read(void *dst, uint64_t a, uint64_t n);
int mem_write(uint64_t a, const void *src, uint64_t n);
// Copies guest memory to guest memory; both ranges must be mapped.
int mem_copy(uint64_t dst, uint64_t src, uint64_t n);
// Fills [a, a + n) with zero bytes.
int mem_zero(uint64_t a, uint64_t n);
// Sequentially consistent operations on a 4-byte aligned guest word (the game changes
// its synchronisation words concurrently without the kernel). MEM_BADSTATE when the word
// is misaligned or not mapped.
int mem_load32(uint64_t a, uint32_t *out);
int mem_store32(uint64_t a, uint32_t v);
int mem_xchg32(uint64_t a, uint32_t v, uint32_t *old);
// 1 when the word held *expected and now holds desired; 0 when it held another value,
// which is stored into *expected; MEM_BADSTATE as above.
int mem_cas32(uint64_t a, uint32_t *expected, uint32_t desired);
// For rings the game reads without a lock while the host writes them: mem_publish64 stores
// n 8-byte words at the 8-byte aligned a, each an atomic release store (so a reader that
// sees one of them also sees everything written before the call); mem_xchg64 swaps one
// word with full ordering. MEM_BADSTATE when misaligned or not mapped.
int mem_publish64(uint64_t a, const uint64_t *src, uint64_t n);
int mem_xchg64(uint64_t a, uint64_t v, uint64_t *old);

// Kernel objects, the process-wide handle table, the kernel lock, sleeping and waking,
// and the event and shared-memory objects that services hand to the game.
//
// Invariants:
// - Every kernel object starts with a KObj header; refs is atomic and the last
//   kobj_unref calls destroy (which frees the object), never under g_klock.
// - A handle is the slot (1..4095) in bits 0-14 and the slot's generation (1..0x7FFF) in
//   bits 15-29, so a closed slot's old value never resolves to the slot's next object.
// - g_klock guards the handle table, every waiter list, every thread's wait bookkeeping
//   and event states. Lock order: g_klock, then the scheduler lock, then g_memlock.
#pragma once

#include <atomic>
#include <stdint.h>

#include "nx/runtime/platform/platform.h"

struct KThread;

enum {
    KO_NONE = 0,
    KO_EVENT = 1,
    KO_THREAD = 2,
    KO_SESSION = 3,
    KO_PORT = 4,
    KO_SHMEM = 5,
    KO_TMEM = 6,
    KO_PROCESS = 7,
    KO_RESLIMIT = 8,
    KO_CODEMEM = 9,
    KO_SERVER = 10,
    KO_WEVENT = 11,
};

struct KObj {
    int type;
    std::atomic<int> refs;
    void (*destroy)(KObj *o);    // null: nothing to free
    int (*is_signaled)(KObj *o); // null: cannot be waited on
    KThread **waiters;           // unordered; under g_klock
    int nwait, capwait;
    const char *name; // not copied: a text that outlives the object
};

struct KEvent {
    KObj o;
    int signaled; // under g_klock
};

// The writable side of a user event; holds one reference of ev.
struct KWEvent {
    KObj o;
    KEvent *ev;
};

struct KShmem {
    KObj o;
    uint64_t size;  // multiple of 4 KiB
    uint8_t *host;  // zeroed backing while not mapped
    uint64_t gaddr; // guest mapping, 0 when not mapped
    uint64_t gsize;
    uint32_t perm;
};

struct KTmem {
    KObj o;
    uint64_t addr;
    uint64_t size;
    uint32_t perm;
};

// The console's invalid-handle result.
#define KRC_BAD_HANDLE 0xE401u

// Pseudo-handles of the calling thread and of the process.
#define H_CUR_THREAD 0xFFFF8000u
#define H_CUR_PROCESS 0xFFFF8001u

enum { H_SLOTS = 4096 };

// The kernel lock; taken before the scheduler lock and before g_memlock.
extern PMutex g_klock;
extern KObj g_process;

void kobj_ref(KObj *o);
void kobj_unref(KObj *o);

// The asymmetric fence of the lock-free paths: frequent code orders its accesses with a
// compiler fence only, and the rare side calls kernel_fence_others, which makes every
// thread of the process run a full fence (an expedited membarrier). kernel_fences_init
// decides once, at start, whether the host offers it; without it those paths take locks
// or full fences instead.
void kernel_fences_init(void);
extern bool g_kernel_asym; // set once by kernel_fences_init, before guest threads start
inline bool kernel_asym_fence(void)
{
    return g_kernel_asym;
}
void kernel_fence_others(void);

uint32_t h_new(KObj *o);
// h_get and h_get_type hold no reference: only for objects that are never freed
// (threads, the process). Everything else is looked up with h_get_ref and released with
// kobj_unref after use, so a concurrent close cannot free it meanwhile.
KObj *h_get(uint32_t h);
KObj *h_get_nl(uint32_t h);
KObj *h_get_type(uint32_t h, int type);
KObj *h_get_ref(uint32_t h, int type); // type 0 accepts any
uint32_t h_close(uint32_t h);          // 0 or KRC_BAD_HANDLE

// With g_klock held.
void waiter_add(KObj *o, KThread *t);
void waiter_del(KObj *o, KThread *t);
void wake(KThread *t, int result);
void kobj_signal_nl(KObj *o);
// Leaves t's core and waits for a wake: 1 when woken, 0 on time-out (negative: no limit).
// The core is taken back by the caller (the supervisor-call exit).
int sleep_nl(KThread *t, int64_t timeout_ns);

KEvent *kevent_new(const char *name); // name is kept, not copied
void kevent_signal(KEvent *e);
void kevent_clear(KEvent *e);

// For services.
uint32_t new_event(uint32_t *out_handle, const char *name, int signaled);
KEvent *owned_event(const char *name);
uint32_t ev_handle(KEvent *e);

KShmem *kshmem_new(uint64_t size, const char *name);
// The object's contents: its guest mapping while mapped, else the host buffer. The
// pointer stays valid only while the mapping cannot change: use it to fill an object
// before the game gets a handle to it.
uint8_t *kshmem_ptr(KShmem *s);
// Copies into or out of the object at off, wherever its contents live at that moment:
// under g_klock, which the map and unmap calls hold while they move the contents, so a
// game that unmaps the object meanwhile never makes the copy fault. 0, or -1 for a range
// outside the object.
int kshmem_write(KShmem *s, uint64_t off, const void *src, uint64_t n);
int kshmem_read(KShmem *s, uint64_t off, void *dst, uint64_t n);
// The same for rings the game reads without a lock (see mem_publish64): n 8-byte words at
// the 8-byte aligned off, each an atomic release store; and one word swapped with full
// ordering (its old value into *old when old is not null). -1 for a misaligned range or
// one outside the object.
int kshmem_publish(KShmem *s, uint64_t off, const uint64_t *src, uint64_t n);
int kshmem_xchg64(KShmem *s, uint64_t off, uint64_t v, uint64_t *old);

#include "nx/hle/kernel/thread.h"

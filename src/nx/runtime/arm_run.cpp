// The AArch32 adapter and run loop (see arm_run.h).
#include "nx/runtime/arm_run.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "common/cpu/arm/arm_exec.h"
#include "common/utilities/log.h"
#include "nx/hle/kernel/dumps.h"
#include "nx/hle/kernel/thread.h"
#include "nx/hle/svc/svc.h"
#include "nx/memory/memory.h"
#include "nx/runtime/guest_clock.h"
#include "nx/runtime/hints.h"
#include "nx/runtime/platform/pe_image.h"
#include "nx/runtime/platform/platform.h"
#include "nx/runtime/runtime.h"

namespace {

constexpr uint32_t k_counter_hz = 19200000;

// Holds a block outside [g_lo, g_hi), which has no slot in the tables; find_or_compile searches
// the list under g_jit_lock. A Thumb block at 0x5000 has the key 0x5001, which keeps it apart from
// an A32 block at the same address.
struct Extra {
    uint32_t key; // address | 1 for Thumb
    KivArmBlock fn;
};

KivModule g_view;
Extra *g_extra;
size_t g_nextra, g_capextra;
KivArmExec *g_jit;
PMutex g_jit_lock;

const KivArmRt k_arm_rt = {rt_undefined, rt_coproc};

// Slots are written once under g_jit_lock and read without it.
KivArmBlock slot_get(KivArmBlock *s)
{
    // Pairs with the release in slot_set: a thread that sees the pointer also sees everything
    // written before it was stored.
    return __atomic_load_n(s, __ATOMIC_ACQUIRE);
}
void slot_set(KivArmBlock *s, KivArmBlock fn)
{
    __atomic_store_n(s, fn, __ATOMIC_RELEASE);
}

KivArmBlock *slot_of(uint32_t pc, int thumb)
{
    // A null answer means the address has no slot, not that it has no code. With g_lo = 0x200000,
    // pc = 0x200008 is entry 2 of g_a32 but entry 4 of g_t32, as Thumb instructions can start at
    // every second byte.
    if (pc < g_lo || pc >= g_hi)
        return nullptr;
    return thumb ? &g_t32[(pc - g_lo) / 2] : &g_a32[(pc - g_lo) / 4];
}

[[noreturn]] void stop_game(KThread *t, uint32_t pc, const char *reason, uint32_t detail)
{
    logf_(0, "\n*** The game's thread %llu stopped at %x: %s (%x) ***\n", (unsigned long long)t->id,
          pc, reason, detail);
    kernel_dump_regs32(&t->arm);
    save_hints();
    fatal("The game stopped at %x: %s. See the .log for details.", pc, reason);
}

const char *exit_reason(uint32_t exit)
{
    switch (exit) {
    case KIV_ARM_UNDEFINED: return "an undefined instruction";
    case KIV_ARM_BREAKPOINT: return "BKPT";
    case KIV_ARM_DATA_ABORT: return "an access outside its address space";
    case KIV_ARM_ALIGNMENT: return "a misaligned access";
    case KIV_ARM_BAD_ENTRY: return "a block entered in the wrong state";
    case KIV_ARM_ENDIAN_UNSUPPORTED: return "big-endian data (CPSR.E)";
    case KIV_ARM_BACKEND_UNSUPPORTED: return "an instruction the block compiler can't run";
    default: return "an exit the runtime doesn't know";
    }
}

// The block at pc, compiled now when neither the tables nor the extra list hold it.
KivArmBlock find_or_compile(KThread *t, uint32_t pc, int thumb)
{
    KivArmBlock *slot = slot_of(pc, thumb);
    pm_lock(&g_jit_lock);
    // Read again under the lock, since another thread may have compiled the block after the run
    // loop found the slot empty. Blocks without a slot come through here each time the run loop
    // enters them.
    KivArmBlock fn = slot ? slot_get(slot) : nullptr;
    const uint32_t key = pc | (uint32_t)thumb;
    for (size_t i = 0; !slot && !fn && i < g_nextra; i++)
        if (g_extra[i].key == key && g_extra[i].fn)
            fn = g_extra[i].fn;
    if (fn) {
        pm_unlock(&g_jit_lock);
        return fn;
    }
    MemBlock mb;
    mem_query(pc, &mb);
    if (!g_jit) {
        char error[256];
        g_jit = kiv_arm_exec_new(error, sizeof error);
        if (!g_jit)
            fatal("Cannot compile the game's code while it runs: %s", error);
    }
    if (mb.state == MS_FREE || !(mb.perm & 4)) {
        pm_unlock(&g_jit_lock);
        stop_game(t, pc, "a branch to an address with no code", pc);
    }
    const KivArmExecRange range = {mb.addr, nullptr, (size_t)mb.size};
    fn = kiv_arm_exec_block(g_jit, &range, 1, pc, thumb, g_mem);
    if (!fn) {
        pm_unlock(&g_jit_lock);
        stop_game(t, pc, "a branch to an address with no code", pc);
    }
    if (slot) {
        slot_set(slot, fn);
    } else {
        // The list may move when it grows, which is allowed because it is read only under this
        // same lock.
        if (g_nextra == g_capextra) {
            const size_t cap = g_capextra ? g_capextra * 2 : 64;
            Extra *grown = (Extra *)realloc(g_extra, cap * sizeof *grown);
            if (!grown)
                fatal("Out of memory for the game's code");
            g_extra = grown;
            g_capextra = cap;
        }
        g_extra[g_nextra++] = {key, fn};
    }
    logf_(2, "AArch32: compiled %s block %x while running (not recompiled)\n",
          thumb ? "Thumb" : "A32", pc);
    rt_note_hint(key);
    pm_unlock(&g_jit_lock);
    return fn;
}

} // namespace

uint64_t g_lo, g_hi;
KivArmBlock *g_a32, *g_t32;

const char *arm_module_fault(void *lib, const KivArmModule *m)
{
    // Null means no fault was found. Each table's bounds and alignment are checked before its
    // elements are read, with 64-bit products so that a large count cannot wrap. Null entries in
    // entry_fn are accepted; their slots stay empty for find_or_compile.
    if (!m || !plat_dl_inside(lib, m, sizeof *m, alignof(KivArmModule)))
        return "the descriptor lies outside the module or is misaligned";
    if (m->abi != KIV_ARM_MODULE_ABI)
        return nullptr; // another version: refused by its number at start-up
    if (m->mods) {
        if (!plat_dl_inside(lib, m->mods, (uint64_t)m->nmods * sizeof(KivModInfo),
                            alignof(KivModInfo)))
            return "the executable table lies outside the module or is misaligned";
        for (uint32_t i = 0; i < m->nmods; i++)
            if (!m->mods[i].name || !plat_dl_text(lib, m->mods[i].name, 255))
                return "an executable's name is not a text inside the module";
    }
    if (m->nentries) {
        const uint64_t n = m->nentries;
        if (!m->entry_addr || !plat_dl_inside(lib, m->entry_addr, n * 4, 4) || !m->entry_fn ||
            !plat_dl_inside(lib, m->entry_fn, n * sizeof(KivArmBlock), alignof(KivArmBlock)))
            return "the block table lies outside the module or is misaligned";
        for (uint64_t i = 0; i < n; i++)
            if (m->entry_fn[i] && !plat_dl_code(lib, (const void *)m->entry_fn[i]))
                return "a compiled block lies outside the module's code";
    }
    if (m->title && !plat_dl_text(lib, m->title, 255))
        return "the title is not a text inside the module";
    return nullptr;
}

const KivModule *arm_module(const KivArmModule *m)
{
    if (!m || m->abi != KIV_ARM_MODULE_ABI)
        return nullptr;
    // g_view is a single static object, so a later call overwrites what an earlier one returned.
    // The tables it points to stay in the module and are not copied.
    g_arm_mod = m;
    memset(&g_view, 0, sizeof g_view);
    g_view.abi = 8;
    g_view.nmods = m->nmods;
    g_view.mods = m->mods;
    g_view.title = m->title;
    g_view.title_id = m->title_id;
    g_view.main_stack = m->main_stack;
    g_view.main_prio = m->main_prio;
    g_view.main_core = m->main_core;
    g_arm_rt = &k_arm_rt;
    g_arm_thread_run = arm_thread_run;
    return &g_view;
}

void arm_dispatch_init(void)
{
    const KivArmModule *m = g_arm_mod;
    // The tables cover one span from the lowest text start to the highest text end: texts at
    // 0x200000 (0x1000 bytes) and 0x300000 (0x2000 bytes) give 0x200000 to 0x302000, with empty
    // slots in between. Without executables lo stays above hi, the span becomes empty and blocks
    // are found through find_or_compile.
    uint64_t lo = UINT64_MAX, hi = 0;
    for (uint32_t i = 0; m && m->mods && i < m->nmods; i++) {
        const uint64_t a = m->mods[i].base + m->mods[i].text_off;
        lo = a < lo ? a : lo;
        hi = a + m->mods[i].text_size > hi ? a + m->mods[i].text_size : hi;
    }
    if (lo < hi && hi <= 0x100000000ull) {
        g_lo = lo;
        g_hi = hi;
    } else {
        g_lo = g_hi = 0;
        lo = hi = 0;
    }
    // The extra entry keeps the request above zero for an empty span, where calloc may answer null
    // without having failed.
    g_a32 = (KivArmBlock *)calloc((hi - lo) / 4 + 1, sizeof(KivArmBlock));
    g_t32 = (KivArmBlock *)calloc((hi - lo) / 2 + 1, sizeof(KivArmBlock));
    if (!g_a32 || !g_t32)
        fatal("Out of memory for the table of the game's code");
    // These are plain stores, so the loop has to finish before a guest thread runs. Entry 0x200011
    // means Thumb code at 0x200010, which is g_t32[8] when g_lo is 0x200000; entries outside the
    // span are skipped.
    for (uint32_t i = 0; m && m->entry_addr && m->entry_fn && i < m->nentries; i++) {
        const uint32_t a = m->entry_addr[i] & ~1u;
        if (KivArmBlock *slot = slot_of(a, m->entry_addr[i] & 1))
            *slot = m->entry_fn[i];
    }
    logf_(1, "AArch32: %u recompiled blocks in %llx-%llx\n", m ? m->nentries : 0,
          (unsigned long long)g_lo, (unsigned long long)g_hi);
}

void arm_thread_run(KThread *t)
{
    KivArmCPU *c = &t->arm;
    logf_(2, "[thread %llu] starts at %x%s\n", (unsigned long long)t->id, c->r[15],
          c->cpsr & 0x20 ? " (Thumb)" : "");
    for (;;) {
        // Each pass calls one block and then takes the next address from r15 and the instruction
        // set from CPSR bit 5, so both must be up to date whenever a block returns.
        const uint32_t pc = c->r[15];
        if (pc == 0)
            svc_exit_thread(t);
        const int thumb = c->cpsr >> 5 & 1;
        if (!thumb && (pc & 3))
            stop_game(t, pc, "a branch to a misaligned A32 address", pc);
        KivArmBlock *slot = slot_of(pc, thumb);
        KivArmBlock fn = slot ? slot_get(slot) : nullptr;
        if (!fn)
            fn = find_or_compile(t, pc, thumb);
        fn(c);
        if (c->exit) {
            const uint32_t exit = c->exit;
            // Cleared before the exit is served, so the next pass does not take it for a new one.
            c->exit = 0;
            if (exit != KIV_ARM_SVC)
                stop_game(t, c->r[15], exit_reason(exit), c->syndrome);
            kiv_svc32(c, c->syndrome);
        }
        if (__atomic_load_n(&t->cpu.poll, __ATOMIC_RELAXED)) // set by the scheduler
            core_poll(t);
    }
}

uint32_t arm_block_at(uintptr_t host, uint32_t *offset)
{
    const KivArmModule *m = g_arm_mod;
    uint32_t best = 0;
    uintptr_t best_at = 0;
    // Finds the last block that starts at or below host: with blocks at 0x1000 and 0x1800, host
    // 0x1850 gives the second and offset 0x50. Only the module's own blocks are searched, not
    // those compiled while running, and the result keeps the Thumb bit.
    for (uint32_t i = 0; m && m->entry_addr && m->entry_fn && i < m->nentries; i++) {
        const uintptr_t at = (uintptr_t)m->entry_fn[i];
        if (at && at <= host && (!best_at || at > best_at)) {
            best_at = at;
            best = m->entry_addr[i];
        }
    }
    if (!best_at || host - best_at > 0xFFFF)
        return 0;
    if (offset)
        *offset = (uint32_t)(host - best_at);
    return best;
}

KIV_ABI void rt_undefined(KivArmCPU *c, uint32_t word, uint32_t reason)
{
    logf_(0, "\nUnsupported %s instruction %08x at %x%s\n", c->cpsr & 0x20 ? "Thumb" : "A32", word,
          c->r[15],
          reason == KIV_ARM_BACKEND_UNSUPPORTED ? " (the block compiler can't run it)" : "");
    if (kthread_cur())
        kernel_dump_regs32(c);
    save_hints();
    fatal("Unsupported instruction %08x at %x", word, c->r[15]);
}

KIV_ABI void rt_coproc(KivArmCPU *c, uint32_t word)
{
    const uint32_t t = word >> 12 & 15, t2 = word >> 16 & 15;
    // The condition field is masked out in these tests. This one matches MRRC p15 with CRm c14 and
    // opc1 0 or 1, the physical and the virtual counter; both read the same guest_ticks, low half
    // in Rt and high half in Rt2.
    if ((word & 0x0FF00F0F) == 0x0C500F0E && !(word & 0xE0) && t != t2 && t != 15 && t2 != 15) {
        const uint64_t now = guest_ticks();
        c->r[t] = (uint32_t)now;
        c->r[t2] = (uint32_t)(now >> 32);
        return;
    }
    // A read of CNTFRQ, the counter's frequency.
    if ((word & 0x0FFF0FFF) == 0x0E1E0F10 && t != 15) {
        c->r[t] = k_counter_hz;
        return;
    }
    // The CP15 forms of DSB and DMB, which differ only in bit 5, and of ISB.
    if ((word & 0x0FFF0FDF) == 0x0E070F9A || (word & 0x0FFF0FFF) == 0x0E070F95) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return;
    }
    kiv_arm_coproc_user(c, word);
}

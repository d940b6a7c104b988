// The callbacks of generated code (see callbacks.h).
#include "nx/runtime/callbacks.h"

#include "common/utilities/log.h"
#include "nx/hle/kernel/thread.h"
#include "nx/hle/svc/svc.h"
#include "nx/runtime/guest_clock.h"
#include "nx/runtime/hints.h"
#include "nx/runtime/platform/platform.h"

// The registers of a stopped thread, so the log shows where and with what it stopped.
static void dump_regs(const CPU *c)
{
    for (int i = 0; i < 32; i += 4)
        logf_(0, "  x%-2d=%016llx x%-2d=%016llx x%-2d=%016llx x%-2d=%016llx\n", i,
              (unsigned long long)c->x[i], i + 1, (unsigned long long)c->x[i + 1], i + 2,
              (unsigned long long)c->x[i + 2], i + 3, (unsigned long long)c->x[i + 3]);
    logf_(0, "  pc=%llx lr=%llx sp=%llx fp=%llx\n", (unsigned long long)c->pc,
          (unsigned long long)c->x[30], (unsigned long long)c->x[31], (unsigned long long)c->x[29]);
}

// fatal ends the process at once (no unwinding), so nothing walks the module's frames
// that lie below these calls on the guest thread's stack.
KIV_ABI void rt_undef(CPU *c, uint64_t pc, uint32_t word)
{
    logf_(0, "\nUnsupported instruction %08x at %llx\n", word, (unsigned long long)pc);
    c->pc = pc;
    dump_regs(c);
    save_hints();
    fatal("Unsupported instruction %08x at %llx", word, (unsigned long long)pc);
}

KIV_ABI uint64_t rt_ticks(void)
{
    return guest_ticks();
}

KIV_ABI void rt_brk(CPU *c, uint64_t pc, uint32_t imm)
{
    logf_(0, "\nBRK #%u at %llx\n", imm, (unsigned long long)pc);
    c->pc = pc;
    dump_regs(c);
    save_hints();
    fatal("The game executed BRK at %llx", (unsigned long long)pc);
}

// Generated code reads FPCR from the CPU record, and there is no event register.
KIV_ABI void rt_fpcr(CPU *) {}
KIV_ABI void rt_sev(void) {}

KIV_ABI void rt_wfe(CPU *)
{
    KThread *t = kthread_cur();
    if (t)
        core_leave(t);
    plat_yield();
    if (t)
        core_enter(t);
}

KIV_ABI void rt_poll(CPU *c)
{
    if (c->thread)
        core_poll((KThread *)c->thread);
}

void kiv_fpcr_apply(CPU *) {}

const RtAPI g_rtapi = {kiv_svc, rt_undef, rt_note_hint, rt_ticks, rt_brk,
                       rt_fpcr, rt_sev,   rt_wfe,       rt_poll};

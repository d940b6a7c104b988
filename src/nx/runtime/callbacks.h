// The runtime's single table of callbacks for generated AArch64 code (g_rtapi), in the
// module ABI's order. Every operation is Win64 code's callee: all carry KIV_ABI.
// svc is the supervisor-call dispatcher, kiv_svc.
//
// undef and brk never return: they end the process through fatal, which exits at once
// without unwinding, so no host unwinding ever walks the module's frames.
#pragma once

#include <stdint.h>

#include "nx/runtime/hints.h"
#include "nx/runtime/module_abi.h"

extern const RtAPI g_rtapi;

[[noreturn]] KIV_ABI void rt_undef(CPU *c, uint64_t pc, uint32_t word);
KIV_ABI uint64_t rt_ticks(void);
[[noreturn]] KIV_ABI void rt_brk(CPU *c, uint64_t pc, uint32_t imm);
KIV_ABI void rt_fpcr(CPU *c);
KIV_ABI void rt_sev(void);
KIV_ABI void rt_wfe(CPU *c);
KIV_ABI void rt_poll(CPU *c);

// Called by the thread body before a thread first runs guest code. Generated code reads
// FPCR from the CPU record, so nothing changes on the host.
void kiv_fpcr_apply(CPU *c);

/* The interpreter of the run-time support library: kiv_step runs one word at one pc for
 * the generated code, kiv_interp runs guest code that has no compiled function. Both are
 * C text written from the instruction table at build time (rtlib_interp.inc); this unit
 * supplies the vocabulary they are written in and the interpreter's entry pointer.
 *
 * kiv_interp_entry is null at load; the module's descriptor function stores kiv_interp in
 * it. Dispatch lookups answer it for addresses without compiled code, and the interpreter
 * leaves for compiled code only when a lookup answers something else. */
#include "common/cpu/recompiler/rtlib/rtlib.h"

#pragma comment(linker, "-exclude-symbols:kiv_step")
#pragma comment(linker, "-exclude-symbols:kiv_interp")
#pragma comment(linker, "-exclude-symbols:kiv_interp_entry")

GuestFn kiv_interp_entry;

#include "rtlib_interp.inc"

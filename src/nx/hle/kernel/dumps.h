// Diagnostic dumps of the guest's state into the log: registers with symbol names, code
// around addresses, the rings of recent supervisor calls and service requests, and the
// state of every guest thread. A caller that wants a dump in a file of its own points the
// log redirect of its thread at the file around the call.
//
// The dumps read other threads' state without stopping them (values may be momentarily
// inconsistent) and read guest memory only through gmem_read, so a bad pointer in a
// register never faults the host. In crash mode (dump_crash_mode) every line is formatted
// by dump_fmt and written with write(2) only, so the register dump can run inside the
// crash handler.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "nx/runtime/module_abi.h"

// The state of every guest thread (level 1).
void kernel_dump_threads(void);
// Register dump of one thread (level 0).
void kernel_dump_regs(CPU *c);
// The AArch32 form, for 32-bit games.
void kernel_dump_regs32(const KivArmCPU *a);
// Every mapped 64-byte line of [from, to).
void dump_code(int lvl, uint64_t from, uint64_t to);
// The code of the block around a return address.
void kernel_dump_code(uint64_t ra);
// The last supervisor calls and service requests.
void dump_rings(int lvl);

// From now on the dumps write straight to standard error and the log file's descriptor,
// with async-signal-safe calls only.
void dump_crash_mode(void);
int dump_in_crash_mode(void);

// A small async-signal-safe printf: %s (with a precision), %c, %d, %i, %u, %x, %X, %p and
// %%, with the l and ll sizes, '-' and '0' flags and a width. Always terminated; answers
// the length written.
size_t dump_vfmt(char *out, size_t cap, const char *fmt, va_list ap);
size_t dump_fmt(char *out, size_t cap, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Logs one formatted text at a level (written directly in crash mode).
void dump_logf(int lvl, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

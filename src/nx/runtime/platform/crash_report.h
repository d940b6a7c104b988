// The crash report: what the crash handler writes about a fault, in the game's terms.
#pragma once

#include <stdint.h>

// Logs what was hit, where in the game's code and on which guest thread, dumps that
// thread's registers and ends the process with status 1. has_addr: addr is the accessed
// address. code: the signal number. Async-signal-safe; does not return.
[[noreturn]] void crash_report(uintptr_t pc, uintptr_t addr, int has_addr, int code);

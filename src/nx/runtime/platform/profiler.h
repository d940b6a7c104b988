// The sampling profiler: every registered thread is interrupted about once a millisecond
// and the interrupted host instruction is counted to a recompiled game function, a host
// module or an offset inside the program; every 10 seconds "profile.txt" in the game
// folder is rewritten with the whole run so far.
//
// On this host a sample is a signal (SIGPROF, queued to one thread with its slot number)
// whose handler stores the interrupted instruction pointer in the thread's slot; the
// sampler collects it on its next pass. The handler is installed only when the profiler
// starts, so with the profiler off no thread is ever signalled.
//
// Invariants: threads register from any thread without a lock (compare-and-swap of an
// empty slot, and of the count of used slots); only the sampler thread removes slots and
// touches the histograms and the file.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Starts the profiler when the code module has at least one compiled function, else does
// nothing. Registers the calling thread.
void plat_prof_start(void);
// Registers the calling thread for sampling; a full table drops it silently. The thread
// leaves the table when it ends.
void plat_prof_add_thread(void);
// 1 once the sampler thread runs.
int plat_prof_running(void);

// The sampler's steps, for tests: the attribution tables from (host address, guest
// address) pairs; one sample; one pass over the registered threads; the report.
void prof_tables(const uintptr_t *host, const uint64_t *guest, size_t n);
void prof_count(uintptr_t pc);
void prof_pass(void);
void prof_write(FILE *f);
// Registered threads (slots in use).
int prof_threads(void);

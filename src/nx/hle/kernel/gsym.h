// Guest symbols: an address-sorted index of the dynamic symbols of the loaded executables,
// so that dumps can name the game's functions, and the guarded reads the dumps use.
//
// The index is built once at start-up, before any guest thread runs, and only read
// afterwards. Reads of guest memory here never fault and never take a lock: they go
// through the kernel's checked copy (process_vm_readv), which answers an error for
// memory that is not committed, and guest memory is committed exactly where it is mapped.
// That makes them usable from the crash handler too.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct GSym {
    uint64_t addr;     // guest address
    uint32_t name_off; // offset into its executable's string table
    uint32_t mod;      // executable index
};

enum { GSYM_MODS = 16 };

extern GSym *g_gsyms; // sorted by address
extern size_t g_ngsyms;
extern uint64_t g_gstr[GSYM_MODS]; // guest address of each executable's string table

// The values of the dynamic-section tags below GSYM_TAGS of the executable at base, found
// through its MOD0 header (0 for an absent tag; relative to base). 1 when the header was
// found.
enum { GSYM_TAGS = 24 };
int gsym_dynamic(uint64_t base, uint64_t tags[GSYM_TAGS]);
// Builds the index from the executables of the loaded module.
void kernel_load_symbols(void);
// Sorts and installs a list of symbols (the index takes the array over).
void gsym_install(GSym *syms, size_t n);
// " <name+off>" for the nearest symbol at or below a within 0x20000 bytes, else "". The
// answer lives in one of four rotating buffers of the calling thread.
const char *gsym(uint64_t a);

// Copies n guest bytes at a, which must lie in the address space ([g_layout.base,
// g_layout.end)); 1 when all of them were readable, else 0 (dst partly
// written). Never faults, takes no lock.
int gmem_read(void *dst, uint64_t a, uint64_t n);
// Bytes readable from a on (at most n).
uint64_t gmem_readable(uint64_t a, uint64_t n);

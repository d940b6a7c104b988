/* What the hand-written code modules standing in for recompiled games share. Each is one C
 * file built for the Windows x86-64 target, like every code module, with no C library:
 * the memory routines the compiler may call, little-endian words, the supervisor call,
 * a line of text through the debug-output call, and the descriptor of a game whose one
 * module has one guest function at BASE. */
#pragma once

#include "nx/runtime/module_abi.h"

#define EXPORT __declspec(dllexport)
#define BASE 0x8000000ull

/* The compiler may turn zero-filled locals into calls to these; a module imports nothing. */
void *memset(void *d, int v, unsigned long long n)
{
    uint8_t *p = (uint8_t *)d;
    while (n--)
        *p++ = (uint8_t)v;
    return d;
}

void *memcpy(void *d, const void *s, unsigned long long n)
{
    uint8_t *p = (uint8_t *)d;
    const uint8_t *q = (const uint8_t *)s;
    while (n--)
        *p++ = *q++;
    return d;
}

static inline void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

static inline uint32_t get32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static inline uint64_t get64(const uint8_t *p)
{
    return (uint64_t)get32(p) | (uint64_t)get32(p + 4) << 32;
}

static inline void le64(uint8_t *p, uint64_t v)
{
    put32(p, (uint32_t)v);
    put32(p + 4, (uint32_t)(v >> 32));
}

static inline void svc(CPU *c, uint32_t imm)
{
    c->rt->svc(c, imm);
}

static inline char *put_text(char *o, const char *s)
{
    while (*s)
        *o++ = *s++;
    return o;
}

static inline char *put_hex(char *o, uint32_t v)
{
    int started = 0;
    for (int i = 7; i >= 0; i--) {
        uint32_t d = (v >> (4 * i)) & 15;
        if (d || started || i == 0) {
            *o++ = (char)(d < 10 ? '0' + d : 'a' + d - 10);
            started = 1;
        }
    }
    return o;
}

/* The text through the debug-output call, from a buffer below the stack pointer. */
static inline void say(CPU *c, const char *text, uint64_t len)
{
    uint64_t at = (c->x[31] - 0x2000) & ~15ull;
    for (uint64_t i = 0; i < len; i++)
        c->mem[at + i] = (uint8_t)text[i];
    c->x[0] = at;
    c->x[1] = len;
    svc(c, 0x27);
}

/* The descriptor and its export: one module "main" of 16 KiB at BASE (a page each of code,
 * read-only data, data and bss) with one guest function, fn, at BASE; the build id starts
 * with id0 and id1; the main thread gets 256 KiB of stack at priority 44 on core 0. The
 * interpreter fallback is never used: it stops the thread. */
#define TEST_MODULE(fn, id0, id1, title_text, id)                                                  \
    static void interp(CPU *c, uint64_t addr)                                                      \
    {                                                                                              \
        (void)addr;                                                                                \
        c->pc = 0;                                                                                 \
    }                                                                                              \
    static const uint64_t entry_addr[] = {BASE};                                                   \
    static const GuestFn entry_fn[] = {fn};                                                        \
    static const KivModInfo mods[] = {{                                                            \
        .name = "main",                                                                            \
        .base = BASE,                                                                              \
        .size = 0x4000,                                                                            \
        .build_id = {id0,  id1,  0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,             \
                     0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14,             \
                     0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E},                  \
        .text_off = 0,                                                                             \
        .text_size = 0x1000,                                                                       \
        .ro_off = 0x1000,                                                                          \
        .ro_size = 0x1000,                                                                         \
        .data_off = 0x2000,                                                                        \
        .data_size = 0x1000,                                                                       \
        .bss_size = 0x1000,                                                                        \
        .is_nro = 0,                                                                               \
    }};                                                                                            \
    static const KivModule desc = {                                                                \
        .abi = KIV_MODULE_ABI,                                                                     \
        .nmods = 1,                                                                                \
        .mods = mods,                                                                              \
        .nentries = 1,                                                                             \
        .entry_addr = entry_addr,                                                                  \
        .entry_fn = entry_fn,                                                                      \
        .interp = interp,                                                                          \
        .code_lo = BASE,                                                                           \
        .code_hi = BASE + 0x1000,                                                                  \
        .title = title_text,                                                                       \
        .title_id = id,                                                                            \
        .main_stack = 0x40000,                                                                     \
        .main_prio = 44,                                                                           \
        .main_core = 0,                                                                            \
    };                                                                                             \
    EXPORT const KivModule *kiv_module(void)                                                       \
    {                                                                                              \
        return &desc;                                                                              \
    }

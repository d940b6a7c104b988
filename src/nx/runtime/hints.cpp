// The hints set and file (see hints.h).
#include "nx/runtime/hints.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/filesystem/files.h"
#include "common/utilities/alloc.h"
#include "common/utilities/log.h"
#include "nx/runtime/runtime.h"

// Keeps the entered guest addresses twice: a hash table answers whether an address is known, and a
// list holds the order in which the file is written. hints_init must run first, since it sets up
// the lock and the path that load_hints and save_hints test. load_hints and rt_note_hint both add
// through hset_add, which takes no lock itself and relies on theirs. An empty path turns the file
// off, while addresses are still collected in memory.
PMutex g_hint_lock;
HintSet g_hints;

void hints_init(void)
{
    pm_init(&g_hint_lock);
    // A cut path would name another file: keep none, so nothing is read or written.
    int n = snprintf(g_hints.path, sizeof g_hints.path, "%s%s.hints", g_exedir, g_exename);
    if (n < 0 || (size_t)n >= sizeof g_hints.path) {
        logf_(0, "hints: the path %s%s.hints is too long\n", g_exedir, g_exename);
        g_hints.path[0] = 0;
    }
}

// The multiplication mixes best into the high bits, so bits 32 and up are used. The mask gives a
// valid index only because cap is a power of two.
static uint32_t probe_start(uint64_t pc, uint32_t cap)
{
    return (uint32_t)(((pc / 4) * 0x9E3779B97F4A7C15ull) >> 32) & (cap - 1);
}

// Neither looks for duplicates nor counts: it only refills a fresh table from a set without
// duplicates. Without a free slot the loop would never end.
static void place(uint64_t *slots, uint32_t cap, uint64_t pc)
{
    uint32_t i = probe_start(pc, cap);
    while (slots[i])
        i = (i + 1) & (cap - 1);
    slots[i] = pc;
}

int hset_add(uint64_t pc)
{
    if (!pc)
        return 0;
    HintSet &h = g_hints;
    // Keeps the table at most half full, so every probe meets an empty slot and stops. With cap
    // 1024, a count of 511 needs 1024 and stays; at 512 it needs 1026, so the table doubles to
    // 2048.
    if ((uint64_t)h.cap < 2ull * h.count + 2) {
        uint32_t cap = h.count ? h.cap * 2 : 1024;
        if (cap < 1024)
            cap = 1024;
        uint64_t *slots = (uint64_t *)kiv_alloc((size_t)cap * sizeof(uint64_t));
        memset(slots, 0, (size_t)cap * sizeof(uint64_t));
        for (uint32_t i = 0; i < h.cap; i++)
            if (h.slots[i])
                place(slots, cap, h.slots[i]);
        free(h.slots);
        h.slots = slots;
        h.cap = cap;
    }
    uint32_t i = probe_start(pc, h.cap);
    while (h.slots[i]) {
        if (h.slots[i] == pc)
            return 0;
        i = (i + 1) & (h.cap - 1);
    }
    h.slots[i] = pc;
    if (h.count == h.list_cap) {
        h.list_cap = h.list_cap ? h.list_cap * 2 : 256;
        h.list = (uint64_t *)kiv_realloc(h.list, (size_t)h.list_cap * sizeof(uint64_t));
    }
    h.list[h.count++] = pc;
    return 1;
}

void load_hints(void)
{
    if (!g_hints.path[0])
        return;
    size_t size;
    char *text = kiv_read_user_file(g_hints.path, HINTS_FILE_MAX, &size);
    if (!text) {
        if (errno != ENOENT)
            logf_(0, "hints: %s %s, so it is not read\n", g_hints.path, plat_open_refusal(errno));
        return;
    }
    pm_lock(&g_hint_lock);
    // Lines are taken in pieces of at most 63 characters, each parsed on its own.
    const char *p = text, *end = text + size;
    while (p < end) {
        const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
        const char *line_end = nl ? nl : end;
        while (p < line_end) {
            char piece[64];
            size_t n = (size_t)(line_end - p) < 63 ? (size_t)(line_end - p) : 63;
            memcpy(piece, p, n);
            piece[n] = 0;
            p += n;
            uint64_t v = strtoull(piece, nullptr, 16);
            // Blank or non-hexadecimal text parses as 0 and is skipped.
            if (v)
                hset_add(v);
        }
        p = nl ? nl + 1 : end;
    }
    pm_unlock(&g_hint_lock);
    free(text);
}

void save_hints(void)
{
    pm_lock(&g_hint_lock);
    if (g_hints.dirty && g_hints.path[0]) {
        std::string text;
        text.reserve((size_t)g_hints.count * 12);
        char buf[24];
        for (uint32_t i = 0; i < g_hints.count; i++) {
            snprintf(buf, sizeof buf, "%llx\n", (unsigned long long)g_hints.list[i]);
            text += buf;
        }
        if (kiv_write_file_atomic(g_hints.path, text.data(), text.size()) == 0)
            g_hints.dirty = 0;
    }
    pm_unlock(&g_hint_lock);
}

KIV_ABI void rt_note_hint(uint64_t pc)
{
    if (!pc)
        return;
    pm_lock(&g_hint_lock);
    // dirty is set here and not in hset_add, so addresses read from the file do not cause a save.
    if (hset_add(pc)) {
        g_hints.dirty = 1;
        if (g_verbose >= 2)
            logf_(2, "interpreter: entering %llx (not recompiled)\n", (unsigned long long)pc);
    }
    pm_unlock(&g_hint_lock);
}

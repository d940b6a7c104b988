// The guest symbol index and the dumps' guarded guest-memory reads (see gsym.h).
//
// The executables are the game's own files: every offset read from them is checked
// against guest memory before it is used, and every count is capped, so a corrupted
// MOD0 header or dynamic section gives fewer symbols, never a host fault.
//
// Guest bytes are read through process_vm_readv: the kernel's copy answers EFAULT for a
// page unmapped meanwhile instead of faulting, and takes no lock, so the crash handler and
// a dump taken while another thread holds the memory lock can use it too.
#include "nx/hle/kernel/gsym.h"

#include <algorithm>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "common/utilities/log.h"
#include "nx/memory/memory.h"
#include "nx/runtime/runtime.h"

GSym *g_gsyms;
size_t g_ngsyms;
uint64_t g_gstr[GSYM_MODS];

static constexpr uint64_t NEAR = 0x20000;
static constexpr uint64_t MAX_SYMS = 2000000;

namespace {
struct DynTabs {
    uint64_t hash, str, sym; // relative to the image base, 0 when absent
};
} // namespace

// The address space proper: the committed zero page below it is no guest memory.
static bool in_space(uint64_t a)
{
    return g_mem && a >= g_layout.base && a < g_layout.end && a < GUEST_SPACE;
}

uint64_t gmem_readable(uint64_t a, uint64_t n)
{
    if (!in_space(a) || n == 0)
        return 0;
    uint64_t end = std::min<uint64_t>(g_layout.end, GUEST_SPACE);
    if (n > end - a)
        n = end - a;
    // Scratch on the stack in pieces, so the caller need not own a buffer.
    uint64_t done = 0;
    char buf[512];
    while (done < n) {
        uint64_t k = std::min<uint64_t>(sizeof buf, n - done);
        iovec local{buf, k}, remote{g_mem + a + done, k};
        ssize_t r = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (r <= 0)
            break;
        done += (uint64_t)r;
        if ((uint64_t)r < k)
            break;
    }
    return done;
}

int gmem_read(void *dst, uint64_t a, uint64_t n)
{
    if (n == 0)
        return 1;
    if (!in_space(a) || n > std::min<uint64_t>(g_layout.end, GUEST_SPACE) - a)
        return 0;
    iovec local{dst, n}, remote{g_mem + a, n};
    ssize_t r = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    return r == (ssize_t)n;
}

static int rd32(uint64_t a, uint32_t *v)
{
    return gmem_read(v, a, 4);
}

void gsym_install(GSym *syms, size_t n)
{
    std::sort(syms, syms + n, [](const GSym &x, const GSym &y) { return x.addr < y.addr; });
    free(g_gsyms);
    g_gsyms = syms;
    g_ngsyms = n;
}

int gsym_dynamic(uint64_t base, uint64_t tags[GSYM_TAGS])
{
    memset(tags, 0, GSYM_TAGS * sizeof *tags);
    uint32_t mod0_off, magic;
    if (!rd32(base + 4, &mod0_off))
        return 0;
    uint64_t mod0 = base + mod0_off;
    int32_t dyn_off;
    if (!rd32(mod0, &magic) || memcmp(&magic, "MOD0", 4) || !gmem_read(&dyn_off, mod0 + 4, 4))
        return 0;
    uint64_t dyn = mod0 + (uint64_t)(int64_t)dyn_off;
    for (int i = 0; i < 256; i++) {
        uint64_t e[2];
        if (!gmem_read(e, dyn + 16 * (uint64_t)i, 16) || e[0] == 0)
            break;
        if (e[0] < GSYM_TAGS)
            tags[e[0]] = e[1];
    }
    return 1;
}

void kernel_load_symbols(void)
{
    memset(g_gstr, 0, sizeof g_gstr);
    if (!g_mod || !g_mod->mods || g_arm_mod)
        return; // 32-bit executables carry ELF32 tables, which this index does not read
    std::vector<GSym> all;
    uint32_t nmods = std::min<uint32_t>(g_mod->nmods, GSYM_MODS);
    for (uint32_t m = 0; m < nmods; m++) {
        uint64_t base = g_mod->mods[m].base;
        uint32_t probe;
        if (base >= g_layout.end || !rd32(base, &probe))
            continue;
        uint64_t tags[GSYM_TAGS];
        gsym_dynamic(base, tags);
        DynTabs d{tags[4], tags[5], tags[6]};
        if (!d.str || !d.sym)
            continue;
        uint64_t count = 0;
        uint32_t nchain;
        if (d.hash && rd32(base + d.hash + 4, &nchain))
            count = nchain > MAX_SYMS ? 0 : nchain;
        else if (d.str > d.sym && (d.str - d.sym) / 24 <= MAX_SYMS)
            count = (d.str - d.sym) / 24;
        std::vector<uint8_t> tab(count * 24);
        if (count && !gmem_read(tab.data(), base + d.sym, tab.size()))
            count = 0;
        g_gstr[m] = base + d.str;
        size_t before = all.size();
        for (uint64_t i = 1; i < count; i++) {
            const uint8_t *s = &tab[i * 24];
            uint32_t name;
            uint16_t shndx;
            uint64_t value;
            memcpy(&name, s, 4);
            memcpy(&shndx, s + 6, 2);
            memcpy(&value, s + 8, 8);
            if (value && shndx)
                all.push_back(GSym{base + value, name, m});
        }
        logf_(2, "symbols: %zu in %s\n", all.size() - before,
              g_mod->mods[m].name ? g_mod->mods[m].name : "?");
    }
    GSym *syms = (GSym *)malloc((all.size() ? all.size() : 1) * sizeof(GSym));
    if (!syms)
        return;
    if (!all.empty())
        memcpy(syms, all.data(), all.size() * sizeof(GSym));
    gsym_install(syms, all.size());
}

const char *gsym(uint64_t a)
{
    static thread_local char bufs[4][200];
    static thread_local unsigned next;
    char *out = bufs[next++ & 3];
    out[0] = 0;
    // The last entry at or below a.
    size_t lo = 0, hi = g_ngsyms;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (g_gsyms[mid].addr <= a)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0)
        return out;
    const GSym &s = g_gsyms[lo - 1];
    if (a - s.addr > NEAR || s.mod >= GSYM_MODS)
        return out;
    char name[151];
    uint64_t at = g_gstr[s.mod] + s.name_off;
    uint64_t n = gmem_readable(at, 150);
    if (n == 0 || !gmem_read(name, at, n))
        return out;
    name[n] = 0;
    if (!memchr(name, 0, n) && n < 150)
        return out; // the name runs into unmapped memory
    // Formatted by hand: the crash report calls this from a signal handler.
    size_t o = 0;
    auto put = [&](char c) {
        if (o < 199)
            out[o++] = c;
    };
    put(' ');
    put('<');
    for (const char *p = name; *p; p++)
        put(*p);
    put('+');
    uint64_t off = a - s.addr;
    char hex[17];
    int k = 0;
    do
        hex[k++] = "0123456789abcdef"[off & 15];
    while ((off >>= 4) && k < 16);
    while (k)
        put(hex[--k]);
    put('>');
    out[o] = 0;
    return out;
}

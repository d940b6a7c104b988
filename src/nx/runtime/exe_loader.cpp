// Guest executable loading (see exe_loader.h).
//
// Every offset and size read from a file is checked in 64-bit arithmetic against the file
// and against the executable's guest range [base, base + size) before any byte is copied,
// so a damaged file can never write outside the memory mapped for it. NSO bss is not
// written: freshly mapped guest memory reads as zero.
#include "nx/runtime/exe_loader.h"

#include <stdio.h>
#include <string.h>

#include "common/utilities/bytes.h"
#include "common/utilities/log.h"
#include "nx/loader/formats.h"
#include "nx/memory/memory.h"
#include "nx/runtime/platform/platform.h"
#include "nx/runtime/runtime.h"

static constexpr uint64_t kPage = 0x1000;

static uint64_t page_up(uint64_t v)
{
    return (v + kPage - 1) & ~(kPage - 1);
}

constexpr auto rd32 = kiv_rd32;

// [off, off + len) lies within [0, limit).
static bool within(uint64_t off, uint64_t len, uint64_t limit)
{
    return off <= limit && len <= limit - off;
}

// Maps a file of the data folder; path is relative to it.
static int map_data_file(PFileMap *map, const char *path, char *full, size_t full_size)
{
    snprintf(full, full_size, "%s%s", g_datadir, path);
    *map = {};
    return plat_file_map(map, full);
}

static int place_nro(const KivModInfo &m, const PFileMap &f, uint8_t *dst)
{
    const uint8_t *p = f.data;
    if (f.size < 0x80 || memcmp(p + 0x10, "NRO0", 4) != 0) {
        logf_(0, "%s: missing or truncated NRO0 header\n", m.name);
        return -1;
    }
    uint64_t total = rd32(p + 0x18), flags = rd32(p + 0x1C);
    uint64_t text_off = rd32(p + 0x20), text_size = rd32(p + 0x24);
    uint64_t ro_off = rd32(p + 0x28), ro_size = rd32(p + 0x2C);
    uint64_t data_off = rd32(p + 0x30), data_size = rd32(p + 0x34), bss = rd32(p + 0x38);
    if ((flags & KIV_NRO_FLAG_COMPRESSED) || total < 0x80 || total > f.size || total > m.size ||
        m.size - total < bss || text_off != 0 || text_size < 0x80 || text_size != ro_off ||
        text_size + ro_size != data_off || data_off + data_size != total) {
        logf_(0, "%s: invalid or unsupported NRO layout\n", m.name);
        return -1;
    }
    if (memcmp(p + 0x40, m.build_id, 32) != 0 || m.text_off != 0 || m.text_size != text_size ||
        m.ro_off != text_size || m.ro_size != ro_size || m.data_off != data_off ||
        m.data_size != data_size || m.bss_size != bss) {
        logf_(0,
              "WARNING: module %s is not the NRO that was recompiled (different build id or "
              "layout).\n",
              m.name);
        return -1;
    }
    memcpy(dst, p, total);
    memset(dst + total, 0, m.size - total);
    return 0;
}

static int place_nso(const KivModInfo &m, const PFileMap &f, const char *path, uint8_t *dst)
{
    const uint8_t *p = f.data;
    if (f.size < KIV_NSO_HEADER_SIZE || memcmp(p, "NSO0", 4) != 0) {
        logf_(0, "%s: unknown format\n", path);
        return -1;
    }
    if (memcmp(p + 0x40, m.build_id, 32) != 0) {
        logf_(0, "WARNING: module %s is not the one that was recompiled (different build id).\n",
              m.name);
        return -1;
    }
    uint32_t flags = rd32(p + 0x0C);
    for (int i = 0; i < 3; i++) {
        uint64_t foff = rd32(p + 0x10 + 0x10 * i), moff = rd32(p + 0x14 + 0x10 * i);
        uint64_t size = rd32(p + 0x18 + 0x10 * i), csize = rd32(p + 0x60 + 4 * i);
        bool compressed = flags & (KIV_NSO_COMPRESSED << i);
        uint64_t stored = compressed ? csize : size;
        if (!within(foff, stored, f.size) || !within(moff, size, m.size)) {
            logf_(0, "%s: segment %d lies outside the file or the module\n", m.name, i);
            return -1;
        }
        if (compressed) {
            if (kiv_lz4_segment(p + foff, stored, dst + moff, size, nullptr, 0) != 0) {
                logf_(0, "LZ4 failed in %s\n", m.name);
                return -1;
            }
        } else {
            memcpy(dst + moff, p + foff, size);
        }
        // The header carries a digest of the segment as it lies in memory for a reason: a
        // damaged file with the right build id must not run.
        if (flags & (KIV_NSO_HASHED << i)) {
            uint8_t digest[32];
            if (kiv_sha256(dst + moff, size, digest) != 0 ||
                memcmp(digest, p + 0xA0 + 0x20 * i, 32) != 0) {
                logf_(0, "%s: segment %d SHA-256 mismatch\n", m.name, i);
                return -1;
            }
        }
    }
    return 0;
}

static int load_one(const KivModInfo &m)
{
    const char *ext = m.is_nro ? ".nro" : "";
    char rel[600], full[1700];
    PFileMap map;
    snprintf(rel, sizeof rel, "exefs/%s%s", m.name, ext);
    if (map_data_file(&map, rel, full, sizeof full) != 0) {
        snprintf(rel, sizeof rel, "%s%s", m.name, ext);
        if (map_data_file(&map, rel, full, sizeof full) != 0) {
            logf_(0, "Cannot find module %s in %sexefs/\n", m.name, g_datadir);
            return -1;
        }
    }
    if (mem_map(m.base, m.size, MS_CODE, PERM_RW) != 0) {
        logf_(0, "could not map %s at %llx\n", m.name, (unsigned long long)m.base);
        plat_file_unmap(&map);
        return -1;
    }
    // Direct access is safe here: loading runs at start-up, before any guest thread
    // exists that could unmap the range just mapped.
    uint8_t *dst = g_mem + m.base;
    int rc = m.is_nro ? place_nro(m, map, dst) : place_nso(m, map, full, dst);
    plat_file_unmap(&map);
    if (rc != 0)
        return -1;

    mem_set_state(m.base + m.text_off, page_up(m.text_size), MS_CODE, PERM_RX);
    mem_set_state(m.base + m.ro_off, page_up(m.ro_size), MS_CODE, PERM_R);
    if (m.data_off < m.size)
        mem_set_state(m.base + m.data_off, m.size - m.data_off, MS_CODEDATA, PERM_RW);
    g_code_memory += page_up(m.size);
    logf_(1, "module %-8s at %010llx (%.1f MB)\n", m.name, (unsigned long long)m.base,
          (double)m.size / (1024.0 * 1024.0));
    return 0;
}

int loader_load(void)
{
    for (uint32_t i = 0; i < g_mod->nmods; i++)
        if (load_one(g_mod->mods[i]) != 0)
            return -1;
    return 0;
}

// The compute engine's methods: register stores, inline-to-memory transfers, report
// semaphores, and the launch, which reads the QMD and hands it to the renderer.
#include "nx/gpu/maxwell/compute.h"

#include <stdio.h>
#include <stdlib.h>

#include "common/filesystem/files.h"
#include "common/utilities/log.h"
#include "nx/gpu/channel.h"
#include "nx/gpu/gpu.h"
#include "nx/gpu/gpu_mem.h"
#include "nx/gpu/maxwell/inline_to_memory.h"
#include "nx/gpu/maxwell/maxwell3d.h"
#include "nx/runtime/runtime.h"
#include "nx/runtime/settings.h"

// Applies compute method writes to a channel: each value goes into the register file, and a few
// methods then act on what the registers hold. A launch reads the QMD from GPU memory and passes
// it with the code base to the renderer. With diagnostics on, it also saves the QMD, code and
// constant buffers of up to 32 distinct entry points. The capture list is plain static data
// without a lock, so launches must stay on one thread.
#define CAPTURE_MAX 32
#define CAPTURE_CODE 65536u
#define GPU_VA_END (1ull << 40)

// Entries captured this run; touched only on the GPU worker.
static uint64_t g_captured[CAPTURE_MAX];
static int g_ncaptured;

// Reads up to w[44], so the caller must supply at least 45 words.
void qmd_decode(const uint32_t *w, Qmd *q)
{
    q->prog_off = w[8];
    q->grid[0] = w[12] & 0x7FFFFFFF;
    q->grid[1] = w[13] & 0xFFFF;
    q->grid[2] = w[13] >> 16;
    q->shared = w[17] & 0x3FFFF;
    q->block[0] = w[18] >> 16;
    q->block[1] = w[19] & 0xFFFF;
    q->block[2] = w[19] >> 16;
    q->cb_mask = w[20] & 0xFF;
    for (int i = 0; i < 8; i++) {
        // Each buffer takes two words, so buffer 2 uses w[33] and w[34]. A high word of 0x00800012
        // gives address bits 32 to 39 as 0x12 and size 0x100. All eight are decoded; cb_mask says
        // which ones count.
        uint32_t lo = w[29 + 2 * i], hi = w[30 + 2 * i];
        q->cb_addr[i] = (uint64_t)(hi & 0xFF) << 32 | lo;
        uint32_t size = hi >> 15;
        // Zero and oversized values become 64 KiB, which also bounds the allocations in capture.
        q->cb_size[i] = size == 0 || size > 0x10000 ? 0x10000 : size;
    }
}

uint64_t qmd_entry(uint64_t code, uint32_t prog_off)
{
    uint64_t e = code + prog_off;
    // The first test catches 64-bit wraparound, the second an address beyond 40 bits. 0 means
    // there is no usable entry.
    if (e < code || e >= GPU_VA_END)
        return 0;
    return e;
}

void compute_capture_reset(void)
{
    // Entries past the count are never compared, so resetting it is enough. Numbering restarts at
    // c01 and overwrites earlier files of the same name.
    g_ncaptured = 0;
}

static void save(const char *path, const void *data, size_t n)
{
    FILE *f = fopen(path, "wb");
    if (!f)
        return;
    fwrite(data, 1, n, f);
    fclose(f);
}

static void capture(const uint32_t *qmd, uint64_t code)
{
    Qmd q;
    qmd_decode(qmd, &q);
    uint64_t entry = qmd_entry(code, q.prog_off);
    if (!entry || g_ncaptured >= CAPTURE_MAX)
        return;
    for (int i = 0; i < g_ncaptured; i++)
        if (g_captured[i] == entry)
            return;
    // Recorded before anything is written, so a failed save is not tried again at each launch.
    g_captured[g_ncaptured++] = entry;
    int n = g_ncaptured;
    // Beside the program, or in the state folder when the program's folder is not writable.
    const char *base = kiv_folder_unfit(g_exedir[0] ? g_exedir : ".") ? g_statedir : g_exedir;
    char dir[1200], path[1300];
    // No separator is added, so base must end in one or be empty.
    snprintf(dir, sizeof dir, "%scaptures/compute", base);
    if (kiv_mkdirs(dir) != 0)
        return;
    snprintf(path, sizeof path, "%s/c%02d_qmd.bin", dir, n);
    save(path, qmd, QMD_BYTES);
    if (uint8_t *cs = (uint8_t *)malloc(CAPTURE_CODE)) {
        // A fixed length is read because the program's real length is not known here; unmapped
        // pages arrive as zeros.
        gmem_read(entry, cs, CAPTURE_CODE);
        snprintf(path, sizeof path, "%s/c%02d_cs.bin", dir, n);
        save(path, cs, CAPTURE_CODE);
        free(cs);
    }
    for (int i = 0; i < 8; i++) {
        if (!(q.cb_mask >> i & 1))
            continue;
        uint8_t *cb = (uint8_t *)malloc(q.cb_size[i]);
        if (!cb)
            continue;
        gmem_read(q.cb_addr[i], cb, q.cb_size[i]);
        snprintf(path, sizeof path, "%s/c%02d_cb%d.bin", dir, n, i);
        save(path, cb, q.cb_size[i]);
        free(cb);
    }
    logf_(1,
          "compute %d: grid %ux%ux%u, block %ux%ux%u, shared %u bytes, cbufs %02x (saved in "
          "captures/compute)\n",
          n, q.grid[0], q.grid[1], q.grid[2], q.block[0], q.block[1], q.block[2], q.shared,
          q.cb_mask);
}

static void launch(GpuChannel *ch)
{
    uint32_t qmd[QMD_WORDS];
    // The register holds the address divided by 256. Widening before the shift keeps the top bits:
    // 0x01234567 becomes 0x123456700.
    gmem_read((uint64_t)ch->rcomp[COMP_QMD_ADDR] << 8, qmd, QMD_BYTES);
    uint64_t code = (uint64_t)ch->rcomp[COMP_CODE_HI] << 32 | ch->rcomp[COMP_CODE_LO];
    Renderer *r = g_renderer;
    if (g_renderer_up.load() && r && r->dispatch)
        r->dispatch(ch, qmd, code);
    // Runs even when no renderer took the launch.
    if (g_opt_diag)
        capture(qmd, code);
}

void compute_method(GpuChannel *ch, uint32_t method, uint32_t value, int last)
{
    (void)last;
    // The mask keeps the index inside the 4096 registers. The store comes before the switch, so a
    // handler reading the registers sees the value just written.
    uint32_t m = method & 0xFFF;
    ch->rcomp[m] = value;
    switch (m) {
    case COMP_I2M_LAUNCH: i2m_launch(ch, ch->rcomp, COMP_I2M_BASE); return;
    case COMP_I2M_DATA: i2m_data(ch, value); return;
    case COMP_LAUNCH: launch(ch); return;
    case COMP_QUERY_GET: query_get(ch, ch->rcomp, COMP_QUERY_BASE, value); return;
    default: return;
    }
}

// The 3D engine's method side (see maxwell3d.h).
#include "nx/gpu/maxwell/maxwell3d.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "common/utilities/log.h"
#include "nx/gpu/channel.h"
#include "nx/gpu/gpu.h"
#include "nx/gpu/gpu_mem.h"
#include "nx/gpu/maxwell/inline_to_memory.h"
#include "nx/gpu/maxwell/macro.h"
#include "nx/gpu/worker.h"
#include "nx/gpu/write_pages.h"
#include "nx/runtime/guest_clock.h"
#include "nx/runtime/settings.h"

// Takes the 3D engine's register writes one at a time, keeps them in the channel's register file
// and carries out those that trigger work. Each write passes through maxwell3d_method, which
// closes an open constant batch, diverts macro calls, applies the shadow registers, issues the
// pending draw if the write could affect it, stores the value and then acts on it. Draws are held
// back in one global slot so that repeated instances merge into a single instanced draw. The
// forwarders hand work to the renderer while one is up, and otherwise clears run on the CPU and
// draws are merely counted.
std::atomic<uint64_t> g_r3d_methods;
// Called after the action, with the value as stored, so a replayed shadow value is what it sees.
// Macro calls return before reaching it, though the methods a macro sends do arrive here.
void (*g_maxwell3d_trace)(GpuChannel *, uint32_t, uint32_t, int);

// One slot serves all channels, which is why the checks below compare the channel as well as the
// parameters.
R3dPending g_pd;
// Addresses of counter reports that render_enabled takes as passed without reading memory; 0 marks
// a free entry. g_fake_next only grows and is masked on use, so once the table is full the next
// address replaces an older one.
uint64_t g_fake_report[R3D_REPORTS];
uint32_t g_fake_next;

// Marks a pending draw that did not come from the packed indexed methods, whose kinds are 0 to 2.
static const uint32_t NO_SMALL = 0xFFFFFFFFu;
static const uint64_t R3D_MAX_ROW = 16384 * 16, R3D_MAX_ROWS = 16384;

// The renderer's table while one is up, else null.
static Renderer *up(void)
{
    Renderer *r = g_renderer;
    return r && g_renderer_up.load(std::memory_order_acquire) ? r : nullptr;
}

static void barrier(int kind)
{
    Renderer *r = up();
    if (r && r->method_barrier)
        r->method_barrier(kind);
}

// Only the low 8 bits of the high word count: hi 0x123 and lo 0x10 give 0x2300000010.
static uint64_t addr40(uint32_t hi, uint32_t lo)
{
    return (uint64_t)(hi & 0xFF) << 32 | lo;
}

// ---- forwarders ----

void r3d_draw(GpuChannel *ch, int indexed, uint32_t topo, uint32_t first, uint32_t count,
              uint32_t bv, uint32_t bi, uint32_t inst)
{
    // Skipped draws return before the count below, so they don't raise the counters that query_get
    // reports either.
    if (ch->render_off)
        return;
    // With bit 0 of 0x652 set, a nonzero 0x65C replaces the draw's topology. Its values 1 and 2
    // become 0 and 1, and other values pass through.
    if ((ch->r3d[0x652] & 1) && ch->r3d[0x65C]) {
        topo = ch->r3d[0x65C] & 15;
        topo = topo == 1 ? 0 : topo == 2 ? 1 : topo;
    }
    Renderer *r = up();
    if (r && r->draw)
        r->draw(ch, indexed, topo, first, count, bv, bi, inst);
    else
        g_draws.fetch_add(1, std::memory_order_relaxed);
}

void r3d_draw_texture(GpuChannel *ch, const uint32_t *)
{
    Renderer *r = up();
    if (r && r->draw_texture)
        r->draw_texture(ch);
}

int r3d_blit(const Surf2D *s, const Surf2D *d, int dx, int dy, int dw, int dh, double sx, double sy,
             double sdx, double sdy)
{
    Renderer *r = up();
    if (r && r->blit)
        return r->blit(s, d, dx, dy, dw, dh, sx, sy, sdx, sdy);
    return 0;
}

// Rounds to nearest: 0.5 gives 127.5 + 0.5 = 128.
static uint8_t unorm8(float f)
{
    // NaN clamps to 0 like the comparisons below.
    float c = f > 0.0f ? (f < 1.0f ? f : 1.0f) : 0.0f;
    return (uint8_t)(c * 255.0f + 0.5f);
}

// The clear without a renderer: the colour target's memory filled on the CPU.
static void cpu_clear(GpuChannel *ch, uint32_t v)
{
    static std::atomic<int> nomem_logs;
    if (ch->render_off || !(v & 0x3C))
        return;
    // Bits 6 to 9 pick the target, and each target owns 16 registers from 0x200. Target 2
    // therefore starts at 0x220.
    uint32_t rt = (v >> 6) & 15;
    const uint32_t *reg = &ch->r3d[0x200 + 16 * rt];
    uint64_t base = (uint64_t)reg[0] << 32 | reg[1];
    uint32_t width = reg[2], height = reg[3], format = reg[4], tile = reg[5];
    if (!base || !width || !height)
        return;
    uint32_t bpp = gpu_color_bpp(format);
    uint8_t px[16] = {0};
    if (bpp == 4) {
        float c[4];
        memcpy(c, &ch->r3d[0x360], sizeof c);
        uint8_t rgba[4] = {unorm8(c[0]), unorm8(c[1]), unorm8(c[2]), unorm8(c[3])};
        // These two formats hold the first and third channels in swapped order.
        if (format == 0xCF || format == 0xD0)
            std::swap(rgba[0], rgba[2]);
        memcpy(px, rgba, 4);
    }
    // One row of pixels; in pitch-linear form the width register is the pitch in bytes.
    int pitch_linear = (tile >> 12) & 1;
    // In pitch form a trailing part of a pixel is left out: a width of 1030 bytes with 4-byte
    // pixels fills 1028.
    uint64_t row_bytes = pitch_linear ? width - width % bpp : (uint64_t)width * bpp;
    // The registers come from the game: nothing past the largest target the GPU can draw
    // (16,384 rows of 16,384 pixels of 16 bytes) is allocated or written.
    if (row_bytes > R3D_MAX_ROW || height > R3D_MAX_ROWS) {
        if (nomem_logs.fetch_add(1, std::memory_order_relaxed) < 4)
            logf_(0, "gpu: a %ux%u target is past the largest one, not cleared\n", width, height);
        return;
    }
    // malloc(0) may return null, which would be mistaken for a lack of memory.
    uint8_t *row = (uint8_t *)malloc(row_bytes ? row_bytes : 1);
    if (!row) {
        if (nomem_logs.fetch_add(1, std::memory_order_relaxed) < 4)
            logf_(0, "gpu: no memory to clear a %ux%u target\n", width, height);
        return;
    }
    for (uint64_t i = 0; i < row_bytes; i += bpp)
        memcpy(row + i, px, std::min<uint64_t>(bpp, row_bytes - i));
    // Rows advance by the width register, the pitch, even when row_bytes is slightly smaller.
    if (pitch_linear) {
        for (uint32_t y = 0; y < height; y++)
            gmem_write(base + (uint64_t)y * width, row, row_bytes);
    } else {
        uint32_t wb = (uint32_t)row_bytes, bh = (tile >> 4) & 15;
        // Offsets grow with y, so the bottom row alone gives the extent. The hooks then run once
        // for the whole surface, and the raw writes between them run none.
        uint64_t extent = 0;
        for (uint32_t x = 0; x < wb; x += 16)
            extent = std::max(extent, bl_offset(x, height - 1, 0, wb, height, bh, 0) + 16);
        gmem_before_write(base, extent);
        // 16-byte pieces never cross a GOB row.
        for (uint32_t y = 0; y < height; y++)
            for (uint32_t x = 0; x < wb; x += 16)
                gmem_write_raw(base + bl_offset(x, y, 0, wb, height, bh, 0), row + x,
                               std::min<uint32_t>(16, wb - x));
        gpu_mem_written(base, extent);
    }
    free(row);
}

void r3d_clear(GpuChannel *ch, uint32_t value)
{
    Renderer *r = up();
    if (r && r->clear)
        r->clear(ch, value);
    else
        cpu_clear(ch, value);
}

// ---- the pending draw ----

static void inline_clear(GpuChannel *ch)
{
    // Only the count is reset; the allocation stays for the next batch of indices.
    ch->inline_n = 0;
}

// Issues the held draw, if there is one. Register writes that could change the draw's outcome must
// call this before they are stored, since the renderer receives the channel and not a copy of its
// registers.
void r3d_pending_flush(void)
{
    if (!g_pd.on)
        return;
    // The slot is copied and emptied before the call, so a flush reached from within the draw
    // finds nothing to repeat.
    R3dPending p = g_pd;
    g_pd.on = 0;
    r3d_draw(p.ch, p.indexed, p.topo, p.first, p.count, p.bv, p.bi + p.first_instance, p.inst);
    // Inline indices stay in the channel's buffer until the draw that uses them has been issued,
    // so they can be dropped only here.
    if (p.indexed == 3)
        inline_clear(p.ch);
}

int r3d_pending_on(void)
{
    return g_pd.on;
}

// Issues the previous draw, then holds this one with one instance. The current instance counter
// becomes its first instance, which the flush adds to the base instance.
static void pend(GpuChannel *ch, int indexed, uint32_t topo, uint32_t first, uint32_t count,
                 uint32_t bv, uint32_t bi, uint32_t small_kind)
{
    r3d_pending_flush();
    g_pd =
        R3dPending{1, indexed, ch, topo, first, count, bv, bi, 1, ch->instance_count, small_kind};
}

// Whether the pending draw on this channel has these parameters.
static int same(GpuChannel *ch, int indexed, uint32_t topo, uint32_t first, uint32_t count,
                uint32_t bv, uint32_t bi)
{
    return g_pd.on && g_pd.ch == ch && g_pd.indexed == indexed && g_pd.topo == topo &&
           g_pd.first == first && g_pd.count == count && g_pd.bv == bv && g_pd.bi == bi;
}

// Needs a pending draw. The instance count comes from the channel's counter: a first instance of 0
// and a counter of 2 make 3 instances.
static void extend(void)
{
    g_pd.inst = g_pd.ch->instance_count - g_pd.first_instance + 1;
}

// Ends a begin/end draw. Inline indices take precedence, then a nonzero index count, and otherwise
// the draw is an array draw.
static void draw_end(GpuChannel *ch)
{
    // A pending inline draw still has its indices in the buffer. Issuing it empties the buffer, so
    // this draw doesn't pick up the same indices.
    if (g_pd.on && g_pd.indexed == 3)
        r3d_pending_flush();
    uint32_t *r = ch->r3d;
    int indexed;
    uint32_t first, count, bv;
    if (ch->inline_n) {
        indexed = 3, first = 0, count = ch->inline_n, bv = r[0x50D];
    } else if (r[0x5F8]) {
        indexed = 1, first = r[0x5F7], count = r[0x5F8], bv = r[0x50D];
    } else {
        indexed = 0, first = r[0x35D], count = r[0x35E], bv = 0;
    }
    uint32_t topo = r[0x586] & 0xFFFF, bi = r[0x50E];
    // By now the write of 0x586 with bit 26 has advanced the instance counter, so an identical
    // draw only has to widen the pending one. Inline draws never merge, nor do packed indexed ones
    // with these.
    if (indexed != 3 && g_pd.small_kind == NO_SMALL && (r[0x586] & (1u << 26)) &&
        same(ch, indexed, topo, first, count, bv, bi))
        extend();
    else
        pend(ch, indexed, topo, first, count, bv, bi, NO_SMALL);
    // Both counts are cleared so that the next draw is judged by what is written for it. A
    // leftover index count would turn a later array draw into an indexed one.
    r[0x5F8] = 0;
    r[0x35E] = 0;
}

// Packed draws: topology in bits 28..31, first in 0..15, count in 16..27.
static void packed_array_draw(GpuChannel *ch, uint32_t method, uint32_t v)
{
    // 0x40060010 means topology 4, 6 vertices, starting at 16.
    uint32_t topo = v >> 28, first = v & 0xFFFF, count = (v >> 16) & 0xFFF, bi = ch->r3d[0x50E];
    // 0x485 begins at instance 0, while 0x486 is the next instance and joins the pending draw if
    // everything matches. Without a match it becomes a new draw that starts at the advanced
    // instance.
    if (method == 0x485) {
        ch->instance_count = 0;
    } else {
        ch->instance_count++;
        if (same(ch, 0, topo, first, count, 0, bi)) {
            extend();
            return;
        }
    }
    pend(ch, 0, topo, first, count, 0, bi, NO_SMALL);
}

static void packed_index_draw(GpuChannel *ch, uint32_t method, uint32_t v)
{
    uint32_t topo = v >> 28, first = v & 0xFFFF, count = (v >> 16) & 0xFFF;
    uint32_t bv = ch->r3d[0x50D], bi = ch->r3d[0x50E];
    int next = method >= 0x5FC;
    // Both groups of three methods map to kinds 0 to 2, so 0x5FD can extend a draw begun by 0x5FA
    // but not one begun by 0x5F9.
    uint32_t kind = method - (next ? 0x5FC : 0x5F9);
    if (!next) {
        ch->instance_count = 0;
    } else {
        ch->instance_count++;
        if (g_pd.small_kind == kind && same(ch, 1, topo, first, count, bv, bi)) {
            extend();
            return;
        }
    }
    pend(ch, 1, topo, first, count, bv, bi, kind);
}

// Methods whose write always issues the pending draw first. 0x57A (one inline 32-bit
// index) is among them like the other inline-index forms: written with the value its
// register holds it would otherwise join a pending inline-index draw and be dropped when
// that draw is issued.
static int always_flushes(uint32_t m)
{
    switch (m) {
    case 0x44:
    case 0x45:
    case 0x46:
    case 0x47:
    case 0x48:
    case 0x6C:
    case 0x6D:
    case 0xB2:
    case 0x378:
    case 0x3DD:
    case 0x3DF:
    case 0x42B:
    case 0x4C1:
    case 0x509:
    case 0x50A:
    case 0x54C:
    case 0x556:
    case 0x57A:
    case 0x57C:
    case 0x57E:
    case 0x651:
    case 0x674:
    case 0x6C3:
    case 0x8C4:
    case 0x904:
    case 0x90C:
    case 0x914:
    case 0x91C:
    case 0x924: return 1;
    // The constant upload window. These writes have an effect even when the value repeats, so
    // comparing with the stored register would miss them.
    default: return m >= 0x8E4 && m <= 0x8F3;
    }
}

// Methods that issue the pending draw only when another channel writes them.
static int flushes_for_others(uint32_t m, uint32_t v)
{
    // These writes make up the next instance of a repeated draw. Flushing on them from the same
    // channel would prevent draw_end and the packed draws from ever merging.
    switch (m) {
    case 0x35D:
    case 0x35E:
    case 0x486:
    case 0x585:
    case 0x5F7:
    case 0x5F8:
    case 0x5FC:
    case 0x5FD:
    case 0x5FE: return 1;
    // Without bit 26 the write starts a new sequence and falls under the general rule of
    // pending_check, which flushes when the value changes.
    case 0x586: return (v >> 26) & 1;
    default: return 0;
    }
}

// Must run before the register is stored: it compares with the old value, and the draw it issues
// has to see the old state.
static void pending_check(GpuChannel *ch, uint32_t m, uint32_t v)
{
    if (!g_pd.on)
        return;
    int flush;
    // Outside the two lists, rewriting a register with the value it already holds on the same
    // channel changes nothing, so the draw may stay pending.
    if (always_flushes(m))
        flush = 1;
    else if (flushes_for_others(m, v))
        flush = g_pd.ch != ch;
    else
        flush = !(v == ch->r3d[m] && g_pd.ch == ch);
    if (flush)
        r3d_pending_flush();
}

// ---- inline indices ----

void inline_index_push(GpuChannel *ch, uint32_t index)
{
    static std::atomic<int> full_logs, nomem_logs;
    if (ch->inline_n >= ch->inline_cap) {
        if (ch->inline_cap >= R3D_INLINE_MAX) {
            if (full_logs.fetch_add(1, std::memory_order_relaxed) == 0)
                logf_(0, "gpu: inline index buffer exceeds 16M indices (remaining indices "
                         "skipped)\n");
            return;
        }
        // Capacity goes 64, 128, 256 and so on, which keeps the copying done by realloc low. On
        // failure the old buffer and its indices remain usable.
        uint32_t cap = ch->inline_cap ? ch->inline_cap * 2 : 64;
        uint32_t *p = (uint32_t *)realloc(ch->inline_indices, (size_t)cap * sizeof *p);
        if (!p) {
            if (nomem_logs.fetch_add(1, std::memory_order_relaxed) == 0)
                logf_(0, "gpu: no memory for inline indices (remaining indices skipped)\n");
            return;
        }
        ch->inline_indices = p;
        ch->inline_cap = cap;
    }
    ch->inline_indices[ch->inline_n++] = index;
}

// ---- constant buffers ----

static void const_write(GpuChannel *ch)
{
    // Writes the gathered words at once and leaves the batch empty; an empty batch writes nothing.
    if (ch->cb_n)
        gmem_write(ch->cb_addr, ch->cb_words, (uint64_t)ch->cb_n * 4);
    ch->cb_n = 0;
}

// Gathers consecutive constant words so that they reach memory as one write. The batch goes out
// when it is full, on the last word of a submission, or from maxwell3d_method as soon as a
// different method arrives.
void r3d_const_upload(GpuChannel *ch, uint32_t value, int last)
{
    uint32_t *r = ch->r3d;
    if (ch->cb_n == 256)
        const_write(ch);
    // The address is fixed at the first word only. It stays valid for the batch because the offset
    // register moves by 4 with each word: from 0x10, three words leave it at 0x1C.
    if (ch->cb_n == 0)
        ch->cb_addr = ((uint64_t)r[0x8E1] << 32) + r[0x8E2] + r[0x8E3];
    ch->cb_words[ch->cb_n++] = value;
    r[0x8E3] += 4;
    if (last)
        const_write(ch);
}

void r3d_const_flush(GpuChannel *ch)
{
    const_write(ch);
}

void r3d_cb_bind(GpuChannel *ch, uint32_t stage, uint32_t value)
{
    // The value 0x31 binds slot 3: bits 4 to 8 are the slot and bit 0 says whether to bind or
    // unbind.
    uint32_t slot = (value >> 4) & 31;
    if (stage >= 5 || slot >= 18)
        return;
    if (value & 1) {
        // The binding takes the address and size registers as they stand now, so they must be
        // written before this method. Later changes don't affect the bound slot.
        ch->cbind[stage][slot] = (uint64_t)ch->r3d[0x8E1] << 32 | ch->r3d[0x8E2];
        ch->cbind_size[stage][slot] = ch->r3d[0x8E0];
    } else {
        ch->cbind[stage][slot] = 0;
        ch->cbind_size[stage][slot] = 0;
    }
}

// ---- reports and counters ----

static int report_find(uint64_t a)
{
    for (int i = 0; i < R3D_REPORTS; i++)
        if (g_fake_report[i] == a)
            return i;
    return -1;
}

static void report_forget(uint64_t a)
{
    // Goes through the whole table instead of stopping at the first match, so no duplicate
    // survives.
    for (int i = 0; i < R3D_REPORTS; i++)
        if (g_fake_report[i] == a)
            g_fake_report[i] = 0;
}

// One word, or 16 bytes {value, ticks}.
static void report_write(uint64_t a, uint64_t value, int one_word)
{
    if (one_word) {
        uint32_t w = (uint32_t)value;
        gpu_release_write(a, &w, 4);
        return;
    }
    uint64_t rec[2] = {value, gpu_ticks()};
    gpu_release_write(a, rec, 16);
}

// Handles a report request by its low two bits: 0 writes the payload, 1 parks the channel on the
// address, 2 writes a counter value, and 3 does nothing.
void query_get(GpuChannel *ch, const uint32_t *regs, uint32_t base, uint32_t value)
{
    static std::atomic<int> bit4_logs;
    uint64_t a = addr40(regs[base], regs[base + 1]);
    uint32_t payload = regs[base + 2], op = value & 3, sel = (value >> 23) & 31;
    int one_word = (value >> 28) & 1;
    int vis = g_gpu_force_visible;
    Renderer *r = up();
    // The renderer is told about the bytes about to be overwritten. That is 4 for one-word
    // reports, including a release with bit 4 set, and 16 for the others.
    if (vis == 2 && (op == 0 || op == 2) && r && r->occlusion_invalidate)
        r->occlusion_invalidate(a, one_word || (value & 0x12) == 0x10 ? 4 : 16);
    switch (op) {
    case 1: gpu_park(ch, GPU_PARK_REPORT, a, payload, (value >> 16) & 1); break;
    case 0:
        // The payload replaces the counter value at this address, so render_enabled has to read
        // memory again.
        if (vis == 0)
            report_forget(a);
        if (value & 0x10) {
            if (!one_word && bit4_logs.fetch_add(1, std::memory_order_relaxed) < 4)
                logf_(1,
                      "gpu: report release %x at %llx with bit 4 set and bit 28 clear, written as "
                      "one word\n",
                      value, (unsigned long long)a);
            report_write(a, payload, 1);
        } else {
            report_write(a, payload, one_word);
        }
        break;
    case 2: {
        uint64_t draws = g_draws.load(std::memory_order_relaxed);
        uint64_t per = sel == 1 ? 3 : 1000, v = sel == 0 ? 0 : sel == 1 ? draws * 3 : 1000;
        // After a reset, the counter is measured from the draw count saved then. With a base of 10
        // and 14 draws now, select 1 gives 3 * 4 = 12 and other selects give 4000.
        if (ch->r3d_counter_reset_mask & (1u << sel))
            v = per * (draws - ch->r3d_counter_base[sel]);
        // With visibility forced, select 21 reports 1000 whatever the draw count says. In mode 2
        // the renderer is also told which address holds the result.
        if (sel == 21 && vis != 0) {
            v = 1000;
            if (vis == 2 && r && r->occlusion_mark)
                r->occlusion_mark(ch->id, a);
        }
        // Nonzero selects have their address remembered, so that conditional rendering on it
        // passes. Select 0 takes the address out again.
        if (vis == 0) {
            int at = report_find(a);
            if (at >= 0 && sel == 0)
                g_fake_report[at] = 0;
            else if (at < 0 && sel != 0 && a != 0)
                g_fake_report[g_fake_next++ & (R3D_REPORTS - 1)] = a;
        }
        report_write(a, v, one_word);
        break;
    }
    default: break;
    }
}

// Maps a reset value to the counters it covers; unlisted values reset none. The draw count is
// shared, so it isn't zeroed: the channel saves it as a base for query_get to subtract.
void counter_reset(GpuChannel *ch, uint32_t value)
{
    static const struct {
        uint32_t value;
        uint32_t selects; // bit per counter select
    } resets[] = {
        {1, 1u << 21},
        {2, 1u << 10 | 1u << 12 | 1u << 14 | 1u << 16},
        {16, 1u << 11},
        {18, 1u << 1},
        {19, 1u << 3 | 1u << 18},
        {21, 1u << 5},
        {22, 1u << 27},
        {23, 1u << 29},
        {24, 1u << 31},
        {26, 1u << 7},
        {27, 1u << 9},
        {28, 1u << 15},
        {29, 1u << 17},
        {30, 1u << 19},
        {31, 1u << 18},
    };
    for (const auto &e : resets) {
        if (e.value != value)
            continue;
        uint64_t draws = g_draws.load(std::memory_order_relaxed);
        for (int s = 0; s < 32; s++)
            if (e.selects & (1u << s))
                ch->r3d_counter_base[s] = draws;
        // query_get uses a base only when the select's bit is set here, so the two are updated
        // together.
        ch->r3d_counter_reset_mask |= e.selects;
    }
    Renderer *r = up();
    if (value == 1 && g_gpu_force_visible == 2 && r && r->occlusion_reset)
        r->occlusion_reset(ch->id);
}

// Decides whether draws and clears take effect. The override in 0x651 wins over everything, forced
// visibility then passes modes 2 to 4, and only after that are the mode and the report in memory
// consulted.
int render_enabled(GpuChannel *ch)
{
    static std::atomic<int> mode_logs;
    const uint32_t *r = ch->r3d;
    uint32_t over = r[0x651] & 3;
    if (over == 1)
        return 1;
    if (over == 2)
        return 0;
    uint32_t mode = r[0x556] & 7;
    uint64_t a = addr40(r[0x554], r[0x555]);
    if (g_gpu_force_visible != 0 && mode >= 2 && mode <= 4)
        return 1;
    switch (mode) {
    case 0: return 0;
    case 1: return 1;
    case 2: {
        if (report_find(a) >= 0)
            return 1;
        uint32_t w[2];
        gmem_read(a, w, 8);
        return w[0] != 0 && w[1] != 0;
    }
    case 3:
    case 4: {
        // Two 16-byte reports are compared, so either address being a remembered one is enough to
        // draw.
        if (report_find(a) >= 0 || report_find(a + 16) >= 0)
            return 1;
        uint64_t q[3];
        gmem_read(a, q, 24);
        // q[0] and q[2] are the values of the two records, 16 bytes apart. Mode 3 draws when they
        // are equal, mode 4 when they differ.
        return (q[0] == q[2]) == (mode == 3);
    }
    default:
        if (mode_logs.fetch_add(1, std::memory_order_relaxed) < 4)
            logf_(1, "gpu: render enable mode %u isn't known, drawing\n", mode);
        return 1;
    }
}

// ---- method entry ----

// A macro call: the first word names the macro and is parameter 0; the batch's last word
// runs it. Parameters past the table's room are dropped.
static void macro_call(GpuChannel *ch, uint32_t method, uint32_t value, int last)
{
    // Each macro owns two method numbers, so 0xE06 starts macro 3. Only the first word picks the
    // index; later words of the batch just add parameters.
    if (!ch->mme_active) {
        ch->mme_active = 1;
        ch->mme_index = (method - 0xE00) >> 1;
        ch->mme_nparams = 0;
    }
    if (ch->mme_nparams < GPU_MME_PARAMS)
        ch->mme_params[ch->mme_nparams++] = value;
    if (last) {
        // Cleared before the run, so the next macro method starts a new call.
        ch->mme_active = 0;
        mme_run(ch, ch->mme_index, ch->mme_nparams);
    }
}

static void syncpoint_action(uint32_t v)
{
    static std::atomic<int> logs;
    if (v & (1u << 20))
        gpu_stream_incr(v & 0xFFFF);
    else if (logs.fetch_add(1, std::memory_order_relaxed) < 4)
        logf_(1, "gpu: 3D syncpoint action %x without bit 20, not incremented\n", v);
}

// Carries out the effect of a register that has already been stored. Methods without a case only
// keep their value, except for the constant window handled at the end.
static void act(GpuChannel *ch, uint32_t m, uint32_t v, int last)
{
    switch (m) {
    case 0x44:
        gpu_signal_point();
        barrier(4);
        return;
    case 0x45: ch->mme_upload_ptr = v; return;
    // The upload pointers advance with each word, and the mask wraps them inside their tables.
    case 0x46: ch->mme_code[ch->mme_upload_ptr++ & (GPU_MME_CODE - 1)] = v; return;
    case 0x47: ch->mme_start_ptr = v; return;
    case 0x48: ch->mme_start[ch->mme_start_ptr++ & (GPU_MME_START - 1)] = v; return;
    case 0x49: ch->r3d_shadow_mode = v & 3; return;
    case 0x6C: i2m_launch(ch, ch->r3d, 0x60); return;
    case 0x6D: i2m_data(ch, v); return;
    case 0xB2: syncpoint_action(v); return;
    case 0x378: barrier(0); return;
    case 0x3DF: barrier(1); return;
    case 0x3DD:
        gpu_signal_point();
        barrier(2);
        return;
    case 0x509:
    case 0x50A: barrier(3); return;
    case 0x42B: r3d_draw_texture(ch, ch->r3d); return;
    case 0x485:
    case 0x486: packed_array_draw(ch, m, v); return;
    case 0x4C1:
        // Indices are taken from the lowest byte up: 0x03020100 pushes 0, 1, 2, 3.
        for (int i = 0; i < 4; i++)
            inline_index_push(ch, (v >> (8 * i)) & 0xFF);
        return;
    case 0x57A: inline_index_push(ch, v); return;
    case 0x57C:
        inline_index_push(ch, v & 0xFFFF);
        inline_index_push(ch, v >> 16);
        return;
    case 0x54C: counter_reset(ch, v); return;
    case 0x556:
    // The result is kept in render_off, so the condition is evaluated when one of these two
    // registers is written and not at each draw.
    case 0x651: ch->render_off = !render_enabled(ch); return;
    case 0x585: draw_end(ch); return;
    case 0x586:
        // Bit 26 moves on to the next instance, bit 27 alone keeps the current one, and neither
        // bit goes back to instance 0.
        if (v & (1u << 26))
            ch->instance_count++;
        else if (!(v & (1u << 27)))
            ch->instance_count = 0;
        return;
    case 0x5F9:
    case 0x5FA:
    case 0x5FB:
    case 0x5FC:
    case 0x5FD:
    case 0x5FE: packed_index_draw(ch, m, v); return;
    case 0x674: r3d_clear(ch, v); return;
    case 0x6C3: query_get(ch, ch->r3d, 0x6C0, v); return;
    case 0x8C4: ch->r3d[0xD00] = 1; return;
    case 0x904:
    case 0x90C:
    case 0x914:
    case 0x91C:
    // The bind methods are 8 apart, one per stage: 0x914 is stage 2.
    case 0x924: r3d_cb_bind(ch, (m - 0x904) / 8, v); return;
    default:
        if (m >= 0x8E4 && m <= 0x8F3)
            r3d_const_upload(ch, v, last);
        return;
    }
}

// The order of the steps matters. The pending draw must be issued while the old registers still
// stand, and the store must precede act, whose handlers read their operands from the register
// file.
void maxwell3d_method(GpuChannel *ch, uint32_t method, uint32_t value, int last)
{
    uint32_t m = method & 0xFFF;
    // Only the worker counts: no locked add on every method.
    g_r3d_methods.store(g_r3d_methods.load(std::memory_order_relaxed) + 1,
                        std::memory_order_relaxed);
    // Upload words share one batch, and any other method may move the destination or depend on the
    // data, so the batch is written out first.
    if (ch->cb_n && !(m >= 0x8E4 && m <= 0x8F3))
        r3d_const_flush(ch);
    if (m >= 0xE00) {
        macro_call(ch, m, value, last);
        return;
    }
    if (m >= 0x80) {
        // Modes 0 and 1 record the value, mode 2 leaves the shadow alone, and mode 3 replaces the
        // value with the recorded one, except for 0x4EB. Methods below 0x80 are exempt, so 0x49
        // can always change the mode.
        if (ch->r3d_shadow_mode <= 1)
            ch->r3d_shadow[m] = value;
        else if (ch->r3d_shadow_mode == 3 && m != 0x4EB)
            value = ch->r3d_shadow[m];
    }
    pending_check(ch, m, value);
    ch->r3d[m] = value;
    act(ch, m, value, last);
    if (g_maxwell3d_trace)
        g_maxwell3d_trace(ch, m, value, last);
}

uint64_t gpu_ticks(void)
{
    // Worker-only, like every caller of the 3D engine.
    static uint64_t basis;
    uint64_t t = guest_ns();
    // Each call moves at least 16 ns past the last one. That is 9.8 ticks at 384 ticks per 625 ns,
    // so two timestamps are never equal even if the clock has not advanced.
    basis = t > basis + 16 ? t : basis + 16;
    return basis * 384 / 625;
}

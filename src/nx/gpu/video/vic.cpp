// VIC jobs (see vic.h): the configuration record into a VicJob, the renderer's turn, and
// the composition on the CPU.
//
// The CPU path copies each plane it touches out of guest memory, composes row by row in
// host buffers and writes back only the 16-byte pieces it changed, so bytes of the output
// that no slot covers stay as the game left them. Block-linear planes are addressed through
// bl_offset, column offsets and row offsets apart (the layout is separable).
//
// Colour: input channels are the NV12 bytes widened to 10 bits (Y, U, V); with the slot's
// matrix on, each output channel is (sum of mat[c][i] * in[i] + mat[c][3]) >> mat_shift,
// clamped to the slot's clamps; alpha is the slot's; each stored byte is the 10-bit value
// shifted right by 2. The renderer's composition computes the same.
#include "nx/gpu/video/vic.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "common/utilities/log.h"
#include "nx/gpu/gpu.h"
#include "nx/gpu/gpu_mem.h"
#include "nx/gpu/video/host1x.h"
#include "nx/gpu/video/iova.h"
#include "nx/memory/memory.h"

// Crops NV12 pictures and copies or converts them into an output surface. vic_execute fills one
// static VicJob from the registers and the record, slot_prepare trims each enabled slot to the
// area that its source, target and output share, and vic_compose_cpu runs when the renderer is
// absent or declines. Planes pass between these steps as VicPlane values whose p of 0 means
// unmapped, and vic_slot_fits must pass before the pixel loops index the host copies. The job, the
// host copies and the column tables are static, so jobs must not overlap: g_hlk has to be held
// throughout.
std::atomic<uint32_t> g_vic_jobs;

namespace {

// What the configuration record does not carry: opaque alpha and the whole 10-bit range.
constexpr uint32_t ALPHA = 1023, CLAMP_LO = 0, CLAMP_HI = 1023;

// Reads through memcpy, so off needs no alignment. There is no bound check: off + 8 must stay
// inside the record.
uint64_t rd64(const uint8_t *c, uint32_t off)
{
    uint64_t v;
    memcpy(&v, c + off, 8);
    return v;
}

// Takes n bits of v from bit lo upward; n must stay below 64 for the mask's shift to be defined.
// bits(0x50000, 16, 14) gives 5.
uint32_t bits(uint64_t v, int lo, int n)
{
    return (uint32_t)(v >> lo & ((1ull << n) - 1));
}

// Moves bit 19 up to the sign bit and shifts back arithmetically, which copies it into the upper
// 12 bits: 0x7FFFF stays 524287, 0x80000 becomes -524288 and 0xFFFFF becomes -1.
int sext20(uint32_t v)
{
    return (int)(v << 12) >> 12;
}

// The surface word of the output and of each input: format, layout, size.
struct SurfWord {
    uint32_t fmt, blk, bh, w, h;
};

// Sizes are stored minus one in 14 bits, so 1279 reads as 1280 and neither size can be 0;
// slot_prepare relies on that when it computes in.w - 1. Any nonzero layout field counts as block
// linear.
SurfWord surf_word(uint64_t v)
{
    return {bits(v, 0, 7), bits(v, 11, 4) != 0, bits(v, 15, 4), bits(v, 32, 14) + 1,
            bits(v, 46, 14) + 1};
}

// A plane of `rows` rows of `row_bytes`, its pitch and byte count rounded for its layout
// (pitch linear: rows of 256-byte multiples; block linear: whole blocks of 8 << bh rows
// of 64-byte multiples); p stays 0 when it does not map.
VicPlane plane_map(uint64_t iova, uint32_t row_bytes, uint32_t rows, uint32_t blk, uint32_t bh)
{
    VicPlane pl = {};
    pl.blk = blk;
    // The cap limits a block to 8 << 5 = 256 rows and keeps the shifts below small whatever the
    // 4-bit field holds.
    pl.bh = std::min(bh, 5u);
    pl.h = rows;
    if (blk) {
        pl.pitch = (row_bytes + 63) & ~63u;
        uint64_t brows = 8ull << pl.bh;
        // With 720 rows, 1280-byte rows and bh 4, a block has 128 rows, so 6 blocks make 768 rows
        // and lim is 983040 bytes. The 64-bit brows makes the whole product 64-bit.
        pl.lim = (rows + brows - 1) / brows * brows * pl.pitch;
    } else {
        pl.pitch = (row_bytes + 255) & ~255u;
        pl.lim = (uint64_t)rows * pl.pitch;
    }
    // A zero address or an empty plane is not looked up. The lookup covers all lim bytes, so a
    // nonzero p stands for the whole rounded plane, not just its visible rows.
    pl.p = iova && pl.lim ? iova_addr(iova, pl.lim) : 0;
    return pl;
}

const char *layout_name(uint32_t blk)
{
    return blk ? "block linear" : "pitch linear";
}

// The environment is read once, on the first call, and later changes have no effect. Values are
// cut to 7 bits, so none can equal the (uint32_t)-1 that means unset.
uint32_t fmt_override()
{
    static const int64_t v = [] {
        const char *e = getenv("KIV_VIC_FMT");
        return e && *e ? (int64_t)(strtoul(e, nullptr, 0) & 0x7F) : -1;
    }();
    return (uint32_t)v;
}

// The offset of (x bytes, y) in a plane; rows and columns apart, as the layout allows.
struct PlaneAddr {
    // Points at the caller's plane, which must outlive every call of row(); init is run again for
    // each slot.
    const VicPlane *pl;
    std::vector<uint64_t> cols;
    // Tabulates the column part of the offset for nbytes bytes from x0, so the pixel loops only
    // add row(y) to cols[i]. The index is relative to x0, while row() takes the plane's own y.
    void init(const VicPlane &p, uint32_t x0, uint32_t nbytes)
    {
        pl = &p;
        cols.resize(nbytes);
        for (uint32_t i = 0; i < nbytes; i++)
            cols[i] = p.blk ? bl_offset(x0 + i, 0, 0, p.pitch, p.h, p.bh, 0) : x0 + i;
    }
    uint64_t row(uint32_t y) const
    {
        return pl->blk ? bl_offset(0, y, 0, pl->pitch, pl->h, pl->bh, 0) : (uint64_t)y * pl->pitch;
    }
};

// A plane copied out of guest memory; `dirty` marks the 16-byte pieces changed.
struct HostPlane {
    std::vector<uint8_t> b;
    std::vector<uint8_t> dirty;
    bool load(const VicPlane &p)
    {
        // The buffer is reused between planes; the read fills all of its lim bytes and the marks
        // are cleared, so nothing from an earlier plane or job can be stored.
        b.resize(p.lim);
        dirty.assign((p.lim + 15) / 16, 0);
        return mem_read(b.data(), p.p, p.lim) == 0;
    }
    // Does not check off: callers stay in range because vic_slot_fits has passed for the slot.
    void put(uint64_t off, uint8_t v)
    {
        b[off] = v;
        dirty[off / 16] = 1;
    }
    void store(const VicPlane &p)
    {
        size_t n = dirty.size();
        for (size_t i = 0; i < n;) {
            if (!dirty[i]) {
                i++;
                continue;
            }
            size_t j = i;
            while (j < n && dirty[j])
                j++;
            // Neighbouring marked pieces go out as one write, cut at the buffer's end. A piece
            // that was changed only in part carries its other bytes as load read them, which is
            // why the output must be loaded before anything is put.
            uint64_t a = 16 * i, len = std::min<uint64_t>(16 * j, b.size()) - a;
            mem_write(p.p + a, &b[a], len);
            i = j;
        }
        // Reports the plane's whole span as changed, not only the runs written.
        gpu_mem_changed(p.p, p.lim);
    }
};

} // namespace

// Whether the slot's rectangles lie inside its planes and the output's.
int vic_slot_fits(const VicJob *j, const VicSlot &s)
{
    auto inside = [](const VicPlane &p, uint64_t xbytes_end, uint64_t rows_end) {
        if (!p.p || xbytes_end > p.pitch || rows_end > p.h)
            return false;
        // Rows are rounded up to whole blocks before comparing, since a block-linear row can lie
        // anywhere in its block: with bh 4, 130 rows need the bytes of 256. The ends are exclusive
        // and 64-bit, so the sums cannot wrap.
        uint64_t need =
            p.blk ? (rows_end + (8ull << p.bh) - 1) / (8ull << p.bh) * (8ull << p.bh) * p.pitch
                  : rows_end * p.pitch;
        return need <= p.lim;
    };
    uint32_t bpp = vic_format_bytes(j->fmt);
    // Chroma ends are rounded out to whole U,V pairs and half rows. For sx0 3 and w 2, pixels 3
    // and 4 touch the pairs at bytes 2 and 4, so the end is 6.
    uint64_t cx_end = ((uint64_t)s.sx0 + s.w + 1) / 2 * 2, cy_end = ((uint64_t)s.sy0 + s.h + 1) / 2;
    if (!inside(s.iy, (uint64_t)s.sx0 + s.w, (uint64_t)s.sy0 + s.h) ||
        !inside(s.ic, cx_end, cy_end))
        return false;
    if (!inside(j->oy, ((uint64_t)s.dx0 + s.w) * bpp, (uint64_t)s.dy0 + s.h))
        return false;
    // An unmapped output chroma plane does not fail the slot; its luma is still written.
    if (j->fmt == VIC_FMT_NV12 && j->oc.p &&
        !inside(j->oc, ((uint64_t)s.dx0 + s.w + 1) / 2 * 2, ((uint64_t)s.dy0 + s.h + 1) / 2))
        return false;
    return true;
}

// Bytes per pixel in the first output plane, so NV12 counts its luma only. 0 marks a format that
// is not handled, and both vic_execute and vic_compose_cpu stop on it.
uint32_t vic_format_bytes(uint32_t fmt)
{
    switch (fmt) {
    case 31:
    case 32:
    case 35: return 4;
    case VIC_FMT_NV12: return 1;
    default: return 0;
    }
}

// Slots are drawn in index order, so where targets overlap the higher slot wins; alpha is stored,
// not blended. The output is written back once, after the last slot, so a slot whose input shares
// memory with the output does not see what earlier slots of this job drew.
void vic_compose_cpu(const VicJob *j)
{
    static std::atomic<int> fit_logs;
    // g_hlk held: one job at a time uses these.
    static HostPlane out_y, out_c, in_y, in_c;
    static PlaneAddr ay, ac, oay, oac;
    uint32_t bpp = vic_format_bytes(j->fmt);
    if (!bpp || !j->oy.p || !out_y.load(j->oy))
        return;
    bool nv12 = j->fmt == VIC_FMT_NV12, chroma_out = nv12 && j->oc.p && out_c.load(j->oc);
    bool bgr = j->fmt == 32;
    for (int si = 0; si < VIC_SLOTS; si++) {
        const VicSlot &s = j->slots[si];
        if (!s.on || !s.w || !s.h)
            continue;
        // Must come before the loads and the column tables, because the loops below index the host
        // copies without bound checks.
        if (!vic_slot_fits(j, s)) {
            if (vid_quota(fit_logs, 4))
                logf_(1, "video: VIC slot %d doesn't fit its planes, slot skipped\n", si);
            continue;
        }
        if (!in_y.load(s.iy) || !in_c.load(s.ic))
            continue;
        // Chroma starts at the even column at or before sx0 and covers whole pairs: sx0 3 and w 2
        // give cx0 2 and cn 4.
        uint32_t cx0 = s.sx0 / 2 * 2, cn = ((s.sx0 + s.w + 1) / 2 * 2) - cx0;
        ay.init(s.iy, s.sx0, s.w);
        ac.init(s.ic, cx0, cn);
        oay.init(j->oy, s.dx0 * bpp, s.w * bpp);
        if (nv12) {
            uint32_t dcx0 = s.dx0 / 2 * 2, dcn = ((s.dx0 + s.w + 1) / 2 * 2) - dcx0;
            oac.init(j->oc, dcx0, dcn);
            for (uint32_t y = 0; y < s.h; y++) {
                uint64_t ri = ay.row(s.sy0 + y), ro = oay.row(s.dy0 + y);
                for (uint32_t x = 0; x < s.w; x++)
                    out_y.put(ro + oay.cols[x], in_y.b[ri + ay.cols[x]]);
                if (!chroma_out)
                    continue;
                // Chroma is copied once per luma row, so a chroma row is usually written twice.
                // When sy0 and dy0 differ in parity the two copies come from different source rows
                // and the later one stands.
                uint64_t rci = ac.row((s.sy0 + y) / 2), rco = oac.row((s.dy0 + y) / 2);
                // The two counts differ when sx0 and dx0 differ in parity: source pixels 3 and 4
                // span 4 chroma bytes, target pixels 4 and 5 only 2. The smaller count keeps both
                // column tables in range.
                for (uint32_t x = 0; x < std::min(cn, dcn); x++)
                    out_c.put(rco + oac.cols[x], in_c.b[rci + ac.cols[x]]);
            }
            continue;
        }
        for (uint32_t y = 0; y < s.h; y++) {
            uint64_t ri = ay.row(s.sy0 + y), rci = ac.row((s.sy0 + y) / 2), ro = oay.row(s.dy0 + y);
            for (uint32_t x = 0; x < s.w; x++) {
                // k is the position of the pixel's U byte within the chroma table, with V at k +
                // 1. With sx0 3 and cx0 2, pixel 3 uses k 0 and pixel 4 uses k 2; both pixels of a
                // pair share one sample, without interpolation.
                uint32_t sx = s.sx0 + x, k = (sx / 2 * 2) - cx0;
                int in[3] = {in_y.b[ri + ay.cols[x]] << 2, in_c.b[rci + ac.cols[k]] << 2,
                             in_c.b[rci + ac.cols[k + 1]] << 2};
                int ch[3] = {in[0], in[1], in[2]};
                if (s.mat_enable)
                    for (int c = 0; c < 3; c++) {
                        // The constant is added before the shift, so it is scaled like the
                        // products. With shift 8, coefficient 256 and constant -16384, a Y byte of
                        // 100 becomes 400, then (102400 - 16384) >> 8 = 336, stored as 84.
                        int64_t v = (int64_t)s.mat[c][0] * in[0] + (int64_t)s.mat[c][1] * in[1] +
                                    (int64_t)s.mat[c][2] * in[2] + s.mat[c][3];
                        v >>= s.mat_shift;
                        // Clamping comes before the narrowing to a byte: a negative or too large
                        // result would otherwise wrap to an unrelated shade.
                        ch[c] = (int)std::clamp<int64_t>(v, s.clamp_lo, s.clamp_hi);
                    }
                uint8_t px[4] = {(uint8_t)(ch[0] >> 2), (uint8_t)(ch[1] >> 2),
                                 (uint8_t)(ch[2] >> 2), (uint8_t)(std::min(s.alpha, 1023u) >> 2)};
                // Format 32 differs from the other 4-byte formats only here: channels 0 and 2
                // trade places after the matrix, and alpha stays last.
                if (bgr)
                    std::swap(px[0], px[2]);
                for (int b = 0; b < 4; b++)
                    out_y.put(ro + oay.cols[4 * x + b], px[b]);
            }
        }
    }
    out_y.store(j->oy);
    if (chroma_out)
        out_c.store(j->oc);
}

// Reads one slot of the record into *s; 0 (with its line) when it cannot be composed.
static int slot_prepare(const uint8_t *cfg, const uint32_t *regs, int si, const VicJob *j,
                        VicSlot *s)
{
    static std::atomic<int> fmt_logs, rect_logs, scale_logs, target_logs, outside_logs, map_logs,
        done_logs;
    // Slot records are 0xB0 bytes apart after a 0x90-byte head, so slot 1 starts at 0x140.
    uint32_t base = 0x90 + 0xB0 * si;
    SurfWord in = surf_word(rd64(cfg, base + 0x40));
    if (in.fmt != VIC_FMT_NV12_IN) {
        if (vid_quota(fmt_logs, 4))
            logf_(1, "video: VIC slot %d input format %x isn't handled (NV12 is), slot skipped\n",
                  si, in.fmt);
        return 0;
    }
    uint64_t sxw = rd64(cfg, base + 0x20), syw = rd64(cfg, base + 0x28),
             dw = rd64(cfg, base + 0x30);
    // Source edges sit in the upper half of each 32-bit part, and the low 16 bits are ignored:
    // 0x00050000 gives 5. The target edges below are packed at 16-bit steps instead.
    uint32_t sx0 = bits(sxw, 16, 14), sx1 = bits(sxw, 48, 14), sy0 = bits(syw, 16, 14),
             sy1 = bits(syw, 48, 14);
    uint32_t dx0 = bits(dw, 0, 14), dx1 = bits(dw, 16, 14), dy0 = bits(dw, 32, 14),
             dy1 = bits(dw, 48, 14);
    auto empty = [&] {
        if (vid_quota(rect_logs, 4))
            logf_(1,
                  "video: VIC slot %d rectangles are empty or outside the surfaces, slot skipped\n",
                  si);
        return 0;
    };
    // Edges are inclusive, so equal edges mean one pixel. Only a start outside its surface is
    // rejected here; an end beyond it is trimmed further down.
    if (sx1 < sx0 || sy1 < sy0 || dx1 < dx0 || dy1 < dy0 || sx0 > in.w - 1 || sy0 > in.h - 1 ||
        dx0 >= j->sw || dy0 >= j->sh)
        return empty();
    uint32_t sw = sx1 - sx0 + 1, sh = sy1 - sy0 + 1, dwid = dx1 - dx0 + 1, dhei = dy1 - dy0 + 1;
    if (sw != dwid || sh != dhei) {
        if (vid_quota(scale_logs, 2))
            logf_(1,
                  "video: VIC slot %d scales %ux%u to %ux%u, which isn't done: the picture is "
                  "cropped\n",
                  si, sw, sh, dwid, dhei);
    }
    // Sizes that differ are not an error: a 1280-wide source with a 640-wide target copies the
    // first 640 columns one to one.
    uint32_t w = std::min(sw, dwid), h = std::min(sh, dhei);
    uint32_t t24 = (uint32_t)rd64(cfg, 24), t28 = (uint32_t)(rd64(cfg, 24) >> 32);
    uint32_t tx0 = bits(t24, 0, 14), tx1 = bits(t24, 16, 14), ty0 = bits(t28, 0, 14),
             ty1 = bits(t28, 16, 14);
    if (tx1 < tx0 || ty1 < ty0) {
        if (vid_quota(target_logs, 4))
            logf_(1, "video: VIC slot %d target rectangle is empty, slot skipped\n", si);
        return 0;
    }
    // Also keeps tx1 - dx0 + 1 and ty1 - dy0 + 1 below from wrapping.
    if (dx0 > tx1 || dy0 > ty1) {
        if (vid_quota(outside_logs, 4))
            logf_(1,
                  "video: VIC slot %d rectangles are outside the target rectangle, slot "
                  "skipped\n",
                  si);
        return 0;
    }
    // Trimming the left edge moves the source by the same amount, so the picture does not shift:
    // dx0 0, tx0 16 and w 100 become dx0 16, sx0 + 16 and w 84. The test for w <= d stops the
    // unsigned width from wrapping.
    if (dx0 < tx0) {
        uint32_t d = tx0 - dx0;
        if (w <= d)
            return empty();
        dx0 = tx0, sx0 += d, w -= d;
    }
    if (dy0 < ty0) {
        uint32_t d = ty0 - dy0;
        if (h <= d)
            return empty();
        dy0 = ty0, sy0 += d, h -= d;
    }
    // The trims above may have pushed a start past its surface; the inner std::min then makes the
    // remaining room 0 instead of a huge unsigned number, and the slot is dropped as empty.
    w = std::min({w, tx1 - dx0 + 1, j->sw - std::min(dx0, j->sw), in.w - std::min(sx0, in.w)});
    h = std::min({h, ty1 - dy0 + 1, j->sh - std::min(dy0, j->sh), in.h - std::min(sy0, in.h)});
    if (w == 0 || h == 0)
        return empty();

    memset(s, 0, sizeof *s);
    s->on = 1;
    s->sx0 = sx0, s->sy0 = sy0, s->dx0 = dx0, s->dy0 = dy0, s->w = w, s->h = h;
    // The matrix is stored by column: word k holds coefficient k of all three output channels, at
    // bits 0, 20 and 40. The spare top bits of word 0 hold the shift, and the top bit of word 1
    // the enable.
    for (int k = 0; k < 4; k++) {
        uint64_t m = rd64(cfg, base + 0x60 + 8 * k);
        for (int c = 0; c < 3; c++)
            s->mat[c][k] = sext20(bits(m, 20 * c, 20));
    }
    s->mat_shift = (int)bits(rd64(cfg, base + 0x60), 60, 4);
    s->mat_enable = (int)bits(rd64(cfg, base + 0x68), 63, 1);
    s->alpha = ALPHA, s->clamp_lo = CLAMP_LO, s->clamp_hi = CLAMP_HI;
    // Each slot's address registers are 24 words after the previous slot's. The cast comes before
    // the shift so that the top 8 bits of the register survive it.
    uint64_t ly = (uint64_t)regs[VIC_REG_SLOT_LUMA + 24 * si] << 8,
             lc = (uint64_t)regs[VIC_REG_SLOT_CHROMA + 24 * si] << 8;
    s->iy = plane_map(ly, in.w, in.h, in.blk, in.bh);
    // Odd sizes round up: a 1279x719 picture has chroma rows of 1280 bytes, 360 of them.
    s->ic = plane_map(lc, (in.w + 1) & ~1u, (in.h + 1) / 2, in.blk, in.bh);
    if (!s->iy.p || !s->ic.p) {
        if (vid_quota(map_logs, 4))
            logf_(1,
                  "video: VIC slot %d input (luma iova %llx, chroma %llx) not mapped, slot "
                  "skipped\n",
                  si, (unsigned long long)ly, (unsigned long long)lc);
        return 0;
    }
    if (!vic_slot_fits(j, *s)) {
        static std::atomic<int> fit_logs;
        if (vid_quota(fit_logs, 4))
            logf_(1, "video: VIC slot %d doesn't fit its planes, slot skipped\n", si);
        return 0;
    }
    if (vid_quota(done_logs, 8))
        logf_(1,
              "video: VIC slot %d: NV12 %ux%u %s (block height %u), source %u,%u, target %u,%u, "
              "%ux%u copied\n",
              si, in.w, in.h, layout_name(in.blk), 1u << s->iy.bh, sx0, sy0, dx0, dy0, w, h);
    return 1;
}

void vic_execute(uint32_t *regs)
{
    static std::atomic<int> cfg_logs, fmt_logs, info_logs, out_logs, chroma_logs, none_logs;
    // Counts every job started, including those skipped below.
    uint32_t n = g_vic_jobs.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n % 120 == 0)
        logf_(1, "video: %u VIC jobs so far\n", n);
    uint8_t cfg[VIC_CONFIG_SIZE];
    uint64_t cfg_iova = (uint64_t)regs[VIC_REG_CONFIG] << 8;
    uint64_t cfg_at = iova_addr(cfg_iova, sizeof cfg);
    // The whole record is copied once, and all later parsing, slots included, reads this copy.
    if (!cfg_at || mem_read(cfg, cfg_at, sizeof cfg) != 0) {
        if (vid_quota(cfg_logs, 4))
            logf_(1, "video: VIC config at iova %llx not mapped, job skipped\n",
                  (unsigned long long)cfg_iova);
        return;
    }
    uint64_t ow = rd64(cfg, 32), pw = rd64(cfg, 40);
    SurfWord out = surf_word(ow);
    uint32_t fmt = fmt_override() != (uint32_t)-1 ? fmt_override() : out.fmt;
    uint32_t plane_w = bits(pw, 0, 14) + 1, plane_h = bits(pw, 14, 14) + 1,
             crows = bits(pw, 46, 14) + 1;
    static VicJob j; // g_hlk held
    // The job object is reused, so without clearing it a slot left on by the previous job would be
    // drawn again.
    memset(&j, 0, sizeof j);
    j.fmt = fmt;
    j.sw = std::min(out.w, plane_w);
    j.sh = std::min(out.h, plane_h);
    uint32_t bpp = vic_format_bytes(fmt);
    if (!bpp) {
        if (vid_quota(fmt_logs, 4))
            logf_(1, "video: VIC output format %x isn't handled, job skipped\n", fmt);
        return;
    }
    if (vid_quota(info_logs, 3))
        logf_(1, "video: VIC config %016llx: format %x, %s (block height %u), surface %ux%u\n",
              (unsigned long long)ow, fmt, layout_name(out.blk), 1u << std::min(out.bh, 5u), j.sw,
              j.sh);
    uint64_t oy = (uint64_t)regs[VIC_REG_OUT_LUMA] << 8,
             oc = (uint64_t)regs[VIC_REG_OUT_CHROMA] << 8;
    // The plane is mapped with the record's plane height, while the slots are trimmed to j.sw and
    // j.sh, the smaller of the surface and plane sizes.
    j.oy = plane_map(oy, j.sw * bpp, plane_h, out.blk, out.bh);
    if (!j.oy.p) {
        if (vid_quota(out_logs, 4))
            logf_(1, "video: VIC output at iova %llx not mapped\n", (unsigned long long)oy);
        return;
    }
    if (fmt == VIC_FMT_NV12) {
        // Takes at least half of j.sh in rows even when the record gives fewer. A failed mapping
        // leaves oc.p at 0 and the job goes on with luma alone.
        j.oc = plane_map(oc, (j.sw + 1) & ~1u, std::max((j.sh + 1) / 2, crows), out.blk, out.bh);
        if (!j.oc.p && vid_quota(chroma_logs, 4))
            logf_(1, "video: VIC output chroma at iova %llx not mapped, the picture has no color\n",
                  (unsigned long long)oc);
    }
    int prepared = 0;
    // Bit 0 of a slot's first byte switches it on. A slot that fails to prepare does not stop the
    // others; only a job with none left ends here, with the output untouched.
    for (int s = 0; s < VIC_SLOTS; s++)
        if ((cfg[0x90 + 0xB0 * s] & 1) && slot_prepare(cfg, regs, s, &j, &j.slots[s]))
            prepared++;
    if (!prepared) {
        if (vid_quota(none_logs, 4))
            logf_(1, "video: VIC job with no slot it could compose\n");
        return;
    }
    // A nonzero return from the renderer ends the job; on 0, or with no renderer up, the same job
    // is composed on the CPU.
    if (g_renderer_up.load() && g_renderer && g_renderer->vic_compose &&
        g_renderer->vic_compose(&j))
        return;
    vic_compose_cpu(&j);
}

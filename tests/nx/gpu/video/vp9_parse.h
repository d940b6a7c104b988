// A reader of VP9 streams for the tests, written from the VP9 bitstream definition: IVF
// files and superframes, the uncompressed header (and a writer of it, for the tests that edit
// streams), the compressed header's probability updates through the boolean decoder, and
// the decoder state that a console library keeps to fill its NVDEC jobs: the four saved
// probability contexts, the reference slots' sizes, the loop-filter deltas and the
// segmentation features. Only profile 0 is read. It never shares code with the product.
//
// Probabilities are known from the headers alone only without backward adaptation: a frame
// that refreshes its context in a stream that is not frame parallel is marked.
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "nx/gpu/video/vp9_defaults.h"

namespace vidtest::vp9t {

// The probabilities of one motion vector component. The members are all bytes and stand in the
// order the default table is copied in, so reordering them would silently shift every later value.
struct MvComp {
    uint8_t sign, classes[10], class0, bits[10], class0_fr[2][3], fr[3], class0_hp, hp;
};
// default_ctx() copies both components as one block of 66 bytes, which works only while the struct
// has no padding.
static_assert(sizeof(MvComp) == 33);

// One frame context, in the definition's arrays.
struct Ctx {
    uint8_t tx8[2], tx16[4], tx32[6];
    // Indexed by transform size, plane type, intra or inter, band, context and node. Band 0 has
    // only three contexts, so its last three entries are never updated and keep whatever the
    // default table gave them.
    uint8_t coef[4][2][2][6][6][3];
    uint8_t skip[3], inter_mode[7][3], interp[4][2], is_inter[4], comp_mode[5], single_ref[5][2],
        comp_ref[5], y_mode[4][9], partition[16][3], mv_joint[3];
    MvComp mv[2];
};

// Builds a fresh context from the default tables. The literal byte counts must match the array
// sizes in Ctx, for example 7 * 3 = 21 for inter_mode and 16 * 3 = 48 for partition; nothing
// checks them at compile time.
inline Ctx default_ctx()
{
    Ctx c;
    memcpy(c.tx8, D_TX8, 2);
    memcpy(c.tx16, D_TX16, 4);
    memcpy(c.tx32, D_TX32, 6);
    memcpy(c.coef, D_COEF, sizeof c.coef);
    memcpy(c.skip, D_SKIP, 3);
    memcpy(c.inter_mode, D_INTER_MODE, 21);
    memcpy(c.interp, D_INTERP, 8);
    memcpy(c.is_inter, D_IS_INTER, 4);
    memcpy(c.comp_mode, D_COMP_MODE, 5);
    memcpy(c.single_ref, D_SINGLE_REF, 10);
    memcpy(c.comp_ref, D_COMP_REF, 5);
    memcpy(c.y_mode, D_Y_MODE, 36);
    memcpy(c.partition, D_PARTITION, 48);
    memcpy(c.mv_joint, D_MV_JOINT, 3);
    memcpy(c.mv, D_MV_COMP, sizeof c.mv);
    return c;
}

// Reads bits from the most significant end of each byte. Past the end it yields zeros but pos
// keeps advancing, so a caller can parse a short buffer to the end and find the overrun afterwards
// by comparing pos with the size, as parse_uncompressed() does.
struct BitReader {
    const uint8_t *p;
    size_t n, pos = 0; // in bits
    // k may be 0, which reads nothing and returns 0; the segmentation feature with no value bits
    // relies on that.
    uint32_t f(int k)
    {
        uint32_t v = 0;
        for (int i = 0; i < k; i++, pos++)
            v = v << 1 | (pos / 8 < n ? p[pos / 8] >> (7 - pos % 8) & 1 : 0);
        return v;
    }
    int su(int k) // magnitude, then sign
    {
        int v = (int)f(k);
        return f(1) ? -v : v;
    }
};

// The counterpart of BitReader. A zero byte is appended whenever pos reaches a byte boundary, so
// the unused low bits of the last byte are zero and the output is already padded to whole bytes.
struct BitWriter {
    std::vector<uint8_t> out;
    size_t pos = 0;
    void f(uint32_t v, int k)
    {
        for (int i = k - 1; i >= 0; i--, pos++) {
            if (pos % 8 == 0)
                out.push_back(0);
            if (v >> i & 1)
                out.back() |= (uint8_t)(0x80 >> (pos % 8));
        }
    }
    // The sign bit is written even for 0, because BitReader::su() reads it in any case.
    void su(int v, int k)
    {
        f((uint32_t)std::abs(v), k);
        f(v < 0, 1);
    }
};

// The boolean decoder of the definition.
struct BoolDecoder {
    BitReader br;
    uint32_t value = 0, range = 255;
    // The first byte fills the 8-bit window before any symbol is decoded. After that, bits enter
    // one at a time while b() renormalises.
    BoolDecoder(const uint8_t *p, size_t n) : br{p, n} { value = br.f(8); }
    // Splits the range in proportion to prob, which is the chance of a 0 in 256ths. With range 255
    // and prob 128 the split is 1 + (254 * 128 >> 8) = 128: a value below 128 gives 0 and leaves
    // range 128, any other gives 1 and leaves range 127.
    int b(int prob)
    {
        uint32_t split = 1 + (((range - 1) * (uint32_t)prob) >> 8);
        int bit;
        if (value < split) {
            range = split;
            bit = 0;
        } else {
            range -= split;
            value -= split;
            bit = 1;
        }
        // Brings range back to 128 or more, taking one new bit into value per doubling. A range of
        // 127 needs one step and becomes 254. Both must shift together or the next split is
        // compared on a different scale.
        while (range < 128) {
            value = value << 1 | br.f(1);
            range <<= 1;
        }
        return bit;
    }
    // An n-bit literal, most significant bit first, each bit decoded at even odds.
    uint32_t l(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; i++)
            v = v << 1 | b(128);
        return v;
    }
};

// The fields as read from one header, not the state in force: a delta or feature that the frame
// does not carry stays 0 here, and Reader merges the updates into what earlier frames set. The
// defaults double as the values of syntax elements that are absent, such as parallel = 1 in an
// error resilient frame.
struct Hdr {
    int show_existing = 0, existing_idx = 0;
    int key = 0, show = 0, error_res = 0, intra_only = 0, reset_ctx = 0;
    int color_space = 0, color_range = 0;
    // Bit s set means that reference slot s takes this frame once it is decoded.
    uint32_t refresh = 0;
    // ref_idx is indexed from 0 for the three references, but sign_bias from 1, as entry 0 belongs
    // to intra and stays 0.
    int ref_idx[3] = {}, sign_bias[4] = {};
    int w = 0, h = 0, found_ref = -1;
    int render_diff = 0, render_w = 0, render_h = 0;
    int hp = 0, interp = 0; // interp: the 2-bit literal, 4 when switchable
    int refresh_ctx = 0, parallel = 1, ctx_idx = 0;
    int lf_level = 0, sharpness = 0, lf_delta_enabled = 0, lf_delta_update = 0;
    int ref_upd[4] = {}, ref_delta[4] = {}, mode_upd[2] = {}, mode_delta[2] = {};
    int base_q = 0, dq[3] = {}; // y dc, uv dc, uv ac
    int seg_enabled = 0, seg_update_map = 0, seg_temporal = 0, seg_update_data = 0, seg_abs = 0;
    int tree_prob[7] = {}, pred_prob[3] = {};
    int feat_en[8][4] = {}, feat_val[8][4] = {};
    // Both are base-2 logarithms: tile_rows = 2 means four rows of tiles.
    int tile_cols = 0, tile_rows = 0;
    uint32_t comp_size = 0;
    size_t uncomp_bytes = 0;
    bool bad = false;
    bool lossless() const { return base_q == 0 && dq[0] == 0 && dq[1] == 0 && dq[2] == 0; }
    bool intra() const { return key || intra_only; }
};

// Gives the range of the tile column logarithm from the width in 64-pixel superblocks. A tile is
// at most 64 superblocks wide and, where the frame is split, at least 4. For w = 1920 there are 30
// superblocks, so lo is 0 and hi is 2 (30 >> 2 = 7, 30 >> 3 = 3). For w = 4097 there are 65, so lo
// is 1.
inline void tile_bounds(int w, int *lo, int *hi)
{
    int sb = (w + 63) / 64, k = 0;
    while ((64 << k) < sb)
        k++;
    *lo = k;
    k = 1;
    while ((sb >> k) >= 4)
        k++;
    *hi = k - 1;
}

// Value widths of the four segment features: quantizer, loop filter level, reference frame and
// skip. The last is a bare flag with no value bits.
const int FEAT_BITS[4] = {8, 6, 2, 0};
const bool FEAT_SIGNED[4] = {true, true, false, false};

// The uncompressed header; ref_w/ref_h are the slots' sizes (for sizes taken from a
// reference).
inline Hdr parse_uncompressed(const uint8_t *p, size_t n, const int *ref_w, const int *ref_h)
{
    Hdr h;
    BitReader r{p, n};
    if (r.f(2) != 2 || r.f(1) != 0 || r.f(1) != 0) {
        h.bad = true; // not profile 0
        return h;
    }
    // A frame shown again has nothing but the slot number after this bit, so the remaining fields
    // keep their defaults and callers must test show_existing before they use them.
    if ((h.show_existing = r.f(1))) {
        h.existing_idx = r.f(3);
        h.uncomp_bytes = (r.pos + 7) / 8;
        return h;
    }
    h.key = r.f(1) == 0;
    h.show = r.f(1);
    h.error_res = r.f(1);
    auto frame_size = [&] {
        h.w = r.f(16) + 1;
        h.h = r.f(16) + 1;
    };
    auto render_size = [&] {
        if ((h.render_diff = r.f(1))) {
            h.render_w = r.f(16) + 1;
            h.render_h = r.f(16) + 1;
        }
    };
    if (h.key) {
        if (r.f(24) != 0x498342)
            h.bad = true;
        h.color_space = r.f(3);
        if (h.color_space != 7)
            h.color_range = r.f(1);
        else
            h.bad = true;
        frame_size();
        render_size();
        h.refresh = 0xFF;
    } else {
        // The intra_only bit exists only in hidden frames, and the reset_ctx bits only in frames
        // that are not error resilient. Reading either unconditionally would shift every later
        // field.
        h.intra_only = h.show ? 0 : r.f(1);
        h.reset_ctx = h.error_res ? 0 : r.f(2);
        if (h.intra_only) {
            if (r.f(24) != 0x498342)
                h.bad = true;
            h.refresh = r.f(8);
            frame_size();
            render_size();
        } else {
            h.refresh = r.f(8);
            for (int i = 0; i < 3; i++) {
                h.ref_idx[i] = r.f(3);
                h.sign_bias[1 + i] = r.f(1);
            }
            // One flag per reference, ending at the first that is set; the flags after it are not
            // in the stream. The size comes from the slot that reference points at, so ref_w and
            // ref_h must hold the slots as they were before this frame.
            for (int i = 0; i < 3 && h.found_ref < 0; i++)
                if (r.f(1)) {
                    h.found_ref = i;
                    h.w = ref_w[h.ref_idx[i]];
                    h.h = ref_h[h.ref_idx[i]];
                }
            if (h.found_ref < 0)
                frame_size();
            render_size();
            h.hp = r.f(1);
            h.interp = r.f(1) ? 4 : (int)r.f(2);
        }
    }
    if (!h.error_res) {
        h.refresh_ctx = r.f(1);
        h.parallel = r.f(1);
    }
    h.ctx_idx = r.f(2);
    h.lf_level = r.f(6);
    h.sharpness = r.f(3);
    // The update bit is read only when deltas are enabled, which the short-circuit ensures.
    // Entries without their own flag keep 0 here, so ref_upd and mode_upd must be checked before a
    // delta is used.
    if ((h.lf_delta_enabled = r.f(1)) && (h.lf_delta_update = r.f(1))) {
        for (int i = 0; i < 4; i++)
            if ((h.ref_upd[i] = r.f(1)))
                h.ref_delta[i] = r.su(6);
        for (int i = 0; i < 2; i++)
            if ((h.mode_upd[i] = r.f(1)))
                h.mode_delta[i] = r.su(6);
    }
    h.base_q = r.f(8);
    for (int i = 0; i < 3; i++)
        h.dq[i] = r.f(1) ? r.su(4) : 0;
    if ((h.seg_enabled = r.f(1))) {
        if ((h.seg_update_map = r.f(1))) {
            // A tree or prediction probability that is not sent counts as 255. The writer turns
            // 255 back into a clear flag.
            for (int i = 0; i < 7; i++)
                h.tree_prob[i] = r.f(1) ? (int)r.f(8) : 255;
            if ((h.seg_temporal = r.f(1)))
                for (int i = 0; i < 3; i++)
                    h.pred_prob[i] = r.f(1) ? (int)r.f(8) : 255;
        }
        if ((h.seg_update_data = r.f(1))) {
            h.seg_abs = r.f(1);
            for (int i = 0; i < 8; i++)
                for (int j = 0; j < 4; j++)
                    if ((h.feat_en[i][j] = r.f(1))) {
                        int v = (int)r.f(FEAT_BITS[j]);
                        if (FEAT_SIGNED[j] && r.f(1))
                            v = -v;
                        h.feat_val[i][j] = v;
                    }
        }
    }
    int lo, hi;
    tile_bounds(h.w, &lo, &hi);
    h.tile_cols = lo;
    // Each 1 bit raises the logarithm by one and a 0 stops it. At hi no stop bit is sent, so the
    // bound has to be tested before the read.
    while (h.tile_cols < hi && r.f(1))
        h.tile_cols++;
    h.tile_rows = r.f(1);
    if (h.tile_rows)
        h.tile_rows += r.f(1);
    h.comp_size = r.f(16);
    h.uncomp_bytes = (r.pos + 7) / 8;
    // Catches both a header that ran past the buffer, where the reader supplied zeros, and a
    // compressed header that would not fit behind it.
    if (h.uncomp_bytes > n || h.uncomp_bytes + h.comp_size > n)
        h.bad = true;
    return h;
}

// The same header written back (for edited streams); sizes are written out, never taken
// from a reference.
inline std::vector<uint8_t> write_uncompressed(const Hdr &h)
{
    BitWriter w;
    w.f(2, 2);
    w.f(0, 2);
    // show_existing is written as 0 whatever h says, so this is for headers of coded frames.
    w.f(0, 1);
    w.f(!h.key, 1);
    w.f(h.show, 1);
    w.f(h.error_res, 1);
    auto sizes = [&] {
        w.f(h.w - 1, 16);
        w.f(h.h - 1, 16);
        w.f(h.render_diff, 1);
        if (h.render_diff) {
            w.f(h.render_w - 1, 16);
            w.f(h.render_h - 1, 16);
        }
    };
    if (h.key) {
        w.f(0x498342, 24);
        w.f(h.color_space, 3);
        w.f(h.color_range, 1);
        sizes();
    } else {
        if (!h.show)
            w.f(h.intra_only, 1);
        if (!h.error_res)
            w.f(h.reset_ctx, 2);
        if (h.intra_only) {
            w.f(0x498342, 24);
            w.f(h.refresh, 8);
            sizes();
        } else {
            w.f(h.refresh, 8);
            for (int i = 0; i < 3; i++) {
                w.f(h.ref_idx[i], 3);
                w.f(h.sign_bias[1 + i], 1);
            }
            // All three flags are sent as 0, which is what makes the reader expect the explicit
            // size that follows.
            w.f(0, 3); // no found_ref
            sizes();
            w.f(h.hp, 1);
            w.f(h.interp == 4, 1);
            if (h.interp != 4)
                w.f(h.interp, 2);
        }
    }
    if (!h.error_res) {
        w.f(h.refresh_ctx, 1);
        w.f(h.parallel, 1);
    }
    w.f(h.ctx_idx, 2);
    w.f(h.lf_level, 6);
    w.f(h.sharpness, 3);
    w.f(h.lf_delta_enabled, 1);
    if (h.lf_delta_enabled) {
        w.f(h.lf_delta_update, 1);
        if (h.lf_delta_update) {
            for (int i = 0; i < 4; i++) {
                w.f(h.ref_upd[i], 1);
                if (h.ref_upd[i])
                    w.su(h.ref_delta[i], 6);
            }
            for (int i = 0; i < 2; i++) {
                w.f(h.mode_upd[i], 1);
                if (h.mode_upd[i])
                    w.su(h.mode_delta[i], 6);
            }
        }
    }
    w.f(h.base_q, 8);
    for (int i = 0; i < 3; i++) {
        w.f(h.dq[i] != 0, 1);
        if (h.dq[i])
            w.su(h.dq[i], 4);
    }
    w.f(h.seg_enabled, 1);
    if (h.seg_enabled) {
        w.f(h.seg_update_map, 1);
        if (h.seg_update_map) {
            for (int i = 0; i < 7; i++) {
                w.f(h.tree_prob[i] != 255, 1);
                if (h.tree_prob[i] != 255)
                    w.f(h.tree_prob[i], 8);
            }
            w.f(h.seg_temporal, 1);
            if (h.seg_temporal)
                for (int i = 0; i < 3; i++) {
                    w.f(h.pred_prob[i] != 255, 1);
                    if (h.pred_prob[i] != 255)
                        w.f(h.pred_prob[i], 8);
                }
        }
        w.f(h.seg_update_data, 1);
        if (h.seg_update_data) {
            w.f(h.seg_abs, 1);
            for (int i = 0; i < 8; i++)
                for (int j = 0; j < 4; j++) {
                    w.f(h.feat_en[i][j], 1);
                    if (!h.feat_en[i][j])
                        continue;
                    w.f((uint32_t)std::abs(h.feat_val[i][j]), FEAT_BITS[j]);
                    if (FEAT_SIGNED[j])
                        w.f(h.feat_val[i][j] < 0, 1);
                }
        }
    }
    int lo, hi;
    tile_bounds(h.w, &lo, &hi);
    // Writes the logarithm as the reader expects it. With lo = 0 and hi = 2, a tile_cols of 1
    // becomes the bits 1, 0, and a tile_cols of 2 becomes 1, 1 with no stop bit.
    for (int k = lo; k < hi; k++) {
        w.f(k < h.tile_cols, 1);
        if (k >= h.tile_cols)
            break;
    }
    w.f(h.tile_rows > 0, 1);
    if (h.tile_rows > 0)
        w.f(h.tile_rows > 1, 1);
    w.f(h.comp_size, 16);
    return w.out;
}

// Makes the short codes mean coarse steps over the whole range and the longer ones the fine
// values. Index 0 gives 7, 19 gives 254, 20 gives 1, and 254, the largest index diff_update() can
// form, gives the second 253.
inline int inv_map(int d)
{
    // The definition's table: every 13th value from 7 first, then the others in order.
    static const std::vector<int> t = [] {
        std::vector<int> v;
        for (int i = 0; i < 20; i++)
            v.push_back(7 + 13 * i);
        for (int x = 1; x < 254; x++)
            if ((x - 7) % 13 != 0)
                v.push_back(x);
        v.push_back(253);
        return v;
    }();
    return t.at(d);
}

// Unfolds a distance v into a value around m, odd below and even above: for m = 10, v = 1 gives 9,
// v = 2 gives 11 and v = 3 gives 8. Beyond 2 * m there is no room left below, so v stands for
// itself.
inline int inv_recenter(int v, int m)
{
    if (v > 2 * m)
        return v;
    return v & 1 ? m - ((v + 1) >> 1) : m + (v >> 1);
}

// Changes prob only if a flag with odds of 252 in 256 for "no" says so. The delta is then read in
// classes of growing length: 0 to 15, 16 to 31, 32 to 63, and 64 to 254.
inline void diff_update(BoolDecoder &d, uint8_t &prob)
{
    if (!d.b(252))
        return;
    int delta;
    if (!d.l(1))
        delta = d.l(4);
    else if (!d.l(1))
        delta = d.l(4) + 16;
    else if (!d.l(1))
        delta = d.l(5) + 32;
    else {
        int v = d.l(7);
        // Seven bits cover 64 to 128 directly; from v = 65 one more bit is read, so 65 gives 129
        // or 130 and 127 gives 253 or 254.
        delta = v < 65 ? v + 64 : (v << 1) - 1 + (int)d.l(1);
    }
    int v = inv_map(delta), m = prob - 1;
    // Recentres from whichever end of the range is nearer, so the result stays within 1 to 255.
    // With delta 0 (v = 7), a prob of 128 becomes 1 + (127 - 4) = 124, and a prob of 200 becomes
    // 255 - (55 - 4) = 204.
    prob = (uint8_t)((m << 1) <= 255 ? 1 + inv_recenter(v, m) : 255 - inv_recenter(v, 254 - m));
}

// Motion vector probabilities are replaced, not adjusted. Seven bits and a forced low bit give an
// odd value from 1 to 255, so never 0: a literal of 64 gives 129.
inline void mv_update(BoolDecoder &d, uint8_t &prob)
{
    if (d.b(252))
        prob = (uint8_t)(d.l(7) << 1 | 1);
}

struct Compressed {
    int tx_mode = 0, ref_mode = 0;
    int coef_groups = 0; // transform sizes whose coefficient update flag was read
};

// The compressed header's updates applied to c.
inline Compressed parse_compressed(const Hdr &h, const uint8_t *p, size_t n, Ctx &c)
{
    Compressed o;
    BoolDecoder d(p, n);
    d.b(128); // marker
    // A lossless frame carries no transform mode and stays at 0, the 4x4 transform only.
    if (!h.lossless()) {
        o.tx_mode = d.l(2);
        if (o.tx_mode == 3)
            o.tx_mode += d.l(1);
        if (o.tx_mode == 4) {
            for (uint8_t &x : c.tx8)
                diff_update(d, x);
            for (uint8_t &x : c.tx16)
                diff_update(d, x);
            for (uint8_t &x : c.tx32)
                diff_update(d, x);
        }
    }
    // Modes 3 and 4 both allow the 32x32 transform, so both read the flags of all four sizes.
    int biggest = std::min(o.tx_mode, 3);
    for (int t = 0; t <= biggest; t++) {
        o.coef_groups++;
        if (!d.l(1))
            continue;
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 2; j++)
                for (int k = 0; k < 6; k++)
                    for (int l = 0; l < (k == 0 ? 3 : 6); l++)
                        for (int m = 0; m < 3; m++)
                            diff_update(d, c.coef[t][i][j][k][l][m]);
    }
    for (uint8_t &x : c.skip)
        diff_update(d, x);
    if (h.intra())
        return o;
    for (auto &g : c.inter_mode)
        for (uint8_t &x : g)
            diff_update(d, x);
    if (h.interp == 4)
        for (auto &g : c.interp)
            for (uint8_t &x : g)
                diff_update(d, x);
    for (uint8_t &x : c.is_inter)
        diff_update(d, x);
    // Compound prediction needs references on both sides in time, so the bit is present only when
    // the sign biases are not all equal.
    bool comp_allowed = h.sign_bias[2] != h.sign_bias[1] || h.sign_bias[3] != h.sign_bias[1];
    if (comp_allowed && d.l(1))
        o.ref_mode = d.l(1) ? 2 : 1;
    if (o.ref_mode == 2)
        for (uint8_t &x : c.comp_mode)
            diff_update(d, x);
    if (o.ref_mode != 1)
        for (auto &g : c.single_ref)
            for (uint8_t &x : g)
                diff_update(d, x);
    if (o.ref_mode != 0)
        for (uint8_t &x : c.comp_ref)
            diff_update(d, x);
    for (auto &g : c.y_mode)
        for (uint8_t &x : g)
            diff_update(d, x);
    for (auto &g : c.partition)
        for (uint8_t &x : g)
            diff_update(d, x);
    for (uint8_t &x : c.mv_joint)
        mv_update(d, x);
    for (MvComp &m : c.mv) {
        mv_update(d, m.sign);
        for (uint8_t &x : m.classes)
            mv_update(d, x);
        mv_update(d, m.class0);
        for (uint8_t &x : m.bits)
            mv_update(d, x);
    }
    // The fractional parts come in a second pass over both components, after the signs, classes
    // and bits of both. Merging the two loops would read them in the wrong order.
    for (MvComp &m : c.mv) {
        for (auto &g : m.class0_fr)
            for (uint8_t &x : g)
                mv_update(d, x);
        for (uint8_t &x : m.fr)
            mv_update(d, x);
    }
    if (h.hp)
        for (MvComp &m : c.mv) {
            mv_update(d, m.class0_hp);
            mv_update(d, m.hp);
        }
    return o;
}

// One frame as a decoder sees it, with what its job needs.
struct Parsed {
    Hdr h;
    Compressed ch;
    Ctx probs;                                 // the frame's probabilities
    size_t body = 0;                           // offset of the tile data
    int ref_delta[4] = {}, mode_delta[2] = {}; // the loop-filter deltas in force
    int feat_en[8][4] = {}, feat_val[8][4] = {}, seg_abs = 0;
    bool adapts = false; // its probabilities would depend on backward adaptation
    int last_w = 0, last_h = 0, last_key = 0, last_shown = 1;
};

// The state a decoder keeps between frames.
struct Reader {
    // The same three steps happen for each frame: reset what an intra or error resilient frame
    // resets, merge the header's updates, then hand out a copy. Copying a Reader saves the whole
    // state, since it holds plain values only.
    Ctx ctx[4];
    int slot_w[8] = {}, slot_h[8] = {};
    int ref_delta[4] = {1, 0, -1, -1}, mode_delta[2] = {};
    int feat_en[8][4] = {}, feat_val[8][4] = {}, seg_abs = 0;
    int last_w = 0, last_h = 0, last_key = 0, last_shown = 1;
    Reader()
    {
        for (Ctx &c : ctx)
            c = default_ctx();
    }

    // Frames have to be passed in stream order. A bad header or a frame shown again returns early
    // and leaves the state untouched, with only h filled in.
    Parsed frame(const uint8_t *p, size_t n)
    {
        Parsed f;
        f.h = parse_uncompressed(p, n, slot_w, slot_h);
        const Hdr &h = f.h;
        if (h.bad || h.show_existing)
            return f;
        // Taken before the members are overwritten at the end, so the frame's job can compare
        // itself with its predecessor.
        f.last_w = last_w;
        f.last_h = last_h;
        f.last_key = last_key;
        f.last_shown = last_shown;
        int idx = h.ctx_idx;
        if (h.intra() || h.error_res) {
            int dr[4] = {1, 0, -1, -1};
            memcpy(ref_delta, dr, sizeof dr);
            memset(mode_delta, 0, sizeof mode_delta);
            memset(feat_en, 0, sizeof feat_en);
            memset(feat_val, 0, sizeof feat_val);
            seg_abs = 0;
            // Key and error resilient frames reset all four contexts whatever reset_ctx says; an
            // intra-only frame resets all with 3, just the one it names with 2, and none with 0 or
            // 1.
            if (h.key || h.error_res || h.reset_ctx == 3)
                for (Ctx &c : ctx)
                    c = default_ctx();
            else if (h.reset_ctx == 2)
                ctx[idx] = default_ctx();
            // Such a frame loads and saves context 0, whichever it named. This has to follow the
            // single reset above, which still needs the named index.
            idx = 0;
        }
        if (h.lf_delta_enabled && h.lf_delta_update) {
            for (int i = 0; i < 4; i++)
                if (h.ref_upd[i])
                    ref_delta[i] = h.ref_delta[i];
            for (int i = 0; i < 2; i++)
                if (h.mode_upd[i])
                    mode_delta[i] = h.mode_delta[i];
        }
        // Unlike the loop-filter deltas, an update replaces the whole feature table: features the
        // header does not enable are switched off, since the parsed arrays start at 0.
        if (h.seg_enabled && h.seg_update_data) {
            seg_abs = h.seg_abs;
            memcpy(feat_en, h.feat_en, sizeof feat_en);
            memcpy(feat_val, h.feat_val, sizeof feat_val);
        }
        memcpy(f.ref_delta, ref_delta, sizeof ref_delta);
        memcpy(f.mode_delta, mode_delta, sizeof mode_delta);
        memcpy(f.feat_en, feat_en, sizeof feat_en);
        memcpy(f.feat_val, feat_val, sizeof feat_val);
        f.seg_abs = seg_abs;
        // The updates go to a copy, so a frame without refresh_ctx uses them without changing the
        // saved context.
        f.probs = ctx[idx];
        f.ch = parse_compressed(h, p + h.uncomp_bytes, h.comp_size, f.probs);
        f.body = h.uncomp_bytes + h.comp_size;
        if (h.refresh_ctx) {
            f.adapts = !h.parallel;
            ctx[idx] = f.probs;
        }
        for (int s = 0; s < 8; s++)
            if (h.refresh >> s & 1) {
                slot_w[s] = h.w;
                slot_h[s] = h.h;
            }
        last_w = h.w;
        last_h = h.h;
        last_key = h.key;
        last_shown = h.show;
        return f;
    }
};

struct IvfFrame {
    std::vector<uint8_t> data;
};

// The frames of an IVF file (each packet split into the frames of its superframe).
inline std::vector<std::vector<uint8_t>> ivf_frames(const std::vector<uint8_t> &f)
{
    std::vector<std::vector<uint8_t>> out;
    if (f.size() < 32 || memcmp(f.data(), "DKIF", 4) != 0)
        return out;
    // The header's own length field tells where the first packet starts.
    size_t at = f[6] | f[7] << 8;
    while (at + 12 <= f.size()) {
        uint32_t n = f[at] | f[at + 1] << 8 | f[at + 2] << 16 | (uint32_t)f[at + 3] << 24;
        at += 12;
        // A packet cut off by the end of the file is dropped, and the frames before it are
        // returned.
        if (at + n > f.size())
            break;
        const uint8_t *p = f.data() + at;
        uint8_t last = p[n - 1];
        size_t frames = (last & 7) + 1, mag = (last >> 3 & 3) + 1, index = 2 + mag * frames;
        // The index at the end of a superframe starts and ends with the same marker byte. A last
        // byte of 0xC9 means 2 frames with 2-byte sizes, so an index of 2 + 2 * 2 = 6 bytes, and
        // the byte 6 from the end must be 0xC9 too. Otherwise the packet is one frame.
        if ((last & 0xE0) == 0xC0 && n >= index && p[n - index] == last) {
            const uint8_t *q = p + n - index + 1;
            size_t off = 0;
            for (size_t i = 0; i < frames; i++) {
                size_t sz = 0;
                for (size_t b = 0; b < mag; b++)
                    sz |= (size_t)q[mag * i + b] << (8 * b);
                out.emplace_back(p + off, p + off + sz);
                off += sz;
            }
        } else {
            out.emplace_back(p, p + n);
        }
        at += n;
    }
    return out;
}

// An IVF file of one frame per packet.
inline std::vector<uint8_t> ivf_file(const std::vector<std::vector<uint8_t>> &frames, int w, int h)
{
    std::vector<uint8_t> o = {'D', 'K', 'I', 'F', 0, 0, 32, 0, 'V', 'P', '9', '0'};
    auto le = [&](uint64_t v, int n) {
        for (int i = 0; i < n; i++)
            o.push_back((uint8_t)(v >> (8 * i)));
    };
    // Together with the 12 bytes above these fields make up the 32 bytes that the header states as
    // its length.
    le(w, 2), le(h, 2), le(25, 4), le(1, 4), le(frames.size(), 4), le(0, 4);
    for (size_t i = 0; i < frames.size(); i++) {
        le(frames[i].size(), 4);
        // The timestamp is the frame's index, so hidden frames take up a time step as well.
        le(i, 8);
        o.insert(o.end(), frames[i].begin(), frames[i].end());
    }
    return o;
}

} // namespace vidtest::vp9t

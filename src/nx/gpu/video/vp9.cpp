// The VP9 header rebuilder's frame assembly and uncompressed header (see vp9.h).
//
// Reference slots: the decoder's eight slots are bound to the game's surface addresses. A
// key frame fills all eight with its output surface; every other frame refreshes one slot
// (the newest that already holds its output surface, else the oldest that none of its three
// references uses), so each surface the game still references stays in some slot.
//
// Decoder state the rebuilder mirrors: the loop-filter deltas and segmentation last sent
// (both reset by key, intra-only and error-resilient frames, as the decoder resets them), so
// unchanged values are not sent again.
#include "nx/gpu/video/vp9.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "common/utilities/log.h"
#include "nx/gpu/video/host1x.h"

namespace {

struct Vp9FrameDimensions {
    int32_t width, height, luma_pitch, chroma_pitch;
};

struct Segmentation {
    uint8_t enabled, update_map, temporal_update, abs_delta;
    uint8_t feature_enabled[8][4];
    int16_t feature_data[8][4];
};

// One frame's header values, from the picture setup.
struct Vp9PictureInfo {
    uint32_t bitstream_size;
    uint64_t frame_offsets[4]; // last, golden, alternate reference, output luma
    int8_t ref_frame_sign_bias[4];
    int32_t base_q_index, y_dc_delta_q, uv_dc_delta_q, uv_ac_delta_q, transform_mode, interp_filter,
        reference_mode, log2_tile_cols, log2_tile_rows;
    int8_t ref_deltas[4], mode_deltas[2];
    uint8_t entropy[VP9_CTX_SIZE];
    Vp9FrameDimensions frame_size, ref_size[3];
    uint8_t first_level, sharpness_level;
    bool is_key_frame, intra_only, last_frame_was_key, error_resilient_mode, last_frame_shown,
        show_frame, lossless, allow_high_precision_mv, segment_enabled, mode_ref_delta_enabled;
    Segmentation seg;
};

// Bits packed most significant first.
struct VpxBitStreamWriter {
    std::vector<uint8_t> *out;
    uint32_t nbits;
};

void WriteBit(VpxBitStreamWriter *w, uint32_t bit)
{
    if (w->nbits % 8 == 0)
        w->out->push_back(0);
    if (bit & 1)
        w->out->back() |= (uint8_t)(0x80 >> (w->nbits % 8));
    w->nbits++;
}

void WriteU(VpxBitStreamWriter *w, uint32_t v, int n)
{
    for (int i = n - 1; i >= 0; i--)
        WriteBit(w, v >> i & 1);
}

// Magnitude in n bits, then the sign.
void WriteS(VpxBitStreamWriter *w, int v, int n)
{
    WriteU(w, (uint32_t)(v < 0 ? -v : v), n);
    WriteBit(w, v < 0);
}

void WriteDeltaQ(VpxBitStreamWriter *w, int v)
{
    WriteBit(w, v != 0);
    if (v != 0)
        WriteS(w, v, 4);
}

const int8_t DEFAULT_REF_DELTAS[4] = {1, 0, -1, -1};

} // namespace

struct VP9 {
    int8_t loop_filter_ref_deltas[4];
    int8_t loop_filter_mode_deltas[2];
    std::vector<uint8_t> frame_scratch, hidden_scratch, compressed;
    uint64_t reference_surfaces[8];
    uint64_t reference_age[8];
    uint64_t frame_number;
    Segmentation last_segmentation;
    uint64_t current_chroma;
    Vp9PictureInfo current_frame_info;
    uint8_t prev_frame_probs[VP9_CTX_SIZE];
};

struct KivVp9Builder {
    VP9 vp9;
};

static uint32_t rd32(const uint8_t *p, uint32_t off)
{
    uint32_t v;
    memcpy(&v, p + off, 4);
    return v;
}

static int16_t rd16(const uint8_t *p, uint32_t off)
{
    int16_t v;
    memcpy(&v, p + off, 2);
    return v;
}

static Vp9FrameDimensions dims(const uint8_t *p, uint32_t off)
{
    return {rd16(p, off), rd16(p, off + 2), rd16(p, off + 4), rd16(p, off + 6)};
}

// The game's probability table into the standard's frame context.
static void EntropyConvert(const uint8_t *g, uint8_t *c)
{
    for (int i = 0; i < 4; i++) {
        memcpy(c + VP9C_Y_MODE + 9 * i, g + 1152 + 8 * i, 8);
        c[VP9C_Y_MODE + 9 * i + 8] = g[1148 + i];
    }
    memcpy(c + VP9C_PARTITION, g + 1248, 64);
    for (int i = 0; i < 576; i++)
        memcpy(c + VP9C_COEF + 3 * i, g + 1440 + 4 * i, 3);
    memcpy(c + VP9C_INTERP, g + 1322, 8);
    memcpy(c + VP9C_INTER_MODE, g + 1024, 28);
    memcpy(c + VP9C_INTRA_INTER, g + 1052, 4);
    memcpy(c + VP9C_COMP_INTER, g + 1330, 5);
    memcpy(c + VP9C_SINGLE_REF, g + 1408, 10);
    memcpy(c + VP9C_COMP_REF, g + 1418, 5);
    memcpy(c + VP9C_TX32, g + 1142, 6);
    memcpy(c + VP9C_TX16, g + 1138, 4);
    memcpy(c + VP9C_TX8, g + 1136, 2);
    memcpy(c + VP9C_SKIP, g + 1335, 3);
    memcpy(c + VP9C_JOINTS, g + 1339, 3);
    memcpy(c + VP9C_SIGN, g + 1342, 2);
    memcpy(c + VP9C_CLASSES, g + 1356, 20);
    memcpy(c + VP9C_CLASS0, g + 1344, 2);
    memcpy(c + VP9C_BITS, g + 1388, 20);
    memcpy(c + VP9C_CLASS0_FR, g + 1376, 12);
    memcpy(c + VP9C_FR, g + 1346, 6);
    memcpy(c + VP9C_CLASS0_HP, g + 1352, 2);
    memcpy(c + VP9C_HP, g + 1354, 2);
}

static void GetCurrentFrame(const uint8_t *pic, const uint8_t *probs, const uint32_t *regs,
                            Vp9PictureInfo *f)
{
    memset(f, 0, sizeof *f);
    f->bitstream_size = rd32(pic, VP9PI_BITSTREAM_SIZE);
    f->frame_offsets[0] = (uint64_t)regs[VP9_REG_LAST] << 8;
    f->frame_offsets[1] = (uint64_t)regs[VP9_REG_GOLDEN] << 8;
    f->frame_offsets[2] = (uint64_t)regs[VP9_REG_ALTREF] << 8;
    f->frame_offsets[3] = (uint64_t)regs[VP9_REG_OUT_LUMA] << 8;
    memcpy(f->ref_frame_sign_bias, pic + VP9PI_SIGN_BIAS, 4);
    f->base_q_index = pic[VP9PI_BASE_Q];
    f->y_dc_delta_q = (int8_t)pic[VP9PI_Y_DC_DELTA];
    f->uv_dc_delta_q = (int8_t)pic[VP9PI_UV_DC_DELTA];
    f->uv_ac_delta_q = (int8_t)pic[VP9PI_UV_AC_DELTA];
    f->transform_mode = pic[VP9PI_TX_MODE];
    f->interp_filter = pic[VP9PI_INTERP];
    f->reference_mode = pic[VP9PI_REF_MODE];
    f->log2_tile_cols = pic[VP9PI_TILE_COLS];
    f->log2_tile_rows = pic[VP9PI_TILE_ROWS];
    f->mode_ref_delta_enabled = pic[VP9PI_LF] != 0;
    memcpy(f->ref_deltas, pic + VP9PI_LF + 1, 4);
    memcpy(f->mode_deltas, pic + VP9PI_LF + 5, 2);
    EntropyConvert(probs, f->entropy);
    f->frame_size = dims(pic, VP9PI_CUR_SIZE);
    f->ref_size[0] = dims(pic, VP9PI_LAST_SIZE);
    f->ref_size[1] = dims(pic, VP9PI_GOLDEN_SIZE);
    f->ref_size[2] = dims(pic, VP9PI_ALT_SIZE);
    f->first_level = pic[VP9PI_FIRST_LEVEL];
    f->sharpness_level = pic[VP9PI_SHARPNESS];
    uint32_t flags = rd32(pic, VP9PI_FLAGS);
    f->is_key_frame = flags & VP9F_KEY;
    f->intra_only = flags & VP9F_INTRA_ONLY;
    f->last_frame_was_key = flags & VP9F_LAST_KEY;
    f->error_resilient_mode = flags & VP9F_ERROR_RES;
    f->last_frame_shown = flags & VP9F_LAST_SHOWN;
    // The setup has no show flag: only intra-only frames (which VP9 never shows) are hidden.
    f->show_frame = (flags & 0x21) != 0x20;
    // Lossless is what the decoder derives from the quantiser, so the compressed header
    // agrees with it whatever the setup's flag says.
    f->lossless = f->base_q_index == 0 && f->y_dc_delta_q == 0 && f->uv_dc_delta_q == 0 &&
                  f->uv_ac_delta_q == 0;
    f->allow_high_precision_mv = pic[VP9PI_HP_MV] != 0;
    f->segment_enabled = pic[VP9PI_SEG] != 0;
    Segmentation &s = f->seg;
    s.enabled = pic[VP9PI_SEG] != 0;
    s.update_map = pic[VP9PI_SEG + 1] != 0;
    s.temporal_update = pic[VP9PI_SEG + 2] != 0;
    s.abs_delta = pic[VP9PI_SEG + 3] != 0;
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 4; j++) {
            s.feature_enabled[i][j] = pic[VP9PI_SEG + 4 + 4 * i + j] != 0;
            s.feature_data[i][j] = rd16(pic, VP9PI_SEG + 36 + 8 * i + 2 * j);
        }
}

static void tile_limits(uint32_t width, int *lo, int *hi)
{
    uint32_t sb = (width + 63) / 64;
    int k = 0;
    while ((64u << k) < sb)
        k++;
    *lo = k;
    int m = 1;
    while ((sb >> m) >= 4)
        m++;
    *hi = m - 1;
}

static void forget_past(VP9 *v)
{
    memcpy(v->loop_filter_ref_deltas, DEFAULT_REF_DELTAS, 4);
    memset(v->loop_filter_mode_deltas, 0, 2);
    memset(&v->last_segmentation, 0, sizeof v->last_segmentation);
}

// The slot holding the surface, the newest winning (the later on equal ages); -1 when none.
static int slot_of(const VP9 *v, uint64_t surface)
{
    int best = -1;
    for (int s = 0; s < 8; s++)
        if (v->reference_surfaces[s] == surface &&
            (best < 0 || v->reference_age[s] >= v->reference_age[best]))
            best = s;
    return best;
}

// The slot this frame refreshes (see the top of the file).
static int refresh_slot(const VP9 *v, uint64_t out, const int *refs, int nrefs)
{
    int s = slot_of(v, out);
    if (s >= 0)
        return s;
    int best = -1;
    for (int i = 0; i < 8; i++) {
        bool used = false;
        for (int r = 0; r < nrefs; r++)
            used |= refs[r] == i;
        if (!used && (best < 0 || v->reference_age[i] < v->reference_age[best]))
            best = i;
    }
    return best;
}

static void write_sizes(VpxBitStreamWriter *w, const Vp9FrameDimensions &d)
{
    WriteU(w, (uint32_t)d.width - 1, 16);
    WriteU(w, (uint32_t)d.height - 1, 16);
    WriteBit(w, 0); // render_and_frame_size_different
}

static void WriteSegmentation(VP9 *v, VpxBitStreamWriter *w, const Segmentation &s)
{
    static const int BITS[4] = {8, 6, 2, 0};
    static const bool SIGNED[4] = {true, true, false, false};
    WriteBit(w, s.enabled);
    if (!s.enabled)
        return;
    WriteBit(w, s.update_map);
    if (s.update_map) {
        // The job carries no tree or prediction probabilities: each is "not coded" (255).
        for (int i = 0; i < 7; i++)
            WriteBit(w, 0);
        WriteBit(w, s.temporal_update);
        if (s.temporal_update)
            for (int i = 0; i < 3; i++)
                WriteBit(w, 0);
    }
    if (memcmp(&s, &v->last_segmentation, sizeof s) == 0) {
        WriteBit(w, 0);
        return;
    }
    v->last_segmentation = s;
    WriteBit(w, 1);
    WriteBit(w, s.abs_delta);
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 4; j++) {
            WriteBit(w, s.feature_enabled[i][j]);
            if (!s.feature_enabled[i][j])
                continue;
            int val = s.feature_data[i][j];
            if (SIGNED[j]) {
                int mag = std::min(val < 0 ? -val : val, (1 << BITS[j]) - 1);
                WriteU(w, (uint32_t)mag, BITS[j]);
                WriteBit(w, val < 0);
            } else {
                WriteU(w, (uint32_t)std::clamp(val, 0, (1 << BITS[j]) - 1), BITS[j]);
            }
        }
}

static void write_loop_filter(VP9 *v, VpxBitStreamWriter *w, const Vp9PictureInfo &f)
{
    WriteU(w, f.first_level & 63, 6);
    WriteU(w, f.sharpness_level & 7, 3);
    WriteBit(w, f.mode_ref_delta_enabled);
    if (!f.mode_ref_delta_enabled)
        return;
    bool same = memcmp(f.ref_deltas, v->loop_filter_ref_deltas, 4) == 0 &&
                memcmp(f.mode_deltas, v->loop_filter_mode_deltas, 2) == 0;
    WriteBit(w, !same);
    if (same)
        return;
    for (int i = 0; i < 4; i++) {
        bool differs = f.ref_deltas[i] != v->loop_filter_ref_deltas[i];
        WriteBit(w, differs);
        if (differs)
            WriteS(w, std::clamp<int>(f.ref_deltas[i], -63, 63), 6);
    }
    for (int i = 0; i < 2; i++) {
        bool differs = f.mode_deltas[i] != v->loop_filter_mode_deltas[i];
        WriteBit(w, differs);
        if (differs)
            WriteS(w, std::clamp<int>(f.mode_deltas[i], -63, 63), 6);
    }
    memcpy(v->loop_filter_ref_deltas, f.ref_deltas, 4);
    memcpy(v->loop_filter_mode_deltas, f.mode_deltas, 2);
}

static void write_tiles(VpxBitStreamWriter *w, uint32_t width, int cols, int rows)
{
    int lo, hi;
    tile_limits(width, &lo, &hi);
    for (int k = lo; k < hi; k++) {
        WriteBit(w, k < cols);
        if (k >= cols)
            break;
    }
    WriteBit(w, rows > 0);
    if (rows > 0)
        WriteBit(w, rows > 1);
}

// The three references' slots, in the order last, golden, alternate reference. A reference
// that no slot holds takes the newest slot (and logs): the picture is then approximate
// until the next key frame, which the game's own decoder would show as damage too.
static void ref_slots(const VP9 *v, const Vp9PictureInfo &f, int *refs)
{
    static std::atomic<int> logs;
    for (int r = 0; r < 3; r++) {
        refs[r] = slot_of(v, f.frame_offsets[r]);
        if (refs[r] >= 0)
            continue;
        int newest = 0;
        for (int s = 1; s < 8; s++)
            if (v->reference_age[s] >= v->reference_age[newest])
                newest = s;
        refs[r] = newest;
        if (vid_quota(logs, 4))
            logf_(1,
                  "video: VP9 reference surface %llx was never decoded here, slot %d stands in "
                  "for it\n",
                  (unsigned long long)f.frame_offsets[r], newest);
    }
}

// The header of an inter frame after its first byte: refresh flags, references, size and
// filter; `hidden` writes the skip frame's form (no refresh, no sign bias, fixed filter).
static void write_inter_refs(VpxBitStreamWriter *w, const Vp9PictureInfo &f, const int *refs,
                             uint32_t refresh, bool hidden)
{
    WriteU(w, refresh, 8);
    for (int r = 0; r < 3; r++) {
        WriteU(w, (uint32_t)refs[r], 3);
        WriteBit(w, hidden ? 0 : f.ref_frame_sign_bias[r + 1] != 0);
    }
    int found = -1;
    for (int r = 0; r < 3 && found < 0; r++) {
        bool same = f.ref_size[r].width == f.frame_size.width &&
                    f.ref_size[r].height == f.frame_size.height;
        WriteBit(w, same);
        if (same)
            found = r;
    }
    if (found < 0)
        WriteU(w, (uint32_t)f.frame_size.width - 1, 16),
            WriteU(w, (uint32_t)f.frame_size.height - 1, 16);
    WriteBit(w, 0); // render_and_frame_size_different
    WriteBit(w, hidden ? 0 : f.allow_high_precision_mv);
    int filter = hidden ? 0 : f.interp_filter;
    WriteBit(w, filter == 4);
    if (filter != 4)
        WriteU(w, (uint32_t)filter & 3, 2);
}

static void ComposeUncompressedHeader(VP9 *v, VpxBitStreamWriter *w)
{
    Vp9PictureInfo &f = v->current_frame_info;
    bool key = f.is_key_frame;
    WriteU(w, 0x80 | (!key) << 2 | f.show_frame << 1 | f.error_resilient_mode, 8);
    uint64_t out = f.frame_offsets[3];
    if (key) {
        WriteU(w, 0x498342, 24);
        WriteU(w, 0, 3); // colour space 0
        WriteBit(w, 0);  // studio range
        write_sizes(w, f.frame_size);
        v->frame_number++;
        for (int s = 0; s < 8; s++) {
            v->reference_surfaces[s] = out;
            v->reference_age[s] = v->frame_number;
        }
        forget_past(v);
        f.intra_only = true;
    } else {
        if (f.show_frame)
            f.intra_only = false;
        else
            WriteBit(w, f.intra_only);
        if (f.error_resilient_mode) {
            forget_past(v);
        } else {
            // reset_frame_context: the job does not carry it; every context is the default
            // anyway, so "none" (0) is written.
            WriteU(w, 0, 2);
            if (f.intra_only)
                forget_past(v);
        }
        if (f.intra_only) {
            WriteU(w, 0x498342, 24);
            int slot = refresh_slot(v, out, nullptr, 0);
            WriteU(w, 1u << slot, 8);
            write_sizes(w, f.frame_size);
            v->reference_surfaces[slot] = out;
            v->reference_age[slot] = ++v->frame_number;
        } else {
            int refs[3];
            ref_slots(v, f, refs);
            int slot = refresh_slot(v, out, refs, 3);
            write_inter_refs(w, f, refs, 1u << slot, false);
            v->reference_surfaces[slot] = out;
            v->reference_age[slot] = ++v->frame_number;
        }
    }
    // The saved contexts are never refreshed: each frame is decoded from the defaults plus
    // its own updates.
    if (!f.error_resilient_mode) {
        WriteBit(w, 0); // refresh_frame_context
        WriteBit(w, 1); // frame_parallel_decoding_mode
    }
    WriteU(w, 0, 2); // frame_context_idx
    memcpy(v->prev_frame_probs, g_vp9_default_probs, VP9_CTX_SIZE);
    write_loop_filter(v, w, f);
    WriteU(w, (uint32_t)f.base_q_index & 0xFF, 8);
    WriteDeltaQ(w, std::clamp(f.y_dc_delta_q, -15, 15));
    WriteDeltaQ(w, std::clamp(f.uv_dc_delta_q, -15, 15));
    WriteDeltaQ(w, std::clamp(f.uv_ac_delta_q, -15, 15));
    WriteSegmentation(v, w, f.seg);
    write_tiles(w, (uint32_t)f.frame_size.width, f.log2_tile_cols, f.log2_tile_rows);
}

static Vp9HeaderInfo header_info(const Vp9PictureInfo &f)
{
    Vp9HeaderInfo h = {};
    h.lossless = f.lossless;
    h.transform_mode = (uint32_t)f.transform_mode;
    h.intra_only = f.intra_only;
    h.interp_filter = f.interp_filter;
    h.allow_comp = f.ref_frame_sign_bias[1] != f.ref_frame_sign_bias[2] ||
                   f.ref_frame_sign_bias[1] != f.ref_frame_sign_bias[3];
    h.reference_mode = (uint32_t)f.reference_mode;
    h.allow_high_precision_mv = f.allow_high_precision_mv;
    return h;
}

// Appends the 16-bit compressed header size and the two headers and body to out.
static void assemble(VpxBitStreamWriter *w, const std::vector<uint8_t> &comp, const uint8_t *body,
                     uint32_t size, std::vector<uint8_t> *out)
{
    WriteU(w, (uint32_t)comp.size(), 16);
    out->insert(out->end(), comp.begin(), comp.end());
    out->insert(out->end(), body, body + size);
}

// The hidden skip frame: every block skipped, inter, last reference, no motion, loop filter
// off, no segmentation; it refreshes no slot and no context and sends no loop-filter deltas,
// so the decoder's state is as before except that its previous frame was hidden. The
// probabilities it needs are made near-certain for every context, so its blocks are coded
// without tracking neighbours.
static void ComposeHiddenFrame(VP9 *v, const int *refs)
{
    const Vp9PictureInfo &f = v->current_frame_info;
    std::vector<uint8_t> &o = v->hidden_scratch;
    o.clear();
    VpxBitStreamWriter w = {&o, 0};
    WriteU(&w, 0x80 | 1 << 2, 8); // inter, hidden, not error resilient
    WriteBit(&w, 0);              // not intra-only
    WriteU(&w, 0, 2);             // reset_frame_context
    write_inter_refs(&w, f, refs, 0, true);
    WriteBit(&w, 0); // refresh_frame_context
    WriteBit(&w, 1); // frame_parallel_decoding_mode
    WriteU(&w, 0, 2);
    WriteU(&w, 0, 6); // filter level
    WriteU(&w, f.sharpness_level & 7, 3);
    WriteBit(&w, 0); // mode_ref_delta_enabled
    WriteU(&w, 60, 8);
    WriteDeltaQ(&w, 0), WriteDeltaQ(&w, 0), WriteDeltaQ(&w, 0);
    WriteBit(&w, 0); // segmentation
    int lo, hi;
    tile_limits((uint32_t)f.frame_size.width, &lo, &hi);
    write_tiles(&w, (uint32_t)f.frame_size.width, lo, 0);

    uint8_t cur[VP9_CTX_SIZE];
    memcpy(cur, g_vp9_default_probs, VP9_CTX_SIZE);
    for (int i = 0; i < 3; i++)
        cur[VP9C_SKIP + i] = 1; // skipped
    for (int i = 0; i < 4; i++)
        cur[VP9C_INTRA_INTER + i] = 1; // inter
    for (int i = 0; i < 5; i++)
        cur[VP9C_SINGLE_REF + 2 * i] = 255; // last
    for (int i = 0; i < 7; i++)
        cur[VP9C_INTER_MODE + 4 * i] = 255; // no motion
    for (int i = 0; i < 16; i++)
        for (int j = 0; j < 3; j++)
            cur[VP9C_PARTITION + 4 * i + j] = 255; // no split, or halves at the edges
    Vp9HeaderInfo h = {};
    h.interp_filter = 0;
    vp9_compressed_header(&h, cur, g_vp9_default_probs, &v->compressed);

    // The body: the decoder's partition walk over 64x64 superblocks, in 8x8 units.
    std::vector<uint8_t> body;
    VpxRangeEncoder e;
    vpx_range_start(&e, &body);
    uint32_t cols = ((uint32_t)f.frame_size.width + 7) / 8,
             rows = ((uint32_t)f.frame_size.height + 7) / 8;
    auto block = [&] {
        vpx_range_write(&e, 1, 1);   // skip
        vpx_range_write(&e, 1, 1);   // inter
        vpx_range_write(&e, 0, 255); // single reference: last
        vpx_range_write(&e, 0, 255); // no motion
    };
    auto sb = [&](auto &&self, uint32_t row, uint32_t col, int bl) -> void {
        if (bl == 3) {
            vpx_range_write(&e, 0, 255);
            block();
            return;
        }
        uint32_t hbs = 4u >> bl;
        if (col + hbs < cols) {
            vpx_range_write(&e, 0, 255); // whole, or the top half at the bottom edge
            block();
        } else if (row + hbs < rows) {
            vpx_range_write(&e, 0, 255); // the left half at the right edge
            block();
        } else {
            self(self, row, col, bl + 1); // only the top-left quarter is inside
        }
    };
    for (uint32_t r = 0; r < rows; r += 8)
        for (uint32_t c = 0; c < cols; c += 8)
            sb(sb, r, c, 0);
    vpx_range_end(&e);
    assemble(&w, v->compressed, body.data(), (uint32_t)body.size(), &o);
}

static void ComposeFrame(VP9 *v, const uint8_t *pic, const uint8_t *probs, const uint8_t *body,
                         uint32_t size, const uint32_t *regs)
{
    GetCurrentFrame(pic, probs, regs, &v->current_frame_info);
    const Vp9PictureInfo &f = v->current_frame_info;
    v->current_chroma = (uint64_t)regs[VP9_REG_OUT_CHROMA] << 8;
    // A frame after a hidden one must not take that frame's motion vectors; the decoder
    // learns it was hidden from a hidden frame decoded in between.
    v->hidden_scratch.clear();
    if (!f.is_key_frame && !f.intra_only && !f.error_resilient_mode && !f.last_frame_shown) {
        int refs[3];
        ref_slots(v, f, refs);
        ComposeHiddenFrame(v, refs);
    }
    std::vector<uint8_t> &o = v->frame_scratch;
    o.clear();
    VpxBitStreamWriter w = {&o, 0};
    ComposeUncompressedHeader(v, &w);
    Vp9HeaderInfo h = header_info(v->current_frame_info);
    vp9_compressed_header(&h, v->current_frame_info.entropy, v->prev_frame_probs, &v->compressed);
    assemble(&w, v->compressed, body, size, &o);
}

KivVp9Builder *kiv_vp9_new(void)
{
    KivVp9Builder *b = new (std::nothrow) KivVp9Builder();
    if (b)
        forget_past(&b->vp9);
    return b;
}

void kiv_vp9_free(KivVp9Builder *b)
{
    delete b;
}

int kiv_vp9_compose(KivVp9Builder *b, const uint8_t *pic, const uint8_t *probs, const uint8_t *body,
                    uint32_t size, const uint32_t *regs, KivVp9Frame *out)
{
    if (!b || !pic || !probs || !body || !regs || !out)
        return 0;
    if (size == 0 || size > VP9_MAX_BODY || size != rd32(pic, VP9PI_BITSTREAM_SIZE))
        return 0;
    Vp9FrameDimensions d = dims(pic, VP9PI_CUR_SIZE);
    if (d.width <= 0 || d.height <= 0 || d.width > VP9_MAX_SIDE || d.height > VP9_MAX_SIDE)
        return 0;
    if (d.luma_pitch < d.width || d.chroma_pitch < d.width)
        return 0;
    int lo, hi;
    tile_limits((uint32_t)d.width, &lo, &hi);
    if (pic[VP9PI_TILE_COLS] < lo || pic[VP9PI_TILE_COLS] > hi || pic[VP9PI_TILE_ROWS] > 2 ||
        pic[VP9PI_TX_MODE] > 4)
        return 0;
    VP9 *v = &b->vp9;
    try {
        ComposeFrame(v, pic, probs, body, size, regs);
    } catch (const std::bad_alloc &) {
        // Out of memory halfway: the builder starts again as new (the decoder recovers at
        // the next key frame).
        b->vp9.~VP9();
        new (&b->vp9) VP9();
        forget_past(&b->vp9);
        return 0;
    }
    const Vp9PictureInfo &f = v->current_frame_info;
    out->data = v->frame_scratch.data();
    out->size = (uint32_t)v->frame_scratch.size();
    out->hidden_data = v->hidden_scratch.data();
    out->hidden_size = (uint32_t)v->hidden_scratch.size();
    out->width = (uint32_t)f.frame_size.width;
    out->height = (uint32_t)f.frame_size.height;
    out->pitch_y = (uint32_t)f.frame_size.luma_pitch;
    out->pitch_c = (uint32_t)f.frame_size.chroma_pitch;
    out->layout = VP9_LAYOUT;
    out->luma = f.frame_offsets[3];
    out->chroma = v->current_chroma;
    out->previous_visible = f.last_frame_shown;
    return 1;
}

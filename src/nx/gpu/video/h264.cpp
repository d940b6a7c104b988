// Rebuilt H.264 parameter sets and the packet of one NVDEC job (see h264.h).
//
// Every value comes from guest memory: fields are taken whole (u32, unchecked by the
// console's library) and written with 64-bit exp-Golomb codes, so an absurd value makes a
// long but well-formed code that the decoder refuses, never a write past the buffer.
#include "nx/gpu/video/h264.h"

#include <stdint.h>
#include <string.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

static uint32_t rd(const uint8_t *s, uint32_t off)
{
    uint32_t v;
    memcpy(&v, s + off, 4);
    return v;
}

// ---- the bit writer ----

struct BW {
    uint8_t *p;
    uint32_t cap;
    uint32_t bytes; // bytes produced, also those dropped past cap
    uint64_t acc;
    int nb;
};

// Appends the low n bits of v (n <= 64), most significant first.
static void bw_put(BW *b, uint64_t v, int n)
{
    for (int i = n - 1; i >= 0; i--) {
        b->acc = b->acc << 1 | (v >> i & 1);
        if (++b->nb == 8) {
            if (b->bytes < b->cap)
                b->p[b->bytes] = (uint8_t)b->acc;
            b->bytes++;
            b->acc = 0;
            b->nb = 0;
        }
    }
}

static void bw_ue(BW *b, uint64_t v)
{
    // v is at most 2^32, so v + 1 never wraps; its code is 2 * bits - 1 long.
    uint64_t x = v + 1;
    int bits = 64 - __builtin_clzll(x);
    bw_put(b, 0, bits - 1);
    bw_put(b, x, bits);
}

static void bw_se(BW *b, int64_t v)
{
    bw_ue(b, v > 0 ? (uint64_t)(2 * v - 1) : (uint64_t)(-2 * v));
}

static void bw_trailing(BW *b)
{
    bw_put(b, 1, 1);
    while (b->nb)
        bw_put(b, 0, 1);
}

static int64_t sext(uint32_t v, int bits)
{
    uint32_t m = 1u << (bits - 1);
    v &= (1u << bits) - 1;
    return (int64_t)(v ^ m) - m;
}

static const uint8_t k_scan4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
static const uint8_t k_scan8[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// One scaling list given in raster order, coded in zigzag order as deltas.
static void scaling_list(BW *b, const uint8_t *list, int n)
{
    const uint8_t *scan = n == 16 ? k_scan4 : k_scan8;
    int last = 8;
    for (int j = 0; j < n; j++) {
        int v = list[scan[j]], delta = v - last;
        if (delta > 127)
            delta -= 256;
        else if (delta < -128)
            delta += 256;
        bw_se(b, delta);
        last = v;
    }
}

// One NAL unit behind a 4-byte start code; 0 when it does not fit.
static int nal_out(uint8_t *out, uint32_t cap, uint32_t *pos, uint8_t header, const BW *payload)
{
    if (payload->bytes > payload->cap)
        return 0;
    uint32_t at = *pos;
    auto put = [&](uint8_t v) {
        if (at >= cap)
            return false;
        out[at++] = v;
        return true;
    };
    if (!put(0) || !put(0) || !put(0) || !put(1) || !put(header))
        return 0;
    int zeros = 0;
    for (uint32_t i = 0; i < payload->bytes; i++) {
        uint8_t v = payload->p[i];
        if (zeros >= 2 && v < 4) {
            if (!put(3))
                return 0;
            zeros = 0;
        }
        if (!put(v))
            return 0;
        zeros = v == 0 ? zeros + 1 : 0;
    }
    *pos = at;
    return 1;
}

uint32_t build_headers(const uint8_t *s, uint8_t *out, uint32_t cap)
{
    uint8_t buf[1024]; // one set's payload before emulation prevention
    uint32_t flags = rd(s, H264_FLAGS), flags2 = rd(s, H264_FLAGS2), pos = 0;
    uint32_t frame_mbs_only = rd(s, H264_FRAME_MBS_ONLY) & 1;

    BW b = {buf, sizeof buf, 0, 0, 0};
    bw_put(&b, 100, 8); // High profile
    bw_put(&b, 0, 8);   // constraint flags
    bw_put(&b, 51, 8);  // level 5.1
    bw_ue(&b, 0);       // seq_parameter_set_id
    uint32_t chroma = flags >> 12 & 3;
    bw_ue(&b, chroma ? chroma : 1);
    if (chroma == 3)
        bw_put(&b, 0, 1); // separate_colour_plane_flag
    bw_ue(&b, 0);         // bit_depth_luma_minus8
    bw_ue(&b, 0);         // bit_depth_chroma_minus8
    bw_put(&b, rd(s, H264_FLAGS3) >> 1 & 1, 1);
    bw_put(&b, 0, 1); // seq_scaling_matrix_present_flag
    bw_ue(&b, flags >> 8 & 0xF);
    uint32_t poc_type = flags >> 14 & 3;
    bw_ue(&b, poc_type);
    if (poc_type == 0) {
        bw_ue(&b, rd(s, H264_LOG2_MAX_POC_LSB));
    } else if (poc_type == 1) {
        bw_put(&b, rd(s, H264_DELTA_POC_ZERO) & 1, 1);
        bw_se(&b, 0); // offset_for_non_ref_pic
        bw_se(&b, 0); // offset_for_top_to_bottom_field
        bw_ue(&b, 0); // num_ref_frames_in_pic_order_cnt_cycle
    }
    bw_ue(&b, 16);    // max_num_ref_frames
    bw_put(&b, 0, 1); // gaps_in_frame_num_value_allowed_flag
    uint32_t w = rd(s, H264_WIDTH_MBS), h = rd(s, H264_HEIGHT_MBS);
    if (!frame_mbs_only)
        h /= 2;
    bw_ue(&b, (w ? w : 1) - 1);
    bw_ue(&b, (h ? h : 1) - 1);
    bw_put(&b, frame_mbs_only, 1);
    if (!frame_mbs_only)
        bw_put(&b, flags & 1, 1); // mb_adaptive_frame_field_flag
    bw_put(&b, flags >> 1 & 1, 1);
    bw_put(&b, 0, 1); // frame_cropping_flag
    bw_put(&b, 0, 1); // vui_parameters_present_flag
    bw_trailing(&b);
    if (!nal_out(out, cap, &pos, 0x67, &b))
        return 0;

    b = BW{buf, sizeof buf, 0, 0, 0};
    bw_ue(&b, 0); // pic_parameter_set_id
    bw_ue(&b, 0); // seq_parameter_set_id
    bw_put(&b, rd(s, H264_ENTROPY) & 1, 1);
    bw_put(&b, rd(s, H264_BOTTOM_FIELD_POC) & 1, 1);
    bw_ue(&b, 0); // num_slice_groups_minus1
    bw_ue(&b, rd(s, H264_REF_IDX_L0));
    bw_ue(&b, rd(s, H264_REF_IDX_L1));
    bw_put(&b, flags >> 2 & 1, 1); // weighted_pred_flag
    bw_put(&b, flags2 & 3, 2);     // weighted_bipred_idc
    bw_se(&b, sext(flags >> 16, 6));
    bw_se(&b, 0); // pic_init_qs_minus26
    bw_se(&b, sext(flags >> 22, 5));
    bw_put(&b, rd(s, H264_DEBLOCK_CTRL) & 1, 1);
    bw_put(&b, flags >> 3 & 1, 1); // constrained_intra_pred_flag
    bw_put(&b, rd(s, H264_REDUNDANT_PIC_CNT) & 1, 1);
    uint32_t t8x8 = rd(s, H264_TRANSFORM_8X8) & 1;
    bw_put(&b, t8x8, 1);
    bw_put(&b, 1, 1); // pic_scaling_matrix_present_flag
    for (int k = 0; k < 6; k++) {
        bw_put(&b, 1, 1);
        scaling_list(&b, s + H264_SCALING_4X4 + 16 * k, 16);
    }
    for (int k = 0; t8x8 && k < 2; k++) {
        bw_put(&b, 1, 1);
        scaling_list(&b, s + H264_SCALING_8X8 + 64 * k, 64);
    }
    bw_se(&b, sext(flags >> 27, 5));
    bw_trailing(&b);
    if (!nal_out(out, cap, &pos, 0x68, &b))
        return 0;
    return pos;
}

// ---- the packet ----

static int nal_header_ok(uint8_t v)
{
    return !(v & 0x80) && (v & 0x1F) >= 1 && (v & 0x1F) <= 23;
}

static uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Whether the data is a chain of units each led by its big-endian 32-bit length.
static int length_prefixed(const uint8_t *bs, uint32_t n)
{
    uint64_t at = 0;
    while (at < n) {
        if (n - at < 5)
            return 0;
        uint32_t len = be32(bs + at);
        if (len == 0 || len > n - at - 4 || !nal_header_ok(bs[at + 4]))
            return 0;
        at += 4ull + len;
    }
    return n > 0;
}

static int annex_b(const uint8_t *bs, uint32_t n)
{
    uint32_t z = 0;
    while (z < n && bs[z] == 0)
        z++;
    return z >= 2 && z + 1 < n && bs[z] == 1 && nal_header_ok(bs[z + 1]);
}

int make_packet(AVPacket *pkt, const uint8_t *hdr, uint32_t hn, const uint8_t *bs, uint32_t slen)
{
    int lp = length_prefixed(bs, slen), ab = !lp && annex_b(bs, slen);
    if (!lp && !ab && (slen == 0 || !nal_header_ok(bs[0])))
        return AVERROR_INVALIDDATA;
    uint64_t room = (uint64_t)slen + hn + 3;
    if (room > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)
        return AVERROR(EINVAL);
    int r = av_new_packet(pkt, (int)room);
    if (r < 0)
        return r;
    uint8_t *p = pkt->data;
    if (hn)
        memcpy(p, hdr, hn);
    p += hn;
    if (lp) {
        for (uint64_t at = 0; at < slen;) {
            uint32_t len = be32(bs + at);
            memcpy(p, "\0\0\0\1", 4);
            memcpy(p + 4, bs + at + 4, len);
            p += 4ull + len;
            at += 4ull + len;
        }
    } else if (ab) {
        memcpy(p, bs, slen);
        p += slen;
    } else {
        memcpy(p, "\0\0\1", 3);
        memcpy(p + 3, bs, slen);
        p += 3ull + slen;
    }
    av_shrink_packet(pkt, (int)(p - pkt->data));
    return 0;
}

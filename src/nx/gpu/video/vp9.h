// The VP9 header rebuilder. A VP9 job of the console's decoder carries a picture setup
// (PictureInfo, 256 bytes), the game's probability table (EntropyProbs, 3744 bytes) and the
// compressed frame body without its headers; FFmpeg's decoder needs whole frames, so the
// rebuilder writes them: the uncompressed header (bit-packed), the compressed header (the
// frame's probabilities, range-coded as updates of the default ones) and the body.
//
// It keeps what an encoder keeps between frames: eight reference slots bound to the game's
// surface addresses, the loop-filter deltas and segmentation last sent, a frame counter.
//
// Every rebuilt frame leaves the decoder's saved probability contexts as they are
// (refresh_frame_context 0), so they stay at the defaults the first key frame set, and
// every frame's updates are coded against the defaults. A frame that follows one the game
// did not show (an alternate reference) must not use that frame's motion vectors; the
// rebuilt hidden frame looks shown (the setup carries no show flag of its own), so the
// rebuilder then also hands back a small hidden frame to decode first: it refreshes no slot
// and changes no state but the decoder's memory that the previous frame was hidden.
#pragma once

#include <stdint.h>

#include <vector>

struct KivVp9Builder;

enum {
    VP9_PICINFO_SIZE = 256,
    VP9_PROBS_SIZE = 3744,
    VP9_CTX_SIZE = 1972, // the standard's frame context, Vp9EntropyProbs
    VP9_MAX_BODY = 0x1000000,
    VP9_MAX_SIDE = 4096,
};

// NVDEC registers of the VP9 path (word index; addresses shifted right by 8).
enum {
    VP9_REG_LAST = 268,
    VP9_REG_GOLDEN = 269,
    VP9_REG_ALTREF = 270,
    VP9_REG_OUT_LUMA = 271,
    VP9_REG_OUT_CHROMA = 288,
};

// PictureInfo byte offsets (little-endian).
enum {
    VP9PI_BITSTREAM_SIZE = 48,
    VP9PI_LAST_SIZE = 72, // Vp9FrameDimensions: s16 width, height, luma pitch, chroma pitch
    VP9PI_GOLDEN_SIZE = 80,
    VP9PI_ALT_SIZE = 88,
    VP9PI_CUR_SIZE = 96,
    VP9PI_FLAGS = 104,
    VP9PI_SIGN_BIAS = 108, // s8[4]
    VP9PI_FIRST_LEVEL = 112,
    VP9PI_SHARPNESS = 113,
    VP9PI_BASE_Q = 114,
    VP9PI_Y_DC_DELTA = 115,
    VP9PI_UV_AC_DELTA = 116,
    VP9PI_UV_DC_DELTA = 117,
    VP9PI_LOSSLESS = 118,
    VP9PI_TX_MODE = 119,
    VP9PI_HP_MV = 120,
    VP9PI_INTERP = 121,
    VP9PI_REF_MODE = 122,
    VP9PI_TILE_COLS = 126,
    VP9PI_TILE_ROWS = 127,
    VP9PI_SEG = 128, // enabled, update_map, temporal_update, abs_delta, u8[8][4], s16[8][4]
    VP9PI_LF = 228,  // mode_ref_delta_enabled, s8 ref_deltas[4], s8 mode_deltas[2]
};

// FrameFlags of PictureInfo.
enum {
    VP9F_KEY = 1,
    VP9F_LAST_KEY = 2,
    VP9F_SIZE_CHANGED = 4,
    VP9F_ERROR_RES = 8,
    VP9F_LAST_SHOWN = 16,
    VP9F_INTRA_ONLY = 32,
};

// The output layout of VP9 pictures: the picture setup has no field for it, so pictures are
// written block linear (tile format 0) with blocks of 16 GOBs (GOB height code 3).
enum { VP9_LAYOUT = 3 << 2 };

// One composed frame: valid until the next compose of the same builder.
struct KivVp9Frame {
    const uint8_t *data;
    uint32_t size;
    // The hidden frame to decode before this one (size 0: none).
    const uint8_t *hidden_data;
    uint32_t hidden_size;
    uint32_t width, height, pitch_y, pitch_c;
    uint32_t layout;
    uint64_t luma, chroma;
    int previous_visible;
};

// A builder; null when out of memory.
KivVp9Builder *kiv_vp9_new(void);
// Null is ignored.
void kiv_vp9_free(KivVp9Builder *b);
// Rebuilds one frame from the job's records (pic: VP9_PICINFO_SIZE bytes, probs:
// VP9_PROBS_SIZE bytes) and the NVDEC register file: 1 with *out filled, 0 when the setup or
// the body is invalid (the builder's state is then unchanged).
int kiv_vp9_compose(KivVp9Builder *b, const uint8_t *pic, const uint8_t *probs, const uint8_t *body,
                    uint32_t size, const uint32_t *regs, KivVp9Frame *out);

// The standard's default frame context, in Vp9EntropyProbs order.
extern const uint8_t g_vp9_default_probs[VP9_CTX_SIZE];

// Vp9EntropyProbs member offsets.
enum {
    VP9C_Y_MODE = 0,         // [36]: 4 rows of 9
    VP9C_PARTITION = 36,     // [64]: 16 groups of 4, the fourth unused
    VP9C_COEF = 100,         // [1728]: tx size, plane, ref, band, context, 3
    VP9C_INTERP = 1828,      // [8]
    VP9C_INTER_MODE = 1836,  // [28]: 7 groups of 4, the fourth unused
    VP9C_INTRA_INTER = 1864, // [4]
    VP9C_COMP_INTER = 1868,  // [5]
    VP9C_SINGLE_REF = 1873,  // [10]
    VP9C_COMP_REF = 1883,    // [5]
    VP9C_TX32 = 1888,        // [6]
    VP9C_TX16 = 1894,        // [4]
    VP9C_TX8 = 1898,         // [2]
    VP9C_SKIP = 1900,        // [3]
    VP9C_JOINTS = 1903,      // [3]
    VP9C_SIGN = 1906,        // [2]
    VP9C_CLASSES = 1908,     // [20]
    VP9C_CLASS0 = 1928,      // [2]
    VP9C_BITS = 1930,        // [20]
    VP9C_CLASS0_FR = 1950,   // [12]
    VP9C_FR = 1962,          // [6]
    VP9C_CLASS0_HP = 1968,   // [2]
    VP9C_HP = 1970,          // [2]
};

// The compressed header (vp9_probs.cpp). What it needs of the frame beyond its context.
struct Vp9HeaderInfo {
    int lossless;
    uint32_t transform_mode; // 0..4
    int intra_only;          // key and intra-only frames
    int interp_filter;       // 4: switchable
    int allow_comp;          // the references' sign biases differ
    uint32_t reference_mode; // 0 single, 1 compound, 2 per block
    int allow_high_precision_mv;
};
// Codes the updates from `old` to `cur` (both Vp9EntropyProbs) into out.
void vp9_compressed_header(const Vp9HeaderInfo *h, const uint8_t *cur, const uint8_t *old,
                           std::vector<uint8_t> *out);

// The boolean range encoder the compressed header and the hidden frame's body use.
struct VpxRangeEncoder {
    std::vector<uint8_t> *out;
    uint32_t low_value;
    uint32_t range;
    int count;
};
void vpx_range_start(VpxRangeEncoder *e, std::vector<uint8_t> *out);
void vpx_range_write(VpxRangeEncoder *e, int bit, int prob);
void vpx_range_bits(VpxRangeEncoder *e, uint32_t v, int n);
void vpx_range_end(VpxRangeEncoder *e);
// The standard's remapped delta index of an update from old to new (new != old, both 1..255).
uint32_t vp9_delta_index(int newp, int oldp);
// An update flag at probability 252 and, when new != old, the delta.
void vp9_prob_update(VpxRangeEncoder *e, int newp, int oldp);

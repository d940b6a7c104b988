// The NVDEC decoder's jobs. A job starts when an NVDEC channel's command stream writes the
// execute method; it reads the channel's register file (codec, picture setup, bitstream,
// status record and output surfaces, all as device addresses shifted right by 8), decodes
// the picture on the calling thread through FFmpeg, writes it into the game's surfaces as
// NV12 in the block-linear layout and tells the game the outcome in the status record.
//
// The console's decoder takes bare slice data and a binary picture setup; FFmpeg needs the
// codec's own headers, so the H.264 path rebuilds the sequence and picture parameter sets
// from the setup (h264.h) and puts them in front of the slices whenever they change.
//
// Every job ends with its status written (when the job names a status record that maps);
// a failed job leaves the game's surfaces as they were. Jobs run under g_hlk.
#pragma once

#include <atomic>
#include <stdint.h>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct KivVp9Builder;

// NVDEC registers (word index into the channel's register file).
enum {
    NVDEC_REG_CODEC = 128,
    NVDEC_REG_SETUP = 257,
    NVDEC_REG_BITSTREAM = 258,
    NVDEC_REG_STATUS = 265,
    NVDEC_REG_LUMA = 268,   // + surface index 0..16
    NVDEC_REG_CHROMA = 285, // + surface index 0..16
    NVDEC_REG_VP9_PROBS = 368,
    NVDEC_SURFACES = 17,
    NVDEC_CODEC_H264 = 3,
    NVDEC_CODEC_VP9 = 9,
    NVDEC_HDR_CAP = 1024,
};

struct NvdecCtx {
    uint32_t vp9_hint_magic;         // 0x4B495656, "KIVV": the VP9 header reader's tag
    uint32_t vp9_previous_invisible; // the previous VP9 frame was not shown
    uint32_t app;                    // codec of the open decoder
    KivVp9Builder *vp9;              // VP9 header rebuilder (only while the codec is VP9)
    AVCodecContext *dec;             // opaque pointer: this context
    AVPacket *pkt;                   // reused for every job
    AVFrame *frame;                  // receives (and drops) the decoder's output frames
    AVFrame *cur;                    // the picture the decoder last allocated
    int cur_new;                     // cur was allocated during the current submission
    uint8_t last_hdr[NVDEC_HDR_CAP]; // the H.264 parameter sets last sent
    uint32_t last_hdr_n;             // their length; 0 = none
    int fail;                        // the decoder could not be opened; never cleared
};

// Where a picture goes: device addresses of the two planes, their pitches, the log2 block
// height in GOBs and the picture's size.
struct PicOut {
    uint64_t luma, chroma;
    uint32_t pitch_y, pitch_c;
    uint32_t bh;
    uint32_t w, h;
};

// Pictures written into guest memory so far.
extern std::atomic<uint32_t> g_vframes;
// Test seam: when set, called inside each H.264 job once its inputs are read, before the
// picture is decoded and written (g_hlk held).
extern void (*g_nvdec_job_hook)(void);

// A zeroed context with its tag; null when out of memory.
NvdecCtx *nvdec_new(void);
// Frees the decoder, packet, frames and the context; null is ignored.
void nvdec_free(NvdecCtx *d);
// One job on the channel's register file (g_hlk held).
void nvdec_execute(NvdecCtx *d, const uint32_t *r);
// Writes a decoded 4:2:0 picture as NV12 into the block-linear planes `o` names, the rows
// the frame has (chroma: half of them, rounded up): 1 when written, 0 (with a line) when the
// format is not 4:2:0 or a plane does not map for those rows (g_hlk held).
int write_pic(const AVFrame *f, const PicOut *o);

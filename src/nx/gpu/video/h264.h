// The H.264 bitstream the decoding library is given for one NVDEC job: the sequence and
// picture parameter sets rebuilt from the job's picture setup, joined to the game's slice
// data in Annex B form.
//
// The rebuilt sets are constant where the setup has no field (High profile, level 5.1, 16
// reference frames, no cropping, no VUI) and carry the four scaling matrices of the setup
// explicitly in the picture set, so the decoder never falls back to its own defaults.
#pragma once

#include <stdint.h>

struct AVPacket;

// The H.264 picture setup (768 bytes; u32 fields at these byte offsets).
enum : uint32_t {
    H264_SETUP_SIZE = 768,
    H264_BITSTREAM_LEN = 0x48,
    H264_LOG2_MAX_POC_LSB = 0x58,
    H264_DELTA_POC_ZERO = 0x5C,
    H264_FRAME_MBS_ONLY = 0x60,
    H264_WIDTH_MBS = 0x64,
    H264_HEIGHT_MBS = 0x68,
    H264_OUT_LAYOUT = 0x6C, // bits 0-1 tile format, 2-4 GOB height code
    H264_ENTROPY = 0x70,
    H264_BOTTOM_FIELD_POC = 0x74,
    H264_REF_IDX_L0 = 0x78,
    H264_REF_IDX_L1 = 0x7C,
    H264_DEBLOCK_CTRL = 0x80,
    H264_REDUNDANT_PIC_CNT = 0x84,
    H264_TRANSFORM_8X8 = 0x88,
    H264_PITCH_Y = 0x8C,
    H264_PITCH_C = 0x90,
    H264_LUMA_OFFSET = 0x9C,
    H264_CHROMA_OFFSET = 0xA8,
    H264_FLAGS = 0xB0,
    H264_FLAGS2 = 0xB4, // bits 0-1 weighted_bipred_idc, 2-8 output surface
    H264_SCALING_4X4 = 0x1C0,
    H264_SCALING_8X8 = 0x220,
    H264_FLAGS3 = 0x2D0, // bit 1 qpprime_y_zero_transform_bypass_flag
};

// Writes SPS and PPS (each behind a 4-byte start code, with emulation prevention) into out;
// answers the bytes written, or 0 when they do not fit in cap.
uint32_t build_headers(const uint8_t *setup, uint8_t *out, uint32_t cap);
// Fills pkt with the headers (hn bytes, may be 0) followed by the slice data of slen bytes
// in Annex B form: length-prefixed units get start codes, an Annex B stream is kept as it
// is, a bare unit gets one start code. 0, or a negative library error (invalid data when
// the slice data is none of the three).
int make_packet(AVPacket *pkt, const uint8_t *hdr, uint32_t hn, const uint8_t *bs, uint32_t slen);

// The hardware Opus decoder service "hwopus": "nn::codec::detail::IHardwareOpusDecoderManager"
// and its decoders, "nn::codec::detail::IHardwareOpusDecoder".
//
// The game opens a decoder for an output rate and a channel layout and hands it one packet
// at a time, each behind an 8-byte framing header (big-endian length, 4 unread bytes). The
// decoding is FFmpeg's Opus decoder, which always gives 48 kHz planar float; each channel's
// samples wait in a queue of our own and are brought to the game's rate by a windowed-sinc
// low-pass FIR and decimation, then written interleaved as signed 16-bit PCM.
//
// Invariants:
// - A channel's queue holds taps - 1 history samples, then fifo queued samples (at most
//   6720); fifo starts at 24, so every output is 24 samples at 48 kHz late, besides the
//   FIR's own delay of 12 x step samples.
// - Sizes from the game (packet length, buffer sizes) are compared in 64 bits before any
//   copy; the output written is exactly (count / step) x channels samples, checked against
//   the game's buffer before decoding.
// - Guest memory is read and written only through mem_read and mem_write.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include "common/utilities/log.h"
#include "nx/gpu/video/ffmpeg_log.h"
#include "nx/hle/kernel/ipc.h"
#include "nx/hle/services/audio.h"
#include "nx/hle/services/service.h"
#include "nx/memory/memory.h"
#include "nx/runtime/platform/platform.h"

// Results of the codec module (111).
enum : uint32_t {
    HWOPUS_RC_INVALID = 8815,      // description 17: invalid packet or buffers
    HWOPUS_RC_NO_DECODER = 197231, // description 385: no decoder for these parameters
};

static constexpr uint32_t QUEUE = 6720;     // queued 48 kHz samples per channel at most
static constexpr uint32_t MAX_COUNT = 5760; // 120 ms, the longest Opus packet
static constexpr uint32_t START_FIFO = 24;
static constexpr uint32_t WORK_SIZE = 65536;

struct HwOpus {
    uint32_t rate, channels;
    PMutex lk; // held for one whole decode
    AVCodecContext *dec;
    AVPacket *pkt;
    AVFrame *frame;
    uint8_t *in; // the current packet, with 64 zero bytes behind it
    uint32_t incap;
    uint32_t step, taps, fifo;
    float *fir; // taps coefficients, then one queue per channel
    float *pcm;
    int16_t *out; // one packet's interleaved output
};

static std::atomic<int> s_open_failures, s_decode_failures, s_short_logged;

static int first_times(std::atomic<int> &counter, int n)
{
    return counter.load(std::memory_order_relaxed) < n &&
           counter.fetch_add(1, std::memory_order_relaxed) < n;
}

static float *queue_of(HwOpus *h, uint32_t c)
{
    return h->pcm + (uint64_t)c * (h->taps + QUEUE - 1);
}

static int16_t sat16(float v)
{
    if (v >= 32767.0f)
        return 32767;
    if (v <= -32768.0f)
        return -32768;
    return (int16_t)lrintf(v);
}

// ---- opening ----

static void design_fir(HwOpus *h)
{
    uint32_t N = h->taps - 1;
    double fc = 0.45 / h->step, sum = 0;
    for (uint32_t i = 0; i <= N; i++) {
        double t = (double)i - N / 2.0;
        double ideal = t == 0 ? 2 * fc : sin(2 * M_PI * fc * t) / (M_PI * t);
        double window = 0.42 - 0.5 * cos(2 * M_PI * i / N) + 0.08 * cos(4 * M_PI * i / N);
        h->fir[i] = (float)(window * ideal);
        sum += h->fir[i];
    }
    for (uint32_t i = 0; i <= N; i++)
        h->fir[i] = (float)(h->fir[i] / sum);
}

// The decoder's identification header ("OpusHead", RFC 7845) with 64 zero bytes behind it,
// as FFmpeg wants its extra data; its size in *size.
static uint8_t *opus_head(uint32_t channels, uint32_t streams, uint32_t stereo, const uint8_t *map,
                          int *size)
{
    int family0 = streams == 1 && !map && channels <= 2;
    int n = family0 ? 19 : 21 + (int)channels;
    uint8_t *p = (uint8_t *)av_mallocz((size_t)n + AV_INPUT_BUFFER_PADDING_SIZE);
    if (!p)
        return nullptr;
    memcpy(p, "OpusHead", 8);
    p[8] = 1;
    p[9] = (uint8_t)channels;
    // pre-skip 0, output gain 0
    uint32_t rate = 48000;
    memcpy(p + 12, &rate, 4);
    if (!family0) {
        p[18] = 255;
        p[19] = (uint8_t)streams;
        p[20] = (uint8_t)stereo;
        for (uint32_t c = 0; c < channels; c++)
            p[21 + c] = map ? map[c] : (uint8_t)c;
    }
    *size = n;
    return p;
}

static int hwopus_open(HwOpus *h, uint32_t rate, uint32_t channels, int32_t streams, int32_t stereo,
                       const uint8_t *map)
{
    h->rate = rate;
    h->channels = channels;
    pm_init(&h->lk);
    if (rate != 8000 && rate != 12000 && rate != 16000 && rate != 24000 && rate != 48000)
        return 0;
    if (channels < 1 || channels > 255 || streams < 1 || stereo < 0 || streams < stereo ||
        streams + stereo >= 256)
        return 0;
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_OPUS);
    if (!codec)
        return 0;
    ffmpeg_log_init();
    h->dec = avcodec_alloc_context3(codec);
    h->pkt = av_packet_alloc();
    h->frame = av_frame_alloc();
    if (!h->dec || !h->pkt || !h->frame)
        return 0;
    h->step = 48000 / rate;
    h->taps = rate <= 24000 ? 24 * h->step + 1 : 1;
    uint64_t floats = h->taps + (uint64_t)channels * (h->taps + QUEUE - 1);
    h->fir = (float *)calloc(floats, sizeof(float));
    h->out = (int16_t *)malloc((uint64_t)MAX_COUNT / h->step * channels * sizeof(int16_t));
    if (!h->fir || !h->out)
        return 0;
    h->pcm = h->fir + h->taps;
    h->fifo = START_FIFO;
    if (h->step > 1)
        design_fir(h);
    int head_size;
    uint8_t *head = opus_head(channels, (uint32_t)streams, (uint32_t)stereo, map, &head_size);
    if (!head)
        return 0;
    h->dec->extradata = head;
    h->dec->extradata_size = head_size;
    av_channel_layout_uninit(&h->dec->ch_layout);
    h->dec->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
    h->dec->ch_layout.nb_channels = (int)channels;
    if (avcodec_open2(h->dec, codec, nullptr) < 0)
        return 0;
    return h->dec->ch_layout.nb_channels == (int)channels;
}

static void hwopus_free(HwOpus *h)
{
    avcodec_free_context(&h->dec);
    av_packet_free(&h->pkt);
    av_frame_free(&h->frame);
    free(h->in);
    free(h->fir);
    free(h->out);
    h->in = nullptr;
    h->fir = h->pcm = nullptr;
    h->out = nullptr;
}

static void hwopus_destroy(SvcObj *o)
{
    hwopus_free((HwOpus *)o->data);
}

// ---- decoding ----

// The packet's length in 48 kHz samples from its TOC byte (and the frame count byte of a
// code-3 packet); 0 for a code-3 packet that is only its TOC.
static uint32_t toc_samples(const uint8_t *p, uint32_t len)
{
    static const uint32_t silk[4] = {480, 960, 1920, 2880}, hybrid[2] = {480, 960},
                          celt[4] = {120, 240, 480, 960};
    uint32_t config = p[0] >> 3, frames;
    switch (p[0] & 3) {
    case 0: frames = 1; break;
    case 1:
    case 2: frames = 2; break;
    default: frames = len > 1 ? p[1] & 63 : 0;
    }
    uint32_t size = config < 12   ? silk[config & 3]
                    : config < 16 ? hybrid[config & 1]
                                  : celt[config & 3];
    return frames * size;
}

// Consumes n queued samples per channel into n / step interleaved output samples.
static void hwopus_render(HwOpus *h, uint32_t n)
{
    if (h->fifo < n) {
        uint32_t short_by = n - h->fifo;
        if (first_times(s_short_logged, 4))
            logf_(1, "hwopus: %u samples short of the packet, silence put in front\n", short_by);
        for (uint32_t c = 0; c < h->channels; c++) {
            float *q = queue_of(h, c) + h->taps - 1;
            memmove(q + short_by, q, h->fifo * sizeof(float));
            memset(q, 0, short_by * sizeof(float));
        }
        h->fifo = n;
    }
    uint32_t outs = n / h->step, C = h->channels;
    for (uint32_t c = 0; c < C; c++) {
        float *q = queue_of(h, c);
        if (h->step == 1) {
            for (uint32_t i = 0; i < n; i++)
                h->out[(uint64_t)i * C + c] = sat16(q[i] * 32768.0f);
        } else {
            for (uint32_t k = 0; k < outs; k++) {
                const float *x = q + (uint64_t)k * h->step;
                float acc = 0;
                for (uint32_t j = 0; j < h->taps; j++)
                    acc += h->fir[j] * x[j];
                h->out[(uint64_t)k * C + c] = sat16(acc * 32768.0f);
            }
        }
        memmove(q, q + n, (h->taps - 1 + h->fifo - n) * sizeof(float));
    }
    h->fifo -= n;
}

// Sends the packet in h->in and queues every frame the decoder gives; 0 when one failed.
static int decode_packet(HwOpus *h, uint32_t len)
{
    h->pkt->data = h->in;
    h->pkt->size = (int)len;
    if (avcodec_send_packet(h->dec, h->pkt) < 0)
        return 0;
    int ok = 1;
    while (avcodec_receive_frame(h->dec, h->frame) == 0) {
        AVFrame *f = h->frame;
        uint32_t got = f->nb_samples > 0 ? (uint32_t)f->nb_samples : 0;
        if (f->format != AV_SAMPLE_FMT_FLTP || f->ch_layout.nb_channels != (int)h->channels ||
            h->fifo + (uint64_t)got > QUEUE) {
            ok = 0;
        } else {
            for (uint32_t c = 0; c < h->channels; c++)
                memcpy(queue_of(h, c) + h->taps - 1 + h->fifo, f->data[c], got * sizeof(float));
            h->fifo += got;
        }
        av_frame_unref(f);
    }
    return ok;
}

static uint32_t decode(HwOpus *h, int reset, IpcBuf input, IpcBuf output, uint32_t *consumed,
                       uint32_t *samples, uint64_t *perf_us)
{
    if (!input.addr || !output.addr)
        return HWOPUS_RC_INVALID;
    uint64_t t0 = plat_ns();
    pm_lock(&h->lk);
    if (reset) {
        avcodec_flush_buffers(h->dec);
        for (uint32_t c = 0; c < h->channels; c++)
            memset(queue_of(h, c), 0, (h->taps + START_FIFO - 1) * sizeof(float));
        h->fifo = START_FIFO;
    }
    uint8_t hdr[8];
    uint32_t len = 0, count = 0;
    int ok = input.size > 7 && mem_read(hdr, input.addr, 8) == 0;
    if (ok) {
        len = (uint32_t)hdr[0] << 24 | (uint32_t)hdr[1] << 16 | (uint32_t)hdr[2] << 8 | hdr[3];
        ok = len != 0 && 8ull + len <= input.size;
    }
    if (ok && len + 64ull > h->incap) {
        uint8_t *p = (uint8_t *)realloc(h->in, len + 64ull);
        ok = p != nullptr;
        if (p) {
            h->in = p;
            h->incap = len + 64;
        }
    }
    if (ok) {
        ok = mem_read(h->in, input.addr + 8, len) == 0;
        memset(h->in + len, 0, 64);
    }
    if (ok) {
        count = toc_samples(h->in, len);
        ok = count >= 1 && count <= MAX_COUNT &&
             (uint64_t)(count / h->step) * 2 * h->channels <= output.size;
    }
    if (ok)
        ok = decode_packet(h, len);
    if (ok) {
        hwopus_render(h, count);
        ok = mem_write(output.addr, h->out, (uint64_t)(count / h->step) * 2 * h->channels) == 0;
    }
    pm_unlock(&h->lk);
    if (!ok) {
        if (first_times(s_decode_failures, 8))
            logf_(1, "hwopus: a %llu byte packet didn't decode, the game is told it's invalid\n",
                  (unsigned long long)input.size);
        return HWOPUS_RC_INVALID;
    }
    *consumed = len + 8;
    *samples = count / h->step;
    *perf_us = (plat_ns() - t0) / 1000;
    return 0;
}

static uint32_t nn_codec_detail_IHardwareOpusDecoder_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    HwOpus *h = (HwOpus *)o->data;
    switch (c->cmd) {
    case 0:   // DecodeInterleavedOld
    case 2:   // DecodeInterleavedForMultiStreamOld
    case 4:   // DecodeInterleavedWithPerfOld
    case 5:   // DecodeInterleavedForMultiStreamWithPerfOld
    case 6:   // DecodeInterleavedWithPerfAndResetOld
    case 7:   // DecodeInterleavedForMultiStreamWithPerfAndResetOld
    case 8:   // DecodeInterleaved
    case 9: { // DecodeInterleavedForMultiStream
        int with_reset = c->cmd >= 6;
        if (!ipc_counts(c, 0, 1, 1, 0, 0, with_reset, with_reset))
            return ipc_bad_request(o, c);
        int reset = with_reset && c->raw && (c->raw[0] & 1);
        uint32_t consumed = 0, samples = 0;
        uint64_t perf = 0;
        uint32_t rc = decode(h, reset, ipc_buf(c->a, c->na, 0), ipc_buf(c->b, c->nb, 0), &consumed,
                             &samples, &perf);
        if (rc)
            return rc;
        uint32_t words[2] = {consumed, samples};
        ipc_out(c, 0, words, 8);
        c->out_size = 8;
        if (c->cmd >= 4) {
            ipc_out(c, 8, &perf, 8);
            c->out_size = 16;
        }
        return 0;
    }
    case 1: // SetContext
    case 3: // SetContextForMultiStream
        if (!ipc_counts(c, 0, 1, 0, 0, 0, 0, 0))
            return ipc_bad_request(o, c);
        return 0;
    default: return stub_ok(o, c);
    }
}

// ---- the manager ----

static SvcObj *new_decoder(void)
{
    SvcObj *o = svcobj_new("nn::codec::detail::IHardwareOpusDecoder",
                           nn_codec_detail_IHardwareOpusDecoder_dispatch, sizeof(HwOpus));
    o->destroy = hwopus_destroy;
    return o;
}

static uint32_t open_decoder(IpcCtx *c)
{
    uint32_t p[2];
    ipc_in(c, 0, p, 8);
    SvcObj *o = new_decoder();
    if (p[1] > 2 || !hwopus_open((HwOpus *)o->data, p[0], p[1], 1, p[1] == 2, nullptr)) {
        if (first_times(s_open_failures, 4))
            logf_(1, "hwopus: no decoder for %u Hz, %u channels\n", p[0], p[1]);
        svcobj_unref(o);
        out_obj(c, nullptr);
        return HWOPUS_RC_NO_DECODER;
    }
    out_obj(c, o);
    return 0;
}

// The multistream parameter block: rate, channels, streams, stereo streams, then the
// 256-byte channel map at 16 (the 272-byte block) or 24 (the 280-byte one).
struct MsParams {
    uint32_t rate, channels;
    int32_t streams, stereo;
    uint8_t map[256];
};

static int read_ms_params(IpcCtx *c, int ex, MsParams *p)
{
    IpcBuf x = ipc_buf(c->x, c->nx, 0);
    uint32_t need = ex ? 280 : 272;
    uint8_t block[280];
    if (!x.addr || x.size < need || mem_read(block, x.addr, need) != 0)
        return 0;
    memcpy(p, block, 16);
    memcpy(p->map, block + (ex ? 24 : 16), 256);
    return 1;
}

static uint32_t open_ms_decoder(IpcCtx *c, int ex)
{
    MsParams p;
    if (!read_ms_params(c, ex, &p)) {
        out_obj(c, nullptr);
        return HWOPUS_RC_NO_DECODER;
    }
    SvcObj *o = new_decoder();
    if (!hwopus_open((HwOpus *)o->data, p.rate, p.channels, p.streams, p.stereo, p.map)) {
        if (first_times(s_open_failures, 4))
            logf_(1, "hwopus: no decoder for %u Hz, %u channels in %u streams (%u stereo)\n",
                  p.rate, p.channels, (unsigned)p.streams, (unsigned)p.stereo);
        svcobj_unref(o);
        out_obj(c, nullptr);
        return HWOPUS_RC_NO_DECODER;
    }
    out_obj(c, o);
    return 0;
}

static uint32_t ms_work_size(IpcCtx *c, int ex)
{
    MsParams p;
    if (!read_ms_params(c, ex, &p))
        return WORK_SIZE;
    return (uint32_t)(std::max<int64_t>(p.streams, 1) + 1) * 32768;
}

static uint32_t nn_codec_detail_IHardwareOpusDecoderManager_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    switch (c->cmd) {
    case 0: // OpenHardwareOpusDecoder
    case 4: // OpenHardwareOpusDecoderEx
        if (!ipc_counts(c, 0, 0, 0, 0, 1, c->cmd == 0 ? 12 : 20, c->cmd == 0 ? 12 : 20))
            return ipc_bad_request(o, c);
        return open_decoder(c);
    case 1: // GetWorkBufferSize
    case 5: // GetWorkBufferSizeEx
    case 8: // GetWorkBufferSizeExEx
        if (!ipc_counts(c, 0, 0, 0, 0, 0, c->cmd == 1 ? 8 : 16, c->cmd == 1 ? 8 : 16))
            return ipc_bad_request(o, c);
        out32(c, WORK_SIZE);
        return 0;
    case 2: // OpenHardwareOpusDecoderForMultiStream
    case 6: // OpenHardwareOpusDecoderForMultiStreamEx
        if (!ipc_counts(c, 0, 0, 0, 1, 1, 4, 4))
            return ipc_bad_request(o, c);
        return open_ms_decoder(c, c->cmd == 6);
    case 3: // GetWorkBufferSizeForMultiStream
    case 7: // GetWorkBufferSizeForMultiStreamEx
    case 9: // GetWorkBufferSizeForMultiStreamExEx
        if (!ipc_counts(c, 0, 0, 0, 1, 0, 0, 0))
            return ipc_bad_request(o, c);
        out32(c, ms_work_size(c, c->cmd != 3));
        return 0;
    default: return quiet_ok(o, c);
    }
}

SvcObj *new_hwopus(void)
{
    return svcobj_new("nn::codec::detail::IHardwareOpusDecoderManager",
                      nn_codec_detail_IHardwareOpusDecoderManager_dispatch, 0);
}

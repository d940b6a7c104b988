// NVDEC jobs (see nvdec.h): the decoder's choice and life, one H.264 or VP9 job from its
// picture setup to the status record, and the submission of a packet to the decoding library.
//
// Every field the job takes from guest memory is checked before it is used: the picture
// setup and the bitstream are copied out of guest memory whole, sizes are bounded before
// any product is formed, and the output surfaces must map for the rows that are written.
// The picture written is the one the decoder allocated during the job (decoding order),
// found through the frame-allocation callback.
#include "nx/gpu/video/nvdec.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include "common/utilities/log.h"
#include "nx/gpu/video/ffmpeg_log.h"
#include "nx/gpu/video/h264.h"
#include "nx/gpu/video/host1x.h"
#include "nx/gpu/video/iova.h"
#include "nx/gpu/video/vp9.h"
#include "nx/memory/memory.h"

// Runs one decode job from an engine's register file and puts the picture into guest memory.
// nvdec_execute opens or reuses a decoder for the codec, then the job copies its setup and
// bitstream, builds a packet and hands it to submit_packet. While the library decodes, get_buf
// keeps a reference to the newest picture in cur, and write_pic later writes from it. Jobs that
// can't go through end in fail_job, which resets per-job state and reports the failure. Callers
// hold g_hlk, which the static bitstream buffers depend on.
std::atomic<uint32_t> g_vframes;
// Null when no hook is set. Both job kinds call it after their inputs have been copied from guest
// memory and before the decoder receives a packet.
void (*g_nvdec_job_hook)(void);

// MAX_BITSTREAM is 16 MiB and bounds the buffer sized from a guest length. With MAX_MBS_SIDE on
// both axes, a macroblock count is at most 65536.
enum : uint32_t {
    VP9_TAG = 0x4B495656,
    MAX_BITSTREAM = 0x1000000,
    MAX_MBS_SIDE = 256, // 4096 pixels, the widest picture the output writes
};

static uint32_t rd(const uint8_t *s, uint32_t off)
{
    uint32_t v;
    memcpy(&v, s + off, 4);
    return v;
}

// buf is filled only for a nonzero error and must outlive the returned pointer.
static const char *err_text(int err, char *buf, size_t n)
{
    if (err == 0)
        return "ok";
    av_strerror(err, buf, n);
    return buf;
}

// Opens no library decoder; that waits for the first job, when the codec is known.
NvdecCtx *nvdec_new(void)
{
    NvdecCtx *d = (NvdecCtx *)calloc(1, sizeof *d);
    if (d)
        d->vp9_hint_magic = VP9_TAG;
    return d;
}

// Also cleans up after a half-finished dec_open, since the library's free calls accept null
// members and reset them. Clearing last_hdr_n makes the next H.264 decoder receive its parameter
// sets again. The fail flag is deliberately not among the fields reset.
static void dec_close(NvdecCtx *d)
{
    avcodec_free_context(&d->dec);
    av_packet_free(&d->pkt);
    av_frame_free(&d->frame);
    av_frame_free(&d->cur);
    kiv_vp9_free(d->vp9);
    d->vp9 = nullptr;
    d->cur_new = 0;
    d->last_hdr_n = 0;
    d->app = 0;
}

void nvdec_free(NvdecCtx *d)
{
    if (!d)
        return;
    dec_close(d);
    free(d);
}

// The library's own allocation, then a reference to it in cur: the picture this job
// decodes is the one allocated last.
static int get_buf(AVCodecContext *c, AVFrame *f, int flags)
{
    // The reference shares the pixel buffers and copies nothing, so cur shows the finished picture
    // once decoding has filled them.
    int r = avcodec_default_get_buffer2(c, f, flags);
    if (r < 0)
        return r;
    NvdecCtx *d = (NvdecCtx *)c->opaque;
    // cur must be empty before av_frame_ref fills it. If taking the reference fails, decoding
    // continues, but cur_new stays as it was and cur holds no picture.
    av_frame_unref(d->cur);
    if (av_frame_ref(d->cur, f) == 0)
        d->cur_new = 1;
    return 0;
}

// 1 with the decoder for the codec open; 0 when the job cannot be decoded.
static int dec_open(NvdecCtx *d, uint32_t codec)
{
    static std::atomic<int> codec_logs, open_logs, ready_logs[2];
    if (d->dec && codec == d->app)
        return 1;
    // A decoder that failed to open is not tried again for the life of this context, whichever
    // codec a later job names.
    if (d->fail)
        return 0;
    // Tested before dec_close, so a job with an unsupported codec leaves the open decoder in
    // place.
    if (codec != NVDEC_CODEC_H264 && codec != NVDEC_CODEC_VP9) {
        if (vid_quota(codec_logs, 4))
            logf_(1,
                  "video: NVDEC job for codec %u skipped, only H.264 (3) and VP9 (9) are "
                  "decoded\n",
                  codec);
        return 0;
    }
    int vp9 = codec == NVDEC_CODEC_VP9;
    const char *name = vp9 ? "VP9" : "H.264";
    // Changing codec discards the old decoder together with its reference pictures; the new one
    // starts empty.
    dec_close(d);
    ffmpeg_log_init();
    const AVCodec *c = avcodec_find_decoder(vp9 ? AV_CODEC_ID_VP9 : AV_CODEC_ID_H264);
    d->dec = c ? avcodec_alloc_context3(c) : nullptr;
    if (d->dec) {
        // Slice threads work only inside a submission; frame threads would outlive the job
        // and hand pictures back late.
        d->dec->thread_type = FF_THREAD_SLICE;
        d->dec->thread_count = vp9 ? 4 : 1;
        d->dec->opaque = d;
        d->dec->get_buffer2 = get_buf;
    }
    d->pkt = av_packet_alloc();
    d->frame = av_frame_alloc();
    d->cur = av_frame_alloc();
    if (vp9)
        d->vp9 = kiv_vp9_new();
    // The allocations are checked together here, and dec_close releases whichever of them
    // succeeded.
    if (!d->dec || !d->pkt || !d->frame || !d->cur || (vp9 && !d->vp9) ||
        avcodec_open2(d->dec, c, nullptr) < 0) {
        d->fail = 1;
        dec_close(d);
        if (vid_quota(open_logs, 1))
            logf_(1, "video: the FFmpeg %s decoder could not be opened\n", name);
        return 0;
    }
    // Set only after a successful open, so the early return at the top can't match a decoder that
    // isn't usable.
    d->app = codec;
    if (vid_quota(ready_logs[vp9], 1))
        logf_(1, "video: %s decoder ready (FFmpeg %s, NVDEC jobs are decoded on the CPU)\n", name,
              av_version_info());
    return 1;
}

// Sends the packet and drops every output frame; 0, or the library's error.
static int submit_packet(NvdecCtx *d)
{
    // From here on, cur_new tells whether this packet, and not an earlier one, made the decoder
    // allocate a picture.
    d->cur_new = 0;
    int r = avcodec_send_packet(d->dec, d->pkt);
    // The library refuses input while output is waiting. Draining until it asks for input again
    // lets the same packet be sent a second time.
    if (r == AVERROR(EAGAIN)) {
        int e;
        while ((e = avcodec_receive_frame(d->dec, d->frame)) == 0)
            av_frame_unref(d->frame);
        // A picture allocated while draining belongs to an earlier packet.
        d->cur_new = 0;
        if (e != AVERROR(EAGAIN))
            return e;
        r = avcodec_send_packet(d->dec, d->pkt);
    }
    if (r < 0)
        return r;
    // Output frames arrive in display order and are not needed, as the picture is taken from cur.
    // Draining them frees their buffers and leaves the decoder ready for the next packet; EAGAIN
    // is the normal end of the loop.
    while ((r = avcodec_receive_frame(d->dec, d->frame)) == 0)
        av_frame_unref(d->frame);
    return r == AVERROR(EAGAIN) ? 0 : r;
}

// A zero register means the job wants no record. For a picture of 80x45 macroblocks the first two
// words are 3600 and 0 on success, 0 and 3600 on failure, and the last word is 0 or 1.
static void status(const uint32_t *r, uint32_t mbs, int ok)
{
    if (!r[NVDEC_REG_STATUS])
        return;
    uint64_t a = iova_addr((uint64_t)r[NVDEC_REG_STATUS] << 8, 16);
    uint32_t s[4] = {ok ? mbs : 0, ok ? 0 : mbs, 100000, ok ? 0u : 1u};
    if (a)
        mem_write(a, s, sizeof s);
}

// Also reached before any decoder is open, hence the null tests. Dropping cur keeps a later second
// field from being written over a stale picture, and clearing last_hdr_n makes the next H.264 job
// send its parameter sets again. Pass 0 for mbs while the picture size is unknown.
static void fail_job(NvdecCtx *d, const uint32_t *r, uint32_t mbs)
{
    if (d->cur)
        av_frame_unref(d->cur);
    d->cur_new = 0;
    d->last_hdr_n = 0;
    if (d->pkt)
        av_packet_unref(d->pkt);
    status(r, mbs, 0);
}

static void h264_job(NvdecCtx *d, const uint32_t *r)
{
    static std::atomic<int> setup_logs, size_logs, len_logs, bs_logs, hdr_logs, tile_logs,
        surf_logs, detail_logs;
    static std::atomic<uint32_t> jobs;
    static std::vector<uint8_t> bs; // g_hlk held
    uint32_t job = jobs.fetch_add(1, std::memory_order_relaxed) + 1;
    if (job % 120 == 0)
        logf_(1, "video: %u NVDEC jobs so far, %u pictures decoded\n", job, g_vframes.load());

    uint8_t ps[H264_SETUP_SIZE];
    // Address registers hold the device address divided by 256, so 0x123456 stands for 0x12345600.
    // Widening before the shift keeps the upper bits.
    uint64_t ps_iova = (uint64_t)r[NVDEC_REG_SETUP] << 8;
    uint64_t ps_at = iova_addr(ps_iova, sizeof ps);
    if (!ps_at || mem_read(ps, ps_at, sizeof ps) != 0) {
        if (vid_quota(setup_logs, 4))
            logf_(1, "video: NVDEC picture setup at iova %llx not mapped\n",
                  (unsigned long long)ps_iova);
        fail_job(d, r, 0);
        return;
    }
    uint32_t wmb = rd(ps, H264_WIDTH_MBS), hmb = rd(ps, H264_HEIGHT_MBS);
    // Both sides are bounded before they are multiplied, so mbs can't overflow.
    if (wmb == 0 || hmb == 0 || wmb > MAX_MBS_SIDE || hmb > MAX_MBS_SIDE) {
        if (vid_quota(size_logs, 4))
            logf_(1, "video: NVDEC picture of %ux%u macroblocks skipped (1 to %u each way)\n", wmb,
                  hmb, MAX_MBS_SIDE);
        fail_job(d, r, 0);
        return;
    }
    uint32_t mbs = wmb * hmb, len = rd(ps, H264_BITSTREAM_LEN);
    if (len == 0 || len > MAX_BITSTREAM) {
        if (vid_quota(len_logs, 4))
            logf_(1, "video: NVDEC job with a %u byte bitstream skipped\n", len);
        fail_job(d, r, mbs);
        return;
    }
    uint64_t bs_iova = (uint64_t)r[NVDEC_REG_BITSTREAM] << 8, bs_at = iova_addr(bs_iova, len);
    // The length has passed its limit by now. The vector is static so that its storage is reused
    // from job to job.
    bs.resize(len);
    if (!bs_at || mem_read(bs.data(), bs_at, len) != 0) {
        if (vid_quota(bs_logs, 4))
            logf_(1, "video: NVDEC bitstream at iova %llx (%u bytes) not mapped\n",
                  (unsigned long long)bs_iova, len);
        fail_job(d, r, mbs);
        return;
    }
    uint8_t hdr[NVDEC_HDR_CAP];
    uint32_t hn = build_headers(ps, hdr, sizeof hdr);
    if (hn == 0) {
        if (vid_quota(hdr_logs, 1))
            logf_(1, "video: NVDEC SPS and PPS don't fit in %u bytes, job skipped\n",
                  NVDEC_HDR_CAP);
        fail_job(d, r, mbs);
        return;
    }
    if (g_nvdec_job_hook)
        g_nvdec_job_hook();

    // The decoder keeps the sets it was given; they are sent again only when they change.
    int fresh = hn != d->last_hdr_n || memcmp(hdr, d->last_hdr, hn) != 0;
    int err = make_packet(d->pkt, hdr, fresh ? hn : 0, bs.data(), len);
    if (err == 0)
        err = submit_packet(d);
    av_packet_unref(d->pkt);
    // The sets are remembered only once the decoder has accepted them; after an error they must go
    // out again.
    if (err == 0) {
        memcpy(d->last_hdr, hdr, hn);
        d->last_hdr_n = hn;
    }

    uint32_t flags = rd(ps, H264_FLAGS), layout = rd(ps, H264_OUT_LAYOUT);
    // The surface index shares its word with other fields: a value of 0x15 gives surface 5.
    // Likewise a layout of 0x10 gives g = 4, passed on as bh = 5 and logged as 2 << 4 = 32.
    uint32_t surf = rd(ps, H264_FLAGS2) >> 2 & 0x7F, g = layout >> 2 & 7;
    PicOut o = {};
    o.pitch_y = rd(ps, H264_PITCH_Y);
    o.pitch_c = rd(ps, H264_PITCH_C);
    o.bh = g + 1;
    o.w = 16 * wmb;
    o.h = 16 * hmb;
    // The second field of a frame decodes into the picture its first field allocated, so no new
    // allocation is expected and cur from the previous job is accepted. Both flag bits must be set
    // for this.
    int second_field = (flags & 0xA0) == 0xA0;
    int written = 0;
    if (err == 0 && d->cur->buf[0] && (d->cur_new || second_field)) {
        // The index can be as high as 127, so it is checked before it selects a register.
        // Otherwise both addresses stay 0 and the job is dropped below.
        if (surf < NVDEC_SURFACES) {
            // The offset is in the same 256-byte units as the register, so the two are added
            // before the shift, in 64 bits.
            o.luma = ((uint64_t)r[NVDEC_REG_LUMA + surf] + rd(ps, H264_LUMA_OFFSET)) << 8;
            o.chroma = ((uint64_t)r[NVDEC_REG_CHROMA + surf] + rd(ps, H264_CHROMA_OFFSET)) << 8;
        }
        if ((layout & 3) != 0) {
            if (vid_quota(tile_logs, 1))
                logf_(1,
                      "video: NVDEC output tile format %u isn't handled (block linear, 0, is), "
                      "picture dropped\n",
                      layout & 3);
        } else if (surf >= NVDEC_SURFACES || !o.luma || !o.chroma) {
            if (vid_quota(surf_logs, 4))
                logf_(1,
                      "video: NVDEC job names output surface %u, which has no address, picture "
                      "dropped\n",
                      surf);
        } else {
            written = write_pic(d->cur, &o);
        }
    }
    if ((job <= 3 || err) && vid_quota(detail_logs, 8)) {
        char e[AV_ERROR_MAX_STRING_SIZE];
        logf_(1,
              "video: NVDEC H.264 job: %ux%u MBs, %u bytes, decoder %s, picture %s surface %u "
              "(luma iova %llx, pitch %u, block height %u)\n",
              wmb, hmb, len, err_text(err, e, sizeof e), written ? "written to" : "not written to",
              surf, (unsigned long long)o.luma, o.pitch_y, 2u << g);
    }
    // Covers decoder errors, a missing picture and a rejected surface alike; the guest sees each
    // as a failed job.
    if (!written) {
        fail_job(d, r, mbs);
        return;
    }
    status(r, mbs, 1);
}

// A packet holding a copy of n bytes; 0 or the library's error.
static int packet_of(AVPacket *p, const uint8_t *data, uint32_t n)
{
    // The unref matters because one job may fill the same packet twice. The data is copied, so the
    // source need not stay unchanged after this returns.
    av_packet_unref(p);
    int err = av_new_packet(p, (int)n);
    if (err == 0)
        memcpy(p->data, data, n);
    return err;
}

static void vp9_execute(NvdecCtx *d, const uint32_t *r)
{
    static std::atomic<int> setup_logs, body_logs, compose_logs, reject_logs, tile_logs, surf_logs,
        job_logs;
    static std::atomic<uint32_t> jobs;
    static std::vector<uint8_t> body; // g_hlk held
    uint32_t job = jobs.fetch_add(1, std::memory_order_relaxed) + 1;
    if (job % 120 == 0)
        logf_(1, "video: %u NVDEC jobs so far, %u pictures decoded\n", job, g_vframes.load());

    uint8_t pic[VP9_PICINFO_SIZE], probs[VP9_PROBS_SIZE];
    uint64_t pic_iova = (uint64_t)r[NVDEC_REG_SETUP] << 8,
             probs_iova = (uint64_t)r[NVDEC_REG_VP9_PROBS] << 8;
    uint64_t pic_at = iova_addr(pic_iova, sizeof pic),
             probs_at = iova_addr(probs_iova, sizeof probs);
    if (!pic_at || !probs_at || mem_read(pic, pic_at, sizeof pic) != 0 ||
        mem_read(probs, probs_at, sizeof probs) != 0) {
        if (vid_quota(setup_logs, 4))
            logf_(1, "video: VP9 picture setup or probability table not mapped (%llx, %llx)\n",
                  (unsigned long long)pic_iova, (unsigned long long)probs_iova);
        fail_job(d, r, 0);
        return;
    }
    int16_t wh[2];
    memcpy(wh, pic + VP9PI_CUR_SIZE, 4);
    // The sides are signed 16-bit values, so a negative one becomes 0 instead of a huge unsigned
    // width.
    uint32_t w = (uint32_t)std::clamp<int>(wh[0], 0, VP9_MAX_SIDE),
             h = (uint32_t)std::clamp<int>(wh[1], 0, VP9_MAX_SIDE);
    // Partial macroblocks count as whole ones: 1920x1080 gives 120 * 68 = 8160.
    uint32_t mbs = (w + 15) / 16 * ((h + 15) / 16), len = rd(pic, VP9PI_BITSTREAM_SIZE);
    uint64_t body_at = len >= 1 && len <= MAX_BITSTREAM
                           ? iova_addr((uint64_t)r[NVDEC_REG_BITSTREAM] << 8, len)
                           : 0;
    if (body_at) {
        body.resize(len);
        if (mem_read(body.data(), body_at, len) != 0)
            body_at = 0;
    }
    // A zero body_at stands for a bad length, an unmapped range and a failed copy, so one branch
    // handles all three.
    if (!body_at) {
        if (vid_quota(body_logs, 4))
            logf_(1, "video: VP9 frame body not mapped or invalid (%u bytes)\n", len);
        fail_job(d, r, mbs);
        return;
    }
    KivVp9Frame f;
    if (!kiv_vp9_compose(d->vp9, pic, probs, body.data(), len, r, &f)) {
        if (vid_quota(compose_logs, 4))
            logf_(1, "video: VP9 frame setup or body invalid, job skipped\n");
        fail_job(d, r, mbs);
        return;
    }
    if (g_nvdec_job_hook)
        g_nvdec_job_hook();

    d->vp9_previous_invisible = !f.previous_visible;
    int err = 0;
    // The hidden frame goes first and in its own packet. The second submit_packet clears cur_new
    // again, so the picture written below can only come from f.data.
    if (f.hidden_size) {
        err = packet_of(d->pkt, f.hidden_data, f.hidden_size);
        if (err == 0)
            err = submit_packet(d);
    }
    if (err == 0)
        err = packet_of(d->pkt, f.data, f.size);
    if (err == 0)
        err = submit_packet(d);
    av_packet_unref(d->pkt);
    if (err) {
        if (vid_quota(reject_logs, 8)) {
            char e[AV_ERROR_MAX_STRING_SIZE];
            logf_(1, "video: VP9 decoder rejected packet: %s\n", err_text(err, e, sizeof e));
        }
        fail_job(d, r, mbs);
        return;
    }
    int written = 0;
    // Unlike H.264 there is no second-field case: without a fresh allocation nothing is written.
    if (d->cur_new && d->cur->buf[0]) {
        uint32_t g = f.layout >> 2 & 7;
        if ((f.layout & 3) != 0) {
            if (vid_quota(tile_logs, 2))
                logf_(1, "video: VP9 output tile format %u is not handled\n", f.layout & 3);
        } else if (!f.luma || !f.chroma) {
            if (vid_quota(surf_logs, 4))
                logf_(1, "video: VP9 output surface has no address\n");
        } else {
            PicOut o = {f.luma, f.chroma, f.pitch_y, f.pitch_c, g + 1, f.width, f.height};
            written = write_pic(d->cur, &o);
        }
    }
    if ((job <= 4 || job % 120 == 0) && vid_quota(job_logs, 64))
        logf_(1, "video: VP9 job %u: %ux%u, %u body bytes, decode %s, surface %s (luma %llx)\n",
              job, f.width, f.height, len, "ok", written ? "written" : "not written",
              (unsigned long long)f.luma);
    status(r, mbs, 1);
}

// A null context is ignored without a status record. If no decoder can be opened, the guest still
// gets a failure status, with a count of 0 because the setup has not been read.
void nvdec_execute(NvdecCtx *d, const uint32_t *r)
{
    if (!d)
        return;
    if (!dec_open(d, r[NVDEC_REG_CODEC])) {
        fail_job(d, r, 0);
        return;
    }
    if (d->app == NVDEC_CODEC_VP9)
        vp9_execute(d, r);
    else
        h264_job(d, r);
}

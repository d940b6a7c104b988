// NVDEC's VP9 path end to end: streams of our own (the tests' moving pattern encoded by
// Debian's vpxenc, some edited through the tests' own VP9 header reader and writer), each
// frame sent as an NVDEC job by the tests' VP9 submitter, and every shown picture read back
// from the game's surfaces set against vpxdec's output for the same stream, bit for bit.
// All streams are frame parallel or error resilient, so each frame's probabilities follow
// from the headers alone.
#include <gtest/gtest.h>

#include <functional>
#include <map>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "common/log_capture.h"
#include "nx/gpu/video/nvdec_jobs.h"
#include "nx/gpu/video/vp9_submitter.h"

namespace vidtest {
namespace {

using Frames = std::vector<std::vector<uint8_t>>;

// The name is more than a label: vp9_stream caches by it and builds its temporary file names from
// it, so two specs with different contents must not share one.
struct Vp9Spec {
    std::string name;
    uint32_t w, h, frames;
    std::vector<std::string> enc;       // vpxenc options
    std::function<void(Frames &)> edit; // changes to the encoded frames
    // With w2 at 0 there is no second stream; otherwise it is encoded with the same options and
    // frame count as the first.
    uint32_t w2 = 0, h2 = 0;            // a second stream at this size, appended
};

// ok is set only at the end of vp9_stream, once vpxdec's output has been split into pictures.
// frames may be filled while ok is still false, so callers check ok first.
struct Vp9Stream {
    Frames frames;
    std::vector<Frame> shown; // vpxdec's pictures
    bool ok = false;
};

// The sizes of the shown pictures, in order.
std::vector<std::pair<int, int>> shown_sizes(const Frames &frames)
{
    // The reader carries each slot's size from frame to frame, so hidden frames must be parsed
    // too, and in stream order.
    vp9t::Reader r;
    std::vector<std::pair<int, int>> out;
    for (const std::vector<uint8_t> &f : frames) {
        vp9t::Parsed p = r.frame(f.data(), f.size());
        // A show-existing frame codes no picture of its own, so its size is that of the slot it
        // names.
        if (p.h.show_existing)
            out.push_back({r.slot_w[p.h.existing_idx], r.slot_h[p.h.existing_idx]});
        else if (p.h.show)
            out.push_back({p.h.w, p.h.h});
    }
    return out;
}

// Writes the pattern as a y4m file, runs vpxenc on it and splits the resulting IVF into frames. An
// empty list means that the pattern couldn't be written or the encoder failed.
Frames encode(const std::string &dir, const std::string &name, uint32_t w, uint32_t h, uint32_t n,
              const std::vector<std::string> &opts)
{
    std::string y4m = dir + name + ".y4m", ivf = dir + name + ".ivf";
    if (!put_file(y4m, pattern_y4m(w, h, n)))
        return {};
    std::vector<std::string> enc = {"vpxenc",      "--codec=vp9",  "--quiet",
                                    "--threads=1", "--cpu-used=4", "--ivf"};
    // A row's options follow the defaults so that it can give its own value, as hidden-alt-ref
    // does with --cpu-used=0 after the default 4.
    enc.insert(enc.end(), opts.begin(), opts.end());
    enc.insert(enc.end(), {"-o", ivf, y4m});
    if (!run_tool(enc))
        return {};
    return vp9t::ivf_frames(get_bytes(ivf));
}

// Makes each stream once per process and keeps it by name, so tests share the tool runs. The
// returned reference stays good while other streams are added, since std::map doesn't move its
// elements.
const Vp9Stream &vp9_stream(const Vp9Spec &desc)
{
    static std::map<std::string, Vp9Stream> made;
    auto it = made.find(desc.name);
    if (it != made.end())
        return it->second;
    // The entry exists before the work starts: an early return leaves it with ok false, and later
    // calls get that result back instead of running the tools again.
    Vp9Stream &s = made[desc.name];
    static std::string dir = lasting_tmp_dir("vp9-streams");
    s.frames = encode(dir, desc.name, desc.w, desc.h, desc.frames, desc.enc);
    if (desc.w2) {
        Frames more = encode(dir, desc.name + "-2", desc.w2, desc.h2, desc.frames, desc.enc);
        s.frames.insert(s.frames.end(), more.begin(), more.end());
    }
    if (s.frames.empty())
        return s;
    // Edits come before the file for vpxdec is written, so that the reference pictures and the
    // NVDEC jobs are made from the same bytes.
    if (desc.edit)
        desc.edit(s.frames);
    std::string ivf = dir + desc.name + "-in.ivf", raw = dir + desc.name + ".yuv";
    // Only the first size goes in here, even with a second stream appended; the split below takes
    // each picture's size from the frames themselves.
    std::vector<uint8_t> file = vp9t::ivf_file(s.frames, (int)desc.w, (int)desc.h);
    if (!put_file(ivf, std::string(file.begin(), file.end())) ||
        !run_tool({"vpxdec", "--threads=1", "--i420", "-o", raw, ivf}))
        return s;
    std::vector<uint8_t> yuv = get_bytes(raw);
    // vpxdec writes bare I420 planes with no sizes between pictures, so the buffer is cut up by
    // the sizes that the frame headers give.
    size_t at = 0;
    for (auto [w, h] : shown_sizes(s.frames)) {
        // Chroma sides round up: 99x61 has 50x31 chroma planes, so a picture takes 6039 + 2 * 1550
        // = 9139 bytes.
        size_t cw = (size_t)(w + 1) / 2, ch = (size_t)(h + 1) / 2, n = (size_t)w * h + 2 * cw * ch;
        if (at + n > yuv.size())
            break;
        Frame f;
        f.w = (uint32_t)w;
        f.h = (uint32_t)h;
        const uint8_t *p = yuv.data() + at;
        f.y.assign(p, p + (size_t)w * h);
        p += f.y.size();
        f.u.assign(p, p + cw * ch);
        p += f.u.size();
        f.v.assign(p, p + cw * ch);
        s.shown.push_back(std::move(f));
        at += n;
    }
    // A partial picture or bytes left over at the end mean that the sizes and the output disagree,
    // and the stream can't serve as a reference.
    s.ok = at == yuv.size() && !s.shown.empty();
    EXPECT_TRUE(s.ok) << desc.name << ": vpxdec's output doesn't match the shown frames";
    return s;
}

// Edits through the tests' header writer: the header is rewritten, the compressed header
// and the tile data stay.
void rewrite(std::vector<uint8_t> &f, const std::function<void(vp9t::Hdr &)> &change,
             vp9t::Reader &r)
{
    // r must stand just before this frame. It moves past the frame here by the original header, so
    // the caller must not parse the frame with r again.
    vp9t::Hdr h = r.frame(f.data(), f.size()).h;
    // Copied out before f is replaced, because the new header may differ in length from the old
    // one.
    std::vector<uint8_t> rest(f.begin() + (ptrdiff_t)h.uncomp_bytes, f.end());
    change(h);
    f = vp9t::write_uncompressed(h);
    f.insert(f.end(), rest.begin(), rest.end());
}

// Every key frame after the first becomes an intra-only frame (hidden, refreshing every
// slot and resetting every context, as the key frame did).
void intra_only(Frames &fs)
{
    vp9t::Reader r;
    int keys = 0;
    for (std::vector<uint8_t> &f : fs) {
        // Parsing advances a reader, so the look ahead is done on a copy; r itself then takes each
        // frame once, either in rewrite or in the else branch.
        vp9t::Reader probe = r;
        // The short circuit counts key frames only. The first one stays, as the stream needs a key
        // frame to start from.
        if (probe.frame(f.data(), f.size()).h.key && keys++ > 0)
            rewrite(
                f,
                [](vp9t::Hdr &h) {
                    h.key = 0;
                    // The edited stream shows one picture fewer for each frame changed here;
                    // shown_sizes runs after the edit and so leaves them out.
                    h.show = 0;
                    h.intra_only = 1;
                    h.reset_ctx = 3;
                    h.refresh = 0xFF;
                },
                r);
        else
            r.frame(f.data(), f.size());
    }
}

// Every third inter frame sends new loop-filter deltas; the others keep them.
void lf_deltas(Frames &fs)
{
    vp9t::Reader r;
    int n = 0;
    for (std::vector<uint8_t> &f : fs) {
        vp9t::Reader probe = r;
        vp9t::Hdr h = probe.frame(f.data(), f.size()).h;
        // n counts inter frames from 0, so numbers 1, 4, 7 and so on are rewritten. A stream of
        // one key frame and 15 inter frames gets five updates.
        if (!h.intra() && !h.show_existing && n++ % 3 == 1) {
            int k = n;
            rewrite(
                f,
                [k](vp9t::Hdr &h) {
                    // k is n after its increment: 2, 5, 8 and so on. For k = 2 the deltas are ref
                    // {3, 0, -1, -2} and mode {0, -1}; for k = 5 they are ref {3, -1, 0, -2} and
                    // mode {1, -1}.
                    int ref[4] = {1 + k % 3, -(k % 2), -1 + k % 2, -2}, mode[2] = {k % 2, -1};
                    h.lf_delta_enabled = h.lf_delta_update = 1;
                    for (int i = 0; i < 4; i++) {
                        h.ref_upd[i] = 1;
                        h.ref_delta[i] = ref[i];
                    }
                    for (int i = 0; i < 2; i++) {
                        // Only the first mode delta is flagged as updated, which makes this a
                        // partial update.
                        h.mode_upd[i] = i == 0;
                        h.mode_delta[i] = mode[i];
                    }
                    if (h.lf_level < 10)
                        h.lf_level = 20; // so that the deltas show
                },
                r);
        } else {
            r.frame(f.data(), f.size());
        }
    }
}

// Segmentation without map updates (every block stays in segment 0): quantiser and
// loop-filter features that change every fifth inter frame and are switched off now and
// then, which the decoder keeps in between.
void segment_features(Frames &fs)
{
    vp9t::Reader r;
    int n = 0;
    for (std::vector<uint8_t> &f : fs) {
        vp9t::Reader probe = r;
        vp9t::Hdr h = probe.frame(f.data(), f.size()).h;
        if (h.intra() || h.show_existing) {
            r.frame(f.data(), f.size());
            continue;
        }
        int i = n++;
        rewrite(
            f,
            [i](vp9t::Hdr &h) {
                // In each run of five inter frames the first sends the features, the next three
                // rely on the kept ones, and the fifth has segmentation off.
                h.seg_enabled = i % 5 != 4;
                h.seg_update_map = 0;
                h.seg_update_data = i % 5 == 0;
                h.seg_abs = 0;
                memset(h.feat_en, 0, sizeof h.feat_en);
                h.feat_en[0][0] = h.feat_en[0][1] = 1;
                // i / 5 changes only on frames that send data, so the values set here match the
                // kept ones in between. The quantiser value goes -12, 0, 12 for i = 0, 5, 10 and
                // then starts over.
                h.feat_val[0][0] = (i / 5 % 3) * 12 - 12;
                // The loop-filter value goes 6, 3, 0, -3 over successive updates, so its cycle of
                // four drifts against the quantiser's cycle of three.
                h.feat_val[0][1] = 6 - i / 5 % 4 * 3;
            },
            r);
    }
}

// Frame parallel mode does without backward adaptation, which expect_stream insists on. A row with
// another base must get this some other way, as error-resilient does with its own option.
const std::vector<std::string> PARALLEL = {"--good", "--frame-parallel=1"};

std::vector<std::string> opts(std::initializer_list<std::string> more,
                              const std::vector<std::string> &base = PARALLEL)
{
    std::vector<std::string> o = base;
    o.insert(o.end(), more);
    return o;
}

// covers runs after the decode on what the submitter saw, so a row fails if the encoder stops
// producing the feature it is there for.
struct Row {
    Vp9Spec desc;
    std::function<void(const Vp9Seen &)> covers; // what the stream must have used
};

// Row 0 is also used by index in the bad-job test, which relies on its 176x144 size and its
// opening key frame. Vp9Library finds three other rows by name.
const std::vector<Row> &stream_rows()
{
    static const std::vector<Row> rows = {
        {{"key-and-inter", 176, 144, 12, opts({"--auto-alt-ref=0", "--lag-in-frames=0"}), nullptr},
         [](const Vp9Seen &s) {
             EXPECT_EQ(s.key, 1);
             EXPECT_GE(s.inter, 10);
         }},
        {{"hidden-alt-ref", 176, 144, 40,
          opts({"--auto-alt-ref=1", "--lag-in-frames=16", "--cpu-used=0"}), nullptr},
         [](const Vp9Seen &s) {
             EXPECT_GE(s.hidden, 1);
             EXPECT_GE(s.compound, 1) << "frames predicted from both sides of the alt-ref";
             EXPECT_GE(s.switchable, 1);
             // Mode 2 is left to the realtime row.
             for (int m : {1, 3, 4})
                 EXPECT_GE(s.tx_modes[m], 1) << "transform mode " << m;
         }},
        {{"intra-only", 176, 144, 20,
          opts({"--auto-alt-ref=0", "--lag-in-frames=0", "--kf-max-dist=6", "--kf-min-dist=6"}),
          intra_only},
         [](const Vp9Seen &s) { EXPECT_GE(s.intra_only, 2); }},
        {{"lossless", 64, 64, 6, opts({"--lossless=1"}), nullptr},
         [](const Vp9Seen &s) { EXPECT_GE(s.lossless, 6); }},
        {{"loop-filter-deltas", 176, 144, 16, opts({"--auto-alt-ref=0"}), lf_deltas},
         [](const Vp9Seen &s) { EXPECT_GE(s.lf_update, 4); }},
        {{"size-change", 176, 144, 8, opts({"--auto-alt-ref=0"}), nullptr, 128, 96},
         [](const Vp9Seen &s) { EXPECT_EQ(s.key, 2); }},
        {{"error-resilient", 176, 144, 12,
          opts({"--auto-alt-ref=0", "--error-resilient=1"}, {"--good"}), nullptr},
         [](const Vp9Seen &s) { EXPECT_EQ(s.error_res, 12); }},
        // Realtime key frames allow transforms up to 16x16 only.
        {{"realtime", 176, 144, 8,
          opts({"--auto-alt-ref=0", "--lag-in-frames=0", "--cpu-used=8"},
               {"--rt", "--frame-parallel=1"}),
          nullptr},
         [](const Vp9Seen &s) { EXPECT_GE(s.tx_modes[2], 1) << "transform mode 2"; }},
        {{"odd-size", 99, 61, 8, opts({"--auto-alt-ref=1", "--lag-in-frames=6"}), nullptr},
         [](const Vp9Seen &) {}},
        {{"segment-features", 176, 144, 16, opts({"--auto-alt-ref=0"}), segment_features},
         [](const Vp9Seen &s) { EXPECT_GE(s.seg_data, 3); }},
    };
    return rows;
}

std::vector<Vp9Spec> library_specs()
{
    std::vector<Vp9Spec> o;
    for (const Row &r : stream_rows())
        o.push_back(r.desc);
    return o;
}

class NvdecVp9 : public Video {
  protected:
    void TearDown() override
    {
        // The hook is a global that outlives the fixture, so it is cleared before the next test
        // can run a job.
        g_nvdec_job_hook = nullptr;
        Video::TearDown();
    }

    // The stream through NVDEC against vpxdec; `covers` checks what the stream used.
    void expect_stream(const Vp9Spec &desc, const std::function<void(const Vp9Seen &)> &covers)
    {
        SCOPED_TRACE(desc.name);
        const Vp9Stream &s = vp9_stream(desc);
        ASSERT_TRUE(s.ok);
        // The submitter is sized for the larger of the two streams; with no second stream, w2 and
        // h2 are 0 and the first size wins.
        Vp9Submitter sub(*this, nvdec, (int)std::max(desc.w, desc.w2),
                         (int)std::max(desc.h, desc.h2));
        std::vector<Frame> got = sub.decode(s.frames);
        // Adaptation would make later probabilities depend on symbol counts from the decoded
        // tiles, which the headers don't hold.
        EXPECT_EQ(sub.seen.adapts, 0) << "a frame needs backward adaptation";
        covers(sub.seen);
        // Hidden frames are jobs too but give no entry in got, so a failure in one is reported
        // here directly.
        for (size_t i = 0; i < sub.jobs.size(); i++) {
            const Vp9Decoded &d = sub.jobs[i];
            EXPECT_TRUE(d.fence_reached) << "job " << i;
            EXPECT_EQ(d.status[3], 0u) << "job " << i << " failed";
        }
        ASSERT_EQ(got.size(), s.shown.size());
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_EQ(frame_diff(got[i], s.shown[i]), "") << "shown picture " << i;
    }
};

TEST_F(NvdecVp9, StreamsDecodeAsVpxdecDecodesThem)
{
    // A failed ASSERT inside expect_stream returns from that call only, so the remaining rows
    // still run.
    for (const Row &row : stream_rows())
        expect_stream(row.desc, row.covers);
}

// Jobs that cannot be decoded fail with their status and fence and leave the surfaces;
// the channel goes on, and the same frame sent intact afterwards decodes exactly.
TEST_F(NvdecVp9, BadJobsFailCleanlyAndTheChannelGoesOn)
{
    const Vp9Stream &s = vp9_stream(stream_rows()[0].desc);
    ASSERT_TRUE(s.ok);
    using Records =
        std::function<void(std::vector<uint8_t> &, std::vector<uint8_t> &, std::vector<uint8_t> &)>;
    // Turns a generic lambda into the std::function type, so that it can stand inside the braced
    // rows below.
    auto records = [](Records r) { return r; };
    // line is a piece of text that the log must contain. failed is the expected status[3]: the
    // last row expects 0 although its job writes no picture.
    struct Row {
        const char *name;
        Vp9Submitter::Spoil spoil;
        const char *line;
        bool failed;
    };
    // 176x144 is 11 by 9 macroblocks of 16x16, so an intact frame reports 99 done.
    const uint32_t mbs = 11 * 9;
    const std::vector<Row> rows = {
        {"picture setup not mapped",
         {nullptr, {{V9_SETUP, 0x10}}},
         "probability table not mapped",
         true},
        {"probability table not mapped",
         {nullptr, {{V9_PROBS, 0}}},
         "probability table not mapped",
         true},
        {"body of 0 bytes",
         {records([](auto &pi, auto &, auto &) { set32(pi, 48, 0); }), {}},
         "frame body not mapped or invalid (0 bytes)",
         true},
        {"body over 16 MiB",
         {records([](auto &pi, auto &, auto &) { set32(pi, 48, 0x1000001); }), {}},
         "frame body not mapped or invalid (16777217 bytes)",
         true},
        {"body past its buffer",
         {records([](auto &pi, auto &, auto &) { set32(pi, 48, 0x200000); }), {}},
         "frame body not mapped or invalid",
         true},
        {"width 0",
         {records([](auto &pi, auto &, auto &) { pi[96] = pi[97] = 0; }), {}},
         "setup or body invalid",
         true},
        {"transform mode 7",
         {records([](auto &pi, auto &, auto &) { pi[119] = 7; }), {}},
         "setup or body invalid",
         true},
        {"a body the decoder refuses",
         {records([](auto &pi, auto &, auto &b) {
              // The size in the setup is changed along with the body, so that the job gets past
              // the size checks and the decoder itself refuses the two bytes.
              b.assign(2, 0xFF);
              set32(pi, 48, 2);
          }),
          {}},
         "VP9 decoder rejected packet",
         true},
        {"output surface without an address",
         {nullptr, {{V9_OUT_LUMA, 0}}},
         "VP9 output surface has no address",
         false},
    };
    // One submitter and channel serve every row, so anything a bad job leaves behind would show in
    // the jobs after it.
    Vp9Submitter sub(*this, nvdec, 176, 144);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Marked afresh for each row, since the intact frame at the end of the previous row has
        // written a surface.
        std::vector<uint8_t> marks(sub.luma_bytes + sub.chroma_bytes, 0x5A);
        for (const Surface &su : sub.surf)
            ASSERT_EQ(mem_write(su.addr, marks.data(), marks.size()), 0);
        {
            // The capture ends with this block, so it holds the spoiled job's messages without
            // those of the intact one.
            LogCapture log;
            sub.frame(s.frames[0], nullptr, &row.spoil);
            EXPECT_NE(log.text().find(row.line), std::string::npos) << log.text();
        }
        // Read before the next sub.frame call, after which back() is the intact job.
        const Vp9Decoded &bad = sub.jobs.back();
        EXPECT_TRUE(bad.fence_reached);
        EXPECT_EQ(bad.status[3], row.failed ? 1u : 0u);
        EXPECT_EQ(bad.status[2], 100000u);
        std::vector<uint8_t> now(marks.size());
        for (const Surface &su : sub.surf) {
            ASSERT_EQ(mem_read(now.data(), su.addr, now.size()), 0);
            EXPECT_EQ(now, marks) << "a surface was written";
        }
        std::vector<Frame> good;
        // Frame 0 is a key frame and needs no reference pictures, so it can be sent again at any
        // point of the channel's life.
        sub.frame(s.frames[0], &good);
        ASSERT_EQ(good.size(), 1u);
        EXPECT_EQ(sub.jobs.back().status[3], 0u);
        EXPECT_EQ(sub.jobs.back().status[0], mbs);
        EXPECT_EQ(frame_diff(good[0], s.shown[0]), "");
    }
}

// libavcodec's VP9 decoder used directly (no NVDEC context behind its opaque pointer), as
// every other user of the library uses it: the same streams decode as vpxdec decodes them.
TEST(Vp9Library, UntaggedUsersDecodeAsVpxdec)
{
    for (const char *name : {"hidden-alt-ref", "intra-only", "loop-filter-deltas"}) {
        SCOPED_TRACE(name);
        const Vp9Stream *s = nullptr;
        // The specs are temporary copies, but s points into vp9_stream's cache and stays valid
        // after the loop.
        for (const Vp9Spec &desc : library_specs())
            if (desc.name == name)
                s = &vp9_stream(desc);
        ASSERT_TRUE(s && s->ok);
        const AVCodec *c = avcodec_find_decoder(AV_CODEC_ID_VP9);
        AVCodecContext *d = avcodec_alloc_context3(c);
        ASSERT_TRUE(d);
        // A single thread rules out frame threading, which would hold pictures back.
        d->thread_count = 1;
        ASSERT_EQ(avcodec_open2(d, c, nullptr), 0);
        AVPacket *pkt = av_packet_alloc();
        AVFrame *f = av_frame_alloc();
        std::vector<Frame> got;
        // Takes pictures until the decoder has none ready. Any error ends the loop as well;
        // pictures lost that way show in the count check at the end.
        auto drain = [&] {
            while (avcodec_receive_frame(d, f) == 0) {
                Frame g;
                g.w = (uint32_t)f->width;
                g.h = (uint32_t)f->height;
                uint32_t cw = (g.w + 1) / 2, ch = (g.h + 1) / 2;
                // Rows are copied one by one because linesize can be larger than the picture's
                // width.
                for (uint32_t y = 0; y < g.h; y++)
                    g.y.insert(g.y.end(), f->data[0] + y * f->linesize[0],
                               f->data[0] + y * f->linesize[0] + g.w);
                for (uint32_t y = 0; y < ch; y++) {
                    g.u.insert(g.u.end(), f->data[1] + y * f->linesize[1],
                               f->data[1] + y * f->linesize[1] + cw);
                    g.v.insert(g.v.end(), f->data[2] + y * f->linesize[2],
                               f->data[2] + y * f->linesize[2] + cw);
                }
                got.push_back(std::move(g));
                av_frame_unref(f);
            }
        };
        for (const std::vector<uint8_t> &fr : s->frames) {
            // av_new_packet adds the zeroed padding that libavcodec's readers need past the data;
            // the frame's own vector has none.
            ASSERT_EQ(av_new_packet(pkt, (int)fr.size()), 0);
            memcpy(pkt->data, fr.data(), fr.size());
            EXPECT_EQ(avcodec_send_packet(d, pkt), 0);
            av_packet_unref(pkt);
            // Emptied after each packet, so that the next send isn't turned away for output still
            // waiting. A hidden frame yields nothing here.
            drain();
        }
        // A null packet marks the end of the stream and lets out whatever the decoder still holds.
        avcodec_send_packet(d, nullptr);
        drain();
        av_frame_free(&f);
        av_packet_free(&pkt);
        avcodec_free_context(&d);
        // Checked before the loop, which indexes both lists by got's length.
        ASSERT_EQ(got.size(), s->shown.size());
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_EQ(frame_diff(got[i], s->shown[i]), "") << "picture " << i;
    }
}

} // namespace
} // namespace vidtest

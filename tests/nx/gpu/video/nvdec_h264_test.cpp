// H.264 streams of our own through NVDEC as a game sends them: every picture one job over
// the GPU driver service, the picture read back from guest memory and set against ffmpeg's
// decoding of the same stream, frame for frame and bit for bit; the status record and the
// fence of every job. Then the jobs a game (or a damaged file) can get wrong: each fails
// cleanly, its fence is still reached, and the next good job decodes as it should.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "common/log_capture.h"
#include "nx/gpu/video/host1x.h"
#include "nx/gpu/video/nvdec.h"
#include "nx/gpu/video/nvdec_submitter.h"

namespace {

using namespace vidtest;

const StreamSpec k_baseline = {
    "baseline", 176, 144, 12, {"--profile", "baseline", "--preset", "fast"}};
const StreamSpec k_main = {"main",
                           176,
                           144,
                           16,
                           {"--profile", "main", "--bframes", "3", "--b-pyramid", "normal",
                            "--weightp", "2", "--ref", "3"}};

uint32_t mbs_of(const StreamSpec &s)
{
    return ((s.w + 15) / 16) * ((s.h + 15) / 16);
}

bool status_is(const Decoded &d, uint32_t done, uint32_t bad, uint32_t failed)
{
    return d.status[0] == done && d.status[1] == bad && d.status[2] == 100000 &&
           d.status[3] == failed;
}

std::string status_text(const Decoded &d)
{
    std::ostringstream o;
    o << "status {" << d.status[0] << ", " << d.status[1] << ", " << d.status[2] << ", "
      << d.status[3] << "}";
    return o.str();
}

class NvdecH264 : public Video {
  protected:
    void TearDown() override
    {
        g_nvdec_job_hook = nullptr;
        Video::TearDown();
    }

    // Every picture of the decoded stream against ffmpeg's, with each job's status and fence.
    void expect_decoded(const std::vector<Decoded> &got, const Stream &s, uint32_t mbs)
    {
        ASSERT_EQ(got.size(), s.frames.size()) << "one job per picture";
        for (size_t i = 0; i < got.size(); i++) {
            SCOPED_TRACE("job " + std::to_string(i));
            EXPECT_EQ(got[i].nv, 0u);
            EXPECT_TRUE(got[i].fence_reached);
            if (i) {
                EXPECT_EQ(got[i].fence, got[i - 1].fence + 1) << "one increment per submission";
            }
            EXPECT_TRUE(status_is(got[i], mbs, 0, 0)) << status_text(got[i]);
        }
        std::vector<Frame> shown = in_display_order(got);
        for (size_t i = 0; i < shown.size(); i++)
            EXPECT_EQ(frame_diff(shown[i], s.frames[i]), "") << "frame " << i;
    }

    // Fills every surface of the ring with a marker, so that a job's writes show.
    void mark_surfaces(const Submitter &sub)
    {
        std::vector<uint8_t> m(sub.luma_bytes + sub.chroma_bytes, 0x5A);
        for (const Surface &su : sub.surf)
            ASSERT_EQ(mem_write(su.addr, m.data(), m.size()), 0);
    }
    bool surfaces_marked(const Submitter &sub)
    {
        std::vector<uint8_t> m(sub.luma_bytes + sub.chroma_bytes);
        for (const Surface &su : sub.surf) {
            EXPECT_EQ(mem_read(m.data(), su.addr, m.size()), 0);
            for (uint8_t b : m)
                if (b != 0x5A)
                    return false;
        }
        return true;
    }
};

// Profiles, entropy coders, frame kinds, slices, sizes and output layouts. Each case also
// says what its stream uses, so that a change of the encoder cannot empty a case silently.
TEST_F(NvdecH264, StreamsDecodeAsFfmpegDecodesThem)
{
    struct Row {
        StreamSpec spec;
        Options opt;
        std::vector<std::string> uses;
    } rows[] = {
        {k_baseline, {}, {"cavlc", "p"}},
        {k_main, {.gob_code = 1}, {"cabac", "p", "b", "weighted"}},
        {{"high-cabac-jvt",
          176,
          144,
          12,
          {"--profile", "high", "--bframes", "2", "--8x8dct", "--cqm", "jvt", "--weightb"}},
         {.gob_code = 4, .pitch_extra = 64},
         {"cabac", "b", "8x8", "matrices", "weighted"}},
        {{"high-cavlc",
          176,
          144,
          12,
          {"--profile", "high", "--no-cabac", "--bframes", "2", "--constrained-intra",
           "--chroma-qp-offset", "3"}},
         {.gob_code = 0},
         {"cavlc", "b", "8x8"}},
        {{"four-slices", 176, 144, 10, {"--profile", "main", "--slices", "4", "--bframes", "1"}},
         {.gob_code = 2, .surfaces = 5},
         {"cabac", "b", "slices"}},
        {{"odd-size", 318, 178, 8, {"--profile", "high", "--bframes", "2", "--b-adapt", "0"}},
         {.gob_code = 3, .pitch_extra = 128},
         {"cropped", "b"}},
        {{"hd",
          1280,
          720,
          6,
          {"--profile", "high", "--preset", "veryfast", "--bframes", "2", "--b-adapt", "0"}},
         {.gob_code = 4},
         {"cabac", "b", "8x8"}},
        {{"interlaced-mbaff", 176, 144, 8, {"--profile", "high", "--tff", "--bframes", "1"}},
         {.gob_code = 1},
         {"mbaff"}},
        {k_main, {.gob_code = 2, .length_prefixed = true}, {"cabac", "b"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.spec.name + (r.opt.length_prefixed ? " (length-prefixed units)" : ""));
        const Stream &s = stream(r.spec);
        ASSERT_TRUE(s.ok);
        Submitter sub(*this, nvdec, r.spec.w, r.spec.h, r.opt);
        std::vector<Decoded> got = sub.decode(s.bytes);
        const h264t::Sps &sps = sub.spss.begin()->second;
        expect_decoded(got, s, sps.width_mbs * sps.frame_height_mbs());
        const Submitter::Seen &seen = sub.seen;
        for (const std::string &u : r.uses) {
            bool has = u == "cabac"      ? seen.cabac
                       : u == "cavlc"    ? seen.cavlc
                       : u == "p"        ? seen.p_frames
                       : u == "b"        ? seen.b_frames
                       : u == "8x8"      ? seen.t8x8
                       : u == "matrices" ? seen.matrices
                       : u == "weighted" ? seen.weighted
                       : u == "cropped"  ? seen.cropped
                       : u == "slices"   ? seen.slices > 1
                       : u == "mbaff"    ? seen.mbaff
                                         : false;
            EXPECT_TRUE(has) << "the stream does not use " << u;
        }
    }
}

// Jobs whose setup, registers or bitstream are wrong: each fails with its line, leaves every
// surface as it was, writes the failed status, reaches its fence, and the next good job
// decodes its picture exactly.
TEST_F(NvdecH264, BadJobsFailCleanlyAndTheChannelGoesOn)
{
    const Stream &s = stream(k_baseline);
    ASSERT_TRUE(s.ok);
    Submitter sub(*this, nvdec, k_baseline.w, k_baseline.h, {});
    std::vector<std::vector<h264t::Nal>> pics = sub.pictures(s.bytes);
    const std::vector<h264t::Nal> &idr = pics[0];
    const uint32_t mbs = mbs_of(k_baseline);
    using Setup = std::vector<uint8_t>;
    using Bits = std::vector<uint8_t>;
    using Regs = std::vector<std::pair<uint32_t, uint32_t>>;
    auto set = [](Setup &ps, uint32_t off, uint32_t v) { set32(ps, off, v); };
    struct Row {
        const char *name;
        std::function<void(Setup &, Bits &, Regs &)> spoil;
        const char *line; // a piece of the job's log line
        uint32_t bad_mbs; // the status's macroblocks in error
    } rows[] = {
        {"picture setup at device address 0",
         [&](Setup &, Bits &, Regs &r) {
             r.push_back({R_SETUP, 0});
         },
         "picture setup at iova 0 not mapped", 0},
        {"picture setup running into its mapping's gap",
         [&](Setup &, Bits &, Regs &r) {
             r.push_back({R_SETUP, (sub.setup_iova + 0xF00) >> 8});
         },
         "not mapped", 0},
        {"no macroblocks wide", [&](Setup &ps, Bits &, Regs &) { set(ps, 0x64, 0); },
         "0x9 macroblocks skipped", 0},
        {"257 macroblocks high", [&](Setup &ps, Bits &, Regs &) { set(ps, 0x68, 257); },
         "11x257 macroblocks skipped", 0},
        {"a width that overflows any product",
         [&](Setup &ps, Bits &, Regs &) { set(ps, 0x64, 0xFFFFFFFF); }, "macroblocks skipped", 0},
        {"bitstream of 0 bytes", [&](Setup &ps, Bits &, Regs &) { set(ps, 0x48, 0); },
         "with a 0 byte bitstream skipped", mbs},
        {"bitstream over 16 MiB", [&](Setup &ps, Bits &, Regs &) { set(ps, 0x48, 0x1000001); },
         "with a 16777217 byte bitstream skipped", mbs},
        {"bitstream longer than its buffer",
         [&](Setup &ps, Bits &, Regs &) { set(ps, 0x48, (uint32_t)sub.bs_cap + 1); },
         "bytes) not mapped", mbs},
        {"output surface 17", [&](Setup &ps, Bits &, Regs &) { set(ps, 0xB4, 17 << 2); },
         "names output surface 17, which has no address", mbs},
        {"output surface 127", [&](Setup &ps, Bits &, Regs &) { set(ps, 0xB4, 127 << 2); },
         "names output surface 127", mbs},
        {"output surface without an address",
         [&](Setup &ps, Bits &, Regs &r) {
             set(ps, 0xB4, 3 << 2);
             r.push_back({R_LUMA + 3, 0});
         },
         "names output surface 3", mbs},
        {"output tile format 1", [&](Setup &ps, Bits &, Regs &) { set(ps, 0x6C, 1 | 3 << 2); },
         "output tile format 1 isn't handled", mbs},
        {"luma plane past its mapping",
         [&](Setup &ps, Bits &, Regs &) {
             set(ps, 0x9C, (uint32_t)((sub.luma_bytes + sub.chroma_bytes) / 256 - 1));
         },
         "output surface (luma iova", mbs},
        {"chroma plane past its mapping",
         [&](Setup &ps, Bits &, Regs &) { set(ps, 0xA8, (uint32_t)(sub.chroma_bytes / 256)); },
         "output surface (luma iova", mbs},
        {"bitstream that is no NAL unit",
         [&](Setup &, Bits &b, Regs &) {
             b.assign(64, 0xFF);
             b[0] = 0x80;
         },
         "decoder Invalid data found when processing input", mbs},
        {"slice the decoder refuses",
         [&](Setup &, Bits &b, Regs &) {
             b.assign(64, 0xFF);
             b[0] = 0x65;
         },
         "decoder Invalid data found when processing input", mbs},
        {"codec 5",
         [&](Setup &, Bits &, Regs &r) {
             r.push_back({R_CODEC, 5});
         },
         "NVDEC job for codec 5 skipped", 0},
        {"codec 9 (VP9)",
         [&](Setup &, Bits &, Regs &r) {
             r.push_back({R_CODEC, 9});
         },
         "VP9 isn't decoded yet", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        mark_surfaces(sub);
        Bits bits = sub.bitstream_of(idr);
        Setup ps = sub.setup_of(idr[0], (uint32_t)bits.size(), 0);
        Regs regs;
        row.spoil(ps, bits, regs);
        if (bits.size() > sub.bs_cap)
            bits.resize(sub.bs_cap);
        Decoded bad;
        {
            LogCapture log;
            bad = sub.send(ps, bits, regs);
            EXPECT_NE(log.text().find(row.line), std::string::npos) << log.text();
        }
        EXPECT_EQ(bad.nv, 0u);
        EXPECT_TRUE(bad.fence_reached) << "the fence of a failed job";
        EXPECT_TRUE(status_is(bad, 0, row.bad_mbs, 1)) << status_text(bad);
        EXPECT_TRUE(surfaces_marked(sub)) << "a failed job wrote a surface";

        Decoded good = sub.job(idr);
        EXPECT_TRUE(good.fence_reached);
        EXPECT_EQ(good.fence, bad.fence + 1);
        EXPECT_TRUE(status_is(good, mbs, 0, 0)) << status_text(good);
        EXPECT_EQ(frame_diff(good.pic, s.frames[0]), "") << "the good job after it";
    }
}

// Damaged streams: slice data replaced by noise, cut short, or with bits flipped. Nothing
// faults, every fence is reached and every status is written; then the intact stream on the
// same channel decodes exactly.
TEST_F(NvdecH264, DamagedStreamsDoNotStopTheChannel)
{
    const Stream &s = stream(k_main);
    ASSERT_TRUE(s.ok);
    Submitter sub(*this, nvdec, k_main.w, k_main.h, {});
    struct Row {
        const char *name;
        std::function<void(std::vector<uint8_t> &, size_t)> damage;
    } rows[] = {
        {"noise after each unit's header",
         [](std::vector<uint8_t> &b, size_t pic) {
             uint32_t seed = (uint32_t)pic * 7919 + 1;
             for (size_t i = 4; i < b.size(); i++) {
                 seed = seed * 1664525 + 1013904223;
                 b[i] = (uint8_t)(seed >> 24);
             }
         }},
        {"slices cut in half", [](std::vector<uint8_t> &b, size_t) { b.resize(b.size() / 2 + 1); }},
        {"a bit flipped every 37 bytes",
         [](std::vector<uint8_t> &b, size_t) {
             for (size_t i = 8; i < b.size(); i += 37)
                 b[i] ^= 0x10;
         }},
        {"pictures after the first without their first half",
         [](std::vector<uint8_t> &b, size_t pic) {
             if (pic)
                 b.erase(b.begin() + 3, b.begin() + 3 + (b.size() - 3) / 2);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<Decoded> hurt = sub.decode(s.bytes, row.damage);
        for (const Decoded &d : hurt) {
            EXPECT_EQ(d.nv, 0u);
            EXPECT_TRUE(d.fence_reached);
            EXPECT_EQ(d.status[2], 100000u) << "a status for every job";
        }
        expect_decoded(sub.decode(s.bytes), s, mbs_of(k_main));
    }
}

// A memory handle the game frees while a job uses it: the free waits for the job, which
// writes its picture into memory that is still the game's to give; the next job naming the
// forgotten surface fails cleanly; a surface mapped anew decodes again.
struct FreeDuringJob {
    uint32_t fd = 0, handle = 0;
    uint64_t io = 0; // guest buffers of the freeing thread's request
    std::thread th;
    std::atomic<int> done{0};
    int returned_during_job = -1;
    uint32_t nv = 0xFFFFFFFF;
};
FreeDuringJob *g_free;

void free_from_another_thread()
{
    FreeDuringJob &f = *g_free;
    f.th = std::thread([&f] {
        // A session and buffers of its own, as another game thread would have.
        KSession *s = open_session(new_nvdrv());
        std::vector<uint8_t> in = words({f.handle, 0, 0, 0, 0, 0});
        EXPECT_EQ(mem_write(f.io, in.data(), in.size()), 0);
        Req r;
        r.cmd = 1;
        r.args = words({f.fd, code(RW, 24, 1, 5)});
        r.a.push_back({f.io, 24});
        r.b.push_back({f.io + 0x100, 24});
        Answer a = call(s, r);
        f.nv = a.u32(0);
        f.done = 1;
        kobj_unref(&s->o);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    f.returned_during_job = f.done.load();
}

TEST_F(NvdecH264, AHandleFreedDuringAJobWaitsForTheJob)
{
    const Stream &s = stream(k_baseline);
    ASSERT_TRUE(s.ok);
    Submitter sub(*this, nvdec, k_baseline.w, k_baseline.h, {});
    std::vector<std::vector<h264t::Nal>> pics = sub.pictures(s.bytes);
    FreeDuringJob f;
    f.fd = nvmap;
    f.handle = sub.surf[0].handle;
    f.io = galloc(0x1000);
    g_free = &f;
    g_nvdec_job_hook = free_from_another_thread;
    Decoded d = sub.job(pics[0]); // into surface 0
    g_nvdec_job_hook = nullptr;
    f.th.join();
    std::erase(handles, f.handle);
    EXPECT_EQ(f.returned_during_job, 0) << "the free returned while the job still ran";
    EXPECT_EQ(f.nv, 0u);
    EXPECT_TRUE(status_is(d, mbs_of(k_baseline), 0, 0)) << status_text(d);
    EXPECT_EQ(frame_diff(d.pic, s.frames[0]), "");

    // Surface 0 is forgotten: a job naming it fails, and its fence is still reached.
    mark_surfaces(sub);
    std::vector<uint8_t> bits = sub.bitstream_of(pics[0]);
    Decoded gone = sub.send(sub.setup_of(pics[0][0], (uint32_t)bits.size(), 0), bits);
    EXPECT_TRUE(gone.fence_reached);
    EXPECT_TRUE(status_is(gone, 0, mbs_of(k_baseline), 1)) << status_text(gone);
    EXPECT_TRUE(surfaces_marked(sub));

    // A new handle in its place, mapped anew.
    sub.surf[0].handle = handle(sub.luma_bytes + sub.chroma_bytes, &sub.surf[0].addr);
    sub.surf[0].iova = map1(nvdec, sub.surf[0].handle);
    sub.njobs = 0;
    Decoded again = sub.job(pics[0]);
    EXPECT_TRUE(status_is(again, mbs_of(k_baseline), 0, 0)) << status_text(again);
    EXPECT_EQ(frame_diff(again.pic, s.frames[0]), "");
}

} // namespace

// H.264 streams of our own through NVDEC as a game sends them: every picture one job over
// the GPU driver service, the picture read back from guest memory and set against ffmpeg's
// decoding of the same stream, frame for frame and bit for bit; the status record and the
// fence of every job. Then the jobs a game (or a damaged file) can get wrong: each fails
// cleanly, its fence is still reached, and the next good job decodes as it should.
#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "nx/gpu/video/nvdec_jobs.h"

namespace {

using namespace vidtest;

// Profiles, entropy coders, frame kinds, slices, sizes and output layouts. Each case also
// says what its stream uses, so that a change of the encoder cannot empty a case silently.
TEST_F(NvdecH264, StreamsDecodeAsFfmpegDecodesThem)
{
    struct Row {
        StreamSpec desc;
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
        SCOPED_TRACE(r.desc.name + (r.opt.length_prefixed ? " (length-prefixed units)" : ""));
        const Stream &s = stream(r.desc);
        ASSERT_TRUE(s.ok);
        Submitter sub(*this, nvdec, r.desc.w, r.desc.h, r.opt);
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
         "VP9 picture setup or probability table not mapped", 0},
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

} // namespace

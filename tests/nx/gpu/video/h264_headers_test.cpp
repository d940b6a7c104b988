// The parameter sets rebuilt from a picture setup, read back by the tests' own H.264 reader
// (field by field, including the scaling matrices and the values a setup cannot hold in a
// sane set), and the packet the decoder gets for each form of slice data.
#include <gtest/gtest.h>

#include <functional>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "nx/gpu/video/h264.h"
#include "nx/gpu/video/h264_parse.h"

namespace {

using namespace h264t;
using PicSetup = std::vector<uint8_t>;

// Writes v in host byte order at byte offset off. memcpy is used because the setup is a byte
// vector with no alignment promise for 32-bit values; off must leave four bytes before the end.
void set(PicSetup &s, uint32_t off, uint32_t v)
{
    memcpy(&s[off], &v, 4);
}

// Flag word 0xB0 from its fields.
uint32_t flags(uint32_t log2_frame_num, uint32_t chroma, uint32_t poc_type, int qp, int cqp,
               int cqp2, uint32_t low_bits)
{
    // The masks turn negative values into two's complement fields: qp -26 becomes 38 in six bits,
    // cqp -12 becomes 20 in five. The unsigned arguments are not masked, so a value too wide for
    // its field would spill into the next one. flags(5, 1, 0, -26, -12, 11, 0b1110) gives
    // 0x5D26150E.
    return low_bits | log2_frame_num << 8 | chroma << 12 | poc_type << 14 |
           ((uint32_t)qp & 63) << 16 | ((uint32_t)cqp & 31) << 22 | ((uint32_t)cqp2 & 31) << 27;
}

// The units are kept beside the decoded sets so that a check can also look at the escaped bytes as
// stored.
struct Parsed {
    std::vector<Nal> nals;
    Sps sps;
    Pps pps;
};

// Uses EXPECT and a plain return because the fatal ASSERT macros need a function returning void.
// With a wrong unit count the result holds default sets, so a caller must not take its fields as
// read.
Parsed read_back(const std::vector<uint8_t> &bytes)
{
    Parsed p;
    p.nals = split_annex_b(bytes);
    EXPECT_EQ(p.nals.size(), 2u);
    if (p.nals.size() != 2)
        return p;
    // 0x67 is reference idc 3 with type 7 (sequence set), 0x68 is the same idc with type 8
    // (picture set).
    EXPECT_EQ(p.nals[0].header, 0x67);
    EXPECT_EQ(p.nals[1].header, 0x68);
    p.sps = parse_sps(p.nals[0].rbsp);
    // The sequence set has to be parsed first: parse_pps looks it up by id for the chroma format
    // and the fall-back matrices, and marks the picture set bad when the id is not in the map.
    std::map<uint32_t, Sps> spss = {{p.sps.id, p.sps}};
    p.pps = parse_pps(p.nals[1].rbsp, spss);
    EXPECT_FALSE(p.sps.bad);
    EXPECT_FALSE(p.pps.bad);
    return p;
}

// Table-driven: a row edits a copy of one plain 1280x720 setup, build_headers turns it into bytes,
// and the row's check looks at what the reader found in them.
TEST(H264Headers, SetupFieldsReadBackFromTheRebuiltSets)
{
    // The vector starts zeroed, so a field no row sets reads as 0.
    PicSetup base(H264_SETUP_SIZE);
    set(base, H264_WIDTH_MBS, 80);
    set(base, H264_HEIGHT_MBS, 45);
    set(base, H264_FRAME_MBS_ONLY, 1);
    set(base, H264_FLAGS, flags(0, 1, 0, 0, 0, 0, 0));
    // Fills the six 4x4 and two 8x8 lists as one run of 224 bytes. The value must not be 0,
    // because a list whose first entry codes to 0 means "use the default list" to the reader.
    for (int i = 0; i < 6 * 16 + 2 * 64; i++)
        base[H264_SCALING_4X4 + i] = 16;
    struct Row {
        const char *name;
        std::function<void(PicSetup &)> change;
        std::function<void(const Parsed &)> check;
    } rows[] = {
        {"the constant fields", [](PicSetup &) {},
         [](const Parsed &p) {
             EXPECT_EQ(p.sps.profile, 100u);
             EXPECT_EQ(p.sps.level, 51u);
             EXPECT_EQ(p.sps.max_num_ref_frames, 16u);
             EXPECT_EQ(p.sps.gaps, 0u);
             EXPECT_FALSE(p.sps.scaling);
             EXPECT_EQ(p.sps.width(), 1280u);
             EXPECT_EQ(p.sps.height(), 720u) << "no cropping";
             EXPECT_TRUE(p.pps.scaling) << "the matrices always travel in the picture set";
         }},
        {"every field of both sets",
         [](PicSetup &s) {
             set(s, H264_LOG2_MAX_POC_LSB, 3);
             set(s, H264_ENTROPY, 1);
             set(s, H264_BOTTOM_FIELD_POC, 1);
             set(s, H264_REF_IDX_L0, 2);
             set(s, H264_REF_IDX_L1, 1);
             set(s, H264_DEBLOCK_CTRL, 1);
             set(s, H264_REDUNDANT_PIC_CNT, 1);
             set(s, H264_TRANSFORM_8X8, 1);
             set(s, H264_FLAGS, flags(5, 1, 0, -26, -12, 11, 0b1110));
             set(s, H264_FLAGS2, 2);
             set(s, H264_FLAGS3, 2);
         },
         [](const Parsed &p) {
             EXPECT_EQ(p.sps.log2_max_poc_lsb_minus4, 3u);
             EXPECT_EQ(p.sps.log2_max_frame_num_minus4, 5u);
             EXPECT_EQ(p.sps.qpprime, 1u);
             EXPECT_EQ(p.sps.direct8x8, 1u);
             EXPECT_EQ(p.pps.entropy, 1u);
             EXPECT_EQ(p.pps.bottom_field_pic_order, 1u);
             EXPECT_EQ(p.pps.l0, 2u);
             EXPECT_EQ(p.pps.l1, 1u);
             EXPECT_EQ(p.pps.weighted_pred, 1u);
             EXPECT_EQ(p.pps.weighted_bipred, 2u);
             // Stored as 38 in six bits, so this fails unless the field is sign-extended; the same
             // holds for cqp below, stored as 20 in five bits.
             EXPECT_EQ(p.pps.qp_minus26, -26);
             EXPECT_EQ(p.pps.qs_minus26, 0);
             EXPECT_EQ(p.pps.cqp, -12);
             // Differs from cqp on purpose: parse_pps copies cqp here when the optional tail of
             // the set is absent, so 11 shows that the tail was written.
             EXPECT_EQ(p.pps.second_cqp, 11);
             EXPECT_EQ(p.pps.deblock, 1u);
             EXPECT_EQ(p.pps.constrained_intra, 1u);
             EXPECT_EQ(p.pps.redundant, 1u);
             EXPECT_EQ(p.pps.t8x8, 1u);
         }},
        {"chroma format 0 is written as 4:2:0",
         [](PicSetup &s) { set(s, H264_FLAGS, flags(0, 0, 0, 0, 0, 0, 0)); },
         [](const Parsed &p) { EXPECT_EQ(p.sps.chroma_format_idc, 1u); }},
        {"order count type 2 has no order-count fields",
         [](PicSetup &s) {
             set(s, H264_LOG2_MAX_POC_LSB, 7);
             set(s, H264_FLAGS, flags(0, 1, 2, 0, 0, 0, 0));
         },
         [](const Parsed &p) {
             EXPECT_EQ(p.sps.poc_type, 2u);
             // If the 7 in the setup were written in spite of type 2, the reader would take it for
             // this count and get 7 instead of 16.
             EXPECT_EQ(p.sps.max_num_ref_frames, 16u) << "the fields after it in place";
             EXPECT_EQ(p.sps.width_mbs, 80u);
         }},
        {"order count type 1 carries the always-zero flag",
         [](PicSetup &s) {
             set(s, H264_DELTA_POC_ZERO, 1);
             set(s, H264_FLAGS, flags(0, 1, 1, 0, 0, 0, 0));
         },
         [](const Parsed &p) {
             EXPECT_EQ(p.sps.poc_type, 1u);
             EXPECT_EQ(p.sps.delta_pic_order_always_zero, 1u);
             // The reader has passed the flag, two signed offsets and the cycle count by now; a
             // missing one would shift this field.
             EXPECT_EQ(p.sps.width_mbs, 80u);
         }},
        {"no macroblocks wide or high still gives one",
         [](PicSetup &s) {
             set(s, H264_WIDTH_MBS, 0);
             set(s, H264_HEIGHT_MBS, 0);
         },
         [](const Parsed &p) {
             // The set stores width minus 1 and the reader adds it back in 32 bits. An unclamped 0
             // would wrap and come back as 0, not 1.
             EXPECT_EQ(p.sps.width_mbs, 1u);
             EXPECT_EQ(p.sps.height_map_units, 1u);
         }},
        {"field coding halves the height into map units",
         [](PicSetup &s) {
             set(s, H264_FRAME_MBS_ONLY, 0);
             set(s, H264_HEIGHT_MBS, 9);
             set(s, H264_FLAGS, flags(0, 1, 0, 0, 0, 0, 1));
         },
         [](const Parsed &p) {
             EXPECT_EQ(p.sps.frame_mbs_only, 0u);
             // 9 / 2 rounds down to 4. The next row has 1 / 2 = 0, which must be raised to 1.
             EXPECT_EQ(p.sps.height_map_units, 4u);
             EXPECT_EQ(p.sps.mbaff, 1u);
         }},
        {"field coding of one macroblock row",
         [](PicSetup &s) {
             set(s, H264_FRAME_MBS_ONLY, 0);
             set(s, H264_HEIGHT_MBS, 1);
         },
         [](const Parsed &p) { EXPECT_EQ(p.sps.height_map_units, 1u); }},
        {"values no sane set has come back whole",
         [](PicSetup &s) {
             set(s, H264_LOG2_MAX_POC_LSB, 0xFFFFFFFF);
             set(s, H264_REF_IDX_L0, 0xFFFFFFFF);
             set(s, H264_WIDTH_MBS, 0xFFFFFFFF);
         },
         [](const Parsed &p) {
             // Its Exp-Golomb code is 32 zeros, a one and 32 more zeros, since the value plus 1 is
             // 2^32 and needs 33 bits. The writer therefore can't do that sum in 32 bits.
             EXPECT_EQ(p.sps.log2_max_poc_lsb_minus4, 0xFFFFFFFFu);
             EXPECT_EQ(p.sps.width_mbs, 0xFFFFFFFFu);
             EXPECT_EQ(p.pps.l0, 0xFFFFFFFFu);
             // Long runs of zero bits were escaped: no start code inside a unit.
             for (const Nal &n : p.nals)
                 for (size_t i = 2; i < n.stored.size(); i++)
                     EXPECT_FALSE(n.stored[i - 2] == 0 && n.stored[i - 1] == 0 &&
                                  n.stored[i] <= 3 && n.stored[i] != 3)
                         << "at " << i;
         }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh copy keeps one row's changes out of the next.
        PicSetup s = base;
        r.change(s);
        std::vector<uint8_t> out(1024);
        uint32_t n = build_headers(s.data(), out.data(), (uint32_t)out.size());
        ASSERT_GT(n, 0u);
        out.resize(n);
        Parsed p = read_back(out);
        // HasFailure looks at the whole test, so after a first failure the later rows still go
        // through read_back but their own checks are skipped.
        if (!::testing::Test::HasFailure())
            r.check(p);
    }
}

// The six 4x4 and two 8x8 lists come back in raster order, whatever their values, also
// when consecutive entries are far apart (their deltas wrap around 256).
TEST(H264Headers, ScalingMatricesReadBackInRasterOrder)
{
    PicSetup s(H264_SETUP_SIZE);
    set(s, H264_WIDTH_MBS, 4);
    set(s, H264_HEIGHT_MBS, 4);
    set(s, H264_FRAME_MBS_ONLY, 1);
    set(s, H264_FLAGS, flags(0, 1, 0, 0, 0, 0, 0));
    // Without the transform the reader replaces the 8x8 lists with the sequence set's, so they are
    // compared in the second pass only.
    for (int t8x8 : {0, 1}) {
        SCOPED_TRACE(t8x8 ? "with the 8x8 transform" : "without it");
        set(s, H264_TRANSFORM_8X8, (uint32_t)t8x8);
        // A fixed seed makes both passes, and repeated runs, use the same values.
        uint32_t seed = 99;
        for (int i = 0; i < 6 * 16 + 2 * 64; i++) {
            seed = seed * 1103515245 + 12345;
            // Gives 1 to 255. A 0 can't be carried as an entry: in the list syntax it ends the
            // list and repeats the last value.
            s[H264_SCALING_4X4 + i] = (uint8_t)(1 + (seed >> 16) % 255);
        }
        s[H264_SCALING_4X4] = 255; // 8 -> 255 -> 1: deltas of 247 and 2 that wrap
        // Raster positions 0 and 1 are also the first two in zigzag order, so these entries are
        // neighbours in the coded list. The reader gets (8 - 9 + 256) % 256 = 255, then (255 + 2 +
        // 256) % 256 = 1.
        s[H264_SCALING_4X4 + 1] = 1;
        std::vector<uint8_t> out(1024);
        uint32_t n = build_headers(s.data(), out.data(), (uint32_t)out.size());
        ASSERT_GT(n, 0u);
        out.resize(n);
        Parsed p = read_back(out);
        for (int k = 0; k < 6; k++)
            EXPECT_EQ(0, memcmp(p.pps.mat.m4[k].data(), &s[H264_SCALING_4X4 + 16 * k], 16))
                << "4x4 list " << k;
        for (int k = 0; t8x8 && k < 2; k++)
            EXPECT_EQ(0, memcmp(p.pps.mat.m8[k].data(), &s[H264_SCALING_8X8 + 64 * k], 64))
                << "8x8 list " << k;
    }
}

// A roomy buffer gives the true size n first; then exactly n bytes must be enough, and one byte
// less must return 0 rather than a cut-off set.
TEST(H264Headers, SetsThatDoNotFitGiveNothing)
{
    PicSetup s(H264_SETUP_SIZE);
    set(s, H264_WIDTH_MBS, 4);
    set(s, H264_HEIGHT_MBS, 4);
    std::vector<uint8_t> out(1024);
    uint32_t n = build_headers(s.data(), out.data(), (uint32_t)out.size());
    ASSERT_GT(n, 0u);
    std::vector<uint8_t> exact(n, 0xAA), short_(n - 1, 0xAA), tiny(4, 0xAA);
    EXPECT_EQ(build_headers(s.data(), exact.data(), n), n);
    EXPECT_EQ(0, memcmp(exact.data(), out.data(), n));
    EXPECT_EQ(build_headers(s.data(), short_.data(), n - 1), 0u);
    EXPECT_EQ(build_headers(s.data(), tiny.data(), 4), 0u);
}

// In the first row the length 0 0 0 3 covers 65 AA BB and is replaced by a start code of the same
// four bytes. The bytes 0 0 0 1 65 AA could also be read as a length of 1 with AA left over, but
// must be taken as a start code. Among the refused headers, 0x78 has type 24, 0xE5 has the top bit
// set and 0x60 has type 0.
TEST(H264Packet, SliceDataBecomesAnnexB)
{
    using B = std::vector<uint8_t>;
    // Two start codes with two-byte units that are not complete sets: the headers are expected in
    // the packet unchanged.
    const B hdr = {0, 0, 0, 1, 0x67, 0x11, 0, 0, 0, 1, 0x68, 0x22};
    struct Row {
        const char *name;
        B hdr, bs;
        int err;  // expected result
        B packet; // expected bytes after the headers
    } rows[] = {
        {"length-prefixed units get start codes",
         hdr,
         {0, 0, 0, 3, 0x65, 0xAA, 0xBB, 0, 0, 0, 2, 0x41, 0xCC},
         0,
         {0, 0, 0, 1, 0x65, 0xAA, 0xBB, 0, 0, 0, 1, 0x41, 0xCC}},
        {"Annex B with 3-byte start codes is kept",
         hdr,
         {0, 0, 1, 0x65, 0xAA, 0, 0, 1, 0x41},
         0,
         {0, 0, 1, 0x65, 0xAA, 0, 0, 1, 0x41}},
        {"Annex B with a 4-byte start code is kept",
         hdr,
         {0, 0, 0, 1, 0x65, 0xAA},
         0,
         {0, 0, 0, 1, 0x65, 0xAA}},
        {"a bare unit gets a start code", hdr, {0x65, 0xAA, 0xBB}, 0, {0, 0, 1, 0x65, 0xAA, 0xBB}},
        {"no headers", {}, {0x41, 0xAA}, 0, {0, 0, 1, 0x41, 0xAA}},
        {"a length past the end is no chain and no unit",
         hdr,
         {0, 0, 0, 9, 0x65, 0xAA},
         AVERROR_INVALIDDATA,
         {}},
        {"a unit of type 24 in a chain", hdr, {0, 0, 0, 2, 0x78, 0xAA}, AVERROR_INVALIDDATA, {}},
        {"the forbidden bit", hdr, {0xE5, 0xAA}, AVERROR_INVALIDDATA, {}},
        {"a unit of type 0", hdr, {0x60, 0xAA}, AVERROR_INVALIDDATA, {}},
        {"no data", hdr, {}, AVERROR_INVALIDDATA, {}},
    };
    // One packet serves all rows; av_packet_unref drops its buffer and resets its fields between
    // them.
    AVPacket *pkt = av_packet_alloc();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // For the rows with empty headers or empty data, data() may be null and the size is 0.
        int err = make_packet(pkt, r.hdr.data(), (uint32_t)r.hdr.size(), r.bs.data(),
                              (uint32_t)r.bs.size());
        // Not an ASSERT, which would leave the function before av_packet_free.
        EXPECT_EQ(err, r.err);
        if (err == 0) {
            B want = r.hdr;
            want.insert(want.end(), r.packet.begin(), r.packet.end());
            // Compares size and content together, so extra bytes at the end would fail too.
            EXPECT_EQ(B(pkt->data, pkt->data + pkt->size), want);
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
}

} // namespace

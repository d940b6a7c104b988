// The NVDEC side of a game's video library, for tests: it reads an H.264 stream (Annex B),
// keeps its parameter sets, and sends every picture as one NVDEC job through the GPU
// driver service: the picture setup filled from the active sets, the picture's slices as
// the bitstream, a status record, and an output surface out of a ring of block-linear NV12
// surfaces; the command buffer writes the engine's registers and the execute method, the
// submission increments the channel's syncpoint once, and the game waits for the fence.
//
// After each job it reads the picture back from the job's surface (converted from the
// block-linear layout by the tests' own reader) with the picture's place in display order,
// so that the pictures can be set against ffmpeg's frames.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "nx/gpu/video/h264_parse.h"
#include "nx/gpu/video/streams.h"
#include "nx/gpu/video/video_fixture.h"

namespace vidtest {

// NVDEC registers and picture-setup offsets, as the console's library writes them.
enum : uint32_t {
    R_CODEC = 128,
    R_SETUP = 257,
    R_BITSTREAM = 258,
    R_STATUS = 265,
    R_LUMA = 268,
    R_CHROMA = 285,
    SETUP_BYTES = 768,
};

struct Options {
    uint32_t gob_code = 3;    // block height 2 << code GOBs
    uint32_t pitch_extra = 0; // bytes past the picture's row, rounded to 64
    uint32_t surfaces = 3;
    bool length_prefixed = false; // units led by their length instead of start codes
    bool read_back = true;        // read each picture back from its surface
};

// One picture as the game got it back.
struct Decoded {
    uint32_t nv = 0, fence = 0;
    bool fence_reached = false;
    uint32_t status[4] = {};
    Frame pic;            // cropped to the stream's picture
    int idr = 0, poc = 0; // where it shows: by IDR period, then picture order count
};

struct Surface {
    uint32_t handle = 0, iova = 0;
    uint64_t addr = 0, chroma_off = 0;
};

class Submitter {
  public:
    Submitter(Video &t, uint32_t fd, uint32_t max_w, uint32_t max_h, Options o) : t(t), fd(fd), o(o)
    {
        bh = o.gob_code + 1;
        pitch = (max_w + 63) / 64 * 64 + (o.pitch_extra + 63) / 64 * 64;
        luma_bytes = bl_bytes(max_h, pitch, bh);
        chroma_bytes = bl_bytes((max_h + 1) / 2, pitch, bh);
        cb = t.handle(0x10000, &cb_addr);
        setup = t.handle(0x1000, &setup_addr);
        status = t.handle(0x1000, &status_addr);
        bs_cap = std::max<uint64_t>(0x100000, (uint64_t)max_w * max_h * 2);
        bs = t.handle(bs_cap, &bs_addr);
        std::vector<uint32_t> hs = {setup, status, bs};
        for (uint32_t i = 0; i < o.surfaces; i++) {
            Surface s;
            s.handle = t.handle(luma_bytes + chroma_bytes, &s.addr);
            s.chroma_off = luma_bytes;
            surf.push_back(s);
            hs.push_back(s.handle);
        }
        std::vector<uint32_t> iova = t.map(fd, hs);
        setup_iova = iova[0];
        status_iova = iova[1];
        bs_iova = iova[2];
        for (uint32_t i = 0; i < o.surfaces; i++)
            surf[i].iova = iova[3 + i];
        sp = t.syncpoint(fd, 0);
    }

    // The stream's pictures (each its slices), in decoding order; the parameter sets met
    // on the way are kept for the jobs.
    std::vector<std::vector<h264t::Nal>> pictures(const std::vector<uint8_t> &stream)
    {
        std::vector<std::vector<h264t::Nal>> out;
        std::vector<h264t::Nal> pic;
        auto flush = [&] {
            if (!pic.empty())
                out.push_back(std::move(pic));
            pic.clear();
        };
        for (h264t::Nal &n : h264t::split_annex_b(stream)) {
            if (n.type() == 7) {
                flush();
                h264t::Sps s = h264t::parse_sps(n.rbsp);
                EXPECT_FALSE(s.bad);
                spss[s.id] = s;
            } else if (n.type() == 8) {
                flush();
                h264t::Pps p = h264t::parse_pps(n.rbsp, spss);
                EXPECT_FALSE(p.bad);
                ppss[p.id] = p;
            } else if (n.type() == 1 || n.type() == 5) {
                if (h264t::parse_slice(n, spss, ppss).first_mb == 0)
                    flush();
                pic.push_back(std::move(n));
            }
        }
        flush();
        return out;
    }

    // Every picture of the stream as one job, in decoding order; damage (when set) changes a
    // job's bitstream before it is sent.
    std::vector<Decoded>
    decode(const std::vector<uint8_t> &stream,
           const std::function<void(std::vector<uint8_t> &, size_t)> &damage = {})
    {
        std::vector<Decoded> out;
        std::vector<std::vector<h264t::Nal>> pics = pictures(stream);
        for (size_t i = 0; i < pics.size(); i++)
            out.push_back(job(pics[i], damage ? [&](std::vector<uint8_t> &b) { damage(b, i); }
                                              : std::function<void(std::vector<uint8_t> &)>()));
        return out;
    }

    // The picture setup of a picture whose first slice is n.
    std::vector<uint8_t> setup_of(const h264t::Nal &n, uint32_t bs_len, uint32_t out_surface)
    {
        h264t::SliceHdr sh = h264t::parse_slice(n, spss, ppss);
        const h264t::Pps &p = ppss.at(sh.pps_id);
        const h264t::Sps &s = spss.at(p.sps_id);
        seen.cabac |= p.entropy == 1;
        seen.mbaff |= s.mbaff == 1;
        seen.cavlc |= p.entropy == 0;
        seen.t8x8 |= p.t8x8 == 1;
        seen.matrices |= s.scaling || p.scaling;
        seen.weighted |= p.weighted_pred || p.weighted_bipred;
        seen.cropped |= s.width() != 16 * s.width_mbs || s.height() != 16 * s.frame_height_mbs();
        std::vector<uint8_t> ps(SETUP_BYTES);
        set32(ps, 0x48, bs_len);
        set32(ps, 0x58, s.log2_max_poc_lsb_minus4);
        set32(ps, 0x5C, s.delta_pic_order_always_zero);
        set32(ps, 0x60, s.frame_mbs_only);
        set32(ps, 0x64, s.width_mbs);
        set32(ps, 0x68, s.frame_height_mbs());
        set32(ps, 0x6C, o.gob_code << 2);
        set32(ps, 0x70, p.entropy);
        set32(ps, 0x74, p.bottom_field_pic_order);
        set32(ps, 0x78, p.l0);
        set32(ps, 0x7C, p.l1);
        set32(ps, 0x80, p.deblock);
        set32(ps, 0x84, p.redundant);
        set32(ps, 0x88, p.t8x8);
        set32(ps, 0x8C, pitch);
        set32(ps, 0x90, pitch);
        uint32_t flags = s.mbaff | s.direct8x8 << 1 | p.weighted_pred << 2 |
                         p.constrained_intra << 3 | sh.field_pic << 5 |
                         s.log2_max_frame_num_minus4 << 8 | s.chroma_format_idc << 12 |
                         s.poc_type << 14 | ((uint32_t)p.qp_minus26 & 63) << 16 |
                         ((uint32_t)p.cqp & 31) << 22 | ((uint32_t)p.second_cqp & 31) << 27;
        set32(ps, 0xB0, flags);
        set32(ps, 0xB4, p.weighted_bipred | out_surface << 2);
        for (int k = 0; k < 6; k++)
            memcpy(&ps[0x1C0 + 16 * k], p.mat.m4[k].data(), 16);
        for (int k = 0; k < 2; k++)
            memcpy(&ps[0x220 + 64 * k], p.mat.m8[k].data(), 64);
        set32(ps, 0x2D0, s.qpprime << 1);
        return ps;
    }

    // The picture's slices as the job's bitstream.
    std::vector<uint8_t> bitstream_of(const std::vector<h264t::Nal> &slices) const
    {
        std::vector<uint8_t> b;
        for (const h264t::Nal &n : slices) {
            uint32_t len = (uint32_t)n.stored.size();
            if (o.length_prefixed)
                b.insert(b.end(), {(uint8_t)(len >> 24), (uint8_t)(len >> 16), (uint8_t)(len >> 8),
                                   (uint8_t)len});
            else
                b.insert(b.end(), {0, 0, 1});
            b.insert(b.end(), n.stored.begin(), n.stored.end());
        }
        return b;
    }

    // The command stream of one job: the registers, every surface of the ring, then the
    // extra method writes (method, value pairs) and execute.
    Cmds job_cmds(const std::vector<std::pair<uint32_t, uint32_t>> &extra = {}) const
    {
        Cmds c;
        c.setclass(0xF0);
        c.method(R_CODEC, 3);
        c.method(R_SETUP, setup_iova >> 8);
        c.method(R_BITSTREAM, bs_iova >> 8);
        c.method(R_STATUS, status_iova >> 8);
        for (uint32_t i = 0; i < surf.size(); i++) {
            c.method(R_LUMA + i, surf[i].iova >> 8);
            c.method(R_CHROMA + i, (uint32_t)((surf[i].iova + surf[i].chroma_off) >> 8));
        }
        for (auto [m, v] : extra)
            c.method(m, v);
        c.method(0xC0, 1);
        return c;
    }

    // Sends the job as the game would and reads back what it got.
    Decoded send(const std::vector<uint8_t> &ps, const std::vector<uint8_t> &bits,
                 const std::vector<std::pair<uint32_t, uint32_t>> &extra = {})
    {
        EXPECT_LE(bits.size(), bs_cap);
        EXPECT_EQ(mem_write(setup_addr, ps.data(), ps.size()), 0);
        EXPECT_EQ(mem_write(bs_addr, bits.data(), bits.size()), 0);
        uint32_t fill[4] = {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE};
        EXPECT_EQ(mem_write(status_addr, fill, 16), 0);
        Submitted r = t.run(fd, cb, cb_addr, job_cmds(extra), sp);
        Decoded d;
        d.nv = r.nv;
        d.fence = r.fences.at(0);
        d.fence_reached = t.fence_reached(sp, d.fence);
        EXPECT_EQ(mem_read(d.status, status_addr, 16), 0);
        return d;
    }

    // The picture in surface i, cropped to the sequence's picture.
    Frame read_surface(uint32_t i, const h264t::Sps &s) const
    {
        const Surface &su = surf[i];
        uint32_t rows = 16 * s.frame_height_mbs(), cols = 16 * s.width_mbs;
        std::vector<uint8_t> y = read_bl(su.addr, cols, rows, pitch, bh);
        std::vector<uint8_t> c = read_bl(su.addr + su.chroma_off, cols, rows / 2, pitch, bh);
        Frame f;
        f.w = s.width();
        f.h = s.height();
        uint32_t x0 = 2 * s.crop_l, y0 = 2 * (2 - s.frame_mbs_only) * s.crop_t;
        for (uint32_t r = 0; r < f.h; r++)
            f.y.insert(f.y.end(), y.begin() + (size_t)(y0 + r) * cols + x0,
                       y.begin() + (size_t)(y0 + r) * cols + x0 + f.w);
        for (uint32_t r = 0; r < (f.h + 1) / 2; r++)
            for (uint32_t x = 0; x < (f.w + 1) / 2; x++) {
                size_t at = (size_t)(y0 / 2 + r) * cols + x0 + 2 * x;
                f.u.push_back(c[at]);
                f.v.push_back(c[at + 1]);
            }
        return f;
    }

    Decoded job(const std::vector<h264t::Nal> &slices,
                const std::function<void(std::vector<uint8_t> &)> &damage = {})
    {
        const h264t::Nal &first = slices[0];
        h264t::SliceHdr sh = h264t::parse_slice(first, spss, ppss);
        const h264t::Sps &s = spss.at(ppss.at(sh.pps_id).sps_id);
        uint32_t out = njobs++ % (uint32_t)surf.size();
        std::vector<uint8_t> bits = bitstream_of(slices);
        if (damage)
            damage(bits);
        seen.b_frames |= sh.type % 5 == 1;
        seen.p_frames |= sh.type % 5 == 0;
        seen.slices = std::max(seen.slices, (uint32_t)slices.size());
        Decoded d = send(setup_of(first, (uint32_t)bits.size(), out), bits);
        if (o.read_back)
            d.pic = read_surface(out, s);
        // Where the picture shows (8.2.1): its order count within its IDR period.
        if (first.type() == 5) {
            idr++;
            prev_msb = prev_lsb = 0;
            pics_in_idr = 0;
        }
        d.idr = idr;
        if (s.poc_type == 0) {
            int max_lsb = 1 << (s.log2_max_poc_lsb_minus4 + 4), lsb = (int)sh.poc_lsb, msb;
            if (lsb < prev_lsb && prev_lsb - lsb >= max_lsb / 2)
                msb = prev_msb + max_lsb;
            else if (lsb > prev_lsb && lsb - prev_lsb > max_lsb / 2)
                msb = prev_msb - max_lsb;
            else
                msb = prev_msb;
            d.poc = msb + lsb;
            if (first.ref_idc()) {
                prev_msb = msb;
                prev_lsb = lsb;
            }
        } else {
            d.poc = pics_in_idr; // type 2 here: display order is decoding order
        }
        pics_in_idr++;
        return d;
    }

    Video &t;
    uint32_t fd;
    Options o;
    uint32_t bh = 0, pitch = 0, sp = 0, njobs = 0;
    uint64_t luma_bytes = 0, chroma_bytes = 0, bs_cap = 0;
    uint32_t cb = 0, setup = 0, status = 0, bs = 0;
    uint64_t cb_addr = 0, setup_addr = 0, status_addr = 0, bs_addr = 0;
    uint32_t setup_iova = 0, status_iova = 0, bs_iova = 0;
    std::vector<Surface> surf;
    std::map<uint32_t, h264t::Sps> spss;
    std::map<uint32_t, h264t::Pps> ppss;
    int idr = 0, prev_msb = 0, prev_lsb = 0, pics_in_idr = 0;
    // What the stream turned out to use, so that a case knows it covers what it names.
    struct Seen {
        bool cabac = false, cavlc = false, t8x8 = false, matrices = false, weighted = false;
        bool cropped = false, b_frames = false, p_frames = false, mbaff = false;
        uint32_t slices = 0;
    } seen;
};

// The decoded pictures in display order.
inline std::vector<Frame> in_display_order(std::vector<Decoded> d)
{
    std::stable_sort(d.begin(), d.end(), [](const Decoded &a, const Decoded &b) {
        return a.idr != b.idr ? a.idr < b.idr : a.poc < b.poc;
    });
    std::vector<Frame> f;
    for (Decoded &x : d)
        f.push_back(std::move(x.pic));
    return f;
}

// Empty when equal; else where the first difference is.
inline std::string frame_diff(const Frame &got, const Frame &want)
{
    if (got.w != want.w || got.h != want.h)
        return "size " + std::to_string(got.w) + "x" + std::to_string(got.h) + ", not " +
               std::to_string(want.w) + "x" + std::to_string(want.h);
    struct P {
        const char *name;
        const std::vector<uint8_t> &a, &b;
        uint32_t w;
    } planes[] = {{"Y", got.y, want.y, got.w},
                  {"U", got.u, want.u, (got.w + 1) / 2},
                  {"V", got.v, want.v, (got.w + 1) / 2}};
    for (const P &p : planes) {
        if (p.a.size() != p.b.size())
            return std::string(p.name) + " plane size";
        for (size_t i = 0; i < p.a.size(); i++)
            if (p.a[i] != p.b[i])
                return std::string(p.name) + " at " + std::to_string(i % p.w) + "," +
                       std::to_string(i / p.w) + ": " + std::to_string(p.a[i]) + ", not " +
                       std::to_string(p.b[i]);
    }
    return "";
}

} // namespace vidtest

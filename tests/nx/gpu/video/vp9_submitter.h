// The VP9 side of a game's video library, for tests: it reads a VP9 stream frame by frame
// (vp9_parse.h), keeps the decoder state a console library keeps, and sends every decoded
// frame as one NVDEC job through the GPU driver service: the picture setup (PictureInfo,
// 256 bytes) and the probability table (EntropyProbs, 3744 bytes) filled from the headers,
// the tile data as the body, the reference and output surfaces out of a ring of
// block-linear NV12 surfaces (a surface is free when no reference slot holds it).
//
// Pictures are read back in display order: a shown frame right after its job, a frame
// shown again by show_existing_frame from the surface its slot holds.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "nx/gpu/video/nvdec_submitter.h"
#include "nx/gpu/video/vp9_parse.h"

namespace vidtest {

// Method numbers, apart from V9_BH. job_cmds() reaches the golden and altref registers as V9_LAST
// + r, so these three must stay consecutive and in the order of ref_idx.
enum : uint32_t {
    V9_CODEC = 128,
    V9_SETUP = 257,
    V9_BODY = 258,
    V9_STATUS = 265,
    V9_LAST = 268,
    V9_GOLDEN = 269,
    V9_ALTREF = 270,
    V9_OUT_LUMA = 271,
    V9_OUT_CHROMA = 288,
    V9_PROBS = 368,
    V9_BH = 4, // blocks of 16 GOBs: the VP9 setup has no layout field
};

// The outcome of one job. The submitter records it without judging it, so that tests of bad jobs
// can look at the status words and the fence themselves.
struct Vp9Decoded {
    uint32_t fence = 0;
    bool fence_reached = false;
    uint32_t status[4] = {};
};

// What the streams' frames used, so that each case can show it covers what it names.
struct Vp9Seen {
    int key = 0, inter = 0, hidden = 0, intra_only = 0, shown_existing = 0, error_res = 0,
        seg_map = 0, seg_temporal = 0, seg_data = 0, lf_update = 0, size_change = 0, compound = 0,
        switchable = 0, adapts = 0, lossless = 0;
    int tx_modes[5] = {};
};

// Reader supplies the parsed state, while this class adds what only a submitter knows: which
// surface each slot holds and at what size. One set of setup, table, status and body buffers is
// rewritten for every job, so their contents belong to the latest job only.
class Vp9Submitter {
  public:
    Vp9Submitter(Video &t, uint32_t fd, int max_w, int max_h, uint32_t nsurf = 10) : t(t), fd(fd)
    {
        // Rounded up to a multiple of 64 bytes: a max_w of 100 gives 128. Every surface has this
        // pitch, whatever the size of the frame in it.
        pitch = (uint32_t)(max_w + 63) / 64 * 64;
        luma_bytes = bl_bytes((uint32_t)max_h, pitch, V9_BH);
        chroma_bytes = bl_bytes((uint32_t)(max_h + 1) / 2, pitch, V9_BH);
        cb = t.handle(0x10000, &cb_addr);
        setup = t.handle(0x1000, &setup_addr);
        probs = t.handle(0x1000, &probs_addr);
        status = t.handle(0x1000, &status_addr);
        body_cap = std::max<uint64_t>(0x100000, (uint64_t)max_w * max_h * 2);
        body = t.handle(body_cap, &body_addr);
        // The order here fixes the indices into iova below: four buffers first, then the surfaces
        // from index 4. A new buffer has to be added in both places.
        std::vector<uint32_t> hs = {setup, probs, status, body};
        for (uint32_t i = 0; i < nsurf; i++) {
            Surface s;
            s.handle = t.handle(luma_bytes + chroma_bytes, &s.addr);
            s.chroma_off = luma_bytes;
            surf.push_back(s);
            hs.push_back(s.handle);
        }
        std::vector<uint32_t> iova = t.map(fd, hs);
        setup_iova = iova[0];
        probs_iova = iova[1];
        status_iova = iova[2];
        body_iova = iova[3];
        for (uint32_t i = 0; i < nsurf; i++)
            surf[i].iova = iova[4 + i];
        sp = t.syncpoint(fd, 0);
        // -1 marks a slot that holds no surface yet; 0 would name the first surface.
        for (int &s : slot)
            s = -1;
    }

    // The game's probability table from a frame context (the fourth byte of each group of
    // four is padding; the tables the job does not use hold a pattern).
    static std::vector<uint8_t> entropy_of(const vp9t::Ctx &c)
    {
        std::vector<uint8_t> g(3744, 0);
        // These bytes keep a recognisable pattern instead of zeros, so a job that used them by
        // mistake would not pass unnoticed as easily.
        for (size_t i = 0; i < 1024; i++)
            g[i] = (uint8_t)(0xA5 ^ i);
        for (int i = 0; i < 7; i++)
            memcpy(&g[1024 + 4 * i], c.inter_mode[i], 3);
        memcpy(&g[1052], c.is_inter, 4);
        memcpy(&g[1136], c.tx8, 2);
        memcpy(&g[1138], c.tx16, 4);
        memcpy(&g[1142], c.tx32, 6);
        for (int i = 0; i < 4; i++) {
            // The table keeps the ninth probability of each luma mode group apart from the first
            // eight, so each row of c.y_mode is split in two.
            g[1148 + i] = c.y_mode[i][8];
            memcpy(&g[1152 + 8 * i], c.y_mode[i], 8);
        }
        for (int i = 0; i < 16; i++)
            memcpy(&g[1248 + 4 * i], c.partition[i], 3);
        memcpy(&g[1322], c.interp, 8);
        memcpy(&g[1330], c.comp_mode, 5);
        memcpy(&g[1335], c.skip, 3);
        memcpy(&g[1339], c.mv_joint, 3);
        for (int k = 0; k < 2; k++) {
            const vp9t::MvComp &m = c.mv[k];
            g[1342 + k] = m.sign;
            g[1344 + k] = m.class0;
            memcpy(&g[1346 + 3 * k], m.fr, 3);
            g[1352 + k] = m.class0_hp;
            g[1354 + k] = m.hp;
            memcpy(&g[1356 + 10 * k], m.classes, 10);
            memcpy(&g[1376 + 6 * k], m.class0_fr, 6);
            memcpy(&g[1388 + 10 * k], m.bits, 10);
        }
        memcpy(&g[1408], c.single_ref, 10);
        memcpy(&g[1418], c.comp_ref, 5);
        const uint8_t *coef = &c.coef[0][0][0][0][0][0];
        // 4 * 2 * 2 * 6 * 6 = 576 groups of three bytes, each widened to four. They start at 1440
        // and end at 1440 + 2304 = 3744, exactly the size of the table.
        for (int i = 0; i < 576; i++)
            memcpy(&g[1440 + 4 * i], coef + 3 * i, 3);
        return g;
    }

    // Must run before the slots take the new frame, since rd_w and rd_h have to give the sizes of
    // the references it reads. The deltas and features come from f, which holds the values in
    // force, and not from h, which has only this frame's updates.
    std::vector<uint8_t> setup_of(const vp9t::Parsed &f, uint32_t body_len) const
    {
        const vp9t::Hdr &h = f.h;
        std::vector<uint8_t> pi(256, 0);
        set32(pi, 48, body_len);
        auto dims = [&](size_t off, int w, int hh) {
            int16_t d[4] = {(int16_t)w, (int16_t)hh, (int16_t)pitch, (int16_t)pitch};
            memcpy(&pi[off], d, 8);
        };
        // An intra frame has no references, so their sizes are 0; the pitch is filled in all the
        // same.
        for (int r = 0; r < 3; r++)
            dims(72 + 8 * r, h.intra() ? 0 : rd_w[h.ref_idx[r]],
                 h.intra() ? 0 : rd_h[h.ref_idx[r]]);
        dims(96, h.w, h.h);
        // Bits from the lowest up: key frame, last frame was a key frame, size changed, error
        // resilient, last frame was shown, intra only. The first frame of a stream counts as a
        // size change, as last_w and last_h start at 0.
        uint32_t flags = (h.key ? 1 : 0) | (f.last_key ? 2 : 0) |
                         (h.w != f.last_w || h.h != f.last_h ? 4 : 0) | (h.error_res ? 8 : 0) |
                         (f.last_shown ? 16 : 0) | (h.intra_only ? 32 : 0);
        set32(pi, 104, flags);
        for (int i = 0; i < 4; i++)
            pi[108 + i] = (uint8_t)h.sign_bias[i];
        pi[112] = (uint8_t)h.lf_level;
        pi[113] = (uint8_t)h.sharpness;
        pi[114] = (uint8_t)h.base_q;
        pi[115] = (uint8_t)(int8_t)h.dq[0];
        // The setup has uv ac before uv dc, while dq holds uv dc at 1 and uv ac at 2, so the two
        // indices cross here.
        pi[116] = (uint8_t)(int8_t)h.dq[2];
        pi[117] = (uint8_t)(int8_t)h.dq[1];
        pi[118] = h.lossless();
        pi[119] = (uint8_t)f.ch.tx_mode;
        pi[120] = (uint8_t)h.hp;
        pi[121] = (uint8_t)h.interp;
        pi[122] = (uint8_t)f.ch.ref_mode;
        pi[126] = (uint8_t)h.tile_cols;
        pi[127] = (uint8_t)h.tile_rows;
        pi[128] = (uint8_t)h.seg_enabled;
        pi[129] = (uint8_t)h.seg_update_map;
        pi[130] = (uint8_t)h.seg_temporal;
        pi[131] = (uint8_t)f.seg_abs;
        for (int i = 0; i < 8; i++)
            for (int j = 0; j < 4; j++) {
                pi[132 + 4 * i + j] = (uint8_t)f.feat_en[i][j];
                int16_t v = (int16_t)f.feat_val[i][j];
                memcpy(&pi[164 + 8 * i + 2 * j], &v, 2);
            }
        pi[228] = (uint8_t)h.lf_delta_enabled;
        for (int i = 0; i < 4; i++)
            pi[229 + i] = (uint8_t)(int8_t)f.ref_delta[i];
        for (int i = 0; i < 2; i++)
            pi[233 + i] = (uint8_t)(int8_t)f.mode_delta[i];
        return pi;
    }

    // A job spoilt on purpose (the bad-job tests): its setup, table and body can be changed
    // and registers written after the usual ones; the submitter's slots stay as they were.
    struct Spoil {
        std::function<void(std::vector<uint8_t> &pi, std::vector<uint8_t> &probs,
                           std::vector<uint8_t> &body)>
            records = {};
        std::vector<std::pair<uint32_t, uint32_t>> regs = {};
    };

    // Addresses are written in units of 256 bytes, so the shift would lose the low bits of any
    // address or chroma offset that is not a multiple of 256.
    Cmds job_cmds(const vp9t::Hdr &h, int out, const Spoil *spoil = nullptr) const
    {
        Cmds c;
        c.setclass(0xF0);
        c.method(V9_CODEC, 9);
        c.method(V9_SETUP, setup_iova >> 8);
        c.method(V9_BODY, body_iova >> 8);
        c.method(V9_STATUS, status_iova >> 8);
        c.method(V9_PROBS, probs_iova >> 8);
        for (int r = 0; r < 3; r++) {
            // A reference whose slot is empty, and all three of an intra frame, are written as
            // address 0.
            int s = h.intra() ? -1 : slot[h.ref_idx[r]];
            c.method(V9_LAST + r, s < 0 ? 0 : surf[s].iova >> 8);
        }
        c.method(V9_OUT_LUMA, surf[out].iova >> 8);
        c.method(V9_OUT_CHROMA, (uint32_t)((surf[out].iova + surf[out].chroma_off) >> 8));
        // The extra registers have to come before the write to 0xC0 that ends the list, and after
        // the usual ones so that they can replace them.
        if (spoil)
            for (auto [m, v] : spoil->regs)
                c.method(m, v);
        c.method(0xC0, 1);
        return c;
    }

    // Reads both planes and splits the interleaved chroma into u and v. Chroma sizes round up: a
    // width of 5 has 3 chroma samples, so 6 bytes per row.
    Frame read_surface(int i, int w, int h) const
    {
        const Surface &su = surf[i];
        uint32_t cw = (uint32_t)(w + 1) / 2, ch = (uint32_t)(h + 1) / 2;
        std::vector<uint8_t> y = read_bl(su.addr, (uint32_t)w, (uint32_t)h, pitch, V9_BH);
        std::vector<uint8_t> c = read_bl(su.addr + su.chroma_off, 2 * cw, ch, pitch, V9_BH);
        Frame f;
        f.w = (uint32_t)w;
        f.h = (uint32_t)h;
        f.y = std::move(y);
        for (size_t k = 0; k < (size_t)cw * ch; k++) {
            f.u.push_back(c[2 * k]);
            f.v.push_back(c[2 * k + 1]);
        }
        return f;
    }

    // One frame of the stream: a job, or a picture shown again. Shown pictures go to `shown`.
    void frame(const std::vector<uint8_t> &data, std::vector<Frame> *shown,
               const Spoil *spoil = nullptr)
    {
        // Reading the frame already changes rd, so a copy is kept for a spoilt job to go back to.
        vp9t::Reader before = rd;
        vp9t::Parsed f = rd.frame(data.data(), data.size());
        const vp9t::Hdr &h = f.h;
        EXPECT_FALSE(h.bad) << "frame " << nframes << " can't be read";
        nframes++;
        if (h.bad)
            return;
        if (h.show_existing) {
            seen.shown_existing++;
            // No job is sent and no slot changes. A slot that holds nothing adds no picture.
            if (shown && slot[h.existing_idx] >= 0)
                shown->push_back(
                    read_surface(slot[h.existing_idx], rd_w[h.existing_idx], rd_h[h.existing_idx]));
            return;
        }
        note(f);
        int out = -1;
        // Looks for a free surface from next_surf on, so outputs rotate through the ring. Eight
        // slots can hold at most eight different surfaces, so nine are enough to always find one.
        // A frame that refreshes no slot leaves its surface free, which is why it has to be read
        // back before later jobs reuse it.
        for (int i = 0; i < (int)surf.size() && out < 0; i++) {
            int k = (next_surf + i) % (int)surf.size();
            if (std::find(std::begin(slot), std::end(slot), k) == std::end(slot))
                out = k;
        }
        ASSERT_GE(out, 0) << "no free surface";
        next_surf = (out + 1) % (int)surf.size();
        uint32_t len = (uint32_t)(data.size() - f.body);
        ASSERT_LE(len, body_cap);
        std::vector<uint8_t> pi = setup_of(f, len), ep = entropy_of(f.probs);
        std::vector<uint8_t> bd(data.begin() + (ptrdiff_t)f.body, data.end());
        if (spoil && spoil->records)
            spoil->records(pi, ep, bd);
        // A spoilt body may have grown, so it is cut to the buffer's size. The length in the setup
        // was written earlier and does not follow such a change.
        bd.resize(std::min<size_t>(bd.size(), body_cap));
        EXPECT_EQ(mem_write(setup_addr, pi.data(), pi.size()), 0);
        EXPECT_EQ(mem_write(probs_addr, ep.data(), ep.size()), 0);
        EXPECT_EQ(mem_write(body_addr, bd.data(), bd.size()), 0);
        // A fill value in the status words keeps those of an earlier job from being taken for this
        // one's.
        uint32_t fill[4] = {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE};
        EXPECT_EQ(mem_write(status_addr, fill, 16), 0);
        Submitted r = t.run(fd, cb, cb_addr, job_cmds(h, out, spoil), sp);
        Vp9Decoded d;
        d.fence = r.fences.at(0);
        // The fence is asked about only if the submission itself returned 0.
        d.fence_reached = r.nv == 0 && t.fence_reached(sp, d.fence);
        EXPECT_EQ(mem_read(d.status, status_addr, 16), 0);
        jobs.push_back(d);
        // The stream state goes back, so the same frame can be sent again properly. The job stays
        // in jobs, its features stay counted in seen, and next_surf has moved on.
        if (spoil) {
            rd = before;
            nframes--;
            return;
        }
        // All slots named by the mask share the one surface: a mask of 0x05 puts it in slots 0 and
        // 2, and a key frame puts it in all eight. A surface becomes free when the last slot
        // holding it is overwritten.
        for (int s = 0; s < 8; s++)
            if (h.refresh >> s & 1) {
                slot[s] = out;
                rd_w[s] = h.w;
                rd_h[s] = h.h;
            }
        if (shown && h.show)
            shown->push_back(read_surface(out, h.w, h.h));
    }

    // With read false every job is still sent, but no picture is read back and the result is
    // empty.
    std::vector<Frame> decode(const std::vector<std::vector<uint8_t>> &frames, bool read = true)
    {
        std::vector<Frame> shown;
        for (const std::vector<uint8_t> &f : frames)
            frame(f, read ? &shown : nullptr);
        return shown;
    }

    void note(const vp9t::Parsed &f)
    {
        const vp9t::Hdr &h = f.h;
        seen.key += h.key;
        seen.inter += !h.intra();
        seen.hidden += !h.show;
        seen.intra_only += h.intra_only;
        seen.error_res += h.error_res;
        seen.seg_map += h.seg_enabled && h.seg_update_map;
        seen.seg_temporal += h.seg_enabled && h.seg_temporal;
        seen.seg_data += h.seg_enabled && h.seg_update_data;
        // Key frames are left out of this count and of size_change, so both show changes made in
        // the middle of a stream.
        seen.lf_update += h.lf_delta_enabled && h.lf_delta_update && !h.key;
        seen.size_change += !h.key && (h.w != f.last_w || h.h != f.last_h);
        seen.compound += f.ch.ref_mode != 0;
        seen.switchable += h.interp == 4;
        seen.adapts += f.adapts;
        seen.lossless += h.lossless();
        seen.tx_modes[f.ch.tx_mode]++;
    }

    Video &t;
    uint32_t fd;
    uint32_t pitch;
    uint64_t luma_bytes, chroma_bytes, body_cap;
    uint32_t cb, setup, probs, status, body, sp = 0;
    uint64_t cb_addr, setup_addr, probs_addr, status_addr, body_addr;
    uint32_t setup_iova, probs_iova, status_iova, body_iova;
    std::vector<Surface> surf;
    int slot[8];                    // surface held by each reference slot
    // Kept apart from the sizes in rd, which have already moved on to the new frame by the time
    // setup_of() needs those of its references.
    int rd_w[8] = {}, rd_h[8] = {}; // the slots' picture sizes
    int next_surf = 0;
    size_t nframes = 0;
    vp9t::Reader rd;
    Vp9Seen seen;
    std::vector<Vp9Decoded> jobs;
};

} // namespace vidtest

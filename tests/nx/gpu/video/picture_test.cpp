// Decoded pictures into the game's block-linear NV12 planes: which rows and bytes are
// written (those the frame has, never past a plane's mapping or the pitch), what is left as
// it was, and the pictures that are refused. The frames' planes are exactly as large as
// their rows, so a read past them is caught by the address sanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "common/log_capture.h"
#include "nx/gpu/video/host1x.h"
#include "nx/gpu/video/nvdec.h"
#include "nx/gpu/video/video_fixture.h"

namespace {

using namespace vidtest;

const uint8_t GUARD = 0x77;

struct TestFrame {
    uint32_t w, h;
    int fmt;
    std::vector<uint8_t> y, u, v; // exactly w x h and ceil(w/2) x ceil(h/2)
    AVFrame *f = av_frame_alloc();
    TestFrame(uint32_t w, uint32_t h, int fmt = AV_PIX_FMT_YUV420P) : w(w), h(h), fmt(fmt)
    {
        uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
        if (fmt == AV_PIX_FMT_YUV444P)
            cw = w, ch = h;
        y.resize((size_t)w * h);
        u.resize((size_t)cw * ch);
        v.resize((size_t)cw * ch);
        for (size_t i = 0; i < y.size(); i++)
            y[i] = (uint8_t)(i * 7 + i / w);
        for (size_t i = 0; i < u.size(); i++) {
            u[i] = (uint8_t)(i * 3 + 1);
            v[i] = (uint8_t)(i * 5 + 2);
        }
        f->format = fmt;
        f->width = (int)w;
        f->height = (int)h;
        f->data[0] = y.data();
        f->data[1] = u.data();
        f->data[2] = v.data();
        f->linesize[0] = (int)w;
        f->linesize[1] = f->linesize[2] = (int)cw;
    }
    ~TestFrame() { av_frame_free(&f); }
};

class Picture : public Video {
  protected:
    // A plane's handle of `bytes` bytes filled with the guard; its device address.
    uint32_t plane(uint64_t bytes, uint64_t *addr)
    {
        uint32_t h = handle(bytes, addr);
        std::vector<uint8_t> g(bytes, GUARD);
        EXPECT_EQ(mem_write(*addr, g.data(), g.size()), 0);
        return map1(nvdec, h);
    }
    int write(const TestFrame &t, const PicOut &o)
    {
        pm_lock(&g_hlk);
        int r = write_pic(t.f, &o);
        pm_unlock(&g_hlk);
        return r;
    }
};

// Whether the plane holds want(x, y) for x < wbytes, y < rows and the guard elsewhere
// (through `rows_seen` rows of `pitch` bytes).
template <class F>
std::string plane_check(uint64_t addr, uint32_t pitch, uint32_t bh, uint32_t rows_seen,
                        uint32_t wbytes, uint32_t rows, F want)
{
    std::vector<uint8_t> p = read_bl(addr, pitch, rows_seen, pitch, bh);
    for (uint32_t y = 0; y < rows_seen; y++)
        for (uint32_t x = 0; x < pitch; x++) {
            int w = x < wbytes && y < rows ? want(x, y) : GUARD;
            if (p[(size_t)y * pitch + x] != w)
                return "byte " + std::to_string(x) + "," + std::to_string(y) + " is " +
                       std::to_string(p[(size_t)y * pitch + x]) + ", not " + std::to_string(w);
        }
    return "";
}

TEST_F(Picture, RowsThatExistAreWrittenAndNothingElse)
{
    struct Row {
        const char *name;
        uint32_t fw, fh;                 // the decoded frame
        uint32_t w, h;                   // the job's picture
        uint32_t py, pc, bh;             // pitches, log2 block height
        uint32_t luma_rows, chroma_rows; // rows the planes' handles hold (whole blocks)
        uint32_t wbytes, rows;           // expected: bytes per luma row, luma rows
    } rows[] = {
        {"odd height in a job taller than the frame", 100, 99, 112, 144, 128, 128, 1, 112, 64, 100,
         99},
        {"a frame shorter than its job, in planes just large enough", 64, 17, 64, 48, 64, 64, 0, 24,
         16, 64, 17},
        {"a 1920-wide picture into pitch 1280", 1920, 16, 1920, 16, 1280, 1280, 0, 16, 8, 1280, 16},
        {"a narrower chroma pitch", 256, 32, 256, 32, 256, 192, 1, 32, 16, 192, 32},
        {"odd width", 99, 20, 112, 32, 128, 128, 2, 32, 32, 99, 20},
        {"width past 4096", 4100, 8, 4112, 8, 4160, 4160, 0, 8, 8, 4096, 8},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TestFrame t(r.fw, r.fh);
        uint64_t ya, ca;
        PicOut o = {};
        o.luma = plane(bl_bytes(r.luma_rows, r.py, r.bh), &ya);
        o.chroma = plane(bl_bytes(r.chroma_rows, r.pc, r.bh), &ca);
        o.pitch_y = r.py;
        o.pitch_c = r.pc;
        o.bh = r.bh;
        o.w = r.w;
        o.h = r.h;
        uint32_t before = g_vframes.load();
        ASSERT_EQ(write(t, o), 1);
        EXPECT_EQ(g_vframes.load(), before + 1);
        EXPECT_EQ(plane_check(ya, r.py, r.bh, r.luma_rows, r.wbytes, r.rows,
                              [&](uint32_t x, uint32_t y) { return t.y[(size_t)y * r.fw + x]; }),
                  "")
            << "luma";
        uint32_t cw = (r.fw + 1) / 2, cbytes = (r.wbytes + 1) & ~1u;
        EXPECT_EQ(plane_check(ca, r.pc, r.bh, r.chroma_rows, cbytes, (r.rows + 1) / 2,
                              [&](uint32_t x, uint32_t y) {
                                  size_t at = (size_t)y * cw + x / 2;
                                  return x % 2 ? t.v[at] : t.u[at];
                              }),
                  "")
            << "chroma";
    }
}

TEST_F(Picture, PicturesThatCannotBeWrittenLeaveTheSurfaces)
{
    struct Row {
        const char *name;
        int fmt;
        int64_t luma_short; // bytes the luma handle lacks
        bool no_chroma;
        const char *line;
    } rows[] = {
        {"a luma plane one block short", AV_PIX_FMT_YUV420P, 512 * 2, false,
         "NVDEC output surface (luma iova"},
        {"no chroma plane", AV_PIX_FMT_YUV420P, 0, true, "NVDEC output surface (luma iova"},
        {"a 4:4:4 picture", AV_PIX_FMT_YUV444P, 0, false, "pixel format 5, not 4:2:0"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TestFrame t(64, 32, r.fmt);
        uint64_t ya, ca;
        PicOut o = {};
        o.luma = plane(bl_bytes(32, 64, 1) - r.luma_short, &ya);
        o.chroma = r.no_chroma ? 0 : plane(bl_bytes(16, 64, 1), &ca);
        o.pitch_y = o.pitch_c = 64;
        o.bh = 1;
        o.w = 64;
        o.h = 32;
        LogCapture log;
        EXPECT_EQ(write(t, o), 0);
        EXPECT_NE(log.text().find(r.line), std::string::npos) << log.text();
        auto guard = [](uint32_t, uint32_t) { return GUARD; };
        EXPECT_EQ(plane_check(ya, 64, 1, r.luma_short ? 16 : 32, 0, 0, guard), "");
        if (!r.no_chroma) {
            EXPECT_EQ(plane_check(ca, 64, 1, 16, 0, 0, guard), "");
        }
    }
}

} // namespace

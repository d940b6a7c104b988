// VIC jobs as a game sends them through "/dev/nvhost-vic": configuration records of the
// tests' making over NV12 pictures (the decoder tests' moving pattern, in pitch-linear and
// block-linear surfaces), and every output byte set against a reference the test computes
// from the record's definition: the slots' rectangles clipped to the target rectangle and
// the surfaces, later slots over earlier ones, the colour matrix with its shift and clamps,
// the output formats' byte orders, NV12 copied as it is. Bytes no slot covers keep the
// game's marker. Each job runs twice: composed on the CPU (no renderer) and on the GPU (the
// Vulkan renderer, headless on lavapipe with validation), which must compose it itself.
// Then the renderer's turn: a renderer that composes ends the job, one that declines leaves
// it to the CPU.
#include <gtest/gtest.h>

#include <functional>

#include "common/log_capture.h"
#include "common/vk_env.h"
#include "nx/gpu/gpu.h"
#include "nx/gpu/vk/vk.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/runtime.h"
#include "nx/gpu/video/streams.h"
#include "nx/gpu/video/vic.h"
#include "nx/gpu/video/video_fixture.h"

namespace vidtest {
namespace {

// One NV12 picture in a surface of the test's.
struct Input {
    uint32_t w, h;
    bool blk;
    uint32_t bh;
    Frame f; // planar, as the reference reads it
    uint32_t pitch = 0;
    uint64_t luma = 0, chroma = 0; // guest addresses
    uint32_t luma_iova = 0, chroma_iova = 0;
};

struct SlotSpec {
    int in = 0; // input picture
    uint32_t sx0, sy0, sx1, sy1, dx0, dy0, dx1, dy1;
    bool mat_on = false;
    int mat[3][4] = {};
    int shift = 0;
    uint32_t fmt = 0x44;
    // What the slot must copy: origin in the source and the output, and size (w 0: none).
    uint32_t esx, esy, edx, edy, ew, eh;
};

struct JobSpec {
    const char *name;
    uint32_t fmt;
    bool blk;
    uint32_t bh, w, h;
    uint32_t tx0, ty0, tx1, ty1;
    std::vector<SlotSpec> slots;
    const char *line = nullptr; // a log line the job must print
    bool no_chroma = false;     // the output chroma plane is not mapped
};

// The output planes as the record's definition sizes them.
struct OutPlane {
    uint32_t pitch, rows;
    uint64_t bytes;
};
OutPlane out_plane(uint32_t row_bytes, uint32_t rows, bool blk, uint32_t bh)
{
    OutPlane o;
    o.rows = rows;
    o.pitch = blk ? (row_bytes + 63) / 64 * 64 : (row_bytes + 255) / 256 * 256;
    o.bytes = blk ? bl_bytes(rows, o.pitch, bh) : (uint64_t)rows * o.pitch;
    return o;
}

uint64_t at(uint32_t x, uint32_t y, uint32_t pitch, bool blk, uint32_t bh)
{
    return blk ? bl_at(x, y, pitch, bh) : (uint64_t)y * pitch + x;
}

// BT.601 limited range to full-range RGB, 10-bit, in 1/256 (shift 8).
const int BT601[3][4] = {{298, 0, 409, -298 * 64 - 409 * 512},
                         {298, -100, -208, -298 * 64 + 308 * 512},
                         {298, 516, 0, -298 * 64 - 516 * 512}};

std::unique_ptr<VkEnv> g_env;
Renderer *g_vk_table;
int (*g_vk_compose)(const VicJob *);
int g_gpu_composed;

// The Vulkan renderer's slot, counting the jobs it composed.
int counting_compose(const VicJob *j)
{
    int r = g_vk_compose(j);
    g_gpu_composed += r;
    return r;
}

class Vic : public Video {
  protected:
    static void SetUpTestSuite()
    {
        Video::SetUpTestSuite();
        if (g_env)
            return;
        g_env = std::make_unique<VkEnv>(false);
        g_opt_headless = 1;
        video_init("vic test");
        g_vk_table = g_renderer;
        ASSERT_TRUE(g_renderer_up.load() && g_renderer && g_renderer->vic_compose)
            << "the Vulkan renderer did not start";
        g_vk_compose = g_renderer->vic_compose;
    }
    void SetUp() override
    {
        Video::SetUp();
        g_renderer_up = 0; // the CPU, unless a run asks for the GPU
        vic = open("/dev/nvhost-vic");
        sp = syncpoint(vic, 0);
        cb = handle(0x10000, &cb_addr);
        cfg = handle(0x1000, &cfg_addr);
        std::vector<Frame> pics = pattern_frames(176, 144, 6);
        inputs.push_back(make_input(pics[0], false, 0));
        inputs.push_back(make_input(pics[5], true, 2));
        cfg_iova = map1(vic, cfg);
    }
    void TearDown() override
    {
        g_renderer_up = 0;
        g_renderer = g_vk_table;
        Video::TearDown();
        EXPECT_NO_VALIDATION(*g_env);
    }

    // The job on the CPU, then on the GPU.
    void run_both(const JobSpec &j)
    {
        static Renderer counting;
        g_renderer_up = 0;
        g_renderer = g_vk_table;
        run(j, "CPU");
        counting = *g_vk_table;
        counting.vic_compose = counting_compose;
        g_renderer = &counting;
        g_renderer_up = 1;
        int before = g_gpu_composed;
        run(j, "GPU");
        bool composes = false;
        for (const SlotSpec &s : j.slots)
            composes |= s.ew > 0;
        if (composes) {
            EXPECT_EQ(g_gpu_composed, before + 1) << j.name << ": the GPU composed it";
        }
        g_renderer_up = 0;
        g_renderer = g_vk_table;
    }

    // The pattern's frames (the decoder tests' moving pattern), planar.
    static std::vector<Frame> pattern_frames(uint32_t w, uint32_t h, uint32_t n)
    {
        std::string y4m = pattern_y4m(w, h, n);
        std::vector<Frame> out;
        size_t p = y4m.find('\n') + 1, cw = (w + 1) / 2, ch = (h + 1) / 2;
        for (uint32_t i = 0; i < n; i++) {
            p = y4m.find('\n', p) + 1; // FRAME
            Frame f;
            f.w = w, f.h = h;
            f.y.assign(y4m.begin() + (ptrdiff_t)p, y4m.begin() + (ptrdiff_t)(p + w * h));
            p += w * h;
            f.u.assign(y4m.begin() + (ptrdiff_t)p, y4m.begin() + (ptrdiff_t)(p + cw * ch));
            p += cw * ch;
            f.v.assign(y4m.begin() + (ptrdiff_t)p, y4m.begin() + (ptrdiff_t)(p + cw * ch));
            p += cw * ch;
            out.push_back(std::move(f));
        }
        return out;
    }

    Input make_input(const Frame &f, bool blk, uint32_t bh)
    {
        Input in{f.w, f.h, blk, bh, f};
        OutPlane ly = out_plane(f.w, f.h, blk, bh),
                 lc = out_plane((f.w + 1) & ~1u, (f.h + 1) / 2, blk, bh);
        in.pitch = ly.pitch;
        uint32_t hy = handle(ly.bytes, &in.luma), hc = handle(lc.bytes, &in.chroma);
        std::vector<uint8_t> py(ly.bytes, 0xEE), pc(lc.bytes, 0xEE);
        for (uint32_t y = 0; y < f.h; y++)
            for (uint32_t x = 0; x < f.w; x++)
                py[at(x, y, ly.pitch, blk, bh)] = f.y[y * f.w + x];
        uint32_t cw = (f.w + 1) / 2;
        for (uint32_t y = 0; y < (f.h + 1) / 2; y++)
            for (uint32_t x = 0; x < cw; x++) {
                pc[at(2 * x, y, lc.pitch, blk, bh)] = f.u[y * cw + x];
                pc[at(2 * x + 1, y, lc.pitch, blk, bh)] = f.v[y * cw + x];
            }
        EXPECT_EQ(mem_write(in.luma, py.data(), py.size()), 0);
        EXPECT_EQ(mem_write(in.chroma, pc.data(), pc.size()), 0);
        std::vector<uint32_t> iova = map(vic, {hy, hc});
        in.luma_iova = iova[0];
        in.chroma_iova = iova[1];
        return in;
    }

    std::vector<uint8_t> record(const JobSpec &j) const
    {
        std::vector<uint8_t> c(VIC_CONFIG_SIZE, 0);
        auto put64 = [&](size_t off, uint64_t v) { memcpy(&c[off], &v, 8); };
        put64(24, (uint64_t)(j.tx0 | j.tx1 << 16) | (uint64_t)(j.ty0 | j.ty1 << 16) << 32);
        put64(32, j.fmt | (uint64_t)j.blk << 11 | (uint64_t)j.bh << 15 | (uint64_t)(j.w - 1) << 32 |
                      (uint64_t)(j.h - 1) << 46);
        put64(40, (j.w - 1) | (uint64_t)(j.h - 1) << 14 | (uint64_t)((j.h + 1) / 2 - 1) << 46);
        for (size_t s = 0; s < j.slots.size(); s++) {
            const SlotSpec &sl = j.slots[s];
            const Input &in = inputs[sl.in];
            size_t b = 0x90 + 0xB0 * s;
            c[b] = 1;
            put64(b + 0x20, (uint64_t)sl.sx0 << 16 | (uint64_t)sl.sx1 << 48);
            put64(b + 0x28, (uint64_t)sl.sy0 << 16 | (uint64_t)sl.sy1 << 48);
            put64(b + 0x30, sl.dx0 | (uint64_t)sl.dx1 << 16 | (uint64_t)sl.dy0 << 32 |
                                (uint64_t)sl.dy1 << 48);
            put64(b + 0x40, sl.fmt | (uint64_t)in.blk << 11 | (uint64_t)in.bh << 15 |
                                (uint64_t)(in.w - 1) << 32 | (uint64_t)(in.h - 1) << 46);
            for (int k = 0; k < 4; k++) {
                uint64_t m = 0;
                for (int ch = 0; ch < 3; ch++)
                    m |= (uint64_t)(sl.mat[ch][k] & 0xFFFFF) << (20 * ch);
                if (k == 0)
                    m |= (uint64_t)sl.shift << 60;
                if (k == 1)
                    m |= (uint64_t)sl.mat_on << 63;
                put64(b + 0x60 + 8 * k, m);
            }
        }
        return c;
    }

    // The expected output planes (luma or RGBA; NV12 chroma) over the marker.
    void reference(const JobSpec &j, const OutPlane &oy, const OutPlane &oc,
                   std::vector<uint8_t> &y, std::vector<uint8_t> &c) const
    {
        uint32_t bpp = j.fmt == 68 ? 1 : 4;
        for (const SlotSpec &s : j.slots) {
            const Frame &f = inputs[s.in].f;
            uint32_t cw = (f.w + 1) / 2;
            for (uint32_t r = 0; r < s.eh; r++)
                for (uint32_t x = 0; x < s.ew; x++) {
                    uint32_t sx = s.esx + x, sy = s.esy + r, dx = s.edx + x, dy = s.edy + r;
                    int in[3] = {f.y[sy * f.w + sx] << 2, f.u[sy / 2 * cw + sx / 2] << 2,
                                 f.v[sy / 2 * cw + sx / 2] << 2};
                    if (bpp == 1) {
                        y[at(dx, dy, oy.pitch, j.blk, j.bh)] = f.y[sy * f.w + sx];
                        continue;
                    }
                    int v[4] = {in[0], in[1], in[2], 1023};
                    if (s.mat_on)
                        for (int ch = 0; ch < 3; ch++) {
                            long long t = (long long)s.mat[ch][0] * in[0] +
                                          (long long)s.mat[ch][1] * in[1] +
                                          (long long)s.mat[ch][2] * in[2] + s.mat[ch][3];
                            v[ch] = (int)std::clamp<long long>(t >> s.shift, 0, 1023);
                        }
                    if (j.fmt == 32)
                        std::swap(v[0], v[2]);
                    for (int b = 0; b < 4; b++)
                        y[at(4 * dx + b, dy, oy.pitch, j.blk, j.bh)] = (uint8_t)(v[b] >> 2);
                }
            if (bpp != 1 || j.no_chroma)
                continue;
            // NV12 chroma: whole U,V pairs from the source's pair at or left of its origin.
            uint32_t cx0 = s.esx / 2 * 2, dcx0 = s.edx / 2 * 2;
            uint32_t n =
                std::min((s.esx + s.ew + 1) / 2 * 2 - cx0, (s.edx + s.ew + 1) / 2 * 2 - dcx0);
            for (uint32_t r = 0; r < s.eh; r++)
                for (uint32_t i = 0; i < n; i++) {
                    uint32_t sy = (s.esy + r) / 2, k = (cx0 + i) / 2;
                    uint8_t b = (i % 2 ? f.v : f.u)[sy * cw + k];
                    c[at(dcx0 + i, (s.edy + r) / 2, oc.pitch, j.blk, j.bh)] = b;
                }
        }
    }

    void run(const JobSpec &j, const char *path = "")
    {
        SCOPED_TRACE(std::string(j.name) + " " + path);
        uint32_t bpp = j.fmt == 68 ? 1 : 4;
        OutPlane oy = out_plane(j.w * bpp, j.h, j.blk, j.bh),
                 oc = out_plane((j.w + 1) & ~1u, (j.h + 1) / 2, j.blk, j.bh);
        uint64_t ya, ca;
        uint32_t hy = handle(oy.bytes, &ya), hc = handle(oc.bytes, &ca);
        std::vector<uint8_t> want_y(oy.bytes, 0x33), want_c(oc.bytes, 0x33);
        EXPECT_EQ(mem_write(ya, want_y.data(), want_y.size()), 0);
        EXPECT_EQ(mem_write(ca, want_c.data(), want_c.size()), 0);
        std::vector<uint32_t> iova = map(vic, {hy, hc});
        std::vector<uint8_t> c = record(j);
        EXPECT_EQ(mem_write(cfg_addr, c.data(), c.size()), 0);
        Cmds cmd;
        cmd.setclass(0x5D);
        cmd.method(VIC_REG_CONFIG, cfg_iova >> 8);
        cmd.method(VIC_REG_OUT_LUMA, iova[0] >> 8);
        cmd.method(VIC_REG_OUT_CHROMA, j.no_chroma ? 0 : iova[1] >> 8);
        for (size_t s = 0; s < j.slots.size(); s++) {
            const Input &in = inputs[j.slots[s].in];
            cmd.method(VIC_REG_SLOT_LUMA + 24 * (uint32_t)s, in.luma_iova >> 8);
            cmd.method(VIC_REG_SLOT_CHROMA + 24 * (uint32_t)s, in.chroma_iova >> 8);
        }
        cmd.method(0xC0, 1);
        {
            LogCapture log;
            Submitted r = Video::run(vic, cb, cb_addr, cmd, sp);
            EXPECT_EQ(r.nv, 0u);
            EXPECT_TRUE(fence_reached(sp, r.fences.at(0)));
            if (j.line) {
                EXPECT_NE(log.text().find(j.line), std::string::npos) << log.text();
            }
        }
        reference(j, oy, oc, want_y, want_c);
        std::vector<uint8_t> got_y(oy.bytes), got_c(oc.bytes);
        EXPECT_EQ(mem_read(got_y.data(), ya, got_y.size()), 0);
        EXPECT_EQ(mem_read(got_c.data(), ca, got_c.size()), 0);
        for (uint64_t i = 0; i < got_y.size(); i++)
            if (got_y[i] != want_y[i]) {
                ADD_FAILURE() << "output byte " << i << ": " << (int)got_y[i] << ", not "
                              << (int)want_y[i];
                break;
            }
        EXPECT_TRUE(got_c == want_c) << "chroma plane";
    }

    uint32_t vic = 0, sp = 0, cb = 0, cfg = 0, cfg_iova = 0;
    uint64_t cb_addr = 0, cfg_addr = 0;
    std::vector<Input> inputs;
};

SlotSpec copy(int in, uint32_t sx, uint32_t sy, uint32_t dx, uint32_t dy, uint32_t w, uint32_t h)
{
    SlotSpec s = {};
    s.in = in;
    s.sx0 = sx, s.sy0 = sy, s.sx1 = sx + w - 1, s.sy1 = sy + h - 1;
    s.dx0 = dx, s.dy0 = dy, s.dx1 = dx + w - 1, s.dy1 = dy + h - 1;
    s.esx = sx, s.esy = sy, s.edx = dx, s.edy = dy, s.ew = w, s.eh = h;
    return s;
}

SlotSpec with_matrix(SlotSpec s, const int (*m)[4], int shift)
{
    s.mat_on = true;
    memcpy(s.mat, m, sizeof s.mat);
    s.shift = shift;
    return s;
}

SlotSpec expect(SlotSpec s, uint32_t sx, uint32_t sy, uint32_t dx, uint32_t dy, uint32_t w,
                uint32_t h)
{
    s.esx = sx, s.esy = sy, s.edx = dx, s.edy = dy, s.ew = w, s.eh = h;
    return s;
}

TEST_F(Vic, JobsComposeAsTheRecordSays)
{
    int gain[3][4] = {{512, 0, 0, -20000}, {0, 300, 200, 0}, {100, 100, 100, 5000}};
    std::vector<SlotSpec> eight;
    for (uint32_t k = 0; k < 8; k++)
        eight.push_back(copy((int)(k % 2), 8 * k, 4 * k, 20 * k, 10 * k, 40, 30));
    eight[7].ew = 36; // the output's right edge
    SlotSpec scaled = copy(0, 0, 0, 0, 0, 64, 48);
    scaled.dx1 = 127, scaled.dy1 = 95; // twice as large: cropped to the source's size
    SlotSpec left = expect(copy(1, 10, 10, 0, 0, 50, 40), 20, 14, 10, 4, 40, 36);
    SlotSpec wide = expect(copy(0, 100, 0, 120, 20, 76, 60), 100, 0, 120, 20, 40, 60);
    SlotSpec yuv422 = copy(0, 0, 0, 0, 0, 16, 16);
    yuv422.fmt = 0x40;
    yuv422.ew = 0;
    SlotSpec outside = expect(copy(0, 0, 0, 150, 90, 8, 4), 0, 0, 0, 0, 0, 0);
    const std::vector<JobSpec> jobs = {
        {"one slot, RGBA, pitch linear, no matrix",
         31,
         false,
         0,
         160,
         96,
         0,
         0,
         159,
         95,
         {copy(0, 0, 0, 0, 0, 160, 96)}},
        {"BGRA, block linear, BT.601 with shift 8",
         32,
         true,
         3,
         160,
         96,
         0,
         0,
         159,
         95,
         {with_matrix(copy(1, 5, 3, 0, 0, 160, 96), BT601, 8)}},
        {"format 35, a matrix that clamps both ways, shift 9",
         35,
         true,
         1,
         128,
         80,
         0,
         0,
         127,
         79,
         {with_matrix(copy(0, 17, 9, 3, 2, 120, 70), gain, 9)}},
        {"eight overlapping slots, later ones on top", 31, true, 2, 176, 112, 0, 0, 175, 111,
         eight},
        {"NV12, block linear, overlapping slots with odd origins",
         68,
         true,
         2,
         160,
         96,
         0,
         0,
         159,
         95,
         {copy(0, 0, 0, 0, 0, 160, 96), copy(1, 33, 7, 41, 13, 64, 50),
          copy(0, 2, 2, 100, 60, 40, 30)}},
        {"NV12, pitch linear, no chroma plane",
         68,
         false,
         0,
         128,
         64,
         0,
         0,
         127,
         63,
         {copy(1, 0, 0, 0, 0, 128, 64)},
         "the picture has no color",
         true},
        {"a scaled slot is cropped",
         31,
         false,
         0,
         160,
         96,
         0,
         0,
         159,
         95,
         {scaled},
         "scales 64x48 to 128x96"},
        {"the target rectangle moves and limits slots",
         31,
         true,
         0,
         160,
         96,
         10,
         4,
         159,
         79,
         {left, wide}},
        {"a slot of another format is skipped",
         31,
         false,
         0,
         64,
         64,
         0,
         0,
         63,
         63,
         {yuv422, copy(0, 0, 0, 16, 16, 16, 16)},
         "input format 40 isn't handled"},
        {"a slot outside the target is skipped",
         31,
         false,
         0,
         160,
         96,
         0,
         0,
         100,
         60,
         {outside, copy(0, 0, 0, 0, 0, 8, 8)},
         "outside the target rectangle"},
    };
    for (const JobSpec &j : jobs)
        run_both(j);
}

// The renderer composes first; one that declines leaves the job to the CPU.
int g_calls, g_answer;
int fake_compose(const VicJob *j)
{
    g_calls++;
    EXPECT_EQ(j->fmt, 31u);
    EXPECT_TRUE(j->slots[0].on);
    EXPECT_FALSE(j->slots[1].on);
    return g_answer;
}

TEST_F(Vic, TheRendererComposesFirst)
{
    static Renderer r;
    r = *g_vk_table;
    r.name = "test";
    r.vic_compose = fake_compose;
    g_renderer = &r;
    g_renderer_up = 1;
    JobSpec j = {"declined: composed on the CPU", 31, false, 0, 64, 32, 0, 0, 63, 31,
                 {copy(0, 0, 0, 0, 0, 64, 32)}};
    g_calls = 0, g_answer = 0;
    run(j);
    EXPECT_EQ(g_calls, 1);
    g_answer = 1;
    j.name = "composed by the renderer: the CPU leaves the output";
    j.slots[0].ew = 0; // nothing expected of the CPU
    run(j);
    EXPECT_EQ(g_calls, 2);
}

TEST_F(Vic, RecordsThatCannotBeReadSkipTheJob)
{
    Cmds cmd;
    cmd.setclass(0x5D);
    cmd.method(VIC_REG_CONFIG, 0x20);
    cmd.method(0xC0, 1);
    LogCapture log;
    Submitted r = Video::run(vic, cb, cb_addr, cmd, sp);
    EXPECT_TRUE(fence_reached(sp, r.fences.at(0)));
    EXPECT_NE(log.text().find("VIC config at iova 2000 not mapped"), std::string::npos);
    run({"an output format not handled",
         7,
         false,
         0,
         64,
         32,
         0,
         0,
         63,
         31,
         {expect(copy(0, 0, 0, 0, 0, 8, 8), 0, 0, 0, 0, 0, 0)},
         "output format 7 isn't handled"});
}

// Jobs the record cannot describe but the renderer must take as the CPU does: pitches that
// are not multiples of 4 (the program's byte-merging variant), and a job past the GPU's
// buffer range, which it declines without touching the GPU.
TEST_F(Vic, OddPitchesAndJobsTooLargeForTheGpu)
{
    const Input &in = inputs[0];
    for (uint32_t fmt : {31u, 68u}) {
        SCOPED_TRACE(fmt);
        uint32_t bpp = fmt == 68 ? 1 : 4, w = 61, h = 37, pitch = w * bpp + 2;
        VicJob j = {};
        j.fmt = fmt, j.sw = w, j.sh = h;
        uint64_t ya, ca, yb, cb2;
        uint64_t ysize = (uint64_t)pitch * h, csize = (uint64_t)62 * 19;
        handle(ysize, &ya), handle(csize, &ca), handle(ysize, &yb), handle(csize, &cb2);
        std::vector<uint8_t> mark(ysize, 0x33), cmark(csize, 0x44);
        for (uint64_t a : {ya, yb})
            ASSERT_EQ(mem_write(a, mark.data(), ysize), 0);
        for (uint64_t a : {ca, cb2})
            ASSERT_EQ(mem_write(a, cmark.data(), csize), 0);
        j.oy = {ya, ysize, pitch, h, 0, 0};
        if (fmt == 68)
            j.oc = {ca, csize, 62, 19, 0, 0};
        VicSlot &s = j.slots[0];
        s.on = 1, s.sx0 = 3, s.sy0 = 5, s.dx0 = 1, s.dy0 = 2, s.w = 57, s.h = 33;
        memcpy(s.mat, BT601, sizeof s.mat);
        s.mat_shift = 8, s.mat_enable = 1, s.alpha = 700, s.clamp_lo = 40, s.clamp_hi = 900;
        s.iy = {in.luma, (uint64_t)in.pitch * in.h, in.pitch, in.h, 0, 0};
        s.ic = {in.chroma, (uint64_t)in.pitch * (in.h / 2), in.pitch, in.h / 2, 0, 0};
        j.slots[1] = s;
        j.slots[1].dx0 = 20, j.slots[1].w = 30, j.slots[1].mat_enable = 0;
        vic_compose_cpu(&j);
        j.oy.p = yb;
        if (fmt == 68)
            j.oc.p = cb2;
        ASSERT_EQ(g_vk_compose(&j), 1);
        std::vector<uint8_t> a(ysize), b(ysize), c1(csize), c2(csize);
        mem_read(a.data(), ya, ysize), mem_read(b.data(), yb, ysize);
        mem_read(c1.data(), ca, csize), mem_read(c2.data(), cb2, csize);
        EXPECT_TRUE(a == b) << "the CPU's and the GPU's output";
        EXPECT_TRUE(c1 == c2) << "chroma";
        EXPECT_NE(a, mark) << "something was composed";
    }
    VicJob big = {};
    big.fmt = 31, big.sw = 64, big.sh = 64;
    big.oy = {inputs[0].luma, (uint64_t)g_vk.props.limits.maxStorageBufferRange + 1, 256, 64, 0, 0};
    big.slots[0].on = 1;
    LogCapture log;
    EXPECT_EQ(g_vk_compose(&big), 0);
    EXPECT_NE(log.text().find("VIC job too large for the GPU"), std::string::npos);
}

// A slot whose rectangles run past the mapped bytes of one of its planes is skipped whole,
// with one line, on both paths: the slot below it shows there, as if it had been off.
TEST_F(Vic, ASlotPastItsPlanesIsSkippedWhole)
{
    const Input &in = inputs[0];
    const uint32_t w = 64, h = 32, pitch = 256;
    const uint64_t ysize = (uint64_t)pitch * h, luma = (uint64_t)in.pitch * in.h,
                   chroma = (uint64_t)in.pitch * (in.h / 2);
    struct Case {
        const char *name;
        uint64_t luma_lim, chroma_lim, out_lim; // slot 1's input planes, the output
    };
    // Slot 1 reads source rows 10..33 (chroma rows 5..16) and writes output rows 8..23.
    const Case cases[] = {
        {"input luma a byte short", (uint64_t)in.pitch * 34 - 1, chroma, ysize},
        {"input chroma a row short", luma, (uint64_t)in.pitch * 16, ysize},
        {"output rows past its bytes", luma, chroma, (uint64_t)pitch * 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VicJob j = {};
        j.fmt = 31, j.sw = w, j.sh = h;
        VicSlot &s0 = j.slots[0];
        s0.on = 1, s0.w = 48, s0.h = 16;
        memcpy(s0.mat, BT601, sizeof s0.mat);
        s0.mat_shift = 8, s0.mat_enable = 1, s0.alpha = 1023, s0.clamp_hi = 1023;
        s0.iy = {in.luma, luma, in.pitch, in.h, 0, 0};
        s0.ic = {in.chroma, chroma, in.pitch, in.h / 2, 0, 0};
        VicSlot &s1 = j.slots[1];
        s1 = s0;
        s1.sx0 = 4, s1.sy0 = 10, s1.dx0 = 16, s1.dy0 = 8, s1.w = 40, s1.h = 24;
        s1.iy.lim = c.luma_lim, s1.ic.lim = c.chroma_lim;
        std::vector<uint8_t> mark(ysize, 0x5A);
        uint64_t out[3];
        for (uint64_t &a : out) {
            handle(ysize, &a);
            ASSERT_EQ(mem_write(a, mark.data(), ysize), 0);
        }
        // The reference: slot 1 off.
        VicJob ref = j;
        ref.slots[1].on = 0;
        ref.oy = {out[0], c.out_lim, pitch, h, 0, 0};
        ASSERT_TRUE(vic_slot_fits(&ref, ref.slots[0]));
        vic_compose_cpu(&ref);
        for (int gpu = 0; gpu < 2; gpu++) {
            j.oy = {out[1 + gpu], c.out_lim, pitch, h, 0, 0};
            LogCapture log;
            if (gpu)
                ASSERT_EQ(g_vk_compose(&j), 1);
            else
                vic_compose_cpu(&j);
            EXPECT_NE(log.text().find("VIC slot 1 doesn't fit its planes"), std::string::npos)
                << (gpu ? "GPU" : "CPU");
        }
        std::vector<uint8_t> r(ysize), a(ysize), b(ysize);
        mem_read(r.data(), out[0], ysize), mem_read(a.data(), out[1], ysize),
            mem_read(b.data(), out[2], ysize);
        EXPECT_NE(r, mark) << "slot 0 composed";
        EXPECT_TRUE(a == r) << "the CPU composed the slot that does not fit";
        EXPECT_TRUE(b == r) << "the GPU composed the slot that does not fit";
    }
}

} // namespace
} // namespace vidtest

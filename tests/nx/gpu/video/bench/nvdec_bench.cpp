// Video engine speed (scripts/bench-video.sh). NVDEC: an H.264 or VP9 stream sent picture by
// picture as NVDEC jobs through the GPU driver service, as a game's library sends them, from
// the first submission to the last fence; prints the best of five passes as
// "bench FRAMES WALL_SECONDS CPU_SECONDS" (CPU: the one thread that submits and decodes, plus
// for VP9 the decoder's slice threads, i.e. the process). VIC: one 1920x1080 NV12 picture
// composed into a block-linear RGBA surface with a colour matrix, JOBS times through
// "/dev/nvhost-vic", on the CPU and then on the GPU (the Vulkan renderer on lavapipe);
// prints "vic cpu JOBS SECONDS" and "vic gpu JOBS SECONDS" (best of three).
//   troq_nvdec_bench pattern W H FRAMES OUT.y4m   the test pattern to encode
//   troq_nvdec_bench STREAM.264 W H               H.264
//   troq_nvdec_bench vp9 STREAM.ivf W H           VP9
//   troq_nvdec_bench vic JOBS                     VIC
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <time.h>

#include <string>

#include "common/lavapipe.h"
#include "common/tmp_dir.h"
#include "nx/gpu/gpu.h"
#include "nx/gpu/video/nvdec_submitter.h"
#include "nx/gpu/video/vic.h"
#include "nx/gpu/video/vp9_submitter.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/runtime.h"

namespace {

std::string g_stream;
uint32_t g_w, g_h, g_jobs;

using namespace vidtest;

TEST_F(Video, DecodeThroughTheService)
{
    std::vector<uint8_t> bytes = get_bytes(g_stream);
    ASSERT_FALSE(bytes.empty()) << g_stream << " can't be read";
    Options o;
    o.gob_code = 4;
    o.read_back = false;
    Submitter sub(*this, nvdec, g_w, g_h, o);
    auto cpu = [] {
        timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
    };
    double best = 1e30, best_cpu = 1e30;
    size_t frames = 0;
    for (int pass = 0; pass < 5; pass++) {
        uint64_t t0 = plat_ns();
        double c0 = cpu();
        std::vector<Decoded> d = sub.decode(bytes);
        best_cpu = std::min(best_cpu, cpu() - c0);
        best = std::min(best, (double)(plat_ns() - t0) / 1e9);
        frames = d.size();
        for (const Decoded &x : d)
            ASSERT_TRUE(x.fence_reached && x.status[3] == 0) << "a job failed";
    }
    printf("bench %zu %.6f %.6f\n", frames, best, best_cpu);
}

TEST_F(Video, Vp9ThroughTheService)
{
    std::vector<std::vector<uint8_t>> frames = vp9t::ivf_frames(get_bytes(g_stream));
    ASSERT_FALSE(frames.empty()) << g_stream << " can't be read";
    auto cpu = [] {
        timespec t;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
    };
    double best = 1e30, best_cpu = 1e30;
    size_t n = 0;
    for (int pass = 0; pass < 5; pass++) {
        Vp9Submitter sub(*this, nvdec, (int)g_w, (int)g_h);
        uint64_t t0 = plat_ns();
        double c0 = cpu();
        sub.decode(frames, false);
        best_cpu = std::min(best_cpu, cpu() - c0);
        best = std::min(best, (double)(plat_ns() - t0) / 1e9);
        n = sub.jobs.size();
        for (const Vp9Decoded &d : sub.jobs)
            ASSERT_TRUE(d.fence_reached && d.status[3] == 0) << "a job failed";
    }
    printf("bench %zu %.6f %.6f\n", n, best, best_cpu);
}

TEST_F(Video, VicCompose)
{
    const uint32_t W = 1920, H = 1080, BH = 4;
    uint32_t vic = open("/dev/nvhost-vic"), sp = syncpoint(vic, 0);
    uint64_t cb_addr, cfg_addr, y, c, o;
    uint32_t cb = handle(0x10000, &cb_addr), cfg = handle(0x1000, &cfg_addr);
    uint32_t hy = handle(bl_bytes(H, W, BH), &y), hc = handle(bl_bytes(H / 2, W, BH), &c);
    uint32_t ho = handle(bl_bytes(H, 4 * W, BH), &o);
    std::vector<uint8_t> fill(bl_bytes(H, W, BH));
    for (size_t i = 0; i < fill.size(); i++)
        fill[i] = (uint8_t)(i * 7 + i / 4096);
    ASSERT_EQ(mem_write(y, fill.data(), fill.size()), 0);
    ASSERT_EQ(mem_write(c, fill.data(), bl_bytes(H / 2, W, BH)), 0);
    std::vector<uint32_t> iova = map(vic, {cfg, hy, hc, ho});
    std::vector<uint8_t> rec(VIC_CONFIG_SIZE, 0);
    auto put64 = [&](size_t off, uint64_t v) { memcpy(&rec[off], &v, 8); };
    uint64_t surf =
        1ull << 11 | (uint64_t)BH << 15 | (uint64_t)(W - 1) << 32 | (uint64_t)(H - 1) << 46;
    put64(24, (uint64_t)((W - 1) << 16) | (uint64_t)((H - 1) << 16) << 32);
    put64(32, 31 | surf);
    put64(40, (W - 1) | (uint64_t)(H - 1) << 14 | (uint64_t)(H / 2 - 1) << 46);
    rec[0x90] = 1;
    put64(0x90 + 0x20, (uint64_t)(W - 1) << 48);
    put64(0x90 + 0x28, (uint64_t)(H - 1) << 48);
    put64(0x90 + 0x30, (W - 1) << 16 | (uint64_t)(H - 1) << 48);
    put64(0x90 + 0x40, VIC_FMT_NV12_IN | surf);
    const int m[3][4] = {
        {298, 0, 409, -228480}, {298, -100, -208, -19072 + 157696}, {298, 516, 0, -19072 - 264192}};
    for (int k = 0; k < 4; k++) {
        uint64_t v = 0;
        for (int ch = 0; ch < 3; ch++)
            v |= (uint64_t)(m[ch][k] & 0xFFFFF) << (20 * ch);
        v |= k == 0 ? 8ull << 60 : k == 1 ? 1ull << 63 : 0;
        put64(0x90 + 0x60 + 8 * k, v);
    }
    ASSERT_EQ(mem_write(cfg_addr, rec.data(), rec.size()), 0);
    Cmds cmd;
    cmd.setclass(0x5D);
    cmd.method(VIC_REG_CONFIG, iova[0] >> 8);
    cmd.method(VIC_REG_OUT_LUMA, iova[3] >> 8);
    cmd.method(VIC_REG_SLOT_LUMA, iova[1] >> 8);
    cmd.method(VIC_REG_SLOT_CHROMA, iova[2] >> 8);
    cmd.method(0xC0, 1);
    Renderer *vk = g_renderer;
    for (int gpu = 0; gpu < 2; gpu++) {
        g_renderer_up = gpu && vk && vk->vic_compose;
        if (gpu && !g_renderer_up) {
            printf("vic gpu 0 0\n");
            continue;
        }
        double best = 1e30;
        for (int pass = 0; pass < 3; pass++) {
            uint64_t t0 = plat_ns();
            for (uint32_t i = 0; i < g_jobs; i++)
                ASSERT_EQ(run(vic, cb, cb_addr, cmd, sp).nv, 0u);
            best = std::min(best, (double)(plat_ns() - t0) / 1e9);
        }
        printf("vic %s %u %.6f\n", gpu ? "gpu" : "cpu", g_jobs, best);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 6 && strcmp(argv[1], "pattern") == 0)
        return put_file(argv[5], pattern_y4m((uint32_t)atoi(argv[2]), (uint32_t)atoi(argv[3]),
                                             (uint32_t)atoi(argv[4])))
                   ? 0
                   : 1;
    const char *filter = "--gtest_filter=Video.DecodeThroughTheService";
    if (argc == 5 && strcmp(argv[1], "vp9") == 0) {
        filter = "--gtest_filter=Video.Vp9ThroughTheService";
        argv++, argc--;
    } else if (argc == 3 && strcmp(argv[1], "vic") == 0) {
        filter = "--gtest_filter=Video.VicCompose";
        g_jobs = (uint32_t)atoi(argv[2]);
        use_lavapipe();
        g_opt_headless = 1;
        video_init("vic bench");
    } else if (argc != 4) {
        fprintf(stderr,
                "usage: troq_nvdec_bench [vp9] STREAM W H | vic JOBS | pattern W H N OUT\n");
        return 2;
    }
    if (argc == 4) {
        g_stream = argv[1];
        g_w = (uint32_t)atoi(argv[2]);
        g_h = (uint32_t)atoi(argv[3]);
    }
    int gargc = 3;
    const char *gargv[] = {argv[0], "--gtest_brief=1", filter, nullptr};
    testing::InitGoogleTest(&gargc, (char **)gargv);
    return RUN_ALL_TESTS();
}

// Texture throughput on lavapipe (scripts/bench-vk-tex.sh), side by side in one process:
// ASTC 8x8 decode of a 2048 x 2048 texture by the GPU decoder (blocks staged, decoded in
// bands, copied into the image, waited for) beside astcenc's own CPU decompression of the
// same file, and the upload of a 2048 x 2048 RGBA8 block-linear texture (guest memory read,
// rows unswizzled into the staging ring, copied, waited for) beside a memcpy of its bytes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <random>
#include <string>
#include <vector>

#include "common/lavapipe.h"
#include "common/png_file.h"
#include "common/tmp_dir.h"
#include "common/utilities/run.h"
#include "nx/gpu/vk/textures.h"
#include "nx/gpu/vk/vk.h"
#include "nx/hle/services/nvdrv.h"
#include "nx/memory/memory.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/platform/platform.h"
#include "nx/runtime/runtime.h"

// Seconds from the monotonic clock, which setting the system time does not step. The zero point is
// arbitrary, so only differences between two calls mean something.
static double now_s(void)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// Calls of fn per second. Two untimed calls come first, so one-time setup stays out of the figure.
// The loop ends only once the elapsed time has reached the wanted seconds, so at least one call is
// timed and the divisor is not zero: 7 calls in 3.5 s give 2.0.
template <class F>
static double rate(double seconds, F fn)
{
    for (int i = 0; i < 2; i++)
        fn();
    double t0 = now_s(), t;
    long n = 0;
    do {
        fn();
        n++;
        t = now_s();
    } while (t - t0 < seconds);
    return (double)n / (t - t0);
}

// astcenc's reported decoding rate (million texels per second), or 0.
static double astcenc_rate(const std::string &astc, const std::string &out, const char *threads)
{
    const char *argv[] = {"astcenc", "-dl",      astc.c_str(), out.c_str(), "-j",
                          threads,   "-repeats", "4",          nullptr};
    char *text = nullptr;
    // A failed run yields 0, which main prints with a ratio of 0 instead of dividing by it. The
    // output text is freed on both paths.
    if (kiv_run(argv, nullptr, nullptr, &text) != 0) {
        free(text);
        return 0;
    }
    double mt = 0;
    // Without output or without this label mt stays 0, the same answer as a failed run.
    const char *p = text ? strstr(text, "Decoding rate:") : nullptr;
    if (p)
        sscanf(p, "Decoding rate: %lf", &mt);
    free(text);
    return mt;
}

int main()
{
    use_lavapipe();
    // Cleared before video_init, so a value inherited from the shell does not reach the renderer's
    // start and weigh on the timings.
    unsetenv("KIV_VK_VALIDATION");
    // The 32 MiB hold both textures: the ASTC blocks at offset 0 (256 * 256 blocks of 16 bytes, 1
    // MiB) and the RGBA8 texture at 16 MiB, which it fills to the end exactly.
    const uint64_t CPU = 0x40000000, GVA = 0x500000000, SIZE = 0x2000000;
    mem_init();
    if (mem_map(CPU, SIZE, MS_NORMAL, PERM_RW) || gmmu_map(GVA, CPU, SIZE))
        return 1;
    g_opt_headless = 1;
    video_init("texture bench");
    const uint32_t W = 2048, H = 2048;

    // A picture of gradients and noise, encoded once by astcenc.
    TmpDir dir("texbench");
    PngPicture pic;
    pic.w = W;
    pic.h = H;
    pic.rgba.resize((size_t)W * H * 4);
    // A fixed seed gives the same picture, and so the same blocks, on each run.
    std::mt19937 rng(5);
    for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < W; x++) {
            uint8_t *t = &pic.rgba[((size_t)y * W + x) * 4];
            t[0] = (uint8_t)(x / 8);
            t[1] = (uint8_t)(y / 8);
            t[2] = (uint8_t)(rng() % 32 + 100);
            t[3] = 255;
        }
    const std::string png = dir / "in.png", astc = dir / "in.astc", ktx = dir / "out.ktx";
    png_write_rgba(png, pic);
    const char *enc[] = {"astcenc", "-cl",      png.c_str(), astc.c_str(),
                         "8x8",     "-fastest", "-silent",   nullptr};
    char *text = nullptr;
    if (kiv_run(enc, nullptr, nullptr, &text) != 0)
        return 1;
    free(text);
    const std::vector<uint8_t> file = get_bytes(astc);
    // An .astc file starts with a 16-byte header that the decoder must not see as a block. The
    // check also keeps the iterator below inside the vector.
    if (file.size() < 16)
        return 1;
    const uint32_t nx = W / 8;
    const std::vector<uint8_t> blocks(file.begin() + 16, file.end());

    vk_lock();
    // ASTC: pitch-linear blocks, rows of nx * 16 bytes.
    mem_write(CPU, blocks.data(), blocks.size());
    // The fourth word holds the pitch in units of 32 bytes: 256 blocks * 16 / 32 = 128. Sizes are
    // stored less one.
    uint32_t tic[8] = {0x44 | 2 << 7 | 2 << 10 | 2 << 13 | 2 << 16,
                       (uint32_t)GVA,
                       (uint32_t)(GVA >> 32) | 2u << 21,
                       nx * 16 / 32,
                       (W - 1) | 1u << 23,
                       H - 1};
    Surf *a = vk_tex_from_tic(tic);
    if (!a)
        return 1;
    // tex_upload is called directly because a lookup through vk_tex_from_tic skips the upload
    // while memory is unchanged. vk_finish belongs inside the timed call, or the rate would leave
    // out work still queued.
    const double astc_gpu = rate(3.0, [&] {
        vk_frame_check();
        tex_upload(a);
        vk_finish();
    });

    // RGBA8 block-linear, 16 GOBs per block.
    std::vector<uint8_t> pattern((size_t)W * H * 4);
    for (size_t i = 0; i < pattern.size(); i++)
        pattern[i] = (uint8_t)(i * 2654435761u >> 13);
    mem_write(CPU + 0x1000000, pattern.data(), pattern.size());
    // 4 << 3 is the block height as a power of two: 16 GOBs of 8 rows, so 2048 rows make 16 whole
    // blocks and no padding.
    uint32_t tic2[8] = {0x08 | 2 << 7 | 2 << 10 | 2 << 13 | 2 << 16,
                        (uint32_t)(GVA + 0x1000000),
                        (uint32_t)(GVA >> 32) | 3u << 21,
                        4 << 3,
                        (W - 1) | 1u << 23,
                        H - 1};
    Surf *t = vk_tex_from_tic(tic2);
    if (!t)
        return 1;
    const double upload = rate(3.0, [&] {
        vk_frame_check();
        tex_upload(t);
        vk_finish();
    });
    vk_unlock();

    std::vector<uint8_t> x(pattern.size(), 1), y(pattern.size());
    const double copy = rate(2.0, [&] {
        memcpy(y.data(), x.data(), x.size());
        // Reads the copy and changes the source, so the compiler cannot drop the memcpy as
        // repeated or unused. y[7] stays 1, so it is x[1] that counts up.
        x[y[7]]++;
    });
    const double cpu1 = astcenc_rate(astc, ktx, "1"), cpun = astcenc_rate(astc, ktx, "4");

    // Work per call, in decimal units: 4.194 million texels and 16.777 MB. A rate of 10 calls per
    // second is thus 41.9 Mtexels/s.
    const double mt = (double)W * H / 1e6, mb = (double)W * H * 4 / 1e6;
    printf("2048x2048 textures on lavapipe\n");
    printf("  %-46s %8.1f Mtexels/s\n", "ASTC 8x8 decode, GPU decoder (upload)", astc_gpu * mt);
    printf("  %-46s %8.1f Mtexels/s  (GPU decoder / astcenc: %.2f)\n",
           "ASTC 8x8 decode, astcenc on the CPU, 1 thread", cpu1,
           cpu1 > 0 ? astc_gpu * mt / cpu1 : 0);
    printf("  %-46s %8.1f Mtexels/s  (GPU decoder / astcenc: %.2f)\n",
           "ASTC 8x8 decode, astcenc on the CPU, 4 threads", cpun,
           cpun > 0 ? astc_gpu * mt / cpun : 0);
    printf("  %-46s %8.0f MB/s      (upload / memcpy: %.3f)\n", "RGBA8 block-linear upload",
           upload * mb, upload / copy);
    printf("  %-46s %8.0f MB/s\n", "memcpy of the same bytes", copy * mb);
    // Flushed by hand, so the report does not depend on what plat_exit_now does with stdio's
    // buffers.
    fflush(stdout);
    plat_exit_now(0);
}

// Throughput of a 1920 x 1080 RGBA8 block-linear render target (16 GOBs per block) moving
// between guest memory and its image on lavapipe (scripts/bench-vk-surf.sh): a reload
// (guest memory read, rows unswizzled into the staging ring, copied into the image, waited
// for) and a write-back (image copied to the readback buffer and waited for, rows swizzled,
// guest memory written), beside a plain memcpy of the same bytes. One process, side by side.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "common/lavapipe.h"
#include "nx/gpu/vk/surfaces.h"
#include "nx/gpu/vk/vk.h"
#include "nx/hle/services/nvdrv.h"
#include "nx/memory/memory.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/platform/platform.h"
#include "nx/runtime/runtime.h"

static double now_s(void)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// Runs fn until at least `seconds` passed; calls per second.
template <class F>
static double rate(double seconds, F fn)
{
    for (int i = 0; i < 3; i++)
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

int main()
{
    use_lavapipe();
    unsetenv("KIV_VK_VALIDATION");
    const uint64_t CPU = 0x40000000, GVA = 0x500000000, SIZE = 0x1000000;
    mem_init();
    if (mem_map(CPU, SIZE, MS_NORMAL, PERM_RW) || gmmu_map(GVA, CPU, SIZE))
        return 1;
    g_opt_headless = 1;
    video_init("surface bench");
    vk_lock();

    const uint32_t W = 1920, H = 1080;
    const double mb = (double)W * H * 4 / 1e6;
    std::vector<uint8_t> pattern((size_t)SIZE);
    for (size_t i = 0; i < pattern.size(); i++)
        pattern[i] = (uint8_t)(i * 2654435761u >> 13);
    mem_write(CPU, pattern.data(), pattern.size());
    Surf *s = vk_rt(GVA, W, H, 0xD5, 4 << 4, 0, 0);
    if (!s)
        return 1;
    const uint64_t reloads0 = g_vk_rt_reloads, flushes0 = g_vk_rt_flushes;
    // Each turn as a draw would take it: the frame moves on after 64 submissions.
    double reload = rate(2.0, [&] {
        vk_frame_check();
        vk_rt_reload(GVA);
        vk_finish();
    });
    double writeback = rate(2.0, [&] {
        vk_frame_check();
        s->wgen++;
        vk_rt_flush(GVA);
    });
    if (g_vk_rt_reloads == reloads0 || g_vk_rt_flushes == flushes0)
        return 1;
    std::vector<uint8_t> a((size_t)W * H * 4, 1), b((size_t)W * H * 4);
    double copy = rate(2.0, [&] {
        memcpy(b.data(), a.data(), a.size());
        a[b[7] & 0xFF]++; // keep the copies
    });
    vk_unlock();
    printf("1920x1080 RGBA8 block-linear target on lavapipe (%.1f MB), 2 s each\n", mb);
    printf("  %-40s %9.0f MB/s  (memcpy is %.1f times faster)\n", "reload (guest memory to image)",
           reload * mb, copy / reload);
    printf("  %-40s %9.0f MB/s  (memcpy is %.1f times faster)\n",
           "write-back (image to guest memory)", writeback * mb, copy / writeback);
    printf("  %-40s %9.0f MB/s\n", "memcpy of the same bytes", copy * mb);
    fflush(stdout);
    plat_exit_now(0);
}

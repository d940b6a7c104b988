// Guest buffer requests per second on lavapipe (scripts/bench-vk-buffers.sh): vk_buf_get
// of one 64 KiB range in a new memory epoch every call, the range either unchanged or
// written by the CPU before every call, with write tracking on (this process) and off (a
// second run of this program with KIV_NO_WW set), beside a plain memcpy of the same 64 KiB.
// All printed from one run, with the ratios.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "common/lavapipe.h"
#include "common/utilities/run.h"
#include "nx/gpu/vk/buffers.h"
#include "nx/gpu/vk/vk.h"
#include "nx/hle/services/nvdrv.h"
#include "nx/memory/memory.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/runtime.h"

namespace {

constexpr uint64_t GUEST = 0x40000000, GVA = 0xB00000000, SIZE = 0x1000000, LEN = 0x10000;

double now_s(void)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// Calls per second of fn over at least `seconds`, after a warm-up.
template <class F>
double rate(double seconds, F fn)
{
    for (int i = 0; i < 64; i++)
        fn(i);
    double t0 = now_s(), t;
    long n = 0;
    do {
        for (int i = 0; i < 64; i++)
            fn(i);
        n += 64;
        t = now_s();
    } while (t - t0 < seconds);
    return (double)n / (t - t0);
}

// The two request rates of this process's tracking mode.
int measure(double *stable, double *written)
{
    use_lavapipe();
    unsetenv("KIV_VK_VALIDATION");
    g_opt_headless = 1;
    mem_init();
    if (mem_map(GUEST, SIZE, MS_NORMAL, PERM_RW) != 0 || gmmu_map(GVA, GUEST, SIZE) != 0)
        return 0;
    std::vector<uint8_t> fill(LEN);
    for (uint64_t i = 0; i < LEN; i++)
        fill[i] = (uint8_t)(i * 13);
    mem_write(GUEST, fill.data(), LEN);
    mem_write(GUEST + LEN, fill.data(), LEN);
    video_init("buffer bench");
    if (!g_renderer_up.load())
        return 0;
    vk_lock();
    VkBuffer b;
    uint64_t off;
    int ok = 1;
    *stable = rate(1.0, [&](int) {
        g_vk_epoch.fetch_add(1);
        ok &= vk_buf_get(GVA, LEN, &b, &off);
    });
    uint32_t word = 0;
    *written = rate(1.0, [&](int i) {
        word++;
        mem_write(GUEST + LEN + 4 * (word % 64), &word, 4);
        g_vk_epoch.fetch_add(1);
        ok &= vk_buf_get(GVA + LEN, LEN, &b, &off);
        if (i == 63) // the staged copies' frame is submitted now and then
            vk_frame_next();
    });
    vk_unlock();
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    double stable = 0, written = 0;
    if (argc > 1 && !strcmp(argv[1], "child")) {
        if (!measure(&stable, &written))
            return 1;
        printf("\nresult: %.0f %.0f\n", stable, written);
        return 0;
    }
    // Tracking off: the same measurement in a run without write watching.
    setenv("KIV_NO_WW", "1", 1);
    const char *child[] = {"/proc/self/exe", "child", nullptr};
    char *out = nullptr;
    int rc = kiv_run(child, nullptr, nullptr, &out);
    unsetenv("KIV_NO_WW");
    double stable_off = 0, written_off = 0;
    const char *res = out ? strstr(out, "\nresult: ") : nullptr;
    if (rc != 0 || !res || sscanf(res, "\nresult: %lf %lf", &stable_off, &written_off) != 2) {
        fprintf(stderr, "vk_buffers_bench: the run without write tracking failed (%d)\n", rc);
        return 1;
    }
    free(out);
    if (!measure(&stable, &written)) {
        fprintf(stderr, "vk_buffers_bench: the run with write tracking failed\n");
        return 1;
    }
    if (vk_ww_state() != 1)
        fprintf(stderr, "vk_buffers_bench: write tracking did not come on here\n");
    std::vector<uint8_t> src(LEN, 7), dst(LEN);
    volatile uint8_t sink = 0;
    double copy = rate(1.0, [&](int i) {
        src[i] = (uint8_t)i;
        memcpy(dst.data(), src.data(), LEN);
        sink = sink + dst[(size_t)i * 97];
    });
    printf("vk_buf_get of one 64 KiB range, a new memory epoch every call (calls per second):\n");
    printf("  %-34s %12.0f\n", "memcpy of 64 KiB", copy);
    struct {
        const char *name;
        double v;
    } rows[] = {{"stable, write tracking on", stable},
                {"stable, write tracking off", stable_off},
                {"written every call, tracking on", written},
                {"written every call, tracking off", written_off}};
    for (const auto &r : rows)
        printf("  %-34s %12.0f   memcpy / this = %.2f\n", r.name, r.v, copy / r.v);
    return 0;
}

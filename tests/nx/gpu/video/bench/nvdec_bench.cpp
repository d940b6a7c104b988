// NVDEC decoding speed (scripts/bench-video.sh): an H.264 stream sent picture by picture as
// NVDEC jobs through the GPU driver service, as a game's library sends them, from the first
// submission to the last fence. Prints the best of five passes as
// "bench FRAMES WALL_SECONDS CPU_SECONDS" (the CPU time of the one thread that submits and
// decodes: the machine's load does not count in it).
//   troq_nvdec_bench pattern W H FRAMES OUT.y4m   the test pattern to encode
//   troq_nvdec_bench STREAM.264 W H               the timed passes
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <time.h>

#include <string>

#include "common/tmp_dir.h"
#include "nx/gpu/video/nvdec_submitter.h"

namespace {

std::string g_stream;
uint32_t g_w, g_h;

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

} // namespace

int main(int argc, char **argv)
{
    if (argc == 6 && strcmp(argv[1], "pattern") == 0)
        return put_file(argv[5], pattern_y4m((uint32_t)atoi(argv[2]), (uint32_t)atoi(argv[3]),
                                             (uint32_t)atoi(argv[4])))
                   ? 0
                   : 1;
    if (argc != 4) {
        fprintf(stderr, "usage: troq_nvdec_bench STREAM.264 WIDTH HEIGHT\n");
        return 2;
    }
    g_stream = argv[1];
    g_w = (uint32_t)atoi(argv[2]);
    g_h = (uint32_t)atoi(argv[3]);
    int gargc = 2;
    const char *gargv[] = {argv[0], "--gtest_brief=1", nullptr};
    testing::InitGoogleTest(&gargc, (char **)gargv);
    return RUN_ALL_TESTS();
}

// The decode table is built by the first caller while others wait; this program's only test
// is the first use of the decoder, from several threads at once.
#include "nx/gpu/shader/decode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(ShaderDecodeThreads, FirstUseFromManyThreads)
{
    // Words assembled by hand so nothing decodes before the threads start.
    const uint64_t exit_word = 0xE30000000007000Full;
    const uint64_t isetp_word = 0x5B60000000070000ull;
    std::atomic<int> go{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            while (!go.load())
                std::this_thread::yield();
            for (int k = 0; k < 1000; k++) {
                const Op *a = decode(exit_word);
                const Op *b = decode(isetp_word);
                if (!a || a->id != O_EXIT || !b || b->id != O_ISETP_R)
                    wrong++;
            }
        });
    go = 1;
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace

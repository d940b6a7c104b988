// Decode speed of the AArch32 decoders beside the AArch64 decoder, in one run: nanoseconds
// per word (best of five passes) over the same random words, and over the words each
// decoder accepts. Run by scripts/bench-arm-decode.sh; never by the test pass.
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <random>
#include <vector>

#include "common/cpu/aarch64/aarch64.h"
#include "common/cpu/arm/arm_decode.h"

namespace {

// Times each decoder over the same random words and over the words it accepts, then prints
// nanoseconds per word and the ratio to the AArch64 decoder. Small wrappers turn each decoder's
// result into a number, which ns_per_word sums and adds to this volatile, so that the compiler
// cannot drop the decoding as unused.
volatile uint64_t g_sink;

double now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e9 + t.tv_nsec;
}

template <typename F>
double ns_per_word(const std::vector<uint32_t> &words, F decode)
{
    // The fastest pass is kept, since interruptions by other work can only make a pass slower.
    double best = 1e30;
    for (int pass = 0; pass < 5; pass++) {
        uint64_t sum = 0;
        const double t0 = now_ns();
        for (uint32_t w : words)
            sum += decode(w);
        // The clock is read before the sum is stored, and the figure includes the cost of the loop
        // itself.
        const double t = (now_ns() - t0) / words.size();
        g_sink = g_sink + sum;
        best = std::min(best, t);
    }
    return best;
}

uint64_t a64(uint32_t w)
{
    return (uint64_t)kiv_a64_decode(w)->kind;
}
uint64_t a32(uint32_t w)
{
    return kiv_a32_decode(w);
}
uint64_t vector(uint32_t w)
{
    KivArmVector v;
    return kiv_arm_vector_decode(w, &v) ? v.op : 0;
}
uint64_t thumb(uint32_t w)
{
    // The low half of the word is the first halfword, the high half the second.
    KivThumb t;
    return kiv_thumb_decode(w & 0xFFFF, w >> 16, &t) + t.shape;
}

} // namespace

int main()
{
    const size_t n = 4000000;
    // A fixed seed gives the same words in every run, so that runs can be compared.
    std::mt19937 rng(0xBE7C4);
    std::vector<uint32_t> random(n);
    for (uint32_t &w : random)
        w = rng();
    auto accepted = [&](auto ok) {
        std::vector<uint32_t> v;
        for (uint32_t w : random)
            if (ok(w))
                v.push_back(w);
        while (v.size() < n) // the same count as the random set
            v.insert(v.end(), v.begin(), v.begin() + std::min(v.size(), n - v.size()));
        return v;
    };
    const auto a64_ok =
        accepted([](uint32_t w) { return kiv_a64_decode(w)->kind != KIV_FLOW_UNDEF; });
    const auto a32_ok = accepted([](uint32_t w) { return kiv_a32_decode(w) != KIV_A32_UNDEFINED; });
    // Only a return value of 1 counts as accepted here, whereas the timed wrapper takes any
    // nonzero result.
    const auto vec_ok = accepted([](uint32_t w) {
        KivArmVector v;
        return kiv_arm_vector_decode(w, &v) == 1;
    });
    const auto thumb_ok = accepted([](uint32_t w) {
        KivThumb t;
        return kiv_thumb_decode(w & 0xFFFF, w >> 16, &t) != 0;
    });
    kiv_a64_decode(0); // builds the AArch64 decoder's index outside the timing

    struct Row {
        const char *name;
        double random, valid;
    };
    const Row rows[] = {
        {"AArch64 (kiv_a64_decode)", ns_per_word(random, a64), ns_per_word(a64_ok, a64)},
        {"A32 (kiv_a32_decode)", ns_per_word(random, a32), ns_per_word(a32_ok, a32)},
        {"VFP/SIMD (kiv_arm_vector_decode)", ns_per_word(random, vector),
         ns_per_word(vec_ok, vector)},
        {"Thumb (kiv_thumb_decode)", ns_per_word(random, thumb), ns_per_word(thumb_ok, thumb)},
    };
    printf("%-34s %14s %10s %14s %10s\n", "decoder", "random ns/w", "x AArch64", "accepted ns/w",
           "x AArch64");
    // Ratios are taken against rows[0], so the AArch64 row must stay first; 2.00 means twice its
    // time per word.
    for (const Row &r : rows)
        printf("%-34s %14.2f %10.2f %14.2f %10.2f\n", r.name, r.random, r.random / rows[0].random,
               r.valid, r.valid / rows[0].valid);
    return 0;
}

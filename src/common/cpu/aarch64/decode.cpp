/* The AArch64 decoder over the generated instruction table.
 *
 * The table itself (the case arrays and `patterns`) is generated at build time into
 * a64_table.inc. Decoding looks up the candidate patterns of the word's top 11 bits (at
 * most 7), takes the first whose mask matches, applies that pattern's reserved-encoding
 * check and concatenates its fields into the case index. The bucket index is built once
 * under std::call_once, so decoding is safe from any thread from the first call on. */
#include "common/cpu/aarch64/a64_internal.h"

#include <atomic>
#include <mutex>

#include "a64_table.inc"

static_assert(sizeof patterns / sizeof patterns[0] == KIV_A64_PATTERNS, "pattern count");

static uint8_t bucket_sizes[2048];
static uint8_t buckets[2048][KIV_A64_PATTERNS];
static std::atomic<bool> buckets_ready;
static std::once_flag g_buckets_once;

static void build_buckets()
{
    for (uint32_t top = 0; top < 2048; top++) {
        for (unsigned i = 0; i < KIV_A64_PATTERNS; i++) {
            const KivA64Pattern &p = patterns[i];
            if ((p.mask & (top << 21)) == (p.mask & p.value & 0xFFE00000u))
                buckets[top][bucket_sizes[top]++] = (uint8_t)i;
        }
    }
    buckets_ready.store(true, std::memory_order_release);
}

static void ensure_buckets()
{
    if (!buckets_ready.load(std::memory_order_acquire))
        std::call_once(g_buckets_once, build_buckets);
}

/* The reserved-encoding checks: the word is accepted when the condition holds. */
static bool check_ok(unsigned check, uint32_t w)
{
    switch (check) {
#define KIV_A64_CHECK_CASE(n, cond)                                                                \
    case n: return (cond);
        KIV_A64_CHECKS(KIV_A64_CHECK_CASE)
#undef KIV_A64_CHECK_CASE
    default: return true;
    }
}

const KivA64Pattern *kiv_a64_patterns(unsigned *count)
{
    if (count)
        *count = KIV_A64_PATTERNS;
    return patterns;
}

const KivA64Case *kiv_a64_decode(uint32_t w)
{
    ensure_buckets();
    uint32_t top = w >> 21;
    for (unsigned k = 0; k < bucket_sizes[top]; k++) {
        const KivA64Pattern &p = patterns[buckets[top][k]];
        if ((w & p.mask) != p.value)
            continue;
        if (!check_ok(p.validation, w))
            return &undefined_case;
        unsigned idx = 0;
        for (unsigned f = 0; f < p.field_count; f++)
            idx = (idx << p.fields[f].width) |
                  ((w >> p.fields[f].lo) & ((1u << p.fields[f].width) - 1));
        return &p.cases[idx];
    }
    return &undefined_case;
}

const KivA64Pattern *kiv_a64_case_pattern(const KivA64Case *cs, unsigned *index)
{
    for (const KivA64Pattern &p : patterns) {
        uintptr_t a = (uintptr_t)cs, lo = (uintptr_t)p.cases;
        if (a >= lo && a < lo + p.case_count * sizeof(KivA64Case)) {
            if (index)
                *index = (unsigned)((a - lo) / sizeof(KivA64Case));
            return &p;
        }
    }
    if (index)
        *index = 0;
    return nullptr;
}

uint64_t kiv_a64_target(uint32_t w, uint64_t pc)
{
    int64_t field;
    if ((w >> 26 & 31) == 5)
        field = (int32_t)(w << 6) >> 6;
    else if ((w >> 25 & 63) == 0x1B)
        field = (int32_t)(w << 13) >> 18;
    else
        field = (int32_t)(w << 8) >> 13;
    return pc + (uint64_t)field * 4;
}

void kiv_a64_buckets(const uint8_t **sizes, const uint8_t (**rows)[KIV_A64_PATTERNS])
{
    ensure_buckets();
    *sizes = bucket_sizes;
    *rows = buckets;
}

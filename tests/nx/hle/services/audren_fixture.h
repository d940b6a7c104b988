// Guest memory for the audio renderer's tests: one mapped region per process, holding the
// update and status buffers and a case's pool (audren_run.h), and IPC buffers above them.
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "nx/hle/services/audren_run.h"
#include "nx/memory/memory.h"

constexpr uint64_t AR_REGION = 0x10000000, AR_REGION_SIZE = 0x800000;
// IPC buffers of the service tests, above what the case player uses.
constexpr uint64_t AR_IPC = AR_REGION + AR_PLAY_SPAN + 0x10000;

inline uint64_t ar_region()
{
    static const uint64_t r = [] {
        mem_init();
        EXPECT_EQ(mem_map(AR_REGION, AR_REGION_SIZE, MS_NORMAL, PERM_RW), 0);
        return AR_REGION;
    }();
    return r;
}

// Compares rendered samples with the model's, naming the first few that differ by frame,
// input and sample.
inline void ar_expect_samples(const std::vector<int16_t> &got, const std::vector<int16_t> &want,
                              int tolerance, uint32_t inputs, uint32_t frame = 240)
{
    ASSERT_EQ(got.size(), want.size());
    int shown = 0;
    size_t bad = 0;
    for (size_t i = 0; i < got.size(); i++) {
        if (abs(got[i] - want[i]) <= tolerance)
            continue;
        bad++;
        if (shown++ < 5) {
            size_t f = i / (inputs * frame), in = i / frame % inputs, k = i % frame;
            ADD_FAILURE() << "frame " << f << " input " << in << " sample " << k << ": got "
                          << got[i] << ", the model says " << want[i];
        }
    }
    EXPECT_EQ(bad, 0u) << "samples that differ, of " << got.size();
}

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

// One renderer state driven by hand: graphs in, frames out, statuses read back.
struct ArLive {
    ArCfg cfg;
    ARState *st = nullptr;
    const uint64_t in = AR_REGION, out = AR_REGION + 0x10000, base = AR_REGION + 0x20000;
    std::vector<int16_t> stereo;

    explicit ArLive(const ArCfg &c) : cfg(c), stereo(2 * (size_t)c.frame)
    {
        ar_region();
        nn_audio_detail_AudioRendererParameterInternal p = ar_open_params(c);
        st = audren_state_new(&p);
        EXPECT_TRUE(st);
        std::vector<uint8_t> zero(arcases::STRAY + 0x10000);
        mem_write(base, zero.data(), zero.size());
    }
    ~ArLive() { audren_state_free(st); }
    ArLive(const ArLive &) = delete;
    ArLive &operator=(const ArLive &) = delete;

    void load(const arcases::Img &img) { mem_write(base, img.b.data(), img.b.size()); }
    // Sends an update of these bytes; in_size 0 gives their own size.
    int send_bytes(const std::vector<uint8_t> &b, uint64_t in_size = 0, uint64_t out_size = 0x10000)
    {
        mem_write(in, b.data(), b.size());
        return audren_state_update(st, in, in_size ? in_size : b.size(), out, out_size);
    }
    int send(const ArGraph &g, uint64_t in_size = 0, uint64_t out_size = 0x10000)
    {
        return send_bytes(ar_build(g, base), in_size, out_size);
    }
    std::vector<uint8_t> status(size_t n = 0x1000)
    {
        std::vector<uint8_t> s(n);
        mem_read(s.data(), out, n);
        return s;
    }
    int frame() { return audren_frame(st, stereo.data()); }
    // A sample of the final mix's buffer b after the last frame.
    float mixed(uint32_t b, uint32_t k) const
    {
        return st->buf[(size_t)st->frame * ((uint32_t)st->mix[0].offset + b) + k];
    }
};

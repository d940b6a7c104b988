// Audio renderer cost, for scripts/bench-audio.sh: 24 looping voices at 32 kHz resampled
// with four taps to 48 kHz, panned into a stereo final mix with a reverb on it, a device
// sink and a circular-buffer sink, rendered frame by frame (240 samples, 5 ms) through the
// renderer's state; beside it a plain float mix of the same samples (a gain per voice and
// side, no resampling, no effect) into the same stereo frames. Prints the cost of one
// 5 ms frame of each (the best of five passes of 4000 frames) as a fraction of the 5 ms.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "nx/hle/services/audren_run.h"

using arcases::Builder;

static constexpr uint64_t REGION = 0x10000000;
static constexpr int VOICES = 24, FRAMES = 4000, PASSES = 5;

static double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int main()
{
    mem_init();
    if (mem_map(REGION, AR_PLAY_SPAN, MS_NORMAL, PERM_RW) != 0) {
        fprintf(stderr, "bench audren: could not map guest memory\n");
        return 1;
    }
    const uint64_t in = REGION, out = REGION + 0x10000, base = REGION + 0x20000;
    ArCfg c = arcases::cfg(VOICES, 1, 11);
    Builder b("bench", c, 4, 2);
    std::vector<std::vector<int16_t>> voices;
    std::vector<float> gl, gr;
    for (int v = 0; v < VOICES; v++) {
        voices.push_back(arcases::tones(32000, 100 + v));
        ArVoiceDesc &d = b.voice(v, 1, (uint32_t)v, 0);
        d.rate = 32000;
        d.pitch = 1.0f + 0.01f * (float)v;
        d.quality = 0;
        d.volume = 0.05f;
        d.wave[0] = Builder::wave(b.img.vec(voices.back()), 64000, 32000);
        d.wave[0].loop = 1;
        d.wave[0].loop_count = -1;
        d.wave_count = 1;
        float pan = (float)v / (VOICES - 1);
        b.g.res[v].mix[0] = 1 - pan;
        b.g.res[v].mix[1] = pan;
        gl.push_back(0.05f * (1 - pan));
        gr.push_back(0.05f * pan);
    }
    ArEffectDesc &e = arcases::effect(b, 0, 4);
    arcases::route(e, {0, 1}, {0, 1});
    arcases::counts(e, 2);
    const int32_t words[] = {48 << 14, 1,    13107, 10 << 14, 1,     11469,
                             24576,    8192, 4915,  9830,     14746, 8192};
    for (int i = 0; i < 12; i++)
        ar_put<int32_t>(e.p + 16 + 4 * i, words[i]);
    b.g.sinks[1].type = 1;
    b.g.sinks[1].in_use = 1;
    ar_put<uint32_t>(b.g.sinks[1].p + 256, 2);
    b.g.sinks[1].p[261] = 1;
    mem_write(base, b.img.b.data(), b.img.b.size());
    std::vector<uint8_t> u = ar_build(b.g, base);
    mem_write(in, u.data(), u.size());
    nn_audio_detail_AudioRendererParameterInternal p = ar_open_params(c);
    ARState *st = audren_state_new(&p);
    if (!st || audren_state_update(st, in, u.size(), out, 0x10000) != 0) {
        fprintf(stderr, "bench audren: the graph was refused\n");
        return 1;
    }
    std::vector<int16_t> stereo(480);
    for (int f = 0; f < 100; f++)
        audren_frame(st, stereo.data());
    double best = 1e9;
    for (int pass = 0; pass < PASSES; pass++) {
        double t0 = now_s();
        for (int f = 0; f < FRAMES; f++)
            audren_frame(st, stereo.data());
        best = std::min(best, now_s() - t0);
    }
    audren_state_free(st);

    // The plain mix: each voice's samples times its two gains, summed, saturated.
    std::vector<float> mix(480);
    size_t pos = 0;
    double plain = 1e9;
    int64_t checksum = 0;
    for (int pass = 0; pass < PASSES; pass++) {
        double t0 = now_s();
        for (int f = 0; f < FRAMES; f++) {
            std::fill(mix.begin(), mix.end(), 0.0f);
            for (int v = 0; v < VOICES; v++) {
                const int16_t *s = voices[v].data();
                for (int k = 0; k < 240; k++) {
                    float x = (float)s[(pos + k) % 32000];
                    mix[2 * k] += x * gl[v];
                    mix[2 * k + 1] += x * gr[v];
                }
            }
            for (int k = 0; k < 480; k++)
                stereo[k] = ar_sat16(mix[k]);
            checksum += stereo[7];
            pos = (pos + 240) % 32000;
        }
        plain = std::min(plain, now_s() - t0);
    }
    double frame_us = best / FRAMES * 1e6, plain_us = plain / FRAMES * 1e6;
    printf("renderer: 24 voices, 4-tap from 32 kHz, reverb   %8.1f us a 5 ms frame  %6.2f%% of "
           "one core\n",
           frame_us, frame_us / 5000 * 100);
    printf("plain float mix of the same samples            %8.1f us a 5 ms frame  %6.2f%% of "
           "one core\n",
           plain_us, plain_us / 5000 * 100);
    printf("ratio (renderer / plain mix)                    %8.2f\n", frame_us / plain_us);
    return checksum == 0x7FFFFFFFFFFFFFFF; // keeps the plain mix from being optimised away
}

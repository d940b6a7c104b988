// Plays a case of audren_cases.h through the renderer's state directly, one frame at a
// time, the way the audio clock and a game would: the initial update, then before every
// frame the steps that are due (or else a poll), and after it the game's side of an aux
// effect (the send ring copied into the return ring, a fixed number of frames later).
#pragma once

#include <string.h>

#include <vector>

#include "nx/hle/services/audren.h"
#include "nx/hle/services/audren_cases.h"
#include "nx/memory/memory.h"

struct ArPlayed {
    uint32_t rc = 0; // the initial update's answer
    std::vector<uint32_t> step_rc;
    ArRun run;
    std::vector<int16_t> circ, stereo;
    std::vector<int32_t> capture; // the ring, then the info words at 64
    uint64_t played = 0;
    uint32_t consumed = 0;
    uint64_t digest = 0; // of every status, the circular buffer, the stereo frames, the ring
};

// Guest memory the player needs from region on (the caller maps it): updates, statuses,
// then the case's base with its pool and the stray address beyond.
constexpr uint64_t AR_PLAY_SPAN = 0x20000 + 0x400000;

inline uint32_t ar_console_rc(int r)
{
    return r == 0 ? 0 : r == -41 ? 21145 : r == -4 ? 2201 : 1177;
}

inline std::vector<uint8_t> ar_relocate(std::vector<uint8_t> b, const std::vector<uint32_t> &rel,
                                        uint64_t base)
{
    for (uint32_t r : rel)
        ar_put<uint64_t>(b.data() + r, ar_get<uint64_t>(b.data() + r) + base);
    return b;
}

inline nn_audio_detail_AudioRendererParameterInternal ar_open_params(const ArCfg &c)
{
    nn_audio_detail_AudioRendererParameterInternal p;
    std::vector<uint8_t> b = ar_params(c);
    memcpy(&p, b.data(), sizeof p);
    return p;
}

inline ArPlayed ar_play(const ArCase &c, uint64_t region)
{
    ArPlayed r;
    uint64_t in = region, out = region + 0x10000, base = region + 0x20000;
    std::vector<uint8_t> pool(arcases::STRAY + 0x10000, 0);
    memcpy(pool.data(), c.image.data(), c.image.size());
    // What lies outside the pool is loud: a renderer that read it could not hide it.
    for (size_t i = arcases::STRAY; i < pool.size(); i += 2)
        ar_put<int16_t>(pool.data() + i, 30000);
    mem_write(base, pool.data(), pool.size());
    nn_audio_detail_AudioRendererParameterInternal p = ar_open_params(c.cfg);
    ARState *st = audren_state_new(&p);
    if (!st) {
        r.rc = 1177;
        return r;
    }
    std::vector<uint8_t> status(0x10000);
    auto send = [&](const std::vector<uint8_t> &bytes, const std::vector<uint32_t> &rel,
                    uint32_t size) {
        std::vector<uint8_t> b = ar_relocate(bytes, rel, base);
        mem_write(in, b.data(), b.size());
        int rc = audren_state_update(st, in, size ? size : b.size(), out, status.size());
        mem_read(status.data(), out, status.size());
        r.digest = ar_fnv(status.data(), ar_status_size(c.cfg), r.digest);
        return ar_console_rc(rc);
    };
    r.rc = send(c.initial, c.initial_rel, 0);
    std::vector<uint8_t> poll = c.poll;
    std::vector<uint32_t> poll_rel = c.poll_rel;
    size_t next = 0;
    std::vector<int16_t> stereo((size_t)c.cfg.frame * 2);
    uint32_t ch_frame = c.aux_ch * c.cfg.frame;
    for (uint32_t f = 0; f < c.frames; f++) {
        bool stepped = false;
        while (next < c.steps.size() && c.steps[next].at <= f) {
            const ArStep &s = c.steps[next++];
            r.step_rc.push_back(send(s.bytes, s.relocs, s.send));
            r.run.at.push_back(f);
            if (!s.poll.empty()) {
                poll = s.poll;
                poll_rel = s.poll_rel;
            }
            stepped = true;
        }
        if (!stepped)
            send(poll, poll_rel, 0);
        memset(stereo.data(), 0, stereo.size() * 2);
        audren_frame(st, stereo.data());
        if (c.device)
            r.stereo.insert(r.stereo.end(), stereo.begin(), stereo.end());
        if (c.aux_lat && (uint64_t)(f + c.aux_lat + 1) * ch_frame <= c.aux_len) {
            std::vector<uint8_t> frame(4ull * ch_frame);
            mem_read(frame.data(), base + c.aux_send + 128 + 4ull * f * ch_frame, frame.size());
            mem_write(base + c.aux_ret + 128 + 4ull * (f + c.aux_lat) * ch_frame, frame.data(),
                      frame.size());
        }
    }
    r.run.frames = c.frames;
    send(poll, poll_rel, 0);
    uint64_t vstat = out + 64 + 16ull * (c.cfg.effects + 4 * c.cfg.voices);
    mem_read(&r.played, vstat, 8);
    mem_read(&r.consumed, vstat + 8, 4);
    r.circ.resize((size_t)c.frames * c.inputs * c.cfg.frame);
    mem_read(r.circ.data(), base + c.circ, r.circ.size() * 2);
    r.digest = ar_fnv(r.circ.data(), r.circ.size() * 2, r.digest);
    r.digest = ar_fnv(r.stereo.data(), r.stereo.size() * 2, r.digest);
    if (c.capture) {
        r.capture.resize(c.capture_len + 4);
        mem_read(r.capture.data(), base + c.capture + 128, 4ull * c.capture_len);
        mem_read(r.capture.data() + c.capture_len, base + c.capture + 64, 16);
        r.digest = ar_fnv(r.capture.data(), r.capture.size() * 4, r.digest);
    }
    audren_state_free(st);
    return r;
}

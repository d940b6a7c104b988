// H.264 streams of our own for the video tests: a moving test pattern made here, encoded by
// Debian's x264 command with the options a case names, and decoded by ffmpeg (libavcodec's
// decoder on one thread, the oracle) into raw 4:2:0 frames in display order.
//
// Streams are made once per test program and kept in a folder that lasts until it ends.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/tmp_dir.h"
#include "common/utilities/run.h"

namespace vidtest {

struct StreamSpec {
    std::string name; // also the file name
    uint32_t w, h, frames;
    std::vector<std::string> x264; // encoder options
};

// One decoded frame, cropped to the stream's picture: planar Y, U and V.
struct Frame {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> y, u, v;
};

// The pattern: a texture that pans, a square that moves across it and a little noise, so
// that the encoder has motion, residuals and flat areas to code.
inline std::string pattern_y4m(uint32_t w, uint32_t h, uint32_t frames)
{
    std::string out =
        "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + " F25:1 Ip A1:1 C420jpeg\n";
    uint32_t seed = 12345;
    auto noise = [&] {
        seed = seed * 1103515245 + 12345;
        return (int)(seed >> 16 & 7) - 3;
    };
    uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    for (uint32_t t = 0; t < frames; t++) {
        out += "FRAME\n";
        uint32_t bx = (7 * t) % (w > 32 ? w - 32 : 1), by = (5 * t) % (h > 32 ? h - 32 : 1);
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                int v =
                    ((x + 2 * t) * 3 + (y + t) * 2) % 200 + (((x + 2 * t) / 16 + y / 16) % 2) * 40;
                if (x >= bx && x < bx + 32 && y >= by && y < by + 32)
                    v = 230 - (int)((x - bx) * 4);
                v += noise();
                out += (char)(uint8_t)std::min(255, std::max(0, v));
            }
        for (int plane = 0; plane < 2; plane++)
            for (uint32_t y = 0; y < ch; y++)
                for (uint32_t x = 0; x < cw; x++)
                    out += (char)(uint8_t)(plane ? 96 + ((y + 3 * t) & 63) : 96 + ((x + t) & 63));
    }
    return out;
}

// Runs a tool; fails the test with its output when it does not end with status 0.
inline bool run_tool(const std::vector<std::string> &args)
{
    std::vector<const char *> argv;
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    char *out = nullptr;
    int st = kiv_run(argv.data(), nullptr, nullptr, &out);
    if (st != 0)
        ADD_FAILURE() << args[0] << " ended with status " << st << ":\n" << (out ? out : "");
    free(out);
    return st == 0;
}

struct Stream {
    std::vector<uint8_t> bytes; // Annex B, as x264 wrote it
    std::vector<Frame> frames;  // ffmpeg's decoding, in display order
    bool ok = false;
};

inline const Stream &stream(const StreamSpec &desc)
{
    static std::map<std::string, Stream> made;
    auto it = made.find(desc.name);
    if (it != made.end())
        return it->second;
    Stream &s = made[desc.name];
    static std::string dir = lasting_tmp_dir("video-streams");
    std::string y4m = dir + desc.name + ".y4m", es = dir + desc.name + ".264",
                raw = dir + desc.name + ".yuv";
    if (!put_file(y4m, pattern_y4m(desc.w, desc.h, desc.frames)))
        return s;
    std::vector<std::string> enc = {"x264", "--quiet", "--threads", "1", "--no-progress"};
    enc.insert(enc.end(), desc.x264.begin(), desc.x264.end());
    enc.insert(enc.end(), {"-o", es, y4m});
    if (!run_tool(enc) ||
        !run_tool({"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", es, "-fps_mode",
                   "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-y", raw}))
        return s;
    s.bytes = get_bytes(es);
    std::vector<uint8_t> yuv = get_bytes(raw);
    uint32_t cw = (desc.w + 1) / 2, ch = (desc.h + 1) / 2;
    size_t fsize = (size_t)desc.w * desc.h + 2 * (size_t)cw * ch;
    for (size_t at = 0; at + fsize <= yuv.size(); at += fsize) {
        Frame f;
        f.w = desc.w;
        f.h = desc.h;
        const uint8_t *p = yuv.data() + at;
        f.y.assign(p, p + (size_t)desc.w * desc.h);
        p += f.y.size();
        f.u.assign(p, p + (size_t)cw * ch);
        p += f.u.size();
        f.v.assign(p, p + (size_t)cw * ch);
        s.frames.push_back(std::move(f));
    }
    s.ok = s.frames.size() == desc.frames && !s.bytes.empty();
    EXPECT_EQ(s.frames.size(), desc.frames) << desc.name << ": ffmpeg's frames";
    return s;
}

} // namespace vidtest

// The program on a game made from our own sources that makes sound: the game plays a
// stereo sweep through "audout:u" and decodes Opus packets through "hwopus". SDL's disk
// driver stands in for the sound card, so what the host would hear is read back from its
// file; the Opus packets and their reference decoding come from opusenc and opusdec.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <map>
#include <string>
#include <vector>

#include "common/tmp_dir.h"
#include "common/xvfb.h"
#include "nx/hle/services/ogg_opus.h"

namespace {

void put32(std::string &s, size_t at, uint32_t v)
{
    if (s.size() < at + 4)
        s.resize(at + 4);
    memcpy(&s[at], &v, 4);
}

uint32_t get32(const std::string &s, size_t at)
{
    uint32_t v;
    memcpy(&v, s.data() + at, 4);
    return v;
}

int run(const std::string &cmd)
{
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string q(const std::string &s)
{
    return "'" + s + "'";
}

// The audio-out sweep: stereo, 100 Hz to 6 kHz in 0.4 s; no sample is silent at its ends.
std::vector<int16_t> sweep(int frames)
{
    std::vector<int16_t> v(2 * (size_t)frames);
    double phase = 0.5;
    for (int i = 0; i < frames; i++) {
        double f = 100 + 5900.0 * i / frames;
        phase += 2 * M_PI * f / 48000;
        v[2 * i] = (int16_t)lrint(16000 * sin(phase));
        v[2 * i + 1] = (int16_t)lrint(12000 * cos(phase * 1.5));
    }
    v[0] = v[1] = 9000;
    v[v.size() - 2] = v[v.size() - 1] = -9000;
    return v;
}

// Tones below 2 kHz, different per channel, 0.5 s at 48 kHz.
std::vector<int16_t> tones(int channels)
{
    std::vector<int16_t> v((size_t)channels * 24000);
    for (int i = 0; i < 24000; i++)
        for (int c = 0; c < channels; c++) {
            double t = i / 48000.0;
            double x = 0.3 * sin(2 * M_PI * (220 + 110 * c) * t) +
                       0.2 * sin(2 * M_PI * (700 + 150 * c) * t + c) +
                       0.1 * sin(2 * M_PI * 1500 * t * (1 + 0.1 * c));
            v[(size_t)i * channels + c] = (int16_t)lrint(x * 32767);
        }
    return v;
}

struct Case {
    uint32_t rate, channels, frames;
};

struct GameRun {
    int status = -1;
    std::string out;
};

} // namespace

TEST(AudioGame, PlaysTheSweepAndDecodesOpusLikeOpusdec)
{
    TmpDir root{"audiogame"};
    std::string game = root.path + "/Game", romfs = game + "/Game_data/romfs";
    kiv_mkdirs((root.path + "/home").c_str());
    kiv_copy_tree(TROQ_AUDIO_GAME, game.c_str());
    kiv_mkdirs(romfs.c_str());

    // The data file: header, the sweep, the Opus cases, their packets and references.
    const int SWEEP = 19200, BUFFERS = 6;
    std::vector<int16_t> sw = sweep(SWEEP);
    std::string data(48, '\0');
    memcpy(&data[0], "AUDT", 4);
    put32(data, 4, 0x3F800000); // gain 1.0
    put32(data, 8, SWEEP);
    put32(data, 12, BUFFERS);
    put32(data, 16, (uint32_t)data.size());
    data.append((const char *)sw.data(), sw.size() * 2);

    struct Layout {
        int channels, kbps;
    } layouts[] = {{1, 64}, {2, 96}, {4, 192}};
    std::vector<std::string> case_rows;
    std::string blobs;
    std::vector<Case> cases;
    for (const Layout &l : layouts) {
        std::vector<int16_t> pcm = tones(l.channels);
        std::string raw = root / ("in" + std::to_string(l.channels) + ".raw"),
                    opus = root / ("in" + std::to_string(l.channels) + ".opus");
        ASSERT_TRUE(put_file(raw, std::string((const char *)pcm.data(), pcm.size() * 2)));
        ASSERT_EQ(run("opusenc --quiet --raw --raw-rate 48000 --raw-chan " +
                      std::to_string(l.channels) + " --bitrate " + std::to_string(l.kbps) + " " +
                      q(raw) + " " + q(opus)),
                  0)
            << "opusenc (opus-tools) is needed";
        OggOpus o;
        ASSERT_TRUE(parse_ogg(get_file(opus), &o)) << opus;
        ASSERT_EQ(o.channels, l.channels);
        std::string packets;
        for (const std::string &p : o.packets) {
            uint32_t n = (uint32_t)p.size();
            packets.append((const char *)&n, 4);
            packets += p;
        }
        for (uint32_t rate : {48000u, 24000u, 16000u, 12000u, 8000u}) {
            std::string ref =
                root / ("ref" + std::to_string(l.channels) + "_" + std::to_string(rate) + ".raw");
            ASSERT_EQ(run("opusdec --quiet --no-dither --rate " + std::to_string(rate) + " " +
                          q(opus) + " " + q(ref)),
                      0);
            std::string pcm_ref = get_file(ref);
            uint32_t step = 48000 / rate;
            // The game's output is late by the stream's pre-skip (opusdec drops it), the
            // service's 24 queued samples and its FIR's 12 x step, at the output rate.
            uint32_t delay = (uint32_t)o.preskip / step + 24 / step + (step > 1 ? 12 : 0);
            std::string row(48, '\0');
            put32(row, 0, rate);
            put32(row, 4, (uint32_t)l.channels);
            put32(row, 8, (uint32_t)o.streams);
            put32(row, 12, (uint32_t)o.coupled);
            for (int c = 0; c < l.channels; c++)
                row[16 + c] = (char)o.map[c];
            put32(row, 24, (uint32_t)blobs.size()); // relative for now
            put32(row, 28, (uint32_t)o.packets.size());
            blobs += packets;
            put32(row, 32, (uint32_t)blobs.size());
            put32(row, 36, (uint32_t)(pcm_ref.size() / 2 / l.channels));
            blobs += pcm_ref;
            put32(row, 40, delay);
            put32(row, 44, rate / 50);
            case_rows.push_back(row);
            cases.push_back({rate, (uint32_t)l.channels, (uint32_t)o.packets.size() * 960 / step});
        }
    }
    put32(data, 20, (uint32_t)case_rows.size());
    put32(data, 24, (uint32_t)data.size());
    size_t blob_base = data.size() + 48 * case_rows.size();
    for (std::string &row : case_rows) {
        put32(row, 24, get32(row, 24) + (uint32_t)blob_base);
        put32(row, 32, get32(row, 32) + (uint32_t)blob_base);
        data += row;
    }
    data += blobs;
    ASSERT_TRUE(put_file(romfs + "/audio.bin", data));

    // The program with a window's environment (a private display, lavapipe) and the disk
    // driver for sound; not headless, or there would be no sound at all.
    Xvfb x;
    ASSERT_FALSE(x.display.empty()) << x.error;
    std::string disk = root / "heard.raw";
    std::string cmd =
        "cd " + q(root.path) +
        " && env -u APPDATA -u TROQ_LANGUAGE HOME=" + q(root.path + "/home") +
        " XDG_DATA_HOME=" + q(root.path + "/home") + " DISPLAY=" + x.display +
        " XDG_RUNTIME_DIR=" + q(x.runtime.path) + " VK_ICD_FILENAMES=" + LAVAPIPE_ICD +
        " SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=" + q(disk) +
        " CI=true timeout 120 '" TROQ_PROGRAM "' --game=" + q(game) + " 2>&1 </dev/null";
    GameRun r;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_NE(r.out.find("[game] audio-game: data " + std::to_string(data.size()) + " bytes\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("[game] audio-game: audout open 0DeviceOut\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("audio: SDL disk output opened"), std::string::npos) << r.out;

    // Tags in order, each back no earlier than its end on the stream's clock (one 5 ms tick
    // of slack: the game's clock starts after the stream's) and not much later.
    size_t at = 0;
    for (int k = 0; k < BUFFERS; k++) {
        char head[64];
        snprintf(head, sizeof head, "[game] audio-game: tag %x back at ", 0x1000 + k);
        at = r.out.find(head, at);
        ASSERT_NE(at, std::string::npos) << "tag " << k << " in order\n" << r.out;
        unsigned long long back = 0, ends = 0;
        ASSERT_EQ(
            sscanf(r.out.c_str() + at + strlen(head), "%llu us, ends at %llu us", &back, &ends), 2);
        EXPECT_GE(back + 5000, ends) << "tag " << k;
        EXPECT_LE(back, ends + 200000) << "tag " << k;
        at++;
    }
    EXPECT_NE(r.out.find("[game] audio-game: played 19200 frames, 0 buffers left\n"),
              std::string::npos)
        << r.out;

    // What the sound card got: silence, the sweep exactly (gain 1.0), silence.
    std::string heard = get_file(disk);
    std::vector<int16_t> h(heard.size() / 2);
    memcpy(h.data(), heard.data(), h.size() * 2);
    size_t first = 0;
    while (first < h.size() && h[first] == 0)
        first++;
    ASSERT_LE(first + sw.size(), h.size()) << "the sweep was not heard whole";
    EXPECT_EQ(first % 2, 0u) << "frames stay whole";
    for (size_t i = 0; i < sw.size(); i++)
        ASSERT_EQ(h[first + i], sw[i]) << "sample " << i;
    for (size_t i = first + sw.size(); i < h.size(); i++)
        ASSERT_EQ(h[i], 0) << "sample " << i << " after the sweep";

    // Opus against opusdec. At 48 kHz only the decoders differ (FFmpeg's and libopus):
    // measured about 109 dB, required 100. Below 48 kHz opusdec brings libopus's 48 kHz
    // output down with its own resampler and the service with its FIR, and the two filters'
    // phase and passband differ: measured 60 to 71 dB (worst at 8 kHz), required 55. The
    // service against libopus decoding at the rate itself reaches 85 dB (hwopus_test).
    for (const Case &c : cases) {
        char head[96];
        snprintf(head, sizeof head, "[game] audio-game: opus %u channels at %u Hz: rc 0, %u frames",
                 c.channels, c.rate, c.frames);
        size_t line = r.out.find(head);
        ASSERT_NE(line, std::string::npos) << head << "\n" << r.out;
        unsigned long long compared = 0, sig = 0, err = 0;
        ASSERT_EQ(sscanf(r.out.c_str() + line + strlen(head),
                         ", compared %llu, signal %llu, error %llu", &compared, &sig, &err),
                  3);
        EXPECT_GT(compared, (unsigned long long)c.channels * c.rate / 4) << head;
        double snr = 10 * log10((double)sig / std::max<double>((double)err, 1));
        EXPECT_GT(snr, c.rate == 48000 ? 100 : 55) << head;
        printf("%s: %.1f dB against opusdec\n", head + 7, snr);
    }
    for (const char *what : {"zero length", "truncated", "length past the buffer", "garbage toc"})
        EXPECT_NE(
            r.out.find(std::string("[game] audio-game: malformed ") + what + " 226f, then 0\n"),
            std::string::npos)
            << what << "\n"
            << r.out;
    EXPECT_NE(r.out.find("[game] audio-game: done\n"), std::string::npos) << r.out;
}

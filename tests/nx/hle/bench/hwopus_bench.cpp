// Opus decoding speed through the "hwopus" service, for scripts/bench-opus.sh: the packets
// of an Ogg Opus file (from opusenc) go to a decoder object through the IPC layer, as a
// game's would, and the line "bench hwopus RATE SECONDS_OF_AUDIO WALL_SECONDS" is printed
// for the best of five passes. With "signal FILE" it writes the benchmark's input instead:
// 20 s of stereo 48 kHz music-like tones as raw 16-bit PCM.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/tmp_dir.h"
#include "nx/hle/kernel/ipc.h"
#include "nx/hle/kernel/ipc_msg.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/audio.h"
#include "nx/hle/services/ogg_opus.h"
#include "nx/memory/memory.h"

using namespace ipcmsg;

// Guest addresses of the packet and of the decoded samples. A packet with its 8-byte header has to
// fit in the 0x40000 bytes before OUT, and both buffers lie inside the 0x100000 bytes that main
// maps at BUF.
static constexpr uint64_t IN = BUF, OUT = BUF + 0x40000;

// The message is served in place: reply first holds the built request and then the answer, which
// callers parse again for handles and arguments. A failure of the IPC layer itself becomes ~0u, so
// one non-zero check covers both kinds of error.
static uint32_t serve(KSession *s, const Req &r, std::vector<uint8_t> *reply)
{
    *reply = build(r);
    if (ipc_serve(s, reply->data(), 256) != 0)
        return ~0u;
    return parse(*reply).rc;
}

static int write_signal(const char *path)
{
    std::vector<int16_t> v(2 * 48000 * 20);
    // The left channel has a 220 Hz tone and the right 275 Hz. The peak is at most 9000 * 2 + 2000
    // = 20000, so the cast to 16 bits cannot overflow.
    for (size_t i = 0; i < v.size() / 2; i++) {
        double t = i / 48000.0, env = 0.5 + 0.5 * sin(2 * M_PI * 0.5 * t);
        for (int c = 0; c < 2; c++)
            v[2 * i + c] = (int16_t)lrint(
                9000 * env * (sin(2 * M_PI * (220 + 55 * c) * t) + sin(2 * M_PI * 1320 * t)) +
                2000 * sin(2 * M_PI * (3000 + 2000 * sin(t)) * t));
    }
    FILE *f = fopen(path, "wb");
    // fclose is checked too, because buffered data may only fail to reach the disk when it is
    // flushed there.
    if (!f || fwrite(v.data(), 2, v.size(), f) != v.size() || fclose(f) != 0) {
        fprintf(stderr, "hwopus_bench: cannot write %s\n", path);
        return 1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && !strcmp(argv[1], "signal"))
        return write_signal(argv[2]);
    if (argc != 3) {
        fprintf(stderr, "usage: hwopus_bench signal RAW | hwopus_bench FILE.opus RATE\n");
        return 2;
    }
    OggOpus o;
    if (!parse_ogg(get_file(argv[1]), &o) || o.channels > 2) {
        fprintf(stderr, "hwopus_bench: %s is no mono or stereo Ogg Opus file\n", argv[1]);
        return 1;
    }
    uint32_t rate = (uint32_t)atoi(argv[2]);
    mem_init();
    if (mem_map(BUF, 0x100000, MS_NORMAL, PERM_RW) != 0)
        return 1;
    KSession *m = session_create(new_hwopus());
    kobj_ref(&m->o);
    double best = 1e9, audio = 0;
    // Each pass opens its own decoder, so no decoding state carries over, and the opening stays
    // outside the timed part.
    for (int pass = 0; pass < 5; pass++) {
        Req open;
        open.cmd = 0;
        open.copy = {H_CUR_PROCESS};
        uint32_t w[3] = {rate, (uint32_t)o.channels, 0};
        open.args.assign((uint8_t *)w, (uint8_t *)w + 12);
        std::vector<uint8_t> reply;
        if (serve(m, open, &reply) != 0) {
            fprintf(stderr, "hwopus_bench: no decoder for %u Hz\n", rate);
            return 1;
        }
        uint32_t h = parse(reply).move.at(0);
        KSession *d = (KSession *)h_get_ref(h, KO_SESSION);
        uint64_t samples = 0;
        auto t0 = std::chrono::steady_clock::now();
        for (const std::string &p : o.packets) {
            uint32_t n = (uint32_t)p.size();
            // The packet is preceded by its length in big-endian order and four zero bytes. For n
            // = 300 the header starts 00 00 01 2C and the input buffer is 308 bytes long.
            uint8_t hdr[8] = {(uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8),
                              (uint8_t)n};
            memcpy(g_mem + IN, hdr, 8);
            memcpy(g_mem + IN + 8, p.data(), n);
            Req r;
            r.cmd = 0;
            r.a = {{IN, 8 + (uint64_t)n}};
            r.b = {{OUT, 0x40000}};
            if (serve(d, r, &reply) != 0) {
                fprintf(stderr, "hwopus_bench: a packet did not decode\n");
                return 1;
            }
            // The second word of the reply's arguments is added up as samples per channel: the
            // total is divided by the rate alone, so 960 at 48000 Hz counts as 20 ms.
            uint32_t got;
            memcpy(&got, parse(reply).args + 4, 4);
            samples += got;
        }
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The fastest pass is the one least disturbed by other load on the host.
        best = std::min(best, wall);
        audio = (double)samples / rate;
        // h_get_ref took a reference besides the one the handle holds, so both are given back
        // before the next pass.
        kobj_unref(&d->o);
        h_close(h);
    }
    // Speed is left to the reader as audio over wall time: 20.000 and 0.050000 would mean 400
    // times real time.
    printf("bench hwopus %u %.3f %.6f\n", rate, audio, best);
    return 0;
}

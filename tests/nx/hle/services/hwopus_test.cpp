// "hwopus" as the game meets it, over the IPC layer: the manager's work sizes and opens, and
// decoders fed with packets that libopus encodes here, their output compared with libopus's
// own decoding of the same packets at the same rate; the malformed packets and buffers
// that must answer 8815 without stopping the decoder, and the reset.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <opus/opus.h>
#include <opus/opus_multistream.h>

#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/audio.h"
#include "nx/hle/services/request.h"
#include "nx/memory/memory.h"
#include "nx/runtime/settings.h"

namespace {

using namespace ipcmsg;

// INVALID is a decoder's answer to bad packet data or an unfit buffer, NO_DECODER the manager's
// answer to a layout or rate it will not open. BAD_REQUEST comes when the request itself lacks an
// argument, handle or buffer.
constexpr uint32_t BAD_REQUEST = 0x3480B, INVALID = 8815, NO_DECODER = 197231;
// Offsets into guest memory within one mapping of 1 MiB. The parameter block needs 280 bytes
// before IN, a framed packet has 0x1F000 bytes before OUT, and the largest output size used,
// 0x10000, ends well inside the mapping.
constexpr uint64_t PARAMS = BUF, IN = BUF + 0x1000, OUT = BUF + 0x20000, MAPPED = 0x100000;

Req q(uint32_t cmd, std::vector<uint8_t> args = {})
{
    Req r;
    r.cmd = cmd;
    r.args = std::move(args);
    return r;
}

// The current-process pseudo handle fills the place of the work memory's handle. An open without a
// handle there is refused with BAD_REQUEST.
Req with_handle(Req r)
{
    r.copy = {H_CUR_PROCESS};
    return r;
}

// The multistream parameter block at PARAMS: the map at 16, or at 24 for the 280-byte one.
uint64_t ms_block(uint32_t rate, uint32_t channels, int32_t streams, int32_t stereo,
                  const std::vector<uint8_t> &map, bool ex)
{
    // The larger size is cleared each time, so no bytes of an earlier block or its map are left
    // over when the next one uses the other layout. Both sizes are the map's offset plus 256
    // bytes: 16 + 256 = 272 and 24 + 256 = 280.
    memset(g_mem + PARAMS, 0, 280);
    uint32_t w[4] = {rate, channels, (uint32_t)streams, (uint32_t)stereo};
    memcpy(g_mem + PARAMS, w, 16);
    memcpy(g_mem + PARAMS + (ex ? 24 : 16), map.data(), map.size());
    return ex ? 280 : 272;
}

// A test signal of tones below 2 kHz, different per channel, 48 kHz.
std::vector<int16_t> tones(int channels, int frames)
{
    // The amplitudes add up to 0.6, so a sample cannot clip. The highest tone, 1950 Hz on the
    // fourth channel, stays below the 4 kHz limit of 8 kHz output, so the whole signal survives at
    // each rate tested.
    std::vector<int16_t> v((size_t)channels * frames);
    for (int i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++) {
            double t = i / 48000.0;
            double x = 0.3 * sin(2 * M_PI * (220 + 110 * c) * t) +
                       0.2 * sin(2 * M_PI * (700 + 150 * c) * t + c) +
                       0.1 * sin(2 * M_PI * 1500 * t * (1 + 0.1 * c));
            v[(size_t)i * channels + c] = (int16_t)lrint(x * 32767);
        }
    return v;
}

// What a decoder needs to be opened for the packets: coupled counts the streams that carry two
// channels, and map gives for each output channel the decoded channel it takes.
struct Stream {
    int channels, streams, coupled;
    std::vector<uint8_t> map;
    std::vector<std::vector<uint8_t>> packets; // 20 ms each
};

// Encodes one second of the test signal with libopus (multistream for more than two).
Stream encode(int channels)
{
    Stream s;
    s.channels = channels;
    int err = 0;
    std::vector<int16_t> pcm = tones(channels, 48000);
    OpusMSEncoder *enc;
    // With a single stream, a multistream packet is a plain Opus packet, so the service's
    // single-stream decoder can read these. The map is then just 0, or 0 and 1.
    if (channels <= 2) {
        s.streams = 1;
        s.coupled = channels == 2;
        for (int c = 0; c < channels; c++)
            s.map.push_back((uint8_t)c);
        enc = opus_multistream_encoder_create(48000, channels, 1, s.coupled, s.map.data(),
                                              OPUS_APPLICATION_AUDIO, &err);
    } else {
        // Here the encoder itself chooses the layout and fills in the stream counts and the map,
        // so the map must have its full size before the call.
        s.map.resize(channels);
        enc = opus_multistream_surround_encoder_create(48000, channels, 1, &s.streams, &s.coupled,
                                                       s.map.data(), OPUS_APPLICATION_AUDIO, &err);
    }
    EXPECT_EQ(err, OPUS_OK);
    opus_multistream_encoder_ctl(enc, OPUS_SET_BITRATE(64000 * channels));
    // 50 packets of 960 samples per channel make up the 48000 samples of the signal.
    for (int f = 0; f < 50; f++) {
        std::vector<uint8_t> pkt(4000 * channels);
        int n = opus_multistream_encode(enc, pcm.data() + (size_t)f * 960 * channels, 960,
                                        pkt.data(), (opus_int32)pkt.size());
        EXPECT_GT(n, 0);
        pkt.resize(n);
        s.packets.push_back(pkt);
    }
    opus_multistream_encoder_destroy(enc);
    return s;
}

// libopus's own decoding of the packets at rate, interleaved, on the 16-bit scale.
std::vector<float> reference(const Stream &s, int rate)
{
    int err = 0;
    OpusMSDecoder *dec =
        opus_multistream_decoder_create(rate, s.channels, s.streams, s.coupled, s.map.data(), &err);
    EXPECT_EQ(err, OPUS_OK);
    std::vector<float> out;
    // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can be, so the buffer is large
    // enough at the lower rates as well.
    std::vector<float> buf((size_t)5760 * s.channels);
    for (const auto &p : s.packets) {
        int n =
            opus_multistream_decode_float(dec, p.data(), (opus_int32)p.size(), buf.data(), 5760, 0);
        EXPECT_GT(n, 0);
        // The float decoder's full scale is 1.0. Multiplying by 32768 brings it to the scale of
        // the service's 16-bit samples without rounding the reference.
        for (size_t i = 0; i < (size_t)n * s.channels; i++)
            out.push_back(buf[i] * 32768);
    }
    opus_multistream_decoder_destroy(dec);
    return out;
}

// The packet behind its framing header at IN; answers the input's size.
uint64_t frame_packet(const std::vector<uint8_t> &p)
{
    // The length is big-endian and counts the packet without these eight bytes. The four bytes
    // after it are arbitrary: packets decode with them as they are.
    uint32_t n = (uint32_t)p.size();
    uint8_t hdr[8] = {(uint8_t)(n >> 24),
                      (uint8_t)(n >> 16),
                      (uint8_t)(n >> 8),
                      (uint8_t)n,
                      0xAA,
                      0xBB,
                      0xCC,
                      0xDD};
    memcpy(g_mem + IN, hdr, 8);
    memcpy(g_mem + IN + 8, p.data(), n);
    return 8 + n;
}

// Commands from 6 on take four argument bytes with the reset flag in the first. The lower ones
// take none, so reset has no effect for them.
Req decode_req(uint32_t cmd, uint64_t in_size, uint64_t out_size, bool reset = false)
{
    Req r =
        q(cmd, cmd >= 6 ? std::vector<uint8_t>{(uint8_t)reset, 0, 0, 0} : std::vector<uint8_t>{});
    r.a = {{IN, in_size}};
    r.b = {{OUT, out_size}};
    return r;
}

// Guest memory is mapped once and shared by the tests, while sessions belong to one test: whatever
// goes through hold() loses its reference in TearDown.
class HwOpus : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        mem_init();
        ASSERT_EQ(mem_map(BUF, MAPPED, MS_NORMAL, PERM_RW), 0);
    }
    void SetUp() override { g_opt_auto_stub_ipc = 0; }
    void TearDown() override
    {
        for (KSession *s : held)
            kobj_unref(&s->o);
    }
    KSession *hold(KSession *s)
    {
        held.push_back(s);
        return s;
    }
    KSession *manager() { return hold(open_session(new_hwopus())); }
    // Turns the handle of a successful open into a held session. The session stays usable after
    // its handle is closed because session_of's reference is kept until TearDown. Without a handle
    // in the answer the result is null, which the tests check before they decode.
    KSession *take(const Answer &a)
    {
        EXPECT_EQ(a.rc, 0u);
        EXPECT_EQ(a.move.size(), 1u);
        if (a.move.empty())
            return nullptr;
        KSession *s = session_of(a.move[0]);
        h_close(a.move[0]);
        return hold(s);
    }
    // A decoder for the stream's layout at rate: single-stream up to two channels.
    KSession *decoder(const Stream &s, uint32_t rate)
    {
        if (s.channels <= 2)
            return take(call(
                manager(), with_handle(q(0, le({{rate, 4}, {(uint64_t)s.channels, 4}, {0, 4}})))));
        // The layout is passed as a parameter block in guest memory, which must still hold this
        // block when the call is made.
        Req r = with_handle(q(2, le({{0, 4}})));
        r.x = {{PARAMS, ms_block(rate, s.channels, s.streams, s.coupled, s.map, false)}};
        return take(call(manager(), r));
    }
    // Decodes every packet; answers the output, interleaved.
    std::vector<int16_t> decode_all(KSession *d, const Stream &s, uint32_t rate, uint32_t cmd = 0)
    {
        std::vector<int16_t> out;
        // A 20 ms packet is 960 samples at 48 kHz, and proportionally fewer at lower rates: at
        // 8000 Hz, 960 / 6 = 160. The consumed size checked below includes the eight header bytes.
        uint32_t want = 960 / (48000 / rate);
        for (const auto &p : s.packets) {
            uint64_t in = frame_packet(p);
            Answer a = call(d, decode_req(cmd, in, 0x10000));
            EXPECT_EQ(a.rc, 0u);
            EXPECT_EQ(a.u32(0), in) << "consumed";
            EXPECT_EQ(a.u32(4), want) << "samples per channel";
            const int16_t *o = (const int16_t *)(g_mem + OUT);
            // The samples are copied out at once, because the next packet is decoded to the same
            // address.
            out.insert(out.end(), o, o + (size_t)want * s.channels);
        }
        return out;
    }
    std::vector<KSession *> held;
};

// Signal-to-error ratio of got against want, got delayed by `delay` frames; the first
// 20 ms of the reference (the decoders' start) are left out.
double snr_db(const std::vector<int16_t> &got, const std::vector<float> &want, int channels,
              int rate, int delay)
{
    // Signal and error energy are summed over all channels together. 80 dB means that the error's
    // energy is 10^8 times smaller than the signal's.
    double sig = 0, err = 0;
    size_t frames = want.size() / channels;
    // got is read delay frames ahead, so the loop ends where either side runs out.
    for (size_t f = (size_t)rate / 50; f + delay < got.size() / channels && f < frames; f++)
        for (int c = 0; c < channels; c++) {
            double w = want[f * channels + c], g = got[(f + delay) * channels + c];
            sig += w * w;
            err += (g - w) * (g - w);
        }
    // The floor under the error keeps the division defined when the two are identical.
    return 10 * log10(sig / std::max(err, 1e-9));
}

TEST_F(HwOpus, ManagerAnswersWorkSizesAndOpens)
{
    KSession *m = manager();
    std::vector<uint8_t> map4 = {0, 1, 2, 3};
    // Requests are made when their row runs: the parameter block lives in guest memory.
    struct Row {
        // A word of 0 means that the reply's first word is not checked. The request is a function
        // because the multistream rows share one block at PARAMS: built ahead of time, they would
        // all see the last row's block.
        const char *name;
        std::function<Req()> r;
        uint32_t rc, word;
        bool object;
    };
    auto now = [](Req r) { return [r] { return r; }; };
    auto ms = [&](uint32_t cmd, bool ex, uint32_t rate, uint32_t ch, int32_t streams,
                  int32_t stereo, uint64_t size_less = 0, bool handle = true) {
        // Everything but the map is captured by value, since the row runs after this call has
        // returned. Without a handle the arguments go too, because the work size commands get
        // neither here. size_less shortens only the size that is declared; the block in memory
        // stays complete.
        return [=, &map4] {
            Req r = q(cmd, le({{0, 4}}));
            if (handle)
                r.copy = {H_CUR_PROCESS};
            else
                r.args.clear();
            r.x = {{PARAMS, ms_block(rate, ch, streams, stereo, map4, ex) - size_less}};
            return r;
        };
    };
    // The multistream sizes fit (streams + 1) x 32768: three streams give 131072, two give 98304.
    // A block that is too short or has no streams answers 65536 and no error. Among the refused
    // opens, one stereo stream yields decoded channels 0 and 1, so a map that names 2 and 3 points
    // past them.
    std::vector<Row> rows = {
        {"work size", now(q(1, std::vector<uint8_t>(8))), 0, 65536, false},
        {"work size ex", now(q(5, std::vector<uint8_t>(16))), 0, 65536, false},
        {"work size ex ex", now(q(8, std::vector<uint8_t>(16))), 0, 65536, false},
        {"work size short", now(q(5, std::vector<uint8_t>(8))), BAD_REQUEST, 0, false},
        {"multistream work size, 3 streams", ms(3, false, 48000, 4, 3, 1, 0, false), 0, 131072,
         false},
        {"multistream work size, no streams", ms(3, false, 48000, 4, 0, 0, 0, false), 0, 65536,
         false},
        {"multistream work size, short block", ms(3, false, 48000, 4, 3, 1, 1, false), 0, 65536,
         false},
        {"multistream ex work size", ms(7, true, 48000, 4, 2, 2, 0, false), 0, 98304, false},
        {"multistream ex ex, short block", ms(9, true, 48000, 4, 2, 2, 8, false), 0, 65536, false},
        {"open stereo 48 kHz", now(with_handle(q(0, le({{48000, 4}, {2, 4}, {0, 4}})))), 0, 0,
         true},
        {"open mono 8 kHz ex", now(with_handle(q(4, le({{8000, 4}, {1, 4}, {0, 12}})))), 0, 0,
         true},
        {"open at 44.1 kHz", now(with_handle(q(0, le({{44100, 4}, {2, 4}, {0, 4}})))), NO_DECODER,
         0, false},
        {"open three channels", now(with_handle(q(0, le({{48000, 4}, {3, 4}, {0, 4}})))),
         NO_DECODER, 0, false},
        {"open no channels", now(with_handle(q(0, le({{48000, 4}, {0, 4}, {0, 4}})))), NO_DECODER,
         0, false},
        {"open without the work memory", now(q(0, le({{48000, 4}, {2, 4}, {0, 4}}))), BAD_REQUEST,
         0, false},
        {"open multistream", ms(2, false, 48000, 4, 2, 2), 0, 0, true},
        {"open multistream ex", ms(6, true, 16000, 4, 2, 2), 0, 0, true},
        {"open multistream, short block", ms(2, false, 48000, 4, 2, 2, 1), NO_DECODER, 0, false},
        {"open multistream, more stereo than streams", ms(2, false, 48000, 4, 1, 2), NO_DECODER, 0,
         false},
        {"open multistream, map past the streams", ms(2, false, 48000, 4, 1, 1), NO_DECODER, 0,
         false},
        {"open multistream at 32 kHz", ms(6, true, 32000, 4, 2, 2), NO_DECODER, 0, false},
        {"a later command", now(q(10)), 0, 0, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The row's function runs here, just before the call, and writes the parameter block that
        // this request refers to.
        Answer a = call(m, r.r());
        EXPECT_EQ(a.rc, r.rc);
        if (r.word) {
            EXPECT_EQ(a.u32(), r.word);
        }
        EXPECT_EQ(a.move.size(), r.object ? 1u : 0u);
        // An opened decoder is held until TearDown, and its handle is closed here.
        for (uint32_t h : a.move) {
            hold(session_of(h));
            h_close(h);
        }
    }
}

// The same packets through the service and through libopus, at every rate the console
// decodes to. The service decodes at 48 kHz and brings the result down with its own FIR;
// libopus decodes at the rate itself, so the two differ by the filters' passbands and by
// the two decoders; both stay far below the signal.
TEST_F(HwOpus, DecodesLikeLibopusAtEveryRate)
{
    struct Layout {
        const char *name;
        int channels;
        double min_snr;
    } layouts[] = {{"mono", 1, 80}, {"stereo", 2, 80}, {"4 channels in 2 streams", 4, 80}};
    for (const Layout &l : layouts) {
        Stream s = encode(l.channels);
        for (uint32_t rate : {48000u, 24000u, 16000u, 12000u, 8000u}) {
            SCOPED_TRACE(std::string(l.name) + " at " + std::to_string(rate) + " Hz");
            // Each rate gets a new decoder, so no state from the previous run reaches the
            // comparison.
            KSession *d = decoder(s, rate);
            ASSERT_TRUE(d);
            // The 16 kHz run goes through command 4, the others through command 0, so both are
            // held to the same reference.
            std::vector<int16_t> got = decode_all(d, s, rate, rate == 16000 ? 4 : 0);
            int step = 48000 / rate;
            // 24 queued samples at 48 kHz, and the FIR's delay of 12 x step.
            int delay = 24 / step + (step > 1 ? 12 : 0);
            // The delay is counted in output frames: 24 at 48 kHz, 12 + 12 = 24 at 24 kHz and 4 +
            // 12 = 16 at 8 kHz. A wrong delay would compare shifted signals and ruin the ratio
            // even if the decoding were right.
            double snr = snr_db(got, reference(s, (int)rate), l.channels, (int)rate, delay);
            EXPECT_GT(snr, l.min_snr);
            printf("hwopus: %s at %u Hz: %.1f dB against libopus\n", l.name, rate, snr);
        }
    }
}

TEST_F(HwOpus, MalformedPacketsAnswerInvalidAndTheDecoderGoesOn)
{
    Stream s = encode(2);
    KSession *d = decoder(s, 48000);
    ASSERT_TRUE(d);
    const std::vector<uint8_t> &good = s.packets[10];
    struct Row {
        const char *name;
        std::vector<uint8_t> header; // written at IN (the packet follows it)
        uint64_t in_size, out_size;
    };
    // The big-endian length with zeros in the four bytes after it.
    auto be = [](uint32_t n) {
        return std::vector<uint8_t>{
            (uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n, 0, 0, 0, 0};
    };
    uint32_t n = (uint32_t)good.size();
    // The low two bits of an Opus packet's first byte give the frame code, and 3 means that a
    // second byte holds the frame count. 0xFB with 0 claims no frames. 0x1B with 63 claims 63
    // frames of 60 ms, or 3780 ms, far over the 120 ms a packet may last.
    std::vector<uint8_t> code3_empty = {0xFB, 0x00}, code3_long = {0x03 | (3 << 3), 63};
    // A length near 4 GiB probes for overflow: 0xFFFFFFF9 + 8 wraps to 1 in 32 bits, and a check
    // on that sum would let it pass. The output row is one byte short of 960 samples x 2 channels
    // x 2 bytes = 3840.
    Row rows[] = {
        {"zero length", be(0), 8 + n, 0x10000},
        {"only the header", be(n), 8, 0x10000},
        {"seven bytes", be(n), 7, 0x10000},
        {"truncated", be(n), 8 + n - 1, 0x10000},
        {"a length past the buffer", be(n + 100), 8 + n, 0x10000},
        {"a length near 4 GiB", be(0xFFFFFFF9u), 8 + n, 0x10000},
        {"output one byte short", be(n), 8 + n, 960 * 4 - 1},
        {"no output", be(n), 8 + n, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The good packet is written whole, and then its header alone is replaced, so the fault
        // lies in the header or the sizes and not in the packet's data.
        frame_packet(good);
        memcpy(g_mem + IN, r.header.data(), 8);
        memset(g_mem + OUT, 0x5A, 0x10000);
        Answer a = call(d, decode_req(0, r.in_size, r.out_size));
        EXPECT_EQ(a.rc, INVALID);
        EXPECT_EQ(g_mem[OUT + 960 * 4 - 1], 0x5A) << "nothing written";
        // The output buffer has exactly the 3840 bytes needed, the other side of the "one byte
        // short" row. It also shows that the refused packet did not leave the decoder unusable.
        EXPECT_EQ(call(d, decode_req(0, frame_packet(good), 960 * 4)).rc, 0u) << "the next packet";
    }
    struct Toc {
        const char *name;
        std::vector<uint8_t> packet;
    } tocs[] = {
        {"code 3 with no frame count", {0xFB}},
        {"code 3 with no frames", code3_empty},
        {"63 frames of 60 ms", code3_long},
    };
    for (const Toc &t : tocs) {
        SCOPED_TRACE(t.name);
        // The framing is correct here, so the refusal has to come from the packet's own contents.
        EXPECT_EQ(call(d, decode_req(0, frame_packet(t.packet), 0x10000)).rc, INVALID);
        EXPECT_EQ(call(d, decode_req(0, frame_packet(good), 960 * 4)).rc, 0u) << "the next packet";
    }
    // An input or output address of 0.
    Req r = decode_req(0, frame_packet(good), 0);
    r.b = {{0, 0}};
    EXPECT_EQ(call(d, r).rc, INVALID);
    EXPECT_EQ(call(d, decode_req(2, frame_packet(good), 960 * 4, false)).rc, 0u);
    // A missing buffer is a fault of the request and answers BAD_REQUEST, whereas a buffer that is
    // present but empty answers INVALID.
    EXPECT_EQ(call(d, q(0)).rc, BAD_REQUEST) << "a decode without buffers";
    EXPECT_EQ(call(d, decode_req(6, frame_packet(good), 960 * 4)).rc, 0u);
    Req no_flag = decode_req(6, frame_packet(good), 960 * 4);
    no_flag.args.clear();
    EXPECT_EQ(call(d, no_flag).rc, BAD_REQUEST) << "the reset flag missing";
    Req ctx = q(1);
    ctx.a = {{IN, 16}};
    EXPECT_EQ(call(d, ctx).rc, 0u);
}

TEST_F(HwOpus, AResetStartsOverAndPerfIsReported)
{
    Stream s = encode(1);
    // Two decoders of the same kind: fresh gives the output of a first packet, and d is compared
    // with it after it has built up a history.
    KSession *fresh = decoder(s, 16000), *d = decoder(s, 16000);
    ASSERT_TRUE(fresh && d);
    // Decodes packet 0 and returns a copy, since the next call writes over OUT. 20 ms at 16 kHz
    // are 320 samples. Eight bytes into the reply of the commands used here is the time the
    // decoding took.
    auto first = [&](KSession *dec, uint32_t cmd, bool reset) {
        Answer a = call(dec, decode_req(cmd, frame_packet(s.packets[0]), 0x10000, reset));
        EXPECT_EQ(a.rc, 0u);
        EXPECT_EQ(a.u32(4), 320u);
        EXPECT_LT(a.u64(8), 1000000u) << "microseconds";
        return std::vector<int16_t>((int16_t *)(g_mem + OUT), (int16_t *)(g_mem + OUT) + 320);
    };
    std::vector<int16_t> want = first(fresh, 4, false);
    // Packets 1 to 19 leave state in d that carries over into the next packet. Packet 0 decoded on
    // top of it must differ from the fresh output; otherwise the equality after the reset would
    // prove nothing.
    for (int i = 1; i < 20; i++)
        ASSERT_EQ(call(d, decode_req(0, frame_packet(s.packets[i]), 0x10000)).rc, 0u);
    EXPECT_NE(first(d, 8, false), want);
    EXPECT_EQ(first(d, 8, true), want) << "after a reset the decoder is as new";
}

} // namespace

// The tests' own model of the audio renderer's signal path, written from the definitions
// (interpolation tables, resampling, the ADPCM format, biquads, the effects' fixed-point and
// float algorithms, downmix and saturation). It shares no code with the renderer: it works
// on whole signals sample by sample rather than frame by frame, which the renderer's
// per-frame history and phase carry must be equivalent to.
#pragma once

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace armodel {

using Sig = std::vector<float>;

// ---- tables ----

inline double i0(double x)
{
    // The power series of the modified Bessel function I0, each term made from the one before: x =
    // 2 gives 1 + 1 + 0.25 + 0.028 and so on, about 2.28. It stops once a term no longer changes
    // the sum.
    double s = 1, t = 1;
    for (int k = 1; k < 64; k++) {
        t *= (x * x / 4) / ((double)k * k);
        s += t;
        if (t <= 1e-17 * s)
            break;
    }
    return s;
}

// Kaiser-windowed sinc table: taps per phase, 128 phases.
inline std::vector<float> kaiser(int taps, double cutoff, double gain, double beta)
{
    // Laid out by phase: the taps of phase p start at taps * p, which is how resample() indexes
    // it.
    std::vector<float> t(128 * taps);
    double A = 128.0 * taps - 1;
    for (int p = 0; p < 128; p++)
        for (int k = 0; k < taps; k++) {
            // Phases are interleaved in one long filter, walked backwards by p. With 4 taps, phase
            // 0 reads points 127, 255, 383 and 511 and phase 127 reads 0, 128, 256 and 384, so the
            // peak moves from tap 1 to tap 2 as the phase grows. d runs from -1 to 1 across the
            // window.
            double c = 128.0 * k + 127 - p, d = 2 * c / A - 1;
            double w = i0(beta * sqrt(std::max(0.0, 1 - d * d))) / i0(beta);
            double x = (c - A / 2) / 128 * M_PI * cutoff;
            double s = x == 0 ? gain * cutoff : gain * cutoff * sin(x) / x;
            // Rounded to whole steps of 1/32768, so the table has the precision of 16-bit
            // fixed-point coefficients.
            t[taps * p + k] = (float)(rint(w * s) / 32768);
        }
    return t;
}

inline std::vector<float> hamming(double C, double G)
{
    std::vector<float> t(512);
    for (int p = 0; p < 128; p++)
        for (int k = 0; k < 4; k++) {
            int x = 128 * k + 127 - p;
            // x is whole and the centre is 255.5, so a is never 0 and the division below is
            // defined.
            double a = (x - 255.5) / 128 * C;
            double g = rint((0.54 - 0.46 * cos(2 * M_PI * x / 511)) * G * (sin(a) / a));
            t[4 * p + k] = (float)(g / 32768);
        }
    return t;
}

// The table a ratio and a quality use.
inline std::vector<float> table_for(int64_t ratio, int quality)
{
    // Quality 1 has eight taps, the rest four. The ratio is input samples per output in Q15: 32768
    // is 1.0 and 42598 about 1.3. Faster reading takes a lower cutoff, as more of the input's band
    // would alias.
    if (quality == 1) {
        if (ratio <= 32768)
            return kaiser(8, 1.0009775171065494, 32735.86, 5.9);
        if (ratio < 42598)
            return kaiser(8, 0.750733137829912, 32787.99, 5.9);
        return kaiser(8, 0.5004887585532747, 32740.59, 5.9);
    }
    if (ratio <= 32768)
        return hamming(3.141586370404486, 32640.314719240003);
    if (ratio < 42598)
        return kaiser(4, 0.752909, 34914.86, 7.02743);
    return hamming(1.5707680524610144, 19426.135323270002);
}

// ---- a voice channel ----

// n output samples from the decoded samples s: output n takes the taps from input
// floor(n r / 2^15) on, counted from taps samples of silence before s. A voice whose
// samples are all used up by the start of a frame is not rendered any more, so from that
// frame on it is silent (the filter's tail is cut).
inline Sig resample(const std::vector<int16_t> &s, int64_t ratio, int quality, size_t n,
                    uint32_t frame = 240)
{
    int taps = quality == 1 ? 8 : 4;
    std::vector<float> lut = quality == 2 ? std::vector<float>() : table_for(ratio, quality);
    // Input counted from the silence before s: with four taps at(0) to at(3) are 0 and at(4) is
    // s[0]. Past the end it is 0 too.
    auto at = [&](int64_t i) -> int16_t {
        int64_t j = i - taps;
        return j >= 0 && (size_t)j < s.size() ? s[(size_t)j] : 0;
    };
    Sig out(n);
    for (size_t k = 0; k < n; k++) {
        // Computed from k each time, so no error builds up. At a ratio of 49152 (1.5), k = 3 gives
        // 147456: position 4 and phase 0x4000, which is row 64 of the table, or the next sample at
        // quality 2.
        int64_t pos = ((int64_t)k * ratio) >> 15, ph = ((int64_t)k * ratio) & 0x7FFF;
        // The input used up by the start of k's frame, not by k: with 240 samples a frame, k = 500
        // tests sample 480. The break leaves the rest of out at zero.
        int64_t used = ((int64_t)(k / frame * frame) * ratio) >> 15;
        if ((size_t)used >= s.size())
            break;
        if (quality == 2) {
            out[k] = at(pos + (ph >= 0x4000 ? 1 : 0));
            continue;
        }
        float acc = 0;
        for (int j = 0; j < taps; j++)
            acc += lut[taps * (ph >> 8) + j] * (float)at(pos + j);
        // Rounds down, so -0.5 becomes -1 where a cast would give 0.
        out[k] = floorf(acc);
    }
    return out;
}

// The Q15 step through the input, truncated: 32000 Hz to 48000 Hz at pitch 1 is 21845.33, kept as
// 21845.
inline int64_t ratio_of(double src, double dst, float pitch)
{
    return (int64_t)(src / dst * (double)pitch * 32768.0);
}

// Standard DSP ADPCM: frames of 8 bytes, a header (predictor in bits 4-6, scale in bits
// 0-3) and 14 signed nibbles, high nibble first.
struct Adpcm {
    int16_t coef[16];
    // Kept between calls, so ranges decoded in order continue the history. A range that starts
    // inside a frame relies on the header left by the call before.
    int header = 0, yn0 = 0, yn1 = 0;
    std::vector<int16_t> decode(const std::vector<uint8_t> &data, int64_t from, int64_t to)
    {
        std::vector<int16_t> out;
        for (int64_t s = from; s < to; s++) {
            // Sample 17 is in frame 1 at k = 3: header at byte 8, nibble in the low half of byte
            // 10.
            int64_t f = s / 14, k = s % 14;
            if (k == 0)
                header = data[(size_t)(8 * f)];
            uint8_t b = data[(size_t)(8 * f + 1 + k / 2)];
            int nib = (k & 1) ? (b & 15) : (b >> 4);
            nib = nib >= 8 ? nib - 16 : nib;
            int pred = (header >> 4) & 7, scale = header & 15;
            // Coefficients are Q11 and 1024 rounds to nearest. With no history, nibble 3 at scale
            // 2 gives (12 << 11) + 1024, which shifts down to 12.
            int64_t v = (((int64_t)nib << scale) << 11) + 1024 + (int64_t)coef[2 * pred] * yn0 +
                        (int64_t)coef[2 * pred + 1] * yn1;
            int64_t x = std::clamp<int64_t>(v >> 11, -32768, 32767);
            // The older sample must be moved first. The history holds the clamped value, so
            // saturation feeds into later samples.
            yn1 = yn0;
            yn0 = (int)x;
            out.push_back((int16_t)x);
        }
        return out;
    }
};

// Scales by 32767 and truncates toward zero: 0.5 gives 16383 and -1.0 gives -32767. The limits are
// tested before the cast, which is undefined out of range.
inline int16_t from_float(float f)
{
    float v = f * 32767.0f;
    return v >= 32767.0f ? 32767 : v <= -32768.0f ? -32768 : (int16_t)v;
}

// Direct-form biquad: y = b0 x + b1 x1 + b2 x2 + a1 y1 + a2 y2 (the game's signs), in double.
struct BiquadF {
    // The state outlives a run, so a signal can be filtered in adjoining ranges with different
    // coefficients without a break.
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    void run(Sig &s, size_t from, size_t to, const float b[3], const float a[2])
    {
        for (size_t k = from; k < to; k++) {
            double x = s[k];
            double y = (double)b[0] * x + (double)b[1] * x1 + (double)b[2] * x2 +
                       (double)a[0] * y1 + (double)a[1] * y2;
            // The feedback keeps y as computed; truncation and clamping touch just the output
            // sample.
            x2 = x1, x1 = x, y2 = y1, y1 = y;
            s[k] = (float)std::clamp(trunc(y), -2147483648.0, 2147483648.0);
        }
    }
};

// Fixed-point biquad in Q14 (transposed form with two states).
struct BiquadQ {
    int64_t s0 = 0, s1 = 0;
    void run(Sig &s, size_t from, size_t to, const float b[3], const float a[2])
    {
        int64_t B0 = (int64_t)(b[0] * 16384.0), B1 = (int64_t)(b[1] * 16384.0),
                B2 = (int64_t)(b[2] * 16384.0), A1 = (int64_t)(a[0] * 16384.0),
                A2 = (int64_t)(a[1] * 16384.0);
        for (size_t k = from; k < to; k++) {
            int64_t x = (int64_t)std::clamp((double)s[k], -2147483648.0, 2147483647.0);
            // 8192 is half a unit of Q14, so this rounds to nearest. Unlike in BiquadF, the
            // rounded and clamped y is what feeds back.
            int64_t y = std::clamp<int64_t>((B0 * x + s0 + 8192) >> 14, INT32_MIN, INT32_MAX);
            // s0 takes the old s1, so it must be set before s1 is replaced.
            s0 = B1 * x + s1 + A1 * y;
            s1 = B2 * x + A2 * y;
            s[k] = (float)y;
        }
    }
};

inline int16_t sat16(float v)
{
    if (v >= 32767.0f)
        return 32767;
    if (v <= -32768.0f)
        return -32768;
    return (int16_t)nearbyintf(v);
}

// The upper limit as a float is really 2^31, so what passes both tests fits the cast, which drops
// the fraction.
inline int32_t i32(float v)
{
    return v >= 2147483647.0f ? INT32_MAX : v <= -2147483648.0f ? INT32_MIN : (int32_t)v;
}

// A Q14 product through 128 bits: a sample with 20 extra bits can reach 2^51, and times a gain of
// 2^14 that overflows 64 bits. The shift rounds down, so a tiny negative stays at -1 and does not
// reach 0.
inline int64_t mulq(int64_t a, int64_t b)
{
    return (int64_t)(((__int128)a * b) >> 14);
}

// ---- delay (two channels) ----

struct DelayP {
    uint32_t delay_ms, max_ms, rate_hz;
    // Gains in Q14, where 16384 is 1.0.
    int32_t in_gain, feedback, wet, dry, spread, lowpass;
};

// Filters both channels in place from an empty line, so the first L samples hold the dry part
// alone.
inline void delay2(Sig ch[2], const DelayP &p, size_t n)
{
    int64_t rate = (int64_t)p.rate_hz << 14;
    // Length in samples, capped by the maximum delay and at least 1, as it is a modulus below: 10
    // ms at 48000 Hz is 480.
    int64_t L = std::max<int64_t>(
        1, std::min((rate * p.delay_ms / 1000) >> 14, (rate * p.max_ms / 1000) >> 14));
    // The spread divides the feedback between a channel's own line and the other's: 0 keeps it all
    // at home, 16384 crosses it all over. lp and lpf add up to 1.0, so the filter in the loop
    // leaves a steady level as it is.
    int64_t fb = mulq(p.feedback, 16056), dfb = mulq(16384 - p.spread, fb);
    int64_t cross = mulq(fb, p.spread), lpf = mulq(p.lowpass, 15564), lp = 16384 - lpf;
    std::vector<int64_t> line[2] = {std::vector<int64_t>(L), std::vector<int64_t>(L)};
    int64_t z[2] = {0, 0};
    size_t pos = 0;
    for (size_t k = 0; k < n; k++) {
        int64_t x[2], y[2];
        for (int c = 0; c < 2; c++) {
            x[c] = (int64_t)i32(ch[c][k]) * (1 << 20);
            // Both outputs are read before either line is written, because each channel's feedback
            // needs the other's old sample.
            y[c] = line[c][pos];
        }
        for (int c = 0; c < 2; c++) {
            int64_t li = mulq(dfb, y[c]) + mulq(cross, y[1 - c]);
            li += mulq(p.in_gain, x[c]);
            z[c] = mulq(lpf, z[c]) + mulq(lp, li);
            line[c][pos] = z[c];
        }
        pos = (pos + 1) % (size_t)L;
        for (int c = 0; c < 2; c++)
            ch[c][k] = (float)((mulq(p.dry, x[c]) + mulq(p.wet, y[c])) >> 14) / 64.0f;
    }
}

// ---- reverb (two channels) ----

struct ReverbP {
    // Q14 throughout apart from the modes: the rate is in kHz, so a rate times a time in ms is a
    // sample count in Q28.
    int32_t rate_q14 = 48 << 14, early_mode, early_gain, pre_delay, late_mode, late_gain,
            decay_time, hf_ratio, coloration, reverb_gain, out_gain, dry_gain;
    uint32_t rev = 11;
};

// A delay line: put writes at the head; back(d) is what was put d samples before the
// next put (back(1) the last one).
struct Line {
    std::vector<int64_t> b;
    int64_t head = 0, max = 0;
    // One slot more than cap, so that a tap at delay max can still be read as back(max + 1) after
    // the put.
    explicit Line(int64_t cap = 0) : b((size_t)std::max<int64_t>(cap, 0) + 1), max(cap) {}
    int64_t back(int64_t d) const
    {
        // Both back(0) and back(max + 1) name the slot the next put overwrites, the oldest sample
        // held.
        d = std::clamp<int64_t>(d, 0, max + 1);
        int64_t i = head - d;
        return b[(size_t)(i < 0 ? i + (int64_t)b.size() : i)];
    }
    void put(int64_t v)
    {
        b[(size_t)head] = v;
        head = (head + 1) % (int64_t)b.size();
    }
};

inline int64_t q14d(double v)
{
    return (int64_t)nearbyint(v * 16384);
}

// Two inputs summed into a pre-delay line feed ten early taps and a loop of four delay lines, each
// with a damping filter and an allpass. params() sets the lengths and gains that run() reads.
struct Reverb2 {
    ReverbP p;
    Line pre, fdn[4], ap[4];
    int64_t et[10] = {}, eg[10] = {}, pt = 0, fcount[4] = {}, dcount[4] = {}, coef[4] = {},
            hfp[4] = {}, hfg[4] = {}, fb[4] = {}, cosine = 0;

    // 48 kHz times 7 ms gives 336 samples.
    static int64_t samples(int64_t rate, double ms)
    {
        return (int64_t)(((__int128)rate * q14d(ms)) >> 28);
    }

    explicit Reverb2(const ReverbP &rp) : p(rp)
    {
        // Lines get their full size once; params() then moves the read positions and clamps them
        // to it.
        pre = Line(samples(p.rate_q14, p.rev >= 3 ? 350 : 150));
        const double fcap[4] = {53.95, 79.19, 116.24, 170.61}, dcap[4] = {7, 9, 13, 17};
        for (int k = 0; k < 4; k++) {
            fdn[k] = Line(samples(p.rate_q14, fcap[k]));
            ap[k] = Line(samples(p.rate_q14, dcap[k]));
        }
        cosine = q14d(cos(1280.0 / ((double)p.rate_q14 / 16384) * M_PI / 180));
        // Comes last, as it reads the lines' sizes and the cosine.
        params();
    }

    // Moves the settings a step toward the values p asks for, so a change of p takes repeated
    // calls to settle, and the constructor's one call gets a quarter of the way.
    void params()
    {
        static const double etime[5][11] = {
            {0.0, 3.5, 2.8, 3.9, 2.7, 13.4, 7.9, 8.4, 9.9, 12.0, 12.5},
            {0.0, 11.8, 5.5, 11.2, 10.4, 38.1, 22.2, 29.6, 21.2, 24.8, 40.0},
            {0.0, 41.5, 20.5, 41.3, 0.0, 29.5, 33.8, 45.2, 46.8, 0.0, 50.0},
            {33.1, 43.3, 22.8, 37.9, 14.9, 35.3, 17.9, 34.2, 0.0, 43.3, 50.0},
            {}};
        static const float egain[5][10] = {
            {0.7f, 0.68f, 0.7f, 0.68f, 0.7f, 0.68f, 0.7f, 0.68f, 0.68f, 0.68f},
            {0.7f, 0.68f, 0.7f, 0.68f, 0.7f, 0.68f, 0.68f, 0.68f, 0.68f, 0.68f},
            {0.5f, 0.7f, 0.7f, 0.68f, 0.5f, 0.68f, 0.68f, 0.7f, 0.68f, 0.0f},
            {0.93f, 0.92f, 0.87f, 0.86f, 0.94f, 0.81f, 0.8f, 0.77f, 0.76f, 0.65f},
            {}};
        static const double ftime[5][4] = {{53.9532, 79.1926, 116.2388, 130.6153},
                                           {53.9532, 79.1926, 116.2388, 170.6153},
                                           {5.0, 10.0, 5.0, 10.0},
                                           {47.03, 71.0, 103.0, 170.0},
                                           {53.9532, 79.1926, 116.2388, 170.6153}};
        static const double dtime[5][4] = {
            {7, 9, 13, 17}, {7, 9, 13, 17}, {1, 1, 1, 1}, {7, 7, 13, 9}, {7, 9, 13, 17}};
        // A quarter of what is left: from 0 toward 336 it goes to 84, then 147. The division
        // truncates, so it stops up to 3 short.
        auto step = [](int64_t &x, int64_t target) { x += (target - x) / 4; };
        int64_t r = p.rate_q14;
        // Modes past 4 share the last row, whose early times and gains are zero.
        int em = std::min(p.early_mode, 4), lm = std::min(p.late_mode, 4);
        for (int i = 0; i < 10; i++) {
            int64_t d = ((__int128)(p.pre_delay + q14d(etime[em][i])) * r) >> 28;
            step(et[i], std::clamp<int64_t>(d, 0, pre.max));
            int64_t g = std::clamp<int64_t>(mulq(p.early_gain, q14d(egain[em][i])), 0, 16384);
            if (i == 4 || i == 5)
                g /= 2; // two channels
            step(eg[i], g);
        }
        step(pt, std::clamp<int64_t>(((__int128)(p.pre_delay + q14d(etime[em][10])) * r) >> 28, 0,
                                     pre.max));
        int64_t c = p.coloration > 16384 ? 0 : mulq(9830, 16384 - p.coloration);
        double P = std::clamp(p.hf_ratio / 16384.0, 0.001, 0.999);
        for (int k = 0; k < 4; k++) {
            step(fcount[k], std::clamp<int64_t>(samples(r, ftime[lm][k]), 0, fdn[k].max));
            step(dcount[k], std::clamp<int64_t>(samples(r, dtime[lm][k]), 0, ap[k].max));
            step(coef[k], c);
            double n = (double)fdn[k].max + ap[k].max;
            // The loss round the loop for a 60 dB fall in decay_time. At 1 second and 48 kHz, n =
            // 4800 gives b = -300, and 10^(b/1000) is 0.5, or 6 dB in a tenth of a second. It
            // counts the lines' full lengths, not the current ones.
            double b = -3.0 * 268435456.0 * n / ((double)p.decay_time * (double)r);
            double pole = 0;
            if (P <= 0.9949) {
                double e = std::clamp(pow(10, (1 / P - 1) * 0.02 * b / 10), 1e-4, 1.0);
                double R = 2 - 2 * ((double)cosine / 16384) * e, f = std::max(1e-4, 1 - e);
                // The roots of f z^2 - R z + f multiply to 1, so the smaller one, taken here, is
                // the stable one. The floor on f prevents a division by zero.
                pole = (R - sqrt(std::max(0.0, R * R - 4 * f * f))) / (2 * f);
            }
            step(hfp[k], q14d(pole));
            // The factor 1 - pole undoes the filter's own gain at low frequencies; 11585 is 0.7071
            // in Q14, which offsets the gain of the mixing in run().
            step(hfg[k], mulq(q14d((1 - pole) * pow(10, b / 1000)), 11585));
        }
    }

    void run(Sig ch[2], size_t from, size_t to)
    {
        static const int map[10] = {0, 0, 1, 1, 0, 1, 0, 0, 1, 1};
        for (size_t k = from; k < to; k++) {
            int64_t x[2] = {i32(ch[0][k]), i32(ch[1][k])};
            int64_t sum = x[0] * (1 << 20) + x[1] * (1 << 20);
            // Put before the taps are read, so a delay of 0 hears the current sample.
            pre.put(mulq(sum, p.reverb_gain));
            // The taps hear the sample just put at a delay of 0.
            auto tap = [&](int64_t d) { return pre.back(std::clamp<int64_t>(d, 0, pre.max) + 1); };
            int64_t early[2] = {0, 0};
            for (int i = 0; i < 10; i++)
                early[map[i]] += mulq(tap(et[i]), eg[i]);
            int64_t late = mulq(tap(pt), p.late_gain);
            int64_t f[4];
            for (int i = 0; i < 4; i++) {
                // All four lines are read here, before the puts below, since the mixing needs
                // outputs of the same moment.
                fb[i] = mulq(hfg[i], fdn[i].back(std::max<int64_t>(fcount[i], 1))) +
                        mulq(hfp[i], fb[i]);
                f[i] = fb[i];
            }
            // Each line gets two others' outputs with signs that make the rows orthogonal. The mix
            // doubles the energy, and the 0.7071 in hfg halves it again.
            int64_t m[4] = {f[2] + f[1] + late, late - f[3] - f[0], f[0] + late - f[3],
                            f[1] + late - f[2]};
            for (int i = 0; i < 4; i++) {
                // An allpass: v goes into its line and the delayed sample plus coef times v goes
                // on to the delay line.
                int64_t delayed = ap[i].back(std::max<int64_t>(dcount[i], 1));
                int64_t v = m[i] - mulq(coef[i], delayed);
                ap[i].put(v);
                fdn[i].put(delayed + mulq(coef[i], v));
            }
            for (int c = 0; c < 2; c++) {
                int64_t h = mulq(early[c] + f[c], p.out_gain) / 64 + x[c] * p.dry_gain;
                // Adding half the fraction makes it round up from two thirds, not from a half:
                // 11469 (0.70) gives 1 and 10000 (0.61) gives 0.
                ch[c][k] = (float)((h + ((h >> 1) & 0x1FFF)) >> 14);
            }
        }
    }
};

// ---- I3DL2 reverb (two channels) ----

struct I3dl2P {
    uint32_t rate = 48000;
    float room_hf, hf_ref, decay, hf_ratio, room, reflections, reverb, diffusion, refl_delay,
        rev_delay, density, dry;
};

// The float counterpart of Reverb2, with twenty early taps and two allpasses a line. Settings are
// computed once, in the constructor, and the delay lines still hold whole numbers, so each put
// drops a fraction.
struct I3dl2 {
    I3dl2P p;
    Line early, fdn[4], ap0[4], ap1[4];
    // lp1 = 0 and lp2 = 1 pass the input through unfiltered; they change only when room_hf is
    // negative.
    float lp1 = 0, lp2 = 1, lp0 = 0, eg = 0, lg = 0, echo = 0;
    int64_t taps[20] = {}, e2l = 0, flen[4] = {};
    float co[4][3] = {}, shelf[4] = {};

    static float level(float mb)
    {
        // Hundredths of a decibel to a gain: -600 gives 0.5, 0 and above give 1, and -10600 and
        // below give silence.
        float x = std::min(mb, 5000.0f) / 2000;
        return x >= 0 ? 1.0f : x <= -5.3f ? 0.0f : powf(10, x);
    }

    explicit I3dl2(const I3dl2P &ip) : p(ip)
    {
        double r = p.rate;
        const double fcap[4] = {45.70, 82.78, 149.94, 271.58}, a0[4] = {17, 13, 9, 7},
                     a1[4] = {19, 11, 10, 6};
        for (int k = 0; k < 4; k++) {
            fdn[k] = Line((int64_t)floor(fcap[k] * r / 1000));
            ap0[k] = Line((int64_t)floor(a0[k] * r / 1000));
            ap1[k] = Line((int64_t)floor(a1[k] * r / 1000));
        }
        early = Line((int64_t)floor(400 * r / 1000));
        eg = level(p.room + p.reflections);
        lg = level(p.room + p.reverb);
        if (p.room_hf < 0) {
            double e = pow(10, p.room_hf / 1000.0), cw = cos(p.hf_ref * 256.0 / r * M_PI / 180);
            double R = 2 - 2 * cw * e, f = std::max(1e-4, 1 - e);
            double pole = std::min((R - sqrt(std::max(0.0, R * R - 4 * f * f))) / (2 * f), 0.99723);
            lp1 = (float)pole;
            lp2 = (float)(1 - pole);
        }
        e2l = (int64_t)std::clamp<double>((p.refl_delay + p.rev_delay) * r, 0, early.max);
        echo = p.diffusion * 0.006f;
        const double mx[4] = {45.7042, 82.7817, 149.9383, 271.5758}, mn[4] = {5, 6, 13, 14};
        double cot = 1 / tan(p.hf_ref * 64.0 / r * M_PI / 180);
        for (int k = 0; k < 4; k++) {
            double len = (mn[k] + (mx[k] - mn[k]) * p.density / 100) * r / 1000;
            flen[k] = (int64_t)std::clamp<double>(len, 1, fdn[k].max);
            double n = (double)flen[k] + ap0[k].max + ap1[k].max;
            // Decibels lost in one pass of the loop, allpasses included, for 60 dB over the decay
            // time.
            double d = -60 * n / (p.decay * r);
            double a = pow(10, (d / p.hf_ratio - d) / 40),
                   g = 0.7071 * pow(10, (d + d / p.hf_ratio) / 40);
            // A first-order shelf: low frequencies lose d, high ones d / hf_ratio, both times
            // 0.7071 for the mixing. At an hf_ratio of 1, a is 1, the pole and zero cancel and a
            // plain gain is left.
            co[k][0] = (float)(g * (a * cot + 1) / (cot + a));
            co[k][1] = (float)(g * (1 - a * cot) / (cot + a));
            co[k][2] = (float)((cot - a) / (cot + a));
        }
        static const float tt[20] = {0.0171f, 0.0592f, 0.1617f, 0.3902f, 0.4253f, 0.4554f, 0.6897f,
                                     0.7459f, 0.8338f, 0.8595f, 0.0f,    0.075f,  0.1688f, 0.2999f,
                                     0.3374f, 0.3719f, 0.599f,  0.7167f, 0.8179f, 0.8517f};
        for (int i = 0; i < 20; i++)
            taps[i] = (int64_t)std::clamp<double>(
                (tt[i] * (p.rev_delay * 0.9998 + 0.02) + p.refl_delay) * r, 0, early.max);
    }

    void run(Sig ch[2], size_t from, size_t to)
    {
        static const int map[20] = {0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1};
        static const float tg[20] = {0.67096f, 0.61027f, 1.0f,    0.3568f, 0.6836f,
                                     0.6598f,  0.5194f,  0.2471f, 0.4595f, 0.4502f,
                                     0.642f,   0.5488f,  0.9293f, 0.3827f, 0.7287f,
                                     0.6979f,  0.5464f,  0.2456f, 0.4521f, 0.4404f};
        for (size_t k = from; k < to; k++) {
            float x[2] = {(float)i32(ch[0][k]), (float)i32(ch[1][k])};
            float xs = 0;
            // Added with 14 fraction bits, which the output's division by 16384 takes off again.
            xs += x[0] * 16384.0f;
            xs += x[1] * 16384.0f;
            lp0 = lp1 * lp0 + lp2 * xs;
            early.put((int64_t)lp0);
            auto tap = [&](int64_t d) { return (float)early.back(d + 1); };
            float e[2] = {0, 0};
            for (int i = 0; i < 20; i++)
                e[map[i]] += tap(taps[i]) * tg[i];
            e[0] *= eg;
            e[1] *= eg;
            float late = tap(e2l) * lg;
            float f[4];
            for (int i = 0; i < 4; i++) {
                // Read before this sample's puts, as in Reverb2. shelf[i] is the filter's one
                // state and must be updated after y, which uses its old value.
                float o = (float)fdn[i].back(std::max<int64_t>(flen[i], 1));
                float y = co[i][0] * o + shelf[i];
                shelf[i] = co[i][1] * o + co[i][2] * y;
                f[i] = y;
            }
            float m[4] = {f[1] + f[2] + late, late - f[0] - f[3], late + f[0] - f[3],
                          f[1] + late - f[2]};
            for (int i = 0; i < 4; i++) {
                float v = m[i];
                // Two allpasses in series at their full lengths, the second with the opposite sign
                // and nine tenths of the strength. A diffusion of 100 gives 0.6 and -0.54.
                for (int s = 0; s < 2; s++) {
                    Line &l = s ? ap1[i] : ap0[i];
                    float cf = s ? -0.9f * echo : echo;
                    float delayed = (float)l.back(std::max<int64_t>(l.max, 1));
                    float w = v - cf * delayed;
                    l.put((int64_t)w);
                    v = delayed + cf * w;
                }
                fdn[i].put((int64_t)v);
            }
            for (int c = 0; c < 2; c++) {
                float v = (e[c] + f[c] + x[c] * p.dry * 16384.0f) / 16384.0f;
                ch[c][k] = (float)(int32_t)std::clamp(v, -8388600.0f, 8388600.0f);
            }
        }
    }
};

// ---- limiter and compressor (one channel) ----

struct LimiterP {
    float attack, release, threshold, in_gain, out_gain;
    int32_t look, look_max;
    uint8_t recip;
};

// The gain follows a smoothed level of the input but is applied to the sample D places older, so
// it can begin to fall before a peak comes out.
inline void limiter1(Sig &s, const LimiterP &p)
{
    int64_t cap = std::min(std::max(p.look_max, 1), 4800);
    int64_t D = std::min<int64_t>(std::max(p.look, 1), cap);
    std::vector<float> ring((size_t)D);
    size_t pos = 0;
    float avg = 0, gain = 1;
    for (float &v : s) {
        float x = v / 32768.0f * p.in_gain;
        // A rising level moves at the attack rate and a falling one at the release rate.
        avg += (fabsf(x) > avg ? p.attack : p.release) * (fabsf(x) - avg);
        float target = 1;
        if (avg > p.threshold) {
            // With recip 1 the reciprocal is rounded to steps of 1/256: 0.8 becomes 409.5 / 512,
            // then 320 / 256 = 1.25.
            float inv =
                p.recip == 1 ? roundf(256 / ((floorf(avg * 512) + 0.5f) / 512)) / 256 : 1 / avg;
            target = p.threshold * inv;
        }
        gain += (target < gain ? p.attack : p.release) * (target - gain);
        // Read before the slot is overwritten, which makes the delay exactly D; at D = 1 it is
        // still one sample.
        float delayed = ring[pos];
        ring[pos] = x;
        pos = (pos + 1) % (size_t)D;
        v = delayed * gain * p.out_gain * 32768.0f;
    }
}

struct CompressorP {
    float threshold, ratio, detector, attack, release, out_gain;
    uint8_t makeup;
};

// Nearly 10^(db / 20), through a power of two: -6 gives about 0.5.
inline float db_to_gain(float db)
{
    return powf(2, db / 20 * 3.3219f);
}

// Follows the input's mean square, turns it into a target gain in decibels and glides toward that.
inline void compressor1(Sig &s, const CompressorP &p)
{
    // Makeup gain: a ratio of 4 and a threshold of -20 give 0.75 * 20 / 2 - 3 = 4.5 dB.
    float mk = p.makeup ? (1 / p.ratio - 1) * p.threshold / 2 - 3 : 0;
    // Chosen so that the curve meets the straight line: at hi, 9 * knee equals 1.5 * (1 - 1 /
    // ratio), the cut just above it.
    float out = db_to_gain(mk + p.out_gain), knee = (1 - 1 / p.ratio) / 6;
    float lo = p.threshold - 1.5f, hi = p.threshold + 1.5f;
    float det = 0, held = 1, gain = 1;
    for (float &v : s) {
        float x = (float)i32(v);
        det += (x * x - det) * p.detector;
        float lvl = -100, target = 0;
        if (det >= 1e-10f) {
            lvl = 10 * log10f(det);
            target = 1;
        }
        if (lvl >= lo)
            target = lvl > hi ? db_to_gain((lvl - p.threshold) * (1 / p.ratio - 1))
                              : db_to_gain(-(lvl - lo) * (lvl - lo) * knee);
        float coef = p.release;
        // held picks the rate and is not the gain's goal. A fall of more than 0.08 selects attack;
        // smaller changes use release, so ripple in the level does not switch the rate.
        if (held - target > 0.08f) {
            coef = p.attack;
            held = target;
        } else if (target - held > 0.08f || fabsf(gain - target) <= 0.001f) {
            held = target;
        }
        gain += (target - gain) * coef;
        v = truncf(x * gain * out);
    }
}

} // namespace armodel

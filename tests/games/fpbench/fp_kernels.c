/* The floating-point kernels (see fp_kernels.h). Operands come from a fixed integer
 * generator turned into numbers by integer-to-float conversion, sines and cosines from
 * our own series, square roots from the instruction itself. */
#include "fp_kernels.h"

/* Four deterministic workloads answer a 64-bit checksum built from the raw bits of their numbers,
   so that even a last-bit rounding difference can show. Each public kernel reseeds this shared
   generator state before drawing its operands, and the static helpers draw, transform and hash.
   The order of draws and of arithmetic is part of the result: reordering either changes the
   checksums. State and work arrays are static, so two kernels must not run at the same time. */
static uint64_t g_state = 0x9E3779B97F4A7C15ull;

static uint64_t next(void)
{
    /* Zero would map to itself for ever, so every seed must be non-zero. */
    g_state ^= g_state << 13;
    g_state ^= g_state >> 7;
    g_state ^= g_state << 17;
    return g_state;
}

/* A number in [0, 1). */
static double unit(void)
{
    /* The shift leaves 53 bits, which a double holds exactly; the largest result is (2^53 - 1) /
       2^53, so rounding never reaches 1. */
    return (double)(next() >> 11) * (1.0 / 9007199254740992.0);
}

/* Hashing the representation instead of the value keeps 0.0 and -0.0 apart. */
static uint64_t bits(double d)
{
    union {
        double d;
        uint64_t u;
    } v = {d};
    return v.u;
}

static uint32_t bits_f(float f)
{
    union {
        float f;
        uint32_t u;
    } v = {f};
    return v.u;
}

/* Depends on the order of the values. The product wraps modulo 2^64 and carries only upwards; the
   shifted h brings high bits back down. */
static uint64_t mix(uint64_t h, uint64_t v)
{
    return (h ^ v) * 0x100000001B3ull + (h >> 29);
}

static double root(double x)
{
#if defined(__aarch64__)
    double r;
    __asm__("fsqrt %d0, %d1" : "=w"(r) : "w"(x));
    return r;
#else
    return __builtin_sqrt(x);
#endif
}

enum { BODIES = 5 };

uint64_t fpk_nbody(int steps)
{
    double x[BODIES], y[BODIES], z[BODIES], vx[BODIES], vy[BODIES], vz[BODIES], m[BODIES];
    g_state = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < BODIES; i++) {
        x[i] = unit() * 10 - 5, y[i] = unit() * 10 - 5, z[i] = unit() - 0.5;
        vx[i] = unit() - 0.5, vy[i] = unit() - 0.5, vz[i] = unit() * 0.1;
        /* Body 0 has a fixed mass and draws no number for it; the others stay below 0.01. */
        m[i] = i ? unit() * 0.01 : 39.47841760435743;
    }
    const double dt = 0.01;
    for (int s = 0; s < steps; s++) {
        for (int i = 0; i < BODIES; i++)
            for (int j = i + 1; j < BODIES; j++) {
                double dx = x[i] - x[j], dy = y[i] - y[j], dz = z[i] - z[j];
                double d2 = dx * dx + dy * dy + dz * dz;
                /* dt over the distance cubed: at distance 2, d2 is 4 and mag is 0.01 / 8 =
                   0.00125. Two bodies at one point would divide by zero. */
                double mag = dt / (d2 * root(d2));
                vx[i] -= dx * m[j] * mag, vy[i] -= dy * m[j] * mag, vz[i] -= dz * m[j] * mag;
                vx[j] += dx * m[i] * mag, vy[j] += dy * m[i] * mag, vz[j] += dz * m[i] * mag;
            }
        /* Positions move only after every pair has been handled, so all forces of a step see the
           same positions. */
        for (int i = 0; i < BODIES; i++)
            x[i] += dt * vx[i], y[i] += dt * vy[i], z[i] += dt * vz[i];
    }
    double e = 0;
    for (int i = 0; i < BODIES; i++) {
        e += 0.5 * m[i] * (vx[i] * vx[i] + vy[i] * vy[i] + vz[i] * vz[i]);
        for (int j = i + 1; j < BODIES; j++) {
            double dx = x[i] - x[j], dy = y[i] - y[j], dz = z[i] - z[j];
            e -= m[i] * m[j] / root(dx * dx + dy * dy + dz * dz);
        }
    }
    uint64_t h = bits(e);
    for (int i = 0; i < BODIES; i++)
        h = mix(mix(h, bits(x[i])), bits(vz[i]));
    return h;
}

/* Matrices are packed with rows of n, not 64; n above 64 would run past the arrays. */
static float g_a[64 * 64], g_b[64 * 64], g_c[64 * 64];

uint64_t fpk_matmul(int n, int reps)
{
    g_state = 0x2545F4914F6CDD1Dull;
    for (int i = 0; i < n * n; i++) {
        g_a[i] = (float)(unit() * 2 - 1);
        g_b[i] = (float)(unit() * 2 - 1);
    }
    uint64_t h = 0;
    for (int r = 0; r < reps; r++) {
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++) {
                float s = 0;
                for (int k = 0; k < n; k++)
                    s += g_a[i * n + k] * g_b[k * n + j];
                g_c[i * n + j] = s;
            }
        /* Feed the product back so that no repetition can be skipped. */
        for (int i = 0; i < n; i++)
            g_a[i * n + i] = g_c[i * n + (i + r) % n] * 0.125f;
        /* The index walks through the product, one element per repetition, and wraps after n * n. */
        h = mix(h, bits_f(g_c[r % (n * n)]));
    }
    for (int i = 0; i < n * n; i++)
        h = mix(h, bits_f(g_c[i]));
    return h;
}

/* sin and cos of x in [-pi, pi] from their series. */
static double series_sin(double x)
{
    /* t is the current term, made from the one before: the divisors 6 and then 20 give 3! and 5!. */
    double t = x, s = x, x2 = x * x;
    for (int k = 1; k < 12; k++) {
        t = -t * x2 / (double)((2 * k) * (2 * k + 1));
        s += t;
    }
    return s;
}
static double series_cos(double x)
{
    double t = 1, s = 1, x2 = x * x;
    for (int k = 1; k < 12; k++) {
        t = -t * x2 / (double)((2 * k - 1) * (2 * k));
        s += t;
    }
    return s;
}

/* Room for 2^12 points and the 2^11 factors they need. */
static double g_re[4096], g_im[4096], g_wr[2048], g_wi[2048];

static void fft(int logn, double sign)
{
    int n = 1 << logn;
    /* Bit-reversal permutation: j counts with its carry running from the top bit down, for n = 8
       as 0, 4, 2, 6, 1, 5, 3, 7. Swapping only when i < j keeps a pair from being swapped back. */
    for (int i = 1, j = 0; i < n; i++) {
        int bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j) {
            double t = g_re[i];
            g_re[i] = g_re[j], g_re[j] = t;
            t = g_im[i];
            g_im[i] = g_im[j], g_im[j] = t;
        }
    }
    for (int len = 2; len <= n; len <<= 1) {
        /* The factor table is made for length n, so shorter stages stride through it: n = 1024 and
           len = 4 use entries 0 and 256. */
        int step = n / len;
        for (int i = 0; i < n; i += len)
            for (int k = 0; k < len / 2; k++) {
                double wr = g_wr[k * step], wi = sign * g_wi[k * step];
                int a = i + k, b = i + k + len / 2;
                double tr = g_re[b] * wr - g_im[b] * wi, ti = g_re[b] * wi + g_im[b] * wr;
                /* Element b is written first because it needs the old a. */
                g_re[b] = g_re[a] - tr, g_im[b] = g_im[a] - ti;
                g_re[a] += tr, g_im[a] += ti;
            }
    }
}

uint64_t fpk_fft(int logn, int reps)
{
    int n = 1 << logn;
    const double pi = 3.14159265358979323846;
    for (int k = 0; k < n / 2; k++) {
        double a = -2 * pi * k / n;
        if (a < -pi)
            a += 2 * pi;
        g_wr[k] = series_cos(a), g_wi[k] = series_sin(a);
    }
    g_state = 0x853C49E6748FEA9Bull;
    for (int i = 0; i < n; i++)
        g_re[i] = unit() - 0.5, g_im[i] = unit() - 0.5;
    uint64_t h = 0;
    for (int r = 0; r < reps; r++) {
        fft(logn, 1.0);
        h = mix(h, bits(g_re[r % n]));
        /* The opposite sign conjugates the factors and gives the unscaled inverse; dividing by n
           restores the input up to rounding, so values don't grow with reps. */
        fft(logn, -1.0);
        for (int i = 0; i < n; i++)
            g_re[i] /= n, g_im[i] /= n;
    }
    for (int i = 0; i < n; i++)
        h = mix(mix(h, bits(g_re[i])), bits(g_im[i]));
    return h;
}

uint64_t fpk_convert(int n)
{
    g_state = 0xDA942042E4DD58B5ull;
    uint64_t h = 0;
    for (int i = 0; i < n; i++) {
        uint64_t r = next();
        /* The scaling keeps d within 2^23 either way, so the cast back to an integer is in range. */
        double d = (double)(int64_t)r * 0x1p-40;
        float f = (float)(int32_t)(r >> 20) * 0.001f;
        h = mix(h, (uint64_t)(int64_t)d);
        h = mix(h, (uint64_t)(int32_t)f);
        /* Converting a negative float to unsigned is undefined in C, hence the sign flip first. */
        h = mix(h, (uint64_t)(uint32_t)(f < 0 ? -f : f));
        h = mix(h, bits((double)f) ^ bits_f((float)d));
        h = mix(h, bits((double)(uint32_t)r) ^ bits_f((float)(r >> 3)));
        /* Bit 0 holds the less-than result, bit 1 equality. */
        h = mix(h, (uint64_t)(d < f) | (uint64_t)(d == (double)f) << 1);
    }
    return h;
}

/* See vec_kernels.h. The arrays are filled once from a fixed generator; every kernel folds
 * its results into a checksum so that nothing is optimised away. */
#include "vec_kernels.h"

/* Must stay a power of two: the kernels use & (N - 1) to wrap their indices. */
#define N 4096

/* vk_dot alters g_a and vk_pixels alters g_p, so a second call continues from changed data and
   gives another checksum. No kernel alters another's inputs, so their order does not matter. */
static int16_t g_a[N], g_b[N];
static uint8_t g_p[N], g_q[N], g_r[N];
static int32_t g_w[N];
static int16_t g_n[N];
static float g_x[N], g_y[N], g_z[N];
static int32_t g_i[N];

/* The state must never be zero, or the generator would stay there. */
static uint64_t g_seed = 0x9E3779B97F4A7C15ull;
static uint64_t next(void)
{
    g_seed ^= g_seed >> 12;
    g_seed ^= g_seed << 25;
    g_seed ^= g_seed >> 27;
    return g_seed * 0x2545F4914F6CDD1Dull;
}

/* The multiply after the xor makes the result depend on the order of the values as well as on the
   values. */
static uint64_t fold(uint64_t h, uint64_t v)
{
    return (h ^ v) * 0x100000001B3ull;
}

void vk_init(void)
{
    for (int i = 0; i < N; i++) {
        uint64_t r = next();
        g_a[i] = (int16_t)r, g_b[i] = (int16_t)(r >> 16);
        g_p[i] = (uint8_t)(r >> 32), g_q[i] = (uint8_t)(r >> 40);
        g_w[i] = (int32_t)(r >> 20) - (1 << 21);
        /* r >> 40 leaves 24 bits, which a float holds exactly, so x runs from 0 to just under
           4096. */
        g_x[i] = (float)(int32_t)(r >> 40) / 4096.0f;
        g_y[i] = (float)(int16_t)(r >> 8) / 64.0f;
    }
}

__attribute__((noinline)) static uint32_t dot(const int16_t *a, const int16_t *b)
{
    uint32_t s = 0; /* wraps like the hardware's lanes, without C's signed overflow */
    for (int i = 0; i < N; i++)
        s += (uint32_t)((int32_t)a[i] * b[i]);
    return s;
}

uint64_t vk_dot(int reps)
{
    uint64_t h = 0;
    for (int r = 0; r < reps; r++) {
        h = fold(h, dot(g_a, g_b));
        /* Changing one input per repetition keeps the calls from being identical, so the work
           cannot be done once and reused. */
        g_a[r & (N - 1)]++;
    }
    return h;
}

/* Saturating add, averaging, and the sum of absolute differences of 8-bit pixels. */
__attribute__((noinline)) static uint32_t pixels(const uint8_t *p, const uint8_t *q, uint8_t *out)
{
    for (int i = 0; i < N; i++) {
        unsigned s = (unsigned)p[i] + q[i];
        out[i] = (uint8_t)(s > 255 ? 255 : s);
    }
    /* Runs after the saturating loop because it xors into its output. The + 1 rounds halves up: 3
       and 4 sum to 7, average to 4, and store 7 ^ 4 = 3. */
    for (int i = 0; i < N; i++)
        out[i] ^= (uint8_t)(((unsigned)p[i] + q[i] + 1) >> 1);
    uint32_t sad = 0;
    for (int i = 0; i < N; i++) {
        int d = (int)p[i] - (int)q[i];
        sad += (uint32_t)(d < 0 ? -d : d);
    }
    return sad;
}

uint64_t vk_pixels(int reps)
{
    uint64_t h = 0;
    for (int r = 0; r < reps; r++) {
        h = fold(h, pixels(g_p, g_q, g_r));
        h = fold(h, g_r[(r * 37) & (N - 1)]);
        g_p[r & (N - 1)] += 3;
    }
    return h;
}

/* 32-bit samples scaled, clamped to 16 bits and mixed back. */
__attribute__((noinline)) static void narrow(const int32_t *w, int16_t *out, int gain)
{
    for (int i = 0; i < N; i++) {
        int32_t v = (w[i] * gain) >> 4;
        /* Clamping comes before the cast: 40000 becomes 32767, where a bare cast would wrap to
           -25536. */
        out[i] = (int16_t)(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
    }
}

uint64_t vk_narrow(int reps)
{
    uint64_t h = 0;
    for (int r = 0; r < reps; r++) {
        /* The gain cycles from 1 to 16, which the shift by 4 in narrow turns into 1/16 up to 1. */
        narrow(g_w, g_n, 1 + (r & 15));
        /* The unsigned cast stops a negative sample from spreading its sign over the upper 48
           bits. */
        h = fold(h, (uint16_t)g_n[(r * 101) & (N - 1)]);
        h = fold(h, (uint16_t)g_n[(r * 7) & (N - 1)]);
    }
    return h;
}

/* Multiply-add (unfused), min/max clamps and conversions in single precision. */
__attribute__((noinline)) static void floats(const float *x, const float *y, float *z, int32_t *iv,
                                             float a)
{
    for (int i = 0; i < N; i++)
        z[i] = a * x[i] + y[i];
    /* Limiting z to 100 either way keeps the scaled value within 25600, so the integer conversion
       below is in range. */
    for (int i = 0; i < N; i++) {
        float v = z[i] > 100.0f ? 100.0f : z[i];
        z[i] = v < -100.0f ? -100.0f : v;
    }
    for (int i = 0; i < N; i++)
        iv[i] = (int32_t)(z[i] * 256.0f);
    /* 0.00390625 is exactly 1/256 and undoes the scaling, leaving z cut toward zero to a multiple
       of 1/256 before x is subtracted. */
    for (int i = 0; i < N; i++)
        z[i] = (float)iv[i] * 0.00390625f - x[i];
}

uint64_t vk_float(int reps)
{
    uint64_t h = 0;
    for (int r = 0; r < reps; r++) {
        floats(g_x, g_y, g_z, g_i, 0.5f + (float)(r & 7));
        /* The union gives the float's bits, so even a difference in the last bit changes the
           checksum. */
        union {
            float f;
            uint32_t u;
        } c = {g_z[(r * 13) & (N - 1)]};
        h = fold(h, c.u);
        h = fold(h, (uint32_t)g_i[(r * 29) & (N - 1)]);
    }
    return h;
}

// Floating-point and vector kernels of ours for the AArch32 speed comparison: n-body steps,
// a matrix product and a radix-2 FFT, each in single and double precision (VFP), a 16-bit
// dot product and saturating pixel addition (Advanced SIMD, as the compiler vectorises
// them). The same source is built for the host (native) and for the guest; each program
// runs one kernel (KERNEL 0 to 7) and prints a checksum of the result bits, which must be
// the same everywhere: only correctly rounded operations are used, without contraction.
#include <stdint.h>

#ifndef KERNEL
#define KERNEL 0
#endif

// The builtins need no math.h. IEEE 754 requires square root to be correctly rounded, so host and
// guest get the same bits.
#define SQRTF(x) __builtin_sqrtf(x)
#define SQRT(x) __builtin_sqrt(x)

static uint32_t g_sum;

// Folds one value into g_sum: both halves are xored in, then the result is multiplied modulo 2^32.
// The multiply makes the checksum depend on the order of calls, so kernels must feed their results
// in a fixed order. With g_sum 0, v = 1 gives 0x01000193.
static void mix(uint64_t v)
{
    g_sum = (g_sum ^ (uint32_t)v ^ (uint32_t)(v >> 32)) * 0x01000193u;
}
// Uses the bit pattern, not the numeric value, so a difference in the last bit or in the sign of a
// zero shows. memcpy reads the bits without breaking C's aliasing rules.
static void mixf(float f)
{
    uint32_t u;
    __builtin_memcpy(&u, &f, 4);
    mix(u);
}
static void mixd(double f)
{
    uint64_t u;
    __builtin_memcpy(&u, &f, 8);
    mix(u);
}

// ---- n-body: five bodies, pairwise forces --------------------------------------------------

enum { BODIES = 5, STEPS = 100000 };

// Each step visits the 10 pairs with i < j and pushes the two bodies in opposite directions,
// scaled by mag = dt / distance cubed. Positions move after all pairs are done, so the forces of a
// step see the same positions. The 0.01 added to d2 keeps the divisor above zero even if two
// bodies meet. Casting the constants to T keeps the float instance from being computed in double.
// Regrouping a sum or product can change the rounding and so the checksum.
#define NBODY(NAME, T, SQ, MIX)                                                                    \
    static void NAME(void)                                                                         \
    {                                                                                              \
        T x[BODIES], y[BODIES], z[BODIES], vx[BODIES], vy[BODIES], vz[BODIES], m[BODIES];          \
        for (int i = 0; i < BODIES; i++) {                                                         \
            x[i] = (T)(i + 1) * (T)0.75, y[i] = (T)(i * i) * (T)0.125, z[i] = (T)(3 - i);          \
            vx[i] = (T)0.01 * (T)i, vy[i] = (T)0.02, vz[i] = (T)-0.01 * (T)i;                      \
            m[i] = (T)1 + (T)i * (T)0.5;                                                           \
        }                                                                                          \
        const T dt = (T)0.001;                                                                     \
        for (int s = 0; s < STEPS; s++) {                                                          \
            for (int i = 0; i < BODIES; i++)                                                       \
                for (int j = i + 1; j < BODIES; j++) {                                             \
                    T dx = x[i] - x[j], dy = y[i] - y[j], dz = z[i] - z[j];                        \
                    T d2 = dx * dx + dy * dy + dz * dz + (T)0.01;                                  \
                    T mag = dt / (d2 * SQ(d2));                                                    \
                    vx[i] -= dx * m[j] * mag, vy[i] -= dy * m[j] * mag, vz[i] -= dz * m[j] * mag;  \
                    vx[j] += dx * m[i] * mag, vy[j] += dy * m[i] * mag, vz[j] += dz * m[i] * mag;  \
                }                                                                                  \
            for (int i = 0; i < BODIES; i++)                                                       \
                x[i] += dt * vx[i], y[i] += dt * vy[i], z[i] += dt * vz[i];                        \
        }                                                                                          \
        for (int i = 0; i < BODIES; i++)                                                           \
            MIX(x[i]), MIX(y[i]), MIX(z[i]);                                                       \
    }
NBODY(nbody_f, float, SQRTF, mixf)
NBODY(nbody_d, double, SQRT, mixd)

// ---- matrix product -----------------------------------------------------------------------

enum { MN = 48 };
static float g_af[MN][MN], g_bf[MN][MN], g_cf[MN][MN];
static double g_ad[MN][MN], g_bd[MN][MN], g_cd[MN][MN];

// A holds eighths from -1 to 1 and B quarters from -1.5 to 1.5: A[1][2] is 13 / 8 - 1 = 0.625.
// Products are multiples of 1/32 and a sum stays within 149 + 48 * 1.5 = 221, so even float holds
// the partial sums exactly. Each round starts its sums at r and overwrites C, so the checksum sees
// round 149. C must not share storage with A or B, which are still being read.
#define MATMUL(NAME, T, A, B, C, MIX)                                                              \
    static void NAME(void)                                                                         \
    {                                                                                              \
        for (int i = 0; i < MN; i++)                                                               \
            for (int j = 0; j < MN; j++) {                                                         \
                A[i][j] = (T)((i * 7 + j * 3) % 17) / (T)8 - (T)1;                                 \
                B[i][j] = (T)((i * 5 + j * 11) % 13) / (T)4 - (T)1.5;                              \
            }                                                                                      \
        for (int r = 0; r < 150; r++)                                                              \
            for (int i = 0; i < MN; i++)                                                           \
                for (int j = 0; j < MN; j++) {                                                     \
                    T s = (T)r;                                                                    \
                    for (int k = 0; k < MN; k++)                                                   \
                        s += A[i][k] * B[k][j];                                                    \
                    C[i][j] = s;                                                                   \
                }                                                                                  \
        for (int i = 0; i < MN; i++)                                                               \
            for (int j = 0; j < MN; j++)                                                           \
                MIX(C[i][j]);                                                                      \
    }
MATMUL(matmul_f, float, g_af, g_bf, g_cf, mixf)
MATMUL(matmul_d, double, g_ad, g_bd, g_cd, mixd)

// ---- FFT: iterative radix-2, twiddles by recurrence from a series (no library calls) ------

enum { FN = 256, FREP = 600 };
static float g_ref[FN], g_imf[FN];
static double g_red[FN], g_imd[FN];

// FN must be a power of two. j counts in bit-reversed order (i = 1 gives j = 128), and the i < j
// test swaps each pair once; without it the second visit would undo the first. Each stage gets c
// and s, the cosine and sine of its angle, from Taylor terms and turns the twiddle by them. nr
// holds the new wr because wi still needs the old one. Dividing by 16, the square root of FN,
// keeps values from growing over the repetitions, so a new FN needs a new divisor.
#define FFT(NAME, T, RE, IM, MIX)                                                                  \
    static void NAME(void)                                                                         \
    {                                                                                              \
        for (int i = 0; i < FN; i++)                                                               \
            RE[i] = (T)((i * 37) % 19) - (T)9, IM[i] = (T)((i * 11) % 7) * (T)0.5;                 \
        for (int rep = 0; rep < FREP; rep++) {                                                     \
            for (int i = 1, j = 0; i < FN; i++) {                                                  \
                int bit = FN >> 1;                                                                 \
                for (; j & bit; bit >>= 1)                                                         \
                    j ^= bit;                                                                      \
                j ^= bit;                                                                          \
                if (i < j) {                                                                       \
                    T t = RE[i];                                                                   \
                    RE[i] = RE[j], RE[j] = t;                                                      \
                    t = IM[i], IM[i] = IM[j], IM[j] = t;                                           \
                }                                                                                  \
            }                                                                                      \
            for (int len = 2; len <= FN; len <<= 1) {                                              \
                const T a = (T)-6.283185307179586 / (T)len;                                        \
                T c = 1, s = 0, t = 1, a2 = a * a;                                                 \
                for (int k = 1; k < 12; k++)                                                       \
                    t = -t * a2 / (T)((2 * k - 1) * (2 * k)), c += t;                              \
                t = a;                                                                             \
                s = a;                                                                             \
                for (int k = 1; k < 12; k++)                                                       \
                    t = -t * a2 / (T)((2 * k) * (2 * k + 1)), s += t;                              \
                for (int i = 0; i < FN; i += len) {                                                \
                    T wr = 1, wi = 0;                                                              \
                    for (int j = 0; j < len / 2; j++) {                                            \
                        T ur = RE[i + j], ui = IM[i + j];                                          \
                        T vr = RE[i + j + len / 2] * wr - IM[i + j + len / 2] * wi;                \
                        T vi = RE[i + j + len / 2] * wi + IM[i + j + len / 2] * wr;                \
                        RE[i + j] = ur + vr, IM[i + j] = ui + vi;                                  \
                        RE[i + j + len / 2] = ur - vr, IM[i + j + len / 2] = ui - vi;              \
                        T nr = wr * c - wi * s;                                                    \
                        wi = wr * s + wi * c, wr = nr;                                             \
                    }                                                                              \
                }                                                                                  \
            }                                                                                      \
            for (int i = 0; i < FN; i++)                                                           \
                RE[i] /= (T)16, IM[i] /= (T)16;                                                    \
        }                                                                                          \
        for (int i = 0; i < FN; i++)                                                               \
            MIX(RE[i]), MIX(IM[i]);                                                                \
    }
// Each repetition transforms the output of the one before. In exact arithmetic four scaled
// transforms give back their input, and FREP is a multiple of four, so the final values lie near
// the starting ones and differ by accumulated rounding.
FFT(fft_f, float, g_ref, g_imf, mixf)
FFT(fft_d, double, g_red, g_imd, mixd)

// ---- vector kernels -----------------------------------------------------------------------

enum { DOT_N = 4096, DOT_REP = 6000, PIX = 1 << 16, PIX_REP = 600 };
static int16_t g_x[DOT_N], g_y[DOT_N];
static uint8_t g_p[PIX], g_q[PIX], g_r[PIX];

static void dot(void)
{
    // The int products stay in range: the largest is 4095 * 104729 = 428865255. g_y stays within
    // -2049 to 2049; i = 1 gives -24849 and 205.
    for (int i = 0; i < DOT_N; i++)
        g_x[i] = (int16_t)(i * 7919 % 65536 - 32768), g_y[i] = (int16_t)(i * 104729 % 4099 - 2049);
    for (int r = 0; r < DOT_REP; r++) {
        // The sum can pass 32 bits, so it is unsigned, where wrapping is defined. Modular addition
        // gives the same result in any order, so adding in vector lanes does not change the
        // checksum.
        uint32_t s = (uint32_t)r;
        // A product is formed in int and is at most 32768 * 2049 = 67141632 in size, so it cannot
        // overflow before the cast.
        for (int i = 0; i < DOT_N; i++)
            s += (uint32_t)(g_x[i] * g_y[i]);
        mix(s);
        // Feeding the low 16 bits of the sum back into g_x makes the next round depend on this
        // one. r runs past DOT_N, so elements 0 to 1903 are updated twice.
        g_x[r % DOT_N] ^= (int16_t)s;
    }
}

static void pixels(void)
{
    for (int i = 0; i < PIX; i++)
        g_p[i] = (uint8_t)(i * 31), g_q[i] = (uint8_t)(i * 17 + 100);
    for (int r = 0; r < PIX_REP; r++) {
        for (int i = 0; i < PIX; i++) {
            // The sum can reach 510, so it is held in a wider type until clamped: 200 + 100 gives
            // 255, not 44.
            unsigned v = (unsigned)g_p[i] + g_q[i];
            g_r[i] = (uint8_t)(v > 255 ? 255 : v);
        }
        // g_r is at least g_q here, so the result is the smaller of g_p and 255 - g_q. With 200
        // and 100, g_r is 255 and g_p becomes 155; the next round gives 255 and 155 again.
        for (int i = 0; i < PIX; i++)
            g_p[i] = g_r[i] > g_q[i] ? (uint8_t)(g_r[i] - g_q[i]) : 0;
    }
    // Samples 1024 pixels. The shift binds tighter than the or, so g_p fills the low byte and g_r
    // the next: 155 and 255 give 0xFF9B.
    for (int i = 0; i < PIX; i += 64)
        mix(g_p[i] | g_r[i] << 8);
}

uint32_t kernel_run(void)
{
    // KERNEL is fixed at compile time; 7 and any value without a case of its own run pixels.
    switch (KERNEL) {
    case 0: nbody_f(); break;
    case 1: nbody_d(); break;
    case 2: matmul_f(); break;
    case 3: matmul_d(); break;
    case 4: fft_f(); break;
    case 5: fft_d(); break;
    case 6: dot(); break;
    default: pixels(); break;
    }
    return g_sum;
}

// Writes exactly nine bytes, eight digits with leading zeros and a newline, but no terminating
// NUL. 0x1A becomes 0000001a.
static void hex(char *s, uint32_t v)
{
    for (int i = 0; i < 8; i++)
        s[i] = "0123456789abcdef"[v >> (28 - 4 * i) & 15];
    s[8] = '\n';
}

#ifdef GUEST
// Makes a Linux system call under the ARM EABI: number in r7, arguments from r0 up, result back in
// r0.
static long sys3(long n, long a, long b, long c)
{
    register long r0 __asm__("r0") = a;
    register long r1 __asm__("r1") = b;
    register long r2 __asm__("r2") = c;
    register long r7 __asm__("r7") = n;
    // The memory clobber makes the compiler finish storing the text buffer before the call reads
    // it through its pointer.
    __asm__ volatile("svc 0" : "+r"(r0) : "r"(r1), "r"(r2), "r"(r7) : "memory");
    return r0;
}

// Entry point without a C runtime: there is no caller to return to, so it has to end through the
// exit call.
void _start(void)
{
    char s[9];
    hex(s, kernel_run());
    sys3(4, 1, (long)s, 9);
    sys3(1, 0, 0, 0);
    for (;;)
        ;
}
#else
#include <stdio.h>
#include <time.h>
int main(void)
{
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    // The tenth byte stays zero and ends the string for fputs.
    char s[10] = {0};
    hex(s, kernel_run());
    clock_gettime(CLOCK_MONOTONIC, &b);
    // The nanosecond difference may be negative and still adds up: from 1.9 s to 2.1 s is 1 - 0.8
    // = 0.2.
    fprintf(stderr, "%.6f\n", (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) * 1e-9);
    fputs(s, stdout);
    return 0;
}
#endif

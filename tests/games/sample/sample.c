/* The sample game: runs the compute kernels over fixed pseudo-random data and prints one
 * line per result through the platform's text output. SAMPLE_REPEAT (default 1) runs the
 * kernels that many times, for the benchmark; the printed results do not depend on it. */
#include "kernels.h"
#include "sys.h"

#ifndef SAMPLE_REPEAT
#define SAMPLE_REPEAT 1
#endif

/* The expected count in sample_main and its printed label both belong to SIEVE = 100000, so they
   change together. */
enum { DATA = 65536, SORTED = 8192, MAT = 48, SIEVE = 100000 };

static uint8_t g_data[DATA];
static uint32_t g_sort[SORTED];
static uint32_t g_a[MAT * MAT], g_b[MAT * MAT], g_c[MAT * MAT];
static uint8_t g_sieve[SIEVE];

/* The text is not zero-terminated: n is its length, and the put functions drop whatever would pass
   120 bytes. */
struct Line {
    char text[120];
    size_t n;
};

static void put(struct Line *l, const char *s)
{
    while (*s && l->n < sizeof l->text)
        l->text[l->n++] = *s++;
}

static void put_dec(struct Line *l, uint64_t v)
{
    /* The largest 64-bit value has 20 digits, so 24 are enough. They come out lowest first and are
       copied backwards. */
    char digits[24];
    int n = 0;
    /* Testing at the end lets 0 still print one digit. */
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n && l->n < sizeof l->text)
        l->text[l->n++] = digits[--n];
}

/* Prints exactly width digits with leading zeros: 0x1a at width 4 gives 001a. */
static void put_hex(struct Line *l, uint64_t v, int width)
{
    for (int i = width - 1; i >= 0 && l->n < sizeof l->text; i--)
        l->text[l->n++] = "0123456789abcdef"[(v >> (4 * i)) & 15];
}

/* A hex_width of 0 selects decimal. */
static void say(const char *label, uint64_t value, int hex_width)
{
    struct Line l = {{0}, 0};
    put(&l, "sample: ");
    put(&l, label);
    put(&l, " ");
    if (hex_width)
        put_hex(&l, value, hex_width);
    else
        put_dec(&l, value);
    sys_line(l.text, l.n);
}

int sample_main(void)
{
    uint32_t crc = 0, primes = 0;
    uint64_t sorted = 0, matrix = 0, fnv = 0;
    for (int round = 0; round < SAMPLE_REPEAT; round++) {
        /* Seeding anew in each round makes every round compute the same values. The fills share
           this seed, so changing their order or sizes changes the results that follow. */
        uint32_t seed = 0x9E3779B9u;
        sample_fill(&seed, g_data, DATA);
        crc = sample_crc32(g_data, DATA);
        fnv = sample_fnv1a(g_data, DATA);
        sample_fill(&seed, (uint8_t *)g_sort, sizeof g_sort);
        sorted = sample_sort(g_sort, SORTED);
        sample_fill(&seed, (uint8_t *)g_a, sizeof g_a);
        sample_fill(&seed, (uint8_t *)g_b, sizeof g_b);
        matrix = sample_matmul(g_a, g_b, g_c, MAT);
        primes = sample_primes(g_sieve, SIEVE);
    }
    say("crc32", crc, 8);
    say("fnv1a", fnv, 16);
    say("heapsort", sorted, 16);
    say("matmul", matrix, 16);
    say("primes below 100000:", primes, 0);
    struct Line l = {{0}, 0};
    put(&l, "sample: done");
    sys_line(l.text, l.n);
    /* sample_sort answers 0 for values out of order, which makes the exit code 1. */
    return sorted && primes == 9592 ? 0 : 1;
}

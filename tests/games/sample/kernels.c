/* The sample's compute kernels (see kernels.h). Plain integer C: no library calls, no
 * floating point. */
#include "kernels.h"

/* A xorshift generator that gives the top byte of each state. The state is written back, so
   successive calls continue one sequence. The seed must not be zero, since zero only ever yields
   zero. */
void sample_fill(uint32_t *seed, uint8_t *data, size_t n)
{
    uint32_t x = *seed;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data[i] = (uint8_t)(x >> 24);
    }
    *seed = x;
}

/* Byte-wise CRC-32 with a table rebuilt on the stack at each call. Empty input gives 0, as the two
   inversions cancel. */
uint32_t sample_crc32(const uint8_t *data, size_t n)
{
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

/* Restores the max-heap below start, provided both subtrees are already heaps; end is exclusive.
   {1, 5, 9} picks child 9 and becomes {9, 5, 1}. */
static void sift_down(uint32_t *v, size_t start, size_t end)
{
    size_t root = start;
    while (2 * root + 1 < end) {
        size_t child = 2 * root + 1;
        if (child + 1 < end && v[child] < v[child + 1])
            child++;
        if (v[root] >= v[child])
            return;
        uint32_t t = v[root];
        v[root] = v[child];
        v[child] = t;
        root = child;
    }
}

uint64_t sample_sort(uint32_t *v, size_t n)
{
    /* Starts at the last parent, n / 2 - 1. Testing before the decrement lets the unsigned index
       reach 0 and stop. */
    for (size_t i = n / 2; i-- > 0;)
        sift_down(v, i, n);
    for (size_t end = n; end > 1; end--) {
        uint32_t t = v[0];
        v[0] = v[end - 1];
        v[end - 1] = t;
        sift_down(v, 0, end - 1);
    }
    uint64_t sum = 0;
    for (size_t i = 0; i < n; i++) {
        if (i && v[i - 1] > v[i])
            return 0;
        /* Weighting by position makes the sum depend on order: {1, 2, 3} gives 1 + 4 + 9 = 14. */
        sum += (uint64_t)v[i] * (i + 1);
    }
    return sum;
}

/* Needs n of at least 1 for the corner reads, and c must not overlap a or b. Sums wrap modulo
   2^32. */
uint64_t sample_matmul(const uint32_t *a, const uint32_t *b, uint32_t *c, size_t n)
{
    for (size_t i = 0; i < n; i++)
        for (size_t j = 0; j < n; j++) {
            uint32_t s = 0;
            for (size_t k = 0; k < n; k++)
                s += a[i * n + k] * b[k * n + j];
            c[i * n + j] = s;
        }
    uint64_t r = 0;
    for (size_t i = 0; i < n; i++)
        r = r * 31 + c[i * n + i];
    return r ^ ((uint64_t)c[n - 1] << 32) ^ c[(n - 1) * n];
}

uint64_t sample_fnv1a(const uint8_t *data, size_t n)
{
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < n; i++) {
        h ^= data[i];
        h *= 0x100000001B3ull;
    }
    return h;
}

uint32_t sample_primes(uint8_t *sieve, size_t n)
{
    for (size_t i = 0; i < n; i++)
        sieve[i] = i >= 2;
    /* Crossing out starts at i * i because smaller multiples have a smaller factor. For n = 10, 2
       and 3 leave 2, 3, 5 and 7. */
    for (size_t i = 2; i * i < n; i++)
        if (sieve[i])
            for (size_t j = i * i; j < n; j += i)
                sieve[j] = 0;
    uint32_t count = 0;
    for (size_t i = 0; i < n; i++)
        count += sieve[i];
    return count;
}

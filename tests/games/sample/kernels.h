/* Integer compute kernels of the sample game and of the benchmark: CRC-32, sorting, a
 * matrix product, hashing and a prime sieve over data made by a fixed pseudo-random
 * generator, so every build of the same source prints the same results. */
#ifndef SAMPLE_KERNELS_H
#define SAMPLE_KERNELS_H

#include <stddef.h>
#include <stdint.h>

uint32_t sample_crc32(const uint8_t *data, size_t n);
/* Sorts in place; answers a checksum of the sorted values, or 0 when they are out of order. */
uint64_t sample_sort(uint32_t *v, size_t n);
/* C = A x B for n x n matrices; answers the sum of C's diagonal mixed with its corners. */
uint64_t sample_matmul(const uint32_t *a, const uint32_t *b, uint32_t *c, size_t n);
uint64_t sample_fnv1a(const uint8_t *data, size_t n);
/* How many primes lie below n (a byte per number in sieve, n bytes). */
uint32_t sample_primes(uint8_t *sieve, size_t n);
void sample_fill(uint32_t *seed, uint8_t *data, size_t n);

#endif

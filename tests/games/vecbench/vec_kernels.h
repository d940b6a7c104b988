/* Vector compute kernels for the benchmark: the loops of media and game code (integer dot
 * products, saturating pixel arithmetic, averaging, sums of absolute differences, clamped
 * narrowing, single-precision multiply-add and min/max, conversions), written as plain C
 * loops over fixed-size arrays that an optimising compiler turns into vector code on either
 * host. Built with -ffp-contract=off, so every build computes the same bits. Each answers
 * a checksum. */
#ifndef VECBENCH_VEC_KERNELS_H
#define VECBENCH_VEC_KERNELS_H

#include <stdint.h>

void vk_init(void);
uint64_t vk_dot(int reps);
uint64_t vk_pixels(int reps);
uint64_t vk_narrow(int reps);
uint64_t vk_float(int reps);

#endif

/* Floating-point compute kernels for the benchmark and the lowering's program test: an
 * n-body simulation and a radix-2 FFT in double precision, a matrix product in single
 * precision, and conversions between integers and both precisions. Plain C, no library
 * calls; built with -ffp-contract=off everywhere, so every build that follows IEEE 754
 * (the console's CPU, qemu, the host) computes the same bits. Each answers a checksum. */
#ifndef FPBENCH_FP_KERNELS_H
#define FPBENCH_FP_KERNELS_H

#include <stdint.h>

uint64_t fpk_nbody(int steps);
uint64_t fpk_matmul(int n, int reps); /* n at most 64 */
uint64_t fpk_fft(int logn, int reps); /* logn at most 12 */
uint64_t fpk_convert(int n);

#endif

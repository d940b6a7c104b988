/* Shared between the decoder and the interpreter writer of this folder only. */
#ifndef TROQ_COMMON_CPU_A64_INTERNAL_H
#define TROQ_COMMON_CPU_A64_INTERNAL_H

#include "common/cpu/aarch64/aarch64.h"

/* The decoder's bucket index (built on first use): candidates per value of bits 21-31. */
void kiv_a64_buckets(const uint8_t **sizes, const uint8_t (**rows)[KIV_A64_PATTERNS]);

#endif

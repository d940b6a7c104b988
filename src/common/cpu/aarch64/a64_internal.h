/* Shared between the decoder and the interpreter writer of this folder only. */
#ifndef TROQ_COMMON_CPU_A64_INTERNAL_H
#define TROQ_COMMON_CPU_A64_INTERNAL_H

#include "common/cpu/aarch64/aarch64.h"

#include <string>

/* The reserved-encoding checks, by number: the word w is accepted when the condition holds
 * (sf is bit 31). The decoder evaluates them and the interpreter writer prints them as
 * they stand here, so the two can never disagree. */
#define KIV_A64_CHECKS(X)                                                                          \
    X(1, ((w >> 31) || !(w & 0x400000UL)) && (((((w >> 22) & 1) << 6) | (~(w >> 10) & 63)) &       \
                                              (((((w >> 22) & 1) << 6) | (~(w >> 10) & 63)) - 1))) \
    X(2, (w >> 31) || !(w & 0x400000UL))                                                           \
    X(3, (((w >> 22) & 1) == (w >> 31)) && ((w >> 31) || !(w & 0x208000UL)))                       \
    X(4, (((w >> 22) & 1) == (w >> 31)) && ((w >> 31) || !(w & 0x8000UL)))                         \
    X(5, (w & 0x4000UL))                                                                           \
    X(6, (w >> 31) || !(w & 0x8000UL))                                                             \
    X(7, (((w >> 22) & 3) != 3) && ((w >> 31) || !(w & 0x8000UL)))                                 \
    X(8, ((w >> 10) & 7) <= 4)                                                                     \
    X(9, (w >> 31) || (((w >> 10) & 63) >= 32))                                                    \
    X(10, ((w >> 22) & 3) != 3)

/* printf into a string of whatever length the text needs. */
std::string kiv_a64_text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* The decoder's bucket index (built on first use): candidates per value of bits 21-31. */
void kiv_a64_buckets(const uint8_t **sizes, const uint8_t (**rows)[KIV_A64_PATTERNS]);

#endif

/* The output shim of the guest test programs: write and exit through Linux system calls,
 * no C library. */
#ifndef TROQ_TESTS_RTLIB_GUEST_SHIM_H
#define TROQ_TESTS_RTLIB_GUEST_SHIM_H

#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t i8;
typedef int16_t i16;
typedef int32_t i32;
typedef int64_t i64;

void put(const char *s);
void put_hex(u64 v);
void put_kv(const char *key, u64 v); /* "key=hex\n" */
u64 rnd(void);                       /* xorshift64*, the same sequence in every run */
void dump_state(void);

#endif

// Allocation and text helpers that never return null: on exhaustion they print
// "TROQRecomp: out of memory" and exit with status 1 (at-exit handlers run).
// Every returned block is the caller's to free().
#pragma once

#include <stdarg.h>
#include <stddef.h>

void *kiv_alloc(size_t size);
void *kiv_realloc(void *block, size_t size);
char *kiv_strdup(const char *text);
char *kiv_format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
char *kiv_vformat(const char *fmt, va_list ap);

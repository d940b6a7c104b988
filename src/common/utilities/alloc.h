// Allocation and text helpers that never return null: on exhaustion they print
// "TROQRecomp: out of memory" and exit with status 1 (at-exit handlers run).
// Every returned block is the caller's to free(). The text conversions are the exception
// to "never null": they answer null for text that is not valid UTF-8 (or, from wide text,
// not valid Unicode).
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <wchar.h>

void *kiv_alloc(size_t size);
void *kiv_realloc(void *block, size_t size);
char *kiv_strdup(const char *text);
char *kiv_format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
char *kiv_vformat(const char *fmt, va_list ap);

// UTF-8 to wide text (one wchar_t per code point on this host) and back. Overlong forms,
// surrogates, code points above U+10FFFF and cut sequences are invalid.
wchar_t *wide(const char *text);
char *utf8(const wchar_t *text);
// A wide copy of a UTF-8 path, null for invalid UTF-8.
wchar_t *kiv_host_wpath(const char *path);

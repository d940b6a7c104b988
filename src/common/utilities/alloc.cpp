// Allocation and text helpers that never return null. Running out of memory ends the
// process through exit(), so at-exit handlers (the log's "program shutdown") still run.
// The text conversions check UTF-8 strictly: paths and titles that reach them come from
// files and from the guest.
#include "common/utilities/alloc.h"

#include <stdio.h>
#include <stdlib.h>
#include <stdint.h>
#include <string.h>

[[noreturn]] static void out_of_memory(void)
{
    fputs("TROQRecomp: out of memory\n", stderr);
    exit(1);
}

void *kiv_alloc(size_t size)
{
    void *p = malloc(size ? size : 1);
    if (!p)
        out_of_memory();
    return p;
}

void *kiv_realloc(void *block, size_t size)
{
    void *p = realloc(block, size ? size : 1);
    if (!p)
        out_of_memory();
    return p;
}

char *kiv_strdup(const char *text)
{
    size_t n = strlen(text);
    char *p = (char *)kiv_alloc(n + 1);
    memcpy(p, text, n + 1);
    return p;
}

char *kiv_vformat(const char *fmt, va_list ap)
{
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    if (n < 0) {
        // An encoding error has no text to give.
        va_end(again);
        char *p = (char *)kiv_alloc(1);
        p[0] = 0;
        return p;
    }
    char *p = (char *)kiv_alloc((size_t)n + 1);
    vsnprintf(p, (size_t)n + 1, fmt, again);
    va_end(again);
    return p;
}

char *kiv_format(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *p = kiv_vformat(fmt, ap);
    va_end(ap);
    return p;
}

// Decodes one UTF-8 sequence at s; answers its length and the code point, 0 when invalid.
static size_t utf8_decode(const unsigned char *s, uint32_t *cp)
{
    unsigned char c = s[0];
    size_t n;
    uint32_t v, min;
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        n = 2, v = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, v = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, v = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    for (size_t i = 1; i < n; i++) {
        // A terminator here is not a continuation byte, so cut sequences stop too.
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        v = v << 6 | (s[i] & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    *cp = v;
    return n;
}

wchar_t *wide(const char *text)
{
    const unsigned char *s = (const unsigned char *)text;
    size_t len = strlen(text);
    wchar_t *out = (wchar_t *)kiv_alloc((len + 1) * sizeof(wchar_t));
    size_t n = 0;
    while (*s) {
        uint32_t cp;
        size_t k = utf8_decode(s, &cp);
        if (!k) {
            free(out);
            return nullptr;
        }
        out[n++] = (wchar_t)cp;
        s += k;
    }
    out[n] = 0;
    return out;
}

char *utf8(const wchar_t *text)
{
    size_t len = wcslen(text);
    char *out = (char *)kiv_alloc(len * 4 + 1);
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        uint32_t v = (uint32_t)text[i];
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
            free(out);
            return nullptr;
        }
        if (v < 0x80) {
            out[n++] = (char)v;
        } else if (v < 0x800) {
            out[n++] = (char)(0xC0 | v >> 6);
            out[n++] = (char)(0x80 | (v & 0x3F));
        } else if (v < 0x10000) {
            out[n++] = (char)(0xE0 | v >> 12);
            out[n++] = (char)(0x80 | (v >> 6 & 0x3F));
            out[n++] = (char)(0x80 | (v & 0x3F));
        } else {
            out[n++] = (char)(0xF0 | v >> 18);
            out[n++] = (char)(0x80 | (v >> 12 & 0x3F));
            out[n++] = (char)(0x80 | (v >> 6 & 0x3F));
            out[n++] = (char)(0x80 | (v & 0x3F));
        }
    }
    out[n] = 0;
    return out;
}

wchar_t *kiv_host_wpath(const char *path)
{
    return wide(path);
}

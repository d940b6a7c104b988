// Allocation and text helpers that never return null. Running out of memory ends the
// process through exit(), so at-exit handlers (the log's "program shutdown") still run.
#include "common/utilities/alloc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

[[noreturn]] static void out_of_memory(void) {
    fputs("TROQRecomp: out of memory\n", stderr);
    exit(1);
}

void *kiv_alloc(size_t size) {
    void *p = malloc(size ? size : 1);
    if (!p)
        out_of_memory();
    return p;
}

void *kiv_realloc(void *block, size_t size) {
    void *p = realloc(block, size ? size : 1);
    if (!p)
        out_of_memory();
    return p;
}

char *kiv_strdup(const char *text) {
    size_t n = strlen(text);
    char *p = (char *)kiv_alloc(n + 1);
    memcpy(p, text, n + 1);
    return p;
}

char *kiv_vformat(const char *fmt, va_list ap) {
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

char *kiv_format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *p = kiv_vformat(fmt, ap);
    va_end(ap);
    return p;
}

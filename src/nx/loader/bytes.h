// Little-endian field reads, range checks and the toolchain's error-buffer convention,
// shared by the readers of this folder. Callers check a range with kiv_fits before they
// read inside it; the reads themselves never check.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "common/utilities/bytes.h" // kiv_rd16, kiv_rd32, kiv_rd64

// [off, off + len) lies inside [0, size), without forming off + len.
static inline bool kiv_fits(uint64_t off, uint64_t len, uint64_t size)
{
    return off <= size && len <= size - off;
}

// Copies text into the caller's buffer, cut to size - 1 and always terminated; a null
// buffer or a size of 0 takes nothing. Always answers -1 so failures read as one line.
static inline int kiv_fail(char *error, size_t error_size, const char *text)
{
    if (error && error_size) {
        size_t n = strlen(text);
        if (n > error_size - 1)
            n = error_size - 1;
        memcpy(error, text, n);
        error[n] = 0;
    }
    return -1;
}

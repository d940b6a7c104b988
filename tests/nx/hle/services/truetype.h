// A check that bytes are a TrueType font: the sfnt version, a table directory inside the
// data and a 'head' table carrying its magic number, read as any font reader would.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

inline bool is_truetype(const uint8_t *p, size_t n)
{
    if (n < 12 || (be32(p) != 0x00010000 && be32(p) != 0x74727565)) // 1.0 or 'true'
        return false;
    size_t tables = (size_t)p[4] << 8 | p[5];
    if (12 + 16 * tables > n)
        return false;
    for (size_t i = 0; i < tables; i++) {
        const uint8_t *t = p + 12 + 16 * i;
        uint32_t off = be32(t + 8), len = be32(t + 12);
        if ((uint64_t)off + len > n)
            return false;
        if (be32(t) == 0x68656164) // 'head'
            return len >= 16 && be32(p + off + 12) == 0x5F0F3CF5;
    }
    return false;
}

// Little-endian field reads and the path-separator test, the small helpers that the file
// readers, the loaders and the path code all need. Header-only and free of dependencies, so
// any layer may include it. The reads never check a range: callers check before they read.
#pragma once

#include <stdint.h>

static inline uint16_t kiv_rd16(const uint8_t *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}
static inline uint32_t kiv_rd32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static inline uint64_t kiv_rd64(const uint8_t *p)
{
    return kiv_rd32(p) | (uint64_t)kiv_rd32(p + 4) << 32;
}

// Paths accept either separator wherever they are taken apart.
static inline bool kiv_is_sep(char c)
{
    return c == '/' || c == '\\';
}

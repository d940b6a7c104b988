// Little-endian fields in byte buffers, for tests that build or damage file images.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

// Stores and reads unsigned integers lowest byte first at a byte offset, whatever the host's own
// byte order; the buffer must already cover the whole field, as no function grows it.
inline void put_le(std::vector<uint8_t> &b, size_t off, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        b[off + i] = (uint8_t)(v >> (8 * i));
}
inline void put16(std::vector<uint8_t> &b, size_t off, uint16_t v)
{
    put_le(b, off, v, 2);
}
inline void put32(std::vector<uint8_t> &b, size_t off, uint32_t v)
{
    put_le(b, off, v, 4);
}
inline void put64(std::vector<uint8_t> &b, size_t off, uint64_t v)
{
    put_le(b, off, v, 8);
}

inline uint32_t get32(const std::vector<uint8_t> &b, size_t off)
{
    uint32_t v = 0;
    // Goes from the highest byte down: 78 56 34 12 reads as 0x12345678.
    for (int i = 3; i >= 0; i--)
        v = v << 8 | b[off + i];
    return v;
}

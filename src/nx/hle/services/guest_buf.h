// Guest buffers named in service requests. The IPC layer checks every descriptor when it
// decodes the request, but another guest thread may unmap the range (or shrink the heap
// under it) before the handler gets to it. Service code therefore never touches g_mem:
// every byte moves through these helpers, which check the range and copy under the memory
// lock in one step, so the game gets a result instead of the host a fault.
//
// A handler that fills or drains a large buffer around a host call that may block (a file
// read, a socket receive) goes through guest_fill / guest_drain: the host call works on a
// bounded host piece with no lock held, and only the copy of each piece takes the lock.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "nx/hle/svc/svc.h"
#include "nx/memory/memory.h"

// The answer to a request whose buffer is not mapped: the kernel's bad-memory result, as
// the console's kernel refuses a buffer it cannot map.
constexpr uint32_t GUEST_RC_UNMAPPED = KRC_BAD_MEMORY;

// The host piece of guest_fill and guest_drain: a piece this size holds any IP datagram
// whole. It is allocated, not on the stack: the host's helper threads have small stacks.
constexpr uint64_t GUEST_PIECE = 0x10000;

inline bool guest_write(uint64_t addr, const void *src, uint64_t n)
{
    return mem_write(addr, src, n) == 0;
}

inline bool guest_zero(uint64_t addr, uint64_t n)
{
    return mem_zero(addr, n) == 0;
}

inline bool guest_read(uint64_t addr, void *dst, uint64_t n)
{
    return mem_read(dst, addr, n) == 0;
}

// What guest_fill and guest_drain answer besides a byte count.
enum : int64_t {
    GUEST_HOST_FAILED = -1, // the host side failed (or no piece) before any byte moved
    GUEST_GONE = -2,        // the guest range was unmapped before any byte moved
};

// One host piece, for a buffer of n bytes.
struct GuestPiece {
    uint8_t *p;
    explicit GuestPiece(uint64_t n) : p((uint8_t *)malloc(n < GUEST_PIECE ? n : GUEST_PIECE)) {}
    ~GuestPiece() { free(p); }
    GuestPiece(const GuestPiece &) = delete;
    GuestPiece &operator=(const GuestPiece &) = delete;
    operator uint8_t *() const { return p; }
};

// Fills [addr, addr + n) piece by piece: produce(piece, at, len) writes up to len bytes
// for buffer offset at into piece and answers how many (fewer than len ends the fill) or
// a negative value on failure. Answers the bytes delivered; when produce fails or the
// range vanishes after some bytes were delivered, those bytes count (as a short read),
// else GUEST_HOST_FAILED or GUEST_GONE. *gone, when given, tells whether the range
// vanished.
template <class F>
inline int64_t guest_fill(uint64_t addr, uint64_t n, F &&produce, bool *gone = nullptr)
{
    uint64_t done = 0;
    if (gone)
        *gone = false;
    GuestPiece piece(n);
    if (n && !piece)
        return GUEST_HOST_FAILED;
    while (done < n) {
        uint64_t len = n - done < GUEST_PIECE ? n - done : GUEST_PIECE;
        int64_t got = produce(piece, done, len);
        if (got < 0)
            return done ? (int64_t)done : GUEST_HOST_FAILED;
        if ((uint64_t)got > len)
            got = (int64_t)len;
        if (got && mem_write(addr + done, piece, (uint64_t)got) != 0) {
            if (gone)
                *gone = true;
            return done ? (int64_t)done : GUEST_GONE;
        }
        done += (uint64_t)got;
        if ((uint64_t)got < len)
            break;
    }
    return (int64_t)done;
}

// Drains [addr, addr + n) piece by piece into consume(piece, at, len), which answers how
// many bytes it took (fewer than len ends the drain) or a negative value on failure.
// Answers as guest_fill does.
template <class F>
inline int64_t guest_drain(uint64_t addr, uint64_t n, F &&consume, bool *gone = nullptr)
{
    uint64_t done = 0;
    if (gone)
        *gone = false;
    GuestPiece piece(n);
    if (n && !piece)
        return GUEST_HOST_FAILED;
    while (done < n) {
        uint64_t len = n - done < GUEST_PIECE ? n - done : GUEST_PIECE;
        if (mem_read(piece, addr + done, len) != 0) {
            if (gone)
                *gone = true;
            return done ? (int64_t)done : GUEST_GONE;
        }
        int64_t took = consume((const uint8_t *)piece.p, done, len);
        if (took < 0)
            return done ? (int64_t)done : GUEST_HOST_FAILED;
        if ((uint64_t)took > len)
            took = (int64_t)len;
        done += (uint64_t)took;
        if ((uint64_t)took < len)
            break;
    }
    return (int64_t)done;
}

// Guest buffers named in service requests. The IPC layer checks every descriptor when it
// decodes the request, but another guest thread may unmap the range before the handler
// gets to it; these helpers check the mapping again right before any byte moves, so the
// game gets a result instead of the host a fault.
#pragma once

#include <stdint.h>
#include <string.h>

#include "nx/hle/svc/svc.h"
#include "nx/memory/memory.h"

// The answer to a request whose buffer is not mapped: the kernel's bad-memory result, as
// the console's kernel refuses a buffer it cannot map.
constexpr uint32_t GUEST_RC_UNMAPPED = KRC_BAD_MEMORY;

inline bool guest_write(uint64_t addr, const void *src, uint64_t n)
{
    if (!svc_guest_ok(addr, n))
        return false;
    if (n)
        memcpy(g_mem + addr, src, n);
    return true;
}

inline bool guest_zero(uint64_t addr, uint64_t n)
{
    if (!svc_guest_ok(addr, n))
        return false;
    if (n)
        memset(g_mem + addr, 0, n);
    return true;
}

inline bool guest_read(uint64_t addr, void *dst, uint64_t n)
{
    if (!svc_guest_ok(addr, n))
        return false;
    if (n)
        memcpy(dst, g_mem + addr, n);
    return true;
}

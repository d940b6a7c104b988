// Guest buffers named in service requests. The IPC layer has checked that a descriptor lies
// inside the address space, not that it is mapped; these helpers check the mapping before
// any byte moves, so a game passing a stale buffer gets a result instead of a host fault.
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

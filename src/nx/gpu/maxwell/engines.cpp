// The 2D and copy engines' methods, stored until their sides are built (see engines.h).
#include "nx/gpu/maxwell/engines.h"

#include "nx/gpu/channel.h"

void fermi2d_method(GpuChannel *ch, uint32_t method, uint32_t value)
{
    ch->r2d[method & 0x3FF] = value;
}

void dma_method(GpuChannel *ch, uint32_t method, uint32_t value)
{
    ch->rdma[method & 0x1FF] = value;
}

void dma_snap_launch(uint32_t, uint64_t, uint32_t, const uint32_t *, uint32_t) {}

void dma_snap_finish(uint32_t, uint64_t) {}

void dma_snap_reset(uint32_t) {}

// The engines whose method sides are not built yet: 2D (0x902D) and copy (0xB0B5). Their
// methods are stored in the channel's register files. The copy engine's submit-time
// snapshots are not taken yet.
#pragma once

#include <stdint.h>

struct GpuChannel;

void fermi2d_method(GpuChannel *ch, uint32_t method, uint32_t value);
void dma_method(GpuChannel *ch, uint32_t method, uint32_t value);

// The copy engine's snapshots of a launch's source at submit time, and their end.
void dma_snap_launch(uint32_t channel, uint64_t job_id, uint32_t launch_index, const uint32_t *rdma,
                     uint32_t value);
void dma_snap_finish(uint32_t channel, uint64_t job_id);
void dma_snap_reset(uint32_t channel);

// Resource tracking: tracing a register back to a constant-buffer word or an immediate,
// finding or creating texture and image slots, telling which TEX forms are sampled, and
// the pass that gives every global memory access its global-buffer slot.
//
// The translator binds only resources whose handle or base address it can locate in a
// constant buffer, because the renderer builds descriptors from those words.
#pragma once

#include "nx/gpu/shader/shader_info.h"

#include <cstdint>

int direct_track_const(const uint64_t *w, int64_t n, int64_t use, uint32_t reg, uint32_t *value,
                       int depth);
int direct_track_image_handle(const uint64_t *w, int64_t n, int64_t use, uint32_t reg,
                              uint32_t *bank, uint32_t *offset, int depth);
int direct_track_image_handle_pair(const uint64_t *w, int64_t n, int64_t use, uint32_t reg,
                                   uint32_t *bank, uint32_t *offset, uint32_t *bank2,
                                   uint32_t *offset2, int depth);
int direct_indexed_handle(const uint64_t *w, int64_t n, int64_t use, uint32_t reg, int stage,
                          uint32_t *ldc_index);
int direct_add_typed_slot(ShTex *slots, int *count, uint32_t offset, uint32_t type, uint32_t array,
                          uint32_t shadow, uint32_t kind, uint32_t bindless, uint32_t bank,
                          uint32_t handles, uint32_t bank2, uint32_t offset2, uint32_t table_marker,
                          uint32_t ldc_index);
int direct_image_slot(const ShaderInfo *si, uint32_t offset, uint32_t bindless, uint32_t bank,
                      uint32_t u32_use, uint32_t type);
int texture_sample_supported(uint64_t w, int bindless);

// The global-buffer base pass. Fills `gbuf_cbuf_off`, `ngbuf`, `gbuf_wmask` and constant
// buffer 0's use in `si`; `slot_of` (one byte per word, may be null) receives the slot of
// each global access, 0xFF elsewhere. 0 on success, -1 with the rejection reason.
int direct_global_bases(const uint64_t *w, int64_t n, int stage, ShaderInfo *si, uint8_t *slot_of,
                        char reason[64]);

// The device switch that allows the indexed texture table (set by the renderer).
extern int g_shader_texture_arrays;

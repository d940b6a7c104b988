// Between the display's buffer queue and the renderer: showing a queued guest buffer,
// holding the game to its frame rate, and converting a guest frame buffer to RGBA8 on the
// CPU for the renderer. g_frames (runtime.h) counts the frames shown, for the main loop's
// stall watch.
//
// Formats are the buffers' Android pixel formats: 1 RGBA_8888, 2 RGBX_8888, 3 RGB_888,
// 4 RGB_565, 5 BGRA_8888, 6 RGBA_5551, 7 RGBA_4444. Layouts 2 and 3 are block-linear,
// anything else pitch-linear.
#pragma once

#include <stdint.h>

// Shows the buffer of memory handle `nvmap_id` (at `offset` in it): runs on the GPU worker.
// A buffer whose handle is unknown, or whose pixels would reach past the handle's memory,
// is not shown and not counted.
void vi_show_buffer(uint32_t nvmap_id, uint32_t offset, uint32_t w, uint32_t h, uint32_t pitch,
                    uint32_t layout, uint32_t bhl, uint32_t fmt, const int32_t crop[4],
                    uint32_t transform);
// Holds the dequeuing thread to the frame-rate limit or to its swap interval.
void present_pace(uint32_t interval);
// Writes w x h RGBA8 pixels (red in the lowest byte) of the frame buffer at guest address
// `addr` into out. 0, or -1 when the buffer's memory could not be read (out is then black).
int vi_convert_cpu(uint64_t addr, uint32_t w, uint32_t h, uint32_t pitch, uint32_t layout,
                   uint32_t bhl, uint32_t fmt, uint8_t *out);

// Bytes per pixel of a format in the guest buffer.
uint32_t vi_format_bytes(uint32_t fmt);
// The guest bytes a frame buffer covers from its first byte, or 0 when its geometry is
// not one that can be read (an empty frame, a block height past 5, a size past 2^40).
uint64_t vi_frame_bytes(uint32_t w, uint32_t h, uint32_t pitch, uint32_t layout, uint32_t bhl,
                        uint32_t fmt);

// The pacing clock, for tests: forgets the last target time.
void present_pace_reset(void);

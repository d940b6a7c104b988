// The video engines' channels as the GPU driver service sees them: one record per opened
// "/dev/nvhost-nvdec" or "/dev/nvhost-vic" file, its control codes, and the forgetting of a
// memory handle that is being freed.
//
// The engines themselves (decoding, composition, the device-address map) are not built
// yet: a channel holds only its syncpoints, and every control code is logged and answered
// with success.
#pragma once

#include <stdint.h>

struct H1Ch {
    int is_vic;          // 1 VIC, 0 NVDEC
    uint32_t syncpt[16]; // syncpoint ids by index; 0 = not allocated
};

// A zeroed channel, or null when out of memory.
H1Ch *host1x_open(int is_vic);
// Frees a channel (null is ignored) and its syncpoints.
void host1x_close(H1Ch *ch);
// A control code on the channel's argument scratch of n bytes; an NvResult.
uint32_t host1x_ioctl(H1Ch *ch, uint32_t cmd, uint8_t *d, uint32_t n);
void host1x_forget_handle(uint32_t handle);

// The video engines' channels as the GPU driver service sees them: one record per opened
// "/dev/nvhost-nvdec" or "/dev/nvhost-vic" file, its control codes (syncpoints, mapping
// memory handles for the engines, submitting command buffers), and the forgetting of a
// memory handle that is being freed.
//
// A submission runs at once, on the calling guest thread: its command buffers are parsed
// into the engine's register file, and writing the execute method runs an NVDEC or VIC job
// to its end before the submission's syncpoint increments are applied. So the fences a
// submission returns are already reached.
//
// Lock order: g_hlk (all video work, every control code and close), then g_iomlk (the
// device-address map), then the GPU driver service's handle lock.
#pragma once

#include <atomic>
#include <stdint.h>

#include "nx/runtime/platform/platform.h"

struct NvdecCtx;

enum {
    H1X_SYNCPTS = 16,
    H1X_REGS = 1024,
    H1X_EXECUTE = 0xC0, // the method that starts a job
};

struct H1Ch {
    int is_vic;                   // 1 VIC, 0 NVDEC
    uint32_t syncpt[H1X_SYNCPTS]; // syncpoint ids by index; 0 = not allocated
    uint32_t regs[H1X_REGS];      // the engine's method registers, kept for the channel's life
    uint32_t method;              // current method number (host register 0x10)
    NvdecCtx *dec;                // NVDEC decoder context; null on a VIC channel
};

// Serialises every control code, job and close of every video channel.
extern PMutex g_hlk;

// A zeroed channel, or null when out of memory.
H1Ch *host1x_open(int is_vic);
// Frees a channel (null is ignored), its syncpoints and its decoder.
void host1x_close(H1Ch *ch);
// A control code on the channel's argument scratch of n bytes; an NvResult (0, 4 or 6).
uint32_t host1x_ioctl(H1Ch *ch, uint32_t cmd, uint8_t *d, uint32_t n);
// Called by the GPU driver service when a memory handle dies, before its number is reused:
// its device mappings go. It waits for the job in flight, so no job touches the handle's
// memory once the game has it back.
void host1x_forget_handle(uint32_t handle);

// The command-stream parser of one command buffer (exposed for tests; g_hlk held).
void run_words_nl(H1Ch *ch, const uint32_t *w, uint32_t n);

// 1 while a bounded log line still has room (counted atomically across threads).
inline int vid_quota(std::atomic<int> &n, int max)
{
    return n.fetch_add(1, std::memory_order_relaxed) < max;
}

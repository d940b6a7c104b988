// The 3D engine's method side, as far as it is built (see maxwell3d.h).
#include "nx/gpu/maxwell/maxwell3d.h"

#include "nx/gpu/channel.h"
#include "nx/gpu/maxwell/inline_to_memory.h"
#include "nx/gpu/maxwell/macro.h"
#include "nx/runtime/guest_clock.h"

std::atomic<uint64_t> g_r3d_methods;
void (*g_maxwell3d_trace)(GpuChannel *, uint32_t, uint32_t, int);

// A macro call: the first word names the macro and is parameter 0; the batch's last word
// runs it. Parameters past the table's room are dropped.
static void macro_call(GpuChannel *ch, uint32_t method, uint32_t value, int last)
{
    if (!ch->mme_active) {
        ch->mme_active = 1;
        ch->mme_index = (method - 0xE00) >> 1;
        ch->mme_nparams = 0;
    }
    if (ch->mme_nparams < GPU_MME_PARAMS)
        ch->mme_params[ch->mme_nparams++] = value;
    if (last) {
        ch->mme_active = 0;
        mme_run(ch, ch->mme_index, ch->mme_nparams);
    }
}

void maxwell3d_method(GpuChannel *ch, uint32_t method, uint32_t value, int last)
{
    method &= 0xFFF;
    // Only the worker counts: no locked add on every method.
    g_r3d_methods.store(g_r3d_methods.load(std::memory_order_relaxed) + 1,
                        std::memory_order_relaxed);
    if (method >= 0xE00) {
        macro_call(ch, method, value, last);
        return;
    }
    ch->r3d[method] = value;
    switch (method) {
    case 0x45: ch->mme_upload_ptr = value; break;
    case 0x46: ch->mme_code[ch->mme_upload_ptr++ & (GPU_MME_CODE - 1)] = value; break;
    case 0x47: ch->mme_start_ptr = value; break;
    case 0x48: ch->mme_start[ch->mme_start_ptr++ & (GPU_MME_START - 1)] = value; break;
    case 0x6C: i2m_launch(ch, ch->r3d, 0x60); break;
    case 0x6D: i2m_data(ch, value); break;
    default: break;
    }
    if (g_maxwell3d_trace)
        g_maxwell3d_trace(ch, method, value, last);
}

void r3d_pending_flush(void) {}

int r3d_pending_on(void)
{
    return 0;
}

void r3d_const_flush(GpuChannel *ch)
{
    ch->cb_n = 0;
}

uint64_t gpu_ticks(void)
{
    // Worker-only, like every caller of the 3D engine.
    static uint64_t basis;
    uint64_t t = guest_ns();
    basis = t > basis + 16 ? t : basis + 16;
    return basis * 384 / 625;
}

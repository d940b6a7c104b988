// The VIC compositor's jobs. A job starts when a VIC channel's command stream writes the
// execute method; it reads the game's configuration record (1552 bytes), describes the
// output surface and up to eight input slots (NV12 pictures, typically NVDEC's) in a
// VicJob, and hands it to the renderer's vic_compose, which composes on the GPU. When the
// renderer is not running or declines (0), the job is composed on the CPU on the calling
// thread. Slots are copied, never scaled: a slot whose source and target sizes differ is
// cropped.
//
// Invariants:
// - Planes are guest addresses, never host pointers: every byte moves through the guarded
//   guest-memory helpers, so a range the game unmaps makes a slot fail, not the host.
// - Every plane of a prepared job maps for its lim bytes, and every slot's rectangles lie
//   inside its planes (checked before any access); a slot that does not fit is skipped.
// - A job never fails toward the game: what cannot be composed leaves the output as it was.
#pragma once

#include <atomic>
#include <stdint.h>

// VIC registers (word index; addresses shifted right by 8).
enum {
    VIC_REG_CONFIG = 450,
    VIC_REG_OUT_LUMA = 456,
    VIC_REG_OUT_CHROMA = 457,
    VIC_REG_SLOT_LUMA = 256, // + 24 * slot
    VIC_REG_SLOT_CHROMA = 257,
    VIC_CONFIG_SIZE = 0x610,
    VIC_SLOTS = 8,
    VIC_FMT_NV12_IN = 0x44,
    VIC_FMT_NV12 = 68,
};

// One plane of a job: where it is and how its bytes are laid out.
struct VicPlane {
    uint64_t p;   // guest address of the plane's first byte; 0 when absent
    uint64_t lim; // bytes mapped from p
    uint32_t pitch, h;
    uint32_t blk; // non-zero: block linear
    uint32_t bh;  // log2 of the block height in GOBs
};

struct VicSlot {
    int on;
    uint32_t sx0, sy0, dx0, dy0, w, h;
    int mat[3][4]; // output channel by input channel (Y, U, V), the fourth column the offset
    int mat_shift, mat_enable;
    uint32_t alpha, clamp_lo, clamp_hi; // 10-bit values
    VicPlane iy, ic;
};

struct VicJob {
    uint32_t fmt, sw, sh;
    VicPlane oy, oc; // for a single-plane format only oy
    VicSlot slots[VIC_SLOTS];
};

// VIC jobs started so far in this process.
extern std::atomic<uint32_t> g_vic_jobs;

// One job on a channel's register file (g_hlk held).
void vic_execute(uint32_t *regs);
// The CPU composition of a prepared job (g_hlk held); exposed for the renderer's tests.
void vic_compose_cpu(const VicJob *j);
// Whether the slot's rectangles lie inside the mapped bytes of its planes and the output's;
// a slot that does not is skipped, on the CPU and on the GPU alike.
int vic_slot_fits(const VicJob *j, const VicSlot &s);
// Bytes per pixel of an output format handled (1 for NV12's luma), 0 for others.
uint32_t vic_format_bytes(uint32_t fmt);

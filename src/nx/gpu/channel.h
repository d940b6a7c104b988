// One GPU channel's whole emulated state: the subchannel classes, every engine's register
// file, the method batch in progress, the inline-to-memory transfer, the macro state and
// the park state. A channel is a zero-filled heap block made by the GPU worker on the
// channel's first submission; only the worker touches it, under g_gpulock.
#pragma once

#include <stdint.h>

// The method batch in progress: it carries on across GPFIFO entries and jobs.
struct PbBatch {
    uint32_t mode; // header mode: 1 incrementing, 3 non-incrementing, 5 increment once
    uint32_t sub;  // subchannel
    uint32_t m;    // first method
    uint32_t cnt;  // data words of the batch
    uint32_t k;    // data words already consumed
};

// The macro interpreter's state of one call.
struct GpuMme {
    uint32_t regs[8]; // register 0 always reads 0
    uint32_t carry;
    uint32_t method; // current method address (12 bits)
    uint32_t incr;   // method increment (6 bits)
    uint32_t idx;    // macro number
    uint32_t np;     // parameter count
    uint32_t pi;     // next parameter
    uint32_t pc;     // byte address of the next instruction
    uint32_t dpc;    // branch target waiting behind a delay slot
    uint32_t steps;  // instructions run since the call
    int running;
    int delayed; // a branch target is pending
    int slot;    // the next instruction is a delay slot
    int exiting; // an exit is pending
};

enum {
    GPU_PARK_NONE = 0,
    GPU_PARK_SEMAPHORE = 1,
    GPU_PARK_REPORT = 2,
    GPU_PARK_SYNCPOINT = 3,
    GPU_PARK_FENCE = 4,
};

enum {
    GPU_R3D = 4096,
    GPU_R3D_SHADOW = 3584,
    GPU_MME_CODE = 8192,
    GPU_MME_START = 256,
    GPU_MME_PARAMS = 65536,
};

struct GpuChannel {
    uint32_t id; // the channel's syncpoint id
    uint32_t sub_class[8];
    uint32_t puller[64]; // host method registers
    uint32_t r3d[GPU_R3D];
    uint32_t r3d_shadow[GPU_R3D_SHADOW];
    uint32_t r3d_shadow_mode;
    uint64_t r3d_counter_base[32];
    uint32_t r3d_counter_reset_mask;
    uint32_t rcomp[4096];
    uint32_t r2d[1024];
    uint32_t rdma[512];
    uint32_t ri2m[128];

    // The inline-to-memory transfer being filled.
    uint8_t *i2m_buf; // owned
    uint32_t i2m_buf_cap;
    uint32_t i2m_len; // bytes expected
    uint32_t i2m_pos; // bytes received
    uint32_t i2m_w, i2m_lines, i2m_pitch, i2m_bh;
    uint64_t i2m_addr;
    uint32_t i2m_linear, i2m_bd, i2m_dw, i2m_dh, i2m_x, i2m_y, i2m_z;

    PbBatch pb;

    // Macros: code, start table, the parameters of the call being collected or run.
    uint32_t mme_code[GPU_MME_CODE];
    uint32_t mme_start[GPU_MME_START];
    uint32_t mme_upload_ptr, mme_start_ptr;
    uint32_t mme_params[GPU_MME_PARAMS];
    uint32_t mme_nparams;
    int mme_active; // a macro call is collecting parameters
    uint32_t mme_index;
    GpuMme mme;

    // Constant-buffer upload and bindings, and the draw path's copies.
    uint64_t cb_addr;
    uint32_t cb_n;
    uint32_t cb_words[256];
    uint64_t cbind[5][18];
    uint32_t cbind_size[5][18];
    uint64_t vk_cb[5][18];
    uint32_t vk_cbsize[5][18];
    int render_off;
    uint32_t instance_count;

    uint64_t dma_job_id; // the running job and its copy-launch counter
    uint32_t dma_launch_index;

    uint32_t *inline_indices; // owned
    uint32_t inline_n, inline_cap;

    // Park state: what the channel waits for, and until when.
    uint32_t park; // GPU_PARK_*
    uint32_t park_val;
    int park_geq;       // 1 reach, 0 equal
    uint64_t park_addr; // a GPU address (semaphore, report) or a syncpoint id
    uint64_t park_end;  // deadline in ns
};

// Inline-to-memory transfers (see inline_to_memory.h). The buffer of a transfer is the
// channel's, grown as needed; data words past the expected length are dropped, and a
// transfer too large or without memory expects no bytes at all.
#include "nx/gpu/maxwell/inline_to_memory.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "common/utilities/log.h"
#include "nx/gpu/channel.h"
#include "nx/gpu/gpu.h"
#include "nx/gpu/gpu_mem.h"
#include "nx/gpu/write_pages.h"

// Turns a transfer described by registers plus a stream of data words into one write of guest
// memory. i2m_launch copies the registers into the channel and sizes its buffer, i2m_data appends
// words, and the word that completes the buffer triggers write_out, which picks a linear, pitch or
// block-linear layout. All state lives in the channel, so a launch must come before its data, and
// a new launch drops whatever an unfinished one had collected.
void i2m_launch(GpuChannel *ch, const uint32_t *regs, uint32_t base)
{
    static std::atomic<int> block_logs;
    const uint32_t *r = regs + base;
    uint64_t len = (uint64_t)r[I2M_LINE_LEN] * std::max<uint32_t>(r[I2M_LINES], 1);
    ch->i2m_addr = (uint64_t)r[I2M_ADDR_HI] << 32 | r[I2M_ADDR_LO];
    ch->i2m_linear = r[I2M_LAUNCH] & 1;
    ch->i2m_pitch = r[I2M_PITCH];
    ch->i2m_w = r[I2M_LINE_LEN];
    ch->i2m_lines = r[I2M_LINES];
    uint32_t bh = (r[I2M_BLOCK] >> 4) & 15, bd = (r[I2M_BLOCK] >> 8) & 15;
    if (bh > 5 || bd > 5) {
        if (block_logs.fetch_add(1, std::memory_order_relaxed) < 4)
            logf_(0,
                  "gpu: inline-to-memory block height %u and depth %u (log2) taken as at most 5\n",
                  bh, bd);
        bh = std::min(bh, 5u);
        bd = std::min(bd, 5u);
    }
    ch->i2m_bh = bh;
    ch->i2m_bd = bd;
    ch->i2m_dw = r[I2M_WIDTH];
    ch->i2m_dh = r[I2M_HEIGHT];
    ch->i2m_x = r[I2M_X];
    ch->i2m_y = r[I2M_Y];
    ch->i2m_z = r[I2M_Z];
    ch->i2m_pos = 0;
    // The length stays 0 until the buffer is ready, so both early returns below leave a transfer
    // for which i2m_data ignores each word.
    ch->i2m_len = 0;
    if (len > I2M_MAX_BYTES) {
        logf_(0, "gpu: inline-to-memory of %llx bytes (%u lines of %u) ignored\n",
              (unsigned long long)len, r[I2M_LINES], r[I2M_LINE_LEN]);
        return;
    }
    // Four spare bytes: the last data word may run past the length.
    if (len + 4 > ch->i2m_buf_cap) {
        // The result goes to a temporary because a failed realloc leaves the old block allocated,
        // and the channel must keep owning it with its old capacity.
        uint8_t *b = (uint8_t *)realloc(ch->i2m_buf, len + 4);
        if (!b) {
            logf_(0, "gpu: no memory for %u bytes of inline-to-memory data, ignored\n",
                  (uint32_t)len);
            return;
        }
        ch->i2m_buf = b;
        ch->i2m_buf_cap = (uint32_t)len + 4;
    }
    ch->i2m_len = (uint32_t)len;
}

// Copies n bytes to gva page by page, skipping unmapped pages, with no hooks.
static void put(uint64_t gva, const uint8_t *src, uint64_t n)
{
    gmem_write_raw(gva, src, n);
}

// Walks the same pieces twice: first to find how far the surface offsets reach, then to copy. That
// lets the hooks before and after the write cover one range from the base address.
static void write_block_linear(GpuChannel *ch)
{
    uint32_t w = ch->i2m_w, lines = std::max<uint32_t>(ch->i2m_lines, 1);
    uint32_t width = ch->i2m_dw ? ch->i2m_dw : w;
    uint32_t height = std::max<uint32_t>(ch->i2m_dh ? ch->i2m_dh : ch->i2m_lines, 1);
    auto each_piece = [&](auto f) {
        for (uint32_t y = 0; y < lines; y++) {
            uint32_t off = 0;
            while (off < w) {
                uint32_t x = ch->i2m_x + off;
                // Pieces end at 16-byte boundaries of x, within which bytes are taken as
                // contiguous. With x = 10 and w = 40 the pieces are 6, 16, 16 and 2 bytes.
                uint32_t n = std::min<uint32_t>(16 - (x & 15), w - off);
                uint64_t at =
                    bl_offset(x, ch->i2m_y + y, ch->i2m_z, width, height, ch->i2m_bh, ch->i2m_bd);
                f(at, (uint64_t)y * w + off, n);
                off += n;
            }
        }
    };
    uint64_t extent = 0;
    each_piece([&](uint64_t at, uint64_t, uint32_t n) { extent = std::max(extent, at + n); });
    gmem_need(ch->i2m_addr, extent);
    gmem_before_write(ch->i2m_addr, extent);
    each_piece([&](uint64_t at, uint64_t from, uint32_t n) {
        put(ch->i2m_addr + at, ch->i2m_buf + from, n);
    });
    gpu_mem_written(ch->i2m_addr, extent);
}

static void write_out(GpuChannel *ch)
{
    uint32_t w = ch->i2m_w, lines = ch->i2m_lines;
    // A block-linear transfer of a single line with no surface width is written as a plain run,
    // and so are linear lines whose pitch is 0 or equals their length.
    if (!ch->i2m_linear && (lines > 1 || ch->i2m_dw)) {
        write_block_linear(ch);
    } else if (ch->i2m_linear && lines > 1 && ch->i2m_pitch && ch->i2m_pitch != w) {
        for (uint32_t i = 0; i < lines; i++) {
            uint64_t at = ch->i2m_addr + (uint64_t)i * ch->i2m_pitch;
            gmem_before_write(at, w);
            put(at, ch->i2m_buf + (uint64_t)i * w, w);
            gpu_mem_written(at, w);
        }
    } else {
        gmem_before_write(ch->i2m_addr, ch->i2m_len);
        put(ch->i2m_addr, ch->i2m_buf, ch->i2m_len);
        gpu_mem_written(ch->i2m_addr, ch->i2m_len);
    }
}

void i2m_data(GpuChannel *ch, uint32_t word)
{
    if (ch->i2m_pos >= ch->i2m_len)
        return;
    // A length of 10 takes 4, 4 and 2 bytes from three words. The position thus lands exactly on
    // the length, and write_out runs once.
    uint32_t n = std::min<uint32_t>(4, ch->i2m_len - ch->i2m_pos);
    memcpy(ch->i2m_buf + ch->i2m_pos, &word, n);
    ch->i2m_pos += n;
    if (ch->i2m_pos == ch->i2m_len)
        write_out(ch);
}

void kepler_i2m_method(GpuChannel *ch, uint32_t method, uint32_t value)
{
    // The register is stored first because the launch reads its own word back from the file, at
    // 0x60 + I2M_LAUNCH = 0x6C.
    ch->ri2m[method & 0x7F] = value;
    if ((method & 0x7F) == 0x6C)
        i2m_launch(ch, ch->ri2m, 0x60);
    else if ((method & 0x7F) == 0x6D)
        i2m_data(ch, value);
}

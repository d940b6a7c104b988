// A decoded picture into the game's NV12 surfaces (write_pic, see nvdec.h).
//
// Both planes are block linear: rows are cut into 16-byte pieces, each placed at the
// block-linear offset of its column plus that of its row (the layout is separable). A plane
// is built in a host copy of its span and only the pieces the picture covers go back to
// guest memory, run by run, so bytes beside the picture (past its width, below its last
// row) stay the game's. Rows are those the frame has: a frame shorter than the job's
// picture writes its own rows, and its chroma plane ceil(rows / 2), never more.
#include <string.h>

#include <algorithm>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "common/utilities/log.h"
#include "nx/gpu/gpu.h"
#include "nx/gpu/gpu_mem.h"
#include "nx/gpu/video/host1x.h"
#include "nx/gpu/video/iova.h"
#include "nx/gpu/video/nvdec.h"
#include "nx/memory/memory.h"

enum : uint32_t { MAX_WIDTH = 4096 };

// Bytes of a block-linear plane of `rows` rows: whole blocks of 8 << bh rows by the pitch
// rounded up to a GOB's 64 bytes.
static uint64_t plane_span(uint32_t rows, uint32_t pitch, uint32_t bh)
{
    uint64_t brows = 8ull << bh;
    return (rows + brows - 1) / brows * brows * (((uint64_t)pitch + 63) & ~63ull);
}

// Writes `rows` rows of `wbytes` bytes (row(y) gives each) into the plane at guest address
// addr of span bytes; 0 when guest memory refused a write.
template <class Row>
static int plane_write(uint64_t addr, uint64_t span, uint32_t pitch, uint32_t bh, uint32_t wbytes,
                       uint32_t rows, Row row)
{
    // g_hlk held: one job at a time uses these.
    static std::vector<uint8_t> img, mask;
    static std::vector<uint64_t> cols;
    img.resize(span);
    mask.assign(span / 16, 0);
    // A last piece shorter than 16 bytes carries the plane's own bytes beside it.
    if (wbytes % 16 && mem_read(img.data(), addr, span) != 0)
        return 0;
    uint32_t npieces = (wbytes + 15) / 16;
    cols.resize(npieces);
    for (uint32_t k = 0; k < npieces; k++)
        cols[k] = bl_offset(16 * k, 0, 0, pitch, rows, bh, 0);
    for (uint32_t y = 0; y < rows; y++) {
        uint64_t ro = bl_offset(0, y, 0, pitch, rows, bh, 0);
        const uint8_t *src = row(y);
        for (uint32_t k = 0; k < npieces; k++) {
            uint64_t off = ro + cols[k];
            uint32_t n = std::min<uint32_t>(16, wbytes - 16 * k);
            if (off + 16 > span)
                continue; // the plane's bound; pieces stay inside it while wbytes <= pitch
            memcpy(&img[off], src + 16 * k, n);
            mask[off / 16] = 1;
        }
    }
    for (uint64_t i = 0, n = span / 16; i < n;) {
        if (!mask[i]) {
            i++;
            continue;
        }
        uint64_t j = i;
        while (j < n && mask[j])
            j++;
        if (mem_write(addr + 16 * i, &img[16 * i], 16 * (j - i)) != 0)
            return 0;
        i = j;
    }
    gpu_mem_changed(addr, span);
    return 1;
}

int write_pic(const AVFrame *f, const PicOut *o)
{
    static std::atomic<int> fmt_logs, map_logs;
    static std::vector<uint8_t> crow;
    if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) {
        if (vid_quota(fmt_logs, 1))
            logf_(1,
                  "video: the decoder gave pixel format %d, not 4:2:0, which NVDEC can't write\n",
                  f->format);
        return 0;
    }
    uint32_t width = std::min<uint32_t>({(uint32_t)std::max(f->width, 0), o->w, o->pitch_y});
    if (o->pitch_c < ((width + 1) & ~1u))
        width = o->pitch_c & ~1u;
    width = std::min(width, (uint32_t)MAX_WIDTH);
    uint32_t rows = std::min<uint32_t>((uint32_t)std::max(f->height, 0), o->h);
    uint32_t crows = (rows + 1) / 2, cbytes = (width + 1) & ~1u;
    uint64_t yspan = plane_span(rows, o->pitch_y, o->bh),
             cspan = plane_span(crows, o->pitch_c, o->bh);
    uint64_t ya = iova_addr(o->luma, yspan), ca = iova_addr(o->chroma, cspan);
    if (!ya || !ca || width == 0) {
        if (vid_quota(map_logs, 4))
            logf_(1,
                  "video: NVDEC output surface (luma iova %llx, chroma %llx) not mapped, picture "
                  "dropped\n",
                  (unsigned long long)o->luma, (unsigned long long)o->chroma);
        return 0;
    }
    int ok = plane_write(ya, yspan, o->pitch_y, o->bh, width, rows,
                         [&](uint32_t y) { return f->data[0] + (ptrdiff_t)y * f->linesize[0]; });
    crow.resize(cbytes);
    ok = ok && plane_write(ca, cspan, o->pitch_c, o->bh, cbytes, crows, [&](uint32_t y) {
             const uint8_t *u = f->data[1] + (ptrdiff_t)y * f->linesize[1];
             const uint8_t *v = f->data[2] + (ptrdiff_t)y * f->linesize[2];
             for (uint32_t x = 0; x < cbytes / 2; x++) {
                 crow[2 * x] = u[x];
                 crow[2 * x + 1] = v[x];
             }
             return crow.data();
         });
    if (!ok)
        return 0;
    g_vframes.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

// Graphics storage images and their write-back (see gfx_images.h).
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "common/utilities/log.h"
#include "nx/gpu/gpu.h"
#include "nx/gpu/gpu_mem.h"
#include "nx/gpu/vk/gfx_images.h"
#include "nx/gpu/vk/surfaces.h"
#include "nx/gpu/vk/vk.h"
#include "nx/hle/services/nvdrv.h"

namespace {

struct GfxImageOut {
    Surf *surf;
    uint8_t *original;
    uint64_t size;
    uint64_t *pages; // guest (host-side) page numbers of the range, ascending
    uint32_t npages;
};

// Under the renderer lock.
GfxImageOut *g_img_out;
uint32_t g_img_count, g_img_cap;
thread_local int t_landing;

constexpr uint64_t PAGE = 4096;

uint64_t addr_of(const Surf *s)
{
    return s->gva & ~VK_SURF_PARKED;
}

bool overlaps(uint64_t a, uint64_t an, uint64_t b, uint64_t bn)
{
    return a < b + bn && b < a + an;
}

int image_page_cmp(const void *a, const void *b)
{
    uint64_t x = *(const uint64_t *)a, y = *(const uint64_t *)b;
    return x < y ? -1 : x > y;
}

// The guest pages a GPU range lies on (unmapped pages left out); the count, or -1 out of
// memory.
int64_t range_pages(uint64_t gva, uint64_t size, uint64_t **out)
{
    *out = nullptr;
    if (!size)
        return 0;
    uint64_t first = gva / PAGE, last = (gva + size - 1) / PAGE;
    uint64_t n = last - first + 1;
    uint64_t *p = (uint64_t *)malloc(n * sizeof *p);
    if (!p)
        return -1;
    uint64_t k = 0;
    for (uint64_t pg = first; pg <= last; pg++) {
        uint64_t cpu = gmmu_translate(pg * PAGE);
        if (cpu)
            p[k++] = cpu / PAGE;
    }
    qsort(p, k, sizeof *p, image_page_cmp);
    *out = p;
    return (int64_t)k;
}

bool shares_page(const GfxImageOut &o, uint64_t gva, uint64_t size)
{
    if (!o.npages)
        return false;
    for (uint64_t pg = gva / PAGE; pg <= (gva + size - 1) / PAGE; pg++) {
        uint64_t cpu = gmmu_translate(pg * PAGE);
        if (cpu && std::binary_search(o.pages, o.pages + o.npages, cpu / PAGE))
            return true;
    }
    return false;
}

// Writes the image back over guest memory, keeping the bytes the guest changed since the
// draw bound it.
void write_back(GfxImageOut &o)
{
    Surf *s = o.surf;
    const uint64_t gva = addr_of(s), size = o.size;
    uint8_t *now = (uint8_t *)malloc(size ? size : 1);
    uint8_t *img = (uint8_t *)malloc(size ? size : 1);
    if (!now || !img)
        fatal("Out of memory comparing storage image writeback\n");
    // The GPU's work first, so that only the copy out lies between reading the guest's
    // bytes and writing the image's over them.
    vk_finish();
    gmem_read(gva, now, size);
    vk_surf_flush(s);
    if (s->mem_wgen != s->wgen)
        fatal("Cannot write back graphics storage image\n");
    gmem_read(gva, img, size);
    // Runs the guest wrote since the draw bound the image: its bytes stand over the image's.
    auto guest_wins = [&](uint64_t i) { return now[i] != o.original[i] && img[i] != now[i]; };
    for (uint64_t i = 0; i < size;) {
        if (!guest_wins(i)) {
            i++;
            continue;
        }
        uint64_t j = i;
        while (j < size && guest_wins(j))
            j++;
        gmem_write(gva + i, now + i, j - i);
        i = j;
    }
    if (memcmp(now, o.original, size)) {
        // The guest wrote meanwhile: what it now holds was not the image's to confirm.
        s->hash ^= 1;
        s->gw = 0;
    }
    free(now);
    free(img);
}

void drop(uint32_t i)
{
    free(g_img_out[i].original);
    free(g_img_out[i].pages);
    g_img_out[i] = g_img_out[--g_img_count];
    if (!g_img_count)
        g_gfx_img_any.store(0, std::memory_order_relaxed);
}

// Lands the pending images that match; under the renderer lock.
void land_matching(bool all, uint64_t gva, uint64_t size)
{
    t_landing++;
    for (uint32_t i = 0; i < g_img_count;) {
        GfxImageOut &o = g_img_out[i];
        if (all || overlaps(addr_of(o.surf), o.size, gva, size) || shares_page(o, gva, size)) {
            write_back(o);
            drop(i);
        } else {
            i++;
        }
    }
    t_landing--;
}

void slot_mem_need(uint64_t gva, uint64_t size)
{
    vk_gfx_image_mem_need(gva, size);
}

// An engine's flush of a target that is also a pending image keeps the guest's writes too.
void (*g_surf_rt_flush)(uint64_t gva);
void slot_rt_flush(uint64_t gva)
{
    vk_lock();
    if (Surf *s = vk_rt_find(gva))
        vk_gfx_image_mem_need(gva, vk_surf_guest_size(s));
    vk_unlock();
    if (g_surf_rt_flush)
        g_surf_rt_flush(gva);
}

} // namespace

int draw_images_add(DrawImages *im, Surf *s)
{
    for (uint32_t i = 0; i < im->n; i++)
        if (im->surf[i] == s)
            return 1;
    if (im->n >= VK_DRAW_IMAGES)
        return 0;
    const uint64_t size = vk_surf_guest_size(s);
    uint8_t *copy = (uint8_t *)malloc(size ? size : 1);
    if (!copy)
        return 0;
    gmem_read(addr_of(s), copy, size);
    im->surf[im->n] = s;
    im->original[im->n] = copy;
    im->size[im->n] = size;
    im->n++;
    return 1;
}

void draw_images_discard(DrawImages *im)
{
    for (uint32_t i = 0; i < im->n; i++) {
        free(im->original[i]);
        im->original[i] = nullptr;
    }
    im->n = 0;
}

void draw_images_commit(DrawImages *im)
{
    for (uint32_t i = 0; i < im->n; i++) {
        Surf *s = im->surf[i];
        s->wgen++;
        uint8_t *orig = im->original[i];
        im->original[i] = nullptr;
        if (!orig)
            continue;
        bool pending = false;
        for (uint32_t k = 0; k < g_img_count && !pending; k++)
            pending = g_img_out[k].surf == s;
        if (pending) {
            // The earlier copy is what the guest held before the GPU first wrote it.
            free(orig);
            continue;
        }
        uint64_t *pages;
        int64_t np = range_pages(addr_of(s), im->size[i], &pages);
        if (np < 0)
            fatal("Out of memory recording graphics storage image pages\n");
        if (g_img_count == g_img_cap) {
            uint32_t cap = g_img_cap ? g_img_cap * 2 : 8;
            void *p = realloc(g_img_out, cap * sizeof *g_img_out);
            if (!p)
                fatal("Out of memory recording graphics storage image\n");
            g_img_out = (GfxImageOut *)p;
            g_img_cap = cap;
        }
        g_img_out[g_img_count++] = GfxImageOut{s, orig, im->size[i], pages, (uint32_t)np};
        g_gfx_img_any.store(1, std::memory_order_relaxed);
    }
    im->n = 0;
}

void vk_gfx_image_mem_need(uint64_t gva, uint64_t size)
{
    if (!g_gfx_img_any.load(std::memory_order_relaxed) || !size || t_landing)
        return;
    vk_lock();
    land_matching(false, gva, size);
    vk_unlock();
}

void vk_gfx_image_land(void)
{
    if (!g_gfx_img_any.load(std::memory_order_relaxed) || t_landing)
        return;
    vk_lock();
    land_matching(true, 0, 0);
    vk_unlock();
}

uint32_t vk_gfx_image_pending(void)
{
    return g_img_count;
}

void vk_gfx_image_slots(Renderer *r)
{
    r->gfx_mem_need = slot_mem_need;
    r->before_syncwait = vk_gfx_image_land;
    if (r->rt_flush != slot_rt_flush) {
        g_surf_rt_flush = r->rt_flush;
        r->rt_flush = slot_rt_flush;
    }
}

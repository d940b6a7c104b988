// The file readers over arbitrary bytes: the first input byte picks NSO (header, segment
// decoding and hashes, then the module reader over the image), NRO (header, layout,
// assets, module reader) or NPDM.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "nx/loader/dynamic.h"
#include "nx/loader/formats.h"
#include "nx/loader/program.h"

static void read_module(KivModuleImage *m, int is32)
{
    char err[128];
    Parser p{};
    p.m = m;
    p.error = err;
    p.error_size = sizeof err;
    p.is32 = is32;
    parse_module(&p);
    m->image = nullptr; // the caller owns the buffer
    kiv_free_module(m);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t kind = data[0];
    data++, size--;
    // A private copy, so reads past the input are reported against its exact size.
    uint8_t *file = (uint8_t *)malloc(size ? size : 1);
    memcpy(file, data, size);
    char err[128];
    switch (kind % 3) {
    case 0: {
        KivNsoHeader h;
        uint8_t *image;
        uint64_t image_size, module_size;
        // A header may declare an image of up to 8 GiB of zeros (allocated lazily by the
        // system); that is a resource question, not one of memory safety, so stay small.
        if (kiv_read_nso_header(file, size, &h, err, sizeof err) == 0 &&
            (uint64_t)h.seg[KIV_SEG_DATA].mem_off + h.seg[KIV_SEG_DATA].size <= (64u << 20) &&
            kiv_build_nso_image(file, size, &h, &image, &image_size, &module_size, err,
                                sizeof err) == 0) {
            KivModuleImage m{};
            m.image = image;
            m.image_size = image_size;
            m.size = module_size;
            m.text_off = h.seg[KIV_SEG_TEXT].mem_off;
            m.text_size = h.seg[KIV_SEG_TEXT].size;
            read_module(&m, kind & 4);
            free(image);
        }
        break;
    }
    case 1: {
        KivNroHeader h;
        KivNroAssets a;
        if (kiv_read_nro_header(file, size, &h, err, sizeof err) == 0 &&
            kiv_read_nro_assets(file, size, h.image_size, &a, err, sizeof err) == 0) {
            KivLayout l{h.text_off, h.text_size, h.ro_off, h.ro_size,
                        h.data_off, h.data_size, h.bss};
            KivModuleImage m{};
            if (kiv_image_layout(&l, h.image_size, &m.size, err, sizeof err) == 0) {
                if (a.present &&
                    (a.offset + a.size > size || a.nacp_off + a.nacp_size > size ||
                     a.romfs_off + a.romfs_size > size || a.icon_off + a.icon_size > size))
                    abort();
                m.image = file;
                m.image_size = h.image_size;
                m.text_off = h.text_off;
                m.text_size = h.text_size;
                read_module(&m, 0);
            }
        }
        break;
    }
    default: {
        KivNpdm n;
        kiv_parse_npdm(size ? file : nullptr, size, &n, err, sizeof err);
        break;
    }
    }
    free(file);
    return 0;
}

// The module reader over arbitrary images: MOD0, the dynamic table, symbols, relocations
// and the unwind index. The first input byte picks the record width and how the image is
// formed: either the rest of the input as it stands, or a MOD0 header at offset 8 whose
// five offsets come from the next 20 bytes, followed by the rest, so that most inputs get
// past the header and into the tables.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "nx/loader/dynamic.h"
#include "nx/loader/program.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t mode = data[0];
    data++, size--;
    size_t image_size;
    uint8_t *image;
    if (mode & 2) {
        image_size = size;
        image = (uint8_t *)malloc(size ? size : 1);
        memcpy(image, data, size);
    } else {
        if (size < 20)
            return 0;
        image_size = 0x24 + (size - 20);
        image = (uint8_t *)calloc(image_size, 1);
        image[4] = 8;
        memcpy(image + 8, "MOD0", 4);
        memcpy(image + 12, data, 20);
        memcpy(image + 0x24, data + 20, size - 20);
    }
    KivModuleImage m{};
    m.image = image;
    m.image_size = image_size;
    // Text is the first half, the rest data; the module may reach a little past the image.
    m.text_off = 0;
    m.text_size = (uint32_t)(image_size / 2);
    m.data_off = m.text_size;
    m.data_size = (uint32_t)(image_size - m.text_size);
    m.size = ((image_size + ((mode >> 2) & 7) * 0x1000) + 0xFFF) & ~(uint64_t)0xFFF;
    char err[128];
    Parser p{};
    p.m = &m;
    p.error = err;
    p.error_size = sizeof err;
    p.is32 = mode & 1;
    if (parse_module(&p) == 0) {
        // What the reader promises: sorted unique seeds inside text, symbols sorted by value.
        for (size_t i = 1; i < m.function_count; i++)
            if (m.functions[i - 1] >= m.functions[i])
                abort();
        for (size_t i = 1; i < m.relptr_count; i++)
            if (m.relptrs[i - 1] >= m.relptrs[i])
                abort();
        for (size_t i = 0; i < m.function_count; i++)
            if ((m.functions[i] & ~1ull) >= m.text_size)
                abort();
        for (size_t i = 1; i < m.symbol_count; i++)
            if (m.symbols[i - 1].value >= m.symbols[i].value)
                abort();
    } else if (!memchr(err, 0, sizeof err)) {
        abort();
    }
    kiv_free_module(&m);
    return 0;
}

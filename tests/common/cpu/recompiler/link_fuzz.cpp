// The linker over arbitrary objects. The first input byte picks the exported names (its
// low two bits: none, the seeds' "d" and "f", "probe" and "shared_data" of the code-module
// fixtures, or all four); the rest is split at every "@OBJ@" into at most eight objects,
// each copied to a block of its own size so that a read past one is caught.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "common/cpu/recompiler/link.h"

static uint32_t rd32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// An uninitialised section may declare gigabytes that the linker then lays out and
// fills; that is a question of resources, not of memory safety, so such inputs are left
// out.
static bool huge_uninitialised(const uint8_t *d, size_t n)
{
    if (n < 20)
        return false;
    size_t count = (size_t)(d[2] | d[3] << 8);
    for (size_t i = 0; i < count && 20 + 40 * (i + 1) <= n; i++) {
        const uint8_t *h = d + 20 + 40 * i;
        if ((rd32(h + 36) & 0x80) && rd32(h + 16) > (64u << 20))
            return true;
    }
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const char *const kNames[] = {"d", "f", "probe", "shared_data"};
    const char *exports[4];
    size_t nexports = 0;
    if (data[0] & 1)
        exports[nexports++] = kNames[0], exports[nexports++] = kNames[1];
    if (data[0] & 2)
        exports[nexports++] = kNames[2], exports[nexports++] = kNames[3];
    data++, size--;

    KivLinkInput inputs[8];
    uint8_t *copies[8];
    size_t count = 0;
    static const char kSep[] = "@OBJ@";
    const size_t sep = sizeof kSep - 1;
    while (count < 8) {
        const uint8_t *end = (const uint8_t *)memmem(data, size, kSep, sep);
        size_t n = end && count < 7 ? (size_t)(end - data) : size;
        copies[count] = (uint8_t *)malloc(n ? n : 1);
        memcpy(copies[count], data, n);
        inputs[count] = {copies[count], n, "fuzz.obj"};
        count++;
        if (n == size)
            break;
        data += n + sep;
        size -= n + sep;
    }
    bool skip = false;
    for (size_t i = 0; i < count; i++)
        skip |= huge_uninitialised(inputs[i].data, inputs[i].size);

    if (!skip) {
        KivLinkOutput out = {};
        char err[256];
        err[0] = 0;
        int rc = kiv_link(inputs, count, exports, nexports, "fuzz_code.dll", &out, err, sizeof err);
        // What the linker promises: an image of whole file blocks with its headers, or a
        // message and nothing else.
        if (rc == 0) {
            if (!out.data || out.size < 0x400 || out.size % 0x200 ||
                rd32(out.data + 0x3C) != 0x80 || memcmp(out.data + 0x80, "PE\0\0", 4) != 0)
                abort();
            free(out.data);
        } else if (rc != -1 || out.data || out.size || !err[0]) {
            abort();
        }
    }
    for (size_t i = 0; i < count; i++)
        free(copies[i]);
    return 0;
}

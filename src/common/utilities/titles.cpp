// Titles from NACP and NPDM bytes. Both come from the user's dump, so every offset is
// checked against the size before it is read.
#include "common/utilities/titles.h"

#include "common/utilities/bytes.h"

#include <stdio.h>
#include <string.h>

static const size_t kNacpEntries = 16, kNacpEntry = 0x300, kNacpName = 0x200;

int kiv_nacp_name(const uint8_t *nacp, size_t size, char *out, size_t out_size)
{
    if (!out || out_size == 0)
        return 0;
    out[0] = 0;
    if (!nacp)
        return 0;
    for (size_t e = 0; e < kNacpEntries && size >= (e + 1) * kNacpEntry; e++) {
        const uint8_t *name = nacp + e * kNacpEntry;
        char clean[kNacpName];
        size_t n = 0;
        for (size_t i = 0; i < kNacpName && name[i]; i++)
            if (name[i] >= 0x20 && name[i] != 0x7F)
                clean[n++] = (char)name[i];
        if (n > out_size - 1) {
            // Cut where a sequence starts, so no half character is left at the end.
            n = out_size - 1;
            while (n > 0 && ((uint8_t)clean[n] & 0xC0) == 0x80)
                n--;
        }
        size_t b = 0;
        while (b < n && clean[b] == ' ')
            b++;
        while (n > b && clean[n - 1] == ' ')
            n--;
        if (n > b) {
            memcpy(out, clean + b, n - b);
            out[n - b] = 0;
            return 1;
        }
    }
    return 0;
}

uint64_t kiv_npdm_title(const uint8_t *npdm, size_t size)
{
    if (!npdm || size < 0x78 || memcmp(npdm, "META", 4) != 0)
        return KIV_DEFAULT_TITLE;
    uint64_t aci = kiv_rd32(npdm + 0x70);
    if (aci > size || size - aci < 24 || memcmp(npdm + aci, "ACI0", 4) != 0)
        return KIV_DEFAULT_TITLE;
    return kiv_rd64(npdm + aci + 0x10);
}

int kiv_title_text(uint64_t id, char *out)
{
    out[0] = 0;
    if (id == 0 || id == KIV_DEFAULT_TITLE)
        return 0;
    snprintf(out, 17, "%08lX%08lX", (unsigned long)(id >> 32), (unsigned long)(id & 0xFFFFFFFFu));
    return 1;
}

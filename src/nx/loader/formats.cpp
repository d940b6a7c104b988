// Readers of the console executable formats (NSO, NRO and its assets, NPDM) and the
// module-image layout rules. Nothing here keeps state; every offset or size from a file is
// compared against the file or image in 64-bit arithmetic before it is used.
#include "nx/loader/formats.h"

#include <lz4.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>

#include "nx/loader/bytes.h"

// These values stand when the input is empty or not a META file. A META file replaces everything
// here except the title id, which needs a valid ACI0 record as well.
void kiv_npdm_defaults(KivNpdm *npdm)
{
    memset(npdm, 0, sizeof *npdm);
    npdm->title_id = KIV_DEFAULT_TITLE_ID;
    npdm->stack = 0x100000;
    npdm->prio = 44;
    npdm->core = 0;
    npdm->aspace = 3;
    npdm->is64 = 1;
    // The 12 bytes are the 11 letters and their terminator.
    memcpy(npdm->name, "Application", 12);
}

// Clears the whole record before reporting, so a failed parse leaves neither defaults nor
// half-read fields behind for a caller to pick up.
static int npdm_fail(KivNpdm *npdm, char *error, size_t error_size, const char *text)
{
    memset(npdm, 0, sizeof *npdm);
    return kiv_fail(error, error_size, text);
}

int kiv_parse_npdm(const void *data, size_t size, KivNpdm *npdm, char *error, size_t error_size)
{
    if (!npdm)
        return kiv_fail(error, error_size, "NPDM: missing output");
    kiv_npdm_defaults(npdm);
    // Tested before the pointer, so a null pointer with size 0 counts as "no descriptor" and
    // succeeds with the defaults.
    if (size == 0)
        return 0;
    if (!data)
        return npdm_fail(npdm, error, error_size, "NPDM: missing input bytes");
    const uint8_t *p = (const uint8_t *)data;
    // Anything that is not a META file is taken as no descriptor at all.
    if (size < 4 || memcmp(p, "META", 4) != 0)
        return 0;
    if (size < KIV_NPDM_META_SIZE)
        return npdm_fail(npdm, error, error_size, "NPDM: truncated META header");

    uint8_t flags = p[0x0C];
    // Bit 0 is the 64-bit flag and bits 1 to 3 the address-space type. A flags byte of 0x07 gives
    // is64 = 1 and aspace = 3, the same pair as the defaults.
    npdm->is64 = flags & 1;
    npdm->aspace = (flags >> 1) & 7;
    npdm->prio = p[0x0E];
    npdm->core = p[0x0F];
    uint32_t stack = kiv_rd32(p + 0x1C);
    // A stack size of 0 falls back to the default.
    npdm->stack = stack ? stack : 0x100000;
    // The field in the file may use all 16 bytes without a terminator, so one is added behind
    // them.
    memcpy(npdm->name, p + 0x20, 16);
    npdm->name[16] = 0;

    uint64_t aci_off = kiv_rd32(p + 0x70), aci_size = kiv_rd32(p + 0x74);
    uint64_t acid_off = kiv_rd32(p + 0x78), acid_size = kiv_rd32(p + 0x7C);
    // A region of size 0 is not checked here. The ACID region is only range-checked; nothing is
    // read from it.
    if ((aci_size && !kiv_fits(aci_off, aci_size, size)) ||
        (acid_size && !kiv_fits(acid_off, acid_size, size)))
        return npdm_fail(npdm, error, error_size, "NPDM: access-control region exceeds file");
    // Without an ACI0 record the parse still succeeds: the title id stays at its default while the
    // other fields keep the values from the META header.
    if (aci_off == 0)
        return 0;
    // A size of 0 is read as if the record were complete; 1..23 cannot hold the title id.
    if ((aci_size == 0 || aci_size >= KIV_ACI0_MIN_SIZE) &&
        kiv_fits(aci_off, KIV_ACI0_MIN_SIZE, size) && memcmp(p + aci_off, "ACI0", 4) == 0) {
        npdm->title_id = kiv_rd64(p + aci_off + 0x10);
        return 0;
    }
    return npdm_fail(npdm, error, error_size, "NPDM: invalid ACI0 header");
}

// Fills h only as far as the checks get, so its contents count only after a return of 0.
// kiv_build_nso_image relies on the ranges checked here and does not repeat them.
int kiv_read_nso_header(const uint8_t *file, uint64_t size, KivNsoHeader *h, char *error,
                        size_t error_size)
{
    if (!file || size < KIV_NSO_HEADER_SIZE || memcmp(file, "NSO0", 4) != 0)
        return kiv_fail(error, error_size, "NSO: missing or truncated NSO0 header");
    memset(h, 0, sizeof *h);
    h->flags = kiv_rd32(file + 0x0C);
    for (int i = 0; i < 3; i++) {
        KivSegment &s = h->seg[i];
        // The segment records, stored sizes and hashes are three separate tables with strides of
        // 0x10, 4 and 0x20. For i = 1 they are read at 0x20, 0x64 and 0xC0.
        const uint8_t *sh = file + 0x10 + 0x10 * i;
        s.file_off = kiv_rd32(sh);
        s.mem_off = kiv_rd32(sh + 4);
        s.size = kiv_rd32(sh + 8);
        s.stored = kiv_rd32(file + 0x60 + 4 * i);
        memcpy(h->hash[i], file + 0xA0 + 0x20 * i, 32);
        if (!kiv_fits(s.file_off, s.stored, size))
            return kiv_fail(error, error_size, "NSO: segment exceeds file");
        // An uncompressed segment is later copied by its memory size, not its stored size, so a
        // shorter stored range would make that copy read past the checked bytes. Extra stored
        // bytes are allowed and ignored.
        if (!(h->flags & (KIV_NSO_COMPRESSED << i)) && s.stored < s.size)
            return kiv_fail(error, error_size, "NSO: uncompressed segment is too short");
    }
    h->bss = kiv_rd32(file + 0x3C);
    memcpy(h->build_id, file + 0x40, 32);
    return 0;
}

int kiv_lz4_segment(const uint8_t *src, uint64_t stored, uint8_t *dst, uint64_t size, char *error,
                    size_t error_size)
{
    // LZ4 takes int lengths, so both sizes are bounded before the casts below.
    if (stored > KIV_LZ4_MAX_SEGMENT || size > KIV_LZ4_MAX_SEGMENT)
        return kiv_fail(error, error_size, "LZ4: segment too large");
    int got = LZ4_decompress_safe((const char *)src, (char *)dst, (int)stored, (int)size);
    if (got < 0)
        return kiv_fail(error, error_size, "LZ4: corrupt segment");
    // The decoder accepts output shorter than the buffer, so an exact match has to be demanded
    // separately.
    if ((uint64_t)got != size)
        return kiv_fail(error, error_size, "LZ4: decompressed length differs from segment header");
    return 0;
}

int kiv_sha256(const void *data, size_t size, uint8_t out[32])
{
    unsigned int len = 0;
    static const uint8_t empty = 0;
    // Empty input is hashed through a dummy byte, which lets callers pass a null pointer with size
    // 0.
    if (!EVP_Digest(size ? data : &empty, size, out, &len, EVP_sha256(), nullptr) || len != 32)
        return -1;
    return 0;
}

int kiv_image_layout(const KivLayout *l, uint64_t image_size, uint64_t *module_size, char *error,
                     size_t error_size)
{
    struct Range {
        uint64_t off, size;
    } text{l->text_off, l->text_size}, ro{l->ro_off, l->ro_size}, data{l->data_off, l->data_size};
    // Ranges are half-open and empty ones never overlap. Text at 0 with size 0x1000 and ro at
    // 0x1000 merely touch, because 0x1000 < 0x1000 is false.
    auto overlap = [](Range a, Range b) {
        return a.size && b.size && a.off < b.off + b.size && b.off < a.off + a.size;
    };
    if (!kiv_fits(text.off, text.size, image_size) || !kiv_fits(ro.off, ro.size, image_size))
        return kiv_fail(error, error_size, "module: segment exceeds image");
    if (overlap(text, ro))
        return kiv_fail(error, error_size, "module: segments overlap");
    if (!kiv_fits(data.off, data.size, image_size))
        return kiv_fail(error, error_size, "module: segment exceeds image");
    if (overlap(data, text) || overlap(data, ro))
        return kiv_fail(error, error_size, "module: segments overlap");
    uint64_t data_end = data.off + data.size; // both u32: cannot wrap
    uint64_t end = image_size > data_end ? image_size : data_end;
    uint64_t total;
    // The bss is added behind the end of the image. The upper bound leaves room for the rounding
    // below: with an alignment of up to 0x1000, adding the alignment minus 1 cannot wrap.
    if (__builtin_add_overflow(end, (uint64_t)l->bss, &total) || total > 0xFFFFFFFFFFFFF000ull)
        return kiv_fail(error, error_size, "module: address size overflow");
    *module_size = (total + KIV_MODULE_ALIGN - 1) & ~(KIV_MODULE_ALIGN - 1);
    return 0;
}

// On success the caller owns *image and releases it with free. On failure *image is null and the
// two sizes are not written. The header must come from a successful kiv_read_nso_header on the
// same file.
int kiv_build_nso_image(const uint8_t *file, uint64_t size, const KivNsoHeader *h, uint8_t **image,
                        uint64_t *image_size, uint64_t *module_size, char *error, size_t error_size)
{
    *image = nullptr;
    // The image ends where the data segment ends, so the layout check refuses text or ro reaching
    // beyond it. The bss counts only towards the module size and gets no bytes here.
    uint64_t isize = (uint64_t)h->seg[KIV_SEG_DATA].mem_off + h->seg[KIV_SEG_DATA].size;
    KivLayout l{
        h->seg[0].mem_off, h->seg[0].size, h->seg[1].mem_off, h->seg[1].size, h->seg[2].mem_off,
        h->seg[2].size,    h->bss};
    uint64_t msize;
    if (kiv_image_layout(&l, isize, &msize, error, error_size))
        return -1;
    // Zeroed memory gives the gaps between segments a defined content. At least one byte is
    // requested, so null can only mean a failed allocation.
    uint8_t *img = (uint8_t *)calloc(isize ? isize : 1, 1);
    if (!img)
        return kiv_fail(error, error_size, "loader: out of memory");
    for (int i = 0; i < 3; i++) {
        const KivSegment &s = h->seg[i];
        uint8_t *dst = img + s.mem_off;
        if (h->flags & (KIV_NSO_COMPRESSED << i)) {
            if (kiv_lz4_segment(file + s.file_off, s.stored, dst, s.size, error, error_size))
                goto fail;
        } else {
            memcpy(dst, file + s.file_off, s.size);
        }
        // The hash covers the segment as it lies in memory, so it can be checked only after
        // decompression.
        if (h->flags & (KIV_NSO_HASHED << i)) {
            uint8_t digest[32];
            if (kiv_sha256(dst, s.size, digest)) {
                kiv_fail(error, error_size, "loader: out of memory");
                goto fail;
            }
            if (memcmp(digest, h->hash[i], 32) != 0) {
                kiv_fail(error, error_size, "NSO: segment SHA-256 mismatch");
                goto fail;
            }
        }
    }
    (void)size; // every segment was checked against the file by kiv_read_nso_header
    *image = img;
    *image_size = isize;
    *module_size = msize;
    return 0;
fail:
    free(img);
    return -1;
}

int kiv_read_nro_header(const uint8_t *file, uint64_t size, KivNroHeader *h, char *error,
                        size_t error_size)
{
    if (!file || size < KIV_NRO_HEADER_SIZE || memcmp(file + 0x10, "NRO0", 4) != 0)
        return kiv_fail(error, error_size, "NRO: missing or truncated NRO0 header");
    memset(h, 0, sizeof *h);
    h->mod0_off = kiv_rd32(file + 0x04);
    h->image_size = kiv_rd32(file + 0x18);
    h->flags = kiv_rd32(file + 0x1C);
    h->text_off = kiv_rd32(file + 0x20);
    h->text_size = kiv_rd32(file + 0x24);
    h->ro_off = kiv_rd32(file + 0x28);
    h->ro_size = kiv_rd32(file + 0x2C);
    h->data_off = kiv_rd32(file + 0x30);
    h->data_size = kiv_rd32(file + 0x34);
    h->bss = kiv_rd32(file + 0x38);
    memcpy(h->build_id, file + 0x40, 32);
    if (h->flags & KIV_NRO_FLAG_COMPRESSED)
        return kiv_fail(error, error_size, "NRO: compressed images are not supported");
    // The file may be longer than the declared image; kiv_read_nro_assets looks for its data in
    // that tail.
    if (h->image_size < KIV_NRO_HEADER_SIZE || h->image_size > size)
        return kiv_fail(error, error_size, "NRO: declared image exceeds file");
    // Each segment must start where the previous one ends: text 0 to 0x2000, ro to 0x3000 and data
    // to 0x3800 need an image size of 0x3800. The sums are widened because in 32 bits 0xFFFFF000 +
    // 0x2000 would wrap to 0x1000 and could match a false offset.
    if (h->text_off != 0 || h->text_size < KIV_NRO_HEADER_SIZE || h->text_size != h->ro_off ||
        (uint64_t)h->ro_off + h->ro_size != h->data_off ||
        (uint64_t)h->data_off + h->data_size != h->image_size)
        return kiv_fail(error, error_size,
                        "NRO: segments must be contiguous and cover the declared image");
    return 0;
}

int kiv_read_nro_assets(const uint8_t *file, uint64_t size, uint64_t image_size, KivNroAssets *a,
                        char *error, size_t error_size)
{
    memset(a, 0, sizeof *a);
    if (image_size > size)
        return kiv_fail(error, error_size, "NRO: declared image exceeds file");
    uint64_t left = size - image_size;
    const uint8_t *p = file + image_size;
    // A missing asset section is no error: the result stays zeroed, with present at 0.
    if (left < 4 || memcmp(p, "ASET", 4) != 0)
        return 0;
    if (left < KIV_ASET_HEADER_SIZE)
        return kiv_fail(error, error_size, "NRO: truncated ASET header");
    uint64_t off[3], len[3];
    for (int i = 0; i < 3; i++) {
        off[i] = kiv_rd64(p + 0x08 + 0x10 * i);
        len[i] = kiv_rd64(p + 0x10 + 0x10 * i);
        // An asset may not reach back into the header it is described by.
        if (len[i] && (off[i] < KIV_ASET_HEADER_SIZE || !kiv_fits(off[i], len[i], left)))
            return kiv_fail(error, error_size, "NRO: asset exceeds ASET data");
    }
    // Set only once all three entries have passed, so a failed call leaves the record zeroed.
    a->present = 1;
    a->offset = image_size;
    a->size = left;
    // Offsets in the section count from its own start and become file offsets here: 0x40 behind an
    // image of 0x3800 bytes gives 0x3840. An empty asset gets offset 0, whatever its entry said.
    a->icon_off = len[0] ? image_size + off[0] : 0;
    a->icon_size = len[0];
    a->nacp_off = len[1] ? image_size + off[1] : 0;
    a->nacp_size = len[1];
    a->romfs_off = len[2] ? image_size + off[2] : 0;
    a->romfs_size = len[2];
    return 0;
}

// Console executable formats: the byte layouts of the NSO and NRO executables (with the
// NRO's asset section), the MOD0 start header, the NPDM program descriptor with its ACI0
// record and the NACP title entries, and the rules by which an executable becomes a
// module image in memory.
//
// Every reader takes the whole file in memory and checks each offset and size read from
// it in 64-bit arithmetic against the file or image before a byte is touched. All of them
// answer 0 or -1; a failure writes one text, starting with the format's name, into the
// caller's buffer (which may be null or of size 0; cut to its size less one, terminated).
// All fields are little-endian.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum : uint32_t {
    KIV_NSO_HEADER_SIZE = 0x100,
    KIV_NRO_HEADER_SIZE = 0x80,
    KIV_ASET_HEADER_SIZE = 0x38,
    KIV_MOD0_HEADER_SIZE = 0x1C,
    KIV_NPDM_META_SIZE = 0x80,
    KIV_ACI0_MIN_SIZE = 24,
    KIV_NACP_ENTRIES = 16,
    KIV_NACP_ENTRY_SIZE = 0x300,
    KIV_NACP_NAME_SIZE = 0x200,
    // NSO flags: bit n compresses segment n, bit n + 3 makes it carry a SHA-256 to check.
    KIV_NSO_COMPRESSED = 1u << 0,
    KIV_NSO_HASHED = 1u << 3,
    KIV_NRO_FLAG_COMPRESSED = 1u << 1,
};

// The largest segment (stored or decoded) the LZ4 block decoder accepts.
constexpr uint64_t KIV_LZ4_MAX_SEGMENT = 0x7E000000;
constexpr uint64_t KIV_MODULE_ALIGN = 0x1000;
constexpr uint64_t KIV_DEFAULT_TITLE_ID = 0x0100000000001000ull;

// Program descriptor values; kiv_npdm_defaults gives what a program without an NPDM gets.
struct KivNpdm {
    uint64_t title_id;
    uint32_t stack;  // main thread stack, bytes
    uint32_t prio;   // main thread priority
    uint32_t core;   // main thread core
    uint32_t aspace; // address-space type 0..7
    int is64;        // 1 for a 64-bit program
    char name[17];
};

void kiv_npdm_defaults(KivNpdm *npdm);
// data may be null when size is 0. On -1 the record is zeroed (when there is one).
int kiv_parse_npdm(const void *data, size_t size, KivNpdm *npdm, char *error, size_t error_size);

// One segment as a header describes it: where it lies in the file, where in memory, its
// size in memory and (NSO) the bytes it takes in the file.
struct KivSegment {
    uint32_t file_off;
    uint32_t mem_off;
    uint32_t size;
    uint32_t stored;
};

enum { KIV_SEG_TEXT = 0, KIV_SEG_RO = 1, KIV_SEG_DATA = 2 };

struct KivNsoHeader {
    uint32_t flags;
    KivSegment seg[3]; // text, read-only, data
    uint32_t bss;
    uint8_t build_id[32];
    uint8_t hash[3][32]; // SHA-256 of each segment as it lies in memory
};

// Reads the header and checks that each segment's stored bytes lie in the file (and that
// an uncompressed one stores at least its size).
int kiv_read_nso_header(const uint8_t *file, uint64_t size, KivNsoHeader *h, char *error,
                        size_t error_size);

// Decodes one LZ4 block of `stored` bytes into exactly `size` bytes at dst.
int kiv_lz4_segment(const uint8_t *src, uint64_t stored, uint8_t *dst, uint64_t size, char *error,
                    size_t error_size);

// SHA-256 of data; -1 only when the digest itself cannot be made.
int kiv_sha256(const void *data, size_t size, uint8_t out[32]);

// Builds the zero-filled module image of an NSO whose header was read by
// kiv_read_nso_header: lays it out, places (decodes) every segment and checks the hashes
// that the flags ask for. *image is a new malloc'd block (at least 1 byte) on success.
int kiv_build_nso_image(const uint8_t *file, uint64_t size, const KivNsoHeader *h, uint8_t **image,
                        uint64_t *image_size, uint64_t *module_size, char *error,
                        size_t error_size);

struct KivNroHeader {
    uint32_t mod0_off;
    uint32_t image_size; // bytes of the file that form the image; the asset section follows
    uint32_t flags;
    uint32_t text_off, text_size;
    uint32_t ro_off, ro_size;
    uint32_t data_off, data_size;
    uint32_t bss;
    uint8_t build_id[32];
};

// Reads the header and checks that the segments tile the declared image inside the file.
int kiv_read_nro_header(const uint8_t *file, uint64_t size, KivNroHeader *h, char *error,
                        size_t error_size);

// The asset section after an NRO's image; offsets are from the start of the file.
struct KivNroAssets {
    int present;
    uint64_t offset, size; // the whole section
    uint64_t icon_off, icon_size;
    uint64_t nacp_off, nacp_size;
    uint64_t romfs_off, romfs_size;
};

int kiv_read_nro_assets(const uint8_t *file, uint64_t size, uint64_t image_size, KivNroAssets *a,
                        char *error, size_t error_size);

// Segment layout of a module image, as image offsets.
struct KivLayout {
    uint32_t text_off, text_size;
    uint32_t ro_off, ro_size;
    uint32_t data_off, data_size;
    uint32_t bss;
};

// Checks that the segments lie in the image without overlapping and gives the module
// size: the larger of the image size and the data end, plus bss, rounded up to a page.
int kiv_image_layout(const KivLayout *l, uint64_t image_size, uint64_t *module_size, char *error,
                     size_t error_size);

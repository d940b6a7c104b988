/* zstd (Debian's libzstd sources) run on the guest: a generated corpus (text-like lines
 * and a run of noisy binary records) compressed at several levels, one-shot and through
 * the streaming interface, decompressed again and compared with the original. It prints
 * the compressed sizes and checksums per level and "zstd: ok" when every round trip gave
 * the corpus back; the output must equal qemu-aarch64's run of the same program.
 * GUEST_REPEAT repeats the work (for timing the run). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define XXH_STATIC_LINKING_ONLY
#include "xxhash.h"
#include "zstd.h"

#ifndef GUEST_REPEAT
#define GUEST_REPEAT 1
#endif

static uint32_t g_seed = 2463534242u;

static uint32_t next_random(void)
{
    g_seed ^= g_seed << 13;
    g_seed ^= g_seed >> 17;
    g_seed ^= g_seed << 5;
    return g_seed;
}

/* Lines of words from a small vocabulary, then little-endian records with a slowly
 * drifting counter and a noisy field: both kinds of data a compressor meets. */
static size_t make_corpus(unsigned char *out, size_t size)
{
    static const char *const words[] = {"the",   "guest", "module",  "entry", "table", "of",
                                        "every", "loop",  "carries", "flags", "into",  "a",
                                        "host",  "frame", "returns", "when",  "zero",  "page"};
    size_t n = 0;
    while (n < size / 2) {
        const char *w = words[next_random() % (sizeof words / sizeof words[0])];
        size_t len = strlen(w);
        if (n + len + 1 >= size / 2)
            break;
        memcpy(out + n, w, len);
        n += len;
        out[n++] = next_random() % 11 == 0 ? '\n' : ' ';
    }
    uint32_t counter = 1000;
    while (n + 12 <= size) {
        counter += next_random() % 4;
        uint32_t noise = next_random() & 0x0F0F;
        uint32_t fields[3] = {counter, noise, counter ^ 0xA5A5A5A5u};
        memcpy(out + n, fields, sizeof fields);
        n += sizeof fields;
    }
    return n;
}

static int round_trip(const unsigned char *src, size_t n, int level, size_t *csize, uint64_t *chash)
{
    size_t bound = ZSTD_compressBound(n);
    unsigned char *c = malloc(bound), *d = malloc(n + 1);
    int ok = c && d;
    if (ok) {
        size_t r = ZSTD_compress(c, bound, src, n, level);
        ok = !ZSTD_isError(r);
        if (ok) {
            *csize = r;
            *chash = XXH64(c, r, 0);
            size_t back = ZSTD_decompress(d, n + 1, c, r);
            ok = !ZSTD_isError(back) && back == n && memcmp(d, src, n) == 0;
        }
    }
    free(c);
    free(d);
    return ok;
}

/* The streaming interface in small pieces, with a checksum in the frame. */
static int stream_trip(const unsigned char *src, size_t n, size_t *csize)
{
    ZSTD_CCtx *cc = ZSTD_createCCtx();
    ZSTD_DCtx *dc = ZSTD_createDCtx();
    size_t bound = ZSTD_compressBound(n);
    unsigned char *c = malloc(bound), *d = malloc(n);
    int ok = cc && dc && c && d;
    if (ok) {
        ZSTD_CCtx_setParameter(cc, ZSTD_c_compressionLevel, 5);
        ZSTD_CCtx_setParameter(cc, ZSTD_c_checksumFlag, 1);
        ZSTD_outBuffer out = {c, bound, 0};
        for (size_t at = 0; ok && at < n;) {
            size_t piece = n - at < 4096 ? n - at : 4096;
            ZSTD_inBuffer in = {src + at, piece, 0};
            ZSTD_EndDirective end = at + piece == n ? ZSTD_e_end : ZSTD_e_continue;
            size_t left;
            do {
                left = ZSTD_compressStream2(cc, &out, &in, end);
                ok = !ZSTD_isError(left);
            } while (ok && (in.pos < in.size || (end == ZSTD_e_end && left != 0)));
            at += piece;
        }
        *csize = out.pos;
        ZSTD_inBuffer in = {c, out.pos, 0};
        ZSTD_outBuffer back = {d, n, 0};
        while (ok && in.pos < in.size) {
            size_t r = ZSTD_decompressStream(dc, &back, &in);
            ok = !ZSTD_isError(r);
        }
        ok = ok && back.pos == n && memcmp(d, src, n) == 0;
    }
    ZSTD_freeCCtx(cc);
    ZSTD_freeDCtx(dc);
    free(c);
    free(d);
    return ok;
}

int guest_main(void)
{
    const size_t size = 1 << 20;
    unsigned char *corpus = malloc(size);
    if (!corpus) {
        puts("zstd: out of memory");
        return 1;
    }
    size_t n = make_corpus(corpus, size);
    printf("corpus %lu bytes, xxh64 %016llx\n", (unsigned long)n,
           (unsigned long long)XXH64(corpus, n, 0));
    static const int levels[] = {1, 3, 9, 19, -5};
    int failed = 0;
    for (int round = 0; round < GUEST_REPEAT; round++) {
        for (size_t i = 0; i < sizeof levels / sizeof levels[0]; i++) {
            size_t csize = 0;
            uint64_t chash = 0;
            int ok = round_trip(corpus, n, levels[i], &csize, &chash);
            failed += !ok;
            if (round + 1 == GUEST_REPEAT)
                printf("level %d: %lu bytes, xxh64 %016llx%s\n", levels[i], (unsigned long)csize,
                       (unsigned long long)chash, ok ? "" : " FAILED");
        }
        size_t csize = 0;
        int ok = stream_trip(corpus, n, &csize);
        failed += !ok;
        if (round + 1 == GUEST_REPEAT)
            printf("stream: %lu bytes%s\n", (unsigned long)csize, ok ? "" : " FAILED");
    }
    free(corpus);
    puts(failed ? "zstd: round trips FAILED" : "zstd: ok");
    return failed != 0;
}

/* A game of ours that loads code at run time: it writes a line through the log service
 * "lm", registers an NRR listing its module's digest with "ldr:ro", maps the module (an
 * NRO it carries) from its heap, calls the module's function through a pointer, and
 * prints what each step answered; a changed copy of the module and a misaligned address
 * must be refused. Built with the sample game's start-up and platform layer. */
#include <stdint.h>

#include "sys.h"

/* Hidden: reached PC-relative, without the global offset table. */
extern const uint8_t ro_nro[] __attribute__((visibility("hidden")));
extern const uint8_t ro_nro_end[] __attribute__((visibility("hidden")));
extern const uint8_t ro_nrr[] __attribute__((visibility("hidden")));
extern const uint8_t ro_nrr_end[] __attribute__((visibility("hidden")));

static uint64_t svc_x1(uint32_t num, uint64_t a0, uint64_t a1, uint32_t *rc)
{
    register uint64_t x0 __asm__("x0") = a0;
    register uint64_t x1 __asm__("x1") = a1;
    switch (num) {
    case 0x01: __asm__ volatile("svc #0x01" : "+r"(x0), "+r"(x1) : : "memory"); break;
    case 0x1F: __asm__ volatile("svc #0x1F" : "+r"(x0), "+r"(x1) : : "memory"); break;
    case 0x21: __asm__ volatile("svc #0x21" : "+r"(x0), "+r"(x1) : : "memory"); break;
    }
    *rc = (uint32_t)x0;
    return x1;
}

static volatile uint32_t *tls(void)
{
    uint64_t v;
    __asm__ volatile("mrs %0, tpidrro_el0" : "=r"(v));
    return (volatile uint32_t *)v;
}

struct Req {
    uint32_t cmd;
    int pid;
    uint32_t copy; /* one copied handle, or 0 */
    int ax;        /* an A and an X descriptor (A/X pair) */
    uint64_t a_addr, a_size;
    const void *args;
    uint32_t nargs;
};

/* One CMIF request; answers the result, the first moved handle and up to nout bytes of
 * the reply's arguments. */
static uint32_t request(uint32_t h, const struct Req *r, uint32_t *moved, void *out, uint32_t nout)
{
    volatile uint32_t *m = tls();
    for (int i = 0; i < 64; i++)
        m[i] = 0;
    int special = r->pid || r->copy;
    uint32_t p = 2;
    if (special) {
        m[2] = (r->pid ? 1u : 0) | (r->copy ? 1u : 0) << 1;
        p = 3 + (r->pid ? 2 : 0);
        if (r->copy)
            m[p++] = r->copy;
    }
    if (r->ax) {
        p += 2; /* an empty X descriptor */
        m[p] = (uint32_t)r->a_size;
        m[p + 1] = (uint32_t)r->a_addr;
        m[p + 2] = (uint32_t)((r->a_addr >> 36) & 7) << 2 |
                   (uint32_t)((r->a_size >> 32) & 15) << 24 |
                   (uint32_t)((r->a_addr >> 32) & 15) << 28;
        p += 3;
    }
    uint32_t hdr = ((p * 4 + 15) & ~15u) / 4, nargs = (r->nargs + 3) & ~3u;
    m[0] = 4 | (r->ax ? 1u << 16 | 1u << 20 : 0);
    m[1] = (32 + nargs) / 4 | (special ? 1u << 31 : 0);
    m[hdr] = 0x49434653; /* SFCI */
    m[hdr + 2] = r->cmd;
    volatile uint8_t *args = (volatile uint8_t *)(m + hdr + 4);
    for (uint32_t i = 0; i < r->nargs; i++)
        args[i] = ((const uint8_t *)r->args)[i];

    uint32_t rc;
    svc_x1(0x21, h, 0, &rc);
    if (rc)
        return rc;
    uint32_t w1 = m[1];
    p = 2;
    if (moved)
        *moved = 0;
    if (w1 >> 31) {
        uint32_t sh = m[2], ncopy = (sh >> 1) & 15, nmove = (sh >> 5) & 15;
        p = 3 + ncopy;
        if (moved && nmove)
            *moved = m[p];
        p += nmove;
    }
    hdr = ((p * 4 + 15) & ~15u) / 4;
    volatile uint8_t *reply = (volatile uint8_t *)(m + hdr + 4);
    for (uint32_t i = 0; i < nout; i++)
        ((uint8_t *)out)[i] = reply[i];
    return m[hdr + 2];
}

static uint32_t service(uint32_t sm, const char *name)
{
    uint8_t n[8] = {0};
    for (int i = 0; i < 8 && name[i]; i++)
        n[i] = (uint8_t)name[i];
    struct Req r = {1, 0, 0, 0, 0, 0, n, 8};
    uint32_t h = 0;
    request(sm, &r, &h, 0, 0);
    return h;
}

static char *put_text(char *o, const char *s)
{
    while (*s)
        *o++ = *s++;
    return o;
}

static char *put_hex(char *o, uint64_t v)
{
    int started = 0;
    for (int i = 15; i >= 0; i--) {
        uint32_t d = (uint32_t)(v >> (4 * i)) & 15;
        if (d || started || i == 0) {
            *o++ = (char)(d < 10 ? '0' + d : 'a' + d - 10);
            started = 1;
        }
    }
    return o;
}

static void copy(uint64_t dst, const uint8_t *src, uint64_t n)
{
    for (uint64_t i = 0; i < n; i++)
        ((volatile uint8_t *)dst)[i] = src[i];
}

static uint8_t packet[128];
static const uint8_t process_word[8];

int sample_main(void)
{
    uint32_t rc;
    uint32_t sm = (uint32_t)svc_x1(0x1F, 0, (uint64_t) "sm:", &rc);

    /* The game's own log: a 24-byte header, then the text field (key 2). */
    const char text[] = "ro-game: hello through lm";
    packet[24] = 2;
    packet[25] = sizeof text - 1;
    for (uint32_t i = 0; i + 1 < sizeof text; i++)
        packet[26 + i] = (uint8_t)text[i];
    uint32_t lm = service(sm, "lm"), logger = 0;
    struct Req open_logger = {0, 1, 0, 0, 0, 0, process_word, 8};
    uint32_t rc_lm = request(lm, &open_logger, &logger, 0, 0);
    struct Req log = {0, 0, 0, 1, (uint64_t)packet, 26 + sizeof text - 1, 0, 0};
    rc_lm |= request(logger, &log, 0, 0, 0);

    uint32_t ldr = service(sm, "ldr:ro");
    struct Req reg_process = {4, 1, 0xFFFF8001u, 0, 0, 0, process_word, 8};
    uint32_t rc_process = request(ldr, &reg_process, 0, 0, 0);

    uint64_t heap = svc_x1(0x01, 0, 0x200000, &rc);
    uint64_t nrr = heap, nro = heap + 0x10000, other = heap + 0x40000;
    uint64_t nro_size = (uint64_t)(ro_nro_end - ro_nro);
    copy(nrr, ro_nrr, (uint64_t)(ro_nrr_end - ro_nrr));
    copy(nro, ro_nro, nro_size);
    copy(other, ro_nro, nro_size);
    ((volatile uint8_t *)other)[0x1000] ^= 1; /* not the listed module any more */

    uint64_t reg_args[3] = {0, nrr, 0x1000};
    struct Req reg_nrr = {2, 1, 0, 0, 0, 0, reg_args, 24};
    uint32_t rc_nrr = request(ldr, &reg_nrr, 0, 0, 0);

    uint64_t map_args[5] = {0, nro, nro_size, 0, 0};
    struct Req map = {0, 1, 0, 0, 0, 0, map_args, 40};
    uint64_t base = 0;
    uint32_t rc_map = request(ldr, &map, 0, &base, 8);
    uint32_t result = 0;
    if (rc_map == 0) {
        uint32_t (*fn)(uint32_t, uint32_t) = (uint32_t(*)(uint32_t, uint32_t))(base + 0x80);
        result = fn(6, 7);
    }

    map_args[1] = other;
    uint32_t rc_other = request(ldr, &map, 0, 0, 0);
    map_args[1] = nro + 0x10;
    uint32_t rc_misaligned = request(ldr, &map, 0, 0, 0);

    uint64_t unmap_args[2] = {0, base};
    struct Req unmap = {1, 1, 0, 0, 0, 0, unmap_args, 16};
    uint32_t rc_unmap = request(ldr, &unmap, 0, 0, 0);

    char line[256], *o = line;
    o = put_text(o, "ro-game: lm ");
    o = put_hex(o, rc_lm);
    o = put_text(o, ", process ");
    o = put_hex(o, rc_process);
    o = put_text(o, ", nrr ");
    o = put_hex(o, rc_nrr);
    o = put_text(o, ", map ");
    o = put_hex(o, rc_map);
    o = put_text(o, ", call ");
    o = put_hex(o, result);
    o = put_text(o, ", changed ");
    o = put_hex(o, rc_other);
    o = put_text(o, ", misaligned ");
    o = put_hex(o, rc_misaligned);
    o = put_text(o, ", unmap ");
    o = put_hex(o, rc_unmap);
    o = put_text(o, "\n");
    sys_line(line, (size_t)(o - line));
    return 0;
}

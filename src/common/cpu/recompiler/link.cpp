// The linker's entry point (format dispatch), the growable byte buffer and the djb2 name
// map shared by the linkers. See link.h for the invariants.
#include "common/cpu/recompiler/link.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void link_error(char *error, size_t error_size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
static void link_error(char *error, size_t error_size, const char *fmt, ...)
{
    if (!error || !error_size)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(error, error_size, fmt, ap);
    va_end(ap);
}

[[noreturn]] static void out_of_memory()
{
    fputs("out of memory\n", stderr);
    abort();
}

int kiv_link_elf(const KivLinkInput *, size_t, const char *const *, size_t, const char *,
                 KivLinkOutput *output, char *error, size_t error_size)
{
    if (output)
        *output = {};
    link_error(error, error_size, "ELF output is not supported on this host");
    return -1;
}

int kiv_link(const KivLinkInput *inputs, size_t count, const char *const *exports,
             size_t export_count, const char *soname, KivLinkOutput *output, char *error,
             size_t error_size)
{
    if (output)
        *output = {};
    if (!count || !inputs) {
        link_error(error, error_size, "nothing to link");
        return -1;
    }
    const KivLinkInput &first = inputs[0];
    const uint8_t *d = first.data;
    size_t n = d ? first.size : 0;
    const char *name = first.name ? first.name : "input";
    if (n >= 4 && d[0] == 0x7F && d[1] == 'E' && d[2] == 'L' && d[3] == 'F')
        return kiv_link_elf(inputs, count, exports, export_count, soname, output, error,
                            error_size);
    if (n < 2) {
        link_error(error, error_size, "%s: not an ELF or COFF object", name);
        return -1;
    }
    if (d[0] == 0x64 && d[1] == 0x86)
        return kiv_link_coff(inputs, count, exports, export_count, soname, output, error,
                             error_size);
    uint32_t magic =
        n >= 4 ? (uint32_t)d[0] | (uint32_t)d[1] << 8 | (uint32_t)d[2] << 16 | (uint32_t)d[3] << 24
               : 0;
    if (magic == 0xFEEDFACFu)
        link_error(error, error_size,
                   "%s: a Mach-O object, and modules for macOS and iOS can't be linked yet "
                   "(docs/APPLE.md)",
                   name);
    else
        link_error(error, error_size, "%s: not an ELF or COFF object", name);
    return -1;
}

// Grows the capacity to at least need, doubling from the current one (4,096 when
// empty), and zeroes what is new so [size, capacity) stays zero.
static void grow(KivLinkBuffer *b, size_t need)
{
    if (need <= b->capacity)
        return;
    size_t cap = b->capacity ? b->capacity : 4096;
    while (cap < need) {
        if (cap > SIZE_MAX / 2)
            out_of_memory();
        cap *= 2;
    }
    uint8_t *p = (uint8_t *)realloc(b->data, cap);
    if (!p)
        out_of_memory();
    memset(p + b->capacity, 0, cap - b->capacity);
    b->data = p;
    b->capacity = cap;
}

void kiv_link_reserve(KivLinkBuffer *buffer, size_t size)
{
    grow(buffer, size);
    if (buffer->size < size)
        buffer->size = size;
}

size_t kiv_link_append(KivLinkBuffer *buffer, const void *data, size_t n)
{
    size_t at = buffer->size;
    if (n > SIZE_MAX - at)
        out_of_memory();
    kiv_link_reserve(buffer, at + n);
    if (data && n)
        memcpy(buffer->data + at, data, n);
    return at;
}

void kiv_link_align(KivLinkBuffer *buffer, size_t alignment)
{
    if (alignment < 2)
        return;
    size_t rem = buffer->size % alignment;
    if (rem)
        kiv_link_append(buffer, nullptr, alignment - rem);
}

static uint64_t djb2(const char *key)
{
    uint64_t h = 5381;
    for (const unsigned char *p = (const unsigned char *)key; *p; p++)
        h = h * 33 + *p;
    return h;
}

// The slot holding key, or the empty slot where it would go. The table is never full.
static size_t probe(char *const *keys, size_t capacity, const char *key)
{
    size_t i = djb2(key) & (capacity - 1);
    while (keys[i] && strcmp(keys[i], key) != 0)
        i = (i + 1) & (capacity - 1);
    return i;
}

int kiv_link_find(const KivLinkNames *names, const char *key, size_t *value)
{
    if (!names->capacity)
        return 0;
    size_t i = probe(names->keys, names->capacity, key);
    if (!names->keys[i])
        return 0;
    if (value)
        *value = names->values[i];
    return 1;
}

void kiv_link_insert(KivLinkNames *names, const char *key, size_t value)
{
    if (names->capacity < 2 * names->count + 2) {
        size_t cap = names->capacity ? names->capacity * 2 : 1024;
        char **keys = (char **)calloc(cap, sizeof *keys);
        size_t *values = (size_t *)calloc(cap, sizeof *values);
        if (!keys || !values)
            out_of_memory();
        for (size_t i = 0; i < names->capacity; i++) {
            if (!names->keys[i])
                continue;
            size_t j = probe(keys, cap, names->keys[i]);
            keys[j] = names->keys[i];
            values[j] = names->values[i];
        }
        free(names->keys);
        free(names->values);
        names->keys = keys;
        names->values = values;
        names->capacity = cap;
    }
    size_t i = probe(names->keys, names->capacity, key);
    if (!names->keys[i]) {
        char *copy = strdup(key);
        if (!copy)
            abort();
        names->keys[i] = copy;
        names->count++;
    }
    names->values[i] = value;
}

void kiv_link_names_free(KivLinkNames *names)
{
    for (size_t i = 0; i < names->capacity; i++)
        free(names->keys[i]);
    free(names->keys);
    free(names->values);
    *names = {};
}

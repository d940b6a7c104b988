// The code-module linker's front door and its two shared tools.
//
// kiv_link takes the objects the code-module builders emit and links them into one
// loadable image; the first input's format picks the linker (only x86-64 COFF objects,
// giving a PE32+ DLL, are linked on this host). KivLinkBuffer is a growable byte buffer
// and KivLinkNames a string-keyed open-addressing map, both used by the linkers.
//
// Invariants:
// - A KivLinkBuffer's bytes between size and capacity are always zero, so growing the
//   size exposes zeros.
// - A KivLinkNames capacity is 0 or a power of two and at least twice the count;
//   keys are owned copies.
// - Exhausted memory in the buffer and map tools ends the process; the link calls
//   themselves report every other failure as -1 with one message in the caller's buffer
//   and an empty output.
// - One link at a time per process (the COFF linker's section sort reads a static).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct KivLinkInput {
    const uint8_t *data;
    size_t size;
    const char *name; // used in messages
};

// The linked image: a heap block the caller frees with free().
struct KivLinkOutput {
    uint8_t *data;
    size_t size;
};

// Start zeroed; the owner frees data (or hands it on).
struct KivLinkBuffer {
    uint8_t *data;
    size_t size;     // bytes in use
    size_t capacity; // bytes allocated; [size, capacity) is zero
};

// Start zeroed; free with kiv_link_names_free.
struct KivLinkNames {
    char **keys;    // owned copies, null for an empty slot
    size_t *values; // parallel to keys
    size_t count;
    size_t capacity; // 0 or a power of two
};

// Links count objects into one image exporting the export_count names in exports;
// soname is the module's file name as recorded in the image. Returns 0, or -1 with a
// message in error (capacity error_size; may be null) and output left {null, 0}.
int kiv_link(const KivLinkInput *inputs, size_t count, const char *const *exports,
             size_t export_count, const char *soname, KivLinkOutput *output, char *error,
             size_t error_size);

// The per-format linkers, reached through kiv_link (same arguments and results).
int kiv_link_coff(const KivLinkInput *inputs, size_t count, const char *const *exports,
                  size_t export_count, const char *soname, KivLinkOutput *output, char *error,
                  size_t error_size);
int kiv_link_elf(const KivLinkInput *inputs, size_t count, const char *const *exports,
                 size_t export_count, const char *soname, KivLinkOutput *output, char *error,
                 size_t error_size);

// Makes room for size bytes and raises the buffer's size to at least that.
void kiv_link_reserve(KivLinkBuffer *buffer, size_t size);
// Grows by n bytes, copies data into them unless it is null (they stay zero), and
// returns the offset where they start.
size_t kiv_link_append(KivLinkBuffer *buffer, const void *data, size_t n);
// Pads with zeros to the next multiple of alignment; alignments below 2 do nothing.
void kiv_link_align(KivLinkBuffer *buffer, size_t alignment);

// 1 with *value set when key is present, else 0.
int kiv_link_find(const KivLinkNames *names, const char *key, size_t *value);
// Adds a copy of key, or replaces the value of the key already there.
void kiv_link_insert(KivLinkNames *names, const char *key, size_t value);
void kiv_link_names_free(KivLinkNames *names);

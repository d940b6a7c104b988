// The unit cache: the compiled objects of a build's code units, kept on disk while the
// build runs, so that a build that was interrupted (or failed after its units, at the link
// or the write) starts again from the units it had already compiled.
//
// An entry is named after its key, the SHA-256 of everything its object depends on: the
// build key (this executable's bytes, the LLVM version, the host CPU and its features, the
// optimisation level, the function starts of the whole program) and the unit's own input
// (its name and, per function or piece, the instructions, their words and leaders). An
// entry holds the object with its length, the unit's fallback count, its key and a digest
// of the object; a file that is short, foreign or damaged is no entry. Writes are atomic
// (a temporary of its own and one rename) and best effort: a cache that cannot be written
// only costs the next run its time. The builder removes the folder once the module is in
// place.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct KivDigest {
    uint8_t bytes[32];
};

// SHA-256 in steps (OpenSSL underneath); kiv_hash_end frees the state.
struct KivHash {
    void *ctx;
};
void kiv_hash_begin(KivHash *h);
void kiv_hash_add(KivHash *h, const void *data, size_t size);
void kiv_hash_u64(KivHash *h, uint64_t v);        // little-endian
void kiv_hash_text(KivHash *h, const char *text); // with its terminating zero
KivDigest kiv_hash_end(KivHash *h);

// The part of every key that this build and host give: the running executable's bytes, the
// LLVM version, the host CPU's name and features, and the level; 0, or -1 when the
// executable cannot be read (then nothing may be cached).
int kiv_unit_cache_build_key(char opt, KivDigest *key);

// 1 with a malloc'd object and its fallback count when folder holds an intact entry for key,
// else 0.
int kiv_unit_cache_get(const char *folder, const KivDigest *key, uint8_t **object, size_t *size,
                       unsigned long *fallbacks);
// Stores an entry; 0, or -1 when it could not be written (nothing is left half written).
int kiv_unit_cache_put(const char *folder, const KivDigest *key, const uint8_t *object, size_t size,
                       unsigned long fallbacks);

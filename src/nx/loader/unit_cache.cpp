// The unit cache (see unit_cache.h): keys from SHA-256, entries as files named after them.
//
// Entry layout (little-endian): "KIVUNIT1", the fallback count (u64), the object's length
// (u64), the key (32 bytes), the object, the SHA-256 of the object (32 bytes).
#include "nx/loader/unit_cache.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <llvm-c/Core.h>
#include <llvm-c/TargetMachine.h>
#include <openssl/evp.h>

#include "common/filesystem/files.h"
#include "common/utilities/alloc.h"

namespace {

const char k_magic[8] = {'K', 'I', 'V', 'U', 'N', 'I', 'T', '1'};
// 56 bytes: magic at 0, fallback count at 8, length at 16, key at 24, so the object starts at 56.
constexpr size_t k_head = 8 + 8 + 8 + 32;

void put_u64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

uint64_t get_u64(const uint8_t *p)
{
    uint64_t v = 0;
    // Widening before the shift matters: a byte promoted to int cannot be shifted by up to 56
    // bits.
    for (int i = 0; i < 8; i++)
        v |= (uint64_t)p[i] << (8 * i);
    return v;
}

std::string entry_path(const char *folder, const KivDigest *key)
{
    char name[2 * 32 + 8];
    // Each call writes two digits and a terminator, which the next call overwrites; the last
    // terminator, at 64, gives way to ".obj".
    for (int i = 0; i < 32; i++)
        snprintf(name + 2 * i, 3, "%02x", key->bytes[i]);
    memcpy(name + 64, ".obj", 5);
    char *p = kiv_path_join(folder, name);
    std::string s = p;
    free(p);
    return s;
}

// OpenSSL's digest fails only when it cannot allocate: the end kiv_alloc gives too.
[[noreturn]] void out_of_memory()
{
    fputs("TROQRecomp: out of memory\n", stderr);
    exit(1);
}

KivDigest digest_of(const void *data, size_t size)
{
    KivHash h;
    kiv_hash_begin(&h);
    kiv_hash_add(&h, data, size);
    return kiv_hash_end(&h);
}

} // namespace

// Opens a context that only kiv_hash_end frees, so each begin needs its end.
void kiv_hash_begin(KivHash *h)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx || !EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr))
        out_of_memory();
    h->ctx = ctx;
}

void kiv_hash_add(KivHash *h, const void *data, size_t size)
{
    // A size of 0 is skipped, so data may then be null.
    if (size && !EVP_DigestUpdate((EVP_MD_CTX *)h->ctx, data, size))
        out_of_memory();
}

void kiv_hash_u64(KivHash *h, uint64_t v)
{
    uint8_t b[8];
    put_u64(b, v);
    kiv_hash_add(h, b, 8);
}

void kiv_hash_text(KivHash *h, const char *text)
{
    // The terminator is hashed too, which keeps neighbouring texts apart: "ab", "c" and "a", "bc"
    // give different digests. Null counts as an empty text.
    kiv_hash_add(h, text ? text : "", (text ? strlen(text) : 0) + 1);
}

KivDigest kiv_hash_end(KivHash *h)
{
    KivDigest d = {};
    unsigned len = 0;
    EVP_MD_CTX *ctx = (EVP_MD_CTX *)h->ctx;
    if (!EVP_DigestFinal_ex(ctx, d.bytes, &len) || len != 32)
        out_of_memory();
    EVP_MD_CTX_free(ctx);
    h->ctx = nullptr;
    return d;
}

// Hashes the running executable's bytes, the LLVM version, the host CPU with its features, and
// opt. A change in one of them gives another key.
int kiv_unit_cache_build_key(char opt, KivDigest *key)
{
    char *exe = kiv_executable(nullptr);
    FILE *f = exe ? kiv_fopen(exe, "rb") : nullptr;
    free(exe);
    if (!f)
        return -1;
    KivHash h;
    kiv_hash_begin(&h);
    kiv_hash_text(&h, "TROQRecomp code unit");
    std::vector<uint8_t> buf(1 << 20);
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0)
        kiv_hash_add(&h, buf.data(), n);
    // fread answers 0 both at the end and on an error, so the stream is asked before it is closed.
    bool bad = ferror(f) != 0;
    fclose(f);
    unsigned major = 0, minor = 0, patch = 0;
    LLVMGetVersion(&major, &minor, &patch);
    kiv_hash_u64(&h, major);
    kiv_hash_u64(&h, minor);
    kiv_hash_u64(&h, patch);
    char *cpu = LLVMGetHostCPUName(), *features = LLVMGetHostCPUFeatures();
    kiv_hash_text(&h, cpu);
    kiv_hash_text(&h, features);
    LLVMDisposeMessage(cpu);
    LLVMDisposeMessage(features);
    // The cast keeps a negative char from being sign-extended to 64 bits.
    kiv_hash_u64(&h, (uint8_t)opt);
    *key = kiv_hash_end(&h);
    // The digest is finished even after a read error, which frees the context; the key must not be
    // used on -1.
    return bad ? -1 : 0;
}

// Answers 1 for a hit and 0 for a miss; a damaged entry counts as a miss. *fallbacks is set only
// on a hit.
int kiv_unit_cache_get(const char *folder, const KivDigest *key, uint8_t **object, size_t *size,
                       unsigned long *fallbacks)
{
    *object = nullptr;
    *size = 0;
    std::string path = entry_path(folder, key);
    size_t n = 0;
    char *data = kiv_read_user_file(path.c_str(), (uint64_t)1 << 34, &n);
    if (!data)
        return 0;
    const uint8_t *p = (const uint8_t *)data;
    uint64_t length = n >= k_head ? get_u64(p + 16) : 0;
    // The size test comes first: it guards the reads after it and keeps the subtraction from
    // wrapping. An object of 100 bytes makes an entry of 188, and 188 - 56 - 32 is 100 again.
    bool ok = n >= k_head + 32 && memcmp(p, k_magic, 8) == 0 &&
              memcmp(p + 24, key->bytes, 32) == 0 && length == n - k_head - 32 && length;
    if (ok) {
        // Runs only once the length is known to fit, since it decides where the stored digest is
        // read.
        KivDigest d = digest_of(p + k_head, (size_t)length);
        ok = memcmp(d.bytes, p + k_head + length, 32) == 0;
    }
    if (ok) {
        *object = (uint8_t *)kiv_alloc((size_t)length);
        memcpy(*object, p + k_head, (size_t)length);
        *size = (size_t)length;
        *fallbacks = (unsigned long)get_u64(p + 8);
    }
    free(data);
    return ok ? 1 : 0;
}

int kiv_unit_cache_put(const char *folder, const KivDigest *key, const uint8_t *object, size_t size,
                       unsigned long fallbacks)
{
    // Builds the whole entry in memory, so the file is written by a single call.
    std::vector<uint8_t> entry(k_head + size + 32);
    memcpy(entry.data(), k_magic, 8);
    put_u64(entry.data() + 8, fallbacks);
    put_u64(entry.data() + 16, size);
    memcpy(entry.data() + 24, key->bytes, 32);
    memcpy(entry.data() + k_head, object, size);
    KivDigest d = digest_of(object, size);
    memcpy(entry.data() + k_head + size, d.bytes, 32);
    std::string path = entry_path(folder, key);
    return kiv_write_file_atomic(path.c_str(), entry.data(), entry.size()) == 0 ? 0 : -1;
}

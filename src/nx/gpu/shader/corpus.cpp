// Writing and reading shader corpus files.
//
// A save that finds a complete file of the same name, stage and sizes leaves it alone
// (the program bytes are not compared: the key already covers them). Every other save
// writes a temporary file beside the target, syncs it and renames it over the target.
// The loader checks the header and the file's size before reading anything it names.
#include "nx/gpu/shader/corpus.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Turns one shader program and its description into a self-checking file and back. Both directions
// go through the same retrying read and write loops and the same layout: header, description,
// program, with the program starting at this constant, 24 + 1536 = 1560. Saving first tries to
// prove that a matching file exists and otherwise builds a new one under a temporary name. Loading
// validates the header against the real file size, then reads into private storage and hands
// results over only at the end. Nothing is shared between calls except the files themselves.
static constexpr uint32_t CORPUS_DATA = sizeof(CorpusHeader) + sizeof(ShaderInfo);

static void say(char *err, size_t errsz, const char *fmt, ...)
{
    if (!err || !errsz)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, errsz, fmt, ap);
    va_end(ap);
}

// A read may return fewer bytes than asked, so this loops until n is used up. End of file counts
// as failure, while n == 0 succeeds without a read, which lets an empty program load.
static bool read_all(int fd, void *buf, size_t n)
{
    auto *p = static_cast<uint8_t *>(buf);
    while (n) {
        ssize_t k = read(fd, p, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

static bool write_all(int fd, const void *buf, size_t n)
{
    auto *p = static_cast<const uint8_t *>(buf);
    while (n) {
        ssize_t k = write(fd, p, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Covers only the fields that fix the format. Stage, lengths and file size depend on the caller
// and are compared separately.
static bool header_ok(const CorpusHeader &h)
{
    return !memcmp(h.magic, "KIVS", 4) && h.version == CORPUS_VERSION &&
           h.si_size == sizeof(ShaderInfo);
}

int shader_corpus_save(const char *dir, const uint8_t *code, uint32_t len, uint32_t max_bytes,
                       int stage, const ShaderInfo *si, uint64_t key)
{
    // A file the loader would refuse is not written.
    if (!dir || !code || !si || stage < 0 || stage > 5 || len > max_bytes ||
        max_bytes > CORPUS_MAX_BYTES)
        return 0;
    char path[1024];
    int n = snprintf(path, sizeof(path), "%s/%016llx_%d.kivs", dir,
                     static_cast<unsigned long long>(key), stage);
    // A result of 1024 or more means the name was cut, and a cut name would address a different
    // file.
    if (n < 0 || n >= static_cast<int>(sizeof(path)))
        return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        CorpusHeader h;
        struct stat st;
        // The && order matters: h and st are examined only after the calls that fill them succeed.
        // Any mismatch falls through to a full rewrite.
        bool same = read_all(fd, &h, sizeof(h)) && fstat(fd, &st) == 0 && header_ok(h) &&
                    h.stage == static_cast<uint32_t>(stage) && h.len == len &&
                    h.max_bytes == max_bytes &&
                    static_cast<uint64_t>(st.st_size) == static_cast<uint64_t>(len) + CORPUS_DATA;
        close(fd);
        if (same)
            return 1;
    }
    // The longest path is 1023 characters; the 11-character suffix and the terminator make 1035,
    // so this always fits.
    char tmp[1100];
    snprintf(tmp, sizeof(tmp), "%s.tmp-XXXXXX", path);
    // mkstemp replaces the X characters inside tmp, so the later rename and unlink use the real
    // name. Concurrent savers get separate files.
    fd = mkstemp(tmp);
    if (fd < 0)
        return 0;
    CorpusHeader h;
    memcpy(h.magic, "KIVS", 4);
    h.version = CORPUS_VERSION;
    h.si_size = sizeof(ShaderInfo);
    h.stage = static_cast<uint32_t>(stage);
    h.len = len;
    h.max_bytes = max_bytes;
    bool ok = write_all(fd, &h, sizeof(h)) && write_all(fd, si, sizeof(ShaderInfo)) &&
              write_all(fd, code, len) && fsync(fd) == 0;
    // close comes first in the expression so the descriptor is released even when a write has
    // failed.
    ok = close(fd) == 0 && ok;
    if (ok)
        ok = rename(tmp, path) == 0;
    if (!ok) {
        unlink(tmp);
        return 0;
    }
    return 1;
}

uint8_t *shader_corpus_load(const char *path, uint32_t *out_len, int *stage, ShaderInfo *si,
                            char *err, size_t errsz)
{
    if (!path || !out_len || !stage || !si) {
        say(err, errsz, "corpus file: no path or no result given");
        return nullptr;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        say(err, errsz, "corpus file %s: cannot open it (%s)", path, strerror(errno));
        return nullptr;
    }
    struct stat st;
    CorpusHeader h;
    if (fstat(fd, &st) != 0 || !read_all(fd, &h, sizeof(h))) {
        say(err, errsz, "corpus file %s: shorter than its 24-byte header", path);
        close(fd);
        return nullptr;
    }
    // The checks run from format to contents, so the message names the first rule broken. The size
    // sum is done in 64 bits and cannot wrap; a 4096-byte program needs a file of exactly 5656
    // bytes.
    const char *bad = nullptr;
    if (memcmp(h.magic, "KIVS", 4))
        bad = "not a corpus file (no KIVS magic)";
    else if (h.version != CORPUS_VERSION)
        bad = "unknown version";
    else if (h.si_size != sizeof(ShaderInfo))
        bad = "description size is not 1536";
    else if (h.stage > 5)
        bad = "stage above 5";
    else if (h.max_bytes > CORPUS_MAX_BYTES)
        bad = "buffer size above 1 MiB";
    else if (h.len > h.max_bytes)
        bad = "program longer than its buffer";
    else if (static_cast<uint64_t>(st.st_size) != static_cast<uint64_t>(h.len) + CORPUS_DATA)
        bad = "file size does not match the program length (truncated or damaged)";
    if (bad) {
        say(err, errsz, "corpus file %s: %s", path, bad);
        close(fd);
        return nullptr;
    }
    // At least one byte is requested, so null here can only mean that memory ran out.
    auto *code = static_cast<uint8_t *>(calloc(h.max_bytes ? h.max_bytes : 1, 1));
    // Filled instead of *si so that a failed read leaves the caller's description untouched.
    ShaderInfo tmp;
    bool ok = code && read_all(fd, &tmp, sizeof(tmp)) && read_all(fd, code, h.len);
    close(fd);
    if (!ok) {
        say(err, errsz, "corpus file %s: %s", path, code ? "read failed" : "out of memory");
        free(code);
        return nullptr;
    }
    *si = tmp;
    *out_len = h.len;
    *stage = static_cast<int>(h.stage);
    return code;
}

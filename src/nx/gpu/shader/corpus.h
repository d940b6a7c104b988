// Shader corpus files: one program with the description it was translated for, kept so a
// program can be translated again outside the game. "%s/%016llx_%d.kivs": the folder, the
// renderer's key and the stage. Little-endian: a 24-byte `CorpusHeader`, the 1,536-byte
// `ShaderInfo`, then the program bytes.
#pragma once

#include "nx/gpu/shader/shader_info.h"

#include <cstddef>
#include <cstdint>

struct CorpusHeader {
    char magic[4]; // "KIVS"
    uint32_t version;
    uint32_t si_size;
    uint32_t stage;
    uint32_t len;       // program bytes that follow the description
    uint32_t max_bytes; // size of the buffer the program was read into
};
static_assert(sizeof(CorpusHeader) == 24);

constexpr uint32_t CORPUS_VERSION = 1;
constexpr uint32_t CORPUS_MAX_BYTES = 0x100000;

// 1 when the file exists afterwards (already there, or written whole), 0 on failure. The
// file is written through a temporary file and one rename, so it is never left half made.
int shader_corpus_save(const char *dir, const uint8_t *code, uint32_t len, uint32_t max_bytes,
                       int stage, const ShaderInfo *si, uint64_t key);

// A new buffer of the header's max_bytes (zero past the program) that the caller frees, or
// null with one line naming the file and what is wrong in `err`. *out_len receives the
// program length, *stage the stage and *si the stored description.
uint8_t *shader_corpus_load(const char *path, uint32_t *out_len, int *stage, ShaderInfo *si,
                            char *err = nullptr, size_t errsz = 0);

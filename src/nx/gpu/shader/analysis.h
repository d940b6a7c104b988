// Static facts about a Maxwell program that the translator needs before it emits anything:
// registers written, the definition reaching a use, branch targets, indirect-branch tables,
// the merge of a dual vertex program, and the targets of the control-stack pops.
//
// Every function here is pure: it reads the program words (and, for indirect branches,
// constant-buffer words through the renderer's reader) and writes only its outputs.
// `w` is the program as 64-bit words, header included; `n` is the number of words.
#pragma once

#include <cstdint>

// The renderer's constant-buffer reader: (buffer 0..17, byte offset, word out) -> non-zero
// when the word was read. Null when no reader is installed.
using ShaderCbRead = int (*)(uint32_t index, uint32_t offset, uint32_t *out);
extern ShaderCbRead g_shader_cb_read;

int shader_writes_reg(uint64_t w, int id, uint32_t reg);
// The registers an instruction writes (at most 8), for callers that need them all.
int shader_written_regs(uint64_t w, int id, uint32_t regs[8]);
int texs_outputs(uint64_t w, uint32_t regs[4], int comps[4]);
int direct_flow_targets(const uint64_t *w, int64_t n, int64_t k, uint32_t targets[64],
                        uint8_t flags[64]);
int64_t direct_reaching_def(const uint64_t *w, int64_t n, int64_t use, uint32_t reg);
int shader_brx_targets(const uint64_t *w, int64_t i, int64_t n, uint32_t *targets, int max);
// Vertex programs A and B (each a 65,536-byte buffer) as one program in `out`, whose A exits
// branch into B: 1 merged, 0 when it does not fit in max_bytes (out untouched).
int shader_merge_dual(const uint8_t *a, const uint8_t *b, uint8_t *out, uint32_t max_bytes);
int shader_resolve_crs(const uint64_t *w, int64_t n, uint32_t *pop_targets);

// Field helpers shared by the analysis, the resource tracking and the admission.
inline uint32_t sh_bits(uint64_t w, int lo, int count)
{
    return static_cast<uint32_t>((w >> lo) & ((1ull << count) - 1));
}
inline int64_t sh_sbits(uint64_t w, int lo, int count)
{
    int64_t v = static_cast<int64_t>((w >> lo) & ((1ull << count) - 1));
    if (v & (1ll << (count - 1)))
        v -= 1ll << count;
    return v;
}
inline uint32_t sh_guard(uint64_t w)
{
    return sh_bits(w, 16, 4);
}

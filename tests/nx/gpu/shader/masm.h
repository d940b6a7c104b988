// A small Maxwell assembler for tests: instructions are written as an operation id and
// named fields, built from the decode table's own pattern strings, and programs are laid
// out with the scheduling word of every bundle in place, so tests never write hex words.
#pragma once

#include "nx/gpu/shader/decode.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

// The pattern's fixed bits with the free opcode bits set to the smallest value that still
// decodes to that row (LD, for one, overlaps IMAD32I when its free bits are all zero).
inline uint64_t masm_base(int row)
{
    const char *p = patterns[row].pattern;
    uint64_t val = 0;
    std::vector<int> free_bits;
    for (int k = 0; k < 16; k++) {
        if (p[k] == '1')
            val |= 1ull << (63 - k);
        else if (p[k] == '-')
            free_bits.push_back(63 - k);
    }
    for (uint64_t fill = 0; fill < (1ull << free_bits.size()); fill++) {
        uint64_t w = val;
        for (size_t b = 0; b < free_bits.size(); b++)
            if (fill & (1ull << b))
                w |= 1ull << free_bits[b];
        w |= 7ull << 16 | 0xF; // guard PT, condition-code test always
        const Op *op = decode(w);
        if (op && op->id == patterns[row].id && !strcmp(op->name, patterns[row].name))
            return w;
    }
    throw std::runtime_error(std::string("no word decodes to row ") + patterns[row].name);
}

inline int masm_row(int id, const char *name = nullptr)
{
    for (int r = 0; r < SHADER_NPATTERNS; r++)
        if (patterns[r].id == id && (!name || !strcmp(patterns[r].name, name)))
            return r;
    throw std::runtime_error("no decode-table row for id " + std::to_string(id));
}

// One instruction under construction: the opcode from the table, fields by name.
struct MI {
    uint64_t w;
    MI &f(int lo, int count, uint64_t v)
    {
        uint64_t mask = (count == 64 ? ~0ull : ((1ull << count) - 1)) << lo;
        w = (w & ~mask) | ((v << lo) & mask);
        return *this;
    }
    MI &d(uint32_t r) { return f(0, 8, r); }  // destination register
    MI &a(uint32_t r) { return f(8, 8, r); }  // first source register
    MI &b(uint32_t r) { return f(20, 8, r); } // second source register (register forms)
    MI &c(uint32_t r) { return f(39, 8, r); } // third source register
    MI &cc(uint32_t t) { return f(0, 5, t); } // condition-code test of flow instructions
    MI &p(uint32_t pred, bool neg = false) { return f(16, 3, pred).f(19, 1, neg); }
    MI &off(int64_t bytes) { return f(20, 24, static_cast<uint64_t>(bytes) & 0xFFFFFF); }
    MI &imm32(uint32_t v) { return f(20, 32, v); } // MOV32I and the other 32-bit immediates
    // Constant-buffer operand of the constant forms: bank and element (16-byte vector index
    // times four plus word: the word offset).
    MI &cbuf(uint32_t bank, uint32_t word) { return f(34, 5, bank).f(20, 14, word); }
    operator uint64_t() const { return w; }
};

inline MI I(int id, const char *name = nullptr)
{
    return MI{masm_base(masm_row(id, name))};
}

// Branch offset so that the instruction at index `at` targets index `target`.
inline int64_t masm_rel(int64_t at, int64_t target)
{
    return (target - (at + 1)) * 8;
}

// A program: ten header words, then bundles whose first word is scheduling information.
struct MProg {
    std::vector<uint64_t> w = std::vector<uint64_t>(10, 0);
    static constexpr uint64_t SCHED = 0x001F8000FC0007E0ull;

    int64_t next()
    {
        while (shader_is_sched(static_cast<int64_t>(w.size())))
            w.push_back(SCHED);
        return static_cast<int64_t>(w.size());
    }
    int64_t emit(uint64_t insn)
    {
        int64_t at = next();
        w.push_back(insn);
        return at;
    }
    // A branch-like instruction targeting the word index `target`.
    int64_t emit_to(MI insn, int64_t target)
    {
        int64_t at = next();
        w.push_back(insn.off(masm_rel(at, target)));
        return at;
    }
    void retarget(int64_t at, int64_t target) { w[at] = MI{w[at]}.off(masm_rel(at, target)); }
    void header(int word32, uint32_t v)
    {
        uint64_t &h = w[word32 / 2];
        int sh = (word32 & 1) * 32;
        h = (h & ~(0xFFFFFFFFull << sh)) | (static_cast<uint64_t>(v) << sh);
    }
    std::vector<uint8_t> bytes(size_t max_bytes = 0x10000) const
    {
        std::vector<uint8_t> out(max_bytes, 0);
        memcpy(out.data(), w.data(), std::min(max_bytes, w.size() * 8));
        return out;
    }
    // Program words padded with zeros to `n` words, as the analysis functions take them.
    std::vector<uint64_t> words(size_t n = 0) const
    {
        std::vector<uint64_t> out = w;
        while (out.size() < n || shader_is_sched(static_cast<int64_t>(out.size())))
            out.push_back(shader_is_sched(static_cast<int64_t>(out.size())) ? SCHED : 0);
        return out;
    }
};

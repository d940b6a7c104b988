// Random encodings of every memory, texture and surface instruction, in the vertex, fragment
// and compute stages: each program is either refused with a reason or translated into a
// module that spirv-val accepts. The words keep their opcode and take random fields, with
// the address and handle registers often pointed at registers the program loaded from
// constant buffers, so that the tracked forms are reached as well as the refused ones.
#include "nx/gpu/shader/translate.h"

#include "nx/gpu/shader/masm.h"
#include "nx/gpu/shader/resources.h"
#include "spirv_oracle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

bool swept(int id)
{
    return (id >= O_LDC && id <= O_ATOMS_CAS && id != O_LD && id != O_ST) ||
           (id >= O_TEX && id <= O_SUATOM) || id == O_MEMBAR;
}

// The word with random operand fields and random free opcode bits, still decoding to `row`.
uint64_t random_word(int row, std::mt19937_64 &rng)
{
    const char *pat = patterns[row].pattern;
    for (int attempt = 0; attempt < 64; attempt++) {
        uint64_t w = rng() & 0x0000FFFFFFFFFFFFull;
        for (int k = 0; k < 16; k++) {
            uint64_t bit = 1ull << (63 - k);
            if (pat[k] == '1' || (pat[k] == '-' && (rng() & 1)))
                w |= bit;
        }
        w = (w & ~(0xFull << 16)) | (rng() % 4 == 0 ? (rng() & 0xF) : 7) << 16;
        // Address, handle and data registers often name the loaded ones.
        if (rng() & 1)
            w = (w & ~(0xFFull << 8)) | uint64_t{30 + static_cast<uint32_t>(rng() % 3)} << 8;
        if (rng() & 1)
            w = (w & ~(0xFFull << 20)) | uint64_t{29 + static_cast<uint32_t>(rng() % 3)} << 20;
        // The forms whose admission needs one exact field value get it half the time.
        int id = patterns[row].id;
        if ((id == O_TXQ || id == O_TXQ_B) && (rng() & 1))
            w = (w & ~(0x3Full << 22)) | 1ull << 22;
        if (id == O_SURED && (rng() & 1))
            w = (w & ~(0xFull << 20 | 0x3ull << 49 | 0x7ull << 33)) | 3ull << 33;
        const Op *op = decode(w);
        if (op && op->id == patterns[row].id && !strcmp(op->name, patterns[row].name))
            return w;
    }
    return masm_base(row);
}

TEST(ShaderEncodingSweep, RandomMemoryAndTextureWordsTranslateToValidModulesOrAreRefused)
{
    std::mt19937_64 rng(0x5EED1234);
    int translated = 0, refused = 0;
    for (int row = 0; row < SHADER_NPATTERNS; row++) {
        if (!swept(patterns[row].id))
            continue;
        for (int stage : {0, 4, 5})
            for (int n = 0; n < 16; n++) {
                MProg p;
                p.emit(I(O_MOV_C).d(30).cbuf(0, 0x110 / 4).f(39, 4, 15)); // a global base
                p.emit(I(O_MOV_C).d(29).cbuf(2, 8).f(39, 4, 15));         // a bindless handle
                p.emit(I(O_MOV32I).d(31).imm32(static_cast<uint32_t>(rng())).f(12, 4, 15));
                uint64_t w = random_word(row, rng);
                p.emit(w);
                p.emit(I(O_EXIT));
                std::vector<uint8_t> bytes = p.bytes(0x1000);
                ShaderInfo si{};
                si.cs_local[0] = rng() & 1 ? 1 : 32;
                si.cs_local[1] = si.cs_local[2] = 1;
                si.shared_size = 256;
                si.tex_int_mask = rng() & 1;
                si.tex_dc_color_mask = rng() & 1;
                si.tex_dc_color_funcs = static_cast<uint32_t>(rng());
                uint32_t count = 0;
                uint32_t *words = shader_to_spirv(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                                  stage, &si, &count, 0, 1, 1, 1);
                if (!words) {
                    ASSERT_TRUE(si.unsupported) << patterns[row].name << " " << std::hex << w;
                    ASSERT_NE(si.first_unsupported[0], 0) << patterns[row].name;
                    refused++;
                    continue;
                }
                translated++;
                std::string val = spv_validate(words, count);
                free(words);
                EXPECT_EQ(val, "")
                    << patterns[row].name << " in stage " << stage << ": 0x" << std::hex << w;
            }
    }
    // Both outcomes occur, so the sweep reaches the handlers and the refusals alike.
    EXPECT_GT(translated, 100);
    EXPECT_GT(refused, 50);
}

// The indexed texture table in the graphics stages: a handle loaded by an LDC with an index
// register; every form on it, with the depth array when a member compares.
TEST(ShaderEncodingSweep, IndexedTableFormsValidate)
{
    g_shader_texture_arrays = 1;
    auto ldc = [](uint32_t d, uint32_t index, uint32_t byte) {
        return I(O_LDC).d(d).a(index).f(48, 3, 4).f(36, 5, 1).f(20, 16, byte);
    };
    struct Row {
        const char *name;
        std::vector<uint64_t> body;
    };
    const Row rows[] = {
        // A table's members agree on compare, so each row keeps to one kind.
        {"compared samples and a compared gather",
         {I(O_SHL_I).d(2).a(3).f(20, 19, 3), ldc(1, 2, 0x20),
          I(O_TEX_B).d(8).a(4).b(1).f(29, 2, 1).f(31, 4, 15).f(37, 3, 3).f(50, 1, 1),
          I(O_TEX_B).d(12).a(4).b(1).f(29, 2, 1).f(31, 4, 15).f(37, 3, 1).f(50, 1, 1),
          I(O_TLD4_B).d(16).a(4).b(1).f(29, 2, 1).f(31, 4, 15).f(50, 1, 1)}},
        {"fetch, size query and a computed offset",
         {ldc(1, 2, 0x40), I(O_TLD_B).d(8).a(4).b(1).f(29, 2, 1).f(31, 4, 15),
          I(O_TXQ_B).d(12).a(1).f(22, 6, 1).f(31, 4, 15),
          I(O_TEX_B).d(16).a(4).b(1).f(29, 2, 1).f(31, 4, 1).f(37, 3, 1).f(36, 1, 1)}},
        {"a compare with a computed offset: the size of the element that answers",
         {ldc(1, 2, 0x40),
          I(O_TEX_B).d(16).a(4).b(1).f(29, 2, 1).f(31, 4, 1).f(37, 3, 1).f(36, 1, 1).f(50, 1, 1)}},
    };
    for (int stage : {0, 4})
        for (const Row &row : rows) {
            MProg p;
            for (uint64_t w : row.body)
                p.emit(w);
            p.emit(I(O_EXIT));
            std::vector<uint8_t> bytes = p.bytes(0x1000);
            ShaderInfo si{};
            uint32_t count = 0;
            uint32_t *words = shader_to_spirv(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                              stage, &si, &count, 0, 1, 1, 1);
            ASSERT_TRUE(words) << row.name << ": " << si.first_unsupported;
            EXPECT_TRUE(si.tex[0].flags & SHTEX_INDEXED) << row.name;
            EXPECT_EQ(spv_validate(words, count), "") << row.name << " in stage " << stage;
            free(words);
        }
    g_shader_texture_arrays = 0;
}

} // namespace

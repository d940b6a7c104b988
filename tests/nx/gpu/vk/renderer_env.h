// The renderer as the draw path's building blocks see it, for in-process tests: a headless
// renderer on lavapipe with validation (the shared VkEnv), its cache folder in the test's
// own folder, guest memory mapped into the GPU address space, a channel record whose 3D
// state the calls read, and the test-side shader assembler with a few shorthands.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "common/vk_env.h"
#include "nx/gpu/channel.h"
#include "nx/gpu/gpu.h"
#include "nx/gpu/vk/pipeline.h"
#include "nx/gpu/vk/vk.h"
#include "nx/hle/services/nvdrv.h"
#include "nx/memory/memory.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/runtime.h"

// fcntl.h (through the harness) defines O_SYNC, a name the shader decoder uses for an opcode.
#undef O_SYNC
#include "nx/gpu/shader/masm.h"

namespace rtest {

// Guest memory at GUEST, seen by the GPU at GVA.
constexpr uint64_t GUEST = 0x40000000, GVA = 0xB00000000, SIZE = 0x1000000;

inline std::unique_ptr<VkEnv> g_env;

// Starts the renderer once per process with its cache folder under the test's folder.
inline void renderer_start(const char *title)
{
    if (g_env)
        return;
    g_env = std::make_unique<VkEnv>(false);
    std::string cache = g_env->dir / "cache/";
    snprintf(g_cachedir, sizeof g_cachedir, "%s", cache.c_str());
    g_opt_headless = 1;
    mem_init();
    ASSERT_EQ(mem_map(rtest::GUEST, SIZE, MS_NORMAL, PERM_RW), 0);
    ASSERT_EQ(gmmu_map(GVA, rtest::GUEST, SIZE), 0);
    video_init(title);
    ASSERT_EQ(g_renderer_up.load(), 1);
}

// Guest bytes at a GPU address of the mapped window.
inline void put(uint64_t gva, const void *data, uint64_t n)
{
    ASSERT_EQ(mem_write(rtest::GUEST + (gva - GVA), data, n), 0);
}
inline void put32(uint64_t gva, uint32_t v)
{
    put(gva, &v, 4);
}

struct ChannelFree {
    void operator()(GpuChannel *c) const { free(c); }
};
inline std::unique_ptr<GpuChannel, ChannelFree> new_channel()
{
    return std::unique_ptr<GpuChannel, ChannelFree>((GpuChannel *)calloc(1, sizeof(GpuChannel)));
}

// Binds constant buffer `slot` of a stage at gva with `size` bytes.
inline void bind_cb(GpuChannel *ch, int stage, uint32_t slot, uint64_t gva, uint32_t size)
{
    ch->cbind[stage][slot] = gva;
    ch->cbind_size[stage][slot] = size;
}

inline uint32_t fbits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// ---- assembler shorthands ----

inline MI movi(uint32_t d, uint32_t v)
{
    return I(O_MOV32I).d(d).imm32(v).f(12, 4, 15);
}
inline MI movr(uint32_t d, uint32_t b)
{
    return I(O_MOV_R).d(d).b(b).f(39, 4, 15);
}
inline MI movc(uint32_t d, uint32_t bank, uint32_t word)
{
    return I(O_MOV_C).d(d).cbuf(bank, word).f(39, 4, 15);
}
inline MI ipa(uint32_t d, uint32_t addr)
{
    return I(O_IPA).d(d).a(255).b(255).f(28, 10, addr);
}
inline MI ald(uint32_t d, uint32_t addr, uint32_t count = 1)
{
    return I(O_ALD).d(d).a(255).f(20, 10, addr).f(47, 2, count - 1);
}
inline MI ast(uint32_t src, uint32_t addr, uint32_t count = 1)
{
    return I(O_AST).d(src).a(255).f(20, 10, addr).f(47, 2, count - 1);
}
inline MI mem(int id, uint32_t d, uint32_t a, int64_t off, uint32_t size)
{
    return I(id).d(d).a(a).off(off).f(48, 3, size);
}
// TEX of a 2D texture, all four components, through the handle at word `handle`.
inline MI tex2d(uint32_t d, uint32_t a, uint32_t handle)
{
    return I(O_TEX).d(d).a(a).b(255).f(29, 2, 1).f(31, 4, 0xF).f(36, 13, handle).f(51, 3, 7);
}

// The programs the tests draw and dispatch with.

// Position from two constant-buffer words (banks 0 and 3) and constants.
inline MProg vertex_program()
{
    MProg p;
    p.emit(movc(4, 0, 0));
    p.emit(movc(5, 3, 1));
    p.emit(movi(6, 0));
    p.emit(movi(7, fbits(1.0f)));
    p.emit(ast(4, 0x70, 4));
    p.emit(I(O_EXIT));
    return p;
}

// Colour target 0 from a texture sampled at the fragment position, plus a constant-buffer
// word of bank 1.
inline MProg fragment_program()
{
    MProg p;
    p.header(18, 0xF);
    p.emit(ipa(4, 0x70));
    p.emit(ipa(5, 0x74));
    p.emit(tex2d(8, 4, 8));
    p.emit(movc(12, 1, 2));
    p.emit(I(O_IADD_R).d(0).a(8).b(12));
    p.emit(movr(1, 9));
    p.emit(movr(2, 10));
    p.emit(movr(3, 11));
    p.emit(I(O_EXIT));
    return p;
}

// A compute program: each invocation loads a word through global memory (its address in
// constant buffer 0 at byte 0x110), adds 1 and stores it back.
inline MProg compute_program()
{
    MProg p;
    p.emit(movc(30, 0, 0x110 / 4));
    p.emit(I(O_S2R).d(31).f(20, 8, 33));
    p.emit(I(O_ISCADD_R).d(32).a(31).b(30).f(39, 5, 2));
    p.emit(mem(O_LDG, 0, 32, 0, 4));
    p.emit(I(O_IADD32I).d(0).a(0).imm32(1));
    p.emit(mem(O_STG, 0, 32, 0, 4));
    p.emit(I(O_EXIT));
    return p;
}

} // namespace rtest

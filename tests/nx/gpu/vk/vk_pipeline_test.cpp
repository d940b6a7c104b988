// Shader modules, set layouts, pipelines and the pipeline cache on lavapipe (headless
// renderer, validation on): programs from the test-side assembler become modules whose set
// layouts hold exactly the bindings their SPIR-V declares (read from the module itself);
// graphics pipelines (with and without a fragment program, with a geometry program) and a
// compute pipeline are made; programs past the device's limits are refused with the
// reason; the shader caches find a program again by address, by content and by the
// constant-buffer words its translation read; a failed pipeline is not retried; and the
// cache file: its header checks, a save that fails is tried again, and a second run (a
// child process) is handed the first run's file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "child_run.h"
#include "common/log_capture.h"
#include "nx/gpu/shader/translate.h"
#include "renderer_env.h"
#include "spirv_bindings.h"

namespace {

using namespace rtest;

// The suite starts the renderer once and shares it, so programs, pipelines and their counters
// carry over from one test to the next. Tests therefore use addresses or keys of their own where a
// fresh entry matters, and compare counters with a value taken beforehand.
class VkPipelines : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { renderer_start("pipeline test"); }
    // The lock is held for the whole body, because the tests call the shader and pipeline
    // functions directly and swap global function pointers. gtest also runs TearDown after an
    // ASSERT has left the body early, so the lock is released then too.
    void SetUp() override { vk_lock(); }
    void TearDown() override
    {
        vk_unlock();
        EXPECT_NO_VALIDATION(*g_env);
    }
};

// The program's words at a GPU address.
void put_program(uint64_t gva, const MProg &p)
{
    std::vector<uint8_t> b = p.bytes(p.w.size() * 8);
    put(gva, b.data(), b.size());
}

// What the translator declares for a program, from the module's own words.
std::vector<SpvBinding> declared(const MProg &p, int stage, ShaderInfo si)
{
    std::vector<uint8_t> bytes = p.bytes();
    uint32_t n = 0;
    // `si` is a by-value copy, so what the translation writes into it stays out of the caller's
    // struct. The returned words belong to the caller and are freed once copied.
    uint32_t *w = shader_to_spirv(bytes.data(), (uint32_t)bytes.size(), stage, &si, &n, 0, 1, 1, 1);
    EXPECT_TRUE(w) << si.first_unsupported;
    std::vector<uint32_t> words(w, w + n);
    free(w);
    return spv_bindings(words);
}

// Rebuilds the list the set layout is made from, using the shader's own ShaderInfo, in the {set,
// binding, type, count} form that declared() returns, so that the two can be compared with ==.
std::vector<SpvBinding> layout_bindings(const VkSh *s)
{
    VkSetBinding b[VK_SET_BINDINGS];
    uint32_t n = vk_set_bindings(&s->si, s->stage, b);
    std::vector<SpvBinding> out;
    for (uint32_t i = 0; i < n; i++)
        out.push_back({shader_vk_set(s->stage), b[i].binding, (int)b[i].type, b[i].count});
    // Vectors compare element by element, so the order must not depend on how vk_set_bindings
    // numbers its output.
    std::sort(out.begin(), out.end());
    return out;
}

// Reads an address from constant buffer 0 at byte 0x110 (word 68) into R30 and loads global memory
// through it. That one load is what brings in the storage buffers the binding test expects beside
// the uniform buffer.
MProg global_fragment_program()
{
    MProg p;
    p.header(18, 0xF);
    p.emit(movc(30, 0, 0x110 / 4));
    p.emit(mem(O_LDG, 0, 30, 0, 4));
    p.emit(movi(1, 0));
    p.emit(movi(2, 0));
    p.emit(movi(3, 0));
    p.emit(I(O_EXIT));
    return p;
}

// Emits one vertex; with `cut` it also ends the strip, which the geometry program asks for on its
// third vertex only.
MI out_emit(bool cut)
{
    return I(O_OUT_I).d(30).a(255).f(20, 19, 0).f(39, 1, 1).f(40, 1, cut ? 1 : 0);
}

// One triangle out of one invocation; its first input vertex's position moves it.
MProg geometry_program()
{
    MProg p;
    p.header(2, 1u << 24);
    p.header(3, 7u << 24);
    p.header(4, 3);
    // Four components of the position land in R8 to R11. Only R10 and R11 are used later, as z and
    // w of each output vertex.
    p.emit(ald(8, 0x70, 4));
    for (int v = 0; v < 3; v++) {
        // The three x, y pairs are (-1, -1), (3, -1) and (-1, 3), a triangle that covers the whole
        // -1 to 1 square when w is 1. All four components are written again for each vertex,
        // because outputs are undefined after an emit.
        p.emit(movi(4, fbits(v == 1 ? 3.0f : -1.0f)));
        p.emit(movi(5, fbits(v == 2 ? 3.0f : -1.0f)));
        p.emit(ast(4, 0x70, 2));
        p.emit(ast(10, 0x78, 2));
        p.emit(out_emit(v == 2));
    }
    p.emit(I(O_EXIT));
    return p;
}

// Builds the smallest key the tests need: one RGBA8 colour target, filled triangles and whichever
// modules are given. A null `fs` or `gs` means that the stage has no guest program.
PipeKey key_of(VkShaderModule vs, VkShaderModule fs, VkShaderModule gs = VK_NULL_HANDLE)
{
    PipeKey k;
    // Clears the whole struct first, so the fields not set below are 0 and two keys built from the
    // same modules agree.
    memset(&k, 0, sizeof k);
    k.vs = vs;
    k.fs = fs;
    k.gs = gs;
    k.topo_class = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    k.polygon = VK_POLYGON_MODE_FILL;
    k.ncolor = 1;
    k.color[0] = VK_FORMAT_R8G8B8A8_UNORM;
    // One, zero and add pass the source through unchanged (source * 1 + target * 0), and the mask
    // 0xF writes all four channels.
    k.blend[0] = PipeBlend{0,
                           VK_BLEND_FACTOR_ONE,
                           VK_BLEND_FACTOR_ZERO,
                           VK_BLEND_OP_ADD,
                           VK_BLEND_FACTOR_ONE,
                           VK_BLEND_FACTOR_ZERO,
                           VK_BLEND_OP_ADD,
                           0xF};
    return k;
}

// Program addresses of the tests, each its own 64 KiB.
constexpr uint64_t VS = GVA, FS = GVA + 0x10000, GS = GVA + 0x20000, FS2 = GVA + 0x30000,
                   CB = GVA + 0x100000, SCRATCH = GVA + 0x200000;

// Takes each program through vk_shader_get, then combines the resulting modules into three
// graphics pipelines, and last makes a compute pipeline straight from SPIR-V, without the shader
// cache.
TEST_F(VkPipelines, ProgramsBecomeModulesAndPipelinesWithExactlyTheirBindings)
{
    auto ch = new_channel();
    struct Row {
        const char *name;
        MProg program;
        int stage;
        uint64_t at;
        uint32_t rt_int;              // for geometry: the input primitive (3 triangles)
        std::vector<SpvBinding> want; // as the contract numbers them
    };
    // Each wanted entry is {set, binding, descriptor type, count}, with Vulkan's type numbers: 1
    // is a combined image sampler, 6 a uniform buffer and 7 a storage buffer. So {1, 34, 1, 1} is
    // one sampled texture at binding 34 of set 1. The lists must be in sorted order to match
    // layout_bindings().
    const std::vector<Row> rows = {
        {"vertex: constant buffers 0 and 3",
         vertex_program(),
         ST_VS,
         VS,
         0,
         {{0, 0, 6, 1}, {0, 3, 6, 1}}},
        {"fragment: a texture, constant buffer 1 and the resolution scale",
         fragment_program(),
         ST_FS,
         FS,
         0,
         {{1, 1, 6, 1}, {1, 34, 1, 1}, {1, 106, 6, 1}}},
        {"fragment: global memory with its page map",
         global_fragment_program(),
         ST_FS,
         FS2,
         0,
         {{1, 0, 6, 1}, {1, 18, 7, 1}, {1, 108, 7, 1}}},
        {"geometry: no resources", geometry_program(), ST_GS, GS, 3, {}},
    };
    std::map<int, VkSh *> made;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        put_program(r.at, r.program);
        VkSh *s = vk_shader_get(ch.get(), r.at, 0, r.stage, 0, 0, r.rt_int, 0, 0, 0, 0, 0);
        // A refused program also gives a non-null entry, with `failed` set and the reason in its
        // ShaderInfo, so both have to be checked.
        ASSERT_NE(s, nullptr);
        ASSERT_FALSE(s->failed) << s->si.first_unsupported;
        EXPECT_NE(s->mod, VK_NULL_HANDLE);
        EXPECT_NE(s->dsl, VK_NULL_HANDLE);
        // A PipeKey carries modules only, so a shader must be reachable from its module.
        EXPECT_EQ(vk_shader_of_module(s->mod), s);
        ShaderInfo in{};
        // The input primitive must be the one given to vk_shader_get, so that both translations
        // start from the same state.
        in.rt_int_mask = r.rt_int;
        EXPECT_EQ(layout_bindings(s), declared(r.program, r.stage, in));
        // The check above compares the layout with the module itself; this one compares it with
        // fixed numbers. A renumbering made on both sides at once would pass the first and fail
        // here.
        EXPECT_EQ(layout_bindings(s), r.want);
        // Keyed by 64 KiB slot: VS is 0, FS is 1, GS is 2 and FS2 is 3. A program moved to another
        // slot changes the lookups below.
        made[(int)(r.at - GVA) >> 16] = s;
    }
    VkSh *vs = made[0], *fs = made[1], *gs = made[2];
    uint64_t before = g_vk_pipelines_made[0];
    PipeKey k = key_of(vs->mod, fs->mod);
    VkPipeline p = vk_pipeline_get(&k);
    EXPECT_NE(p, VK_NULL_HANDLE);
    EXPECT_EQ(vk_pipeline_get(&k), p) << "the same key gives the same pipeline";
    EXPECT_NE(vk_pipeline_layout_of(&k), VK_NULL_HANDLE);
    PipeKey nofs = key_of(vs->mod, VK_NULL_HANDLE);
    EXPECT_NE(vk_pipeline_get(&nofs), VK_NULL_HANDLE) << "the built-in empty fragment program";
    PipeKey withgs = key_of(vs->mod, fs->mod, gs->mod);
    EXPECT_NE(vk_pipeline_get(&withgs), VK_NULL_HANDLE);
    // Three different keys were asked for, and the repeated request for `k` made nothing. The two
    // further lookups of `withgs` below must leave the count where it is.
    EXPECT_EQ(g_vk_pipelines_made[0], before + 3);
    EXPECT_EQ(vk_pipeline_get(&withgs), vk_pipeline_get(&withgs));
    EXPECT_EQ(g_vk_pipelines_made[0], before + 3);

    // A compute program and its pipeline.
    MProg cp = compute_program();
    std::vector<uint8_t> code = cp.bytes();
    ShaderInfo si{};
    // The workgroup size comes in through the ShaderInfo, so it must be set before the
    // translation: here 64 by 1 by 1.
    si.cs_local[0] = 64;
    si.cs_local[1] = si.cs_local[2] = 1;
    uint32_t nw = 0;
    VkCbReads reads{};
    // The callback stands for the constant-buffer reader; returning 0 tells the translator that no
    // value is available. The SPIR-V and the list in `reads.r` both belong to the caller, who
    // frees them at the end.
    uint32_t *spv = vk_translate_spirv(
        code.data(), (uint32_t)code.size(), ST_CS, &si, &nw,
        [](uint32_t, uint32_t, uint32_t *) { return 0; }, &reads);
    ASSERT_NE(spv, nullptr) << si.first_unsupported;
    VkDescriptorSetLayout set;
    VkPipelineLayout layout;
    char why[64] = "";
    VkPipeline c = vk_compute_pipeline(spv, nw, &si, &set, &layout, why);
    EXPECT_NE(c, VK_NULL_HANDLE) << why;
    VkSetBinding b[VK_SET_BINDINGS];
    EXPECT_EQ(vk_set_bindings(&si, ST_CS, b), 2u);
    EXPECT_EQ(spv_bindings(std::vector<uint32_t>(spv, spv + nw)),
              (std::vector<SpvBinding>{{0, 0, 6, 1}, {0, 18, 7, 1}}));
    free(spv);
    free(reads.r);
}

TEST_F(VkPipelines, ProgramsPastTheDevicesLimitsAreRefusedWithTheReason)
{
    auto ch = new_channel();
    const uint32_t limit = g_vk.props.limits.maxPerStageDescriptorUniformBuffers;
    // The loop below reads banks 0 to `limit`, one more than the device takes. With a limit of 15
    // that is 16 buffers, banks 0 to 15; from 18 upwards it would need a bank that no program can
    // name.
    if (limit >= 18)
        GTEST_SKIP() << "this device takes every constant buffer a program can read";
    MProg p;
    p.header(18, 0xF);
    // The loads go to R4 and up, which leaves the colour output in R0 to R3 alone.
    for (uint32_t bank = 0; bank <= limit; bank++)
        p.emit(movc(4 + bank, bank, 0));
    p.emit(I(O_EXIT));
    // Half way into FS2's 64 KiB, so the program has an address of its own and does not overwrite
    // the start of FS2.
    put_program(FS2 + 0x8000, p);
    // Must exist before the request, since the refusal is logged while the shader is being made.
    LogCapture log;
    VkSh *s = vk_shader_get(ch.get(), FS2 + 0x8000, 0, ST_FS, 0, 0, 0, 0, 0, 0, 0, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->failed);
    EXPECT_EQ(s->mod, VK_NULL_HANDLE);
    char want[64];
    snprintf(want, sizeof want, "%u uniform buffers, over this GPU's %u per stage", limit + 1,
             limit);
    EXPECT_STREQ(s->si.first_unsupported, want);
    EXPECT_NE(log.text().find(std::string("(stage 4) not translated: ") + want), std::string::npos)
        << log.text();
    // Failed shaders are remembered like good ones.
    EXPECT_EQ(vk_shader_get(ch.get(), FS2 + 0x8000, 0, ST_FS, 0, 0, 0, 0, 0, 0, 0, 0), s);
}

// IMNMX R2 = min(R1, 1); SHL R3 = R2 << 2; LDC R4 = c[1][R3 + 0x10]; BRX R4, then two
// vertex programs: the translation reads the two table entries.
MProg brx_vertex_program(int64_t *a, int64_t *b, int64_t *brx)
{
    MProg p;
    // The minimum bounds the index to the two table entries. Index 0 reads c[1][0x10] and index 1,
    // shifted left by 2, reads c[1][0x14], the two words the cache test fills in.
    p.emit(I(O_IMNMX_I).d(2).a(1).f(20, 19, 1));
    p.emit(I(O_SHL_I).d(3).a(2).f(20, 5, 2));
    p.emit(I(O_LDC).d(4).a(3).f(48, 3, 4).f(36, 5, 1).f(20, 16, 0x10));
    *brx = p.emit(I(O_BRX).a(4));
    for (int k = 0; k < 2; k++) {
        // emit() returns the instruction's position, kept here as the branch target. The two
        // targets load different values into R4, so swapping the table entries gives a different
        // program.
        int64_t at = p.emit(movi(4, fbits(k ? 0.5f : -0.5f)));
        *(k ? b : a) = at;
        p.emit(movi(5, 0));
        p.emit(movi(6, 0));
        p.emit(movi(7, fbits(1.0f)));
        p.emit(ast(4, 0x70, 4));
        p.emit(I(O_EXIT));
    }
    return p;
}

// Walks the lookups from cheapest to most specific: the same address in the same epoch, the same
// address in a new epoch, the same code elsewhere, then state that belongs to the key although the
// code is unchanged.
TEST_F(VkPipelines, ShaderCachesFindAProgramByAddressContentAndConstantReads)
{
    auto ch = new_channel();
    const uint64_t at = GVA + 0x40000, copy = GVA + 0x50000;
    MProg v = vertex_program();
    put_program(at, v);
    auto get = [&](uint64_t gva, uint64_t int_mask = 0) {
        return vk_shader_get(ch.get(), gva, 0, ST_VS, int_mask, 0, 0, 0, 0, 0, 0, 0);
    };
    VkSh *s = get(at);
    ASSERT_TRUE(s && !s->failed);
    EXPECT_EQ(get(at), s) << "same epoch";
    // Raising the epoch ends the trust in code already looked up by address, so the next request
    // has to look at the memory again.
    g_vk_epoch.fetch_add(1);
    EXPECT_EQ(get(at), s) << "a new epoch with the code unchanged";
    put_program(copy, v);
    EXPECT_EQ(get(copy), s) << "the same program elsewhere is the same module";
    EXPECT_NE(get(at, 1), s) << "another draw state is another module";

    // Rewritten code is noticed at the next epoch, not within this one.
    MProg w = vertex_program();
    // Makes a program that differs from the first in both length and content, then writes it over
    // the first one at the same address.
    w.emit(I(O_EXIT));
    w.w[11] = movc(4, 0, 2);
    put_program(at, w);
    EXPECT_EQ(get(at), s) << "trusted within its epoch";
    g_vk_epoch.fetch_add(1);
    VkSh *t = get(at);
    EXPECT_NE(t, s);
    EXPECT_NE(t->hash, s->hash);

    // The geometry stage's key holds registers 0x490..0x497.
    put_program(GVA + 0x60000, geometry_program());
    VkSh *g1 = vk_shader_get(ch.get(), GVA + 0x60000, 0, ST_GS, 0, 0, 3, 0, 0, 0, 0, 0);
    // Register 0x493 is 0x490 + 3, so it shows up as gp_skip_mask[3]. The epoch is not raised
    // here: the registers count on each request, unlike the code bytes.
    ch->r3d[0x493] = 0xFF;
    VkSh *g2 = vk_shader_get(ch.get(), GVA + 0x60000, 0, ST_GS, 0, 0, 3, 0, 0, 0, 0, 0);
    ASSERT_TRUE(g1 && !g1->failed && g2 && !g2->failed);
    EXPECT_NE(g1, g2);
    EXPECT_EQ(g2->si.gp_skip_mask[3], 0xFFu);
    ch->r3d[0x493] = 0;
    // With the register back at 0 the first shader is found again, so the second was added beside
    // it and did not replace it.
    EXPECT_EQ(vk_shader_get(ch.get(), GVA + 0x60000, 0, ST_GS, 0, 0, 3, 0, 0, 0, 0, 0), g1);

    // Two tables for the same program at the same address are two shaders.
    int64_t a = 0, b = 0, brx = 0;
    MProg bp = brx_vertex_program(&a, &b, &brx);
    put_program(GVA + 0x70000, bp);
    // A table entry is the byte distance from the instruction after the BRX, at 8 bytes a word. A
    // target two words past the BRX gives (2 - 1) * 8 = 8.
    auto entry = [&](int64_t target) { return (uint32_t)((target - brx - 1) * 8); };
    bind_cb(ch.get(), ST_VS, 1, CB, 0x100);
    put32(CB + 0x10, entry(a));
    put32(CB + 0x14, entry(b));
    VkSh *t1 = get(GVA + 0x70000);
    ASSERT_TRUE(t1 && !t1->failed) << t1->si.first_unsupported;
    EXPECT_GE(t1->cbr.n, 2u) << "both table entries were read";
    // Only the constants change, with the code and epoch left alone. A cache that looked at the
    // address or the code hash alone would return the first shader, whose branches go to the wrong
    // targets.
    put32(CB + 0x10, entry(b));
    put32(CB + 0x14, entry(a));
    VkSh *t2 = get(GVA + 0x70000);
    ASSERT_TRUE(t2 && !t2->failed);
    EXPECT_NE(t1, t2);
    EXPECT_EQ(t1->hash, t2->hash);
    put32(CB + 0x10, entry(a));
    put32(CB + 0x14, entry(b));
    EXPECT_EQ(get(GVA + 0x70000), t1);
    bind_cb(ch.get(), ST_VS, 1, 0, 0);
    // A reader that can supply no value must make the recorded reads fail, so a shader that
    // depends on a table is not reused when its constants cannot be read.
    EXPECT_FALSE(vk_cb_reads_hold(&t1->cbr, [](uint32_t, uint32_t, uint32_t *) { return 0; }));
}

TEST_F(VkPipelines, ALocationIsRewrittenOnlyWhereThereIsExactlyOne)
{
    auto spirv = [](const MProg &p, int stage) {
        std::vector<uint8_t> code = p.bytes();
        ShaderInfo si{};
        uint32_t nw = 0;
        uint32_t *w = vk_translate_spirv(
            code.data(), (uint32_t)code.size(), stage, &si, &nw,
            [](uint32_t, uint32_t, uint32_t *) { return 0; }, nullptr);
        EXPECT_NE(w, nullptr) << si.first_unsupported;
        std::vector<uint32_t> v(w, w + nw);
        free(w);
        return v;
    };
    // One colour output: one Location decoration.
    std::vector<uint32_t> one = spirv(fragment_program(), ST_FS);
    // Moves the single output to location 3. The new module belongs to the caller, which is why it
    // is destroyed here.
    VkShaderModule m = vk_module_spv_location(one.data(), (uint32_t)one.size(), 3);
    EXPECT_NE(m, VK_NULL_HANDLE);
    vkDestroyShaderModule(g_vk.dev, m, nullptr);
    // Two colour outputs, and none at all.
    MProg two;
    // The mask has four bits per colour output, so 0xFF declares two, fed from R0 to R7. With two
    // locations there is no telling which one to rewrite, and the answer is a null module.
    two.header(18, 0xFF);
    for (uint32_t r = 0; r < 8; r++)
        two.emit(movi(r, r));
    two.emit(I(O_EXIT));
    std::vector<uint32_t> w2 = spirv(two, ST_FS);
    EXPECT_EQ(vk_module_spv_location(w2.data(), (uint32_t)w2.size(), 3), VK_NULL_HANDLE);
    std::vector<uint32_t> none = spirv(vertex_program(), ST_VS);
    EXPECT_EQ(vk_module_spv_location(none.data(), (uint32_t)none.size(), 3), VK_NULL_HANDLE);
}

// vkCreateGraphicsPipelines, refusing while `refuse` is set; its calls counted.
PFN_vkCreateGraphicsPipelines g_real_create;
int g_refuse, g_create_calls;
VKAPI_ATTR VkResult VKAPI_CALL refusing_create(VkDevice d, VkPipelineCache c, uint32_t n,
                                               const VkGraphicsPipelineCreateInfo *ci,
                                               const VkAllocationCallbacks *a, VkPipeline *p)
{
    // Counted before the refusal, so refused calls show up in the total as well.
    g_create_calls++;
    if (g_refuse) {
        for (uint32_t i = 0; i < n; i++)
            p[i] = VK_NULL_HANDLE;
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return g_real_create(d, c, n, ci, a, p);
}

TEST_F(VkPipelines, AFailedPipelineIsNotTriedAgain)
{
    auto ch = new_channel();
    put_program(VS, vertex_program());
    VkSh *vs = vk_shader_get(ch.get(), VS, 0, ST_VS, 0, 0, 0, 0, 0, 0, 0, 0);
    ASSERT_TRUE(vs && !vs->failed);
    PipeKey k = key_of(vs->mod, VK_NULL_HANDLE);
    k.color[0] = VK_FORMAT_B8G8R8A8_UNORM; // a key no other test made
    // The real pointer is saved before the swap, because refusing_create forwards to it. It is put
    // back before the last checks, so later tests reach the driver again.
    g_real_create = vkCreateGraphicsPipelines;
    vkCreateGraphicsPipelines = refusing_create;
    g_refuse = 1;
    g_create_calls = 0;
    LogCapture log;
    EXPECT_EQ(vk_pipeline_get(&k), VK_NULL_HANDLE);
    // From here the driver would succeed, so a second null can only come from the remembered
    // failure. A retry would also raise the call count to 2.
    g_refuse = 0;
    EXPECT_EQ(vk_pipeline_get(&k), VK_NULL_HANDLE);
    vkCreateGraphicsPipelines = g_real_create;
    EXPECT_EQ(g_create_calls, 1);
    EXPECT_NE(log.text().find("vkCreateGraphicsPipelines"), std::string::npos) << log.text();
}

TEST_F(VkPipelines, TheCacheHeaderIsCheckedBeforeTheDriverSeesIt)
{
    const VkPhysicalDeviceProperties &p = g_vk.props;
    // A valid file to damage: the 32-byte header (size, version, vendor, device, then the 16-byte
    // UUID at offset 16) and 100 bytes of filler. Each row changes a fresh copy.
    std::vector<uint8_t> good(32 + 100, 0xAB);
    auto w32 = [&](std::vector<uint8_t> &b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); };
    w32(good, 0, 32);
    w32(good, 4, VK_PIPELINE_CACHE_HEADER_VERSION_ONE);
    w32(good, 8, p.vendorID);
    w32(good, 12, p.deviceID);
    memcpy(&good[16], p.pipelineCacheUUID, VK_UUID_SIZE);
    struct Row {
        const char *name;
        std::function<void(std::vector<uint8_t> &)> change;
        const char *why; // null: accepted
    };
    const std::vector<Row> rows = {
        {"this device's header", [](std::vector<uint8_t> &) {}, nullptr},
        {"the header alone", [](std::vector<uint8_t> &b) { b.resize(32); }, nullptr},
        {"cut inside the header", [](std::vector<uint8_t> &b) { b.resize(20); },
         "shorter than a pipeline-cache header"},
        {"empty", [](std::vector<uint8_t> &b) { b.clear(); },
         "shorter than a pipeline-cache header"},
        {"not a cache (text)",
         [](std::vector<uint8_t> &b) {
             // Longer than 32 bytes, so it gets past the length check. Its first four letters,
             // read as a header size, also point past the end, so the expected reason holds only
             // if the version is checked before the size.
             const char *t = "this is not a pipeline cache, just some text in a file";
             b.assign(t, t + strlen(t));
         },
         "not a pipeline cache"},
        {"another header version", [&](std::vector<uint8_t> &b) { w32(b, 4, 2); },
         "not a pipeline cache"},
        {"a header size past the file", [&](std::vector<uint8_t> &b) { w32(b, 0, 4096); },
         "cut short inside its header"},
        {"another vendor", [&](std::vector<uint8_t> &b) { w32(b, 8, p.vendorID ^ 1); },
         "made by another GPU"},
        {"another device", [&](std::vector<uint8_t> &b) { w32(b, 12, p.deviceID + 1); },
         "made by another GPU"},
        {"another driver version", [](std::vector<uint8_t> &b) { b[31] ^= 0x40; },
         "made by another driver version"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> b = good;
        r.change(b);
        const char *why = nullptr;
        int fits = vk_pipeline_cache_fits(b.data(), b.size(), &p, &why);
        EXPECT_EQ(fits, r.why ? 0 : 1);
        if (r.why) {
            EXPECT_STREQ(why, r.why);
        }
    }
}

// The whole file as raw bytes; a file that is missing or cannot be opened gives an empty string,
// which the callers use as the sign that nothing was written.
std::string file_text(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST_F(VkPipelines, ASaveThatFailsIsTriedAgain)
{
    std::string path = vk_pipeline_cache_path();
    ASSERT_FALSE(path.empty());
    vk_pipeline_cache(); // as a pipeline maker marks it
    vk_pipeline_save();
    ASSERT_FALSE(file_text(path).empty()) << "pipelines made: the file is written";
    // Removed so that the file can only be there later if a later save wrote it.
    unlink(path.c_str());
    vk_pipeline_cache(); // something new to save
    // A folder where the temporary file goes makes the write fail.
    std::string tmp = path + "." + std::to_string(getpid()) + ".tmp";
    // The name must match the one the save uses, process id included; otherwise the folder blocks
    // nothing and the save succeeds.
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    {
        LogCapture log;
        vk_pipeline_save();
        EXPECT_NE(log.text().find("vulkan: pipeline cache " + path + " could not be written"),
                  std::string::npos)
            << log.text();
    }
    // A failed save must not leave a partial file under the final name.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    rmdir(tmp.c_str());
    // Nothing calls vk_pipeline_cache() between the two saves, so this one writes only if the
    // failed save kept the mark that there is something to store.
    vk_pipeline_save(); // nothing new was made meanwhile, but the change is still unsaved
    std::string data = file_text(path);
    const char *why = nullptr;
    EXPECT_EQ(vk_pipeline_cache_fits((const uint8_t *)data.data(), data.size(), &g_vk.props, &why),
              1)
        << why;
    EXPECT_NE(access(tmp.c_str(), F_OK), 0) << "no temporary file is left";
}

// ---- a second run ----

// A run of the child case with the cache folder `dir`; its "child:" lines by key.
std::map<std::string, std::string> pipeline_run(const std::string &dir)
{
    ChildResult r = ::child_run("VkPipelineChild.*", {{"TROQ_PIPELINE_CHILD", dir}});
    EXPECT_TRUE(r.ok) << r.text;
    return r.values();
}

// Runs the child five times on one folder: with no file, with the first run's file, and with three
// damaged ones. A key the child did not print reads as an empty string, so a child that stopped
// early fails the comparisons.
TEST(VkPipelineRuns, ASecondRunIsHandedTheFirstRunsCacheFile)
{
    TmpDir dir("pipeline-runs");
    std::string cache = dir.path + "/", file = cache + "shader_cache/vk_pipelines.bin";
    std::map<std::string, std::string> first = pipeline_run(cache);
    EXPECT_EQ(first["validation"], "0");
    EXPECT_EQ(first["loaded"], "no");
    // The child makes two graphics pipelines and one compute pipeline.
    EXPECT_EQ(first["pipelines"], "3");
    std::string saved = file_text(file);
    ASSERT_GE(saved.size(), 32u) << "the first run wrote its cache";

    std::map<std::string, std::string> second = pipeline_run(cache);
    EXPECT_EQ(second["validation"], "0");
    EXPECT_EQ(second["loaded"], "yes") << "the file was handed to the driver";
    EXPECT_EQ(second["pipelines"], "3");
    // A driver that keeps pipelines in its cache compiles nothing the second time; one
    // whose cache holds its header alone (lavapipe) compiles them again.
    if (saved.size() > 32) {
        EXPECT_EQ(second["hits"], "3");
    }

    // Files the driver must not be handed: each is ignored with one line and replaced.
    const std::vector<std::pair<const char *, std::string>> bad = {
        {"shorter than a pipeline-cache header", saved.substr(0, 12)},
        {"made by another driver version",
         [&] {
             std::string s = saved;
             // Byte 20 lies inside the UUID (bytes 16 to 31), so the size, version, vendor and
             // device still match and only the driver check can refuse the file.
             s[20] ^= 0x5A;
             return s;
         }()},
        {"not a pipeline cache", std::string(64, 'x')},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.first);
        {
            // The inner block closes the stream, so the damaged bytes are on disk before the child
            // starts.
            std::ofstream f(file, std::ios::binary | std::ios::trunc);
            f << b.second;
        }
        std::map<std::string, std::string> r = pipeline_run(cache);
        EXPECT_EQ(r["loaded"], "no");
        EXPECT_EQ(r["ignored"], b.first);
        EXPECT_EQ(r["validation"], "0");
        std::string now = file_text(file);
        // Only the header is compared, because the data after it is the driver's own and need not
        // repeat from run to run.
        EXPECT_EQ(now.substr(0, 32), saved.substr(0, 32)) << "rebuilt with this driver's header";
    }
}

// vkCreate*Pipelines with creation feedback chained in: cache hits counted.
PFN_vkCreateGraphicsPipelines g_child_real_g;
PFN_vkCreateComputePipelines g_child_real_c;
// Kept in the child process only; printed at its end and read by the parent as "hits" and
// "pipelines".
int g_child_hits, g_child_made;

template <class Info>
void count_feedback(VkResult r, const Info *ci, uint32_t n, VkPipelineCreationFeedback *fb)
{
    // A failed call counts nothing, since its feedback cannot be relied on.
    for (uint32_t i = 0; i < n && r == VK_SUCCESS; i++) {
        g_child_made++;
        if (fb[i].flags & VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT)
            g_child_hits++;
    }
    (void)ci;
}

VKAPI_ATTR VkResult VKAPI_CALL child_graphics(VkDevice d, VkPipelineCache c, uint32_t n,
                                              const VkGraphicsPipelineCreateInfo *ci,
                                              const VkAllocationCallbacks *a, VkPipeline *p)
{
    // The create infos are const, so copies carry the extra link. The three vectors get their full
    // size up front, because the chain holds pointers into them that must stay valid through the
    // driver call.
    std::vector<VkGraphicsPipelineCreateInfo> info(ci, ci + n);
    std::vector<VkPipelineCreationFeedback> fb(n);
    std::vector<VkPipelineCreationFeedbackCreateInfo> fi(n);
    for (uint32_t i = 0; i < n; i++) {
        // The caller's own chain is hung behind the feedback struct, so no extension it passed is
        // lost. The per-stage fields are left out and so are zero, which asks for feedback on the
        // whole pipeline only.
        fi[i] = {VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO, info[i].pNext, &fb[i]};
        info[i].pNext = &fi[i];
    }
    VkResult r = g_child_real_g(d, c, n, info.data(), a, p);
    count_feedback(r, ci, n, fb.data());
    return r;
}

// The compute twin of child_graphics, with the same chaining and the same shared counters.
VKAPI_ATTR VkResult VKAPI_CALL child_compute(VkDevice d, VkPipelineCache c, uint32_t n,
                                             const VkComputePipelineCreateInfo *ci,
                                             const VkAllocationCallbacks *a, VkPipeline *p)
{
    std::vector<VkComputePipelineCreateInfo> info(ci, ci + n);
    std::vector<VkPipelineCreationFeedback> fb(n);
    std::vector<VkPipelineCreationFeedbackCreateInfo> fi(n);
    for (uint32_t i = 0; i < n; i++) {
        fi[i] = {VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO, info[i].pNext, &fb[i]};
        info[i].pNext = &fi[i];
    }
    VkResult r = g_child_real_c(d, c, n, info.data(), a, p);
    count_feedback(r, ci, n, fb.data());
    return r;
}

// The child: a whole run of its own with the cache folder it is given.
TEST(VkPipelineChild, Run)
{
    // The variable is set by pipeline_run() alone, so in an ordinary run of the whole test program
    // this case skips itself and starts no second renderer.
    const char *dir = getenv("TROQ_PIPELINE_CHILD");
    if (!dir)
        GTEST_SKIP() << "run by VkPipelineRuns only";
    VkEnv env(false);
    // The cache folder and the headless option must be in place before video_init, which brings
    // the renderer up and looks for the cache file.
    snprintf(g_cachedir, sizeof g_cachedir, "%s", dir);
    g_opt_headless = 1;
    mem_init();
    ASSERT_EQ(mem_map(rtest::GUEST, SIZE, MS_NORMAL, PERM_RW), 0);
    ASSERT_EQ(gmmu_map(GVA, rtest::GUEST, SIZE), 0);
    video_init("pipeline child");
    ASSERT_EQ(g_renderer_up.load(), 1);
    vk_lock();
    // Hooked once the renderer is up and unhooked before the save, so the counts cover just the
    // pipelines requested in between.
    g_child_real_g = vkCreateGraphicsPipelines;
    g_child_real_c = vkCreateComputePipelines;
    vkCreateGraphicsPipelines = child_graphics;
    vkCreateComputePipelines = child_compute;
    auto ch = new_channel();
    put_program(VS, vertex_program());
    put_program(FS, fragment_program());
    VkSh *vs = vk_shader_get(ch.get(), VS, 0, ST_VS, 0, 0, 0, 0, 0, 0, 0, 0);
    VkSh *fs = vk_shader_get(ch.get(), FS, 0, ST_FS, 0, 0, 0, 0, 0, 0, 0, 0);
    ASSERT_TRUE(vs && fs && vs->mod && fs->mod);
    PipeKey a = key_of(vs->mod, fs->mod), b = key_of(vs->mod, VK_NULL_HANDLE);
    EXPECT_NE(vk_pipeline_get(&a), VK_NULL_HANDLE);
    EXPECT_NE(vk_pipeline_get(&b), VK_NULL_HANDLE);
    MProg cp = compute_program();
    std::vector<uint8_t> code = cp.bytes();
    ShaderInfo si{};
    si.cs_local[0] = 64;
    si.cs_local[1] = si.cs_local[2] = 1;
    uint32_t nw = 0;
    uint32_t *spv = vk_translate_spirv(
        code.data(), (uint32_t)code.size(), ST_CS, &si, &nw,
        [](uint32_t, uint32_t, uint32_t *) { return 0; }, nullptr);
    ASSERT_NE(spv, nullptr);
    VkDescriptorSetLayout set;
    VkPipelineLayout layout;
    char why[64];
    EXPECT_NE(vk_compute_pipeline(spv, nw, &si, &set, &layout, why), VK_NULL_HANDLE);
    free(spv);
    vkCreateGraphicsPipelines = g_child_real_g;
    vkCreateComputePipelines = g_child_real_c;
    vk_unlock();
    // Writes the cache file that the next run is handed. The log is read after this, so it covers
    // the load at the start as well as the save.
    g_renderer->save();
    std::string log = env.log();
    size_t ig = log.find("ignored (");
    printf("child: loaded=%s\n",
           log.find("vulkan: pipeline cache loaded") != std::string::npos ? "yes" : "no");
    if (ig != std::string::npos)
        printf("child: ignored=%s\n", log.substr(ig + 9, log.find(')', ig) - ig - 9).c_str());
    printf("child: pipelines=%d\nchild: hits=%d\nchild: validation=%zu\n", g_child_made,
           g_child_hits, env.validation().size());
    fflush(stdout);
}

} // namespace

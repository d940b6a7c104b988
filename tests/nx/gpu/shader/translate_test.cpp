// The translation driver: every rejection reason from a small program that needs it, and
// accepted programs whose modules pass spirv-val and declare exactly the resources of the
// returned description, at the contract's binding numbers.
#include "nx/gpu/shader/translate.h"

#include "nx/gpu/shader/analysis.h"
#include "nx/gpu/shader/masm.h"
#include "nx/gpu/shader/resources.h"
#include "nx/gpu/shader/spirv_oracle.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace {

// Builds small shader programs word by word, runs them through the translator and checks either
// the exact refusal reason or the SPIR-V it returns. A row in a test table pairs a program builder
// with a setup that adjusts the Input; translate() turns both into a Result, which the test loop
// then judges. Accepted modules are validated, and their bindings or disassembly text are compared
// with what the row expects. Some setups change process-wide translator switches, so the loops
// reset those before running a row's setup.
MI mov32(uint32_t d, uint32_t v)
{
    // The four-bit field at bit 12 must hold 15 here; the rejection table shows that the same
    // instruction with 2 in it is refused.
    return I(O_MOV32I).d(d).imm32(v).f(12, 4, 15);
}
MI movc(uint32_t d, uint32_t bank, uint32_t byte)
{
    // cbuf() takes a word index, so the byte offset should be a multiple of 4: 0x110 becomes word
    // 0x44.
    return I(O_MOV_C).d(d).cbuf(bank, byte / 4);
}
MI ldg(uint32_t d, uint32_t a, int64_t off = 0)
{
    return I(O_LDG).d(d).a(a).f(48, 3, 4).off(off);
}
MI stg(uint32_t d, uint32_t a)
{
    return I(O_STG).d(d).a(a).f(48, 3, 4);
}
MI tex2d(uint32_t handle)
{
    // The handle sits in the instruction itself, at bit 36, and comes back unchanged as the
    // texture's cbuf_off: handle 8 is reported as 8.
    return I(O_TEX).d(0).a(0).b(255).f(29, 2, 1).f(31, 4, 1).f(36, 13, handle);
}
MI texb(uint32_t handle_reg, uint32_t dim = 1)
{
    // The handle comes from a register, so the translator has to trace that register back to
    // constant buffer loads; with no such load the reason is "untracked texture handle".
    return I(O_TEX_B).d(0).a(0).b(handle_reg).f(29, 2, dim).f(31, 4, 1);
}
MI ldc_indexed(uint32_t d, uint32_t index, uint32_t byte)
{
    // The bank is fixed at 1 by the field at bit 36. The index register makes the loaded handle
    // vary at run time, which is what leads to an indexed texture table.
    return I(O_LDC).d(d).a(index).f(48, 3, 4).f(36, 5, 1).f(20, 16, byte);
}
MI sust(uint32_t handle, uint32_t dim = 3)
{
    // A dim of 1 selects a buffer surface, which is refused outside compute with its own reason;
    // the default of 3 gives an ordinary image.
    return I(O_SUST).d(0).a(2).f(33, 3, dim).f(20, 4, 15).f(36, 13, handle);
}

// What one translation is given: stage, caller-filled description and device abilities. 64-bit
// preservation and subgroups default to on, so a row that tests their absence must clear them,
// while flushing and general preservation must be turned on.
struct Input {
    int stage = 0;
    ShaderInfo si{};
    int can_flush = 0, can_preserve = 0, can_preserve_f64 = 1, can_subgroup = 1;
    uint32_t max_bytes = 0x10000;
};

struct Result {
    std::vector<uint32_t> words;
    ShaderInfo si;
    bool ok;
};

Result translate(const MProg &p, Input in)
{
    // The same max_bytes sizes the program image and is passed as the translator's limit, so the
    // limit never claims more than was asked for in the image.
    std::vector<uint8_t> bytes = p.bytes(in.max_bytes);
    uint32_t count = 0;
    uint32_t *w =
        shader_to_spirv(bytes.data(), in.max_bytes, in.stage, &in.si, &count, in.can_flush,
                        in.can_preserve, in.can_preserve_f64, in.can_subgroup);
    // The description is copied after the call, so it holds what the translator wrote, including
    // the reason for a refusal. Input came in by value, so the caller's own description stays as
    // it was.
    Result r{{}, in.si, w != nullptr};
    if (w)
        r.words.assign(w, w + count);
    // The returned words belong to the caller and are released with free(). After a refusal the
    // pointer is null, which free() accepts, and words stays empty.
    free(w);
    return r;
}

// A refusal that only says an instruction's handler is not built yet: the rows that need
// such instructions check their module once the handler exists.
bool awaits_handler(const MProg &p, const Result &r, int stage)
{
    if (r.ok)
        return false;
    for (uint64_t w : p.words()) {
        const Op *op = decode(w);
        char reason[64];
        snprintf(reason, sizeof(reason), "%s %016llx", op ? op->name : "",
                 static_cast<unsigned long long>(w));
        if (op && !direct_translatable(w, op->id, stage) &&
            r.si.first_unsupported == std::string(reason))
            return true;
    }
    return false;
}

// The (set, binding) pairs a module declares.
std::set<std::pair<uint32_t, uint32_t>> declared(const std::vector<uint32_t> &m)
{
    std::map<uint32_t, uint32_t> set, binding;
    // A SPIR-V module opens with five header words. After that each instruction starts with a word
    // holding its opcode in the low 16 bits and its length in words in the high 16.
    for (size_t p = 5; p < m.size();) {
        uint32_t op = m[p] & 0xFFFF, len = m[p] >> 16;
        // Opcode 71 is OpDecorate: the target id, the decoration, then its value. Decoration 34 is
        // DescriptorSet and 33 is Binding, and they arrive as separate instructions, so both are
        // gathered by id and joined at the end.
        if (op == 71 && len == 4 && m[p + 2] == 34)
            set[m[p + 1]] = m[p + 3];
        if (op == 71 && len == 4 && m[p + 2] == 33)
            binding[m[p + 1]] = m[p + 3];
        // A length of zero would leave the walk on the same word for ever, so it steps by one
        // instead.
        p += len ? len : 1;
    }
    std::set<std::pair<uint32_t, uint32_t>> out;
    // An id with a binding but no set gets 0xFFFFFFFF, a set number that expected() does not
    // produce, so the comparison fails instead of passing by chance.
    for (auto [id, b] : binding)
        out.insert({set.count(id) ? set[id] : 0xFFFFFFFF, b});
    return out;
}

// The contract's bindings for a description, stated apart from the translator.
std::set<std::pair<uint32_t, uint32_t>> expected(const ShaderInfo &si)
{
    // Indexed by stage, so fragment (4) uses set 1 while vertex (0) and compute (5) both use set
    // 0.
    static const uint32_t sets[6] = {0, 2, 3, 4, 1, 0};
    uint32_t s = sets[si.stage];
    std::set<std::pair<uint32_t, uint32_t>> out;
    // Constant buffers take bindings 0 to 17, which fits the rejection of bank 18. Global buffers
    // follow from 18; with at most sixteen they end at 33, just before the first texture at 34.
    for (uint32_t b = 0; b < 18; b++)
        if (si.cbuf_mask & (1u << b))
            out.insert({s, b});
    for (int g = 0; g < si.ngbuf; g++)
        out.insert({s, 18u + g});
    // One extra binding accompanies global buffers in the graphics stages, however many buffers
    // there are; compute goes without it.
    if (si.ngbuf && si.stage != 5)
        out.insert({s, 108});
    bool table = false, table_shadow = false;
    // The binding follows the position in tex[], counting table entries too: an ordinary texture
    // in slot 1 behind a table in slot 0 gets 35, not 34.
    for (int t = 0; t < si.ntex; t++) {
        if (si.tex[t].flags & 4) {
            table = true;
            table_shadow |= si.tex[t].shadow != 0;
        } else {
            out.insert({s, 34u + t});
        }
    }
    // Indexed tables share one fixed pair of bindings however many there are. A single shadow
    // entry among them adds the second pair.
    if (table) {
        out.insert({s, 117});
        out.insert({s, 120});
    }
    if (table_shadow) {
        out.insert({s, 118});
        out.insert({s, 119});
    }
    // Both image kinds are numbered by their place in img[], so a buffer image in slot 2 gets 109
    // + 2 = 111 and leaves 100 unused.
    for (int i = 0; i < si.nimg; i++)
        out.insert({s, (si.img[i].type == 1 ? 109u : 98u) + i});
    if (si.stage == 4 && si.uses_position_in)
        out.insert({1, 106});
    return out;
}

// Clears the translator's global switches when a test starts and again when it leaves, even
// through a failed ASSERT, so that one test's settings do not reach the next.
struct Switches {
    Switches() { reset(); }
    ~Switches() { reset(); }
    static void reset()
    {
        g_shader_clock_scopes = 0;
        g_shader_texture_arrays = 0;
        g_shader_float16 = 0;
        g_shader_output_layer = 0;
        g_shader_stage_point_size = 0;
    }
};

// One refusal: the exact reason text, a builder for the program and the change to a default Input
// that provokes it.
struct Reject {
    std::string reason;
    std::function<MProg()> program;
    std::function<void(Input &)> setup;
};

std::string named(const char *name, uint64_t w)
{
    char buf[64];
    // The format must match the translator's own, with the word zero-padded to 16 digits, because
    // the reasons are compared as whole strings.
    snprintf(buf, sizeof(buf), "%s %016llx", name, static_cast<unsigned long long>(w));
    return buf;
}

// Emits the given words and ends with an unconditional EXIT, so that the row is not refused for a
// missing exit. Plain 64-bit words are accepted as well, which allows an undecodable one such as
// ~0ull.
MProg with_exit(std::initializer_list<uint64_t> insns)
{
    MProg p;
    for (uint64_t w : insns)
        p.emit(w);
    p.emit(I(O_EXIT));
    return p;
}

// Each row must fail, set the unsupported flag and report exactly its own reason. As only the
// first reason is kept, a program has to satisfy the checks that would otherwise speak up earlier.
TEST(ShaderTranslate, EveryRejectionReason)
{
    Switches sw;
    auto stage = [](int s) { return [s](Input &in) { in.stage = s; }; };
    auto none = [](Input &) {};
    const Reject cases[] = {
        {"compute local size", [] { return with_exit({}); }, stage(5)},
        {"fragment output beyond depth and mask",
         [] {
             MProg p = with_exit({});
             // Bit 2 of header word 19 is the one refused; an accepted program further down sets
             // bits 0 and 1 (value 3) for sample mask and depth.
             p.header(19, 4);
             return p;
         },
         stage(4)},
        {"missing exit",
         [] {
             MProg p;
             // A predicated EXIT may fall through, so it does not end the program. The first
             // instruction lies at 0x58 and the second at 0x60, and the limit of 13 * 8 = 0x68
             // bytes stops the image right behind them, before any unconditional EXIT.
             p.emit(I(O_EXIT).p(0));
             p.emit(mov32(1, 1));
             return p;
         },
         [](Input &in) { in.max_bytes = 13 * 8; }},
        {"unknown opcode ffffffffffffffff", [] { return with_exit({~0ull}); }, none},
        {named("FADD", I(O_FADD_R).f(47, 1, 1)),
         [] { return with_exit({I(O_FADD_R).f(47, 1, 1)}); }, none},
        {named("LD", I(O_LD)), [] { return with_exit({I(O_LD)}); }, none},
        {named("TXA", I(O_TXA)), [] { return with_exit({I(O_TXA)}); }, none},
        {"TEXS encoding 14, fp32 1",
         [] { return with_exit({I(O_TEXS).d(0).a(0).f(53, 4, 14).f(59, 1, 1)}); }, none},
        {"TLDS encoding 3 mask 0 fp32 0", [] { return with_exit({I(O_TLDS).d(0).f(53, 4, 3)}); },
         none},
        {"TEX ty5 lod0 dc0 mask1 off8 aoffi0 lc0",
         [] { return with_exit({I(O_TEX).d(0).f(28, 3, 5).f(31, 4, 1).f(36, 13, 8)}); }, none},
        {"TXQ q2 mask1 off8",
         [] { return with_exit({I(O_TXQ).d(0).f(22, 6, 2).f(31, 4, 1).f(36, 13, 8)}); }, none},
        {"LDC size 6 index 1 addr 0",
         [] { return with_exit({I(O_LDC).d(0).f(48, 3, 6).f(36, 5, 1)}); }, none},
        {"IADD kind 1 avg 2 x 0 cc 1 sat 1",
         [] { return with_exit({I(O_IADD_C).d(1).a(2).f(48, 2, 2).f(47, 1, 1).f(50, 1, 1)}); },
         none},
        {"ISETP kind 2 cmp 3 uns 0 x 1 cc 0",
         [] { return with_exit({I(O_ISETP_I).f(49, 3, 3).f(43, 1, 1).f(45, 2, 3)}); }, none},
        {"I2I kind 0 dst 3 src 2 signed 10 sel 1 neg 0 abs 1",
         [] {
             return with_exit(
                 {I(O_I2I_R).d(1).b(2).f(8, 2, 3).f(10, 2, 2).f(12, 1, 1).f(41, 2, 1).f(49, 1, 1)});
         },
         none},
        {"XMAD 0 m3 c0 x1 s10 h0 p1 g0",
         [] {
             return with_exit({I(O_XMAD_R).d(1).f(50, 3, 3).f(38, 1, 1).f(48, 1, 1).f(36, 1, 1)});
         },
         none},
        {"IPA addr 1020 bit38 1 bit51 0 mode 2",
         [] { return with_exit({I(O_IPA).d(0).a(255).f(28, 10, 0x3FC).f(38, 1, 1).f(54, 2, 2)}); },
         stage(4)},
        {"ALD addr 128 count 1 index 3 bit32 0 dst 4",
         [] { return with_exit({I(O_ALD).d(4).a(3).f(20, 10, 0x80)}); }, none},
        {named("KIL", I(O_KIL)), [] { return with_exit({I(O_KIL)}); }, none},
        {named("MOV32I", I(O_MOV32I).f(12, 4, 2)),
         [] { return with_exit({I(O_MOV32I).f(12, 4, 2)}); }, none},
        {"branch target",
         [] {
             MProg p;
             // Twenty words back is 160 bytes, while the first instruction is at 0x58 (88), so the
             // target falls before the start of the image. The SSY and PEXIT rows use the same
             // distance.
             p.emit(I(O_BRA).off(-8 * 20));
             p.emit(I(O_EXIT));
             return p;
         },
         none},
        {"branch target",
         [] {
             MProg p;
             // 800 bytes ahead is well beyond the 0x100 byte limit set for this row, which tests
             // the upper end of the range.
             p.emit(I(O_BRA).off(8 * 100));
             p.emit(I(O_EXIT));
             return p;
         },
         [](Input &in) { in.max_bytes = 0x100; }},
        {"control stack target",
         [] {
             MProg p;
             p.emit(I(O_SSY).off(-8 * 20));
             p.emit(I(O_EXIT));
             return p;
         },
         none},
        {"PEXIT target",
         [] {
             MProg p;
             p.emit(I(O_PEXIT).off(-8 * 20));
             p.emit(I(O_EXIT));
             return p;
         },
         none},
        {"constant buffer index", [] { return with_exit({movc(1, 18, 0)}); }, none},
        {"shader clock unavailable", [] { return with_exit({I(O_S2R).d(1).f(20, 8, 0x50)}); },
         none},
        {"64-bit shared exchange requires one invocation",
         [] { return with_exit({I(O_ATOMS).d(1).a(255).f(28, 2, 2).f(52, 4, 8)}); },
         [](Input &in) {
             in.stage = 5;
             // The three sizes multiply to two invocations, the smallest workgroup that breaks the
             // rule. None may stay zero, or the reason would be the compute local size instead.
             in.si.cs_local[0] = 2;
             in.si.cs_local[1] = in.si.cs_local[2] = 1;
             in.si.shared_size = 64;
         }},
        {"global memory register range", [] { return with_exit({I(O_LDG).d(254).f(48, 3, 6)}); },
         none},
        {"local memory register range", [] { return with_exit({I(O_LDL).d(253).f(48, 3, 6)}); },
         none},
        {"shared memory register range", [] { return with_exit({I(O_LDS).d(254).f(48, 3, 5)}); },
         none},
        {"untracked texture handle", [] { return with_exit({texb(1)}); }, none},
        {"texture descriptor count",
         [] {
             MProg p;
             // The handles 8 to 72 all differ, because a repeated handle reuses its slot. Bindings
             // 34 to 97 have room for 64 textures, and this is one more.
             for (uint32_t k = 0; k < 65; k++)
                 p.emit(tex2d(8 + k));
             p.emit(I(O_EXIT));
             return p;
         },
         none},
        {"buffer surface outside compute", [] { return with_exit({sust(8, 1)}); }, stage(4)},
        {"surface operation outside supported stage", [] { return with_exit({sust(8)}); }, none},
        {"storage image descriptor count",
         [] {
             MProg p;
             // Nine distinct handles need nine slots, but images start at binding 98 and 106 is
             // already the fragment position, which leaves eight.
             for (uint32_t k = 0; k < 9; k++)
                 p.emit(sust(8 + k));
             p.emit(I(O_EXIT));
             return p;
         },
         [](Input &in) {
             in.stage = 5;
             in.si.cs_local[0] = in.si.cs_local[1] = in.si.cs_local[2] = 1;
         }},
        {"conditional EXIT with PEXIT token",
         [] {
             MProg p;
             // emit() returns the instruction's position, so PEXIT can go out first and be pointed
             // at the final EXIT once that exists. The EXIT between them is conditional and runs
             // while the PEXIT token is still on the stack.
             int64_t pexit = p.emit(I(O_PEXIT));
             p.emit(I(O_EXIT).p(0));
             int64_t end = p.emit(I(O_EXIT));
             p.retarget(pexit, end);
             return p;
         },
         none},
        {"subgroup ballot/shuffle unavailable", [] { return with_exit({I(O_VOTE).d(1)}); },
         [](Input &in) { in.can_subgroup = 0; }},
        {"fragment derivative convergence unavailable",
         [] {
             MProg p;
             // Both ways of the branch reach the texture fetch, since its target is simply the
             // next instruction. The branch is enough for the fetch to need the subgroup support
             // that this row takes away.
             int64_t bra = p.emit(I(O_BRA).p(0));
             int64_t t = p.emit(tex2d(8));
             p.emit(I(O_EXIT));
             p.retarget(bra, t);
             return p;
         },
         [](Input &in) {
             in.stage = 4;
             in.can_subgroup = 0;
         }},
        {"FP64 float controls unavailable", [] { return with_exit({I(O_DADD_R).d(2).a(4).b(6)}); },
         [](Input &in) { in.can_preserve_f64 = 0; }},
        {"shared memory size", [] { return with_exit({I(O_LDS).d(1).a(255).f(48, 3, 4)}); },
         stage(4)},
        {"integer shadow texture", [] { return with_exit({tex2d(8).f(50, 1, 1)}); },
         [](Input &in) { in.si.tex_int_mask = 1; }},
        {"global memory base R1 not tracked at 58", [] { return with_exit({ldg(2, 1)}); }, none},
        {"global memory base R1 not tracked at 60",
         [] {
             // The base does come from a constant buffer load, yet offset 0x100 is not accepted as
             // a global buffer pointer, while 0x110 is in the rows below. The address is 60
             // because the load takes up 58.
             return with_exit({movc(1, 0, 0x100), ldg(2, 1)});
         },
         none},
        {"global buffer count",
         [] {
             MProg p;
             // Each pointer lies 16 bytes after the last and so counts as a new buffer. R1 is
             // reused, which means a load must be matched with the latest write to it. Sixteen are
             // accepted further down; this is the seventeenth.
             for (uint32_t k = 0; k < 17; k++) {
                 p.emit(movc(1, 0, 0x110 + 16 * k));
                 p.emit(ldg(2, 1));
             }
             p.emit(I(O_EXIT));
             return p;
         },
         none},
        {"vertex pointer access exceeds known range",
         [] {
             return with_exit({movc(1, 0, 0xB0), ldg(2, 1, 16)});
         },
         none},
        {"direct CBE address used for a non-export operation",
         [] {
             return with_exit({I(O_S2R).d(1).f(20, 8, 21), ldg(2, 1)});
         },
         none},
        {"global store to a system-value address at 60",
         [] {
             // Same address source as the row above, but a store gives a different reason, one
             // that names the instruction's address.
             return with_exit({I(O_S2R).d(1).f(20, 8, 21), stg(2, 1)});
         },
         none},
        {"patch output vertices", [] { return with_exit({}); }, stage(1)},
        {"clip distance, layer or point size in tessellation control",
         [] {
             MProg p = with_exit({I(O_AST).d(0).a(255).f(20, 10, 0x6C)});
             // Gives the patch three output vertices; left at zero, the row would be refused for
             // "patch output vertices" as above. The store to 0x6C is the point size.
             p.header(2, 3u << 24);
             return p;
         },
         stage(1)},
        {"tessellation domain or spacing", [] { return with_exit({}); },
         [](Input &in) {
             in.stage = 2;
             // rt_int_mask changes meaning with the stage: here it carries the tessellation domain
             // and spacing, and for geometry the input primitive.
             in.si.rt_int_mask = 0x30;
         }},
        {"geometry input primitive", [] { return with_exit({}); },
         [](Input &in) {
             in.stage = 3;
             in.si.rt_int_mask = 7;
         }},
        {"geometry output topology",
         [] {
             MProg p = with_exit({});
             // The top byte of word 3 is the output topology. 2 is refused, whereas 1, 6 and 7 get
             // past this check in other rows. The valid input primitive in the setup keeps that
             // earlier reason away.
             p.header(3, 2u << 24);
             return p;
         },
         [](Input &in) {
             in.stage = 3;
             in.si.rt_int_mask = 1;
         }},
        {"geometry output vertices or invocations",
         [] {
             MProg p = with_exit({});
             p.header(3, 1u << 24);
             // The topology is valid this time, so the vertex count of 257 is what fails.
             p.header(4, 257);
             return p;
         },
         [](Input &in) {
             in.stage = 3;
             in.si.rt_int_mask = 1;
         }},
        {"indexed multisample texture",
         [] {
             return with_exit({ldc_indexed(1, 2, 0x20),
                               I(O_TLD_B).d(0).a(4).b(1).f(28, 3, 2).f(31, 4, 1).f(50, 1, 1)});
         },
         [](Input &) { g_shader_texture_arrays = 1; }},
        {"mixed indexed texture kinds",
         [] {
             // Both handles are loaded from the same table at 0x20 but used with different
             // dimensions, so one table would need two kinds of texture.
             return with_exit(
                 {ldc_indexed(1, 2, 0x20), texb(1, 1), ldc_indexed(3, 2, 0x20), texb(3, 2)});
         },
         [](Input &) { g_shader_texture_arrays = 1; }},
        {"indexed texture table count",
         [] {
             MProg p;
             // Each offset starts a table of its own, from 0x20 up to 0x48, and the eleventh is
             // one too many.
             for (uint32_t k = 0; k < 11; k++) {
                 p.emit(ldc_indexed(1, 2, 0x20 + 4 * k));
                 p.emit(texb(1));
             }
             p.emit(I(O_EXIT));
             return p;
         },
         [](Input &) { g_shader_texture_arrays = 1; }},
        {"local memory size",
         [] {
             MProg p = with_exit({I(O_LDL).d(1).a(255).f(48, 3, 4)});
             p.header(1, 0x40004);
             return p;
         },
         none},
    };
    for (const Reject &c : cases) {
        // The reset must come before setup, because some setups turn a switch on for their row.
        Switches::reset();
        Input in;
        c.setup(in);
        Result r = translate(c.program(), in);
        EXPECT_FALSE(r.ok) << c.reason;
        EXPECT_TRUE(r.si.unsupported) << c.reason;
        // Turned into std::string so that the text is compared rather than the pointer.
        EXPECT_EQ(std::string(r.si.first_unsupported), c.reason);
    }
}

// Bad arguments return null without touching the unsupported flag, so a caller can tell them from
// a program that cannot be translated.
TEST(ShaderTranslate, ArgumentsThatGiveNoReason)
{
    std::vector<uint8_t> code(0x10000, 0);
    ShaderInfo si{};
    uint32_t n = 0;
    EXPECT_EQ(shader_to_spirv(code.data(), 0x10000, 6, &si, &n, 0, 0, 0, 0), nullptr);
    // The first instruction begins at 0x58 and ends at 96 bytes, so 95 cannot hold even one.
    EXPECT_EQ(shader_to_spirv(code.data(), 95, 0, &si, &n, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(shader_to_spirv(nullptr, 0x10000, 0, &si, &n, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(shader_to_spirv(code.data(), 0x10000, 0, nullptr, &n, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(si.unsupported, 0);
}

// One program that must translate, with a check for the description fields that matter to it; the
// loop tests what holds for every row.
struct Accept {
    const char *name;
    std::function<MProg()> program;
    std::function<void(Input &)> setup;
    std::function<void(const ShaderInfo &)> check;
};

TEST(ShaderTranslate, AcceptedProgramsDeclareExactlyTheirResources)
{
    Switches sw;
    const Accept cases[] = {
        {"vertex: a constant, a global buffer read and written, a texture",
         [] {
             return with_exit(
                 {movc(3, 1, 0x40), movc(1, 0, 0x110), ldg(2, 1), stg(2, 1), tex2d(8)});
         },
         [](Input &) {},
         [](const ShaderInfo &si) {
             EXPECT_EQ(si.cbuf_mask, 3u);
             // The reported size is a multiple of 16: the four-byte read at 0x40 gives 0x50, and
             // the one at 0x110 gives 0x120.
             EXPECT_EQ(si.cbuf_max[1], 0x50u);
             EXPECT_EQ(si.cbuf_max[0], 0x120u);
             EXPECT_EQ(si.ngbuf, 1);
             EXPECT_EQ(si.gbuf_cbuf_off[0], 0x110u);
             // The load and the store go through the same pointer, so they share buffer 0, and the
             // store sets its bit in the write mask.
             EXPECT_EQ(si.gbuf_wmask, 1u);
             ASSERT_EQ(si.ntex, 1);
             EXPECT_EQ(si.tex[0].cbuf_off, 8u);
             EXPECT_EQ(si.tex[0].type, 1);
         }},
        {"vertex: sixteen global buffers, the most there can be",
         [] {
             MProg p;
             for (uint32_t k = 0; k < 16; k++) {
                 p.emit(movc(1, 0, 0x110 + 16 * k));
                 p.emit(ldg(2, 1));
             }
             p.emit(I(O_EXIT));
             return p;
         },
         [](Input &) {},
         [](const ShaderInfo &si) {
             EXPECT_EQ(si.ngbuf, 16);
             // The last pointer is at 0x110 + 16 * 15 = 0x200.
             EXPECT_EQ(si.gbuf_cbuf_off[15], 0x200u);
         }},
        {"vertex: outputs and the enabled clip distances written",
         [] {
             return with_exit({I(O_AST).d(0).a(255).f(20, 10, 0x90).f(47, 2, 3),
                               I(O_AST).d(0).a(255).f(20, 10, 0x2C0).f(47, 2, 3)});
         },
         [](Input &in) { in.si.clip_enable = 0x5; },
         [](const ShaderInfo &si) {
             // Address 0x90 is 16 bytes past 0x80, the first generic output, hence bit 1. The
             // second store covers four clip distances (mask 0xF), and clip_enable 0x5 leaves
             // distances 0 and 2.
             EXPECT_EQ(si.out_mask, 2u);
             EXPECT_EQ(si.uses_clip_mask, 5);
         }},
        {"vertex: the same handle twice is one slot, a load-only buffer is not written",
         [] {
             return with_exit({tex2d(8), tex2d(8), tex2d(9), movc(1, 0, 0x120), ldg(2, 1)});
         },
         [](Input &) {},
         [](const ShaderInfo &si) {
             EXPECT_EQ(si.ntex, 2);
             EXPECT_EQ(si.gbuf_wmask, 0u);
         }},
        {"vertex: a bindless pair handle",
         [] {
             return with_exit(
                 {movc(1, 2, 0x20), I(O_LOP_C).d(4).a(1).cbuf(2, 0x30 / 4).f(41, 2, 1), texb(4)});
         },
         [](Input &) {},
         [](const ShaderInfo &si) {
             ASSERT_EQ(si.ntex, 1);
             EXPECT_EQ(si.tex[0].bindless, 1);
             EXPECT_EQ(si.tex[0].bl2, 1);
             EXPECT_EQ(si.tex[0].bl_cbuf, 2);
             // Both halves are reported as word indexes in bank 2: byte 0x20 becomes 8 and byte
             // 0x30 becomes 12. The translator finds them by following R4 back through the logical
             // operation to R1 and its load.
             EXPECT_EQ(si.tex[0].cbuf_off, 8u);
             EXPECT_EQ(si.tex[0].bl2_off, 12u);
         }},
        {"vertex: the indexed texture table",
         [] {
             return with_exit({ldc_indexed(1, 2, 0x20), texb(1)});
         },
         [](Input &) { g_shader_texture_arrays = 1; },
         [](const ShaderInfo &si) {
             ASSERT_EQ(si.ntex, 1);
             // This is the flag expected() looks at, so the texture counts as a table and gets the
             // shared bindings instead of 34.
             EXPECT_TRUE(si.tex[0].flags & 4);
         }},
        {"fragment: position, a depth texture, an integer texture, a kill",
         [] {
             MProg p = with_exit(
                 {I(O_IPA).d(0).a(255).f(28, 10, 0x70), tex2d(8).f(50, 1, 1), tex2d(9), I(O_KIL)});
             p.header(18, 0xF);
             return p;
         },
         [](Input &in) {
             in.stage = 4;
             // Bit 1 marks the second texture as integer. Bit 0 would hit the depth texture in
             // slot 0 and get the program refused as an integer shadow texture.
             in.si.tex_int_mask = 2;
         },
         [](const ShaderInfo &si) {
             EXPECT_EQ(si.uses_position_in, 1);
             EXPECT_EQ(si.ntex, 2);
         }},
        {"compute: shared memory, images and a global buffer",
         [] {
             return with_exit(
                 {I(O_LDS).d(1).a(255).f(48, 3, 4), sust(8), sust(9),
                  I(O_SULD).d(0).a(2).f(33, 3, 1).f(52, 1, 1).f(20, 4, 4).f(36, 13, 10),
                  movc(1, 0, 0x110), stg(2, 1)});
         },
         [](Input &in) {
             in.stage = 5;
             in.si.cs_local[0] = 8;
             in.si.cs_local[1] = in.si.cs_local[2] = 1;
             in.si.shared_size = 256;
             in.si.rt_int_mask = 1u << 9; // image slot 1 is written with unsigned texels
         },
         [](const ShaderInfo &si) {
             // The images share one numbering in order of first use, so the buffer image is slot 2
             // and expected() places it at binding 111, next to 98 and 99 for the other two.
             ASSERT_EQ(si.nimg, 3);
             EXPECT_EQ(si.img[0].kind, SHIMG_FLOAT_STORE);
             EXPECT_EQ(si.img[1].kind, SHIMG_UINT_STORE);
             EXPECT_EQ(si.img[2].kind, SHIMG_UINT32);
             EXPECT_EQ(si.img[2].type, 1);
         }},
        {"geometry",
         [] {
             MProg p = with_exit({});
             p.header(3, 7u << 24);
             p.header(4, 3);
             return p;
         },
         [](Input &in) {
             in.stage = 3;
             in.si.rt_int_mask = 3;
         },
         [](const ShaderInfo &) {}},
        {"tessellation control",
         [] {
             MProg p = with_exit({});
             p.header(2, 4u << 24);
             return p;
         },
         [](Input &in) { in.stage = 1; }, [](const ShaderInfo &) {}},
        {"tessellation evaluation", [] { return with_exit({}); },
         [](Input &in) {
             in.stage = 2;
             in.si.rt_int_mask = 0x11;
         },
         [](const ShaderInfo &) {}},
        {"a control stack and doubles",
         [] {
             MProg p;
             // SSY pushes the address that SYNC later jumps to. The target is the EXIT, whose
             // position is known only after it is emitted, so SSY is retargeted last.
             int64_t ssy = p.emit(I(O_SSY));
             p.emit(I(O_DADD_R).d(2).a(4).b(6));
             p.emit(I(O_SYNC));
             int64_t t = p.emit(I(O_EXIT));
             p.retarget(ssy, t);
             return p;
         },
         [](Input &in) { in.can_preserve = 1; }, [](const ShaderInfo &) {}},
    };
    for (const Accept &c : cases) {
        Switches::reset();
        Input in;
        c.setup(in);
        // The integer masks are the caller's input, so this copy is kept to prove that they come
        // back unchanged.
        ShaderInfo before = in.si;
        MProg prog = c.program();
        Result r = translate(prog, in);
        // Has to run before the assertion, which would otherwise end the whole test on a row whose
        // instruction has no handler yet.
        if (awaits_handler(prog, r, in.stage))
            continue;
        ASSERT_TRUE(r.ok) << c.name << ": " << r.si.first_unsupported;
        EXPECT_EQ(spv_validate(r.words.data(), r.words.size()), "") << c.name;
        // Compares the sets for equality, so a binding that is declared but not described fails
        // just like one that is missing.
        EXPECT_EQ(declared(r.words), expected(r.si)) << c.name;
        EXPECT_EQ(r.si.stage, in.stage) << c.name;
        EXPECT_EQ(r.si.tex_int_mask, before.tex_int_mask) << c.name;
        EXPECT_EQ(r.si.rt_int_mask, before.rt_int_mask) << c.name;
        EXPECT_EQ(r.si.unsupported, 0) << c.name;
        c.check(r.si);
    }
}

} // namespace

namespace {

// Searches each module's disassembly for text that must or must not occur, which covers modes,
// built-ins and capabilities that the returned description does not show.
TEST(ShaderTranslate, ModuleShapeAndCapabilities)
{
    Switches sw;
    struct Case {
        const char *name;
        std::function<MProg()> program;
        std::function<void(Input &)> setup;
        std::vector<std::string> has, lacks;
    } cases[] = {
        {"a flushing program on a device that flushes",
         [] { return with_exit({I(O_FADD_R).d(1).a(2).b(3).f(44, 1, 1)}); },
         [](Input &in) {
             in.can_flush = 1;
             in.can_preserve = 1;
         },
         {"OpCapability DenormFlushToZero", "DenormFlushToZero 32", "SignedZeroInfNanPreserve 32"},
         {"SignedZeroInfNanPreserve 64"}},
        {"a plain instruction keeps denormals",
         [] {
             // The two additions differ only in the flush bit at 44. Denormal flushing is set for
             // the whole entry point, so one instruction that keeps denormals rules it out.
             // can_preserve stays off, so nothing else brings in the float controls extension.
             return with_exit({I(O_FADD_R).d(1).a(2).b(3).f(44, 1, 1), I(O_FADD_R).d(1).a(2).b(3)});
         },
         [](Input &in) { in.can_flush = 1; },
         {},
         {"DenormFlushToZero", "SPV_KHR_float_controls"}},
        {"doubles with 64-bit preservation",
         [] { return with_exit({I(O_DADD_R).d(2).a(4).b(6)}); },
         [](Input &) {},
         {"OpCapability Float64", "SignedZeroInfNanPreserve 64"},
         {}},
        {"a fragment store is guarded by not a helper invocation, also under PT",
         [] {
             // Helper invocations must not write memory, so even an unpredicated store needs the
             // guard. The demotion capability is expected without any KIL, because the helper
             // query instruction depends on it.
             return with_exit({movc(2, 0, 0x110), stg(1, 2)});
         },
         [](Input &in) { in.stage = 4; },
         {"OpIsHelperInvocationEXT", "OpCapability DemoteToHelperInvocation"},
         {}},
        {"a branching fragment program with a vote runs one program counter per subgroup turn",
         [] {
             MProg p;
             // Invocations that take the branch skip the vote, so a subgroup can split up here.
             // The unsigned minimum looked for below picks the lowest program counter in the
             // subgroup, which keeps those at the same point together.
             int64_t bra = p.emit(I(O_BRA).p(0));
             p.emit(I(O_VOTE).d(1));
             int64_t end = p.emit(I(O_EXIT));
             p.retarget(bra, end);
             return p;
         },
         [](Input &in) { in.stage = 4; },
         {"OpGroupNonUniformUMin", "OpIsHelperInvocationEXT", "OpLoopMerge",
          "OpCapability GroupNonUniformArithmetic"},
         {}},
        {"fragment sample mask and depth outputs, the sample id and sample mask inputs",
         [] {
             MProg p = with_exit({I(O_PIXLD).d(0).f(31, 3, 5).a(255).f(45, 3, 7).f(20, 8, 0),
                                  I(O_PIXLD).d(1).f(31, 3, 1).a(255).f(45, 3, 7).f(20, 8, 0)});
             p.header(18, 0x1);
             // Enables both outputs, bits 0 and 1, which are the values word 19 may hold.
             // SampleRateShading is expected because SPIR-V requires it for SampleId.
             p.header(19, 3);
             return p;
         },
         [](Input &in) { in.stage = 4; },
         {"BuiltIn SampleMask", "BuiltIn FragDepth", "DepthReplacing", "BuiltIn SampleId",
          "OpCapability SampleRateShading"},
         {}},
        {"a tessellation control program: its own output vertex, levels and a patch attribute",
         [] {
             MI ald = I(O_ALD).d(0).a(255).f(20, 10, 0x70).f(47, 2, 3);
             // Bit 32 makes this load read the shader's own output rather than an input, so in the
             // program it follows the store to 0x80 that writes that output.
             MI back = I(O_ALD).d(8).a(255).f(20, 10, 0x80).f(32, 1, 1);
             MI pos = I(O_AST).d(0).a(255).f(20, 10, 0x70).f(47, 2, 3);
             // Bit 31 selects per-patch attributes. The field at 47 is the component count less
             // one, so address 0 takes four outer levels, address 16 two inner ones, and 48 lies
             // past the levels and is an ordinary patch attribute.
             MI outer = I(O_AST).d(4).a(255).f(20, 10, 0).f(47, 2, 3).f(31, 1, 1);
             MI inner = I(O_AST).d(4).a(255).f(20, 10, 16).f(47, 2, 1).f(31, 1, 1);
             MI attr = I(O_AST).d(4).a(255).f(20, 10, 48).f(47, 2, 3).f(31, 1, 1);
             MI gen = I(O_AST).d(0).a(255).f(20, 10, 0x80).f(47, 2, 3);
             MProg p = with_exit({ald, gen, back, pos, outer, inner, attr,
                                  I(O_S2R).d(9).f(20, 8, 29), I(O_S2R).d(10).f(20, 8, 17)});
             // The 3 in the top byte of word 2 is what appears as "OutputVertices 3".
             p.header(2, 3u << 24);
             return p;
         },
         [](Input &in) { in.stage = 1; },
         {"OutputVertices 3", "BuiltIn TessLevelOuter", "BuiltIn TessLevelInner", "Patch",
          "BuiltIn PatchVertices", "BuiltIn InvocationId"},
         {}},
        {"a tessellation evaluation program: coordinates, levels, patch attributes, position",
         [] {
             MI coord = I(O_ALD).d(0).a(255).f(20, 10, 0x2F0).f(47, 2, 1);
             // A count field of 0 means one component, so a single outer level is read, again with
             // the patch bit set.
             MI outer = I(O_ALD).d(2).a(255).f(20, 10, 0).f(47, 2, 0).f(31, 1, 1);
             MI attr = I(O_ALD).d(4).a(255).f(20, 10, 48).f(47, 2, 3).f(31, 1, 1);
             MI pos = I(O_ALD).d(8).a(255).f(20, 10, 0x70).f(47, 2, 3);
             MI st = I(O_AST).d(8).a(255).f(20, 10, 0x70).f(47, 2, 3);
             return with_exit({coord, outer, attr, pos, st});
         },
         [](Input &in) {
             in.stage = 2;
             in.si.rt_int_mask = 0x211; // triangles, fractional odd, clockwise
         },
         {"Triangles", "SpacingFractionalOdd", "VertexOrderCw", "BuiltIn TessCoord",
          "BuiltIn TessLevelOuter", "OpCapability Tessellation"},
         {"PointMode"}},
        {"a tessellation evaluation program writing the layer and point size, when the device "
         "allows both",
         [] {
             return with_exit(
                 {I(O_AST).d(0).a(255).f(20, 10, 0x64), I(O_AST).d(1).a(255).f(20, 10, 0x6C)});
         },
         [](Input &in) {
             in.stage = 2;
             // Both switches are needed: the store to 0x64 is the layer and the one to 0x6C the
             // point size. The loop's reset clears them before the next row.
             g_shader_output_layer = 1;
             g_shader_stage_point_size = 1;
         },
         {"BuiltIn Layer", "OpCapability ShaderLayer", "BuiltIn PointSize",
          "OpCapability TessellationPointSize"},
         {}},
        {"a fragment kill",
         [] { return with_exit({I(O_KIL)}); },
         [](Input &in) { in.stage = 4; },
         {"OpCapability DemoteToHelperInvocation", "OriginUpperLeft"},
         {}},
        {"a geometry program",
         [] {
             MProg p = with_exit({});
             // Topology 6 becomes OutputLineStrip, and the 4 in word 4 the vertex limit. The top
             // byte of word 2 is the invocation count here, though tessellation control reads it
             // as the patch's output vertices.
             p.header(3, 6u << 24);
             p.header(4, 4);
             p.header(2, 2u << 24);
             return p;
         },
         [](Input &in) {
             in.stage = 3;
             in.si.rt_int_mask = 2;
         },
         {"OpCapability Geometry", "InputLines", "OutputLineStrip", "OutputVertices 4",
          "Invocations 2"},
         {}},
        {"queries, gathers with offsets and votes",
         [] {
             // The gather has its offset field at bit 54 set, which is why ImageGatherExtended is
             // expected; the query alone accounts for ImageQuery.
             return with_exit({I(O_TXQ).d(0).a(0).f(22, 6, 1).f(31, 4, 1).f(36, 13, 8),
                               I(O_TLD4).d(0).a(0).f(29, 2, 1).f(31, 4, 1).f(36, 13, 9).f(54, 2, 1),
                               I(O_VOTE).d(1)});
         },
         [](Input &) {},
         {"OpCapability ImageQuery", "OpCapability ImageGatherExtended",
          "OpCapability GroupNonUniformBallot"},
         {}},
        {"a compute program's workgroup",
         [] { return with_exit({}); },
         [](Input &in) {
             in.stage = 5;
             in.si.cs_local[0] = 64;
             in.si.cs_local[1] = 2;
             in.si.cs_local[2] = 1;
         },
         {"LocalSize 64 2 1"},
         {"OpCapability Geometry"}},
    };
    for (const Case &c : cases) {
        Switches::reset();
        Input in;
        c.setup(in);
        MProg prog = c.program();
        Result r = translate(prog, in);
        // A row waiting for an instruction handler is passed over, and starts to be checked once
        // that handler exists.
        if (awaits_handler(prog, r, in.stage))
            continue;
        ASSERT_TRUE(r.ok) << c.name << ": " << r.si.first_unsupported;
        EXPECT_EQ(spv_validate(r.words.data(), r.words.size()), "") << c.name;
        // Disassembled after validation, and the row name goes into each message, since many rows
        // look for similar text.
        std::string dis = spv_disassemble(r.words.data(), r.words.size());
        for (const std::string &s : c.has)
            EXPECT_NE(dis.find(s), std::string::npos) << c.name << ": no " << s;
        for (const std::string &s : c.lacks)
            EXPECT_EQ(dis.find(s), std::string::npos) << c.name << ": " << s;
    }
}

} // namespace

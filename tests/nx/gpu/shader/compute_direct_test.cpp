// The compute direct translator: what it takes, what it hands on with which reason, and that
// the modules it makes compute on lavapipe what the general translator's modules compute.
#include "nx/gpu/shader/compute_direct.h"

#include "nx/gpu/shader/masm.h"
#include "nx/gpu/shader/translate.h"
#include "spirv_oracle.h"
#include "vk_harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Builds small compute programs from encoded instruction words, hands them to the direct
// translator and checks the SPIR-V or the refusal that comes back. frame() puts a body between
// loads of R0..R7 and stores of R8..R15, direct() and general() turn a program into module words,
// and run() validates a module and executes it on the data from inputs(). Where the two
// translators are compared, an added NOP pushes the program onto the general path and the output
// buffers must agree word for word. An empty word list means that a program was declined.
constexpr uint32_t N = 64;            // invocations per workgroup
constexpr uint32_t GROUPS = 2;        // workgroups, so block ids differ
constexpr uint32_t BASE = 0x10000;    // the global buffer's address, in constant buffer 0
constexpr uint32_t BASE_WORD = 0x110; // its byte offset there

MI movi(uint32_t d, uint32_t v)
{
    return I(O_MOV32I).d(d).imm32(v).f(12, 4, 15);
}
// The 20-bit immediate (sign bit 56).
MI imm(MI m, uint32_t v)
{
    // 0xFFFFFFF0 leaves 0x7FFF0 in the low field and sets bit 56, which reads back as -16. Bits 19
    // to 30 are dropped, so a value outside the signed 20-bit range would turn into another
    // number.
    return m.f(20, 19, v & 0x7FFFF).f(56, 1, (v >> 31) & 1);
}
// Sets predicate p from a comparison of registers a and b. Predicate 7 is the constant true: as
// the second destination it discards that result, and as the combining input it leaves the
// comparison as it is.
MI isetp(uint32_t p, uint32_t a, uint32_t b, uint32_t code, bool sgn = false)
{
    return I(O_ISETP_R).f(3, 3, p).f(0, 3, 7).a(a).b(b).f(49, 3, code).f(48, 1, sgn).f(39, 3, 7);
}

// Each invocation loads R0..R7 from its 64 bytes of the buffer, runs the body and stores
// R8..R15 after them. The invocation index is block * N + thread.
MProg frame(const std::vector<uint64_t> &body, bool pad_with_nop = false)
{
    MProg p;
    // cbuf() takes a word index while BASE_WORD counts bytes, hence the division: 0x110 becomes
    // word 0x44.
    p.emit(I(O_MOV_C).d(30).cbuf(0, BASE_WORD / 4).f(39, 4, 15));
    p.emit(I(O_S2R).d(31).f(20, 8, 33));
    p.emit(I(O_S2R).d(33).f(20, 8, 37));
    // The two shifts by 6 have different reasons: this one multiplies by the 64 invocations of a
    // workgroup, the one into R32 by the 64 bytes of a record. Block 1, thread 3 gives index 67,
    // offset 0x10C0 and address 0x110C0.
    p.emit(imm(I(O_ISCADD_I).d(34).a(33), 0).f(39, 5, 6)); // block * 64
    p.emit(I(O_IADD_R).d(31).a(31).b(34));
    // The loads and the stores share the address in R32, so a body must not write that register.
    // The base reaches it from constant buffer 0 through R30; a global access through a register
    // without such an origin is declined.
    p.emit(I(O_ISCADD_R).d(32).a(31).b(30).f(39, 5, 6));
    p.emit(I(O_LDG).d(0).a(32).f(48, 3, 6).off(0));
    p.emit(I(O_LDG).d(4).a(32).f(48, 3, 6).off(16));
    for (uint64_t w : body)
        p.emit(w);
    if (pad_with_nop) // taken by the general translator only
        p.emit(I(O_NOP));
    p.emit(I(O_STG).d(8).a(32).f(48, 3, 6).off(32));
    p.emit(I(O_STG).d(12).a(32).f(48, 3, 6).off(48));
    p.emit(I(O_EXIT));
    return p;
}

// x is a parameter so that a test can ask for a local size of 0, which both entry points refuse.
ShaderInfo compute_info(uint32_t x = N)
{
    ShaderInfo si{};
    si.cs_local[0] = x;
    si.cs_local[1] = si.cs_local[2] = 1;
    si.shared_size = 64;
    return si;
}

// When words is empty, si holds the reason for the refusal; otherwise it holds the description of
// the translated program.
struct Direct {
    std::vector<uint32_t> words;
    ShaderInfo si;
};

// max_bytes is both the size asked of the program buffer and the length told to the translator, so
// the two agree. can_flush tells the translator whether the device can flush denormals by
// execution mode.
Direct direct(const MProg &p, int can_flush = 1, uint32_t max_bytes = 0x10000)
{
    std::vector<uint8_t> bytes = p.bytes(max_bytes);
    Direct d{{}, compute_info()};
    uint32_t count = 0;
    uint32_t *w = shader_compute_to_spirv(bytes.data(), max_bytes, &d.si, &count, can_flush, 1);
    if (w) {
        // The returned array belongs to the caller, so its words are copied out before it is
        // freed.
        d.words.assign(w, w + count);
        free(w);
    }
    return d;
}

// Calls the general entry point, for which the direct translator may do the work when it takes the
// program. To be sure of the general translator's output, pass a program that the direct one
// declines. reason is written only on failure.
std::vector<uint32_t> general(const MProg &p, std::string *reason)
{
    std::vector<uint8_t> bytes = p.bytes();
    ShaderInfo si = compute_info();
    uint32_t count = 0;
    uint32_t *w = shader_to_spirv(bytes.data(), static_cast<uint32_t>(bytes.size()), 5, &si, &count,
                                  1, 1, 1, 1);
    std::vector<uint32_t> out;
    if (!w) {
        *reason = si.first_unsupported;
        return out;
    }
    out.assign(w, w + count);
    free(w);
    return out;
}

std::vector<uint32_t> inputs()
{
    static const uint32_t v[16] = {
        0,          1,          0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 31,         32,         33,
        0x3F800000, 0xC0200000, 0x10000,    0x12345678, 0x89ABCDEF, 0x7F800000, 0x80000001, 2};
    std::vector<uint32_t> in(N * GROUPS * 8);
    // Register k walks the table in steps of k + 1 from offset 5k, so operand pairs vary between
    // invocations. Invocation 2 gets R0 = v[2] = 0xFFFFFFFF and R1 = v[9] = 0xC0200000. R6 meets
    // each of the 16 values because its step, 7, is odd; invocation 8 gives it 32, the edge case
    // for shifts.
    for (uint32_t i = 0; i < N * GROUPS; i++)
        for (uint32_t k = 0; k < 8; k++)
            in[i * 8 + k] = v[(i * (k + 1) + k * 5) % 16];
    return in;
}

// Returns an empty string on success and otherwise the validator's or the harness's message, in
// which case out is left untouched. Validation comes first, so an invalid module never reaches the
// driver.
std::string run(const std::vector<uint32_t> &words, std::vector<uint32_t> &out)
{
    std::string val = spv_validate(words.data(), words.size());
    if (!val.empty())
        return "spirv-val: " + val;
    std::vector<uint32_t> cbuf(16384, 0);
    cbuf[BASE_WORD / 4] = BASE;
    cbuf[0x200 / 4] = 0x40400000; // 3.0, read by the constant forms
    cbuf[0x200 / 4 + 1] = 7;
    // Each invocation owns 16 words: 8 inputs, then 8 that start at zero and receive R8..R15. An
    // invocation that exits before the stores leaves those zeros behind.
    std::vector<uint32_t> in = inputs(), mem(N * GROUPS * 16, 0);
    for (uint32_t i = 0; i < N * GROUPS; i++)
        std::copy_n(&in[i * 8], 8, &mem[i * 16]);
    std::vector<VkhBuffer> bufs = {{0, true, cbuf}, {18, false, mem}};
    std::string err = vkh_run_compute(words, bufs, GROUPS);
    if (!err.empty())
        return err;
    // The list holds its own copy of mem, so the results are read from the list and not from mem.
    out = bufs[1].data;
    return "";
}

// Takes a byte offset like the ones run() fills: 0x204 becomes word 0x81, which holds 7.
MI cb(MI m, uint32_t byte)
{
    return m.cbuf(0, byte / 4);
}

TEST(ComputeDirect, StraightLineKernelsMatchTheGeneralTranslator)
{
    struct Kernel {
        const char *name;
        std::vector<uint64_t> body;
    };
    // Bodies keep to R8 and above for results, and frame() stores R8..R15 whether a body wrote
    // them or not, so unwritten registers are compared too. In the guarded kernel, P3 makes some
    // invocations leave early, and their output words must stay zero under both translators.
    const Kernel kernels[] = {
        {"moves and block ids",
         {I(O_MOV_R).d(8).b(0).f(39, 4, 15), movi(9, 0xDEADBEEF),
          cb(I(O_MOV_C).d(10), 0x204).f(39, 4, 1), I(O_S2R).d(11).f(20, 8, 37),
          I(O_S2R).d(12).f(20, 8, 34)}},
        {"IADD.CC then IADD.X: a 64-bit sum",
         {I(O_IADD_R).d(8).a(0).b(2).f(47, 1, 1), I(O_IADD_R).d(9).a(1).b(3).f(43, 1, 1),
          I(O_IADD32I).d(10).a(4).imm32(0x80000001).f(52, 1, 1),
          I(O_IADD32I).d(11).a(5).imm32(0x7FFFFFFF).f(53, 1, 1)}},
        {"IADD negations: one, the other, both (a + b + 1), with and without CC",
         {I(O_IADD_R).d(8).a(0).b(1).f(48, 2, 1), I(O_IADD_R).d(9).a(0).b(1).f(48, 2, 2),
          I(O_IADD_R).d(10).a(0).b(1).f(48, 2, 3),
          I(O_IADD_R).d(11).a(0).b(1).f(48, 2, 1).f(47, 1, 1),
          I(O_IADD_R).d(12).a(2).b(3).f(43, 1, 1), cb(I(O_IADD_C).d(13).a(2), 0x204),
          imm(I(O_IADD_I).d(14).a(3), 0xFFFFFFF0u)}},
        {"ISCADD forms and SHL at and past 32",
         {I(O_ISCADD_R).d(8).a(0).b(1).f(39, 5, 3), cb(I(O_ISCADD_C).d(9).a(2), 0x204).f(39, 5, 31),
          I(O_ISCADD_R).d(10).a(0).b(1).f(39, 5, 4).f(47, 1, 1).f(48, 2, 2),
          I(O_SHL_R).d(11).a(0).b(5), I(O_SHL_R).d(12).a(0).b(6),
          I(O_SHL_R).d(13).a(0).b(6).f(39, 1, 1), imm(I(O_SHL_I).d(14).a(1), 33).f(39, 1, 1),
          cb(I(O_SHL_C).d(15).a(1), 0x204)}},
        {"ISETP, ISET and guarded instructions, a guarded EXIT",
         {isetp(0, 0, 1, 1),
          I(O_ISETP_R).f(3, 3, 1).f(0, 3, 2).a(2).b(3).f(49, 3, 3).f(48, 1, 1).f(39, 3, 0).f(45, 2,
                                                                                             1),
          movi(8, 1), movi(8, 2).p(0), movi(9, 3).p(1, true), movi(10, 4).p(2),
          I(O_ISET_R).d(11).a(0).b(2).f(49, 3, 6).f(39, 3, 7),
          I(O_ISET_R).d(12).a(3).b(1).f(49, 3, 5).f(44, 1, 1).f(39, 3, 7),
          imm(I(O_ISETP_I).f(3, 3, 3).f(0, 3, 7).a(4).f(49, 3, 2).f(39, 3, 7), 33), I(O_EXIT).p(3),
          movi(13, 0x55), movi(14, 0x66).p(7, true), I(O_DEPBAR)}},
        {"FMUL and FFMA forms with negations",
         {I(O_FMUL_R).d(8).a(0).b(1), cb(I(O_FMUL_C).d(9).a(1), 0x200).f(48, 1, 1),
          I(O_FMUL_I).d(10).a(2).f(20, 19, 0x40400).f(56, 1, 1),
          I(O_FFMA_R).d(11).a(0).b(1).c(2).f(48, 1, 1),
          cb(I(O_FFMA_RC).d(12).a(0).c(1), 0x200).f(49, 1, 1),
          cb(I(O_FFMA_CR).d(13).a(0).c(1), 0x200), I(O_FFMA_I).d(14).a(3).c(2).f(20, 19, 0x3F000)}},
    };
    for (const Kernel &k : kernels) {
        Direct d = direct(frame(k.body));
        ASSERT_FALSE(d.words.empty()) << k.name << ": declined with " << d.si.first_unsupported;
        std::string reason;
        // The NOP changes no result, but it makes the direct translator decline the program. The
        // check on the next line proves that, since without it the comparison could set the direct
        // translator against itself.
        MProg forced = frame(k.body, true);
        EXPECT_TRUE(direct(forced).words.empty()) << k.name;
        std::vector<uint32_t> g = general(forced, &reason);
        ASSERT_FALSE(g.empty()) << k.name << ": " << reason;
        std::vector<uint32_t> out_d, out_g;
        ASSERT_EQ(run(d.words, out_d), "") << k.name;
        ASSERT_EQ(run(g, out_g), "") << k.name;
        int bad = 0;
        // The comparison runs over the whole buffer, inputs included, so a store to a wrong
        // address shows up as well. It stops after four mismatches to keep the log of a broken
        // kernel short.
        for (size_t i = 0; i < out_d.size() && bad < 4; i++)
            if (out_d[i] != out_g[i]) {
                ADD_FAILURE() << k.name << ": word " << i << " direct 0x" << std::hex << out_d[i]
                              << ", general 0x" << out_g[i];
                bad++;
            }
    }
}

TEST(ComputeDirect, MemoryBarriersAtBothLevels)
{
    Direct d = direct(frame({I(O_MEMBAR).f(8, 2, 1), I(O_IADD_R).d(8).a(0).b(1), I(O_MEMBAR)}));
    ASSERT_FALSE(d.words.empty()) << d.si.first_unsupported;
    std::vector<uint32_t> out;
    ASSERT_EQ(run(d.words, out), "");
    std::vector<uint32_t> in = inputs();
    // The expected sum is computed here, without the general translator. Word 8 of a record is R8,
    // and the unsigned addition wraps as IADD does.
    for (uint32_t i = 0; i < N * GROUPS; i++)
        ASSERT_EQ(out[i * 16 + 8], in[i * 8] + in[i * 8 + 1]) << i;
    // Correct sums do not prove that a barrier was emitted, as no invocation reads another's data.
    // The disassembly is searched for that reason.
    std::string dis = spv_disassemble(d.words.data(), d.words.size());
    EXPECT_NE(dis.find("OpMemoryBarrier"), std::string::npos);
}

TEST(ComputeDirect, DescriptionOfATakenProgram)
{
    MProg p = frame({I(O_IADD_R).d(8).a(0).b(1), cb(I(O_IADD_C).d(9).a(0), 0x204)});
    Direct d = direct(p);
    ASSERT_FALSE(d.words.empty());
    EXPECT_EQ(d.si.stage, 5);
    EXPECT_EQ(d.si.cbuf_mask, 1u);
    // The highest constant read is the word at 0x204, which ends at 0x208; the expected bound is
    // that end rounded up to 16 bytes.
    EXPECT_EQ(d.si.cbuf_max[0], 0x210u);
    // Both loads and both stores go through one base, so one global buffer is listed. Its bit in
    // the write mask comes from the stores in frame().
    EXPECT_EQ(d.si.ngbuf, 1);
    EXPECT_EQ(d.si.gbuf_cbuf_off[0], BASE_WORD);
    EXPECT_EQ(d.si.gbuf_wmask, 1u);
    EXPECT_EQ(d.si.cs_local[0], N);
    EXPECT_EQ(d.si.shared_size, 64);
    EXPECT_EQ(d.si.ntex, 0);
    EXPECT_EQ(d.si.unsupported, 0);
}

TEST(ComputeDirect, ProgramsItDeclinesAndWhy)
{
    struct Row {
        const char *name;
        MProg program;
        const char *reason;
    };
    // R5 is never loaded from a constant buffer, so the load has no base that could be named.
    MProg untagged;
    untagged.emit(I(O_LDG).d(8).a(5).f(48, 3, 4));
    untagged.emit(I(O_EXIT));
    // A 128-bit load fills four registers, here R252 to R255, and R255 is the zero register.
    MProg wide;
    wide.emit(I(O_MOV_C).d(30).cbuf(0, BASE_WORD / 4).f(39, 4, 15));
    wide.emit(I(O_LDG).d(252).a(30).f(48, 3, 6));
    wide.emit(I(O_EXIT));
    // Each pass loads R30 from another constant offset, which makes a new base each time. The
    // seventeenth LDG is the 34th instruction and sits at word 55, because a scheduling word
    // precedes each three instructions; its offset 0x210 plus one is the tag 529 in the expected
    // reason.
    MProg bases;
    for (uint32_t i = 0; i < 17; i++) {
        bases.emit(I(O_MOV_C).d(30).cbuf(0, (0x110 + 16 * i) / 4).f(39, 4, 15));
        bases.emit(I(O_LDG).d(8).a(30).f(48, 3, 4));
    }
    bases.emit(I(O_EXIT));
    // The reasons are compared as exact text, positions and tags included, so a change in wording
    // or in instruction numbering has to be made here too. The FTZ row mixes flushing and plain
    // arithmetic, which one execution mode for the whole module cannot express.
    const Row rows[] = {
        {"an instruction outside its set", frame({I(O_NOP)}), "NOP"},
        {"a saturating FMUL", frame({I(O_FMUL_R).d(8).a(0).b(1).f(50, 1, 1)}), "FMUL"},
        {"a constant buffer past 17", frame({I(O_MOV_C).d(8).cbuf(18, 0).f(39, 4, 15)}),
         "constant buffer index"},
        {"FMUL.FTZ beside a plain FFMA",
         frame({I(O_FMUL_R).d(8).a(0).b(1).f(44, 1, 1), I(O_FFMA_R).d(9).a(0).b(1).c(2)}),
         "compute control flow or FP32 mode"},
        {"a load through an untracked register", untagged, "LDG at 11 R5 tag 0"},
        {"LDG.128 into R252", wide, "global memory register range"},
        {"a seventeenth global base", bases, "LDG at 55 R30 tag 529"},
        {"a lane-masked MOV", frame({I(O_MOV_R).d(8).b(0).f(39, 4, 3)}), "MOV"},
        {"an S2R of the lane id", frame({I(O_S2R).d(8).f(20, 8, 0)}), "S2R"},
    };
    for (const Row &r : rows) {
        Direct d = direct(r.program);
        EXPECT_TRUE(d.words.empty()) << r.name;
        EXPECT_STREQ(d.si.first_unsupported, r.reason) << r.name;
    }

    // Sixteen bases are taken.
    MProg sixteen;
    // This is the accepted side of the limit. The bases are stored to instead of loaded from, so
    // the write mask must have its low sixteen bits set.
    for (uint32_t i = 0; i < 16; i++) {
        sixteen.emit(I(O_MOV_C).d(30).cbuf(0, (0x110 + 16 * i) / 4).f(39, 4, 15));
        sixteen.emit(I(O_STG).d(8).a(30).f(48, 3, 4));
    }
    sixteen.emit(I(O_EXIT));
    Direct d = direct(sixteen);
    ASSERT_FALSE(d.words.empty()) << d.si.first_unsupported;
    EXPECT_EQ(d.si.ngbuf, 16);
    EXPECT_EQ(d.si.gbuf_wmask, 0xFFFFu);
    EXPECT_EQ(spv_validate(d.words.data(), d.words.size()), "");

    // LDG.128 into R248 loads R248 to R251.
    MProg into248;
    into248.emit(I(O_MOV_C).d(30).cbuf(0, BASE_WORD / 4).f(39, 4, 15));
    into248.emit(I(O_LDG).d(248).a(30).f(48, 3, 6));
    into248.emit(I(O_EXIT));
    EXPECT_FALSE(direct(into248).words.empty());

    // A program longer than the compute window.
    MProg longp;
    // The loop runs to at least 8211 words, or 65688 bytes. The 70000 bytes passed below are more
    // than that, so the length of the program is what gets refused and not the end of the buffer.
    while (longp.w.size() < 65624 / 8 + 8)
        longp.emit(I(O_DEPBAR));
    EXPECT_TRUE(direct(longp, 1, 70000).words.empty());
    EXPECT_STREQ(direct(longp, 1, 70000).si.first_unsupported, "compute program length");

    // Flushing the device cannot do by execution mode is left to the general translator.
    MProg ftz = frame({I(O_FMUL_R).d(8).a(0).b(1).f(44, 1, 1)});
    EXPECT_TRUE(direct(ftz, 0).words.empty());
    EXPECT_FALSE(direct(ftz, 1).words.empty());

    // Arguments it declines at once, without a reason.
    std::vector<uint8_t> bytes = frame({}).bytes();
    ShaderInfo si = compute_info(0);
    uint32_t count = 0;
    EXPECT_EQ(shader_compute_to_spirv(bytes.data(), 0x10000, &si, &count, 1, 1), nullptr);
    // The valid local size has to be restored, or the calls below would be refused for the zero
    // size and not for their own bad argument.
    si = compute_info();
    // The first instruction is word 11 and ends at byte 96, so 95 bytes hold no complete
    // instruction.
    EXPECT_EQ(shader_compute_to_spirv(bytes.data(), 95, &si, &count, 1, 1), nullptr);
    EXPECT_EQ(shader_compute_to_spirv(nullptr, 0x10000, &si, &count, 1, 1), nullptr);
    EXPECT_EQ(shader_compute_to_spirv(bytes.data(), 0x10000, &si, nullptr, 1, 1), nullptr);
}

TEST(ComputeDirect, HandOverToTheGeneralTranslator)
{
    // Declined programs are translated by the general path, and no reason of the direct
    // translator reaches the caller.
    const MProg handed[] = {
        frame({I(O_FMUL_R).d(8).a(0).b(1).f(44, 1, 1), I(O_FFMA_R).d(9).a(0).b(1).c(2)}),
        frame({I(O_NOP), I(O_POPC_R).d(8).b(0)}),
    };
    for (const MProg &p : handed) {
        std::string reason;
        std::vector<uint32_t> g = general(p, &reason);
        ASSERT_FALSE(g.empty()) << reason;
        EXPECT_EQ(spv_validate(g.data(), g.size()), "");
    }
    // A zero local size never reaches the general translator.
    std::vector<uint8_t> bytes = frame({}).bytes();
    ShaderInfo si = compute_info(0);
    uint32_t count = 0;
    EXPECT_EQ(shader_to_spirv(bytes.data(), 0x10000, 5, &si, &count, 1, 1, 1, 1), nullptr);
    EXPECT_EQ(si.unsupported, 1);
    EXPECT_STREQ(si.first_unsupported, "compute local size");
}

TEST(ComputeDirect, RandomProgramsGiveValidModulesOrReasons)
{
    const int ids[] = {
        O_FMUL_R,   O_FMUL_C,  O_FMUL_I,  O_FFMA_R,  O_FFMA_RC, O_FFMA_CR, O_FFMA_I,   O_MOV_R,
        O_MOV_C,    O_MOV32I,  O_IADD_R,  O_IADD_C,  O_IADD_I,  O_IADD32I, O_ISCADD_R, O_ISCADD_C,
        O_ISCADD_I, O_ISETP_R, O_ISETP_C, O_ISETP_I, O_ISET_R,  O_ISET_C,  O_ISET_I,   O_SHL_R,
        O_SHL_C,    O_SHL_I,   O_S2R,     O_LDG,     O_STG,     O_MEMBAR,  O_DEPBAR,   O_EXIT};
    // A fixed start makes the xorshift sequence, and so the test, repeatable. It must not be zero,
    // as xorshift would then return zero for ever.
    uint64_t x = 0x243F6A8885A308D3ull;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    auto with_base = [](uint64_t w) {
        MProg p;
        p.emit(I(O_MOV_C).d(30).cbuf(0, BASE_WORD / 4).f(39, 4, 15));
        p.emit(w);
        p.emit(I(O_EXIT));
        return p;
    };
    // Random fields under each opcode, kept when the word alone is taken (R30 holds a base
    // and keeps it).
    std::vector<std::vector<uint64_t>> pool;
    for (int id : ids) {
        const char *pat = patterns[masm_row(id)].pattern;
        // The pattern describes the top 16 bits of the word, its first character being bit 63.
        // Those fixed bits come from the assembled opcode and the rest are random.
        uint64_t fixed = 0;
        for (int b = 0; b < 16; b++)
            if (pat[b] != '-')
                fixed |= 1ull << (63 - b);
        uint64_t base = I(id).w;
        std::vector<uint64_t> words;
        for (int tries = 0; tries < 4000 && words.size() < 6; tries++) {
            MI m{(base & fixed) | (next() & ~fixed)};
            // Memory instructions must address through R30 to be taken at all. Other words that
            // would write R30 are turned to R29, so that they do not destroy the base for
            // instructions after them.
            if (id == O_LDG || id == O_STG)
                m.a(30);
            else if ((m.w & 0xFF) == 30)
                m.d(29);
            // Random free bits can turn a word into another instruction: an EXIT whose test field
            // comes out as 0x1C decodes as NOP. Such words are dropped so that each pool entry
            // keeps its opcode.
            if (!decode(m.w) || decode(m.w)->id != id)
                continue;
            if (!direct(with_base(m), 1, 256).words.empty())
                words.push_back(m.w);
        }
        ASSERT_FALSE(words.empty()) << patterns[masm_row(id)].name;
        pool.push_back(words);
    }
    int taken = 0;
    for (int seed = 0; seed < 100; seed++) {
        MProg p;
        p.emit(I(O_MOV_C).d(30).cbuf(0, BASE_WORD / 4).f(39, 4, 15));
        for (int k = 0; k < 12; k++) {
            // The opcode is drawn first and a word of it second, so an opcode with few accepted
            // words is as likely as the others.
            const std::vector<uint64_t> &words = pool[next() % pool.size()];
            p.emit(words[next() % words.size()]);
        }
        p.emit(I(O_EXIT));
        Direct d = direct(p, 1, 512);
        // Words that are taken alone may still be declined together, for example when their FP32
        // modes differ. That is fine as long as a reason is given.
        if (d.words.empty()) {
            EXPECT_NE(d.si.first_unsupported[0], 0) << "seed " << seed;
            continue;
        }
        taken++;
        EXPECT_EQ(spv_validate(d.words.data(), d.words.size()), "") << "seed " << seed;
    }
    // Without this bound the test would pass even if each program were declined.
    EXPECT_GT(taken, 30);
}

TEST(ComputeDirect, AnUnguardedExitFirstLeavesOneBlock)
{
    MProg p;
    p.emit(I(O_EXIT));
    p.emit(I(O_IADD_R).d(8).a(0).b(1));
    p.emit(I(O_EXIT));
    Direct d = direct(p);
    ASSERT_FALSE(d.words.empty());
    EXPECT_EQ(spv_validate(d.words.data(), d.words.size()), "");
    std::string dis = spv_disassemble(d.words.data(), d.words.size());
    size_t labels = 0;
    for (size_t at = dis.find("OpLabel"); at != std::string::npos; at = dis.find("OpLabel", at + 1))
        labels++;
    // The code after the EXIT can never run, so neither a second block nor the addition may appear
    // in the module.
    EXPECT_EQ(labels, 1u) << dis;
    EXPECT_EQ(dis.find("OpIAdd"), std::string::npos) << dis;
}

} // namespace

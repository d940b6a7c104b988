// Program analysis on assembled programs: registers written, reaching definitions, flow
// targets, indirect-branch tables, dual vertex programs and control-stack targets.
#include "nx/gpu/shader/analysis.h"

#include "nx/gpu/shader/masm.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// Assembles an unguarded MOV32I that writes v to Rd. The f arguments are bit position, width and
// value, so this one puts 15 in the four bits at bit 12.
MI mov32(uint32_t d, uint32_t v)
{
    return I(O_MOV32I).d(d).imm32(v).f(12, 4, 15);
}
// The register form has its four-bit field at bit 39 instead of bit 12. The tests use it as the
// reader of a register.
MI movr(uint32_t d, uint32_t src)
{
    return I(O_MOV_R).d(d).b(src).f(39, 4, 15);
}

TEST(ShaderAnalysis, RegistersWritten)
{
    // The size field sits at a different bit in different opcodes: 48 for LDG and LDC, 53 for LD,
    // 49 for ATOM. For TEX the number of set mask bits counts, not their places: 0xB has three, so
    // R20 to R22 are written without a gap.
    struct Case {
        const char *name;
        uint64_t w;
        std::vector<uint32_t> regs; // exactly these among R0..R254
    } cases[] = {
        {"MOV32I", mov32(5, 1), {5}},
        {"RZ is never written", mov32(255, 1), {}},
        {"ISETP writes a predicate only", I(O_ISETP_R).d(3), {}},
        {"BRA", I(O_BRA).d(3), {}},
        {"a 64-bit F2F", I(O_F2F_R).d(8).f(8, 2, 3), {8, 9}},
        {"LDG of 128 bits", I(O_LDG).d(4).f(48, 3, 6), {4, 5, 6, 7}},
        {"LDC of 64 bits", I(O_LDC).d(4).f(48, 3, 5), {4, 5}},
        {"LD size field", I(O_LD).d(4).f(53, 3, 5), {4, 5}},
        {"ALD of three components", I(O_ALD).d(10).f(47, 2, 2), {10, 11, 12}},
        {"ATOM of 64 bits", I(O_ATOM).d(2).f(49, 3, 5), {2, 3}},
        {"TEX by its component mask", I(O_TEX).d(20).f(31, 4, 0xB), {20, 21, 22}},
        {"DADD", I(O_DADD_R).d(6), {6, 7}},
        {"SUATOM size 2", I(O_SUATOM).d(6).f(51, 3, 2), {6, 7}},
        {"SULD raw 128 bits", I(O_SULD).d(0).f(52, 1, 1).f(20, 3, 6), {0, 1, 2, 3}},
        {"TEXS with two destinations, 32-bit",
         I(O_TEXS).d(1).f(28, 8, 9).f(50, 3, 4).f(59, 1, 1),
         {1, 2, 9, 10}},
        {"TEXS with half results", I(O_TEXS).d(1).f(28, 8, 9).f(50, 3, 1), {1, 9}},
        {"TLD4S with half results", I(O_TLD4S).d(1).f(28, 8, 7).f(55, 1, 1), {1, 7}},
        {"TLD4S", I(O_TLD4S).d(1).f(28, 8, 255), {1, 2}},
    };
    for (const Case &c : cases) {
        const Op *op = decode(c.w);
        ASSERT_NE(op, nullptr) << c.name;
        std::vector<uint32_t> got;
        // Asks about every register number, 255 included, so a register reported by mistake fails
        // the case just as a missing one does.
        for (uint32_t r = 0; r < 256; r++)
            if (shader_writes_reg(c.w, op->id, r))
                got.push_back(r);
        EXPECT_EQ(got, c.regs) << c.name;
    }
}

TEST(ShaderAnalysis, TexsOutputs)
{
    // The same selector means different components depending on the second destination. With d1
    // 255, selector 3 puts component 3 alone in R4; with d1 8 it puts components 1 and 2 in R4 and
    // R5, and component 3 in R8.
    struct Case {
        uint32_t d1, sel;
        std::vector<std::pair<uint32_t, int>> pairs;
    } cases[] = {
        {255, 0, {{4, 0}}},
        {255, 3, {{4, 3}}},
        {255, 5, {{4, 0}, {5, 3}}},
        {255, 7, {{4, 2}, {5, 3}}},
        {8, 1, {{4, 0}, {5, 1}, {8, 3}}},
        {8, 3, {{4, 1}, {5, 2}, {8, 3}}},
        {8, 4, {{4, 0}, {5, 1}, {8, 2}, {9, 3}}},
    };
    for (const Case &c : cases) {
        uint32_t regs[4];
        int comps[4];
        int k = texs_outputs(I(O_TEXS).d(4).f(28, 8, c.d1).f(50, 3, c.sel), regs, comps);
        std::vector<std::pair<uint32_t, int>> got;
        // Only the first k entries are read, since the arrays are not initialised and the rest may
        // hold nothing meaningful.
        for (int j = 0; j < k; j++)
            got.push_back({regs[j], comps[j]});
        EXPECT_EQ(got, c.pairs) << "d1 " << c.d1 << " sel " << c.sel;
    }
}

TEST(ShaderAnalysis, ReachingDefinitions)
{
    // Each make function builds a program and reports the word index of the use and the register
    // to trace. The first instruction lands at index 11, after ten header words and the scheduling
    // word at 10, which is why many cases want 11.
    struct Case {
        const char *name;
        MProg (*make)(int64_t *use, uint32_t *reg);
        int64_t want; // -1: none; else the index of the writer
    };
    static const Case cases[] = {
        {"the write just before",
         [](int64_t *use, uint32_t *reg) {
             MProg p;
             p.emit(mov32(1, 5));
             *use = p.emit(movr(2, 1));
             *reg = 1;
             p.emit(I(O_EXIT));
             return p;
         },
         11},
        {"the latest of two writes",
         [](int64_t *use, uint32_t *reg) {
             MProg p;
             p.emit(mov32(1, 5));
             p.emit(mov32(1, 6));
             *use = p.emit(movr(2, 1));
             *reg = 1;
             return p;
         },
         12},
        {"a loop head joins a later path",
         [](int64_t *use, uint32_t *reg) {
             MProg p;
             p.emit(mov32(1, 5));
             p.emit(mov32(3, 6));
             *use = p.emit(movr(2, 1));
             *reg = 1;
             // Word 11 is still the only writer of R1, but the branch back makes the use a join
             // with a path from later code, so the expected answer is none.
             p.emit_to(I(O_BRA).p(0), *use);
             p.emit(I(O_EXIT));
             return p;
         },
         -1},
        {"a forward branch from between writer and use",
         [](int64_t *use, uint32_t *reg) {
             MProg p;
             p.emit(mov32(1, 5));
             // Both the taken branch and the fall-through come after the writer at 11, so the join
             // at the use does not hide it. The target is patched in later because the index of
             // the use is not known yet.
             int64_t bra = p.emit(I(O_BRA).p(0));
             p.emit(mov32(3, 1));
             *use = p.emit(movr(2, 1));
             p.retarget(bra, *use);
             *reg = 1;
             p.emit(I(O_EXIT));
             return p;
         },
         11},
        {"a guarded writer with the use's guard",
         [](int64_t *use, uint32_t *reg) {
             MProg p;
             // Writer and use share guard P2, which does not change between them, so whenever the
             // use runs the write has run too.
             p.emit(mov32(1, 5).p(2));
             *use = p.emit(movr(2, 1).p(2));
             *reg = 1;
             return p;
         },
         11},
        {"a guarded writer, unguarded use",
         [](int64_t *use, uint32_t *reg) {
             MProg p;
             // If P2 is false, the use still runs and sees an older R1, so this writer alone does
             // not define the value.
             p.emit(mov32(1, 5).p(2));
             *use = p.emit(movr(2, 1));
             *reg = 1;
             return p;
         },
         -1},
        {"a guarded writer with a predicate written in between",
         [](int64_t *use, uint32_t *reg) {
             MProg p;
             p.emit(mov32(1, 5).p(2));
             // P2 may change here, so equal guards on the two moves no longer mean that both run
             // together.
             p.emit(I(O_ISETP_R).d(2));
             *use = p.emit(movr(2, 1).p(2));
             *reg = 1;
             return p;
         },
         -1},
        {"a wide write that only covers the register",
         [](int64_t *use, uint32_t *reg) {
             MProg p;
             // Size 5 writes R4 and R5. The traced register R5 is only the upper half, and a
             // writer counts here only when its destination is the register itself.
             p.emit(I(O_LDG).d(4).f(48, 3, 5));
             *use = p.emit(movr(2, 5));
             *reg = 5;
             return p;
         },
         -1},
        {"an unreadable jump anywhere",
         [](int64_t *use, uint32_t *reg) {
             MProg p;
             p.emit(mov32(1, 5));
             *use = p.emit(movr(2, 1));
             *reg = 1;
             // The target of this jump cannot be read, so it could land between writer and use.
             // Its place after the use does not help.
             p.emit(I(O_JMP));
             return p;
         },
         -1},
        {"a word that does not decode in between",
         [](int64_t *use, uint32_t *reg) {
             MProg p;
             p.emit(mov32(1, 5));
             // What this word writes or where it jumps is unknown, so the search may not step over
             // it.
             p.emit(~0ull);
             *use = p.emit(movr(2, 1));
             *reg = 1;
             return p;
         },
         -1},
    };
    for (const Case &c : cases) {
        int64_t use = 0;
        uint32_t reg = 0;
        MProg p = c.make(&use, &reg);
        std::vector<uint64_t> w = p.words();
        EXPECT_EQ(direct_reaching_def(w.data(), static_cast<int64_t>(w.size()), use, reg), c.want)
            << c.name;
    }
}

// The bank is widened to 64 bits before the shift, so it fills the upper half of the key and
// cannot collide with an offset.
std::map<uint64_t, uint32_t> g_cb; // (bank << 32 | offset) -> word

// Stands in for the constant buffer reader. A word absent from g_cb returns 0 and leaves *out
// alone, which is how the tests mark the end of a table.
int cb_read(uint32_t bank, uint32_t offset, uint32_t *out)
{
    auto it = g_cb.find(static_cast<uint64_t>(bank) << 32 | offset);
    if (it == g_cb.end())
        return 0;
    *out = it->second;
    return 1;
}

// Installs the global hook for one test. The destructor also runs when an ASSERT returns early, so
// neither the hook nor the words leak into the next test.
struct CbReader {
    CbReader() { g_shader_cb_read = cb_read; }
    ~CbReader()
    {
        g_shader_cb_read = nullptr;
        g_cb.clear();
    }
};

// IMNMX R2 = min(R1, bound); SHL R3 = R2 << 2; LDC R4 = c[1][R3 + 0x10]; BRX R4.
MProg brx_program(bool clamp, uint32_t bound, int64_t *brx)
{
    MProg p;
    uint32_t index = 255;
    if (clamp) {
        // With bound 5 the index runs from 0 to 5, the shift turns it into 0 to 20, and the LDC
        // reads offsets 0x10 to 0x24, six entries in all.
        p.emit(I(O_IMNMX_I).d(2).a(1).f(20, 19, bound));
        p.emit(I(O_SHL_I).d(3).a(2).f(20, 5, 2));
        index = 3;
    }
    p.emit(I(O_LDC).d(4).a(index).f(48, 3, 4).f(36, 5, 1).f(20, 16, 0x10));
    *brx = p.emit(I(O_BRX).a(4));
    // Fills the space after the BRX with instructions, so that the table entries have valid words
    // to point at.
    for (int k = 0; k < 70; k++)
        p.emit(I(O_EXIT));
    return p;
}

TEST(ShaderAnalysis, IndirectBranchTables)
{
    CbReader reader;
    // Captures brx by reference, so it follows the later programs as well. With the BRX at 15,
    // target 17 becomes (17 - 15 - 1) * 8 = 8.
    int64_t brx = 0;
    // Entries are byte offsets from the word after the BRX.
    auto entry = [&](int64_t target) { return static_cast<uint32_t>((target - brx - 1) * 8); };
    MProg p = brx_program(true, 5, &brx);
    std::vector<uint64_t> w = p.words();
    int64_t n = static_cast<int64_t>(w.size());
    // The list leaves out brx + 3, a scheduling word, so these targets come back unchanged.
    const int64_t want[6] = {brx + 1, brx + 2, brx + 4, brx + 5, brx + 6, brx + 9};
    for (int k = 0; k < 6; k++)
        g_cb[1ull << 32 | (0x10 + 4 * k)] = entry(want[k]);
    g_cb[1ull << 32 | (0x10 + 4 * 6)] = entry(brx + 10); // past the bound: not read
    uint32_t t[64];
    // The clamp is inclusive: bound 5 means six entries, and the valid seventh must not be
    // counted.
    ASSERT_EQ(shader_brx_targets(w.data(), brx, n, t, 64), 6);
    for (int k = 0; k < 6; k++)
        EXPECT_EQ(t[k], static_cast<uint32_t>(want[k]));

    // A scheduling-word target moves on by one.
    ASSERT_TRUE(shader_is_sched(brx + 3));
    g_cb[1ull << 32 | 0x10] = entry(brx + 3);
    ASSERT_EQ(shader_brx_targets(w.data(), brx, n, t, 64), 6);
    EXPECT_EQ(t[0], static_cast<uint32_t>(brx + 4));
    g_cb[1ull << 32 | 0x10] = entry(want[0]);

    // A fourth entry that is not a multiple of 8 fails the bounded table.
    g_cb[1ull << 32 | 0x1C] = entry(want[3]) + 4;
    // A table with a known bound has to be valid throughout. One bad entry fails it instead of
    // shortening it to three targets.
    EXPECT_EQ(shader_brx_targets(w.data(), brx, n, t, 64), -1);
    g_cb[1ull << 32 | 0x1C] = entry(want[3]);
    // A bound at or above max fails; a smaller max is not enough for the bound either.
    EXPECT_EQ(shader_brx_targets(w.data(), brx, n, t, 5), -1);

    // Without a clamp the entries are read until the first invalid one.
    MProg q;
    q.emit(I(O_NOP)); // the table walk never looks at index 11
    q.emit(I(O_LDC).d(4).f(48, 3, 4).f(36, 5, 1).f(20, 16, 0x10));
    brx = q.emit(I(O_BRX).a(4));
    for (int k = 0; k < 8; k++)
        q.emit(I(O_EXIT));
    w = q.words();
    n = static_cast<int64_t>(w.size());
    g_cb.clear();
    // The BRX is at 13 and 14 is a scheduling word, so 15 is the first possible target. The fourth
    // entry is absent from g_cb, which ends the table at three.
    const uint32_t open_targets[3] = {15, 16, 17};
    for (int k = 0; k < 3; k++)
        g_cb[1ull << 32 | (0x10 + 4 * k)] = entry(open_targets[k]);
    ASSERT_EQ(shader_brx_targets(w.data(), brx, n, t, 64), 3);
    EXPECT_EQ(std::vector<uint32_t>(t, t + 3),
              std::vector<uint32_t>(open_targets, open_targets + 3));
    g_cb.clear();
    EXPECT_EQ(shader_brx_targets(w.data(), brx, n, t, 64), -1); // none at all

    // A branch into the stretch between the LDC and the BRX.
    MProg r;
    // The branch goes to the NOP after the LDC, so the BRX can be reached without R4 having been
    // loaded from the table.
    int64_t bra = r.emit(I(O_BRA).p(0));
    int64_t ldc = r.emit(I(O_LDC).d(4).f(48, 3, 4).f(36, 5, 1));
    int64_t mid = r.emit(I(O_NOP));
    brx = r.emit(I(O_BRX).a(4));
    r.emit(I(O_EXIT));
    r.retarget(bra, mid);
    (void)ldc;
    w = r.words();
    // Entry 0 is a valid target, the word after the BRX. The failure below therefore comes from
    // the branch and not from missing table data.
    g_cb[1ull << 32 | 0] = 0;
    EXPECT_EQ(shader_brx_targets(w.data(), brx, static_cast<int64_t>(w.size()), t, 64), -1);
    g_shader_cb_read = nullptr;
    EXPECT_EQ(shader_brx_targets(w.data(), brx, static_cast<int64_t>(w.size()), t, 64), -1);
}

TEST(ShaderAnalysis, FlowTargets)
{
    // A return of -1 means the targets cannot be known, as for JMP, while 0 means there are none
    // to follow here, as for RET. Callers must keep the two apart.
    MProg p;
    int64_t cal = p.emit(I(O_CAL));
    int64_t pcnt = p.emit(I(O_PCNT));
    p.emit(I(O_EXIT));
    int64_t sub = p.emit(I(O_RET));
    p.retarget(cal, sub);
    p.retarget(pcnt, sub);
    int64_t jmp = p.emit(I(O_JMP));
    std::vector<uint64_t> w = p.words();
    int64_t n = static_cast<int64_t>(w.size());
    uint32_t t[64];
    uint8_t f[64];
    ASSERT_EQ(direct_flow_targets(w.data(), n, cal, t, f), 2);
    // For a call the callee comes first with flag 0, then the word after the call with flag 1.
    EXPECT_EQ(t[0], static_cast<uint32_t>(sub));
    EXPECT_EQ(t[1], static_cast<uint32_t>(cal + 1));
    EXPECT_EQ(f[0], 0);
    EXPECT_EQ(f[1], 1);
    ASSERT_EQ(direct_flow_targets(w.data(), n, pcnt, t, f), 1);
    EXPECT_EQ(f[0], 1);
    EXPECT_EQ(direct_flow_targets(w.data(), n, jmp, t, f), -1);
    EXPECT_EQ(direct_flow_targets(w.data(), n, sub, t, f), 0);
}

TEST(ShaderAnalysis, DualVertexProgramsMerge)
{
    MProg a;
    a.header(0, 0xAAAA);
    a.emit(mov32(1, 1));
    // An exit guarded by the negated P3 in the middle of A. Both this one and the final exit must
    // become branches into B, or B would not run on that path.
    a.emit(I(O_EXIT).p(3, true));
    a.emit(mov32(2, 2));
    a.emit(I(O_EXIT)); // index 15: A is 16 words, not a whole bundle past the header
    MProg b;
    b.header(0, 0xBBBB);
    b.emit(mov32(3, 3));
    b.emit(I(O_EXIT));
    std::vector<uint8_t> ab = a.bytes(), bb = b.bytes();
    // The 0xCC fill shows which bytes the merge writes: the padding has to be zeroed explicitly,
    // and a failed merge has to leave everything as it was.
    std::vector<uint8_t> out(0x10000, 0xCC);
    ASSERT_EQ(shader_merge_dual(ab.data(), bb.data(), out.data(), 0x10000), 1);
    // A's 16 words round up to 8 code words; B's code starts at word 18.
    EXPECT_EQ(memcmp(out.data(), bb.data(), 80), 0);
    EXPECT_EQ(shader_word(out.data(), 11), a.w[11]);
    EXPECT_EQ(shader_word(out.data(), 16), 0u); // padding to the bundle
    // B's code moves from word 10 to word 18, so its first instruction goes from 11 to 19.
    EXPECT_EQ(shader_word(out.data(), 19), b.w[11]);
    uint64_t cond = shader_word(out.data(), 12), last = shader_word(out.data(), 15);
    ASSERT_EQ(decode(cond)->id, O_BRA);
    ASSERT_EQ(decode(last)->id, O_BRA);
    // The mask keeps the guard in bits 16 to 19 and also the low five bits, so both must survive
    // the change from EXIT to BRA.
    EXPECT_EQ(cond & 0xF001F, a.w[12] & 0xF001F); // the same guard
    EXPECT_EQ(bra_target(cond, 12), 19);
    EXPECT_EQ(bra_target(last, 15), 19);
    uint32_t len = 0;
    shader_hash(out.data(), 0x10000, &len);
    // The merged program is 18 words up to B's code plus B's 3 code words, 21 in all.
    EXPECT_EQ(len, 21u * 8);

    // The result needs 168 bytes and only 150 are offered. The merge must refuse before it writes
    // a single byte.
    std::vector<uint8_t> small(150, 0xCC);
    EXPECT_EQ(shader_merge_dual(ab.data(), bb.data(), small.data(), 150), 0);
    EXPECT_EQ(small, std::vector<uint8_t>(150, 0xCC));
}

TEST(ShaderAnalysis, ControlStackTargets)
{
    // The pops are pairs of the index of a popping instruction and the target it must resolve to.
    // Cases with ok 0 leave the list empty, so only the return value is checked.
    struct Case {
        const char *name;
        MProg (*make)(std::vector<std::pair<int64_t, int64_t>> *pops);
        int ok;
    };
    static const Case cases[] = {
        {"SSY and SYNC",
         [](std::vector<std::pair<int64_t, int64_t>> *pops) {
             MProg p;
             int64_t ssy = p.emit(I(O_SSY));
             int64_t bra = p.emit(I(O_BRA).p(0));
             int64_t sync1 = p.emit(I(O_SYNC));
             int64_t other = p.emit(mov32(1, 1));
             int64_t sync2 = p.emit(I(O_SYNC));
             int64_t join = p.emit(I(O_EXIT));
             p.retarget(ssy, join);
             p.retarget(bra, other);
             *pops = {{sync1, join}, {sync2, join}};
             return p;
         },
         1},
        {"BRK under PBK and SSY pops past the SSY",
         [](std::vector<std::pair<int64_t, int64_t>> *pops) {
             MProg p;
             int64_t pbk = p.emit(I(O_PBK));
             int64_t ssy = p.emit(I(O_SSY));
             // The SSY entry is on top when BRK runs. BRK has to drop it and take the PBK entry
             // below, which gives 17 and not 16.
             int64_t brk = p.emit(I(O_BRK));
             int64_t sync = p.emit(I(O_SYNC));
             int64_t ssy_t = p.emit(I(O_EXIT));
             int64_t pbk_t = p.emit(I(O_EXIT));
             p.retarget(pbk, pbk_t);
             p.retarget(ssy, ssy_t);
             *pops = {{brk, pbk_t}};
             (void)sync;
             return p;
         },
         1},
        {"PCNT and CONT",
         [](std::vector<std::pair<int64_t, int64_t>> *pops) {
             MProg p;
             int64_t pcnt = p.emit(I(O_PCNT));
             int64_t cont = p.emit(I(O_CONT).p(0));
             p.emit(I(O_EXIT));
             int64_t target = p.emit(I(O_EXIT));
             p.retarget(pcnt, target);
             *pops = {{cont, target}};
             return p;
         },
         1},
        {"two paths with different SSY targets",
         [](std::vector<std::pair<int64_t, int64_t>> *) {
             MProg p;
             int64_t bra = p.emit(I(O_BRA).p(0));
             int64_t ssy1 = p.emit(I(O_SSY));
             int64_t bra2 = p.emit(I(O_BRA));
             int64_t ssy2 = p.emit(I(O_SSY));
             // SYNC is reached with target 17 on top by one path and 19 by the other. It has no
             // single target, so the whole program is refused.
             int64_t join = p.emit(I(O_SYNC));
             int64_t t1 = p.emit(I(O_EXIT));
             int64_t t2 = p.emit(I(O_EXIT));
             p.retarget(bra, ssy2);
             p.retarget(ssy1, t1);
             p.retarget(bra2, join);
             p.retarget(ssy2, t2);
             return p;
         },
         0},
        {"a pop without its push",
         [](std::vector<std::pair<int64_t, int64_t>> *) {
             MProg p;
             p.emit(I(O_SYNC));
             p.emit(I(O_EXIT));
             return p;
         },
         0},
        {"a seventeenth nested SSY",
         [](std::vector<std::pair<int64_t, int64_t>> *) {
             MProg p;
             std::vector<int64_t> at;
             // All the pushes share one target and nothing pops, so nesting depth is the only
             // reason left to fail.
             for (int k = 0; k < 17; k++)
                 at.push_back(p.emit(I(O_SSY)));
             int64_t end = p.emit(I(O_EXIT));
             for (int64_t k : at)
                 p.retarget(k, end);
             return p;
         },
         0},
        {"a call",
         [](std::vector<std::pair<int64_t, int64_t>> *) {
             MProg p;
             // Even a call to a bare RET makes the resolution fail.
             int64_t cal = p.emit(I(O_CAL));
             p.emit(I(O_EXIT));
             int64_t ret = p.emit(I(O_RET));
             p.retarget(cal, ret);
             return p;
         },
         0},
    };
    for (const Case &c : cases) {
        std::vector<std::pair<int64_t, int64_t>> pops;
        MProg p = c.make(&pops);
        std::vector<uint64_t> w = p.words();
        // Starts from a value that is no word index, so a pop left unresolved cannot pass for a
        // resolved one.
        std::vector<uint32_t> out(w.size(), 0xFFFFFFFF);
        ASSERT_EQ(shader_resolve_crs(w.data(), static_cast<int64_t>(w.size()), out.data()), c.ok)
            << c.name;
        for (auto [at, target] : pops)
            EXPECT_EQ(out[at], static_cast<uint32_t>(target)) << c.name << " at " << at;
    }
    // Eleven words hold just the header and the first scheduling word. With no instruction to
    // resolve, the call must return 0.
    uint32_t none[12];
    MProg tiny;
    EXPECT_EQ(shader_resolve_crs(tiny.words(11).data(), 11, none), 0);
}

} // namespace

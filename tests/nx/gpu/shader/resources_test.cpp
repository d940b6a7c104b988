// Resource tracking: handles traced through register moves, pair handles, constants, slot
// reuse and the TEX forms that are sampled.
#include "nx/gpu/shader/resources.h"

#include "nx/gpu/shader/masm.h"

#include <gtest/gtest.h>

namespace {

// Assembles short shader programs in memory and checks what the resource trackers report about
// them. Most tests emit instructions into an MProg, flatten it with words(), and hand a tracker
// the array, its length and, for register queries, the index of the using instruction plus the
// register it reads. The tracker must then name the constant buffer words, or the constant, behind
// that register. The slot and TEX tests skip program building and pass tables or single
// instruction words directly. Each test builds its own state, so none depends on another having
// run.
MI movr(uint32_t d, uint32_t src)
{
    return I(O_MOV_R).d(d).b(src).f(39, 4, 15);
}

// A handle loaded into R1 from constant buffer 2, word 5, then `moves` register moves;
// the use reads the last register.
MProg moved_handle(int moves, int64_t *use, uint32_t *reg)
{
    MProg p;
    p.emit(I(O_MOV_C).d(1).cbuf(2, 5));
    uint32_t r = 1;
    for (int k = 0; k < moves; k++) {
        // Every move writes a fresh register, so the chain never overwrites itself: two moves give
        // R1 to R2 to R3, and the use reads R3.
        p.emit(movr(r + 1, r));
        r++;
    }
    *use = p.emit(I(O_TEX_B).b(r));
    *reg = r;
    p.emit(I(O_EXIT));
    return p;
}

TEST(ShaderResources, HandlesThroughMoves)
{
    struct Case {
        int moves;
        // Six moves are still followed and seven are not, which pins the search limit from both
        // sides.
        int found;
    } cases[] = {{0, 1}, {2, 1}, {6, 1}, {7, 0}};
    for (const Case &c : cases) {
        int64_t use;
        uint32_t reg, bank = 0, off = 0;
        std::vector<uint64_t> w = moved_handle(c.moves, &use, &reg).words();
        int64_t n = static_cast<int64_t>(w.size());
        EXPECT_EQ(direct_track_image_handle(w.data(), n, use, reg, &bank, &off, 0), c.found)
            << c.moves << " moves";
        if (c.found) {
            EXPECT_EQ(bank, 2u);
            EXPECT_EQ(off, 5u);
        }
    }
    // An LDC of one word is a handle; one indexed by a register is not.
    MProg p;
    // The offset field holds bytes while the tracker reports words: 0x24 is 36, and 36 / 4 gives
    // the 9 expected below. Register 255 means no index.
    p.emit(I(O_LDC).d(1).a(255).f(48, 3, 4).f(36, 5, 3).f(20, 16, 0x24));
    // Differs from the load above only in its destination and index register, so the index is what
    // makes tracking fail.
    p.emit(I(O_LDC).d(2).a(7).f(48, 3, 4).f(36, 5, 3).f(20, 16, 0x24));
    int64_t use = p.emit(I(O_NOP));
    std::vector<uint64_t> w = p.words();
    int64_t n = static_cast<int64_t>(w.size());
    uint32_t bank = 0, off = 0;
    ASSERT_EQ(direct_track_image_handle(w.data(), n, use, 1, &bank, &off, 0), 1);
    EXPECT_EQ(bank, 3u);
    EXPECT_EQ(off, 9u);
    EXPECT_EQ(direct_track_image_handle(w.data(), n, use, 2, &bank, &off, 0), 0);
}

TEST(ShaderResources, PairHandlesAndConstants)
{
    MProg p;
    p.emit(I(O_MOV_C).d(1).cbuf(2, 8));
    p.emit(I(O_LOP_C).d(4).a(1).cbuf(4, 12).f(41, 2, 1)); // OR with a constant word
    p.emit(I(O_MOV_C).d(5).cbuf(1, 3));
    // Here the second half arrives through R5, so both operands must be traced back to their
    // loads; above, it sits in the instruction itself.
    p.emit(I(O_IADD_R).d(6).a(1).b(5));
    p.emit(I(O_LOP_C).d(7).a(1).cbuf(4, 12).f(41, 2, 2)); // XOR: not a handle combination
    p.emit(I(O_MOV32I).d(9).imm32(0x1234).f(12, 4, 15));
    p.emit(movr(10, 9));
    // Placed behind all the definitions, this gives one use index that serves every query below.
    int64_t use = p.emit(I(O_NOP));
    std::vector<uint64_t> w = p.words();
    int64_t n = static_cast<int64_t>(w.size());
    uint32_t b1, o1, b2, o2;
    // The outputs start uninitialised, so ASSERT stops the test before they are read if no pair is
    // found.
    ASSERT_EQ(direct_track_image_handle_pair(w.data(), n, use, 4, &b1, &o1, &b2, &o2, 0), 2);
    EXPECT_EQ(b1, 2u);
    EXPECT_EQ(o1, 8u);
    EXPECT_EQ(b2, 4u);
    EXPECT_EQ(o2, 12u);
    ASSERT_EQ(direct_track_image_handle_pair(w.data(), n, use, 6, &b1, &o1, &b2, &o2, 0), 2);
    EXPECT_EQ(b2, 1u);
    EXPECT_EQ(o2, 3u);
    // The result counts the handles found: 2 for a pair, 1 for a plain handle, 0 for none.
    EXPECT_EQ(direct_track_image_handle_pair(w.data(), n, use, 1, &b1, &o1, &b2, &o2, 0), 1);
    EXPECT_EQ(direct_track_image_handle_pair(w.data(), n, use, 7, &b1, &o1, &b2, &o2, 0), 0);
    uint32_t v = 0;
    ASSERT_EQ(direct_track_const(w.data(), n, use, 10, &v, 0), 1);
    EXPECT_EQ(v, 0x1234u);
    // R4 is built from constant buffer words, whose values the program does not contain, so there
    // is no constant to return.
    EXPECT_EQ(direct_track_const(w.data(), n, use, 4, &v, 0), 0);
}

TEST(ShaderResources, Slots)
{
    ShTex slots[64];
    int count = 0;
    EXPECT_EQ(direct_add_typed_slot(slots, &count, 8, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0), 0);
    // An identical request returns the existing index and leaves count alone; changing one
    // argument, as in the next call, adds a slot.
    EXPECT_EQ(direct_add_typed_slot(slots, &count, 8, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0), 0);
    EXPECT_EQ(direct_add_typed_slot(slots, &count, 8, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0), 1);
    EXPECT_EQ(direct_add_typed_slot(slots, &count, 8, 1, 0, 0, 0, 1, 2, 2, 3, 4, 0, 0), 2);
    // Only the second offset differs from the call before (5 against 4), so it is part of what
    // identifies a slot.
    EXPECT_EQ(direct_add_typed_slot(slots, &count, 8, 1, 0, 0, 0, 1, 2, 2, 3, 5, 0, 0), 3);
    EXPECT_EQ(slots[2].bl2, 1);
    EXPECT_EQ(slots[2].bl2_off, 4u);
    // Four slots exist by now, so the first argument runs from 104 to 163. Each value must be new:
    // a match would not raise count and the loop would never end.
    while (count < 64)
        direct_add_typed_slot(slots, &count, 100 + count, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0);
    // The value 7 matches no slot, so a full table has to answer -1.
    EXPECT_EQ(direct_add_typed_slot(slots, &count, 7, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0), -1);

    ShaderInfo si{};
    si.nimg = 1;
    si.img[0] = {5, 3, 0, 0, SHIMG_UINT32};
    EXPECT_EQ(direct_image_slot(&si, 5, 0, 0, 1, 3), 0);
    EXPECT_EQ(direct_image_slot(&si, 5, 0, 0, 0, 3), 1); // a store needs its own slot
    EXPECT_EQ(direct_image_slot(&si, 5, 0, 0, 1, 1), 1);
}

TEST(ShaderResources, SampledTexForms)
{
    struct Case {
        const char *name;
        uint64_t w;
        // Selects the field layout: the level-of-detail mode sits at bit 55 in O_TEX but bit 37 in
        // O_TEX_B, and the level clamp at 58 against 40.
        int bindless, want;
    } cases[] = {
        {"2D implicit", I(O_TEX).f(28, 3, 2), 0, 1},
        {"type 5", I(O_TEX).f(28, 3, 5), 0, 0},
        {"level-of-detail mode 4", I(O_TEX).f(55, 3, 4), 0, 0},
        {"bindless level-of-detail mode 5", I(O_TEX_B).f(37, 3, 5), 1, 0},
        {"type 4 with a depth compare", I(O_TEX).f(28, 3, 4).f(50, 1, 1), 0, 0},
        {"offsets on an arrayed 3D", I(O_TEX).f(28, 3, 5).f(54, 1, 1), 0, 0},
        {"offsets on a 2D", I(O_TEX).f(28, 3, 2).f(54, 1, 1), 0, 1},
        {"level clamp", I(O_TEX).f(58, 1, 1), 0, 0},
        {"bindless level clamp", I(O_TEX_B).f(40, 1, 1), 1, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(texture_sample_supported(c.w, c.bindless), c.want) << c.name;
}

TEST(ShaderResources, GlobalBases)
{
    auto run = [](const MProg &p, int stage, ShaderInfo *si, char *reason) {
        std::vector<uint64_t> w = p.words();
        return direct_global_bases(w.data(), static_cast<int64_t>(w.size()), stage, si, nullptr,
                                   reason);
    };
    char reason[64];
    {
        // A base moved and offset keeps its tag; every write of another kind clears it.
        MProg p;
        // cbuf() takes a word index, hence the division by 4; the offsets reported in
        // gbuf_cbuf_off are bytes again.
        p.emit(I(O_MOV_C).d(1).cbuf(0, 0x110 / 4));
        p.emit(I(O_IADD_I).d(2).a(1).f(20, 19, 64));
        p.emit(I(O_LDG).d(3).a(2).f(48, 3, 4));
        p.emit(I(O_MOV_C).d(4).cbuf(0, 0x200 / 4));
        p.emit(I(O_STG).d(3).a(4).f(48, 3, 4));
        ShaderInfo si{};
        ASSERT_EQ(run(p, 4, &si, reason), 0) << reason;
        EXPECT_EQ(si.ngbuf, 2);
        EXPECT_EQ(si.gbuf_cbuf_off[0], 0x110u);
        EXPECT_EQ(si.gbuf_cbuf_off[1], 0x200u);
        // One bit per base: only the second, index 1, is stored through, so the mask is 1 << 1 =
        // 2.
        EXPECT_EQ(si.gbuf_wmask, 2u);
        // The highest base starts at 0x200, and the expected extent ends 16 bytes later.
        EXPECT_EQ(si.cbuf_max[0], 0x210u);
        // Overwriting R2 with an immediate drops its base, so the appended load has none and the
        // whole run fails.
        p.emit(I(O_MOV32I).d(2).imm32(0).f(12, 4, 15));
        p.emit(I(O_LDG).d(3).a(2).f(48, 3, 4));
        ShaderInfo again{};
        EXPECT_EQ(run(p, 4, &again, reason), -1);
    }
    {
        // Compute programs take their bases below 1,040 only.
        MProg p;
        // 0x410 is 1,040, the first offset past the compute limit; stage 3 accepts the same
        // program.
        p.emit(I(O_MOV_C).d(1).cbuf(0, 0x410 / 4));
        p.emit(I(O_LDG).d(3).a(1).f(48, 3, 4));
        ShaderInfo si{};
        EXPECT_EQ(run(p, 5, &si, reason), -1);
        ShaderInfo gs{};
        EXPECT_EQ(run(p, 3, &gs, reason), 0);
    }
    {
        // The vertex pointer: 16 bytes from its base, loads and stores only.
        MProg p;
        p.emit(I(O_MOV_C).d(1).cbuf(0, 0xB0 / 4));
        // An 8-byte load at offset 8 ends at byte 16, exactly on the limit.
        p.emit(I(O_LDG).d(3).a(1).f(48, 3, 5).off(8));
        ShaderInfo si{};
        ASSERT_EQ(run(p, 0, &si, reason), 0) << reason;
        EXPECT_EQ(si.gbuf_cbuf_off[0], 0xB0u);
        // This access starts at the base itself, so it is refused for its kind, though the reason
        // text speaks of range.
        p.emit(I(O_ATOM).d(3).a(1));
        ShaderInfo bad{};
        EXPECT_EQ(run(p, 0, &bad, reason), -1);
        EXPECT_STREQ(reason, "vertex pointer access exceeds known range");
    }
}

} // namespace

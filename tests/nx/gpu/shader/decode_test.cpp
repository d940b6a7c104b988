// The decode table, its search order, the end-of-program rule and the program hash.
#include "nx/gpu/shader/decode.h"

#include "nx/gpu/shader/masm.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace {

// Checks the decoder against a slow second reading of its own pattern table, then the branch
// helpers and the measuring and hashing of whole programs. fixed_of() turns a row's pattern text
// into a mask and a value, and expected_row() scans the full table with them to find the row that
// decode() should pick. The hash tests assemble short programs and compare the measured end with a
// word index. In these programs the code starts after ten header words, and each group of four
// words opens with a scheduling word, so instructions sit at 11, 12, 13, 15 and so on.
struct Fixed {
    uint64_t mask, val;
    int bits;
};

// The first character stands for bit 63. A '1' enters mask and value, a '0' enters the mask alone,
// and a '-' leaves the bit free. A pattern starting with 01 and free after that gives mask
// 0xC000000000000000, value 0x4000000000000000 and 2 bits.
Fixed fixed_of(int row)
{
    Fixed f{0, 0, 0};
    for (int k = 0; k < 16; k++) {
        char c = patterns[row].pattern[k];
        if (c == '-')
            continue;
        f.mask |= 1ull << (63 - k);
        if (c == '1')
            f.val |= 1ull << (63 - k);
        f.bits++;
    }
    return f;
}

// The row a word must decode to by the table's rule: of the matching rows, the one with
// the most fixed bits (the rule needs that maximum to be unique).
int expected_row(uint64_t w, bool *unique)
{
    // With no matching row the result stays -1 and unique stays true.
    int best = -1, best_bits = -1;
    *unique = true;
    for (int r = 0; r < SHADER_NPATTERNS; r++) {
        Fixed f = fixed_of(r);
        if ((w & f.mask) != f.val)
            continue;
        // A tie clears unique, but a later row with more fixed bits sets it again, so the flag
        // speaks about the final maximum only.
        if (f.bits > best_bits) {
            best = r;
            best_bits = f.bits;
            *unique = true;
        } else if (f.bits == best_bits) {
            *unique = false;
        }
    }
    return best;
}

TEST(ShaderDecode, EveryIdHasARowAndCctlHasTwo)
{
    std::vector<int> rows_of(O__COUNT, 0);
    for (int r = 0; r < SHADER_NPATTERNS; r++) {
        // The range is asserted before the id is used as an index below.
        ASSERT_GE(patterns[r].id, 1);
        ASSERT_LT(patterns[r].id, O__COUNT);
        // fixed_of() reads exactly 16 characters, so a shorter pattern would be read past its end.
        ASSERT_EQ(strlen(patterns[r].pattern), 16u) << patterns[r].name;
        rows_of[patterns[r].id]++;
    }
    for (int id = 1; id < O__COUNT; id++)
        EXPECT_EQ(rows_of[id], id == O_CCTL ? 2 : 1) << "id " << id;
}

TEST(ShaderDecode, OnlyTheElevenKnownPairsOverlapAndTheyDifferInFixedBits)
{
    const std::set<std::pair<std::string, std::string>> known = {
        {"ATOM.CAS", "ATOMS.CAS"}, {"LDG", "ATOMS.CAS"}, {"STP", "ATOMS.CAS"}, {"STG", "ATOMS.CAS"},
        {"LDC", "CCTLL"},          {"MEMBAR", "CCTLL"},  {"DFMA", "XMAD"},     {"ICMP", "XMAD"},
        {"ISET", "XMAD"},          {"ISETP", "XMAD"},    {"IMAD32I", "LD"}};
    std::set<std::pair<std::string, std::string>> found;
    for (int i = 0; i < SHADER_NPATTERNS; i++)
        for (int j = i + 1; j < SHADER_NPATTERNS; j++) {
            Fixed a = fixed_of(i), b = fixed_of(j);
            // Two rows overlap when they agree on the bits that both fix, because a word matching
            // both can then be built. With no shared fixed bits they overlap as well.
            uint64_t both = a.mask & b.mask;
            if ((a.val & both) != (b.val & both))
                continue;
            // Overlapping rows with equally many fixed bits would leave the choice between them
            // open.
            EXPECT_NE(a.bits, b.bits) << patterns[i].name << " / " << patterns[j].name;
            // Name the more specific one first.
            if (a.bits > b.bits)
                found.insert({patterns[i].name, patterns[j].name});
            else
                found.insert({patterns[j].name, patterns[i].name});
        }
    // Sets are compared, so a new overlap fails the test just as a vanished one does.
    EXPECT_EQ(found, known);
}

TEST(ShaderDecode, AssembledWordOfEveryRowDecodesToThatRow)
{
    for (int r = 0; r < SHADER_NPATTERNS; r++) {
        uint64_t w = masm_base(r);
        const Op *op = decode(w);
        ASSERT_NE(op, nullptr) << patterns[r].name;
        EXPECT_EQ(op->id, patterns[r].id) << patterns[r].name;
        EXPECT_STREQ(op->name, patterns[r].name);
        // The mask and value stored with the decoded entry must describe the same word that led to
        // it.
        EXPECT_EQ(w & op->mask, op->val);
    }
}

TEST(ShaderDecode, RandomWordsInsideEachPatternFollowTheSearchOrder)
{
    // The seed is fixed and the generator's sequence is defined by the C++ standard, so a failure
    // can be repeated.
    std::mt19937_64 rng(0x5eed);
    for (int r = 0; r < SHADER_NPATTERNS; r++) {
        Fixed f = fixed_of(r);
        for (int k = 0; k < 200; k++) {
            // The free bits are random and the fixed ones are forced, so the word matches row r
            // for certain. A more specific row may match too, which is why the expected row is
            // searched for and not assumed to be r.
            uint64_t w = (rng() & ~f.mask) | f.val;
            bool unique;
            int want = expected_row(w, &unique);
            ASSERT_TRUE(unique) << std::hex << w;
            const Op *op = decode(w);
            ASSERT_NE(op, nullptr) << patterns[r].name << " " << std::hex << w;
            int want_id = patterns[want].id;
            // The table alone cannot express this case: an EXIT whose low five bits are 0x1C is
            // reported as NOP.
            if (want_id == O_EXIT && (w & 0x1F) == 0x1C)
                want_id = O_NOP;
            EXPECT_EQ(op->id, want_id) << patterns[r].name << " " << std::hex << w;
        }
    }
}

TEST(ShaderDecode, SpecialWords)
{
    struct Case {
        const char *name;
        uint64_t w;
        int id; // O_NONE: no match
    } cases[] = {
        {"XMAD register bits that ISETP also fixes", I(O_ISETP_R), O_ISETP_R},
        {"XMAD register form", I(O_XMAD_R), O_XMAD_R},
        {"EXIT with test 0x1C is a no-operation", I(O_EXIT).cc(0x1C), O_NOP},
        {"EXIT with test always", I(O_EXIT).cc(0x0F), O_EXIT},
        {"IMAD32I over LD", I(O_IMAD32I), O_IMAD32I},
        {"LD with other size bits", I(O_LD).f(53, 3, 4), O_LD},
        {"CCTLT", I(O_CCTL, "CCTLT"), O_CCTL},
        {"CCTL", I(O_CCTL, "CCTL"), O_CCTL},
        {"all ones", ~0ull, O_NONE},
    };
    for (const Case &c : cases) {
        const Op *op = decode(c.w);
        // The null result is checked apart, because the lines below read the entry.
        if (c.id == O_NONE) {
            EXPECT_EQ(op, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(op, nullptr) << c.name;
        EXPECT_EQ(op->id, c.id) << c.name;
    }
}

TEST(ShaderDecode, BranchTargetAndUnconditional)
{
    // Offsets are in bytes and count from the word after the branch. From 12, an offset of 8 gives
    // 12 + 1 + 1 = 14, which is a scheduling word, so the target is 15. An offset of -4 divides to
    // 0 and not to -1, so from 11 it still gives 12.
    struct Case {
        int64_t at;
        int64_t off;
        int64_t target;
    } cases[] = {
        {11, 0, 12},   // the next instruction
        {13, 0, 15},   // the next word is a scheduling word: skipped
        {12, 8, 15},   // lands on 14, a scheduling word, moved on to 15
        {21, -88, 11}, // backwards
        {11, -4, 12},  // truncation toward zero
        {11, -88, 1},  // the header: no scheduling-word move below 10
    };
    for (const Case &c : cases)
        EXPECT_EQ(bra_target(I(O_BRA).off(c.off), c.at), c.target) << c.at << " " << c.off;
    // A flow instruction counts as unconditional only with no guard and the always test. Guard 7
    // negated means never, so it is refused like a real condition.
    EXPECT_TRUE(flow_always(I(O_EXIT)));
    EXPECT_FALSE(flow_always(I(O_EXIT).p(0)));
    EXPECT_FALSE(flow_always(I(O_EXIT).p(7, true)));
    EXPECT_FALSE(flow_always(I(O_EXIT).cc(2)));
    EXPECT_TRUE(flow_always(I(O_EXIT).f(32, 32, 0xFFFFFFFF))); // only the low half counts
}

// Recomputes the hash independently, xoring each byte in before the multiplication. An empty range
// returns the start value.
uint64_t fnv(const uint8_t *p, size_t n)
{
    uint64_t h = 0x14650FB0739D0383ull;
    for (size_t k = 0; k < n; k++)
        h = (h ^ p[k]) * 0x100000001B3ull;
    return h;
}

// Returns the program's length in bytes, after checking that the hash covers exactly those bytes
// from the start of the buffer, header included.
uint32_t measure(const MProg &p, uint32_t max_bytes = 0x10000)
{
    std::vector<uint8_t> b = p.bytes(max_bytes);
    uint32_t len = 0;
    uint64_t h = shader_hash(b.data(), max_bytes, &len);
    EXPECT_EQ(h, fnv(b.data(), len));
    return len;
}

TEST(ShaderHash, ProgramEnd)
{
    auto mov = [] { return I(O_MOV32I).d(1).imm32(5).f(12, 4, 15); };
    struct Case {
        const char *name;
        MProg (*make)();
        uint32_t max_bytes;
        // The test turns this index into a length with (end + 1) * 8, so an end of 12 means 104
        // bytes.
        int64_t end; // index of the last word measured
    };
    // The lambdas below must convert to plain function pointers and so cannot capture. A static
    // variable can be used without a capture.
    static auto mov_ = mov;
    Case cases[] = {
        {"first EXIT ends it",
         [] {
             MProg p;
             p.emit(mov_());
             p.emit(I(O_EXIT));
             p.emit(mov_());
             return p;
         },
         0x10000, 12},
        {"a conditional EXIT runs to the buffer's end",
         [] {
             // A guarded EXIT may fall through, so it does not end the program. No other end
             // follows, and the length is the whole 0x400 bytes, with 127 as the last index.
             MProg p;
             p.emit(mov_());
             p.emit(I(O_EXIT).p(0));
             return p;
         },
         0x400, 0x400 / 8 - 1},
        {"a conditional EXIT in a buffer of zeros runs to its end",
         [] {
             MProg p;
             p.emit(I(O_EXIT).p(0));
             return p;
         },
         0x10000, 0x10000 / 8 - 1},
        {"the walk stops after the first instruction past index 0x4000",
         [] {
             MProg p;
             p.emit(I(O_EXIT).p(0));
             // The code has to run past index 0x4000, and the 0x21000-byte buffer holds 0x4200
             // words, so the walk's own limit stops it and not the end of the buffer.
             while (p.next() < 0x4010)
                 p.emit(mov_());
             return p;
         },
         0x21000, 0x4001},
        {"a forward BRA over an EXIT goes on to the target",
         [] {
             MProg p;
             // The branch is emitted without a target, since the index of the target is known only
             // once the words between are in place; retarget() fills it in. The target is 16, so
             // the EXIT at 12 is passed over, the guarded one at 17 does not count, and the one at
             // 19 ends the program.
             int64_t bra = p.emit(I(O_BRA));
             p.emit(I(O_EXIT));
             p.emit(mov_());
             p.emit(mov_());
             int64_t t = p.emit(mov_());
             p.emit(I(O_EXIT).p(1));
             p.emit(I(O_EXIT));
             p.retarget(bra, t);
             return p;
         },
         0x10000, 19},
        {"a program with a call ends at RET, not at EXIT",
         [] {
             MProg p;
             // The subroutine lies behind the EXIT at 12. Stopping there would leave its words at
             // 13 and 15 out of the hash.
             int64_t cal = p.emit(I(O_CAL));
             p.emit(I(O_EXIT));
             int64_t sub = p.emit(mov_());
             p.emit(I(O_RET));
             p.retarget(cal, sub);
             return p;
         },
         0x10000, 15},
        {"a backward BRA at or past the furthest target ends it",
         [] {
             MProg p;
             int64_t top = p.emit(mov_());
             // The branch at 12 goes back to 11 and nothing jumps beyond it, so the word at 13 is
             // unreachable and not measured.
             p.emit_to(I(O_BRA), top);
             p.emit(mov_());
             return p;
         },
         0x10000, 12},
        {"an unreadable BRX table needs an EXIT at the last code word",
         [] {
             MProg p;
             // The targets of an indexed branch are unknown here, so the EXIT at 12 may have live
             // code behind it. The one at 15 has nothing but empty space after it.
             p.emit(I(O_BRX).a(3));
             p.emit(I(O_EXIT));
             p.emit(mov_());
             p.emit(I(O_EXIT));
             return p;
         },
         0x10000, 15},
    };
    for (const Case &c : cases) {
        MProg p = c.make();
        EXPECT_EQ(measure(p, c.max_bytes), static_cast<uint32_t>((c.end + 1) * 8)) << c.name;
    }
}

TEST(ShaderHash, ShortBuffersAndWhatTheHashCovers)
{
    MProg p;
    p.emit(I(O_MOV32I).d(1).imm32(5).f(12, 4, 15));
    p.emit(I(O_EXIT));
    std::vector<uint8_t> b = p.bytes();

    uint32_t len = 0;
    // 95 bytes end one byte before the first instruction does, so there is no program end to find
    // and the whole buffer is hashed.
    shader_hash(b.data(), 95, &len);
    EXPECT_EQ(len, 95u);
    EXPECT_EQ(shader_hash(b.data(), 0, &len), SHADER_HASH_START);
    EXPECT_EQ(len, 0u);

    uint64_t h = shader_hash(b.data(), 0x10000, &len);
    ASSERT_EQ(len, 13u * 8);
    std::vector<uint8_t> after = b;
    // Flips a bit just past the measured end: bytes behind the program must not affect its hash.
    after[len + 3] ^= 0x40;
    EXPECT_EQ(shader_hash(after.data(), 0x10000, nullptr), h);
    std::vector<uint8_t> head = b;
    // Byte 4 lies in the header, which is part of the hash although it holds no instructions.
    head[4] ^= 1;
    EXPECT_NE(shader_hash(head.data(), 0x10000, nullptr), h);
}

} // namespace

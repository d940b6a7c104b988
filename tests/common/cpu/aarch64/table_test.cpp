/* The instruction table's shape and the decoder's edge words: disjoint patterns, index
 * expressions that match the fields, which cases are defined, the reserved-encoding
 * checks, direct branch targets and the literal writer. */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <atomic>
#include <regex>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "common/cpu/aarch64/a64_internal.h"
#include "common/printed.h"

namespace {

/* "NAME/index" of the decoded case, or "undef" for any undefined one. */
std::string decoded(uint32_t w)
{
    // No row below expects index 99, so a lookup that left idx unwritten would show up as a name
    // ending in "/99".
    unsigned idx = 99;
    const KivA64Case *c = kiv_a64_decode(w);
    // An undefined word can arrive in two ways: as the shared case, where p is null, or as a
    // pattern's own case of kind KIV_FLOW_UNDEF, where p is set. The test of both conditions folds
    // them into "undef".
    const KivA64Pattern *p = kiv_a64_case_pattern(c, &idx);
    return p && c->kind != KIV_FLOW_UNDEF ? std::string(p->name) + "/" + std::to_string(idx)
                                          : "undef";
}

// Compares each pair of patterns once and rebuilds the index expression and the case count from
// the field list, so an edit to a mask, a field or an expression that leaves the others behind
// fails here.
TEST(A64Table, PatternsAreDisjointAndIndexesCoverTheFields)
{
    unsigned n = 0;
    const KivA64Pattern *p = kiv_a64_patterns(&n);
    ASSERT_EQ(n, 52u);
    for (unsigned i = 0; i < n; i++) {
        SCOPED_TRACE(p[i].name);
        // A value bit outside the mask would make (w & mask) == value impossible, and the pattern
        // could never match.
        EXPECT_EQ(p[i].value & ~p[i].mask, 0u);
        for (unsigned j = i + 1; j < n; j++) {
            // One word can match two patterns only if they agree on all the bits that both fix.
            // Masks 0xFF and 0x0F with values 0x12 and 0x03 share the low four bits, where 2
            // differs from 3, so they are disjoint.
            uint32_t both = p[i].mask & p[j].mask;
            EXPECT_NE(p[i].value & both, p[j].value & both) << "overlaps " << p[j].name;
        }
        unsigned bits = 0;
        std::string expect;
        // Runs from the last field to the first because the last field holds the low bits of the
        // index. With a first field of width 2 and a last field of width 1, the index is first<<1
        // | last and there are 8 cases.
        for (unsigned f = p[i].field_count; f-- > 0;) {
            const KivA64Field &fl = p[i].fields[f];
            // A field bit that the mask fixes would have one value in all matching words, so some
            // cases could never be selected.
            EXPECT_EQ(p[i].mask & (((1u << fl.width) - 1) << fl.lo), 0u) << "field inside the mask";
            if (!expect.empty())
                expect += "|";
            // The text must match character for character: a field at bit 22 of width 2 that
            // starts at index bit 1 gives (((w>>22)&3)<<1).
            expect += "(((w>>" + std::to_string(fl.lo) + ")&" +
                      std::to_string((1u << fl.width) - 1) + ")<<" + std::to_string(bits) + ")";
            bits += fl.width;
        }
        // One case per combination of field values, so no index computed from a word can run past
        // the case array.
        EXPECT_EQ(p[i].case_count, 1u << bits);
        // A pattern without fields has the constant index "0" and the single case 1 << 0.
        EXPECT_EQ(p[i].index_expr, p[i].field_count ? expect : std::string("0"));
        if (!p[i].field_count) {
            EXPECT_EQ(p[i].case_count, 1u);
        }
    }
}

// Rebuilds the candidate list of each bucket by trying all patterns, then compares size, order and
// content. The bucket number is the word's top eleven bits.
TEST(A64Table, BucketsHoldEveryCandidateInTableOrder)
{
    const uint8_t *sizes;
    const uint8_t(*rows)[KIV_A64_PATTERNS];
    kiv_a64_buckets(&sizes, &rows);
    unsigned n = 0, empty = 0, most = 0;
    const KivA64Pattern *p = kiv_a64_patterns(&n);
    // 2048 is 2 to the 11th, one bucket for each value of bits 31:21.
    for (uint32_t top = 0; top < 2048; top++) {
        std::vector<unsigned> want;
        // A pattern belongs to a bucket when its fixed bits among 31:21 agree with it; bits below
        // 21 are left for the full mask test. A pattern that leaves one of the top eleven bits
        // free therefore appears in at least two buckets.
        for (unsigned i = 0; i < n; i++)
            if ((p[i].mask & (top << 21)) == (p[i].mask & p[i].value & 0xFFE00000u))
                want.push_back(i);
        // Fatal on a mismatch, because the entries compared next are meaningful only if both lists
        // have the same length.
        ASSERT_EQ(sizes[top], want.size()) << top;
        for (size_t k = 0; k < want.size(); k++)
            EXPECT_EQ(rows[top][k], want[k]);
        empty += want.empty();
        most = std::max<unsigned>(most, sizes[top]);
    }
    // 2048 - 1065 leaves 983 non-empty buckets, the same number of dispatch entries that
    // text_test.cpp counts in the interpreter text.
    EXPECT_EQ(empty, 1065u);
    // Bounds the number of patterns that have to be tried for one word.
    EXPECT_LE(most, 7u);
}

/* Which indexes of each pattern are defined, as ranges [lo, hi]; every other index is UNDEF. */
struct Defined {
    // Matched with strcmp against the pattern's name, so the spelling must be identical.
    const char *name;
    std::vector<std::pair<unsigned, unsigned>> ranges;
};
// Both ends of a range are included: MOVW's ranges leave 1 and 5 undefined between them. A pattern
// with no row here must have all its cases defined, so a new pattern with reserved indexes needs a
// row.
const Defined k_defined[] = {
    {"MOVW", {{0, 0}, {2, 4}, {6, 7}}},
    {"BITFIELD", {{0, 2}, {4, 6}}},
    {"LDST_UIMM", {{0, 13}, {16, 18}, {20, 21}, {24, 26}, {28, 29}}},
    {"LDST_REG", {{0, 13}, {16, 18}, {20, 21}, {24, 26}, {28, 29}}},
    {"LDST_IMM9", {{0, 55}, {64, 75}, {80, 87}, {96, 107}, {112, 119}}},
    {"LDR_LIT", {{0, 6}}},
    {"LDSTP", {{0, 15}, {17, 17}, {19, 19}, {21, 21}, {23, 47}}},
    {"LDSTX",
     {{0, 0},
      {2, 2},
      {4, 4},
      {6, 6},
      {8, 8},
      {10, 10},
      {12, 12},
      {14, 14},
      {16, 20},
      {22, 22},
      {24, 28},
      {30, 30}}},
    {"DP1", {{0, 2}, {4, 5}, {64, 69}}},
    {"DP2", {{2, 3}, {8, 11}, {16, 18}, {20, 22}, {66, 67}, {72, 75}, {83, 83}, {87, 87}}},
    {"DP3", {{0, 1}, {16, 20}, {26, 28}}},
    {"FP2", {{0, 8}, {16, 24}}},
    {"FP1", {{0, 3}, {5, 5}, {7, 12}, {14, 15}, {64, 68}, {71, 76}, {78, 79}, {196, 197}}},
    {"FCMP", {{0, 7}}},
    {"FP3", {{0, 7}}},
    {"FCCMP", {{0, 1}}},
    {"FCSEL", {{0, 1}}},
    {"FMOV_IMM", {{0, 1}}},
    {"FCVT_INT",
     {{0, 9},
      {16, 17},
      {24, 25},
      {32, 37},
      {40, 41},
      {48, 49},
      {56, 57},
      {102, 103},
      {128, 133},
      {136, 137},
      {144, 145},
      {152, 153},
      {160, 169},
      {176, 177},
      {184, 185},
      {206, 207},
      {230, 231}}},
    {"FCVT_FIX",
     {{2, 3}, {24, 25}, {34, 35}, {56, 57}, {130, 131}, {152, 153}, {162, 163}, {184, 185}}},
};

// Checks each case's kind against k_defined, the texts that go with each kind, and the totals over
// the whole table.
TEST(A64Table, DefinedCasesAndKinds)
{
    unsigned n = 0;
    const KivA64Pattern *p = kiv_a64_patterns(&n);
    // Indexed by the numeric value of the kind, so a new or reordered flow kind changes this
    // array's size and the expected counts below.
    unsigned kinds[10] = {}, total = 0;
    std::set<std::string> empty;
    for (unsigned i = 0; i < n; i++) {
        const Defined *d = nullptr;
        for (const Defined &e : k_defined)
            if (!strcmp(e.name, p[i].name))
                d = &e;
        for (unsigned k = 0; k < p[i].case_count; k++) {
            const KivA64Case &c = p[i].cases[k];
            // Without a row the answer is true for all indexes; with one it starts false and a
            // range has to claim the index. The test of d in the loop condition also keeps a null
            // row from being read.
            bool want = !d;
            for (size_t r = 0; d && r < d->ranges.size(); r++)
                want |= k >= d->ranges[r].first && k <= d->ranges[r].second;
            EXPECT_EQ(c.kind != KIV_FLOW_UNDEF, want) << p[i].name << " case " << k;
            kinds[c.kind]++;
            total++;
            // An undefined case carries no declaration and no text, so nothing of it can end up in
            // generated code by accident.
            if (c.kind == KIV_FLOW_UNDEF) {
                EXPECT_TRUE(!*c.decl && !*c.first && !*c.second) << p[i].name << " case " << k;
            }
            // Gathers the defined cases that generate no work, so that an instruction whose text
            // went missing is told apart from one meant to do nothing.
            if (c.kind == KIV_FLOW_PLAIN && !*c.first)
                empty.insert(std::string(p[i].name) + "/" + std::to_string(k));
            // The second text belongs to KIV_FLOW_BC alone; for other kinds it must be empty.
            if (c.kind != KIV_FLOW_BC) {
                EXPECT_STREQ(c.second, "") << p[i].name << " case " << k;
            }
        }
    }
    // The expected counts per kind below add up to this same 1585, so a change to the table has to
    // update both.
    EXPECT_EQ(total, 1585u);
    const unsigned want_kinds[10] = {1066, 505, 1, 1, 7, 1, 1, 1, 1, 1};
    for (int k = 0; k < 10; k++)
        EXPECT_EQ(kinds[k], want_kinds[k]) << "kind " << k;
    EXPECT_EQ(empty, (std::set<std::string>{"MSR_IMM/0", "LDST_UIMM/26", "LDST_IMM9/104",
                                            "LDST_IMM9/106", "LDST_REG/26", "LDR_LIT/6"}));
}

/* A case declares exactly the f_ fields its texts use, each once. */
TEST(A64Table, DeclarationsMatchTheFieldsUsed)
{
    unsigned n = 0;
    const KivA64Pattern *p = kiv_a64_patterns(&n);
    // The first expression finds uses such as f_rn; the second captures the name from a
    // declaration such as "const u32 f_rn=". A declaration of another type would not match, and
    // its field would be reported as used but not declared.
    std::regex use("\\bf_[A-Za-z0-9]+\\b"), decl("const (?:u32|i64) (f_[A-Za-z0-9]+)=");
    for (unsigned i = 0; i < n; i++) {
        for (unsigned k = 0; k < p[i].case_count; k++) {
            const KivA64Case &c = p[i].cases[k];
            // The space keeps a name at the end of the first text from running into the start of
            // the second.
            std::string text = std::string(c.first) + " " + c.second, d = c.decl;
            std::set<std::string> used, declared;
            for (std::sregex_iterator it(text.begin(), text.end(), use), e; it != e; ++it)
                used.insert(it->str());
            // The set folds duplicates but the count does not: a field declared twice gives count
            // 2 and size 1, which the second check catches.
            unsigned count = 0;
            for (std::sregex_iterator it(d.begin(), d.end(), decl), e; it != e; ++it, count++)
                declared.insert((*it)[1].str());
            EXPECT_EQ(used, declared) << p[i].name << " case " << k;
            EXPECT_EQ(count, declared.size()) << p[i].name << " case " << k;
        }
    }
}

// Words on both sides of each encoding limit. The index after the slash also shows that the fields
// were read in the right order, not just that the pattern matched.
TEST(A64Decode, EdgeWords)
{
    struct Row {
        uint32_t w;
        const char *want;
    } rows[] = {
        {0x00000000, "undef"},
        {0xFFFFFFFF, "undef"},
        {0x12400000, "undef"},                /* 32-bit logical immediate with N = 1 */
        {0x12000000, "LOGIC_IMM/0"},          /* and w0, w0, #1 */
        {0x92403C00, "LOGIC_IMM/4"},          /* and x0, x0, #0xffff */
        {0x9240FC00, "undef"},                /* element of all ones */
        {0x12003C00 | (0x3E << 10), "undef"}, /* N = 0 with imms 0b11111x */
        {0x52C00000, "undef"},                /* 32-bit MOVZ with hw = 2 */
        {0x52A00000, "MOVW/2"},
        {0xD2C00000, "MOVW/6"},
        {0x13808000, "undef"}, /* 32-bit EXTR, imms 32 */
        {0x13807C00, "EXTR/0"},
        {0x93C0FC00, "EXTR/1"},
        {0x13C00000, "undef"}, /* EXTR with N != sf */
        {0x8B201400, "undef"}, /* ADD extended, imm3 = 5 */
        {0x8B201000, "ADDSUB_EXT/4"},
        {0x8B000000 | (3u << 22), "undef"}, /* shifted register with shift 3 */
        {0x0B008000, "undef"},              /* 32-bit shifted register, imm6 32 */
        {0x0A008000, "undef"},              /* 32-bit logical register, imm6 32 */
        {0x13008000, "undef"},              /* 32-bit bitfield, imms 32 */
        {0x38606800, "LDST_REG/1"},         /* ldrb w0, [x0, x0] */
        {0x38206800, "LDST_REG/0"},         /* strb */
        {0x38202800, "undef"},              /* register offset with option 001 */
        {0x1E220000 | (3u << 22), "undef"}, /* FCVT_INT type 3 */
        {0x1E260000 | (3u << 22), "undef"},
        {0x9E660000 | (3u << 22), "undef"},
        {0x1E027C00, "undef"}, /* 32-bit fixed point, scale 31 (33 fraction bits) */
        {0x1E028000, "FCVT_FIX/2"},
        {0x1E02FC00, "FCVT_FIX/2"},
        {0xD503201F, "HINT/0"},
        {0xD503305F, "CLREX/0"},
        {0xD5033FDF, "BARRIER/0"},
        {0xD50040BF, "MSR_IMM/0"},
        {0xF9800000, "LDST_UIMM/26"},
        {0xD4000001, "SVC/0"},
        {0xD4200000, "BRK/0"},
        {0xD65F03C0, "RET/0"},
        {0x14000000, "B/0"},
        {0x54000040, "BCOND/0"},
        {0x4E284800, "SIMD_DP/0"},  /* aese */
        {0x5E280800, "SIMD_DP2/0"}, /* sha1h */
        {0xC8DFFC00, "LDSTX/30"},   /* ldar x0, [x0] */
        {0x88A07C00, "undef"},      /* cas: outside this table */
        {0xB8200000, "undef"},      /* ldadd: outside this table */
        {0xD5280000, "undef"},      /* sysl */
    };
    for (const Row &r : rows)
        EXPECT_EQ(decoded(r.w), r.want) << std::hex << r.w;
    /* Unmatched words give the one shared undefined case, which belongs to no pattern. */
    EXPECT_EQ(kiv_a64_decode(0), kiv_a64_decode(0xFFFFFFFF));
    // A null index pointer is accepted when the caller wants only the pattern.
    EXPECT_EQ(kiv_a64_case_pattern(kiv_a64_decode(0), nullptr), nullptr);
    // The prefetch word is defined yet has no text, unlike an undefined word, which also has an
    // empty text but a different kind.
    EXPECT_STREQ(kiv_a64_decode(0xF9800000)->first, "");
    EXPECT_EQ(kiv_a64_decode(0xD50040BF)->kind, KIV_FLOW_PLAIN);
}

/* Every FCVT_INT word of type 3 (half precision) is reserved here, whatever the other bits. */
TEST(A64Decode, HalfPrecisionConversionsAreUndefined)
{
    // One bit for sf, five for rmode:opcode and ten for the two registers: 16 free bits, hence
    // 65536 words.
    const uint32_t free_bits = 0x801F03FFu; /* sf, rmode:opcode, Rn, Rd */
    unsigned count = 0;
    // Visits each subset of free_bits once in falling order: for a mask 101 the steps are 101,
    // 100, 001, 000. The loop has no condition because subset 0 must be tested too; the break then
    // stops 0 - 1 from wrapping round to the full mask.
    for (uint32_t sub = free_bits;; sub = (sub - 1) & free_bits) {
        // Bits 23:22 are both set, which is type 3; the free bits do not overlap this constant.
        uint32_t w = 0x1EE00000u | sub;
        if (kiv_a64_decode(w)->kind != KIV_FLOW_UNDEF)
            ADD_FAILURE() << std::hex << w;
        count++;
        if (!sub)
            break;
    }
    // Shows that the enumeration reached all the combinations and did not stop early.
    EXPECT_EQ(count, 65536u);
}

/* The index is built on first use; threads that race to it all see the finished index. */
TEST(A64Decode, FirstDecodeFromManyThreads)
{
    std::vector<std::thread> threads;
    // Atomic because eight threads may add to it; the verdict is given once, on the main thread.
    std::atomic<unsigned> wrong{0};
    // Each thread gets its own copy of t, since the loop changes the variable while threads are
    // already running. The reference to wrong stays valid because the threads are joined before
    // the function ends.
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&wrong, t] {
            // A thread keeps its own value in bits 7:5 and steps bits 11:8, so threads ask for
            // different hint words at the same time: thread 1 starts at 0xD503203F.
            for (uint32_t w = 0xD503201Fu + (uint32_t)t * 0x20; w < 0xD5032FFFu; w += 0x100)
                if (kiv_a64_decode(w)->kind != KIV_FLOW_PLAIN)
                    wrong++;
        });
    // The joins must come before the counter is read, and destroying a thread that was not joined
    // would end the process.
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0u);
}

// Round trip from case to pattern and index. The lookup goes by the case's address, so it must
// return the very table entry the case came from.
TEST(A64Decode, CasePatternOfEveryCase)
{
    unsigned n = 0, idx = 7;
    const KivA64Pattern *p = kiv_a64_patterns(&n);
    for (unsigned i = 0; i < n; i++)
        for (unsigned k = 0; k < p[i].case_count; k++) {
            ASSERT_EQ(kiv_a64_case_pattern(&p[i].cases[k], &idx), &p[i]);
            ASSERT_EQ(idx, k);
        }
    // Set to a non-zero value first, so that the 0 expected after a failed lookup is known to have
    // been written by the call.
    idx = 7;
    EXPECT_EQ(kiv_a64_case_pattern(kiv_a64_decode(0), &idx), nullptr);
    EXPECT_EQ(idx, 0u);
    // A case object that lies in no pattern's array gets the same answer as the shared undefined
    // case: no pattern, index 0.
    KivA64Case other = {};
    idx = 7;
    EXPECT_EQ(kiv_a64_case_pattern(&other, &idx), nullptr);
    EXPECT_EQ(idx, 0u);
}

// Target = pc + sign-extended offset * 4, modulo 2 to the 64th, for the 26-, 19- and 14-bit offset
// fields. For example, imm14 = 0x2000 is -8192, or -0x8000 bytes, which takes 0x10000 to 0x8000.
TEST(A64Decode, DirectTargets)
{
    struct Row {
        uint32_t w;
        uint64_t pc, want;
    } rows[] = {
        {0x17FFFFFF, 0x1000, 0xFFC},
        {0x54000040, 0x1000, 0x1008},
        {0x94000010, 0x1000, 0x1040},
        {0x36000000 | (0x2000u << 5), 0x10000, 0x8000}, /* tbz imm14 = 0x2000 */
        {0xB7F80000 | (0x1FFFu << 5), 0x100, 0x100 + 0x1FFF * 4},
        {0xB4FFFFE0, 0x1000, 0xFFC},            /* cbz, imm19 = -1 */
        {0x17FFFFFF, 0, 0xFFFFFFFFFFFFFFFCull}, /* wraps below zero */
        {0x14000001, 0xFFFFFFFFFFFFFFFCull, 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(kiv_a64_target(r.w, r.pc), r.want) << std::hex << r.w;
}

// Turns a writer that prints one number to a stream into a string that the test can compare.
std::string capture(void (*fn)(FILE *, uint64_t), uint64_t v)
{
    return printed([&](FILE *f) { fn(f, v); });
}

// The literal writer uses decimal up to the largest 32-bit int and switches to hexadecimal with a
// ULL suffix one above it, which fixes the literal's C type. The plain hex writer adds no prefix
// and no padding.
TEST(A64Text, HexAndLiterals)
{
    EXPECT_EQ(capture(kiv_a64_literal, 2147483647), "2147483647");
    EXPECT_EQ(capture(kiv_a64_literal, 2147483648u), "0x80000000ULL");
    EXPECT_EQ(capture(kiv_a64_literal, 0x100000000ull), "0x100000000ULL");
    EXPECT_EQ(capture(kiv_a64_literal, 0), "0");
    EXPECT_EQ(capture(kiv_a64_hex, 0xABCull), "ABC");
    // The zeros inside the number must survive when it needs more than 32 bits.
    EXPECT_EQ(capture(kiv_a64_hex, 0x1000000ABull), "1000000AB");
    EXPECT_EQ(capture(kiv_a64_hex, ~0ull), "FFFFFFFFFFFFFFFF");
}

// Only the call itself is replaced; the semicolon after it stays, so the replacement must be a
// statement without one.
TEST(A64Text, BodyReplacesEveryUndef)
{
    EXPECT_EQ(printed([](FILE *f) { kiv_a64_body(f, "if(!a) UNDEF(); b(); UNDEF();", "goto U_"); }),
              "if(!a) goto U_; b(); goto U_;");
}

TEST(A64Text, FormattedTextIsNeverCut)
{
    /* Lane texts of wide forms run past any fixed buffer; every byte must arrive. */
    std::string lanes(3000, 'x');
    std::string t = kiv_a64_text("{ %s %u }", lanes.c_str(), 7u);
    // The six extra characters are "{ " in front and " 7 }" behind.
    EXPECT_EQ(t.size(), lanes.size() + 6);
    EXPECT_EQ(t, "{ " + lanes + " 7 }");
    // An empty result is a valid one and must not be taken for a formatting failure.
    EXPECT_EQ(kiv_a64_text("%s", ""), "");
    EXPECT_EQ(kiv_a64_text("r.%c[%u]", 's', 3u), "r.s[3]");
}

} // namespace

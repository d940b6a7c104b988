// Memory instructions translated and run on lavapipe as compute programs: constant-buffer
// loads of every size, global, shared and local loads and stores of every width, atomics
// with every invocation contending for one word, and shared memory seen across the
// workgroup.
#include "nx/gpu/shader/translate.h"

#include "exec_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

// ---- Constant buffers ----

TEST(ShaderMemoryExec, ConstantBufferLoadsOfEverySize)
{
    Machine s;
    for (uint32_t k = 0; k < 256; k++)
        s.cbuf1.push_back(0x80F1E2D3u * (k + 1) ^ (k << 9));
    // R0 walks byte addresses 0..63; R1 is an address past the bank's 64 KiB.
    s.input = [](uint32_t i, int k) { return k == 0 ? i : k == 1 ? 0x10000 + 16 * i : 0; };
    auto cb = [&s](uint32_t byte) { return s.cbuf1[byte / 4]; };
    struct Row {
        const char *name;
        std::vector<uint64_t> body;
        Ref ref;
    };
    const Row rows[] = {
        {"LDC bytes and halves, unsigned and signed, at a register address",
         {ldc(8, 0, 1, 0, 0), ldc(9, 0, 1, 1, 1), ldc(10, 0, 1, 2, 2), ldc(11, 0, 1, 6, 3),
          ldc(12, 0, 1, 64, 4), ldc(13, 0, 1, 128, 5), ldc(15, 1, 1, 0, 4)},
         [&](uint32_t i, const uint32_t *, uint32_t *r) {
             r[8] = field(cb(i), i & 3, 0);
             r[9] = field(cb(i + 1), (i + 1) & 3, 1);
             r[10] = field(cb(i + 2), (i + 2) & 2, 2);
             r[11] = field(cb(i + 6), (i + 6) & 2, 3);
             r[12] = cb(i + 64);
             r[13] = cb(i + 128);
             r[14] = cb(i + 132);
             r[15] = 0; // past the bank: never read, reads 0
         }},
        {"LDC.64 into R253 writes R253 and R254; a negative offset",
         {ldc(253, 0, 1, 16, 5), movr(8, 253), movr(9, 254), addi(2, 0, 64), ldc(10, 2, 1, -64, 4)},
         [&](uint32_t i, const uint32_t *, uint32_t *r) {
             r[8] = cb(i + 16);
             r[9] = cb(i + 20);
             r[10] = cb(i);
         }},
    };
    for (const Row &row : rows) {
        Outcome o;
        ASSERT_EQ(run(frame(row.body), s, o), "") << row.name;
        expect_rows(row.name, o, s.invocations, row.ref);
    }
}

// ---- Global memory ----

TEST(ShaderMemoryExec, GlobalLoadsAndStoresOfEveryWidth)
{
    Machine s;
    s.input = [](uint32_t i, int k) { return 0x9E3779B9u * (i * 8 + k + 1); };
    {
        // R33 = the record's address plus a byte offset 0..7 that follows the invocation.
        Outcome o;
        std::vector<uint64_t> body = {I(O_LOP32I).d(33).a(31).imm32(7).f(53, 2, 0),
                                      I(O_IADD_R).d(33).a(33).b(32),
                                      mem(O_LDG, 8, 33, 0, 0),
                                      mem(O_LDG, 9, 33, 4, 1),
                                      mem(O_LDG, 10, 33, 8, 2),
                                      mem(O_LDG, 11, 33, 12, 3),
                                      mem(O_LDG, 12, 33, 16, 4),
                                      mem(O_LDG, 13, 32, 24, 5),
                                      movi(15, 0)};
        ASSERT_EQ(run(frame(body), s, o), "");
        expect_rows("LDG of bytes, halves, a word and a double word", o, s.invocations,
                    [](uint32_t i, const uint32_t *in, uint32_t *r) {
                        uint32_t b = i & 7;
                        auto at = [&](uint32_t byte) { return in[byte / 4]; };
                        r[8] = field(at(b), b & 3, 0);
                        r[9] = field(at(b + 4), b & 3, 1);
                        r[10] = field(at(b + 8), b & 2, 2);
                        r[11] = field(at(b + 12), b & 2, 3);
                        r[12] = at(b + 16);
                        r[13] = in[6];
                        r[14] = in[7];
                        r[15] = 0;
                    });
    }
    {
        // Four invocations store the four bytes of one pool word, and two the halves of
        // another, at once: the compare-and-swap loops keep every neighbour's byte.
        Outcome o;
        uint32_t n = s.invocations;
        std::vector<uint64_t> body = {
            I(O_IADD_R).d(33).a(30).b(31), mem(O_STG, 0, 33, pool_byte(n, 0), 0),  shli(34, 31, 1),
            I(O_IADD_R).d(34).a(34).b(30), mem(O_STG, 1, 34, pool_byte(n, 64), 3), shli(35, 31, 3),
            I(O_IADD_R).d(35).a(35).b(30), mem(O_STG, 2, 35, pool_byte(n, 128), 5)};
        s.pool.assign(POOL_WORDS, 0xA5A5A5A5);
        ASSERT_EQ(run(frame(body), s, o), "");
        for (uint32_t j = 0; j < n / 4; j++) {
            uint32_t want = 0;
            for (uint32_t b = 0; b < 4; b++)
                want |= (o.a(4 * j + b, 0) & 0xFF) << (8 * b);
            EXPECT_EQ(o.pool[j], want) << "STG.U8 pool word " << j;
        }
        for (uint32_t j = 0; j < n / 2; j++)
            EXPECT_EQ(o.pool[64 + j], (o.a(2 * j, 1) & 0xFFFF) | o.a(2 * j + 1, 1) << 16)
                << "STG.S16 pool word " << j;
        for (uint32_t i = 0; i < 8; i++) {
            EXPECT_EQ(o.pool[128 + 2 * i], o.a(i, 2)) << "STG.64 low word of " << i;
            EXPECT_EQ(o.pool[129 + 2 * i], o.a(i, 3)) << "STG.64 high word of " << i;
        }
        s.pool.clear();
    }
}

// In the graphics stages a global word goes through the page map: for slot s, map[s] is the
// first entry of its page table (0xFFFFFFFF: no map), map[s + 16] the offset added to the
// word and map[s + 32] the words mapped; entry e of a page gives element e * 1024 + the
// word's place in the page.
TEST(ShaderMemoryExec, FragmentGlobalLoadsThroughThePageMap)
{
    for (bool mapped : {false, true}) {
        MProg p;
        p.header(18, 0xF);
        p.emit(I(O_MOV_C).d(30).cbuf(0, BASE_WORD / 4).f(39, 4, 15));
        p.emit(mem(O_LDG, 0, 30, 20, 4));   // word 5
        p.emit(mem(O_LDG, 1, 30, 21, 0));   // its byte 1
        p.emit(mem(O_LDG, 2, 30, 4094, 3)); // the signed high half of word 1023
        p.emit(mem(O_LDG, 3, 30, 4096, 4)); // word 1024, the next page
        p.emit(I(O_EXIT));
        std::vector<uint8_t> bytes = p.bytes();
        ShaderInfo si{};
        si.rt_int_mask = 0xFF;
        uint32_t count = 0;
        uint32_t *w = shader_to_spirv(bytes.data(), static_cast<uint32_t>(bytes.size()), 4, &si,
                                      &count, 0, 1, 1, 1);
        ASSERT_TRUE(w) << si.first_unsupported;
        std::vector<uint32_t> module(w, w + count);
        free(w);
        ASSERT_EQ(spv_validate(module.data(), module.size()), "");
        std::vector<uint32_t> cbuf(16384, 0);
        cbuf[BASE_WORD / 4] = BASE;
        // Element k holds 0x9000000 + k; the map moves words by 1000 onto pages 3 and 1.
        std::vector<uint32_t> memory(5 * 1024);
        for (uint32_t k = 0; k < memory.size(); k++)
            memory[k] = 0x9000000 + k * 0x10001;
        std::vector<uint32_t> map(64, 0);
        map[0] = mapped ? 48 : 0xFFFFFFFF;
        map[16] = 1000;
        map[32] = 4096;
        map[48] = 3; // words 0..23 (moved to 1000..1023) lie on page 0 of the table
        map[49] = 1; // words 24..1047 on page 1
        std::vector<VkhBuffer> set1 = {
            {0, true, cbuf}, {SHADER_BIND_GBUF, false, memory}, {SHADER_BIND_PAGE_MAP, false, map}};
        std::vector<std::vector<uint32_t>> pixels;
        const float push[4] = {0, 0, 0, 0};
        ASSERT_EQ(vkh_run_fragment(cover_vertex(), module, {true}, 2, 2, set1, push, 0, pixels),
                  "");
        auto element = [&](uint32_t word) {
            if (!mapped)
                return memory[word];
            uint32_t v = word + 1000;
            return memory[map[48 + v / 1024] * 1024 + v % 1024];
        };
        const char *what = mapped ? "mapped" : "unmapped";
        EXPECT_EQ(pixels[0][0], element(5)) << what;
        EXPECT_EQ(pixels[0][1], (element(5) >> 8) & 0xFF) << what;
        EXPECT_EQ(pixels[0][2], field(element(1023), 2, 3)) << what;
        EXPECT_EQ(pixels[0][3], element(1024)) << what;
    }
}

// ---- Shared and local memory ----

TEST(ShaderMemoryExec, SharedMemoryAcrossTheWorkgroup)
{
    Machine s;
    uint32_t n = s.invocations;
    s.shared_bytes = n * 4 + 64; // a word per invocation, then 16 words of bytes
    uint32_t words = s.shared_bytes / 4;
    s.input = [](uint32_t i, int k) { return 0x01234567u * (i + 1) + 0x1111u * k; };
    std::vector<uint64_t> body = {
        shli(33, 31, 2),
        mem(O_STS, 0, 33, 0, 4), // word i = R0
        I(O_IADD_R).d(34).a(31).b(255),
        mem(O_STS, 1, 34, n * 4, 0), // byte i of the byte area = R1
        bar(),
        I(O_LOP32I).d(35).a(33).imm32(0xFC).f(53, 2, 2), // (4 i) XOR 0xFC: a neighbour's word
        mem(O_LDS, 8, 35, 0, 4),                         // its R0
        I(O_LOP32I).d(36).a(34).imm32(~3u).f(53, 2, 0),  // the byte word of four invocations
        mem(O_LDS, 9, 36, n * 4, 4),                     //
        mem(O_LDS, 10, 255, (words - 2) * 4, 6),         // past the end: the last word
        mem(O_LDS, 14, 34, n * 4, 1),                    // byte i, signed
        mem(O_LDS, 15, 33, 2, 3),                        // the high half of word i, signed
    };
    Outcome o;
    ASSERT_EQ(run(frame(body), s, o), "");
    expect_rows("STS and LDS of words, bytes and quad words with a barrier", o, n,
                [&](uint32_t i, const uint32_t *, uint32_t *r) {
                    uint32_t j = (i ^ 0x3F) & (n - 1);
                    r[8] = o.a(j, 0);
                    uint32_t q = i & ~3u, b = 0;
                    for (uint32_t k = 0; k < 4; k++)
                        b |= (o.a(q + k, 1) & 0xFF) << (8 * k);
                    r[9] = b;
                    // Words - 2 is the last word of bytes (invocations 60..63), then the
                    // last word three times over.
                    uint32_t last = 0;
                    for (uint32_t k = 0; k < 4; k++)
                        last |= (o.a(n - 4 + k, 1) & 0xFF) << (8 * k);
                    uint32_t before = 0;
                    for (uint32_t k = 0; k < 4; k++)
                        before |= (o.a(n - 8 + k, 1) & 0xFF) << (8 * k);
                    r[10] = before;
                    r[11] = r[12] = r[13] = last;
                    r[14] = field(o.a(i, 1), 0, 1);
                    r[15] = field(o.a(i, 0), 2, 3);
                });
}

TEST(ShaderMemoryExec, LocalMemoryWrapsAtItsLength)
{
    Machine s;
    s.local_bytes = 64; // sixteen words
    s.input = [](uint32_t i, int k) { return 0xC001D00Du * (i + 1) ^ (k << 28); };
    std::vector<uint64_t> body = {
        mem(O_STL, 0, 255, 0, 6),       // words 0..3 = R0..R3
        mem(O_STL, 4, 255, 5, 0),       // byte 1 of word 1 = R4
        mem(O_STL, 5, 255, 60, 5),      // word 15 = R5, word 16 wraps to word 0 = R6
        mem(O_LDL, 8, 255, 0, 6),       // R8..R11 = words 0..3
        mem(O_LDL, 12, 255, 64 + 1, 0), // word 16 is word 0: its byte 1
        mem(O_LDL, 13, 255, 6, 3),      // the signed high half of word 1
        mem(O_LDL, 14, 255, 60, 5),     // words 15 and 0
    };
    Outcome o;
    ASSERT_EQ(run(frame(body), s, o), "");
    expect_rows("STL and LDL of every width, wrapping", o, s.invocations,
                [](uint32_t, const uint32_t *in, uint32_t *r) {
                    uint32_t w[16] = {in[0], in[1], in[2], in[3]};
                    w[1] = (w[1] & ~0xFF00u) | (in[4] & 0xFF) << 8;
                    w[15] = in[5];
                    w[0] = in[6];
                    r[8] = w[0];
                    r[9] = w[1];
                    r[10] = w[2];
                    r[11] = w[3];
                    r[12] = field(w[0], 1, 0);
                    r[13] = field(w[1], 2, 3);
                    r[14] = w[15];
                    r[15] = w[0];
                });
}

// ---- Atomics ----

// One contended word: the pool word's start, each invocation's value, and what must hold of
// the old values the invocations got back and of the final word.
struct Contended {
    const char *name;
    uint32_t op, size;
    uint32_t start;
    std::function<uint32_t(uint32_t)> value;
    std::function<uint32_t(uint32_t, uint32_t)> apply; // serial model: word, value -> word
    bool order_free; // the final word is the same in every order (not exchange)
};

std::vector<Contended> contended()
{
    auto f = [](float x) {
        uint32_t u;
        memcpy(&u, &x, 4);
        return u;
    };
    auto fadd = [](uint32_t a, uint32_t b) {
        float x, y;
        memcpy(&x, &a, 4);
        memcpy(&y, &b, 4);
        x += y;
        uint32_t u;
        memcpy(&u, &x, 4);
        return u;
    };
    auto sv = [](uint32_t i) { return (i * 0x9E3779B1u) ^ (i << 29); };
    return {
        {"add", 0, 0, 7, [](uint32_t i) { return i + 1; },
         [](uint32_t w, uint32_t v) { return w + v; }, true},
        {"unsigned minimum", 1, 0, 0xFFFFFFF0u, sv,
         [](uint32_t w, uint32_t v) { return std::min(w, v); }, true},
        {"signed minimum", 1, 1, 5, sv,
         [](uint32_t w, uint32_t v) {
             return static_cast<int32_t>(v) < static_cast<int32_t>(w) ? v : w;
         },
         true},
        {"unsigned maximum", 2, 0, 3, sv, [](uint32_t w, uint32_t v) { return std::max(w, v); },
         true},
        {"signed maximum", 2, 1, 0x80000000u, sv,
         [](uint32_t w, uint32_t v) {
             return static_cast<int32_t>(v) > static_cast<int32_t>(w) ? v : w;
         },
         true},
        {"and", 5, 0, 0xFFFFFFFFu, [](uint32_t i) { return ~(1u << (i % 32)) | (i & 1); },
         [](uint32_t w, uint32_t v) { return w & v; }, true},
        {"or", 6, 0, 0x100, [](uint32_t i) { return 1u << (i % 32); },
         [](uint32_t w, uint32_t v) { return w | v; }, true},
        {"exclusive or", 7, 1, 0x5555, sv, [](uint32_t w, uint32_t v) { return w ^ v; }, true},
        {"exchange", 8, 0, 0xDEAD, [](uint32_t i) { return 0x1000 + i; },
         [](uint32_t, uint32_t v) { return v; }, false},
        {"float add", 0, 3, f(0.5f), [f](uint32_t i) { return f(static_cast<float>(i)); }, fadd,
         true},
        {"operation 10 counts as add", 10, 0, 1, [](uint32_t i) { return i * 3; },
         [](uint32_t w, uint32_t v) { return w + v; }, true},
    };
}

// The old values are a valid serial order's: each is the word before one invocation's
// step. For an increment-only chain of distinct results the serial order is recovered by
// following the words; otherwise the final word and the multiset of old values are checked.
void check_contended(const char *what, const Contended &c, const Outcome &o, uint32_t n,
                     uint32_t final_word, int reg, bool returns)
{
    uint32_t want = c.start;
    for (uint32_t i = 0; i < n; i++)
        want = c.apply(want, c.value(i));
    if (c.order_free) {
        EXPECT_EQ(final_word, want) << what << " " << c.name << ": the final word";
    }
    if (!returns)
        return;
    // Replay: starting from `start`, some invocation's old value must equal the current word;
    // apply its value and continue. Exchange and the others all allow this check.
    std::vector<bool> used(n, false);
    uint32_t word = c.start;
    for (uint32_t step = 0; step < n; step++) {
        uint32_t pick = n;
        for (uint32_t i = 0; i < n && pick == n; i++)
            if (!used[i] && o.r(i, reg) == word && c.apply(word, c.value(i)) == word)
                pick = i;
        for (uint32_t i = 0; i < n && pick == n; i++)
            if (!used[i] && o.r(i, reg) == word)
                pick = i;
        if (pick == n) {
            ADD_FAILURE() << what << " " << c.name << ": no invocation saw 0x" << std::hex << word
                          << " at step " << std::dec << step;
            return;
        }
        used[pick] = true;
        word = c.apply(word, c.value(pick));
    }
    EXPECT_EQ(final_word, word) << what << " " << c.name << ": the replayed final word";
}

TEST(ShaderMemoryExec, GlobalAtomicsWithEveryInvocationContending)
{
    std::vector<Contended> cs = contended();
    // The wrapping increment and decrement, bounded by 20.
    cs.push_back({"increment", 3, 0, 0, [](uint32_t) { return 20u; },
                  [](uint32_t w, uint32_t v) { return w >= v ? 0 : w + 1; }, true});
    cs.push_back({"decrement", 4, 0, 5, [](uint32_t) { return 20u; },
                  [](uint32_t w, uint32_t v) { return w == 0 || w > v ? v : w - 1; }, true});
    for (const Contended &c : cs) {
        Machine s;
        uint32_t n = s.invocations;
        s.input = [&c](uint32_t i, int k) { return k == 1 ? c.value(i) : 0x77; };
        s.pool.assign(POOL_WORDS, 0);
        s.pool[3] = c.start;
        s.pool[4] = c.start;
        // ATOM returns the old word into R8; RED takes its value from its D field (R1) and
        // writes nothing, so R1 copied to R9 after it is unchanged.
        std::vector<uint64_t> body = {atom(c.op, c.size, 8, 30, 1, pool_byte(n, 3))};
        if (c.op <= 7)
            body.push_back(red(c.op, c.size, 1, 30, pool_byte(n, 4)));
        body.push_back(movr(9, 1));
        Outcome o;
        ASSERT_EQ(run(frame(body), s, o), "") << c.name;
        check_contended("ATOM", c, o, n, o.pool[3], 8, true);
        if (c.op <= 7)
            check_contended("RED", c, o, n, o.pool[4], 8, false);
        for (uint32_t i = 0; i < n; i++)
            ASSERT_EQ(o.r(i, 9), c.value(i)) << c.name << ": RED wrote its value register";
    }
}

TEST(ShaderMemoryExec, SharedAtomicsWithEveryInvocationContending)
{
    std::vector<Contended> cs;
    for (const Contended &c : contended())
        if (c.size < 2)
            cs.push_back(c);
    cs.push_back({"increment", 3, 0, 0, [](uint32_t) { return 20u; },
                  [](uint32_t w, uint32_t v) { return w >= v ? 0 : w + 1; }, true});
    cs.push_back({"decrement", 4, 0, 5, [](uint32_t) { return 20u; },
                  [](uint32_t w, uint32_t v) { return w == 0 || w > v ? v : w - 1; }, true});
    for (const Contended &c : cs) {
        if (c.op == 10)
            continue; // a global-only alias
        Machine s;
        uint32_t n = s.invocations;
        s.shared_bytes = 64;
        s.input = [&c](uint32_t i, int k) { return k == 1 ? c.value(i) : k == 2 ? c.start : 0; };
        // Invocation 0 sets shared word 5 to the start; all contend after the barrier, and
        // after a second barrier everyone reads the final word.
        MProg p;
        prologue(p);
        p.emit(I(O_ISETP_I).f(3, 3, 0).f(0, 3, 7).a(31).f(20, 19, 0).f(49, 3, 2).f(39, 3, 7));
        p.emit(mem(O_STS, 2, 255, 20, 4).p(0));
        p.emit(bar());
        p.emit(atoms(c.op, c.size, 8, 255, 1, 5));
        p.emit(bar());
        p.emit(mem(O_LDS, 9, 255, 20, 4));
        p.emit(mem(O_STG, 8, 32, 32, 6));
        p.emit(mem(O_STG, 12, 32, 48, 6));
        p.emit(I(O_EXIT));
        Outcome o;
        ASSERT_EQ(run(p, s, o), "") << c.name;
        check_contended("ATOMS", c, o, n, o.r(0, 9), 8, true);
        for (uint32_t i = 1; i < n; i++)
            ASSERT_EQ(o.r(i, 9), o.r(0, 9)) << c.name << ": the final shared word differs";
    }
}

TEST(ShaderMemoryExec, CompareAndSwapChains)
{
    // Invocation i swaps i for i + 1: only a chain from the start succeeds, and invocation
    // i got its own number back exactly when it was part of the chain.
    Machine s;
    uint32_t n = s.invocations;
    s.shared_bytes = 16;
    s.input = [](uint32_t i, int k) { return k == 1 ? i : k == 2 ? i + 1 : 0; };
    s.pool.assign(POOL_WORDS, 0);
    // Shared memory starts undefined: invocation 0 clears the word before the barrier.
    std::vector<uint64_t> body = {
        I(O_ISETP_I).f(3, 3, 0).f(0, 3, 7).a(31).f(20, 19, 0).f(49, 3, 2).f(39, 3, 7),
        mem(O_STS, 255, 255, 8, 4).p(0),
        bar(),
        I(O_ATOM_CAS).d(8).a(30).b(1).f(28, 20, pool_byte(n, 9)),
        I(O_ATOMS_CAS).d(9).a(255).b(1).f(30, 22, 2).f(52, 4, 4),
        bar(),
        mem(O_LDS, 10, 255, 8, 4),
    };
    Outcome o;
    ASSERT_EQ(run(frame(body), s, o), "");
    uint32_t global_end = o.pool[9], shared_end = o.r(0, 10);
    EXPECT_GE(global_end, 1u);
    EXPECT_GE(shared_end, 1u);
    for (uint32_t i = 0; i < n; i++) {
        EXPECT_EQ(o.r(i, 8) == i, i < global_end) << "ATOM.CAS invocation " << i;
        EXPECT_EQ(o.r(i, 9) == i, i < shared_end) << "ATOMS.CAS invocation " << i;
    }
}

TEST(ShaderMemoryExec, SixtyFourBitSharedExchangeInOneInvocation)
{
    Machine s;
    s.invocations = 1;
    s.shared_bytes = 16;
    s.input = [](uint32_t, int k) { return 0xABC00000u + k; };
    // Words 1 and 2 get R2 and R3; the first exchange returns the zeros, the second the pair.
    std::vector<uint64_t> body = {mem(O_STS, 255, 255, 4, 5), atoms(8, 2, 8, 255, 2, 1),
                                  atoms(8, 2, 10, 255, 4, 1), mem(O_LDS, 12, 255, 4, 5)};
    Outcome o;
    ASSERT_EQ(run(frame(body), s, o), "");
    expect_rows("ATOMS.EXCH.64", o, 1, [](uint32_t, const uint32_t *in, uint32_t *r) {
        r[8] = r[9] = 0;
        r[10] = in[2];
        r[11] = in[3];
        r[12] = in[4];
        r[13] = in[5];
    });
}

TEST(ShaderMemoryExec, MemoryBarriersValidateAtEveryLevel)
{
    Machine s;
    for (uint32_t level = 0; level < 4; level++) {
        Outcome o;
        std::vector<uint64_t> body = {movr(8, 0), I(O_MEMBAR).f(8, 2, level), movr(9, 1)};
        // An ATOM keeps the program on the general translator.
        s.pool.assign(POOL_WORDS, 0);
        body.push_back(atom(0, 0, 10, 30, 255, pool_byte(s.invocations, 0)));
        ASSERT_EQ(run(frame(body), s, o), "") << "MEMBAR level " << level;
        EXPECT_EQ(o.r(5, 8), o.a(5, 0));
        EXPECT_EQ(o.r(5, 9), o.a(5, 1));
    }
}

} // namespace
